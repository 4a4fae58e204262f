#!/usr/bin/env bash
# scripts/quickstart on a copy of the demo site, with the build under test: every curl command it
# prints must give a well-formed dataXML document. Bounded: the host is stopped within a minute.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${ASPSERVICE_BUILD_DIR:?the build folder under test}

work=$(mktemp -d)
leader=
cleanup() {
  if [[ -n $leader ]] && kill -0 "$leader" 2>/dev/null; then
    kill -TERM -- "-$leader" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- quickstart said:" >&2
  cat "$work/out" >&2 || true
  exit 1
}

mkdir "$work/site"
cp -r "$root/examples/demo-site/." "$work/site/"
rm -f "$work/site/demo.db" "$work/site/registry" "$work/site/log.txt"

# Its own process group, so that stopping it reaches the host it started.
setsid "$root/scripts/quickstart" --no-install --no-build --build-dir "$build" \
  --site "$work/site" --listen 127.0.0.1:0 >"$work/out" 2>&1 &
leader=$!

for _ in $(seq 600); do
  grep -q 'Ctrl-C stops the host' "$work/out" && break
  kill -0 "$leader" 2>/dev/null || fail "quickstart ended before the host listened"
  sleep 0.1
done
grep -q 'Ctrl-C stops the host' "$work/out" || fail "the host did not listen within a minute"
[[ -f $work/site/demo.db ]] || fail "no demo database was made"

mapfile -t commands < <(sed -n 's/^  \(curl .*\)$/\1/p' "$work/out")
((${#commands[@]} >= 5)) || fail "expected the curl commands, found ${#commands[@]}"
for command in "${commands[@]}"; do
  document=$(bash -c "$command --max-time 30") || fail "$command: curl failed"
  [[ $document == "<dataXML "* ]] || fail "$command: not a dataXML document: ${document:0:200}"
  xmllint --noout - <<<"$document" || fail "$command: not well-formed"
  echo "ok: $command"
done
grep -q '^hello from curl$' "$work/site/log.txt" || fail "the logging page left no entry in log.txt"
explorer=$(sed -n 's/^The explorer, for the site.s pages in a browser: \(http.*\)$/\1/p' "$work/out")
[[ -n $explorer ]] || fail "quickstart printed no explorer URL for the demo site"
page=$(curl -fsS --max-time 30 "$explorer") || fail "$explorer: curl failed"
[[ $page == "<!doctype html>"* ]] || fail "$explorer: not the explorer page: ${page:0:200}"
echo "ok: $explorer"

kill -TERM -- "-$leader"
for _ in $(seq 150); do
  kill -0 "$leader" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$leader" 2>/dev/null && fail "quickstart did not stop on SIGTERM"
status=0
wait "$leader" || status=$?
leader=
((status == 0)) || fail "quickstart exited with $status after SIGTERM"
echo "quickstart served the demo site"

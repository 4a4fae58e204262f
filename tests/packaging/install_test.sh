#!/usr/bin/env bash
# `cmake --install` of the build under test into a temporary prefix, then the demo site served from
# that tree alone: the binary must find its libraries and the module through the installed paths,
# never through the build folder, and the shipped files must be there. Bounded: a minute at most.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
build=${ASPSERVICE_BUILD_DIR:?the build folder under test}

work=$(mktemp -d)
host=
cleanup() {
  [[ -n $host ]] && kill "$host" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [[ -f $work/serve.log ]] && { echo "--- the host said:" >&2; cat "$work/serve.log" >&2; }
  exit 1
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || fail "cmake --install failed"
for file in bin/aspservice lib/systemd/system/aspservice@.service lib/sysusers.d/aspservice.conf \
  etc/logrotate.d/aspservice share/aspservice/demo-site/site.toml share/man/man1/aspservice.1.gz \
  share/doc/aspservice/OPERATIONS.md share/doc/aspservice/PAGES.md share/doc/aspservice/SITE.md \
  share/doc/aspservice/ACCESS.md share/doc/aspservice/CLIENTS.md share/doc/aspservice/TYPES.md \
  share/doc/aspservice/DEPLOY.md share/doc/aspservice/TESTING.md; do
  [[ -f $prefix/$file ]] || fail "the installed tree lacks $file"
done
# The demo's users file is its owner's alone, however the checkout stored it.
[[ $(stat -c %a "$prefix/share/aspservice/demo-site/users") == 600 ]] \
  || fail "the demo's users file is installed readable by others"
# A manual page for every command (when help2man was there to make them).
if command -v help2man >/dev/null; then
  for command in serve check register unregister describe fetch user token; do
    [[ -f $prefix/share/man/man1/aspservice-$command.1.gz ]] || fail "no manual page for $command"
  done
fi
# Only the demo site's own files: nothing a run of it leaves behind.
stray=$(cd "$prefix/share/aspservice/demo-site" &&
  find . -name '*.lock' -o -name '*.tmp' -o -name '*.db' -o -name '*.db.new' -o -name registry)
[[ -z $stray ]] || fail "the demo site ships what a run left: $stray"
# The unit's exposure as systemd rates it, where this systemd can rate a unit file offline.
unit=$prefix/lib/systemd/system/aspservice@.service
if systemd-analyze security --help 2>/dev/null | grep -q -- '--offline'; then
  exposure=$(systemd-analyze security --offline=true "$unit" 2>&1 |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  [[ -n $exposure ]] || fail "systemd-analyze gave no exposure for the unit"
  awk -v e="$exposure" 'BEGIN { exit !(e <= 3.0) }' || fail "the unit's exposure is $exposure, above 3.0"
fi
module=$(find "$prefix" -name quorl_aspservice.so)
[[ -n $module ]] || fail "the installed tree lacks the module"
grep -q "ExecStart=$prefix/bin/aspservice serve" "$prefix/lib/systemd/system/aspservice@.service" \
  || fail "the unit does not start the installed binary"

# The installed binary loads its libraries from the prefix, never from the build folder.
libraries=$(ldd "$prefix/bin/aspservice")
grep -q 'libautomation.so => not found' <<<"$libraries" && fail "libautomation.so not found: $libraries"
grep -q "libautomation.so => $prefix/" <<<"$libraries" || fail "libautomation.so not from the prefix"
"$prefix/bin/aspservice" --version | grep -q '^aspservice ' || fail "--version printed no version"

site=$work/site
cp -r "$prefix/share/aspservice/demo-site" "$site"
sqlite3 "$site/demo.db" <"$site/schema/sqlite.sql"
"$prefix/bin/aspservice" register --registry "$site/registry" "$module" >/dev/null \
  || fail "register of the installed module failed"
"$prefix/bin/aspservice" serve --site "$site" --listen 127.0.0.1:0 >"$work/serve.log" 2>&1 &
host=$!
url=$(wait_until_listening "$work/serve.log" "$host")
document=$(curl -sS --max-time 20 "$url/data/value.asp?text=installed&amp;subName=value")
expected="<dataXML version='2004' type='String' functionName='value'><![CDATA[installed]]></dataXML>"
[[ $document == "$expected" ]] || fail "the installed host answered: $document"
document=$(curl -sS --max-time 20 "$url/data/items.asp?cat=books&amp;subName=items")
[[ $document == "<dataXML version='2004' type='Recordset' functionName='items'><item><id type='int'>4</id>"* ]] \
  || fail "the installed host gave no rows: ${document:0:200}"
echo "the installed tree served the demo site"

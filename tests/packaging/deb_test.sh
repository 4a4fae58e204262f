#!/usr/bin/env bash
# The Debian package as dpkg installs it, on a machine without it (scripts/package runs this as
# root): the aspservice system user and /srv/aspservice made, a manual page for every command, the
# unit's exposure at most 3.0, the demo site served from /srv/aspservice by that user; then purged,
# which removes the user and the group. Bounded: a minute at most.
#   tests/packaging/deb_test.sh DEB
set -euo pipefail
source "$(dirname "$0")/lib.sh"
deb=${1:?the package file}
[[ $(id -u) -eq 0 ]] || { echo "deb_test: needs root" >&2; exit 1; }

work=$(mktemp -d)
host=
installed=0
cleanup() {
  [[ -n $host ]] && kill "$host" 2>/dev/null || true
  rm -rf /srv/aspservice/deb-test "$work"
  [[ $installed -eq 1 ]] && dpkg --purge aspservice >/dev/null 2>&1 || true
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [[ -f $work/serve.log ]] && { echo "--- the host said:" >&2; cat "$work/serve.log" >&2; }
  exit 1
}

dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
installed=1

IFS=: read -r _ _ uid _ _ home shell < <(getent passwd aspservice) || fail "no aspservice user"
((uid < 1000)) || fail "aspservice is not a system user (uid $uid)"
[[ $home == /srv/aspservice ]] || fail "aspservice's home is $home"
[[ $shell == */nologin || $shell == /bin/false ]] || fail "aspservice has a login shell: $shell"
getent group aspservice >/dev/null || fail "no aspservice group"
[[ $(stat -c %U /srv/aspservice) == aspservice ]] || fail "/srv/aspservice is not aspservice's"

for command in serve check register unregister describe fetch user token; do
  [[ -f /usr/share/man/man1/aspservice-$command.1.gz ]] || fail "no manual page for $command"
done
dpkg -s aspservice | grep -q ODBC || fail "the description leaves out ODBC"
if dpkg -L aspservice | grep -E '\.(lock|tmp)$|/registry$'; then
  fail "the package ships what a run left"
fi
unit=/lib/systemd/system/aspservice@.service
if systemd-analyze security --help 2>/dev/null | grep -q -- '--offline'; then
  exposure=$(systemd-analyze security --offline=true "$unit" 2>&1 |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 3.0) }' || fail "the unit's exposure is $exposure"
fi

# The demo site as OPERATIONS.md sets one up, served by the aspservice user.
site=/srv/aspservice/deb-test
cp -r /usr/share/aspservice/demo-site "$site"
sqlite3 "$site/demo.db" <"$site/schema/sqlite.sql"
module=$(dpkg -L aspservice | grep '/quorl_aspservice\.so$')
aspservice register --registry "$site/registry" "$module" >/dev/null || fail "register failed"
chown -R aspservice: "$site"
runuser -u aspservice -- aspservice serve --site "$site" --registry "$site/registry" \
  --listen 127.0.0.1:0 >"$work/serve.log" 2>&1 &
host=$!
url=$(wait_until_listening "$work/serve.log" "$host")
document=$(curl -sS --max-time 20 "$url/data/value.asp?text=packaged")
[[ $document == *"<![CDATA[packaged]]>"* ]] || fail "the host answered: $document"
kill "$host"
wait "$host" || true
host=
rm -rf "$site"

dpkg --purge aspservice >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "purge failed"; }
installed=0
getent passwd aspservice >/dev/null && fail "purge left the aspservice user"
getent group aspservice >/dev/null && fail "purge left the aspservice group"
[[ -e /srv/aspservice ]] && fail "purge left an empty /srv/aspservice"
echo "the package installed, served as aspservice and purged"

#!/usr/bin/env bash
# The demo site served from SQLite, from MariaDB through ODBC and natively (the same database), and
# (when its server is there) from PostgreSQL, each copy differing from the others in site.toml's `main` URL alone: every page gives
# the same document from each, column for column, except the columns whose declared types differ
# between the schemas (listed below, and checked to be the only ones). Needs the MariaDB server of
# scripts/lib/mariadb.sh (ASPSERVICE_TEST_MARIADB, MARIADB_TEST_SOCKET); skipped (77) without it.
# Bounded: each host is stopped after its pages, curl gives up after 30 s.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${ASPSERVICE_BUILD_DIR:?the build folder under test}
if [[ -z ${ASPSERVICE_TEST_MARIADB:-} || -z ${MARIADB_TEST_SOCKET:-} ]]; then
  echo "skipped: ASPSERVICE_TEST_MARIADB is not set; scripts/test starts a server"
  exit 77
fi

work=$(mktemp -d)
tag=demo_$$
server=
cleanup() {
  if [[ -n $server ]] && kill -0 "$server" 2>/dev/null; then
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  mariadb --no-defaults --socket="$MARIADB_TEST_SOCKET" -u aspservice -e "DROP DATABASE IF EXISTS $tag" || true
  if [[ -n ${ASPSERVICE_TEST_POSTGRES:-} ]]; then
    psql -q "$ASPSERVICE_TEST_POSTGRES" -c "DROP SCHEMA IF EXISTS $tag CASCADE" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A copy of the demo site whose main connection is URL.
site() { # NAME URL
  mkdir "$work/$1"
  cp -r "$root/examples/demo-site/." "$work/$1/"
  rm -f "$work/$1/demo.db" "$work/$1/registry" "$work/$1/log.txt"
  python3 - "$work/$1/site.toml" "$2" <<'EOF'
import re, sys
path, url = sys.argv[1], sys.argv[2]
text = open(path).read()
quoted = '"' + url.replace('\\', '\\\\').replace('"', '\\"') + '"'
text, count = re.subn(r'(?m)^main = "[^"]*"', lambda m: 'main = ' + quoted, text)
assert count == 1, "site.toml has no main connection"
open(path, "w").write(text)
EOF
  "$build/bin/aspservice" register --registry "$work/$1/registry" "$build/lib/quorl_aspservice.so" >/dev/null
}

site sqlite "sqlite:demo.db"
sqlite3 -bail "$work/sqlite/demo.db" <"$root/examples/demo-site/schema/sqlite.sql" >/dev/null

mariadb_url=$(sed -E 's/(^|;)Database=[^;]*//I' <<<"$ASPSERVICE_TEST_MARIADB")
mariadb_url="${mariadb_url%;};Database=$tag"
mariadb --no-defaults --socket="$MARIADB_TEST_SOCKET" -u aspservice \
  -e "CREATE DATABASE $tag CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"
mariadb --no-defaults --socket="$MARIADB_TEST_SOCKET" -u aspservice --default-character-set=utf8mb4 \
  "$tag" <"$root/examples/demo-site/schema/mariadb.sql"
site mariadb "$mariadb_url"

names=(sqlite mariadb)
if [[ -n ${ASPSERVICE_TEST_MARIADB_NATIVE:-} ]]; then
  native=$ASPSERVICE_TEST_MARIADB_NATIVE
  query=
  [[ $native == *\?* ]] && query="?${native#*\?}"
  native=${native%%\?*}
  site mariadb_native "${native%/*}/$tag$query"
  names+=(mariadb_native)
fi
if [[ -n ${ASPSERVICE_TEST_POSTGRES:-} ]]; then
  psql -q -v ON_ERROR_STOP=1 "$ASPSERVICE_TEST_POSTGRES" -c "CREATE SCHEMA $tag" >/dev/null
  PGOPTIONS="-c search_path=$tag" psql -q -v ON_ERROR_STOP=1 "$ASPSERVICE_TEST_POSTGRES" \
    -f "$root/examples/demo-site/schema/postgresql.sql" >/dev/null 2>&1 \
    || fail "the PostgreSQL schema did not load"
  pg_url="$ASPSERVICE_TEST_POSTGRES"
  [[ $pg_url == *\?* ]] && pg_url+="&" || pg_url+="?"
  site postgresql "${pg_url}options=-csearch_path%3D$tag"
  names+=(postgresql)
fi

pages=("data/list.asp?&amp;subName=list" "data/items.asp?cat=music" "data/filter.asp?cat=books"
  "data/paged.asp?pagesize=25&page=7" "data/paged.asp?pagesize=1000&page=3")
for name in "${names[@]}"; do
  # Into a file, not a pipe: the host goes on writing its access log there.
  "$build/bin/aspservice" serve --site "$work/$name" --listen 127.0.0.1:0 >"$work/$name.out" \
    2>"$work/$name.err" &
  server=$!
  line=
  for _ in $(seq 200); do
    line=$(grep -m1 '^listening on ' "$work/$name.out" || true)
    [[ -n $line ]] && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  [[ -n $line ]] || fail "$name: the host did not start: $(cat "$work/$name.err")"
  base=${line#listening on }
  for i in "${!pages[@]}"; do
    curl -sf --max-time 30 -o "$work/$name.$i.xml" "$base/${pages[i]}" \
      || fail "$name: ${pages[i]} did not answer"
  done
  kill -TERM "$server"
  wait "$server" 2>/dev/null || true
  server=
done

python3 - "$work" "${#pages[@]}" "${names[@]}" <<'EOF'
import sys
import xml.etree.ElementTree as ET

work, count, names = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
# The columns whose declared types differ from MariaDB's, by the schema each database reads.
differing = {
    "sqlite": {"price", "ncode", "title", "memo", "guid"},  # MONEY, NCHAR, NVARCHAR, NTEXT, GUID
    "postgresql": {"rank", "guid"},                         # SMALLINT, UUID
    "mariadb_native": set(),                                # the same database, every byte alike
}
failures = []
for i in range(count):
    docs = {n: ET.parse(f"{work}/{n}.{i}.xml").getroot() for n in names}
    ours = docs["mariadb"]
    for other in names:
        if other == "mariadb":
            continue
        theirs = docs[other]
        if ours.attrib != theirs.attrib:
            failures.append(f"page {i}: {other}'s document is {theirs.attrib}, MariaDB's {ours.attrib}")
        rows, other_rows = list(ours), list(theirs)
        if len(rows) != len(other_rows) or not rows:
            failures.append(f"page {i}: {len(rows)} items from MariaDB, {len(other_rows)} from {other}")
            continue
        typed_apart = set()
        for r, (a, b) in enumerate(zip(rows, other_rows)):
            if a.tag != b.tag or [c.tag for c in a] != [c.tag for c in b]:
                failures.append(f"page {i} item {r}: the elements differ from {other}'s")
                break
            for x, y in zip(a, b):
                if x.get("type") != y.get("type"):
                    typed_apart.add(x.tag)
                elif ET.tostring(x) != ET.tostring(y):
                    failures.append(f"page {i} item {r} {x.tag}: {ET.tostring(x)!r} from MariaDB, "
                                    f"{ET.tostring(y)!r} from {other}")
        present = {c.tag for row in rows for c in row}
        if typed_apart != differing[other] & present:
            failures.append(f"page {i}: the columns typed apart from {other} are {sorted(typed_apart)}, "
                            f"expected {sorted(differing[other] & present)}")
for f in failures[:20]:
    print("FAIL:", f)
if failures:
    sys.exit(1)
print(f"ok: {count} pages the same from {', '.join(names)}")
EOF

# A throw-away PostgreSQL cluster for the tests, in a temporary folder owned by a non-root user.
# pg_start exports ASPSERVICE_TEST_POSTGRES (a connection URL); pg_restart restarts it; pg_stop
# removes the cluster.

pg_bin() {
  local dir
  dir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  [[ -n $dir ]] || { echo "postgresql server binaries not found" >&2; return 1; }
  echo "$dir"
}

pg_as_owner() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

pg_start() {
  local bin port
  bin=$(pg_bin) || return 1
  PG_TEST_DIR=$(mktemp -d /tmp/aspservice-pg.XXXXXX)
  chmod 755 "$PG_TEST_DIR"
  if [[ $(id -u) -eq 0 ]]; then chown postgres:postgres "$PG_TEST_DIR"; fi
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  pg_as_owner "$bin/initdb" -D "$PG_TEST_DIR/data" -U aspservice -A trust -E UTF8 --no-locale >"$PG_TEST_DIR/initdb.log" 2>&1 \
    || { cat "$PG_TEST_DIR/initdb.log" >&2; return 1; }
  pg_as_owner "$bin/pg_ctl" -D "$PG_TEST_DIR/data" -l "$PG_TEST_DIR/server.log" -w \
    -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$PG_TEST_DIR -c fsync=off" start >/dev/null \
    || { cat "$PG_TEST_DIR/server.log" >&2; return 1; }
  pg_as_owner "$bin/createdb" -h 127.0.0.1 -p "$port" -U aspservice aspservice_test
  export ASPSERVICE_TEST_POSTGRES="postgresql://aspservice@127.0.0.1:$port/aspservice_test"
  export PG_TEST_BIN="$bin"
  echo "postgresql test cluster on 127.0.0.1:$port"
}

# Restarts the cluster pg_start made (PG_TEST_DIR) on the same port, ending every session.
pg_restart() {
  pg_as_owner "$(pg_bin)/pg_ctl" -D "$PG_TEST_DIR/data" -l "$PG_TEST_DIR/server.log" -w -m fast \
    restart >/dev/null
}

pg_stop() {
  [[ -n ${PG_TEST_DIR:-} && -d $PG_TEST_DIR ]] || return 0
  pg_as_owner "$(pg_bin)/pg_ctl" -D "$PG_TEST_DIR/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$PG_TEST_DIR"
  unset PG_TEST_DIR ASPSERVICE_TEST_POSTGRES
}

# A throw-away MariaDB server for the tests, in a temporary folder owned by a non-root user, reached
# natively and through the MariaDB ODBC driver. mariadb_start exports ASPSERVICE_TEST_MARIADB (an
# ODBC connection URL, `odbc:Driver=...;...`), ASPSERVICE_TEST_MARIADB_NATIVE (the same database as
# a `mariadb://` URL) and MARIADB_TEST_SOCKET; mariadb_restart restarts the server on its data;
# mariadb_stop stops the server and removes the folder.

# The MariaDB driver as unixODBC has it registered, else the path of its library.
mariadb_odbc_driver() {
  local name
  name=$(odbcinst -q -d 2>/dev/null | tr -d '[]' | grep -i '^MariaDB' | head -n 1)
  if [[ -n $name ]]; then
    echo "{$name}"
    return 0
  fi
  local lib
  lib=$(ls /usr/lib/*/odbc/libmaodbc.so 2>/dev/null | head -n 1)
  [[ -n $lib ]] || { echo "the MariaDB ODBC driver is not installed (odbc-mariadb)" >&2; return 1; }
  echo "$lib"
}

mariadb_as_owner() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u mysql -- "$@"
  else
    "$@"
  fi
}

mariadb_start() {
  local driver port
  driver=$(mariadb_odbc_driver) || return 1
  command -v mariadbd >/dev/null 2>&1 || [[ -x /usr/sbin/mariadbd ]] \
    || { echo "mariadbd not found (mariadb-server)" >&2; return 1; }
  MARIADB_TEST_DIR=$(mktemp -d /tmp/aspservice-mariadb.XXXXXX)
  chmod 755 "$MARIADB_TEST_DIR"
  if [[ $(id -u) -eq 0 ]]; then chown mysql:mysql "$MARIADB_TEST_DIR"; fi
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  echo "$port" >"$MARIADB_TEST_DIR/port"
  export MARIADB_TEST_SOCKET=$MARIADB_TEST_DIR/mariadb.sock
  mariadb_as_owner mariadb-install-db --no-defaults --datadir="$MARIADB_TEST_DIR/data" \
    --auth-root-authentication-method=normal --skip-test-db >"$MARIADB_TEST_DIR/install.log" 2>&1 \
    || { cat "$MARIADB_TEST_DIR/install.log" >&2; return 1; }
  mariadb_launch || return 1
  mariadb --no-defaults --socket="$MARIADB_TEST_SOCKET" -u root -e \
    "CREATE USER aspservice@localhost; GRANT ALL ON *.* TO aspservice@localhost;
     CREATE DATABASE aspservice_test CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;" \
    || { mariadb_stop; return 1; }
  export ASPSERVICE_TEST_MARIADB="odbc:Driver=$driver;Socket=$MARIADB_TEST_SOCKET;User=aspservice;Database=aspservice_test;Charset=utf8mb4"
  export ASPSERVICE_TEST_MARIADB_NATIVE="mariadb://aspservice@localhost/aspservice_test?socket=$MARIADB_TEST_SOCKET"
  echo "mariadb test server on $MARIADB_TEST_SOCKET (127.0.0.1:$port)"
}

# Starts the server of MARIADB_TEST_DIR on its data, socket and port, and waits until it answers.
mariadb_launch() {
  local port waited=0 owner=()
  port=$(cat "$MARIADB_TEST_DIR/port")
  # Run by exec, not through a function: a subshell left waiting for it would hold the caller's
  # output open (a pipe that reads it would never see its end).
  if [[ $(id -u) -eq 0 ]]; then owner=(runuser -u mysql --); fi
  "${owner[@]}" /usr/sbin/mariadbd --no-defaults --datadir="$MARIADB_TEST_DIR/data" \
    --socket="$MARIADB_TEST_SOCKET" --port="$port" --bind-address=127.0.0.1 \
    --pid-file="$MARIADB_TEST_DIR/mariadb.pid" --log-error="$MARIADB_TEST_DIR/server.log" \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_bin \
    --innodb-flush-log-at-trx-commit=0 --innodb-doublewrite=0 --skip-log-bin \
    --max-connections=400 >/dev/null 2>&1 &
  MARIADB_TEST_PID=$!
  # Ready once the socket answers; bounded, with the server's log when it never does.
  until mariadb --no-defaults --socket="$MARIADB_TEST_SOCKET" -u root -e 'SELECT 1' >/dev/null 2>&1; do
    if ! kill -0 "$MARIADB_TEST_PID" 2>/dev/null || ((waited >= 300)); then
      echo "the MariaDB test server did not start within 30 s:" >&2
      cat "$MARIADB_TEST_DIR/server.log" >&2
      mariadb_stop
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
}

# Stops the server of MARIADB_TEST_DIR and waits until it is gone; its data stays.
mariadb_halt() {
  # The server's own pid: when run as root, $! is runuser's, which passes no signal on.
  local pid
  pid=$(cat "$MARIADB_TEST_DIR/mariadb.pid" 2>/dev/null || echo "${MARIADB_TEST_PID:-}")
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    local waited=0
    while kill -0 "$pid" 2>/dev/null && ((waited < 100)); do
      sleep 0.1
      waited=$((waited + 1))
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
}

# A restart of the server of MARIADB_TEST_DIR (and MARIADB_TEST_SOCKET), as an upgrade or a crash
# and its recovery make one: every session ends, the data stays.
mariadb_restart() {
  mariadb_halt
  mariadb_launch
}

mariadb_stop() {
  [[ -n ${MARIADB_TEST_DIR:-} && -d $MARIADB_TEST_DIR ]] || return 0
  mariadb_halt
  rm -rf "$MARIADB_TEST_DIR"
  unset MARIADB_TEST_DIR MARIADB_TEST_PID MARIADB_TEST_SOCKET ASPSERVICE_TEST_MARIADB
  unset ASPSERVICE_TEST_MARIADB_NATIVE
}

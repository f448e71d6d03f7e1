#!/usr/bin/env bash
# A private MariaDB server for the test suites: own data directory, own port and socket.
#
# Sourced:   source scripts/mariadb-test.sh
#            mariadb_test_start <state_dir>   # starts it, exports QUELLOR_TEST_MYSQL_URL
#            mariadb_test_stop                # stops it (safe to call twice)
# Run:       scripts/mariadb-test.sh start <state_dir>   prints the URL, leaves it running
#            scripts/mariadb-test.sh stop <state_dir>
#
# The port is QUELLOR_TEST_MYSQL_PORT or the first free one from 33061. The data directory
# is recreated on every start so each run begins from an empty server.

_mdb_log() { echo "[mariadb-test] $*" >&2; }

_mdb_find() {
  local name
  for name in "$@"; do
    if command -v "$name" >/dev/null 2>&1; then command -v "$name"; return 0; fi
    for dir in /usr/sbin /usr/bin /usr/local/sbin /usr/local/bin; do
      if [ -x "$dir/$name" ]; then echo "$dir/$name"; return 0; fi
    done
  done
  return 1
}

_mdb_port_free() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

_mdb_pick_port() {
  local port=${QUELLOR_TEST_MYSQL_PORT:-33061} tries=0
  while ! _mdb_port_free "$port"; do
    port=$((port + 1)); tries=$((tries + 1))
    if [ "$tries" -gt 50 ]; then return 1; fi
  done
  echo "$port"
}

# Stops the server recorded in MDB_STATE_DIR (or $1).
mariadb_test_stop() {
  local state_dir=${1:-${MDB_STATE_DIR:-}}
  [ -n "$state_dir" ] || return 0
  local pid_file="$state_dir/mariadbd.pid" pid
  [ -f "$pid_file" ] || return 0
  pid=$(cat "$pid_file" 2>/dev/null || true)
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.2
    done
    if kill -0 "$pid" 2>/dev/null; then
      _mdb_log "server $pid did not stop in 20 s; killing it"
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$pid_file"
}

# Starts a fresh server under <state_dir> and exports QUELLOR_TEST_MYSQL_URL.
mariadb_test_start() {
  local state_dir=${1:?state dir}
  mkdir -p "$state_dir"
  state_dir=$(cd "$state_dir" && pwd)
  MDB_STATE_DIR=$state_dir

  local mariadbd install_db client
  mariadbd=$(_mdb_find mariadbd mysqld) || { _mdb_log "mariadbd not found (install mariadb-server)"; return 1; }
  install_db=$(_mdb_find mariadb-install-db mysql_install_db) || { _mdb_log "mariadb-install-db not found"; return 1; }
  client=$(_mdb_find mariadb mysql) || { _mdb_log "mariadb client not found (install mariadb-client)"; return 1; }

  mariadb_test_stop "$state_dir"   # a server left over from an interrupted run

  local data_dir="$state_dir/data" err_log="$state_dir/error.log"
  local socket="$state_dir/mysqld.sock"
  # Unix socket paths are limited to about 107 bytes.
  if [ "${#socket}" -gt 100 ]; then socket=$(mktemp -u /tmp/quellor-mdb-XXXXXX.sock); fi
  local port
  port=$(_mdb_pick_port) || { _mdb_log "no free port from ${QUELLOR_TEST_MYSQL_PORT:-33061}"; return 1; }
  local run_user
  run_user=$(id -un)

  rm -rf "$data_dir" "$err_log"
  mkdir -p "$data_dir"
  if ! "$install_db" --no-defaults --datadir="$data_dir" --user="$run_user" \
       --auth-root-authentication-method=normal --skip-test-db \
       >"$state_dir/install.log" 2>&1; then
    _mdb_log "mariadb-install-db failed:"; cat "$state_dir/install.log" >&2
    return 1
  fi

  "$mariadbd" --no-defaults --datadir="$data_dir" --user="$run_user" \
    --socket="$socket" --port="$port" --bind-address=127.0.0.1 \
    --pid-file="$state_dir/mariadbd.pid" --log-error="$err_log" \
    --skip-name-resolve --skip-log-bin --max-connections=300 \
    --innodb-buffer-pool-size=64M --innodb-log-file-size=32M \
    --innodb-flush-log-at-trx-commit=2 --innodb-doublewrite=0 \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    >/dev/null 2>&1 &
  local server_pid=$!

  local ready=0
  for _ in $(seq 1 150); do   # up to 30 s
    if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
    if [ -S "$socket" ] && "$client" --no-defaults --socket="$socket" -uroot \
         -e "SELECT 1" >/dev/null 2>&1; then
      ready=1; break
    fi
    sleep 0.2
  done
  if [ "$ready" != 1 ]; then
    _mdb_log "server did not come up on port $port; error log:"
    cat "$err_log" >&2 2>/dev/null || true
    kill -KILL "$server_pid" 2>/dev/null || true
    return 1
  fi
  echo "$server_pid" >"$state_dir/mariadbd.pid"

  local password
  password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  if ! "$client" --no-defaults --socket="$socket" -uroot <<SQL
ALTER USER 'root'@'localhost' IDENTIFIED BY '$password';
CREATE USER IF NOT EXISTS 'root'@'127.0.0.1';
ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;
CREATE DATABASE quellor_test CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
SQL
  then
    _mdb_log "could not set up the test account; error log:"
    cat "$err_log" >&2 2>/dev/null || true
    mariadb_test_stop "$state_dir"
    return 1
  fi

  export QUELLOR_TEST_MYSQL_URL="mysql://root:${password}@127.0.0.1:${port}/quellor_test"
  _mdb_log "MariaDB ready on 127.0.0.1:$port (data in $data_dir)"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  case "${1:-}" in
    start)
      mariadb_test_start "${2:?state dir}"
      echo "$QUELLOR_TEST_MYSQL_URL"
      ;;
    stop)
      mariadb_test_stop "${2:?state dir}"
      ;;
    *)
      echo "usage: $0 start|stop <state_dir>" >&2
      exit 2
      ;;
  esac
fi

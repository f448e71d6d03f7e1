#!/usr/bin/env bash
# Runs the dashboard's browser tests against a real server. Builds nothing: it starts the built
# server of <build_dir> on a free port with a temporary SQLite file, fills it with the node
# simulator (three nodes over all three bands, one stored snapshot; no timed snapshots, whose
# events would refresh the pages at moments no test chose), runs every *.test.mjs here
# with Node's test runner one file at a time, and stops the server. A second, empty server runs
# behind the website login for the login page's test; tests that need other data start their own
# servers (helpers.mjs). Screenshots of every tab go
# to <build_dir>/browser-screenshots.
# Usage: run.sh <build_dir>
set -euo pipefail
build_dir=$(cd "${1:?build dir}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
server="$build_dir/quellor-server"
nodesim="$build_dir/tools/nodesim/quellor-nodesim"
for f in "$server" "$nodesim"; do
  [ -x "$f" ] || { echo "missing $f: build it first" >&2; exit 1; }
done
[ -d "$here/node_modules/playwright-core" ] || {
  echo "playwright-core is not installed: run scripts/install-deps.sh test" >&2; exit 1; }

work=$(mktemp -d)
server_pid=""
login_pid=""
cleanup() {
  for pid in $server_pid $login_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => {
    console.log(s.address().port); s.close(); });'
}
port=$(free_port)
url="http://127.0.0.1:$port"
(cd "$work" && exec "$server" --host 127.0.0.1 --port "$port" --db "$work/quellor.db" \
   --reports-dir "$work/reports" --auto-snapshot-sec 0 --quiet) >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do
  curl -sf "$url/api/health" >/dev/null 2>&1 && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
  sleep 0.1
done

"$nodesim" --url "$url" --nodes 3 --signals 60 --sweeps 3 --fast --freq-start 300 \
  --freq-stop 2800 --progress 0 >"$work/nodesim.log" 2>&1 || { cat "$work/nodesim.log" >&2; exit 1; }
curl -sf -X POST -H 'Content-Type: application/json' -d '{}' "$url/api/history/snapshot" >/dev/null

# A second, empty server behind the website login, for the login page's test.
login_port=$(free_port)
login_url="http://127.0.0.1:$login_port"
mkdir -p "$work/login"
(cd "$work/login" && exec "$server" --host 127.0.0.1 --port "$login_port" \
   --db "$work/login/quellor.db" --reports-dir "$work/login/reports" --auto-snapshot-sec 0 \
   --login-password "browser-test-pw" --quiet) >"$work/login.log" 2>&1 &
login_pid=$!
for _ in $(seq 1 100); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$login_url/login")" = "200" ] && break
  kill -0 "$login_pid" 2>/dev/null || { cat "$work/login.log" >&2; exit 1; }
  sleep 0.1
done

export QUELLOR_URL="$url" QUELLOR_SHOTS="$build_dir/browser-screenshots"
export QUELLOR_SERVER_BIN="$server" QUELLOR_NODESIM_BIN="$nodesim"
export QUELLOR_LOGIN_URL="$login_url" QUELLOR_LOGIN_PASSWORD="browser-test-pw"
status=0
(cd "$here" && node --test --test-concurrency=1 ./*.test.mjs) || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- server console ---" >&2
  tail -n 40 "$work/server.log" >&2
fi
exit "$status"

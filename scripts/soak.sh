#!/usr/bin/env bash
# Long-run check of the built server: 4 simulated nodes ingest at their normal pace while 2
# readers poll the listing and the analytics, for SOAK_MINUTES (default 10). Once a minute it
# prints the server's resident memory (anonymous and file-backed apart), thread count, open file
# descriptors, WAL size and database size. At the end, every figure of the second half of the run
# is compared with the first half after warm-up (minutes 2 to half-time): a figure whose lowest
# second-half value stands above the earlier peak by more than its slack counts as growing, and
# the run fails. The database itself grows with the stored data, and the file-backed memory with it
# (SQLite maps the file), so file-backed memory is judged beyond the database's size.
# Usage: soak.sh <build_dir>
set -euo pipefail
build_dir=$(cd "${1:?build dir}" && pwd)
minutes=${SOAK_MINUTES:-10}
server="$build_dir/quellor-server"
nodesim="$build_dir/tools/nodesim/quellor-nodesim"
for f in "$server" "$nodesim"; do
  [ -x "$f" ] || { echo "missing $f: build it first" >&2; exit 1; }
done
[ "$minutes" -ge 4 ] || { echo "SOAK_MINUTES must be at least 4" >&2; exit 2; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
url="http://127.0.0.1:$port"
(cd "$work" && exec "$server" --host 127.0.0.1 --port "$port" --db "$work/quellor.db" \
   --reports-dir "$work/reports" --quiet) >"$work/server.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
for _ in $(seq 1 100); do
  curl -sf "$url/api/health" >/dev/null 2>&1 && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
  sleep 0.1
done

duration=$((minutes * 60))
"$nodesim" --url "$url" --nodes 4 --signals 1500 --sweep-period 5 --duration "$duration" \
  --freq-start 1 --freq-stop 6000 --progress 0 >"$work/nodesim.log" 2>&1 &
pids+=("$!")

# A reader polls like an open dashboard: listing, health, analytics, active-now; every answer
# must be 200.
reader() {
  local paths=("/api/signals?limit=500" "/api/health" "/api/analytics/compare"
               "/api/signals/active" "/api/history/matches")
  local end=$((SECONDS + duration)) i=0 code
  while [ "$SECONDS" -lt "$end" ]; do
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 30 "$url${paths[i % 5]}" || true)
    [ "$code" = 200 ] || echo "reader $1: ${paths[i % 5]} answered $code" >>"$work/reader_errors"
    i=$((i + 1))
    sleep 0.5
  done
}
reader 1 &
pids+=("$!")
reader 2 &
pids+=("$!")

kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$server_pid/status"; }
printf '%6s %12s %12s %8s %8s %10s %10s\n' minute rss_anon_kib rss_file_kib threads open_fds \
  wal_kib db_kib
samples=()
for m in $(seq 1 "$minutes"); do
  sleep 60
  kill -0 "$server_pid" 2>/dev/null || { echo "the server died" >&2; tail "$work/server.log" >&2; exit 1; }
  anon=$(kib RssAnon)
  file=$(kib RssFile)
  threads=$(kib Threads)
  fds=$(ls "/proc/$server_pid/fd" | wc -l)
  wal=0
  [ -f "$work/quellor.db-wal" ] && wal=$(($(stat -c %s "$work/quellor.db-wal") / 1024))
  db=$(($(stat -c %s "$work/quellor.db") / 1024))
  printf '%6d %12d %12d %8d %8d %10d %10d\n' "$m" "$anon" "$file" "$threads" "$fds" "$wal" "$db"
  samples+=("$anon $((file > db ? file - db : 0)) $threads $fds $wal")
done
wait "${pids[1]}" || { echo "the node simulator reported failures:" >&2; tail "$work/nodesim.log" >&2; exit 1; }
grep -E 'records/s|HTTP errors|latency' "$work/nodesim.log" || true

# Growth check: a figure keeps growing when even its lowest value of the second half, (half,
# end], stands above its peak over minutes [2, half] by more than its slack (10 % plus 8 MiB of
# memory, 4 threads, 8 descriptors, 4 MiB of WAL). Spikes that fall back do not count.
half=$((minutes / 2))
status=0
names=(rss_anon_kib rss_file_kib_beyond_db threads open_fds wal_kib)
abs_slack=(8192 8192 4 8 4096)
for k in 0 1 2 3 4; do
  early=0
  late=-1
  for m in $(seq 2 "$minutes"); do
    read -r -a v <<<"${samples[m - 1]}"
    if [ "$m" -le "$half" ]; then
      [ "${v[k]}" -gt "$early" ] && early=${v[k]}
    else
      { [ "$late" -lt 0 ] || [ "${v[k]}" -lt "$late" ]; } && late=${v[k]}
    fi
  done
  limit=$((early + early / 10 + abs_slack[k]))
  if [ "$late" -gt "$limit" ]; then
    echo "growing: ${names[k]} stayed at or above $late after peaking at $early (limit $limit)"
    status=1
  fi
done
if [ -s "$work/reader_errors" ]; then
  echo "readers saw failures:"
  sort "$work/reader_errors" | uniq -c | head
  status=1
fi
[ "$status" -eq 0 ] && echo "soak: nothing kept growing after warm-up; every read answered 200"
exit "$status"

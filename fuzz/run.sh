#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build/fuzz and runs each in turn for FUZZ_SECONDS
# (default 60), starting from its seed corpus fuzz/corpus/<target>/. New inputs gather in
# build/fuzz/work/<target>/corpus; a crashing input is kept as build/fuzz/work/<target>/crash-*.
# Prints one line per target (executions, result) and fails when any target crashed.
# Usage: fuzz/run.sh [target ...]   (default: every target)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${JOBS:-2}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(request_head request_body split_json ingest_normalize)

launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUELLOR_FUZZ=ON "${launcher[@]}" >/dev/null || exit 1
cmake --build "$build" -j "$jobs" --target fuzz_targets >/dev/null || {
  cmake --build "$build" -j 1 --target fuzz_targets  # show the error
  exit 1
}

failed=0
printf '%-18s %12s %10s  %s\n' target executions exec/s result
for t in "${targets[@]}"; do
  work="$build/work/$t"
  mkdir -p "$work/corpus"
  log="$work/last-run.log"
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=16384 -print_final_stats=1 -artifact_prefix="$work/" \
    "$work/corpus" "$root/fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  execs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
  rate=$(awk '/stat::average_exec_per_sec/ {print $2}' "$log")
  if [ "$rc" -eq 0 ]; then
    result="ok ($(find "$work/corpus" -type f | wc -l) inputs in corpus)"
  else
    failed=1
    crash=$(ls -t "$work"/crash-* "$work"/timeout-* "$work"/oom-* "$work"/leak-* 2>/dev/null | head -1)
    result="FAILED (exit $rc): ${crash:-see $log}"
  fi
  printf '%-18s %12s %10s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "$result"
  [ "$rc" -eq 0 ] || grep -m3 -E 'ERROR|fuzz check failed|terminate' "$log" | sed 's/^/    /'
done
exit $failed

#!/usr/bin/env bash
# Runs every fuzz target built in <build-dir> for <seconds> each, from the
# seed corpus in tests/fuzz/corpus/<target>. Prints the executions per
# target; fails on the first target that finds a fault (the input is kept in
# <build-dir>/findings/<target>/).
set -euo pipefail

build=${1:?build directory}
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
status=0

printf '%-18s %12s %10s %8s\n' target executions exec/s corpus
for exe in "$build"/tests/fuzz/fuzz_*; do
  name=$(basename "$exe")
  name=${name#fuzz_}
  seeds="$root/tests/fuzz/corpus/$name"
  work="$build/corpus/$name"
  findings="$build/findings/$name"
  log="$build/logs/$name.log"
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  # New inputs go to the work corpus; the seeds in the tree stay as they are.
  if ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$exe" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=65536 -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$work" "$seeds" >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
  fi
  runs=$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  rate=$(( runs / (seconds > 0 ? seconds : 1) ))
  units=$(find "$work" -type f | wc -l)
  printf '%-18s %12s %10s %8s %s\n' "$name" "$runs" "$rate" "$units" "$result"
  if [ "$result" != ok ]; then
    tail -n 40 "$log"
  fi
done
exit $status

#!/usr/bin/env bash
# Runs every fuzz target built in <build-dir> for <seconds> each, from the
# seed corpus in tests/fuzz/corpus/<target>, as many at once as there are
# processors (or <jobs>). Prints the executions per target; fails when a
# target finds a fault (the input is kept in <build-dir>/findings/<target>/,
# and the end of its log is shown).
set -euo pipefail

build=${1:?build directory}
seconds=${2:-60}
jobs=${3:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)

# build/tests/fuzz/fuzz_<target> -> <target>
target_name() {
  local name
  name=$(basename "$1")
  echo "${name#fuzz_}"
}

# One target; its line of the table goes to <logs>/<target>.result.
fuzz_one() {
  local exe=$1 name seeds work findings log result runs rate units
  name=$(target_name "$exe")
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
  fi
  runs=$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  rate=$(( runs / (seconds > 0 ? seconds : 1) ))
  units=$(find "$work" -type f | wc -l)
  printf '%-18s %12s %10s %8s %s\n' "$name" "$runs" "$rate" "$units" "$result" >"$build/logs/$name.result"
}

targets=("$build"/tests/fuzz/fuzz_*)
mkdir -p "$build/logs"
rm -f "$build"/logs/*.result
for exe in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzz_one "$exe" &
done
wait

status=0
printf '%-18s %12s %10s %8s\n' target executions exec/s corpus
for exe in "${targets[@]}"; do
  name=$(target_name "$exe")
  line=$(cat "$build/logs/$name.result" 2>/dev/null || printf '%-18s %s' "$name" "FAILED (no result)")
  echo "$line"
  if [[ "$line" != *" ok" ]]; then
    status=1
    tail -n 40 "$build/logs/$name.log" 2>/dev/null || true
  fi
done
exit $status

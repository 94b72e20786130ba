#!/usr/bin/env bash
# The encoders on the 3,000-package update. Five repetitions, reported as
# mean, median, spread and coefficient of variation: on a shared machine a
# single run can be a third slower than the next one.
set -euo pipefail
build="$(cd "${1:?usage: run.sh <build-dir>}" && pwd)"
exec "$build/bench/bench_encoder" --benchmark_repetitions="${BENCH_REPETITIONS:-5}" \
  --benchmark_report_aggregates_only=true

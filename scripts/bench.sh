#!/usr/bin/env bash
# Runs every benchmark: a directory bench/<name> with a run.sh runs that script
# (given the build directory); otherwise its program bench_<name> runs as it is.
set -euo pipefail
build="$(cd "${1:-build-bench}" && pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
for d in "$root"/bench/*/; do
  name="$(basename "$d")"
  echo "== $name"
  if [ -x "$d/run.sh" ]; then
    "$d/run.sh" "$build"
  elif [ -x "$build/bench/bench_$name" ]; then
    "$build/bench/bench_$name"
  fi
done

#!/usr/bin/env bash
# The filewatch scanner against find over a tree of 100,000 entries.
set -euo pipefail
build="$(cd "${1:?usage: run.sh <build-dir> [runs]}" && pwd)"
exec "$build/bench/bench_filewatch" "${2:-9}"

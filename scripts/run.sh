#!/usr/bin/env bash
# Runs the agent in a scratch directory so a newcomer sees it work.
set -euo pipefail
build="${1:-build}"
agent="$(cd "$build" && pwd)/halvora_agent"
scratch="$(pwd)/.run"
mkdir -p "$scratch"
cd "$scratch"
export AUTO_INSTALL_CLAMAV=0
export HALVORA_METADATA_URL="http://127.0.0.1:9/"
"$agent" info

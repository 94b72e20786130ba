#!/usr/bin/env bash
# Starts the development management server on loopback and the agent in the
# foreground against it, in the scratch directory .run/, with short
# schedules so registration, updates, a queued task, reconciliation and
# metrics show within a minute. Ctrl+C stops both.
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
scratch="$root/.run"
rm -rf "$scratch"
mkdir -p "$scratch/agent" "$scratch/devserver"

"$build/halvora_devserver" --port 0 --data "$scratch/devserver" > "$scratch/devserver.out" 2> "$scratch/devserver.log" &
server_pid=$!
trap 'kill $server_pid 2>/dev/null || true' EXIT

url=""
for _ in $(seq 1 100); do
  url="$(sed -n 's/^listening on //p' "$scratch/devserver.out" | head -n 1)"
  [ -n "$url" ] && break
  sleep 0.1
done
if [ -z "$url" ]; then
  echo "the development server did not start; see $scratch/devserver.log" >&2
  exit 1
fi

metrics_port="${HALVORA_RUN_METRICS_PORT:-9464}"
cat > "$scratch/agent/halvora_agent.yaml" <<YAML
server:
    address: $url
    updates: '@every 15s'
agent:
    update-interval: 30
clamav:
    enabled: false
metrics:
    port: $metrics_port
    submit_interval: '@every 20s'
YAML

# A task for the first update after registration, and a desired state for the
# reconciliation loop.
mkdir -p "$scratch/devserver/queue"
cat > "$scratch/devserver/queue/tasks.json" <<'JSON'
{"hello": {"id": "1", "module": "os", "command": "command1"}}
JSON
cat > "$scratch/devserver/desired_state.json" <<'JSON'
{"version": 1, "config": {"filewatch": {}}}
JSON

echo "development server: $url (data in $scratch/devserver; requests in $scratch/devserver/requests)"
echo "metrics endpoint:   http://127.0.0.1:$metrics_port/metrics"
echo "agent directory:    $scratch/agent  (Ctrl+C stops)"
cd "$scratch/agent"
AUTO_INSTALL_CLAMAV=0 HALVORA_METADATA_URL="http://127.0.0.1:9/" "$build/halvora_agent" || true

#!/usr/bin/env bash
# Starts the development management server on loopback and the agent in the
# foreground against it, in the scratch directory .run/, with short
# schedules so registration, updates, a queued task, reconciliation and
# metrics show within a minute; lines appended to .run/agent/logs/app.log
# reach the server's Loki sink (.run/devserver/loki/). Ctrl+C stops all.
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
scratch="$root/.run"
rm -rf "$scratch"
mkdir -p "$scratch/agent" "$scratch/devserver"

# A fresh Loki password per run; the agent receives it with the server state.
loki_password="$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"
"$build/halvora_devserver" --port 0 --data "$scratch/devserver" --loki-user halvora --loki-password "$loki_password" \
  > "$scratch/devserver.out" 2> "$scratch/devserver.log" &
server_pid=$!
appender_pid=""
trap 'kill $server_pid $appender_pid 2>/dev/null || true' EXIT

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
filewatch:
    state_file: $scratch/agent/filewatch.json
metrics:
    port: $metrics_port
    submit_interval: '@every 20s'
logs:
    enabled: true
    collection_schedule: '@every 10s'
    state_file: $scratch/agent/logs/positions.json
    buffer_file: $scratch/agent/logs/buffer.json
    max_batch_size: 1000
    max_line_length: 16384
    watched_files:
        - path: $scratch/agent/logs/app.log
          labels:
              app: make-run
YAML

# A log file that grows by a line every two seconds.
mkdir -p "$scratch/agent/logs"
: > "$scratch/agent/logs/app.log"
( i=0; while sleep 2; do i=$((i + 1)); echo "$(date '+%F %T') make run line $i" >> "$scratch/agent/logs/app.log"; done ) &
appender_pid=$!

# A task for the first update after registration, and a desired state for the
# reconciliation loop.
mkdir -p "$scratch/devserver/queue"
cat > "$scratch/devserver/queue/tasks.json" <<'JSON'
{"hello": {"id": "1", "module": "os", "command": "command1"}}
JSON
cat > "$scratch/devserver/desired_state.json" <<'JSON'
{"version": 1, "config": {"filewatch": {}}}
JSON
# Loki credentials with the first update's server state.
cat > "$scratch/devserver/queue/state.json" <<JSON
{"loki": {"endpoint": "$url/loki/api/v1/push", "username": "halvora", "password": "$loki_password"}}
JSON

echo "development server: $url (data in $scratch/devserver; requests in $scratch/devserver/requests)"
echo "metrics endpoint:   http://127.0.0.1:$metrics_port/metrics"
echo "log shipping:       $scratch/agent/logs/app.log -> $scratch/devserver/loki/"
echo "agent directory:    $scratch/agent  (Ctrl+C stops)"
cd "$scratch/agent"
AUTO_INSTALL_CLAMAV=0 HALVORA_METADATA_URL="http://127.0.0.1:9/" HALVORA_LOG_JITTER_SECONDS="${HALVORA_LOG_JITTER_SECONDS:-3}" \
  "$build/halvora_agent" || true

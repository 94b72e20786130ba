#!/usr/bin/env bash
# The agent's metrics endpoint against node_exporter, the exporter every
# Prometheus user already runs, measured in the same run on loopback:
#   - idle memory (VmRSS, RssAnon, Pss and its file-backed part) after
#     BENCH_IDLE_S seconds and after load;
#   - keep-alive scrape rate and p50/p99 latency at 1 and 10 connections (wrk);
#   - CPU per 1,000 scrapes (utime+stime from /proc), plain and gzip.
# The two run alternately, BENCH_ROUNDS times; the table shows the medians.
# Neither runs as a service: both are started here and stopped on exit.
set -euo pipefail
build="$(cd "${1:?usage: run.sh <build-dir>}" && pwd)"
rounds="${BENCH_ROUNDS:-3}"
idle_s="${BENCH_IDLE_S:-30}"
load_s="${BENCH_LOAD_S:-5}"
agent_bin="$build/halvora_agent"
exporter_bin="$(command -v prometheus-node-exporter || true)"

for tool in wrk "$exporter_bin" "$agent_bin"; do
  if [ -z "$tool" ] || ! command -v "$tool" >/dev/null; then
    echo "compare: missing ${tool:-prometheus-node-exporter}; run make deps" >&2
    exit 1
  fi
done

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# As root the agent runs as nobody with its home in the scratch directory, so
# the host's state directories are left alone (as the tests do).
as_agent_user=()
if [ "$(id -u)" -eq 0 ]; then
  as_agent_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  chown 65534:65534 "$work"
fi

agent_port="$(free_port)"
exporter_port="$(free_port)"
cat >"$work/halvora_agent.yaml" <<YAML
server:
    address: http://127.0.0.1:9
clamav:
    enabled: false
metrics:
    enabled: true
    port: $agent_port
YAML
[ "$(id -u)" -eq 0 ] && chown 65534:65534 "$work/halvora_agent.yaml"

(cd "$work" && exec "${as_agent_user[@]}" env HOME="$work" AUTO_INSTALL_CLAMAV=0 \
  HALVORA_METADATA_URL=http://127.0.0.1:9/ "$agent_bin" >"$work/agent.log" 2>&1) &
agent_pid=$!
pids+=("$agent_pid")
"$exporter_bin" --web.listen-address="127.0.0.1:$exporter_port" >"$work/exporter.log" 2>&1 &
exporter_pid=$!
pids+=("$exporter_pid")

wait_for() {
  for _ in $(seq 1 100); do
    curl -sf -o /dev/null "http://127.0.0.1:$1/metrics" && return 0
    sleep 0.1
  done
  echo "compare: nothing answers on port $1" >&2
  exit 1
}
wait_for "$agent_port"
wait_for "$exporter_port"

# The process that serves: the agent's exec'd binary is the subshell's pid.
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
rollup_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/smaps_rollup"; }
cpu_ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
ticks_per_s="$(getconf CLK_TCK)"

declare -A samples
add() { samples["$1"]+="$2 "; }

memory() {  # name pid phase
  add "$1.$3.rss" "$(status_kb "$2" VmRSS)"
  add "$1.$3.anon" "$(status_kb "$2" RssAnon)"
  add "$1.$3.pss" "$(rollup_kb "$2" Pss)"
  # A shared library's pages are divided among the processes that map them:
  # the file-backed part shrinks on a host where other programs use the same
  # libraries, and is whole where nothing else does.
  add "$1.$3.pssfile" "$(rollup_kb "$2" Pss_File)"
}

# wrk at c connections; records req/s, p50, p99 (ms) and CPU ms per 1,000 scrapes.
scrape() {  # name pid port connections label [header]
  local name=$1 pid=$2 port=$3 c=$4 label=$5 header=${6:-}
  local before after out
  before="$(cpu_ticks "$pid")"
  if [ -n "$header" ]; then
    out="$(wrk -t1 -c"$c" -d"${load_s}s" --latency -H "$header" "http://127.0.0.1:$port/metrics")"
  else
    out="$(wrk -t1 -c"$c" -d"${load_s}s" --latency "http://127.0.0.1:$port/metrics")"
  fi
  after="$(cpu_ticks "$pid")"
  local requests rate p50 p99
  requests="$(awk '/requests in/ { print $1 }' <<<"$out")"
  rate="$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")"
  p50="$(awk '$1 == "50%" { print $2 }' <<<"$out")"
  p99="$(awk '$1 == "99%" { print $2 }' <<<"$out")"
  add "$name.$label.rate" "$rate"
  add "$name.$label.p50" "$(to_ms "$p50")"
  add "$name.$label.p99" "$(to_ms "$p99")"
  add "$name.$label.cpu" "$(awk -v t=$((after - before)) -v hz="$ticks_per_s" -v n="$requests" \
    'BEGIN { printf "%.3f", (n > 0) ? t * 1000 / hz / n * 1000 : 0 }')"
}

to_ms() {  # wrk's 1.23ms / 456.78us / 1.20s
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) { sub(/us$/, "", v); printf "%.3f", v / 1000 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v); printf "%.3f", v }
    else if (v ~ /s$/) { sub(/s$/, "", v); printf "%.3f", v * 1000 }
    else printf "%s", v }'
}

median() { tr ' ' '\n' <<<"$1" | grep -v '^$' | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

echo "compare: agent on :$agent_port (pid $agent_pid), node_exporter on :$exporter_port (pid $exporter_pid)"
echo "compare: idle ${idle_s}s, then $rounds alternating rounds of ${load_s}s wrk runs"
sleep "$idle_s"
memory agent "$agent_pid" idle
memory exporter "$exporter_pid" idle

for round in $(seq 1 "$rounds"); do
  for target in agent exporter; do
    if [ "$target" = agent ]; then pid=$agent_pid port=$agent_port; else pid=$exporter_pid port=$exporter_port; fi
    scrape "$target" "$pid" "$port" 1 c1
    scrape "$target" "$pid" "$port" 10 c10
    scrape "$target" "$pid" "$port" 1 gzip "Accept-Encoding: gzip"
  done
  echo "compare: round $round done"
done
memory agent "$agent_pid" load
memory exporter "$exporter_pid" load

body_agent="$(curl -s "http://127.0.0.1:$agent_port/metrics" | wc -c)"
body_exporter="$(curl -s "http://127.0.0.1:$exporter_port/metrics" | wc -c)"

row() {  # label key unit better(low|high) [target ratio]
  local a e ratio
  a="$(median "${samples[agent.$2]}")"
  e="$(median "${samples[exporter.$2]}")"
  ratio="$(awk -v a="$a" -v e="$e" 'BEGIN { printf "%.3f", (e > 0) ? a / e : 0 }')"
  local verdict=""
  if [ -n "${5:-}" ]; then
    verdict="$(awk -v r="$ratio" -v t="$5" -v b="$4" 'BEGIN {
      ok = (b == "high") ? r >= t : r <= t
      printf "%s (target %s %s)", ok ? "met" : "MISSED", b == "high" ? ">=" : "<=", t }')"
  fi
  printf "%-34s %14s %14s %10s  %s\n" "$1 ($3)" "$a" "$e" "$ratio" "$verdict"
}

echo
printf "%-34s %14s %14s %10s\n" "" "halvora_agent" "node_exporter" "ratio"
echo "body bytes                         $(printf '%14s %14s' "$body_agent" "$body_exporter")"
row "idle VmRSS" idle.rss kB low
row "idle RssAnon" idle.anon kB low
row "idle Pss" idle.pss kB low 0.5
row "  of it file-backed (code)" idle.pssfile kB low
row "VmRSS after load" load.rss kB low
row "RssAnon after load" load.anon kB low
row "Pss after load" load.pss kB low
row "scrapes/s, 1 connection" c1.rate req/s high 10
row "p50, 1 connection" c1.p50 ms low
row "p99, 1 connection" c1.p99 ms low
row "scrapes/s, 10 connections" c10.rate req/s high
row "p50, 10 connections" c10.p50 ms low
row "p99, 10 connections" c10.p99 ms low
row "CPU/1,000 scrapes, 1 connection" c1.cpu ms low 0.05
row "CPU/1,000 scrapes, 10 connections" c10.cpu ms low 0.05
row "CPU/1,000 scrapes, gzip, 1 conn." gzip.cpu ms low 0.05

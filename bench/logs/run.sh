#!/usr/bin/env bash
# Log shipping figures: the reader against wc -l over 1 GiB, Loki push body
# encoding, and lines per second into the development server's Loki sink.
set -euo pipefail
build="$(cd "${1:?usage: run.sh <build-dir> [runs]}" && pwd)"
data="$(mktemp -d)"
password="$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"
"$build/halvora_devserver" --port 0 --quiet --data "$data" --loki-user bench --loki-password "$password" \
  > "$data.out" 2> "$data.err" &
server=$!
trap 'kill $server 2>/dev/null || true; rm -rf "$data" "$data.out" "$data.err"' EXIT
url=""
for _ in $(seq 1 100); do
  url="$(sed -n 's/^listening on //p' "$data.out" | head -n 1)"
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "the development server did not start" >&2; exit 1; }
"$build/bench/bench_logs" "${2:-5}" "$url/loki/api/v1/push" bench "$password"

#!/usr/bin/env bash
# "GET /queues" with 100 queues and "POST /new" throughput, measured with wrk against a Release
# build of queue-server on loopback. Run by hand: bench/http/run.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench}
if [[ ! -x $build/server/main/queue-server ]]; then
  cmake --preset bench >/dev/null
  cmake --build "$build" --target queue-server
fi
command -v wrk >/dev/null || { echo "wrk is needed (apt-get install wrk)"; exit 1; }

dir=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; rm -rf "$dir"' EXIT
QUEUE_SERVER_MAX_CREATES_PER_HOUR=0 QUEUE_SERVER_TEST_ADDR=127.0.0.1:0 DB_PATH=$dir/queues.db "$build/server/main/queue-server" \
  >"$dir/port" 2>"$dir/log" &
pid=$!
for _ in $(seq 100); do [[ -s $dir/port ]] && break; sleep 0.05; done
port=$(cat "$dir/port")
url=http://127.0.0.1:$port

for i in $(seq 100); do curl -s -o /dev/null -X POST --data "name=queue-$i" "$url/new"; done

echo "cores: $(nproc)"
echo "== GET /queues (100 queues), 64 connections, 4 threads"
wrk -t4 -c64 -d10s "$url/queues" | grep -E "Requests/sec|Latency|Transfer"

cat >"$dir/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = "name=%D0%9A%D0%B0%D0%B1%D0%B8%D0%BD%D0%B5%D1%82"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
LUA
echo "== POST /new (each a durable commit: two syncs), 16 connections, 4 threads"
wrk -t4 -c16 -d10s -s "$dir/post.lua" "$url/new" | grep -E "Requests/sec|Latency|Non-2xx"

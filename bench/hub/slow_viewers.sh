#!/usr/bin/env bash
# Viewers that never read: the kernel memory their connections take and how soon the server
# ends them once the hub has dropped them. Starts a Release queue-server on an ephemeral port
# and runs hub_slow_viewers against it (see the head of slow_viewers.cpp for what it prints).
# Run by hand: bench/hub/slow_viewers.sh [build-dir]
#   VIEWERS (default 2000), ROUNDS (300), RCVBUF (4096), RUNS (3) override the defaults
#   QUEUE_SERVER=path measures another build of the server, e.g. an older one
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench}
viewers=${VIEWERS:-2000}
rounds=${ROUNDS:-300}
rcvbuf=${RCVBUF:-4096}
runs=${RUNS:-3}

if [[ $build == build/bench ]]; then
  [[ -f $build/build.ninja ]] || cmake --preset bench >/dev/null
else
  [[ -f $build/build.ninja ]] ||
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQS_TESTS=OFF -DQS_BENCH=ON >/dev/null
fi
cmake --build "$build" --target queue-server hub_slow_viewers -- -j6 >/dev/null
server_bin=${QUEUE_SERVER:-$build/server/main/queue-server}
tool=$build/bench/hub/hub_slow_viewers

dir=$(mktemp -d)
pid=
stop_server() {
  if [[ -n $pid ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
  fi
}
trap 'stop_server; rm -rf "$dir"' EXIT

echo "server: $server_bin"
for run in $(seq "$runs"); do
  rm -f "$dir/queues.db"
  : >"$dir/port"
  # One actor fills the queue and every viewer comes from loopback: the flood limits are off.
  QUEUE_SERVER_MAX_JOINS_PER_MINUTE=0 QUEUE_SERVER_MAX_ENTRIES_PER_ADDRESS=0 \
  QUEUE_SERVER_MAX_ENTRIES_PER_QUEUE=0 QUEUE_SERVER_MAX_CREATES_PER_HOUR=0 \
  QUEUE_SERVER_MAX_CONNECTIONS_PER_ADDRESS=0 \
  QUEUE_SERVER_TEST_ADDR=127.0.0.1:0 DB_PATH=$dir/queues.db \
    "$server_bin" >"$dir/port" 2>"$dir/log" &
  pid=$!
  for _ in $(seq 200); do [[ -s $dir/port ]] && break; sleep 0.05; done
  port=$(head -n1 "$dir/port")
  [[ -n $port ]] || { echo "queue-server did not start:"; cat "$dir/log"; exit 1; }
  echo "run $run:"
  "$tool" --port "$port" --pid "$pid" --viewers "$viewers" --rounds "$rounds" --rcvbuf "$rcvbuf"
  stop_server
  # The kernel frees what the last run's sockets held before the next one measures.
  sleep 2
done

#!/usr/bin/env bash
# Live fan-out, side by side: queue-server (Release) and a minimal Node peer on the ws package,
# each pinned to cores 0-1, driven by the same load generator on the other cores. Prints one
# table (V, server, p50, p99, loadgen CPU, server CPU) and the resident memory per idle connection.
# Run by hand: bench/hub/run.sh [build-dir]    (ROUNDS, VIEWERS, IDLE_CONNS override the defaults;
# QUEUE_SERVER=path measures another build of the server, e.g. an older one, beside the Node peer)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-build/bench}
rounds=${ROUNDS:-200}
viewers=${VIEWERS:-"1000 10000"}
idle_conns=${IDLE_CONNS:-19000}

if [[ $build == build/bench ]]; then
  [[ -f $build/build.ninja ]] || cmake --preset bench >/dev/null
else
  [[ -f $build/build.ninja ]] ||
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQS_TESTS=OFF -DQS_BENCH=ON >/dev/null
fi
cmake --build "$build" --target queue-server hub_fanout_load -- -j6 >/dev/null
[[ -d bench/hub/node_modules/ws ]] || (cd bench/hub && npm install --no-audit --no-fund >/dev/null)

cores=$(nproc)
(( cores >= 4 )) || { echo "needs at least 4 cores (2 for the server, the rest for the load)"; exit 1; }
load_cpus="2-$((cores - 1))"
threads=$(( cores - 2 < 8 ? cores - 2 : 8 ))
load=$build/bench/hub/hub_fanout_load
server_bin=${QUEUE_SERVER:-$build/server/main/queue-server}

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

# start_server NAME: starts it on cores 0-1 and sets pid and port.
start_server() {
  : >"$dir/port"
  case $1 in
    queue-server)
      rm -f "$dir/queues.db"
      # The actor joins and leaves from one connection far past the flood limits.
      QUEUE_SERVER_MAX_JOINS_PER_MINUTE=0 QUEUE_SERVER_MAX_ENTRIES_PER_ADDRESS=0 \
      QUEUE_SERVER_MAX_ENTRIES_PER_QUEUE=0 \
      QUEUE_SERVER_TEST_ADDR=127.0.0.1:0 DB_PATH=$dir/queues.db \
        taskset -c 0,1 "$server_bin" >"$dir/port" 2>"$dir/log" &
      ;;
    node)
      # The load generator's open-files limit is raised by itself; node needs it from here.
      (ulimit -n "$(ulimit -Hn)"; exec taskset -c 0,1 node bench/hub/node_peer.mjs) \
        >"$dir/port" 2>"$dir/log" &
      ;;
  esac
  pid=$!
  for _ in $(seq 200); do [[ -s $dir/port ]] && break; sleep 0.05; done
  port=$(head -n1 "$dir/port")
  [[ -n $port ]] || { echo "$1 did not start:"; cat "$dir/log"; exit 1; }
}

# Queue-server creates its queue through POST /new; the Node peer takes any identifier.
queue_arg() { [[ $1 == queue-server ]] && echo --new || echo "--id x"; }

echo "nproc=$cores  server on cores 0-1, load generator: $threads threads on cores $load_cpus"
printf '%-7s %-13s %10s %10s %10s %26s %12s\n' V server p50 p99 max "loadgen CPU (per thread)" "server CPU"
for v in $viewers; do
  for s in queue-server node; do
    start_server "$s"
    # shellcheck disable=SC2046
    line=$("$load" fanout --port "$port" $(queue_arg "$s") --viewers "$v" --rounds "$rounds" \
      --threads "$threads" --cpus "$load_cpus" --pid "$pid")
    stop_server
    p50=$(sed -E 's/.*p50=([0-9.]+ ms).*/\1/' <<<"$line")
    p99=$(sed -E 's/.*p99=([0-9.]+ ms).*/\1/' <<<"$line")
    max=$(sed -E 's/.*max=([0-9.]+ ms).*/\1/' <<<"$line")
    gen=$(sed -E 's/.*loadgen CPU ([0-9]+%) of one core over [0-9]+ threads \(([0-9]+%) each\).*/\1 (\2)/' <<<"$line")
    srv=$(sed -E 's/.*server CPU ([0-9]+%).*/\1/' <<<"$line")
    printf '%-7s %-13s %10s %10s %10s %26s %12s\n' "$v" "$s" "$p50" "$p99" "$max" "$gen" "$srv"
  done
done

echo
echo "resident memory per idle connection ($idle_conns connections over 100 queues, each after init):"
for s in queue-server node; do
  start_server "$s"
  if [[ $s == queue-server ]]; then qa=--new; else qa="--id x"; fi
  # shellcheck disable=SC2086
  line=$("$load" idle --port "$port" $qa --conns "$idle_conns" --queues 100 \
    --threads "$threads" --cpus "$load_cpus" --pid "$pid")
  stop_server
  printf '  %-13s %s\n' "$s" "$line"
done

#!/usr/bin/env bash
# Live fan-out, side by side: queue-server (Release), a peer on Bun's built-in WebSocket server
# (topic publish) and a minimal Node peer on the ws package, each pinned to the cores in
# SERVER_CPUS, driven by the same load generator on the other cores, the three alternating.
# Prints four tables: the last-viewer latency of one change at a time (V, server, p50, p99,
# max, loadgen CPU, server CPU), the changes per second with 8 changes in flight, the
# resident memory per idle connection, and a city (Q queues x V viewers, an actor each, changes
# at a fixed aggregate rate): the server's CPU in cores, the frames delivered per second and the
# latency from a change to its last viewer.
# Run by hand: bench/hub/run.sh [build-dir]
#   SERVER_CPUS  cores of the servers (default 0-1)
#   LOAD_CPUS    cores of the load generator, e.g. 12-13 (default: every core after SERVER_CPUS)
#   TABLES       which tables, of "fanout rate idle city" (default: all four)
#   CITIES       the cities, QxV (default "1000x18"; e.g. "1000x18 500x10")
#   CITY_RATES   changes per second in all (default "2000 4000"); CITY_SECONDS (default 10)
#   ROUNDS, VIEWERS, RATE_VIEWERS, IDLE_CONNS, SERVERS override the defaults
#   QUEUE_SERVER=path measures another build of the server, e.g. an older one, beside the peers
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-build/bench}
rounds=${ROUNDS:-200}
viewers=${VIEWERS:-"1000 10000"}
rate_viewers=${RATE_VIEWERS:-"100 1000"}
idle_conns=${IDLE_CONNS:-19000}
servers=${SERVERS:-"queue-server bun node"}
server_cpus=${SERVER_CPUS:-0-1}
tables=${TABLES:-"fanout rate idle city"}
cities=${CITIES:-"1000x18"}
city_rates=${CITY_RATES:-"2000 4000"}
city_seconds=${CITY_SECONDS:-10}

if [[ $build == build/bench ]]; then
  [[ -f $build/build.ninja ]] || cmake --preset bench >/dev/null
else
  [[ -f $build/build.ninja ]] ||
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQS_TESTS=OFF -DQS_BENCH=ON >/dev/null
fi
cmake --build "$build" --target queue-server hub_fanout_load -- -j6 >/dev/null
[[ -d bench/hub/node_modules/ws && -x bench/hub/node_modules/.bin/bun ]] ||
  (cd bench/hub && npm install --no-audit --no-fund >/dev/null)
bun=$root/bench/hub/node_modules/.bin/bun

cores=$(nproc)
last_server_cpu=${server_cpus##*[-,]}
if [[ -n ${LOAD_CPUS:-} ]]; then
  [[ $LOAD_CPUS =~ ^([0-9]+)-([0-9]+)$ ]] || { echo "LOAD_CPUS is FIRST-LAST, e.g. 12-13"; exit 1; }
  load_cpus=$LOAD_CPUS
  load_cores=$((BASH_REMATCH[2] - BASH_REMATCH[1] + 1))
else
  (( cores >= last_server_cpu + 3 )) || { echo "needs at least 2 cores beside SERVER_CPUS=$server_cpus"; exit 1; }
  load_cpus="$((last_server_cpu + 1))-$((cores - 1))"
  load_cores=$((cores - last_server_cpu - 1))
fi
threads=$(( load_cores < 8 ? load_cores : 8 ))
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

# start_server NAME: starts it on SERVER_CPUS and sets pid and port.
start_server() {
  : >"$dir/port"
  case $1 in
    queue-server)
      rm -f "$dir/queues.db"
      # The actor joins and leaves from one connection far past the flood limits, and every
      # viewer comes from the one address of the load generator.
      QUEUE_SERVER_MAX_JOINS_PER_MINUTE=0 QUEUE_SERVER_MAX_ENTRIES_PER_ADDRESS=0 \
      QUEUE_SERVER_MAX_ENTRIES_PER_QUEUE=0 QUEUE_SERVER_MAX_CREATES_PER_HOUR=0 \
      QUEUE_SERVER_MAX_ACTIONS_PER_ADDRESS=0 QUEUE_SERVER_MAX_PENDING_PER_ADDRESS=0 \
      QUEUE_SERVER_MAX_CONNECTIONS_PER_ADDRESS=0 \
      QUEUE_SERVER_TEST_ADDR=127.0.0.1:0 DB_PATH=$dir/queues.db \
        taskset -c "$server_cpus" "$server_bin" >"$dir/port" 2>"$dir/log" &
      ;;
    bun | node)
      # The load generator's open-files limit is raised by itself; the peers need it from here.
      local cmd=node
      [[ $1 == bun ]] && cmd=$bun
      (ulimit -n "$(ulimit -Hn)"; exec taskset -c "$server_cpus" "$cmd" "bench/hub/${1}_peer.mjs") \
        >"$dir/port" 2>"$dir/log" &
      ;;
  esac
  pid=$!
  for _ in $(seq 200); do [[ -s $dir/port ]] && break; sleep 0.05; done
  port=$(head -n1 "$dir/port")
  [[ -n $port ]] || { echo "$1 did not start:"; cat "$dir/log"; exit 1; }
}

# Queue-server creates its queue through POST /new; the peers take any identifier.
queue_arg() { [[ $1 == queue-server ]] && echo --new || echo "--id x"; }

field() { sed -E "s#.*$1=([0-9.]+( ms)?).*#\\1#" <<<"$2"; }
cpu_of() {
  gen=$(sed -E 's/.*loadgen CPU ([0-9]+%) of one core over [0-9]+ threads \(([0-9]+%) each\).*/\1 (\2)/' <<<"$1")
  srv=$(sed -E 's/.*server CPU ([0-9]+%).*/\1/' <<<"$1")
}

echo "nproc=$cores  servers on cores $server_cpus, load generator: $threads threads on cores $load_cpus"
wants() { [[ " $tables " == *" $1 "* ]]; }

if wants fanout; then
echo
echo "last-viewer latency of one change at a time ($rounds rounds):"
printf '%-7s %-13s %10s %10s %10s %26s %12s\n' V server p50 p99 max "loadgen CPU (per thread)" "server CPU"
for v in $viewers; do
  for s in $servers; do
    start_server "$s"
    # shellcheck disable=SC2046
    line=$("$load" fanout --port "$port" $(queue_arg "$s") --viewers "$v" --rounds "$rounds" \
      --threads "$threads" --cpus "$load_cpus" --pid "$pid")
    stop_server
    cpu_of "$line"
    printf '%-7s %-13s %10s %10s %10s %26s %12s\n' "$v" "$s" "$(field p50 "$line")" \
      "$(field p99 "$line")" "$(field max "$line")" "$gen" "$srv"
  done
done

fi

if wants rate; then
echo
echo "changes per second that reached every viewer, 8 changes in flight (3 s each):"
printf '%-7s %-13s %12s %26s %12s\n' V server changes/s "loadgen CPU (per thread)" "server CPU"
for v in $rate_viewers; do
  for s in $servers; do
    start_server "$s"
    # shellcheck disable=SC2046
    line=$("$load" rate --port "$port" $(queue_arg "$s") --viewers "$v" --inflight 8 --seconds 3 \
      --threads "$threads" --cpus "$load_cpus" --pid "$pid")
    stop_server
    cpu_of "$line"
    printf '%-7s %-13s %12s %26s %12s\n' "$v" "$s" "$(field 'changes/s' "$line")" "$gen" "$srv"
  done
done

fi

if wants idle; then
echo
echo "resident memory per idle connection ($idle_conns connections over 100 queues, each after init):"
for s in $servers; do
  start_server "$s"
  # shellcheck disable=SC2046
  line=$("$load" idle --port "$port" $(queue_arg "$s") --conns "$idle_conns" --queues 100 \
    --threads "$threads" --cpus "$load_cpus" --pid "$pid")
  stop_server
  printf '  %-13s %s\n' "$s" "$line"
done
fi

if wants city; then
echo
echo "a city: an actor per queue, changes spread over the queues at a fixed rate, ${city_seconds} s after 2 s of warm-up:"
printf '%-9s %-7s %-13s %11s %10s %9s %9s %9s %26s\n' QxV rate server "server CPU" frames/s p50 p99 max \
  "loadgen CPU (per thread)"
for city in $cities; do
  q=${city%x*} v=${city#*x}
  for r in $city_rates; do
    for s in $servers; do
      start_server "$s"
      # shellcheck disable=SC2046
      line=$("$load" city --port "$port" $(queue_arg "$s") --queues "$q" --viewers "$v" --rate "$r" \
        --seconds "$city_seconds" --threads "$threads" --cpus "$load_cpus" --pid "$pid")
      stop_server
      cpu_of "$line"
      missing=$(field missing "$line")
      printf '%-9s %-7s %-13s %11s %10s %9s %9s %9s %26s%s\n' "$city" "$r" "$s" \
        "$(field cores "$line") cores" "$(field 'frames/s' "$line")" "$(field p50 "$line")" \
        "$(field p99 "$line")" "$(field max "$line")" "$gen" \
        "$([[ $missing == 0 ]] || echo "  ($missing changes missing)")"
    done
  done
done
fi

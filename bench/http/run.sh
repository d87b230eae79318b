#!/usr/bin/env bash
# The kept replies beside nginx serving the same bytes from files, and POST /new, under wrk
# against a Release build of queue-server on loopback:
#   - GET /queues with 100 and with 10,000 queues, plain and gzip-encoded (nginx: the two files,
#     the second through gzip_static);
#   - GET /q/{id}/qr.png without APP_URL (nginx: the PNG), and libqrencode + libpng drawing the
#     same picture in-process on the same cores (bench/qr's qr_bench);
#   - POST /new, each a durable commit.
# Both servers are pinned to the same worker cores, wrk (64 connections) to others.
#
#   bench/http/run.sh                  # 4 worker cores, 3 rounds of 10 s per server and case
#   CORES=2 DURATION=20s bench/http/run.sh
#
# Environment: CORES (worker cores, default 4), SERVER_CPUS / WRK_CPUS (taskset lists; default the
# first CORES cores for the servers and the next CORES for wrk), WRK_THREADS (default CORES),
# DURATION (default 10s), ROUNDS (measured runs per server and case, taking turns; default 3),
# BUILD (the bench preset's folder, default build/bench).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cores=${CORES:-4}
server_cpus=${SERVER_CPUS:-0-$((cores - 1))}
wrk_cpus=${WRK_CPUS:-${cores}-$((2 * cores - 1))}
wrk_threads=${WRK_THREADS:-$cores}
duration=${DURATION:-10s}
build=${BUILD:-$root/build/bench}

for tool in nginx wrk taskset curl python3; do
  command -v "$tool" >/dev/null || { echo "run.sh needs $tool on PATH (scripts/install-deps.sh --bench)" >&2; exit 1; }
done
(cd "$root" && cmake --preset bench >/dev/null && cmake --build "$build" --target queue-server qr_bench >/dev/null)
bin=$build/server/main/queue-server

tmp=$(mktemp -d)
source "$root/bench/common/serve.sh"
trap 'stop_servers; rm -rf "$tmp"' EXIT

start_qs "$server_cpus"
qs=http://127.0.0.1:$qs_port
mkdir -p "$tmp/www"

# make_queues N: creates queues until N exist, from 16 keep-alive clients.
make_queues() {
  python3 - "$qs_port" "$1" <<'PY'
import http.client, json, sys, threading
port, want = int(sys.argv[1]), int(sys.argv[2])
c = http.client.HTTPConnection("127.0.0.1", port); c.request("GET", "/queues"); have = len(json.loads(c.getresponse().read()))
todo = max(0, want - have)
def work(k, n):
    c = http.client.HTTPConnection("127.0.0.1", port)
    for i in range(n):
        c.request("POST", "/new", body=f"name=queue-{have}-{k}-{i}",
                  headers={"Content-Type": "application/x-www-form-urlencoded"})
        r = c.getresponse(); r.read()
        assert r.status == 303, r.status
ts = [threading.Thread(target=work, args=(k, todo // 16 + (k < todo % 16))) for k in range(16)]
for t in ts: t.start()
for t in ts: t.join()
PY
}

# The list's two forms as queue-server sends them now, as files for nginx.
snapshot_list() {  # name
  curl -sf "$qs/queues" -o "$tmp/www/$1.json"
  curl -sf -H 'Accept-Encoding: gzip' "$qs/queues" -o "$tmp/www/$1.json.gz"
  gunzip -c "$tmp/www/$1.json.gz" | cmp -s - "$tmp/www/$1.json" || { echo "the two forms differ" >&2; exit 1; }
}

make_queues 100
snapshot_list queues-100
id=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[0]["id"])' "$tmp/www/queues-100.json")
curl -sf "$qs/q/$id/qr.png" -o "$tmp/www/qr.png"

start_nginx "$server_cpus" "$cores" "types { application/json json; image/png png; }
  gzip_static on;
  gzip_vary on;" "location = /qr.png { add_header Cache-Control \"public, max-age=86400\"; }"
ng=http://127.0.0.1:$ng_port
cmp -s <(curl -sf "$ng/qr.png") "$tmp/www/qr.png" || { echo "nginx sent another picture" >&2; exit 1; }

echo "nproc: $(nproc)  worker cores: $server_cpus  wrk cores: $wrk_cpus  duration: $duration"
for n in 100 10000; do
  make_queues "$n"
  snapshot_list "queues-$n"
  f=$tmp/www/queues-$n.json
  echo "list of $n queues: $(wc -c <"$f") bytes, $(wc -c <"$f.gz") gzip-encoded"
  side_by_side "GET /queues ($n queues)" "$qs/queues" "$ng/queues-$n.json"
  side_by_side "GET /queues ($n queues, gzip)" "$qs/queues" "$ng/queues-$n.json" -H 'Accept-Encoding: gzip'
done

echo "picture: $(wc -c <"$tmp/www/qr.png") bytes"
side_by_side "GET /q/{id}/qr.png" "$qs/q/$id/qr.png" "$ng/qr.png"
# The peer that draws: libqrencode + libpng in-process, one thread per worker core.
drawn=$(taskset -c "$server_cpus" "$build/bench/qr/qr_bench" --benchmark_filter='QrencodePng_onEveryCore' \
          --benchmark_format=json 2>/dev/null | python3 -c 'import json,sys; print(json.load(sys.stdin)["benchmarks"][0]["items_per_second"])') || drawn=""
if [[ -n $drawn ]]; then
  qr=$(wrk_rate "$wrk_cpus" "$wrk_threads" "$qs/q/$id/qr.png" "$duration")
  awk -v a="$qr" -v b="$drawn" -v c="$cores" 'BEGIN{printf "%-34s queue-server %10.0f req/s   libqrencode+libpng in-process on %d cores %10.0f images/s   ratio %5.2f\n", "GET /q/{id}/qr.png", a, c, b, a/b}'
else
  echo "qr_bench has no libqrencode comparison (scripts/install-deps.sh --bench, then a fresh cmake --preset bench)"
fi

cat >"$tmp/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = "name=%D0%9A%D0%B0%D0%B1%D0%B8%D0%BD%D0%B5%D1%82"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
LUA
echo "== POST /new (each a durable commit: two syncs), 16 connections"
taskset -c "$wrk_cpus" wrk -t4 -c16 -d"$duration" -s "$tmp/post.lua" "$qs/new" | grep -E "Requests/sec|Latency|Non-2xx"

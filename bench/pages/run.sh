#!/usr/bin/env bash
# "GET /" with gzip, compressed afresh per request: queue-server beside nginx serving the same bytes
# at gzip_comp_level 1, one after the other in one run, both pinned to the same worker cores and
# loaded by wrk (64 connections, "Accept-Encoding: gzip") from other cores.
#
#   bench/pages/run.sh                 # 2 worker cores, 10 s per server
#   CORES=4 DURATION=20s bench/pages/run.sh
#
# Environment: CORES (worker cores, default 2), SERVER_CPUS / WRK_CPUS (taskset lists; default the
# first CORES cores for the servers and the next CORES for wrk), DURATION (default 10s),
# BUILD (release build folder, default build/bench-pages), QS_SERVER_BIN (skip the build).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cores=${CORES:-2}
server_cpus=${SERVER_CPUS:-0-$((cores - 1))}
wrk_cpus=${WRK_CPUS:-${cores}-$((2 * cores - 1))}
duration=${DURATION:-10s}
build=${BUILD:-$root/build/bench-pages}

for tool in nginx wrk taskset curl; do
  command -v "$tool" >/dev/null || { echo "run.sh needs $tool on PATH" >&2; exit 1; }
done

bin=${QS_SERVER_BIN:-}
if [[ -z $bin ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQS_TESTS=OFF >/dev/null
  ninja -C "$build" -j6 queue-server >/dev/null
  bin=$build/server/main/queue-server
fi

tmp=$(mktemp -d)
qs_pid=""
ng_pid=""
cleanup() {
  [[ -n $qs_pid ]] && kill "$qs_pid" 2>/dev/null || true
  [[ -n $ng_pid ]] && kill "$ng_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# queue-server on the worker cores. It sizes its thread pool from the machine, not the affinity
# mask, so it runs more threads than cores; that costs it, not nginx.
QUEUE_SERVER_TEST_ADDR=127.0.0.1:0 DB_PATH="$tmp/queues.db" \
  taskset -c "$server_cpus" "$bin" >"$tmp/qs.port" 2>"$tmp/qs.log" &
qs_pid=$!
for _ in $(seq 100); do [[ -s $tmp/qs.port ]] && break; sleep 0.05; done
qs_port=$(head -n1 "$tmp/qs.port")
[[ -n $qs_port ]] || { echo "queue-server did not start:" >&2; cat "$tmp/qs.log" >&2; exit 1; }

# nginx serves the very bytes that queue-server sends for "/".
mkdir -p "$tmp/www"
curl -sf "http://127.0.0.1:$qs_port/" -o "$tmp/www/index.html"
chmod a+rx "$tmp" "$tmp/www" && chmod a+r "$tmp/www/index.html"  # nginx workers run as nobody
ng_port=$(free_port)
cat >"$tmp/nginx.conf" <<NGINX
worker_processes $cores;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/nginx.err warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  types { text/html html; }
  charset utf-8;
  gzip on;
  gzip_comp_level 1;
  gzip_min_length 0;
  server {
    listen 127.0.0.1:$ng_port reuseport;
    root $tmp/www;
    index index.html;
  }
}
NGINX
taskset -c "$server_cpus" nginx -c "$tmp/nginx.conf" -p "$tmp" &
ng_pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$ng_port/" -o /dev/null && break; sleep 0.05; done

# Same bytes after decompression, both gzip-encoded.
for port in "$qs_port" "$ng_port"; do
  enc=$(curl -s -D - -o "$tmp/body.$port.gz" -H 'Accept-Encoding: gzip' "http://127.0.0.1:$port/" |
        tr -d '\r' | awk -F': ' 'tolower($1)=="content-encoding"{print $2}')
  [[ $enc == gzip ]] || { echo "port $port did not answer with gzip" >&2; exit 1; }
  gunzip -c "$tmp/body.$port.gz" | cmp -s - "$tmp/www/index.html" ||
    { echo "port $port sent other bytes" >&2; exit 1; }
done

run_wrk() {  # url [duration]
  taskset -c "$wrk_cpus" wrk -t "$cores" -c 64 -d "${2:-$duration}" -H 'Accept-Encoding: gzip' "$1" |
    awk '/Requests\/sec/{print $2}'
}

echo "nproc: $(nproc)  worker cores: $server_cpus  wrk cores: $wrk_cpus  duration: $duration"
echo "page: $(wc -c <"$tmp/www/index.html") bytes, gzip level 1 per request"
run_wrk "http://127.0.0.1:$ng_port/" 2s >/dev/null  # warm-up of both, then the measured runs
run_wrk "http://127.0.0.1:$qs_port/" 2s >/dev/null
ng=$(run_wrk "http://127.0.0.1:$ng_port/")
qs=$(run_wrk "http://127.0.0.1:$qs_port/")
printf 'nginx         %12s req/s\n' "$ng"
printf 'queue-server  %12s req/s\n' "$qs"
awk -v a="$qs" -v b="$ng" 'BEGIN{printf "ratio         %12.2f (queue-server / nginx)\n", a/b}'

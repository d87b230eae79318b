#!/usr/bin/env bash
# "GET /" and "HEAD /" of the landing page: queue-server beside nginx serving the same bytes from
# files (the page, and its gzip form through gzip_static), one after the other in one run, both
# pinned to the same worker cores and loaded by wrk (64 connections) from other cores.
#
#   bench/pages/run.sh                 # 2 worker cores, 3 rounds of 10 s per server and case
#   CORES=4 DURATION=20s bench/pages/run.sh
#
# Environment: CORES (worker cores, default 2), SERVER_CPUS / WRK_CPUS (taskset lists; default the
# first CORES cores for the servers and the next CORES for wrk), WRK_THREADS (default CORES),
# DURATION (default 10s), ROUNDS (measured runs per server and case, taking turns; default 3),
# BUILD (the bench preset's folder, default build/bench), QS_SERVER_BIN (skip the build). HEAD
# requests go through bench/http's http_load, since wrk waits for a body that they do not have.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cores=${CORES:-2}
server_cpus=${SERVER_CPUS:-0-$((cores - 1))}
wrk_cpus=${WRK_CPUS:-${cores}-$((2 * cores - 1))}
wrk_threads=${WRK_THREADS:-$cores}
duration=${DURATION:-10s}
build=${BUILD:-$root/build/bench}

for tool in nginx wrk taskset curl; do
  command -v "$tool" >/dev/null || { echo "run.sh needs $tool on PATH" >&2; exit 1; }
done

if [[ ! -x $build/bench/http/http_load || -z ${QS_SERVER_BIN:-} ]]; then
  (cd "$root" && cmake --preset bench >/dev/null && cmake --build "$build" --target queue-server http_load >/dev/null)
fi
bin=${QS_SERVER_BIN:-$build/server/main/queue-server}
http_load=$build/bench/http/http_load

tmp=$(mktemp -d)
source "$root/bench/common/serve.sh"
trap 'stop_servers; rm -rf "$tmp"' EXIT

start_qs "$server_cpus"
qs=http://127.0.0.1:$qs_port

# nginx serves the very bytes that queue-server sends for "/", both forms.
mkdir -p "$tmp/www"
curl -sf "$qs/" -o "$tmp/www/index.html"
curl -sf -H 'Accept-Encoding: gzip' "$qs/" -o "$tmp/www/index.html.gz"
start_nginx "$server_cpus" "$cores" 'types { text/html html; } charset utf-8; gzip_static on;'
ng=http://127.0.0.1:$ng_port

# The same bytes from both, gzip-encoded when asked.
for url in "$qs" "$ng"; do
  enc=$(curl -s -D - -o "$tmp/body.gz" -H 'Accept-Encoding: gzip' "$url/" |
        tr -d '\r' | awk -F': ' 'tolower($1)=="content-encoding"{print $2}')
  [[ $enc == gzip ]] || { echo "$url did not answer with gzip" >&2; exit 1; }
  cmp -s "$tmp/body.gz" "$tmp/www/index.html.gz" || { echo "$url sent other bytes" >&2; exit 1; }
done

echo "nproc: $(nproc)  worker cores: $server_cpus  wrk cores: $wrk_cpus  duration: $duration"
echo "page: $(wc -c <"$tmp/www/index.html") bytes, $(wc -c <"$tmp/www/index.html.gz") gzip-encoded"
side_by_side "GET / (gzip)" "$qs/" "$ng/" -H 'Accept-Encoding: gzip'
side_by_side_head "HEAD / (gzip)" / 'Accept-Encoding: gzip'
side_by_side_head "HEAD / (no Accept-Encoding)" /

# Sourced by the run.sh scripts: queue-server and nginx as the side-by-side peers, each pinned to
# the same worker cores, and wrk loading them from other cores. The caller sets `tmp` (a scratch
# folder it removes), `bin`, `cores`, `wrk_cpus`, `wrk_threads` and `duration`, and calls
# stop_servers on exit.

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# start_qs CPUS [VAR=value...]: queue-server on a fresh store in $tmp; sets qs_port and qs_pid.
# It runs one thread per core of its affinity mask, as nginx runs one worker per core here.
start_qs() {
  local cpus=$1
  shift
  env QUEUE_SERVER_MAX_CREATES_PER_HOUR=0 QUEUE_SERVER_TEST_ADDR=127.0.0.1:0 DB_PATH="$tmp/queues.db" "$@" \
    taskset -c "$cpus" "$bin" >"$tmp/qs.port" 2>"$tmp/qs.log" &
  qs_pid=$!
  for _ in $(seq 100); do [[ -s $tmp/qs.port ]] && break; sleep 0.05; done
  qs_port=$(head -n1 "$tmp/qs.port")
  [[ -n $qs_port ]] || { echo "queue-server did not start:" >&2; cat "$tmp/qs.log" >&2; exit 1; }
}

# start_nginx CPUS WORKERS HTTP_LINES [SERVER_LINES]: nginx serving $tmp/www with the given lines in
# its http block (types, gzip) and server block (locations); sets ng_port and ng_pid. Files are kept open between requests
# and sent with sendfile, as a tuned static server runs.
start_nginx() {
  local cpus=$1 workers=$2 lines=$3 server_lines=${4:-}
  chmod a+rx "$tmp" "$tmp/www" && chmod -R a+r "$tmp/www"  # nginx workers run as nobody
  ng_port=$(free_port)
  cat >"$tmp/nginx.conf" <<NGINX
worker_processes $workers;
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
  sendfile on;
  tcp_nopush on;
  open_file_cache max=64;
  $lines
  server {
    listen 127.0.0.1:$ng_port reuseport;
    root $tmp/www;
    index index.html;
    $server_lines
  }
}
NGINX
  taskset -c "$cpus" nginx -c "$tmp/nginx.conf" -p "$tmp" &
  ng_pid=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$ng_port/" && break; sleep 0.05; done
}

stop_servers() {
  if [[ -n ${qs_pid:-} ]] && ! kill -0 "$qs_pid" 2>/dev/null; then
    wait "$qs_pid" 2>/dev/null
    echo "queue-server ended early (status $?):" >&2
    tail -n 5 "$tmp/qs.log" >&2
  fi
  [[ -n ${qs_pid:-} ]] && kill "$qs_pid" 2>/dev/null || true
  [[ -n ${ng_pid:-} ]] && kill "$ng_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}

# wrk_rate CPUS THREADS URL DURATION [wrk options...]: requests per second, 64 connections.
wrk_rate() {
  local cpus=$1 threads=$2 url=$3 duration=$4
  shift 4
  taskset -c "$cpus" wrk -t "$threads" -c 64 -d "$duration" "$@" "$url" | awk '/Requests\/sec/{print $2}'
}

# head_rate CPUS THREADS PORT PATH SECONDS [header lines...]: HEAD requests per second through
# http_load (wrk waits for a body that a HEAD reply does not have), 64 connections.
head_rate() {
  local cpus=$1 threads=$2 port=$3 path=$4 secs=${5%s}
  shift 5
  taskset -c "$cpus" "$http_load" "$port" HEAD "$path" "$threads" 64 "$secs" "$@"
}

print_pair() {  # label qs-rate nginx-rate
  awk -v l="$1" -v a="$2" -v b="$3" \
    'BEGIN{printf "%-34s queue-server %10.0f req/s   nginx %10.0f req/s   ratio %5.2f\n", l, a, b, a/b}'
}

median() { sort -n | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}'; }

# side_by_side LABEL QS_URL NG_URL [wrk options...]: a warm-up of both, then ROUNDS (default 3)
# measured runs of each, taking turns, nginx first; the medians and their ratio. Turns spread the
# load that other work puts on the machine over both sides.
side_by_side() {
  local label=$1 qs=$2 ng=$3
  shift 3
  wrk_rate "$wrk_cpus" "$wrk_threads" "$ng" 2s "$@" >/dev/null
  wrk_rate "$wrk_cpus" "$wrk_threads" "$qs" 2s "$@" >/dev/null
  local as=() bs=()
  for _ in $(seq "${ROUNDS:-3}"); do
    bs+=("$(wrk_rate "$wrk_cpus" "$wrk_threads" "$ng" "$duration" "$@")")
    as+=("$(wrk_rate "$wrk_cpus" "$wrk_threads" "$qs" "$duration" "$@")")
  done
  print_pair "$label" "$(printf '%s\n' "${as[@]}" | median)" "$(printf '%s\n' "${bs[@]}" | median)"
}

# side_by_side_head LABEL PATH [header lines...]: the same for HEAD requests.
side_by_side_head() {
  local label=$1 path=$2
  shift 2
  head_rate "$wrk_cpus" "$wrk_threads" "$ng_port" "$path" 2 "$@" >/dev/null
  head_rate "$wrk_cpus" "$wrk_threads" "$qs_port" "$path" 2 "$@" >/dev/null
  local as=() bs=()
  for _ in $(seq "${ROUNDS:-3}"); do
    bs+=("$(head_rate "$wrk_cpus" "$wrk_threads" "$ng_port" "$path" "$duration" "$@")")
    as+=("$(head_rate "$wrk_cpus" "$wrk_threads" "$qs_port" "$path" "$duration" "$@")")
  done
  print_pair "$label" "$(printf '%s\n' "${as[@]}" | median)" "$(printf '%s\n' "${bs[@]}" | median)"
}

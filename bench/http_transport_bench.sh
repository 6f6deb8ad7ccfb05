#!/usr/bin/env bash
# Requests per second of GET /v1/transport on the server's own listener, next to nginx serving a
# static file of the same size, in the same run, both on 127.0.0.1, measured with wrk.
# Installs nothing: it says so when wrk or nginx is missing.
#   bench/http_transport_bench.sh [build-dir]
# Environment: DURATION (10s), CONNECTIONS (256), WRK_THREADS (4), SERVER_THREADS (4).
set -euo pipefail

build=${1:-build}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-256}
wrk_threads=${WRK_THREADS:-4}
server_threads=${SERVER_THREADS:-4}
server_bin="$build/bench/http_transport_server"

. "$(dirname "$0")/wrk_vs_nginx.sh"
bench_require http_transport_bench "$server_bin"
bench_workdir

# The server: it prints its port, and ends when its standard input closes.
bench_start_server port "$server_bin" 0 "$server_threads"

mkdir -p "$work/www/v1"
printf '{"kind":"tcp"}' >"$work/www/v1/transport"
chmod a+rx "$work/www" "$work/www/v1"
chmod a+r "$work/www/v1/transport"
bench_start_nginx "$work/www" application/json "$server_threads" /v1/transport

run_wrk() {
  local name=$1 url=$2 out rps errors non2xx
  out=$(wrk -t "$wrk_threads" -c "$connections" -d "$duration" "$url" 3>&-)
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  errors=$(awk '/Socket errors:/ {gsub(",",""); print $4+$6+$8+$10}' <<<"$out")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  printf '%-28s %12s requests/s  socket errors %s  non-2xx %s\n' "$name" "$rps" "${errors:-0}" \
    "${non2xx:-0}"
}

echo "wrk: $connections keep-alive connections, $wrk_threads threads, $duration; server and nginx: $server_threads threads each"
run_wrk "server /v1/transport" "http://127.0.0.1:$server_port/v1/transport"
run_wrk "nginx static (14 bytes)" "http://127.0.0.1:$nginx_port/v1/transport"

bench_stop_server
sed -n 's/^streams /server counted: streams /p' "$server_out"

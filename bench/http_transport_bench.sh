#!/usr/bin/env bash
# Requests per second of GET /v1/transport on the server's own listener, next to nginx answering
# the same bytes two ways: a fixed answer (`return 200`, a small route against a fixed answer,
# like ours) and a static file, both on 127.0.0.1, measured with wrk; and GET /v1/hello next to
# nginx returning the hello answer's bytes the same fixed way. Each comparison runs
# PAIRS interleaved pairs (the side that goes first alternates) and prints the medians, the
# median of the pair ratios (server / nginx) and its spread, for requests per second and for
# the p99 latency (goal for many connections, CONNECTIONS=1024: p99 within 2x of nginx's).
# Installs nothing: it says so when wrk or nginx is missing.
#   bench/http_transport_bench.sh [build-dir]
# Environment: DURATION (5s), PAIRS (3), CONNECTIONS (256), WRK_THREADS (4), SERVER_THREADS (4),
# SERVER_LOOPS (the server's connection loops, one thread each; SERVER_THREADS; 0: its
# connections run on the threads of its shared context, as before the loops).
set -euo pipefail

build=${1:-build}
duration=${DURATION:-5s}
pairs=${PAIRS:-3}
connections=${CONNECTIONS:-256}
wrk_threads=${WRK_THREADS:-4}
server_threads=${SERVER_THREADS:-4}
server_loops=${SERVER_LOOPS:-$server_threads}
server_bin="$build/bench/http_transport_server"

. "$(dirname "$0")/wrk_vs_nginx.sh"
bench_require http_transport_bench "$server_bin"
bench_workdir

# The server: it prints its port, and ends when its standard input closes.
bench_start_server port "$server_bin" 0 "$server_threads" "$server_loops"
server_url="http://127.0.0.1:$server_port/v1/transport"
hello_url="http://127.0.0.1:$server_port/v1/hello"

# nginx answers exactly the server's bodies, from a file and as fixed answers.
nginx_string() {  # URL: the server's answer, checked to fit between nginx's single quotes
  local text
  text=$(curl -sf "$1")
  case $text in
    *"'"* | *'\'* | *'$'*) echo "the server's answer cannot be an nginx string: $text" >&2; exit 1 ;;
  esac
  printf '%s' "$text"
}
body=$(nginx_string "$server_url")
hello=$(nginx_string "$hello_url")
mkdir -p "$work/www/v1"
printf '%s' "$body" >"$work/www/v1/transport"
chmod a+rx "$work/www" "$work/www/v1"
chmod a+r "$work/www/v1/transport"
bench_start_nginx "$work/www" application/json "$server_threads" /v1/transport "" \
  "location = /fixed { return 200 '$body'; } location = /hello { return 200 '$hello'; }"
static_url="http://127.0.0.1:$nginx_port/v1/transport"
fixed_url="http://127.0.0.1:$nginx_port/fixed"
fixed_hello_url="http://127.0.0.1:$nginx_port/hello"
for url in "$static_url" "$fixed_url"; do
  [ "$(curl -sf "$url")" = "$body" ] || { echo "nginx does not answer the server's body at $url"; exit 1; }
done
[ "$(curl -sf "$fixed_hello_url")" = "$hello" ] ||
  { echo "nginx does not answer the server's hello at $fixed_hello_url"; exit 1; }

rps() {  # URL: requests per second and the p99 latency in ms; wrk's errors go to standard error
  local out errors non2xx
  out=$(wrk --latency -t "$wrk_threads" -c "$connections" -d "$duration" "$1" 3>&-)
  errors=$(awk '/Socket errors:/ {gsub(",",""); print $4+$6+$8+$10}' <<<"$out")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  if [ "${errors:-0}" != 0 ] || [ "${non2xx:-0}" != 0 ]; then
    echo "http_transport_bench: $1: socket errors ${errors:-0}, non-2xx ${non2xx:-0}" >&2
  fi
  awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$out"
  # wrk writes latencies with their unit: 850.00us, 1.20ms, 1.05s.
  awk '$1 == "99%" {
    v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
    printf " %.3f", (u == "us" ? v / 1000 : (u == "s" ? v * 1000 : (u == "m" ? v * 60000 : v)))
  }' <<<"$out"
}
server_rps() { rps "$server_url"; }
static_rps() { rps "$static_url"; }
fixed_rps() { rps "$fixed_url"; }
hello_rps() { rps "$hello_url"; }
fixed_hello_rps() { rps "$fixed_hello_url"; }

echo "wrk: $connections keep-alive connections, $wrk_threads threads, $duration a run, $pairs" \
  "interleaved pairs per row; server and nginx: $server_threads threads each" \
  "(server connection loops: $server_loops);" \
  "bodies ${#body} and ${#hello} bytes"
pairs_header "case (requests/s; p99 ms)" "server" "nginx"
pairs_run "$pairs" server_rps fixed_rps
pairs_row "vs nginx return 200" 1
pairs_row "  p99 latency" 2
pairs_run "$pairs" server_rps static_rps
pairs_row "vs nginx static file" 1
pairs_row "  p99 latency" 2
pairs_run "$pairs" hello_rps fixed_hello_rps
pairs_row "/v1/hello vs return 200" 1
pairs_row "  p99 latency" 2

bench_stop_server
sed -n 's/^streams /server counted: streams /p' "$server_out"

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

missing=()
command -v wrk >/dev/null || missing+=(wrk)
nginx_bin=$(command -v nginx || true)
[ -z "$nginx_bin" ] && [ -x /usr/sbin/nginx ] && nginx_bin=/usr/sbin/nginx
[ -z "$nginx_bin" ] && missing+=(nginx)
if [ ${#missing[@]} -gt 0 ]; then
  echo "http_transport_bench: missing ${missing[*]} (Debian: apt-get install ${missing[*]}); nothing measured"
  exit 0
fi
if [ ! -x "$server_bin" ]; then
  echo "http_transport_bench: build the target http_transport_server first ($server_bin)" >&2
  exit 1
fi

work=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# The server: it prints its port, and ends when its standard input closes.
mkfifo "$work/server.in"
"$server_bin" 0 "$server_threads" <"$work/server.in" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
exec 3>"$work/server.in"
for _ in $(seq 100); do
  grep -q '^port ' "$work/server.out" 2>/dev/null && break
  sleep 0.05
done
server_port=$(sed -n 's/^port //p' "$work/server.out")
[ -n "$server_port" ] || { echo "the server did not start:"; cat "$work/server.err"; exit 1; }

# nginx with a private configuration, in the foreground of its own process.
nginx_port=$(free_port)
mkdir -p "$work/www/v1" "$work/nginx"
printf '{"kind":"tcp"}' >"$work/www/v1/transport"
# nginx's workers may run as another user (when started by root): let them read the file.
chmod a+rx "$work" "$work/www" "$work/www/v1"
chmod a+r "$work/www/v1/transport"
cat >"$work/nginx.conf" <<CONF
worker_processes $server_threads;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    default_type application/json;
  }
}
CONF
# 3>&-: nginx must not hold the server's standard input open.
"$nginx_bin" -p "$work/nginx" -c "$work/nginx.conf" 2>"$work/nginx/start.err" 3>&- &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$nginx_port/v1/transport" 2>/dev/null && break
  sleep 0.05
done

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

exec 3>&-
wait "$server_pid" 2>/dev/null || true
server_pid=""
sed -n 's/^streams /server counted: streams /p' "$work/server.out"

#!/usr/bin/env bash
# One sparse 1 GiB file served by the server's media route and by nginx (sendfile on), both on
# 127.0.0.1, in the same run, measured with wrk: whole-file and 2 MiB range reads by 1 and by 32
# clients (MB/s), and the p99 latency of 64 KiB ranges. Prints the server/nginx ratios.
# Installs nothing: it says so when wrk or nginx is missing.
#   bench/media_serve_bench.sh [build-dir]
# Environment: DURATION (8s), WRK_THREADS (4), SERVER_THREADS (4).
set -euo pipefail

build=${1:-build}
duration=${DURATION:-8s}
wrk_threads=${WRK_THREADS:-4}
server_threads=${SERVER_THREADS:-4}
server_bin="$build/bench/media_serve_server"

missing=()
command -v wrk >/dev/null || missing+=(wrk)
nginx_bin=$(command -v nginx || true)
[ -z "$nginx_bin" ] && [ -x /usr/sbin/nginx ] && nginx_bin=/usr/sbin/nginx
[ -z "$nginx_bin" ] && missing+=(nginx-light)
if [ ${#missing[@]} -gt 0 ]; then
  echo "media_serve_bench: missing ${missing[*]} (Debian: apt-get install ${missing[*]}); nothing measured"
  exit 0
fi
if [ ! -x "$server_bin" ]; then
  echo "media_serve_bench: build the target media_serve_server first ($server_bin)" >&2
  exit 1
fi

work=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/nginx"
truncate -s 1G "$work/www/film.mp4"
chmod a+rx "$work" "$work/www"
chmod a+r "$work/www/film.mp4"

mkfifo "$work/server.in"
"$server_bin" "$work/www/film.mp4" "$server_threads" <"$work/server.in" >"$work/server.out" \
  2>"$work/server.err" &
server_pid=$!
exec 3>"$work/server.in"
for _ in $(seq 100); do
  grep -q '^path ' "$work/server.out" 2>/dev/null && break
  sleep 0.05
done
server_port=$(sed -n 's/^port //p' "$work/server.out")
server_path=$(sed -n 's/^path //p' "$work/server.out")
[ -n "$server_port" ] || { echo "the server did not start:"; cat "$work/server.err"; exit 1; }

nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
cat >"$work/nginx.conf" <<CONF
worker_processes $server_threads;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    default_type video/mp4;
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx.conf" 2>"$work/nginx/start.err" 3>&- &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null -r 0-0 "http://127.0.0.1:$nginx_port/film.mp4" 2>/dev/null && break
  sleep 0.05
done

# Random ranges of SIZE bytes within the file.
range_script() {
  cat >"$work/range_$1.lua" <<LUA
math.randomseed(os.time())
local size = $1
local blocks = math.floor(1073741824 / size)
request = function()
  local first = math.random(0, blocks - 1) * size
  return wrk.format("GET", nil, { ["Range"] = "bytes=" .. first .. "-" .. (first + size - 1) })
end
LUA
  echo "$work/range_$1.lua"
}
r2m=$(range_script 2097152)
r64k=$(range_script 65536)

to_mb() {  # wrk's Transfer/sec ("1.23GB") as MB/s
  awk -v v="$1" 'BEGIN { n = v + 0; u = substr(v, length(v) - 1);
    if (u == "GB") n *= 1024; else if (u == "KB") n /= 1024; else if (u != "MB") n /= 1048576;
    printf "%.1f", n }'
}
to_ms() {  # wrk's latency ("1.23ms", "850.00us", "1.2s") as ms
  awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) ; else if (v ~ /s$/) n *= 1000;
    printf "%.3f", n }'
}

measure() {  # prints "MB/s p99ms"
  local clients=$1 url=$2 script=${3:-} out args
  args=(-t "$(( clients < wrk_threads ? clients : wrk_threads ))" -c "$clients" -d "$duration" --latency)
  [ -n "$script" ] && args+=(-s "$script")
  out=$(wrk "${args[@]}" "$url" 3>&-)
  echo "$(to_mb "$(awk '/^Transfer\/sec:/ {print $2}' <<<"$out")") $(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")"
}

server_url="http://127.0.0.1:$server_port$server_path"
nginx_url="http://127.0.0.1:$nginx_port/film.mp4"
echo "1 GiB sparse file, $duration per run, wrk threads $wrk_threads; server and nginx: $server_threads threads each"
printf '%-22s %14s %14s %8s\n' "case" "server MB/s" "nginx MB/s" "ratio"
for clients in 1 32; do
  for kind in whole 2MiB; do
    script=""
    [ "$kind" = 2MiB ] && script=$r2m
    read -r s_mb _ < <(measure "$clients" "$server_url" "$script")
    read -r n_mb _ < <(measure "$clients" "$nginx_url" "$script")
    printf '%-22s %14s %14s %8s\n' "$kind, $clients clients" "$s_mb" "$n_mb" \
      "$(awk -v a="$s_mb" -v b="$n_mb" 'BEGIN { printf "%.2f", b > 0 ? a / b : 0 }')"
  done
done
printf '%-22s %14s %14s %8s\n' "case" "server p99 ms" "nginx p99 ms" "ratio"
for clients in 1 32; do
  read -r _ s_p99 < <(measure "$clients" "$server_url" "$r64k")
  read -r _ n_p99 < <(measure "$clients" "$nginx_url" "$r64k")
  printf '%-22s %14s %14s %8s\n' "64KiB, $clients clients" "$s_p99" "$n_p99" \
    "$(awk -v a="$s_p99" -v b="$n_p99" 'BEGIN { printf "%.2f", b > 0 ? a / b : 0 }')"
done
echo "goal: throughput ratio >= 0.9, p99 ratio <= 2"

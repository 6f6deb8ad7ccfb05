#!/usr/bin/env bash
# A real film of about 1 GiB (made at bench time with ffmpeg) served by vorelan-headless, the
# program users run, from its library (the part's media route, its path read from /v1/library)
# and by nginx (sendfile on), both on 127.0.0.1 and on the same cores, in the same run, measured
# with wrk on cores of its own: whole-file and 2 MiB range reads by 1 and by 32 clients (MB/s),
# and for 64 KiB ranges the throughput (MB/s: requests per second times 64 KiB) and the p50 and
# p99 latencies. Each case runs PAIRS interleaved pairs (the side that goes first alternates)
# and prints the medians, the median of the pair ratios (server / nginx) and its spread.
# Installs nothing: it says so when wrk or nginx is missing.
#   bench/media_serve_bench.sh [build-dir]
# Environment: DURATION (5s), PAIRS (3), WRK_THREADS (4), WRK_CPUS (0-3), SERVER_CPUS (4-7; as
# many nginx workers as cores). MALLOC_CONF reaches the program (jemalloc's settings).
set -euo pipefail

build=${1:-build}
duration=${DURATION:-5s}
pairs=${PAIRS:-${REPEAT:-3}}
wrk_threads=${WRK_THREADS:-4}

. "$(dirname "$0")/wrk_vs_nginx.sh"
bench_require media_serve_bench "$build/keel_gui/vorelan-headless"
bench_workdir
bench_cpus

mkdir -p "$work/www"
chmod a+rx "$work/www"
made=$(date +%s.%N)
headless_film "$work/www/film.mp4"
made=$(awk -v a="$made" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}')
chmod a+r "$work/www/film.mp4"
film_size=$(stat -c %s "$work/www/film.mp4")
cat "$work/www/film.mp4" >/dev/null  # into the page cache, so neither side pays for it first

bench_start_headless "$work/www"
bench_wait_probed 1
server_path=$(python3 -c 'import json, sys; print(json.load(sys.stdin)["items"][0]["parts"][0]["media_path"])' \
  <"$work/answer.json")
bench_start_nginx "$work/www" video/mp4 "$server_threads" /film.mp4 "sendfile on; tcp_nopush on;"

# Random ranges of SIZE bytes within the file.
range_script() {
  cat >"$work/range_$1.lua" <<LUA
math.randomseed(os.time())
local size = $1
local blocks = math.floor($film_size / size)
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

measure() {  # CLIENTS SCRIPT URL: prints "MB/s p50ms p99ms"
  local clients=$1 script=$2 url=$3 out args
  # A whole 1 GiB answer takes longer than wrk's default timeout of 2 s.
  args=(-t "$(( clients < wrk_threads ? clients : wrk_threads ))" -c "$clients" -d "$duration" --latency
    --timeout 60s)
  [ -n "$script" ] && args+=(-s "$script")
  out=$(bench_wrk "${args[@]}" "$url")
  if grep -q -E 'Non-2xx|Socket errors' <<<"$out"; then
    echo "media_serve_bench: wrk saw errors for $url:" >&2
    grep -E 'Non-2xx|Socket errors' <<<"$out" >&2
  fi
  echo "$(to_mb "$(awk '/^Transfer\/sec:/ {print $2}' <<<"$out")")" \
    "$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")")" \
    "$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")"
}
server_side() { measure "$1" "$2" "$server_url"; }
nginx_side() { measure "$1" "$2" "$nginx_url"; }

server_url="$server_url_base$server_path"
nginx_url="http://127.0.0.1:$nginx_port/film.mp4"
# Both must answer a range with the same status, lengths and bytes before their speeds mean
# anything.
answer_of() {  # URL RANGE: the status, Content-Range and Content-Length, then the bytes' digest
  curl -s -r "$2" -o /dev/null -D - "$1" | tr -d '\r' | tr 'A-Z' 'a-z' |
    grep -E '^(http/|content-range:|content-length:)' | sed 's/^\(http\/1.1 [0-9]*\).*/\1/' | sort
  curl -s -r "$2" "$1" | md5sum
}
for range in 0-99 1048570-3145739 $((film_size - 24))-; do
  if [ "$(answer_of "$server_url" "$range")" != "$(answer_of "$nginx_url" "$range")" ]; then
    echo "media_serve_bench: server and nginx answer the range $range differently:"
    answer_of "$server_url" "$range"
    answer_of "$nginx_url" "$range"
    exit 1
  fi
done

echo "film of $film_size bytes (made in $made s), $duration a run, $pairs interleaved pairs per case"
echo "vorelan-headless and nginx ($server_threads workers) on cores $server_cpus; wrk ($wrk_threads threads) on cores $wrk_cpus"
echo "machine load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
pairs_header "case (MB/s)" "server" "nginx"
for clients in 1 32; do
  for kind in whole 2MiB; do
    script=""
    [ "$kind" = 2MiB ] && script=$r2m
    pairs_run "$pairs" server_side nginx_side "$clients" "$script"
    pairs_row "$kind, $clients clients" 1
  done
done
pairs_header "case (64 KiB ranges: MB/s, then latency in ms)" "server" "nginx"
for clients in 1 32; do
  pairs_run "$pairs" server_side nginx_side "$clients" "$r64k"
  pairs_row "64KiB MB/s, $clients clients" 1
  pairs_row "64KiB p50, $clients clients" 2
  pairs_row "64KiB p99, $clients clients" 3
done
echo "machine load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "goal: throughput ratio >= 0.9, 64 KiB p50 ratio <= 1.5"

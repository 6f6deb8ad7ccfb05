#!/usr/bin/env bash
# GET /v1/library answered by vorelan-headless, the program users run, over a library of TITLES
# titles (hard links to one 2 s MP4, 100 per folder; one probed, its record copied for every
# title in library.json before the program starts again), and the same bytes served by nginx
# as a static file, both on 127.0.0.1 and on the same cores, in the same run, measured with wrk
# on cores of its own: answers per second for a revalidation (If-None-Match, 304) and for the
# gzip body, by 1 and by 32 clients. Each case runs PAIRS interleaved pairs (the side that goes
# first alternates) and prints the medians, the median of the pair ratios (server / nginx) and
# its spread.
# Installs nothing: it says so when wrk or nginx is missing.
#   bench/library_list_bench.sh [build-dir]
# Environment: DURATION (5s), PAIRS (3), TITLES (2000), WRK_THREADS (4), WRK_CPUS (0-3),
# SERVER_CPUS (4-7; as many nginx workers as cores). MALLOC_CONF reaches the program.
set -euo pipefail

build=${1:-build}
duration=${DURATION:-5s}
pairs=${PAIRS:-3}
titles=${TITLES:-2000}
wrk_threads=${WRK_THREADS:-4}

. "$(dirname "$0")/wrk_vs_nginx.sh"
bench_require library_list_bench "$build/keel_gui/vorelan-headless"
bench_workdir
bench_cpus
mkdir -p "$work/www" "$work/media"
chmod a+rx "$work/www"
headless_clip "$work/clip.mp4"
headless_link_titles "$work/clip.mp4" "$work/media" "$titles"
# One title probed for real; its record, renamed, stands for every title, so the program starts
# over a settled library in seconds instead of probing every title under load.
mkdir -p "$work/seed/shelf 0"
ln "$work/media/shelf 0/Film number 0.mp4" "$work/seed/shelf 0/Film number 0.mp4"
bench_start_headless "$work/seed"
bench_wait_probed 1
bench_stop_headless
headless_restore_titles "$work/home/Library/Application Support/Vorelan Server/library.json" \
  "$work/seed" "$work/media" "$titles"
bench_start_headless "$work/media"
bench_wait_probed "$titles"
server_url="$server_url_base/v1/library"

# nginx serves exactly the server's bytes: the text, and its gzip form next to it.
curl -s -o "$work/www/library.json" "$server_url"
curl -s -H 'Accept-Encoding: gzip' -o "$work/www/library.json.gz" "$server_url"
chmod a+r "$work/www/"*
server_tag=$(curl -s -D - -o /dev/null "$server_url" | tr -d '\r' | sed -n 's/^[Ee][Tt][Aa][Gg]: //p')

bench_start_nginx "$work/www" application/json "$server_threads" /library.json \
  "sendfile on; tcp_nopush on; gzip_static on; gzip_vary on; add_header Cache-Control no-cache;"
nginx_url="http://127.0.0.1:$nginx_port/library.json"
nginx_tag=$(curl -s -D - -o /dev/null "$nginx_url" | tr -d '\r' | sed -n 's/^[Ee][Tt][Aa][Gg]: //p')

# Check both answer as expected before measuring.
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "If-None-Match: $server_tag" "$server_url")" = 304 ] ||
  { echo "the server did not answer 304"; exit 1; }
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "If-None-Match: $nginx_tag" "$nginx_url")" = 304 ] ||
  { echo "nginx did not answer 304"; exit 1; }
cmp -s <(curl -s -H 'Accept-Encoding: gzip' "$server_url") <(curl -s -H 'Accept-Encoding: gzip' "$nginx_url") ||
  { echo "the gzip bodies differ"; exit 1; }

rps() {  # CLIENTS URL HEADER: requests per second
  local clients=$1 url=$2 header=$3
  bench_wrk -t "$(( clients < wrk_threads ? clients : wrk_threads ))" -c "$clients" -d "$duration" \
    -H "$header" "$url" | awk '/^Requests\/sec:/ {printf "%.0f", $2}'
}
# KIND (304 or gzip) CLIENTS
server_side() {
  rps "$2" "$server_url" "$([ "$1" = 304 ] && echo "If-None-Match: $server_tag" || echo "Accept-Encoding: gzip")"
}
nginx_side() {
  rps "$2" "$nginx_url" "$([ "$1" = 304 ] && echo "If-None-Match: $nginx_tag" || echo "Accept-Encoding: gzip")"
}

echo "library of $titles titles: $(stat -c %s "$work/www/library.json") bytes, gzip $(stat -c %s "$work/www/library.json.gz") bytes"
echo "a restart over a settled library; $duration a run, $pairs interleaved pairs per case"
echo "vorelan-headless and nginx ($server_threads workers) on cores $server_cpus; wrk ($wrk_threads threads) on cores $wrk_cpus"
echo "machine load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
pairs_header "case (requests/s)" "server" "nginx"
for clients in 1 32; do
  for kind in 304 gzip; do
    pairs_run "$pairs" server_side nginx_side "$kind" "$clients"
    pairs_row "$kind, $clients clients" 1
  done
done
echo "machine load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

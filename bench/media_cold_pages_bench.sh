#!/usr/bin/env bash
# /v1/hello's latency on vorelan-headless, the program users run, while its media route streams
# a film whose pages are not in memory: a real film of about 1 GiB (made at bench time with
# ffmpeg) whose page cache is dropped (fsync, then POSIX_FADV_DONTNEED) every DROP_EVERY
# seconds for the whole run, as on a library on slow or network storage. (Dropped far more
# often, pages are taken away between the server's look at them and their sending, which no
# server can foresee.) STREAMS clients read the film in 16 MiB ranges (about one per
# connection loop), and wrk asks /v1/hello on HELLO_CLIENTS keep-alive connections meanwhile:
# its p50, p99 and longest answer (ms), and the streams' MB/s.
# With a second build folder, the same film is served by both programs in the same run (both
# started at once, on the same cores, measured in PAIRS interleaved turns) and the table shows
# this build against that one (ratio: this / that).
#   bench/media_cold_pages_bench.sh [build-dir [baseline-build-dir]]
# Environment: DURATION (5s), PAIRS (3), STREAMS (4), HELLO_CLIENTS (4), DROP_EVERY (seconds
# between drops, 0.5; 0 for the warm control, every page in memory), WRK_CPUS (0-3),
# SERVER_CPUS (4-7).
set -euo pipefail

build=${1:-build}
baseline=${2:-}
duration=${DURATION:-5s}
pairs=${PAIRS:-3}
streams=${STREAMS:-4}
hello_clients=${HELLO_CLIENTS:-4}
drop_every=${DROP_EVERY:-0.5}

. "$(dirname "$0")/wrk_vs_nginx.sh"
command -v wrk >/dev/null || { echo "media_cold_pages_bench: missing wrk; nothing measured"; exit 0; }
bins=("$build/keel_gui/vorelan-headless")
[ -n "$baseline" ] && bins+=("$baseline/keel_gui/vorelan-headless")
for bin in "${bins[@]}"; do
  [ -x "$bin" ] || { echo "media_cold_pages_bench: build vorelan-headless first ($bin)" >&2; exit 1; }
done
bench_workdir
bench_cpus
pids=()
cleanup_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  bench_cleanup
}
trap cleanup_all EXIT

mkdir -p "$work/www"
headless_film "$work/www/film.mp4"
film_size=$(stat -c %s "$work/www/film.mp4")

urls=()
hellos=()
for i in "${!bins[@]}"; do
  server_bin_path=${bins[i]}
  work_home=$work
  work="$work_home/side$i"
  mkdir -p "$work"
  bench_start_headless "$work_home/www"
  pids+=("$server_pid")
  bench_wait_probed 1
  path=$(python3 -c 'import json, sys; print(json.load(sys.stdin)["items"][0]["parts"][0]["media_path"])' \
    <"$work/answer.json")
  urls+=("$server_url_base$path")
  hellos+=("$server_url_base/v1/hello")
  work=$work_home
  server_pid=""
done

cat >"$work/drop.py" <<'PY'
import os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
os.fsync(fd)
while True:
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    time.sleep(float(sys.argv[2]))
PY

to_ms() {  # wrk's latency ("1.23ms", "850.00us", "1.2s") as ms
  awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) ; else if (v ~ /s$/) n *= 1000;
    printf "%.3f", n }'
}

measure() {  # SIDE: prints "p50ms p99ms maxms streamMB/s"
  local side=$1 out i j bytes=0 started ended args
  local stream_pids=() drop_pid
  if [ "$drop_every" != 0 ]; then
    python3 "$work/drop.py" "$work/www/film.mp4" "$drop_every" &
    drop_pid=$!
  else
    cat "$work/www/film.mp4" >/dev/null  # the warm control: every page in memory
    sleep 3600 &
    drop_pid=$!
  fi
  for (( i = 0; i < streams; i++ )); do
    # One curl reading the film in 16 MiB ranges, front to back (each stream from its own
    # start), so that ending it ends the stream; a range cut short at the end is not counted.
    args=()
    for (( j = 0; j < 200; j++ )); do
      local seg=$(( (j + i * 16) % (film_size / 16777216) ))
      (( j > 0 )) && args+=(--next)
      args+=(-s -w '%{stderr}%{size_download}\n' -r "$(( seg * 16777216 ))-$(( seg * 16777216 + 16777215 ))"
        -o /dev/null "${urls[side]}")
    done
    curl "${args[@]}" 2>"$work/stream_$side.$i" &
    stream_pids+=($!)
  done
  started=$(date +%s.%N)
  out=$(bench_wrk -t "$hello_clients" -c "$hello_clients" -d "$duration" --latency "${hellos[side]}")
  ended=$(date +%s.%N)
  for p in "${stream_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  kill "$drop_pid" 2>/dev/null || true
  wait "${stream_pids[@]}" "$drop_pid" 2>/dev/null || true
  for (( i = 0; i < streams; i++ )); do
    bytes=$(( bytes + $(awk '{s += $1} END {printf "%d", s}' "$work/stream_$side.$i") ))
    rm -f "$work/stream_$side.$i"
  done
  if grep -q -E 'Non-2xx|Socket errors' <<<"$out"; then
    echo "media_cold_pages_bench: wrk saw errors:" >&2
    grep -E 'Non-2xx|Socket errors' <<<"$out" >&2
  fi
  echo "$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")")" \
    "$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")" \
    "$(to_ms "$(awk '$1 == "Latency" {print $4; exit}' <<<"$out")")" \
    "$(awk -v b="$bytes" -v a="$started" -v e="$ended" 'BEGIN {printf "%.1f", b / 1048576 / (e - a)}')"
}
this_side() { measure 0; }
that_side() { measure 1; }

echo "film of $film_size bytes, its pages dropped every $drop_every s (0: never); $streams streams and wrk on /v1/hello ($hello_clients connections) for $duration a run"
echo "vorelan-headless on cores $server_cpus; wrk on cores $wrk_cpus; load average $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -z "$baseline" ]; then
  for (( i = 0; i < pairs; i++ )); do
    read -r p50 p99 max mbs < <(this_side)
    echo "run $i: /v1/hello p50 $p50 ms, p99 $p99 ms, max $max ms; streams $mbs MB/s"
  done
  exit 0
fi
pairs_run "$pairs" this_side that_side
pairs_header "case (during the streams)" "this" "baseline"
pairs_row "/v1/hello p50 ms" 1
pairs_row "/v1/hello p99 ms" 2
pairs_row "/v1/hello max ms" 3
pairs_row "streams MB/s" 4

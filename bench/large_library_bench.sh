#!/usr/bin/env bash
# A new user's large library: vorelan-headless over N titles (hard links to one 2 s MP4, 100
# per folder; settle 0, thumbnails and VR detection off, 4 probes at a time) while a client polls
# GET /v1/library every 2.5 s. Samples resident memory (VmRSS; the answers' memory files
# counted whole) against the number of probed titles, and prints the time until every title is
# probed, resident memory after that, memory
# per title (less the same program's resident memory over an empty library, measured first)
# and library.json's size, and the catalogue's share: resident memory less the same program's
# over a one-title library, against library.json.
#   bench/large_library_bench.sh [build-dir] [titles]     (titles: 10000; 100000 takes long)
# Environment: POLL (2.5 seconds), ANSWER_GZIP (0: plain answers, 1: gzip; not GZIP, which gzip
# itself reads as options), TIMEOUT (seconds, 7200),
# HOLD (seconds the settled library is polled while resident memory is sampled, 20),
# KEEP (1: keep the work folder), SAMPLES (a file to write "seconds probed rss_kib" lines to),
# RESTORE (1: probe one title, then start over a library.json of every title made from its
# record, as a restart after the library settled: settles in seconds, also at 100,000 titles),
# PROFILE (a folder: the large library's program samples its allocations with jemalloc's
# profiler, one sample per KiB, and writes a heap profile there once settled, through gdb; read
# it with `jeprof --text <program> <file>`: resident memory is then larger than without).
set -euo pipefail

build=${1:-build}
titles=${2:-10000}
poll=${POLL:-2.5}
gzip=${ANSWER_GZIP:-0}
timeout=${TIMEOUT:-7200}
bin="$build/keel_gui/vorelan-headless"
[ -x "$bin" ] || { echo "build the target vorelan-headless first ($bin)" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "large_library_bench: needs ffmpeg" >&2; exit 1; }

work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  if [ "${KEEP:-0}" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Resident memory, with the library answers' sealed memory files counted whole: their pages are
# shared memory, in VmRSS only as far as they are mapped and read, and a file sent by sendfile
# holds its pages all the same.
rss_kib() {
  local rss shmem files=0 fd
  read -r rss shmem < <(awk '/^VmRSS:/ {r = $2} /^RssShmem:/ {s = $2} END {print r + 0, s + 0}' \
    "/proc/$1/status" 2>/dev/null || echo "0 0")
  for fd in /proc/"$1"/fd/*; do
    [[ $(readlink "$fd" 2>/dev/null) == "/memfd:library answer"* ]] || continue
    files=$((files + ($(stat -L -c %s "$fd" 2>/dev/null || echo 0) + 1023) / 1024))
  done
  echo $((rss - shmem + files))
}
. "$(dirname "$0")/headless.sh"
headless_bin=$bin
free_port() { headless_free_port; }
write_settings() { headless_write_settings "$@"; }
start() { headless_start "$@"; pid=$headless_pid; }
stop() { headless_stop; pid=""; }
count_titles() { headless_count_titles "$@"; }

fetch() {  # url file
  if [ "$gzip" = 1 ]; then
    curl -s --max-time 60 -H 'Accept-Encoding: gzip' "$1" | gunzip >"$2"
  else
    curl -s --max-time 60 -o "$2" "$1"
  fi
}

# Until the running program lists one probed title (a minute at most).
wait_for_one_probed() {
  for _ in $(seq 600); do
    fetch "$base/v1/library" "$work/answer.json" || true
    read -r listed probed < <(count_titles "$work/answer.json" 2>/dev/null || echo "0 0")
    [ "$probed" = 1 ] && return 0
    sleep 0.1
  done
}

# Baseline: the same program over an empty library, after a few polls.
empty_home="$work/empty"
port=$(free_port)
write_settings "$empty_home" "" "$port"
start "$empty_home" "$port"
for _ in 1 2 3; do fetch "$base/v1/library" "$work/answer.json"; sleep 1; done
base_kib=$(rss_kib "$pid")
stop

# The library: one clip, hard-linked.
media="$work/media"
mkdir -p "$media"
headless_clip "$work/clip.mp4"
t0=$(date +%s.%N)
headless_link_titles "$work/clip.mp4" "$media" "$titles"
made=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}')

# Second baseline: the same program over one title, probed and polled. Beyond the empty
# program it has run the code, filled the worker threads' stacks and set up the allocator's
# structures that a library of any size needs; what the large library holds beyond it is the
# catalogue's own.
one_home="$work/one"
mkdir -p "$work/one_media/shelf 0"
ln "$work/clip.mp4" "$work/one_media/shelf 0/Film number 0.mp4"
port=$(free_port)
write_settings "$one_home" "$work/one_media" "$port"
start "$one_home" "$port"
wait_for_one_probed
for _ in 1 2 3; do fetch "$base/v1/library" "$work/answer.json"; sleep 1; done
one_kib=$(rss_kib "$pid")
stop

home="$work/home"
port=$(free_port)
write_settings "$home" "$media" "$port"
data="$home/Library/Application Support/Vorelan Server"
if [ "${RESTORE:-0}" = 1 ]; then
  # One title probed for real; its record, renamed, stands for every title.
  mkdir -p "$work/seed/shelf 0"
  ln "$media/shelf 0/Film number 0.mp4" "$work/seed/shelf 0/Film number 0.mp4"
  write_settings "$home" "$work/seed" "$port"
  start "$home" "$port"
  wait_for_one_probed
  stop
  headless_restore_titles "$data/library.json" "$work/seed" "$media" "$titles"
  write_settings "$home" "$media" "$port"
  echo "library.json of $titles titles written from one probed title"
fi
started=$(date +%s.%N)
if [ -n "${PROFILE:-}" ]; then
  mkdir -p "$PROFILE"
  export MALLOC_CONF="prof:true,lg_prof_sample:10,prof_prefix:$PROFILE/heap"
fi
start "$home" "$port"
unset MALLOC_CONF
samples=${SAMPLES:-$work/samples.txt}
: >"$samples"
echo "library of $titles titles made in ${made} s; baselines: empty library $((base_kib / 1024)) MiB, one title $((one_kib / 1024)) MiB"
printf '%8s %9s %9s %9s %10s\n' "seconds" "listed" "probed" "rss MiB" "answer MB"
settled=""
last_print=0
while :; do
  kill -0 "$pid" 2>/dev/null || { echo "the program ended:"; tail -20 "$home/stderr.log"; exit 1; }
  now=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}')
  fetch "$base/v1/library" "$work/answer.json" || true
  read -r listed probed < <(count_titles "$work/answer.json" 2>/dev/null || echo "0 0")
  rss=$(rss_kib "$pid")
  echo "$now $probed $rss" >>"$samples"
  size=$(stat -c %s "$work/answer.json")
  if awk -v n="$now" -v l="$last_print" 'BEGIN {exit !(n - l >= 10)}'; then
    printf '%8s %9s %9s %9s %10.1f\n' "$now" "$listed" "$probed" "$((rss / 1024))" \
      "$(awk -v s="$size" 'BEGIN {print s / 1e6}')"
    last_print=$now
  fi
  if [ "$listed" = "$titles" ] && [ "$probed" = "$titles" ]; then settled=$now; break; fi
  awk -v n="$now" -v t="$timeout" 'BEGIN {exit !(n > t)}' && { echo "not settled in $timeout s"; exit 1; }
  sleep "$poll"
done

# The settled library polled on for HOLD seconds (longer than the runtime's 10 s period of
# handing freed heap back), then the figures.
# Resident memory is sampled at every poll of the hold: the watch lists every file every 30 s,
# and for a moment after each listing the process holds that listing too. The median is the
# settled figure, the highest is printed beside it.
hold_end=$(awk -v a="$(date +%s.%N)" -v h="${HOLD:-20}" 'BEGIN {printf "%.1f", a + h}')
held=()
while awk -v e="$hold_end" -v n="$(date +%s.%N)" 'BEGIN {exit !(n < e)}'; do
  fetch "$base/v1/library" "$work/answer.json"
  held+=("$(rss_kib "$pid")")
  sleep "$poll"
done
held+=("$(rss_kib "$pid")")
sorted=$(printf '%s\n' "${held[@]}" | sort -n)
rss=$(echo "$sorted" | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')
rss_max=$(echo "$sorted" | tail -1)
for _ in $(seq 100); do [ -s "$data/library.json" ] && break; sleep 0.1; done
json_size=$(stat -c %s "$data/library.json")
answer_size=$(stat -c %s "$work/answer.json")
echo
echo "titles                      $titles"
echo "time to settle              $settled s (every title probed)"
echo "resident after settle       $((rss / 1024)) MiB, median of ${#held[@]} samples; highest $((rss_max / 1024)) MiB (empty library: $((base_kib / 1024)) MiB)"
echo "per title, less the empty   $(awk -v r="$rss" -v b="$base_kib" -v n="$titles" 'BEGIN {printf "%.2f KiB", (r - b) / n}')"
echo "library.json                $(awk -v s="$json_size" 'BEGIN {printf "%.1f MB", s / 1e6}')"
echo "/v1/library answer          $(awk -v s="$answer_size" 'BEGIN {printf "%.1f MB", s / 1e6}')"
echo "resident less the empty / library.json  $(awk -v r="$rss" -v b="$base_kib" -v s="$json_size" 'BEGIN {printf "%.2f", (r - b) * 1024 / s}') (highest $(awk -v r="$rss_max" -v b="$base_kib" -v s="$json_size" 'BEGIN {printf "%.2f", (r - b) * 1024 / s}'))"
if [ -n "${PROFILE:-}" ]; then
  gdb -batch -p "$pid" -ex 'call (int)mallctl("prof.dump", 0, 0, 0, 0)' >/dev/null 2>&1 || true
  echo "heap profile                $(ls -t "$PROFILE"/heap.* 2>/dev/null | head -1)"
fi
echo "resident less one title / library.json  $(awk -v r="$rss" -v b="$one_kib" -v s="$json_size" 'BEGIN {printf "%.2f", (r - b) * 1024 / s}') (one-title library: $((one_kib / 1024)) MiB)"
stop

#!/usr/bin/env bash
# What the window costs when nobody touches it, and how fast it answers when somebody does: the
# real vorelan-server on a virtual display (Xvfb, software GL, no tray) over a home of 6 titles
# and one of 10,000 (hard links to one 2 s MP4, 100 per folder; settle 0, thumbnails and VR
# detection off, as bench/large_library_bench.sh makes them). For each: CPU (% of one core) and
# minor page faults a second over a fixed idle window once every title is probed, and the
# input-to-pixels latency of a wheel step and a key (bench/window_input_probe.cpp: input through
# the X test extension, screenshots polled until they change; median and highest of TRIALS).
# With 10,000 titles also the CPU while the library is being probed, beside vorelan-headless
# over the same fresh library in the same window of time (the server's own share).
#   bench/window_idle_bench.sh [build-dir] [program]     (program: the window program to measure,
#                                                         default build-dir/keel_gui/vorelan-server)
# Each settled figure is printed beside vorelan-headless's over the same home (the server's own
# work: the watcher lists every file every 30 s), so the window's share is the difference.
# Environment: IDLE (seconds of each idle window, 30), TRIALS (20), PROBING (seconds of the
# probing window, 20, begun 5 s after the start), TITLES (10000), SKIP_LARGE (1: the 6 titles only).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/headless.sh"

build=${1:-build}
program=${2:-$build/keel_gui/vorelan-server}
idle=${IDLE:-30}
trials=${TRIALS:-20}
probing=${PROBING:-20}
titles=${TITLES:-10000}
probe_bin="$build/bench/window_input_probe"
headless="$build/keel_gui/vorelan-headless"
for b in "$program" "$probe_bin"; do
  [ -x "$b" ] || { echo "build the targets vorelan-server and window_input_probe first ($b)" >&2; exit 1; }
done
command -v Xvfb >/dev/null || { echo "window_idle_bench: needs Xvfb" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "window_idle_bench: needs ffmpeg" >&2; exit 1; }

work=$(mktemp -d)
pid=""
xvfb=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM


# A display number nobody uses.
display_num=$((90 + RANDOM % 800))
while [ -e "/tmp/.X11-unix/X$display_num" ] || [ -e "/tmp/.X$display_num-lock" ]; do
  display_num=$((display_num + 1))
done
display=":$display_num"
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$display_num" ] && break; sleep 0.05; done

# Starts $1 (a program) over home $2 on port $3; sets pid and base.
start() {
  local bin=$1 home=$2 port=$3
  env -i PATH="$PATH" VORELAN_HOME="$home" HOME="$home" XDG_CONFIG_HOME="$home/config" \
    XDG_RUNTIME_DIR="$home" DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-bus" NO_AT_BRIDGE=1 \
    GDK_BACKEND=x11 GSETTINGS_BACKEND=memory LIBGL_ALWAYS_SOFTWARE=1 DISPLAY="$display" \
    "$bin" >"$home/stdout.log" 2>"$home/stderr.log" &
  pid=$!
  base="http://127.0.0.1:$port"
  for _ in $(seq 400); do
    curl -s -o /dev/null --max-time 2 "$base/v1/hello" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "the program did not start:"
  cat "$home/stderr.log"
  exit 1
}

stop() {
  kill -TERM "$pid"
  wait "$pid" || true
  pid=""
}

probed() {
  curl -s --max-time 60 "$base/v1/library" | python3 -c '
import json, sys
items = json.load(sys.stdin)["items"]
print(sum(1 for i in items if i["state"] not in ("settling", "processing")))' 2>/dev/null || echo 0
}

wait_probed() {  # titles
  for _ in $(seq 3600); do
    [ "$(probed)" = "$1" ] && return 0
    sleep 1
  done
  echo "not probed in an hour" >&2
  exit 1
}

# "cpu% faults/s" of $pid over $1 seconds.
cost_over() {
  local seconds=$1 tck
  tck=$(getconf CLK_TCK)
  read -r t0 f0 < <(awk '{print $14 + $15, $10}' "/proc/$pid/stat")
  sleep "$seconds"
  read -r t1 f1 < <(awk '{print $14 + $15, $10}' "/proc/$pid/stat")
  awk -v a="$t0" -v b="$t1" -v fa="$f0" -v fb="$f1" -v s="$seconds" -v k="$tck" \
    'BEGIN {printf "%.2f %.0f\n", (b - a) / k / s * 100, (fb - fa) / s}'
}

headless_clip "$work/clip.mp4"

printf '%-34s %10s %10s %14s %14s %14s\n' "library" "idle cpu %" "faults/s" "wheel ms" \
  "key ms" "answered"
measure_settled() {  # name titles wheel-mode
  local name=$1 n=$2 wheel=$3 home="$work/$1" port
  port=$(headless_free_port)
  mkdir -p "$home/media"
  headless_link_titles "$work/clip.mp4" "$home/media" "$n"
  headless_write_settings "$home" "$home/media" "$port" '"app":{"theme":"dark"}'
  start "$program" "$home" "$port"
  wait_probed "$n"
  sleep 5
  read -r cpu faults < <(cost_over "$idle")
  read -r _ wheel_med wheel_max wheel_n < <("$probe_bin" "$display" "$wheel" "$trials")
  stop
  # The key in the Library page's filter field, in a fresh start (the wheel left Settings open).
  start "$program" "$home" "$port"
  wait_probed "$n"
  sleep 2
  read -r _ key_med key_max key_n < <("$probe_bin" "$display" filter-key "$trials")
  stop
  printf '%-34s %10s %10s %14s %14s %14s\n' "$name ($n titles)" "$cpu" "$faults" \
    "$wheel_med / $wheel_max" "$key_med / $key_max" "$wheel_n $key_n"
  # The server's own share: the same home without a window, the same time after its start.
  if [ -x "$headless" ]; then
    start "$headless" "$home" "$port"
    wait_probed "$n"
    sleep 5
    read -r cpu faults < <(cost_over "$idle")
    stop
    printf '%-34s %10s %10s\n' "  the same without a window" "$cpu" "$faults"
  fi
}

measure_settled small 6 settings-wheel
[ "${SKIP_LARGE:-0}" = 1 ] && exit 0
measure_settled large "$titles" library-wheel

# While a fresh library of that size is probed: the window program, then the same without a
# window, each over its own fresh home, the same seconds after its start.
probing_cost() {  # bin name
  local home="$work/probing-$2" port
  port=$(headless_free_port)
  mkdir -p "$home/media"
  headless_link_titles "$work/clip.mp4" "$home/media" "$titles"
  headless_write_settings "$home" "$home/media" "$port" '"app":{"theme":"dark"}'
  start "$1" "$home" "$port"
  sleep 5
  read -r cpu faults < <(cost_over "$probing")
  local done_titles
  done_titles=$(probed)
  stop
  echo "$cpu $faults $done_titles"
}
read -r wcpu wfaults wdone < <(probing_cost "$program" window)
if [ -x "$headless" ]; then
  read -r hcpu hfaults hdone < <(probing_cost "$headless" headless)
  printf 'while %s titles are probed (%s s): window program %s %% cpu, %s faults/s (%s probed); without a window %s %% cpu, %s faults/s (%s probed)\n' \
    "$titles" "$probing" "$wcpu" "$wfaults" "$wdone" "$hcpu" "$hfaults" "$hdone"
else
  printf 'while %s titles are probed (%s s): window program %s %% cpu, %s faults/s (%s probed)\n' \
    "$titles" "$probing" "$wcpu" "$wfaults" "$wdone"
fi

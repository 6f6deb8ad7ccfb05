#!/usr/bin/env bash
# What the window costs when nobody touches it, and how fast it answers when somebody does: the
# real vorelan-server on a virtual display (Xvfb, software GL) over a home of 6 titles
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
# The display has a desktop as a user's has (WM=1, the default when xfwm4, xfce4-panel and
# dbus-daemon are installed): a session bus, the xfwm4 window manager and an xfce4-panel whose
# status tray hosts the window's StatusNotifierItem icon; each measure of the window begins once
# the panel has registered that program's icon. WM=0: a bare display without a bus or a tray.
# Environment: IDLE (seconds of each idle window, 30), TRIALS (20), PROBING (seconds of the
# probing window, 20, begun 5 s after the start), TITLES (10000), SKIP_LARGE (1: the 6 titles only),
# WM (above).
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
desktop_programs=(dbus-daemon xfwm4 xfce4-panel gdbus)
desktop=${WM:-}
if [ -z "$desktop" ]; then
  desktop=1
  for c in "${desktop_programs[@]}"; do command -v "$c" >/dev/null || desktop=0; done
elif [ "$desktop" = 1 ]; then
  for c in "${desktop_programs[@]}"; do
    command -v "$c" >/dev/null || { echo "window_idle_bench: WM=1 needs $c (scripts/setup.sh)" >&2; exit 1; }
  done
fi

work=$(mktemp -d)
pid=""
xvfb=""
desktop_pids=()  # the bus, the window manager, the panel
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  local i
  for ((i = ${#desktop_pids[@]} - 1; i >= 0; i--)); do
    kill "${desktop_pids[i]}" 2>/dev/null && wait "${desktop_pids[i]}" 2>/dev/null || true
  done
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

# The desktop: its own session bus (xfconfd, which the window manager and the panel keep their
# settings in, is started by the bus), then the window manager and a panel that holds only the
# status tray, the host of StatusNotifierItem icons.
bus_address="unix:path=/nonexistent/no-bus"
desk="$work/desktop"
desk_env=()
if [ "$desktop" = 1 ]; then
  panel_xml="$desk/config/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml"
  mkdir -p "$(dirname "$panel_xml")"
  cat >"$panel_xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="28"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
XML
  bus_address="unix:path=$desk/bus"
  desk_env=(env -i PATH="$PATH" HOME="$desk" XDG_CONFIG_HOME="$desk/config" XDG_RUNTIME_DIR="$desk"
    DISPLAY="$display" DBUS_SESSION_BUS_ADDRESS="$bus_address" NO_AT_BRIDGE=1)
  "${desk_env[@]}" dbus-daemon --session --nofork --nopidfile --address="$bus_address" \
    >"$work/bus.log" 2>&1 &
  desktop_pids+=($!)
  for _ in $(seq 100); do [ -S "$desk/bus" ] && break; sleep 0.05; done
  "${desk_env[@]}" xfwm4 --compositor=off >"$work/xfwm4.log" 2>&1 &
  desktop_pids+=($!)
  "${desk_env[@]}" xfce4-panel >"$work/panel.log" 2>&1 &
  desktop_pids+=($!)
  host_up=0
  for _ in $(seq 300); do
    if "${desk_env[@]}" gdbus call --session --dest org.kde.StatusNotifierWatcher \
      --object-path /StatusNotifierWatcher --method org.freedesktop.DBus.Properties.Get \
      org.kde.StatusNotifierWatcher IsStatusNotifierHostRegistered 2>/dev/null | grep -q true; then
      host_up=1
      break
    fi
    sleep 0.1
  done
  [ "$host_up" = 1 ] || { echo "window_idle_bench: the panel's status tray did not start" >&2; cat "$work/panel.log" >&2; exit 1; }
fi

# Whether the tray host has registered an icon of process $1.
icon_registered() {
  local items name owner
  items=$("${desk_env[@]}" gdbus call --session --dest org.kde.StatusNotifierWatcher \
    --object-path /StatusNotifierWatcher --method org.freedesktop.DBus.Properties.Get \
    org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems 2>/dev/null) || return 1
  for name in $(grep -o "'[^'/]*" <<<"$items" | tr -d "'"); do
    owner=$("${desk_env[@]}" gdbus call --session --dest org.freedesktop.DBus \
      --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.GetConnectionUnixProcessID \
      "$name" 2>/dev/null | sed -n 's/^(uint32 \([0-9]*\),)$/\1/p') || continue
    [ "$owner" = "$1" ] && return 0
  done
  return 1
}

wait_icon() {
  for _ in $(seq 300); do
    icon_registered "$pid" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "window_idle_bench: the tray host never registered the window's icon" >&2
  exit 1
}

# Starts $1 (a program) over home $2 on port $3; sets pid and base.
start() {
  local bin=$1 home=$2 port=$3
  env -i PATH="$PATH" VORELAN_HOME="$home" HOME="$home" XDG_CONFIG_HOME="$home/config" \
    XDG_RUNTIME_DIR="$home" DBUS_SESSION_BUS_ADDRESS="$bus_address" NO_AT_BRIDGE=1 \
    GDK_BACKEND=x11 GSETTINGS_BACKEND=memory LIBGL_ALWAYS_SOFTWARE=1 DISPLAY="$display" \
    "$bin" >"$home/stdout.log" 2>"$home/stderr.log" &
  pid=$!
  base="http://127.0.0.1:$port"
  for _ in $(seq 400); do
    if curl -s -o /dev/null --max-time 2 "$base/v1/hello"; then
      if [ "$desktop" = 1 ] && [ "$bin" = "$program" ]; then wait_icon; fi
      return 0
    fi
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

if [ "$desktop" = 1 ]; then
  echo "desktop: xfwm4 and xfce4-panel's status tray (the window's icon registered before each measure)"
else
  echo "desktop: none (a bare display, no session bus, no tray)"
fi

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

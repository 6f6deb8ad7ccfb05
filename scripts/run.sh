#!/usr/bin/env bash
# Sets up, builds and starts Vorelan Server: its window on this desktop (and its tray icon when
# the desktop has a status-icon host), serving http://127.0.0.1:47800 (the port in
# settings.json). Without a display it runs on a virtual one of its own (Xvfb), so the server
# still serves. Quit from the icon's menu, by closing the window (when the icon is absent or
# "close to tray" is off), with Ctrl-C or SIGTERM: it shuts down in stages and writes its state
# files. VORELAN_HOME (default: HOME) holds its data folders. Arguments go to the program
# ("--minimized" starts it hidden behind its icon).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
export BUILD_DIR
# Only the programs it runs: the server and the helpers it starts, the enhancer worker and the
# web door's Portwick (not the tests).
BUILD_TARGETS="vorelan-server sheenvale portwick" scripts/setup.sh
program="$BUILD_DIR/keel_gui/vorelan-server"
if [[ -n "${DISPLAY:-}" ]]; then
  exec "$program" "$@"
fi

# A virtual display in a session of its own, so Ctrl-C reaches only the program, which then
# shuts down while its display is still there.
number=99
while [[ -e "/tmp/.X${number}-lock" || -e "/tmp/.X11-unix/X${number}" ]]; do
  number=$((number + 1))
done
setsid Xvfb ":${number}" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [[ -S "/tmp/.X11-unix/X${number}" ]] && break
  sleep 0.05
done
echo "No DISPLAY: Vorelan Server runs on the virtual display :${number}." >&2
DISPLAY=":${number}" "$program" "$@" &
child=$!
trap 'kill -TERM "$child" 2>/dev/null || true' INT TERM HUP
status=0
while kill -0 "$child" 2>/dev/null; do
  wait "$child" && status=0 || status=$?
done
exit "$status"

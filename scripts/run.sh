#!/usr/bin/env bash
# Sets up, builds and starts Vorelan Server: its window on this desktop (and its tray icon when
# the desktop has a status-icon host), serving http://127.0.0.1:47800 (the port in
# settings.json). Without a display it runs on a virtual one (xvfb-run), so the server still
# serves. Quit from the icon's menu, by closing the window (when the icon is absent or "close to
# tray" is off), with Ctrl-C or SIGTERM: it shuts down in stages and writes its state files.
# VORELAN_HOME (default: HOME) holds its data folders. Arguments go to the program
# ("--minimized" starts it hidden behind its icon).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
export BUILD_DIR
scripts/setup.sh
program="$BUILD_DIR/keel_gui/vorelan-server"
if [[ -z "${DISPLAY:-}" ]]; then
  echo "No DISPLAY: starting Vorelan Server on a virtual display (xvfb-run)." >&2
  exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$program" "$@"
fi
exec "$program" "$@"

#!/usr/bin/env bash
# Sets up, builds and starts the server host (without its window for now): it serves
# http://127.0.0.1:47800 (the port in settings.json) until Ctrl-C or SIGTERM, then shuts down in
# stages and writes its state files. VORELAN_HOME (default: HOME) holds its data folders.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
export BUILD_DIR
scripts/setup.sh
exec "$BUILD_DIR/keel_gui/vorelan-headless" "$@"

#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite (all labels), then prints how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
BUILD_DIR="${BUILD_DIR:-build}"
export BUILD_DIR
scripts/setup.sh
ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$(nproc)" --timeout 600 "$@"
echo "test run took $(( $(date +%s) - start )) s"

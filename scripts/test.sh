#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
# The front-end suite runs even when CTest fails, so one run shows every failure.
status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" --timeout 300 || status=1

# The front end's Vitest suite with private HOME and XDG folders; it closes
# with the plain "N passed, N failed" line.
ui_home=$(mktemp -d)
trap 'rm -rf "$ui_home"' EXIT
mkdir -m 700 "$ui_home/runtime"
# The browser tests drive the real executable over its bridge.
export TALVO_EXECUTABLE="$PWD/$BUILD_DIR/src/talvo"
(cd ui && HOME="$ui_home" XDG_DATA_HOME="$ui_home/data" XDG_CONFIG_HOME="$ui_home/config" \
  XDG_CACHE_HOME="$ui_home/cache" XDG_RUNTIME_DIR="$ui_home/runtime" npm test --silent) || status=1
exit "$status"

#!/usr/bin/env bash
# Sets up the machine, builds and starts talvo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh --target talvo
exec "${BUILD_DIR:-build}/src/talvo" "$@"

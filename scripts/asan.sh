#!/usr/bin/env bash
# Builds test programs with AddressSanitizer into build-asan/ and runs them:
#   scripts/asan.sh runtime_tests bridge_shell_tests quit_tests
# Not part of scripts/test.sh: a second build of the tree takes long on CI.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=build-asan
if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALVO_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=address -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address"
fi
(($#)) || set -- runtime_tests bridge_shell_tests quit_tests
cmake --build "$BUILD_DIR" --target "$@"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/runtime"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
  XDG_RUNTIME_DIR="$home/runtime" ASAN_OPTIONS="detect_leaks=0:abort_on_error=0"
for target in "$@"; do
  program=$(find "$BUILD_DIR/tests" -type f -name "$target" -perm -u+x | head -n 1)
  echo "asan: $program"
  "$program"
done

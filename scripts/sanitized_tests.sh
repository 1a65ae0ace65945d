#!/usr/bin/env bash
# Builds test programs with a sanitizer into their own build folder and runs
# them: scripts/sanitized_tests.sh address|thread [program …]. Used by
# scripts/asan.sh and scripts/tsan.sh. Not part of scripts/test.sh: a second
# build of the tree takes long on CI.
set -euo pipefail
cd "$(dirname "$0")/.."
sanitizer=$1
shift
case "$sanitizer" in
  address)
    BUILD_DIR=build-asan
    flags="-fsanitize=address -fno-omit-frame-pointer"
    (($#)) || set -- runtime_tests bridge_shell_tests quit_tests
    ;;
  thread)
    BUILD_DIR=build-tsan
    flags="-fsanitize=thread -fno-omit-frame-pointer -O1"
    (($#)) || set -- app_tests settings_executable_tests runtime_tests
    ;;
  *) echo "usage: $0 address|thread [program …]" >&2; exit 2 ;;
esac
if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALVO_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="-fsanitize=$sanitizer" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=$sanitizer" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=$sanitizer"
fi
cmake --build "$BUILD_DIR" -j4 --target talvo "$@"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/runtime"
# libpulse publishes its lazily made mutexes with atomics that TSan does not
# see (the library is not instrumented): reports from inside it are not ours.
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
  XDG_RUNTIME_DIR="$home/runtime" ASAN_OPTIONS="detect_leaks=0:abort_on_error=0" \
  TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp second_deadlock_stack=1"
for target in "$@"; do
  program=$(find "$BUILD_DIR/tests" -type f -name "$target" -perm -u+x | head -n 1)
  echo "$sanitizer: $program"
  "$program"
done

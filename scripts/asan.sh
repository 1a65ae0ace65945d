#!/usr/bin/env bash
# Builds test programs with AddressSanitizer into build-asan/ and runs them:
#   scripts/asan.sh runtime_tests bridge_shell_tests quit_tests
exec bash "$(dirname "$0")/sanitized_tests.sh" address "$@"

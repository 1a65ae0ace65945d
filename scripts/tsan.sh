#!/usr/bin/env bash
# Builds test programs with ThreadSanitizer into build-tsan/ and runs them:
#   scripts/tsan.sh app_tests settings_executable_tests runtime_tests
# (the settings roads called from two windows at once run in the first two).
exec bash "$(dirname "$0")/sanitized_tests.sh" thread "$@"

#!/bin/sh
# Runs a test program inside a private D-Bus session with an unlocked
# gnome-keyring, in throwaway HOME and XDG folders, so tests reach a real
# Secret Service without touching the user's. When no daemon can be started
# the program still runs (listing tests needs none) and learns why through
# TALVO_TEST_KEYRING_UNAVAILABLE, so the tests that need it skip saying so.
set -u
tmp=$(mktemp -d "${TMPDIR:-/tmp}/talvo-keyring.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
mkdir -m 700 "$tmp/runtime"
export HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
  XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/runtime"
unset DBUS_SESSION_BUS_ADDRESS TALVO_TEST_KEYRING_UNAVAILABLE

if ! command -v dbus-run-session >/dev/null 2>&1 || ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
  TALVO_TEST_KEYRING_UNAVAILABLE="dbus-run-session or gnome-keyring-daemon is not installed (scripts/setup.sh installs them)" \
    "$@"
  exit $?
fi

# The inner shell leaves a mark, so a session bus that never started is told
# apart from a test program that failed. The keyring daemon outlives its bus
# at times, so it is stopped by its process id once the program is done.
dbus-run-session -- sh -c '
  touch "$HOME/in-session"
  keyring_pid=
  if printf talvo-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null; then
    # The launcher may return before the daemon owns its bus name: wait up
    # to 10 s (100 tries of 0.1 s).
    tries=0
    while [ -z "$keyring_pid" ] && [ $tries -lt 100 ]; do
      keyring_pid=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
        sed -n "s/.*uint32 //p")
      [ -n "$keyring_pid" ] || sleep 0.1
      tries=$((tries + 1))
    done
  fi
  if [ -z "$keyring_pid" ]; then
    export TALVO_TEST_KEYRING_UNAVAILABLE="gnome-keyring-daemon did not start or did not register on the session bus"
  fi
  "$@"
  rc=$?
  if [ -n "$keyring_pid" ]; then kill "$keyring_pid" 2>/dev/null; fi
  exit $rc' sh "$@"
rc=$?
if [ ! -e "$HOME/in-session" ]; then
  TALVO_TEST_KEYRING_UNAVAILABLE="dbus-run-session could not start a session bus" "$@"
  rc=$?
fi
exit $rc

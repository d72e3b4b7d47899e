#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with a gnome-keyring Secret Service unlocked
# non-interactively, its keyrings in a throw-away home folder. Used by the keyring test.
set -euo pipefail

if [ -z "${ZORAL_KEYRING_SESSION:-}" ]; then
  export ZORAL_KEYRING_SESSION=1
  exec dbus-run-session -- bash "$0" "$@"
fi

HOME="$(mktemp -d)"
export HOME
trap 'rm -rf "$HOME"' EXIT
eval "$(printf 'zoral-test' | gnome-keyring-daemon --unlock --components=secrets)"
export ZORAL_KEYRING_TEST=1
# glib's type system keeps its allocations for the life of the process, which the leak checker
# of a sanitizer build would report at exit.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
"$@"

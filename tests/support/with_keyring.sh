#!/bin/sh
# Runs a command against a fresh, unlocked gnome-keyring as the Secret Service of the current
# session bus; start it under dbus-run-session. HOME and XDG_RUNTIME_DIR are fresh directories.
set -u
base="$(mktemp -d /tmp/qb-keyring-XXXXXX)"
export HOME="$base/home" XDG_RUNTIME_DIR="$base/run" XDG_DATA_HOME="$base/home/.local/share"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
eval "$(printf 'keyring-test' | gnome-keyring-daemon --daemonize --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL QB_KEYRING=1
"$@"
rc=$?
[ -n "${GNOME_KEYRING_PID:-}" ] && kill "$GNOME_KEYRING_PID" 2>/dev/null
rm -rf "$base"
exit $rc

#!/bin/sh
# Runs a test program on a private D-Bus session with its own unlocked
# gnome-keyring, in a private HOME, so the user's real keyring is never
# touched. Every wait is bounded; the keyring daemon is stopped afterwards.
#   with_keyring.sh <program> [args...]
set -eu
root=$(mktemp -d "${TMPDIR:-/tmp}/softphone-keyring.XXXXXX")
# No exec below: this shell must outlive the session to remove the folder.
trap 'rm -rf "$root"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP
mkdir -p "$root/home" "$root/run"
chmod 700 "$root/run"
export HOME="$root/home" XDG_DATA_HOME="$root/home/.local/share" XDG_CONFIG_HOME="$root/home/.config" \
  XDG_CACHE_HOME="$root/home/.cache" XDG_RUNTIME_DIR="$root/run"
unset GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DISPLAY WAYLAND_DISPLAY

rc=0
timeout "${SOFTPHONE_KEYRING_TIMEOUT:-120}" dbus-run-session -- sh -c '
  # The login keyring is made with this password and left unlocked.
  printf "softphone-test" | timeout 10 gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
  owner() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
      string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"
  }
  i=0
  until owner; do
    i=$((i + 1))
    if [ $i -gt 100 ]; then echo "with_keyring: no secret service after 10 s" >&2; exit 1; fi
    sleep 0.1
  done
  pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk "/uint32/ {print \$2}")
  export SOFTPHONE_TEST_KEYRING=1
  rc=0
  "$@" || rc=$?
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  exit $rc
' with_keyring "$@" || rc=$?
exit $rc

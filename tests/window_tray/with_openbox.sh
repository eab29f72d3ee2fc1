#!/bin/sh
# Runs a command on a private X display managed by openbox, on a private
# session bus with a StatusNotifierWatcher stand-in. $SNI_ITEMS_FILE names
# the file where the stand-in lists the registered tray items.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${WITH_OPENBOX_INNER:-}" ]; then
  for tool in Xvfb openbox dbus-run-session xprop /usr/bin/python3; do
    command -v "$tool" >/dev/null 2>&1 || { echo "missing $tool: skipped"; exit 77; }
  done
  tmp=$(mktemp -d)
  # -noreset: the polls below leave it without clients before openbox comes.
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$tmp/display" 2>"$tmp/xvfb.log" &
  xvfb=$!
  i=0
  while [ ! -s "$tmp/display" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  DISPLAY=":$(cat "$tmp/display")"
  export DISPLAY
  openbox --sm-disable >"$tmp/openbox.log" 2>&1 &
  wm=$!
  i=0
  until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" || [ $i -ge 100 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  rc=0
  WITH_OPENBOX_INNER=1 SNI_ITEMS_FILE="$tmp/items" dbus-run-session -- "$0" "$@" || rc=$?
  kill "$wm" "$xvfb" 2>/dev/null || true
  wait "$wm" "$xvfb" 2>/dev/null || true
  rm -rf "$tmp"
  exit $rc
fi
# Inside the private bus: the watcher first, then the command.
/usr/bin/python3 "$here/sni_watcher.py" >"$SNI_ITEMS_FILE.watcher" 2>&1 &
watcher=$!
i=0
until grep -q ready "$SNI_ITEMS_FILE.watcher" 2>/dev/null || [ $i -ge 100 ]; do sleep 0.1; i=$((i + 1)); done
rc=0
"$@" || rc=$?
kill "$watcher" 2>/dev/null || true
exit $rc

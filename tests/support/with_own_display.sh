#!/usr/bin/env bash
# Runs a test on an X display of its own, for tests that drive the real
# pointer and keyboard (xdotool). On the suite's shared display other tests
# map windows at the same place meanwhile, and one mapped above the test's
# window takes its clicks and drags. The server and its session bus end with
# the command. -noreset: a server resetting after its last client leaves
# refuses the next one for a moment.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# Without Xvfb the test runs without a display and skips.
command -v Xvfb >/dev/null || exec env -u DISPLAY "$@"
tmp=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$tmp"' EXIT
# The server writes its number once it takes connections.
for ((i = 0; i < 300; i++)); do
  [[ -s "$tmp/display" ]] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
if [[ ! -s "$tmp/display" ]]; then
  echo "Xvfb did not start:" >&2
  cat "$tmp/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$tmp/display")"
unset XAUTHORITY
"$here/../../scripts/start-display-bus.sh"
rc=0
"$@" || rc=$?
exit "$rc"

#!/usr/bin/env bash
# Runs every test through CTest. Tests that need a display get a private Xvfb
# (xvfb-run -a picks a free display), so this works on a headless machine.
# -noreset: between two tests the server may have no client; resetting then,
# it would refuse the next test's connection for a moment.
set -euo pipefail
self=$(realpath "$0")
build_dir=${1:-build}
shift || true
cd "$build_dir"
# One test per core, but at least six: most tests wait on timers, peers and
# windows, so six keep a two-core machine about 60 % busy, and the suite
# takes a third of the time it takes there with two.
jobs=$(nproc)
(( jobs >= 6 )) || jobs=6
if [[ -z "${DISPLAY:-}" ]] && command -v xvfb-run >/dev/null; then
  SOFTPHONE_PRIVATE_DISPLAY=1 exec xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" "$self" . "$@"
fi
# The display's session bus belongs to the runner (start-display-bus.sh).
if [[ -n "${SOFTPHONE_PRIVATE_DISPLAY:-}" && -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
  unset SOFTPHONE_PRIVATE_DISPLAY
  "$(dirname "$self")/start-display-bus.sh"
fi
exec ctest --output-on-failure -j "$jobs" "$@"

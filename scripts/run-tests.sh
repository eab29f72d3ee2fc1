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
jobs=$(nproc)
if [[ -z "${DISPLAY:-}" ]] && command -v xvfb-run >/dev/null; then
  SOFTPHONE_PRIVATE_DISPLAY=1 exec xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" "$self" . "$@"
fi
# Without a bus address, GLib in the tests starts the display's session bus
# (dbus-launch --autolaunch) for the first process that asks, inside that
# process's group. Tests stop their helpers (pulseaudio, the program) by group,
# which took the bus along, and GLib ends every process still on it with
# SIGTERM. Started here, the bus belongs to the runner and lives as long as
# the display; the address stays unset, so the programs behave as before.
if [[ -n "${SOFTPHONE_PRIVATE_DISPLAY:-}" && -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
  unset SOFTPHONE_PRIVATE_DISPLAY
  machine_id=$(cat /var/lib/dbus/machine-id 2>/dev/null || cat /etc/machine-id 2>/dev/null || true)
  if [[ -n "$machine_id" ]] && command -v dbus-launch >/dev/null; then
    dbus-launch --autolaunch="$machine_id" --binary-syntax --close-stderr >/dev/null 2>&1 || true
  fi
fi
exec ctest --output-on-failure -j "$jobs" "$@"

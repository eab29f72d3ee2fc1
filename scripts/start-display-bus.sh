#!/usr/bin/env bash
# Starts the session bus of $DISPLAY in the caller's hands. Without a bus
# address, GLib in the tests starts the display's bus (dbus-launch
# --autolaunch) for the first process that asks, inside that process's group.
# Tests stop their helpers (pulseaudio, the program) by group, which took the
# bus along, and GLib ends every process still on it with SIGTERM. Started
# here, the bus lives as long as the display; the address stays unset, so the
# programs find it as before.
machine_id=$(cat /var/lib/dbus/machine-id 2>/dev/null || cat /etc/machine-id 2>/dev/null || true)
if [[ -n "$machine_id" ]] && command -v dbus-launch >/dev/null; then
  dbus-launch --autolaunch="$machine_id" --binary-syntax --close-stderr >/dev/null 2>&1 || true
fi

#!/usr/bin/env bash
# Runs every test through CTest. Tests that need a display get a private Xvfb
# (xvfb-run -a picks a free display), so this works on a headless machine.
# -noreset: between two tests the server may have no client; resetting then,
# it would refuse the next test's connection for a moment.
set -euo pipefail
build_dir=${1:-build}
shift || true
cd "$build_dir"
jobs=$(nproc)
if [[ -z "${DISPLAY:-}" ]] && command -v xvfb-run >/dev/null; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" ctest --output-on-failure -j "$jobs" "$@"
fi
exec ctest --output-on-failure -j "$jobs" "$@"

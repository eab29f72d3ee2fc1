#!/usr/bin/env bash
# Measures the README's build times: a fresh clone of this repository's HEAD,
# built and tested the way CI does (`make test` with warnings as errors) on
# a given number of cores with the compiler cache left out, so every
# compile is a cold one.
#   scripts/measure-build-time.sh [cores] [work folder]
# cores: how many CPUs to pin the run to (taskset), default 2. The machine
# should be otherwise quiet; the figures are wall-clock minutes.
# MEASURE_CPUS=<list> pins to that taskset list instead of the last cores
# (two runs side by side on a machine of many cores).
set -euo pipefail
cores=${1:-2}
work=${2:-$(mktemp -d "${TMPDIR:-/tmp}/softphone-measure.XXXXXX")}
repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
all=$(nproc --all)
first=$(( all - cores ))
(( first >= 0 )) || { echo "this machine has fewer than $cores cores" >&2; exit 2; }
cpus=${MEASURE_CPUS:-"$first-$(( all - 1 ))"}

git clone -q "$repo" "$work/clone"
cd "$work/clone"
echo "commit $(git rev-parse --short HEAD), cores $cpus of $all, compiler cache off"

# make test = configure + build, then the tests; timed apart.
export CCACHE_DISABLE=1
start=$(date +%s)
# The CPU time of the build (user + system of every compile and link) is
# also told: unlike the wall clock, it hardly moves when the machine is busy.
TIMEFORMAT='%U %S'
{ time taskset -c "$cpus" make build JOBS="$cores" CMAKE_FLAGS="-DSOFTPHONE_WERROR=ON" >"$work/build.log" 2>&1; } 2>"$work/build.cpu"
built=$(date +%s)
status=0
taskset -c "$cpus" ./scripts/run-tests.sh build >"$work/test.log" 2>&1 || status=$?
ended=$(date +%s)

minutes() { awk -v s="$1" 'BEGIN { printf "%.1f", s / 60 }'; }
echo "configure + build: $(minutes $((built - start))) min ($(awk '{ printf "%.1f", ($1 + $2) / 60 }' "$work/build.cpu") CPU-min)"
echo "tests:             $(minutes $((ended - built))) min ($(grep -E 'tests passed' "$work/test.log" || echo 'see test.log'))"
echo "make test:         $(minutes $((ended - start))) min"
echo "logs in $work"
exit $status

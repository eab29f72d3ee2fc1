#!/usr/bin/env bash
# Starts the softphone and a minimal gtkmm window alternately on a private
# Xvfb, N runs each, and prints medians of:
#   exec -> window mapped and drawn (ms), CPU over 10 s idle (ms), PSS (MB).
# The softphone's PSS is taken once the SIP worker runs with the engine
# loaded, which needs the store: run it on a keyring, e.g.
#   tests/stored_records/with_keyring.sh bench/app_shell/run_startup_bench.sh $PWD/build 5
set -euo pipefail
build=${1:-build}
runs=${2:-5}
bin=$(cd "$build/bin" && pwd)
for tool in Xvfb xdotool; do command -v $tool >/dev/null || { echo "needs $tool" >&2; exit 1; }; done

display=:$((100 + RANDOM % 400))
Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
home=$(mktemp -d)
trap 'kill $xvfb 2>/dev/null; rm -rf "$home"' EXIT
export DISPLAY=$display HOME=$home XDG_CACHE_HOME=$home/cache XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data
sleep 1

now_ms() { date +%s%3N; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# Prints "startup_ms idle_cpu_ms pss_mb" for one run of "$@" whose window title matches $title.
measure() {
  local title=$1 wait_for=$2; shift 2
  local log=$home/out.txt start pid t0 t1 pss
  start=$(now_ms)
  "$@" >"$log" 2>&1 &
  pid=$!
  until xdotool search --onlyvisible --name "$title" >/dev/null 2>&1; do sleep 0.005; done
  # Drawn: the next frame after mapping.
  xdotool sync >/dev/null 2>&1 || true
  local up=$(( $(now_ms) - start ))
  if [[ -n $wait_for ]]; then
    for _ in $(seq 200); do grep -q "$wait_for" "$log" && break; sleep 0.05; done
    grep -q "$wait_for" "$log" || echo "warning: no \"$wait_for\" within 10 s" >&2
  fi
  sleep 3
  t0=$(ticks $pid); sleep 10; t1=$(ticks $pid)
  pss=$(awk '/^Pss:/ {print int($2 / 1024)}' "/proc/$pid/smaps_rollup")
  kill $pid; wait $pid 2>/dev/null || true
  echo "$up $(( (t1 - t0) * 1000 / hz )) $pss"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

: >"$home/app" ; : >"$home/min"
for i in $(seq "$runs"); do
  measure '^Marivelt SoftPhone 2$' 'isolate interface init done' "$bin/softphone" >>"$home/app"
  measure '^Marivelt SoftPhone 2 minimal$' '' "$bin/bench_minimal_window" >>"$home/min"
done
for what in app min; do
  f=$home/$what
  printf '%-9s startup %6s ms   idle cpu %4s ms/10 s   pss %4s MB   (%s runs)\n' "$what" \
    "$(cut -d' ' -f1 "$f" | median)" "$(cut -d' ' -f2 "$f" | median)" "$(cut -d' ' -f3 "$f" | median)" "$runs"
done

#!/usr/bin/env bash
# The debugger's costs: instructions per second of `b21dbg --trace=FILE`
# (the goal is at least 2 million), of a straight run through the stepping
# engine without a trace, and the bytes of memory one step of reverse
# history takes.
#   bench/trace.sh [BUILD_DIR]      (part of make bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
RUNS=${RUNS:-3}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/b21-trace-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
source bench/common.sh
cp bench/loops.asm "$WORK/"  # the loop skeleton the scaled listings include
cmake --build "$BUILD" --target b21dbg b21asm -j "${JOBS:-2}" >/dev/null

median_times() {  # median_times COMMAND...: median wall and CPU (user + system) seconds of $RUNS runs
  for ((i = 0; i < RUNS; i++)); do
    /usr/bin/time -f '%e %U %S' "$@" 2>&1 >/dev/null | tail -n 1
  done | awk '{print $1, $2 + $3}' | sort -n | awk '{w[NR] = $1; c[NR] = $2} END {m = int((NR + 1) / 2); print w[m], c[m]}'
}

# Rates by wall time and by CPU time: on a busy machine the wall time says
# more about the neighbours than about the debugger.
printf '%-9s %10s %12s %12s %11s %14s\n' program "VM instrs" "traced/s" "(CPU) /s" "bytes/line" "untraced/s"
for name in dispatch call; do
  listing=$WORK/$name.asm
  case $name in dispatch) scale=8 ;; call) scale=2 ;; esac
  scaled "bench/$name.asm" "$scale" >"$listing"
  trace=$WORK/$name.trace
  read -r wall cpu < <(median_times "$BUILD/b21dbg" "--trace=$trace" "$listing")
  lines=$(wc -l <"$trace")
  bytes=$(stat -c %s "$trace")
  rm -f "$trace"
  read -r plain _ < <(median_times "$BUILD/b21dbg" --max-steps 9223372036854775807 "$listing")
  awk -v n="$lines" -v w="$wall" -v c="$cpu" -v b="$bytes" -v p="$plain" -v name="$name" \
    'BEGIN {printf "%-9s %10d %12.0f %12.0f %11.1f %14.0f\n", name, n, n / w, n / c, b / n, n / p}'
done

# History: peak memory of a session that runs a million instructions and
# keeps them all, less that of one that keeps none, per step kept.
listing=$WORK/dispatch-history.asm
scaled bench/dispatch.asm 2 >"$listing"  # 1,179,912 instructions
printf 'continue\n' >"$WORK/commands"
peak() { /usr/bin/time -f %M "$BUILD/b21dbg" --batch -x "$WORK/commands" --history "$1" "$listing" 2>&1 >/dev/null | tail -n 1; }
with=$(peak 1000000)
without=$(peak 0)
awk -v a="$with" -v b="$without" \
  'BEGIN {printf "history: %.1f bytes per step kept (peak memory, 1,000,000 steps kept vs none)\n", (a - b) * 1024 / 1e6}'

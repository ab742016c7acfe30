#!/usr/bin/env bash
# The assembler's costs: wall and CPU time and the bytes of memory per
# instruction beyond the listing's own size (peak resident set, from
# /usr/bin/time -v, less the listing's bytes, over the instructions made)
# for a listing of a million lines (the goals: at most 1 s and 100 bytes),
# for a macro that expands to a million INCRs, and for a PRINTS of 20,000
# characters in b21asm and in b21dbg, whose cost grows with its length only
# (for so few instructions the process's own few megabytes dominate).
#   bench/asm.sh [BUILD_DIR]      (part of make bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
RUNS=${RUNS:-3}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/b21-asm-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cmake --build "$BUILD" --target b21asm b21dbg -j "${JOBS:-2}" >/dev/null

# A million lines: two names, then instructions of every shape of operand.
awk 'BEGIN {
  print ".cell x 1"; print ".cell y 2"; print ".const STEP 3"
  split("SET x, 5|INCR x, STEP  ; a comment|ADD y, x|PRINTNUM y|DECR y, 1|MUL x, y|PUSH x|POP y|EQ x, (y + 1) * 2|RAND x, 10", op, "|")
  for (i = 0; i < 999997; i++) print op[i % 10 + 1]
}' >"$WORK/lines.asm"

# Six macros, each calling the one before ten times: 10^6 INCRs.
{
  echo ".cell x 0"
  printf '.macro M0\n  INCR x, 1\n.endmacro\n'
  for level in 1 2 3 4 5 6; do
    echo ".macro M$level"
    for _ in 1 2 3 4 5 6 7 8 9 10; do echo "  M$((level - 1))"; done
    echo ".endmacro"
  done
  echo "M6"
} >"$WORK/macro.asm"

# 20,000 characters, each a SET and a PRINT.
printf '.scratch 9\nPRINTS "%s"\n' "$(awk 'BEGIN {for (i = 0; i < 10000; i++) printf "ab"}')" >"$WORK/prints.asm"

# measure COMMAND...: median wall seconds, CPU seconds and peak kilobytes of $RUNS runs.
measure() {
  for ((i = 0; i < RUNS; i++)); do
    /usr/bin/time -f '%e %U %S %M' "$@" 2>&1 >/dev/null </dev/null | tail -n 1
  done | awk '{print $1, $2 + $3, $4}' | sort -n | awk '{w[NR] = $1; c[NR] = $2; m[NR] = $3} END {k = int((NR + 1) / 2); print w[k], c[k], m[k]}'
}

printf '%-14s %9s %12s %8s %8s %10s %10s\n' listing "instrs" "listing B" "wall s" "CPU s" "peak KB" "B/instr"
instructions=0
for name in lines macro prints; do
  listing=$WORK/$name.asm
  "$BUILD/b21asm" "$listing" -o "$WORK/$name.b21"
  instructions=$(($(stat -c %s "$WORK/$name.b21") / 21))
  size=$(stat -c %s "$listing")
  read -r wall cpu peak < <(measure "$BUILD/b21asm" "$listing" -o "$WORK/$name.b21")
  awk -v name="b21asm $name" -v n="$instructions" -v s="$size" -v w="$wall" -v c="$cpu" -v p="$peak" \
    'BEGIN {printf "%-14s %9d %12d %8.2f %8.2f %10d %10.1f\n", name, n, s, w, c, p, (p * 1024 - s) / n}'
done
# The debugger keeps the listing, its debug info and each instruction's text.
read -r wall cpu peak < <(measure "$BUILD/b21dbg" --max-steps 1 "$WORK/prints.asm")
awk -v n="$instructions" -v s="$(stat -c %s "$WORK/prints.asm")" -v w="$wall" -v c="$cpu" -v p="$peak" \
  'BEGIN {printf "%-14s %9d %12d %8.2f %8.2f %10d %10.1f\n", "b21dbg prints", n, s, w, c, p, (p * 1024 - s) / n}'

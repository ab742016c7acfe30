#!/usr/bin/env bash
# Native code against the interpreter (B21_JIT=0) and against the limit: each
# benchmark translated to C by bench/b21toc.awk and compiled with gcc -O2.
# For each program: host instructions per VM instruction counted by callgrind
# on a smaller run (each mode's own start-up left out), and median wall times
# of several runs. Then the start-up of a program that ends at once, and the
# cost of compiling a 1,000,000-instruction program.
#   bench/jit.sh [BUILD_DIR]      (make bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
RUNS=${RUNS:-5}
OUT=$BUILD/bench-jit
mkdir -p "$OUT"

source bench/common.sh
need "valgrind:command -v valgrind" "gcc:command -v gcc"
cmake --build "$BUILD" --target b21 b21asm b21count -j "${JOBS:-2}" >/dev/null

# The programs of bench/run.sh, built the same way.
assemble_benchmarks
load_program 1000000 >"$OUT/load.b21"

steps() { "$BUILD/b21count" "$1" 2>&1 >/dev/null | awk '/^steps/ {print $2}'; }

median() {  # median of $RUNS wall times of a command, in seconds
  for ((i = 0; i < RUNS; i++)); do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    echo $(((end - start) / 1000))
  done | sort -n | awk '{a[NR] = $1} END {printf "%.4f", a[int((NR + 1) / 2)] / 1e6}'
}

# The two modes of b21: native code (the default) and B21_JIT=0.
native=1
interpreted=0
b21() { B21_JIT=$1 "$BUILD/b21" "$2"; }

ir() {  # ir MODE PROGRAM: host instructions of one run under callgrind
  B21_JIT=$1 valgrind --tool=callgrind --callgrind-out-file=/dev/null "$BUILD/b21" "$2" 2>&1 >/dev/null |
    awk '/Collected/ {print $NF}'
}

START_NATIVE=$(ir $native "$OUT/empty.b21")
START_INTERPRETED=$(ir $interpreted "$OUT/empty.b21")

per_step() {  # per_step MODE PROGRAM BASE
  awk -v ir="$(ir "$1" "$2")" -v base="$3" -v s="$(steps "$2")" 'BEGIN {printf "%.2f", (ir - base) / s}'
}

echo "host/VM: host instructions per VM instruction (callgrind, start-up left out)"
echo "wall: median of $RUNS runs, seconds; C: the program translated to C, gcc -O2"
printf '%-10s %12s %12s %10s %10s %10s %10s\n' program "host/VM" "host/VM" "wall" "wall" "wall" "native/C"
printf '%-10s %12s %12s %10s %10s %10s %10s\n' "" native B21_JIT=0 native B21_JIT=0 C ""
for name in dispatch label call recursion output; do
  awk -f bench/b21toc.awk "$OUT/$name.b21" >"$OUT/$name.c"
  gcc -O2 -w -o "$OUT/$name-c" "$OUT/$name.c"
  n_wall=$(median b21 $native "$OUT/$name.b21")
  i_wall=$(median b21 $interpreted "$OUT/$name.b21")
  c_wall=$(median "$OUT/$name-c")
  printf '%-10s %12s %12s %10s %10s %10s %10s\n' "$name" \
    "$(per_step $native "$OUT/$name-small.b21" "$START_NATIVE")" \
    "$(per_step $interpreted "$OUT/$name-small.b21" "$START_INTERPRETED")" \
    "$n_wall" "$i_wall" "$c_wall" "$(awk -v n="$n_wall" -v c="$c_wall" 'BEGIN {printf "%.2f", n / c}')"
done

# Start-up wall time: both modes in turn, so that the machine's load falls
# on both alike; the median of 101 runs each.
startup_walls() {
  for ((i = 0; i < 101; i++)); do
    for mode in $native $interpreted; do
      local start end
      start=$(date +%s%N)
      b21 "$mode" "$OUT/empty.b21" >/dev/null
      end=$(date +%s%N)
      echo "$mode $(((end - start) / 1000))"
    done
  done | awk '{t[$1, ++n[$1]] = $2}
    END {
      for (m = 0; m <= 1; m++) {
        k = n[m]; for (i = 1; i <= k; i++) v[i] = t[m, i]
        for (i = 2; i <= k; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { x = v[j]; v[j] = v[j - 1]; v[j - 1] = x }
        med[m] = v[int((k + 1) / 2)]
      }
      printf "start-up wall, median of 101: %.4f s native, %.4f s with B21_JIT=0: %.2f x\n", med[1] / 1e6, med[0] / 1e6, med[1] / med[0]
    }'
}
echo
awk -v n="$START_NATIVE" -v i="$START_INTERPRETED" \
  'BEGIN {printf "start-up (RETURN at index 0): %d host instructions native, %d with B21_JIT=0: %.3f x\n", n, i, n / i}'
startup_walls

RUNS=5
n_load=$(ir $native "$OUT/load.b21")
i_load=$(ir $interpreted "$OUT/load.b21")
n_wall=$(median b21 $native "$OUT/load.b21")
i_wall=$(median b21 $interpreted "$OUT/load.b21")
awk -v n="$n_load" -v i="$i_load" -v nw="$n_wall" -v iw="$i_wall" 'BEGIN {
  printf "compiling 1,000,000 instructions: %.1f host instructions each; %.3f s wall (load, compile and run %.3f s, with B21_JIT=0 %.3f s)\n",
    (n - i) / 1e6, nw - iw, nw, iw }'

# Code that runs once: a straight program of 10,000,000 instructions (random
# arithmetic, comparisons, PUSH/POP, DIV, COP, jumps to keys no LABEL has),
# generated here; native code must not be slower than the interpreter on it.
straight_program() {  # 1,000 copies of 10,000 random instructions
  awk 'function bits(v, w,  s) {s = ""; for (; w > 0; w--) {s = (v % 2) s; v = int(v / 2)} return s}
    function put(op, a, b) {piece = piece bits(op, 5) bits(a, 8) bits(b, 8); ++n}
    BEGIN {
      srand(21); split("0 1 2 23 21 22 15 19 7 28 29", arith, " ")
      while (n < 10000) {
        r = int(rand() * 10); a = int(rand() * 16); b = int(rand() * 16)
        if (r < 5) put(arith[1 + int(rand() * 11)], a, b)
        else if (r == 5) {put(11, a, 0); put(12, b, 0)}
        else if (r == 6) {put(7, 31, 1 + int(rand() * 200)); put(3 + int(rand() * 2), a, 31)}
        else if (r == 7) put(8, a, b)
        else if (r == 8) put(14, 200 + int(rand() * 50), 0)
        else put(25, a, 200 + int(rand() * 50))
      }
      for (i = 0; i < 1000; i++) printf "%s", piece
    }'
}
straight_program >"$OUT/straight.b21"
n_wall=$(median b21 $native "$OUT/straight.b21")
i_wall=$(median b21 $interpreted "$OUT/straight.b21")
echo
awk -v n="$n_wall" -v i="$i_wall" 'BEGIN {
  printf "straight 10,000,000 instructions run once: %.3f s native, %.3f s with B21_JIT=0: %.2f x\n", n, i, n / i }'
rm -f "$OUT/straight.b21"

# Programs against the same algorithm written in C (bench/NAME.c, gcc -O2):
# plain loops, memory through COP, calls and the data stack.
echo
echo "against C (wall: median of $RUNS runs, seconds):"
printf '%-10s %10s %10s %10s %10s\n' program native B21_JIT=0 C native/C
for name in nested sieve fib; do
  "$BUILD/b21asm" -w -I bench "bench/$name.asm" -o "$OUT/$name.b21"
  gcc -O2 -w -o "$OUT/$name-c" "bench/$name.c"
  [ "$(b21 $native "$OUT/$name.b21")" = "$("$OUT/$name-c")" ] || { echo "bench: $name.c disagrees with $name.asm" >&2; exit 1; }
  n_wall=$(median b21 $native "$OUT/$name.b21")
  i_wall=$(median b21 $interpreted "$OUT/$name.b21")
  c_wall=$(median "$OUT/$name-c")
  printf '%-10s %10s %10s %10s %10s\n' "$name" "$n_wall" "$i_wall" "$c_wall" \
    "$(awk -v n="$n_wall" -v c="$c_wall" 'BEGIN {printf "%.2f", n / c}')"
done

# Compiling a million of one instruction: RETURN at index 0, so that nothing
# runs, then 1,000,000 copies, then the LABEL that GOTO and CALL name. The
# compile time is the wall time over that of B21_JIT=0 (which loads the same
# file); peak memory from /usr/bin/time.
million() {  # million OPCODE A B: the program file on standard output
  awk -v op="$1" -v a="$2" -v b="$3" 'function bits(v, w,  s) {s = ""; for (; w > 0; w--) {s = (v % 2) s; v = int(v / 2)} return s}
    BEGIN {
      one = bits(op, 5) bits(a, 8) bits(b, 8)
      printf "%s", bits(27, 5) bits(0, 16)
      for (i = 0; i < 1000000; i++) printf "%s", one
      printf "%s", bits(13, 5) bits(1, 8) bits(0, 8)
    }'
}
peak_mb() { B21_JIT=$1 /usr/bin/time -f %M "$BUILD/b21" "$2" 2>&1 >/dev/null </dev/null | tail -n 1 | awk '{printf "%.0f", $1 / 1024}'; }
echo
echo "compiling 1,000,000 of one instruction (wall: median of $RUNS, compile = native - B21_JIT=0):"
printf '%-8s %10s %10s %10s %10s %10s\n' "" compile native B21_JIT=0 "MB native" "MB B21_JIT=0"
for entry in "PUSH 11 1 0" "POP 12 1 0" "CALL 26 1 0" "RETURN 27 0 0" "PRINT 6 1 0" "PRINTNUM 5 1 0" "INPUT 9 1 4" \
  "GOTO 14 1 0" "DIV 3 1 2"; do
  read -r name op a b <<<"$entry"
  million "$op" "$a" "$b" >"$OUT/million.b21"
  n_wall=$(median b21 $native "$OUT/million.b21")
  i_wall=$(median b21 $interpreted "$OUT/million.b21")
  printf '%-8s %10.3f %10s %10s %10s %10s\n' "$name" "$(awk -v n="$n_wall" -v i="$i_wall" 'BEGIN {print n - i}')" \
    "$n_wall" "$i_wall" "$(peak_mb $native "$OUT/million.b21")" "$(peak_mb $interpreted "$OUT/million.b21")"
done
rm -f "$OUT/million.b21"

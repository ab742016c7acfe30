#!/usr/bin/env bash
# Benchmarks: for each program, the median wall time of several runs, VM
# instructions per second, and host instructions per VM instruction counted
# by callgrind on a smaller run of the same program.
# These figures are the interpreter's: b21 runs with B21_JIT=0 throughout
# (bench/jit.sh measures native code).
#   bench/run.sh [BUILD_DIR]      (make bench)
set -euo pipefail
export B21_JIT=0
cd "$(dirname "$0")/.."
BUILD=${1:-build}
RUNS=${RUNS:-5}
OUT=$BUILD/bench
mkdir -p "$OUT"

source bench/common.sh
need "valgrind:command -v valgrind" "time:[ -x /usr/bin/time ]"
cmake --build "$BUILD" --target b21 b21asm b21count -j "${JOBS:-2}" >/dev/null

pushes() {  # 256 x 256 x 64 values pushed onto the data stack and left there
  cat <<'LISTING'
SET 2, 64
LABEL @more
  PUSH 0
  DECR 0, 1
  SET 5, 0
  ADD 5, 0
  NOT 5
  JUMP 5, @more
  DECR 1, 1
  SET 5, 0
  ADD 5, 1
  NOT 5
  JUMP 5, @more
  DECR 2, 1
  SET 5, 0
  ADD 5, 2
  NOT 5
  JUMP 5, @more
LISTING
}

assemble_benchmarks
load_program 1000000 >"$OUT/load.b21"
load_program 50000 >"$OUT/load-small.b21"
assemble pushes "$(pushes)"

steps() { "$BUILD/b21count" "$1" 2>&1 >/dev/null | awk '/^steps/ {print $2}'; }

median_wall() {  # median of $RUNS wall times, in seconds
  for ((i = 0; i < RUNS; i++)); do
    local start end
    start=$(date +%s%N)
    "$BUILD/b21" "$1" >/dev/null
    end=$(date +%s%N)
    echo $(((end - start) / 1000))
  done | sort -n | awk '{a[NR] = $1} END {printf "%.3f", a[int((NR + 1) / 2)] / 1e6}'
}

callgrind_ir() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$BUILD/b21" "$1" 2>&1 >/dev/null |
    awk '/Collected/ {print $NF}'
}

# Host instructions per VM instruction, less the start-up that every run pays
# (dynamic linking, mostly): the count for a one-instruction program.
host_per_step() {
  awk -v ir="$(callgrind_ir "$1")" -v base="$STARTUP_IR" -v s="$(steps "$1")" 'BEGIN {printf "%.1f", (ir - base) / s}'
}

peak_kb() { /usr/bin/time -f %M "$BUILD/b21" "$1" 2>&1 >/dev/null | tail -n 1; }

STARTUP_IR=$(callgrind_ir "$OUT/empty.b21")
echo "start-up: $STARTUP_IR host instructions, left out of host/VM"
printf '%-10s %14s %10s %14s %12s\n' program "VM instrs" "wall s" "VM instrs/s" "host/VM"
for name in dispatch label call recursion output load; do
  program=$OUT/$name.b21
  n=$(steps "$program")
  wall=$(median_wall "$program")
  rate=$(awk -v n="$n" -v w="$wall" 'BEGIN {printf "%.0f", (w > 0 ? n / w : 0)}')
  printf '%-10s %14s %10s %14s %12s\n' "$name" "$n" "$wall" "$rate" "$(host_per_step "$OUT/$name-small.b21")"
done

base=$(peak_kb "$OUT/empty.b21")
depth=$((256 * 256 * 64))
awk -v peak="$(peak_kb "$OUT/recursion.b21")" -v base="$base" -v d="$depth" \
  'BEGIN {printf "recursion: %d pending calls, peak memory %.1f bytes per pending call\n", d, (peak - base) * 1024 / d}'
awk -v peak="$(peak_kb "$OUT/pushes.b21")" -v base="$base" -v d="$depth" \
  'BEGIN {printf "data stack: %d values pushed, peak memory %.1f bytes per pushed value\n", d, (peak - base) * 1024 / d}'
# Loading: peak memory against the file's size, as a whole and less the
# start-up's own (about 3 MB), on the benchmark's file and on one of
# 5,000,000 instructions (105 MB), which is removed afterwards.
load_memory() {  # load_memory FILE
  local size peak
  size=$(stat -c %s "$1")
  peak=$(peak_kb "$1")
  awk -v peak="$peak" -v base="$base" -v size="$size" \
    'BEGIN {printf "load: %d-byte file, peak memory %.2f x the file size (%.2f x less the start-up)\n", size, peak * 1024 / size, (peak - base) * 1024 / size}'
}
load_memory "$OUT/load.b21"
load_program 5000000 >"$OUT/load-large.b21"
load_memory "$OUT/load-large.b21"
rm -f "$OUT/load-large.b21"

#!/usr/bin/env bash
# What profiling costs: the CPU time of b21dbg running a benchmark straight
# through with --profile=FILE (and --folded, --coverage) interpreted
# (B21_JIT=0) and in native code that counts, with --check, and with all of
# them, against the same straight run with nothing asked for; then the
# native profile against a plain b21 run of the same program, in CPU
# seconds and in host instructions counted by callgrind (when valgrind is
# there).
#   bench/profile.sh [BUILD_DIR]      (part of make bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
RUNS=${RUNS:-3}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/b21-profile-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
source bench/common.sh
cp bench/loops.asm "$WORK/"  # the loop skeleton the scaled listings include
cmake --build "$BUILD" --target b21dbg b21 b21asm -j "${JOBS:-2}" >/dev/null

median_cpu() {  # median_cpu COMMAND...: median CPU seconds (user + system, to the millisecond) of $RUNS runs
  for ((i = 0; i < RUNS; i++)); do
    ("$@" >/dev/null 2>&1; times) | tail -n 1 |
      awk '{split($1, u, "m"); split($2, s, "m"); print u[1] * 60 + u[2] + s[1] * 60 + s[2]}'
  done | sort -n | awk '{c[NR] = $1} END {print c[int((NR + 1) / 2)]}'
}

# b21dbg with the profile, the folded stacks and the coverage.
PROFILED=("$BUILD/b21dbg" -I bench "--profile=$WORK/p.json" "--folded=$WORK/p.folded" "--coverage=$WORK/p.info")

printf '%-9s %10s %10s %10s %10s %10s\n' program "plain s" "profile x" "native x" "check x" "all x"
for name in dispatch call recursion; do
  listing=$WORK/$name.asm
  case $name in dispatch) scale=8 ;; call) scale=2 ;; recursion) scale=4 ;; esac
  scaled "bench/$name.asm" "$scale" >"$listing"
  plain=$(median_cpu "$BUILD/b21dbg" --max-steps 9223372036854775807 "$listing")
  profile=$(B21_JIT=0 median_cpu "${PROFILED[@]}" "$listing")
  native=$(median_cpu "${PROFILED[@]}" "$listing")
  rm -f "$WORK/p.info"
  check=$(median_cpu "$BUILD/b21dbg" --check "$listing")
  all=$(median_cpu "$BUILD/b21dbg" --check "--profile=$WORK/p.json" "--folded=$WORK/p.folded" "--coverage=$WORK/p.info" "$listing")
  rm -f "$WORK/p.info"
  awk -v n="$name" -v d="$plain" -v p="$profile" -v t="$native" -v c="$check" -v a="$all" \
    'function r(x, y) { return y > 0 ? x / y : 0 }
     BEGIN {printf "%-9s %10.2f %10.2f %10.2f %10.2f %10.2f\n", n, d, r(p, d), r(t, d), r(c, d), r(a, d)}'
done
echo "(plain: CPU seconds of b21dbg's straight run with nothing asked for; x: CPU time with the option over that;"
echo " profile: --profile=FILE --folded --coverage with B21_JIT=0, native: the same in native code that counts)"

# against_b21 MEASURE FORMAT RUN...: per run NAME:SCALE (the value of the
# listing's "; scale" line, 0 counting down from 256), MEASURE of a plain
# b21 run and of the native profile, and the second over the first.
against_b21() {
  local measure=$1 format=$2 run name listing plain native
  shift 2
  for run in "$@"; do
    name=${run%%:*}
    listing=$WORK/$name-${run#*:}.asm
    scaled "bench/$name.asm" "${run#*:}" >"$listing"
    "$BUILD/b21asm" -w -I bench "$listing" -o "${listing%.asm}.b21"
    plain=$($measure b21 "$BUILD/b21" "${listing%.asm}.b21")
    native=$($measure profile "${PROFILED[@]}" "$listing")
    rm -f "$WORK/p.info"
    awk -v n="$name" -v b="$plain" -v p="$native" -v f="$format" 'BEGIN {printf f, n, b, p, (b > 0 ? p / b : 0)}'
  done
}
# The runs against b21 take a few hundredths of a second each: where perf
# can count, the least CPU time (task-clock) of $LEAST runs, which what
# else the machine does can only make longer; else the median as above.
LEAST=${LEAST:-15}
least_cpu() {  # least_cpu COMMAND...: CPU seconds of the command
  if ! perf stat -x, -e task-clock true >/dev/null 2>&1; then
    median_cpu "$@"
    return
  fi
  for ((i = 0; i < LEAST; i++)); do
    perf stat -x, -e task-clock "$@" 2>&1 >/dev/null | awk -F, '/task-clock/ {print $1 / 1000}'
  done | sort -n | head -n 1
}
# The tools' start-up (a program that ends at once), left out of what a run
# takes: per tool, CPU seconds and host instructions.
declare -A START_CPU START
echo "RETURN" >"$WORK/empty.asm"
"$BUILD/b21asm" -w "$WORK/empty.asm" -o "$WORK/empty.b21"
START_CPU[b21]=$(least_cpu "$BUILD/b21" "$WORK/empty.b21")
START_CPU[profile]=$(least_cpu "${PROFILED[@]}" "$WORK/empty.asm")
rm -f "$WORK/p.info"
cpu() {  # cpu TOOL COMMAND...: CPU seconds less the tool's start-up
  local tool=$1
  shift
  awk -v t="$(least_cpu "$@")" -v s="${START_CPU[$tool]}" 'BEGIN {printf "%.6f", (t + 0 > s + 0) ? t - s : 0}'
}

# The native profile against b21 itself, at sizes where b21 runs long
# enough to be timed (the goal: at most 2x).
echo
printf '%-9s %10s %10s %10s\n' program "b21 s" "profile s" "x b21"
against_b21 cpu '%-9s %10.3f %10.3f %10.2f\n' dispatch:0 call:255 recursion:255 fib:32 sieve:200 nested:0
echo "(CPU seconds of a plain b21 run and of b21dbg --profile=FILE --folded --coverage in native code, each"
echo " tool's start-up left out: the least of $LEAST runs under perf stat where perf counts, else the median of $RUNS)"

# The same, counted exactly: host instructions under callgrind of smaller
# runs, each tool's start-up (a program that ends at once) left out.
ir() {  # ir COMMAND...: host instructions of one run under callgrind
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    awk '/Collected/ {print $NF}'
}
counted() {  # counted TOOL COMMAND...: ir less the tool's start-up
  local tool=$1
  shift
  echo $(($(ir "$@") - START[$tool]))
}
if command -v valgrind >/dev/null; then
  echo
  printf '%-9s %12s %12s %10s\n' program "b21 Ir" "profile Ir" "x b21"
  START[b21]=$(ir "$BUILD/b21" "$WORK/empty.b21")
  START[profile]=$(ir "${PROFILED[@]}" "$WORK/empty.asm")
  rm -f "$WORK/p.info"
  against_b21 counted '%-9s %12d %12d %10.2f\n' dispatch:8 call:4 recursion:8 fib:22 sieve:20 nested:8
  echo "(host instructions counted by callgrind, start-up left out: the same runs at smaller sizes)"
fi

#!/usr/bin/env bash
# The grader against one process per test: 300 generated submissions (right,
# wrong, looping and flooding ones) x 10 tests of FizzBuzz, graded by
# b21test in one process, and run as b21 once per test with the same
# parallelism (xargs -P), each run cut at the same output limit (head -c)
# and a loop stopped by timeout. Prints both wall times and their ratio
# (the goal: at most 0.15), and the grader's time without native code.
#   bench/grade.sh [BUILD_DIR]      (part of make bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
JOBS=${JOBS:-$(nproc)}
SUBMISSIONS=${SUBMISSIONS:-300}
LOOP_SECONDS=${LOOP_SECONDS:-0.05}  # how long b21 may loop before timeout stops it
WORK=$(mktemp -d "${TMPDIR:-/tmp}/b21-grade-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cmake --build "$BUILD" --target b21 b21asm b21test -j "$JOBS" >/dev/null

# The exercise: FizzBuzz up to ten values of N; steps enough for N = 100
# several times over, and an output limit far above the longest answer.
fizzbuzz() {  # fizzbuzz N: the expected output
  awk -v n="$1" 'BEGIN {for (i = 1; i <= n; i++) print (i % 15 == 0 ? "FizzBuzz" : i % 3 == 0 ? "Fizz" : i % 5 == 0 ? "Buzz" : i)}'
}
{
  echo 'name = "FizzBuzz, for the benchmark"'
  echo '[defaults]'
  echo 'steps = 1000000'
  echo 'output_limit = 65536'
  for n in 1 5 15 20 30 45 60 75 90 100; do
    fizzbuzz "$n" >"$WORK/$n.out"
    printf '%s\n' "$n" >"$WORK/$n.in"
    printf '[[test]]\nname = "up to %s"\ninput = "%s\\n"\noutput = """\n%s"""\n' "$n" "$n" "$(cat "$WORK/$n.out")
"
  done
} >"$WORK/exercise.toml"

# The class: 40% right, 30% wrong, 15% looping, 15% flooding.
mkdir "$WORK/class"
"$BUILD/b21asm" exercises/3-fizzbuzz/solution.asm -o "$WORK/right.b21"
"$BUILD/b21asm" exercises/3-fizzbuzz/wrong.asm -o "$WORK/wrong.b21"
printf 'INPUTNUM 0\nLABEL 1\nINCR 1, 1\nGOTO 1\n' | "$BUILD/b21asm" - -o "$WORK/loop.b21"
printf 'INPUTNUM 0\nSET 1, 70\nLABEL 1\nPRINT 1\nGOTO 1\n' | "$BUILD/b21asm" - -o "$WORK/flood.b21"
for ((i = 0; i < SUBMISSIONS; i++)); do
  case $((i % 20)) in
    [0-7]) kind=right ;;
    8 | 9 | 1[0-3]) kind=wrong ;;
    1[4-6]) kind=loop ;;
    *) kind=flood ;;
  esac
  cp "$WORK/$kind.b21" "$WORK/class/$(printf '%03d' "$i")-$kind.b21"
done

now() { date +%s.%N; }

# (wall seconds, then CPU seconds: the machine may be busy with other work)
/usr/bin/time -f '%e %U %S' -o "$WORK/time" \
  "$BUILD/b21test" -q --jobs "$JOBS" --csv "$WORK/grades.csv" "$WORK/exercise.toml" "$WORK/class" >/dev/null || true
grader=$(tail -n 1 "$WORK/time" | awk '{print $1}')
grader_cpu=$(tail -n 1 "$WORK/time" | awk '{print $2 + $3}')
passed=$(awk -F, 'NR > 1 && $2 == 10' "$WORK/grades.csv" | wc -l)
# The same with the interpreter alone, for what native code saves; the
# grades must not change.
B21_JIT=0 /usr/bin/time -f '%e %U %S' -o "$WORK/time" \
  "$BUILD/b21test" -q --jobs "$JOBS" --csv "$WORK/interpreted.csv" "$WORK/exercise.toml" "$WORK/class" >/dev/null || true
interpreted=$(tail -n 1 "$WORK/time" | awk '{print $1}')
interpreted_cpu=$(tail -n 1 "$WORK/time" | awk '{print $2 + $3}')
cmp -s "$WORK/grades.csv" "$WORK/interpreted.csv" || echo "bench: the grades differ with B21_JIT=0" >&2

# One b21 per submission and test.
for program in "$WORK"/class/*.b21; do
  for n in 1 5 15 20 30 45 60 75 90 100; do echo "$program $n"; done
done >"$WORK/runs"
mkdir "$WORK/out"
start=$(now)
# (sh -c SCRIPT TIMEOUT B21 WORK, then PROGRAM N from each line)
xargs -P "$JOBS" -L 1 sh -c 'timeout "$0" "$1" "$3" <"$2/$4.in" 2>/dev/null | head -c 65537 >"$2/out/${3##*/}.$4"; exit 0' \
  "$LOOP_SECONDS" "$BUILD/b21" "$WORK" <"$WORK/runs"
processes=$(awk -v a="$start" -v b="$(now)" 'BEGIN {print b - a}')
runs=$(wc -l <"$WORK/runs")

printf 'grading %d submissions x 10 tests on %d jobs (%d passed everything)\n' "$SUBMISSIONS" "$JOBS" "$passed"
printf '%-44s %8.3f s (CPU %.3f s)\n' "b21test, one process" "$grader" "$grader_cpu"
printf '%-44s %8.3f s (CPU %.3f s)\n' "b21test, interpreter only (B21_JIT=0)" "$interpreted" "$interpreted_cpu"
printf '%-44s %8.3f s\n' "b21 per test, xargs -P $JOBS ($runs runs, loops cut at ${LOOP_SECONDS} s)" "$processes"
awk -v g="$grader" -v p="$processes" -v n="$SUBMISSIONS" 'BEGIN {
  printf "%-44s %8.3f (goal: at most 0.15)\n", "ratio", g / p
  printf "%-44s %8.0f s\n", "100,000 submissions at this rate", g / n * 100000
}'
awk -v c="$grader_cpu" -v n="$SUBMISSIONS" -v j="$JOBS" 'BEGIN {
  printf "%-44s %8.0f s\n", "the same on " j " idle cores (CPU time / " j ")", c / n * 100000 / j
}'

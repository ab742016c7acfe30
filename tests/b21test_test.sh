#!/usr/bin/env bash
# b21test as a teacher runs it: the exercises, the command line, a class of
# hostile submissions graded to the end, re-runs, and the reports read back
# by real parsers (Python's XML, JSON and CSV readers).
#   tests/b21test_test.sh BUILD_DIR SOURCE_DIR
set -u
build=$(cd "$1" && pwd)
source=$2
b21test=$build/b21test
work=$(mktemp -d "${TMPDIR:-/tmp}/b21test-XXXXXX")
trap 'chmod -R u+rwX "$work"; rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }
# run ARGS...: sets out, err, code
run() {
  out=$("$@" 2>"$work/err")
  code=$?
  err=$(cat "$work/err")
}
has() { grep -qF -- "$2" <<<"$1" || fail "$3: no '$2' in: $1"; }

# Every exercise: its solution passes, its wrong solution fails.
for exercise in "$source"/exercises/*/exercise.toml; do
  dir=$(dirname "$exercise")
  run "$b21test" -q "$exercise" "$dir/solution.asm"
  [ "$code" = 0 ] || fail "$dir/solution.asm: status $code: $out $err"
  run "$b21test" -q "$exercise" "$dir/wrong.asm"
  [ "$code" = 1 ] || fail "$dir/wrong.asm: status $code (expected 1): $out $err"
done
sum=$source/exercises/1-sum

# The example of b21test(5), as a reader copies it from the page, grades its
# solution with full marks.
if command -v man >/dev/null; then
  LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l "$source/man/b21test.5" 2>/dev/null >"$work/page"
  indent=$(grep -m1 'name = "Sum of two numbers"' "$work/page" | sed 's/name.*//')
  awk -v i="$indent" 'index($0, i "name = \"Sum") == 1 {p = 1} p && /A solution/ {exit} p {print substr($0, length(i) + 1)}' \
    "$work/page" >"$work/page.toml"
  awk -v i="$indent" 'index($0, i ".scratch") == 1 {p = 1} p && NF && index($0, i) != 1 {exit} p {print substr($0, length(i) + 1)}' \
    "$work/page" >"$work/page.asm"
  run "$b21test" "$work/page.toml" "$work/page.asm"
  [ "$code" = 0 ] || fail "the example of b21test(5): status $code"
has "$out" "page.asm: 8/8" "the example of b21test(5)"
fi

# The command line.
run "$b21test" --help
[ "$code" = 0 ] || fail "--help: status $code"
has "$out" "usage: b21test" "--help"
run "$b21test" --version
[ "$code" = 0 ] && [ "$out" = "b21test 1.0.0" ] || fail "--version: $code $out"
for args in "" "$sum/exercise.toml" "--frobnicate $sum/exercise.toml x" "--jobs 0 $sum/exercise.toml x" \
  "--seed -1 $sum/exercise.toml x" "--json $work/r.json $sum/exercise.toml $sum/solution.asm $sum/wrong.asm" \
  "$work/none.toml $sum/solution.asm"; do
  # shellcheck disable=SC2086
  run "$b21test" $args
  [ "$code" = 2 ] || fail "b21test $args: status $code (expected 2)"
  [ -n "$err" ] || fail "b21test $args: nothing said on standard error"
done
printf 'name = "x"\n[[test]]\nname = "a"\nouptut = "5\\n"\n' >"$work/typo.toml"
run "$b21test" "$work/typo.toml" "$sum/solution.asm"
[ "$code" = 2 ] || fail "an exercise file with an error: status $code"
[ "$err" = "$work/typo.toml:4:1: error: unknown key 'ouptut' in a test" ] || fail "exercise error: $err"
# - is standard input, for the exercise or for one submission.
run "$b21test" - "$sum/solution.asm" <"$sum/exercise.toml"
[ "$code" = 0 ] || fail "exercise on standard input: $code $out $err"
run "$b21test" "$sum/exercise.toml" - <"$sum/wrong.asm"
[ "$code" = 1 ] || fail "submission on standard input: status $code"
has "$out" "-: 1/8" "submission on standard input"
run "$b21test" - - <"$sum/exercise.toml"
[ "$code" = 2 ] || fail "- twice: status $code"
# No colours into a pipe.
run "$b21test" "$sum/exercise.toml" "$sum/wrong.asm"
[[ "$out" != *$'\033'* ]] || fail "colours written to a pipe"
has "$out" "@@ -1 +1 @@" "the diff of a failure"

# --init writes a starter file that grades, and never overwrites one.
(cd "$work" && "$b21test" --init adder) || fail "--init: status $?"
has "$(cat "$work/adder.toml")" 'name = "adder"' "--init"
run "$b21test" "$work/adder.toml" "$sum/solution.asm"
[ "$code" = 0 ] || fail "the starter exercise on the sum's solution: $code $out $err"
run bash -c "cd '$work' && '$b21test' --init adder.toml"
[ "$code" = 2 ] || fail "--init over an existing file: status $code"
run "$b21test" --init -
has "$out" "[[test]]" "--init -"

# A class of hostile submissions: each is reported against itself, and the
# good ones get full marks all the same.
class=$work/class
mkdir -p "$class/folder.asm" "$class/sub"
cp "$sum/solution.asm" "$class/good.asm"
cp "$sum/solution.asm" "$class/sub/nested.asm"
"$build/b21asm" "$sum/solution.asm" -o "$class/good.b21"
: >"$class/empty.asm"
printf '\x00\x01binary\xff' >"$class/binary.b21"
truncate -s 5M "$class/huge.b21"
printf 'LABEL 1\nGOTO 1\n' >"$class/loop.asm"
printf 'SET 0, 65\nLABEL 1\nPRINT 0\nGOTO 1\n' >"$class/flood.asm"
printf 'LABEL 1\nCALL 1\n' >"$class/recurse.asm"
printf 'LABEL 1\nPUSH 0\nGOTO 1\n' >"$class/push.asm"
printf 'SET 0, 1\nDIV 0, 1\n' >"$class/divide.asm"
printf 'FROB 1, 2\n' >"$class/typo.asm"
printf 'notes\n' >"$class/notes.txt"
cp "$sum/solution.asm" "$class/unreadable.asm"
chmod 000 "$class/unreadable.asm"
chmod -R a+rX "$work"
chmod 000 "$class/unreadable.asm"
cat >"$work/hostile.toml" <<'EOF'
name = "Sum, under small limits"
[defaults]
steps = 100000
output_limit = 1000
memory = 4096
[[test]]
name = "two and three"
input = "2\n3\n"
output = "5\n"
[[test]]
name = "wraps"
input = "200\n100\n"
output = "44\n"
EOF
as=()
[ "$(id -u)" = 0 ] && as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
run "${as[@]}" "$b21test" --jobs 2 "$work/hostile.toml" "$class"
[ "$code" = 1 ] || fail "the hostile class: status $code (expected 1): $err"
for line in "$class/good.asm: 2/2" "$class/good.b21: 2/2" "$class/sub/nested.asm: 2/2" \
  "$class/empty.asm: 0/2 (empty)" "$class/binary.b21: 0/2 (not a program file: byte 0x00 at offset 0)" \
  "$class/huge.b21: 0/2 (larger than 4 MiB, not graded)" "$class/folder.asm: 0/2 (Is a directory)" \
  "$class/unreadable.asm: 0/2 (Permission denied)" "$class/typo.asm: 0/2 (does not assemble)" \
  "$class/loop.asm: 0/2" "stopped at the step limit (100000 steps) at $class/loop.asm:2" \
  "$class/flood.asm: 0/2" "stopped at the output limit (1000 bytes) at $class/flood.asm:" \
  "$class/recurse.asm: 0/2" "stopped at the memory limit (4096 bytes of stack) at $class/recurse.asm:" \
  "$class/push.asm: 0/2" "stopped at the memory limit (4096 bytes of stack) at $class/push.asm:" \
  "$class/divide.asm: 0/2" "Division by zero at instruction 1" \
  "$class/typo.asm:1:1: error:" "14 submissions, 3 with every test passed"; do
  has "$out" "$line" "the hostile class"
done
[[ "$out" != *notes.txt* ]] || fail "a file that is neither a listing nor a program file was graded"
# The time limit, for a loop that the step limit would let run on.
printf 'name = "t"\n[[test]]\nname = "ends"\nsteps = 9000000000000\nseconds = 0.1\n' >"$work/time.toml"
run "$b21test" "$work/time.toml" "$class/loop.asm"
[ "$code" = 1 ] || fail "the time limit: status $code"
has "$out" "stopped at the time limit (0.1 seconds) at $class/loop.asm:2" "the time limit"

# Re-runs give the same grades, on one thread or several.
chmod 644 "$class/unreadable.asm"
"$b21test" -q --jobs 1 --csv "$work/a.csv" "$work/hostile.toml" "$class" >/dev/null
"$b21test" -q --jobs 2 --csv "$work/b.csv" "$work/hostile.toml" "$class" >/dev/null
"$b21test" -q --csv "$work/c.csv" "$work/hostile.toml" "$class" >/dev/null
cmp -s "$work/a.csv" "$work/b.csv" && cmp -s "$work/a.csv" "$work/c.csv" || fail "re-runs differ: $(diff "$work/a.csv" "$work/b.csv")"

# RAND draws as b21dbg --seed draws them.
printf '.scratch 250\nSET 1, 255\nLOOP\n  RAND 0, 1\n  PRINTNUM 0\n  PRINTS " "\n  INCR 2, 1\n  IF 2 == #5\n    BREAK\n  END\nEND\n' >"$work/dice.asm"
"$build/b21asm" "$work/dice.asm" -o "$work/dice.b21"
draws=$("$build/b21dbg" --seed 1234 "$work/dice.b21" </dev/null)
printf 'name = "dice"\n[defaults]\nseed = 1234\n[[test]]\nname = "draws"\noutput = "%s"\n' "$draws" >"$work/dice.toml"
run "$b21test" "$work/dice.toml" "$work/dice.asm"
[ "$code" = 0 ] || fail "the draws of seed 1234 differ from b21dbg's ($draws): $out"
run "$b21test" --seed 1235 "$work/dice.toml" "$work/dice.asm"
[ "$code" = 1 ] || fail "--seed 1235 gave the draws of 1234"

# The reports, read back by real parsers.
"$b21test" -q --junit "$work/junit.xml" --csv "$work/book.csv" "$sum/exercise.toml" "$sum/solution.asm" "$sum/wrong.asm" >/dev/null
"$b21test" -q --json "$work/results.json" "$sum/exercise.toml" "$sum/wrong.asm" >/dev/null
"$b21test" -q --junit "$work/hostile.xml" --csv "$work/hostile.csv" "$work/hostile.toml" "$class" >/dev/null
python3 - "$work" "$sum" <<'EOF' || fail "the reports do not read back"
import csv, json, sys, xml.etree.ElementTree as ET
work, sumdir = sys.argv[1], sys.argv[2]
def check(ok, what):
    if not ok:
        print("report:", what); sys.exit(1)

# JUnit: a suite per submission, a case per test, a failure for each failed test.
root = ET.parse(work + "/junit.xml").getroot()
check(root.tag == "testsuites", "root is " + root.tag)
suites = root.findall("testsuite")
check([s.get("name") for s in suites] == [sumdir + "/solution.asm", sumdir + "/wrong.asm"], "suite names")
for suite, failed in zip(suites, [0, 5]):
    cases = suite.findall("testcase")
    check(len(cases) == 6 and int(suite.get("tests")) == 6, "six cases")
    check(sum(1 for c in cases if c.find("failure") is not None) == failed == int(suite.get("failures")), "failures")
    for c in cases:
        check(c.get("classname") == suite.get("name") and float(c.get("time")) >= 0, "case attributes")
wrong = {c.get("name"): c for c in suites[1].findall("testcase")}
text = wrong["small numbers"].find("failure").text
check("| 2" in text and "-5\n+5\n\\ No newline at end of file" in text, "the failure's text: " + text)
check("17" not in wrong["hidden pair"].find("failure").text, "a hidden test's input shown")
# The hostile class: every submission's suite is there, and parses, control bytes and all.
hostile = ET.parse(work + "/hostile.xml").getroot().findall("testsuite")
check(len(hostile) == 14, "hostile suites: %d" % len(hostile))

# Gradescope: score, and tests with name, score, max_score, output, visibility.
results = json.load(open(work + "/results.json"))
check(isinstance(results["score"], (int, float)) and results["score"] == 1, "score %r" % results["score"])
check(len(results["tests"]) == 6, "six tests")
for t in results["tests"]:
    check({"name", "score", "max_score", "output", "visibility"} <= set(t), "fields of %r" % t)
    check(t["visibility"] in ("hidden", "after_due_date", "after_published", "visible"), "visibility")
    check(0 <= t["score"] <= t["max_score"], "score within max_score")
check(sum(t["score"] for t in results["tests"]) == results["score"], "the score is the sum")
check(sum(t["max_score"] for t in results["tests"]) == 8, "max scores")
check([t["visibility"] for t in results["tests"]].count("after_published") == 1, "one hidden test")

# The grade book: a header, then one row per submission, totals the sum of the tests.
rows = list(csv.reader(open(work + "/book.csv", newline="")))
check(rows[0][:2] == ["submission", "total"] and len(rows[0]) == 8, "header %r" % rows[0])
check([r[0] for r in rows[1:]] == [sumdir + "/solution.asm", sumdir + "/wrong.asm"], "rows")
check([float(r[1]) for r in rows[1:]] == [8, 1], "totals")
for r in rows[1:]:
    check(sum(float(x) for x in r[2:]) == float(r[1]), "total of " + r[0])
check(len(list(csv.reader(open(work + "/hostile.csv", newline="")))) == 15, "hostile rows")
EOF
exit $status

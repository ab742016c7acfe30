#!/usr/bin/env bash
# A machine without GoogleTest still configures and builds the programs; only
# the test suite is left out, and asking for it says what to install.
#   tests/without_gtest_test.sh SOURCE_DIR
set -u
source=$1
build=$(mktemp -d "${TMPDIR:-/tmp}/b21-nogtest-XXXXXX")
trap 'rm -rf "$build"' EXIT
status=0
fail() { echo "$*"; status=1; }

log=$(cmake -S "$source" -B "$build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON 2>&1) || fail "configure failed: $log"
grep -q "GoogleTest not found.*libgtest-dev" <<<"$log" || fail "configure does not say the tests are skipped: $log"
targets=$(cmake --build "$build" --target help 2>&1)
for program in b21 b21asm b21dis; do
  grep -qw "$program" <<<"$targets" || fail "no target $program"
done
# The tests are no part of the default build.
grep -qw "b21_e2e" <<<"$targets" && fail "the test suite is built without GoogleTest"
out=$(cmake --build "$build" --target b21_tests 2>&1) && fail "b21_tests succeeds without GoogleTest"
grep -q "make test needs GoogleTest: apt-get install libgtest-dev" <<<"$out" || fail "b21_tests does not say what to install: $out"
exit $status

#!/usr/bin/env bash
# A machine without xbyak builds and runs the native fuzz target: it then
# compares the interpreter with single steps and the stepping engine on the
# committed corpus, and does not abort for want of native code.
#   tests/fuzz_without_native_test.sh SOURCE_DIR
set -u
source=$1
build=$(mktemp -d "${TMPDIR:-/tmp}/b21-fuzz-nonative-XXXXXX")
trap 'rm -rf "$build"' EXIT
log=$(cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DB21_FUZZ=ON -DB21_NATIVE=OFF 2>&1) || { echo "configure failed: $log"; exit 1; }
grep -q "programs run in the interpreter only" <<<"$log" || { echo "configure does not say native code is off: $log"; exit 1; }
out=$(cmake --build "$build" -j 2 --target b21_jit_fuzz 2>&1) || { echo "build failed: $out"; exit 1; }
"$build/b21_jit_fuzz" -timeout=10 "$source"/fuzz/corpus/* 2>"$build/replay.log" || { tail -30 "$build/replay.log"; exit 1; }

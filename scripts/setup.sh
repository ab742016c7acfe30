#!/usr/bin/env bash
# What a fresh machine needs to build and test b21, in one list.
#   scripts/setup.sh build|test|ci
# build: the compiler, CMake, xbyak (native code), readline (b21dbg's line
# editing), toml++ (b21test's exercise files), nlohmann-json (b21dap's
# messages); test: and GoogleTest, and Python for the checks of b21test's
# reports; ci: and what CI's extra checks use (Node for the editors' tests).
# Nothing missing: silent, status 0. On Debian, as root: installs what is
# missing. Otherwise: prints the one apt-get line that would, status 1.
# B21_SETUP_ROOT (empty by default) is where /usr and /etc are looked for.
set -euo pipefail
what=${1:-build}
root=${B21_SETUP_ROOT:-}

need=()
why=()
want() {  # PACKAGE WHY TEST...
  local package=$1 reason=$2
  shift 2
  if ! "$@" >/dev/null 2>&1; then
    need+=("$package")
    why+=("$package ($reason)")
  fi
}
has_file() { [ -e "$root$1" ]; }
has_fuzzer_runtime() { compgen -G "$root/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a"; }

want cmake "the build" command -v cmake
want g++ "the compiler" command -v g++
want make "make" command -v make
want libxbyak-dev "native code" has_file /usr/include/xbyak/xbyak.h
want libreadline-dev "b21dbg's line editing" has_file /usr/include/readline/readline.h
want libtomlplusplus-dev "b21test's exercise files" has_file /usr/include/toml++/toml.h
want nlohmann-json3-dev "b21dap's and b21lsp's JSON" has_file /usr/include/nlohmann/json.hpp
case $what in
  build) ;;
  test | ci)
    want libgtest-dev "the test suite" has_file /usr/include/gtest/gtest.h
    want python3 "the checks of b21test's reports" command -v python3
    ;;&
  ci)
    want man-db "the man page test" command -v man
    want util-linux "unreadable files tried as another user" command -v setpriv
    want clang "the fuzz targets" command -v clang++
    want libclang-rt-dev "libFuzzer" has_fuzzer_runtime
    want lcov "the coverage test (genhtml)" has_file /usr/bin/genhtml
    want nodejs "the editors' tests: b21lsp, b21dap, the VS Code extension" command -v node
    want npm "the editors' tests' packages" command -v npm
    ;;
  test) ;;
  *)
    echo "usage: scripts/setup.sh build|test|ci" >&2
    exit 2
    ;;
esac
[ ${#need[@]} -eq 0 ] && exit 0

if [ "$(id -u)" = 0 ] && [ -e "$root/etc/debian_version" ] && command -v apt-get >/dev/null; then
  echo "setup: installing ${why[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq "${need[@]}" >/dev/null
  exit 0
fi
sudo=
[ "$(id -u)" = 0 ] || sudo="sudo "
{
  echo "setup: this machine lacks ${why[*]}; on Debian:"
  echo "  ${sudo}apt-get install ${need[*]}"
  [ "$what" = ci ] || echo "(or go on without them: make $what SETUP=no)"
} >&2
exit 1

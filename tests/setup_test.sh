#!/usr/bin/env bash
# make run / make test on a fresh machine: scripts/setup.sh installs what is
# missing as root on Debian, and otherwise prints the apt-get line and stops.
# apt-get and id are fakes here: nothing is installed.
#   tests/setup_test.sh SOURCE_DIR
set -u
source=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/b21-setup-XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

mkdir -p "$work/bin" "$work/debian/etc" "$work/other" "$work/full/etc" \
  "$work/full/usr/include/xbyak" "$work/full/usr/include/readline" "$work/full/usr/include/gtest" \
  "$work/full/usr/include/toml++" "$work/full/usr/include/nlohmann"
touch "$work/debian/etc/debian_version" "$work/full/etc/debian_version" \
  "$work/full/usr/include/xbyak/xbyak.h" "$work/full/usr/include/readline/readline.h" \
  "$work/full/usr/include/gtest/gtest.h" "$work/full/usr/include/toml++/toml.h" \
  "$work/full/usr/include/nlohmann/json.hpp"
cat >"$work/bin/id" <<'FAKE'
#!/bin/sh
echo "$FAKE_UID"
FAKE
cat >"$work/bin/apt-get" <<'FAKE'
#!/bin/sh
echo "apt-get $*" >>"$APT_LOG"
FAKE
chmod +x "$work/bin/id" "$work/bin/apt-get"

# setup ROOT UID WHAT: runs scripts/setup.sh; sets out, err, code, apt.
setup() {
  : >"$work/apt.log"
  out=$(B21_SETUP_ROOT="$work/$1" FAKE_UID=$2 APT_LOG="$work/apt.log" PATH="$work/bin:$PATH" \
    "$source/scripts/setup.sh" "$3" 2>"$work/err")
  code=$?
  err=$(cat "$work/err")
  apt=$(cat "$work/apt.log")
}

headers="libxbyak-dev libreadline-dev libtomlplusplus-dev nlohmann-json3-dev"
#     root   uid   what   status  apt-get calls, or the line printed
check() {
  setup "$1" "$2" "$3"
  [ "$code" = "$4" ] || fail "$*: status $code"
  case $5 in
    install:*)
      [ "$apt" = "apt-get update -qq
apt-get -o DPkg::Lock::Timeout=300 install -y -qq ${5#install:}" ] || fail "$*: apt-get calls: $apt"
      [ -z "$err" ] || fail "$*: said on stderr: $err"
      ;;
    print:*)
      [ -z "$apt" ] || fail "$*: apt-get was called: $apt"
      grep -qxF "  ${5#print:}" <<<"$err" || fail "$*: no line '${5#print:}' in: $err"
      ;;
    silent)
      [ -z "$apt$out$err" ] || fail "$*: not silent: $apt$out$err"
      ;;
  esac
}
check debian 0 build 0 "install:$headers"
check debian 0 test 0 "install:$headers libgtest-dev"
check debian 1000 test 1 "print:sudo apt-get install $headers libgtest-dev"
check other 0 build 1 "print:apt-get install $headers"
check full 0 test 0 silent
check full 1000 build 0 silent

# make test stops before building anything when it cannot install. (Not
# with the settings of a make this test runs under: make test SETUP=no
# would pass SETUP=no on, and the whole project would be built.)
out=$(B21_SETUP_ROOT="$work/debian" FAKE_UID=1000 APT_LOG="$work/apt.log" PATH="$work/bin:$PATH" \
  env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL \
  make -C "$source" --no-print-directory test BUILD="$work/build" SETUP=yes 2>&1) && fail "make test went on: $out"
grep -qF "sudo apt-get install $headers libgtest-dev" <<<"$out" || fail "make test did not say what to install: $out"
[ ! -e "$work/build" ] || fail "make test configured a build it cannot finish"
exit $status

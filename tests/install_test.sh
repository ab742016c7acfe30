#!/usr/bin/env bash
# make install's layout: into DESTDIR/PREFIX, each program in bin/, its man
# page in share/man/man1/, the file format page in man5/, and its bash
# completion in share/bash-completion/completions/.
#   tests/install_test.sh BUILD_DIR SOURCE_DIR
set -u
build=$1 source=$2
stage=$(mktemp -d "${TMPDIR:-/tmp}/b21-install-XXXXXX")
trap 'rm -rf "$stage"' EXIT
status=0
fail() { echo "$*"; status=1; }

DESTDIR="$stage" cmake --install "$build" --prefix /opt/b21 >/dev/null || fail "cmake --install failed"
root=$stage/opt/b21
for program in b21 b21asm b21dis; do
  [ -x "$root/bin/$program" ] || fail "no program bin/$program"
  [ -f "$root/share/man/man1/$program.1" ] || fail "no man page share/man/man1/$program.1"
  [ -f "$root/share/bash-completion/completions/$program" ] || fail "no completion for $program"
done
[ -f "$root/share/man/man5/b21.5" ] || fail "no man page share/man/man5/b21.5"
# Every page and completion script of the source tree is installed.
for page in "$source"/man/*.1 "$source"/man/*.5; do
  section=${page##*.}
  cmp -s "$page" "$root/share/man/man$section/${page##*/}" || fail "${page##*/} not installed as it is"
done
# Each page's header names the programs' own version, as --version says it.
version=$("$root/bin/b21asm" --version | awk '{print $2}')
for page in "$source"/man/*.1 "$source"/man/*.5; do
  grep -q "^\.TH [A-Z0-9]* [15] \"[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]\" \"b21 $version\" " "$page" ||
    fail "${page##*/}: its .TH line does not read NAME SECTION \"YYYY-MM-DD\" \"b21 $version\""
done
for script in "$source"/completion/*; do
  cmp -s "$script" "$root/share/bash-completion/completions/${script##*/}" || fail "${script##*/} not installed"
done
# Nothing lands outside DESTDIR/PREFIX.
stray=$(find "$stage" -mindepth 1 -maxdepth 1 ! -name opt)
[ -z "$stray" ] || fail "installed outside the prefix: $stray"
"$root/bin/b21asm" --version | grep -qx 'b21asm [0-9]*\.[0-9]*\.[0-9]*' || fail "the installed b21asm does not run"

# The Makefile hands PREFIX and DESTDIR to cmake --install.
plan=$(make -n -C "$source" install BUILD="$build" PREFIX=/opt/x DESTDIR=/stage 2>/dev/null)
grep -q 'DESTDIR="/stage" cmake --install .* --prefix "/opt/x"' <<<"$plan" || fail "make install ignores PREFIX or DESTDIR: $plan"
exit $status

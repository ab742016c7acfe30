#!/usr/bin/env bash
# The library keeps no writable state of its own: machines are values, and
# any number of them run at once. This lists every writable data symbol in
# the core library's objects (built without link-time optimisation, so that
# each object says what it holds) and fails on any that is not below, each
# with the reason it must be process-wide.
#   scripts/check-globals.sh [BUILD_DIR]     (make check-globals)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-globals}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$BUILD" -j "${JOBS:-2}" --target b21core >/dev/null

# symbol (as nm -C names it, a prefix)          reason
ALLOWED=$(cat <<'LIST'
(anonymous namespace)::WRITING                  a signal handler asks whether standard output is being written
(anonymous namespace)::PENDING_SIGNAL           a signal handler notes its signal for the write in progress
(anonymous namespace)::READ_CUT                 a signal handler cuts the next read of the terminal short
standardInputLines()::standardInput             the reader of standard input, of which a process has one
guard variable for standardInputLines()::standardInput   (its one-time set-up)
cli::(anonymous namespace)::HAS_TEMPORARY       a signal handler removes the temporary output file
cli::(anonymous namespace)::PENDING_TEMPORARY   (its name)
(anonymous namespace)::FUSED_FORMS              a constant table of the run loop (relocated data)
LIST
)

found=0
while IFS= read -r object; do
  while IFS='|' read -r name _ class _ _ _ section; do
    name=$(sed 's/ *$//' <<<"$name")
    section=$(tr -d ' ' <<<"$section")
    case "$section" in .data* | .bss* | .tdata* | .tbss*) ;; *) continue ;; esac
    case "$section" in *rel.ro*) continue ;; esac
    case "$name" in DW.ref.* | "") continue ;; esac  # the compiler's own
    allowed=no
    while IFS= read -r entry; do
      prefix=$(sed 's/  .*//' <<<"$entry")
      [ -n "$prefix" ] && [ "${name#"$prefix"}" != "$name" ] && allowed=yes
    done <<<"$ALLOWED"
    if [ $allowed = no ]; then
      echo "writable: $(basename "$object"): $name ($section)"
      found=1
    fi
  done < <(nm -f sysv -C "$object" | tail -n +6)
done < <(find "$BUILD/CMakeFiles/b21core.dir" -name '*.o' | sort)
if [ $found = 1 ]; then
  echo "check-globals: the library holds writable state of its own (above); a machine's state belongs in the machine" >&2
  exit 1
fi
echo "check-globals: no writable state beyond the signal handlers' and standard input's"

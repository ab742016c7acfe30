#!/usr/bin/env bash
# Every man page renders with man -l, with no warning from groff, and has
# its NAME and SEE ALSO sections. A listing shown in a page that begins with
# .scratch and holds instructions is a whole program, as a reader copies it
# from the page: it assembles, and it ends, status 0, on an empty line and
# at the end of its input.
# The plain form that b21(5) shows is what b21dis writes for its listing.
#   tests/man_pages_test.sh MAN_DIR [B21ASM B21 B21DIS]
set -u
status=0
pages=("$1"/*.[15])
[ -e "${pages[0]}" ] || { echo "no pages in $1"; exit 1; }
b21asm=${2-} b21=${3-} b21dis=${4-}
work=$(mktemp -d "${TMPDIR:-/tmp}/b21-man-XXXXXX")
trap 'rm -rf "$work"' EXIT
echo >"$work/empty-line"

render() { LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l "$1" 2>/dev/null; }

# whole_listings TEXT-FILE DIR: writes each displayed listing that begins
# with .scratch to DIR/1.asm, DIR/2.asm, ... (the page's indent taken off).
whole_listings() {
  awk -v dir="$2" '
    !out && /^       \.scratch [0-9]/ { n++; out = dir "/" n ".asm" }
    out && /^$/ { close(out); out = "" }
    out { sub(/^       /, ""); print > out }' "$1"
}

for page in "${pages[@]}"; do
  warnings=$(LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  text=$(render "$page")
  if [ -n "$warnings" ]; then
    echo "$page: $warnings"; status=1
  fi
  for section in NAME SYNOPSIS DESCRIPTION "SEE ALSO"; do
    case "$page:$section" in *.5:SYNOPSIS) continue ;; esac
    grep -q "^$section" <<<"$text" || { echo "$page: no $section section"; status=1; }
  done

  [ -n "$b21asm" ] || continue
  dir=$work/$(basename "$page")
  mkdir -p "$dir"
  printf '%s\n' "$text" >"$dir/page.txt"
  whole_listings "$dir/page.txt" "$dir"
  for listing in "$dir"/[0-9]*.asm; do
    grep -q '^[^.]' "$listing" 2>/dev/null || continue  # directives alone: a fragment
    shown="$page: the listing that begins $(head -n 1 "$listing") ($(basename "$listing"))"
    if ! "$b21asm" -w "$listing" -o "${listing%.asm}.b21" 2>"$dir/errors"; then
      echo "$shown does not assemble:"; cat "$dir/errors"; status=1; continue
    fi
    for input in "no input:/dev/null" "an empty line:$work/empty-line"; do
      timeout 5 "$b21" "${listing%.asm}.b21" <"${input#*:}" >/dev/null
      code=$?
      [ "$code" = 0 ] || { echo "$shown: status $code (124: still running after 5 s) on ${input%%:*}"; status=1; }
    done
  done
done

# b21(5): "the same in the plain form, as b21dis writes it".
if [ -n "$b21dis" ] && [ -e "$work/b21.5/1.b21" ]; then
  plain=$(awk '/plain form, as/ { f = 1; next } f && /^       [A-Z]/ { sub(/^ +/, ""); print; g = 1; next } g && /^$/ { exit }' "$work/b21.5/page.txt")
  listed=$("$b21dis" "$work/b21.5/1.b21" | sed 's/ *;.*//')
  [ -n "$plain" ] && [ "$plain" = "$listed" ] || { echo "b21.5: the plain form differs from b21dis:"; diff <(echo "$plain") <(echo "$listed"); status=1; }
fi
exit $status

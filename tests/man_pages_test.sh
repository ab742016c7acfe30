#!/usr/bin/env bash
# Every man page renders with man -l, with no warning from groff, and has
# its NAME and SEE ALSO sections.
#   tests/man_pages_test.sh MAN_DIR
set -u
status=0
pages=("$1"/*.[15])
[ -e "${pages[0]}" ] || { echo "no pages in $1"; exit 1; }
for page in "${pages[@]}"; do
  warnings=$(LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l "$page" 2>/dev/null)
  if [ -n "$warnings" ]; then
    echo "$page: $warnings"; status=1
  fi
  for section in NAME SYNOPSIS DESCRIPTION "SEE ALSO"; do
    case "$page:$section" in *.5:SYNOPSIS) continue ;; esac
    grep -q "^$section" <<<"$text" || { echo "$page: no $section section"; status=1; }
  done
done
exit $status

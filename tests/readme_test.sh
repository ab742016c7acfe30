#!/usr/bin/env bash
# The README's first five minutes show what the commands show: each
# "$ COMMAND" line of that section's transcripts (a here-document with it)
# runs from a folder that has the build as build/ and the examples, and
# what it writes, standard output and standard error together, must be the
# lines that follow it, each ended by a line end, with status 0. The interactive debugger session is
# left out: it needs a terminal.
#   tests/readme_test.sh SOURCE_DIR BUILD_DIR
set -u
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/b21-readme-XXXXXX")
trap 'rm -rf "$work"' EXIT
ln -s "$build_dir" "$work/build"
ln -s "$source_dir/examples" "$work/examples"

# The section's code blocks that are transcripts, one after the other, each
# line as it stands; a line "@@" ends a block.
awk '
  /^## The first five minutes/ { in_section = 1; next }
  in_section && /^## / { exit }
  in_section && /^```/ { in_block = !in_block; if (!in_block) print "@@"; next }
  in_section && in_block { print }' "$source_dir/README.md" >"$work/blocks"
grep -q '^\$ ' "$work/blocks" || { echo "no transcript in the README's first five minutes"; exit 1; }

status=0
run() {  # run COMMAND EXPECTED: runs COMMAND in $work, compares byte for byte
  local got code want=${2:+$2$'\n'}
  got=$(cd "$work" && bash -c "$1" 2>&1; echo "status $?")
  code=${got##*status }
  got=${got%status *}
  if [[ -n $want && $got == "${want%$'\n'}" ]]; then
    printf 'README: %s\n  the last line written has no line end\n' "${1%%$'\n'*}"
    status=1
  elif [[ $got != "$want" || $code != 0 ]]; then
    printf 'README: %s\n  status %s; wrote:\n%s\n  the README shows:\n%s\n' "${1%%$'\n'*}" "$code" "$got" "$2"
    status=1
  fi
}

command= expected= heredoc= skip=0
finish() { [[ -n $command && $skip == 0 ]] && run "$command" "$expected"; command= expected=; }
while IFS= read -r line; do
  if [[ -n $heredoc ]]; then
    command+=$'\n'$line
    [[ $line == "$heredoc" ]] && heredoc=
  elif [[ $line == @@ ]]; then
    finish; skip=0
  elif [[ $line == '(b21dbg) '* ]]; then
    skip=1
  elif [[ $line == '$ '* ]]; then
    finish
    command=${line#\$ }
    [[ $command =~ \<\<\'([A-Za-z]+)\' ]] && heredoc=${BASH_REMATCH[1]}
  elif [[ -n $command ]]; then
    expected+=${expected:+$'\n'}$line
  fi
done <"$work/blocks"
exit $status

#!/usr/bin/env bash
# The bash completion offers each program's options and the files it
# expects: .b21 for b21 and b21dis, .asm for b21asm, anything after -o.
#   bash tests/completion_test.sh COMPLETION_DIR
set -u
export LC_ALL=C
dir=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/b21-completion-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" && touch hello.asm hello.b21 'two words.asm' notes.txt && mkdir lib
for name in b21 b21asm b21dis; do source "$dir/$name"; done

status=0
# expect "COMMAND LINE" "OFFERS..." : completes the last word of the line.
expect() {
    local line=$1 want=$2 got
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *' ' ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    "_${COMP_WORDS[0]}"
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' ')
    if [[ $got != "$want" ]]; then
        echo "'$line': offered '$got', expected '$want'"
        status=1
    fi
}
expect "b21 " "hello.b21 lib"
expect "b21 --" "--help --version"
expect "b21 hello.b21 " ""
expect "b21asm " "hello.asm lib two words.asm"
expect "b21asm --" "-- --help --output --version"
expect "b21asm -o " "hello.asm hello.b21 lib notes.txt two words.asm"
expect "b21asm -- -" ""
expect "b21dis " "hello.b21 lib"
expect "b21dis -" "-- --help --version -h"
exit $status

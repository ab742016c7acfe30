#!/usr/bin/env bash
# The bash completion offers each program's options and the files it
# expects: .b21 for b21 and b21dis, .asm for b21asm, both for b21dbg and
# for b21test after its exercise file (.toml), a
# directory after -I, any file after an option that takes one. It must not
# depend on a shell option: every case runs with extglob off and on.
#   bash tests/completion_test.sh COMPLETION_DIR
set -u
export LC_ALL=C
dir=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/b21-completion-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" && touch hello.asm hello.b21 'two words.asm' notes.txt && mkdir lib
for name in b21 b21asm b21dis b21dbg b21test; do source "$dir/$name"; done

status=0
# expect "COMMAND LINE" "OFFERS..." : completes the last word of the line,
# split into words as bash does by default, with = a word of its own
# (--trace=x is --trace, =, x). expect_joined keeps OPTION=VALUE one word,
# as when = is taken out of COMP_WORDBREAKS.
complete_line() {  # complete_line SPLIT LINE: the offers, sorted, on one line
    local split=$1 line=$2 word
    COMP_WORDS=()
    for word in $line; do
        if [[ $split == 1 && $word == *=* ]]; then
            COMP_WORDS+=("${word%%=*}" "=")
            [[ -n ${word#*=} ]] && COMP_WORDS+=("${word#*=}")
        else
            COMP_WORDS+=("$word")
        fi
    done
    [[ $line == *' ' ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    "_${COMP_WORDS[0]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' '
}
check() {  # check SPLIT LINE WANT
    local got
    got=$(complete_line "$1" "$2")
    if [[ $got != "$3" ]]; then
        echo "'$2' (extglob $(shopt -q extglob && echo on || echo off), = split: $1): offered '$got', expected '$3'"
        status=1
    fi
}
expect() { check 1 "$1" "$2"; }
expect_joined() { check 0 "$1" "$2"; }

for glob in -u -s; do
    shopt "$glob" extglob
    expect "b21 " "hello.b21 lib"
    expect "b21 --" "--help --version"
    expect "b21 hello.b21 " ""

    expect "b21asm " "hello.asm lib two words.asm"
    expect "b21asm --" "-- --help --output --version"
    expect "b21asm -" "-- --help --output --version -I -Werror -h -o -w"
    expect "b21asm -W" "-Werror"
    expect "b21asm -o " "hello.asm hello.b21 lib notes.txt two words.asm"
    expect "b21asm -I " "lib"
    expect "b21asm -I lib " "hello.asm lib two words.asm"
    expect "b21asm --output=h" "hello.asm hello.b21"
    expect_joined "b21asm --output=h" "--output=hello.asm --output=hello.b21"
    expect "b21asm -- -" ""

    expect "b21dis " "hello.b21 lib"
    expect "b21dis -" "-- --help --version -h"

    expect "b21dbg " "hello.asm hello.b21 lib two words.asm"
    expect "b21dbg --" "--batch --check --coverage= --dump --folded= --help --history --input --max-steps --profile --profile= --seed --trace --trace= --version"
    expect "b21dbg -" "--batch --check --coverage= --dump --folded= --help --history --input --max-steps --profile --profile= --seed --trace --trace= --version -I -h -x"
    expect "b21dbg -I " "lib"
    expect "b21dbg --input " "hello.asm hello.b21 lib notes.txt two words.asm"
    expect "b21dbg -x n" "notes.txt"
    expect "b21dbg --trace=" "hello.asm hello.b21 lib notes.txt two words.asm"
    expect "b21dbg --trace=n" "notes.txt"
    expect "b21dbg --coverage=n" "notes.txt"
    expect_joined "b21dbg --trace=n" "--trace=notes.txt"
    expect "b21dbg --input=n" "notes.txt"
    expect "b21dbg --seed " ""
    expect "b21dbg --history=" ""
    expect "b21dbg --trace " "hello.asm hello.b21 lib two words.asm"

    touch ex.toml  # an exercise file, for b21test only
    expect "b21test " "ex.toml lib"
    expect "b21test -q ex.toml " "hello.asm hello.b21 lib two words.asm"
    expect "b21test --jobs 2 " "ex.toml lib"
    expect "b21test --csv " "ex.toml hello.asm hello.b21 lib notes.txt two words.asm"
    expect "b21test --junit=n" "notes.txt"
    expect "b21test --junit=x.xml " "ex.toml lib"
    expect "b21test --seed " ""
    expect "b21test --j" "--jobs --json --junit"
    rm ex.toml
done
exit $status

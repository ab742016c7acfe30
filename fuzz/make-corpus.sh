#!/usr/bin/env bash
# Writes the seed corpora from the example, benchmark and seed listings:
#   fuzz/corpus      b21_fuzz: each program with its input, in that target's
#                    layout (2-byte length, program, input); the native
#                    target reads the same layout
#   fuzz/corpus-asm  b21asm_fuzz: the listings themselves
#   fuzz/corpus-dis  b21dis_fuzz: the programs, some spoiled on purpose
# fuzz/corpus also keeps inputs that once found a fault, which this script
# leaves as they are: full-output-buffer (native code writing into a full
# output buffer while cells were kept in registers).
#   fuzz/make-corpus.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
out=fuzz/corpus
seed() {  # seed NAME PROGRAM-FILE [INPUT-FILE]
  local len
  len=$(stat -c %s "$2")
  {
    printf "\\x$(printf %02x $((len & 255)))\\x$(printf %02x $((len >> 8 & 255)))"
    cat "$2"
    if [ -n "${3:-}" ]; then cat "$3"; fi
  } >"$out/$1"
}
tmp=$(mktemp -d)
for listing in examples/*.asm bench/*.asm fuzz/seeds/*.asm; do
  [ -e "$listing" ] || continue
  name=$(basename "$listing" .asm)
  "$BUILD/b21asm" "$listing" -o "$tmp/$name.b21"
  input=${listing%.asm}.in
  seed "$name" "$tmp/$name.b21" "$([ -e "$input" ] && echo "$input")"
done
# The seed that takes turns with the interpreter, once in each of the native
# target's four ways (the top two bits of the length's first byte), padded
# to that length with LABELs that no jump names.
for way in 0 1 2 3; do
  cp "$tmp/turns.b21" "$tmp/turns-$way.b21"
  while (((($(stat -c %s "$tmp/turns-$way.b21") & 255) >> 6) != way)); do
    printf '011011111111100000000' >>"$tmp/turns-$way.b21"
  done
  seed "turns-$way" "$tmp/turns-$way.b21"
done
rm -rf "$tmp"

# The assembler's corpus: every listing, and one of directives and mistakes.
mkdir -p fuzz/corpus-asm fuzz/corpus-dis
for listing in examples/*.asm bench/*.asm fuzz/seeds/*.asm fuzz/seeds-asm/*.asm; do
  cp "$listing" fuzz/corpus-asm/"$(basename "$listing" .asm)"
done
# Listings that once broke the assembler: a NUL byte outside a comment (the
# tokenizer looped), and two .tail lines adding up to more than 20 digits.
printf 'SET 0, 1\nX\0\n' >fuzz/corpus-asm/nul-byte
printf 'RETURN\n.tail 0101010101\n.tail 01010101010\n' >fuzz/corpus-asm/two-tails
cat >fuzz/corpus-asm/directives-and-mistakes <<'LISTING'
.cell counter 10
.cell Step_2 2
  set counter, 5 # a comment
DECR counter step_2 ; wrong case
LABEL @top
JUMP counter, @top
GOTO @nowhere
CALL 300
FOO 1 2 3
INCR 0 -1
.cell 9x 1
RETURN
.tail 0101
LISTING

# The disassembler's corpus: each program, and the same with the mistakes a
# hand-edited file has: a line end after each instruction, stray characters,
# a tail.
tmp=$(mktemp -d)
for listing in examples/*.asm bench/*.asm fuzz/seeds/*.asm; do
  name=$(basename "$listing" .asm)
  "$BUILD/b21asm" "$listing" -o "$tmp/$name.b21"
  cp "$tmp/$name.b21" fuzz/corpus-dis/"$name"
done
fold -w 21 "$tmp/hello.b21" >fuzz/corpus-dis/hello-lines
sed 's/0/2/7; s/1/x/40' "$tmp/countdown.b21" >fuzz/corpus-dis/countdown-stray
{ cat "$tmp/countdown.b21"; printf '0110'; } >fuzz/corpus-dis/countdown-tail
rm -rf "$tmp"

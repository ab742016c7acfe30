# What the benchmark scripts share; sourced with BUILD and OUT set.

# need CHECK PACKAGE...: installs each Debian package whose check (a shell
# test, given as "PACKAGE:TEST") fails, when run as root; else says what is
# missing and stops.
need() {
  local missing=() pair
  for pair in "$@"; do
    eval "${pair#*:}" >/dev/null 2>&1 || missing+=("${pair%%:*}")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "bench: missing Debian packages: ${missing[*]}" >&2
    exit 1
  fi
}

# Each listing has one line marked "; scale": its value sets the run's size.
scaled() {  # scaled LISTING VALUE
  sed -E "s/^(SET [a-z0-9]+, )[0-9]+( +; scale)/\1$2\2/" "$1"
}

assemble() {  # assemble NAME LISTING-TEXT: writes $OUT/NAME.b21
  "$BUILD/b21asm" -w -I bench - -o "$OUT/$1.b21" <<<"$2"
}

labels() {  # several thousand LABELs with keys that the loop does not use
  for ((i = 0; i < 5000; i++)); do echo "LABEL $((100 + i % 156))"; done
}

load_program() {  # load_program COUNT: COUNT instructions of SET 1, 1, then RETURN
  awk -v n="$1" 'BEGIN {for (i = 0; i < n; i++) printf "001110000000100000001"; printf "110110000000000000000"}'
}

# The benchmark programs, each at full size and at the small size that
# callgrind counts, and a program that ends at once.
assemble_benchmarks() {
  local name
  for name in dispatch call recursion output; do
    assemble "$name" "$(cat "bench/$name.asm")"
    assemble "$name-small" "$(scaled "bench/$name.asm" 1)"
  done
  assemble label "$(labels; cat bench/dispatch.asm)"
  assemble label-small "$(labels; scaled bench/dispatch.asm 1)"
  assemble empty "RETURN"
}

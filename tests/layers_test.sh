#!/usr/bin/env bash
# The library's folders depend on one another in one direction only: each
# may include what is listed beside it, and nothing else of the project. The
# machine (vm) knows no listing, debugger, tool or front end.
#   tests/layers_test.sh SOURCE_DIR
set -euo pipefail
src=$1/src
declare -A MAY=(
  [support]=""
  [isa]="support"
  [vm]="isa support"
  [step]="vm isa support"
  [asm]="isa support"
  [jit]="vm isa support"
  [cond]="asm vm isa support"
  [dbg]="prof cond step asm vm isa support"
  [dap]="cond step asm vm isa support"
  [prof]="jit step asm vm isa support"
  [grade]="prof asm jit step vm isa support"
  [lsp]="asm isa support"
)
failed=0
for dir in "$src"/*/; do
  layer=$(basename "$dir")
  if [ -z "${MAY[$layer]+set}" ]; then
    echo "src/$layer: a folder the layers do not name (add it to $0)"
    failed=1
    continue
  fi
  while IFS=: read -r file line included; do
    target=${included%%/*}
    [ "$target" = "$layer" ] && continue
    case " ${MAY[$layer]} " in *" $target "*) continue ;; esac
    echo "${file#"$1"/}:$line: $layer includes $target ($included)"
    failed=1
  done < <(grep -rnoE '#include "[a-z]+/[^"]+"' "$dir" | sed -E 's/#include "([^"]+)"/\1/')
done
exit $failed

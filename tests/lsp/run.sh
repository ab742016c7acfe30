#!/usr/bin/env bash
# tests/lsp/run.sh B21LSP B21ASM EXAMPLES: the Node sessions of lsp_test.js,
# with the packages of package-lock.json installed once beside B21LSP.
# Status 77 (skipped) when node or the packages cannot be had.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
server=$1 asm=$2 examples=$3
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "skipped: the language server's tests need node and npm (Debian: apt-get install nodejs npm)"
  exit 77
fi
modules=$(dirname "$server")/lsp-test
if ! cmp -s "$here/package-lock.json" "$modules/package-lock.json"; then
  rm -rf "$modules"
  mkdir -p "$modules"
  cp "$here/package.json" "$here/package-lock.json" "$modules/"
  if ! (cd "$modules" && npm ci --no-audit --no-fund --silent); then
    rm -rf "$modules"
    echo "skipped: npm could not install vscode-jsonrpc and vscode-languageserver-protocol"
    exit 77
  fi
fi
NODE_PATH="$modules/node_modules" exec node "$here/lsp_test.js" "$server" "$asm" "$examples"

#!/usr/bin/env bash
# tests/vscode/run_test.sh B21DAP B21ASM B21LSP: the extension's Node tests,
# extension_test.js (its entry script with VS Code faked), launch_test.js
# (its launch configurations on b21dap, through the DAP test client of
# tests/dap, installed from its lock file in a scratch folder) and
# language_test.js (its language configuration against b21lsp). Status 77
# (skipped) without node and npm, or when npm cannot install the client.
set -euo pipefail
adapter=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
asm=$2 lsp=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/scratch.sh"
scratch "the extension's tests need" node npm
cp "$here/../dap/package.json" "$here/../dap/package-lock.json" "$work/"
if ! (cd "$work" && npm ci --no-audit --no-fund --loglevel=error >npm.log 2>&1); then
  echo "skipped: npm could not install @vscode/debugadapter-testsupport:"
  cat "$work/npm.log"
  exit 77
fi
B21DAP=$adapter B21ASM=$asm B21LSP=$lsp B21_EXAMPLES=$here/../../examples NODE_PATH=$work/node_modules \
  node --test "$here/extension_test.js" "$here/launch_test.js" "$here/language_test.js"

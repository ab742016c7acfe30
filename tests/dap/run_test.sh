#!/usr/bin/env bash
# Runs the protocol tests of b21dap (dap_test.js) with Node, in a scratch
# copy where npm installs the locked test client; status 77 (skipped) when
# Node or npm is missing, or the client cannot be installed (no network and
# nothing cached).
#   tests/dap/run_test.sh B21DAP
set -euo pipefail
adapter=$1
here=$(cd "$(dirname "$0")" && pwd)
for tool in node npm; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool not found (Debian: apt-get install nodejs npm) — the debug adapter's protocol tests need it"
    exit 77
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here"/package.json "$here"/package-lock.json "$here"/dap_test.js "$here"/sum.asm "$work"/
if ! (cd "$work" && npm ci --no-audit --no-fund --loglevel=error >npm.log 2>&1); then
  echo "skipped: npm could not install @vscode/debugadapter-testsupport:"
  cat "$work/npm.log"
  exit 77
fi
cd "$work"
B21DAP=$adapter B21_EXAMPLES=$here/../../examples node --test dap_test.js

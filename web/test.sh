#!/usr/bin/env bash
# The playground's tests (make web-test): the wasm build against b21 under
# Node, then the page in Debian's Chromium through playwright-core.
set -euo pipefail
cd "$(dirname "$0")"
if ! command -v chromium >/dev/null; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq chromium >/dev/null
  else
    echo "web-test: missing Debian package: chromium" >&2
    exit 1
  fi
fi
B21_BUILD="$(cd .. && realpath -m "${B21_BUILD:-build}")"
export B21_BUILD
# One file at a time: the machine has few cores, and the browser is heavy.
for file in test/*.test.mjs; do
  node --test "$file"
done

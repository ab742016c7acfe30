#!/usr/bin/env bash
# editors/vscode/package.sh BUILD [OUTDIR]: packages the VS Code extension as
# OUTDIR/b21-VERSION.vsix (OUTDIR is BUILD by default), with the TextMate
# grammar that the build generated from the opcode list (BUILD/editors) and
# the project's version. Works in BUILD/vscode, a copy of this folder where
# npm installs the packages of package-lock.json (again only when the lock
# file changes); nothing is written in the source tree.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: editors/vscode/package.sh BUILD [OUTDIR]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
out=${2:-$build}
missing=()
for tool in node npm; do command -v "$tool" >/dev/null || missing+=("$tool"); done
if [ ${#missing[@]} -gt 0 ]; then
  echo "vsix: packaging the VS Code extension needs ${missing[*]} (Debian: apt-get install nodejs npm)" >&2
  exit 1
fi
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if [ "$node_major" -lt 20 ]; then
  echo "vsix: packaging the VS Code extension needs Node.js 20 or later; this is $(node --version 2>&1)" >&2
  exit 1
fi
grammar=$build/editors/b21.tmLanguage.json
if [ ! -f "$grammar" ]; then
  echo "vsix: $grammar is missing; build it first: cmake --build $1 --target editor-grammars" >&2
  exit 1
fi
version=$(sed -n 's/^project(b21 VERSION \([0-9][0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
if [ -z "$version" ]; then
  echo "vsix: no version in $top/CMakeLists.txt" >&2
  exit 1
fi

stage=$build/vscode
mkdir -p "$stage" "$out"
# The extension's own files afresh, never what a working copy holds besides
# (its node_modules, a grammar or a package left there by hand).
find "$stage" -mindepth 1 -maxdepth 1 ! -name node_modules -exec rm -rf {} +
(cd "$here" && find . -mindepth 1 -maxdepth 1 ! -name node_modules ! -name syntaxes ! -name '*.vsix' \
  -exec cp -R {} "$stage/" \;)
mkdir -p "$stage/syntaxes"
cp "$grammar" "$stage/syntaxes/b21.tmLanguage.json"
node -e '
  const fs = require("fs");
  const file = process.argv[1];
  const p = JSON.parse(fs.readFileSync(file, "utf8"));
  p.version = process.argv[2];
  fs.writeFileSync(file, JSON.stringify(p, null, 2) + "\n");
' "$stage/package.json" "$version"

installed=$stage/node_modules/.b21-installed-lock
if ! cmp -s "$stage/package-lock.json" "$installed"; then
  rm -rf "$stage/node_modules"
  if ! (cd "$stage" && npm ci --no-audit --no-fund --loglevel=error); then
    echo "vsix: npm could not install the packages of editors/vscode/package-lock.json" >&2
    exit 1
  fi
  cp "$stage/package-lock.json" "$installed"
fi

# Written under another name and renamed, so that a failed run leaves no
# half-written package behind and keeps the last good one.
vsix=$out/b21-$version.vsix
partial=$(mktemp "$out/.b21-$version.XXXXXX.vsix")
trap 'rm -f "$partial"' EXIT
if ! (cd "$stage" && node_modules/.bin/vsce package --skip-license --allow-missing-repository \
  --out "$partial" </dev/null >"$stage.log" 2>&1); then
  cat "$stage.log" >&2
  echo "vsix: vsce could not package the extension" >&2
  exit 1
fi
mv -f "$partial" "$vsix"
echo "vsix: $vsix ($(wc -c <"$vsix") bytes)"

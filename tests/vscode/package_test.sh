#!/usr/bin/env bash
# tests/vscode/package_test.sh BUILD: packages the VS Code extension as
# make vsix does, into a scratch folder, and checks the .vsix: the files an
# editor loads, the grammar the build generated, names that agree with the
# servers and their manuals; a second run; a working copy with stray files;
# and a machine without node, or with an old one. Status 77 (skipped)
# without node and npm, or when npm cannot install the locked packages.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
. "$here/scratch.sh"
scratch "packaging the VS Code extension needs" node npm python3
fail() { echo "FAIL: $*" >&2; exit 1; }

# A machine without node is told what to install, and nothing is written.
mkdir -p "$work/bare/bin" "$work/nonode"
ln -s "$(command -v dirname)" "$work/bare/bin/dirname"
if PATH=$work/bare/bin /bin/bash "$top/editors/vscode/package.sh" "$build" "$work/nonode" 2>"$work/nonode.err"; then
  fail "packaging without node succeeded"
fi
grep -q 'needs node npm (Debian: apt-get install nodejs npm)' "$work/nonode.err" || fail "without node: $(cat "$work/nonode.err")"
[ -z "$(ls -A "$work/nonode")" ] || fail "without node, files were written: $(ls -A "$work/nonode")"
# Nor is one whose Node is older than the packaging tool takes.
mkdir -p "$work/old/bin"
printf '#!/bin/sh\ncase $1 in -p) echo 18 ;; *) echo v18.20.4 ;; esac\n' >"$work/old/bin/node"
printf '#!/bin/sh\necho 9.2.0\n' >"$work/old/bin/npm"
chmod +x "$work/old/bin/node" "$work/old/bin/npm"
ln -s "$(command -v dirname)" "$work/old/bin/dirname"
if PATH=$work/old/bin /bin/bash "$top/editors/vscode/package.sh" "$build" "$work/nonode" 2>"$work/old.err"; then
  fail "packaging with Node 18 succeeded"
fi
grep -q 'needs Node.js 20 or later; this is v18.20.4' "$work/old.err" || fail "with Node 18: $(cat "$work/old.err")"

out=$work/out
if ! "$top/editors/vscode/package.sh" "$build" "$out" >"$work/package.log" 2>&1; then
  if grep -q 'npm could not install' "$work/package.log"; then
    echo "skipped: npm could not install the extension's packages:"; cat "$work/package.log"; exit 77
  fi
  cat "$work/package.log"; fail "packaging failed"
fi
version=$("$build/b21lsp" --version | sed -n 's/^b21lsp //p')
vsix=$out/b21-$version.vsix
[ -f "$vsix" ] || fail "no $vsix; made: $(ls -A "$out")"
[ "$(ls -A "$out")" = "b21-$version.vsix" ] || fail "stray files beside the package: $(ls -A "$out")"

# Everything the editor reads from the package, checked from outside it.
check() {  # VSIX
  python3 - "$1" "$build/editors/b21.tmLanguage.json" "$top" "$version" <<'PY'
import json, re, sys, zipfile
vsix, grammar_built, top, version = sys.argv[1:]
z = zipfile.ZipFile(vsix)
names = set(z.namelist())
def read(name):
    assert "extension/" + name in names, f"{name} is not in the package; it holds {sorted(n for n in names if 'node_modules' not in n)}"
    return z.read("extension/" + name)
def local(path):  # a path of package.json, inside the package
    return re.sub(r"^\./", "", path)
p = json.loads(read("package.json"))
assert p["version"] == version, f"package version {p['version']}, the programs' {version}"
read(local(p["main"]))
read("node_modules/vscode-languageclient/package.json")
read("node_modules/vscode-languageclient/node.js")
assert not any(n.startswith("extension/node_modules/@vscode/vsce") for n in names), "the packaging tool went into the package"
own = {n for n in names if not n.startswith("extension/node_modules/")}
assert own == {"[Content_Types].xml", "extension.vsixmanifest"} | {"extension/" + f for f in (
    "package.json", "readme.md", "extension.js", "servers.js", "language-configuration.json",
    "snippets/b21.code-snippets", "syntaxes/b21.tmLanguage.json")}, f"the package holds {sorted(own)}"

c = p["contributes"]
[lang] = c["languages"]
assert lang["id"] == "b21"  # the filetype in b21lsp(1)'s set-ups, the debugger's language
assert ".asm" in lang["extensions"]
conf = json.loads(read(local(lang["configuration"])))
assert conf["comments"]["lineComment"] == ";"
[g] = c["grammars"]
assert g["language"] == lang["id"]
packaged = read(local(g["path"]))
assert packaged == open(grammar_built, "rb").read(), "the packaged grammar is not the one the build generated"
assert json.loads(packaged)["scopeName"] == g["scopeName"] == "source.b21"
[s] = c["snippets"]
assert s["language"] == lang["id"]
assert json.loads(read(local(s["path"]))), "no snippets"
[d] = c["debuggers"]
assert d["languages"] == [lang["id"]]
assert {b["language"] for b in c["breakpoints"]} == {lang["id"]}

# The manuals show the same names to users of other editors.
lsp = open(f"{top}/man/b21lsp.1").read()
assert 'scope = "source.b21"' in lsp and 'name = "b21"' in lsp and "asm = \\(aqb21\\(aq" in lsp, "b21lsp(1) names another language or scope"
dap = open(f"{top}/man/b21dap.1").read()
assert f'"type": "{d["type"]}"' in dap, "b21dap(1) shows another debugger type"
settings = c["configuration"]["properties"]
assert settings["b21.languageServer.path"]["default"] == "b21lsp"
assert settings["b21.debugAdapter.path"]["default"] == "b21dap"
PY
}
check "$vsix" || fail "the first package"
# The README and docs/editors.md name the package make vsix writes.
for doc in README.md docs/editors.md; do
  grep -qF "code --install-extension build/b21-$version.vsix" "$top/$doc" || fail "$doc does not name build/b21-$version.vsix"
done

# Again: the installed packages are kept, the package replaced whole.
first=$(python3 -c 'import sys, zipfile; print(sorted(zipfile.ZipFile(sys.argv[1]).namelist()))' "$vsix")
"$top/editors/vscode/package.sh" "$build" "$out" >"$work/again.log" 2>&1 || { cat "$work/again.log"; fail "the second run failed"; }
grep -q 'added [0-9]* packages' "$work/again.log" && fail "the second run installed the packages again"
[ "$(python3 -c 'import sys, zipfile; print(sorted(zipfile.ZipFile(sys.argv[1]).namelist()))' "$vsix")" = "$first" ] ||
  fail "the second package holds other files"
[ "$(ls -A "$out")" = "b21-$version.vsix" ] || fail "stray files after the second run: $(ls -A "$out")"

# A working copy with stray files (notes, an old package, a grammar copied
# by hand, its own node_modules) packages the same files, the generated
# grammar among them; the copy of the source tree is packaged from its own
# build folder, with the packages already installed copied in.
copy=$work/copy
mkdir -p "$copy/editors" "$copy/build/editors"
cp "$top/CMakeLists.txt" "$copy/"
cp -R "$top/editors/vscode" "$copy/editors/vscode"
rm -rf "$copy/editors/vscode/node_modules" "$copy/editors/vscode/syntaxes"
cp "$build/editors/b21.tmLanguage.json" "$copy/build/editors/"
# (hard links where the file system allows: the packages are many files)
cp -al "$build/vscode" "$copy/build/vscode" 2>/dev/null || { rm -rf "$copy/build/vscode"; cp -R "$build/vscode" "$copy/build/vscode"; }
echo "my notes" >"$copy/editors/vscode/notes.txt"
echo "not a package" >"$copy/editors/vscode/b21-0.0.1.vsix"
mkdir -p "$copy/editors/vscode/syntaxes" "$copy/editors/vscode/node_modules/junk"
echo '{"scopeName": "source.stale"}' >"$copy/editors/vscode/syntaxes/b21.tmLanguage.json"
echo 'stale' >"$copy/editors/vscode/node_modules/junk/index.js"
"$copy/editors/vscode/package.sh" "$copy/build" "$work/dirty" >"$work/dirty.log" 2>&1 || { cat "$work/dirty.log"; fail "packaging a dirty copy failed"; }
check "$work/dirty/b21-$version.vsix" || fail "the package of a dirty copy"
[ "$(python3 -c 'import sys, zipfile; print(sorted(zipfile.ZipFile(sys.argv[1]).namelist()))' "$work/dirty/b21-$version.vsix")" = "$first" ] ||
  fail "a dirty copy packages other files"
echo "the package holds what the editor loads; again and from a dirty copy too"

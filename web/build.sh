#!/usr/bin/env bash
# Builds the playground into web/dist: the machine's C++ core compiled to
# WebAssembly with emscripten, the page's script bundled with esbuild, the
# examples bundled from examples/*.asm.   (make web)
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=build-web
DIST=web/dist

# Debian's emscripten needs Debian's acorn, found through NODE_PATH.
missing=()
command -v emcc >/dev/null || missing+=(emscripten)
[ -d /usr/share/nodejs/acorn ] || missing+=(node-acorn)
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq "${missing[@]}" >/dev/null
  else
    echo "web: missing Debian packages: ${missing[*]}" >&2
    exit 1
  fi
fi
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}

# The core the command line runs: the machine, the assembler, the stepping
# engine. The page asks the module for the language's words, so that its
# highlighting follows the one opcode list.
CORE=(src/isa/codec.cpp src/isa/format.cpp src/vm/machine.cpp src/vm/loader.cpp src/vm/handlers.cpp
      src/vm/stack.cpp src/vm/console.cpp src/asm/assembler.cpp src/asm/diagnostics.cpp
      src/asm/expression.cpp src/asm/labels.cpp src/asm/lexer.cpp src/asm/lint.cpp src/asm/lowering.cpp
      src/asm/source.cpp src/asm/words.cpp src/support/text.cpp src/step/step.cpp src/cond/condition.cpp
      src/grade/exercise.cpp src/grade/compare.cpp
      src/prof/view.cpp src/prof/profile.cpp src/prof/checks.cpp)
EXPORTS=_b21_words,_b21_add_file,_b21_assemble,_b21_load,_b21_reset,_b21_supply_line,_b21_end_input,_b21_step,_b21_run,_b21_step_back,_b21_set_breakpoint,_b21_set_condition,_b21_memory,_b21_output_data,_b21_output_size,_b21_output_dropped,_b21_output_clear,_b21_state,_b21_fingerprint,_b21_reference,_b21_exercise,_b21_check,_b21_profile,_malloc,_free
mkdir -p "$OUT" "$DIST"
# The Tests panel reads exercise files with toml++ (headers only), seen
# apart from the rest of /usr/include, which is the host's C library.
[ -f /usr/include/toml++/toml.h ] || { echo "web: missing Debian package: libtomlplusplus-dev" >&2; exit 1; }
mkdir -p "$OUT/include"
ln -sfn /usr/include/toml++ "$OUT/include/toml++"
stale=0
for f in web/glue.cpp src/*/*.hpp "${CORE[@]}" web/build.sh; do
  [ "$OUT/b21.wasm" -nt "$f" ] || stale=1
done
if [ $stale = 1 ]; then
  echo "web: emcc ${CORE[*]} web/glue.cpp"
  # WebAssembly's own exceptions (a try costs nothing in the run loop) and
  # bulk memory (a snapshot's 64 KiB copied at once).
  emcc -O3 -std=c++20 -fwasm-exceptions -mbulk-memory -Wall -Isrc -isystem "$OUT/include" web/glue.cpp "${CORE[@]}" \
    -sMODULARIZE=1 -sEXPORT_NAME=createB21 -sENVIRONMENT=web,node \
    -sALLOW_MEMORY_GROWTH=1 -sINITIAL_MEMORY=32MB -sEXPORTED_FUNCTIONS="$EXPORTS" \
    -sEXPORTED_RUNTIME_METHODS=cwrap,UTF8ToString \
    -o "$OUT/b21.js"
fi

# The page's script and editor, from the npm registry through the lock file.
if [ ! -f web/node_modules/.package-lock.json ] || [ web/package-lock.json -nt web/node_modules/.package-lock.json ]; then
  (cd web && npm ci --no-audit --no-fund)
fi
node web/tools/examples.mjs examples "$OUT/examples.json"
node web/tools/exercises.mjs exercises "$OUT/exercises.json"
web/node_modules/.bin/esbuild web/src/main.js --bundle --minify --format=iife --target=es2020 \
  --alias:examples.json="./$OUT/examples.json" --alias:exercises.json="./$OUT/exercises.json" --log-level=warning --outfile="$DIST/app.js"

cp "$OUT/b21.js" "$OUT/b21.wasm" "$DIST/"
cp web/static/* "$DIST/"
echo "web: $DIST ready ($(du -sh "$DIST" | cut -f1))"

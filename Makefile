# Thin wrapper around CMake.
BUILD ?= build
PROGRAM ?= examples/hello.b21
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

# On a fresh Debian machine, as root, `make run` and `make test` install what
# they need (scripts/setup.sh); elsewhere they say what to install and stop.
# SETUP=no goes on without (CMake then says what is left out).
SETUP ?= yes

.PHONY: build run test install vsix bench check-sanitizers check-threads check-globals fuzz fuzz-build fuzz-replay jit-fuzz clean web web-serve web-test web-bench

build:
	$(if $(filter yes,$(SETUP)),scripts/setup.sh $(if $(filter test,$(MAKECMDGOALS)),test,build))
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/b21 $(PROGRAM)

# The test suite is built here only; it needs GoogleTest (libgtest-dev).
test: build
	cmake --build $(BUILD) -j $(JOBS) --target b21_tests
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Programs to PREFIX/bin, man pages to PREFIX/share/man, bash completion to
# PREFIX/share/bash-completion/completions; DESTDIR stages the whole tree.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# The VS Code extension as BUILD/b21-VERSION.vsix (code --install-extension
# it), with the grammar generated from the opcode list; needs node and npm.
vsix:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS) --target editor-grammars
	editors/vscode/package.sh $(BUILD)

# The interpreter and the tests built with AddressSanitizer and
# UndefinedBehaviorSanitizer; any report fails the run.
check-sanitizers:
	$(if $(filter yes,$(SETUP)),scripts/setup.sh test)
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DB21_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)
	cmake --build build-asan -j $(JOBS) --target b21_tests
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# Many machines at once, each on its own thread, under ThreadSanitizer: any
# state they share is a report, and a report fails the run; and the grader
# grading a class on many threads.
check-threads:
	$(if $(filter yes,$(SETUP)),scripts/setup.sh test)
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DB21_TSAN=ON
	cmake --build build-tsan -j $(JOBS) --target b21_unit b21_grade_unit
	TSAN_OPTIONS=halt_on_error=1:abort_on_error=1 ./build-tsan/tests/b21_unit --gtest_filter='Machines.*:Step*:Native.Machines*'
	TSAN_OPTIONS=halt_on_error=1:abort_on_error=1 ./build-tsan/tests/b21_grade_unit --gtest_filter='*Threads*'

# The library keeps no writable state of its own but what must be
# process-wide (scripts/check-globals.sh names each, with its reason).
check-globals:
	scripts/check-globals.sh build-globals

# libFuzzer, each target for FUZZ_SECONDS from its seed corpus: b21_fuzz (the
# loader and the handlers) from fuzz/corpus, b21asm_fuzz from fuzz/corpus-asm,
# b21dis_fuzz from fuzz/corpus-dis, b21lsp_fuzz (the language server under
# random edits and requests) from fuzz/corpus-lsp. New inputs go to build-fuzz/corpus*,
# findings to build-fuzz/.
FUZZ_SECONDS ?= 60
FUZZERS = b21_fuzz:corpus b21asm_fuzz:corpus-asm b21dis_fuzz:corpus-dis b21lsp_fuzz:corpus-lsp
# Without xbyak the native target compares the interpreter with single steps
# and the stepping engine (B21_NATIVE=OFF in FUZZ_CMAKE_FLAGS builds so).
FUZZ_CMAKE_FLAGS ?=
fuzz-build:
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DB21_FUZZ=ON $(FUZZ_CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS) --target b21_fuzz b21asm_fuzz b21dis_fuzz b21_jit_fuzz b21lsp_fuzz

fuzz: fuzz-build
	set -e; for pair in $(FUZZERS); do \
	  target=$${pair%%:*}; corpus=$${pair#*:}; mkdir -p build-fuzz/$$corpus; \
	  (cd build-fuzz && ./$$target -max_total_time=$(FUZZ_SECONDS) -max_len=8192 -timeout=10 \
	    -print_final_stats=1 $$corpus ../fuzz/$$corpus); \
	done
	$(MAKE) --no-print-directory jit-fuzz

# Native code, the interpreter and single steps on the same inputs, from the
# loader's corpus; new inputs go to build-fuzz/jit-corpus.
jit-fuzz: fuzz-build
	mkdir -p build-fuzz/jit-corpus
	cd build-fuzz && ./b21_jit_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=8192 -timeout=10 \
	  -print_final_stats=1 jit-corpus ../fuzz/corpus

# Every committed corpus, each input once, under the sanitizers: no fuzzing.
fuzz-replay: fuzz-build
	set -e; for pair in $(FUZZERS); do \
	  target=$${pair%%:*}; corpus=$${pair#*:}; \
	  echo "$$target: $$(ls fuzz/$$corpus | wc -l) inputs from fuzz/$$corpus"; \
	  build-fuzz/$$target -timeout=10 fuzz/$$corpus/* 2>build-fuzz/$$target-replay.log \
	    || { cat build-fuzz/$$target-replay.log; exit 1; }; \
	done
	echo "b21_jit_fuzz: $$(ls fuzz/corpus | wc -l) inputs from fuzz/corpus"
	build-fuzz/b21_jit_fuzz -timeout=10 fuzz/corpus/* 2>build-fuzz/b21_jit_fuzz-replay.log \
	  || { cat build-fuzz/b21_jit_fuzz-replay.log; exit 1; }

bench: build
	bench/run.sh $(BUILD)
	bench/trace.sh $(BUILD)
	bench/jit.sh $(BUILD)
	bench/asm.sh $(BUILD)
	bench/grade.sh $(BUILD)
	bench/profile.sh $(BUILD)
	bench/lsp.sh $(BUILD)

# The playground: web/dist, a static site (the core in WebAssembly with
# emscripten, the page bundled with esbuild); installs what it lacks.
web:
	web/build.sh

# Serves web/dist on 127.0.0.1:$(WEB_PORT) for a look.
WEB_PORT ?= 8021
web-serve: web
	@echo "b21 playground: http://127.0.0.1:$(WEB_PORT)/"
	cd web/dist && python3 -m http.server --bind 127.0.0.1 $(WEB_PORT)

# The wasm build against b21 under Node, and the page in Chromium.
web-test: build web
	B21_BUILD=$(BUILD) web/test.sh

# The playground's benchmark in headless Chromium: instructions per second at
# full speed, how long the page goes without answering while it runs (silent
# and printing), and the time to assemble and run 100,000 lines.
web-bench: web
	node web/tools/bench.mjs

clean:
	rm -rf $(BUILD) build-asan build-fuzz build-web web/dist

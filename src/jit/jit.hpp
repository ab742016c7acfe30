// Native code: on x86-64 the parts of the decoded program that run often
// are compiled to machine code, which takes turns with the interpreter's
// loop. It has the same effects as run(): input, output, the stacks, RAND
// and every error go through the same handlers, and a stop reaches the
// caller as the same MachineStop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "vm/machine.hpp"

// Whether native code may be used here: an x86-64 build, and B21_JIT is not
// "0" in the environment (B21_JIT=0 asks for the interpreter).
bool nativeEnabled();

// How the code is made.
//   Fast: cells stay in registers as long as nothing else can see them, and
//     work whose result nothing sees is left out. What b21 runs.
//   CountSteps: every instruction counts against STEP_LIMIT, and a stop there
//     leaves the machine exactly as the counting interpreter does (counting
//     builds only; their default).
//   Bounded: Fast, but the run stops (StopReason::StepLimit) once `budget`
//     jumps, calls and returns have been taken; what it leaves then is not
//     the interpreter's state at any one step. For differential runs of
//     programs that may not end.
enum class NativeMode { Fast, CountSteps, Bounded };
#ifdef B21_COUNT_STEPS
constexpr NativeMode DEFAULT_NATIVE_MODE = NativeMode::CountSteps;
#else
constexpr NativeMode DEFAULT_NATIVE_MODE = NativeMode::Fast;
#endif

// How soon code is compiled. Code runs in the interpreter first; a place
// where jumps arrive is compiled once the run has come to it `threshold`
// times (0: the first time, and the run starts compiled), and a place where
// a region of code was cut short after `regionLength` instructions once
// reached a quarter as often. At most `codeLimit` bytes of code are made
// (never more than MOST_CODE); past that the rest runs in the interpreter.
struct NativeTiers {
    uint32_t threshold;
    uint32_t regionLength;
    std::size_t codeLimit;
};
constexpr std::size_t MOST_CODE = std::size_t{1} << 30;
// What b21 does: code that runs once is never compiled.
constexpr NativeTiers RUN_TIERS{100, 512, MOST_CODE};
// Everything compiled as soon as it runs: what tests of the code want.
constexpr NativeTiers EAGER_TIERS{0, 512, MOST_CODE};

// Makes CODE (needs indexLabels() first) the current native program,
// replacing any earlier one; nothing is compiled until it runs. False when
// native code cannot be had (another architecture, CountSteps in a build
// that does not count); when executable memory cannot be had, the program
// is interpreted.
bool compileProgram(NativeMode mode = DEFAULT_NATIVE_MODE, uint64_t budget = 0, NativeTiers tiers = EAGER_TIERS);

// Runs the current native program from its first instruction, like run():
// the interpreter and compiled code take turns, each handing the other the
// whole machine.
void runCompiled();

// Whether some code did not fit in the tiers' codeLimit, so that the rest
// of the program is interpreted.
bool nativeCodeFull();

// Native code for machine m and the program it holds (load() first), or
// nullptr where there is none (another architecture, B21_JIT=0, CountSteps
// in a build that does not count). Attached (m.native = engine.get()), it
// takes over the parts of m.run() that run often; it lives as long as it is
// attached, and serves that one machine only.
std::unique_ptr<NativeEngine> nativeEngineFor(Machine& m, NativeMode mode = DEFAULT_NATIVE_MODE, uint64_t budget = 0,
                                              NativeTiers tiers = RUN_TIERS);

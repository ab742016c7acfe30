// Native code: on x86-64 the decoded program is compiled to machine code
// before it runs, and that code runs in place of the interpreter's loop.
// It has the same effects as run(): input, output, the stacks, RAND and
// every error go through the same handlers, and a stop reaches the caller as
// the same MachineStop.
#pragma once

#include <cstdint>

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

// Compiles CODE (needs indexLabels() first) into the current native program,
// replacing any earlier one. False when that cannot be done (another
// architecture, no executable memory to be had, CountSteps in a build that
// does not count): nothing has run then.
bool compileProgram(NativeMode mode = DEFAULT_NATIVE_MODE, uint64_t budget = 0);

// Runs the current native program from its first instruction, like run().
void runCompiled();

// What the command line does: compile and run when nativeEnabled(); false
// when the program has not run, so that the caller runs the interpreter.
bool runNative();

// Native code: on x86-64 the decoded program is compiled to machine code
// before it runs, and that code runs in place of the interpreter's loop.
// It has the same effects as run(): input, output, the stacks, RAND and
// every error go through the same handlers, and a stop reaches the caller as
// the same MachineStop.
#pragma once

// Whether native code may be used here: an x86-64 build, and B21_JIT is not
// "0" in the environment (B21_JIT=0 asks for the interpreter).
bool nativeEnabled();

// Compiles CODE (needs indexLabels() first) into the current native program,
// replacing any earlier one. False when that cannot be done (another
// architecture, no executable memory to be had): nothing has run then.
bool compileProgram();

// Runs the current native program from its first instruction, like run().
void runCompiled();

// What the command line does: compile and run when nativeEnabled(); false
// when the program has not run, so that the caller runs the interpreter.
bool runNative();

// The debugger's signals. Their state is process-wide, the one state of
// the debugger that is: a signal handler can reach nothing else.
//
// SIGTERM and SIGHUP end the run (SIGINT too in a run straight through):
// the run stops at the next instruction and the debugger ends by that
// signal once the output, the trace and the dump are written. In a command
// session SIGINT (Ctrl-C) interrupts: the program stops where it is and the
// prompt comes back.
#pragma once

class Console;

namespace dbg::signals {

// Installs the handlers; `straight` for a run straight through. A signal
// the caller ignores stays ignored. No SA_RESTART: a read that waits is cut
// short.
void catchSignals(bool straight);

// The signal that is ending the run, 0 while none has come.
int ending();
// A Ctrl-C has come since the last clearInterrupt().
bool interrupted();
// Forgets an earlier Ctrl-C and lets reads of the terminal wait again.
void clearInterrupt();

// Writes the program's output out; once a signal is ending the run, only
// what the reader takes within a short grace (the rest is dropped). A write
// that fails, or that a signal cuts short, throws Stop as the console's
// flush() does.
void deliverOutput(Console& console);

}  // namespace dbg::signals

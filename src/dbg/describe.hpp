// What the debugger shows of a run: the text of what an instruction did,
// the trace file writer, the state dump and the step limit's message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbg/program.hpp"
#include "step/step.hpp"

namespace dbg {

// What one instruction changed, as the trace and the stops show it:
// "n: 3 -> 2, push 7, out \"A\"". Nothing for an instruction that changed
// nothing.
void describe(std::string& out, const Changes& changes, const DebuggedProgram& program);

// The machine's whole state, as --dump writes it: chunk, pointer, steps,
// both stacks (top first) and every cell that is not 0.
std::string stateDump(const DebuggedProgram& program, const Stepper& engine, const Machine& m);

// "step limit N reached at instruction I (FILE:LINE)".
std::string stepLimitMessage(const DebuggedProgram& program, uint64_t limit, int64_t pointer);

// A write that failed: the file as the user named it, and the reason.
struct WriteFailed {
    std::string file;
    std::string reason;
};

// --trace: one line per instruction, "STEP INDEX [FILE:LINE] TEXT | CHANGES",
// gathered in a large buffer and written to a file descriptor; a write that
// fails throws WriteFailed. A pipe, a FIFO or a terminal may wait for its
// reader: there the trace waits for room with the ending signals let
// through, and once one has arrived it writes only what the reader takes
// within a short grace and drops the rest, so that the signal ends the run.
class Tracer {
public:
    Tracer(int fd, std::string name, const DebuggedProgram& program);
    // `step` counts the instruction just run, as the engine counts steps.
    void operator()(const Changes& c, uint64_t step);
    void flush();

private:
    int fd_;
    std::string name_;
    const DebuggedProgram& program_;
    bool waits_ = false;  // the descriptor may wait for a reader
    std::vector<std::string> prefix_;
    std::string buffer_;
};

// Opens the trace file for writing. A FIFO that no one reads yet is waited
// for, after saying so. -1 with `error` set when it cannot be opened.
int openTrace(const std::string& path, std::string& error);

}  // namespace dbg

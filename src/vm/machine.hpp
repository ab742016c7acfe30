// The b21 machine: its memory, the chunk register, the instruction pointer,
// the decoded program and the dispatch table of its 32 operations.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "isa/opcodes.hpp"
#include "vm/loader.hpp"

using InstructionHandler = void (*)(uint8_t arg1, uint8_t arg2);

// The dispatch table, indexed by opcode.
extern const std::array<InstructionHandler, OPCODE_COUNT> INSTRUCTIONS;

extern std::array<uint8_t, MEMORY_SIZE> MEMOIRE;
extern uint8_t CHUNK;
extern int32_t POINTER;
extern std::vector<Instruction> CODE;
extern uint32_t LENCODE;

// The first cell of the current chunk, MEMOIRE + CHUNK * 256: kept beside
// CHUNK (only SETCHUNK changes either) so that naming a cell is one addition.
extern uint8_t* CELLS;

// Cell x: the cell that operand x names in the current chunk.
inline uint8_t& cell(uint8_t x) { return CELLS[x]; }

// Runs CODE from its first instruction (or from `from`, with the machine
// as it is) until the run passes the last one; a handler may end it sooner
// by throwing MachineStop, with POINTER naming the instruction that
// stopped. Needs indexLabels() first.
void run(uint32_t from = 0);

// Native code's way in (src/jit.*). While set, run() calls it each time it
// comes to the instruction after the first LABEL of a key (where that key's
// jumps go on), with that instruction's index and everything else of the
// machine in memory. It answers NATIVE_NOT_YET (run the instruction here),
// NATIVE_NEVER (the same, and never ask again at this place), or the index
// at which the run goes on in run() after native code took it this far
// (LENCODE: the run is over). A stop in native code is thrown through run()
// with POINTER naming its instruction.
constexpr int64_t NATIVE_NOT_YET = -1;
constexpr int64_t NATIVE_NEVER = -2;
extern int64_t (*ENTER_NATIVE)(uint32_t index);

#ifdef B21_COUNT_STEPS
// Instrumented builds (benchmarks, fuzzing) count the instructions run, and
// stop the run (StopReason::StepLimit) when STEP_LIMIT of them have run.
extern uint64_t STEPS;
extern uint64_t STEP_LIMIT;
#endif

// Why a run stopped before passing its last instruction.
enum class StopReason {
    Return,       // a RETURN with no call pending: an orderly end
    Error,        // division by zero, memory exhausted: the message is on standard output
    StepLimit,    // the caller's limit on instructions was reached
    Breakpoint,   // the caller asked to stop here
    InputNeeded,  // INPUT or INPUTNUM found no line available yet
};

// How a stop inside a handler reaches the program that embeds the machine:
// it is thrown, and that program catches it, delivers the output written so
// far and decides what the status means to it. The handler that threw has
// done all it will do; POINTER still names its instruction.
struct MachineStop {
    StopReason reason;
    int status;           // the exit status a command-line run ends with
    std::string message;  // for Error: the line written to standard output
};

// Ends the run with this reason and status.
[[noreturn, gnu::cold, gnu::noinline]] void halt(StopReason reason, int status);
// Writes the message line to standard output, then stops with Error, status 1.
[[noreturn, gnu::cold, gnu::noinline]] void fail(std::string message);

// CHUNK := c, and CELLS with it.
void setChunkRegister(uint8_t c);

// What an instruction does is written once, as a function template over a
// view of the machine (namespace effect, beside each instruction's handler):
//   m.cell(x)      cell x of the current chunk
//   m.setChunk(c)  makes chunk c the current one
//   m.here()       the index of the instruction being run
//   m.jump(k)      goes on after the first LABEL with key k; none: no effect
//   m.resume(i)    goes on after the instruction at index i
// Each handler in INSTRUCTIONS applies it to the global state (GlobalMachine,
// instructions.hpp); the run loop applies it to its own, faster view.
namespace effect {
template <class M> void SETCHUNK(M& m, uint8_t a, uint8_t) { m.setChunk(m.cell(a)); }
}  // namespace effect

void SETCHUNK(uint8_t a, uint8_t b);

// The b21 machine as a value: its memory, the chunk register, the
// instruction pointer, the decoded program, its two stacks and its console.
// Any number of machines live in one process; each is run by whoever holds
// it, and none shares anything with another.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "isa/opcodes.hpp"
#include "vm/console.hpp"
#include "vm/stack.hpp"
#include "vm/stop.hpp"

struct Machine;

// A handler carries out one instruction on the machine it is given.
using InstructionHandler = void (*)(Machine& m, uint8_t arg1, uint8_t arg2);


// Native code's way in (src/jit). While a machine has one, run() offers it
// the run each time it comes to the instruction after the first LABEL of a
// key (where that key's jumps go on), with that instruction's index and
// everything else of the machine in memory. It answers NATIVE_NOT_YET (run
// the instruction here), NATIVE_NEVER (the same, and never ask again at this
// place), or the index at which the run goes on in run() after native code
// took it this far (LENCODE: the run is over). A stop in native code is
// thrown (a Stop) through run(), with POINTER naming its instruction.
constexpr int64_t NATIVE_NOT_YET = -1;
constexpr int64_t NATIVE_NEVER = -2;
class NativeEngine {
public:
    virtual ~NativeEngine() = default;
    virtual int64_t enter(Machine& m, uint32_t index) = 0;
};

// Where RAND gets its draws: the C library's rand() unless the holder of the
// machine puts another source here (a generator of its own, seeded, so that
// runs repeat).
struct DrawSource {
    int (*draw)(void* context) = nullptr;  // nullptr: rand()
    void* context = nullptr;
};

struct Machine {
    Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    std::array<uint8_t, MEMORY_SIZE> MEMOIRE{};
    uint8_t CHUNK = 0;
    int32_t POINTER = 0;
    // The first cell of the current chunk, MEMOIRE + CHUNK * 256: kept beside
    // CHUNK (only setChunk changes either) so that naming a cell is one addition.
    uint8_t* CELLS = MEMOIRE.data();
    std::vector<Instruction> CODE;
    uint32_t LENCODE = 0;
    // Where the first LABEL of each key stands in CODE, or -1. CODE never
    // changes during a run, so load() fills it once and every jump costs the
    // same whatever the size of the program.
    std::array<int32_t, 256> LABELS;
    Stack STACK;       // the data stack of PUSH and POP
    Stack CALLS{4};    // the call stack of CALL and RETURN: indices of CALLs
    Console console;   // output, and the lines INPUT and INPUTNUM read
    DrawSource DRAW;
    NativeEngine* native = nullptr;
    // Instrumented builds (benchmarks, fuzzing, limits) count the
    // instructions run, and stop the run (StepLimit) when STEP_LIMIT of them
    // have run.
    uint64_t STEPS = 0;
    uint64_t STEP_LIMIT = UINT64_MAX;

    // The program to run: CODE, LENCODE and the label index. Opcodes must
    // name instructions (see firstInvalidOpcode).
    void load(std::vector<Instruction> code);
    // Refills the label index from CODE (after CODE was changed in place).
    void indexLabels();
    // Memory cleared, chunk 0, POINTER 0, both stacks empty; the program stays.
    void reset();

    // Cell x: the cell that operand x names in the current chunk.
    uint8_t& cell(uint8_t x) { return CELLS[x]; }
    // CHUNK := c, and CELLS with it.
    void setChunk(uint8_t c) {
        CHUNK = c;
        CELLS = MEMOIRE.data() + std::size_t{c} * CHUNK_SIZE;
    }
    // Sets POINTER to the first LABEL with key k; without one, leaves it alone.
    void findLabel(uint8_t k) {
        if (const int32_t at = LABELS[k]; at >= 0) POINTER = at;
    }
    int draw() { return DRAW.draw != nullptr ? DRAW.draw(DRAW.context) : drawFromC(); }

    // The view an instruction's effect works on (see vm/effects.hpp): the
    // machine itself, with POINTER naming the instruction being run.
    Machine& machine() { return *this; }
    int32_t here() const { return POINTER; }
    void jump(uint8_t k) { findLabel(k); }
    void resume(int32_t at) { POINTER = at; }

    // Ends the run with this kind and status.
    [[noreturn, gnu::cold, gnu::noinline]] void halt(StopKind kind, int status);
    // Writes the message line as output, then stops with Error, status 1.
    [[noreturn, gnu::cold, gnu::noinline]] void fail(std::string message);

    // Runs CODE from its first instruction (or from `from`, with the machine
    // as it is) until the run passes the last one (End) or stops sooner;
    // POINTER then names the instruction that stopped it. Output stays in
    // the console's buffer until it fills or the holder flushes it.
    Stop run(uint32_t from = 0);
    // Runs the one instruction at POINTER through the dispatch table and
    // moves POINTER past it (End when that passes the last). Throws nothing.
    Stop step();

private:
    static int drawFromC();
};

// The dispatch table, indexed by opcode: one handler per instruction, named
// like it.
extern const std::array<InstructionHandler, OPCODE_COUNT> INSTRUCTIONS;

// Each handler applies its instruction's effect (vm/effects.hpp) to the machine.
#define B21_HANDLER_DECLARATION(code, name, shape, pointer, words) void name(Machine& m, uint8_t arg1, uint8_t arg2);
B21_OPCODES(B21_HANDLER_DECLARATION)
#undef B21_HANDLER_DECLARATION

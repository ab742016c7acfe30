#include "machine.hpp"

#include <cstdint>
#include <memory>

#include "console.hpp"
#include "instructions.hpp"
#include "stack.hpp"

std::array<uint8_t, MEMORY_SIZE> MEMOIRE{};
uint8_t CHUNK = 0;
int32_t POINTER = 0;
std::vector<Instruction> CODE;
uint32_t LENCODE = 0;

const std::array<InstructionHandler, OPCODE_COUNT> INSTRUCTIONS = {
#define B21_HANDLER(code, name, shape, pointer) name,
    B21_OPCODES(B21_HANDLER)
#undef B21_HANDLER
};

uint8_t* CELLS = MEMOIRE.data();

#ifdef B21_COUNT_STEPS
uint64_t STEPS = 0;
uint64_t STEP_LIMIT = UINT64_MAX;
#endif

// The console's instructions are known by their handlers alone; their effect
// on any view is to call the handler, which sees the chunk through CELLS.
namespace effect {
#define B21_BY_HANDLER(name) \
    template <class M>       \
    void name(M&, uint8_t a, uint8_t b) { ::name(a, b); }
B21_BY_HANDLER(PRINTNUM)
B21_BY_HANDLER(PRINT)
B21_BY_HANDLER(INPUT)
B21_BY_HANDLER(INPUTNUM)
#undef B21_BY_HANDLER
}  // namespace effect

namespace {

// One instruction of the threaded program: where in run() it is carried
// out, its operands, and for a jump, the index the run goes on at when it
// jumps: the one after the first LABEL of its key, or, with none, the one
// after the jump itself.
struct Threaded {
    const void* op;
    uint8_t arg1;
    uint8_t arg2;
    uint32_t target;
};

// The run loop's view of the machine while the instruction at `at` runs:
// the chunk's first cell is a local of the loop (CELLS is written only
// along with it, by SETCHUNK), the instruction's index is where its record
// stands, jumps have their target at hand, and the run goes on at `next`.
struct Running {
    uint8_t*& cells;
    const Threaded* const first;
    const Threaded* const at;
    const Threaded* next;

    uint8_t& cell(uint8_t x) { return cells[x]; }
    void setChunk(uint8_t c) {
        setChunkRegister(c);
        cells = CELLS;
    }
    int32_t here() const { return static_cast<int32_t>(at - first); }
    void jump(uint8_t) { next = first + at->target; }
    void resume(int32_t i) { next = first + i + 1; }
};

// The effect of the instruction `op`, chosen while compiling.
template <Opcode op, class M>
[[gnu::always_inline]] inline void perform(M& m, uint8_t a, uint8_t b) {
#define B21_PERFORM(code, name, shape, pointer) \
    if constexpr (op == OP_##name) effect::name(m, a, b);
    B21_OPCODES(B21_PERFORM)
#undef B21_PERFORM
}

// The label key of an instruction: the second operand of JUMP, else the first.
uint8_t keyOf(const Instruction& in) { return OPCODES[in.opcode].operands == Operands::AK ? in.arg2 : in.arg1; }

}  // namespace

#ifdef B21_COUNT_STEPS
#define COUNT_STEP()                                    \
    if (++STEPS == STEP_LIMIT) {                        \
        POINTER = static_cast<int32_t>(at - first) - 1; \
        halt(StopReason::StepLimit, 0);                 \
    }
#else
#define COUNT_STEP()
#endif

// Threaded dispatch: each instruction is bound to the place in run() that
// carries it out, so that going on to the next one is a single indirect jump;
// the effects are inlined there. A last entry past the program ends the run.
// POINTER is not kept while the run goes on: an instruction's index is where
// its record stands, and jumps go straight to their target.
void run() {
    const Threaded* first = nullptr;
    const Threaded* at = nullptr;
    try {
#define B21_PLACE(code, name, shape, pointer) &&op_##name,
        static const void* const PLACES[OPCODE_COUNT] = {B21_OPCODES(B21_PLACE)};
#undef B21_PLACE
        const std::unique_ptr<Threaded[]> program = std::make_unique_for_overwrite<Threaded[]>(LENCODE + std::size_t{1});
        for (uint32_t i = 0; i < LENCODE; ++i) {
            const Instruction in = CODE[i];
            const int32_t label = LABELS[keyOf(in)];
            program[i] = {PLACES[in.opcode], in.arg1, in.arg2, label >= 0 ? static_cast<uint32_t>(label) + 1 : i + 1};
        }
        program[LENCODE] = {&&end, 0, 0, 0};
        first = at = program.get();
        uint8_t* cells = CELLS;
        goto* at->op;

#define B21_RUN(code, name, shape, pointer)               \
    op_##name : {                                         \
        Running m{cells, first, at, at + 1};                  \
        perform<OP_##name>(m, at->arg1, at->arg2);        \
        at = m.next;                                      \
    }                                                     \
    COUNT_STEP();                                         \
    goto* at->op;
        B21_OPCODES(B21_RUN)
#undef B21_RUN
    end:
        return;
    } catch (const MachineStop& stop) {
        if (stop.reason != StopReason::StepLimit) POINTER = static_cast<int32_t>(at - first);
        throw;
    }
}

void halt(StopReason reason, int status) { throw MachineStop{reason, status, {}}; }

void fail(std::string message) {
    writeLine(message);
    throw MachineStop{StopReason::Error, 1, std::move(message)};
}

void setChunkRegister(uint8_t c) {
    CHUNK = c;
    CELLS = MEMOIRE.data() + CHUNK * CHUNK_SIZE;
}

void SETCHUNK(uint8_t a, uint8_t b) {
    GlobalMachine m;
    effect::SETCHUNK(m, a, b);
}

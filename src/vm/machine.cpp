#include "vm/machine.hpp"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>

#include "isa/facts.hpp"
#include "isa/idioms.hpp"
#include "vm/effects.hpp"
#include "vm/loader.hpp"

namespace {

// One instruction of the threaded program: where in run() it is carried
// out, its operands, and for a jump, where the run goes on when it jumps:
// after the first LABEL of its key, or, with none, after the jump itself.
// That place is kept as its distance in bytes from the first record, so that
// a jump costs one addition.
struct Threaded {
    const void* op;
    uint8_t arg1;
    uint8_t arg2;
    uint32_t target;
};

// Targets as byte distances limit the size of a program that can be run.
constexpr uint32_t MAX_RUNNABLE = (uint64_t{1} << 32) / sizeof(Threaded) - 1;
static_assert(MAX_RUNNABLE >= MOST_INSTRUCTIONS, "every program the loader takes can be run");

// The run loop's view of the machine while the instruction at `at` runs:
// the chunk's first cell is a local of the loop (CELLS is written only
// along with it, by SETCHUNK), the instruction's index is where its record
// stands, jumps have their target at hand, and the run goes on at `next`
// (a single instruction's view starts it null, meaning the record after its
// own, so that only the jumps make the loop choose).
struct Running {
    Machine& mach;
    uint8_t*& cells;
    const Threaded* const first;
    const Threaded* const at;
    const Threaded* next;

    uint8_t& cell(uint8_t x) { return cells[x]; }
    void setChunk(uint8_t c) {
        mach.setChunk(c);
        cells = mach.CELLS;
    }
    Machine& machine() { return mach; }
    int32_t here() const { return static_cast<int32_t>(at - first); }
    void jump(uint8_t) { next = reinterpret_cast<const Threaded*>(reinterpret_cast<const char*>(first) + at->target); }
    void resume(int32_t i) { next = first + i + 1; }
};

// The effect of the instruction `op`, chosen while compiling.
template <Opcode op, class M>
[[gnu::always_inline]] inline void perform(M& m, uint8_t a, uint8_t b) {
#define B21_PERFORM(code, name, shape, pointer, words) \
    if constexpr (op == OP_##name) effect::name(m, a, b);
    B21_OPCODES(B21_PERFORM)
#undef B21_PERFORM
}

// The idioms of isa/idioms.hpp that the run loop fuses: the record that
// starts one carries out the effects of its parts in their order, each part
// on its own operands, so that any of them may name the same cell.
//
// The parts from the idiom's tested part on usually work on the one cell
// that the last part tests or prints; when they do, that cell's operand is
// read once, which lets the compiler carry its value from one part to the
// next.
template <IdiomId id>
struct Fused {
    static constexpr const Idiom& idiom = idiomOf(id);
    static constexpr std::size_t length = idiom.length;
    static constexpr std::size_t tested = idiom.tested;
    static constexpr std::array<Opcode, length> opcodes = [] {
        std::array<Opcode, length> ops{};
        for (std::size_t i = 0; i < length; ++i) ops[i] = soleOpcode(idiom.parts[i]);
        return ops;
    }();

    // Carries out the parts from the record at `at` on; gives the record the
    // run goes on at. `shared`: the threading found sharesCell() true.
    template <bool shared>
    [[gnu::always_inline]] static const Threaded* perform(Machine& mach, uint8_t*& cells, const Threaded* first, const Threaded* at) {
        return performParts<shared>(mach, cells, first, at, std::make_index_sequence<length>{});
    }

    template <bool shared, std::size_t... i>
    [[gnu::always_inline]] static const Threaded* performParts(Machine& mach, uint8_t*& cells, const Threaded* first,
                                                                const Threaded* at, std::index_sequence<i...>) {
        const Threaded* next = at + length;
        const uint8_t cell = at[tested].arg1;
        (performPart<opcodes[i]>(mach, cells, first, at + i, shared && i >= tested ? cell : at[i].arg1, next), ...);
        return next;
    }

    template <Opcode op>
    [[gnu::always_inline]] static void performPart(Machine& mach, uint8_t*& cells, const Threaded* first,
                                                   const Threaded* part, uint8_t arg1, const Threaded*& next) {
        Running m{mach, cells, first, part, next};
        ::perform<op>(m, arg1, part->arg2);
        next = m.next;
#ifdef B21_COUNT_STEPS
        ++mach.STEPS;
#endif
    }
};

// run() has two places for each idiom it fuses, by its position in
// IDIOMS_OF<RUN_LOOP>: one for the record, one for its shared-cell variant.
#define B21_FUSED_SLOTS(F) F(0) F(1) F(2) F(3) F(4) F(5) F(6) F(7)
static_assert(IDIOMS_OF<RUN_LOOP>.size() == 8, "B21_FUSED_SLOTS names one slot for each idiom the run loop fuses");
#define B21_FUSED_ID(slot) IDIOMS_OF<RUN_LOOP>[slot]

// The slot of each idiom the run loop fuses.
constexpr std::array<uint8_t, IDIOM_COUNT> FUSED_SLOT = [] {
    std::array<uint8_t, IDIOM_COUNT> slot{};
    for (std::size_t s = 0; s < IDIOMS_OF<RUN_LOOP>.size(); ++s) {
        slot[static_cast<std::size_t>(IDIOMS_OF<RUN_LOOP>[s])] = static_cast<uint8_t>(s);
    }
    return slot;
}();

// Whether the parts of idiom d from its tested part on, at code, all have
// one first operand.
bool sharesCell(const Idiom& d, const Instruction* code) {
    for (std::size_t i = d.tested + 1u; i < d.length; ++i) {
        if (code[i].arg1 != code[d.tested].arg1) return false;
    }
    return true;
}

// The opcodes whose label key is their second operand (JUMP's).
constexpr uint32_t KEY_IN_ARG2 = [] {
    uint32_t set = 0;
    for (std::size_t op = 0; op < OPCODE_COUNT; ++op) {
        if (LABEL_KEY_OPERAND[op] == 1) set |= uint32_t{1} << op;
    }
    return set;
}();

// Binds each instruction of CODE to its place in run() (`places`, by
// opcode, or `fusedPlaces`, by fused slot and variant) and resolves its
// jump target.
[[gnu::noinline]] void thread(const Machine& m, Threaded* program, const void* const* places, const void* const* fusedPlaces) {
    // Where a jump to each key goes on, as a byte distance; 0 for a key that
    // no LABEL carries, whose jumps go on after themselves.
    std::array<uint32_t, 256> jumpTo;
    for (std::size_t k = 0; k < jumpTo.size(); ++k) {
        jumpTo[k] = m.LABELS[k] >= 0 ? (static_cast<uint32_t>(m.LABELS[k]) + 1) * sizeof(Threaded) : 0;
    }
    const Instruction* const code = m.CODE.data();
    const uint32_t length = m.LENCODE;
    // (a copy on the stack, which the loop reaches as it reaches jumpTo,
    // without a register of its own)
    const std::array<OpcodeSet, OPCODE_COUNT> followers = IDIOM_FOLLOWERS<RUN_LOOP>;
    Threaded* out = program;
    uint32_t after = sizeof(Threaded);  // the byte distance of the record after `in`
    for (const Instruction* in = code; in != code + length; ++in, ++out, after += sizeof(Threaded)) {
        const uint8_t op = in->opcode;
        const uint32_t label = jumpTo[(KEY_IN_ARG2 >> op & 1) != 0 ? in->arg2 : in->arg1];
        out->op = places[op];
        out->arg1 = in->arg1;
        out->arg2 = in->arg2;
        out->target = label != 0 ? label : after;
        if (const IdiomId id = idiomAt<RUN_LOOP>(in, code + length, followers); id != IdiomId::None) {
            out->op = fusedPlaces[2 * FUSED_SLOT[static_cast<std::size_t>(id)] + (sharesCell(idiomOf(id), in) ? 1 : 0)];
        }
    }
}

}  // namespace

#ifdef B21_COUNT_STEPS
#define STEP_LIMIT_REACHED()                            \
    if (STEPS == STEP_LIMIT) {                          \
        POINTER = static_cast<int32_t>(at - first) - 1; \
        halt(StopKind::StepLimit, 0);                   \
    }
#define COUNT_STEP() \
    ++STEPS;         \
    STEP_LIMIT_REACHED()
// A limit that falls inside a fused record: its parts run one by one.
#define FUSED_WITHIN_LIMIT(length) \
    if (STEP_LIMIT - STEPS < (length)) goto* PLACES[CODE[static_cast<std::size_t>(at - first)].opcode];
#else
#define STEP_LIMIT_REACHED()
#define COUNT_STEP()
#define FUSED_WITHIN_LIMIT(length)
#endif

// Threaded dispatch: each instruction is bound to the place in run() that
// carries it out, so that going on to the next one is a single indirect jump;
// the effects are inlined there. A last entry past the program ends the run.
// POINTER is not kept while the run goes on: an instruction's index is where
// its record stands, and jumps go straight to their target.
Stop Machine::run(uint32_t from) {
    const Threaded* first = nullptr;
    const Threaded* at = nullptr;
    bool inNative = false;  // a stop there names its own instruction
    try {
#define B21_PLACE(code, name, shape, pointer, words) &&op_##name,
        static const void* const PLACES[OPCODE_COUNT] = {B21_OPCODES(B21_PLACE)};
#undef B21_PLACE
        if (LENCODE > MAX_RUNNABLE) fail("Program too large");
        // (new without braces: the records are not zero-filled, every one is written)
        const std::unique_ptr<Threaded[]> program(new Threaded[LENCODE + std::size_t{1}]);
        // A record that starts an idiom carries it all out; the records of its
        // other parts stay as they are, for a run that comes back into them.
#define B21_FUSED_PLACE(slot) &&fused_##slot, &&fused_##slot##_shared,
        static const void* const FUSED_PLACES[] = {B21_FUSED_SLOTS(B21_FUSED_PLACE)};
#undef B21_FUSED_PLACE
        thread(*this, program.get(), PLACES, FUSED_PLACES);
        program[LENCODE] = {&&end, 0, 0, 0};
        // With native code, the place where each key's jumps go on first
        // offers the run to it; what was there is run when it declines.
        std::array<const void*, 256> offered{};
        if (native != nullptr) {
            for (std::size_t k = 0; k < offered.size(); ++k) {
                const int64_t target = int64_t{LABELS[k]} + 1;
                if (target <= 0 || target >= LENCODE) continue;
                offered[k] = program[target].op;
                program[target].op = &&native;
            }
        }
        first = program.get();
        at = first + from;
        uint8_t* cells = CELLS;
        goto* at->op;

    native: {
        const auto here = static_cast<uint32_t>(at - first);
        const void* const declined = offered[CODE[here - 1].arg1];  // the LABEL before it has the key
        inNative = true;
        const int64_t next = native->enter(*this, here);
        inNative = false;
        if (next == NATIVE_NEVER) program[here].op = declined;
        if (next < 0) goto* declined;
        at = first + next;
        cells = CELLS;
        goto* at->op;
    }

#define B21_RUN(code, name, shape, pointer, words)        \
    op_##name : {                                         \
        Running m{*this, cells, first, at, nullptr};      \
        perform<OP_##name>(m, at->arg1, at->arg2);        \
        at = m.next != nullptr ? m.next : at + 1;         \
    }                                                     \
    COUNT_STEP();                                         \
    goto* at->op;
        B21_OPCODES(B21_RUN)
#undef B21_RUN

#define B21_RUN_FUSED_AS(place, shared, slot)                                         \
    place : FUSED_WITHIN_LIMIT((Fused<B21_FUSED_ID(slot)>::length))                      \
    at = Fused<B21_FUSED_ID(slot)>::perform<shared>(*this, cells, first, at);            \
    STEP_LIMIT_REACHED();                                                             \
    goto* at->op;
#define B21_RUN_FUSED(slot)                          \
    B21_RUN_FUSED_AS(fused_##slot, false, slot)      \
    B21_RUN_FUSED_AS(fused_##slot##_shared, true, slot)
        B21_FUSED_SLOTS(B21_RUN_FUSED)
#undef B21_RUN_FUSED
#undef B21_RUN_FUSED_AS
    end:
        return Stop{StopKind::End, 0, {}, -1};
    } catch (Stop& stop) {
        if (stop.kind != StopKind::StepLimit && !inNative) POINTER = static_cast<int32_t>(at - first);
        stop.instruction = POINTER;
        return std::move(stop);
    }
}

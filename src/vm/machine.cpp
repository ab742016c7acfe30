#include "vm/machine.hpp"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>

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
#define B21_PERFORM(code, name, shape, pointer) \
    if constexpr (op == OP_##name) effect::name(m, a, b);
    B21_OPCODES(B21_PERFORM)
#undef B21_PERFORM
}

// The idioms that programs for this machine are made of, since it has no
// jump-if-non-zero and no compare-with-constant: a loop counter stepped and
// tested, a comparison and a JUMP on its result, a constant printed. Each is
// run as one record, which carries out the effects of its parts in their
// order, each part on its own operands, so that any of them may name the same
// cell. Only the last part may jump, and DIV and MOD, which can stop the run,
// take no part. Forms are tried in this order, so a longer one comes first.
//
// The parts from `tested` on usually work on the one cell that the last part
// tests or prints; when they do, that cell's operand is read once, which lets
// the compiler carry its value from one part to the next.
#define B21_FUSED(F)                                                    \
    F(DECR_SET_ADD_EQ_JUMP, 1, OP_DECR, OP_SET, OP_ADD, OP_EQ, OP_JUMP)  \
    F(DECR_SET_ADD_NOT_JUMP, 1, OP_DECR, OP_SET, OP_ADD, OP_NOT, OP_JUMP) \
    F(INCR_SET_EQ_JUMP, 1, OP_INCR, OP_SET, OP_EQ, OP_JUMP)             \
    F(SET_ADD_EQ_JUMP, 0, OP_SET, OP_ADD, OP_EQ, OP_JUMP)               \
    F(SET_ADD_NOT_JUMP, 0, OP_SET, OP_ADD, OP_NOT, OP_JUMP)             \
    F(SET_EQ_JUMP, 0, OP_SET, OP_EQ, OP_JUMP)                           \
    F(EQ_JUMP, 0, OP_EQ, OP_JUMP)                                       \
    F(SET_PRINT, 0, OP_SET, OP_PRINT)

template <std::size_t tested, Opcode... parts>
struct FusedParts {
    static constexpr std::size_t length = sizeof...(parts);
    static constexpr std::array<Opcode, length> opcodes{parts...};

    static constexpr bool welcome() {
        for (std::size_t i = 0; i < length; ++i) {
            const Opcode op = opcodes[i];
            const bool jumps = op == OP_GOTO || op == OP_JUMP || op == OP_CALL || op == OP_RETURN;
            if (op == OP_DIV || op == OP_MOD || op == OP_LABEL || (jumps && i + 1 < length)) return false;
        }
        return length >= 2 && tested < length;
    }
    static_assert(welcome(), "a fused record has two parts or more, no LABEL, DIV or MOD, and jumps last if at all");

    // Whether the parts from `tested` on, at code, all have one first operand.
    static bool sharesCell(const Instruction* code) {
        for (std::size_t i = tested + 1; i < length; ++i) {
            if (code[i].arg1 != code[tested].arg1) return false;
        }
        return true;
    }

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

struct FusedForm {
    const Opcode* parts;
    std::size_t length;
    bool (*sharesCell)(const Instruction* code);
};

#define B21_FORM(name, tested, ...)                                                   \
    FusedForm{FusedParts<tested, __VA_ARGS__>::opcodes.data(), FusedParts<tested, __VA_ARGS__>::length, \
              FusedParts<tested, __VA_ARGS__>::sharesCell},
constexpr std::array FUSED_FORMS = {B21_FUSED(B21_FORM)};
#undef B21_FORM

// For each opcode, the opcodes that follow it in the first two parts of some
// form: most instructions are passed over after one look.
constexpr std::array<uint32_t, OPCODE_COUNT> FOLLOWERS = [] {
    std::array<uint32_t, OPCODE_COUNT> set{};
    for (const FusedForm& form : FUSED_FORMS) set[form.parts[0]] |= uint32_t{1} << form.parts[1];
    return set;
}();

// The fused record that starts at code[0]: 2 f for form f, 2 f + 1 for its
// shared-cell variant, or -1. `left` counts the instructions from code[0] to
// the end of the program.
int fusedFormAt(const Instruction* code, std::size_t left) {
    for (std::size_t f = 0; f < FUSED_FORMS.size(); ++f) {
        const FusedForm& form = FUSED_FORMS[f];
        if (form.length > left) continue;
        std::size_t j = 0;
        while (j < form.length && code[j].opcode == form.parts[j]) ++j;
        if (j == form.length) return static_cast<int>(2 * f + (form.sharesCell(code) ? 1 : 0));
    }
    return -1;
}

// The opcodes whose label key is their second operand (JUMP's).
constexpr uint32_t KEY_IN_ARG2 = [] {
    uint32_t set = 0;
    for (std::size_t op = 0; op < OPCODE_COUNT; ++op) {
        if (OPCODES[op].operands == Operands::AK) set |= uint32_t{1} << op;
    }
    return set;
}();

// Binds each instruction of CODE to its place in run() (`places`, by
// opcode, or `fusedPlaces`, by fused record) and resolves its jump target.
[[gnu::noinline]] void thread(const Machine& m, Threaded* program, const void* const* places, const void* const* fusedPlaces) {
    // Where a jump to each key goes on, as a byte distance; 0 for a key that
    // no LABEL carries, whose jumps go on after themselves.
    std::array<uint32_t, 256> jumpTo;
    for (std::size_t k = 0; k < jumpTo.size(); ++k) {
        jumpTo[k] = m.LABELS[k] >= 0 ? (static_cast<uint32_t>(m.LABELS[k]) + 1) * sizeof(Threaded) : 0;
    }
    const Instruction* const code = m.CODE.data();
    const uint32_t length = m.LENCODE;
    Threaded* out = program;
    uint32_t after = sizeof(Threaded);  // the byte distance of the record after `in`
    for (const Instruction* in = code; in != code + length; ++in, ++out, after += sizeof(Threaded)) {
        const uint8_t op = in->opcode;
        const uint32_t label = jumpTo[(KEY_IN_ARG2 >> op & 1) != 0 ? in->arg2 : in->arg1];
        out->op = places[op];
        out->arg1 = in->arg1;
        out->arg2 = in->arg2;
        out->target = label != 0 ? label : after;
        if (in + 1 != code + length && (FOLLOWERS[op] >> in[1].opcode & 1) != 0) {
            const std::size_t left = length - static_cast<std::size_t>(in - code);
            if (const int form = fusedFormAt(in, left); form >= 0) out->op = fusedPlaces[form];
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
#define B21_PLACE(code, name, shape, pointer) &&op_##name,
        static const void* const PLACES[OPCODE_COUNT] = {B21_OPCODES(B21_PLACE)};
#undef B21_PLACE
        if (LENCODE > MAX_RUNNABLE) fail("Program too large");
        // (new without braces: the records are not zero-filled, every one is written)
        const std::unique_ptr<Threaded[]> program(new Threaded[LENCODE + std::size_t{1}]);
        // A record that starts an idiom carries it all out; the records of its
        // other parts stay as they are, for a run that comes back into them.
#define B21_FUSED_PLACE(name, ...) &&fused_##name, &&fused_##name##_shared,
        static const void* const FUSED_PLACES[] = {B21_FUSED(B21_FUSED_PLACE)};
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

#define B21_RUN(code, name, shape, pointer)               \
    op_##name : {                                         \
        Running m{*this, cells, first, at, nullptr};      \
        perform<OP_##name>(m, at->arg1, at->arg2);        \
        at = m.next != nullptr ? m.next : at + 1;         \
    }                                                     \
    COUNT_STEP();                                         \
    goto* at->op;
        B21_OPCODES(B21_RUN)
#undef B21_RUN

#define B21_RUN_FUSED_AS(place, shared, tested, ...)                              \
    place : FUSED_WITHIN_LIMIT((FusedParts<tested, __VA_ARGS__>::length))          \
    at = FusedParts<tested, __VA_ARGS__>::perform<shared>(*this, cells, first, at); \
    STEP_LIMIT_REACHED();                                                         \
    goto* at->op;
#define B21_RUN_FUSED(name, ...)                            \
    B21_RUN_FUSED_AS(fused_##name, false, __VA_ARGS__)      \
    B21_RUN_FUSED_AS(fused_##name##_shared, true, __VA_ARGS__)
        B21_FUSED(B21_RUN_FUSED)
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

// The idioms that programs for this machine are made of, since it has no
// jump-if-non-zero and no compare-with-constant: a loop counter stepped and
// tested, a comparison and a JUMP on its result, a cell copied by SET 0 and
// ADD, a constant printed. They are described here once, as data: each
// idiom's parts, the relations between their operands that make it, and
// which of the two ways of running a program carries it out as one: the run
// loop (one record that takes the effects of all its parts) or native code
// (lowered as one piece of machine code). Both find them with idiomAt().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>

#include "isa/facts.hpp"
#include "isa/opcodes.hpp"

// A set of opcodes, one bit each.
using OpcodeSet = uint32_t;
constexpr OpcodeSet setOf(Opcode op) { return OpcodeSet{1} << op; }
constexpr bool inSet(OpcodeSet set, uint8_t opcode) { return (set >> opcode & 1) != 0; }

// The comparisons, GT to NOTEQ, as the facts tell them.
inline constexpr OpcodeSet COMPARISONS = [] {
    OpcodeSet set = 0;
    for (std::size_t op = 0; op < OPCODE_COUNT; ++op) {
        if (isComparison(static_cast<int>(op))) set |= OpcodeSet{1} << op;
    }
    return set;
}();

// One of an instruction's two operands.
enum class Operand : uint8_t { First, Second };
constexpr uint8_t operandOf(const Instruction& in, Operand which) { return which == Operand::First ? in.arg1 : in.arg2; }

// What an idiom asks of its operands: that an operand of one part is the
// same as (Same) or differs from (Differs) an operand of another (or of the
// same) part, or that it holds a given value (Holds).
struct OperandRelation {
    enum class Kind : uint8_t { Same, Differs, Holds };
    Kind kind;
    uint8_t part;
    Operand operand;
    uint8_t otherPart;     // Same, Differs
    Operand otherOperand;  // Same, Differs
    uint8_t value;         // Holds
};
constexpr OperandRelation sameAs(uint8_t part, Operand operand, uint8_t otherPart, Operand otherOperand) {
    return {OperandRelation::Kind::Same, part, operand, otherPart, otherOperand, 0};
}
constexpr OperandRelation differsFrom(uint8_t part, Operand operand, uint8_t otherPart, Operand otherOperand) {
    return {OperandRelation::Kind::Differs, part, operand, otherPart, otherOperand, 0};
}
constexpr OperandRelation holdsValue(uint8_t part, Operand operand, uint8_t value) {
    return {OperandRelation::Kind::Holds, part, operand, 0, Operand::First, value};
}

// Who carries an idiom out as one, as bits.
enum IdiomUser : uint8_t {
    RUN_LOOP = 1,  // the run loop: one record carries out the effects of every part, in order
    NATIVE = 2,    // native code, in Fast code: one piece of machine code
};

enum class IdiomId : uint8_t {
    DecrSetAddEqJump,
    DecrSetAddNotJump,
    IncrSetEqJump,
    SetAddEqJump,
    SetAddNotJump,
    SetEqJump,
    EqJump,
    SetPrint,
    CopyCompareJump,
    Copy,
    CompareJump,
    None,  // no idiom starts here
};

constexpr std::size_t MOST_PARTS = 5;
constexpr std::size_t MOST_RELATIONS = 6;

struct Idiom {
    IdiomId id;
    std::string_view name;
    uint8_t users;  // IdiomUser bits
    // The part whose cell the last part tests or prints: the parts from it
    // on usually all work on that one cell (the run loop then reads its
    // operand once). Only the run loop asks.
    uint8_t tested;
    uint8_t length;
    std::array<OpcodeSet, MOST_PARTS> parts;  // the opcodes each part may be
    uint8_t relationCount;
    std::array<OperandRelation, MOST_RELATIONS> relations;  // all must hold
};

constexpr Idiom idiom(IdiomId id, std::string_view name, uint8_t users, uint8_t tested,
                      std::initializer_list<OpcodeSet> parts, std::initializer_list<OperandRelation> relations = {}) {
    Idiom made{id, name, users, tested, 0, {}, 0, {}};
    for (const OpcodeSet part : parts) made.parts[made.length++] = part;
    for (const OperandRelation& r : relations) made.relations[made.relationCount++] = r;
    return made;
}

// The idioms, each user's tried in this order (so a longer one comes first).
// In the run loop, each part takes effect on its own operands, so that an
// idiom needs no relation between them; native code, which works out one
// result for the whole, needs the relations that give it its meaning.
inline constexpr std::array IDIOMS = [] {
    constexpr Operand a = Operand::First, b = Operand::Second;
    const OpcodeSet set = setOf(OP_SET), add = setOf(OP_ADD), eq = setOf(OP_EQ), notOp = setOf(OP_NOT);
    const OpcodeSet jump = setOf(OP_JUMP);
    return std::array{
        // A loop counter stepped and tested: DECR n; SET t, 0; ADD t, n; EQ t, y (or NOT t); JUMP t, k.
        idiom(IdiomId::DecrSetAddEqJump, "DECR SET ADD EQ JUMP", RUN_LOOP, 1, {setOf(OP_DECR), set, add, eq, jump}),
        idiom(IdiomId::DecrSetAddNotJump, "DECR SET ADD NOT JUMP", RUN_LOOP, 1, {setOf(OP_DECR), set, add, notOp, jump}),
        idiom(IdiomId::IncrSetEqJump, "INCR SET EQ JUMP", RUN_LOOP, 1, {setOf(OP_INCR), set, eq, jump}),
        // A cell tested without losing it: SET t, 0; ADD t, x; EQ t, y (or NOT t); JUMP t, k.
        idiom(IdiomId::SetAddEqJump, "SET ADD EQ JUMP", RUN_LOOP, 0, {set, add, eq, jump}),
        idiom(IdiomId::SetAddNotJump, "SET ADD NOT JUMP", RUN_LOOP, 0, {set, add, notOp, jump}),
        idiom(IdiomId::SetEqJump, "SET EQ JUMP", RUN_LOOP, 0, {set, eq, jump}),
        idiom(IdiomId::EqJump, "EQ JUMP", RUN_LOOP, 0, {eq, jump}),
        // A constant printed.
        idiom(IdiomId::SetPrint, "SET PRINT", RUN_LOOP, 0, {set, setOf(OP_PRINT)}),
        // SET t, 0; ADD t, x (x not t); a comparison of t with y (y not t);
        // JUMP t, k: x compared with y, the jump taken on the result.
        idiom(IdiomId::CopyCompareJump, "copy, compare and jump", NATIVE, 0, {set, add, COMPARISONS, jump},
              {holdsValue(0, b, 0), sameAs(1, a, 0, a), differsFrom(1, b, 0, a), sameAs(2, a, 0, a),
               differsFrom(2, b, 0, a), sameAs(3, a, 0, a)}),
        // SET t, 0; ADD t, x (x not t): t := x.
        idiom(IdiomId::Copy, "copy", NATIVE, 0, {set, add},
              {holdsValue(0, b, 0), sameAs(1, a, 0, a), differsFrom(1, b, 0, a)}),
        // A comparison or NOT of cell a, then JUMP a, k: the jump taken on the result.
        idiom(IdiomId::CompareJump, "compare and jump", NATIVE, 0, {COMPARISONS | notOp, jump}, {sameAs(1, a, 0, a)}),
    };
}();
constexpr std::size_t IDIOM_COUNT = IDIOMS.size();

constexpr const Idiom& idiomOf(IdiomId id) { return IDIOMS[static_cast<std::size_t>(id)]; }

// The opcode of a part that may be one opcode only.
constexpr Opcode soleOpcode(OpcodeSet part) {
    uint8_t op = 0;
    while ((part >> op) > 1) ++op;
    return static_cast<Opcode>(op);
}

// What every idiom must be: it is carried out as one, so only its last part
// may jump, no part can stop the run (which would leave it half done), and
// no part is a LABEL (a place jumps reach). Each is at its place in IDIOMS,
// each user's come longest first, and the run loop's have parts of one
// opcode each (its records are compiled for them).
constexpr bool idiomsWellMade() {
    std::array<std::size_t, 4> shortest{MOST_PARTS, MOST_PARTS, MOST_PARTS, MOST_PARTS};
    for (std::size_t n = 0; n < IDIOM_COUNT; ++n) {
        const Idiom& d = IDIOMS[n];
        if (static_cast<std::size_t>(d.id) != n || d.length < 2 || d.tested >= d.length || d.users == 0) return false;
        for (std::size_t p = 0; p < d.length; ++p) {
            if (d.parts[p] == 0) return false;
            for (std::size_t op = 0; op < OPCODE_COUNT; ++op) {
                if (!inSet(d.parts[p], static_cast<uint8_t>(op))) continue;
                const int code = static_cast<int>(op);
                if (op == OP_LABEL || (canStop(code) && !jumps(code)) || (jumps(code) && p + 1 < d.length)) return false;
            }
            if ((d.users & RUN_LOOP) != 0 && d.parts[p] != setOf(soleOpcode(d.parts[p]))) return false;
        }
        for (std::size_t r = 0; r < d.relationCount; ++r) {
            if (d.relations[r].part >= d.length || d.relations[r].otherPart >= d.length) return false;
        }
        for (uint8_t user = RUN_LOOP; user <= NATIVE; user = static_cast<uint8_t>(user << 1)) {
            if ((d.users & user) == 0) continue;
            if (d.length > shortest[user]) return false;
            shortest[user] = d.length;
        }
    }
    return true;
}
static_assert(idiomsWellMade(), "an idiom has two parts or more, no LABEL and no part that can stop the run, jumps last "
                                "if at all, and comes after the longer ones of its users");

// How many idioms `user` carries out, and which, in the order they are tried.
constexpr std::size_t idiomCount(IdiomUser user) {
    std::size_t n = 0;
    for (const Idiom& d : IDIOMS) n += (d.users & user) != 0;
    return n;
}
template <IdiomUser user>
inline constexpr std::array<IdiomId, idiomCount(user)> IDIOMS_OF = [] {
    std::array<IdiomId, idiomCount(user)> ids{};
    std::size_t n = 0;
    for (const Idiom& d : IDIOMS) {
        if ((d.users & user) != 0) ids[n++] = d.id;
    }
    return ids;
}();

// For each opcode, the opcodes that follow it in the first two parts of some
// idiom of `user`: most instructions are passed over after one look.
template <IdiomUser user>
inline constexpr std::array<OpcodeSet, OPCODE_COUNT> IDIOM_FOLLOWERS = [] {
    std::array<OpcodeSet, OPCODE_COUNT> followers{};
    for (const IdiomId id : IDIOMS_OF<user>) {
        const Idiom& d = idiomOf(id);
        for (std::size_t op = 0; op < OPCODE_COUNT; ++op) {
            if (inSet(d.parts[0], static_cast<uint8_t>(op))) followers[op] |= d.parts[1];
        }
    }
    return followers;
}();

// Whether relation r holds between the instructions from `at` on.
constexpr bool holdsAt(const OperandRelation& r, const Instruction* at) {
    const uint8_t x = operandOf(at[r.part], r.operand);
    switch (r.kind) {
        case OperandRelation::Kind::Same: return x == operandOf(at[r.otherPart], r.otherOperand);
        case OperandRelation::Kind::Differs: return x != operandOf(at[r.otherPart], r.otherOperand);
        case OperandRelation::Kind::Holds: break;
    }
    return x == r.value;
}

// Whether the instructions from `at` on, `left` of them, make the idiom
// `id`, its parts and relations known while compiling.
template <IdiomId id>
[[gnu::always_inline]] inline bool makesIdiom(const Instruction* at, std::size_t left) {
    return idiomOf(id).length <= left && [&]<std::size_t... p>(std::index_sequence<p...>) {
        return (inSet(idiomOf(id).parts[p], at[p].opcode) && ...);
    }(std::make_index_sequence<idiomOf(id).length>{}) && [&]<std::size_t... n>(std::index_sequence<n...>) {
        return (holdsAt(idiomOf(id).relations[n], at) && ...);
    }(std::make_index_sequence<idiomOf(id).relationCount>{});
}

// The matcher, which the run loop's threading and native code's lowering
// both call: the first idiom of `user`, in the table's order, that the
// instructions from `at` on make (`end` is the end of the program), or
// IdiomId::None. Every opcode from `at` on must name an operation. The first
// two opcodes are looked at inline, against `followers` (IDIOM_FOLLOWERS<user>,
// or a copy of it that a loop over a whole program keeps at hand); the rest
// only when they may start an idiom.
template <IdiomUser user>
[[gnu::noinline]] IdiomId idiomAfterFirstTwo(const Instruction* at, const Instruction* end) {
    const auto left = static_cast<std::size_t>(end - at);
    return [&]<std::size_t... n>(std::index_sequence<n...>) {
        IdiomId found = IdiomId::None;
        (void)((makesIdiom<IDIOMS_OF<user>[n]>(at, left) && (found = IDIOMS_OF<user>[n], true)) || ...);
        return found;
    }(std::make_index_sequence<IDIOMS_OF<user>.size()>{});
}
template <IdiomUser user>
[[gnu::always_inline]] inline IdiomId idiomAt(const Instruction* at, const Instruction* end,
                                              const std::array<OpcodeSet, OPCODE_COUNT>& followers = IDIOM_FOLLOWERS<user>) {
    if (at + 1 >= end || !inSet(followers[at[0].opcode], at[1].opcode)) return IdiomId::None;
    return idiomAfterFirstTwo<user>(at, end);
}
// The same at code[at].
template <IdiomUser user>
[[gnu::always_inline]] inline IdiomId idiomAt(std::span<const Instruction> code, std::size_t at) {
    return idiomAt<user>(code.data() + at, code.data() + code.size());
}

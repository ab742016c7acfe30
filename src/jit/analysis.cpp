#include "jit/analysis.hpp"

namespace jit {

// Every instruction is looked at here, and most programs are mostly not
// jumps: the operand that names a key is picked without a branch.
constexpr std::array<uint8_t, OPCODE_COUNT> IS_CALL = [] {
    std::array<uint8_t, OPCODE_COUNT> is{};
    is[OP_CALL] = 1;
    return is;
}();

// (Kept apart from its caller, so that its loop has the registers to itself.)
[[gnu::noinline]] JumpTargets findJumpTargets(std::span<const Instruction> code, const LabelIndex& labels) {
    static_assert(sizeof(Instruction) == 3 && offsetof(Instruction, arg1) == 1 && offsetof(Instruction, arg2) == 2);
    // A loop's head is where a GOTO or JUMP after it goes back to.
    std::array<uint8_t, 256> named{};
    std::array<uint32_t, 256> lastJump{};
    std::size_t calls = 0;
    const auto* const bytes = reinterpret_cast<const uint8_t*>(code.data());
    for (std::size_t at = 0, i = 0, end = code.size() * sizeof(Instruction); at < end; at += sizeof(Instruction), ++i) {
        const uint8_t which = KEY_OPERAND[bytes[at]];
        named[bytes[at + which]] |= which;
        const uint8_t back = LOOP_OPERAND[bytes[at]];
        uint32_t& last = lastJump[bytes[at + back]];
        last = back != 0 ? static_cast<uint32_t>(i) : last;
        calls += IS_CALL[bytes[at]];  // (no call out here: it would cost the loop its registers)
    }
    JumpTargets t;
    if (calls > 0) {
        t.calls.reserve(calls);
        for (std::size_t i = 0; i < code.size(); ++i) {
            if (code[i].opcode == OP_CALL) t.calls.push_back(static_cast<uint32_t>(i));
        }
    }
    for (int k = 0; k < 256; ++k) {
        t.jumpedTo[k] = named[k] != 0 && labels[k] >= 0;
        t.loopHead[k] = t.jumpedTo[k] && lastJump[k] > static_cast<uint32_t>(labels[k]);
    }
    return t;
}

Cells overwrittenAfter(std::span<const Instruction> code, uint32_t at) {
    Cells dead, decided;
    const std::size_t length = code.size();
    for (uint32_t j = at + 1; j < length && j <= at + OVERWRITE_LOOK_AHEAD; ++j) {
        const Instruction in = code[j];
        switch (in.opcode) {
            case OP_ADD: case OP_SUB: case OP_MUL: case OP_XOR: case OP_AND: case OP_OR:
            case OP_GT: case OP_LT: case OP_GTE: case OP_LTE: case OP_EQ: case OP_NOTEQ:
                decided.set(in.arg1);
                decided.set(in.arg2);
                break;
            case OP_NOT: case OP_INCR: case OP_DECR:
                decided.set(in.arg1);
                break;
            case OP_SET:
                if (!decided.test(in.arg1)) dead.set(in.arg1);
                decided.set(in.arg1);
                break;
            case OP_LABEL:
                break;
            default:
                return dead;
        }
    }
    return dead;
}

std::array<Cells, 256> overwrittenAtTargets(std::span<const Instruction> code, const LabelIndex& labels,
                                            const JumpTargets& targets) {
    std::array<Cells, 256> dead{};
    for (int k = 0; k < 256; ++k) {
        if (targets.jumpedTo[k]) dead[k] = overwrittenAfter(code, static_cast<uint32_t>(labels[k]));
    }
    return dead;
}

std::vector<uint8_t> readAfter(std::span<const Instruction> code, const LabelIndex& labels, const JumpTargets& targets,
                               uint32_t at, Cells seen, std::size_t most) {
    std::vector<uint8_t> cells;
    auto read = [&](uint8_t x) {
        if (!seen.test(x) && cells.size() < most) cells.push_back(x);
        seen.set(x);
    };
    const std::size_t length = code.size();
    for (uint32_t j = at + 1; j < length && j <= at + READ_LOOK_AHEAD; ++j) {
        const Instruction in = code[j];
        switch (in.opcode) {
            case OP_ADD: case OP_SUB: case OP_MUL: case OP_XOR: case OP_AND: case OP_OR: case OP_GT: case OP_LT:
            case OP_GTE: case OP_LTE: case OP_EQ: case OP_NOTEQ: case OP_COP: case OP_DIV: case OP_MOD:
                read(in.arg1);
                read(in.arg2);
                break;
            case OP_NOT: case OP_INCR: case OP_DECR: case OP_PRINT: case OP_PRINTNUM: case OP_PUSH: case OP_JUMP:
                read(in.arg1);
                break;
            case OP_SET: case OP_POP:
                seen.set(in.arg1);
                break;
            case OP_LABEL:
                if (targets.isTarget(code, labels, j)) return cells;
                break;
            default:
                return cells;
        }
    }
    return cells;
}

}  // namespace jit

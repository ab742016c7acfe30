#include "jit/analysis.hpp"

#include <algorithm>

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

namespace {

// Whether readAfter() looks past an operation: one that leaves the chunk
// and the cells it does not name as they were, reads no line and draws
// nothing, and goes on to the next instruction (or, a JUMP, perhaps to a
// place of its own).
constexpr bool readPast(int opcode) {
    const OpcodeFacts& f = factsOf(opcode);
    return (f.jump == JumpKind::None || f.jump == JumpKind::IfZero) && f.console != ConsoleUse::ReadsLine && !f.setsChunk &&
           !drawsRandom(opcode) && f.writes != CellsWritten::CellsFromA;
}

}  // namespace

Cells overwrittenAfter(std::span<const Instruction> code, uint32_t at, const LabelIndex* labels) {
    Cells dead, decided;
    const std::size_t length = code.size();
    for (uint32_t j = at + 1, seen = 0; j < length && seen < OVERWRITE_LOOK_AHEAD; ++j, ++seen) {
        const Instruction in = code[j];
        if (in.opcode == OP_GOTO && labels != nullptr && (*labels)[in.arg1] >= 0) {
            j = static_cast<uint32_t>((*labels)[in.arg1]);  // on after its LABEL
            continue;
        }
        if (!onlyOnItsCells(in.opcode)) return dead;
        if (readsOperand(in.opcode, 1)) decided.set(in.arg2);
        if (readsOperand(in.opcode, 0)) {
            decided.set(in.arg1);
        } else if (overwritesCellA(in.opcode)) {
            if (!decided.test(in.arg1)) dead.set(in.arg1);
            decided.set(in.arg1);
        }
    }
    return dead;
}

std::array<Cells, 256> overwrittenAtTargets(std::span<const Instruction> code, const LabelIndex& labels,
                                            const JumpTargets& targets) {
    std::array<Cells, 256> dead{};
    for (int k = 0; k < 256; ++k) {
        if (targets.jumpedTo[k]) dead[k] = overwrittenAfter(code, static_cast<uint32_t>(labels[k]), &labels);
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
        if (in.opcode == OP_LABEL && targets.isTarget(code, labels, j)) return cells;
        // JUMP x, k; GOTO out; LABEL k: an IF that leaves the loop, which
        // goes on after that LABEL.
        if (in.opcode == OP_GOTO && j > at + 1 && j + 1 < length && code[j - 1].opcode == OP_JUMP &&
            code[j + 1].opcode == OP_LABEL && code[j + 1].arg1 == code[j - 1].arg2 && targets.isTarget(code, labels, j + 1)) {
            ++j;
            continue;
        }
        if (!readPast(in.opcode)) return cells;
        if (readsOperand(in.opcode, 0)) read(in.arg1);
        if (readsOperand(in.opcode, 1)) read(in.arg2);
        if (overwritesCellA(in.opcode)) seen.set(in.arg1);
    }
    return cells;
}

Cells writtenInLoop(std::span<const Instruction> code, uint32_t at) {
    const uint8_t key = code[at].arg1;
    Cells written, upToJumpBack;
    bool back = false;
    const std::size_t end = std::min<std::size_t>(code.size(), std::size_t{at} + 1 + LOOP_LOOK_AHEAD);
    for (std::size_t j = at + 1; j < end; ++j) {
        const Instruction in = code[j];
        const CellsWritten writes = factsOf(in.opcode).writes;
        if (writes == CellsWritten::CellsFromA) written.set();
        if (writes == CellsWritten::CellA) written.set(in.arg1);
        const uint8_t which = LOOP_OPERAND[in.opcode];
        if (which != 0 && (which == 1 ? in.arg1 : in.arg2) == key) {
            back = true;
            upToJumpBack = written;
        }
    }
    if (!back) upToJumpBack.set();
    return upToJumpBack;
}

std::array<int, 256> onlyJumpTests(std::span<const Instruction> code) {
    constexpr int UNSEEN = -2, OTHER = -1;
    std::array<int, 256> cell;
    cell.fill(UNSEEN);
    for (const Instruction in : code) {
        const uint8_t which = KEY_OPERAND[in.opcode];
        if (which == 0) continue;
        int& c = cell[which == 1 ? in.arg1 : in.arg2];
        c = c == UNSEEN && in.opcode == OP_JUMP ? in.arg1 : OTHER;
    }
    for (int& c : cell) c = c == UNSEEN ? OTHER : c;
    return cell;
}

}  // namespace jit

// What native code needs to know about a program before it compiles any of
// it, worked out from the decoded instructions and the index of LABELs
// alone: pure functions, so that each can be tested on a small program.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "isa/facts.hpp"
#include "isa/opcodes.hpp"

namespace jit {

// A set of cells of the current chunk.
using Cells = std::bitset<256>;

// Where the first LABEL of each key is, or -1 (the machine's LABELS).
using LabelIndex = std::array<int32_t, 256>;

// Which operand of each instruction names the key of the LABEL it jumps to:
// 1 for a, 2 for b, 0 for none. Jumps are the instructions with a key among
// their operands that move the instruction pointer (a LABEL only has one).
// An instruction's bytes are its opcode, a and b, in that order, so this is
// also which byte holds the key (the opcode when none).
inline constexpr std::array<uint8_t, OPCODE_COUNT> KEY_OPERAND = [] {
    std::array<uint8_t, OPCODE_COUNT> which{};
    for (std::size_t op = 0; op < OPCODE_COUNT; ++op) {
        which[op] = jumpsToLabel(static_cast<int>(op)) ? static_cast<uint8_t>(labelKeyOperand(static_cast<int>(op)) + 1) : 0;
    }
    return which;
}();
// The same for the jumps that may go back to a loop's head: all but CALL.
inline constexpr std::array<uint8_t, OPCODE_COUNT> LOOP_OPERAND = [] {
    std::array<uint8_t, OPCODE_COUNT> which = KEY_OPERAND;
    for (std::size_t op = 0; op < OPCODE_COUNT; ++op) {
        if (factsOf(static_cast<int>(op)).jump == JumpKind::Call) which[op] = 0;
    }
    return which;
}();

// The LABELs that jumps reach: only the first LABEL of a key that some GOTO,
// JUMP or CALL names is a jump target; the others do nothing at all.
struct JumpTargets {
    std::array<bool, 256> jumpedTo{};  // keys with a LABEL and a jump to it
    std::array<bool, 256> loopHead{};  // and a GOTO or JUMP after that LABEL
    std::vector<uint32_t> calls;       // the index of every CALL, in order

    // Whether the instruction at i is the LABEL that the jumps to its key reach.
    bool isTarget(std::span<const Instruction> code, const LabelIndex& labels, uint32_t i) const {
        const uint8_t key = code[i].arg1;
        return jumpedTo[key] && labels[key] == static_cast<int32_t>(i);
    }
};
JumpTargets findJumpTargets(std::span<const Instruction> code, const LabelIndex& labels);

// The cells that the code after index `at` overwrites before anything reads
// them or anything else can see them: a jump there need not store them.
// Only the straight stretch up to the first instruction that reads memory as
// a whole, leaves, changes the chunk or may stop is looked at, and at most
// OVERWRITE_LOOK_AHEAD instructions of it. With `labels`, a GOTO to a key
// that has a LABEL is followed to the code after that LABEL.
constexpr uint32_t OVERWRITE_LOOK_AHEAD = 64;
Cells overwrittenAfter(std::span<const Instruction> code, uint32_t at, const LabelIndex* labels = nullptr);

// The same after each jump target's LABEL (none for the other keys),
// following GOTOs.
std::array<Cells, 256> overwrittenAtTargets(std::span<const Instruction> code, const LabelIndex& labels,
                                            const JumpTargets& targets);

// The cells that the straight code after the LABEL at `at` reads, in the
// order it first reads them, leaving out those in `seen` and those it
// overwrites first; at most `most` of them, and up to the next jump target,
// the first instruction that may leave or call out, or READ_LOOK_AHEAD
// instructions. An IF that leaves the loop (JUMP x, k; GOTO out; LABEL k)
// does not end it: the loop goes on after that LABEL.
constexpr uint32_t READ_LOOK_AHEAD = 48;
std::vector<uint8_t> readAfter(std::span<const Instruction> code, const LabelIndex& labels, const JumpTargets& targets,
                               uint32_t at, Cells seen, std::size_t most);

// The cells that the code of the loop whose head is the LABEL at `at`
// writes as cell a (up to the last GOTO or JUMP back to it, within
// LOOP_LOOK_AHEAD instructions); every cell when it reaches no jump back, or
// writes cells from an operand on. A COP's write is not counted: it writes
// memory, and any register that holds the cell too.
constexpr uint32_t LOOP_LOOK_AHEAD = 512;
Cells writtenInLoop(std::span<const Instruction> code, uint32_t at);

// For each key named by one jump alone, a JUMP: the cell it tests, which
// holds 0 after the key's LABEL on every way in but falling through. -1 for
// the other keys.
std::array<int, 256> onlyJumpTests(std::span<const Instruction> code);

// Whether an operation only works on the cells its operands name: it goes
// on to the next instruction, touches no stack, console, chunk or draw (an
// operation that does is handed to its handler, which sees memory), writes
// no cell but cell a, and cannot stop the run.
constexpr bool onlyOnItsCells(int opcode) {
    const OpcodeFacts& f = factsOf(opcode);
    return f.jump == JumpKind::None && !touchesStack(opcode) && f.console == ConsoleUse::None && f.mishaps == NO_MISHAP &&
           !f.setsChunk && !drawsRandom(opcode) && (f.writes == CellsWritten::Nothing || f.writes == CellsWritten::CellA);
}

}  // namespace jit

/*
 * Turns a decoded instruction into listing text, writing cells and label keys by name where a
 * SymbolNames gives one.
 */
#include "isa/format.hpp"

#include <array>

#include "isa/facts.hpp"

namespace {

std::string operand(int value, OperandKind kind, const SymbolNames* names) {
    if (names != nullptr) {
        if (kind == OperandKind::Cell && !names->cells[value].empty()) return names->cells[value];
        if (kind == OperandKind::LabelKey && !names->labels[value].empty()) return "@" + names->labels[value];
    }
    return std::to_string(value);
}

}  // namespace

std::string instructionText(const Instruction& in, const SymbolNames* names) {
    const OpcodeInfo& info = OPCODES[in.opcode];
    int count = operandCount(info.operands);
    // A non-zero operand the shape leaves unused is still written so the text reassembles to the
    // same digits: RETURN with arg1 3 gives "RETURN 3", and a non-zero arg2 forces both operands.
    if (in.arg2 != 0) count = 2;
    else if (in.arg1 != 0 && count == 0) count = 1;
    const std::array<OperandKind, 2>& kind = OPCODE_FACTS[in.opcode].operands;
    std::string text(info.name);
    if (count >= 1) text += " " + operand(in.arg1, kind[0], names);
    if (count == 2) text += ", " + operand(in.arg2, kind[1], names);
    return text;
}

std::string counted(std::size_t count, const std::string& noun) {
    // Only exactly 1 is singular, so 0 gives "0 instructions".
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

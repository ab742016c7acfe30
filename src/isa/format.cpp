#include "isa/format.hpp"

#include <array>

namespace {

enum class Role { Cell, Label, Number };

// What each operand of an operation of this shape stands for.
std::array<Role, 2> roles(Operands shape) {
    switch (shape) {
        case Operands::AB: return {Role::Cell, Role::Cell};
        case Operands::AV:
        case Operands::AN: return {Role::Cell, Role::Number};
        case Operands::A: return {Role::Cell, Role::Number};
        case Operands::K: return {Role::Label, Role::Number};
        case Operands::AK: return {Role::Cell, Role::Label};
        case Operands::None: break;
    }
    return {Role::Number, Role::Number};
}

std::string operand(int value, Role role, const SymbolNames* names) {
    if (names != nullptr) {
        if (role == Role::Cell && !names->cells[value].empty()) return names->cells[value];
        if (role == Role::Label && !names->labels[value].empty()) return "@" + names->labels[value];
    }
    return std::to_string(value);
}

}  // namespace

std::string instructionText(const Instruction& in, const SymbolNames* names) {
    const OpcodeInfo& info = OPCODES[in.opcode];
    int count = operandCount(info.operands);
    if (in.arg2 != 0) count = 2;
    else if (in.arg1 != 0 && count == 0) count = 1;
    const std::array<Role, 2> role = roles(info.operands);
    std::string text(info.name);
    if (count >= 1) text += " " + operand(in.arg1, role[0], names);
    if (count == 2) text += ", " + operand(in.arg2, role[1], names);
    return text;
}

std::string counted(std::size_t count, const std::string& noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

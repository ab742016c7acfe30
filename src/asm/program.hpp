// The program as the assembler builds it: instructions whose label keys
// may still be symbols, and the label symbols, for the stages after
// reading (key assignment, lint, encoding).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace listing {

enum class LabelKind { Named, Local, Structured, End };

struct LabelSymbol {
    LabelKind kind;
    std::string name;
    int key = -1;
    int definedAt = -1;  // statement of its LABEL, for named and local labels
    int definedColumn = 0;
};

// An instruction of the program, before its label symbols have keys.
struct Instr {
    int32_t symbol[2];  // a label symbol in place of a numeric key, or -1
    int32_t statement;
    uint8_t opcode;
    uint8_t args[2];
    bool written;       // written by hand as this very instruction
};

// An operand's number: its label symbol's key, or the number written.
inline int keyOrArg(const Instr& in, int i, const std::vector<LabelSymbol>& labels) {
    return in.symbol[i] >= 0 ? labels[static_cast<std::size_t>(in.symbol[i])].key : in.args[i];
}

}  // namespace listing

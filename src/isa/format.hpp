// One instruction written as a listing writes it, for the disassembler, the
// debugger and its trace.
#pragma once

#include <array>
#include <string>

#include "isa/opcodes.hpp"

// Names a listing gave: a cell name per cell number, a label name (without
// '@') per label key; "" where there is none.
struct SymbolNames {
    std::array<std::string, 256> cells;
    std::array<std::string, 256> labels;
};

// The instruction in listing syntax: the operands its operation reads, and
// an unused one too when it is not 0, so that assembling the text gives back
// the same digits. With names, cells and label keys that have one are
// written by name (`DECR n, 1`, `CALL @fact`). The opcode must be below 32.
std::string instructionText(const Instruction& in, const SymbolNames* names = nullptr);

// A count and its noun, singular for 1: "1 instruction", "3 instructions".
std::string counted(std::size_t count, const std::string& noun);

// The 21-character form of an instruction, both ways.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "isa/opcodes.hpp"

// The field rule: v := 2v + (c - '0') over `width` characters from `start`.
// Characters other than '0' and '1' fold in by the same rule.
int32_t binToDec(std::string_view text, std::size_t start, int width);

// The 21 characters of one instruction, decoded by the field rule. Only
// characters other than '0' and '1' can give an opcode outside the table;
// when one does, *outside is set (when given).
Instruction decodeInstruction(const char* text, bool* outside = nullptr);

// Decodes every whole 21-character instruction; a shorter tail is ignored.
std::vector<Instruction> loadProg(std::string_view text);

// The 21 characters of an instruction, each field most significant digit
// first; every operand is taken modulo 256 and the opcode modulo 32.
void appendInstruction(std::string& out, int opcode, int arg1, int arg2);
std::string instructionBits(int opcode, int arg1, int arg2);

// The first instruction whose opcode names no operation, or -1.
int64_t firstInvalidOpcode(const std::vector<Instruction>& code);

// "Invalid opcode N at instruction I": why a program is refused before
// anything runs.
std::string invalidOpcodeMessage(const std::vector<Instruction>& code, std::size_t at);

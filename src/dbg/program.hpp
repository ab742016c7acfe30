// The program being debugged, and what is known of it: a listing assembled
// in memory keeps its source lines and names; a program file only its
// instructions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "asm/assembler.hpp"
#include "cond/condition.hpp"
#include "isa/format.hpp"
#include "isa/opcodes.hpp"

namespace dbg {

struct DebuggedProgram {
    bool listing = false;
    std::string fileName;                // as the user named it ("<stdin>" for -)
    DebugInfo debug;                     // a listing's source lines (empty for a program file)
    SymbolNames names;
    std::vector<std::string_view> text;  // each instruction as written (names kept)
    std::vector<std::string> listed;     // a program file's instructions, which `text` shows
    std::map<std::string, int> labelKeys;
    std::map<std::string, int> cellNumbers;
    ConditionNames conditionNames;       // the cells and constants a breakpoint's condition may name

    uint32_t size() const { return static_cast<uint32_t>(text.size()); }
    // "FILE:LINE" for an instruction of a listing, "" otherwise.
    std::string sourceOf(uint32_t index) const;
    // An instruction, "5 (fact.asm:7): DECR n, 1", or "the end of the
    // program" for an index outside it.
    std::string where(int64_t index) const;
    // The label a CALL calls, by name when it has one: "@fact", "@3".
    std::string labelName(uint8_t key) const;
};

// A program read from a file: the instructions to load, and what is known
// of them; or why it cannot be debugged: the file cannot be read
// (`readError`, the system's reason), or the listing has errors
// (`diagnostics`, as the assembler writes them).
struct ReadProgram {
    DebuggedProgram program;
    std::vector<Instruction> code;
    std::string readError;
    std::string diagnostics;
    bool ok() const { return readError.empty() && diagnostics.empty(); }
};

// Reads a program file as b21 does, or assembles a listing: a name ending in
// .asm, or a text that reads as a listing. `path` "-" is standard input.
ReadProgram readProgram(const std::string& path, const std::vector<std::string>& includeDirs);

// For a program file, once its opcodes are known to be valid: the text of
// each instruction.
void listInstructions(DebuggedProgram& program, const std::vector<Instruction>& code);

}  // namespace dbg

// What the profile, the coverage and the checks know of the program they
// watch: its instructions and, for a listing, where each came from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "asm/assembler.hpp"
#include "isa/opcodes.hpp"

namespace prof {

struct ProgramView {
    const std::vector<Instruction>* code = nullptr;  // the program being run
    const DebugInfo* debug = nullptr;                // a listing's, or null for a program file
    std::string fileName;                            // as the user named it

    std::size_t size() const { return code->size(); }
    const Instruction& at(std::size_t i) const { return (*code)[i]; }
    bool hasSource(std::size_t i) const { return debug != nullptr && i < debug->instructions.size(); }
    // "FILE:LINE" for an instruction of a listing, "instruction N" otherwise.
    std::string where(std::size_t i) const;
    // The statement as written, or the instruction in listing syntax.
    std::string text(std::size_t i) const;
    // A label key's name in the listing ("fact"), else "@K".
    std::string labelName(uint8_t key) const;
    // Where the first LABEL of a key stands, or -1.
    int64_t labelAt(uint8_t key) const;
};

// `text` between double quotes, escaped as JSON wants it (bytes that are not
// UTF-8 as \u00NN, so that the file stays JSON).
std::string jsonString(const std::string& text);

}  // namespace prof

// Warnings about a program that assembles: labels nothing reaches, keys
// that repeat, jumps to no label, subroutines the run falls into.
#pragma once

#include <string>
#include <vector>

#include "asm/program.hpp"

namespace listing {

// A warning about the statement of an instruction, with a note on another
// statement when `noteStatement` is not -1.
struct Finding {
    int statement;
    std::string message;
    int noteStatement = -1;
    std::string note = {};
};

// Checks the labels of a program whose symbols all have keys.
std::vector<Finding> lintLabels(const std::vector<Instr>& code, const std::vector<LabelSymbol>& labels);

}  // namespace listing

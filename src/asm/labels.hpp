// Label keys: each label symbol the program uses gets a key of its own.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "asm/program.hpp"

namespace listing {

// The keys ran out: the first symbol left without one, with how many keys
// each kind of label wanted.
struct KeysExhausted {
    int symbol;
    std::size_t numericKeys;               // distinct numbers written as keys
    std::array<int, 4> symbolsByKind = {};  // by LabelKind
};

// Gives label symbols the lowest keys no numeric key uses, in order of
// first use in `code`; past 256, key 0, and the first such symbol is told.
std::optional<KeysExhausted> assignKeys(const std::vector<Instr>& code, std::vector<LabelSymbol>& labels);

}  // namespace listing

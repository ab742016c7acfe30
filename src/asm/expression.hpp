// Constant expressions of a listing: C's integer operators over numbers,
// characters and names, in 64 bits, every overflow an error.
#pragma once

#include <cstdint>
#include <string>

#include "asm/lexer.hpp"
#include "asm/result.hpp"

namespace listing {

// Where the values of names come from.
class NameValues {
public:
    virtual ~NameValues() = default;
    virtual Result<int64_t> nameValue(const Token& name) = 0;
};

// The value of a whole expression; anything after it is an error.
Result<int64_t> evaluate(const Tokens& expr, NameValues& names);

// An expression as written, one blank where the listing had blanks.
std::string exprText(const Tokens& expr);

}  // namespace listing

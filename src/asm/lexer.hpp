// The words of one line of a listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace listing {

enum class Tok { Ident, Number, Char, String, Label, LocalLabel, Op, Hash, Comma };

struct Token {
    Tok kind;
    std::string text;         // as written (a string: its decoded bytes in `bytes`)
    int column;               // 1-based
    bool spaceBefore;         // separated from the word before by a space
    int64_t value = 0;        // Number, Char
    std::string bytes = {};   // String
    int local = -1;           // LocalLabel: the macro expansion it belongs to
    bool substituted = false; // put in place of a macro parameter: written elsewhere
};

using Tokens = std::vector<Token>;

struct LexError {
    int column;
    std::string message;
};

// A number token's value when it is not one.
constexpr int64_t NOT_A_NUMBER = -1;
constexpr int64_t TOO_LARGE = -2;

std::string upper(std::string s);
bool isWordChar(char c);
// A name of a cell, constant, macro or parameter: a letter or '_', then word characters.
bool isName(std::string_view s);
bool isComparison(const Token& t);
// The message for a number past INT64_MAX.
std::string tooLarge(const std::string& word);

// Splits a line into words, dropping its comment. `end` is where the last
// word ends (0-based), for the line's text without its comment. On a
// mistake `error` is set and the words before it are given.
Tokens lex(std::string_view line, std::optional<LexError>& error, std::size_t& end);

}  // namespace listing

// Small text helpers of the debugger: trimming, words, numbers and the
// quoted form of bytes that the trace and the stops show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dbg {

// Without the blanks (spaces, tabs; a carriage return at its end) around it.
std::string_view trim(std::string_view s);

// The words of a line, split at blanks.
std::vector<std::string> words(std::string_view line);

// A decimal number from 0 to max, the whole text and nothing else.
std::optional<uint64_t> number(std::string_view text, uint64_t max);

// Appends n in decimal.
void appendNumber(std::string& out, int64_t n);

// Appends the bytes quoted as a string of the listing language writes them:
// "A\n\x01" with \n, \", \\ and \xHH for what is not printable.
void appendQuoted(std::string& out, std::string_view bytes);

}  // namespace dbg

// Small helpers on text that every tool shares: bytes shown for a reader,
// blanks trimmed, numbers read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Bytes as they can stand in a message or a comment: printable ASCII as it
// is; line feed, carriage return and tab as \n, \r, \t; every other byte
// as \xHH (upper-case digits).
std::string escaped(std::string_view bytes);

// Bytes of any kind written out where only some may stand: in a C-like
// string for a terminal, in JSON strings, and in XML.
enum class Escape {
    Visible,  // as C writes a string: \n \t \r \\ \" and \xNN for other control bytes and all past ASCII
    Json,     // the inside of a JSON string: \n \t \r \\ \" and \u00NN; UTF-8 kept
    Xml,      // character data and attribute values: the five entities; line ends and UTF-8 kept, \xNN for the rest
};
std::string escaped(std::string_view bytes, Escape how);

// The text without the blanks (spaces and tabs) it begins with, nor the
// blanks and carriage returns it ends with.
std::string_view trim(std::string_view text);

// A whole number as a listing writes it: decimal (leading zeros allowed),
// 0x hexadecimal or 0b binary, no sign. Nothing when the text is not one;
// `tooLarge` is then set when it is one past INT64_MAX.
std::optional<int64_t> parseNumber(std::string_view text, bool* tooLarge = nullptr);

// A decimal number of digits only, at most `max`; nothing otherwise.
std::optional<uint64_t> parseDecimal(std::string_view text, uint64_t max = UINT64_MAX);

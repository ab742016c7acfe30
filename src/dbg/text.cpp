/*
 * Thin wrappers over the shared text helpers, plus a stream-based word splitter and two appenders
 * that extend a caller's string instead of building a new one.
 */
#include "dbg/text.hpp"

#include "support/text.hpp"

#include <charconv>
#include <sstream>

namespace dbg {

using namespace std::string_view_literals;

std::string_view trim(std::string_view s) { return ::trim(s); }

std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    std::istringstream s{std::string(line)};
    for (std::string w; s >> w;) out.push_back(w);
    return out;
}

std::optional<uint64_t> number(std::string_view text, uint64_t max) { return parseDecimal(text, max); }

void appendNumber(std::string& out, int64_t n) {
    char digits[24];
    // 24 characters hold any int64 in decimal (the longest, INT64_MIN, takes 20 with its sign), so
    // to_chars always fits.
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, static_cast<std::size_t>(end - digits));
}

void appendQuoted(std::string& out, std::string_view bytes) {
    static const char HEX[] = "0123456789abcdef";
    out += '"';
    // Bytes are read as unsigned so that c >= 127 catches bytes past ASCII. The two nibbles index
    // HEX, so byte 0x1b becomes \x1b.
    for (unsigned char c : bytes) {
        if (c == '\n') out += "\\n"sv;
        else if (c == '"' || c == '\\') (out += '\\') += static_cast<char>(c);
        else if (c < 32 || c >= 127) (((out += "\\x"sv) += HEX[c >> 4]) += HEX[c & 15]);
        else out += static_cast<char>(c);
    }
    out += '"';
}

}  // namespace dbg

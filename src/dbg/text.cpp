#include "dbg/text.hpp"

#include <charconv>
#include <sstream>

namespace dbg {

using namespace std::string_view_literals;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    std::istringstream s{std::string(line)};
    for (std::string w; s >> w;) out.push_back(w);
    return out;
}

std::optional<uint64_t> number(std::string_view text, uint64_t max) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || value > max) return std::nullopt;
    return value;
}

void appendNumber(std::string& out, int64_t n) {
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, static_cast<std::size_t>(end - digits));
}

void appendQuoted(std::string& out, std::string_view bytes) {
    static const char HEX[] = "0123456789abcdef";
    out += '"';
    for (unsigned char c : bytes) {
        if (c == '\n') out += "\\n"sv;
        else if (c == '"' || c == '\\') (out += '\\') += static_cast<char>(c);
        else if (c < 32 || c >= 127) (((out += "\\x"sv) += HEX[c >> 4]) += HEX[c & 15]);
        else out += static_cast<char>(c);
    }
    out += '"';
}

}  // namespace dbg

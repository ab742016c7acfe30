/*
 * Turns arbitrary bytes into text that a message, a terminal, a JSON string or XML can hold, and
 * reads numbers out of words. The one-argument escaped() has a single fixed scheme. The escaped()
 * that takes an Escape first applies the mode's named escapes, then keeps printable ASCII, then,
 * except in Visible, keeps whole UTF-8 sequences found by utf8Length. Any byte left over becomes a
 * hexadecimal escape.
 */
#include "support/text.hpp"

#include <charconv>
#include <cstdio>

std::string escaped(std::string_view bytes) {
    std::string s;
    // Escapes only add bytes, so the input's size is the least the result can need.
    s.reserve(bytes.size());
    for (const unsigned char c : bytes) {
        if (c == '\n') s += "\\n";
        else if (c == '\r') s += "\\r";
        else if (c == '\t') s += "\\t";
        else if (c < 32 || c >= 127) {
            char hex[8];
            // Byte 0x1B becomes "\x1B": four characters and the terminator, well within the 8
            // bytes.
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            s += hex;
        } else s += static_cast<char>(c);
    }
    return s;
}

namespace {

// The length of the UTF-8 sequence that starts at text[i], or 0 when the
// bytes there are not one.
std::size_t utf8Length(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Lead bytes 0xc2 to 0xdf start two bytes, 0xe0 to 0xef three, 0xf0 to 0xf4 four; 0xc0, 0xc1,
    // 0xf5 and up give 0.
    const std::size_t length = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 && c < 0xf0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    // A sequence cut off by the end of the text counts as none.
    if (length == 0 || i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return 0;
    return length;
}

}  // namespace

std::string escaped(std::string_view text, Escape how) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (how == Escape::Xml) {
            const char* entity = c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '"' ? "&quot;" : c == '\'' ? "&apos;" : nullptr;
            if (entity != nullptr) {
                out += entity;
                continue;
            }
        } else {
            const char* named = c == '\n' ? "\\n" : c == '\t' ? "\\t" : c == '\r' ? "\\r" : c == '\\' ? "\\\\" : c == '"' ? "\\\"" : nullptr;
            if (named != nullptr) {
                out += named;
                continue;
            }
        }
        // DEL is a control byte in every mode; in Xml line feed, tab and carriage return pass
        // through unchanged.
        const bool control = (c < 0x20 && !(how == Escape::Xml && (c == '\n' || c == '\t' || c == '\r'))) || c == 0x7f;
        if (!control && c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        if (!control && how != Escape::Visible) {
            if (const std::size_t length = utf8Length(text, i)) {
                out.append(text.substr(i, length));
                // The loop's ++i steps over the last byte of the sequence.
                i += length - 1;
                continue;
            }
        }
        char hex[8];
        std::snprintf(hex, sizeof hex, how == Escape::Json ? "\\u%04x" : "\\x%02x", c);
        out += hex;
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::optional<int64_t> parseNumber(std::string_view word, bool* tooLarge) {
    int base = 10;
    std::size_t i = 0;
    // "0x" alone is too short for a prefix: it is read as decimal and fails at the x.
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) base = 16, i = 2;
    else if (word.size() > 2 && word[0] == '0' && (word[1] == 'b' || word[1] == 'B')) base = 2, i = 2;
    // Reached only by empty text, since a prefix needs at least one character after it.
    if (i == word.size()) return std::nullopt;
    uint64_t value = 0;
    bool overflow = false;
    for (; i < word.size(); ++i) {
        const char c = word[i] >= 'A' && word[i] <= 'Z' ? static_cast<char>(word[i] - 'A' + 'a') : word[i];
        // 99 marks any other character, and it is at least every base, so the next line rejects
        // it.
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 99;
        if (digit >= base) return std::nullopt;
        // Checked before it is computed: a product past 64 bits would wrap.
        if (value > (static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) overflow = true;
        else value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    // Scanning continues past an overflow, so a bad character later still gives nothing, with
    // tooLarge left unset. Example: at 922337203685477580, digit 7 fits (limit (INT64_MAX-7)/10 =
    // 922337203685477580), while digit 8 overflows (limit 922337203685477579).
    if (overflow) {
        if (tooLarge) *tooLarge = true;
        return std::nullopt;
    }
    return static_cast<int64_t>(value);
}

std::optional<uint64_t> parseDecimal(std::string_view text, uint64_t max) {
    uint64_t value = 0;
    // from_chars accepts no sign, blank or prefix. Past UINT64_MAX it reports result_out_of_range,
    // and trailing characters leave end short of the text's end.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || value > max) return std::nullopt;
    return value;
}

#include "grade/text.hpp"

#include <cstdio>

namespace grade {

namespace {

// The length of the UTF-8 sequence that starts at text[i], or 0 when the
// bytes there are not one.
std::size_t utf8Length(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // 0xc0, 0xc1 and bytes from 0xf5 up never start a sequence here; e.g. 0xe2 gives 3.
    const std::size_t length = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 && c < 0xf0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    // A sequence cut off by the end of the text is not one.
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
        // In XML, line feed, tab and carriage return are kept; DEL counts as a control byte in
        // every mode.
        const bool control = (c < 0x20 && !(how == Escape::Xml && (c == '\n' || c == '\t' || c == '\r'))) || c == 0x7f;
        if (!control && c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        if (!control && how != Escape::Visible) {
            if (const std::size_t length = utf8Length(text, i)) {
                out.append(text.substr(i, length));
                // One less, since the loop's own increment adds the last byte.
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

}  // namespace grade

/*
 * Splits one line of a listing into tokens and holds the character tests the assembler shares. lex
 * scans from left to right, skips blanks and stops at a comment. Each push records a token's text,
 * its 1-based column, whether a blank preceded it, and where the line's words end. Strings and
 * character literals decode their escapes through literalChar, and numbers get their value from
 * parseNumber. On the first bad character lex sets error and returns the tokens made so far.
 */
#include "asm/lexer.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "support/text.hpp"

namespace listing {

std::string upper(std::string s) {
    for (char& c : s) {
        // Only ASCII letters change; all other bytes are kept as they are.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

bool isWordChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

bool isName(std::string_view s) {
    // all_of also covers s[0], so the first character must be an ASCII letter or '_'; digits pass
    // isWordChar but are stopped by the first test.
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
    return std::all_of(s.begin(), s.end(), isWordChar);
}

bool isComparison(const Token& t) {
    return t.kind == Tok::Op && (t.text == "==" || t.text == "!=" || t.text == "<" || t.text == "<=" ||
                                 t.text == ">" || t.text == ">=");
}

std::string tooLarge(const std::string& word) {
    return "number '" + word + "' too large (the largest is " + std::to_string(INT64_MAX) + ")";
}

namespace {

// One character of a literal at line[i] (after any backslash): its byte.
std::optional<unsigned char> literalChar(std::string_view line, std::size_t& i) {
    // Advances i past what it reads. It gives nullopt at the end of the line, for a backslash that
    // ends the line, and for an unknown escape.
    if (i >= line.size()) return std::nullopt;
    const char c = line[i++];
    if (c != '\\') return static_cast<unsigned char>(c);
    if (i >= line.size()) return std::nullopt;
    switch (line[i++]) {
        case 'n': return '\n';
        case 't': return '\t';
        case 'r': return '\r';
        case '0': return '\0';
        case '\\': return '\\';
        case '\'': return '\'';
        case '"': return '"';
        case 'x': {
            // \x takes exactly two hex digits, checked here so that parseNumber's result can be
            // used without a test.
            if (i + 2 > line.size() || !std::isxdigit(static_cast<unsigned char>(line[i])) ||
                !std::isxdigit(static_cast<unsigned char>(line[i + 1])))
                return std::nullopt;
            const auto v = parseNumber("0x" + std::string(line.substr(i, 2)));
            i += 2;
            return static_cast<unsigned char>(*v);
        }
        default: return std::nullopt;
    }
}

}  // namespace

Tokens lex(std::string_view line, std::optional<LexError>& error, std::size_t& end) {
    Tokens tokens;
    tokens.reserve(8);
    std::size_t i = 0;
    // Starts true so that the first token counts as preceded by a blank.
    bool space = true;
    end = 0;
    auto push = [&](Tok kind, std::size_t start, std::size_t stop) {
        Token& t = tokens.emplace_back();
        t.kind = kind;
        t.text.assign(line.data() + start, stop - start);
        t.column = static_cast<int>(start) + 1;
        t.spaceBefore = space;
        space = false;
        // end stops at the last token, so trailing blanks and the comment fall outside it.
        end = stop;
    };
    while (i < line.size()) {
        const char c = line[i];
        // '\n' is not skipped here and would be reported as an unexpected character.
        if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
            space = true;
            ++i;
            continue;
        }
        if (c == ';') break;
        if (c == '#') {
            // '#' is a token only right after a comparison operator; anywhere else it starts a
            // comment, as ';' does.
            if (tokens.empty() || !isComparison(tokens.back())) break;
            push(Tok::Hash, i, i + 1);
            ++i;
            continue;
        }
        const std::size_t start = i;
        if (c == ',') {
            push(Tok::Comma, i, i + 1);
            ++i;
        } else if (c == '"') {
            std::string bytes;
            ++i;
            // literalChar consumes a backslash together with the character after it, so an escaped
            // '"' does not end the string.
            while (i < line.size() && line[i] != '"') {
                const auto b = literalChar(line, i);
                if (!b) {
                    error = LexError{static_cast<int>(start) + 1, "invalid escape in string"};
                    return tokens;
                }
                bytes += static_cast<char>(*b);
            }
            if (i >= line.size()) {
                error = LexError{static_cast<int>(start) + 1, "missing closing '\"'"};
                return tokens;
            }
            ++i;
            push(Tok::String, start, i);
            tokens.back().bytes = std::move(bytes);
        } else if (c == '\'') {
            ++i;
            // Exactly one character or escape must sit between the quotes, so both '' and 'ab' are
            // invalid.
            const auto b = i < line.size() && line[i] != '\'' ? literalChar(line, i) : std::nullopt;
            if (!b || i >= line.size() || line[i] != '\'') {
                error = LexError{static_cast<int>(start) + 1, "invalid character literal"};
                return tokens;
            }
            ++i;
            push(Tok::Char, start, i);
            tokens.back().value = *b;
        } else if (c == '@') {
            const bool local = i + 1 < line.size() && line[i + 1] == '@';
            i += local ? 2 : 1;
            while (i < line.size() && isWordChar(line[i])) ++i;
            push(local ? Tok::LocalLabel : Tok::Label, start, i);
            // The label token is pushed before its name is checked, so on this error it is among
            // the tokens returned.
            if (!isName(std::string_view(tokens.back().text).substr(local ? 2 : 1))) {
                error = LexError{static_cast<int>(start) + 1, "invalid operand '" + tokens.back().text + "'"};
                return tokens;
            }
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            while (i < line.size() && isWordChar(line[i])) ++i;
            push(Tok::Number, start, i);
            bool large = false;
            const auto v = parseNumber(tokens.back().text, &large);
            tokens.back().value = v.value_or(large ? TOO_LARGE : NOT_A_NUMBER);  // said where it is used
        } else if (isWordChar(c) || c == '.') {
            ++i;
            while (i < line.size() && (isWordChar(line[i]) || line[i] == '.')) ++i;
            push(Tok::Ident, start, i);
        } else {
            static const char* const twoChar[] = {"<<", ">>", "<=", ">=", "==", "!="};
            std::size_t len = 0;
            for (const char* op : twoChar) {
                // Two-character operators are tried first, so '<<' is not read as two '<'.
                if (line.substr(i, 2) == op) len = 2;
            }
            // strchr would match the string's terminating NUL, so a '\0' byte is excluded
            // explicitly.
            if (len == 0 && std::strchr("+-*/%&|^~()<>!", c) && c != '\0') len = 1;
            if (len == 0) {
                error = LexError{static_cast<int>(start) + 1, "unexpected character '" + escaped({&c, 1}) + "'"};
                return tokens;
            }
            i += len;
            push(Tok::Op, start, i);
        }
    }
    return tokens;
}

}  // namespace listing

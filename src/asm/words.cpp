#include "asm/words.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "asm/lexer.hpp"
#include "isa/opcodes.hpp"

namespace listing {

namespace {

// A word of at most 8 characters as one number, its first character in
// the lowest byte and zeros after its end.
constexpr uint64_t packed(std::string_view word) {
    uint64_t v = 0;
    for (std::size_t i = 0; i < word.size(); ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(word[i])) << (8 * i);
    return v;
}

// The 32 mnemonics packed, in increasing order, each with its opcode.
constexpr std::array<std::pair<uint64_t, int>, OPCODE_COUNT> MNEMONICS = [] {
    std::array<std::pair<uint64_t, int>, OPCODE_COUNT> m{};
    for (std::size_t i = 0; i < OPCODE_COUNT; ++i) m[i] = {packed(OPCODES[i].name), static_cast<int>(i)};
    std::sort(m.begin(), m.end());
    return m;
}();

}  // namespace

// Looked up often: once per statement read, once per statement encoded.
std::optional<int> opcodeOfUpper(const std::string& word) {
    if (word.empty() || word.size() > 8 || word.find('\0') != std::string::npos) return std::nullopt;
    const uint64_t key = packed(word);
    const auto found = std::lower_bound(MNEMONICS.begin(), MNEMONICS.end(), std::pair<uint64_t, int>{key, -1});
    if (found == MNEMONICS.end() || found->first != key) return std::nullopt;
    return found->second;
}

std::optional<int> opcodeNamed(const std::string& word) { return word.size() > 8 ? std::nullopt : opcodeOfUpper(upper(word)); }

bool isPseudo(const std::string& word) {
    const std::string u = upper(word);
    return std::any_of(std::begin(PSEUDOS), std::end(PSEUDOS), [&](const char* p) { return u == p; });
}

bool isStructuredUpper(const std::string& u) {
    return std::any_of(std::begin(STRUCTURED), std::end(STRUCTURED), [&](const char* p) { return u == p; });
}

bool isStructured(const std::string& word) { return isStructuredUpper(upper(word)); }

bool isDirective(const std::string& word) {
    const std::string l = upper(word);
    return std::any_of(std::begin(DIRECTIVES), std::end(DIRECTIVES), [&](const char* d) { return l == upper(d); });
}

}  // namespace listing

#include "asm/words.hpp"

#include <algorithm>
#include <map>

#include "asm/lexer.hpp"
#include "isa/opcodes.hpp"

namespace listing {

// The opcode of a mnemonic already in upper case.
std::optional<int> opcodeOfUpper(const std::string& word) {
    // Looked up often: once per statement read, once per statement encoded.
    static const std::map<std::string, int, std::less<>> byName = [] {
        std::map<std::string, int, std::less<>> m;
        for (std::size_t i = 0; i < OPCODES.size(); ++i) m.emplace(std::string(OPCODES[i].name), static_cast<int>(i));
        return m;
    }();
    if (word.size() > 8) return std::nullopt;
    const auto found = byName.find(word);
    if (found == byName.end()) return std::nullopt;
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

// The words of the listing language: the 32 mnemonics (the opcode list's
// names), directives, pseudo-instructions and structured control.
#pragma once

#include <optional>
#include <string>

namespace listing {

inline constexpr const char* DIRECTIVES[] = {".cell", ".const", ".scratch", ".macro", ".endmacro", ".include", ".tail"};
inline constexpr const char* PSEUDOS[] = {"MOV", "HALT", "PRINTS", "JNZ", "JZ"};
inline constexpr const char* STRUCTURED[] = {"IF", "ELSE", "END", "WHILE", "LOOP", "BREAK", "CONTINUE"};

// The opcode of a mnemonic already in upper case, or of one in any case.
std::optional<int> opcodeOfUpper(const std::string& word);
std::optional<int> opcodeNamed(const std::string& word);

bool isPseudo(const std::string& word);
bool isStructuredUpper(const std::string& word);
bool isStructured(const std::string& word);
bool isDirective(const std::string& word);

}  // namespace listing

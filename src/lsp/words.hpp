// What the editor says about the words of the language: each operation's
// effect and operands (from the opcode facts), the pseudo-instructions,
// structured control and directives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lsp {

// The operands of an operation as written in a listing ("a, b", "a, @k"), from its shape.
std::vector<std::string> operandNames(int opcode);
// Markdown: the operation, its operands and everything it does.
std::string describeOperation(int opcode);

// A pseudo-instruction, structured-control word or directive (in any case):
// its form ("MOV a, b") and what it does; empty when it is none of them.
struct WordHelp {
    std::string_view form;
    std::string_view parameters;  // comma-separated, for signature help ("a, b")
    std::string_view text;
};
WordHelp wordHelp(const std::string& word);

}  // namespace lsp

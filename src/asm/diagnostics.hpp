// Where the assembler's errors and warnings gather, one sink for every
// stage of an assembly, and the hint for a mistyped name.
#pragma once

#include <string>
#include <vector>

#include "asm/assembler.hpp"

namespace listing {

// "; did you mean 'X'?" for the candidate nearest a mistyped word, when
// one is near enough; "" otherwise.
std::string suggestion(const std::string& word, const std::vector<std::string>& candidates);

// The diagnostics of one assembly, in the order they were found; each
// carries in `order` the statement it concerns.
class DiagnosticSink {
public:
    void report(AsmError diagnostic);
    bool hasErrors() const { return !errors_.empty(); }
    // Errors and warnings, each list in the order of the statements (then
    // columns) they concern; the sink is left empty.
    void moveInto(std::vector<AsmError>& errors, std::vector<AsmError>& warnings);

private:
    std::vector<AsmError> errors_;
    std::vector<AsmError> warnings_;
};

}  // namespace listing

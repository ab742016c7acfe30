// Pseudo-instructions and the conditions of structured control, lowered
// to the machine's own instructions.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "asm/lexer.hpp"
#include "asm/result.hpp"

namespace listing {

// What an operand is read as.
enum class Use { Cell, Value, Key };

// What lowering needs of the statement it lowers: its operands' values,
// the scratch cells, the label that ends the program, and where its
// instructions go.
class LoweringTarget {
public:
    virtual ~LoweringTarget() = default;
    // An operand as a cell (0-255) or a value (-128-255, taken modulo 256).
    virtual Result<int> operand(const Tokens& expr, Use use) = 0;
    // A key operand: {key, -1}, or {0, label symbol} for a label name.
    virtual Result<std::pair<int, int>> key(const Tokens& expr) = 0;
    // The first scratch cell (count 1) or the second (count 2), which `form` needs.
    virtual Result<int> scratch(int column, const std::string& form, std::size_t count = 1) = 0;
    // The label symbol after the last instruction, which HALT goes to.
    virtual int endLabel() = 0;
    // An instruction; sym1, sym2: label symbols in place of arg1, arg2, or -1.
    virtual void emit(int opcode, int arg1, int sym1, int arg2, int sym2) = 0;
};

// The pseudo-instruction PSEUDOS[pseudo] written at `column` with these operands.
Outcome lowerPseudo(int pseudo, int column, const std::vector<Tokens>& operands, LoweringTarget& to);

// A condition of IF or WHILE: jumps to `falseLabel` (a label symbol) when
// it does not hold; changes no cell but the scratch cells.
Outcome lowerCondition(const Tokens& condition, int falseLabel, LoweringTarget& to);

}  // namespace listing

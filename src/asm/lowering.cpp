/*
 * Lowers the five pseudo-instructions and the conditions of IF and WHILE into machine
 * instructions, handed one at a time to a LoweringTarget's emit. Each path checks the operand
 * shape first. It then resolves cells, values, label keys and scratch cells through the target and
 * returns the first Failure it meets. On every path here, each failure comes before the first
 * emit, so a failed statement emits nothing. Conditions and JNZ end in OP_JUMP to a label. Judged
 * by how JZ is lowered, OP_JUMP jumps when its cell is 0.
 */
#include "asm/lowering.hpp"

#include <algorithm>
#include <map>

#include "asm/words.hpp"
#include "isa/format.hpp"
#include "isa/opcodes.hpp"

namespace listing {

namespace {

Outcome expectOperands(int pseudo, int column, const std::vector<Tokens>& operands, std::size_t count, const std::string& shape) {
    if (operands.size() == count) return std::nullopt;
    return Failure{column, std::string(PSEUDOS[pseudo]) + " takes " + shape + ", not " + counted(operands.size(), "operand")};
}

// Scratch cell t := 1 when cell a is 0, else 0.
void notInto(int a, int t, LoweringTarget& to) {
    // When a is the scratch cell itself, t already holds the value. SET t to 0 would destroy it,
    // so the copy is skipped and NOT works in place.
    if (a != t) {
        to.emit(OP_SET, t, -1, 0, -1);
        to.emit(OP_ADD, t, -1, a, -1);
    }
    to.emit(OP_NOT, t, -1, 0, -1);
}

}  // namespace

Outcome lowerPseudo(int pseudo, int column, const std::vector<Tokens>& operands, LoweringTarget& to) {
    const std::string p = PSEUDOS[pseudo];
    if (p == "MOV") {
        if (Outcome wrong = expectOperands(pseudo, column, operands, 2, "2 cells")) return wrong;
        const Result<int> a = to.operand(operands[0], Use::Cell);
        if (!a.ok()) return a.failure();
        const Result<int> b = to.operand(operands[1], Use::Cell);
        if (!b.ok()) return b.failure();
        // MOV a, a emits nothing. Without this check, SET would zero the source before ADD reads
        // it.
        if (*a == *b) return std::nullopt;
        to.emit(OP_SET, *a, -1, 0, -1);
        to.emit(OP_ADD, *a, -1, *b, -1);
    } else if (p == "HALT") {
        if (Outcome wrong = expectOperands(pseudo, column, operands, 0, "no operand")) return wrong;
        // The end label symbol stands in for arg1, so the jump's target is filled in once label
        // keys are assigned.
        to.emit(OP_GOTO, 0, to.endLabel(), 0, -1);
    } else if (p == "PRINTS") {
        if (operands.size() != 1 || operands[0].size() != 1 || operands[0][0].kind != Tok::String) {
            return Failure{column, "PRINTS takes one text in double quotes"};
        }
        const Result<int> t = to.scratch(column, "PRINTS");
        if (!t.ok()) return t.failure();
        int last = -1;
        for (const char c : operands[0][0].bytes) {
            const int byte = static_cast<unsigned char>(c);
            // A SET is skipped when a byte repeats the one before it, so three equal bytes emit
            // one SET and three PRINTs. last starts at -1, which no byte in 0-255 equals, so the
            // first byte always gets its SET.
            if (byte != last) to.emit(OP_SET, *t, -1, byte, -1);
            to.emit(OP_PRINT, *t, -1, 0, -1);
            last = byte;
        }
    } else {  // JNZ, JZ
        if (Outcome wrong = expectOperands(pseudo, column, operands, 2, "a cell and a label key")) return wrong;
        const Result<int> a = to.operand(operands[0], Use::Cell);
        if (!a.ok()) return a.failure();
        const Result<std::pair<int, int>> target = to.key(operands[1]);
        if (!target.ok()) return target.failure();
        const auto [key, symbol] = *target;
        if (p == "JZ") {
            to.emit(OP_JUMP, *a, -1, key, symbol);
            return std::nullopt;
        }
        const Result<int> t = to.scratch(column, "JNZ");
        if (!t.ok()) return t.failure();
        // JNZ has no instruction of its own. t becomes 1 exactly when a is 0, so jumping when t is
        // 0 means jumping when a is not 0.
        notInto(*a, *t, to);
        to.emit(OP_JUMP, *t, -1, key, symbol);
    }
    return std::nullopt;
}

Outcome lowerCondition(const Tokens& c, int falseLabel, LoweringTarget& to) {
    const int column = c[0].column;
    if (c[0].kind == Tok::Op && c[0].text == "!") {
        if (c.size() == 1) return Failure{column, "'!' needs a cell"};
        const Result<int> a = to.operand(Tokens(c.begin() + 1, c.end()), Use::Cell);
        if (!a.ok()) return a.failure();
        const Result<int> t = to.scratch(column, "a condition '!a'");
        if (!t.ok()) return t.failure();
        notInto(*a, *t, to);
        to.emit(OP_JUMP, *t, -1, 0, falseLabel);
        return std::nullopt;
    }
    const auto op = std::find_if(c.begin(), c.end(), isComparison);
    if (op == c.end()) {
        const Result<int> a = to.operand(c, Use::Cell);
        if (!a.ok()) return a.failure();
        to.emit(OP_JUMP, *a, -1, 0, falseLabel);
        return std::nullopt;
    }
    if (op == c.begin()) return Failure{op->column, "'" + op->text + "' needs a cell on its left"};
    const Tokens left(c.begin(), op), right(op + 1, c.end());
    if (right.empty()) return Failure{op->column, "'" + op->text + "' needs a cell or #constant on its right"};
    // Each pair is {direct, swapped}, where swapped is the comparison with its operands exchanged:
    // t := x swapped y computes y direct x. == and != are their own swap. The .at below throws
    // std::out_of_range for any text missing from this map.
    const std::map<std::string, std::pair<int, int>> opcodes = {
        {"==", {OP_EQ, OP_EQ}}, {"!=", {OP_NOTEQ, OP_NOTEQ}}, {"<", {OP_LT, OP_GT}},
        {"<=", {OP_LTE, OP_GTE}}, {">", {OP_GT, OP_LT}}, {">=", {OP_GTE, OP_LTE}}};
    const auto [direct, swapped] = opcodes.at(op->text);
    const Result<int> leftCell = to.operand(left, Use::Cell);
    if (!leftCell.ok()) return leftCell.failure();
    const int a = *leftCell;
    const std::string form = "a condition '" + op->text + "'";
    if (right[0].kind == Tok::Hash) {
        if (right.size() == 1) return Failure{right[0].column, "'#' needs a constant"};
        const Result<int> v = to.operand(Tokens(right.begin() + 1, right.end()), Use::Value);
        if (!v.ok()) return v.failure();
        const Result<int> t = to.scratch(column, form);
        if (!t.ok()) return t.failure();
        // Example 'a < #5': t := 5, then OP_GT t, a gives 5 > a, which is a < 5.
        if (a != *t) {
            to.emit(OP_SET, *t, -1, *v, -1);  // t := v OP' a, that is a OP v
            to.emit(swapped, *t, -1, a, -1);
            to.emit(OP_JUMP, *t, -1, 0, falseLabel);
            return std::nullopt;
        }
        // When the left cell is the first scratch cell, putting the constant in t would overwrite
        // a. So the constant goes to the second scratch cell, and t is compared with it directly.
        const Result<int> u = to.scratch(column, "comparing the scratch cell with a constant", 2);
        if (!u.ok()) return u.failure();
        to.emit(OP_SET, *u, -1, *v, -1);
        to.emit(direct, *t, -1, *u, -1);
        to.emit(OP_JUMP, *t, -1, 0, falseLabel);
        return std::nullopt;
    }
    const Result<int> rightCell = to.operand(right, Use::Cell);
    if (!rightCell.ok()) return rightCell.failure();
    const int b = *rightCell;
    const Result<int> scratchCell = to.scratch(column, form);
    if (!scratchCell.ok()) return scratchCell.failure();
    const int t = *scratchCell;
    // Each case changes no cell but t. If t already holds a, compare in place. If t holds b,
    // compare a with the swapped operands. Otherwise, copy a into t first.
    if (a == t) {
        to.emit(direct, t, -1, b, -1);
    } else if (b == t) {
        to.emit(swapped, t, -1, a, -1);
    } else {
        to.emit(OP_SET, t, -1, 0, -1);
        to.emit(OP_ADD, t, -1, a, -1);
        to.emit(direct, t, -1, b, -1);
    }
    to.emit(OP_JUMP, t, -1, 0, falseLabel);
    return std::nullopt;
}

}  // namespace listing

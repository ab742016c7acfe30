/*
 * Evaluates constant expressions over lexer tokens with explicit stacks of operators and values
 * instead of recursion. expression() reads operands and operators from left to right. It pushes
 * unary operators and '(' and applies binary operators by precedence through reduce. apply and
 * applyUnary do the arithmetic and turn each 64-bit overflow, division by zero and bad shift count
 * into a Failure at the operator's column. evaluate requires that every token be used.
 */
#include "asm/expression.hpp"

#include <algorithm>
#include <vector>

namespace listing {

namespace {

Failure overflow(int column) { return {column, "overflow in expression"}; }

// How tightly a binary operator binds, C's order; 0: not one.
int precedence(const Token& t) {
    // Comparisons, ',' and '#' get 0 here, so they end an expression and are left for the caller.
    if (t.kind != Tok::Op) return 0;
    const std::string& o = t.text;
    if (o == "|") return 1;
    if (o == "^") return 2;
    if (o == "&") return 3;
    if (o == "<<" || o == ">>") return 4;
    if (o == "+" || o == "-") return 5;
    if (o == "*" || o == "/" || o == "%") return 6;
    return 0;
}

// A shift count outside 0-63 fails. '<<' fails on a negative left operand and whenever a bit would
// reach bit 63. With right 62, left 1 gives 2^62, but left 3 fails because 3 >> 1 is not 0.
Result<int64_t> apply(const Token& op, int64_t left, int64_t right) {
    int64_t r = 0;
    const std::string& o = op.text;
    if (o == "|") return left | right;
    if (o == "^") return left ^ right;
    if (o == "&") return left & right;
    if (o == "+") return __builtin_add_overflow(left, right, &r) ? Result<int64_t>(overflow(op.column)) : r;
    if (o == "-") return __builtin_sub_overflow(left, right, &r) ? Result<int64_t>(overflow(op.column)) : r;
    if (o == "*") return __builtin_mul_overflow(left, right, &r) ? Result<int64_t>(overflow(op.column)) : r;
    if (o == "/" || o == "%") {
        if (right == 0) return Failure{op.column, "division by zero in expression"};
        // The quotient 2^63 is not representable, which makes both / and % undefined in C++ for
        // this pair.
        if (left == INT64_MIN && right == -1) return overflow(op.column);
        return o == "/" ? left / right : left % right;
    }
    if (right < 0 || right > 63) return Failure{op.column, "shift by " + std::to_string(right) + " in expression"};
    if (o == ">>") return left >> right;
    if (left < 0 || (right > 0 && (left >> (63 - right)) != 0)) return overflow(op.column);
    return left << right;
}

Result<int64_t> applyUnary(const Token& op, int64_t v) {
    if (op.text == "~") return ~v;
    if (op.text == "-") {
        // '+' keeps the value and '~' cannot overflow, so negating INT64_MIN is the only unary
        // failure.
        if (v == INT64_MIN) return overflow(op.column);
        return -v;
    }
    return v;
}

// C's binary operators over operands with any number of unary '-', '+',
// '~' and parentheses, from t[pos] to the first token that cannot
// continue the expression. Operators wait on a stack of their own, so
// nesting costs no stack of the machine's.
Result<int64_t> expression(const Tokens& t, std::size_t& pos, NameValues& names) {
    enum class Kind { Binary, Unary, Paren };
    struct Waiting {
        Kind kind;
        const Token* op;
    };
    std::vector<Waiting> ops;
    std::vector<int64_t> values;
    // Applies the binary operators waiting above a precedence.
    auto reduce = [&](int above) -> Outcome {
        // Stops at the first unary operator or '(' on the stack, so a reduction never reaches past
        // an open parenthesis.
        while (!ops.empty() && ops.back().kind == Kind::Binary && precedence(*ops.back().op) > above) {
            const int64_t right = values.back();
            values.pop_back();
            const Result<int64_t> r = apply(*ops.back().op, values.back(), right);
            if (!r.ok()) return r.failure();
            values.back() = *r;
            ops.pop_back();
        }
        return std::nullopt;
    };
    for (;;) {
        // An operand, after its unary operators and opening parentheses.
        if (pos >= t.size()) return Failure{t.empty() ? 1 : t.back().column, "expression ends too soon"};
        const Token& tok = t[pos++];
        if (tok.kind == Tok::Op && (tok.text == "-" || tok.text == "+" || tok.text == "~")) {
            ops.push_back({Kind::Unary, &tok});
            continue;
        }
        if (tok.kind == Tok::Op && tok.text == "(") {
            ops.push_back({Kind::Paren, &tok});
            continue;
        }
        // Lexed numbers are negative only when marked NOT_A_NUMBER or TOO_LARGE; a NOT_A_NUMBER
        // falls through to 'invalid operand'.
        if ((tok.kind == Tok::Number && tok.value >= 0) || tok.kind == Tok::Char) values.push_back(tok.value);
        else if (tok.kind == Tok::Number && tok.value == TOO_LARGE) return Failure{tok.column, tooLarge(tok.text)};
        else if (tok.kind == Tok::Ident && isName(tok.text)) {
            const Result<int64_t> v = names.nameValue(tok);
            if (!v.ok()) return v;
            values.push_back(*v);
        } else if (tok.kind == Tok::Label || tok.kind == Tok::LocalLabel) {
            return Failure{tok.column, "label name '" + tok.text + "' where a cell or a number is expected"};
        } else {
            return Failure{tok.column, "invalid operand '" + tok.text + "'"};
        }
        // The operand is whole: its unary operators, then any closing parentheses.
        for (;;) {
            // Unary operators bind tighter than binary ones: in -2*3 the '-' is applied to 2
            // before '*' is read. After a ')', any unary operators waiting before its '(' apply to
            // the whole group.
            while (!ops.empty() && ops.back().kind == Kind::Unary) {
                const Result<int64_t> r = applyUnary(*ops.back().op, values.back());
                if (!r.ok()) return r;
                values.back() = *r;
                ops.pop_back();
            }
            const bool open = std::any_of(ops.begin(), ops.end(), [](const Waiting& w) { return w.kind == Kind::Paren; });
            // A ')' with no '(' open ends the expression unread, and evaluate then reports it.
            if (!open || pos >= t.size() || t[pos].kind != Tok::Op || t[pos].text != ")") break;
            if (Outcome failed = reduce(0)) return *failed;
            ops.pop_back();  // its '('
            ++pos;
        }
        if (pos < t.size() && precedence(t[pos]) > 0) {
            // Applying waiting operators of equal or higher precedence first makes each level
            // left-associative. In 8-3-2, the arrival of the second '-' reduces 8-3, and the
            // result is 3.
            if (Outcome failed = reduce(precedence(t[pos]) - 1)) return *failed;
            ops.push_back({Kind::Binary, &t[pos++]});
            continue;
        }
        if (Outcome failed = reduce(0)) return *failed;
        for (const Waiting& w : ops) {
            // After reduce(0), the top of the stack is the innermost unclosed '(', and the error
            // gives its column.
            if (w.kind == Kind::Paren) return Failure{ops.back().op->column, "missing ')'"};
        }
        return values.back();
    }
}

}  // namespace

Result<int64_t> evaluate(const Tokens& expr, NameValues& names) {
    std::size_t pos = 0;
    const Result<int64_t> v = expression(expr, pos, names);
    if (!v.ok()) return v;
    if (pos != expr.size()) return Failure{expr[pos].column, "unexpected '" + expr[pos].text + "' in expression"};
    return v;
}

std::string exprText(const Tokens& expr) {
    std::string s;
    // Tokens 'a', then '+' with a blank before it, then '1' without one give 'a +1'; a blank
    // before the first token is dropped.
    for (const Token& t : expr) s += (t.spaceBefore && !s.empty() ? " " : "") + t.text;
    return s;
}

}  // namespace listing

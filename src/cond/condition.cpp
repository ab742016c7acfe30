/*
 * Turns the text of a breakpoint condition, a cell reference, a cell value or a hit count into the
 * values declared in the header, and tests them against a machine. Parsing works on Pieces, which
 * are slices of the trimmed text that remember their 0-based offset, so every failure reports a
 * 1-based column of the whole text, whether it comes from the lexer, the evaluator or a check
 * here. parseCondition splits the text at the first comparison and reads each side with cell() or,
 * after '#', with value(). Text without a comparison is one cell, tested for non-zero, or for zero
 * after '!'. BreakRule::reached applies a condition, an ignore count and a hit condition in that
 * order, and it is the only function here that changes state.
 */
#include "cond/condition.hpp"

#include <optional>

#include "asm/expression.hpp"
#include "asm/lexer.hpp"
#include "support/text.hpp"

using listing::Failure;
using listing::Result;

namespace {

// Names in a constant expression: constants, and cells for their numbers.
class Names : public listing::NameValues {
public:
    // Holds a reference, so the ConditionNames must outlive each evaluation; value() builds one
    // per call on its caller's names.
    explicit Names(const ConditionNames& names) : names_(names) {}
    Result<int64_t> nameValue(const listing::Token& name) override {
        // A name defined both as a constant and as a cell gives the constant's value here, while
        // cell() checks cells first for a bare name.
        if (const auto c = names_.constants.find(name.text); c != names_.constants.end()) return c->second;
        if (const auto c = names_.cells.find(name.text); c != names_.cells.end()) return c->second;
        // The column is that of the name's token within the piece being evaluated; value() shifts
        // it by the piece's offset.
        return Failure{name.column, "unknown name '" + name.text + "'"};
    }

private:
    const ConditionNames& names_;
};

// Where `text` starts in the whole condition, for columns.
struct Piece {
    std::string_view text;
    int offset;  // 0-based
};

// Moves the offset past the blanks that trim removes from the front. A piece of only blanks
// becomes empty at its end: '  ' at offset 5 becomes an empty piece at offset 7, so its column 1
// is column 8, just past the blanks.
Piece trimmed(Piece p) {
    const std::string_view t = trim(p.text);
    if (t.empty()) return {t, p.offset + static_cast<int>(p.text.size())};
    return {t, p.offset + static_cast<int>(t.data() - p.text.data())};
}

// Columns within a piece are 1-based and offsets are 0-based, so their sum is the 1-based column
// in the whole text: column 1 of a piece at offset 4 is column 5.
Failure at(const Piece& p, int column, std::string message) { return Failure{p.offset + column, std::move(message)}; }

// Where the first of `chars` stands outside character literals, or npos.
std::size_t findOutsideQuotes(std::string_view text, std::string_view chars) {
    // An opening quote skips to its closing quote, and a backslash skips the character it escapes,
    // so in `'=' == c` the first '=' found is at index 4. A quote that never closes hides the rest
    // of the text, which gives npos.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\'') {
            ++i;
            while (i < text.size() && text[i] != '\'') i += text[i] == '\\' ? 2 : 1;
        } else if (chars.find(text[i]) != std::string_view::npos) {
            return i;
        }
    }
    return std::string_view::npos;
}

// The value of an expression written in `p`, from `low` to `high`.
Result<int64_t> value(Piece p, const ConditionNames& names, int64_t low, int64_t high, const std::string& what) {
    // The piece is trimmed first so that a blank expression is reported as missing rather than
    // handed to the lexer.
    p = trimmed(p);
    if (p.text.empty()) return at(p, 1, what + " is missing");
    std::optional<listing::LexError> error;
    std::size_t end = 0;  // what a comment leaves
    const listing::Tokens tokens = listing::lex(p.text, error, end);
    if (error) return at(p, error->column, error->message);
    Names values(names);
    // Identifiers resolve through Names, constants before cells, so an expression may use a cell's
    // number as a value.
    const Result<int64_t> v = listing::evaluate(tokens, values);
    if (!v.ok()) return at(p, v.failure().column, v.failure().message);
    // The range is checked on the full 64-bit result before the caller narrows it: with low 0 and
    // high 255, '2*200' fails as 'cell 400 out of range 0-255'.
    if (*v < low || *v > high) {
        return at(p, 1, what + " " + std::to_string(*v) + " out of range " + std::to_string(low) + "-" + std::to_string(high));
    }
    return *v;
}

// A cell: CHUNK:POS, a cell's name, or an expression giving its number.
Result<CellRef> cell(Piece p, const ConditionNames& names) {
    p = trimmed(p);
    if (p.text.empty()) return at(p, 1, "a cell is missing");
    // The colon is searched for outside character literals, so a quoted ':' can still appear in an
    // ordinary expression.
    if (const std::size_t colon = findOutsideQuotes(p.text, ":"); colon != std::string_view::npos) {
        // Both halves are full expressions limited to 0-255. The chunk half keeps the piece's
        // offset and the position half starts just past the colon, so in '1:x' an unknown x is
        // reported at column 3.
        const Result<int64_t> chunk = value({p.text.substr(0, colon), p.offset}, names, 0, 255, "chunk");
        if (!chunk.ok()) return chunk.failure();
        const Piece rest{p.text.substr(colon + 1), p.offset + static_cast<int>(colon) + 1};
        const Result<int64_t> position = value(rest, names, 0, 255, "cell");
        if (!position.ok()) return position.failure();
        // An absolute index: '2:5' gives 2*CHUNK_SIZE+5 and reads that cell whatever chunk the
        // machine is in.
        return CellRef{true, static_cast<uint16_t>(*chunk * CHUNK_SIZE + *position)};
    }
    // A listing's cell name is tried before any expression and wins over a constant of the same
    // name. Its number keeps only its low 8 bits and names a cell of the current chunk.
    if (const auto named = names.cells.find(p.text); named != names.cells.end()) {
        return CellRef{false, static_cast<uint16_t>(named->second & 255)};
    }
    // A bare name that is neither a cell nor a constant gets its own message here instead of the
    // evaluator's unknown-name one. A constant's name falls through and is used as a cell number.
    if (listing::isName(p.text) && names.constants.find(p.text) == names.constants.end()) {
        return at(p, 1, "no cell named '" + std::string(p.text) + "'");
    }
    // Any other expression, such as '3' or 'base+1', is a cell number 0-255 within the current
    // chunk.
    const Result<int64_t> number = value(p, names, 0, 255, "cell");
    if (!number.ok()) return number.failure();
    return CellRef{false, static_cast<uint16_t>(*number)};
}

// Where an operator starts in the text (0-based), how many characters it spans (1 or 2), and which
// relation it stands for.
struct Comparison {
    std::size_t at;
    std::size_t length;
    Relation relation;
};

// The first comparison outside character literals (a shift `<<` or `>>`
// is not one).
std::optional<Comparison> comparison(std::string_view text) {
    std::size_t from = 0;
    for (;;) {
        // Each search starts at `from`, so `i` is relative to it and `k` is the index in the whole
        // text.
        const std::size_t i = findOutsideQuotes(text.substr(from), "=!<>");
        if (i == std::string_view::npos) return std::nullopt;
        const std::size_t k = from + i;
        const char c = text[k];
        const char next = k + 1 < text.size() ? text[k + 1] : '\0';
        // '<<' and '>>' are skipped whole, so in 'a << 1 > b' the search resumes after the shift
        // and finds '>'.
        if ((c == '<' || c == '>') && next == c) {
            from = k + 2;
            continue;
        }
        // Two-character operators are matched first, so '<=' is LessEqual and not Less followed by
        // '='.
        if (next == '=') {
            const Relation r = c == '=' ? Relation::Equal : c == '!' ? Relation::NotEqual : c == '<' ? Relation::LessEqual : Relation::GreaterEqual;
            return Comparison{k, 2, r};
        }
        if (c == '<') return Comparison{k, 1, Relation::Less};
        if (c == '>') return Comparison{k, 1, Relation::Greater};
        if (c == '=') return Comparison{k, 1, Relation::Equal};  // reported below as a lone '='
        from = k + 1;  // a '!' that is not '!='
    }
}

// Compares unsigned bytes, so a cell holding 255 (written as -1) is greater than 1.
bool compare(Relation r, uint8_t a, uint8_t b) {
    switch (r) {
        case Relation::Equal: return a == b;
        case Relation::NotEqual: return a != b;
        case Relation::Less: return a < b;
        case Relation::LessEqual: return a <= b;
        case Relation::Greater: return a > b;
        case Relation::GreaterEqual: return a >= b;
        case Relation::NonZero: return a != 0;
        case Relation::Zero: return a == 0;
    }
    return false;
}

}  // namespace

// The left cell's address is worked out on this machine at each test, so a relative cell follows
// the current chunk.
bool Condition::holds(const Machine& m) const {
    const uint8_t a = m.MEMOIRE[left.address(m)];
    // NonZero and Zero ignore the right side entirely.
    if (relation == Relation::NonZero || relation == Relation::Zero) return compare(relation, a, 0);
    return compare(relation, a, withConstant ? constant : m.MEMOIRE[right.address(m)]);
}

// Symbols without a value are skipped. If two symbols share a name and kind, emplace keeps the
// first.
ConditionNames conditionNames(const std::vector<Symbol>& symbols) {
    ConditionNames names;
    for (const Symbol& s : symbols) {
        if (!s.hasValue) continue;
        if (s.kind == SymbolKind::Cell) names.cells.emplace(s.name, s.value);
        if (s.kind == SymbolKind::Constant) names.constants.emplace(s.name, s.value);
    }
    return names;
}

Result<Condition> parseCondition(std::string_view text, const ConditionNames& names) {
    // The text is trimmed once. Every Piece below is a slice of whole.text, and whole.offset
    // counts the leading blanks, so columns still match the untrimmed input.
    const Piece whole = trimmed({text, 0});
    if (whole.text.empty()) return Failure{1, "a condition is missing"};
    Condition c;
    c.text = std::string(whole.text);
    const std::optional<Comparison> op = comparison(whole.text);
    if (!op) {
        Piece p = whole;
        // With no comparison in the text, a leading '!' asks for the cell to be zero; any other
        // text is a cell tested for non-zero, the default relation.
        if (p.text[0] == '!') {
            c.relation = Relation::Zero;
            p = {p.text.substr(1), p.offset + 1};
            // A '!' followed only by blanks is reported at the '!' itself.
            if (trim(p.text).empty()) return at(whole, 1, "'!' needs a cell");
        }
        const Result<CellRef> a = cell(p, names);
        if (!a.ok()) return a.failure();
        c.left = *a;
        return c;
    }
    const std::string opText(whole.text.substr(op->at, op->length));
    // The 1-based column of the operator's first character: in 'n < 5' the '<' is at index 2, so
    // column 3.
    const int opColumn = whole.offset + static_cast<int>(op->at) + 1;
    if (opText == "=") return Failure{opColumn, "'=' is no comparison; did you mean '=='?"};
    // The left piece stays untrimmed; cell() trims it and adjusts its offset.
    const Piece left{whole.text.substr(0, op->at), whole.offset};
    Piece right = trimmed({whole.text.substr(op->at + op->length), whole.offset + static_cast<int>(op->at + op->length)});
    // Both sides are checked for emptiness before either is parsed, so 'n <' fails at the
    // operator's column rather than inside cell(). An empty left side is reported first.
    if (trim(left.text).empty()) return Failure{opColumn, "'" + opText + "' needs a cell on its left"};
    if (right.text.empty()) return Failure{opColumn, "'" + opText + "' needs a cell or #constant on its right"};
    c.relation = op->relation;
    const Result<CellRef> a = cell(left, names);
    if (!a.ok()) return a.failure();
    c.left = *a;
    // A '#' makes the right side a constant expression; anything else is read as a second cell.
    if (right.text[0] == '#') {
        const Piece constant{right.text.substr(1), right.offset + 1};
        if (trim(constant.text).empty()) return at(right, 1, "'#' needs a constant");
        // Constants span -128 to 255 so that a signed byte can be written. Masking keeps the low 8
        // bits, so -1 becomes 255 and -128 becomes 128, which suits the unsigned compare.
        const Result<int64_t> v = value(constant, names, -128, 255, "value");
        if (!v.ok()) return v.failure();
        c.withConstant = true;
        c.constant = static_cast<uint8_t>(*v & 255);
        return c;
    }
    const Result<CellRef> b = cell(right, names);
    if (!b.ok()) return b.failure();
    c.right = *b;
    return c;
}

std::string conditionError(std::string_view text, const Failure& failure) {
    return "condition '" + std::string(text) + "': column " + std::to_string(failure.column) + ": " + failure.message;
}

// Offset 0, so columns count from the start of `text` as given, blanks included.
Result<CellRef> parseCell(std::string_view text, const ConditionNames& names) { return cell({text, 0}, names); }

// The same range and masking as a condition's '#' constant: '-2' gives 254.
Result<uint8_t> parseCellValue(std::string_view text, const ConditionNames& names) {
    const Result<int64_t> v = value({text, 0}, names, -128, 255, "value");
    if (!v.ok()) return v.failure();
    return static_cast<uint8_t>(*v & 255);
}

// `hits` includes the current hit. With Every and count 3, hits 3, 6 and 9 hold. The count != 0
// test keeps a zero count from dividing, though parseHitCondition refuses '% 0'.
bool HitCondition::holds(uint64_t hits) const {
    switch (kind) {
        case Kind::Equal: return hits == count;
        case Kind::GreaterEqual: return hits >= count;
        case Kind::Greater: return hits > count;
        case Kind::LessEqual: return hits <= count;
        case Kind::Less: return hits < count;
        case Kind::Every: return count != 0 && hits % count == 0;
    }
    return false;
}

Result<HitCondition> parseHitCondition(std::string_view text) {
    const Piece whole = trimmed({text, 0});
    HitCondition h;
    h.text = std::string(whole.text);
    // A bare number means the Nth hit only, unlike the struct's default of GreaterEqual.
    h.kind = HitCondition::Kind::Equal;
    std::string_view rest = whole.text;
    // Two-character forms come before one-character ones, so '>= 3' is not read as '>' followed by
    // '= 3'.
    static constexpr std::pair<std::string_view, HitCondition::Kind> forms[] = {
        {">=", HitCondition::Kind::GreaterEqual}, {"<=", HitCondition::Kind::LessEqual}, {"==", HitCondition::Kind::Equal},
        {">", HitCondition::Kind::Greater},       {"<", HitCondition::Kind::Less},       {"%", HitCondition::Kind::Every}};
    for (const auto& [prefix, kind] : forms) {
        // Only the first matching prefix is consumed; what remains, once trimmed, must be a
        // decimal number alone.
        if (rest.substr(0, prefix.size()) == prefix) {
            h.kind = kind;
            rest = rest.substr(prefix.size());
            break;
        }
    }
    const std::string_view digits = trim(rest);
    const std::optional<uint64_t> n = parseDecimal(digits);
    if (!n) {
        // The column is where the trimmed text starts, since no finer position is tracked.
        return Failure{whole.offset + 1, "hit count '" + std::string(whole.text) +
                                             "' is not N, == N, >= N, > N, <= N, < N or % N (N a whole number)"};
    }
    // '% 0' is refused here rather than kept as a rule that never holds.
    if (h.kind == HitCondition::Kind::Every && *n == 0) return Failure{whole.offset + 1, "'% 0' never holds"};
    h.count = *n;
    return h;
}

bool BreakRule::reached(const Machine& m) {
    // A false condition neither counts a hit nor uses up the ignore count.
    if (hasCondition && !condition.holds(m)) return false;
    // Hits count from 1 and include the hits swallowed by the ignore count. With ignore 2 and hit
    // condition '>= 3', the first two hits are ignored and the third stops.
    ++hits;
    if (ignore > 0) {
        --ignore;
        return false;
    }
    return !hasHitCondition || hitCondition.holds(hits);
}

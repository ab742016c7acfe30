// Conditions on the machine's cells, written as the listing language writes
// the condition of IF and WHILE (`n`, `!flag`, `a != b`, `n < #5`), for
// breakpoints in every front end: read once into a value, then tested on a
// machine as often as the run comes by. Besides a listing's cell names and
// numbers 0-255 in the current chunk, a cell may be named CHUNK:POS, a cell
// of memory whatever the chunk.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "asm/assembler.hpp"
#include "asm/result.hpp"
#include "vm/machine.hpp"

// A cell a condition names: cell `index` of the current chunk, or, when
// `absolute`, cell `index` of memory.
struct CellRef {
    bool absolute = false;
    uint16_t index = 0;

    // Its index in MEMOIRE on this machine.
    std::size_t address(const Machine& m) const {
        return absolute ? index : std::size_t{m.CHUNK} * CHUNK_SIZE + index;
    }
};

enum class Relation : uint8_t { NonZero, Zero, Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual };

struct Condition {
    Relation relation = Relation::NonZero;
    CellRef left;
    bool withConstant = false;  // the right side: `constant` (taken modulo 256), else the cell `right`
    CellRef right;
    uint8_t constant = 0;
    std::string text;           // as written, blanks trimmed

    // Whether it holds now, comparing unsigned as the machine does.
    bool holds(const Machine& m) const;
};

// The names a condition may use: cells (0-255 in the current chunk) and
// constants, as a listing defines them.
struct ConditionNames {
    std::map<std::string, int64_t, std::less<>> cells;
    std::map<std::string, int64_t, std::less<>> constants;
};

// The cells and constants of an assembled listing.
ConditionNames conditionNames(const std::vector<Symbol>& symbols);

// Reads a condition; a failure names the 1-based column of `text` where it
// went wrong. A constant after `#` is an expression of the listing
// language over numbers, characters and the names, -128 to 255.
listing::Result<Condition> parseCondition(std::string_view text, const ConditionNames& names = {});

// Why a condition could not be read, as every front end says it:
// "condition 'n <': column 3: '<' needs a cell or #constant on its right".
std::string conditionError(std::string_view text, const listing::Failure& failure);

// A cell alone, as a condition names it (`n`, `3`, `0:17`).
listing::Result<CellRef> parseCell(std::string_view text, const ConditionNames& names = {});
// A value a cell can be given: a constant expression, -128 to 255, taken
// modulo 256.
listing::Result<uint8_t> parseCellValue(std::string_view text, const ConditionNames& names = {});

// When a breakpoint's hits count, in the forms editors write: `N` or `== N`
// (the Nth hit only), `>= N`, `> N`, `<= N`, `< N`, `% N` (every Nth).
struct HitCondition {
    enum class Kind : uint8_t { Equal, GreaterEqual, Greater, LessEqual, Less, Every } kind = Kind::GreaterEqual;
    uint64_t count = 0;
    std::string text;

    bool holds(uint64_t hits) const;
};
listing::Result<HitCondition> parseHitCondition(std::string_view text);

// What decides whether a run stops at a breakpoint it comes to, as gdb
// decides it: the condition (none: always) is tested; only when it holds is
// the breakpoint hit, its hit counted, and then an ignore count, while above
// 0, is used up instead of stopping; the hit condition, when there is one,
// must hold for the count of hits.
struct BreakRule {
    bool hasCondition = false;
    Condition condition;
    bool hasHitCondition = false;
    HitCondition hitCondition;
    uint64_t ignore = 0;  // crossings still to pass (gdb's ignore N COUNT)
    uint64_t hits = 0;    // times the condition held here

    // Called each time the run comes to the breakpoint: whether it stops.
    bool reached(const Machine& m);
};

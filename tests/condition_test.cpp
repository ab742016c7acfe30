// Breakpoint conditions: read as the listing writes IF's condition, tested
// on a machine's cells as the machine compares them.
#include <gtest/gtest.h>

#include <memory>

#include "cond/condition.hpp"

namespace {

// The names the condition cases are read with: n, a, b and flag are positions 1 to 4 in the
// current chunk, and SIZE, written #SIZE, is the constant 12.
ConditionNames listingNames() {
    ConditionNames names;
    names.cells = {{"n", 1}, {"a", 2}, {"b", 3}, {"flag", 4}};
    names.constants = {{"SIZE", 12}};
    return names;
}

// Chunk 1 is current: n is memory cell 257, a 258, b 259, flag 260.
std::unique_ptr<Machine> machineWith(uint8_t n, uint8_t a, uint8_t b, uint8_t flag) {
    auto m = std::make_unique<Machine>();
    // With chunk 1 current, a named cell at position p is memory index 256 + p, so n at position 1
    // is index 257; the indices below follow from that.
    m->setChunk(1);
    m->MEMOIRE[257] = n;
    m->MEMOIRE[258] = a;
    m->MEMOIRE[259] = b;
    m->MEMOIRE[260] = flag;
    m->MEMOIRE[1] = 9;   // cell 0:1, n's number in chunk 0
    // Cell 255:255 is index 255 * 256 + 255 = 65535, the last one, read by the case "255:255 ==
    // #200".
    m->MEMOIRE[65535] = 200;
    return m;
}

TEST(Condition, HoldsAsTheMachineCompares) {
    // Each case gives a condition, the values of the four named cells and whether the condition
    // should hold on them.
    struct Case {
        const char* text;
        uint8_t n, a, b, flag;
        bool holds;
    } cases[] = {
        {"n", 1, 0, 0, 0, true},
        {"n", 0, 0, 0, 0, false},
        {"!flag", 0, 0, 0, 0, true},
        {"!flag", 0, 0, 0, 7, false},
        {"! flag", 0, 0, 0, 0, true},
        {"n < #5", 4, 0, 0, 0, true},
        {"n < #5", 5, 0, 0, 0, false},
        {"n<#5", 4, 0, 0, 0, true},
        {"n <= #5", 5, 0, 0, 0, true},
        {"n > # SIZE", 13, 0, 0, 0, true},
        {"n > #SIZE", 12, 0, 0, 0, false},
        {"n >= #SIZE + 1", 13, 0, 0, 0, true},
        {"n == #'A'", 65, 0, 0, 0, true},
        {"n == #0x41", 66, 0, 0, 0, false},
        {"n == #-1", 255, 0, 0, 0, true},       // a value -128-255 is taken modulo 256
        {"n > #127", 200, 0, 0, 0, true},       // unsigned: 200 is large, not negative
        {"a != b", 0, 3, 4, 0, true},
        {"a != b", 0, 4, 4, 0, false},
        {"a == b", 0, 4, 4, 0, true},
        {"a < b", 0, 200, 100, 0, false},
        {"a > b", 0, 200, 100, 0, true},
        {"a >= b", 0, 100, 100, 0, true},
        {"a <= b", 0, 101, 100, 0, false},
        {"2 == 3", 0, 7, 7, 0, true},           // numbers in the current chunk
        {"1+1 == 3", 0, 7, 7, 0, true},         // a cell's number as an expression
        {"0:1 == #9", 0, 0, 0, 0, true},        // CHUNK:POS, whatever the chunk
        {"n == 0:1", 9, 0, 0, 0, true},
        {"255:255 == #200", 0, 0, 0, 0, true},
        {"1:4", 0, 0, 0, 1, true},
        {"n == #5 # a comment", 5, 0, 0, 0, true},
        {"a << 0 == b", 0, 7, 7, 0, true},      // a shift is no comparison: `a << 0` is cell 2
    };
    const ConditionNames names = listingNames();
    for (const Case& c : cases) {
        // With these names n, a, b, flag and SIZE can be read; any other name is refused.
        const listing::Result<Condition> parsed = parseCondition(c.text, names);
        // ASSERT ends the test at the first condition that cannot be read, printing its text and
        // the reason.
        ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.failure().message;
        // Each case gets a fresh machine, so no case sees cells that another case set.
        const auto m = machineWith(c.n, c.a, c.b, c.flag);
        EXPECT_EQ((*parsed).holds(*m), c.holds) << c.text;
    }
}

TEST(Condition, RefusesWithTheColumnAndWhy) {
    struct Case {
        const char* text;
        // Columns count from 1: in "n < #SIZ" the 6 points at the S, and in "1:300 < #2" the 3
        // points at the position after the chunk.
        int column;
        const char* message;
    } cases[] = {
        {"", 1, "a condition is missing"},
        {"   ", 1, "a condition is missing"},
        {"!", 1, "'!' needs a cell"},
        {"< #5", 1, "'<' needs a cell on its left"},
        {"n <", 3, "'<' needs a cell or #constant on its right"},
        {"n < #", 5, "'#' needs a constant"},
        {"n = #5", 3, "'=' is no comparison; did you mean '=='?"},
        {"m < #5", 1, "no cell named 'm'"},
        {"n < k", 5, "no cell named 'k'"},
        {"n < #SIZ", 6, "unknown name 'SIZ'"},
        {"n < #256", 6, "value 256 out of range -128-255"},
        {"n < #-129", 6, "value -129 out of range -128-255"},
        {"256 == n", 1, "cell 256 out of range 0-255"},
        {"SIZE * 30", 1, "cell 360 out of range 0-255"},
        {"256:0", 1, "chunk 256 out of range 0-255"},
        {"1:300 < #2", 3, "cell 300 out of range 0-255"},
        {":4", 1, "chunk is missing"},
        {"n < #1/0", 7, "division by zero in expression"},
        {"n < #5)", 7, "unexpected ')' in expression"},
        {"n < #'ab'", 6, "invalid character literal"},
        {"n $ 3", 3, "unexpected character '$'"},
    };
    // Both the message and its column are compared. "SIZE * 30" shows that an expression on the
    // left is a cell number: 12 * 30 = 360, past 255.
    const ConditionNames names = listingNames();
    for (const Case& c : cases) {
        const listing::Result<Condition> parsed = parseCondition(c.text, names);
        ASSERT_FALSE(parsed.ok()) << c.text;
        EXPECT_EQ(parsed.failure().message, c.message) << c.text;
        EXPECT_EQ(parsed.failure().column, c.column) << c.text;
    }
}

TEST(Condition, WithoutNamesTakesNumbersAndChunks) {
    const auto m = machineWith(0, 0, 0, 0);
    // Without names, only numbers and CHUNK:POS can be read; 0:1 is memory index 1, which
    // machineWith sets to 9.
    const listing::Result<Condition> parsed = parseCondition("0:1 == #9");
    ASSERT_TRUE(parsed.ok());
    EXPECT_TRUE((*parsed).holds(*m));
    // The same "n" that listingNames makes readable is refused here.
    EXPECT_FALSE(parseCondition("n").ok());
}

TEST(Condition, CellsAndValuesAlone) {
    const ConditionNames names = listingNames();
    // Names given inline: one cell, total at position 2, and no constants.
    EXPECT_EQ((*parseCell("total", {{{"total", 2}}, {}})).index, 2);
    EXPECT_TRUE((*parseCell("3:4", names)).absolute);
    // An absolute cell's index is chunk * 256 + position, so 3:4 is 772.
    EXPECT_EQ((*parseCell("3:4", names)).index, 3 * 256 + 4);
    // A value is taken modulo 256, so -1 is 255, and constants may take part: SIZE * 2 is 24.
    EXPECT_EQ(*parseCellValue("-1", names), 255);
    EXPECT_EQ(*parseCellValue("SIZE * 2", names), 24);
    EXPECT_EQ(parseCellValue("256", names).failure().message, "value 256 out of range -128-255");
    EXPECT_EQ(parseCell("", names).failure().message, "a cell is missing");
}

TEST(HitCondition, CountsAsEditorsWriteThem) {
    // A bare number holds only at that count, "% N" holds at each multiple of N, and the
    // comparisons test the count of hits against the number.
    struct Case {
        const char* text;
        uint64_t hits;
        bool holds;
    } cases[] = {
        {"3", 3, true},     {"3", 4, false},     {"== 3", 2, false}, {">= 3", 3, true}, {">=3", 2, false},
        {"> 3", 4, true},   {"> 3", 3, false},   {"< 3", 2, true},   {"<= 3", 4, false}, {"% 2", 4, true},
        {"%2", 3, false},   {" 0 ", 0, true},
    };
    for (const Case& c : cases) {
        const listing::Result<HitCondition> parsed = parseHitCondition(c.text);
        ASSERT_TRUE(parsed.ok()) << c.text;
        EXPECT_EQ((*parsed).holds(c.hits), c.holds) << c.text << " at " << c.hits;
    }
    // Refused: nothing at all, a word, a negative count, a modulus of 0, two numbers, and "=>",
    // which is no operator.
    for (const char* bad : {"", "x", ">= -1", "% 0", "3 4", "=> 3"}) EXPECT_FALSE(parseHitCondition(bad).ok()) << bad;
}

// gdb's order: a hit counts only when the condition holds; the ignore
// count is used up by hits; the hit condition sees the count of hits.
TEST(BreakRule, CountsHitsOnlyWhenTheConditionHolds) {
    auto m = machineWith(0, 0, 0, 0);
    BreakRule rule;
    rule.hasCondition = true;
    rule.condition = *parseCondition("n >= #2", listingNames());
    // n >= #2 first holds at n = 2, so that is the one hit the ignore count takes.
    rule.ignore = 1;
    std::vector<int> stopsAt;
    // Each pass writes n (cell 257 with chunk 1 current) before asking the rule whether to stop.
    for (uint8_t n = 0; n < 6; ++n) {
        m->MEMOIRE[257] = n;
        if (rule.reached(*m)) stopsAt.push_back(n);
    }
    EXPECT_EQ(stopsAt, (std::vector<int>{3, 4, 5}));  // 2 ignored; 0 and 1 no hits
    // Four hits, for n = 2 to 5: the ignored hit counts, and the passes where the condition failed
    // do not.
    EXPECT_EQ(rule.hits, 4u);

    BreakRule third;
    // With no condition, each reach is a hit, and the hit condition "3" stops only at the third.
    third.hasHitCondition = true;
    third.hitCondition = *parseHitCondition("3");
    std::vector<int> passes;
    for (int pass = 1; pass <= 5; ++pass)
        if (third.reached(*m)) passes.push_back(pass);
    EXPECT_EQ(passes, std::vector<int>{3});
}

}  // namespace

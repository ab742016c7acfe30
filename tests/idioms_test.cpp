// The idioms that programs for this machine are made of (a comparison and a
// JUMP on its result, a cell copied by SET 0 and ADD, a SET and a PRINT), run
// by the interpreter, where they take the same effects, part by part, as the
// instructions one after another: also when their operands name one cell.
#include <gtest/gtest.h>

#include "harness.hpp"

using namespace b21test;

namespace {

struct Case {
    const char* what;
    const char* listing;
    const char* out;
};

TEST(Idioms, EachPartTakesEffectInOrder) {
    const Case cases[] = {
        {"the countdown: SET 0, ADD, NOT, JUMP", "SET 0 3\nLABEL 1\nPRINTNUM 0\nDECR 0 1\nSET 1 0\nADD 1 0\nNOT 1\nJUMP 1 1",
         "321"},
        {"a counter up to a limit: INCR, SET 0, EQ, JUMP",
         "SET 9 4\nLABEL 1\nINCR 0 1\nPRINTNUM 0\nSET 1 0\nADD 1 0\nEQ 1 9\nJUMP 1 1", "1234"},
        {"INCR, SET 0, EQ, JUMP: counts up until the cell wraps to 0",
         "SET 0 252\nLABEL 2\nPRINTNUM 0\nINCR 0 1\nSET 1 0\nEQ 1 0\nJUMP 1 2", "252253254255"},
        {"EQ of a cell with itself is true: no jump", "SET 1 5\nEQ 1 1\nJUMP 1 9\nPRINTNUM 1\nLABEL 9", "1"},
        {"INCR then SET on the same cell: the SET wins", "SET 2 7\nINCR 2 1\nSET 2 0\nEQ 2 2\nJUMP 2 9\nPRINTNUM 2\nLABEL 9",
         "1"},
        {"SET 0 then ADD of the cell itself gives 0", "SET 3 4\nSET 3 0\nADD 3 3\nEQ 3 4\nJUMP 3 9\nPRINTNUM 3\nLABEL 9",
         "1"},
        {"SET, ADD and NOT on one cell", "SET 3 4\nSET 3 9\nADD 3 3\nNOT 3\nJUMP 3 9\nPRINTNUM 3\nLABEL 9", ""},
        {"a JUMP that tests another cell than the comparison wrote",
         "SET 4 1\nSET 1 0\nEQ 1 2\nJUMP 4 9\nPRINTNUM 1\nLABEL 9", "1"},
        {"a jump to a key that no LABEL carries goes on", "SET 2 1\nSET 1 0\nEQ 1 2\nJUMP 1 77\nPRINTNUM 1", "0"},
        {"SET then PRINT", "SET 0 72\nPRINT 0\nSET 0 105\nPRINT 0", "Hi"},
        {"SET then PRINT of another cell", "SET 1 65\nSET 0 66\nPRINT 1", "A"},
        {"SETCHUNK between SET 0 and ADD",
         "SET 7 1\nSET 2 6\nSET 1 0\nSETCHUNK 7\nADD 1 2\nPRINTNUM 1\nSET 3 0\nSETCHUNK 3\nPRINTNUM 1", "00"},
    };
    for (const Case& c : cases) {
        const Result r = run(c.listing);
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.status, 0) << c.what;
    }
}

// A RETURN comes back into the middle of an idiom when a CALL stands in it,
// and a LABEL inside one is a place that jumps reach.
TEST(Idioms, RunComesBackIntoTheMiddle) {
    const Result called = run("GOTO 1\nLABEL 5\nSET 3 1\nRETURN\nLABEL 1\nSET 3 0\nCALL 5\nEQ 3 4\nJUMP 3 9\n"
                              "SET 8 88\nPRINT 8\nLABEL 9\nPRINTNUM 3");
    EXPECT_EQ(called.out, "0");
    const Result labelled = run("SET 1 5\nGOTO 2\nSET 1 0\nLABEL 2\nEQ 1 3\nJUMP 1 9\nPRINTNUM 1\nLABEL 9\nSET 6 3\n"
                                "SET 5 0\nLABEL 4\nINCR 5 1\nPRINTNUM 5\nSET 1 0\nLABEL 3\nEQ 1 5\nSET 7 0\nADD 7 5\n"
                                "EQ 7 6\nJUMP 7 4");
    EXPECT_EQ(labelled.out, "123");
}

}  // namespace

// The idioms that programs for this machine are made of (a comparison and a
// JUMP on its result, a cell copied by SET 0 and ADD, a SET and a PRINT):
// which instructions make one, for the run loop and for native code; and,
// run by the interpreter, the same effects, part by part, as the
// instructions one after another: also when their operands name one cell.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "isa/codec.hpp"
#include "isa/idioms.hpp"

using namespace b21test;

// An idiom by its name in failure messages.
void PrintTo(IdiomId id, std::ostream* out) { *out << (id == IdiomId::None ? "none" : idiomOf(id).name); }

namespace {

struct Case {
    const char* what;
    const char* listing;
    const char* out;
};

std::vector<Instruction> decoded(const std::string& listing) { return loadProg(encode(listing)); }

// What starts at instruction `at` of a listing, for the run loop and for
// native code. The run loop fuses fixed sequences of opcodes whatever their
// operands (each part takes effect on its own); native code fuses only what
// means one thing as a whole: a copy (SET t, 0 then ADD t, x with x not t),
// that copy compared and tested (a comparison of t with another cell, then
// JUMP t), and a comparison or NOT of a cell followed by a JUMP on that cell.
struct MatchCase {
    const char* what;
    const char* listing;
    std::size_t at;
    IdiomId runLoop;
    IdiomId native;
};

TEST(Idioms, WhichIdiomStartsWhere) {
    using enum IdiomId;
    const MatchCase cases[] = {
        {"a counter stepped down and tested for a limit", "DECR 0, 1\nSET 1, 0\nADD 1, 0\nEQ 1, 2\nJUMP 1, 9", 0,
         DecrSetAddEqJump, None},
        {"the same sequence on unrelated cells", "DECR 7, 1\nSET 1, 3\nADD 2, 4\nEQ 5, 6\nJUMP 8, 9", 0,
         DecrSetAddEqJump, None},
        {"a counter stepped down and tested for 0", "DECR 0, 1\nSET 1, 0\nADD 1, 0\nNOT 1\nJUMP 1, 9", 0,
         DecrSetAddNotJump, None},
        {"the stepped counter one part short", "DECR 0, 1\nSET 1, 0\nADD 1, 0\nEQ 1, 2", 0, None, None},
        {"within it, the copy", "DECR 0, 1\nSET 1, 0\nADD 1, 0\nEQ 1, 2\nJUMP 1, 9", 1, SetAddEqJump,
         CopyCompareJump},
        {"and the comparison with its jump", "DECR 0, 1\nSET 1, 0\nADD 1, 0\nEQ 1, 2\nJUMP 1, 9", 3, EqJump,
         CompareJump},
        {"a counter stepped up", "INCR 0, 1\nSET 1, 0\nEQ 1, 0\nJUMP 1, 2", 0, IncrSetEqJump, None},
        {"a copy tested for 0", "SET 1, 0\nADD 1, 2\nNOT 1\nJUMP 1, 9", 0, SetAddNotJump, Copy},
        {"SET, EQ, JUMP", "SET 1, 0\nEQ 1, 2\nJUMP 1, 9", 0, SetEqJump, None},
        {"EQ and a JUMP on another cell", "EQ 1, 2\nJUMP 3, 9", 0, EqJump, None},
        {"a constant printed", "SET 1, 72\nPRINT 1", 0, SetPrint, None},
        {"a constant printed from another cell", "SET 1, 72\nPRINT 2", 0, SetPrint, None},
        {"PRINTNUM is not fused", "SET 1, 72\nPRINTNUM 1", 0, None, None},
        {"a plain copy", "SET 1, 0\nADD 1, 2", 0, None, Copy},
        {"SET of another value than 0 is no copy", "SET 1, 5\nADD 1, 2", 0, None, None},
        {"ADD to another cell than SET's is no copy", "SET 1, 0\nADD 2, 3", 0, None, None},
        {"ADD of the cell itself is no copy", "SET 1, 0\nADD 1, 1", 0, None, None},
        {"a copy, a comparison and a JUMP on it", "SET 1, 0\nADD 1, 2\nLT 1, 3\nJUMP 1, 9", 0, None, CopyCompareJump},
        {"the copy compared with itself", "SET 1, 0\nADD 1, 2\nGT 1, 1\nJUMP 1, 9", 0, None, Copy},
        {"another cell compared", "SET 1, 0\nADD 1, 2\nGT 3, 2\nJUMP 1, 9", 0, None, Copy},
        {"the JUMP tests another cell", "SET 1, 0\nADD 1, 2\nGT 1, 3\nJUMP 3, 9", 0, None, Copy},
        {"AND is no comparison", "SET 1, 0\nADD 1, 2\nAND 1, 3\nJUMP 1, 9", 0, None, Copy},
        {"no JUMP after the comparison", "SET 1, 0\nADD 1, 2\nEQ 1, 3", 0, None, Copy},
        {"GT and a JUMP on its cell", "GT 4, 5\nJUMP 4, 9", 0, None, CompareJump},
        {"NOT and a JUMP on its cell", "NOT 4\nJUMP 4, 9", 0, None, CompareJump},
        {"a JUMP on the other operand", "LT 4, 5\nJUMP 5, 9", 0, None, None},
        {"AND and a JUMP on its cell", "AND 4, 5\nJUMP 4, 9", 0, None, None},
        {"a comparison and a GOTO", "LT 4, 5\nGOTO 9", 0, None, None},
        {"a comparison at the end", "SET 0, 0\nLT 4, 5", 1, None, None},
        {"a LABEL between the parts", "EQ 1, 2\nLABEL 9\nJUMP 1, 9", 0, None, None},
    };
    for (const MatchCase& c : cases) {
        const std::vector<Instruction> code = decoded(c.listing);
        EXPECT_EQ(idiomAt<RUN_LOOP>(code, c.at), c.runLoop) << c.what;
        EXPECT_EQ(idiomAt<NATIVE>(code, c.at), c.native) << c.what;
    }
    // Every comparison makes both of native code's compared idioms, and only
    // EQ is one the run loop fuses.
    for (const char* comparison : {"GT", "LT", "GTE", "LTE", "EQ", "NOTEQ"}) {
        const std::string name = comparison;
        const std::vector<Instruction> copied = decoded("SET 1, 0\nADD 1, 2\n" + name + " 1, 3\nJUMP 1, 9");
        EXPECT_EQ(idiomAt<NATIVE>(copied, 0), CopyCompareJump) << name;
        EXPECT_EQ(idiomAt<RUN_LOOP>(copied, 0), name == "EQ" ? SetAddEqJump : None) << name;
        const std::vector<Instruction> tested = decoded(name + " 1, 3\nJUMP 1, 9");
        EXPECT_EQ(idiomAt<NATIVE>(tested, 0), CompareJump) << name;
        EXPECT_EQ(idiomAt<RUN_LOOP>(tested, 0), name == "EQ" ? EqJump : None) << name;
    }
}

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

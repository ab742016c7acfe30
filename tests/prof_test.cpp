// The profile, the coverage tracefile and the checks, each fed by the
// stepping engine over a small listing whose counts are worked out by hand.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "asm/assembler.hpp"
#include "isa/codec.hpp"
#include "prof/checks.hpp"
#include "prof/coverage.hpp"
#include "prof/profile.hpp"
#include "step/step.hpp"
#include "vm/machine.hpp"

namespace {

class Lines : public LineSource {
public:
    explicit Lines(std::deque<std::string> lines) : lines_(std::move(lines)) {}
    std::string read() override {
        if (lines_.empty()) return "";
        std::string line = lines_.front();
        lines_.pop_front();
        return line;
    }

private:
    std::deque<std::string> lines_;
};

// A listing run to its end (or a step limit) under a profile and the checks.
struct Watched {
    explicit Watched(std::string_view listing, std::deque<std::string> input = {}, uint64_t limit = 1'000'000,
                     std::size_t mostPaths = prof::Profile::MOST_PATHS)
        : lines(std::move(input)) {
        Assembled a = assemble(listing, "t.asm");
        if (!a.errors.empty()) throw std::runtime_error(a.errors.front().message);
        debug = std::move(a.debug);
        m->load(loadProg(a.bits));
        m->console.setSink([this](std::string_view bytes) { output += bytes; });
        engine.start(7, &lines);
        const prof::ProgramView view{&m->CODE, &debug, "t.asm"};
        profile = std::make_unique<prof::Profile>(view, mostPaths);
        checks = std::make_unique<prof::Checks>(view, *m);
        engine.observe([this](const Changes& c) {
            profile->record(c);
            checks->record(c);
        });
        engine.setStepLimit(limit);
        stop = engine.resume([this] { return checks->endless(); }).kind;
        m->console.flush();
    }
    std::vector<std::string> found() const {
        std::vector<std::string> out;
        for (const prof::Finding& f : checks->findings()) out.push_back(f.check + " " + (f.instruction >= 0 ? std::to_string(debug.instructions[f.instruction].line) : "-"));
        return out;
    }
    // The count of the instructions of a source line (the most run of them).
    uint64_t line(int number) const {
        for (const prof::LineProfile& l : profile->lines()) {
            if (l.line == number) return l.count;
        }
        return UINT64_MAX;
    }

    Lines lines;
    DebugInfo debug;
    std::unique_ptr<Machine> m = std::make_unique<Machine>();
    Stepper engine{*m, 0};
    std::unique_ptr<prof::Profile> profile;
    std::unique_ptr<prof::Checks> checks;
    StopKind stop = StopKind::None;
    std::string output;
};

// 3 levels of recursion; hand-counted: main runs SET, CALL, PRINTNUM and
// HALT's GOTO (4); each of the two outer calls DECR, JUMP, CALL, then its
// LABEL @done and RETURN on the way out (5 each); the innermost DECR, JUMP
// (taken), RETURN (3). 17 steps.
constexpr std::string_view DOWN = R"(.cell n 0
SET n, 3
CALL @down
PRINTNUM n
HALT
LABEL @down
  DECR n, 1
  JUMP n, @done
  CALL @down
LABEL @done
RETURN
)";

TEST(Profile, CountsPerLineLabelAndKindMatchAHandCount) {
    Watched r(DOWN);
    EXPECT_EQ(r.output, "0");
    EXPECT_EQ(r.profile->steps(), 17u);
    EXPECT_EQ(r.line(2), 1u);   // SET
    EXPECT_EQ(r.line(6), 0u);   // LABEL @down: a CALL goes on after it
    EXPECT_EQ(r.line(7), 3u);   // DECR
    EXPECT_EQ(r.line(9), 2u);   // CALL @down inside
    EXPECT_EQ(r.line(10), 2u);  // LABEL @done, fallen into on the way out
    EXPECT_EQ(r.line(11), 3u);  // RETURN
    EXPECT_EQ(r.line(1), UINT64_MAX);  // .cell: no instruction

    const auto labels = r.profile->labels();
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_EQ(r.debug.labels.at(labels[0].key), "down");
    EXPECT_EQ(labels[0].calls, 3u);
    EXPECT_EQ(labels[0].exclusive, 13u);
    EXPECT_EQ(labels[0].inclusive, 13u);  // recursion counted once, from the outermost call
    EXPECT_EQ(labels[0].deepest, 3u);
    EXPECT_EQ(r.profile->peakCalls(), 3u);
    EXPECT_EQ(r.profile->peakData(), 0u);

    const auto& kinds = r.profile->kinds();
    EXPECT_EQ(kinds[OP_DECR], 3u);
    EXPECT_EQ(kinds[OP_JUMP], 3u);
    EXPECT_EQ(kinds[OP_CALL], 3u);
    EXPECT_EQ(kinds[OP_RETURN], 3u);
    EXPECT_EQ(kinds[OP_SET], 1u);
    EXPECT_EQ(kinds[OP_ADD], 0u);
}

TEST(Profile, FoldedStacksAndJsonNameEachPathAndField) {
    Watched r(DOWN);
    EXPECT_EQ(r.profile->folded(), "main 4\nmain;down 5\nmain;down;down 5\nmain;down;down;down 3\n");
    const std::string json = r.profile->json();
    for (const char* field : {"\"steps\": 17", "\"peak\": {\"data\": 0, \"calls\": 3}", "\"DECR\": 3",
                              "\"name\": \"down\"", "\"calls\": 3, \"exclusive\": 13, \"inclusive\": 13, \"deepest\": 3",
                              "{\"file\": \"t.asm\", \"line\": 7, \"count\": 3, \"steps\": 3}", "\"taken\": 1"}) {
        EXPECT_NE(json.find(field), std::string::npos) << field << " in\n" << json;
    }
}

// A listing's text may hold any byte; the JSON written of it stays JSON:
// UTF-8 as it is, quotes, line ends and other bytes escaped.
TEST(Profile, JsonStringsStayJsonWhateverTheBytes) {
    EXPECT_EQ(prof::jsonString(std::string("a\"\\\n\r\x01\x7f\xc3\xa9\xff\xe2\x82", 12)),
              "\"a\\\"\\\\\\n\\r\\u0001\\u007f\xc3\xa9\\u00ff\\u00e2\\u0082\"");
}

TEST(Profile, TheListingCarriesACountColumnAsGcovWritesIt) {
    Watched r(DOWN);
    const std::string listing = r.profile->annotated();
    EXPECT_NE(listing.find("        -:    0:Source:t.asm\n"), std::string::npos);
    EXPECT_NE(listing.find("        -:    1:.cell n 0\n"), std::string::npos);
    EXPECT_NE(listing.find("        3:    7:  DECR n, 1\n"), std::string::npos);
    EXPECT_NE(listing.find("    #####:    6:LABEL @down\n"), std::string::npos);
}

TEST(Profile, StackPeaksAndCallsPendingAtTheEnd) {
    // Three pushes then two pops; the subroutine never returns (HALT inside):
    // its inclusive count runs to the end of the run.
    Watched r(R"(PUSH 0
PUSH 0
PUSH 0
POP 1
POP 1
CALL @f
LABEL @f
INCR 1, 1
HALT
)");
    EXPECT_EQ(r.profile->peakData(), 3u);
    EXPECT_EQ(r.profile->peakCalls(), 1u);
    const auto labels = r.profile->labels();
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_EQ(labels[0].calls, 1u);
    EXPECT_EQ(labels[0].inclusive, 2u);  // INCR, HALT's GOTO
}

TEST(Coverage, TracefileHasLinesFunctionsAndBothWaysOfEachJump) {
    Watched r(DOWN);
    const std::string trace = prof::lcovTrace(*r.profile);
    for (const char* line : {"\nFN:6,down\n", "\nFNDA:3,down\n", "\nFNF:1\nFNH:1\n", "\nBRDA:8,6,0,1\n",
                             "\nBRDA:8,6,1,2\n", "\nBRF:2\nBRH:2\n", "\nDA:7,3\n", "\nDA:6,0\n", "\nLF:10\nLH:9\n"}) {
        EXPECT_NE(trace.find(line), std::string::npos) << line << " in\n" << trace;
    }
    EXPECT_EQ(trace.rfind("end_of_record\n"), trace.size() - 14);
    EXPECT_NE(trace.find("SF:/"), std::string::npos);  // an absolute path
}

TEST(Coverage, MergingAddsCountsOfTheSameFileAndKeepsOthers) {
    const std::string a = "TN:\nSF:/x.asm\nFN:3,f\nFNDA:1,f\nBRDA:4,2,0,-\nBRDA:4,2,1,-\nDA:3,1\nDA:4,0\nend_of_record\n"
                          "SF:/other.asm\nDA:1,5\nend_of_record\n";
    const std::string b = "SF:/x.asm\nFN:3,f\nFNDA:2,f\nBRDA:4,2,0,1\nBRDA:4,2,1,0\nDA:3,2\nDA:4,1\nend_of_record\n";
    std::string merged, error;
    ASSERT_TRUE(prof::mergeLcov(a, b, merged, error)) << error;
    EXPECT_EQ(merged,
              "TN:\nSF:/other.asm\nFNF:0\nFNH:0\nBRF:0\nBRH:0\nDA:1,5\nLF:1\nLH:1\nend_of_record\n"
              "TN:\nSF:/x.asm\nFN:3,f\nFNDA:3,f\nFNF:1\nFNH:1\nBRDA:4,2,0,1\nBRDA:4,2,1,0\nBRF:2\nBRH:1\n"
              "DA:3,3\nDA:4,1\nLF:2\nLH:2\nend_of_record\n");
    EXPECT_FALSE(prof::mergeLcov("hello\n", b, merged, error));
    EXPECT_FALSE(prof::mergeLcov("SF:/x\nDA:one,2\n", b, merged, error));
    EXPECT_NE(error.find("line 2"), std::string::npos);
}

// Each check: a program that must trigger it (at the line given) and one
// that must not.
struct CheckCase {
    const char* name;
    const char* triggers;
    int line;
    const char* clean;
};

const CheckCase CHECKS[] = {
    {"uninitialised", "SET 1, 2\nPRINTNUM 5\n", 2, ".cell total 5\nINPUTNUM 5\nPRINTNUM 5\nPRINTNUM total\n"},
    {"uninitialised", "SET 1, 1\nJUMP 9, @x\nLABEL @x\n", 2, "INPUT 8, 3\nJUMP 10, @x\nLABEL @x\n"},
    {"stack-depth",
     "SET 0, 2\nLABEL @loop\nCALL @f\nDECR 0, 1\nJUMP 0, @end\nGOTO @loop\nLABEL @end\nHALT\n"
     "LABEL @f\nSET 1, 1\nSUB 1, 0\nJUMP 1, @skip\nPUSH 0\nRETURN\nLABEL @skip\nRETURN\n",
     14,
     // always one value more: a function
     "SET 0, 2\nLABEL @loop\nCALL @f\nPOP 3\nDECR 0, 1\nJUMP 0, @end\nGOTO @loop\nLABEL @end\nHALT\n"
     "LABEL @f\nSET 1, 1\nSUB 1, 0\nJUMP 1, @skip\nPUSH 0\nRETURN\nLABEL @skip\nPUSH 1\nRETURN\n"},
    // (a RETURN to a CALL just above its LABEL is no fall-through)
    {"fall-through", "SET 0, 1\nLABEL @f\nINCR 0, 1\nRETURN\nCALL @f\n", 2, "CALL @f\nLABEL @f\nSET 0, 1\nRETURN\n"},
    {"missing-label", "SET 0, 0\nJUMP 0, 9\nSET 1, 1\n", 2, "SET 0, 1\nJUMP 0, 9\nGOTO 8\nLABEL 8\n"},
    {"endless-loop", "SET 0, 5\nLABEL @l\nSET 1, 0\nJUMP 1, @l\nPRINTNUM 0\n", 4,
     "SET 0, 50\nLABEL @l\nDECR 0, 1\nSET 1, 0\nADD 1, 0\nNOT 1\nJUMP 1, @l\n"},
    {"empty-pop", "SET 0, 1\nPUSH 0\nPOP 1\nPOP 1\n", 4, "SET 0, 1\nPUSH 0\nPOP 1\n"},
    {"division-by-zero", "SET 0, 7\nSET 1, 3\nDECR 1, 3\nDIV 0, 1\n", 4, "SET 0, 7\nSET 1, 3\nDIV 0, 1\n"},
};

TEST(Checks, EachCheckFiresOnItsMistakeAndOnlyThere) {
    for (const CheckCase& c : CHECKS) {
        SCOPED_TRACE(c.name);
        Watched bad(c.triggers, {"12", "abc"}, 100'000);
        bool seen = false;
        for (const std::string& f : bad.found()) seen = seen || f == std::string(c.name) + " " + std::to_string(c.line);
        EXPECT_TRUE(seen) << ::testing::PrintToString(bad.found());
        Watched good(c.clean, {"12", "abc"}, 100'000);
        EXPECT_EQ(good.found(), std::vector<std::string>{}) << c.clean;
    }
}

TEST(Checks, EachFindingOnceWithItsExplanation) {
    // A read of an unwritten cell in a loop, and a missing label jumped to
    // three times: one finding each.
    Watched r("SET 0, 3\nLABEL @l\nPRINTNUM 7\nGOTO 200\nDECR 0, 1\nSET 1, 0\nADD 1, 0\nNOT 1\nJUMP 1, @l\n");
    EXPECT_EQ(r.found(), (std::vector<std::string>{"uninitialised 3", "missing-label 4"}));
    for (const prof::Finding& f : r.checks->findings()) {
        EXPECT_FALSE(f.message.empty());
        EXPECT_FALSE(f.hint.empty());
    }
}

TEST(Checks, AnEndlessLoopStopsTheRunAndNamesItsLinesAndWhereItBegan) {
    Watched r("SET 0, 3\nLABEL @l\nINCR 2, 1\nDECR 2, 1\nSET 1, 0\nJUMP 1, @l\n");
    EXPECT_TRUE(r.checks->endless());
    EXPECT_LT(r.engine.steps(), 1000u);
    const auto findings = r.checks->findings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_NE(findings[0].message.find("t.asm:3"), std::string::npos) << findings[0].message;
    EXPECT_NE(findings[0].message.find("t.asm:6"), std::string::npos);
    EXPECT_NE(findings[0].message.find("every 4 steps"), std::string::npos);
}

TEST(Checks, ALoopThatPrintsOrReadsIsNotEndless) {
    // The same state each time round, but each pass writes output: it may be meant.
    Watched printing("LABEL @l\nPRINT 0\nSET 1, 0\nJUMP 1, @l\n", {}, 5'000);
    EXPECT_FALSE(printing.checks->endless());
    EXPECT_EQ(printing.stop, StopKind::StepLimit);
    // A counter that wraps through all 256 values only comes back after 256 passes.
    Watched counting("LABEL @l\nINCR 0, 1\nSET 1, 0\nJUMP 1, @l\n", {}, 100'000);
    EXPECT_TRUE(counting.checks->endless());
}

TEST(Checks, DivisionByZeroNamesTheLastWriteOfTheDivisor) {
    Watched r("SET 1, 5\nSET 0, 9\nSET 1, 0\nSET 2, 1\nMOD 0, 1\n");
    const auto findings = r.checks->findings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_NE(findings[0].message.find("t.asm:3 (SET 1, 0)"), std::string::npos) << findings[0].message;
}

}  // namespace

namespace {

TEST(Profile, FoldedPathsOfDeepRecursionAreCutAtTheirLimit) {
    // About 1000 calls deep (250 for each of 4 values of m), then all
    // return: the folded text stays small, every step is still counted, and
    // the calls below the limit count to it.
    Watched r(".cell n 0\n.cell m 1\nSET n, 250\nSET m, 4\nCALL @f\nHALT\n"
              "LABEL @f\nDECR n, 1\nJUMP n, @wrap\nCALL @f\nRETURN\n"
              "LABEL @wrap\nDECR m, 1\nJUMP m, @back\nSET n, 250\nCALL @f\nLABEL @back\nRETURN\n");
    EXPECT_GT(r.profile->labels()[0].deepest, 900u);
    const std::string folded = r.profile->folded();
    uint64_t total = 0, lines = 0;
    for (std::size_t at = 0; at < folded.size();) {
        const std::size_t end = folded.find('\n', at);
        const std::string line = folded.substr(at, end - at);
        total += std::stoull(line.substr(line.rfind(' ') + 1));
        ++lines;
        at = end + 1;
    }
    EXPECT_EQ(total, r.profile->steps());
    EXPECT_EQ(lines, static_cast<uint64_t>(prof::Profile::FOLDED_DEPTH) + 1);
    EXPECT_LT(folded.size(), 300'000u);
}

// A program that keeps entering new call paths: a and b each call
// themselves and then the other until 7 calls deep, 127 paths in all. With
// room for 10, the paths entered later are cut where they were entered
// from: the folded text has the 10, every step still counts to one of
// them, and every label's counts are those of the whole tree.
TEST(Profile, PathsPastTheMostKeptAreCutWhereTheyWereEntered) {
    const std::string listing =
        ".cell n 0\nSET n, 7\nCALL @a\nPRINTNUM n\nHALT\n"
        "LABEL @a\nDECR n, 1\nJUMP n, @aout\nCALL @a\nCALL @b\nLABEL @aout\nINCR n, 1\nRETURN\n"
        "LABEL @b\nDECR n, 1\nJUMP n, @bout\nCALL @b\nCALL @a\nLABEL @bout\nINCR n, 1\nRETURN\n";
    const Watched whole(listing);
    const Watched cut(listing, {}, 1'000'000, 10);
    const auto linesOf = [](const std::string& folded) {
        std::vector<std::pair<std::string, uint64_t>> out;
        for (std::size_t at = 0; at < folded.size();) {
            const std::size_t end = folded.find('\n', at);
            const std::string line = folded.substr(at, end - at);
            out.emplace_back(line.substr(0, line.rfind(' ')), std::stoull(line.substr(line.rfind(' ') + 1)));
            at = end + 1;
        }
        return out;
    };
    EXPECT_EQ(linesOf(whole.profile->folded()).size(), 128u);  // main and 1 + 2 + ... + 64 paths under it
    const auto kept = linesOf(cut.profile->folded());
    EXPECT_EQ(kept.size(), 10u);
    uint64_t total = 0;
    for (const auto& [path, steps] : kept) total += steps;
    EXPECT_EQ(total, cut.profile->steps());
    EXPECT_EQ(cut.profile->steps(), whole.profile->steps());
    EXPECT_EQ(cut.output, whole.output);
    EXPECT_EQ(cut.profile->peakCalls(), whole.profile->peakCalls());
    const std::vector<prof::LabelProfile> a = whole.profile->labels(), b = cut.profile->labels();
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    for (std::size_t k = 0; k < a.size(); ++k) {
        EXPECT_EQ(b[k].calls, a[k].calls);
        EXPECT_EQ(b[k].exclusive, a[k].exclusive);
        EXPECT_EQ(b[k].inclusive, a[k].inclusive);
        EXPECT_EQ(b[k].deepest, a[k].deepest);
    }
    EXPECT_EQ(a[0].calls + a[1].calls, 127u);
    EXPECT_EQ(a[0].deepest, 7u);  // a calls itself all the way down
}

// Calls past the cut of the folded paths still count to their labels: f
// recurses 300 deep (two runs of 150), and g is called once, 301 deep. By
// hand: 298 calls of f take 4 steps of their own (DECR, JUMP, CALL,
// RETURN), the 150th 7 (DECR, JUMP, DECR, JUMP, SET, CALL, RETURN), the
// 300th 6 (DECR, JUMP, DECR, JUMP, CALL, RETURN); g 2; the main code 4 (SET,
// SET, CALL, HALT). Ended by a HALT in g instead, none of them returns: 3
// steps of their own for the 298, 6 and 5 for the others, g's INCR and
// HALT, and the main code's 3, and every call is pending at the end.
TEST(Profile, LabelsOfCallsPastTheCutOfTheFoldedPaths) {
    struct Expected {
        const char* end;
        uint64_t steps, fExclusive, gExclusive;
    };
    for (const Expected& e : {Expected{"RETURN", 1211, 1205, 2}, Expected{"HALT", 910, 905, 2}}) {
        SCOPED_TRACE(e.end);
        Watched r(std::string(".cell n 0\n.cell m 1\nSET n, 150\nSET m, 2\nCALL @f\nHALT\n"
                              "LABEL @f\nDECR n, 1\nJUMP n, @wrap\nCALL @f\nRETURN\n"
                              "LABEL @wrap\nDECR m, 1\nJUMP m, @bottom\nSET n, 150\nCALL @f\nRETURN\n"
                              "LABEL @bottom\nCALL @g\nRETURN\nLABEL @g\nINCR 2, 1\n") +
                  e.end + "\n");
        EXPECT_EQ(r.profile->steps(), e.steps);
        EXPECT_EQ(r.profile->peakCalls(), 301u);
        const std::vector<prof::LabelProfile> labels = r.profile->labels();
        ASSERT_EQ(labels.size(), 2u);
        const prof::LabelProfile& f = labels[0];
        const prof::LabelProfile& g = labels[1];
        EXPECT_EQ(f.calls, 300u);
        EXPECT_EQ(f.deepest, 300u);
        EXPECT_EQ(f.exclusive, e.fExclusive);
        EXPECT_EQ(f.inclusive, e.fExclusive + e.gExclusive);
        EXPECT_EQ(g.calls, 1u);
        EXPECT_EQ(g.deepest, 1u);
        EXPECT_EQ(g.exclusive, e.gExclusive);
        EXPECT_EQ(g.inclusive, e.gExclusive);
    }
}

}  // namespace

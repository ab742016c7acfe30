// The grader's parts on their own: the exercise file and its errors, the
// comparison of outputs, the runs under limits, and the grading of a test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "asm/assembler.hpp"
#include "grade/compare.hpp"
#include "grade/exercise.hpp"
#include "grade/explain.hpp"
#include "grade/grade.hpp"
#include "grade/report.hpp"
#include "grade/runner.hpp"
#include "support/text.hpp"
#include "isa/codec.hpp"

using namespace grade;

namespace {

std::vector<Instruction> program(std::string_view listing) {
    const Assembled a = assemble(listing, "t.asm");
    EXPECT_TRUE(a.errors.empty()) << (a.errors.empty() ? "" : formatDiagnostic(a.errors.front()));
    return loadProg(a.bits);
}

// A listing handed in as p.asm, assembled as b21test assembles it.
Submission listingSubmission(std::string_view listing) {
    Submission s;
    s.path = "p.asm";
    s.listing = true;
    const Assembled a = assemble(listing, "p.asm");
    EXPECT_TRUE(a.errors.empty()) << listing;
    s.code = loadProg(a.bits);
    s.debug = a.debug;
    return s;
}

Exercise exercise(std::string_view text) {
    ParsedExercise p = parseExercise(text, "ex.toml");
    EXPECT_TRUE(p.errors.empty()) << (p.errors.empty() ? "" : formatError(p.errors.front()));
    return p.exercise ? *p.exercise : Exercise{};
}

}  // namespace

// One exercise file uses every key. Tests one and two set some values of their own and take the
// rest (memory, points, hidden) from [defaults] or the built-in defaults.
TEST(ExerciseFile, ReadsEveryKeyWithDefaultsAndPerTestOverrides) {
    const Exercise ex = exercise(R"(
name = "Sums"
[defaults]
steps = 500
seconds = 1.5
output_limit = 100
memory = 4096
seed = 9

[[test]]
name = "one"
input = "2\n3\n"
output = "5\n"
status = 1
cells = { 7 = 5, "1:2" = 3, total = 200 }
max_steps = 40
points = 2.5
hidden = true

[[test]]
name = "two"
output_trimmed = "x"
steps = 99
seed = 4

[[test]]
name = "three"
output_regex = "[0-9]+"
)");
    ASSERT_EQ(ex.tests.size(), 3u);
    EXPECT_EQ(ex.name, "Sums");
    const TestCase& one = ex.tests[0];
    EXPECT_EQ(one.input, "2\n3\n");
    EXPECT_EQ(one.match, Match::Exact);
    EXPECT_EQ(one.expected, "5\n");
    EXPECT_EQ(one.status, 1);
    ASSERT_EQ(one.cells.size(), 3u);
    // Cells come back as a list, so keying them by their TOML key makes the checks independent of
    // the order the parser keeps them in.
    std::map<std::string, CellCheck> cells;
    for (const CellCheck& c : one.cells) cells[c.key] = c;
    EXPECT_EQ(cells["7"].index, 7u);
    EXPECT_EQ(cells["7"].value, 5);
    // A "CHUNK:POS" key becomes CHUNK * 256 + POS, so 1:2 gives 256 + 2 = 258.
    EXPECT_EQ(cells["1:2"].index, 258u);  // chunk 1, position 2
    EXPECT_EQ(cells["1:2"].value, 3);
    // A key that is not a number names a cell by label: the index is left empty and the name is
    // kept instead.
    EXPECT_FALSE(cells["total"].index);
    EXPECT_EQ(cells["total"].name, "total");
    EXPECT_EQ(cells["total"].value, 200);
    // max_steps (40) is kept apart from the step limit, which test one takes from [defaults]
    // (500).
    EXPECT_EQ(one.maxSteps, 40u);
    EXPECT_DOUBLE_EQ(one.points, 2.5);
    EXPECT_TRUE(one.hidden);
    EXPECT_EQ(one.limits.steps, 500u);
    EXPECT_DOUBLE_EQ(one.limits.seconds, 1.5);
    EXPECT_EQ(one.limits.outputBytes, 100u);
    EXPECT_EQ(one.limits.memoryBytes, 4096u);
    EXPECT_EQ(one.limits.seed, 9u);
    EXPECT_EQ(ex.tests[1].match, Match::Trimmed);
    EXPECT_EQ(ex.tests[1].limits.steps, 99u);
    EXPECT_EQ(ex.tests[1].limits.seed, 4u);
    // Test two overrides steps and seed only, so memory still comes from [defaults].
    EXPECT_EQ(ex.tests[1].limits.memoryBytes, 4096u);
    EXPECT_DOUBLE_EQ(ex.tests[1].points, 1);  // the default
    EXPECT_FALSE(ex.tests[1].hidden);
    EXPECT_EQ(ex.tests[1].status, 0);
    EXPECT_EQ(ex.tests[2].match, Match::Regex);
    // maxPoints sums each test's points: 2.5 + 1 + 1 = 4.5.
    EXPECT_DOUBLE_EQ(ex.maxPoints(), 4.5);
}

TEST(ExerciseFile, EachErrorIsReportedWhereItIs) {
    struct Case {
        const char* text;
        const char* where;    // "LINE:COLUMN"
        const char* message;  // a part of it
    };
    const Case cases[] = {
        {"name = \"x\n", "1:", ""},  // TOML itself: an unterminated string
        {"[[test]]\nname = \"a\"\n", "1:1", "no 'name'"},
        {"name = \"x\"\n", "1:1", "no [[test]]"},
        {"name = \"x\"\ntest = []\n", "2:8", "[[test]] tables"},
        {"name = 3\n[[test]]\nname = \"a\"\n", "1:8", "'name' must be a string"},
        {"name = \"x\"\ncolour = 1\n[[test]]\nname = \"a\"\n", "2:1", "unknown key 'colour'"},
        {"name = \"x\"\n[defaults]\nstep = 5\n[[test]]\nname = \"a\"\n", "3:1", "unknown key 'step' in [defaults]"},
        {"name = \"x\"\n[defaults]\nsteps = 0\n[[test]]\nname = \"a\"\n", "3:9", "'steps' must be a whole number"},
        {"name = \"x\"\n[defaults]\nseconds = -1\n[[test]]\nname = \"a\"\n", "3:11", "'seconds' must be a number above 0"},
        {"name = \"x\"\n[defaults]\nseed = 4294967296\n[[test]]\nname = \"a\"\n", "3:8", "'seed'"},
        {"name = \"x\"\n[[test]]\nname = \"a\"\nouptut = \"1\"\n", "4:1", "unknown key 'ouptut' in a test"},
        {"name = \"x\"\n[[test]]\ninput = \"1\"\n", "2:1", "a test has no 'name'"},
        {"name = \"x\"\n[[test]]\nname = \"a\"\noutput = \"1\"\noutput_regex = \"1\"\n", "5:1", "one of 'output'"},
        {"name = \"x\"\n[[test]]\nname = \"a\"\noutput_regex = \"(\"\n", "4:16", "not a regular expression"},
        {"name = \"x\"\n[[test]]\nname = \"a\"\nstatus = 256\n", "4:10", "'status' must be a whole number from 0 to 255"},
        {"name = \"x\"\n[[test]]\nname = \"a\"\ncells = { 65536 = 1 }\n", "4:11", "not a number from 0 to 65535"},
        {"name = \"x\"\n[[test]]\nname = \"a\"\ncells = { \"1:256\" = 1 }\n", "4:11", "CHUNK:POS"},
        {"name = \"x\"\n[[test]]\nname = \"a\"\ncells = { 3 = 300 }\n", "4:15", "from 0 to 255"},
        {"name = \"x\"\n[[test]]\nname = \"a\"\ncells = 3\n", "4:9", "'cells' must be a table"},
        {"name = \"x\"\n[[test]]\nname = \"a\"\npoints = -2\n", "4:10", "'points' must be a number 0 or more"},
        {"name = \"x\"\n[[test]]\nname = \"a\"\nhidden = \"yes\"\n", "4:10", "true or false"},
        {"name = \"x\"\n[[test]]\nname = \"a\"\n[[test]]\nname = \"a\"\n", "5:8", "a second test named 'a'"},
        {"name = \"x\"\ntest = 4\n", "2:8", "[[test]] tables"},
    };
    // Every bad file must give no exercise and at least one error; only the first error is
    // checked.
    for (const Case& c : cases) {
        const ParsedExercise p = parseExercise(c.text, "ex.toml");
        ASSERT_FALSE(p.exercise) << c.text;
        ASSERT_FALSE(p.errors.empty()) << c.text;
        const std::string shown = formatError(p.errors.front());
        // rfind from position 0 is a prefix test: the formatted error must begin with "ex.toml:"
        // followed by the expected position.
        EXPECT_EQ(shown.rfind("ex.toml:" + std::string(c.where), 0), 0u) << c.text << "\n" << shown;
        EXPECT_NE(shown.find(": error: "), std::string::npos) << shown;
        EXPECT_NE(shown.find(c.message), std::string::npos) << c.text << "\n" << shown;
    }
}

TEST(ExerciseFile, TheStarterFileIsAValidExercise) {
    // The name handed in contains double quotes, and the test expects them turned into underscores
    // in the exercise name.
    const Exercise ex = exercise(starterExercise("adder \"two\""));
    EXPECT_EQ(ex.name, "adder _two_");
    EXPECT_GE(ex.tests.size(), 3u);
}

TEST(Compare, TrimmedIgnoresTrailingBlanksOfLinesAndBlankLinesAtTheEnd) {
    // Trimmed drops trailing spaces, tabs and carriage returns on each line and any blank lines at
    // the end, so "a  \nb\t\r\n\n\n" equals "a\nb".
    EXPECT_TRUE(outputMatches(Match::Trimmed, "a\nb", "a  \nb\t\r\n\n\n"));
    EXPECT_FALSE(outputMatches(Match::Trimmed, "a\nb", " a\nb"));    // leading blanks count
    EXPECT_FALSE(outputMatches(Match::Trimmed, "a\nb", "a\n\nb"));   // inner blank lines count
    // Blanks inside a line are kept, so "ab" and "a b" differ.
    EXPECT_FALSE(outputMatches(Match::Trimmed, "ab", "a b"));
    // Exact compares every byte, embedded NULs included, and a missing final newline counts as a
    // difference.
    EXPECT_TRUE(outputMatches(Match::Exact, std::string("a\0b", 3), std::string_view("a\0b", 3)));
    EXPECT_FALSE(outputMatches(Match::Exact, "5\n", "5"));
    // Match::None accepts any output, for tests that check only status or cells.
    EXPECT_TRUE(outputMatches(Match::None, "anything", "else"));
}

TEST(Compare, ARegularExpressionMatchesTheWholeOutput) {
    EXPECT_TRUE(outputMatches(Match::Regex, "[0-9]+\n", "42\n"));
    EXPECT_FALSE(outputMatches(Match::Regex, "[0-9]+", "42\n"));    // the line end is part of the output
    EXPECT_FALSE(outputMatches(Match::Regex, "4", "42"));          // not a search
    EXPECT_TRUE(outputMatches(Match::Regex, "a|b", "b"));          // the alternation is all of it
    // A NUL byte does not end the output early.
    EXPECT_FALSE(outputMatches(Match::Regex, "x", std::string_view("x\0y", 3)));
    // A long output neither exhausts the stack nor takes long.
    const std::string flood(1 << 20, 'x');
    EXPECT_TRUE(outputMatches(Match::Regex, "(x|y)*", flood));
    // An invalid pattern makes outputMatches return false.
    EXPECT_FALSE(outputMatches(Match::Regex, "(", "("));
}

TEST(Compare, FirstDifferenceIsTheOffsetOfTheFirstDifferingByte) {
    // The result is -1 for equal strings, else a byte offset. When one string is a prefix of the
    // other, the offset is the shorter length: "abc" against "ab" gives 2.
    EXPECT_EQ(firstDifference("abc", "abc"), -1);
    EXPECT_EQ(firstDifference("abc", "abd"), 2);
    EXPECT_EQ(firstDifference("abc", "ab"), 2);
    EXPECT_EQ(firstDifference("ab", "abc"), 2);
    EXPECT_EQ(firstDifference("", "x"), 0);
}

// diff -u is the reference for the unified format: the same hunks, headers apart.
TEST(Compare, TheDiffIsWhatDiffUWrites) {
    const std::string dir = testing::TempDir();
    // The cases cover a changed last line, a missing final newline, and an empty side each way.
    // They also cover two changes ten lines apart (separate hunks), two changes three lines apart
    // (one shared hunk), and two swapped lines.
    const std::pair<std::string, std::string> cases[] = {
        {"1\n2\n3\n", "1\n2\n4\n"},
        {"5\n", "5"},
        {"", "a\nb\n"},
        {"a\nb\n", ""},
        {"a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl\nm\n", "a\nB\nc\nd\ne\nf\ng\nh\ni\nj\nk\nL\nm\n"},
        {"a\nb\nc\nd\ne\nf\ng\n", "a\nb\nX\nd\ne\nf\nY\n"},
        {"x\ny\n", "y\nx\n"},
    };
    for (const auto& [expected, actual] : cases) {
        const std::string e = dir + "/grade_expected", a = dir + "/grade_actual";
        // Binary streams write the strings byte for byte, missing newlines included. Each
        // temporary stream closes at the end of its statement, before diff reads the file.
        std::ofstream(e, std::ios::binary) << expected;
        std::ofstream(a, std::ios::binary) << actual;
        // tail -n +3 drops diff's two header lines, which carry the temporary paths, leaving only
        // the hunks.
        FILE* pipe = ::popen(("diff -u '" + e + "' '" + a + "' | tail -n +3").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string reference;
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) reference.append(buffer, n);
        ::pclose(pipe);
        std::remove(e.c_str());
        std::remove(a.c_str());
        const std::string mine = unifiedDiff(expected, actual);
        ASSERT_EQ(mine.rfind("--- expected\n+++ actual\n", 0), 0u);
        // The fixed header "--- expected\n+++ actual\n" is 13 + 11 = 24 bytes, so substr(24)
        // leaves just the hunks to compare.
        EXPECT_EQ(mine.substr(24), reference) << "expected:\n" << expected << "actual:\n" << actual;
    }
    // Equal outputs give an empty string, with no headers at all.
    EXPECT_EQ(unifiedDiff("same\n", "same\n"), "");
}

TEST(Runner, GivesOutputStatusStepsAndCells) {
    Limits limits;
    const auto code = program("INPUTNUM 0\nINPUTNUM 1\nADD 0, 1\nPRINTNUM 0\nSET 2, 10\nPRINT 2\nSET 3, 1\nSETCHUNK 3\nSET 4, 9\n");
    // The test expects SETCHUNK 3, with cell 3 holding 1, to put the following SET 4, 9 into cell
    // 256 + 4 = 260.
    const uint32_t wanted[] = {0, 2, 256 + 4};
    // The input gives one number per line: 20 + 22 = 42 is printed, then PRINT 2 writes byte 10, a
    // newline, giving "42\n".
    const RunOutcome r = runProgram(code, "20\n22", limits, wanted);
    EXPECT_EQ(r.output, "42\n");
    EXPECT_EQ(r.ending, Ending::End);
    EXPECT_EQ(r.status, 0);
    // Each of the nine instructions runs once, so the run takes nine steps.
    EXPECT_EQ(r.steps, 9u);
    // Cell values come back in the order of the wanted indices: 0, 2, then 260.
    EXPECT_EQ(r.cells, (std::vector<uint8_t>{42, 10, 9}));
    // Past the end of the input, lines are empty: a number read there is 0.
    const RunOutcome more = runProgram(code, "", limits, wanted);
    EXPECT_EQ(more.output, "0\n");
}

TEST(Runner, AnErrorEndsWithStatusOneAndB21sMessage) {
    // Cell 1 is never set, so the test expects DIV 0, 1 to divide by 0.
    const RunOutcome r = runProgram(program("SET 0, 1\nDIV 0, 1\nPRINTNUM 0\n"), "", Limits{}, {});
    EXPECT_EQ(r.ending, Ending::Error);
    EXPECT_EQ(r.status, 1);
    // The error message is part of the output, and instruction is the 0-based index of the failing
    // DIV.
    EXPECT_EQ(r.output, "Division by zero at instruction 1\n");
    EXPECT_EQ(r.instruction, 1);
    // RETURN ends the run as Ending::Return with status 0, so the second PRINTNUM never runs.
    // PRINTNUM adds no newline, so the output is just "0".
    const RunOutcome ret = runProgram(program("PRINTNUM 0\nRETURN\nPRINTNUM 0\n"), "", Limits{}, {});
    EXPECT_EQ(ret.ending, Ending::Return);
    EXPECT_EQ(ret.status, 0);
    EXPECT_EQ(ret.output, "0");
}

TEST(Runner, EachLimitStopsItsKindOfEndlessProgram) {
    struct Case {
        const char* listing;
        Limits limits;
        Ending ending;
    };
    Limits steps;
    steps.steps = 1000;
    Limits time;
    // The step limit is raised out of reach so that the 0.05 s clock, not the step count, stops
    // the loop.
    time.steps = UINT64_MAX / 2;
    time.seconds = 0.05;
    Limits output;
    output.outputBytes = 10;
    Limits memory;
    // 1 << 16 is 65536 bytes, reached both by endless PUSHes and by endless CALLs that never
    // return.
    memory.memoryBytes = 1 << 16;
    const Case cases[] = {
        {"LABEL 1\nGOTO 1\n", steps, Ending::StepLimit},
        {"LABEL 1\nGOTO 1\n", time, Ending::TimeLimit},
        {"SET 0, 65\nLABEL 1\nPRINT 0\nGOTO 1\n", output, Ending::OutputLimit},
        {"LABEL 1\nPUSH 0\nGOTO 1\n", memory, Ending::MemoryLimit},
        {"LABEL 1\nCALL 1\n", memory, Ending::MemoryLimit},
    };
    for (const Case& c : cases) {
        const RunOutcome r = runProgram(program(c.listing), "", c.limits, {});
        EXPECT_EQ(r.ending, c.ending) << c.listing;
        EXPECT_EQ(r.status, 1) << c.listing;
        EXPECT_TRUE(isLimit(r.ending));
        EXPECT_GE(r.instruction, 0) << c.listing;
        // Output is cut at the limit, never kept beyond it.
        EXPECT_LE(r.output.size(), c.limits.outputBytes);
    }
    const RunOutcome flood = runProgram(program("SET 0, 65\nLABEL 1\nPRINT 0\nGOTO 1\n"), "", output, {});
    // With a 10-byte limit, exactly ten 'A's (byte 65) are kept.
    EXPECT_EQ(flood.output, "AAAAAAAAAA");
    // A run that ends having written one byte past the limit passed it too.
    Limits none;
    none.outputBytes = 0;
    EXPECT_EQ(runProgram(program("PRINT 0\n"), "", none, {}).ending, Ending::OutputLimit);
    // A program that writes nothing ends normally even under a zero output limit.
    EXPECT_EQ(runProgram(program("SET 0, 0\n"), "", none, {}).ending, Ending::End);
}

// PCG32 seeded with 42 on stream 54 first gives 0xa15c02b7, then 0x7b47f409;
// RAND from 0 to 255 takes a draw (the upper 31 bits) modulo 256: 91, then 4.
TEST(Runner, RandDrawsFromTheSeedAsTheDebuggerDoes) {
    Limits limits;
    limits.seed = 42;
    // Cell 1 holds 255, the upper bound RAND reads, so each draw lies from 0 to 255.
    const auto code = program("SET 1, 255\nRAND 0, 1\nPRINTNUM 0\nPRINTS \" \"\nRAND 2, 1\nPRINTNUM 2\n.scratch 250\n");
    EXPECT_EQ(runProgram(code, "", limits, {}).output, "91 4");
    // A second run with the same seed repeats the same draws.
    EXPECT_EQ(runProgram(code, "", limits, {}).output, "91 4");
    limits.seed = 43;
    // A different seed changes the draws.
    EXPECT_NE(runProgram(code, "", limits, {}).output, "91 4");
}

TEST(Grading, AFailureShowsInputDiffStatusLimitAndWhereTheProgramWas) {
    const Exercise ex = exercise(R"(
name = "x"
[[test]]
name = "sum"
input = "2\n3\n"
output = "5\n"
[[test]]
name = "loops"
output = "done\n"
steps = 100
[[test]]
name = "secret"
input = "7\n"
output = "8\n"
hidden = true
points = 2
[[test]]
name = "cells"
cells = { total = 4, 9 = 1 }
max_steps = 2
)");
    const Submission s = listingSubmission(".cell total 3\nINPUTNUM total\nPRINTNUM total\nLABEL 1\nGOTO 1\n");
    const SubmissionResult r = gradeSubmission(ex, s);
    ASSERT_EQ(r.tests.size(), 4u);
    for (const TestResult& t : r.tests) EXPECT_FALSE(t.passed) << t.test->name;
    EXPECT_DOUBLE_EQ(r.score, 0);
    const std::string& sum = r.tests[0].report;
    EXPECT_NE(sum.find("  | 2\n  | 3\n"), std::string::npos) << sum;
    EXPECT_NE(sum.find("at byte 0"), std::string::npos) << sum;
    EXPECT_NE(sum.find("-5\n+2\n"), std::string::npos) << sum;
    // Test sum sets no steps, so it stops at the default limit of 10000000 steps. The report names
    // the listing line of the looping GOTO.
    EXPECT_NE(sum.find("stopped at the step limit (10000000 steps) at p.asm:5"), std::string::npos) << sum;
    const std::string& secret = r.tests[2].report;
    EXPECT_EQ(secret.find("7"), std::string::npos) << secret;  // neither the input
    EXPECT_EQ(secret.find("8"), std::string::npos) << secret;  // nor the expected output
    // A hidden test keeps no diff either.
    EXPECT_EQ(r.tests[2].diff, "");
    const std::string& cells = r.tests[3].report;
    // With no input the number read is 0, so total holds 0 where 4 was expected.
    EXPECT_NE(cells.find("cell total holds 0, expected 4"), std::string::npos) << cells;
    EXPECT_NE(cells.find("cell 9 holds 0, expected 1"), std::string::npos) << cells;
    // max_steps = 2 is exceeded by the endless loop, and the report states the bound.
    EXPECT_NE(cells.find("at most 2 allowed"), std::string::npos) << cells;
}

// A failing test's report ends with what the checks of b21dbg --check make
// of its run; a run they find nothing wrong with, and a passing test, have
// no such part.
TEST(Grading, AFailureIsExplainedByTheChecks) {
    const Exercise ex = exercise(R"(
name = "x"
[[test]]
name = "one"
input = "3\n"
output = "3"
)");
    struct Case {
        const char* listing;
        bool listingSource;  // graded as a listing (else as a program file: no lines)
        bool passes;
        std::vector<std::string> shown;  // in the report, in this order
    };
    const Case cases[] = {
        // prints a cell nothing wrote
        {"PRINTNUM 7, 0\n", true, false, {"checks:\n", "p.asm:1: uninitialised: cell 7", "  note: "}},
        {"PRINTNUM 7, 0\n", false, false, {"checks:\n", "instruction 0: uninitialised: cell 7"}},
        // reads the number, then spins where nothing changes
        {"INPUTNUM 0\nLABEL 1\nGOTO 1\n", true, false, {"stopped at the step limit", "checks:\n", "p.asm:3: endless-loop: "}},
        {"SET 1, 5\nDIV 1, 2\n", true, false, {"Division by zero", "checks:\n", "p.asm:2: division-by-zero: "}},
        // wrong, but nothing the checks see
        {"INPUTNUM 0\nINCR 0, 1\nPRINTNUM 0, 0\n", true, false, {}},
        {"INPUTNUM 0\nPRINTNUM 0, 0\n", true, true, {}},
        // a flood: the checks watch a bounded number of steps, then give up
        {"SET 1, 65\nLABEL 2\nPRINT 1, 0\nGOTO 2\n", true, false, {"stopped at the output limit"}},
    };
    for (const Case& c : cases) {
        Submission s = listingSubmission(c.listing);
        if (!c.listingSource) {  // a program file: no lines, no names
            s.listing = false;
            // Clearing the debug info as well as the flag drops line numbers, so findings are
            // placed by instruction index, as in the second case.
            s.debug = DebugInfo{};
        }
        const SubmissionResult r = gradeSubmission(ex, s);
        ASSERT_EQ(r.tests.size(), 1u);
        const TestResult& t = r.tests[0];
        EXPECT_EQ(t.passed, c.passes) << c.listing << t.report;
        std::size_t at = 0;
        for (const std::string& part : c.shown) {
            // Each part is searched for from where the previous one was found, so the parts must
            // appear in the listed order.
            at = t.report.find(part, at);
            EXPECT_NE(at, std::string::npos) << c.listing << "wants " << part << " in\n" << t.report;
            if (at == std::string::npos) break;
        }
        if (std::find(c.shown.begin(), c.shown.end(), "checks:\n") != c.shown.end()) {
            ASSERT_NE(t.checks, "") << c.listing;
            // The checks section is the tail of the report: the report ends with exactly t.checks.
            EXPECT_EQ(t.report.substr(t.report.size() - t.checks.size()), t.checks) << c.listing;
        } else {
            EXPECT_EQ(t.report.find("checks:"), std::string::npos) << c.listing << t.report;
            EXPECT_EQ(t.checks, "") << c.listing;
        }
    }
}

// The checks watch a bounded number of steps per submission, the first
// failing test first: a flood explained once costs what it costs once.
TEST(Grading, TheChecksWatchABoundedPartOfASubmissionsRuns) {
    const Exercise ex = exercise("name = \"x\"\n[[test]]\nname = \"a\"\noutput = \"1\"\n[[test]]\nname = \"b\"\noutput = \"1\"\n");
    // an unwritten cell printed first, then a flood past the output limit
    const Submission s = listingSubmission("PRINTNUM 7, 0\nLABEL 1\nINCR 1, 1\nPRINT 1, 0\nGOTO 1\n");
    const SubmissionResult r = gradeSubmission(ex, s);
    ASSERT_EQ(r.tests.size(), 2u);
    // The first test's flood runs past CHECKED_STEPS_PER_SUBMISSION, using up the whole budget.
    ASSERT_GT(r.tests[0].run.steps, CHECKED_STEPS_PER_SUBMISSION);
    EXPECT_NE(r.tests[0].checks.find("p.asm:1: uninitialised: "), std::string::npos) << r.tests[0].report;
    // Test b fails the same way but gets no checks, the budget having gone to test a.
    EXPECT_EQ(r.tests[1].checks, "");
    EXPECT_FALSE(r.tests[1].passed);
}

TEST(Grading, ASubmissionThatCannotRunFailsEveryTestWithItsReason) {
    const Exercise ex = exercise("name = \"x\"\n[[test]]\nname = \"a\"\n[[test]]\nname = \"b\"\n");
    Submission s;
    s.path = "broken.asm";
    // A submission with a problem and no code is never run; each test's report carries its
    // diagnostics.
    s.problem = "does not assemble";
    s.diagnostics = "broken.asm:1:1: error: unknown mnemonic\n";
    const SubmissionResult r = gradeSubmission(ex, s);
    EXPECT_FALSE(r.allPassed());
    for (const TestResult& t : r.tests) {
        EXPECT_FALSE(t.ran);
        EXPECT_NE(t.report.find("unknown mnemonic"), std::string::npos);
    }
    // The terminal summary gives the path, the score out of the test count, and the problem in
    // brackets.
    EXPECT_NE(terminalReport(ex, r, Verbosity::Normal, false).find("broken.asm: 0/2 (does not assemble)"),
              std::string::npos);
}

TEST(Reports, PointsAreWrittenWithoutNeedlessDecimals) {
    EXPECT_EQ(points(2), "2");
    EXPECT_EQ(points(0.5), "0.5");
    EXPECT_EQ(points(1.25), "1.25");
    EXPECT_EQ(points(0), "0");
    // One third is written to two decimals, 0.33; values that need fewer digits get no trailing
    // zeros.
    EXPECT_EQ(points(1.0 / 3), "0.33");
}

TEST(Grading, WhatAFloodShowsStaysShort) {
    // The output limit is a million bytes, so the flood produces a lot of output and it is the
    // report's excerpt that must stay short.
    const Exercise ex = exercise("name = \"x\"\n[[test]]\nname = \"a\"\noutput = \"x\\n\"\noutput_limit = 1000000\n");
    Submission lines;
    lines.path = "lines.asm";
    lines.code = program("SET 0, 65\nSET 1, 10\nLABEL 1\nPRINT 0\nPRINT 1\nGOTO 1\n");
    const std::string many = gradeSubmission(ex, lines).tests[0].report;
    // Many short lines are cut to a count of the lines left out, which keeps the report under 8000
    // bytes.
    EXPECT_LT(many.size(), 8000u);
    EXPECT_NE(many.find("more lines)"), std::string::npos) << many;
    Submission line;
    line.path = "line.asm";
    line.code = program("SET 0, 65\nLABEL 1\nPRINT 0\nGOTO 1\n");
    const TestResult one = gradeSubmission(ex, line).tests[0];
    EXPECT_LT(one.report.size(), 2000u);
    // One endless line with no line breaks is cut by bytes instead of by lines.
    EXPECT_NE(one.report.find("more bytes)"), std::string::npos) << one.report;
    EXPECT_TRUE(one.run.output.empty());  // not kept once graded
}

TEST(Reports, BytesOfAnyKindAreEscapedForEachReader) {
    const std::string bytes("a\"<&>'\n\t\x01\x7f\xc3\xa9\xff\\", 14);
    // Visible writes quotes, backslashes and control characters as escapes and every non-ASCII
    // byte as \xNN.
    EXPECT_EQ(escaped(bytes, Escape::Visible), "a\\\"<&>'\\n\\t\\x01\\x7f\\xc3\\xa9\\xff\\\\");
    EXPECT_EQ(escaped(bytes, Escape::Json), "a\\\"<&>'\\n\\t\\u0001\\u007f\xc3\xa9\\u00ff\\\\");
    // Xml turns the five markup characters into entities, keeps newline and tab, and writes other
    // such bytes as \xNN.
    EXPECT_EQ(escaped(bytes, Escape::Xml), "a&quot;&lt;&amp;&gt;&apos;\n\t\\x01\\x7f\xc3\xa9\\xff\\");
    // A NUL byte is written as \x00 in XML.
    EXPECT_EQ(escaped(std::string_view("\0", 1), Escape::Xml), "\\x00");
    EXPECT_EQ(escaped("\xe2\x82", Escape::Json), "\\u00e2\\u0082");  // a sequence cut short
}

// Machines in threads share nothing: each run gives what it gives alone.
TEST(Runner, RunsOnManyThreadsAtOnceGiveWhatEachGivesAlone) {
    // Each run draws 200 numbers and pushes each one, so it depends on the seed and also grows its
    // memory.
    const auto code = program(".scratch 250\nSET 1, 255\nLOOP\n  RAND 0, 1\n  PRINTNUM 0\n  PUSH 0\n  INCR 2, 1\n"
                              "  IF 2 == #200\n    BREAK\n  END\nEND\n");
    std::vector<std::string> alone(16);
    // Reference outputs come from a single thread, one for each seed from 0 to 15.
    for (uint32_t seed = 0; seed < alone.size(); ++seed) {
        Limits limits;
        limits.seed = seed;
        alone[seed] = runProgram(code, "", limits, {}).output;
    }
    std::vector<std::string> together(alone.size());
    std::vector<std::thread> threads;
    for (uint32_t seed = 0; seed < together.size(); ++seed) {
        // seed is captured by value. together is shared, but each thread writes only its own
        // element.
        threads.emplace_back([&, seed] {
            Limits limits;
            limits.seed = seed;
            // Each thread repeats its run 20 times, and its last output must still equal the
            // single-thread one.
            for (int i = 0; i < 20; ++i) together[seed] = runProgram(code, "", limits, {}).output;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(together, alone);
    // Different seeds must give different outputs, or matching outputs would prove little.
    EXPECT_NE(alone[0], alone[1]);
}

TEST(Grading, AClassGradedOnManyThreadsGetsTheGradesItGetsOnOne) {
    const Exercise ex = exercise("name = \"x\"\n[defaults]\nsteps = 20000\nseed = 3\n"
                                 "[[test]]\nname = \"a\"\ninput = \"2\\n3\\n\"\noutput = \"5\\n\"\n"
                                 "[[test]]\nname = \"b\"\ninput = \"9\\n9\\n\"\noutput_regex = \"1[0-9]\\n\"\n");
    const std::string dir = testing::TempDir() + "/grade_class";
    std::filesystem::create_directories(dir);
    // Six listings: a correct adder, an echo, an endless loop, a random printer, a memory flood
    // and one that does not assemble.
    const char* const listings[] = {
        ".scratch 250\nINPUTNUM 0\nINPUTNUM 1\nADD 0, 1\nPRINTNUM 0\nPRINTS \"\\n\"\n",
        "INPUTNUM 0\nPRINTNUM 0\n",
        "LABEL 1\nGOTO 1\n",
        ".scratch 250\nSET 1, 255\nRAND 0, 1\nPRINTNUM 0\nPRINTS \"\\n\"\n",
        "LABEL 1\nPUSH 0\nGOTO 1\n",
        "FROB\n",
    };
    std::vector<std::string> names;
    // Four copies of each make 24 files named COPY-INDEX.asm.
    for (int copy = 0; copy < 4; ++copy) {
        for (std::size_t i = 0; i < std::size(listings); ++i) {
            const std::string path = dir + "/" + std::to_string(copy) + "-" + std::to_string(i) + ".asm";
            std::ofstream(path) << listings[i];
            names.push_back(path);
        }
    }
    const std::vector<Found> found = findSubmissions({dir});
    // Every file is found, and the checks below index found and both result lists alike.
    ASSERT_EQ(found.size(), names.size());
    const auto one = gradeAll(ex, found, 1);
    std::vector<std::string> order;
    // The callback is told of each result, and order records the paths in the order it was told.
    const auto many = gradeAll(ex, found, 4, std::nullopt, [&](const SubmissionResult& r) { order.push_back(r.path); });
    std::filesystem::remove_all(dir);
    ASSERT_EQ(one.size(), many.size());
    for (std::size_t i = 0; i < one.size(); ++i) {
        // Results come back in found's order even when graded on four threads.
        EXPECT_EQ(many[i].path, found[i].path);
        EXPECT_EQ(order[i], found[i].path);  // told in their order
        EXPECT_EQ(many[i].score, one[i].score) << one[i].path;
        for (std::size_t t = 0; t < one[i].tests.size(); ++t) EXPECT_EQ(many[i].tests[t].report, one[i].tests[t].report);
    }
    // The adder prints 5 and 18, matching both tests for 1 + 1 points.
    EXPECT_DOUBLE_EQ(one[0].score, 2);  // 0-0.asm, the right one
    EXPECT_DOUBLE_EQ(one[1].score, 0);
}

// b21dbg: its straight runs against b21, its options, and interactive
// sessions driven through a pseudo-terminal, one small script per behaviour.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "assembler.hpp"
#include "harness.hpp"

using namespace b21test;
namespace fs = std::filesystem;

namespace {

// Factorial by recursion: the listing the sessions below debug. Its lines
// are numbered in the comments.
constexpr const char* FACT =
    "; factorial of 4, by recursion\n"  // 1
    ".cell n 0\n"                        // 2
    ".cell acc 1\n"                      // 3
    ".cell t 2\n"                        // 4
    "SET n, 4\n"                         // 5   index 0
    "SET acc, 1\n"                       // 6   1
    "CALL @fact\n"                       // 7   2
    "PRINTNUM acc\n"                     // 8   3
    "RETURN\n"                           // 9   4
    "LABEL @fact\n"                      // 10  5
    "  SET t, 0\n"                       // 11  6
    "  ADD t, n\n"                       // 12  7
    "  JUMP t, @done\n"                  // 13  8
    "  MUL acc, n\n"                     // 14  9
    "  DECR n, 1\n"                      // 15  10
    "  CALL @fact\n"                     // 16  11
    "LABEL @done\n"                      // 17  12
    "  RETURN\n";                        // 18  13

std::string factPath() {
    static const std::string path = writeTemp("fact.asm", FACT);
    return path;
}

struct Session {
    std::string text;  // everything the terminal showed, without carriage returns
    int status;
};

// Runs b21dbg ARGS on a pseudo-terminal, typing each command once the
// prompt shows, then "quit".
Session interactive(const std::vector<std::string>& args, const std::vector<std::string>& commands) {
    int master = -1;
    const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (child < 0) throw std::runtime_error("forkpty failed");
    if (child == 0) {
        ::setenv("TERM", "dumb", 1);
        std::vector<char*> argv{const_cast<char*>(B21DBG_PATH)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(B21DBG_PATH, argv.data());
        ::_exit(127);
    }
    Session s{"", -1};
    std::size_t seen = 0;
    // Reads until the output since `seen` holds a prompt, or the end.
    auto readPrompt = [&]() {
        for (;;) {
            const std::size_t at = s.text.find("(b21dbg) ", seen);
            if (at != std::string::npos) {
                seen = at + 9;
                return true;
            }
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return false;
            char buffer[4096];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) return false;
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] != '\r') s.text += buffer[i];
            }
        }
    };
    std::vector<std::string> all = commands;
    all.push_back("quit");
    for (const std::string& command : all) {
        if (!readPrompt()) break;
        const std::string line = command + "\n";
        if (::write(master, line.data(), line.size()) < 0) break;
    }
    readPrompt();  // to the end
    ::close(master);
    int raw = 0;
    ::waitpid(child, &raw, 0);
    s.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return s;
}

// Expects these pieces in this order in the text.
void expectInOrder(const std::string& text, const std::vector<std::string>& pieces) {
    std::size_t at = 0;
    for (const std::string& piece : pieces) {
        const std::size_t found = text.find(piece, at);
        ASSERT_NE(found, std::string::npos) << "missing, in order: \"" << piece << "\" in:\n" << text;
        at = found + piece.size();
    }
}

TEST(DebuggerSession, BreakOnALabelThenPrint) {
    const Session s = interactive({factPath()}, {"break @fact", "run", "print n", "continue", "print n", "p acc",
                                                 "print t", "print 0:1"});
    expectInOrder(s.text, {"Breakpoint 1 at 6 (" + factPath() + ":11): SET t, 0",
                           "Breakpoint 1, 6 (" + factPath() + ":11): SET t, 0", "n = 4",
                           "Breakpoint 1, 6 (", "n = 3", "acc = 4", "t = 4", "cell 0:1 = 4"});
    EXPECT_EQ(s.status, 0);
}

TEST(DebuggerSession, NextStepsOverARecursiveCall) {
    // The breakpoint on the CALL inside the subroutine would stop the
    // recursion too, so it is a temporary one.
    const Session s = interactive({factPath()}, {"tbreak 16", "run", "info registers", "next", "print acc", "print n",
                                                 "info registers", "next"});
    expectInOrder(s.text, {"Temporary breakpoint 1, 11 (", "calls    1 pending",
                           "at 12 (" + factPath() + ":17): LABEL @done", "acc = 24", "n = 0", "calls    1 pending",
                           "at 13 (" + factPath() + ":18): RETURN"});
}

TEST(DebuggerSession, FinishRunsUntilTheSubroutineReturns) {
    const Session s = interactive({factPath()}, {"break @fact", "run", "delete", "finish", "print acc", "bt", "finish"});
    expectInOrder(s.text, {"Breakpoint 1, 6 (", "at 3 (" + factPath() + ":8): PRINTNUM acc", "acc = 24",
                           "#0  3 (" + factPath() + ":8): PRINTNUM acc", "finish: no subroutine is running"});
    EXPECT_EQ(s.text.find("#1"), std::string::npos) << "no call is pending after the outer RETURN";
}

TEST(DebuggerSession, WatchStopsRightAfterTheInstructionThatChangedTheCell) {
    const Session s = interactive({factPath()}, {"watch acc", "continue", "continue", "info breakpoints"});
    expectInOrder(s.text, {"Watchpoint 1: acc", "Watchpoint 1: acc: 0 -> 1, changed by 1 (" + factPath() + ":6): SET acc, 1",
                           "at 2 (" + factPath() + ":7): CALL @fact",
                           "Watchpoint 1: acc: 1 -> 4, changed by 9 (" + factPath() + ":14): MUL acc, n",
                           "at 10 (" + factPath() + ":15): DECR n, 1", "watchpoint  acc  (hit 2)"});
}

// The machine's whole state as --dump writes it when the session ends:
// from the last "chunk N" line followed by "pointer".
std::string dumped(const std::string& text) {
    const std::size_t pointer = text.rfind("\npointer ");
    if (pointer == std::string::npos) return "";
    const std::size_t chunk = text.rfind("\nchunk ", pointer);
    return chunk == std::string::npos ? "" : text.substr(chunk);
}

TEST(DebuggerSession, ReverseStepAfterStepRestoresTheWholeState) {
    // Every kind of change: cells in two chunks, the chunk, both stacks,
    // output, a failed pop and a draw.
    const std::string path = writeTemp("busy.asm",
                                       ".cell one 1\n"
                                       ".cell x 2\n"
                                       "SET one, 1\n"
                                       "SET x, 200\n"
                                       "PUSH x\n"       // line 5, index 2: the breakpoint
                                       "PUSH one\n"
                                       "CALL @sub\n"
                                       "POP x\n"
                                       "POP x\n"
                                       "POP x\n"
                                       "POP x\n"        // empty: 255
                                       "PUSH one\n"
                                       "SETCHUNK one\n"
                                       "SET 9, 9\n"
                                       "RAND 9, 2\n"
                                       "PRINTNUM 9\n"   // 15 steps from the breakpoint stop before the next one
                                       "SET 0, 0\n"
                                       "SETCHUNK 0\n"
                                       "RETURN\n"
                                       "LABEL @sub\n"
                                       "  INCR x, 1\n"
                                       "  PUSH x\n"
                                       "  RETURN\n");
    const Session there = interactive({"--batch", "--dump", "--seed", "5", path}, {"break 5", "run", "info registers"});
    const Session andBack = interactive({"--batch", "--dump", "--seed", "5", path},
                                        {"break 5", "run", "step 15", "info registers", "stack", "print 0:2", "reverse-step",
                                         "rs", "rs", "rs", "rs", "rs", "rs", "rs", "rs", "rs", "rs", "rs", "rs", "rs",
                                         "rs", "info registers"});
    const std::string before = dumped(there.text), after = dumped(andBack.text);
    ASSERT_FALSE(before.empty()) << there.text;
    EXPECT_EQ(after, before);
    EXPECT_NE(before.find("pointer 2\n"), std::string::npos) << before;
    // Going forward had changed all of it.
    expectInOrder(andBack.text, {"chunk    1", "steps    17", "stack    1 entries", "0: 1", "cell 0:2 = 255",
                                 "at 2 (" + path + ":5): PUSH x", "steps    2"});
}

TEST(DebuggerSession, ReverseContinueGoesBackToTheBreakpoint) {
    const Session s = interactive({factPath()}, {"break @fact", "run", "continue", "continue", "print n", "rc",
                                                 "print n", "reverse-continue", "print n", "rc", "info line"});
    expectInOrder(s.text, {"n = 2", "Breakpoint 1, 6 (", "n = 3", "Breakpoint 1, 6 (", "n = 4",
                           "No more reverse-execution history.", "at 0 (" + factPath() + ":5): SET n, 4",
                           "instruction 0 ("});
}

TEST(DebuggerSession, BadLocationsAndNamesAreErrorsAndTheSessionGoesOn) {
    const Session s = interactive({factPath()}, {"break @nowhere", "break 1", "delete 1", "break 99", "break *14", "break other.asm:5",
                                                 "print nothing", "watch 300", "frobnicate", "break 10", "run",
                                                 "print n"});
    expectInOrder(s.text, {"no label @nowhere", "line 1 of " + factPath() + " has no instruction: using line 5",
                           "Breakpoint 1 at 0 (" + factPath() + ":5): SET n, 4", "no instruction at or after line 99 of",
                           "no instruction 14 (the program has 14)", "no source file other.asm", "no cell nothing",
                           "no cell 300", "unknown command \"frobnicate\"",
                           "Breakpoint 2 at 6 (" + factPath() + ":11)", "Breakpoint 2, 6", "n = 4"});
}

// A line means that file's line, wherever it was read: a line of an
// included file in each inclusion, a line of a macro's body in each
// expansion, a macro call or an .include where what it reads begins; a line
// without an instruction, the next line that has one.
TEST(DebuggerSession, BreakpointsOnLinesOfIncludedFilesAndMacros) {
    writeTemp("inc.asm",
              "; included twice\n"  // 1
              "PRINT x\n");         // 2
    const std::string main = writeTemp("main.asm",
                                       ".cell x 0\n"            // 1
                                       ".macro BUMP c\n"        // 2
                                       "  INCR c, 1\n"          // 3   indices 2 and 4
                                       "  ; nothing here\n"     // 4
                                       "  PRINTNUM c\n"         // 5   3 and 5
                                       ".endmacro\n"            // 6
                                       "SET x, 48\n"            // 7   0
                                       "; a comment\n"          // 8
                                       ".include \"inc.asm\"\n"  // 9   1
                                       "BUMP x\n"               // 10  2, 3
                                       "BUMP x\n"               // 11  4, 5
                                       ".include \"inc.asm\"\n"); // 12  6
    const std::string inc = tempDir() + "/inc.asm";
    const Session s = interactive({main}, {"break main.asm:8", "break inc.asm:2", "break main.asm:3", "break 11", "break " + main + ":4",
                                           "break other.asm:2", "run", "c", "c", "c", "c", "c", "c"});
    expectInOrder(s.text, {
        "line 8 of " + main + " has no instruction: using line 9", "Breakpoint 1 at 1 (" + inc + ":2): PRINT x\n",
        "Breakpoint 2 at 1 (" + inc + ":2): PRINT x (2 locations)",
        "Breakpoint 3 at 2 (" + main + ":3): INCR c, 1 (2 locations)",
        "Breakpoint 4 at 4 (" + main + ":3): INCR c, 1\n",
        "line 4 of " + main + " has no instruction: using line 5", "Breakpoint 5 at 3 (" + main + ":5): PRINTNUM c (2 locations)",
        "no source file other.asm",
        "Breakpoint 1, 1 (", "Breakpoint 2, 1 (",
        "Breakpoint 3, 2 (",
        "Breakpoint 5, 3 (",
        "Breakpoint 3, 4 (", "Breakpoint 4, 4 (",
        "Breakpoint 5, 5 (",
        "Breakpoint 2, 6 (" + inc + ":2): PRINT x",
        "program ended"});
    EXPECT_EQ(s.status, 0);
}

TEST(DebuggerSession, AProgramFileIsDebuggedByIndex) {
    const std::string path = writeTemp("count.b21", encode("SET 0, 3\nLABEL 1\nDECR 0, 1\nJUMP 0, 2\nGOTO 1\nLABEL 2\n"));
    const Session s = interactive({path}, {"break 2", "run", "c", "p 0", "break @x", "x"});
    expectInOrder(s.text, {"Breakpoint 1 at 2: DECR 0, 1", "Breakpoint 1, 2: DECR 0, 1", "Breakpoint 1, 2", "cell 0 = 2",
                           "no label @x", "  00: 02 00 00"});
}

// --- straight runs ------------------------------------------------------

// The benchmark listings at their smallest size: the line marked "; scale"
// sets its value to 1.
std::string smallest(std::string listing) {
    const std::size_t mark = listing.find("; scale");
    if (mark == std::string::npos) return listing;
    const std::size_t comma = listing.rfind(", ", mark);
    const std::size_t end = listing.find(' ', comma + 2);
    return listing.replace(comma + 2, end - comma - 2, "1");
}

TEST(DebuggerRun, OutputAndStatusAreB21sOnEveryExampleAndBenchmark) {
    std::vector<std::pair<std::string, std::string>> programs;  // program file, input
    for (const auto& entry : fs::directory_iterator(B21_EXAMPLES)) {
        const fs::path p = entry.path();
        if (p.extension() != ".b21") continue;
        fs::path in = p, seed = p;
        in.replace_extension(".in");
        seed.replace_extension(".seed");
        if (fs::exists(seed)) continue;  // RAND: checked under its seed, with the other examples
        programs.emplace_back(p.string(), fs::exists(in) ? readFileBytes(in.string()) : "");
    }
    for (const auto& entry : fs::directory_iterator(B21_BENCH)) {
        const fs::path p = entry.path();
        if (p.extension() != ".asm") continue;
        AssembleOptions options;
        options.includeDirs = {B21_BENCH};
        const Assembled a = assemble(smallest(readFileBytes(p.string())), p.string(), options);
        ASSERT_TRUE(a.errors.empty()) << p;
        programs.emplace_back(writeTemp(p.stem().string() + ".b21", a.bits), "");
    }
    ASSERT_GE(programs.size(), 6u);
    for (const auto& [program, input] : programs) {
        const std::string in = writeTemp("input", input);
        const Result expected = runTool(B21_PATH, quoted(program), input);
        const Result got = runTool(B21DBG_PATH, "--input " + quoted(in) + " " + quoted(program));
        EXPECT_EQ(got.out, expected.out) << program;
        EXPECT_EQ(got.status, expected.status) << program;
        EXPECT_EQ(got.err, "") << program;
        // The listing itself, where there is one, runs alike.
        fs::path listing = program;
        listing.replace_extension(".asm");
        if (fs::exists(listing) && listing.parent_path() == fs::path(B21_EXAMPLES)) {
            const Result fromListing = runTool(B21DBG_PATH, "--input " + quoted(in) + " " + quoted(listing.string()));
            EXPECT_EQ(fromListing.out, expected.out) << listing;
            EXPECT_EQ(fromListing.status, expected.status) << listing;
        }
    }
}

TEST(DebuggerRun, MessagesAndStatusesAreB21sOnFailingPrograms) {
    const std::vector<std::string> programs = {
        encode("SET 0, 5\nSET 1, 0\nPRINTNUM 0\nDIV 0, 1\nPRINTNUM 0\n"),  // division by zero
        encode("POP 0\nPRINTNUM 0\n"),                                        // an empty stack
        encode("PRINTNUM 0\nRETURN\nPRINTNUM 0\n"),                           // RETURN with nothing pending
        encode("INPUT 0, 5\nPRINT 0\nINPUTNUM 1\nPRINTNUM 1\n"),              // input at its end
        bits(7, 0, 1) + "1111100000000000000000",                              // an opcode outside the table
        "0101",                                                               // shorter than one instruction
        "",
    };
    for (const std::string& text : programs) {
        const std::string path = writeTemp("failing.b21", text);
        const std::string empty = writeTemp("empty.in", "");
        const Result expected = runTool(B21_PATH, quoted(path));
        const Result got = runTool(B21DBG_PATH, "--input " + quoted(empty) + " " + quoted(path));
        EXPECT_EQ(got.out, expected.out) << text;
        EXPECT_EQ(got.status, expected.status) << text;
    }
    const Result expected = runTool(B21_PATH, "/nonexistent/file");
    const Result got = runTool(B21DBG_PATH, "--seed 1 /nonexistent/file");
    EXPECT_EQ(got.out, "Fichier inexistant\n");
    EXPECT_EQ(got.out, expected.out);
    EXPECT_EQ(got.status, expected.status);
}

TEST(DebuggerRun, TraceShowsEachInstructionWithWhatItChanged) {
    const std::string path = writeTemp("traced.asm",
                                       ".cell n 3\n"
                                       "SET n, 3\n"
                                       "DECR n, 1\n"
                                       "PUSH n\n"
                                       "POP 7\n"
                                       "SETCHUNK n\n"
                                       "CALL @sub\n"
                                       "RETURN\n"
                                       "LABEL @sub\n"
                                       "  SET 0, 65\n"
                                       "  PRINT 0\n"
                                       "  RETURN\n");
    const std::string trace = tempDir() + "/trace.txt";
    const Result r = runTool(B21DBG_PATH, "--trace=" + quoted(trace) + " " + quoted(path));
    EXPECT_EQ(r.out, "A");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFileBytes(trace),
              "1 0 " + path + ":2  SET n, 3  | n: 0 -> 3\n"
              "2 1 " + path + ":3  DECR n, 1  | n: 3 -> 2\n"
              "3 2 " + path + ":4  PUSH n  | push 2\n"
              "4 3 " + path + ":5  POP 7  | cell 7: 0 -> 2, pop -> 2\n"
              "5 4 " + path + ":6  SETCHUNK n  | chunk 0 -> 2\n"
              "6 5 " + path + ":7  CALL @sub  | call -> 8\n"
              "7 8 " + path + ":10  SET 0, 65  | cell 0: 0 -> 65\n"
              "8 9 " + path + ":11  PRINT 0  | out \"A\"\n"
              "9 10 " + path + ":12  RETURN  | return -> 6\n"
              "10 6 " + path + ":8  RETURN\n");
    // To standard error without a file; a program file has no source lines.
    const Result plain = runTool(B21DBG_PATH, "--trace " + quoted(writeTemp("t.b21", encode("SET 1, 2\nJUMP 0, 9\n"))));
    EXPECT_EQ(plain.err, "1 0  SET 1, 2  | cell 1: 0 -> 2\n2 1  JUMP 0, 9\n");
}

TEST(DebuggerRun, StepLimitSeedAndDump) {
    const std::string loop = writeTemp("loop.asm", ".cell k 4\nLABEL @top\nINCR k, 1\nGOTO @top\n");
    const Result limited = runTool(B21DBG_PATH, "--max-steps 9 " + quoted(loop));
    EXPECT_EQ(limited.status, 3);
    EXPECT_EQ(limited.err, "step limit 9 reached at instruction 1 (" + loop + ":3)\n");
    const Result big = runTool(B21DBG_PATH, "--max-steps 9223372036854775807 " +
                                                quoted(writeTemp("short.b21", encode("SET 0, 1\n"))));
    EXPECT_EQ(big.status, 0);
    EXPECT_EQ(runTool(B21DBG_PATH, "--max-steps 9223372036854775808 " + quoted(loop)).status, 2);

    const std::string dice = writeTemp("dice.asm", "SET 1, 255\nRAND 0, 1\nPRINTNUM 0\nRAND 0, 1\nPRINTNUM 0\n");
    const Result first = runTool(B21DBG_PATH, "--seed 12345 " + quoted(dice));
    EXPECT_EQ(runTool(B21DBG_PATH, "--seed 12345 " + quoted(dice)).out, first.out);
    EXPECT_FALSE(first.out.empty());

    const Result dump = runTool(B21DBG_PATH, "--dump --max-steps 5 " + quoted(loop));
    expectInOrder(dump.err, {"step limit 5", "chunk 0\npointer 1\nsteps 5\nstack (top first): empty\n",
                             "calls (top first): empty\n", "non-zero cells:\n  chunk 0:\n    4 k = 2\n"});
}

TEST(DebuggerRun, OptionsFollowTheProjectsConventions) {
    const Result help = runTool(B21DBG_PATH, "--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: b21dbg [OPTIONS] PROGRAM\n", 0), 0u);
    EXPECT_EQ(runTool(B21DBG_PATH, "-h").out, help.out);
    const Result version = runTool(B21DBG_PATH, "--version");
    EXPECT_EQ(version.out, "b21dbg 1.0.0\n");
    EXPECT_EQ(version.status, 0);
    for (const std::string args : {"--frobnicate x.asm", "", "--seed x x.asm", "--input", "a.asm b.asm"}) {
        const Result r = runTool(B21DBG_PATH, args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.out, "") << args;
        EXPECT_NE(r.err.find("usage: b21dbg"), std::string::npos) << args;
    }
    const std::string broken = writeTemp("broken.asm", "SET 0, 1\nFROB 2\n");
    const Result r = runTool(B21DBG_PATH, quoted(broken));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(broken + ":2:1: ", 0), 0u) << r.err;
}

TEST(DebuggerRun, CommandsFromAFileInBatch) {
    const std::string commands = writeTemp("commands", "break @fact\nrun\nprint n\ncontinue\nprint n\n");
    const Result r = runTool(B21DBG_PATH, "--batch -x " + quoted(commands) + " " + quoted(factPath()));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    expectInOrder(r.err, {"Breakpoint 1, 6", "n = 4", "Breakpoint 1, 6", "n = 3"});
    EXPECT_EQ(r.err.find("(b21dbg)"), std::string::npos) << "no prompt off a terminal";
}

}  // namespace

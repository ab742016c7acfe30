// b21dbg: its straight runs against b21, its options, and interactive
// sessions driven through a pseudo-terminal, one small script per behaviour.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "asm/assembler.hpp"
#include "dbg/commands.hpp"
#include "dbg/location.hpp"
#include "dbg/text.hpp"
#include "harness.hpp"
#include "isa/codec.hpp"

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

// Written again for each test: a test's temporary files go when it ends.
std::string factPath() { return writeTemp("fact.asm", FACT); }

struct Session {
    std::string text;  // everything the terminal showed, without carriage returns
    // The exit status, or 128 plus the signal's number when a signal ended b21dbg, the way a shell
    // reports it.
    int status;
};

// Runs b21dbg ARGS on a pseudo-terminal: for each step, waits until the
// terminal has shown `waitFor` (after what the last step waited for), then
// types `send`; then reads to the end.
struct Typed {
    // Text to find in the output after whatever the previous step found; `send` is typed only once
    // it has been found.
    std::string waitFor;
    std::string send;
};
// The child gets the pseudo-terminal as its controlling terminal and standard streams, so b21dbg
// prompts and reads as it would for a person, while the parent reads and writes through `master`.
Session typedOnATerminal(const std::vector<std::string>& args, const std::vector<Typed>& steps) {
    int master = -1;
    const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (child < 0) throw std::runtime_error("forkpty failed");
    // In the child: set TERM=dumb, then start b21dbg itself. _exit(127) runs only if execv fails,
    // and it leaves without running the copied process's exit handlers.
    if (child == 0) {
        ::setenv("TERM", "dumb", 1);
        // argv[0] is the tool's path, followed by the arguments and ended by the null pointer that
        // execv needs.
        std::vector<char*> argv{const_cast<char*>(B21DBG_PATH)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(B21DBG_PATH, argv.data());
        ::_exit(127);
    }
    Session s{"", -1};
    // Offset just past the last text waited for, so each wait sees only newer output: two steps
    // that both wait for "(b21dbg) " need two separate prompts.
    std::size_t seen = 0;
    // Reads until the output since `seen` holds `what`, or the end.
    auto waitFor = [&](const std::string& what) {
        for (;;) {
            if (const std::size_t at = s.text.find(what, seen); at != std::string::npos) {
                seen = at + what.size();
                return true;
            }
            // Waits at most 10 seconds for more output; silence that long, a failed read or the
            // end of the output makes the wait give up.
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return false;
            char buffer[4096];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) return false;
            for (ssize_t i = 0; i < n; ++i) {
                // The terminal writes each newline as a carriage return and newline. Dropping
                // every '\r' lets the expectations use a plain '\n', including in the echo of
                // typed text.
                if (buffer[i] != '\r') s.text += buffer[i];
            }
        }
    };
    for (const Typed& step : steps) {
        // Once a wait fails, the remaining steps are not typed, and what was read so far is still
        // returned.
        if (!waitFor(step.waitFor)) break;
        if (::write(master, step.send.data(), step.send.size()) < 0) break;
    }
    // Reads until another prompt shows or the output ends; after "quit" that means the end, so
    // everything b21dbg wrote afterwards is kept.
    waitFor("(b21dbg) ");  // to the end
    ::close(master);
    int raw = 0;
    ::waitpid(child, &raw, 0);
    s.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return s;
}

// Runs b21dbg ARGS on a pseudo-terminal, typing each command once the
// prompt shows, then "quit".
Session interactive(const std::vector<std::string>& args, const std::vector<std::string>& commands) {
    std::vector<Typed> steps;
    // Each command is typed only once its own prompt has shown, so it never starts before the
    // previous one has finished.
    for (const std::string& command : commands) steps.push_back({"(b21dbg) ", command + "\n"});
    steps.push_back({"(b21dbg) ", "quit\n"});
    return typedOnATerminal(args, steps);
}

// Expects these pieces in this order in the text.
void expectInOrder(const std::string& text, const std::vector<std::string>& pieces) {
    // Each piece is looked for after the end of the previous match, so the pieces must appear in
    // this order and may not overlap. An ASSERT here leaves only this helper; the calling test
    // goes on.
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
    // break @fact stops at index 6, after the LABEL. By the second stop the first pass has run MUL
    // acc, n with n = 4 and then DECR n, so n = 3 and acc = 4. t still holds the 4 that the first
    // pass added, and cell 0:1 is acc.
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
    // tbreak 16 stops at index 11 in the first call, with one call pending, n = 3 and acc = 4.
    // next then runs the whole recursion, giving acc = 4 * 3 * 2 * 1 = 24 and n = 0, and stops
    // after the CALL at index 12 with the same one call pending.
    expectInOrder(s.text, {"Temporary breakpoint 1, 11 (", "calls    1 pending",
                           "at 12 (" + factPath() + ":17): LABEL @done", "acc = 24", "n = 0", "calls    1 pending",
                           "at 13 (" + factPath() + ":18): RETURN"});
}

TEST(DebuggerSession, FinishRunsUntilTheSubroutineReturns) {
    const Session s = interactive({factPath()}, {"break @fact", "run", "delete", "finish", "print acc", "bt", "finish"});
    // With every breakpoint deleted, finish runs through the inner calls' RETURNs and stops only
    // when the first call returns, at index 3 after the outer CALL. Nothing is pending then, so
    // the second finish is refused.
    expectInOrder(s.text, {"Breakpoint 1, 6 (", "at 3 (" + factPath() + ":8): PRINTNUM acc", "acc = 24",
                           "#0  3 (" + factPath() + ":8): PRINTNUM acc", "finish: no subroutine is running"});
    EXPECT_EQ(s.text.find("#1"), std::string::npos) << "no call is pending after the outer RETURN";
}

TEST(DebuggerSession, WatchStopsRightAfterTheInstructionThatChangedTheCell) {
    const Session s = interactive({factPath()}, {"watch acc", "continue", "continue", "info breakpoints"});
    // acc is cell 1 and starts at 0. SET acc, 1 at index 1 makes it 1, and the stop comes at index
    // 2. MUL acc, n at index 9 makes it 1 * 4 = 4, and the stop comes at index 10.
    expectInOrder(s.text, {"Watchpoint 1: acc", "Watchpoint 1: acc: 0 -> 1, changed by 1 (" + factPath() + ":6): SET acc, 1",
                           "at 2 (" + factPath() + ":7): CALL @fact",
                           "Watchpoint 1: acc: 1 -> 4, changed by 9 (" + factPath() + ":14): MUL acc, n",
                           "at 10 (" + factPath() + ":15): DECR n, 1",
                           "watchpoint  acc\n\tbreakpoint already hit 2 times\n"});
}

// The machine's whole state as --dump writes it when the session ends:
// from the last "chunk N" line followed by "pointer".
std::string dumped(const std::string& text) {
    // Searching from the end finds the dump written last. The result runs from that dump's chunk
    // line to the end of the text, or is empty when there is no dump.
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
    // Stops at the breakpoint and quits; with --batch and --dump, the state there is dumped when
    // the session ends, for comparison with the state after going forward and back.
    const Session there = interactive({"--batch", "--dump", "--seed", "5", path}, {"break 5", "run", "info registers"});
    // step 15, then fifteen reverse steps (reverse-step and fourteen rs), which lead back to the
    // breakpoint. Both sessions use seed 5, so their draws are alike.
    const Session andBack = interactive({"--batch", "--dump", "--seed", "5", path},
                                        {"break 5", "run", "step 15", "info registers", "stack", "print 0:2", "reverse-step",
                                         "rs", "rs", "rs", "rs", "rs", "rs", "rs", "rs", "rs", "rs", "rs", "rs", "rs",
                                         "rs", "info registers"});
    // The dumps of the two sessions are compared whole: the state after going forward and back
    // must equal the state at the breakpoint.
    const std::string before = dumped(there.text), after = dumped(andBack.text);
    ASSERT_FALSE(before.empty()) << there.text;
    EXPECT_EQ(after, before);
    // Two steps reach index 2, PUSH x, the breakpoint. Going forward, 2 + 15 = 17 steps have run,
    // SETCHUNK one has made chunk 1 current, and the POP on an empty stack has left x, cell 0:2,
    // at 255.
    EXPECT_NE(before.find("pointer 2\n"), std::string::npos) << before;
    // Going forward had changed all of it.
    expectInOrder(andBack.text, {"chunk    1", "steps    17", "stack    1 entry", "0: 1", "cell 0:2 = 255",
                                 "at 2 (" + path + ":5): PUSH x", "steps    2"});
}

TEST(DebuggerSession, ReverseContinueGoesBackToTheBreakpoint) {
    const Session s = interactive({factPath()}, {"break @fact", "run", "continue", "continue", "print n", "rc",
                                                 "print n", "reverse-continue", "print n", "rc", "info line"});
    // The forward stops are at index 6 with n = 4, 3 and 2. Each reverse-continue goes back to the
    // stop before, n = 3 and then n = 4; the third finds no stop left and ends at the start, index
    // 0.
    expectInOrder(s.text, {"n = 2", "Breakpoint 1, 6 (", "n = 3", "Breakpoint 1, 6 (", "n = 4",
                           "No more reverse-execution history.", "at 0 (" + factPath() + ":5): SET n, 4",
                           "instruction 0 ("});
}

// A loop whose passes a breakpoint's condition tells apart. Before line 8
// runs on pass k (from 0), n is k and total is 0 + 1 + ... + k.
constexpr const char* LOOP =
    ".scratch 250\n"          // 1
    ".cell n 0\n"             // 2
    ".cell total 1\n"         // 3
    ".const LIMIT 5\n"        // 4
    "SET n, 0\n"              // 5   index 0
    "WHILE n < #LIMIT\n"      // 6   several instructions
    "  ; each pass\n"         // 7
    "  INCR n, 1\n"           // 8   the breakpoint
    "  ADD total, n\n"        // 9
    "END\n"                   // 10
    "PRINTNUM total\n";       // 11

// Conditions, ignore counts and commands, each a session of commands read
// from a file, as gdb reads them with -x.
TEST(DebuggerSession, ConditionsIgnoreCountsAndCommandsOfBreakpoints) {
    const std::string loop = writeTemp("loop.asm", LOOP);
    // In the refused cases, a break with an unreadable condition makes no breakpoint, so the first
    // one made is Breakpoint 1. "#LIMIT + 300" is 305 and is refused at column 7, where LIMIT
    // starts.
    struct Case {
        const char* what;
        std::vector<std::string> commands;
        // Pieces of standard error that must appear in this order; `absent` lists pieces that must
        // appear nowhere.
        std::vector<std::string> expected;  // in this order
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"a condition stops on the pass where it holds",
         {"break 8 if n == #3", "run", "print n", "print total", "info breakpoints", "continue"},
         {"Breakpoint 1 at ", "Breakpoint 1, ", ":8): INCR n, 1", "n = 3", "total = 6",
          "\tstop only if n == #3\n\tbreakpoint already hit 1 time\n", "program ended"},
         {"n = 0"}},
        {"cells by name against cells, and the listing's constants",
         {"break 8", "condition 1 total > n", "run", "print n", "condition 1 total >= #LIMIT * 2", "continue", "print n"},
         {"n = 2", "n = 4"},
         {"unconditional"}},
        {"a condition that cannot be read is refused, and the breakpoint stays as it was",
         {"break 8 if n = #3", "info breakpoints", "break 8 if m < #2", "break 8 if n == #3", "condition 1 n <",
          "condition 1 n == #LIMIT + 300", "condition 2 n", "condition x n", "info breakpoints", "run", "print n"},
         {"condition 'n = #3': column 3: '=' is no comparison; did you mean '=='?", "No breakpoints or watchpoints.",
          "condition 'm < #2': column 1: no cell named 'm'", "Breakpoint 1 at ",
          "condition 'n <': column 3: '<' needs a cell or #constant on its right",
          "condition 'n == #LIMIT + 300': column 7: value 305 out of range -128-255", "No breakpoint number 2.",
          "Bad breakpoint argument: 'x'", "\tstop only if n == #3\n", "n = 3"},
         {"Breakpoint 2"}},
        {"condition N alone makes it stop wherever it is reached",
         {"break 8 if n == #3", "condition 1", "run", "print n", "info breakpoints"},
         {"Breakpoint 1 now unconditional.", "n = 0", "\tbreakpoint already hit 1 time\n"},
         {"stop only if"}},
        {"an ignore count runs past that many hits, each counted",
         {"break 8", "ignore 1 2", "info breakpoints", "run", "print n", "info breakpoints", "ignore 1 1", "ignore 1 0",
          "ignore 1", "ignore 7 1"},
         {"Will ignore next 2 crossings of breakpoint 1.", "\tignore next 2 hits\n", "n = 2",
          "\tbreakpoint already hit 3 times\n", "Will ignore next crossing of breakpoint 1.",
          "Will stop next time breakpoint 1 is reached.", "Second argument (specified ignore-count) is missing.",
          "No breakpoint number 7."},
         {"ignore next 0"}},
        {"an ignore count passes only crossings where the condition holds",
         {"break 8 if n >= #2", "ignore 1 1", "run", "print n"},
         {"n = 3"},
         {}},
        {"commands that print and continue run at each stop",
         {"break 8 if n >= #3", "commands", "print n", "continue", "end", "info breakpoints", "run", "print total"},
         {"        print n\n        continue\n", "Breakpoint 1, ", "n = 3", "Breakpoint 1, ", "n = 4",
          "program ended", "total = 15"},
         {"n = 5"}},
        {"silent keeps the stop from being shown",
         {"break 8", "display total", "commands 1", "silent", "print n", "end", "run", "continue", "delete",
          "continue"},
         {"n = 0", "n = 1", "program ended"},
         {"Breakpoint 1, ", "1: total = 1\n"}},
        {"an empty list clears the commands",
         {"break 8", "commands", "print total", "end", "commands", "end", "info breakpoints", "commands 9", "run"},
         {"No breakpoint number 9.", "Breakpoint 1, "},
         {"        print total", "total = "}},
        {"reverse-continue stops only where the condition holds, going back",
         {"break 11", "run", "break 8 if n == #2", "reverse-continue", "print n", "print total", "info breakpoints",
          "reverse-continue"},
         {"Breakpoint 2, ", ":8): INCR n, 1", "n = 2", "total = 3", "\tbreakpoint already hit 1 time\n",
          "No more reverse-execution history."},
         {"n = 4"}},
        {"ignore counts are used up going backwards too",
         {"break 11", "run", "break 8", "ignore 2 2", "rc", "print n"},
         {"Will ignore next 2 crossings of breakpoint 2.", "Breakpoint 2, ", "n = 2"},
         {}},
        {"a temporary breakpoint with a condition goes at its first stop",
         {"tbreak 8 if n == #4", "run", "print n", "info breakpoints"},
         {"Temporary breakpoint 1, ", "n = 4", "No breakpoints or watchpoints."},
         {}},
        {"a watch with a condition",
         {"watch total if total > #5", "run", "info breakpoints"},
         {"Watchpoint 1: total", "Watchpoint 1: total: 3 -> 6, changed by ", "\tstop only if total > #5\n"},
         {"0 -> 1"}},
    };
    // Each case is a separate batch run with its own commands file.
    for (const Case& c : cases) {
        std::string text;
        for (const std::string& command : c.commands) text += command + "\n";
        const std::string commands = writeTemp("commands", text);
        // -x reads the commands from the file; in this batch run the session's messages are on
        // standard error, where the expectations look.
        const Result r = runTool(B21DBG_PATH, "--batch -x " + quoted(commands) + " " + quoted(loop));
        // Names the case in any failure that follows.
        SCOPED_TRACE(c.what);
        expectInOrder(r.err, c.expected);
        for (const std::string& piece : c.absent) EXPECT_EQ(r.err.find(piece), std::string::npos) << piece << " in:\n" << r.err;
    }
}

TEST(DebuggerSession, CommandsAreTypedAtGdbsPrompt) {
    const std::string loop = writeTemp("loop.asm", LOOP);
    // The prompt for a breakpoint's commands is ">" and comes after the line of instructions, so
    // each command line waits for its own ">".
    const Session s = typedOnATerminal({loop}, {{"(b21dbg) ", "break 8 if n == #1\n"},
                                                {"(b21dbg) ", "commands\n"},
                                                {"End with a line saying just \"end\".\n>", "silent\n"},
                                                {">", "print total\n"},
                                                {">", "end\n"},
                                                {"(b21dbg) ", "run\n"},
                                                {"(b21dbg) ", "quit\n"}});
    // silent hides the "Breakpoint 1, ..." stop, so the only output between run and the next
    // prompt is the print. Before pass 1, total is 0 + 1 = 1.
    expectInOrder(s.text, {"Type commands for breakpoint(s) 1, one per line.\n", ">silent\n>print total\n>end\n",
                           "(b21dbg) run\ntotal = 1\n(b21dbg) "});
}

TEST(DebuggerSession, BadLocationsAndNamesAreErrorsAndTheSessionGoesOn) {
    const Session s = interactive({factPath()}, {"break @nowhere", "break 1", "delete 1", "break 99", "break *14", "break other.asm:5",
                                                 "print nothing", "watch 300", "frobnicate", "break 10", "run",
                                                 "print n"});
    expectInOrder(s.text, {"no label @nowhere", "line 1 of " + factPath() + " has no instruction: using line 5",
                           "Breakpoint 1 at 0 (" + factPath() + ":5): SET n, 4", "no instruction at or after line 99 of",
                           "no instruction 14 (the program has 14 instructions)", "no source file other.asm", "no cell nothing",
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
    // writeTemp put inc.asm in tempDir(), and this full path is how the debugger names the
    // included file's lines.
    const std::string inc = tempDir() + "/inc.asm";
    const Session s = interactive({main}, {"break main.asm:8", "break inc.asm:2", "break main.asm:3", "break 11", "break " + main + ":4",
                                           "break other.asm:2", "run", "c", "c", "c", "c", "c", "c"});
    // run and six continues stop at indices 1 to 6, each stop showing every breakpoint there in
    // number order, and then the program ends.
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
    // A program file has no listing, so "break 2" means index 2, DECR 0, 1. The second stop there
    // comes after one DECR, so cell 0 is 3 - 1 = 2.
    const std::string path = writeTemp("count.b21", encode("SET 0, 3\nLABEL 1\nDECR 0, 1\nJUMP 0, 2\nGOTO 1\nLABEL 2\n"));
    const Session s = interactive({path}, {"break 2", "run", "c", "p 0", "break @x", "x"});
    expectInOrder(s.text, {"Breakpoint 1 at 2: DECR 0, 1", "Breakpoint 1, 2: DECR 0, 1", "Breakpoint 1, 2", "cell 0 = 2",
                           "no label @x", "  00: 02 00 00"});
}

// --- straight runs ------------------------------------------------------

// The benchmark listings at their smallest size: the line marked "; scale"
// sets its value to 1.
std::string smallest(std::string listing) {
    // The value is the text between the last ", " before the mark and the next space after it: in
    // "SET n, 200 ; scale" the 200 becomes 1. A listing without the mark is returned as it is.
    const std::size_t mark = listing.find("; scale");
    if (mark == std::string::npos) return listing;
    const std::size_t comma = listing.rfind(", ", mark);
    const std::size_t end = listing.find(' ', comma + 2);
    return listing.replace(comma + 2, end - comma - 2, "1");
}

TEST(DebuggerSession, CtrlCAtAReadStopsBeforeItAndTheNextReadWaits) {
    // A prompt, a number read, twice that number written.
    const std::string program = writeTemp("double.asm", "SET 0, 63\nPRINT 0\nINPUTNUM 1\nADD 1, 1\nPRINTNUM 1\n");
    // The program's prompt is the "?" that the second step waits for. "\x03" is Ctrl-C, which the
    // terminal delivers as an interrupt while INPUTNUM waits for a line. The second run reads the
    // typed 21 and prints 42.
    const std::string text = typedOnATerminal(
        {program}, {{"(b21dbg) ", "run\n"}, {"?", "\x03"}, {"(b21dbg) ", "info line\n"}, {"(b21dbg) ", "run\n"},
                    {"?", "21\n"}, {"(b21dbg) ", "continue\n"}, {"(b21dbg) ", "quit\n"}}).text;
    // The interrupt stops before INPUTNUM at index 2 without taking a line, so the number read
    // later is the 21 that was typed.
    expectInOrder(text, {"?", "interrupted", "at 2 (" + program + ":3): INPUTNUM 1", "instruction 2 (", "?21\n42",
                         "program ended"});
    // "?0" would mean that the interrupted read, or the next one, took an empty line as the number
    // 0.
    EXPECT_EQ(text.find("?0"), std::string::npos) << "a read gave an empty line:\n" << text;
}

TEST(DebuggerSession, CommandsAsGdbHasThem) {
    const std::string input = writeTemp("numbers.in", "20\n");
    const std::string program = writeTemp("double.asm", "; doubles a number\nINPUTNUM 1\nADD 1, 1\nPRINTNUM 1\n");
    // run < FILE: the program reads the file, not the next command; and
    // again on the next run.
    const Session redirected = interactive({program}, {"run < " + input, "run", "run < /nonexistent"});
    // The second, plain "run" prints 40 again, reading the file once more; a missing file is
    // reported with the system's reason.
    expectInOrder(redirected.text, {"run < ", "40", "program ended", "(b21dbg) run\n", "40", "program ended",
                                    "/nonexistent: No such file or directory"});

    // break 13 is JUMP t, @done at index 8, reached once in each call. After two continues the
    // third stop has come, and bt 2 shows two frames and then says that more follow; bt 0 shows no
    // frames.
    const Session s = interactive({factPath()}, {"break 13", "run", "continue", "continue", "bt 2", "bt 0", "bt x",
                                                 "set var t = 'A'", "set var acc = 0x41", "set var n = -1",
                                                 "set var n = 256", "set var n = 'AB'", "list 1", "display n",
                                                 "undisplay 7", "undisplay 1 2"});
    // set var takes 'A' and 0x41 as 65 and -1 as 255, and refuses 256 and 'AB'. list 1 starts at
    // the listing's first line. "undisplay 1 2" removes display 1, made by "display n", and
    // reports only 2 as missing.
    expectInOrder(s.text, {"(b21dbg) bt 2\n#0  8 (", "\n#1  11 (", "\n(More stack frames follow...)\n",
                           "(b21dbg) bt 0\n(More stack frames follow...)\n", "(b21dbg) bt x\nbacktrace [N]",
                           "t = 65", "acc = 65", "n = 255", "not a value: 256", "not a value: 'AB'",
                           "(b21dbg) list 1\n   1\t; factorial of 4, by recursion\n   2\t.cell n 0",
                           "(b21dbg) undisplay 7\nno display number 7\n",
                           "(b21dbg) undisplay 1 2\nno display number 2\n"});
    // No backtrace here asks for more than two frames, so no "#3" line appears.
    EXPECT_EQ(s.text.find("#3"), std::string::npos);
}

TEST(DebuggerSession, CountsOfStepsAndLinesForwardAndBack) {
    const std::string program = writeTemp("six.asm", "PUSH 0\nPUSH 1\nPUSH 2\nPUSH 3\nPUSH 4\nPUSH 5\n");
    // Six PUSHes, indices 0 to 5. next 3 reaches 3, step 2 reaches 5, reverse-step 2 goes back to
    // 3, and rn 3 goes back to 0. reverse-next then has no history and stays at 0. rs 0 and next x
    // are refused, and next 9 runs past the end.
    const std::string commands =
        writeTemp("commands", "next 3\nstep 2\nreverse-step 2\nrn 3\nreverse-next\nrs 0\nnext x\nnext 9\n");
    const Result r = runTool(B21DBG_PATH, "--batch -x " + quoted(commands) + " " + quoted(program));
    expectInOrder(r.err, {"at 3 (", "at 5 (", "at 3 (", "at 0 (", "No more reverse-execution history.\nat 0 (",
                          "rs [N]: N is a number from 1\n", "next [N]: N is a number\n", "program ended"});
}

TEST(DebuggerRun, OutputAndStatusAreB21sOnEveryExampleAndBenchmark) {
    std::vector<std::pair<std::string, std::string>> programs;  // program file, input
    for (const auto& entry : fs::directory_iterator(B21_EXAMPLES)) {
        const fs::path p = entry.path();
        if (p.extension() != ".b21") continue;
        // A program's input is its .in file when there is one, and empty otherwise.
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
        // Each benchmark listing is assembled at its smallest scale, with the benchmark directory
        // searched for .include.
        const Assembled a = assemble(smallest(readFileBytes(p.string())), p.string(), options);
        ASSERT_TRUE(a.errors.empty()) << p;
        // The assembled program is written to a temporary .b21 file named after the listing.
        programs.emplace_back(writeTemp(p.stem().string() + ".b21", a.bits), "");
    }
    // At least six programs are required, so an empty or wrong directory cannot pass.
    ASSERT_GE(programs.size(), 6u);
    for (const auto& [program, input] : programs) {
        // b21 gets the input on standard input; b21dbg gets the same bytes through --input.
        const std::string in = writeTemp("input", input);
        const Result expected = runTool(B21_PATH, quoted(program), input);
        const Result got = runTool(B21DBG_PATH, "--input " + quoted(in) + " " + quoted(program));
        EXPECT_EQ(got.out, expected.out) << program;
        EXPECT_EQ(got.status, expected.status) << program;
        // A straight run adds nothing to standard error.
        EXPECT_EQ(got.err, "") << program;
        // The listing itself, where there is one, runs alike.
        fs::path listing = program;
        listing.replace_extension(".asm");
        // Only for examples: benchmark programs were written to the temporary directory, and this
        // check leaves them out.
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
    // Each failing program runs under both tools; b21dbg gets an empty --input file, so INPUT and
    // INPUTNUM find the input already at its end.
    for (const std::string& text : programs) {
        const std::string path = writeTemp("failing.b21", text);
        const std::string empty = writeTemp("empty.in", "");
        const Result expected = runTool(B21_PATH, quoted(path));
        const Result got = runTool(B21DBG_PATH, "--input " + quoted(empty) + " " + quoted(path));
        EXPECT_EQ(got.out, expected.out) << text;
        EXPECT_EQ(got.status, expected.status) << text;
    }
}

TEST(DebuggerRun, EveryFileGoesThroughTheOneReaderAndItsFailurePolicy) {
    // A directory, where each option below expects a file.
    const std::string dir = tempDir() + "/a-directory";
    fs::create_directory(dir);
    const std::string program = writeTemp("ok.asm", "SET 0, 72\nPRINT 0\n");
    struct Case {
        std::string args;
        std::string err;
    };
    // The program, an -x file, an --input file and a --trace file each fail on a directory.
    // /dev/zero is refused as an -x or --input file because it is neither a regular file nor a
    // pipe.
    const Case cases[] = {
        {"--seed 1 /nonexistent/file", "b21dbg: /nonexistent/file: No such file or directory\n"},
        {quoted(dir), "b21dbg: " + dir + ": Is a directory\n"},
        {"--input " + quoted(dir) + " " + quoted(program), "b21dbg: " + dir + ": Is a directory\n"},
        {"-x " + quoted(dir) + " " + quoted(program), "b21dbg: " + dir + ": Is a directory\n"},
        {"-x /dev/zero " + quoted(program), "b21dbg: /dev/zero: not a regular file or pipe\n"},
        {"--input /dev/zero " + quoted(program), "b21dbg: /dev/zero: not a regular file or pipe\n"},
        {"--trace=" + quoted(dir) + " " + quoted(program), "b21dbg: cannot write " + dir + ": Is a directory\n"},
    };
    for (const Case& c : cases) {
        const Result r = runTool(B21DBG_PATH, c.args);
        // Each failure gives status 1 and no run of the program, so standard output stays empty.
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_EQ(r.out, "") << c.args << ": nothing runs";
        EXPECT_EQ(r.err, c.err) << c.args;
    }
}

TEST(DebuggerRun, AFailedTraceWriteIsReportedAsEveryFailedWrite) {
    // Runs for ever: only a failed write ends it before the step limit.
    const std::string loop = writeTemp("loop.asm", ".cell k 4\nLABEL @top\nINCR k, 1\nGOTO @top\n");
    // --max-steps bounds the run in case a write never fails.
    const std::string limit = " --max-steps 10000000 " + quoted(loop);
    const std::string fifo = tempDir() + "/fifo";
    struct Case {
        std::string args;
        Launch launch;
        std::string ending;  // the end of standard error
    };
    // /dev/full fails every write with no space left. "ulimit -f 1" caps the size of files written
    // from the shell that b21dbg runs in. The FIFO's reader, head, takes one byte and leaves, so
    // later writes meet a pipe with no reader. The last case fills standard output instead.
    const Case cases[] = {
        {"--trace=/dev/full" + limit, {}, "b21dbg: cannot write /dev/full: No space left on device\n"},
        {"--trace=" + quoted(tempDir() + "/big") + limit, {.shellPrefix = "ulimit -f 1;"},
         "b21dbg: cannot write " + tempDir() + "/big: File too large\n"},
        {"--trace=" + quoted(fifo) + limit,
         {.shellPrefix = "mkfifo " + quoted(fifo) + "; (head -c 1 " + quoted(fifo) + " >/dev/null &);"},
         "b21dbg: cannot write " + fifo + ": Broken pipe\n"},
        // Standard output too, under this program's name.
        {"--seed 1 " + quoted(writeTemp("hello.asm", "SET 0, 72\nPRINT 0\n")), {.redirectOut = "> /dev/full"},
         "b21dbg: cannot write standard output: No space left on device\n"},
    };
    for (const Case& c : cases) {
        const Result r = runTool(B21DBG_PATH, c.args, "", c.launch);
        EXPECT_EQ(r.status, 1) << c.args;
        // The message ends standard error; other text may come before it.
        EXPECT_TRUE(r.err.ends_with(c.ending)) << c.args << "\n" << r.err;
    }
}

TEST(DebuggerRun, ATraceFifoWithoutAReaderSaysItWaits) {
    const std::string fifo = tempDir() + "/fifo";
    const std::string program = writeTemp("short.asm", "SET 0, 1\n");
    // mkfifo makes the FIFO, and cat starts reading it only after 0.3 seconds, so opening it for
    // the trace has to wait. That wait is the only thing announced, and the run then ends
    // normally.
    const Result r = runTool(B21DBG_PATH, "--trace=" + quoted(fifo) + " " + quoted(program), "",
                             {.shellPrefix = "mkfifo " + quoted(fifo) + "; (sleep 0.3; cat " + quoted(fifo) +
                                             " > " + quoted(tempDir() + "/got") + ") &"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "b21dbg: waiting for a reader of " + fifo + "\n");
}

TEST(DebuggerRun, ABatchEndsWithItsLastRunsStatus) {
    const std::string loop = writeTemp("loop.asm", ".cell k 4\nLABEL @top\nINCR k, 1\nGOTO @top\n");
    const std::string failing = writeTemp("failing.asm", "SET 0, 0\nDIV 1, 0\n");
    struct Case {
        std::string commands;
        std::string args;
        int status;
    };
    // Status 3 is a step limit, 1 is a failed run, and 0 is a session whose program is stopped;
    // with two runs, the last run's status is the batch's.
    const Case cases[] = {
        {"run\n", "--max-steps 50 " + quoted(loop), 3},  // as straight through
        {"run\n", quoted(failing), 1},
        {"break 3\nrun\n", quoted(loop), 0},  // stopped, not ended
        {"run\nrun\n", "--max-steps 50 " + quoted(loop), 3},
    };
    for (const Case& c : cases) {
        const std::string commands = writeTemp("commands", c.commands);
        EXPECT_EQ(runTool(B21DBG_PATH, "--batch -x " + quoted(commands) + " " + c.args).status, c.status) << c.commands << c.args;
    }
    // Without a session, the same step limit gives the same status 3.
    EXPECT_EQ(runTool(B21DBG_PATH, "--max-steps 50 " + quoted(loop)).status, 3);
}

TEST(DebuggerRun, ASignalEndsTheRunAfterTheDump) {
    // (k wraps round to 0 one time in 256: the dump shows the mark, never 0)
    const std::string loop = writeTemp("loop.asm", ".cell k 4\n.cell mark 5\nSET mark, 7\nLABEL @top\nINCR k, 1\nGOTO @top\n");
    // timeout sends the signal after 0.3 s and, with --preserve-status, exits with b21dbg's own
    // status: 128 plus the signal number, so 143 for TERM.
    for (const auto& [name, number] : {std::pair{"TERM", 15}, {"INT", 2}, {"HUP", 1}}) {
        const Result r = runTool(B21DBG_PATH, "--dump " + quoted(loop), "",
                                 {.wrapper = std::string("timeout --preserve-status -s ") + name + " 0.3"});
        EXPECT_EQ(r.status, 128 + number) << name;
        // Each of the three signals still lets the dump be written: chunk, pointer, and mark at
        // cell 5 holding 7.
        expectInOrder(r.err, {"chunk 0\npointer ", "non-zero cells:\n  chunk 0:\n", "    5 mark = 7\n"});
    }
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
    // Each line gives the step's number, the instruction's index, the source location, the
    // instruction, and after "|" what it changed. The last RETURN, with no call pending, ends the
    // program and shows no change.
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
    // A program file has no location, which leaves two spaces between the index and the
    // instruction.
    EXPECT_EQ(plain.err, "1 0  SET 1, 2  | cell 1: 0 -> 2\n2 1  JUMP 0, 9\n");
}

TEST(DebuggerRun, StepLimitSeedAndDump) {
    const std::string loop = writeTemp("loop.asm", ".cell k 4\nLABEL @top\nINCR k, 1\nGOTO @top\n");
    const Result limited = runTool(B21DBG_PATH, "--max-steps 9 " + quoted(loop));
    EXPECT_EQ(limited.status, 3);
    EXPECT_EQ(limited.err, "step limit 9 reached at instruction 1 (" + loop + ":3)\n");
    const Result big = runTool(B21DBG_PATH, "--max-steps 9223372036854775807 " +
                                                quoted(writeTemp("short.b21", encode("SET 0, 1\n"))));
    // 9223372036854775807, the largest signed 64-bit value, is accepted; one more is a usage
    // error, status 2.
    EXPECT_EQ(big.status, 0);
    EXPECT_EQ(runTool(B21DBG_PATH, "--max-steps 9223372036854775808 " + quoted(loop)).status, 2);

    const std::string dice = writeTemp("dice.asm", "SET 1, 255\nRAND 0, 1\nPRINTNUM 0\nRAND 0, 1\nPRINTNUM 0\n");
    const Result first = runTool(B21DBG_PATH, "--seed 12345 " + quoted(dice));
    // The same seed gives the same draws and so the same output.
    EXPECT_EQ(runTool(B21DBG_PATH, "--seed 12345 " + quoted(dice)).out, first.out);
    EXPECT_FALSE(first.out.empty());

    const Result dump = runTool(B21DBG_PATH, "--dump --max-steps 5 " + quoted(loop));
    // After five steps (LABEL, INCR, GOTO, INCR, GOTO) the pointer is back on index 1, and k, cell
    // 4, is 2.
    expectInOrder(dump.err, {"step limit 5", "chunk 0\npointer 1\nsteps 5\nstack (top first): empty\n",
                             "calls (top first): empty\n", "non-zero cells:\n  chunk 0:\n    4 k = 2\n"});
}

// Runs b21dbg with these arguments, standard input and output on /dev/null
// and standard error in `err` when given; its peak resident memory in KiB.
long peakKilobytes(const std::vector<std::string>& args, int* status = nullptr) {
    // fork and then exec with no terminal: standard input and output are on /dev/null, and
    // standard error is inherited.
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        std::freopen("/dev/null", "r", stdin);
        std::freopen("/dev/null", "w", stdout);
        std::vector<char*> argv{const_cast<char*>(B21DBG_PATH)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(B21DBG_PATH, argv.data());
        ::_exit(127);
    }
    int raw = 0;
    // wait4 fills `usage` with the child's resource use; on Linux, ru_maxrss is its peak resident
    // size in kilobytes.
    rusage usage{};
    ::wait4(child, &raw, 0, &usage);
    // Same status encoding as in typedOnATerminal.
    if (status != nullptr) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return usage.ru_maxrss;
}

TEST(DebuggerRun, LinesAndDrawsAreKeptOnlyAsFarAsTheHistoryGoesBack) {
    SKIP_UNDER_SANITIZERS();
    // 400,000 lines of 40 characters, each read and followed by a draw: kept
    // for the whole run they take some 40 MB.
    const std::string lines = tempDir() + "/lines";
    {
        // 39 'x' and a newline make 40 characters a line, so the file holds 16,000,000 bytes in
        // all.
        std::ofstream out(lines);
        const std::string line(39, 'x');
        for (int i = 0; i < 400000; ++i) out << line << '\n';
    }
    // Each pass clears cell 0, reads up to 40 characters from cell 0 on, and draws into cell 1. At
    // the end of the input nothing is read, cell 0 stays 0, and the JUMP leaves the loop.
    const std::string reader = writeTemp("reader.asm",
                                         "LABEL @loop\nSET 0, 0\nINPUT 0, 40\nJUMP 0, @end\nRAND 1, 200\n"
                                         "GOTO @loop\nLABEL @end\n");
    const std::string run = writeTemp("run", "run\n");
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    // The same reading done straight through, in a session keeping no history, and in a session
    // keeping 1,000 steps.
    const Case cases[] = {
        {"straight through", {"--input", lines, reader}},
        {"a session keeping no history", {"--history", "0", "--batch", "-x", run, "--input", lines, reader}},
        {"a session keeping 1,000 steps", {"--history", "1000", "--batch", "-x", run, "--input", lines, reader}},
    };
    for (const Case& c : cases) {
        int status = -1;
        const long peak = peakKilobytes(c.args, &status);
        EXPECT_EQ(status, 0) << c.what;
        // The peak must stay under 16 MiB in each case, however long the run.
        EXPECT_LT(peak, 16 * 1024) << c.what << ": " << peak << " KiB at its peak";
    }
}

TEST(DebuggerRun, OptionsFollowTheProjectsConventions) {
    const Result help = runTool(B21DBG_PATH, "--help");
    EXPECT_EQ(help.status, 0);
    // rfind(..., 0) == 0 checks that the text starts with the usage line.
    EXPECT_EQ(help.out.rfind("usage: b21dbg [OPTIONS] PROGRAM\n", 0), 0u);
    EXPECT_EQ(runTool(B21DBG_PATH, "-h").out, help.out);
    const Result version = runTool(B21DBG_PATH, "--version");
    EXPECT_EQ(version.out, "b21dbg 1.0.0\n");
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(help.out.find("\nExit status: "), std::string::npos);
    struct Usage {
        std::string args;
        std::string problem;
    };
    const Usage usages[] = {
        {"--frobnicate x.asm", "unknown option '--frobnicate'"},
        {"", "no PROGRAM given"},
        {"--seed x x.asm", "option '--seed' needs a number from 0 to 4294967295"},
        {"--input", "option '--input' needs a value"},
        {"a.asm b.asm", "one PROGRAM only"},
        {"-I", "option '-I' needs a value"},
    };
    // A usage problem gives status 2, nothing on standard output, and standard error starting with
    // the problem and then the usage.
    for (const Usage& u : usages) {
        const Result r = runTool(B21DBG_PATH, u.args);
        EXPECT_EQ(r.status, 2) << u.args;
        EXPECT_EQ(r.out, "") << u.args;
        EXPECT_EQ(r.err.rfind("b21dbg: " + u.problem + "\nusage: b21dbg", 0), 0u) << u.args << "\n" << r.err;
    }
    // -I DIR as b21asm has it; - is standard input; a listing is known by
    // its text whatever its name.
    fs::create_directory(tempDir() + "/lib");
    writeTemp("lib/greet.asm", "SET 0, 72\nPRINT 0\n");
    const std::string main = writeTemp("main.asm", ".include \"greet.asm\"\n");
    // -I adds lib to the places .include searches, so greet.asm is found there.
    const Result included = runTool(B21DBG_PATH, "--seed 1 -I " + quoted(tempDir() + "/lib") + " " + quoted(main));
    EXPECT_EQ(included.out, "H");
    EXPECT_EQ(included.status, 0) << included.err;
    // "-" reads the listing from standard input, given here as the input text.
    EXPECT_EQ(runTool(B21DBG_PATH, "--seed 1 -", "SET 0, 72\nPRINT 0\n").out, "H");
    // Names that do not end in .asm: the text itself shows that the file is a listing.
    for (const char* name : {"prog.ASM", "prog.s"}) {
        const Result r = runTool(B21DBG_PATH, "--seed 1 " + quoted(writeTemp(name, "SET 0, 72\nPRINT 0\n")));
        EXPECT_EQ(r.out, "H") << name;
        EXPECT_EQ(r.status, 0) << name << r.err;
    }
    const std::string broken = writeTemp("broken.asm", "SET 0, 1\nFROB 2\n");
    const Result r = runTool(B21DBG_PATH, quoted(broken));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(broken + ":2:1: ", 0), 0u) << r.err;
}

TEST(DebuggerRun, CountsAgreeWithTheirNouns) {
    const std::string one = writeTemp("one.asm", "PUSH 0\n");
    const std::string two = writeTemp("two.asm", "PUSH 0\nPUSH 0\n");
    // "break *2" is refused in both programs, whose indices go no higher than 1, and each step
    // adds one to the stack and one to the history.
    const std::string commands = writeTemp("commands", "break *2\nstep\ninfo registers\nstep\ninfo registers\n");
    const Result single = runTool(B21DBG_PATH, "--batch -x " + quoted(commands) + " " + quoted(one));
    // one.asm ends after its only instruction, so only the first info registers output is checked
    // for it.
    expectInOrder(single.err, {"one.asm, 1 instruction. ", "no instruction 2 (the program has 1 instruction)\n",
                               "stack    1 entry\n", "history  1 step\n"});
    const Result plural = runTool(B21DBG_PATH, "--batch -x " + quoted(commands) + " " + quoted(two));
    expectInOrder(plural.err, {"two.asm, 2 instructions. ", "no instruction 2 (the program has 2 instructions)\n",
                               "stack    1 entry\n", "history  1 step\n", "stack    2 entries\n", "history  2 steps\n"});
}

TEST(DebuggerRun, CommandsFromAFileInBatch) {
    const std::string commands = writeTemp("commands", "break @fact\nrun\nprint n\ncontinue\nprint n\n");
    const Result r = runTool(B21DBG_PATH, "--batch -x " + quoted(commands) + " " + quoted(factPath()));
    // The batch ends while the program is stopped inside the recursion, so PRINTNUM acc never runs
    // and standard output stays empty.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    expectInOrder(r.err, {"Breakpoint 1, 6", "n = 4", "Breakpoint 1, 6", "n = 3"});
    EXPECT_EQ(r.err.find("(b21dbg)"), std::string::npos) << "no prompt off a terminal";
}

// --- the parts, without a process ----------------------------------------

// The factorial listing as the debugger knows it, and the index of the
// first LABEL of each key.
struct Fact {
    dbg::DebuggedProgram program;
    std::vector<Instruction> code;
    // For each key, the index of its first LABEL, or -1 for a key with none.
    std::array<int32_t, 256> labels;
};
Fact fact() {
    const dbg::ReadProgram read = dbg::readProgram(factPath(), {});
    EXPECT_TRUE(read.ok()) << read.diagnostics << read.readError;
    Fact f{read.program, read.code, {}};
    f.labels.fill(-1);
    // Scanning from the end lets an earlier LABEL overwrite a later one, so each key keeps its
    // first.
    for (std::size_t i = f.code.size(); i-- > 0;) {
        if (f.code[i].opcode == OP_LABEL) f.labels[f.code[i].arg1] = static_cast<int32_t>(i);
    }
    return f;
}

TEST(DebuggerParts, LocationsAreParsedOnceThenResolvedOrRefusedWithAReason) {
    const Fact f = fact();
    const std::string path = factPath();
    struct Case {
        std::string text;
        std::vector<uint32_t> at;  // empty: refused with `said`
        std::string said;          // the reason, or the note said on the way
    };
    // "*N" is an index, 0 to 13 here. @label is the instruction after its LABEL. A line without an
    // instruction moves to the next line that has one, with a note about the move.
    const Case cases[] = {
        {"*3", {3}, ""},
        {" *13 ", {13}, ""},
        {"*14", {}, "no instruction 14 (the program has 14 instructions)"},
        {"*x", {}, "not a location: *x"},
        {"@fact", {6}, ""},  // after the LABEL, where the CALLs arrive
        {"@done", {13}, ""},
        {"@nowhere", {}, "no label @nowhere"},
        {"10", {6}, ""},  // the LABEL's line: the instruction after it
        {"1", {0}, "line 1 of " + path + " has no instruction: using line 5"},
        {"fact.asm:14", {9}, ""},
        {path + ":18", {13}, ""},
        {"other.asm:5", {}, "no source file other.asm"},
        {"99", {}, "no instruction at or after line 99 of " + path},
        {"", {}, "a location is needed: N, *N, @label or FILE:LINE"},
        {"fact.asm:", {}, "not a location: fact.asm:"},
    };
    for (const Case& c : cases) {
        const dbg::Result<dbg::Location> parsed = dbg::parseLocation(c.text);
        std::vector<uint32_t> at;
        std::string said;
        // A parse failure, a resolve failure and a success with its note all end up in `said`, so
        // one comparison covers each.
        if (!parsed) {
            said = parsed.error();
        } else if (const auto places = dbg::resolve(*parsed, f.program, f.code, f.labels)) {
            at = places->at;
            said = places->note;
        } else {
            said = places.error();
        }
        EXPECT_EQ(at, c.at) << c.text;
        EXPECT_EQ(said, c.said) << c.text;
    }
    // In a program file a number is an index, and there are no files.
    const std::string file = writeTemp("count.b21", encode("SET 0, 3\nLABEL 1\nDECR 0, 1\n"));
    dbg::ReadProgram read = dbg::readProgram(file, {});
    ASSERT_TRUE(read.ok());
    dbg::listInstructions(read.program, read.code);
    std::array<int32_t, 256> labels;
    labels.fill(-1);
    // The LABEL 1 at index 1, entered by hand.
    labels[1] = 1;
    // In a program file "1" is index 1, a FILE:LINE has no file to match, and 3 is one past the
    // last index.
    EXPECT_EQ(dbg::resolve(*dbg::parseLocation("1"), read.program, read.code, labels)->at, std::vector<uint32_t>{1});
    EXPECT_EQ(dbg::resolve(*dbg::parseLocation("count.b21:1"), read.program, read.code, labels).error(),
              "no source file count.b21");
    EXPECT_EQ(dbg::resolve(*dbg::parseLocation("3"), read.program, read.code, labels).error(),
              "no instruction 3 (the program has 3 instructions)");
}

TEST(DebuggerParts, CellsAreNamesPositionsInTheChunkOrChunkAndPosition) {
    const Fact f = fact();
    struct Case {
        std::string text;
        uint8_t chunk;       // the current one
        std::size_t index;   // in memory; SIZE_MAX: refused
        std::string shown;
    };
    // A name or a bare number is a position in the current chunk, memory index chunk * 256 +
    // position, so acc in chunk 2 is 513; CHUNK:POS ignores the current chunk.
    const Case cases[] = {
        {"acc", 0, 1, "acc"},
        {"acc", 2, 2 * 256 + 1, "acc"},  // a name is a cell of the current chunk
        {"7", 3, 3 * 256 + 7, "cell 7"},
        {" 255 ", 0, 255, "cell 255"},
        {"1:7", 3, 256 + 7, "cell 1:7"},
        {"255:255", 0, 65535, "cell 255:255"},
        {"256", 0, SIZE_MAX, ""},
        {"1:256", 0, SIZE_MAX, ""},
        {"nothing", 0, SIZE_MAX, ""},
        {"", 0, SIZE_MAX, ""},
    };
    for (const Case& c : cases) {
        const dbg::Result<dbg::CellRef> parsed = dbg::parseCell(c.text);
        const dbg::Result<dbg::Cell> cell =
            parsed ? dbg::resolve(*parsed, f.program, c.chunk) : dbg::Result<dbg::Cell>::failure(parsed.error());
        if (c.index == SIZE_MAX) {
            ASSERT_FALSE(cell) << c.text;
            // Every refusal starts with "no cell" and the trimmed text.
            EXPECT_EQ(cell.error().rfind("no cell " + std::string(dbg::trim(c.text)) + " (a cell is a name", 0), 0u)
                << cell.error();
            continue;
        }
        ASSERT_TRUE(cell) << c.text << ": " << cell.error();
        EXPECT_EQ(cell->index, c.index) << c.text;
        EXPECT_EQ(cell->shown, c.shown) << c.text;
    }
}

TEST(DebuggerParts, TheCommandTableHasGdbsNamesOnceEachAndItsHelpFits) {
    const dbg::CommandTable& table = dbg::commandTable();
    // gdb's names and abbreviations.
    const std::pair<const char*, const char*> names[] = {
        {"r", "run"},        {"c", "continue"},   {"s", "step"},          {"si", "step"},
        {"n", "next"},       {"ni", "next"},      {"fin", "finish"},      {"u", "until"},
        {"b", "break"},      {"tb", "tbreak"},    {"d", "delete"},        {"i", "info"},
        {"p", "print"},      {"bt", "backtrace"}, {"where", "backtrace"}, {"l", "list"},
        {"rs", "reverse-step"}, {"rn", "reverse-next"}, {"rc", "reverse-continue"}, {"q", "quit"},
    };
    for (const auto& [alias, name] : names) {
        const dbg::Command* c = table.find(alias);
        ASSERT_NE(c, nullptr) << alias;
        EXPECT_EQ(c->name, name) << alias;
    }
    EXPECT_EQ(table.find("frobnicate"), nullptr);
    // The start of a name also finds the command: "cont" is continue.
    EXPECT_EQ(table.find("cont"), table.find("continue"));
    // Each name or alias names one command.
    std::map<std::string_view, int> uses;
    for (const dbg::Command& c : table.commands) {
        ++uses[c.name];
        for (std::string_view a : c.aliases) ++uses[a];
        EXPECT_FALSE(c.help.empty()) << c.name;
        EXPECT_NE(c.handler, nullptr) << c.name;
    }
    for (const auto& [name, count] : uses) EXPECT_EQ(count, 1) << name;
    // The summary fits a terminal of 80 columns.
    std::istringstream summary(table.summary());
    for (std::string line; std::getline(summary, line);) EXPECT_LE(line.size(), 80u) << line;
    // `info` takes any start of a subject's name.
    ASSERT_NE(table.subject("b"), nullptr);
    EXPECT_EQ(table.subject("b")->name, "breakpoints");
    // watchpoints and breakpoints are the same subject.
    EXPECT_EQ(table.subject("watchpoints"), table.subject("breakpoints"));
    EXPECT_EQ(table.subject("reg")->name, "registers");
    EXPECT_EQ(table.subject("x"), nullptr);
    EXPECT_EQ(table.subject(""), nullptr);
}

}  // namespace

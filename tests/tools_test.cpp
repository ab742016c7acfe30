// The assembler and the disassembler, as library calls and as commands.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <filesystem>
#include <random>

#include "asm/assembler.hpp"
#include "asm/disassembler.hpp"
#include "harness.hpp"

using namespace b21test;
namespace fs = std::filesystem;

namespace {

// Mnemonics are case-insensitive, and commas between operands are optional. ';' and '#' both start
// comments, and blank lines and indentation are skipped. An operand that is not written is encoded
// as 0, as RETURN and LABEL 1 show.
TEST(Assembler, EncodesMnemonicsAndOperands) {
    const Assembled a = assemble("set 0, 3   ; comment\n\n  LaBeL 1 # another\nJUMP 1,1\nRETURN\nprint 7 99\n");
    EXPECT_TRUE(a.errors.empty());
    EXPECT_EQ(a.bits, bits(7, 0, 3) + bits(13, 1, 0) + bits(25, 1, 1) + bits(27, 0, 0) + bits(6, 7, 99));
}

TEST(Assembler, NamedLabelsTakeKeysNoNumberUses) {
    // GOTO @end uses the name before its LABEL appears, so the forward use and the later LABEL
    // must both get the same key.
    const Assembled a = assemble("LABEL 0\nGOTO @end\nJUMP 4 @loop\nLABEL @loop\nCALL @end\nLABEL 1\nLABEL @end");
    ASSERT_TRUE(a.errors.empty()) << a.errors.front().message;
    // @end is seen first and gets key 2, @loop key 3: keys 0 and 1 are taken by number.
    EXPECT_EQ(a.bits, bits(13, 0, 0) + bits(14, 2, 0) + bits(25, 4, 3) + bits(13, 3, 0) + bits(26, 2, 0) +
                          bits(13, 1, 0) + bits(13, 2, 0));
}

// The cell name is used before the .cell directive that defines it, so names are resolved over the
// whole listing. Directives add no bits, which is why only two instructions come out.
TEST(Assembler, CellNamesStandForTheirNumbers) {
    const Assembled a = assemble("SET counter 5\n.cell counter 10\n.cell step 2\nDECR counter, step");
    ASSERT_TRUE(a.errors.empty()) << a.errors.front().message;
    EXPECT_EQ(a.bits, bits(7, 10, 5) + bits(29, 10, 2));
}

// .tail digits are copied as they stand after the last instruction. An instruction after a tail is
// the single error reported.
TEST(Assembler, TailDirectiveAppendsRawDigits) {
    EXPECT_EQ(assemble("RETURN\n.tail 0101").bits, bits(27, 0, 0) + "0101");
    const Assembled late = assemble(".tail 01\nRETURN");
    ASSERT_EQ(late.errors.size(), 1u);
    EXPECT_EQ(late.errors[0].message, "instruction after .tail");
}

TEST(Assembler, ReportsEveryProblemWithItsPosition) {
    const std::string source =
        "FOO 1\n"              // 1
        "SET 0 256\n"          // 2
        "ADD 1\n"              // 3
        "PRINT 1 2 3\n"        // 4
        "SET nothing 1\n"      // 5
        "GOTO @nowhere\n"      // 6
        "LABEL @twice\n"       // 7
        "LABEL @twice\n"       // 8
        ".cell c 1\n"          // 9
        ".cell c 2\n"          // 10
        "SET 1x 0\n"           // 11
        "SET @twice 0\n"       // 12
        ".tail 012\n"          // 13
        "INCR 0 -129\n"        // 14
        ".cell x\n"            // 15
        ".cell 9x 1\n"         // 16
        ".cell y 300\n";       // 17
    const Assembled a = assemble(source);
    // Any error leaves no bits at all, never part of a program.
    EXPECT_EQ(a.bits, "");
    std::vector<std::string> seen;
    for (const AsmError& e : a.errors) seen.push_back(std::to_string(e.line) + ":" + std::to_string(e.column) + ": " + e.message);
    const std::vector<std::string> expected = {
        "1:1: unknown mnemonic 'FOO'",
        "2:7: value 256 out of range -128-255",
        "3:1: ADD takes 2 operands, not 1",
        "4:1: PRINT takes 1 to 2 operands, not 3",
        "5:5: unknown name 'nothing'",
        "6:6: unknown label '@nowhere'",
        "8:7: duplicate label '@twice'",
        "10:7: duplicate cell name 'c'",
        "11:5: invalid operand '1x'",
        "12:5: label name '@twice' where a cell or a number is expected",
        "13:1: .tail takes 1 to 20 digits 0 and 1",
        "14:8: value -129 out of range -128-255",
        "15:1: .cell takes a name and a number",
        "16:7: invalid cell name '9x'",
        "17:9: cell number '300' out of range 0-255",
    };
    EXPECT_EQ(seen, expected);
}

// Listings that once hung the assembler or assembled to the wrong program.
TEST(Assembler, HostileListings) {
    // A NUL byte outside a comment ends in an error, not an endless loop.
    const Assembled nul = assemble(std::string("X\0\n", 3));
    ASSERT_FALSE(nul.errors.empty());
    EXPECT_EQ(nul.errors[0].line, 1);

    // A cell name as a label key stands for its number and keeps that key
    // from the named labels: @a must not get key 0 too.
    const Assembled shared = assemble(".cell k 0\nGOTO @a\nLABEL k\nLABEL @a\n");
    ASSERT_TRUE(shared.errors.empty()) << shared.errors.front().message;
    // LABEL k takes key 0 through the cell's number, so GOTO @a and LABEL @a must use key 1.
    EXPECT_EQ(shared.bits, bits(14, 1, 0) + bits(13, 0, 0) + bits(13, 1, 0));

    // Two tails that add up to a whole instruction would be run.
    const Assembled tails = assemble("RETURN\n.tail 0000000000\n.tail 00000000000\n");
    ASSERT_EQ(tails.errors.size(), 1u);
    EXPECT_EQ(tails.errors[0].line, 3);
    EXPECT_TRUE(assemble("RETURN\n.tail 0000000000\n.tail 0000000000\n").errors.empty());

    // Leading zeros are allowed, whatever the number of digits.
    const Assembled zeros = assemble("SET 007, 0255\nSET 0000000001 000\n");
    ASSERT_TRUE(zeros.errors.empty()) << zeros.errors.front().message;
    EXPECT_EQ(zeros.bits, bits(7, 7, 255) + bits(7, 1, 0));
    // Leading zeros do not hide the range check: 0256 is still 256 and is refused.
    EXPECT_FALSE(assemble("SET 0 0256").errors.empty());
}

TEST(Assembler, MoreThan256LabelKeysIsAnError) {
    std::string source = "LABEL 7\n";
    for (int i = 0; i < 256; ++i) source += "LABEL @l" + std::to_string(i) + "\n";
    const Assembled a = assemble(source);
    ASSERT_EQ(a.errors.size(), 1u);
    EXPECT_EQ(a.errors[0].line, 257);
    EXPECT_EQ(a.errors[0].message, "too many label keys: '@l255' would need a 257th "
                                     "(numeric keys 1, @names 256, @@names 0, structured control 0, HALT 0)");
    // Drops exactly "LABEL 7\n", the first 8 bytes.
    source.erase(0, 8);  // without the numeric key, 256 names fit
    EXPECT_TRUE(assemble(source).errors.empty());
}

TEST(Disassembler, RoundTripsEveryFileOfZerosAndOnes) {
    // The fixed seed makes the 300 random trials the same on every run.
    std::mt19937 random(21);
    for (int trial = 0; trial < 300; ++trial) {
        // Lengths run from 0 to 399, so most are not a multiple of 21 and leave a tail that the
        // listing must carry for the round trip to hold.
        std::string text(random() % 400, '0');
        for (char& c : text) c = random() % 2 ? '1' : '0';
        const Disassembled d = disassemble(text);
        const Assembled back = assemble(d.listing);
        ASSERT_TRUE(back.errors.empty()) << back.errors.front().message << "\n" << d.listing;
        ASSERT_EQ(back.bits, text) << d.listing;
        // Only 0s and 1s are generated, so a leftover tail is the only possible finding:
        // diagnostics appear exactly when the length is not a multiple of 21.
        EXPECT_EQ(d.diagnostics.empty(), text.size() % 21 == 0) << text.size();
    }
}

// Each line pads the instruction to a fixed column, then after ';' gives the index right-aligned
// in five places and the raw 21 digits. Because that part is a comment, the listing still
// assembles.
TEST(Disassembler, ListsIndexDigitsAndInstruction) {
    const Disassembled d = disassemble(bits(7, 0, 3) + bits(27, 0, 0) + "\n");
    EXPECT_EQ(d.listing,
              "SET 0, 3                ;     0  001110000000000000011\n"
              "RETURN                  ;     1  110110000000000000000\n");
    EXPECT_TRUE(d.diagnostics.empty());  // a final line end is part of the format
}

TEST(Disassembler, DiagnosesWhatTheInterpreterWouldAccept) {
    // A valid 21-digit SET that each case below damages in one place.
    const std::string one = bits(7, 0, 72);
    struct Case {
        std::string text;
        std::string diagnostic;
    };
    const Case cases[] = {
        {one.substr(0, 7) + "2" + one.substr(8),
         "character 7: '2' (code 50) is not 0 or 1; it folds into the arg1 of instruction 0, giving 64"},
        {"0011" + std::string("x") + one.substr(5),
         "character 4: 'x' (code 120) is not 0 or 1; it folds into the opcode of instruction 0, giving 78"},
        {one + "\n" + one + one.substr(0, 20),
         "character 21: separator '\\n' in instruction 1: this and every later instruction is read shifted by one character"},
        {one + "\n" + one + one.substr(0, 20), "instruction 1 (character 21): opcode 163 is outside 0-31; b21 refuses this file"},
        {one + "0101", "characters 21-24: a tail of 4 characters after the last instruction is ignored"},
        {one + "ab\n", "characters 21-23: a tail of 3 characters after the last instruction is ignored"},
        {one + "1", "character 21: a tail of 1 character after the last instruction is ignored"},
    };
    // Searching the list instead of comparing it whole lets one damaged input, the separator case,
    // be checked for two separate messages.
    for (const Case& c : cases) {
        const auto d = disassemble(c.text).diagnostics;
        EXPECT_NE(std::find(d.begin(), d.end(), c.diagnostic), d.end()) << c.diagnostic << "\nnot among:\n"
                                                                         << (d.empty() ? "" : d.front());
    }
    // The count of those not shown agrees with its number too.
    std::string strays;
    // Eleven 20-digit pieces, each followed by 'x', put a non-binary character at every 21st
    // place: 11 in all.
    for (int i = 0; i < 11; ++i) strays += one.substr(0, 20) + "x";
    std::vector<std::string> shown;
    // The last argument caps the shown messages at 10, so the 11th stray character is folded into
    // a closing count. The first sink is ignored and the second collects the messages.
    disassembleTo(strays, {[](std::string_view) {}, [&](std::string_view m) { shown.emplace_back(m); }}, 10);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), "1 more character that is not 0 or 1 not shown (11 in all)");
}

// With no -o, the assembler writes the program beside the listing as .b21 and prints nothing.
// Running that program prints "Hi".
TEST(Tools, AssembleRunDisassemble) {
    const std::string source = writeTemp("greet.asm", ".cell letter 0\nSET letter 72\nPRINT letter\nSET letter 105\nPRINT letter\n");
    const Result assembled = runTool(B21ASM_PATH, quoted(source));
    EXPECT_EQ(assembled.status, 0);
    EXPECT_EQ(assembled.out, "");
    const std::string program = tempDir() + "/greet.b21";
    ASSERT_TRUE(fs::exists(program));
    EXPECT_EQ(runArgs(quoted(program)).out, "Hi");
    const Result listed = runTool(B21DIS_PATH, quoted(program));
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.err, "");
    // "- -o -" reads the listing from standard input and writes the program to standard output.
    // Reassembling the disassembly that way must give the file's exact bytes.
    EXPECT_EQ(runTool(B21ASM_PATH, "- -o -", listed.out).out, readFileBytes(program));
}

// A listing with errors gives status 1 and one "path:line:column: error:" line per error on
// standard error. It also creates no output file at all, not even an empty one.
TEST(Tools, AssemblerErrorsWriteNothing) {
    const std::string source = writeTemp("bad.asm", "SET 0 1\nNOPE\nSET 0 300\n");
    const Result r = runTool(B21ASM_PATH, quoted(source) + " -o " + quoted(tempDir() + "/bad-out.b21"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, source + ":2:1: error: unknown mnemonic 'NOPE'\n" + source + ":3:7: error: value 300 out of range -128-255\n");
    EXPECT_FALSE(fs::exists(tempDir() + "/bad-out.b21"));
    // No arguments at all gives status 2, set apart from the status 1 of a failed run.
    EXPECT_EQ(runTool(B21ASM_PATH, "").status, 2);
    const Result missing = runTool(B21ASM_PATH, quoted(tempDir() + "/missing.asm"));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "b21asm: " + tempDir() + "/missing.asm: No such file or directory\n");
    const std::string good = writeTemp("good.asm", "RETURN\n");
    // A directory as the output is reported with the system's error text.
    const Result unwritable = runTool(B21ASM_PATH, quoted(good) + " -o " + quoted(tempDir()));
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_EQ(unwritable.err, "b21asm: cannot write " + tempDir() + ": Is a directory\n");
}

// The program never replaces a file just read, whatever name reaches it: the
// listing, a file it includes, the file standard input comes from.
TEST(Tools, AssemblerNeverWritesOverItsInput) {
    const std::string listing = "PRINT 1\n";
    const std::string dir = tempDir();
    const std::string source = writeTemp("x.asm", listing);
    const std::string includer = writeTemp("main.asm", ".include \"x.asm\"\n");
    const std::string misnamed = writeTemp("y.b21", listing);
    // A symlink, a hard link and a sub/.. path all reach the listing under other names, so the
    // check has to compare the files themselves, not the spelled paths.
    fs::create_symlink(source, dir + "/link.asm");
    fs::create_hard_link(source, dir + "/hard.asm");
    fs::create_directories(dir + "/sub");
    struct Case {
        std::string args;
        std::string output;  // as the message names it
        Launch launch = {};
    };
    // Redirections are appended to the command line, making standard input or output the listing
    // itself. '>>' is used rather than '>' because the shell would truncate the file before the
    // assembler could refuse it.
    const Case cases[] = {
        {quoted(source) + " -o " + quoted(source), source},
        {quoted(source) + " -o " + quoted(dir + "/sub/../x.asm"), dir + "/sub/../x.asm"},
        {quoted(source) + " -o " + quoted(dir + "/link.asm"), dir + "/link.asm"},
        {quoted(source) + " -o " + quoted(dir + "/hard.asm"), dir + "/hard.asm"},
        {quoted(includer) + " -o " + quoted(source), source},
        {"- -o " + quoted(source), source, {.redirectIn = "< " + quoted(source)}},
        {quoted(source) + " -o -", source, {.redirectOut = ">> " + quoted(source)}},
        {quoted(includer) + " -o -", source, {.redirectOut = ">> " + quoted(source)}},
        {"- -o -", "<stdin>", {.redirectOut = ">> " + quoted(source), .redirectIn = "< " + quoted(source)}},
    };
    for (const Case& c : cases) {
        const Result r = runTool(B21ASM_PATH, c.args, "", c.launch);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_EQ(r.err, "b21asm: " + c.output + ": input and output are the same file\n") << c.args;
        // After every refusal, the listing must be unchanged byte for byte.
        EXPECT_EQ(readFileBytes(source), listing) << c.args;
    }
    // A listing named like a program file would be replaced by its default output.
    const Result r = runTool(B21ASM_PATH, quoted(misnamed));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "b21asm: " + misnamed + ": input and output are the same file (name another with -o)\n");
    EXPECT_EQ(readFileBytes(misnamed), listing);
    EXPECT_EQ(runTool(B21ASM_PATH, quoted(misnamed) + " -o " + quoted(dir + "/y.out")).status, 0);

    // Nor does the debugger's trace.
    for (const std::string& target : {source, dir + "/link.asm", includer}) {
        const Result traced = runTool(B21DBG_PATH, "--trace=" + quoted(target) + " " + quoted(includer));
        EXPECT_EQ(traced.status, 1) << target;
        EXPECT_EQ(traced.err, "b21dbg: " + target + ": input and output are the same file\n") << target;
    }
    // Nor do the disassembler's listing and the debugged program's output,
    // on a standard output that is the file read.
    const std::string program = writeTemp("p.b21", encode("PRINT 1\n"));
    const std::string lines = writeTemp("lines.txt", "1\n");
    struct Other {
        const char* tool;
        std::string args;
        std::string target;  // the file standard output appends to
    };
    // In each case standard output is appended to a file the tool reads: the program, a listing
    // the debugger reaches through an include, or the --input lines file.
    const Other others[] = {
        {B21DIS_PATH, quoted(program), program},
        {B21DBG_PATH, "--max-steps 9 " + quoted(program), program},
        {B21DBG_PATH, "--max-steps 9 " + quoted(includer), source},
        {B21DBG_PATH, "--input " + quoted(lines) + " " + quoted(program), lines},
    };
    for (const Other& c : others) {
        const std::string before = readFileBytes(c.target);
        const Result r = runTool(c.tool, c.args, "", {.redirectOut = ">> " + quoted(c.target)});
        EXPECT_EQ(r.status, 1) << c.args;
        // Only the common tail of the message is checked, since the prefix differs per tool.
        EXPECT_NE(r.err.find(": input and output are the same file\n"), std::string::npos) << c.args << r.err;
        EXPECT_EQ(readFileBytes(c.target), before) << c.args;
    }
    // The trace and the dump on standard error, appended to the input file.
    for (const char* option : {"--trace", "--dump"}) {
        const std::string before = readFileBytes(lines);
        const std::string command = std::string(B21DBG_PATH) + " " + option + " --input " + quoted(lines) + " " +
                                    quoted(program) + " 2>>" + quoted(lines) + " >/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 1 << 8) << option;
        // Only the message that says so is added.
        EXPECT_EQ(readFileBytes(lines), before + "b21dbg: " + lines + ": input and output are the same file\n") << option;
    }
    // A last check that no run in this test touched the listing or the includer.
    EXPECT_EQ(readFileBytes(source), listing);
    EXPECT_EQ(readFileBytes(includer), ".include \"x.asm\"\n");
}

// The program is written to a temporary file beside OUTPUT and renamed into
// place: a signal that ends the assembler first removes it. The signal comes
// at moments swept across the end of a run, where the writing is.
TEST(Tools, ASignalWhileTheProgramIsWrittenLeavesNoTemporaryFile) {
    std::string listing;
    // 300,000 instructions make a run long enough for the signal to land while the program is
    // still being written.
    for (int i = 0; i < 300'000; ++i) listing += "PUSH 0\n";
    const std::string source = writeTemp("long.asm", listing);
    const std::string dir = fs::path(source).parent_path().string();
    const std::string output = dir + "/long.b21";
    // Runs the assembler, sends SIGTERM after `delay` (none when negative);
    // true when it was the signal that ended it.
    auto runFor = [&](std::chrono::microseconds delay) {
        // The assembler is run through fork and execl, not a shell, so the pid signalled is the
        // assembler's own. _exit(127) is reached only if exec fails, and it skips the test's exit
        // handlers in the child.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(B21ASM_PATH, B21ASM_PATH, source.c_str(), "-o", output.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (delay.count() >= 0) {
            std::this_thread::sleep_for(delay);
            ::kill(pid, SIGTERM);
        }
        int raw = 0;
        ::waitpid(pid, &raw, 0);
        // A run that ended on its own before the signal counts as false.
        return WIFSIGNALED(raw) && WTERMSIG(raw) == SIGTERM;
    };
    // A first, undisturbed run measures a whole run's length, and it must end normally.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(runFor(std::chrono::microseconds(-1)));
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    // 21 delays run from 60% to 120% of that length in steps of 3%, so the late ones land after
    // the run would have ended.
    for (int step = 0; step <= 20; ++step) {
        // Removing the output first means any long.b21 seen afterwards came from this run.
        fs::remove(output);
        runFor(whole * (60 + step * 3) / 100);
        // The program, when there is one, was renamed into place whole.
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == "long.asm" || name == "long.b21") << name << " left at step " << step;
            if (name == "long.b21") {
                EXPECT_EQ(fs::file_size(entry.path()), 21u * 300'000) << step;
            }
        }
    }
}

// A separator inside the file is reported with the file name and gives status 1. No arguments
// gives 2, and a missing file gives 1.
TEST(Tools, DisassemblerStatusTellsWhetherItFoundSomething) {
    const std::string shifted = writeTemp("shifted.b21", bits(7, 0, 72) + "\n" + bits(6, 0, 0) + "\n");
    const Result r = runTool(B21DIS_PATH, quoted(shifted));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(shifted + ": character 21: separator"), std::string::npos) << r.err;
    EXPECT_EQ(runTool(B21DIS_PATH, "").status, 2);
    EXPECT_EQ(runTool(B21DIS_PATH, quoted(tempDir() + "/missing.b21")).status, 1);
}

// Each listing in examples/ and bench/ assembles to the program file beside it,
// and that file disassembles cleanly and back to itself.
TEST(Tools, ProgramsInTheRepositoryRoundTrip) {
    int checked = 0;
    for (const char* dir : {B21_EXAMPLES, B21_BENCH}) {
        for (const auto& entry : fs::directory_iterator(dir)) {
            // Only listings drive the loop; a program file with no listing beside it is not
            // checked.
            if (entry.path().extension() != ".asm") continue;
            fs::path program = entry.path();
            program.replace_extension(".b21");
            const Assembled a = assemble(readFileBytes(entry.path()), entry.path().string());
            ASSERT_TRUE(a.errors.empty()) << entry.path() << ": " << a.errors.front().message;
            // Warnings must be empty too, not only errors.
            EXPECT_TRUE(a.warnings.empty()) << formatDiagnostic(a.warnings.front());
            // A program file that is present must match the assembled bits; when it is absent,
            // only the round trip is checked.
            if (fs::exists(program)) {
                EXPECT_EQ(a.bits, readFileBytes(program)) << program << " is out of date";
            }
            const Disassembled d = disassemble(a.bits);
            EXPECT_TRUE(d.diagnostics.empty()) << entry.path();
            EXPECT_EQ(assemble(d.listing).bits, a.bits) << entry.path();
            ++checked;
        }
    }
    // At least four listings across both directories, so an empty or mistaken directory cannot
    // pass without notice.
    EXPECT_GE(checked, 4);
}

}  // namespace

// What every program's command line promises: files that cannot be read,
// --help and --version, usage errors, failed writes that leave the old file
// in place, and signals that still deliver the output.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <filesystem>
#include <fstream>
#include <regex>

#include "b21_version.hpp"
#include "asm/disassembler.hpp"
#include "harness.hpp"

using namespace b21test;
namespace fs = std::filesystem;

namespace {

// Root reads anything: an unreadable file is tried as another user.
std::string asAnotherUser() { return ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups" : ""; }

// What a directory holds, leaving out the harness's own files.
std::vector<std::string> entriesOf(const std::string& dir) {
    // regex_match must match the whole name, so "out-3-12" is left out while "out-3-12.b21" or
    // "a-directory" is kept.
    static const std::regex harnessFile("(in|out|err|prog)-[0-9]+-[0-9]+");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (!std::regex_match(name, harnessFile)) names.push_back(name);
    }
    // Sorted, so that the comparison with a written list does not depend on the order in which the
    // directory yields its entries.
    std::sort(names.begin(), names.end());
    return names;
}

// Each input is given to b21, b21asm and b21dis in turn, each from inside the temporary directory,
// and the directory is checked afterwards for outputs that a refused input should never have
// produced.
TEST(InputFiles, EveryProgramRefusesWhatItCannotRead) {
    const std::string dir = tempDir() + "/a-directory";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const std::string secret = writeTemp("secret", "SET 0 1\n");
    // Mode 0 leaves the file readable only by root, which is why that case runs under
    // asAnotherUser().
    ASSERT_EQ(::chmod(secret.c_str(), 0), 0);
    // Never created.
    const std::string missing = tempDir() + "/missing";

    struct Input {
        std::string what;
        std::string argument;
        std::string reason;  // as the tools give it
        // Empty: run as the current user.
        std::string wrapper = {};
    };
    // For "-", b21 looks for a file of that name in the temporary directory and finds none, while
    // b21asm and b21dis read standard input, which is empty here; its empty reason means success
    // with empty output.
    const Input inputs[] = {
        {"directory", dir, "Is a directory"},
        {"device", "/dev/zero", "not a regular file or pipe"},
        {"missing file", missing, "No such file or directory"},
        {"unreadable file", secret, "Permission denied", asAnotherUser()},
        {"- with empty input", "-", ""},
    };
    for (const Input& in : inputs) {
        // b21 keeps its own message, and "-" is a file name to it (none here).
        const Launch launch{.shellPrefix = "cd " + quoted(tempDir()) + ";", .wrapper = in.wrapper};
        // The cd in shellPrefix makes "-" and any default output name resolve inside the temporary
        // directory, where the final check can see them.
        const Result b21 = runTool(B21_PATH, quoted(in.argument), "", launch);
        // Whatever the cause, b21 writes the same line on standard output and nothing on standard
        // error.
        EXPECT_EQ(b21.out, "Fichier inexistant\n") << in.what;
        EXPECT_EQ(b21.err, "") << in.what;
        EXPECT_EQ(b21.status, 1) << in.what;

        // The tools report the system's reason after "name: argument: ", e.g. "b21asm:
        // /tmp/x/missing: No such file or directory".
        for (const char* tool : {B21ASM_PATH, B21DIS_PATH}) {
            const std::string name = fs::path(tool).filename();
            const Result r = runTool(tool, quoted(in.argument), "", launch);
            const std::string context = name + " on " + in.what;
            // Only the "-" case has an empty reason.
            if (in.reason.empty()) {  // an empty listing, or an empty program
                EXPECT_EQ(r.out, "") << context;
                EXPECT_EQ(r.err, "") << context;
                EXPECT_EQ(r.status, 0) << context;
            } else {
                EXPECT_EQ(r.out, "") << context;
                EXPECT_EQ(r.err, name + ": " + in.argument + ": " + in.reason + "\n") << context;
                EXPECT_EQ(r.status, 1) << context;
            }
        }
    }
    // Nothing was written beside the inputs: no a-directory.b21, no missing.b21.
    EXPECT_EQ(entriesOf(tempDir()), (std::vector<std::string>{"a-directory", "secret"}));
}

// Standard input is redirected from tempRoot(), a directory, so reading "-" must fail as opening a
// directory by name does.
TEST(InputFiles, StandardInputThatIsADirectoryIsRefused) {
    for (const char* tool : {B21ASM_PATH, B21DIS_PATH}) {
        const std::string name = fs::path(tool).filename();
        const Result r = runTool(tool, "- -o -", "", {.redirectIn = "< " + quoted(tempRoot())});
        const Result plain = runTool(tool, "-", "", {.redirectIn = "< " + quoted(tempRoot())});
        EXPECT_EQ(plain.err, name + ": -: Is a directory\n");
        EXPECT_EQ(plain.status, 1);
        // Only b21asm is checked with "-o -"; b21dis's option list in HelpVersionAndUsageErrors
        // has no -o, so its result there is not looked at.
        if (name == "b21asm") {
            EXPECT_EQ(r.err, "b21asm: -: Is a directory\n");
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.status, 1);
        }
    }
}

TEST(InputFiles, APipeAndStandardInputAreRead) {
    const std::string listing = writeTemp("hi.asm", "SET 0 72\nPRINT 0\n");
    const std::string fifo = tempDir() + "/listing.fifo";
    // The fifo is written by a background cat started in shellPrefix; b21asm's open of it waits
    // until that writer opens its end.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Result piped =
        runTool(B21ASM_PATH, quoted(fifo) + " -o -", "", {.shellPrefix = "cat " + quoted(listing) + " > " + quoted(fifo) + " &"});
    // "-o -" sends the assembled program to standard output, compared with encode() of the same
    // text.
    EXPECT_EQ(piped.out, encode("SET 0 72\nPRINT 0"));
    EXPECT_EQ(piped.status, 0);
    const Result listed = runTool(B21DIS_PATH, "-", encode("SET 0 72\nPRINT 0"));
    // A listing line starts "SET 0, 72", nine characters, with a comma after the first operand.
    EXPECT_EQ(listed.out.substr(0, 9), "SET 0, 72");
    EXPECT_EQ(listed.status, 0);
}

TEST(Options, HelpVersionAndUsageErrors) {
    // Three dot-separated numbers.
    const std::regex version("[0-9]+\\.[0-9]+\\.[0-9]+");
    ASSERT_TRUE(std::regex_match(B21_VERSION, version)) << B21_VERSION;
    struct Tool {
        const char* path;
        std::vector<std::string> options;  // each must be in the usage
    };
    // Each tool's list holds options that must appear somewhere in its --help text.
    const Tool tools[] = {{B21ASM_PATH, {"-o", "--output", "-h", "--help", "--version"}},
                          {B21DIS_PATH, {"-h", "--help", "--version"}}};
    for (const Tool& tool : tools) {
        const std::string name = fs::path(tool.path).filename();
        for (const char* help : {"-h", "--help"}) {
            const Result r = runTool(tool.path, help);
            EXPECT_EQ(r.status, 0) << name << " " << help;
            EXPECT_EQ(r.err, "") << name;
            // rfind at position 0 tests for a prefix: the usage must begin "usage: NAME ".
            EXPECT_EQ(r.out.rfind("usage: " + name + " ", 0), 0u) << r.out;
            for (const std::string& option : tool.options) {
                EXPECT_NE(r.out.find(option), std::string::npos) << name << " usage lacks " << option;
            }
        }
        const std::string usage = runTool(tool.path, "--help").out;
        const Result v = runTool(tool.path, "--version");
        EXPECT_EQ(v.out, name + " " + B21_VERSION + "\n");
        EXPECT_EQ(v.status, 0);
        // The empty string is passed as an argument of its own, which is a usage error too.
        for (const char* wrong : {"--nonsense", "-z", "--help=yes", ""}) {
            const Result r = runTool(tool.path, wrong);
            EXPECT_EQ(r.status, 2) << name << " '" << wrong << "'";
            EXPECT_EQ(r.out, "") << name << " '" << wrong << "'";
            // One line naming the problem, then the usage.
            const std::size_t firstLineEnd = r.err.find('\n');
            ASSERT_NE(firstLineEnd, std::string::npos) << r.err;
            // The first line starts with the tool's name and a colon, and everything after that
            // line is exactly what --help prints.
            EXPECT_EQ(r.err.substr(0, name.size() + 2), name + ": ") << r.err;
            EXPECT_EQ(r.err.substr(firstLineEnd + 1), usage) << name << " '" << wrong << "'";
        }
        // Help that cannot be written is a failed write.
        const Result full = runTool(tool.path, "--help", "", {.redirectOut = "> /dev/full"});
        EXPECT_EQ(full.status, 1);
        EXPECT_EQ(full.err, name + ": cannot write standard output: No space left on device\n");
    }
    // "-o" as the last argument has no value: usage error, status 2.
    const Result noValue = runTool(B21ASM_PATH, "x.asm -o");
    EXPECT_EQ(noValue.status, 2);
    EXPECT_EQ(noValue.err.substr(0, noValue.err.find('\n')), "b21asm: option '-o' needs a value");
}

TEST(Options, DoubleDashEndsTheOptions) {
    // Without "--", "-odd.asm" would read as -o with the value "dd.asm".
    writeTemp("-odd.asm", "SET 0 79\nPRINT 0\n");
    const Launch inTempDir{.shellPrefix = "cd " + quoted(tempDir()) + ";"};
    const Result assembled = runTool(B21ASM_PATH, "-o out.b21 -- -odd.asm", "", inTempDir);
    EXPECT_EQ(assembled.status, 0) << assembled.err;
    EXPECT_EQ(readFileBytes(tempDir() + "/out.b21"), encode("SET 0 79\nPRINT 0"));
    // With no -o, the output takes the source's name with .b21 in place of .asm, in the current
    // directory: -odd.b21.
    const Result defaultName = runTool(B21ASM_PATH, "-- -odd.asm", "", inTempDir);
    EXPECT_EQ(defaultName.status, 0) << defaultName.err;
    EXPECT_TRUE(fs::exists(tempDir() + "/-odd.b21"));
    const Result listed = runTool(B21DIS_PATH, "-- -odd.b21", "", inTempDir);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out.substr(0, 9), "SET 0, 79");
    // Options may also follow the source, and -oFILE and --output=FILE work.
    for (const char* args : {"-- -odd.asm", "-oglued.b21 -- -odd.asm", "--output=long.b21 -- -odd.asm"}) {
        EXPECT_EQ(runTool(B21ASM_PATH, args, "", inTempDir).status, 0) << args;
    }
    EXPECT_TRUE(fs::exists(tempDir() + "/glued.b21"));
    EXPECT_TRUE(fs::exists(tempDir() + "/long.b21"));
    // Two sources, or none, are usage errors.
    EXPECT_EQ(runTool(B21ASM_PATH, "a.asm b.asm").status, 2);
    EXPECT_EQ(runTool(B21DIS_PATH, "a.b21 b.b21").status, 2);
    // "--" alone leaves no source at all.
    EXPECT_EQ(runTool(B21ASM_PATH, "--").status, 2);
}

TEST(Options, InterpreterAnswersHelpAndVersionOnlyAlone) {
    const Result version = runArgs("--version");
    EXPECT_EQ(version.out, std::string("b21 ") + B21_VERSION + "\n");
    EXPECT_EQ(version.status, 0);
    const Result help = runArgs("--help");
    EXPECT_EQ(help.out.rfind("usage: b21 PROGRAM\n", 0), 0u) << help.out;
    EXPECT_EQ(help.status, 0);
    // With another argument, or when a file has that name, it is a program.
    const Result twoArguments = runTool(B21_PATH, "--help extra", "", {.shellPrefix = "cd " + quoted(tempDir()) + ";"});
    EXPECT_EQ(twoArguments.out, "Fichier inexistant\n");
    EXPECT_EQ(twoArguments.status, 1);
    // A file named "--version" holds a program that prints one character, so a run of b21 with
    // that lone argument must print "V" and not the version.
    writeTemp("--version", encode("SET 0 86\nPRINT 0"));
    const Result file = runTool(B21_PATH, "--version", "", {.shellPrefix = "cd " + quoted(tempDir()) + ";"});
    EXPECT_EQ(file.out, "V");
    EXPECT_EQ(file.status, 0);
    // "-" is a file name like any other.
    writeTemp("-", encode("SET 0 45\nPRINT 0"));
    const Result dash = runTool(B21_PATH, "-", "", {.shellPrefix = "cd " + quoted(tempDir()) + ";"});
    EXPECT_EQ(dash.out, "-");
}

// A listing whose program is 2,100 characters, more than a file size limit of
// one block.
std::string bigListing() {
    std::string listing;
    // Each SET encodes as 21 characters: 100 of them make the 2,100 characters of a .b21 program.
    for (int i = 0; i < 100; ++i) listing += "SET 0 1\n";
    return listing;
}

TEST(OutputFiles, FailedWriteLeavesTheOldFileInPlace) {
    const std::string source = writeTemp("big.asm", bigListing());
    // big.b21 is also the default output name for big.asm, so the assembler must write over this
    // file.
    const std::string target = writeTemp("big.b21", "the old program");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    // "ulimit -f 1" caps the file size the assembler may write at one block, far below the 2,100
    // characters it must write.
    const Result r = runTool(B21ASM_PATH, quoted(source), "", {.shellPrefix = "ulimit -f 1;"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "b21asm: cannot write " + target + ": File too large\n");
    // The old contents must survive the failed write untouched.
    EXPECT_EQ(readFileBytes(target), "the old program");
    EXPECT_EQ(entriesOf(tempDir()), (std::vector<std::string>{"big.asm", "big.b21"}));  // no temporary file left
    // Without the limit the file is replaced whole, keeping its permissions.
    const Result ok = runTool(B21ASM_PATH, quoted(source));
    EXPECT_EQ(ok.status, 0) << ok.err;
    // Without the limit the whole program replaces the file, and its mode 0640 stays as it was
    // set.
    EXPECT_EQ(readFileBytes(target), encode(bigListing()));
    struct stat info;
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(entriesOf(tempDir()), (std::vector<std::string>{"big.asm", "big.b21"}));
}

TEST(OutputFiles, FailedWritesAreReportedAsTheInterpreterDoes) {
    const std::string source = writeTemp("hi.asm", "SET 0 72\nPRINT 0\n");
    const std::string program = writeTemp("hi.b21", encode("SET 0 72\nPRINT 0"));
    struct Case {
        std::string tool, args, redirectOut, err;
    };
    // The first and last cases send standard output to /dev/full; the second writes to /dev/full
    // by name; the third names a directory that does not exist.
    const Case cases[] = {
        {B21ASM_PATH, quoted(source) + " -o -", "> /dev/full", "b21asm: cannot write standard output: No space left on device\n"},
        {B21ASM_PATH, quoted(source) + " -o /dev/full", "", "b21asm: cannot write /dev/full: No space left on device\n"},
        {B21ASM_PATH, quoted(source) + " -o " + quoted(tempDir() + "/no/such/dir.b21"), "",
         "b21asm: cannot write " + tempDir() + "/no/such/dir.b21: No such file or directory\n"},
        {B21DIS_PATH, quoted(program), "> /dev/full", "b21dis: cannot write standard output: No space left on device\n"},
    };
    for (const Case& c : cases) {
        const Result r = runTool(c.tool, c.args, "", {.redirectOut = c.redirectOut});
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
    }
    // /dev/null is written in place, never replaced.
    EXPECT_EQ(runTool(B21ASM_PATH, quoted(source) + " -o /dev/null").status, 0);
    struct stat info;
    ASSERT_EQ(::stat("/dev/null", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
}

TEST(OutputFiles, ReaderThatGoesAwayIsAFailedWrite) {
    const std::string one = encode("SET 0 65");
    std::string program;
    // 20,000 copies of one 21-character instruction, 420,000 characters in all, so the listing is
    // far longer than the five bytes head reads.
    for (int i = 0; i < 20000; ++i) program += one;
    const std::string path = writeTemp("long.b21", program);
    const std::string status = tempDir() + "/status", err = tempDir() + "/err";
    // head -c 5 exits after five bytes and closes the pipe, so the disassembler's later writes
    // fail; \\$ keeps PIPESTATUS for the inner bash to expand, and PIPESTATUS[0] is the
    // disassembler's own status, which must be 1.
    const std::string command = "bash -c \"'" B21DIS_PATH "' '" + path + "' 2> '" + err +
                                "' | head -c 5 > /dev/null; echo \\${PIPESTATUS[0]} > '" + status + "'\"";
    // std::system reports the status of the bash command as a whole, which ends with the echo.
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(readFileBytes(status), "1\n");
    EXPECT_EQ(readFileBytes(err), "b21dis: cannot write standard output: Broken pipe\n");
}

TEST(Disassembler, RepeatedDiagnosticsAreCountedAfterTheFirstFew) {
    // 30 instructions with a stray '2' each, and 30 opcodes outside the table.
    std::string text;
    // Each record is 21 characters: 13 digits, the stray '2', then 7 more.
    for (int i = 0; i < 30; ++i) text += "0011100000000" + std::string("2") + "0000000";
    // These records also have 21 characters, with a '2' at the fifth place, so each brings one
    // stray character as well as its opcode: 60 stray characters in all.
    for (int i = 0; i < 30; ++i) text += "11112" + std::string(16, '0');
    std::vector<std::string> diagnostics;
    std::string listing;
    // The last argument, 4, caps the diagnostics shown for each kind, so 56 stray characters and
    // 26 opcodes go only into the two count lines.
    const std::size_t found = disassembleTo(
        text, {[&](std::string_view line) { listing += line; }, [&](std::string_view d) { diagnostics.emplace_back(d); }}, 4);
    EXPECT_EQ(found, 90u);  // 60 stray characters, 30 opcodes
    // 4 stray characters, 4 opcodes, then the two lines that count the rest.
    ASSERT_EQ(diagnostics.size(), 4u + 4u + 2u);
    EXPECT_EQ(diagnostics[8], "56 more characters that are not 0 or 1 not shown (60 in all)");
    EXPECT_EQ(diagnostics[9], "26 more opcodes outside 0-31 not shown (30 in all)");
    // One listing line per record: 30 + 30 = 60, diagnostics or not.
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 60);  // the listing is whole

    const std::string path = writeTemp("stray.b21", text);
    const Result r = runTool(B21DIS_PATH, quoted(path));
    EXPECT_EQ(r.status, 1);
    // Through the command line the cap is DIAGNOSTICS_PER_KIND for each kind, plus the two count
    // lines, and every line names the file.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), static_cast<long>(2 * DIAGNOSTICS_PER_KIND + 2)) << r.err;
    EXPECT_NE(r.err.find(path + ": " + std::to_string(60 - DIAGNOSTICS_PER_KIND) +
                         " more characters that are not 0 or 1 not shown (60 in all)\n"),
              std::string::npos)
        << r.err;
}

TEST(Disassembler, ListsAHugeFileOfGarbageInLittleMemory) {
    SKIP_UNDER_SANITIZERS();
    // 20 MB of bytes that are all diagnosed: kept in memory, the diagnostics
    // alone would take gigabytes.
    const std::string path = tempDir() + "/garbage.b21";
    {
        std::ofstream out(path, std::ios::binary);
        std::string block(1 << 20, '\0');
        // Bytes run from '2' through the 69 characters after it, so none is 0 or 1 and each one is
        // diagnosed.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('2' + i % 70);
        for (int i = 0; i < 20; ++i) out << block;
    }
    // "ulimit -v 200000" caps virtual memory at about 200 MB, ten times the file; the listing goes
    // to /dev/null.
    const Result r = runTool(B21DIS_PATH, quoted(path), "", {.shellPrefix = "ulimit -v 200000;", .redirectOut = "> /dev/null"});
    EXPECT_EQ(r.status, 1);
    // 20 MiB is 20,971,520 characters: 998,643 whole records of 21 make 20,971,503, and the 17
    // left over are counted as a tail, not among them.
    const std::size_t body = (20u << 20) / 21 * 21;  // the tail is diagnosed as a tail
    EXPECT_NE(r.err.find(" more characters that are not 0 or 1 not shown (" + std::to_string(body) + " in all)"),
              std::string::npos)
        << r.err.substr(0, 500);
}

TEST(Interpreter, EndingSignalsDeliverTheOutputFirst) {
    // 200 'H', then a loop that never ends.
    const std::string program = encode(
        "SET 0 72\nSET 1 200\nLABEL 1\nPRINT 0\nDECR 1 1\nSET 2 0\nADD 2 1\nNOT 2\nJUMP 2 1\nLABEL 3\nGOTO 3");
    for (const auto& [name, number] : {std::pair{"TERM", 15}, {"INT", 2}, {"HUP", 1}}) {
        // timeout sends the signal after 0.3 seconds and, with --preserve-status, ends with b21's
        // status, 128 plus the signal's number when b21 dies of it.
        const Result r =
            runText(program, "", {.wrapper = std::string("timeout --preserve-status -s ") + name + " 0.3"});
        // All 200 characters must arrive although the run ends by the signal.
        EXPECT_EQ(r.out, std::string(200, 'H')) << name;
        EXPECT_EQ(r.status, 128 + number) << name;  // ended by that signal, as before
    }
}

// Starts `binary args...` with its standard output on a pipe that nobody
// reads until the run has filled it, sends `signal`, and reads what was
// written once the process has ended. The status is 128 + the signal, or -1
// when the process was still alive 10 seconds after the signal.
struct Blocked {
    std::string out;
    int status;
};
Blocked signalWhileOutputIsBlocked(const std::vector<std::string>& command, int signal) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    // In the child, the pipe's write end becomes standard output; execv does no PATH search, so
    // command[0] must be a path, and 127 is the status when it cannot be run.
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        std::vector<char*> argv;
        for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // The parent's own copy of the write end is closed first, so that the read below meets the end
    // of file once the child is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the pipe fills, the write waits
    ::kill(pid, signal);
    int raw = 0;
    Blocked result{"", -1};
    // Polls every 10 ms, at most 1,000 times: 10 seconds.
    for (int waited = 0; waited < 1000 && ::waitpid(pid, &raw, WNOHANG) == 0; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still alive: killed and reaped, and the status stays -1.
    if (::waitpid(pid, &raw, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &raw, 0);
    } else {
        result.status = WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw);
    }
    char buffer[1 << 16];
    // The pipe is read only now, after the process has ended, until the end of file.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) result.out.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    return result;
}

// A program that prints 0, 1, 2 ... 255, 0 ... one a line, for ever.
constexpr const char* COUNTER = "SET 1 10\nLABEL 1\nPRINTNUM 0\nPRINT 1\nINCR 0 1\nGOTO 1";

// The counter's output, as long as `length`.
std::string counterOutput(std::size_t length) {
    std::string expected;
    // Numbers run 0 to 255, then start again at 0; the cut may end in the middle of a number.
    for (unsigned n = 0; expected.size() < length; ++n) expected += std::to_string(n % 256) + "\n";
    return expected.substr(0, length);
}

TEST(Interpreter, SignalsEndARunWhoseOutputNobodyReads) {
    const std::string program = writeTemp("counter.b21", encode(COUNTER));
    for (const auto& [name, number] : {std::pair{"TERM", SIGTERM}, {"INT", SIGINT}, {"HUP", SIGHUP}}) {
        const Blocked r = signalWhileOutputIsBlocked({B21_PATH, program}, number);
        EXPECT_EQ(r.status, 128 + number) << name << ": the run did not end by the signal";
        // Whatever reached the pipe is the output, in order, each byte once.
        EXPECT_GE(r.out.size(), 4096u) << name;
        // The output must be a prefix of the counter's own: nothing lost, repeated or reordered
        // before the signal.
        EXPECT_EQ(r.out, counterOutput(r.out.size())) << name;
    }
}

// The debugger run straight through, with its output or its trace (or both)
// on a pipe nobody reads: the signal ends it promptly, whichever waits.
TEST(DebuggerRun, SignalsEndARunWhoseOutputOrTraceNobodyReads) {
    const std::string program = writeTemp("counter.b21", encode(COUNTER));
    // In the third run, "2>&1 >/dev/null" first points standard error at the pipe and only then
    // sends standard output to /dev/null, so only the trace reaches the pipe; $0 and $1 are the
    // debugger's path and the program.
    const std::vector<std::pair<const char*, std::vector<std::string>>> runs = {
        {"output", {B21DBG_PATH, "--max-steps", "100000000000", program}},
        {"trace and output", {B21DBG_PATH, "--trace=/dev/stdout", program}},
        {"trace alone", {"/bin/sh", "-c", std::string("exec \"$0\" --trace \"$1\" 2>&1 >/dev/null"), B21DBG_PATH, program}},
    };
    for (const auto& [what, command] : runs) {
        for (const auto& [name, number] : {std::pair{"TERM", SIGTERM}, {"INT", SIGINT}, {"HUP", SIGHUP}}) {
            const Blocked r = signalWhileOutputIsBlocked(command, number);
            EXPECT_EQ(r.status, 128 + number) << what << ", " << name << ": the run did not end by the signal";
        }
    }
}

TEST(Interpreter, FileSizeLimitIsAFailedWrite) {
    // 3,000 bytes of output against a limit of 1 block (512 or 1,024 bytes,
    // as the shell counts).
    const std::string program =
        encode("SET 0 65\nSET 1 30\nLABEL 1\nSET 2 100\nLABEL 2\nPRINT 0\nDECR 2 1\nSET 3 0\nADD 3 2\nNOT 3\nJUMP 3 2\n"
               "DECR 1 1\nSET 3 0\nADD 3 1\nNOT 3\nJUMP 3 1");
    // Nested loops of 30 and 100 iterations print 'A' 3,000 times against a one-block file size
    // limit.
    const Result r = runText(program, "", {.shellPrefix = "ulimit -f 1;"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "b21: cannot write standard output: File too large\n");
    // The output that got through is exactly one block, as the shell counts it, and nothing after
    // the failed write.
    EXPECT_TRUE(r.out.size() == 512 || r.out.size() == 1024) << r.out.size();
    EXPECT_EQ(r.out, std::string(r.out.size(), 'A'));
}

TEST(Interpreter, RunsWithA64KiBStack) {
    for (const char* example : {"hello", "echo", "fizzbuzz"}) {
        const std::string base = std::string(B21_EXAMPLES) + "/" + example;
        const std::string input = fs::exists(base + ".in") ? readFileBytes(base + ".in") : "";
        // "ulimit -s 64" gives 64 KiB of stack; each example runs on its .in file when one exists
        // and must match its .out file.
        const Result r = runTool(B21_PATH, quoted(base + ".b21"), input, {.shellPrefix = "ulimit -s 64;"});
        EXPECT_EQ(r.out, readFileBytes(base + ".out")) << example;
        EXPECT_EQ(r.status, 0) << example;
    }
    const Result assembled = runTool(B21ASM_PATH, quoted(std::string(B21_EXAMPLES) + "/fizzbuzz.asm") + " -o -", "",
                                     {.shellPrefix = "ulimit -s 64;"});
    EXPECT_EQ(assembled.status, 0);
    // The assembled fizzbuzz program goes back through the disassembler on standard input under
    // the same stack limit.
    const Result listed = runTool(B21DIS_PATH, "-", assembled.out, {.shellPrefix = "ulimit -s 64;"});
    EXPECT_EQ(listed.status, 0);
}

}  // namespace

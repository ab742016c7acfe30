// b21dbg --profile, --coverage, --folded and --check from the command line:
// the run is b21's, the report goes to standard error or to the files, and
// no example or benchmark raises a check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "harness.hpp"

using namespace b21test;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The arguments that give an example its input and seed, as its test does.
std::string exampleArgs(const fs::path& listing) {
    fs::path in = listing, seed = listing;
    in.replace_extension(".in");
    seed.replace_extension(".seed");
    std::string args;
    if (fs::exists(in)) args += " --input " + quoted(in.string());
    args += " --seed " + (fs::exists(seed) ? slurp(seed).substr(0, slurp(seed).find('\n')) : std::string("1"));
    return args;
}

TEST(ProfileCli, ExamplesRunAsB21RunsThemWithEveryReportInFilesAndNoCheckRaised) {
    const std::string dir = tempDir();
    for (const auto& entry : fs::directory_iterator(B21_EXAMPLES)) {
        const fs::path path = entry.path();
        if (path.extension() != ".asm" && path.extension() != ".b21") continue;
        SCOPED_TRACE(path.string());
        fs::path expected = path;
        expected.replace_extension(".out");
        const std::string files = " --profile=" + quoted(dir + "/p.json") + " --coverage=" + quoted(dir + "/c.info") +
                                  " --folded=" + quoted(dir + "/f.folded");
        const Result r = runTool(B21DBG_PATH, "--check" + files + exampleArgs(path) + " " + quoted(path.string()));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, slurp(expected));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(readFileBytes(dir + "/p.json").rfind("{\n  \"program\": ", 0), 0u);
        EXPECT_NE(readFileBytes(dir + "/f.folded").find("main "), std::string::npos);
        EXPECT_NE(readFileBytes(dir + "/c.info").find("end_of_record\n"), std::string::npos);
    }
}

TEST(ProfileCli, NoBenchmarkOrExerciseRaisesACheck) {
    // The first half million steps of each: enough to pass through every
    // loop of the benchmarks many times.
    std::vector<fs::path> programs;
    for (const char* dir : {B21_BENCH, B21_EXAMPLES "/../exercises"}) {
        if (!fs::is_directory(dir)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            if (entry.path().extension() == ".asm") programs.push_back(entry.path());
        }
    }
    ASSERT_FALSE(programs.empty());
    for (const fs::path& path : programs) {
        SCOPED_TRACE(path.string());
        const Result r = runTool(B21DBG_PATH, "--check --max-steps 500000" + exampleArgs(path) + " " + quoted(path.string()));
        EXPECT_TRUE(r.status == 0 || r.status == 3) << r.status;
        EXPECT_TRUE(r.err.empty() || r.err.rfind("step limit 500000 reached", 0) == 0) << r.err;
    }
}

TEST(ProfileCli, TheDefaultProfileIsAnAnnotatedListingOnStandardError) {
    const std::string listing = writeTemp("p.asm", "SET 0, 2\nLABEL @l\nPRINTNUM 0\nDECR 0, 1\nSET 1, 0\nADD 1, 0\nNOT 1\nJUMP 1, @l\n");
    const Result r = runTool(B21DBG_PATH, "--profile " + quoted(listing));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "21");
    EXPECT_NE(r.err.find("        1:    1:SET 0, 2\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("        2:    3:PRINTNUM 0\n"), std::string::npos);
    EXPECT_NE(r.err.find("steps: 14, peak data stack: 0, peak call stack: 0\n"), std::string::npos);
    EXPECT_NE(r.err.find("PRINTNUM                        2\n"), std::string::npos);
}

TEST(ProfileCli, CoverageAddsUpAcrossRunsAndGenhtmlRendersIt) {
    const std::string dir = tempDir();
    const std::string listing = std::string(B21_EXAMPLES) + "/table.asm";  // macros: lines of one file run from another's
    const std::string info = dir + "/t.info";
    for (int run = 0; run < 2; ++run) {
        const Result r = runTool(B21DBG_PATH, "--coverage=" + quoted(info) + " " + quoted(listing));
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const std::string trace = readFileBytes(info);
    EXPECT_NE(trace.find("SF:" + fs::canonical(listing).string() + "\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("\nDA:20,2\n"), std::string::npos) << trace;  // SET row, 1: once a run
    EXPECT_NE(trace.find("\nBRDA:"), std::string::npos);

    // Something else in the file's place is left alone.
    const std::string other = writeTemp("other.info", "not a tracefile\n");
    const Result refused = runTool(B21DBG_PATH, "--coverage=" + quoted(other) + " " + quoted(listing));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("other.info"), std::string::npos);
    EXPECT_EQ(readFileBytes(other), "not a tracefile\n");

    if (::system("command -v genhtml >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "genhtml not found (Debian: apt-get install lcov): the tracefile is not rendered";
    }
    const Result html = runTool("genhtml", "--branch-coverage --quiet -o " + quoted(dir + "/html") + " " + quoted(info));
    EXPECT_EQ(html.status, 0) << html.out << html.err;
    EXPECT_TRUE(fs::exists(dir + "/html/index.html"));
}

TEST(ProfileCli, AnEndlessLoopIsReportedAndStopped) {
    const std::string listing = writeTemp("e.asm", "SET 0, 5\nLABEL @l\nSET 1, 0\nJUMP 1, @l\nPRINTNUM 0\n");
    const Result r = runTool(B21DBG_PATH, "--check " + quoted(listing), "", Launch{"", "timeout 20"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("e.asm:4: endless-loop: this loop never ends"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  note: "), std::string::npos);
    EXPECT_NE(r.err.find("b21dbg: stopped after"), std::string::npos);
}

TEST(ProfileCli, AFileThatCannotBeWrittenIsAFailureAndTheRunStillB21s) {
    const std::string listing = writeTemp("w.asm", "SET 0, 7\nPRINTNUM 0\n");
    const Result r = runTool(B21DBG_PATH, "--profile=" + quoted(tempDir() + "/no/such/dir/p.json") + " " + quoted(listing));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "7");
    EXPECT_NE(r.err.find("p.json"), std::string::npos) << r.err;
    // The profile never writes over the program.
    const Result same = runTool(B21DBG_PATH, "--folded=" + quoted(listing) + " " + quoted(listing));
    EXPECT_EQ(same.status, 1);
    EXPECT_EQ(readFileBytes(listing), "SET 0, 7\nPRINTNUM 0\n");
    // A device as the tracefile is only written, never read for counts to
    // add to (/dev/zero would never end).
    for (const char* device : {"/dev/null", "/dev/zero"}) {
        SCOPED_TRACE(device);
        const Result written = runTool(B21DBG_PATH, std::string("--coverage=") + device + " " + quoted(listing), "",
                                       Launch{"", "timeout 20"});
        EXPECT_EQ(written.status, 0);
        EXPECT_EQ(written.out, "7");
        EXPECT_EQ(written.err, "");
    }
}

// The files are written as b21asm writes its output: nothing of the user's
// beside them is touched, and a symbolic link keeps pointing at its file.
TEST(ProfileCli, WritingTheFilesLeavesEverythingElseAsItWas) {
    const std::string dir = tempDir();
    const std::string listing = writeTemp("f.asm", "SET 0, 7\nPRINTNUM 0\n");
    const fs::path json = fs::path(dir) / "p.json", aside = fs::path(dir) / "p.json.tmp";
    const fs::path real = fs::path(dir) / "real.folded", link = fs::path(dir) / "link.folded";
    std::ofstream(aside) << "the user's own";
    std::ofstream(real) << "an earlier run's";
    fs::create_symlink(real.filename(), link);
    const Result r = runTool(B21DBG_PATH, "--profile=" + quoted(json.string()) + " --folded=" + quoted(link.string()) +
                                              " " + quoted(listing));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "7");
    EXPECT_NE(slurp(json).find("\"program\""), std::string::npos);
    EXPECT_EQ(slurp(aside), "the user's own");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(slurp(real), "main 2\n");  // two steps, none in a CALL
    for (const auto& entry : fs::directory_iterator(dir)) {  // no temporary file is left behind
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name[0] != '.' && (name.find(".tmp") == std::string::npos || name == "p.json.tmp")) << name;
    }
}

}  // namespace

namespace {

// Profiling runs in native code where there is some, and must give byte
// for byte what the interpreted run gives (B21_JIT=0): output, standard
// error (the listing, or the step limit's message), status and files.
TEST(ProfileCli, NativeAndInterpretedProfilesAreTheSameBytes) {
    const std::string dir = tempDir();
    std::vector<std::pair<fs::path, std::string>> runs;  // program, its arguments
    for (const auto& entry : fs::directory_iterator(B21_EXAMPLES)) {
        if (entry.path().extension() == ".asm") runs.emplace_back(entry.path(), exampleArgs(entry.path()));
    }
    for (const auto& entry : fs::directory_iterator(B21_BENCH)) {
        // Cut short (status 3, and the message naming where), mid-loop.
        if (entry.path().extension() == ".asm") {
            runs.emplace_back(entry.path(), " -I " + quoted(B21_BENCH) + " --max-steps 300007");
        }
    }
    for (const auto& [path, args] : runs) {
        SCOPED_TRACE(path.string() + args);
        const std::string toFiles = " --profile=" + quoted(dir + "/p.json") + " --coverage=" + quoted(dir + "/c.info") +
                                    " --folded=" + quoted(dir + "/f.folded");
        for (const std::string& form : {std::string(" --profile"), toFiles}) {
            std::string files[2][3];
            Result r[2];
            for (int interpreted = 0; interpreted < 2; ++interpreted) {
                fs::remove(dir + "/c.info");
                r[interpreted] = runTool(B21DBG_PATH, form + args + " " + quoted(path.string()), "",
                                         Launch{interpreted ? "export B21_JIT=0;" : "unset B21_JIT;"});
                int f = 0;
                for (const char* name : {"/p.json", "/c.info", "/f.folded"}) {
                    files[interpreted][f++] = fs::exists(dir + name) ? readFileBytes(dir + name) : "";
                }
            }
            EXPECT_EQ(r[0].status, r[1].status);
            EXPECT_EQ(r[0].out, r[1].out);
            EXPECT_EQ(r[0].err, r[1].err);
            for (int f = 0; f < 3; ++f) EXPECT_EQ(files[0][f], files[1][f]);
        }
    }
}

}  // namespace

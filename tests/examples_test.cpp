// Every example program runs to its expected output.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.hpp"

using namespace b21test;
namespace fs = std::filesystem;

namespace {

TEST(Examples, ProduceTheirExpectedOutput) {
    int checked = 0;
    for (const auto& entry : fs::directory_iterator(B21_EXAMPLES)) {
        const fs::path program = entry.path();
        if (program.extension() != ".b21") continue;
        fs::path seed = program;
        if (fs::exists(seed.replace_extension(".seed"))) continue;  // draws random numbers: checked below
        fs::path expected = program, input = program;
        expected.replace_extension(".out");
        input.replace_extension(".in");
        ASSERT_TRUE(fs::exists(expected)) << program << " has no .out file";
        const Result r = runText(readFileBytes(program), fs::exists(input) ? readFileBytes(input) : "");
        EXPECT_EQ(r.out, readFileBytes(expected)) << program;
        EXPECT_EQ(r.status, 0) << program;
        ++checked;
    }
    EXPECT_GE(checked, 2);
}

// A program that draws random numbers has a .seed file beside it, and its
// expected output holds for that seed under the debugger, which can fix it.
#ifdef B21DBG_PATH
TEST(Examples, RandomProgramsProduceTheirOutputForTheirSeed) {
    int checked = 0;
    for (const auto& entry : fs::directory_iterator(B21_EXAMPLES)) {
        fs::path seedFile = entry.path();
        if (seedFile.extension() != ".seed") continue;
        fs::path program = seedFile, expected = seedFile, input = seedFile;
        program.replace_extension(".b21");
        expected.replace_extension(".out");
        input.replace_extension(".in");
        std::string seed = readFileBytes(seedFile);
        seed.erase(seed.find_last_not_of(" \n") + 1);
        ASSERT_TRUE(fs::exists(expected)) << program << " has no .out file: make it with b21dbg --seed " << seed;
        const std::string inputArg = fs::exists(input) ? " --input " + quoted(input) : "";
        const Result r = runTool(B21DBG_PATH, "--seed " + seed + inputArg + " " + quoted(program));
        EXPECT_EQ(r.out, readFileBytes(expected)) << program;
        EXPECT_EQ(r.status, 0) << program;
        ++checked;
    }
    EXPECT_GE(checked, 1);
}
#endif

}  // namespace

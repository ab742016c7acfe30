// The harness cleans up after every test: its temporary directory goes when
// the test ends, also when the test fails.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "harness.hpp"

using namespace b21test;
namespace fs = std::filesystem;

namespace {

TEST(Harness, FailsOnPurposeWhenAsked) {
    if (std::getenv("B21_FAIL_ON_PURPOSE") == nullptr) GTEST_SKIP() << "only run by Harness.TemporaryFilesGoWhenTestsEnd";
    writeTemp("left-behind", "x");
    runText(encode("SET 0 65\nPRINT 0"));
    FAIL() << "failing on purpose, with files in " << tempDir();
}

TEST(Harness, TemporaryFilesGoWhenTestsEnd) {
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    const std::string root = tempDir() + "/tmp";
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    struct Run {
        const char* filter;
        bool passes;
    };
    // A failing test, the endless loop stopped from outside, and a test that
    // makes directories and unreadable files.
    for (const Run& run : {Run{"Harness.FailsOnPurposeWhenAsked", false}, Run{"Jumps.LoopWithoutExitRunsUntilStopped", true},
                           Run{"InputFiles.EveryProgramRefusesWhatItCannotRead", true}}) {
        const std::string command = "B21_FAIL_ON_PURPOSE=1 TMPDIR=" + quoted(root) + " " + quoted(self) +
                                    " --gtest_filter=" + run.filter + " > /dev/null 2>&1";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << run.filter;
        EXPECT_EQ(WEXITSTATUS(status) == 0, run.passes) << run.filter;
        EXPECT_TRUE(fs::is_empty(root)) << run.filter << " left files in " << root;
    }
}

}  // namespace

// The one input reader: what it accepts, what it refuses and why, and reading
// a file in pieces.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/input_file.hpp"

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh temporary directory of its own, made in SetUp and removed with everything
// in it by TearDown, so files from one test never meet another's.
class InputFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        // TMPDIR is used only when set and non-empty; mkdtemp fills in the trailing XXXXXX in
        // place, which is why the string's own buffer is passed to it.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/b21-input-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string write(const std::string& name, const std::string& content) {
        const std::string path = dir + "/" + name;
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::string dir;
};

TEST_F(InputFileTest, ReadsARegularFileWhole) {
    const std::string content = std::string(70000, 'x') + "end";  // more than one block
    const InputText t = readInputFile(write("a", content));
    EXPECT_TRUE(t.ok()) << t.error;
    EXPECT_EQ(t.text, content);
    // An empty file is still read as ok, with empty text, not as an error.
    const InputText empty = readInputFile(write("empty", ""));
    EXPECT_TRUE(empty.ok());
    EXPECT_EQ(empty.text, "");
}

TEST_F(InputFileTest, HandsOutTheFileInPiecesWithItsSize) {
    const std::string content = "0123456789abcdefghij";
    InputFile file = InputFile::open(write("pieces", content));
    ASSERT_TRUE(file.isOpen()) << file.error();
    EXPECT_EQ(file.sizeHint(), content.size());
    std::string seen;
    // Seven does not divide the 20 bytes, so the last piece is shorter than the buffer; only a
    // read of 0 ends the loop.
    char piece[7];
    std::size_t got;
    while ((got = file.read(piece, sizeof piece)) > 0) {
        EXPECT_LE(got, sizeof piece);
        seen.append(piece, got);
    }
    EXPECT_EQ(seen, content);
    // Reaching the end of the file leaves no error behind.
    EXPECT_EQ(file.error(), "");
}

TEST_F(InputFileTest, RefusesWhatIsNotARegularFileOrPipe) {
    const std::string unreadable = write("secret", "1");
    // Mode 0 makes the file unreadable; with "/below" added, the same path fails as Not a
    // directory rather than as missing.
    ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
    struct Case {
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
        {dir, "Is a directory"},
        {dir + "/missing", "No such file or directory"},
        {dir + "/missing/below", "No such file or directory"},
        {unreadable + "/below", "Not a directory"},
        {"/dev/zero", "not a regular file or pipe"},
        {"/dev/null", "not a regular file or pipe"},
        // Root reads anything; others are refused.
        {unreadable, ::geteuid() == 0 ? "" : "Permission denied"},
    };
    for (const Case& c : cases) {
        const InputText t = readInputFile(c.path);
        EXPECT_EQ(t.error, c.reason) << c.path;
        // A refused path hands out no text, and open refuses it too; the root case, with an empty
        // reason, skips these checks.
        if (!c.reason.empty()) {
            EXPECT_EQ(t.text, "") << c.path;
            EXPECT_FALSE(InputFile::open(c.path).isOpen()) << c.path;
        }
    }
}

TEST_F(InputFileTest, DashIsStandardInputOnlyWhenAsked) {
    // Standard input is made a file holding "piped" for the duration.
    const std::string path = write("stdin", "piped");
    // The original standard input is kept so that dup2 can put it back after freopen.
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_TRUE(std::freopen(path.c_str(), "r", stdin));
    const fs::path cwd = fs::current_path();
    fs::current_path(dir);  // where no file is named "-"
    const InputText fromStdin = readInputFile("-", Dash::StandardInput);
    const InputText asName = readInputFile("-", Dash::FileName);
    // The working directory is restored before the checks, so a failed expectation leaves no later
    // test running in dir.
    fs::current_path(cwd);
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    EXPECT_EQ(fromStdin.text, "piped");
    EXPECT_EQ(asName.error, "No such file or directory");
}

TEST_F(InputFileTest, APipeIsReadToItsEnd) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // The write end is closed before reading so that the reader meets end of file after the 14
    // bytes instead of waiting for more.
    ASSERT_EQ(::write(ends[1], "through a pipe", 14), 14);
    ::close(ends[1]);
    // /dev/fd/N names the pipe's read end as a path.
    const InputText t = readInputFile("/dev/fd/" + std::to_string(ends[0]));
    ::close(ends[0]);
    EXPECT_TRUE(t.ok()) << t.error;
    EXPECT_EQ(t.text, "through a pipe");
}

}  // namespace

/*
 * Runs the real interpreter and other tools as child processes through the shell, passing each
 * run's standard input, output and error through files in a per-test temporary directory. tempDir
 * makes that directory on first use. A gtest listener removes it when each test ends and when the
 * program ends, so failing tests leave nothing behind. shell builds the command from a Launch,
 * runs it with std::system, reads the files back and fails the test on a sanitizer report.
 */
#include "harness.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "asm/assembler.hpp"
#include "isa/codec.hpp"

namespace b21test {

namespace {

// Combined with the process id, this gives each file written in one process its own name.
int counter = 0;
std::string currentDir;  // this test's temporary directory, once made

// Each test's temporary directory goes when the test ends, passed or failed.
class RemoveTempDir : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { removeTempDir(); }
    void OnTestProgramEnd(const ::testing::UnitTest&) override { removeTempDir(); }
};

// Registers the listener during static initialisation, before any test runs; gtest owns the
// listener once appended.
const bool LISTENING = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new RemoveTempDir);
    return true;
}();

}  // namespace

std::string tempRoot() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

void removeTempDir() {
    // Nothing is removed if no directory was made. The error_code overload keeps removal errors
    // from throwing inside a listener.
    if (currentDir.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(currentDir, ignored);
    currentDir.clear();
}

std::string bits(int opcode, int arg1, int arg2) { return instructionBits(opcode, arg1, arg2); }

std::string encode(std::string_view listing) {
    const Assembled result = assemble(listing);
    if (!result.errors.empty()) {
        const AsmError& e = result.errors.front();
        throw std::invalid_argument("listing line " + std::to_string(e.line) + ": " + e.message);
    }
    return result.bits;
}

std::string tempDir() {
    if (currentDir.empty()) {
        std::string pattern = tempRoot() + "/b21-test-XXXXXX";
        // mkdtemp replaces XXXXXX in place, so the pattern is passed as a writable buffer.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + tempRoot());
        currentDir = pattern;
    }
    return currentDir;
}

std::string writeTemp(const std::string& name, const std::string& content) {
    const std::string path = tempDir() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

std::string readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {

Result shell(const std::string& binary, const std::string& args, const std::string& stdinText, const Launch& launch) {
    const std::string id = std::to_string(::getpid()) + "-" + std::to_string(counter++);
    const std::string in = writeTemp("in-" + id, stdinText);
    const std::string out = tempDir() + "/out-" + id;
    const std::string err = tempDir() + "/err-" + id;
    // exec makes the shell replace itself with the wrapper or binary, so the status seen is the
    // program's own. A non-empty Launch redirect replaces the default file redirect.
    const std::string command = launch.shellPrefix + " exec " + launch.wrapper + " '" + binary + "' " + args + " " +
                                (launch.redirectIn.empty() ? "< '" + in + "'" : launch.redirectIn) + " " +
                                (launch.redirectOut.empty() ? "> '" + out + "'" : launch.redirectOut) + " 2> '" + err + "'";
    const int raw = std::system(command.c_str());
    Result r{readFileBytes(out), readFileBytes(err), -1};
    if (r.err.find("Sanitizer") != std::string::npos || r.err.find("runtime error:") != std::string::npos) {
        ADD_FAILURE() << "sanitizer report from " << command << ":\n" << r.err;
    }
    // A normal exit gives its status, and death by a signal gives 128 plus the signal number;
    // anything else leaves -1.
    if (WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw)) r.status = 128 + WTERMSIG(raw);
    return r;
}

}  // namespace

Result runText(const std::string& programText, const std::string& stdinText, const Launch& launch) {
    const std::string program = writeTemp("prog-" + std::to_string(::getpid()) + "-" + std::to_string(counter++),
                                          programText);
    return shell(B21_PATH, "'" + program + "'", stdinText, launch);
}

Result run(std::string_view listing, const std::string& stdinText) { return runText(encode(listing), stdinText); }

Result runArgs(const std::string& args, const std::string& stdinText) { return shell(B21_PATH, args, stdinText, {}); }

Result runTool(const std::string& binary, const std::string& args, const std::string& stdinText, const Launch& launch) {
    return shell(binary, args, stdinText, launch);
}

}  // namespace b21test

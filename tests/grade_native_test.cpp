// The grader's runs in native code against the same runs in the interpreter
// alone (B21_JIT=0): hostile programs under limits that stop them in the
// first slice of a run, or after many, must give the same outcome to the
// byte, limits found at the same instruction.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asm/assembler.hpp"
#include "grade/runner.hpp"
#include "isa/codec.hpp"

using namespace grade;

namespace {

// B21_JIT set to `value` while it lives, then as it was.
class JitSetting {
public:
    explicit JitSetting(const char* value) {
        if (const char* was = std::getenv("B21_JIT")) was_ = was;
        ::setenv("B21_JIT", value, 1);
    }
    JitSetting(const JitSetting&) = delete;
    JitSetting& operator=(const JitSetting&) = delete;
    ~JitSetting() {
        if (was_) ::setenv("B21_JIT", was_->c_str(), 1);
        else ::unsetenv("B21_JIT");
    }

private:
    std::optional<std::string> was_;
};

RunOutcome runWith(const char* jit, const std::vector<Instruction>& code, std::string_view input, const Limits& limits,
                   std::span<const uint32_t> wanted) {
    const JitSetting setting(jit);
    return runProgram(code, input, limits, wanted);
}

TEST(Runner, NativeCodeEndsEveryRunAsTheInterpreterDoes) {
    // Each loops long past the point where native code takes over.
    const char* const listings[] = {
        "LABEL 1\nGOTO 1\n",
        "SET 0, 65\nLABEL 1\nPRINT 0\nGOTO 1\n",
        "SET 0, 48\nLABEL 1\nPRINTNUM 0\nINCR 0, 1\nGOTO 1\n",
        "LABEL 1\nCALL 1\n",
        "LABEL 1\nPUSH 0\nGOTO 1\n",
        "LABEL 2\nINCR 3, 1\nCALL 1\nGOTO 2\nLABEL 1\nINCR 4, 1\nRETURN\n",
        // 256 turns, then a division by zero
        "LABEL 1\nINCR 0, 1\nSET 2, 0\nADD 2, 0\nNOT 2\nJUMP 2, 1\nDIV 1, 0\n",
        // RAND, pushes, then pops from an empty stack, each saying so
        ".scratch 250\nSET 1, 255\nLOOP\n  RAND 0, 1\n  PRINTNUM 0\n  PUSH 0\n  INCR 2, 1\n  IF 2 == #200\n    BREAK\n"
        "  END\nEND\nLABEL 9\nPOP 3\nPRINTNUM 3\nGOTO 9\n",
        // lines read past the end of the input, chunks changed, cells copied
        "LABEL 1\nINPUTNUM 0\nPRINTNUM 0\nINCR 5, 1\nSETCHUNK 5\nINCR 1, 7\nCOP 1, 5\nGOTO 1\n",
        // a subroutine that returns by a conditional jump's way out
        "LABEL 3\nCALL 4\nINCR 6, 1\nGOTO 3\nLABEL 4\nINCR 0, 3\nSET 1, 0\nADD 1, 0\nGT 1, 2\nJUMP 1, 5\nRETURN\n"
        "LABEL 5\nINCR 2, 1\nRETURN\n",
    };
    struct Case {
        uint64_t steps, outputBytes, memoryBytes;
    };
    // Steps that end in the first slice, or in the middle of the 25th or
    // 50th; output and memory limits small and large.
    const Case cases[] = {{7, 65536, 16 << 20}, {100'003, 10, 4096}, {250'001, 5000, 1 << 16}, {3'000'017, 65536, 16 << 20}};
    const uint32_t wanted[] = {0, 1, 2, 3, 4, 5, 6, 256 + 1, 5 * 256 + 1};
    for (const char* listing : listings) {
        const Assembled a = assemble(listing, "t.asm");
        ASSERT_TRUE(a.errors.empty()) << listing;
        const std::vector<Instruction> code = loadProg(a.bits);
        for (const Case& c : cases) {
            Limits limits;
            limits.steps = c.steps;
            limits.outputBytes = c.outputBytes;
            limits.memoryBytes = c.memoryBytes;
            limits.seed = 5;
            const RunOutcome interpreted = runWith("0", code, "12\n34\n", limits, wanted);
            const RunOutcome native = runWith("1", code, "12\n34\n", limits, wanted);
            const std::string what = std::to_string(c.steps) + " steps:\n" + listing;
            EXPECT_EQ(native.ending, interpreted.ending) << what;
            EXPECT_EQ(native.status, interpreted.status) << what;
            EXPECT_EQ(native.message, interpreted.message) << what;
            EXPECT_EQ(native.steps, interpreted.steps) << what;
            EXPECT_EQ(native.instruction, interpreted.instruction) << what;
            EXPECT_EQ(native.output, interpreted.output) << what;
            EXPECT_EQ(native.cells, interpreted.cells) << what;
        }
    }
}

}  // namespace

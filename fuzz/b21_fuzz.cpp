// libFuzzer target: any byte string is a program and a standard input.
// Layout: two bytes (little-endian) giving the program's length, the
// program's characters, then whatever standard input the run reads.
//
// Each input is loaded by the real loader and run twice for at most
// MAX_STEPS instructions: once by run(), the interpreter's threaded loop,
// and once by the stepping engine, checking the machine's invariants after
// every step. Both runs must end alike: the same number of instructions, the
// same status, output, cells, chunk and stacks. Then the engine takes every
// step back, and must arrive at the start state exactly.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vm/loader.hpp"
#include "vm/machine.hpp"
#include "vm/stack.hpp"
#include "step/step.hpp"
#include "outcome.hpp"

namespace {

using outcome::expect;
using outcome::Outcome;
using outcome::runEngine;
using outcome::runOnce;
using outcome::stepBackToStart;

constexpr uint64_t MAX_STEPS = 20000;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    outcome::captureOutput();
    outcome::machine().STEP_LIMIT = MAX_STEPS;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t length = std::min<std::size_t>(size - 2, data[0] | data[1] << 8);
    const std::string_view program(reinterpret_cast<const char*>(data) + 2, length);
    const uint8_t* const input = data + 2 + length;
    const std::size_t inputSize = size - 2 - length;

    Machine& m = outcome::machine();
    std::vector<Instruction> code = loadProg(program);
    if (code.empty() || firstInvalidOpcode(code) >= 0) return 0;
    m.load(std::move(code));
    const Outcome threaded = runOnce([](Machine& machine) { return machine.run(); }, input, inputSize);
    Stepper engine(m, MAX_STEPS);
    const Outcome reference = runOnce([&](Machine&) { return runEngine(engine); }, input, inputSize);
    expect(threaded.steps == reference.steps, "both runs take the same number of steps");
    expect(threaded.status == reference.status, "both runs end with the same status");
    expect(threaded.output == reference.output, "both runs write the same output");
    expect(threaded == reference, "both runs leave the same cells, chunk and stacks");
    stepBackToStart(engine);
    return 0;
}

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

#include "console.hpp"
#include "instructions.hpp"
#include "loader.hpp"
#include "machine.hpp"
#include "stack.hpp"
#include "step.hpp"
#include "outcome.hpp"

namespace {

using outcome::Outcome;
using outcome::runOnce;

constexpr uint64_t MAX_STEPS = 20000;

void expect(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "broken: %s (POINTER %d, LENCODE %u, CHUNK %u, STEPS %llu)\n", what, POINTER, LENCODE, CHUNK,
                     static_cast<unsigned long long>(STEPS));
        std::abort();
    }
}

void checkMachine() {
    expect(POINTER >= 0 && static_cast<uint32_t>(POINTER) < LENCODE, "POINTER indexes CODE");
    expect(CELLS == MEMOIRE.data() + CHUNK * CHUNK_SIZE, "CELLS is the start of chunk CHUNK");
    expect(CHUNK * CHUNK_SIZE + 255 < MEMORY_SIZE, "every operand names a cell of MEMOIRE");
}

// The reference: the stepping engine, one handler at a time. A run that
// ends on RETURN or a failure counts, as run() does, only the instructions
// that completed.
void stepThrough(Stepper& engine) {
    engine.start(21);
    engine.setStepLimit(STEP_LIMIT);
    checkMachine();
    engine.observe([](const Changes&) {
        if (static_cast<uint32_t>(POINTER) < LENCODE) checkMachine();
    });
    const Stop stop = engine.resume();
    expect(engine.dataDepth() == stackDepth(STACK) && engine.callDepth() == stackDepth(CALLS),
           "the engine knows the depths of both stacks");
    STEPS = engine.steps() - (stop == Stop::Return || stop == Stop::Error ? 1 : 0);
    if (stop == Stop::Return || stop == Stop::Error || stop == Stop::StepLimit) {
        halt(stop == Stop::Error ? StopReason::Error : StopReason::Return, engine.status());
    }
    expect(stop == Stop::End, "the engine stops only at an end of the run or at the limit");
}

// Every step taken back leads to the start state: cells 0, chunk 0, POINTER 0, empty stacks.
void stepBackToStart(Stepper& engine) {
    const uint64_t steps = engine.steps();
    for (uint64_t i = 0; i < steps; ++i) expect(engine.stepBack(), "the history holds every step");
    expect(!engine.stepBack(), "the history holds no more than the steps run");
    expect(engine.steps() == 0 && POINTER == 0 && CHUNK == 0, "back at the start: no step, POINTER 0, chunk 0");
    expect(CELLS == MEMOIRE.data(), "back at the start: CELLS at chunk 0");
    expect(std::all_of(MEMOIRE.begin(), MEMOIRE.end(), [](uint8_t c) { return c == 0; }), "back at the start: every cell 0");
    expect(isEmpty(STACK) && isEmpty(CALLS), "back at the start: both stacks empty");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    outcome::captureOutput();
    STEP_LIMIT = MAX_STEPS;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t length = std::min<std::size_t>(size - 2, data[0] | data[1] << 8);
    const std::string_view program(reinterpret_cast<const char*>(data) + 2, length);
    const uint8_t* const input = data + 2 + length;
    const std::size_t inputSize = size - 2 - length;

    CODE = loadProg(program);
    const bool valid = std::all_of(CODE.begin(), CODE.end(), [](const Instruction& i) { return i.opcode < OPCODE_COUNT; });
    if (!valid || LENCODE == 0) return 0;
    indexLabels();
    const Outcome threaded = runOnce([] { run(); }, input, inputSize);
    Stepper engine(MAX_STEPS);
    const Outcome reference = runOnce([&] { stepThrough(engine); }, input, inputSize);
    expect(threaded.steps == reference.steps, "both runs take the same number of steps");
    expect(threaded.status == reference.status, "both runs end with the same status");
    expect(threaded.output == reference.output, "both runs write the same output");
    expect(threaded == reference, "both runs leave the same cells, chunk and stacks");
    stepBackToStart(engine);
    return 0;
}

// What the differential fuzz targets compare after a run: everything a run
// leaves that a program or its user can see; and the stepping engine's run,
// which both targets take as a reference. Each target includes this once;
// the runs' output goes to a memory file that LLVMFuzzerInitialize sets up
// with captureOutput().
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vm/machine.hpp"
#include "support/seeded_random.hpp"
#include "vm/stack.hpp"
#include "step/step.hpp"

namespace outcome {

inline int OUTPUT_FD = -1;

// The machine every run of the target uses.
inline Machine& machine() {
    static Machine m;
    return m;
}

// The runs draw as the stepping engine does for a seed: from the project's
// own generator (the engine, while it lives, draws from its own).
inline SeededRandom DRAWS;
inline int seededDraw(void*) { return DRAWS.draw(); }

// Standard output becomes a memory file: the runs' output, compared, not
// shown; RAND draws from DRAWS.
inline void captureOutput() {
    OUTPUT_FD = ::memfd_create("b21-output", 0);
    ::dup2(OUTPUT_FD, STDOUT_FILENO);
    machine().DRAW = {seededDraw, nullptr};
}

struct Outcome {
    uint64_t steps;
    int status;
    std::string output;
    std::array<uint8_t, MEMORY_SIZE> memory;
    uint8_t chunk;
    std::vector<int32_t> stack;  // top first
    std::vector<int32_t> calls;  // top first

    bool operator==(const Outcome&) const = default;
};

inline std::vector<int32_t> stackValues(const Stack& stack) {
    std::vector<int32_t> values;
    for (std::size_t i = 0; i < stackDepth(stack); ++i) values.push_back(stackAt(stack, i));
    return values;
}

inline void empty(Stack& stack) {
    while (!isEmpty(stack)) pop(stack);
}

// How much room the output buffer has when a run starts: the rest is taken
// by dots written before it, so that the run's output fills the buffer at a
// point the input chooses. All of it, dots first, is the run's output.
inline std::size_t ROOM = Console::CAPACITY;

// The start state, the same seed for RAND, and no output yet but the dots.
inline void resetMachine() {
    Machine& m = machine();
    m.MEMOIRE.fill(0);
    m.setChunk(0);
    m.POINTER = 0;
    empty(m.STACK);
    empty(m.CALLS);
    m.STEPS = 0;
    DRAWS.reseed(21);
    ::ftruncate(OUTPUT_FD, 0);
    ::lseek(OUTPUT_FD, 0, SEEK_SET);
    if (ROOM < Console::CAPACITY) m.console.writeText(std::string(Console::CAPACITY - ROOM, '.'));
}

// Runs `runner` on the machine from the start state with `input` as
// standard input, and takes what it leaves; the stop it returns gives the
// status.
template <typename Runner>
Outcome runOnce(Runner runner, const uint8_t* input, std::size_t inputSize) {
    Machine& m = machine();
    resetMachine();
    std::FILE* const console = stdin;
    std::FILE* in = inputSize > 0 ? ::fmemopen(const_cast<uint8_t*>(input), inputSize, "r") : std::fopen("/dev/null", "r");
    stdin = in;
    Outcome out{};
    const Stop stop = runner(m);
    m.console.flush();
    out.status = stop.status;
    stdin = console;
    std::fclose(in);
    out.steps = m.STEPS;
    out.memory = m.MEMOIRE;
    out.chunk = m.CHUNK;
    out.output.resize(static_cast<std::size_t>(::lseek(OUTPUT_FD, 0, SEEK_END)));
    ::pread(OUTPUT_FD, out.output.data(), out.output.size(), 0);
    out.stack = stackValues(m.STACK);
    out.calls = stackValues(m.CALLS);
    return out;
}

inline void expect(bool holds, const char* what) {
    if (!holds) {
        const Machine& m = machine();
        std::fprintf(stderr, "broken: %s (POINTER %d, LENCODE %u, CHUNK %u, STEPS %llu)\n", what, m.POINTER, m.LENCODE,
                     m.CHUNK, static_cast<unsigned long long>(m.STEPS));
        std::abort();
    }
}

inline void checkMachine() {
    const Machine& m = machine();
    expect(m.POINTER >= 0 && static_cast<uint32_t>(m.POINTER) < m.LENCODE, "POINTER indexes CODE");
    expect(m.CELLS == m.MEMOIRE.data() + m.CHUNK * CHUNK_SIZE, "CELLS is the start of chunk CHUNK");
    expect(m.CHUNK * CHUNK_SIZE + 255 < MEMORY_SIZE, "every operand names a cell of MEMOIRE");
}

// The reference: the stepping engine, one handler at a time. A run that
// ends on RETURN or a failure counts, as run() does, only the instructions
// that completed.
inline Stop runEngine(Stepper& engine) {
    Machine& m = machine();
    engine.start(21);
    engine.setStepLimit(m.STEP_LIMIT);
    checkMachine();
    engine.observe([&m](const Changes&) {
        if (static_cast<uint32_t>(m.POINTER) < m.LENCODE) checkMachine();
    });
    Stop stop = engine.resume();
    expect(engine.dataDepth() == stackDepth(m.STACK) && engine.callDepth() == stackDepth(m.CALLS),
           "the engine knows the depths of both stacks");
    m.STEPS = engine.steps() - (stop == StopKind::Return || stop == StopKind::Error ? 1 : 0);
    if (stop == StopKind::StepLimit) stop.status = 0;
    expect(stop == StopKind::End || stop == StopKind::Return || stop == StopKind::Error || stop == StopKind::StepLimit,
           "the engine stops only at an end of the run or at the limit");
    return stop;
}

// Every step taken back leads to the start state: cells 0, chunk 0, POINTER 0, empty stacks.
inline void stepBackToStart(Stepper& engine) {
    const uint64_t steps = engine.steps();
    for (uint64_t i = 0; i < steps; ++i) expect(engine.stepBack(), "the history holds every step");
    expect(!engine.stepBack(), "the history holds no more than the steps run");
    const Machine& m = machine();
    expect(engine.steps() == 0 && m.POINTER == 0 && m.CHUNK == 0, "back at the start: no step, POINTER 0, chunk 0");
    expect(m.CELLS == m.MEMOIRE.data(), "back at the start: CELLS at chunk 0");
    expect(std::all_of(m.MEMOIRE.begin(), m.MEMOIRE.end(), [](uint8_t c) { return c == 0; }), "back at the start: every cell 0");
    expect(isEmpty(m.STACK) && isEmpty(m.CALLS), "back at the start: both stacks empty");
}

}  // namespace outcome

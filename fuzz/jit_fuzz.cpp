// libFuzzer target for native code: every input is run four ways, for at
// most MAX_STEPS instructions each: by the compiled program (counting its
// steps), by Machine::run() (the interpreter's threaded loop), one step at a
// time through INSTRUCTIONS, and by the debugger's stepping engine. All must end
// alike: the same number of instructions, status, output, cells, chunk, data
// stack and call stack. The engine then takes back every step it took, which
// must leave the start state.
// When the program ends within the limit, the code b21 runs (Fast, which
// cannot stop at any one step) is run as well and must end alike too.
// The profile of the run (every count, every call, the deepest stacks)
// made by native code that counts must be the stepping engine's, and the
// run end alike.
//
// Layout: two bytes (little-endian) giving the program's length, the
// program, then whatever standard input the run reads. When the length's top
// bit is set, the program is given compactly, three bytes per instruction, so
// that most inputs are programs that do something: opcode = byte 0 mod 32;
// the operands are bytes 1 and 2 taken mod 8 (few cells and few label keys,
// so operands alias and jumps find their labels), or whole when bit 7 (for
// the first) or bit 6 (for the second) of byte 0 is set. Otherwise the
// program is the 0/1 text of a program file, read by the real loader. The
// first byte also says how full the output buffer is when each run starts,
// and (its top two bits) how the compiled runs take turns with the
// interpreter: everything compiled at once, or places compiled on their
// first to third arrival in regions of one to three instructions, so that
// runs go back and forth at jumps into the middle of code, returns to CALLs
// not compiled, and calls from compiled into interpreted code and back.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vm/console.hpp"
#include "jit/jit.hpp"
#include "vm/loader.hpp"
#include "vm/machine.hpp"
#include "vm/stack.hpp"
#include "step/step.hpp"
#include "prof/coverage.hpp"
#include "prof/run.hpp"
#include "outcome.hpp"

namespace {

using outcome::expect;
using outcome::Outcome;
using outcome::runEngine;
using outcome::runOnce;
using outcome::stepBackToStart;

constexpr uint64_t MAX_STEPS = 20000;

// The reference: one handler at a time, the way the machine is defined.
Stop stepThrough(Machine& m) {
    try {
        for (;;) {
            const Instruction in = m.CODE[static_cast<uint32_t>(m.POINTER)];
            INSTRUCTIONS[in.opcode](m, in.arg1, in.arg2);
            if (++m.STEPS == m.STEP_LIMIT) m.halt(StopKind::StepLimit, 0);
            if (static_cast<uint32_t>(++m.POINTER) >= m.LENCODE) return Stop{StopKind::End, 0, {}, -1};
        }
    } catch (Stop& stop) {
        return std::move(stop);
    }
}

// The program run by native code made for it this way, from its first
// instruction.
Stop runNative(Machine& m, NativeMode mode, uint64_t budget, NativeTiers tiers) {
    const std::unique_ptr<NativeEngine> engine = nativeEngineFor(m, mode, budget, tiers);
    expect(engine != nullptr, "the program compiles");
    m.native = engine.get();
    Stop stop = runFromStart(m);
    m.native = nullptr;
    return stop;
}

std::vector<Instruction> compactProgram(const uint8_t* bytes, std::size_t size) {
    std::vector<Instruction> code;
    for (std::size_t i = 0; i + 3 <= size; i += 3) {
        const uint8_t head = bytes[i];
        code.push_back({static_cast<uint8_t>(head % OPCODE_COUNT),
                        static_cast<uint8_t>(head & 0x80 ? bytes[i + 1] : bytes[i + 1] % 8),
                        static_cast<uint8_t>(head & 0x40 ? bytes[i + 2] : bytes[i + 2] % 8)});
    }
    return code;
}

// The profile made by native code that counts against the stepping
// engine's, on the same run (both read standard input and draw from DRAWS
// as the first runs did); the machine then draws and reads as before.
void compareProfiles(Machine& m, const uint8_t* input, std::size_t inputSize, NativeTiers turns) {
    LineSource* const lines = &m.console.lineSource();
    const DrawSource draws = m.DRAW;
    m.console.setLineSource(nullptr);
    m.DRAW = {outcome::seededDraw, nullptr};
    const prof::ProgramView view{&m.CODE, nullptr, "fuzz"};
    prof::Profile stepped(view);
    Outcome steppedRun;
    {
        Stepper profiled(m, 0);
        profiled.observe([&](const Changes& c) { stepped.record(c); });
        steppedRun = runOnce(
            [&](Machine&) {
                profiled.start(21);
                profiled.setStepLimit(MAX_STEPS);
                return profiled.resume();
            },
            input, inputSize);
    }
    prof::Options asked;
    asked.profile = true;
    prof::Instruments counting(asked, view, m);
    bool native = true;
    const Outcome countedRun = runOnce(
        [&](Machine& machine) {
            const std::optional<Stop> stop = counting.runNative(machine, MAX_STEPS, {}, turns);
            native = stop.has_value();
            return stop.value_or(Stop{});
        },
        input, inputSize);
    expect(native, "the program runs in native code that counts");
    const prof::Profile& counted = *counting.profile();
    expect(counted.steps() == stepped.steps(), "native code counts the steps the engine takes");
    expect(counted.json() == stepped.json(), "native code counts what the stepping engine counts");
    expect(counted.folded() == stepped.folded(), "native code gives the engine's call paths");
    expect(prof::lcovTrace(counted) == prof::lcovTrace(stepped), "native code gives the engine's coverage");
    // Stopped at the step limit, a cell that the code overwrites before it
    // reads it may still hold an older value (nothing shows it).
    const bool limited = stepped.steps() == MAX_STEPS;
    expect(countedRun.status == steppedRun.status && countedRun.output == steppedRun.output &&
               (limited || countedRun.memory == steppedRun.memory) && countedRun.stack == steppedRun.stack &&
               countedRun.calls == steppedRun.calls,
           "counting native code ends as the engine does");
    m.console.setLineSource(lines);
    m.DRAW = draws;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    outcome::captureOutput();
    outcome::machine().STEP_LIMIT = MAX_STEPS;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool compact = (data[1] & 0x80) != 0;
    const std::size_t length = std::min<std::size_t>(size - 2, data[0] | (data[1] & 0x7F) << 8);
    const uint8_t* const input = data + 2 + length;
    const std::size_t inputSize = size - 2 - length;

    Machine& m = outcome::machine();
    std::vector<Instruction> code = compact ? compactProgram(data + 2, length)
                                            : loadProg(std::string_view(reinterpret_cast<const char*>(data) + 2, length));
    if (code.empty() || firstInvalidOpcode(code) >= 0) return 0;
    m.load(std::move(code));
    // The output buffer has from 1 to 64 bytes of room, or all of it.
    outcome::ROOM = data[0] % 4 == 0 ? Console::CAPACITY : 1 + data[0] % 64;
    static constexpr std::array<NativeTiers, 4> TURNS = {
        EAGER_TIERS, NativeTiers{2, 3, MOST_CODE}, NativeTiers{3, 1, MOST_CODE}, NativeTiers{1, 2, MOST_CODE}};
    const NativeTiers turns = TURNS[data[0] >> 6];
#ifdef B21_HAVE_XBYAK
    const Outcome compiled =
        runOnce([&](Machine& machine) { return runNative(machine, NativeMode::CountSteps, 0, turns); }, input, inputSize);
#else
    // A build without native code: the interpreter stands in for it.
    const Outcome compiled = runOnce([](Machine& machine) { return machine.run(); }, input, inputSize);
#endif
    const Outcome threaded = runOnce([](Machine& machine) { return machine.run(); }, input, inputSize);
    const Outcome reference = runOnce(stepThrough, input, inputSize);
    Stepper stepper(m, MAX_STEPS);
    const Outcome engine = runOnce([&](Machine&) { return runEngine(stepper); }, input, inputSize);
    expect(engine == reference, "the stepping engine ends as single steps do, in everything");
    stepBackToStart(stepper);
    expect(threaded.steps == reference.steps, "the interpreter takes as many steps as single steps");
    expect(compiled.steps == reference.steps, "the compiled code takes as many steps as single steps");
    expect(compiled.status == reference.status && threaded.status == reference.status, "all end with the same status");
    expect(compiled.output == reference.output && threaded.output == reference.output, "all write the same output");
    expect(compiled.chunk == reference.chunk && threaded.chunk == reference.chunk, "all leave the same chunk");
    expect(compiled.memory == reference.memory && threaded.memory == reference.memory, "all leave the same cells");
    expect(compiled.stack == reference.stack && threaded.stack == reference.stack, "all leave the same data stack");
    expect(compiled.calls == reference.calls && threaded.calls == reference.calls, "all leave the same call stack");

#ifndef B21_HAVE_XBYAK
    return 0;
#endif
    compareProfiles(m, input, inputSize, turns);

    if (reference.steps >= MAX_STEPS) return 0;
    // Jump targets and return points entered are never more than the steps.
    Outcome fast =
        runOnce([&](Machine& machine) { return runNative(machine, NativeMode::Bounded, MAX_STEPS, turns); }, input, inputSize);
    fast.steps = reference.steps;  // not counted
    expect(fast.status == reference.status, "fast code ends with the same status");
    expect(fast.output == reference.output, "fast code writes the same output");
    expect(fast == reference, "fast code leaves the same cells, chunk and stacks");
    return 0;
}

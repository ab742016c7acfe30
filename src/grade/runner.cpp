#include "grade/runner.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>

#include "jit/jit.hpp"
#include "support/seeded_random.hpp"
#include "vm/console.hpp"
#include "vm/machine.hpp"

namespace grade {

bool isLimit(Ending e) {
    return e == Ending::StepLimit || e == Ending::TimeLimit || e == Ending::OutputLimit || e == Ending::MemoryLimit;
}

std::string_view limitName(Ending e) {
    switch (e) {
    case Ending::StepLimit: return "the step limit";
    case Ending::TimeLimit: return "the time limit";
    case Ending::OutputLimit: return "the output limit";
    case Ending::MemoryLimit: return "the memory limit";
    default: return "";
    }
}

namespace {

// Instructions between two looks at the clock and at the output written;
// fewer under a small output limit, so that a flood stops soon after it
// passes the limit, not only when the console's buffer fills.
constexpr uint64_t SLICE = uint64_t{1} << 20;
constexpr uint64_t LEAST_SLICE = 4096;

int seededDraw(void* random) { return static_cast<SeededRandom*>(random)->draw(); }

Ending endingOf(StopKind kind) {
    switch (kind) {
    case StopKind::End: return Ending::End;
    case StopKind::Return: return Ending::Return;
    case StopKind::StepLimit: return Ending::StepLimit;
    case StopKind::TimeLimit: return Ending::TimeLimit;
    case StopKind::OutputLimit: return Ending::OutputLimit;
    case StopKind::MemoryLimit: return Ending::MemoryLimit;
    default: return Ending::Error;
    }
}

}  // namespace

bool runsInParallel() { return true; }

RunOutcome runProgram(const std::vector<Instruction>& code, std::string_view input, const Limits& limits,
                      std::span<const uint32_t> cellsWanted) {
    RunOutcome out;
    const auto machine = std::make_unique<Machine>();
    Machine& m = *machine;
    // The output is kept up to the limit; a byte past it ends the run.
    m.console.setSink([&out, &limits](std::string_view bytes) {
        const std::size_t room = limits.outputBytes - std::min<uint64_t>(out.output.size(), limits.outputBytes);
        out.output.append(bytes.substr(0, room));
        if (bytes.size() > room) throw Stop{StopKind::OutputLimit, 1, {}, -1};
    });
    QueuedLines lines;
    lines.supplyAll(input);
    m.console.setLineSource(&lines);
    SeededRandom random(limits.seed);
    m.DRAW = {seededDraw, &random};
    m.STACK.mostBytes = limits.memoryBytes;
    m.CALLS.mostBytes = limits.memoryBytes;
    m.load(code);
    // Native code where the platform has it, counting every instruction and
    // leaving the machine at a step limit as the interpreter does, so that a
    // test runs in slices that each go on where the last stopped; the
    // interpreter (which counts too) runs the rest.
    const std::unique_ptr<NativeEngine> native = nativeEngineFor(m, NativeMode::CountSteps);
    m.native = native.get();
    const auto started = std::chrono::steady_clock::now();
    Stop stop{StopKind::End, 0, {}, -1};
    const uint64_t slice = std::clamp<uint64_t>(limits.outputBytes, LEAST_SLICE, SLICE);
    try {
        uint32_t from = 0;
        while (m.LENCODE > 0) {
            m.STEP_LIMIT = std::min(limits.steps, m.STEPS + slice);
            stop = m.run(from);
            if (stop.kind != StopKind::StepLimit || m.STEPS >= limits.steps) break;
            from = static_cast<uint32_t>(m.POINTER + 1);
            if (m.console.count() > limits.outputBytes) {
                stop = Stop{StopKind::OutputLimit, 1, {}, from};
                break;
            }
            if (std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() > limits.seconds) {
                stop = Stop{StopKind::TimeLimit, 1, {}, from};
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        // (the machine's own memory: the run loop's copy of the program)
        m.console.writeLine("Memory allocation failed!");
        stop = Stop{StopKind::Error, 1, "Memory allocation failed!", m.POINTER};
    }
    m.native = nullptr;
    try {
        m.console.flush();
    } catch (const Stop& late) {
        if (!isLimit(endingOf(stop.kind))) stop = late;
    }
    out.ending = endingOf(stop.kind);
    out.status = isLimit(out.ending) ? 1 : stop.status;
    out.message = stop.message;
    // A limit names the next instruction to run, a stop the one that stopped.
    out.instruction = stop.kind == StopKind::StepLimit ? m.POINTER + 1 : stop.kind == StopKind::End ? -1 : stop.instruction;
    out.steps = m.STEPS;
    for (uint32_t c : cellsWanted) out.cells.push_back(m.MEMOIRE[c & 0xffff]);
    return out;
}

}  // namespace grade

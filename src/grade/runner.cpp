#include "grade/runner.hpp"

#include <chrono>
#include <mutex>
#include <new>

#include "support/seeded_random.hpp"
#include "vm/console.hpp"
#include "vm/instructions.hpp"
#include "vm/machine.hpp"
#include "vm/stack.hpp"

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

// The machine is one per process here: runs take turns.
std::mutex MACHINE;

SeededRandom RANDOM;
int seededDraw() { return RANDOM.draw(); }

// Lines of the test's input, one per line feed; a last line without one
// is a line too.
void supplyLines(QueuedLines& lines, std::string_view input) {
    std::size_t start = 0;
    while (start < input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        lines.supply(input.substr(start, end - start));
        start = end + 1;
    }
    lines.end();
}

std::size_t stackBytes() { return stackDepth(STACK) * STACK.width + stackDepth(CALLS) * CALLS.width; }

}  // namespace

bool runsInParallel() { return false; }

RunOutcome runProgram(const std::vector<Instruction>& code, std::string_view input, const Limits& limits,
                      std::span<const uint32_t> cellsWanted) {
    const std::lock_guard<std::mutex> hold(MACHINE);
    RunOutcome out;
    // The output is kept up to one byte past the limit, which tells that it was passed.
    const uint64_t keep = limits.outputBytes + 1;
    setOutputSink([&out, keep](std::string_view bytes) {
        if (out.output.size() < keep) out.output.append(bytes.substr(0, keep - out.output.size()));
    });
    QueuedLines lines;
    supplyLines(lines, input);
    setLineSource(&lines);
    RANDOM.reseed(limits.seed);
    DRAW = seededDraw;
    CODE = code;
    LENCODE = static_cast<uint32_t>(code.size());
    indexLabels();
    MEMOIRE.fill(0);
    setChunkRegister(0);
    initialize(STACK);
    initialize(CALLS);
    POINTER = 0;
    STEPS = 0;
    const uint64_t outputBase = outputCount();
    const auto started = std::chrono::steady_clock::now();
    // The run goes in slices, between which the limits the run loop does
    // not know are looked at: a slice writes at most a few kilobytes more
    // than the output limit and pushes at most a quarter of the memory limit.
    const uint64_t slice = std::max<uint64_t>(4096, std::min<uint64_t>({uint64_t{1} << 18, limits.memoryBytes / 4}));
    uint32_t from = 0;
    bool running = LENCODE > 0;
    while (running) {
        STEP_LIMIT = std::min(limits.steps, STEPS + slice);
        try {
            run(from);
            running = false;
        } catch (const MachineStop& stop) {
            if (stop.reason == StopReason::StepLimit) {
                from = static_cast<uint32_t>(POINTER + 1);
                out.instruction = from;
                if (STEPS >= limits.steps) out.ending = Ending::StepLimit;
                else if (outputCount() - outputBase > limits.outputBytes) out.ending = Ending::OutputLimit;
                else if (stackBytes() > limits.memoryBytes) out.ending = Ending::MemoryLimit;
                else if (std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() > limits.seconds)
                    out.ending = Ending::TimeLimit;
                else continue;
                out.status = 1;
            } else {
                out.ending = stop.reason == StopReason::Return ? Ending::Return : Ending::Error;
                out.status = stop.status;
                out.message = stop.message;
                out.instruction = POINTER;
            }
            running = false;
        } catch (const std::bad_alloc&) {
            writeLine("Memory allocation failed!");
            out.ending = Ending::Error;
            out.status = 1;
            out.message = "Memory allocation failed!";
            out.instruction = POINTER;
            running = false;
        }
    }
    flushOutput();
    if (!isLimit(out.ending) && out.output.size() > limits.outputBytes) {
        out.ending = Ending::OutputLimit;
        out.status = 1;
        out.instruction = -1;
    }
    if (out.output.size() > limits.outputBytes) out.output.resize(limits.outputBytes);
    out.steps = STEPS;
    for (uint32_t c : cellsWanted) out.cells.push_back(MEMOIRE[c & 0xffff]);
    setOutputSink({});
    setLineSource(nullptr);
    DRAW = std::rand;
    return out;
}

}  // namespace grade

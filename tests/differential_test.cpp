// The run loop against the machine run one handler at a time, on programs
// made mostly of the idioms that the loop carries out as one record: their
// operands often name the same cell, labels stand inside them, their jumps
// go to keys that no LABEL carries, SETCHUNK and CALL come between their
// parts. Each program runs under many step limits, so that a limit falls
// inside such a record too. Native code that counts its steps runs the same
// programs under the same limits where it can be had, and every run goes
// on slice by slice from where a limit stopped it to the same end as one
// uninterrupted run. Built with the counting machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <memory>

#include "jit/jit.hpp"
#include "vm/machine.hpp"
#include "vm/stack.hpp"

namespace {

struct Outcome {
    bool stopped = false;
    StopKind reason = StopKind::Return;
    int status = 0;
    int32_t pointer = 0;  // compared only when the run stopped
    uint64_t steps = 0;
    std::string output;
    std::vector<uint8_t> memory;
    uint8_t chunk = 0;
    std::vector<int32_t> stack;
    std::vector<int32_t> calls;
};

std::vector<int32_t> contents(const Stack& stack) {
    std::vector<int32_t> values;
    for (std::size_t i = 0; i < stackDepth(stack); ++i) values.push_back(stackAt(stack, i));
    return values;
}

void emptyStack(Stack& stack) {
    while (!isEmpty(stack)) pop(stack);
}

// The machine as it is defined: the handler for the instruction at POINTER,
// then one step on.
Stop stepThrough(Machine& m) {
    for (;;) {
        const Instruction in = m.CODE[static_cast<uint32_t>(m.POINTER)];
        try {
            INSTRUCTIONS[in.opcode](m, in.arg1, in.arg2);
        } catch (Stop& stop) {
            stop.instruction = m.POINTER;
            return std::move(stop);
        }
        if (++m.STEPS == m.STEP_LIMIT) return Stop{StopKind::StepLimit, 0, {}, m.POINTER};
        if (static_cast<uint32_t>(++m.POINTER) >= m.LENCODE) return Stop{StopKind::End};
    }
}

template <typename Runner>
Outcome runOnce(Machine& m, Runner runner, uint64_t limit) {
    m.MEMOIRE.fill(0);
    m.setChunk(0);
    emptyStack(m.STACK);
    emptyStack(m.CALLS);
    m.POINTER = 0;
    m.STEPS = 0;
    m.STEP_LIMIT = limit;
    Outcome out;
    std::string output;
    m.console.setSink([&](std::string_view bytes) { output += bytes; });
    const Stop stop = runner(m);
    if (stop.kind != StopKind::End) {
        out.stopped = true;
        out.reason = stop.kind;
        out.status = stop.status;
        out.pointer = m.POINTER;
        EXPECT_EQ(stop.instruction, m.POINTER);
    }
    m.console.setSink({});
    out.output = output;
    out.steps = m.STEPS;
    out.memory.assign(m.MEMOIRE.begin(), m.MEMOIRE.end());
    out.chunk = m.CHUNK;
    EXPECT_EQ(m.CELLS, m.MEMOIRE.data() + m.CHUNK * CHUNK_SIZE);
    out.stack = contents(m.STACK);
    out.calls = contents(m.CALLS);
    m.STEP_LIMIT = UINT64_MAX;
    return out;
}

Stop runLoop(Machine& m) { return m.run(); }

// Writes programs of a few idioms and the instructions around them. Cells
// and keys come from small sets, so operands often coincide and some keys
// have no LABEL.
class Generator {
public:
    explicit Generator(unsigned seed) : random_(seed) {}

    std::vector<Instruction> program() {
        std::vector<Instruction> code;
        const int pieces = pick(3, 14);
        for (int i = 0; i < pieces; ++i) piece(code);
        return code;
    }

private:
    std::mt19937 random_;

    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    bool chance(int percent) { return pick(1, 100) <= percent; }
    uint8_t cellOperand() { return static_cast<uint8_t>(pick(0, 4)); }
    uint8_t key() { return static_cast<uint8_t>(pick(0, 4)); }  // LABELs carry keys 0 to 3 at most
    uint8_t value() { return static_cast<uint8_t>(chance(50) ? 0 : chance(50) ? pick(1, 3) : pick(0, 255)); }

    static Instruction make(Opcode op, uint8_t arg1, uint8_t arg2) { return {op, arg1, arg2}; }

    // One part of an idiom, on operands that favour the shapes programs use.
    Instruction part(Opcode op, uint8_t t, uint8_t x) {
        switch (op) {
            case OP_SET: return make(op, t, value());
            case OP_INCR:
            case OP_DECR: return make(op, x, chance(70) ? 1 : value());
            case OP_EQ: return make(op, chance(80) ? t : cellOperand(), chance(30) ? t : cellOperand());
            case OP_ADD: return make(op, chance(80) ? t : cellOperand(), chance(50) ? x : cellOperand());
            case OP_NOT: return make(op, chance(80) ? t : cellOperand(), value());
            case OP_JUMP: return make(op, chance(80) ? t : cellOperand(), key());
            case OP_PRINT: return make(op, chance(80) ? t : cellOperand(), value());
            default: return make(op, cellOperand(), cellOperand());
        }
    }

    void idiom(std::vector<Instruction>& code) {
        static const std::vector<std::vector<Opcode>> IDIOMS = {
            {OP_DECR, OP_SET, OP_ADD, OP_EQ, OP_JUMP}, {OP_DECR, OP_SET, OP_ADD, OP_NOT, OP_JUMP},
            {OP_INCR, OP_SET, OP_EQ, OP_JUMP}, {OP_SET, OP_ADD, OP_EQ, OP_JUMP}, {OP_SET, OP_ADD, OP_NOT, OP_JUMP},
            {OP_SET, OP_EQ, OP_JUMP},          {OP_EQ, OP_JUMP},                 {OP_SET, OP_PRINT},
        };
        const std::vector<Opcode>& parts = IDIOMS[static_cast<std::size_t>(pick(0, IDIOMS.size() - 1))];
        const uint8_t t = cellOperand();
        const uint8_t x = chance(40) ? t : cellOperand();
        const std::size_t length = chance(85) ? parts.size() : static_cast<std::size_t>(pick(1, parts.size()));
        for (std::size_t i = 0; i < length; ++i) {
            if (i > 0 && chance(8)) code.push_back(make(OP_LABEL, key(), 0));
            if (i > 0 && chance(5)) code.push_back(make(OP_SETCHUNK, cellOperand(), 0));
            if (i > 0 && chance(5)) code.push_back(make(OP_CALL, key(), 0));
            code.push_back(part(parts[i], t, x));
        }
    }

    // A loop that counts a cell and tests it through a copy, the way programs
    // for this machine do: t is often set again both at the top and after
    // the loop, so that the copy need not be written at all.
    void loop(std::vector<Instruction>& code) {
        static const Opcode COMPARISONS[] = {OP_GT, OP_LT, OP_GTE, OP_LTE, OP_EQ, OP_NOTEQ};
        const uint8_t k = key();
        const uint8_t t = cellOperand();
        const uint8_t x = cellOperand();
        code.push_back(make(OP_LABEL, k, 0));
        if (chance(20)) code.push_back(make(OP_PRINTNUM, t, 0));
        if (chance(70)) code.push_back(make(OP_SET, t, value()));
        if (chance(50)) piece(code);
        code.push_back(make(chance(70) ? OP_DECR : OP_INCR, x, 1));
        code.push_back(make(OP_SET, t, 0));
        code.push_back(make(OP_ADD, t, x));
        code.push_back(make(COMPARISONS[pick(0, 5)], t, cellOperand()));
        code.push_back(make(OP_JUMP, t, chance(90) ? k : key()));
        if (chance(70)) code.push_back(make(OP_SET, t, value()));
    }

    void piece(std::vector<Instruction>& code) {
        switch (pick(0, 13)) {
            case 13: loop(code); break;
            case 0: code.push_back(make(OP_LABEL, key(), 0)); break;
            case 1: code.push_back(make(OP_GOTO, key(), 0)); break;
            case 2: code.push_back(make(OP_CALL, key(), 0)); break;
            case 3: code.push_back(make(OP_RETURN, 0, 0)); break;
            case 4: code.push_back(make(chance(50) ? OP_PUSH : OP_POP, cellOperand(), 0)); break;
            case 5: code.push_back(make(OP_SETCHUNK, cellOperand(), 0)); break;
            case 6: code.push_back(make(chance(50) ? OP_DIV : OP_MOD, cellOperand(), cellOperand())); break;
            case 7: code.push_back(make(chance(50) ? OP_PRINTNUM : OP_DECR, cellOperand(), value())); break;
            default: idiom(code); break;
        }
    }
};

void expectAlike(const Outcome& loop, const Outcome& reference, const std::string& what) {
    EXPECT_EQ(loop.stopped, reference.stopped) << what;
    EXPECT_EQ(loop.reason, reference.reason) << what;
    EXPECT_EQ(loop.status, reference.status) << what;
    if (reference.stopped) {
        EXPECT_EQ(loop.pointer, reference.pointer) << what;
    }
    EXPECT_EQ(loop.steps, reference.steps) << what;
    EXPECT_EQ(loop.output, reference.output) << what;
    EXPECT_TRUE(loop.memory == reference.memory) << what;
    EXPECT_EQ(loop.chunk, reference.chunk) << what;
    EXPECT_EQ(loop.stack, reference.stack) << what;
    EXPECT_EQ(loop.calls, reference.calls) << what;
}

std::string listing(const std::vector<Instruction>& code) {
    std::string text;
    for (const Instruction& in : code) {
        text += std::string(OPCODES[in.opcode].name) + " " + std::to_string(in.arg1) + " " + std::to_string(in.arg2) + "\n";
    }
    return text;
}

TEST(RunLoop, AgreesWithOneHandlerAtATimeOnIdioms) {
    Generator generator(2112);
    const auto machine = std::make_unique<Machine>();
    Machine& m = *machine;
    for (int n = 0; n < 400; ++n) {
        m.load(generator.program());
        std::srand(1);
        const std::unique_ptr<NativeEngine> counting = nativeEngineFor(m, NativeMode::CountSteps, 0, EAGER_TIERS);
        // Every limit from 1 to 40 steps, then longer runs up to 3,000.
        for (uint64_t limit = 1; limit <= 3000; limit = limit < 40 ? limit + 1 : limit * 3) {
            const Outcome loop = runOnce(m, runLoop, limit);
            const Outcome reference = runOnce(m, stepThrough, limit);
            const std::string what =
                "program " + std::to_string(n) + ", limit " + std::to_string(limit) + ":\n" + listing(m.CODE);
            expectAlike(loop, reference, what);
            if (counting) {
                m.native = counting.get();
                const Outcome native = runOnce(m, runLoop, limit);
                m.native = nullptr;
                expectAlike(native, reference, "native code, " + what);
            }
            if (::testing::Test::HasFailure()) return;
            if (!reference.stopped || reference.reason != StopKind::StepLimit) {
                // It ran to its end: so must the code b21 runs, which counts
                // no steps and makes the most of the idioms. Its budget of
                // jump targets and return points entered cannot run out
                // before the steps do.
                if (const auto bounded = nativeEngineFor(m, NativeMode::Bounded, limit, EAGER_TIERS)) {
                    m.native = bounded.get();
                    Outcome fast = runOnce(m, runLoop, UINT64_MAX);
                    m.native = nullptr;
                    fast.steps = reference.steps;
                    expectAlike(fast, reference, "fast native code, " + what);
                }
                break;
            }
        }
    }
}

// A run cut into slices, as the grader runs a test: the step limit raised
// by `slice()` steps at a time, each slice going on after the instruction
// where the last one stopped (POINTER + 1), until the run ends or has taken
// `total` steps.
template <typename Slice>
Stop runInSlices(Machine& m, uint64_t total, Slice slice) {
    uint32_t from = 0;
    for (;;) {
        m.STEP_LIMIT = std::min(total, m.STEPS + slice());
        const Stop stop = m.run(from);
        if (stop.kind != StopKind::StepLimit || m.STEPS >= total) return stop;
        from = static_cast<uint32_t>(m.POINTER + 1);
    }
}

// Slices of many sizes, short ones most often: a slice of one step stops
// after every instruction, jumps and returns among them, in native code and
// in the interpreter alike.
TEST(RunLoop, SlicesOfARunAddUpToTheWholeRun) {
    Generator generator(1221);
    std::mt19937 random(7);
    const auto machine = std::make_unique<Machine>();
    Machine& m = *machine;
    // When code is compiled: at once; at once, in regions of a few
    // instructions (so that runs leave them where they were cut short);
    // after a few arrivals, so that slices start in the interpreter too.
    const NativeTiers TIERS[] = {EAGER_TIERS, {0, 3, MOST_CODE}, {3, 512, MOST_CODE}};
    const uint64_t SIZES[] = {1, 1, 2, 3, 5, 7, 16, 40, 250, 1000};
    for (int n = 0; n < 400; ++n) {
        m.load(generator.program());
        const uint64_t total = n % 2 == 0 ? 3000 : std::uniform_int_distribution<uint64_t>(1, 200)(random);
        const Outcome whole = runOnce(m, stepThrough, total);
        const std::string what = "program " + std::to_string(n) + ", " + std::to_string(total) + " steps:\n" + listing(m.CODE);
        auto slice = [&] { return SIZES[std::uniform_int_distribution<std::size_t>(0, std::size(SIZES) - 1)(random)]; };
        auto sliced = [&](Machine& machine) { return runInSlices(machine, total, slice); };
        expectAlike(runOnce(m, sliced, total), whole, "interpreted, " + what);
        const NativeTiers tiers = TIERS[n % std::size(TIERS)];
        if (const auto counting = nativeEngineFor(m, NativeMode::CountSteps, 0, tiers)) {
            m.native = counting.get();
            const Outcome native = runOnce(m, sliced, total);
            m.native = nullptr;
            expectAlike(native, whole, "native code, regions of " + std::to_string(tiers.regionLength) + ", " + what);
        }
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace

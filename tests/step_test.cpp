// The stepping engine, driven directly on the machine's state.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <array>
#include <string>
#include <vector>

#include "asm/assembler.hpp"
#include "vm/console.hpp"
#include "vm/loader.hpp"
#include "vm/machine.hpp"
#include "vm/stack.hpp"
#include "step/step.hpp"

namespace {

struct State {
    std::array<uint8_t, MEMORY_SIZE> memory;
    uint8_t chunk;
    int32_t pointer;
    std::vector<int32_t> stack;
    std::vector<int32_t> calls;
    bool operator==(const State&) const = default;
};

std::vector<int32_t> entries(const Stack& stack) {
    std::vector<int32_t> values;
    for (std::size_t i = 0; i < stackDepth(stack); ++i) values.push_back(stackAt(stack, i));
    return values;
}

State now(const Machine& m) { return {m.MEMOIRE, m.CHUNK, m.POINTER, entries(m.STACK), entries(m.CALLS)}; }

// Loads a listing as the program to run, and catches its output.
class StepTest : public ::testing::Test {
protected:
    void load(std::string_view listing) {
        const Assembled a = assemble(listing);
        ASSERT_TRUE(a.errors.empty()) << a.errors.front().message;
        m.load(loadProg(a.bits));
    }
    void SetUp() override {
        m.console.setSink([this](std::string_view bytes) { output += bytes; });
    }
    void TearDown() override { m.console.flush(); }
    std::unique_ptr<Machine> machine_ = std::make_unique<Machine>();
    Machine& m = *machine_;
    std::string output;
};

// Touches everything an instruction can change: cells (one, a run across a
// chunk's end, indirect), the chunk, both stacks, a failed pop, input and a draw.
constexpr std::string_view BUSY = R"(
.cell a 1
.cell b 2
.cell one 3
SET a, 5
SET b, 9
SET one, 1
PUSH a
PUSH b
CALL @sub
POP a
POP b
POP a          ; empty: a message and 255
INPUT 250, 10  ; runs on into chunk 1
INPUTNUM 7
RAND a, b
SET 40, 2
SET 41, 60
COP 40, 41
SETCHUNK one
SET 0, 77
PRINTNUM 0
RETURN
LABEL @sub
  INCR a, 3
  RETURN
)";

TEST_F(StepTest, SteppingBackRestoresEveryStateExactlyAndGoingForwardRepeatsTheRun) {
    load(BUSY);
    QueuedLines lines;
    lines.supply("abcdefghij");
    lines.supply("300");
    Stepper engine(m);
    engine.start(7, &lines);

    std::vector<State> states{now(m)};
    std::vector<std::string> draws;
    Stop stop;
    while ((stop = engine.step()) == StopKind::None) states.push_back(now(m));
    states.push_back(now(m));
    ASSERT_EQ(stop, StopKind::Return);
    EXPECT_EQ(engine.steps(), states.size() - 1);
    const std::array<uint8_t, MEMORY_SIZE> end = m.MEMOIRE;
    EXPECT_EQ(end[250], 'a');
    EXPECT_EQ(end[256 + 3], 'j');  // the run went on into chunk 1
    EXPECT_EQ(end[7], 44);
    EXPECT_EQ(end[256 + 0], 77);
    EXPECT_EQ(m.CHUNK, 1);

    for (std::size_t i = states.size() - 1; i-- > 0;) {
        ASSERT_TRUE(engine.stepBack());
        ASSERT_EQ(now(m), states[i]) << "after taking back step " << i + 1;
    }
    EXPECT_FALSE(engine.stepBack());
    EXPECT_EQ(engine.steps(), 0u);

    // The queue is empty now: the lines come from the log, and so does the draw.
    for (std::size_t i = 1; i < states.size(); ++i) {
        const Stop again = engine.step();
        ASSERT_EQ(now(m), states[i]) << "after running step " << i << " again";
        ASSERT_EQ(again, i + 1 == states.size() ? StopKind::Return : StopKind::None);
    }
    EXPECT_EQ(m.MEMOIRE, end);
}

TEST_F(StepTest, AnEditFromOutsideIsTakenBackWithTheInstructionBeforeIt) {
    load("SET 0, 1\nSET 1, 2\nSET 2, 3\nSET 3, 4\n");
    Stepper engine(m);
    engine.start(0);
    engine.step();
    engine.step();
    const State beforeSecond = [&] {
        engine.stepBack();
        const State s = now(m);
        engine.step();
        return s;
    }();
    const State afterSecond = now(m);
    engine.edit(0, 99);  // cell 0 was set by the first instruction
    engine.edit(5, 7);   // cell 5 by none
    engine.step();
    engine.step();
    EXPECT_EQ(m.MEMOIRE[0], 99);
    EXPECT_EQ(engine.historySize(), 4u) << "instructions, the edits apart";
    ASSERT_TRUE(engine.stepBack());
    ASSERT_TRUE(engine.stepBack());
    // Back to just after the edits: they stand.
    EXPECT_EQ(m.MEMOIRE[0], 99);
    EXPECT_EQ(m.MEMOIRE[5], 7);
    EXPECT_EQ(engine.steps(), 2u);
    // Back over the second instruction: the edits go with it, and the state
    // is the one the run had.
    ASSERT_TRUE(engine.stepBack());
    EXPECT_EQ(now(m), beforeSecond);
    EXPECT_NE(now(m), afterSecond);
    EXPECT_EQ(engine.steps(), 1u);
    ASSERT_TRUE(engine.stepBack());
    EXPECT_FALSE(engine.stepBack());
    EXPECT_EQ(m.MEMOIRE[0], 0);
    // An edit before any instruction is kept: there is nothing to take back.
    engine.edit(9, 1);
    EXPECT_FALSE(engine.stepBack());
    EXPECT_EQ(m.MEMOIRE[9], 1);
}

TEST_F(StepTest, RestartReplaysLinesAndDraws) {
    load("INPUTNUM 0\nRAND 1, 2\nINPUT 10, 5\n");
    QueuedLines lines;
    lines.supply("12");
    lines.supply("hello");
    Stepper engine(m);
    engine.start(1, &lines);
    m.MEMOIRE[2] = 255;  // cell 2 is the upper bound of the draw
    while (engine.step() == StopKind::None) {}
    const auto first = m.MEMOIRE;
    engine.restart();
    EXPECT_EQ(m.MEMOIRE[0], 0);
    m.MEMOIRE[2] = 255;
    while (engine.step() == StopKind::None) {}
    EXPECT_EQ(m.MEMOIRE, first);
}

TEST_F(StepTest, LinesAndDrawsAreHeldOnlyWhileTheHistoryCanReachThem) {
    // Reads a line and draws, for ever.
    load("LABEL 1\nINPUT 0, 5\nRAND 1, 2\nGOTO 1\n");
    for (const std::size_t limit : {0, 1, 7}) {
        QueuedLines lines;
        for (int i = 0; i < 100; ++i) lines.supply("line " + std::to_string(i));
        lines.end();
        Stepper engine(m, limit);
        engine.start(3, &lines);
        m.MEMOIRE[2] = 255;
        for (int i = 0; i < 60; ++i) engine.step();  // 20 passes of the loop
        EXPECT_LE(engine.linesHeld(), limit) << "history " << limit;
        EXPECT_LE(engine.drawsHeld(), limit) << "history " << limit;
        // What is held is what the history takes back and runs again.
        std::vector<std::optional<std::string>> taken;
        while (engine.stepBack()) taken.push_back(engine.changes().lineRead);
        for (std::size_t i = taken.size(); i-- > 0;) {
            engine.step();
            EXPECT_EQ(engine.changes().lineRead, taken[i]) << "history " << limit;
        }
        // The start is out of reach: a new run reads on from the source.
        engine.restart();
        m.MEMOIRE[2] = 255;
        while (!engine.changes().lineRead) engine.step();
        EXPECT_EQ(*engine.changes().lineRead, "line 20") << "history " << limit;
    }
}

TEST_F(StepTest, AnInstructionThatReadsWaitsForALineBeforeRunning) {
    load("SET 5, 1\nINPUT 0, 3\nINPUTNUM 9\nPRINT 0\n");
    QueuedLines lines;
    Stepper engine(m);
    engine.start(0, &lines);
    EXPECT_EQ(engine.step(), StopKind::None);
    const State before = now(m);
    EXPECT_EQ(engine.step(), StopKind::InputNeeded);
    EXPECT_EQ(engine.resume(), StopKind::InputNeeded);
    EXPECT_EQ(now(m), before);
    EXPECT_EQ(engine.steps(), 1u);

    lines.supply("hello");
    EXPECT_EQ(engine.resume(), StopKind::InputNeeded);  // INPUT ran, INPUTNUM waits
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&m.MEMOIRE[0]), 3), "hel");
    EXPECT_EQ(m.MEMOIRE[3], 0);
    EXPECT_EQ(engine.changes().lineRead, "hello");

    lines.end();  // no more lines: reads give empty ones
    EXPECT_EQ(engine.resume(), StopKind::End);
    EXPECT_EQ(m.MEMOIRE[9], 0);
    m.console.flush();
    EXPECT_EQ(output, "h");
}

struct Observed {
    const char* listing;  // runs one instruction per line but its LABELs (jumped over); the last is observed
    std::vector<CellChange> cells;
    std::optional<int32_t> pushed, popped, called, returned;
    std::string output;
    uint8_t chunkAfter;
};

TEST_F(StepTest, ChangesOfEachKindAreObserved) {
    const std::vector<Observed> cases = {
        {"SET 5, 7", {{5, 0, 7}}, {}, {}, {}, {}, "", 0},
        {"SET 5, 7\nDECR 5, 9", {{5, 7, 254}}, {}, {}, {}, {}, "", 0},
        {"SET 5, 7\nSET 5, 7", {}, {}, {}, {}, {}, "", 0},
        {"SET 5, 200\nPUSH 5", {}, 200, {}, {}, {}, "", 0},
        {"SET 5, 200\nPUSH 5\nPOP 6", {{6, 0, 200}}, {}, 200, {}, {}, "", 0},
        {"POP 6", {{6, 0, 255}}, {}, {}, {}, {}, "Stack is empty!\n", 0},
        {"SET 1, 42\nPRINTNUM 1", {}, {}, {}, {}, {}, "42", 0},
        {"SET 1, 3\nSETCHUNK 1", {}, {}, {}, {}, {}, "", 3},
        {"SET 0, 0\nCALL 1\nLABEL 1", {}, {}, {}, 1, {}, "", 0},           // CALL, then RETURN:
        {"CALL 1\nLABEL 1\nRETURN", {}, {}, {}, {}, 0, "", 0},             // two steps
        {"SET 0, 1\nSET 1, 2\nSET 2, 9\nCOP 0, 1", {{2, 9, 2}}, {}, {}, {}, {}, "", 0},
    };
    for (const Observed& want : cases) {
        SCOPED_TRACE(want.listing);
        load(want.listing);
        Stepper engine(m);
        engine.start(0);
        const std::string_view text = want.listing;
        std::size_t labels = 0;
        for (std::size_t at = text.find("LABEL"); at != std::string_view::npos; at = text.find("LABEL", at + 1)) ++labels;
        engine.setStepLimit(std::count(text.begin(), text.end(), '\n') + 1 - labels);
        Changes last;
        engine.observe([&](const Changes& c) { last = c; });
        engine.resume();
        m.console.flush();
        ASSERT_EQ(last.cells.size(), want.cells.size());
        for (std::size_t i = 0; i < want.cells.size(); ++i) {
            EXPECT_EQ(last.cells[i].index, want.cells[i].index);
            EXPECT_EQ(last.cells[i].before, want.cells[i].before);
            EXPECT_EQ(last.cells[i].after, want.cells[i].after);
        }
        EXPECT_EQ(last.pushed, want.pushed);
        EXPECT_EQ(last.popped, want.popped);
        EXPECT_EQ(last.called, want.called);
        EXPECT_EQ(last.returned, want.returned);
        EXPECT_EQ(last.output, want.output);
        EXPECT_EQ(last.chunkAfter, want.chunkAfter);
        output.clear();
    }
}

TEST_F(StepTest, EachWayOfStoppingIsReported) {
    load("SET 0, 1\nDIV 0, 1\nSET 0, 2\n");
    Stepper engine(m);
    engine.start(0);
    EXPECT_EQ(engine.resume(), StopKind::Error);
    EXPECT_EQ(engine.message(), "Division by zero at instruction 1");
    EXPECT_EQ(engine.status(), 1);
    EXPECT_EQ(m.POINTER, 1);
    EXPECT_EQ(engine.step(), StopKind::Error) << "an ended run stays ended";
    EXPECT_EQ(engine.steps(), 2u);
    ASSERT_TRUE(engine.stepBack());
    EXPECT_EQ(engine.finished(), StopKind::None);

    load("SET 0, 1\nRETURN\nSET 0, 2\n");
    engine.start(0);
    EXPECT_EQ(engine.resume(), StopKind::Return);
    EXPECT_EQ(engine.status(), 0);
    EXPECT_EQ(m.MEMOIRE[0], 1);

    load("LABEL 1\nINCR 0, 1\nGOTO 1\n");
    engine.start(0);
    engine.setStepLimit(10);
    EXPECT_EQ(engine.resume(), StopKind::StepLimit);
    EXPECT_EQ(engine.steps(), 10u);
    EXPECT_EQ(engine.step(), StopKind::StepLimit);
    EXPECT_EQ(engine.steps(), 10u);
    engine.setStepLimit(UINT64_MAX);

    // A breakpoint stops before its instruction, on every pass; resuming
    // from it runs it first.
    engine.start(0);
    engine.setBreakpoint(1, true);
    EXPECT_EQ(engine.resume(), StopKind::Breakpoint);
    EXPECT_EQ(m.POINTER, 1);
    EXPECT_EQ(m.MEMOIRE[0], 0);
    EXPECT_EQ(engine.resume(), StopKind::Breakpoint);
    EXPECT_EQ(m.MEMOIRE[0], 1);
    engine.setBreakpoint(1, false);

    // A watch stops right after the instruction that changed the cell.
    load("SET 3, 1\nSET 4, 4\nSET 4, 4\nINCR 4, 1\nSET 0, 0\n");
    engine.start(0);
    engine.setWatch(4, true);
    EXPECT_EQ(engine.resume(), StopKind::Watch);
    EXPECT_EQ(engine.changes().index, 1u);
    EXPECT_EQ(engine.resume(), StopKind::Watch);
    EXPECT_EQ(engine.changes().index, 3u);
    EXPECT_EQ(engine.resume(), StopKind::End);
    EXPECT_EQ(m.POINTER, 5);
    engine.setWatch(4, false);
}

TEST_F(StepTest, HistoryKeepsOnlyTheLastSteps) {
    load("SET 0, 1\nSET 0, 2\nSET 0, 3\nSET 0, 4\nSET 0, 5\n");
    Stepper engine(m, 2);
    engine.start(0);
    EXPECT_EQ(engine.resume(), StopKind::End);
    EXPECT_EQ(engine.historySize(), 2u);
    EXPECT_TRUE(engine.stepBack());
    EXPECT_TRUE(engine.stepBack());
    EXPECT_FALSE(engine.stepBack());
    EXPECT_EQ(m.MEMOIRE[0], 3);
    EXPECT_EQ(m.POINTER, 3);
}

}  // namespace

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vm/console.hpp"
#include "vm/machine.hpp"
#include "vm/stack.hpp"

namespace {

TEST(Stack, LastInFirstOut) {
    Stack s;
    initialize(s);
    EXPECT_EQ(isEmpty(s), 1);
    push(s, 1);
    push(s, -7);
    push(s, 200);
    EXPECT_EQ(isEmpty(s), 0);
    EXPECT_EQ(pop(s), 200);
    EXPECT_EQ(pop(s), -7);
    EXPECT_EQ(pop(s), 1);
    EXPECT_EQ(isEmpty(s), 1);
}

TEST(Stack, EmptyPopSaysSoAndGivesMinusOneThenRecovers) {
    Console console;
    std::string out;
    console.setSink([&](std::string_view bytes) { out += bytes; });
    Stack s;
    s.console = &console;
    initialize(s);
    EXPECT_EQ(pop(s), -1);
    EXPECT_EQ(pop(s), -1);
    console.flush();
    EXPECT_EQ(out, "Stack is empty!\nStack is empty!\n");
    EXPECT_EQ(isEmpty(s), 1);
    push(s, 5);
    EXPECT_EQ(pop(s), 5);
}

TEST(Stack, StacksAreIndependent) {
    Stack a, b;
    initialize(a);
    initialize(b);
    push(a, 1);
    push(b, 2);
    push(a, 3);
    EXPECT_EQ(pop(b), 2);
    EXPECT_EQ(isEmpty(b), 1);
    EXPECT_EQ(pop(a), 3);
    EXPECT_EQ(pop(a), 1);
}

TEST(Stack, MillionsDeepThenUnwound) {
    Stack s;
    initialize(s);
    constexpr int depth = 3'000'000;
    for (int i = 0; i < depth; ++i) push(s, i);
    for (int i = depth - 1; i >= 0; --i) ASSERT_EQ(pop(s), i);
    EXPECT_EQ(isEmpty(s), 1);
}

// Entries start one byte wide; the first value outside 0..255 widens them
// all, wherever they stand in a grown array, and keeps their order.
TEST(Stack, WideningKeepsEveryEntry) {
    for (const int narrow : {0, 1, 100'000}) {
        Stack s;
        initialize(s);
        for (int i = 0; i < narrow; ++i) push(s, i % 256);
        push(s, -7);
        push(s, 70'000);
        ASSERT_EQ(stackDepth(s), static_cast<std::size_t>(narrow) + 2);
        EXPECT_EQ(stackAt(s, 0), 70'000);
        EXPECT_EQ(stackAt(s, 1), -7);
        if (narrow > 0) {
            EXPECT_EQ(stackAt(s, 2), (narrow - 1) % 256);
        }
        EXPECT_EQ(pop(s), 70'000);
        EXPECT_EQ(pop(s), -7);
        for (int i = narrow - 1; i >= 0; --i) ASSERT_EQ(pop(s), i % 256) << narrow;
        EXPECT_EQ(isEmpty(s), 1);
    }
}

TEST(StackInstructions, PushAndPopNameCellsOfTheCurrentChunk) {
    const auto machine = std::make_unique<Machine>();
    Machine& m = *machine;
    std::string out;
    m.console.setSink([&](std::string_view bytes) { out += bytes; });
    m.MEMOIRE[3] = 200;
    m.MEMOIRE[9] = 2;
    PUSH(m, 3, 99);
    SETCHUNK(m, 9, 0);
    POP(m, 3, 0);
    EXPECT_EQ(m.MEMOIRE[2 * 256 + 3], 200);
    EXPECT_EQ(isEmpty(m.STACK), 1);
    POP(m, 4, 0);  // empty: the cell still takes the low 8 bits of -1
    m.console.flush();
    EXPECT_EQ(out, "Stack is empty!\n");
    EXPECT_EQ(m.MEMOIRE[2 * 256 + 4], 255);
}

// A stack that would grow past its limit stops the run (MemoryLimit) and
// keeps every entry it had; without a limit the same pushes go through.
TEST(StackInstructions, ALimitOnMemoryStopsTheRunThere) {
    // PUSH 0, GOTO back: an endless push.
    const std::vector<Instruction> endless = {{OP_LABEL, 1, 0}, {OP_PUSH, 0, 0}, {OP_GOTO, 1, 0}};
    const auto machine = std::make_unique<Machine>();
    Machine& m = *machine;
    m.load(endless);
    m.STACK.mostBytes = std::size_t{1} << 20;
    const Stop stop = m.run();
    EXPECT_EQ(stop.kind, StopKind::MemoryLimit);
    EXPECT_EQ(stop.instruction, 1);
    EXPECT_EQ(stackDepth(m.STACK), std::size_t{1} << 20);
}

}  // namespace

// The stacks of the machine: the data stack and the call stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

class Console;

// A stack of 32-bit values held in one array, bottom entry first, that grows
// in place as it fills. Its entries take `width` bytes each: 1 while every
// value pushed lay in 0..255 (the data stack holds cells), 4 otherwise (the
// call stack holds instruction indices, and starts that way).
//
// The limits of the array are also kept for each width, the other width's
// set to what no address passes, so that a push or a pop makes one test.
struct Stack {
    unsigned char* top = nullptr;     // past the top entry
    unsigned char* bottom = nullptr;  // the first entry
    unsigned char* end = nullptr;     // past the array
    uint8_t width = 1;
    std::uintptr_t byteEnd = 0;                 // end while entries are bytes, else 0
    std::uintptr_t wordEnd = 0;                 // end while entries are 4 bytes, else 0
    std::uintptr_t byteFloor = UINTPTR_MAX;     // bottom while entries are bytes, else the most
    std::uintptr_t wordFloor = UINTPTR_MAX;     // bottom while entries are 4 bytes, else the most
    Console* console = nullptr;                 // where "Stack is empty!" is written
    std::size_t mostBytes = SIZE_MAX;           // the array never grows past this (a memory limit)

    Stack() = default;
    explicit Stack(uint8_t entryWidth) : width(entryWidth) {}
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;
    ~Stack();
};


// Makes the stack empty; keeps its array for the entries to come.
void initialize(Stack& stack);
inline int isEmpty(const Stack& stack) { return stack.top == stack.bottom; }

// Pushing onto a full array, or a value that its entries are too narrow for.
// When the array cannot grow: "Memory allocation failed!" and the run ends,
// status 1; past mostBytes, the run ends with a MemoryLimit stop.
// Makes the stack empty and gives its array back, so that the memory a deep
// run took is free again.
void release(Stack& stack);

[[gnu::cold, gnu::noinline]] void pushGrowing(Stack& stack, int32_t value);
// Popping an empty stack: "Stack is empty!" and -1.
[[gnu::cold, gnu::noinline]] int32_t popEmpty(const Stack& stack);

[[gnu::always_inline]] inline void push(Stack& stack, int32_t value) {
    const std::uintptr_t top = reinterpret_cast<std::uintptr_t>(stack.top);
    if (static_cast<uint32_t>(value) <= 255 && top < stack.byteEnd) {
        *stack.top++ = static_cast<unsigned char>(value);
    } else if (top + 4 <= stack.wordEnd) {
        std::memcpy(stack.top, &value, 4);
        stack.top += 4;
    } else {
        pushGrowing(stack, value);
    }
}

[[gnu::always_inline]] inline int32_t pop(Stack& stack) {
    const std::uintptr_t top = reinterpret_cast<std::uintptr_t>(stack.top);
    if (top > stack.byteFloor) return *--stack.top;
    if (top > stack.wordFloor) {
        stack.top -= 4;
        int32_t value;
        std::memcpy(&value, stack.top, 4);
        return value;
    }
    return popEmpty(stack);
}

// The same as push and pop, quicker on a stack whose entries have the width
// that suits the values: bytes for cells (the data stack), 4 bytes for the
// indices of instructions (the call stack).
[[gnu::always_inline]] inline void pushCell(Stack& stack, uint8_t value) {
    if (reinterpret_cast<std::uintptr_t>(stack.top) < stack.byteEnd) {
        *stack.top++ = value;
    } else {
        pushGrowing(stack, value);
    }
}

[[gnu::always_inline]] inline int32_t popCell(Stack& stack) {
    if (reinterpret_cast<std::uintptr_t>(stack.top) > stack.byteFloor) return *--stack.top;
    return pop(stack);
}

[[gnu::always_inline]] inline void pushIndex(Stack& stack, int32_t value) {
    if (reinterpret_cast<std::uintptr_t>(stack.top) + 4 <= stack.wordEnd) {
        std::memcpy(stack.top, &value, 4);
        stack.top += 4;
    } else {
        pushGrowing(stack, value);
    }
}

[[gnu::always_inline]] inline int32_t popIndex(Stack& stack) {
    if (reinterpret_cast<std::uintptr_t>(stack.top) > stack.wordFloor) {
        stack.top -= 4;
        int32_t value;
        std::memcpy(&value, stack.top, 4);
        return value;
    }
    return pop(stack);
}

// For those who look at a stack without changing it (a debugger, tests):
// how many entries it holds, and entry i counted from the top (0 is the top).
std::size_t stackDepth(const Stack& stack);
int32_t stackAt(const Stack& stack, std::size_t fromTop);

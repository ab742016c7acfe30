#include "vm/stack.hpp"

#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "vm/console.hpp"
#include "vm/stop.hpp"

namespace {

constexpr std::size_t FIRST_BYTES = 1 << 16;

// The array made `bytes` long, its contents kept, or nullptr when memory is
// short. Where the system can move pages to a larger range of addresses, the
// array grows without ever being held twice, and only the pages written to
// take memory.
unsigned char* resized(unsigned char* entries, std::size_t oldBytes, std::size_t bytes) {
#if defined(__linux__)
    void* grown = entries == nullptr
                      ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                      : ::mremap(entries, oldBytes, bytes, MREMAP_MAYMOVE);
    return grown == MAP_FAILED ? nullptr : static_cast<unsigned char*>(grown);
#else
    (void)oldBytes;
    return static_cast<unsigned char*>(std::realloc(entries, bytes));
#endif
}

// Sets the limits that push and pop test from the array and the width.
void setLimits(Stack& stack) {
    const auto bottom = reinterpret_cast<std::uintptr_t>(stack.bottom);
    const auto end = reinterpret_cast<std::uintptr_t>(stack.end);
    const bool bytes = stack.width == 1;
    stack.byteEnd = bytes ? end : 0;
    stack.wordEnd = bytes ? 0 : end;
    stack.byteFloor = bytes ? bottom : UINTPTR_MAX;
    stack.wordFloor = bytes ? UINTPTR_MAX : bottom;
}

std::size_t depthOf(const Stack& stack) { return static_cast<std::size_t>(stack.top - stack.bottom) / stack.width; }

// Makes the array hold at least `entries` entries of `width` bytes.
void reserve(Stack& stack, std::size_t width, std::size_t entries) {
    const std::size_t depth = depthOf(stack);
    const std::size_t oldBytes = static_cast<std::size_t>(stack.end - stack.bottom);
    std::size_t bytes = oldBytes == 0 ? FIRST_BYTES : oldBytes;
    while (bytes < entries * width) bytes *= 2;
    if (bytes > stack.mostBytes && entries * width <= stack.mostBytes) bytes = stack.mostBytes;  // up to the limit exactly
    if (bytes != oldBytes) {
        if (bytes > stack.mostBytes) throw Stop{StopKind::MemoryLimit, 1, {}};
        unsigned char* const grown = resized(stack.bottom, oldBytes, bytes);
        if (grown == nullptr) failOn(stack.console, "Memory allocation failed!");
        stack.bottom = grown;
        stack.end = grown + bytes;
        stack.top = grown + depth * stack.width;
    }
}

}  // namespace

Stack::~Stack() { release(*this); }

void release(Stack& stack) {
    if (stack.bottom != nullptr) {
#if defined(__linux__)
        ::munmap(stack.bottom, static_cast<std::size_t>(stack.end - stack.bottom));
#else
        std::free(stack.bottom);
#endif
    }
    stack.top = stack.bottom = stack.end = nullptr;
    setLimits(stack);
}

void initialize(Stack& stack) {
    stack.top = stack.bottom;
    setLimits(stack);
}

void pushGrowing(Stack& stack, int32_t value) {
    const std::size_t depth = depthOf(stack);
    if (stack.width == 1 && static_cast<uint32_t>(value) > 255) {
        // From bytes to 32-bit entries, top first, so that no entry is
        // overwritten before it has moved.
        reserve(stack, 4, depth + 1);
        for (std::size_t i = depth; i-- > 0;) {
            const int32_t entry = stack.bottom[i];
            std::memcpy(stack.bottom + i * 4, &entry, 4);
        }
        stack.width = 4;
        stack.top = stack.bottom + depth * 4;
    } else {
        reserve(stack, stack.width, depth + 1);
    }
    setLimits(stack);
    if (stack.width == 1) {
        *stack.top++ = static_cast<unsigned char>(value);
    } else {
        std::memcpy(stack.top, &value, 4);
        stack.top += 4;
    }
}

int32_t popEmpty(const Stack& stack) {
    if (stack.console != nullptr) stack.console->writeLine("Stack is empty!");
    return -1;
}

std::size_t stackDepth(const Stack& stack) { return depthOf(stack); }

int32_t stackAt(const Stack& stack, std::size_t fromTop) {
    const unsigned char* const entry = stack.top - (fromTop + 1) * stack.width;
    if (stack.width == 1) return *entry;
    int32_t value;
    std::memcpy(&value, entry, 4);
    return value;
}

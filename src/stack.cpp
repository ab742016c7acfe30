#include "stack.hpp"

#include <cstdlib>

#include "console.hpp"
#include "instructions.hpp"
#include "machine.hpp"

Stack STACK = nullptr;
Stack CALLS = nullptr;

namespace {

// Nodes come from blocks of many, and a popped node is kept for the next
// push: a push or a pop is then a few instructions and a node costs its own
// 16 bytes. Blocks are never given back; the nodes go with the process.
constexpr std::size_t NODES_PER_BLOCK = 1 << 16;
StackNode* FREE_NODES = nullptr;
StackNode* FRESH_NODES = nullptr;
std::size_t FRESH_LEFT = 0;

StackNode* newNode() {
    if (FREE_NODES != nullptr) {
        StackNode* node = FREE_NODES;
        FREE_NODES = node->next;
        return node;
    }
    if (FRESH_LEFT == 0) {
        FRESH_NODES = static_cast<StackNode*>(std::malloc(NODES_PER_BLOCK * sizeof(StackNode)));
        if (FRESH_NODES == nullptr) {
            fail("Memory allocation failed!");
        }
        FRESH_LEFT = NODES_PER_BLOCK;
    }
    --FRESH_LEFT;
    return FRESH_NODES++;
}

void releaseNode(StackNode* node) {
    node->next = FREE_NODES;
    FREE_NODES = node;
}

}  // namespace

void initialize(Stack& stack) { stack = nullptr; }

void push(Stack& stack, int32_t value) {
    StackNode* node = newNode();
    *node = {value, stack};
    stack = node;
}

int32_t pop(Stack& stack) {
    if (stack == nullptr) {
        writeLine("Stack is empty!");
        return -1;
    }
    StackNode* top = stack;
    const int32_t value = top->value;
    stack = top->next;
    releaseNode(top);
    return value;
}

int isEmpty(const Stack& stack) { return stack == nullptr; }

std::size_t stackDepth(const Stack& stack) {
    std::size_t depth = 0;
    for (const StackNode* node = stack; node != nullptr; node = node->next) ++depth;
    return depth;
}

int32_t stackAt(const Stack& stack, std::size_t fromTop) {
    const StackNode* node = stack;
    while (fromTop-- > 0) node = node->next;
    return node->value;
}

void PUSH(uint8_t a, uint8_t b) {
    GlobalMachine m;
    effect::PUSH(m, a, b);
}

void POP(uint8_t a, uint8_t b) {
    GlobalMachine m;
    effect::POP(m, a, b);
}

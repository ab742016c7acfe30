// The linked stack behind both the data stack and the call stack.
#pragma once

#include <cstddef>
#include <cstdint>

struct StackNode {
    int32_t value;
    StackNode* next;
};

// A stack is the reference to its top node; none means empty.
using Stack = StackNode*;

extern Stack STACK;  // the data stack of PUSH and POP
extern Stack CALLS;  // the call stack of CALL and RETURN: indices of CALLs

void initialize(Stack& stack);
// When no node can be had: "Memory allocation failed!" and the run ends, status 1.
void push(Stack& stack, int32_t value);
// On an empty stack: "Stack is empty!" and -1.
int32_t pop(Stack& stack);
int isEmpty(const Stack& stack);

// For those who look at a stack without changing it (a debugger, tests):
// how many entries it holds, and entry i counted from the top (0 is the top).
std::size_t stackDepth(const Stack& stack);
int32_t stackAt(const Stack& stack, std::size_t fromTop);

namespace effect {
template <class M> void PUSH(M& m, uint8_t a, uint8_t) { push(STACK, m.cell(a)); }
template <class M> void POP(M& m, uint8_t a, uint8_t) { m.cell(a) = static_cast<uint8_t>(pop(STACK)); }
}  // namespace effect

void PUSH(uint8_t a, uint8_t b);
void POP(uint8_t a, uint8_t b);

/*
 * Holds the global machine's label index and draw source, and defines the cell, jump and call
 * handlers. Each handler builds a GlobalMachine view over the global state and applies the shared
 * effect template. indexLabels() must run after CODE and LENCODE are set, before any jump.
 */
#include "vm/instructions.hpp"

#include <string>

#include "vm/machine.hpp"

void divisionByZero(int32_t at) { fail("Division by zero at instruction " + std::to_string(at)); }

std::array<int32_t, 256> LABELS = [] {
    std::array<int32_t, 256> none;
    none.fill(-1);
    return none;
}();

void indexLabels() {
    LABELS.fill(-1);
    const Instruction* const code = CODE.data();
#pragma GCC unroll 8
    for (uint32_t i = LENCODE; i-- > 0;) {
        if (code[i].opcode == OP_LABEL) LABELS[code[i].arg1] = static_cast<int32_t>(i);
    }
}

int (*DRAW)() = std::rand;

void findLabel(uint8_t k) {
    // A key with no LABEL keeps -1, so POINTER stays on the jumping instruction.
    if (const int32_t at = LABELS[k]; at >= 0) POINTER = at;
}

// Each handler applies its instruction's effect to the global machine.
#define B21_HANDLER(name) \
    void name(uint8_t a, uint8_t b) { GlobalMachine m; effect::name(m, a, b); }
B21_HANDLER(ADD)
B21_HANDLER(SUB)
B21_HANDLER(MUL)
B21_HANDLER(DIV)
B21_HANDLER(MOD)
B21_HANDLER(SET)
B21_HANDLER(COP)
B21_HANDLER(INCR)
B21_HANDLER(DECR)
B21_HANDLER(RAND)
B21_HANDLER(GT)
B21_HANDLER(LT)
B21_HANDLER(GTE)
B21_HANDLER(LTE)
B21_HANDLER(EQ)
B21_HANDLER(NOTEQ)
B21_HANDLER(AND)
B21_HANDLER(OR)
B21_HANDLER(XOR)
B21_HANDLER(NOT)
B21_HANDLER(LABEL)
B21_HANDLER(GOTO)
B21_HANDLER(JUMP)
B21_HANDLER(CALL)
B21_HANDLER(RETURN)
#undef B21_HANDLER

/*
 * Handlers for cell arithmetic, comparisons, jumps and calls, all working on the machine's shared
 * state: cells through cell(), POINTER, CODE and the CALLS stack. Jumps look keys up in LABELS,
 * which indexLabels must fill after CODE is loaded and before a run. Arithmetic wraps modulo 256,
 * and comparison and logic handlers write 0 or 1. Division by zero and a RETURN with nothing
 * pending end the run through fail and halt.
 */
#include "instructions.hpp"

#include <cstdlib>
#include <string>

#include "console.hpp"
#include "machine.hpp"
#include "stack.hpp"

namespace {

[[noreturn]] void divisionByZero() {
    fail("Division by zero at instruction " + std::to_string(POINTER));
}

}  // namespace

// Every key starts at -1, so a jump before any indexing leaves POINTER alone.
std::array<int32_t, 256> LABELS = [] {
    std::array<int32_t, 256> none;
    none.fill(-1);
    return none;
}();

void indexLabels() {
    LABELS.fill(-1);
    // The scan runs backward, so an earlier LABEL overwrites a later one: key 3 at instructions 9
    // and 2 ends as 2. The fill first clears keys left from an earlier program.
    for (uint32_t i = LENCODE; i-- > 0;) {
        if (CODE[i].opcode == OP_LABEL) LABELS[CODE[i].arg1] = static_cast<int32_t>(i);
    }
}

int (*DRAW)() = std::rand;

void findLabel(uint8_t k) {
    if (const int32_t at = LABELS[k]; at >= 0) POINTER = at;
}

// The sum is taken as int, and the cast wraps it: 200 + 100 gives 44.
void ADD(uint8_t a, uint8_t b) { cell(a) = static_cast<uint8_t>(cell(a) + cell(b)); }
void SUB(uint8_t a, uint8_t b) { cell(a) = static_cast<uint8_t>(cell(a) - cell(b)); }
void MUL(uint8_t a, uint8_t b) { cell(a) = static_cast<uint8_t>(cell(a) * cell(b)); }

void DIV(uint8_t a, uint8_t b) {
    if (cell(b) == 0) divisionByZero();
    cell(a) = static_cast<uint8_t>(cell(a) / cell(b));
}

void MOD(uint8_t a, uint8_t b) {
    if (cell(b) == 0) divisionByZero();
    cell(a) = static_cast<uint8_t>(cell(a) % cell(b));
}

void SET(uint8_t a, uint8_t v) { cell(a) = v; }

// Both positions are read before the one write.
void COP(uint8_t a, uint8_t b) {
    // Cells a and b hold positions: with cell 1 = 5 and cell 2 = 9, COP 1 2 copies cell 5 into
    // cell 9. Reading both first matters when the destination is cell a or b.
    const uint8_t source = cell(a);
    const uint8_t destination = cell(b);
    cell(destination) = cell(source);
}

void INCR(uint8_t a, uint8_t v) { cell(a) = static_cast<uint8_t>(cell(a) + v); }
void DECR(uint8_t a, uint8_t v) { cell(a) = static_cast<uint8_t>(cell(a) - v); }

// One draw per RAND. n = y - x + 1 is not reduced: a negative n counts |n|
// values upward from x, wrapping past 255; n = 0 means the whole circle.
void RAND(uint8_t a, uint8_t b) {
    const int r = DRAW();
    const int x = cell(a);
    const int n = cell(b) - x + 1;
    // rand() is never negative, so k keeps the sign of r. With x = 10 and y = 5, n = -4 and k is 0
    // to 3, giving 10 to 13. With y = 9, n = 0 and k is 0 to 255.
    const int k = n == 0 ? r % 256 : r % n;
    cell(a) = static_cast<uint8_t>(x + k);
}

// The bool result stores as 0 or 1.
void GT(uint8_t a, uint8_t b) { cell(a) = cell(a) > cell(b); }
void LT(uint8_t a, uint8_t b) { cell(a) = cell(a) < cell(b); }
void GTE(uint8_t a, uint8_t b) { cell(a) = cell(a) >= cell(b); }
void LTE(uint8_t a, uint8_t b) { cell(a) = cell(a) <= cell(b); }
void EQ(uint8_t a, uint8_t b) { cell(a) = cell(a) == cell(b); }
void NOTEQ(uint8_t a, uint8_t b) { cell(a) = cell(a) != cell(b); }
// AND and OR are logical and give 0 or 1, while XOR is bitwise: 3 XOR 1 gives 2.
void AND(uint8_t a, uint8_t b) { cell(a) = cell(a) != 0 && cell(b) != 0; }
void OR(uint8_t a, uint8_t b) { cell(a) = cell(a) != 0 || cell(b) != 0; }
void XOR(uint8_t a, uint8_t b) { cell(a) = cell(a) ^ cell(b); }
void NOT(uint8_t a, uint8_t) { cell(a) = cell(a) == 0; }

void LABEL(uint8_t, uint8_t) {}
void GOTO(uint8_t k, uint8_t) { findLabel(k); }

void JUMP(uint8_t a, uint8_t k) {
    if (cell(a) == 0) findLabel(k);
}

// The CALL's own index goes on the call stack first, label or no label.
void CALL(uint8_t k, uint8_t) {
    // RETURN puts POINTER back on this CALL, and the run goes on after it.
    push(CALLS, POINTER);
    findLabel(k);
}

void RETURN(uint8_t, uint8_t) {
    // With no CALL pending, the run ends as a Return with status 0.
    if (isEmpty(CALLS)) halt(StopReason::Return, 0);
    POINTER = pop(CALLS);
}

// Handlers of the cell instructions, the jumps and the subroutine calls.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>

#include "vm/machine.hpp"
#include "vm/stack.hpp"

// Where the first LABEL of each key stands in CODE, or -1. CODE never changes
// during a run, so indexLabels() fills it once after loading and every jump
// costs the same whatever the size of the program.
extern std::array<int32_t, 256> LABELS;
void indexLabels();

// Where RAND gets its draws: the C library's rand() unless an embedding
// program (a debugger that replays a run) puts another source here.
extern int (*DRAW)();

// Sets POINTER to the first LABEL with key k; without one, leaves it alone.
void findLabel(uint8_t k);

// "Division by zero at instruction N" and the run ends, status 1.
[[noreturn, gnu::cold, gnu::noinline]] void divisionByZero(int32_t at);

// The handlers' view of the machine: the global state, with POINTER naming
// the instruction being run and jumps found through findLabel.
struct GlobalMachine {
    static uint8_t& cell(uint8_t x) { return ::cell(x); }
    static void setChunk(uint8_t c) { setChunkRegister(c); }
    static int32_t here() { return POINTER; }
    static void jump(uint8_t k) { findLabel(k); }
    static void resume(int32_t at) { POINTER = at; }
};

namespace effect {

template <class M> void ADD(M& m, uint8_t a, uint8_t b) { m.cell(a) = static_cast<uint8_t>(m.cell(a) + m.cell(b)); }
template <class M> void SUB(M& m, uint8_t a, uint8_t b) { m.cell(a) = static_cast<uint8_t>(m.cell(a) - m.cell(b)); }
template <class M> void MUL(M& m, uint8_t a, uint8_t b) { m.cell(a) = static_cast<uint8_t>(m.cell(a) * m.cell(b)); }

template <class M> void DIV(M& m, uint8_t a, uint8_t b) {
    if (m.cell(b) == 0) divisionByZero(m.here());
    m.cell(a) = static_cast<uint8_t>(m.cell(a) / m.cell(b));
}

template <class M> void MOD(M& m, uint8_t a, uint8_t b) {
    if (m.cell(b) == 0) divisionByZero(m.here());
    m.cell(a) = static_cast<uint8_t>(m.cell(a) % m.cell(b));
}

template <class M> void SET(M& m, uint8_t a, uint8_t v) { m.cell(a) = v; }

// Both positions are read before the one write.
template <class M> void COP(M& m, uint8_t a, uint8_t b) {
    const uint8_t source = m.cell(a);
    const uint8_t destination = m.cell(b);
    m.cell(destination) = m.cell(source);
}

template <class M> void INCR(M& m, uint8_t a, uint8_t v) { m.cell(a) = static_cast<uint8_t>(m.cell(a) + v); }
template <class M> void DECR(M& m, uint8_t a, uint8_t v) { m.cell(a) = static_cast<uint8_t>(m.cell(a) - v); }

// One draw per RAND. n = y - x + 1 is not reduced: a negative n counts |n|
// values upward from x, wrapping past 255; n = 0 means the whole circle.
template <class M> void RAND(M& m, uint8_t a, uint8_t b) {
    const int r = DRAW();
    const int x = m.cell(a);
    const int n = m.cell(b) - x + 1;
    const int k = n == 0 ? r % 256 : r % n;
    m.cell(a) = static_cast<uint8_t>(x + k);
}

template <class M> void GT(M& m, uint8_t a, uint8_t b) { m.cell(a) = m.cell(a) > m.cell(b); }
template <class M> void LT(M& m, uint8_t a, uint8_t b) { m.cell(a) = m.cell(a) < m.cell(b); }
template <class M> void GTE(M& m, uint8_t a, uint8_t b) { m.cell(a) = m.cell(a) >= m.cell(b); }
template <class M> void LTE(M& m, uint8_t a, uint8_t b) { m.cell(a) = m.cell(a) <= m.cell(b); }
template <class M> void EQ(M& m, uint8_t a, uint8_t b) { m.cell(a) = m.cell(a) == m.cell(b); }
template <class M> void NOTEQ(M& m, uint8_t a, uint8_t b) { m.cell(a) = m.cell(a) != m.cell(b); }
template <class M> void AND(M& m, uint8_t a, uint8_t b) { m.cell(a) = m.cell(a) != 0 && m.cell(b) != 0; }
template <class M> void OR(M& m, uint8_t a, uint8_t b) { m.cell(a) = m.cell(a) != 0 || m.cell(b) != 0; }
template <class M> void XOR(M& m, uint8_t a, uint8_t b) { m.cell(a) = m.cell(a) ^ m.cell(b); }
template <class M> void NOT(M& m, uint8_t a, uint8_t) { m.cell(a) = m.cell(a) == 0; }

template <class M> void LABEL(M&, uint8_t, uint8_t) {}
template <class M> void GOTO(M& m, uint8_t k, uint8_t) { m.jump(k); }

template <class M> void JUMP(M& m, uint8_t a, uint8_t k) {
    if (m.cell(a) == 0) m.jump(k);
}

// The CALL's own index goes on the call stack first, label or no label.
template <class M> void CALL(M& m, uint8_t k, uint8_t) {
    pushIndex(CALLS, m.here());
    m.jump(k);
}

template <class M> void RETURN(M& m, uint8_t, uint8_t) {
    if (isEmpty(CALLS)) halt(StopReason::Return, 0);
    m.resume(popIndex(CALLS));
}

}  // namespace effect

void ADD(uint8_t a, uint8_t b);
void SUB(uint8_t a, uint8_t b);
void MUL(uint8_t a, uint8_t b);
void DIV(uint8_t a, uint8_t b);
void MOD(uint8_t a, uint8_t b);
void SET(uint8_t a, uint8_t v);
void COP(uint8_t a, uint8_t b);
void INCR(uint8_t a, uint8_t v);
void DECR(uint8_t a, uint8_t v);
void RAND(uint8_t a, uint8_t b);

void GT(uint8_t a, uint8_t b);
void LT(uint8_t a, uint8_t b);
void GTE(uint8_t a, uint8_t b);
void LTE(uint8_t a, uint8_t b);
void EQ(uint8_t a, uint8_t b);
void NOTEQ(uint8_t a, uint8_t b);
void AND(uint8_t a, uint8_t b);
void OR(uint8_t a, uint8_t b);
void XOR(uint8_t a, uint8_t b);
void NOT(uint8_t a, uint8_t b);

void LABEL(uint8_t k, uint8_t b);
void GOTO(uint8_t k, uint8_t b);
void JUMP(uint8_t a, uint8_t k);
void CALL(uint8_t k, uint8_t b);
void RETURN(uint8_t a, uint8_t b);

// What each instruction does, written once as a function template over a
// view of the machine:
//   m.cell(x)      cell x of the current chunk
//   m.setChunk(c)  makes chunk c the current one
//   m.here()       the index of the instruction being run
//   m.jump(k)      goes on after the first LABEL with key k; none: no effect
//   m.resume(i)    goes on after the instruction at index i
//   m.machine()    the machine itself: its stacks, console and draws
// Each handler in INSTRUCTIONS applies it to the machine (whose POINTER names
// the instruction); the run loop applies it to its own, faster view.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "vm/machine.hpp"

// "Division by zero at instruction N" and the run ends, status 1.
[[noreturn, gnu::cold, gnu::noinline]] void divisionByZero(Machine& m, int32_t at);

// One line for INPUT or INPUTNUM; a line that cannot be allocated ends the
// run ("Erreur", status 1).
std::string inputLine(Machine& m);

namespace effect {


template <class M> void ADD(M& m, uint8_t a, uint8_t b) { m.cell(a) = static_cast<uint8_t>(m.cell(a) + m.cell(b)); }
template <class M> void SUB(M& m, uint8_t a, uint8_t b) { m.cell(a) = static_cast<uint8_t>(m.cell(a) - m.cell(b)); }
template <class M> void MUL(M& m, uint8_t a, uint8_t b) { m.cell(a) = static_cast<uint8_t>(m.cell(a) * m.cell(b)); }

template <class M> void DIV(M& m, uint8_t a, uint8_t b) {
    if (m.cell(b) == 0) divisionByZero(m.machine(), m.here());
    m.cell(a) = static_cast<uint8_t>(m.cell(a) / m.cell(b));
}

template <class M> void MOD(M& m, uint8_t a, uint8_t b) {
    if (m.cell(b) == 0) divisionByZero(m.machine(), m.here());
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
    const int r = m.machine().draw();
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
    pushIndex(m.machine().CALLS, m.here());
    m.jump(k);
}

template <class M> void RETURN(M& m, uint8_t, uint8_t) {
    if (isEmpty(m.machine().CALLS)) m.machine().halt(StopKind::Return, 0);
    m.resume(popIndex(m.machine().CALLS));
}


template <class M> void PUSH(M& m, uint8_t a, uint8_t) { pushCell(m.machine().STACK, m.cell(a)); }
template <class M> void POP(M& m, uint8_t a, uint8_t) { m.cell(a) = static_cast<uint8_t>(popCell(m.machine().STACK)); }

template <class M> [[gnu::always_inline]] inline void PRINTNUM(M& m, uint8_t a, uint8_t) { m.machine().console.writeNumber(m.cell(a)); }
template <class M> [[gnu::always_inline]] inline void PRINT(M& m, uint8_t a, uint8_t) { m.machine().console.writeByte(m.cell(a)); }

template <class M> void SETCHUNK(M& m, uint8_t a, uint8_t) { m.setChunk(m.cell(a)); }

// The count is a signed 8-bit number: 128..255 store nothing. Characters that
// would land past the last cell of memory are dropped.
template <class M> void INPUT(M& m, uint8_t a, uint8_t n) {
    Machine& machine = m.machine();
    const std::string line = inputLine(machine);
    const int count = static_cast<int8_t>(n);
    if (count <= 0) return;
    const std::size_t first = machine.CHUNK * CHUNK_SIZE + a;
    const std::size_t stored = std::min({line.size(), static_cast<std::size_t>(count), MEMORY_SIZE - first});
    std::memcpy(machine.MEMOIRE.data() + first, line.data(), stored);
}

// Leading white space, an optional sign, then digits, as atoi reads them; the
// value is kept modulo 256 as it is read, so no length of number overflows.
template <class M> void INPUTNUM(M& m, uint8_t a, uint8_t) {
    const std::string line = inputLine(m.machine());
    std::size_t i = 0;
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const bool negative = i < line.size() && line[i] == '-';
    if (i < line.size() && (line[i] == '-' || line[i] == '+')) ++i;
    unsigned value = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) value = (value * 10 + (line[i] - '0')) & 0xFF;
    m.cell(a) = static_cast<uint8_t>(negative ? 0u - value : value);
}

}  // namespace effect

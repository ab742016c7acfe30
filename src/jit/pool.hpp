// The registers that cells of the current chunk may live in while compiled
// code runs, and what a side path needs to know of them.
#pragma once

#include <array>
#include <cstdint>

namespace jit {

// x86-64 register numbers.
enum RegisterNumber : int { EAX = 0, ECX = 1, EDX = 2, EBX = 3, ESP = 4, EBP = 5, ESI = 6, EDI = 7,
                            R8 = 8, R9, R10, R11, R12, R13, R14, R15 };

// Registers that a call out keeps, first; r15 only when it counts nothing
// (it counts steps or the budget otherwise). rbx holds the chunk's cells,
// r14 the machine's variables.
constexpr std::array<int, 4> KEPT_REGISTERS{EBP, R12, R13, R15};
// Registers that a call out may change: eax, ecx and edx are left out, for
// the code's own work (divisions, flags to bytes, addresses).
constexpr std::array<int, 6> SCRATCH_REGISTERS{ESI, EDI, R8, R9, R10, R11};
// The most slots of cells there may be, r15 included.
constexpr int MOST_SLOTS = static_cast<int>(KEPT_REGISTERS.size() + SCRATCH_REGISTERS.size());

constexpr int NONE = -1;

// What a side path needs to leave memory and registers as they were.
struct Snapshot {
    std::array<int16_t, MOST_SLOTS> dirtyCell{};  // per slot: its changed cell, or NONE
    unsigned clobbered = 0;                       // slots in use that a call does not keep
};

}  // namespace jit

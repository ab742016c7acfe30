// The runtime entry: how the interpreter and compiled code hand the run to
// each other, the functions compiled code calls out to, and the code every
// program's native code starts with (the way in, the ways out, and the
// shared calls of the side paths).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>

#include "jit/encoder.hpp"
#include "vm/console.hpp"
#include "vm/instructions.hpp"
#include "vm/machine.hpp"
#include "vm/stack.hpp"

namespace jit {

// What compiled code leaves behind for the engine when it returns: the way
// in is void(const uint8_t* at, Exit* exit), and every way out writes here
// through the pointer the way in keeps on its stack frame. A stop in a
// handler is kept in PENDING.
struct Exit {
    uint32_t index = 0;      // where the run goes on: LENCODE when it passed the last instruction
    uint8_t cutShort = 0;    // 1: at the end of a region cut short, where one may be compiled
    uint8_t limited = 0;     // 1: a step limit or budget was reached
    uint64_t remaining = 0;  // r15 between runs (CountSteps, Bounded)
};
extern std::exception_ptr PENDING;

// Compiled code calls handlers only through these, which catch whatever the
// handler throws: 0, or 1 when the run stopped. POINTER names the
// instruction while its handler runs.
template <InstructionHandler HANDLER>
int callHandler(int32_t index, uint32_t a, uint32_t b) {
    try {
        POINTER = index;
        HANDLER(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
        return 0;
    } catch (...) {
        PENDING = std::current_exception();
        return 1;
    }
}

// PRINT or PRINTNUM of a value that the output buffer has no room for: the
// same writing function as the interpreter's, which writes the buffer out
// first.
template <bool NUMBER>
int printCaught(int32_t index, uint32_t value) {
    try {
        POINTER = index;
        if (NUMBER) writeNumber(static_cast<uint8_t>(value));
        else writeByte(static_cast<uint8_t>(value));
        return 0;
    } catch (...) {
        PENDING = std::current_exception();
        return 1;
    }
}

// A push that found its array full, or of entries too narrow for the value:
// the stack grows (pushGrowing), or when it cannot, the run stops.
int pushGrowingCaught(int32_t index, int32_t value, Stack* stack);

// Where the code that every program's native code starts with is, as
// offsets in the code.
struct Exits {
    std::size_t exit = 0;         // the way out, when a handler stopped the run too
    std::size_t limit = 0;        // the step limit or budget reached
    std::size_t returnNone = 0;   // a RETURN (index in edi) with nothing pending
    std::size_t pushCell = 0;     // call: pushGrowingCaught(edi, esi, &STACK); eax 0 or 1
    std::size_t pushCall = 0;     // call: the same onto CALLS with the value edi
    std::size_t leave = 0;        // on in the interpreter at the index in edi (LENCODE: the end)
    std::size_t cutShort = 0;     // the same, where a region was cut short
    std::size_t returnLeave = 0;  // a RETURN to the CALL at index rax, not compiled
};

// Writes the way in and what Exits names. `counts`: r15 counts down the
// steps or the budget, kept in Exit::remaining between runs.
Exits writeEntry(Encoder& e, bool counts);

}  // namespace jit

/*
 * Builds one handler per opcode from the B21_OPCODES list, each applying its effect template
 * straight to a Machine, and collects them in INSTRUCTIONS in opcode order. load() fills LABELS
 * from CODE, reset() clears memory, chunk, stacks and step count, and step() runs the instruction
 * at POINTER through the table and advances it. Any Stop an effect throws is caught by step() and
 * returned as a value.
 */
#include <cstdlib>
#include <new>
#include <string>

#include "vm/effects.hpp"
#include "vm/machine.hpp"

// Each handler applies its instruction's effect to the machine.
#define B21_HANDLER(code, name, shape, pointer, words) \
    void name(Machine& m, uint8_t a, uint8_t b) { effect::name(m, a, b); }
B21_OPCODES(B21_HANDLER)
#undef B21_HANDLER

const std::array<InstructionHandler, OPCODE_COUNT> INSTRUCTIONS = {
#define B21_ENTRY(code, name, shape, pointer, words) name,
    B21_OPCODES(B21_ENTRY)
#undef B21_ENTRY
};

void divisionByZero(Machine& m, int32_t at) { m.fail("Division by zero at instruction " + std::to_string(at)); }

std::string inputLine(Machine& m) {
    try {
        return m.console.input();
    } catch (const std::bad_alloc&) {
        m.fail("Erreur");
    }
}

Machine::Machine() {
    LABELS.fill(-1);
    STACK.console = &console;
    CALLS.console = &console;
}

void Machine::load(std::vector<Instruction> code) {
    CODE = std::move(code);
    LENCODE = static_cast<uint32_t>(CODE.size());
    indexLabels();
}

void Machine::indexLabels() {
    LABELS.fill(-1);
    const Instruction* const code = CODE.data();
#pragma GCC unroll 8
    // The scan runs from last to first, so the earliest LABEL of a key is written last and wins:
    // LABELs of key 3 at indexes 2 and 7 leave LABELS[3] = 2.
    for (uint32_t i = LENCODE; i-- > 0;) {
        if (code[i].opcode == OP_LABEL) LABELS[code[i].arg1] = static_cast<int32_t>(i);
    }
}

void Machine::reset() {
    MEMOIRE.fill(0);
    setChunk(0);
    POINTER = 0;
    initialize(STACK);
    initialize(CALLS);
    STEPS = 0;
}

void Machine::halt(StopKind kind, int status) { throw Stop{kind, status, {}, POINTER}; }

void Machine::fail(std::string message) { failOn(&console, std::move(message)); }

int Machine::drawFromC() { return std::rand(); }

Stop Machine::step() {
    const int32_t at = POINTER;
    try {
        const Instruction in = CODE[static_cast<uint32_t>(at)];
        INSTRUCTIONS[in.opcode](*this, in.arg1, in.arg2);
        ++POINTER;
        // Running past the last instruction ends the run with status 0 and instruction -1.
        if (static_cast<uint32_t>(POINTER) >= LENCODE) return Stop{StopKind::End, 0, {}, -1};
        return {};
    } catch (Stop& stop) {
        // Any move of POINTER the effect made before throwing is undone, so POINTER and the Stop
        // both name the instruction that stopped.
        POINTER = at;
        stop.instruction = at;
        return std::move(stop);
    }
}

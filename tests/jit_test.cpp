// Native code, run in this process next to the interpreter: for each program
// both must leave what the machine's rules say, and the same as each other,
// in output, status, cells, chunk and both stacks. The programs aim at what a
// compiler gets wrong: cells kept in registers across jumps, calls out and
// chunk switches, jump targets at the edges, deep calls, big programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asm/assembler.hpp"
#include "isa/codec.hpp"
#include "jit/analysis.hpp"
#include "jit/jit.hpp"
#include "vm/console.hpp"
#include "vm/loader.hpp"
#include "vm/machine.hpp"
#include "vm/stack.hpp"

namespace {

struct Outcome {
    int status = 0;
    std::string message;
    std::string out;
    std::array<uint8_t, MEMORY_SIZE> memory{};
    uint8_t chunk = 0;
    std::size_t calls = 0;
    int32_t topCall = -1;
    std::vector<int32_t> stack;

    uint8_t at(std::size_t index) const { return memory[index]; }
};

// The machine the tests of this file run, and the native code for it that
// compileProgram made last.
std::unique_ptr<Machine> M = std::make_unique<Machine>();
std::unique_ptr<NativeEngine> ENGINE;

void loadBits(const std::string& bits) {
    ENGINE.reset();
    M->load(loadProg(bits));
}

void loadListing(const std::string& listing) {
    const Assembled a = assemble(listing);
    ASSERT_TRUE(a.errors.empty()) << a.errors.front().message << " at line " << a.errors.front().line;
    loadBits(a.bits);
}

// Native code for the loaded program, made this way: false where there is none.
bool compileProgram(NativeMode mode = DEFAULT_NATIVE_MODE, uint64_t budget = 0, NativeTiers tiers = EAGER_TIERS) {
    ENGINE = nativeEngineFor(*M, mode, budget, tiers);
    return ENGINE != nullptr;
}

bool nativeCodeFull() { return ENGINE != nullptr && nativeCodeFull(*ENGINE); }

// The lines of `input`, for INPUT and INPUTNUM; the end of the input after them.
void supplyLines(QueuedLines& lines, const std::string& input) {
    std::size_t start = 0;
    while (start < input.size()) {
        const std::size_t end = input.find('\n', start);
        lines.supply(std::string_view(input).substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? input.size() : end + 1;
    }
    lines.end();
}

// Runs the program loaded on machine m from a machine reset, with the native
// code `engine` or interpreted (nullptr), with this input.
Outcome runOn(Machine& m, NativeEngine* engine, const std::string& input) {
    m.reset();
    Outcome o;
    m.console.setSink([&](std::string_view bytes) { o.out += bytes; });
    QueuedLines lines;
    supplyLines(lines, input);
    m.console.setLineSource(&lines);
    m.native = engine;
    const Stop stop = runFromStart(m);
    m.native = nullptr;
    m.console.flush();
    m.console.setSink({});
    m.console.setLineSource(nullptr);
    o.status = stop.status;
    o.message = stop.message;
    o.memory = m.MEMOIRE;
    o.chunk = m.CHUNK;
    o.calls = stackDepth(m.CALLS);
    if (o.calls > 0) o.topCall = stackAt(m.CALLS, 0);
    while (!isEmpty(m.STACK)) o.stack.push_back(pop(m.STACK));
    while (!isEmpty(m.CALLS)) pop(m.CALLS);
    return o;
}

// Runs the loaded program, compiled (with the native code compileProgram
// made) or interpreted, with this standard input.
Outcome runLoaded(bool compiled, const std::string& input) {
    return runOn(*M, compiled ? ENGINE.get() : nullptr, input);
}

struct Case {
    const char* name;
    std::string listing;
    std::string input;
    std::string out;
    int status;
    std::function<void(const Outcome&)> check;
};

void expectSameMachine(const Outcome& compiled, const Outcome& interpreted) {
    EXPECT_EQ(compiled.out, interpreted.out);
    EXPECT_EQ(compiled.status, interpreted.status);
    EXPECT_TRUE(compiled.memory == interpreted.memory) << "cells differ";
    EXPECT_EQ(compiled.chunk, interpreted.chunk);
    EXPECT_EQ(compiled.calls, interpreted.calls);
    EXPECT_EQ(compiled.stack, interpreted.stack);
}

// Ways of taking turns with the interpreter: everything compiled at once;
// each place compiled on its second or third arrival, in regions of a few
// instructions, so that the run goes back and forth between compiled code
// and the interpreter at jumps into the middle of code, returns to CALLs
// not compiled, calls from compiled into interpreted code and back.
const std::vector<NativeTiers> TURNS = {EAGER_TIERS, {2, 3, MOST_CODE}, {3, 1, MOST_CODE}, {1, 2, MOST_CODE}};

// Runs the case both ways; each must meet the case's facts, and the two
// must leave the same machine. Small programs run compiled in every TURNS.
void runBothWays(const Case& c) {
    SCOPED_TRACE(c.name);
    loadListing(c.listing);
    if (!compileProgram()) GTEST_SKIP() << "no native code on this machine";
    for (bool compiled : {true, false}) {
        SCOPED_TRACE(compiled ? "compiled" : "interpreted");
        const Outcome o = runLoaded(compiled, c.input);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.status, c.status);
        if (c.check) c.check(o);
    }
    const Outcome interpreted = runLoaded(false, c.input);
    expectSameMachine(runLoaded(true, c.input), interpreted);  // the code compiled by the first run, run again
    if (M->LENCODE > 10000) return;
    for (const NativeTiers& tiers : TURNS) {
        SCOPED_TRACE("threshold " + std::to_string(tiers.threshold) + ", regions of " + std::to_string(tiers.regionLength));
        ASSERT_TRUE(compileProgram(NativeMode::Fast, 0, tiers));
        for (int run = 0; run < 4; ++run) expectSameMachine(runLoaded(true, c.input), interpreted);
    }
}

const std::vector<Case> EDGES = {
    {"a value pushed right before a JUMP goes onto the stack before the JUMP tests its cell",
     "SET 0 6\nLABEL 0\nPUSH 3\nJUMP 0 2\nDECR 0 1\nSET 1 3\n"
     "LABEL 3\nINCR 3 5\nCALL 1\nDECR 1 1\nSET 30 0\nADD 30 1\nNOT 30\nJUMP 30 3\n"
     "POP 2\nADD 3 2\nGOTO 0\n"
     "LABEL 1\nXOR 3 0\nPRINTNUM 3\nRETURN\n"
     "LABEL 2\nPRINTNUM 3",
     "", "00012311192733364379859116917417987", 0, [](const Outcome& o) { EXPECT_EQ(o.stack.size(), 1u); }},
    {"a loop's jump back, at the start of a region, drops from its registers a cell that only the way back overwrites",
     "SET 9 3\nLABEL 1\nDECR 9 1\nSET 5 0\nADD 5 9\nEQ 5 20\nJUMP 5 1\n"
     "SET 0 138\nLABEL 2\nINCR 0 1\nSET 1 0\nEQ 1 0\nJUMP 1 2\n"
     "SET 3 4\nSET 3 0\nADD 3 67\nNOT 3\nDIV 132 100",
     "", "Division by zero at instruction 17\n", 1, [](const Outcome& o) {
         EXPECT_EQ(o.at(0), 0);  // 138 counted up until it wrapped to 0
         EXPECT_EQ(o.at(9), 0);
         EXPECT_EQ(o.at(3), 1);
     }},
    {"a jump to a LABEL at the last index ends the run, with the cells it changed stored",
     "SET 3 7\nINCR 3 1\nGOTO 9\nPRINT 3\nLABEL 9", "", "", 0,
     [](const Outcome& o) { EXPECT_EQ(o.at(3), 8); }},
    {"JUMP to the last LABEL",
     "SET 4 0\nSET 3 1\nJUMP 4 9\nSET 3 2\nLABEL 9", "", "", 0,
     [](const Outcome& o) { EXPECT_EQ(o.at(3), 1); }},
    {"falling into a LABEL that is the last instruction",
     "SET 3 5\nADD 3 3\nLABEL 1", "", "", 0, [](const Outcome& o) { EXPECT_EQ(o.at(3), 10); }},
    {"a jump into the middle of a run of cells in registers finds the cells in memory",
     // Cells 0 and 1 are in registers in the first run; LABEL 1 splits it,
     // and the path through LABEL 2 changes cell 0 before jumping in.
     "SET 0 1\nADD 1 0\nGOTO 2\n"
     "LABEL 1\nADD 1 0\nPRINTNUM 1\nRETURN\n"
     "LABEL 2\nADD 1 0\nSET 0 10\nGOTO 1",
     "", "12", 0, nullptr},
    {"a cell overwritten after a jump target is still stored where it is read first",
     "SET 9 5\nGOTO 1\nLABEL 1\nADD 9 9\nPRINTNUM 9\nSET 9 0\nJUMP 9 2\nLABEL 2\nPRINTNUM 9", "", "100", 0, nullptr},
    {"a cell left dirty on a JUMP not taken keeps its value on the way on",
     "SET 2 1\nSET 9 5\nJUMP 2 7\nPRINTNUM 9\nLABEL 7\nSET 9 3\nPRINTNUM 9", "", "53", 0,
     [](const Outcome& o) { EXPECT_EQ(o.at(9), 3); }},
    {"a comparison's cell is written when it is read after the JUMP on it",
     "SET 1 3\nSET 2 3\nEQ 1 2\nJUMP 1 5\nPRINTNUM 1\nLABEL 5\nPRINTNUM 1\n"
     "SET 3 0\nADD 3 2\nNOT 3\nJUMP 3 6\nLABEL 6\nSET 4 0\nADD 4 3\nPRINTNUM 4",
     "", "110", 0, [](const Outcome& o) { EXPECT_EQ(o.at(3), 0); }},
    {"SET 0 then ADD onto the same cell, and onto itself",
     "SET 1 9\nSET 2 0\nADD 2 1\nPRINTNUM 2\nSET 1 0\nADD 1 1\nPRINTNUM 1", "", "90", 0, nullptr},
    {"SETCHUNK inside a run: cells in registers belong to the old chunk",
     "SET 0 1\nSET 5 7\nSETCHUNK 0\nPRINTNUM 5\nSET 5 9\nINCR 0 2\nSETCHUNK 0\nPRINTNUM 5\nINCR 5 1", "", "00", 0,
     [](const Outcome& o) {
         EXPECT_EQ(o.chunk, 2);
         EXPECT_EQ(o.at(5), 7);
         EXPECT_EQ(o.at(256 + 5), 9);
         EXPECT_EQ(o.at(256 + 0), 2);
         EXPECT_EQ(o.at(512 + 5), 1);
     }},
    {"SETCHUNK with a value computed in a register",
     "SET 1 3\nSET 2 4\nADD 1 2\nSETCHUNK 1\nSET 1 66\nPRINTNUM 1", "", "66", 0,
     [](const Outcome& o) {
         EXPECT_EQ(o.chunk, 7);
         EXPECT_EQ(o.at(1), 7);
         EXPECT_EQ(o.at(7 * 256 + 1), 66);
     }},
    {"COP reads cells held in registers and overwrites one of them",
     // cell[cell 2] := cell[cell 1]: cell 7 (in a register) becomes cell 5's 42.
     "SET 7 1\nSET 5 42\nSET 1 5\nSET 2 7\nCOP 1 2\nINCR 7 1\nPRINTNUM 7", "", "43", 0, nullptr},
    {"COP onto its own operand cell",
     "SET 0 77\nSET 1 0\nSET 2 1\nCOP 1 2\nADD 3 1\nPRINTNUM 3\nPRINTNUM 2", "", "771", 0, nullptr},
    {"INPUT and INPUTNUM overwrite cells held in registers",
     "SET 10 1\nSET 11 1\nADD 12 10\nINPUT 10 3\nINCR 10 1\nPRINT 10\nPRINT 11\nPRINT 12\n"
     "SET 20 5\nINPUTNUM 20\nINCR 20 1\nPRINTNUM 20",
     "xyz\n41\n", "yyz42", 0, nullptr},
    {"POP and RAND write cells held in registers",
     "SET 1 9\nPUSH 1\nSET 1 3\nPOP 1\nINCR 1 1\nPRINTNUM 1\nSET 2 4\nSET 3 4\nRAND 2 3\nPRINTNUM 2", "", "104", 0,
     nullptr},
    {"RETURN to a CALL at the last index ends the run",
     "GOTO 2\nLABEL 1\nSET 5 65\nPRINT 5\nRETURN\nLABEL 2\nSET 6 1\nCALL 1", "", "A", 0,
     [](const Outcome& o) {
         EXPECT_EQ(o.calls, 0u);
         EXPECT_EQ(o.at(6), 1);
     }},
    {"a CALL without its LABEL pushes its own index and goes on",
     "SET 1 2\nCALL 40\nDECR 1 1\nPRINTNUM 1\nJUMP 1 3\nRETURN\nLABEL 3", "", "10", 0,
     [](const Outcome& o) { EXPECT_EQ(o.calls, 0u); }},
    {"RETURN with nothing pending stops, with changed cells stored",
     "SET 3 4\nADD 3 3\nRETURN\nSET 3 0", "", "", 0, [](const Outcome& o) { EXPECT_EQ(o.at(3), 8); }},
    {"division by zero names its own index, with earlier output and cells kept",
     "SET 0 5\nSET 1 0\nPRINTNUM 0\nINCR 0 1\nDIV 0 1\nPRINT 0", "",
     "5Division by zero at instruction 4\n", 1, [](const Outcome& o) {
         EXPECT_EQ(o.message, "Division by zero at instruction 4");
         EXPECT_EQ(o.at(0), 6);
     }},
    {"MOD by zero after a jump, at its own index",
     "SET 2 17\nSET 3 5\nGOTO 1\nSET 3 0\nLABEL 1\nMOD 2 3\nPRINTNUM 2\nSET 3 0\nMOD 2 3", "",
     "2Division by zero at instruction 8\n", 1, nullptr},
    {"DIV and MOD with one cell as both operands",
     "SET 1 9\nDIV 1 1\nPRINTNUM 1\nSET 2 9\nMOD 2 2\nPRINTNUM 2", "", "10", 0, nullptr},
    {"cells in registers survive a first PUSH, an empty POP and a POP back",
     // Ten cells changed in registers, more than a call keeps; the first
     // PUSH finds no node at hand, the first POP an empty stack.
     "SET 20 3\nSET 1 1\nSET 2 2\nSET 3 3\nSET 4 4\nSET 5 5\nSET 6 6\nSET 7 7\nSET 8 8\nSET 9 9\n"
     "POP 10\nPUSH 20\nPOP 11\n"
     "ADD 1 2\nADD 1 3\nADD 1 4\nADD 1 5\nADD 1 6\nADD 1 7\nADD 1 8\nADD 1 9\nADD 1 10\nADD 1 11\nPRINTNUM 1",
     "", "Stack is empty!\n47", 0, [](const Outcome& o) {
         EXPECT_EQ(o.at(10), 255);
         EXPECT_EQ(o.at(11), 3);
         EXPECT_TRUE(o.stack.empty());
     }},
    {"PUSH keeps the value the cell had then; POPs take the newest first",
     "SET 1 10\nSET 2 20\nPUSH 1\nPUSH 2\nINCR 1 1\nPOP 3\nPOP 1\nPUSH 3\nPOP 2\nPRINTNUM 1\nPRINTNUM 2\nPRINTNUM 3",
     "", "102020", 0, [](const Outcome& o) { EXPECT_TRUE(o.stack.empty()); }},
    {"pushed values are on the stack, in order, at the end, after a jump and before output",
     "SET 1 1\nSET 2 2\nSET 3 3\nSET 4 4\nSET 5 5\nSET 6 6\n"
     "PUSH 1\nPUSH 2\nPUSH 3\nPUSH 4\nPUSH 5\nPUSH 6\nGOTO 1\nLABEL 1\nPOP 7\nPRINTNUM 7\nPUSH 7\nPRINT 0\n"
     "POP 8\nPUSH 8\nPUSH 8",
     "", std::string("6") + '\0', 0, [](const Outcome& o) {
         EXPECT_EQ(o.stack, (std::vector<int32_t>{6, 6, 5, 4, 3, 2, 1}));
     }},
    {"a division by zero sees what was pushed before it",
     "SET 1 7\nPUSH 1\nPUSH 1\nPOP 2\nDIV 1 0", "", "Division by zero at instruction 4\n", 1,
     [](const Outcome& o) { EXPECT_EQ(o.stack, (std::vector<int32_t>{7})); }},
    {"a copy compared and jumped on is never written when both ways overwrite it",
     // Cell 9 is changed in a register before the copy; both ways set it
     // again before anything reads it.
     "SET 9 77\nSET 1 5\nSET 2 5\nSET 9 0\nADD 9 1\nEQ 9 2\nJUMP 9 3\nSET 9 4\nPRINTNUM 9\n"
     "LABEL 3\nSET 9 6\nPRINTNUM 9\nPRINTNUM 1\nSET 9 0\nADD 9 1\nGTE 9 1\nJUMP 9 4\nSET 9 8\nLABEL 4\nSET 9 9",
     "", "465", 0, [](const Outcome& o) {
         EXPECT_EQ(o.at(9), 9);
         EXPECT_EQ(o.at(1), 5);
         EXPECT_EQ(o.at(2), 5);
     }},
    {"a copy compared and jumped on keeps its truth value where it is read after",
     "SET 1 3\nSET 2 4\nSET 9 0\nADD 9 1\nLT 9 2\nJUMP 9 5\nPRINTNUM 9\nLABEL 5\nPRINTNUM 9\n"
     "SET 9 0\nADD 9 2\nLT 9 1\nJUMP 9 6\nSET 9 7\nLABEL 6\nPRINTNUM 9",
     "", "110", 0, [](const Outcome& o) { EXPECT_EQ(o.at(9), 0); }},
    {"values pushed just before a copy compared and jumped on are on the stack both ways",
     // Equal, so not taken: the pushes' own test must not decide the jump.
     "SET 1 2\nSET 2 2\nPUSH 1\nPUSH 2\nSET 9 0\nADD 9 1\nEQ 9 2\nJUMP 9 3\nSET 9 5\nPUSH 9\nLABEL 3\nSET 9 0\n"
     "SET 1 1\nPUSH 1\nSET 9 0\nADD 9 1\nEQ 9 2\nJUMP 9 4\nSET 9 6\nPUSH 9\nLABEL 4\nSET 9 0",
     "", "", 0, [](const Outcome& o) { EXPECT_EQ(o.stack, (std::vector<int32_t>{1, 5, 2, 2})); }},
    {"an empty pop says so and gives 255",
     "SET 1 3\nPOP 1\nPRINTNUM 1", "", "Stack is empty!\n255", 0, nullptr},
    // Jumps forward to a LABEL inside a loop, where the cells stay in registers.
    {"a LABEL in a loop reached by two jumps with different cells in registers, and by falling through",
     "SET 1 20\nSET 2 100\nSET 6 32\nLABEL 1\nNOT 4\nJUMP 4 2\nINCR 2 3\nSET 5 0\nADD 5 2\nEQ 5 109\nJUMP 5 2\nINCR 3 1\nLABEL 2\nADD 3 2\nDECR 1 1\nJUMP 1 3\nGOTO 1\nLABEL 3\nPRINTNUM 3\nPRINT 6\nPRINTNUM 2\nPRINT 6\nPRINTNUM 5", "", "26 130 0", 0, [](const Outcome& o) {
         EXPECT_EQ(o.at(3), 26);
         EXPECT_EQ(o.at(2), 130);
         EXPECT_EQ(o.at(4), 0);
     }},
    {"a LABEL in a loop that a CALL after it enters from memory, again and again",
     "SET 1 5\nSET 12 3\nSET 20 32\nLABEL 1\nINCR 2 1\nSET 6 0\nADD 6 1\nEQ 6 2\nJUMP 6 5\nINCR 3 7\nLABEL 5\nADD 4 2\nDECR 1 1\nJUMP 1 9\nGOTO 1\nLABEL 9\nPRINTNUM 4\nPRINT 20\nDECR 12 1\nJUMP 12 13\nSET 1 1\nCALL 5\nLABEL 13\nPRINTNUM 3", "", "15 20 25 7", 0, [](const Outcome& o) {
         EXPECT_EQ(o.calls, 2u);
         EXPECT_EQ(o.at(4), 25);
         EXPECT_EQ(o.at(2), 5);
     }},
    {"only the first LABEL of a key is a target: a JUMP, a GOTO and a later LABEL of the JUMP's key",
     "SET 1 6\nSET 7 32\nSET 4 3\nLABEL 1\nINCR 2 1\nSET 3 0\nADD 3 1\nLT 3 4\nJUMP 3 5\nGOTO 6\nLABEL 5\nINCR 8 2\nLABEL 5\nINCR 8 100\nLABEL 6\nADD 9 2\nDECR 1 1\nJUMP 1 7\nGOTO 1\nLABEL 7\nPRINTNUM 8\nPRINT 7\nPRINTNUM 9", "", "152 21", 0, [](const Outcome& o) { EXPECT_EQ(o.at(8), 152); }},
    {"COP reads a cell changed in a register, and writes cells held in registers (its own address too)",
     "SET 20 3\nSET 10 11\nSET 12 13\nSET 16 16\nSET 17 32\nLABEL 1\nINCR 11 5\nADD 15 13\nCOP 10 12\nADD 14 13\nCOP 10 16\nDECR 20 1\nJUMP 20 2\nGOTO 1\nLABEL 2\nPRINTNUM 14\nPRINT 17\nPRINTNUM 15\nPRINT 17\nPRINTNUM 16", "", "30 15 5", 0, [](const Outcome& o) {
         EXPECT_EQ(o.at(13), 15);
         EXPECT_EQ(o.at(16), 5);
         EXPECT_EQ(o.at(11), 15);
     }},
    {"COP writes, pass after pass, a cell in a register, a cell in none, another cell in a register",
     "SET 20 40\nSET 21 3\nSET 22 8\nSET 10 40\nSET 40 7\nSET 17 32\nLABEL 1\nINCR 40 1\nSET 12 0\nADD 12 20\nMOD 12 21\nMUL 12 22\nADD 14 0\nADD 15 16\nCOP 10 12\nADD 14 0\nADD 15 16\nDECR 20 1\nJUMP 20 2\nGOTO 1\nLABEL 2\nPRINTNUM 14\nPRINT 17\nPRINTNUM 15\nPRINT 17\nPRINTNUM 8", "", "13 254 47", 0, [](const Outcome& o) {
         EXPECT_EQ(o.at(0), 45);
         EXPECT_EQ(o.at(16), 46);
         EXPECT_EQ(o.at(8), 47);
     }},
    {"IF and BREAK inside WHILE loops: the primes below 200 through COP",
     ".cell one 10\n.cell oneAt 11\n.cell flagAt 12\n.cell flag 13\n.cell nought 14\n.cell noughtAt 15\n"
     ".cell pos 16\n.cell n 17\n.cell m 18\n.cell previous 19\n.cell count 20\n.cell rounds 21\n.scratch 30, 31\n"
     "SET one, 1\nSET oneAt, one\nSET flagAt, flag\nSET nought, 0\nSET noughtAt, nought\nSET rounds, 3\n"
     "WHILE rounds\n SET pos, 52\n WHILE pos < #250\n  COP oneAt, pos\n  INCR pos, 1\n END\n"
     " SET count, 0\n SET pos, 52\n WHILE pos < #250\n  COP pos, flagAt\n  IF flag\n   INCR count, 1\n"
     "   MOV n, pos\n   DECR n, 50\n   MOV m, pos\n   LOOP\n    MOV previous, m\n    ADD m, n\n"
     "    IF m < previous\n     BREAK\n    END\n    IF m >= #250\n     BREAK\n    END\n    COP noughtAt, m\n"
     "   END\n  END\n  INCR pos, 1\n END\n DECR rounds, 1\nEND\nPRINTNUM count",
     "", "46", 0, [](const Outcome& o) {
         for (int n = 2; n < 200; ++n) {
             bool prime = true;
             for (int d = 2; d * d <= n; ++d) prime = prime && n % d != 0;
             EXPECT_EQ(o.at(50 + n), prime ? 1 : 0) << n;
         }
     }},
};

// The analyses native code makes of a program before compiling it, each on
// a small program whose facts are worked out by hand in the comments.
struct Decoded {
    std::vector<Instruction> code;
    jit::LabelIndex labels{};
};

Decoded decoded(const std::string& listing) {
    const Assembled a = assemble(listing);
    EXPECT_TRUE(a.errors.empty()) << listing;
    Decoded d;
    d.code = loadProg(a.bits);
    d.labels.fill(-1);
    for (std::size_t i = d.code.size(); i-- > 0;) {
        if (d.code[i].opcode == OP_LABEL) d.labels[d.code[i].arg1] = static_cast<int32_t>(i);
    }
    return d;
}

jit::Cells cells(std::initializer_list<int> xs) {
    jit::Cells set;
    for (int x : xs) set.set(static_cast<std::size_t>(x));
    return set;
}

TEST(NativeAnalysis, JumpTargetsAreFirstLabelsThatAJumpNames) {
    const Decoded d = decoded(
        "CALL 2\n"      // 0: names key 2, before its LABEL
        "LABEL 1\n"     // 1: GOTO 1 comes after it: a loop's head
        "JUMP 7 3\n"    // 2: names key 3; 7 is the cell it tests
        "GOTO 1\n"      // 3
        "LABEL 2\n"     // 4: reached by a CALL only
        "LABEL 3\n"     // 5: reached by a JUMP before it
        "LABEL 4\n"     // 6: no jump names 4
        "LABEL 1\n"     // 7: not the first LABEL 1
        "LABEL 7\n"     // 8: 7 was a cell, not a key
        "GOTO 5\n"      // 9: no LABEL 5 anywhere
        "LABEL 6\n"     // 10: a JUMP after it goes back
        "JUMP 0 6\n"    // 11
        "LABEL 0");     // 12: 0 was a cell
    const jit::JumpTargets t = jit::findJumpTargets(d.code, d.labels);
    for (int k = 0; k < 256; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(t.jumpedTo[k], k == 1 || k == 2 || k == 3 || k == 6);
        EXPECT_EQ(t.loopHead[k], k == 1 || k == 6);
    }
    EXPECT_TRUE(t.isTarget(d.code, d.labels, 1));
    EXPECT_FALSE(t.isTarget(d.code, d.labels, 7));
    EXPECT_FALSE(t.isTarget(d.code, d.labels, 6));
    EXPECT_FALSE(t.isTarget(d.code, d.labels, 8));
    EXPECT_TRUE(t.isTarget(d.code, d.labels, 10));
    EXPECT_EQ(t.calls, std::vector<uint32_t>{0});
}

TEST(NativeAnalysis, CellsOverwrittenBeforeAnythingReadsThem) {
    const Decoded d = decoded(
        "LABEL 9\n"     // 0
        "SET 1 0\n"     // 1: overwritten first
        "ADD 2 3\n"     // 2: reads 2 and 3
        "SET 2 5\n"     // 3: read before: not overwritten first
        "SET 3 1\n"     // 4: the same
        "LABEL 8\n"     // 5: nothing else can see memory here
        "INCR 4 1\n"    // 6: reads 4
        "SET 4 0\n"     // 7
        "SET 1 7\n"     // 8
        "SET 6 1\n"     // 9: overwritten first
        "PRINT 0\n"     // 10: output: the stretch ends
        "SET 5 1\n"     // 11: past the end of the stretch
        "GOTO 9");      // 12
    EXPECT_EQ(jit::overwrittenAfter(d.code, 0), cells({1, 6}));
    EXPECT_EQ(jit::overwrittenAfter(d.code, 9), cells({}));
    EXPECT_EQ(jit::overwrittenAfter(d.code, 10), cells({5}));
    EXPECT_EQ(jit::overwrittenAfter(d.code, 12), cells({}));  // the end of the program
    // A stretch ends at anything that may stop, leave or read memory as a
    // whole, however the cells go on.
    for (const char* ender : {"DIV 1 2", "COP 1 2", "PUSH 3", "POP 4", "CALL 9", "RETURN", "JUMP 1 9", "INPUT 1 1",
                              "SETCHUNK 2", "RAND 1 2", "PRINTNUM 5"}) {
        SCOPED_TRACE(ender);
        const Decoded e = decoded(std::string("LABEL 9\nSET 7 1\n") + ender + "\nSET 8 1\nGOTO 9");
        EXPECT_EQ(jit::overwrittenAfter(e.code, 0), cells({7}));
    }
    // Per jump target: LABEL 9 is one, LABEL 8 is not.
    const std::array<jit::Cells, 256> atTargets =
        jit::overwrittenAtTargets(d.code, d.labels, jit::findJumpTargets(d.code, d.labels));
    EXPECT_EQ(atTargets[9], cells({1, 6}));
    EXPECT_EQ(atTargets[8], cells({}));
    // Given the LABELs, on through a GOTO after the first LABEL of its key;
    // a GOTO to a key with none ends the stretch, and one in a loop of its
    // own is followed only so far.
    const Decoded g = decoded(
        "LABEL 1\n"    // 0
        "SET 2 0\n"    // 1: overwritten first
        "GOTO 3\n"     // 2
        "SET 4 1\n"    // 3: jumped over
        "LABEL 3\n"    // 4
        "ADD 5 6\n"    // 5: reads 5 and 6
        "SET 6 1\n"    // 6
        "SET 7 1\n"    // 7: overwritten first
        "GOTO 8\n"     // 8: no LABEL 8
        "LABEL 3\n"    // 9: not the first LABEL 3
        "SET 9 1");     // 10
    EXPECT_EQ(jit::overwrittenAfter(g.code, 0), cells({2}));
    EXPECT_EQ(jit::overwrittenAfter(g.code, 0, &g.labels), cells({2, 7}));
    const Decoded spin = decoded("LABEL 1\nSET 2 0\nGOTO 1\nSET 3 0");
    EXPECT_EQ(jit::overwrittenAfter(spin.code, 0, &spin.labels), cells({2}));
}

TEST(NativeAnalysis, KeysThatOneJumpAloneNames) {
    const Decoded d = decoded(
        "JUMP 7 1\n"   // key 1: one JUMP, on cell 7
        "JUMP 7 2\n"   // key 2: two JUMPs on cell 7
        "JUMP 7 2\n"
        "JUMP 7 3\n"   // key 3: a JUMP and a GOTO
        "GOTO 3\n"
        "CALL 4\n"     // key 4: a CALL and a JUMP
        "JUMP 9 4\n"
        "JUMP 5 5\n"   // key 5: two JUMPs on different cells
        "JUMP 6 5\n"
        "LABEL 6\n"    // key 6: a LABEL, no jump
        "JUMP 0 0\n"   // key 0: one JUMP, on cell 0
        "GOTO 8");      // key 8: one GOTO
    const std::array<int, 256> tested = jit::onlyJumpTests(d.code);
    for (int k = 0; k < 256; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(tested[k], k == 1 ? 7 : k == 0 ? 0 : -1);
    }
}

TEST(NativeAnalysis, CellsALoopReadsFirst) {
    const Decoded d = decoded(
        "LABEL 1\n"     // 0
        "ADD 3 4\n"     // 1: reads 3, 4
        "SET 5 0\n"     // 2: overwrites 5
        "ADD 5 3\n"     // 3: 5 overwritten, 3 already read
        "POP 6\n"       // 4: overwrites 6
        "PUSH 6\n"      // 5
        "JUMP 7 2\n"    // 6: reads 7
        "LABEL 3\n"     // 7: no jump names 3: the stretch goes on
        "PRINT 8\n"     // 8: reads 8
        "LABEL 2\n"     // 9: a jump target: the stretch ends
        "NOT 9\n"       // 10
        "GOTO 1");      // 11
    const jit::JumpTargets t = jit::findJumpTargets(d.code, d.labels);
    EXPECT_EQ(jit::readAfter(d.code, d.labels, t, 0, {}, 10), (std::vector<uint8_t>{3, 4, 7, 8}));
    EXPECT_EQ(jit::readAfter(d.code, d.labels, t, 0, cells({4, 8}), 10), (std::vector<uint8_t>{3, 7}));
    EXPECT_EQ(jit::readAfter(d.code, d.labels, t, 0, {}, 2), (std::vector<uint8_t>{3, 4}));
    EXPECT_EQ(jit::readAfter(d.code, d.labels, t, 9, {}, 10), (std::vector<uint8_t>{9}));  // up to the GOTO

    // An IF that leaves the loop: the loop goes on after the JUMP's own LABEL.
    const Decoded breaks = decoded(
        "LABEL 1\n"     // 0
        "ADD 3 4\n"     // 1: reads 3, 4
        "JUMP 5 2\n"    // 2: reads 5
        "GOTO 9\n"      // 3: out of the loop
        "LABEL 2\n"     // 4: where the JUMP goes: on
        "COP 6 7\n"     // 5: reads 6, 7
        "JUMP 8 3\n"    // 6: reads 8
        "GOTO 9\n"      // 7: LABEL 4, not the JUMP's, follows: the stretch ends
        "LABEL 4\n"     // 8
        "PRINT 10\n"    // 9
        "LABEL 3\n"     // 10
        "GOTO 1\n"      // 11
        "LABEL 9\n"     // 12
        "GOTO 4");      // 13
    const jit::JumpTargets bt = jit::findJumpTargets(breaks.code, breaks.labels);
    EXPECT_EQ(jit::readAfter(breaks.code, breaks.labels, bt, 0, {}, 10), (std::vector<uint8_t>{3, 4, 5, 6, 7, 8}));
}

TEST(NativeAnalysis, CellsALoopWrites) {
    const Decoded d = decoded(
        "LABEL 1\n"     // 0: the loop's head
        "ADD 3 4\n"     // 1: writes 3
        "COP 5 6\n"     // 2: writes through memory: not counted
        "SET 7 0\n"     // 3: writes 7
        "JUMP 3 1\n"    // 4: a jump back
        "INCR 8 1\n"    // 5: writes 8
        "GOTO 1\n"      // 6: the last jump back
        "SET 9 0\n"     // 7: after it: not the loop's
        "LABEL 2\n"     // 8
        "INPUT 10 2\n"  // 9: writes cells from 10 on
        "GOTO 2");      // 10
    EXPECT_EQ(jit::writtenInLoop(d.code, 0), cells({3, 7, 8}));
    jit::Cells all;
    all.set();
    EXPECT_EQ(jit::writtenInLoop(d.code, 8), all);
    std::string far = "LABEL 1\nSET 2 0\n";
    for (uint32_t i = 0; i < jit::LOOP_LOOK_AHEAD; ++i) far += "INCR 3 1\n";
    const Decoded farAway = decoded(far + "GOTO 1");
    EXPECT_EQ(jit::writtenInLoop(farAway.code, 0), all);  // no jump back within reach
}

TEST(Native, EdgesOfCompiledCode) {
    for (const Case& c : EDGES) runBothWays(c);
}

// A loop's cells that its own code does not write are taken as unchanged at
// its head: a jump back from code past what the compiler looks at, having
// changed one, stores it first, where a COP in the loop reads it.
TEST(Native, LoopCellChangedOutOfSight) {
    std::string listing =
        "SET 1 5\nSET 7 1\nSET 8 10\nSET 2 6\nSET 12 32\n"
        "LABEL 1\nPRINTNUM 1\nADD 4 1\nCOP 7 8\nADD 11 10\nDECR 2 1\nJUMP 2 9\nNOT 13\nJUMP 13 1\nGOTO 3\n"
        "LABEL 9\nPRINTNUM 4\nPRINT 12\nPRINTNUM 11\nRETURN\n";
    for (int i = 0; i < 600; ++i) listing += "SET 21 0\n";  // never runs: only puts the rest out of sight
    listing += "LABEL 3\nINCR 1 3\nGOTO 1";
    // Cell 1 goes 5, 8, 8, 11, 11, 14: every other pass goes through LABEL 3.
    runBothWays({"INCR past the loop's reach, then back to its head", listing, "", "58811111457 57", 0, [](const Outcome& o) {
                     EXPECT_EQ(o.at(1), 14);
                     EXPECT_EQ(o.at(10), 14);
                 }});
}

// COP's checks of the cells in registers take one compare on the side of
// their range where the address was when compiled: addresses that start on
// either side and sweep through the range, reading and writing cells held
// there, changed or not (the loops' own counters among them).
TEST(Native, CopAddressesSweepThroughTheCellsInRegisters) {
    const std::vector<std::pair<const char*, std::string>> programs = {
        {"from above, cells low in the chunk",
         "SET 1 1\nSET 2 2\nSET 3 3\nSET 8 20\nSET 9 17\nSET 10 40\n"
         "LABEL 1\nINCR 1 1\nINCR 2 7\nCOP 8 9\nADD 3 4\nADD 5 2\nDECR 8 1\nDECR 9 1\nDECR 10 1\nJUMP 10 2\nGOTO 1\n"
         "LABEL 2\nPRINTNUM 1\nPRINTNUM 2\nPRINTNUM 3\nPRINTNUM 5"},
        {"from below, cells high in the chunk",
         "SET 250 1\nSET 251 2\nSET 252 3\nSET 248 230\nSET 249 236\nSET 247 40\n"
         "LABEL 1\nINCR 250 1\nINCR 251 7\nCOP 248 249\nADD 252 253\nADD 254 251\nINCR 248 1\nINCR 249 1\n"
         "DECR 247 1\nJUMP 247 2\nGOTO 1\n"
         "LABEL 2\nPRINTNUM 250\nPRINTNUM 251\nPRINTNUM 252\nPRINTNUM 254"},
        {"a read address that the loop keeps, below the cells it changes",
         "SET 20 1\nSET 21 5\nSET 30 2\nSET 2 9\n"
         "LABEL 1\nINCR 22 1\nADD 23 22\nCOP 20 24\nADD 25 24\nDECR 21 1\nJUMP 21 2\nGOTO 1\n"
         "LABEL 2\nSET 21 5\nINCR 20 11\nDECR 30 1\nJUMP 30 3\nGOTO 1\n"
         "LABEL 3\nPRINTNUM 25"},
    };
    for (const auto& [name, listing] : programs) {
        loadListing(listing);
        const std::string out = runLoaded(false, "").out;
        ASSERT_FALSE(out.empty());
        runBothWays({name, listing, "", out, 0, nullptr});
    }
}

// A WHILE's test at its head, in each form that ends in a jump out of the
// loop, alone or after cells worked out in registers, run 0, 1 and 200
// times: the jump back at the end of the body runs the head again there.
// The body reads the truth value through COP (so it is in its cell on every
// pass), and it is printed after the loop; a variant enters the loop by a
// jump into its body, past the test. Cell 1 counts up from `from` to 200,
// cell 3 counts the passes, cell 6 sums what COP read (the cell that cell 4
// names, into cell 13): the truth value, 1 in the loop (0 where the test
// leaves on 1), or the cell counted down.
TEST(Native, WhileLoopsTestedAgainAtTheirEnd) {
    struct Form {
        const char* name;
        const char* head;  // at LABEL 1, leaving for LABEL 9
        int truth;         // the cell of the truth value
        int after;         // its value after the loop
        const char* body;  // what the form needs done at the end of the body
    };
    const std::vector<Form> forms = {
        {"SET t, k; GT t, y; JUMP t", "SET 2 200\nGT 2 1\nJUMP 2 9\n", 2, 0, ""},
        {"a comparison and a JUMP on its cell", "GT 7 1\nJUMP 7 9\n", 7, 0, "SET 7 200\n"},
        {"SET t, 0; ADD t, x; GT t, y; JUMP t", "SET 2 0\nADD 2 7\nGT 2 1\nJUMP 2 9\n", 2, 0, ""},
        {"a JUMP on a cell counted down", "JUMP 10 9\n", 10, 0, "DECR 10 1\n"},
        {"IF y >= k BREAK", "SET 2 199\nLT 2 1\nJUMP 2 8\nGOTO 9\nLABEL 8\n", 2, 1, ""},
        // Cells worked out before the test, as a LOOP's head does.
        {"MOV, INCR, then SET t, k; GT t, y; JUMP t", "MOV 2 1\nINCR 2 1\nSET 14 201\nGT 14 2\nJUMP 14 9\n", 14, 0, ""},
        {"MOV, ADD, SUB, then a comparison and a JUMP", "MOV 15 1\nADD 15 3\nSUB 15 3\nGT 7 15\nJUMP 7 9\n", 7, 0,
         "SET 7 200\n"},
        {"MOV, then IF y >= k BREAK", "MOV 15 1\nSET 2 199\nLT 2 15\nJUMP 2 8\nGOTO 9\nLABEL 8\n", 2, 1, ""},
    };
    for (const Form& f : forms) {
        for (const int from : {200, 199, 0}) {
            for (const bool intoBody : {false, true}) {
                const std::string listing = "SET 1 " + std::to_string(from) + "\nSET 7 200\nSET 10 " +
                                            std::to_string(200 - from) + "\nSET 4 " + std::to_string(f.truth) +
                                            "\nSET 11 32\nSET 12 13\n" + (intoBody ? "GOTO 5\n" : "") + "LABEL 1\n" + f.head +
                                            "LABEL 5\nINCR 1 1\nINCR 3 1\nCOP 4 12\nADD 6 13\n" + f.body +
                                            "GOTO 1\nLABEL 9\nPRINTNUM 3\nPRINT 11\nPRINTNUM " +
                                            std::to_string(f.truth);
                // Counted down from 0 the JUMP's cell wraps: 256 passes.
                const bool wraps = f.truth == 10 && intoBody && from == 200;
                const int passes = wraps ? 256 : std::max(200 - from, intoBody ? 1 : 0);
                const std::string name = std::string(f.name) + ", from " + std::to_string(from) +
                                         (intoBody ? ", entered in its body" : "");
                const int sum = f.truth == 10 ? passes * (passes + 1) / 2 : f.after == 1 ? 0 : passes;  // !intoBody
                runBothWays({name.c_str(), listing, "", std::to_string(passes % 256) + " " + std::to_string(f.after), 0,
                             [&](const Outcome& o) {
                                 EXPECT_EQ(o.at(1), (from + passes) % 256);
                                 EXPECT_EQ(o.at(3), passes % 256);
                                 if (!intoBody) {
                                     EXPECT_EQ(o.at(6), sum % 256);
                                 }
                             }});
            }
        }
    }
}

// A loop's test leaves its truth value in cell 30 and goes on to a COP
// whose address is cell 30 on every other pass (cell 31 on the others, which
// holds 7), or which writes cell 30; the head's test overwrites it again.
// The value read is the one the test left: 1 after a WHILE's test, 0 after
// an IF that leaves a loop. Cell 25 sums cell 40, where the COP writes;
// cell 20 holds the address read, cell 21 the address written, and each is
// switched (XOR) on every pass. Cell 30 holds 77 before the loop (printed,
// so that memory holds it).
TEST(Native, TruthValueReadByTheCopAfterTheTest) {
    struct Form {
        const char* name;
        std::string head;  // at LABEL 1, leaving for LABEL 9 after 10 passes of cell 1
    };
    const std::vector<Form> forms = {
        {"WHILE", "SET 30 10\nGT 30 1\nJUMP 30 9\n"},
        {"IF ... BREAK", "SET 30 9\nLT 30 1\nJUMP 30 8\nGOTO 9\nLABEL 8\n"},
        // The LABEL after the IF is named by a second JUMP too (after the
        // loop, not taken): the same outcome, with the value written.
        {"IF ... BREAK, its LABEL named again", "SET 30 9\nLT 30 1\nJUMP 30 8\nGOTO 9\nLABEL 8\n"},
    };
    struct Copy {
        const char* name;
        int from, fromSwitch, to, toSwitch;  // cells 20, 22, 21, 23
        int sumWhile, sumIf;                 // cell 25 after the loop (the truth value 1, or 0)
    };
    const std::vector<Copy> copies = {
        // The truth value, then 7, into cell 40: 5 x 1 + 5 x 7, or 5 x 0 + 5 x 7.
        {"reads the truth value", 30, 30 ^ 31, 40, 0, 40, 35},
        // 7 into cell 40, then into cell 30: cell 40 holds 7 from the first pass on.
        {"writes the truth value's cell", 31, 0, 40, 40 ^ 30, 70, 70},
        // The truth value into cell 40, then 7 into cell 30, which the next
        // pass's test overwrites: cell 40 holds the truth value throughout.
        {"reads the truth value, then writes its cell", 30, 30 ^ 31, 40, 40 ^ 30, 10, 0},
    };
    for (const Form& f : forms) {
        const bool leaves = std::string(f.name).find("IF") == 0;
        const bool twice = std::string(f.name).find("again") != std::string::npos;
        for (const Copy& c : copies) {
            const std::string listing = "SET 32 32\nSET 31 7\nSET 20 " + std::to_string(c.from) + "\nSET 22 " +
                                        std::to_string(c.fromSwitch) + "\nSET 21 " + std::to_string(c.to) +
                                        "\nSET 23 " + std::to_string(c.toSwitch) + "\nSET 30 77\nPRINTNUM 30\nLABEL 1\n" + f.head +
                                        "COP 20 21\nADD 25 40\nXOR 20 22\nXOR 21 23\nINCR 1 1\nGOTO 1\nLABEL 9\n" +
                                        (twice ? "SET 30 1\nJUMP 30 8\n" : "SET 30 5\n") + "PRINTNUM 25\nPRINT 32\nPRINTNUM 30";
            const int sum = leaves ? c.sumIf : c.sumWhile;
            // Cell 30 is overwritten after the loop too: nothing reads the
            // value the test leaves on the way out.
            const std::string out = "77" + std::to_string(sum) + " " + (twice ? "1" : "5");
            runBothWays({(std::string(f.name) + ", the COP " + c.name).c_str(), listing, "", out, 0,
                         [&](const Outcome& o) { EXPECT_EQ(o.at(1), 10); }});
        }
    }
}

// Every operation against its rule, on values that matter for unsigned
// bytes, with both operands naming one cell as well.
TEST(Native, CellOperationsKeepTheirRules) {
    struct Op {
        const char* name;
        int (*rule)(int x, int y);
    };
    const Op ops[] = {
        {"ADD", [](int x, int y) { return (x + y) & 255; }},
        {"SUB", [](int x, int y) { return (x - y) & 255; }},
        {"MUL", [](int x, int y) { return (x * y) & 255; }},
        {"DIV", [](int x, int y) { return x / y; }},
        {"MOD", [](int x, int y) { return x % y; }},
        {"GT", [](int x, int y) { return int(x > y); }},
        {"LT", [](int x, int y) { return int(x < y); }},
        {"GTE", [](int x, int y) { return int(x >= y); }},
        {"LTE", [](int x, int y) { return int(x <= y); }},
        {"EQ", [](int x, int y) { return int(x == y); }},
        {"NOTEQ", [](int x, int y) { return int(x != y); }},
        {"AND", [](int x, int y) { return int(x != 0 && y != 0); }},
        {"OR", [](int x, int y) { return int(x != 0 || y != 0); }},
        {"XOR", [](int x, int y) { return x ^ y; }},
    };
    const int values[] = {0, 1, 2, 4, 127, 128, 200, 255};
    // Operands just set are in registers; after a jump target they are
    // in memory only.
    for (const bool inMemory : {false, true}) {
        for (const Op& op : ops) {
            std::string listing, expected;
            int key = 0;
            const auto toMemory = [&] {
                if (!inMemory) return std::string();
                const std::string k = std::to_string(key++);
                return "GOTO " + k + "\nLABEL " + k + "\n";
            };
            for (int x : values) {
                for (int y : values) {
                    if (y == 0 && (std::string(op.name) == "DIV" || std::string(op.name) == "MOD")) continue;
                    listing += "SET 1 " + std::to_string(x) + "\nSET 2 " + std::to_string(y) + "\n" + toMemory() +
                               op.name + " 1 2\nPRINTNUM 1\nPRINT 10\n";
                    expected += std::to_string(op.rule(x, y)) + "\n";
                }
                if (x == 0 && (std::string(op.name) == "DIV" || std::string(op.name) == "MOD")) continue;
                listing += "SET 3 " + std::to_string(x) + "\n" + toMemory() + op.name + " 3 3\nPRINTNUM 3\nPRINT 10\n";
                expected += std::to_string(op.rule(x, x)) + "\n";
            }
            runBothWays({(std::string(op.name) + (inMemory ? " on cells in memory" : "")).c_str(),
                         "SET 10 10\n" + listing, "", expected, 0, nullptr});
        }
    }
    // A comparison and a JUMP on its cell: the jump is taken exactly when the
    // comparison is false, and the cell holds the truth value either way.
    for (const Op& op : ops) {
        const std::string name = op.name;
        if (name != "GT" && name != "LT" && name != "GTE" && name != "LTE" && name != "EQ" && name != "NOTEQ") continue;
        std::string listing, expected;
        int key = 0;
        for (int x : values) {
            for (int y : values) {
                const std::string k = std::to_string(key++);
                listing += "SET 1 " + std::to_string(x) + "\nSET 2 " + std::to_string(y) + "\n" + name + " 1 2\nJUMP 1 " +
                           k + "\nPRINT 84\nLABEL " + k + "\nPRINTNUM 1\n";
                expected += std::string(op.rule(x, y) ? "T" : "") + std::to_string(op.rule(x, y));
            }
        }
        runBothWays({(name + " then JUMP").c_str(), "SET 84 84\n" + listing, "", expected, 0, nullptr});
    }
    // The same through a copy: t := x, t := t OP y, JUMP t, with t set again
    // both ways, so that only the jump tells. x and y are left as they were.
    for (const Op& op : ops) {
        const std::string name = op.name;
        if (name != "GT" && name != "LT" && name != "GTE" && name != "LTE" && name != "EQ" && name != "NOTEQ") continue;
        for (const bool inMemory : {false, true}) {
            std::string listing, expected;
            int key = 0;
            for (int x : values) {
                for (int y : values) {
                    const std::string k = std::to_string(key++);
                    listing += "SET 1 " + std::to_string(x) + "\nSET 2 " + std::to_string(y) + "\n" +
                               (inMemory ? "GOTO " + k + "\nLABEL " + k + "\n" : "") + "SET 5 0\nADD 5 1\n" + name +
                               " 5 2\nJUMP 5 " + std::to_string(100 + key) + "\nSET 5 84\nPRINT 5\nLABEL " +
                               std::to_string(100 + key) + "\nSET 5 0\nPRINTNUM 1\nPRINTNUM 2\n";
                    expected += std::string(op.rule(x, y) ? "T" : "") + std::to_string(x) + std::to_string(y);
                }
            }
            runBothWays({(name + " on a copy, then JUMP" + (inMemory ? ", cells in memory" : "")).c_str(), listing, "",
                         expected, 0, nullptr});
            // SET t, k, a comparison of t with y, JUMP t: y compared with the
            // number, t's truth value read on both ways.
            listing.clear();
            expected.clear();
            key = 0;
            for (int k : {0, 1, 128, 250, 255}) {
                for (int y : values) {
                    const std::string to = std::to_string(key++);
                    listing += "SET 2 " + std::to_string(y) + "\n" + (inMemory ? "GOTO " + to + "\nLABEL " + to + "\n" : "") +
                               "SET 5 " + std::to_string(k) + "\n" + name + " 5 2\nJUMP 5 " + std::to_string(100 + key) +
                               "\nPRINT 84\nLABEL " + std::to_string(100 + key) + "\nPRINTNUM 5\n";
                    expected += std::string(op.rule(k, y) ? "T" : "") + std::to_string(op.rule(k, y));
                }
            }
            runBothWays({(name + " of a number, then JUMP" + (inMemory ? ", the other cell in memory" : "")).c_str(),
                         "SET 84 84\n" + listing, "", expected, 0, [](const Outcome& o) { EXPECT_EQ(o.at(2), 255); }});
        }
        // As the IF that leaves a loop, t read on the way on each pass and
        // after the loop.
        std::string listing, expected;
        int key = 0;
        for (int k : {0, 1, 128, 250, 255}) {
            for (int start : {0, 200, 254}) {
                // The model: y counts up from start until k OP y holds.
                int y = start, passes = 0;
                std::string out;
                for (;; ++passes) {
                    y = (y + 1) & 255;
                    if (op.rule(k, y)) break;
                    out += "0";
                    if (passes == 300) break;
                }
                if (passes == 300) continue;  // never: no loop of these
                const std::string head = std::to_string(key++), on = std::to_string(key++), out9 = std::to_string(key++);
                listing += "SET 3 " + std::to_string(start) + "\nLABEL " + head + "\nINCR 3 1\nSET 5 " + std::to_string(k) +
                           "\n" + name + " 5 3\nJUMP 5 " + on + "\nGOTO " + out9 + "\nLABEL " + on + "\nPRINTNUM 5\nGOTO " +
                           head + "\nLABEL " + out9 + "\nPRINTNUM 5\nPRINTNUM 3\n";
                expected += out + "1" + std::to_string(y);
                // The same test jumping back to the loop's head while false, t
                // read after a jump target in the loop: the jump back stores
                // the cells that are not the loop's own.
                const std::string back = std::to_string(key++), inside = std::to_string(key++);
                listing += "SET 5 0\nSET 3 " + std::to_string(start) + "\nLABEL " + back + "\nINCR 3 1\nJUMP 4 " + inside +
                           "\nLABEL " + inside + "\nPRINTNUM 5\nSET 5 " + std::to_string(k) + "\n" + name +
                           " 5 3\nJUMP 5 " + back + "\nPRINTNUM 3\n";
                expected += "0" + out + std::to_string(y);
            }
        }
        runBothWays({(name + " of a number leaving a loop").c_str(), listing, "", expected, 0, nullptr});
    }
    std::string listing, expected;
    for (int x : {0, 1, 5, 255}) {
        listing += "SET 1 " + std::to_string(x) + "\nNOT 1\nJUMP 1 " + std::to_string(x) + "\nPRINT 84\nLABEL " +
                   std::to_string(x) + "\nPRINTNUM 1\n";
        expected += std::string(x == 0 ? "T" : "") + std::to_string(int(x == 0));
    }
    for (int x : {0, 1, 5, 255}) {
        listing += "SET 1 " + std::to_string(x) + "\nNOT 1 7\nPRINTNUM 1\nSET 2 " + std::to_string(x) +
                   "\nINCR 2 200\nPRINTNUM 2\nDECR 2 100\nPRINTNUM 2\n";
        expected += std::to_string(int(x == 0)) + std::to_string((x + 200) & 255) + std::to_string((x + 100) & 255);
    }
    runBothWays({"NOT and JUMP, NOT, INCR, DECR", "SET 84 84\n" + listing, "", expected, 0, nullptr});
}

// More output than the buffer holds, in pieces of every length, so that the
// buffer fills at every offset of a number and of a byte: what was written is
// all there, in order, and the cells changed in registers around the writes
// are kept when the buffer is written out.
TEST(Native, OutputPastTheBuffer) {
    const std::string listing = ".cell i 0\n.cell j 1\n.cell k 2\n.cell t 5\n.cell space 6\n"
                                "SET space, 32\nSET k, 100\n"
                                "LABEL @again\n"
                                // More cells changed than a call keeps in registers.
                                "INCR 10, 1\nINCR 11, 2\nINCR 12, 3\nINCR 13, 4\nINCR 14, 5\nINCR 15, 6\n"
                                "INCR i, 7\nPRINTNUM i\nINCR j, 1\nPRINT space\nPRINTNUM j\n"
                                "DECR 10, 1\nDECR 11, 2\nDECR 12, 3\nDECR 13, 4\nDECR 14, 5\nDECR 15, 6\n"
                                "SET t, 0\nADD t, j\nNOT t\nJUMP t, @again\n"
                                "DECR k, 1\nSET t, 0\nADD t, k\nNOT t\nJUMP t, @again\n";
    std::string expected;
    int i = 0;
    for (int n = 0; n < 100 * 256; ++n) {
        i = (i + 7) % 256;
        expected += std::to_string(i) + " " + std::to_string((n + 1) % 256);
    }
    ASSERT_GT(expected.size(), std::size_t{2} * Console::CAPACITY);
    runBothWays({"numbers and bytes", listing, "", expected, 0, [&](const Outcome& o) {
                     EXPECT_EQ(o.at(0), i);
                     EXPECT_EQ(o.at(1), 0);
                     EXPECT_EQ(o.at(2), 0);
                     for (int c = 10; c <= 15; ++c) EXPECT_EQ(o.at(c), 0) << "cell " << c;
                 }});
}

// RAND draws through DRAW in compiled code too: an embedding program that
// replaces the source sees each of its draws used, in order, one per RAND.
std::vector<int> DRAWS;
std::size_t NEXT_DRAW = 0;
int drawFromList(void*) { return DRAWS[NEXT_DRAW++ % DRAWS.size()]; }

TEST(Native, RandDrawsThroughTheReplaceableSource) {
    const DrawSource saved = M->DRAW;
    M->DRAW = {drawFromList, nullptr};
    // Cell 1 from 10 up to 13 (four values), cell 3 over the whole circle.
    const std::string listing = "SET 1 10\nSET 2 13\nRAND 1 2\nPRINTNUM 1\nPRINT 9\n"
                                "SET 1 10\nRAND 1 2\nPRINTNUM 1\nPRINT 9\n"
                                "SET 3 0\nSET 4 255\nRAND 3 4\nPRINTNUM 3\n";
    DRAWS = {0, 7, 300};
    for (bool compiled : {true, false}) {
        SCOPED_TRACE(compiled ? "compiled" : "interpreted");
        loadListing(listing);
        if (compiled && !compileProgram()) GTEST_SKIP() << "no native code on this machine";
        NEXT_DRAW = 0;
        const Outcome o = runLoaded(compiled, "");
        EXPECT_EQ(NEXT_DRAW, 3u);
        // 10 + 0 mod 4, 10 + 7 mod 4, 0 + 300 mod 256; PRINT 9 writes cell 9, 0.
        EXPECT_EQ(o.out, std::string("10") + '\0' + "13" + '\0' + "44");
    }
    M->DRAW = saved;
}

// More values than the data stack's first array holds: pushes that grow it
// from compiled code, the values kept across the move, popped in order.
TEST(Native, DataStackGrowsPastItsFirstArray) {
    // 3 x 256 x 256 pushes of a counter, then as many pops summed in cell 9
    // (mod 256) and the last popped value printed.
    const std::string listing = ".cell i 0\n.cell j 1\n.cell k 2\n.cell t 5\n.cell v 6\n.cell sum 9\n"
                                "SET k, 3\n"
                                "LABEL @push\nINCR v, 1\nPUSH v\n"
                                "DECR i, 1\nSET t, 0\nADD t, i\nNOT t\nJUMP t, @push\n"
                                "DECR j, 1\nSET t, 0\nADD t, j\nNOT t\nJUMP t, @push\n"
                                "DECR k, 1\nSET t, 0\nADD t, k\nNOT t\nJUMP t, @push\n"
                                "SET k, 3\n"
                                "LABEL @pop\nPOP v\nADD sum, v\n"
                                "DECR i, 1\nSET t, 0\nADD t, i\nNOT t\nJUMP t, @pop\n"
                                "DECR j, 1\nSET t, 0\nADD t, j\nNOT t\nJUMP t, @pop\n"
                                "DECR k, 1\nSET t, 0\nADD t, k\nNOT t\nJUMP t, @pop\n"
                                "PRINTNUM v\n";
    // The values pushed are 1, 2, ..., 196608 mod 256: every residue 768
    // times, so the sum is 0 mod 256; the last one popped is the first, 1.
    runBothWays({"pushed and popped", listing, "", "1", 0, [](const Outcome& o) {
                     EXPECT_EQ(o.at(9), 0);
                     EXPECT_TRUE(o.stack.empty());
                 }});
    // Left on the stack: the newest on top.
    const std::string kept = listing.substr(0, listing.find("SET k, 3\nLABEL @pop"));
    runBothWays({"left pushed", kept, "", "", 0, [](const Outcome& o) {
                     ASSERT_EQ(o.stack.size(), 196608u);
                     EXPECT_EQ(o.stack.front(), 196608 % 256);
                     EXPECT_EQ(o.stack.back(), 1);
                 }});
}

// 256 x 256 x 32 CALLs, each to the LABEL right after it: that many calls
// pending. With `unwind` set, the bottom then returns through all of them.
std::string deepCalls(bool unwind) {
    return std::string(".cell inner 0\n.cell middle 1\n.cell outer 2\n.cell t 5\n.cell unwinding 6\n"
                       "SET outer, 32\n"
                       "LABEL @deeper\n"
                       "CALL @level\n"  // index 2
                       "LABEL @level\n"
                       "JUMP unwinding, @count\n"
                       "INCR 7, 1\n"
                       "RETURN\n"
                       "LABEL @count\n"
                       "DECR inner, 1\nSET t, 0\nADD t, inner\nNOT t\nJUMP t, @deeper\n"
                       "DECR middle, 1\nSET t, 0\nADD t, middle\nNOT t\nJUMP t, @deeper\n"
                       "DECR outer, 1\nSET t, 0\nADD t, outer\nNOT t\nJUMP t, @deeper\n") +
           (unwind ? "SET unwinding, 1\nINCR 8, 1\nRETURN\n" : "");
}

TEST(Native, TwoMillionPendingCalls) {
    runBothWays({"left pending at the end", deepCalls(false), "", "", 0, [](const Outcome& o) {
                     EXPECT_EQ(o.calls, 2097152u);
                     EXPECT_EQ(o.topCall, 2);
                 }});
    runBothWays({"all returned", deepCalls(true), "", "", 0, [](const Outcome& o) {
                     EXPECT_EQ(o.calls, 0u);
                     EXPECT_EQ(o.at(8), 1);
                     EXPECT_EQ(o.at(7), 2097152 % 256);
                 }});
}

// SET 0..9, 1, then `divisions` of DIV k % 10, (3k + 1) % 10 (each
// compiles to a test, a side path and a division), then PRINTNUM 0, in a
// loop that runs `passes` times: compiled with little room for code, the
// code fills its buffer part-way, and the interpreter runs the rest.
std::string divisionsListing(int divisions, int passes) {
    std::string listing;
    for (int k = 0; k < 10; ++k) listing += "SET " + std::to_string(k) + ", 1\n";
    listing += "SET 20, " + std::to_string(passes) + "\nLABEL 1\n";
    for (int k = 0; k < divisions; ++k) listing += "DIV " + std::to_string(k % 10) + ", " + std::to_string((3 * k + 1) % 10) + "\n";
    listing += "PRINTNUM 0\nDECR 20, 1\nSET 21, 0\nADD 21, 20\nNOT 21\nJUMP 21, 1\n";
    return listing;
}

TEST(Native, CodePastItsLimitLeavesTheRestToTheInterpreter) {
    loadListing(divisionsListing(3000, 3));
    const Outcome interpreted = runLoaded(false, "");
    EXPECT_EQ(interpreted.out, "111");
    for (const std::size_t limit : {std::size_t{4096}, std::size_t{20000}, std::size_t{60000}}) {
        for (const uint32_t threshold : {0u, 2u}) {
            SCOPED_TRACE("limit " + std::to_string(limit) + ", threshold " + std::to_string(threshold));
            if (!compileProgram(NativeMode::Fast, 0, {threshold, 512, limit})) GTEST_SKIP() << "no native code on this machine";
            for (int run = 0; run < 2; ++run) expectSameMachine(runLoaded(true, ""), interpreted);
            EXPECT_TRUE(nativeCodeFull());
        }
    }
    // With room enough, nothing is left out.
    ASSERT_TRUE(compileProgram(NativeMode::Fast, 0, EAGER_TIERS));
    expectSameMachine(runLoaded(true, ""), interpreted);
    EXPECT_FALSE(nativeCodeFull());
}

TEST(Native, TwoMillionInstructions) {
    // LABEL 4, INCR 1 1, then 1,999,994 INCR 0 1, then cell 2 := cell 1 - 1
    // and JUMP 2 4: the jump back across the whole program is taken on the
    // first pass only, so cell 0 ends at 2 x 1,999,994 mod 256.
    constexpr int INCRS = 1999994;
    std::string bits = instructionBits(OP_LABEL, 4, 0) + instructionBits(OP_INCR, 1, 1);
    bits.reserve(2000000 * INSTRUCTION_WIDTH);
    const std::string incr = instructionBits(OP_INCR, 0, 1);
    for (int i = 0; i < INCRS; ++i) bits += incr;
    bits += instructionBits(OP_SET, 2, 0) + instructionBits(OP_ADD, 2, 1) + instructionBits(OP_DECR, 2, 1) +
            instructionBits(OP_JUMP, 2, 4);
    loadBits(bits);
    ASSERT_EQ(M->LENCODE, 2000000u);
    if (!compileProgram()) GTEST_SKIP() << "no native code on this machine";
    for (bool compiled : {true, false}) {
        SCOPED_TRACE(compiled ? "compiled" : "interpreted");
        const Outcome o = runLoaded(compiled, "");
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.at(0), 2 * INCRS % 256);
        EXPECT_EQ(o.at(1), 2);
        EXPECT_EQ(o.at(2), 1);
    }
}

// Machines in one process, each with native code of its own, run at once on
// threads of their own: each leaves what it leaves when run alone, whatever
// the others do meanwhile (made with ThreadSanitizer, any state their code
// shares is found). Each runs a program of its own, compiled at once or
// after a few arrivals, so that regions are compiled while others run.
TEST(Native, MachinesRunTheirOwnNativeCodeAtOnce) {
    struct Run {
        std::string listing;
        std::string input;
        NativeTiers tiers;
        std::unique_ptr<Machine> machine = std::make_unique<Machine>();
        std::unique_ptr<NativeEngine> engine = {};
        Outcome alone = {}, together = {};
    };
    std::vector<Run> runs;
    for (std::size_t i = 0; i < EDGES.size(); ++i) {
        runs.push_back({EDGES[i].listing, EDGES[i].input, i % 2 == 0 ? EAGER_TIERS : NativeTiers{2, 3, MOST_CODE}});
    }
    runs.push_back({deepCalls(true), "", EAGER_TIERS});
    runs.push_back({divisionsListing(300, 20), "", NativeTiers{1, 64, MOST_CODE}});
    for (Run& r : runs) {
        const Assembled a = assemble(r.listing);
        ASSERT_TRUE(a.errors.empty());
        r.machine->load(loadProg(a.bits));
    }
    // One at a time, each with code made for it; then all at once, with
    // code made afresh.
    for (Run& r : runs) {
        r.engine = nativeEngineFor(*r.machine, NativeMode::Fast, 0, r.tiers);
        if (r.engine == nullptr) GTEST_SKIP() << "no native code on this machine";
        r.alone = runOn(*r.machine, r.engine.get(), r.input);
        r.engine = nativeEngineFor(*r.machine, NativeMode::Fast, 0, r.tiers);
    }
    std::vector<std::thread> threads;
    for (Run& r : runs) {
        threads.emplace_back([&r] {
            for (int pass = 0; pass < 3; ++pass) r.together = runOn(*r.machine, r.engine.get(), r.input);
        });
    }
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE("program " + std::to_string(i) + ":\n" + runs[i].listing);
        expectSameMachine(runs[i].together, runs[i].alone);
        // And what the interpreter leaves.
        expectSameMachine(runs[i].alone, runOn(*runs[i].machine, nullptr, runs[i].input));
    }
}

}  // namespace

// What each operation reads, writes and does to the run, as data: one row
// per opcode beside the opcode list, so that the assembler, the
// disassembler, the formatter, the run loop, native code, the stepping
// engine and the debugger ask here instead of working it out again.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "isa/opcodes.hpp"

// What an operand stands for.
enum class OperandKind : uint8_t {
    Unused,    // ignored by the operation
    Cell,      // a cell of the current chunk
    Value,     // an 8-bit constant
    LabelKey,  // the key of a LABEL
    Count,     // a count, signed 8-bit
};

// The cells whose values an operation reads, of those its operands name
// (COP's indirect read apart).
enum class CellsRead : uint8_t { None, A, AB };

// The cells an operation writes.
enum class CellsWritten : uint8_t {
    Nothing,
    CellA,       // the cell its first operand names
    Indirect,    // COP: the cell whose position cell b holds
    CellsFromA,  // INPUT: up to n cells from cell a on
};

// How an operation moves the instruction pointer.
enum class JumpKind : uint8_t {
    None,    // on to the next instruction
    Always,  // GOTO: after the first LABEL with its key
    IfZero,  // JUMP: likewise, when cell a holds 0
    Call,    // CALL: likewise, after pushing its own index on the call stack
    Return,  // RETURN: back after the CALL it pops from the call stack
};

// What an operation does with the console.
enum class ConsoleUse : uint8_t { None, ReadsLine, Writes };

// What the 1 that a truth-valued operation writes says of its operands'
// values before it, as numbers 0 to 255: how cell a stands to cell b (the
// comparisons), or that cell a held 0 (NOT). None for the others, AND and OR
// among them, whose 1 says something of each operand on its own.
enum class Truth : uint8_t { None, Greater, Less, GreaterOrEqual, LessOrEqual, Equal, NotEqual, Zero };

// What can go wrong in an operation, as bits. All but EmptyStack stop the run.
enum Mishap : uint8_t {
    NO_MISHAP = 0,
    DIVISION_BY_ZERO = 1,  // DIV, MOD by a cell holding 0
    NOTHING_PENDING = 2,   // RETURN with no CALL pending ends the run
    OUT_OF_MEMORY = 4,     // a stack entry or an input line cannot be had
    EMPTY_STACK = 8,       // POP on an empty data stack: a message, and 255; the run goes on
};
constexpr uint8_t STOPPING_MISHAPS = DIVISION_BY_ZERO | NOTHING_PENDING | OUT_OF_MEMORY;

// How an operation changes a stack: entries popped, then entries pushed.
struct StackEffect {
    int8_t pops;
    int8_t pushes;
};

struct OpcodeFacts {
    std::string_view name;
    Operands shape;
    std::array<OperandKind, 2> operands;  // arg1, arg2
    CellsRead reads;
    CellsWritten writes;
    bool setsChunk;  // SETCHUNK: CHUNK := cell a
    JumpKind jump;
    StackEffect data;   // the data stack (PUSH, POP)
    StackEffect calls;  // the call stack (CALL, RETURN)
    ConsoleUse console;
    uint8_t mishaps;    // Mishap bits
    Truth truth;        // what its 1 means (comparisons, NOT)
    bool usesPointer;   // reads or sets POINTER (the run loop keeps it up to date only around these)
};

// Each operation's effects, in opcode order (checked below against the
// opcode list). Operand kinds and the use of POINTER come from the list
// itself; everything else is written here.
//   reads: the cells its operands name whose values it reads (A: cell a; AB:
//     cells a and b), writes: the cells it writes, chunk: whether it sets CHUNK, jump: how it moves on,
//   data / calls: stack entries popped and pushed, console, mishaps, truth.
#define B21_OPCODE_FACTS(X)                                                                    \
    /*  name      reads  writes      chunk  jump    data   calls  console    mishaps           truth */ \
    X(ADD,       AB,   CellA,      false, None,   0, 0,  0, 0,  None,      NO_MISHAP,        None)   \
    X(SUB,       AB,   CellA,      false, None,   0, 0,  0, 0,  None,      NO_MISHAP,        None)   \
    X(MUL,       AB,   CellA,      false, None,   0, 0,  0, 0,  None,      NO_MISHAP,        None)   \
    X(DIV,       AB,   CellA,      false, None,   0, 0,  0, 0,  None,      DIVISION_BY_ZERO, None)   \
    X(MOD,       AB,   CellA,      false, None,   0, 0,  0, 0,  None,      DIVISION_BY_ZERO, None)   \
    X(PRINTNUM,  A,    Nothing,    false, None,   0, 0,  0, 0,  Writes,    NO_MISHAP,        None)   \
    X(PRINT,     A,    Nothing,    false, None,   0, 0,  0, 0,  Writes,    NO_MISHAP,        None)   \
    X(SET,       None, CellA,      false, None,   0, 0,  0, 0,  None,      NO_MISHAP,        None)   \
    X(COP,       AB,   Indirect,   false, None,   0, 0,  0, 0,  None,      NO_MISHAP,        None)   \
    X(INPUT,     None, CellsFromA, false, None,   0, 0,  0, 0,  ReadsLine, OUT_OF_MEMORY,    None)   \
    X(INPUTNUM,  None, CellA,      false, None,   0, 0,  0, 0,  ReadsLine, OUT_OF_MEMORY,    None)   \
    X(PUSH,      A,    Nothing,    false, None,   0, 1,  0, 0,  None,      OUT_OF_MEMORY,    None)   \
    X(POP,       None, CellA,      false, None,   1, 0,  0, 0,  None,      EMPTY_STACK,      None)   \
    X(LABEL,     None, Nothing,    false, None,   0, 0,  0, 0,  None,      NO_MISHAP,        None)   \
    X(GOTO,      None, Nothing,    false, Always, 0, 0,  0, 0,  None,      NO_MISHAP,        None)   \
    X(GT,        AB,   CellA,      false, None,   0, 0,  0, 0,  None,      NO_MISHAP,        Greater)\
    X(LT,        AB,   CellA,      false, None,   0, 0,  0, 0,  None,      NO_MISHAP,        Less)   \
    X(GTE,       AB,   CellA,      false, None,   0, 0,  0, 0,  None,      NO_MISHAP,        GreaterOrEqual)\
    X(LTE,       AB,   CellA,      false, None,   0, 0,  0, 0,  None,      NO_MISHAP,        LessOrEqual)\
    X(EQ,        AB,   CellA,      false, None,   0, 0,  0, 0,  None,      NO_MISHAP,        Equal)  \
    X(NOTEQ,     AB,   CellA,      false, None,   0, 0,  0, 0,  None,      NO_MISHAP,        NotEqual)\
    X(AND,       AB,   CellA,      false, None,   0, 0,  0, 0,  None,      NO_MISHAP,        None)   \
    X(OR,        AB,   CellA,      false, None,   0, 0,  0, 0,  None,      NO_MISHAP,        None)   \
    X(XOR,       AB,   CellA,      false, None,   0, 0,  0, 0,  None,      NO_MISHAP,        None)   \
    X(NOT,       A,    CellA,      false, None,   0, 0,  0, 0,  None,      NO_MISHAP,        Zero)   \
    X(JUMP,      A,    Nothing,    false, IfZero, 0, 0,  0, 0,  None,      NO_MISHAP,        None)   \
    X(CALL,      None, Nothing,    false, Call,   0, 0,  0, 1,  None,      OUT_OF_MEMORY,    None)   \
    X(RETURN,    None, Nothing,    false, Return, 0, 0,  1, 0,  None,      NOTHING_PENDING,  None)   \
    X(INCR,      A,    CellA,      false, None,   0, 0,  0, 0,  None,      NO_MISHAP,        None)   \
    X(DECR,      A,    CellA,      false, None,   0, 0,  0, 0,  None,      NO_MISHAP,        None)   \
    X(RAND,      AB,   CellA,      false, None,   0, 0,  0, 0,  None,      NO_MISHAP,        None)   \
    X(SETCHUNK,  A,    Nothing,    true,  None,   0, 0,  0, 0,  None,      NO_MISHAP,        None)

// Each row of the facts names the operation of its position, and there is
// one for every operation.
constexpr bool factsInOrder() {
    std::size_t row = 0;
    bool inOrder = true;
#define B21_CHECK_FACT(name, r, w, chunk, j, dataPops, dataPushes, callPops, callPushes, io, bad, t) \
    inOrder = inOrder && OP_##name == row++;
    B21_OPCODE_FACTS(B21_CHECK_FACT)
#undef B21_CHECK_FACT
    return inOrder && row == OPCODE_COUNT;
}
static_assert(factsInOrder(), "the opcode facts must hold one row per operation, in opcode order");

// The kind of each of a shape's two operands.
constexpr std::array<OperandKind, 2> operandKinds(Operands shape) {
    switch (shape) {
        case Operands::A: return {OperandKind::Cell, OperandKind::Unused};
        case Operands::AB: return {OperandKind::Cell, OperandKind::Cell};
        case Operands::AV: return {OperandKind::Cell, OperandKind::Value};
        case Operands::AN: return {OperandKind::Cell, OperandKind::Count};
        case Operands::K: return {OperandKind::LabelKey, OperandKind::Unused};
        case Operands::AK: return {OperandKind::Cell, OperandKind::LabelKey};
        case Operands::None: break;
    }
    return {OperandKind::Unused, OperandKind::Unused};
}

// The facts, indexed by opcode.
inline constexpr std::array<OpcodeFacts, OPCODE_COUNT> OPCODE_FACTS = [] {
    std::array<OpcodeFacts, OPCODE_COUNT> facts{};
    for (std::size_t op = 0; op < OPCODE_COUNT; ++op) {
        facts[op].name = OPCODES[op].name;
        facts[op].shape = OPCODES[op].operands;
        facts[op].operands = operandKinds(OPCODES[op].operands);
    }
#define B21_POINTER(code, name, shape, pointer, words) facts[code].usesPointer = std::string_view(#pointer) == "Uses";
    B21_OPCODES(B21_POINTER)
#undef B21_POINTER
#define B21_FACT(name, r, w, chunk, j, dataPops, dataPushes, callPops, callPushes, io, bad, t) \
    facts[OP_##name].reads = CellsRead::r;                                                    \
    facts[OP_##name].writes = CellsWritten::w;                                                   \
    facts[OP_##name].setsChunk = chunk;                                                    \
    facts[OP_##name].jump = JumpKind::j;                                                       \
    facts[OP_##name].data = {dataPops, dataPushes};                                        \
    facts[OP_##name].calls = {callPops, callPushes};                                       \
    facts[OP_##name].console = ConsoleUse::io;                                                \
    facts[OP_##name].mishaps = bad;                                                        \
    facts[OP_##name].truth = Truth::t;
    B21_OPCODE_FACTS(B21_FACT)
#undef B21_FACT
    return facts;
}();

// Which operand holds a label key, by opcode: 0 for arg1, 1 for arg2, -1 for
// none. A plain array, for loops over every instruction of a program.
inline constexpr std::array<int8_t, OPCODE_COUNT> LABEL_KEY_OPERAND = [] {
    std::array<int8_t, OPCODE_COUNT> which{};
    for (std::size_t op = 0; op < OPCODE_COUNT; ++op) {
        const auto& kinds = OPCODE_FACTS[op].operands;
        which[op] = kinds[0] == OperandKind::LabelKey ? 0 : kinds[1] == OperandKind::LabelKey ? 1 : -1;
    }
    return which;
}();

// The opcode must be below OPCODE_COUNT in each of these.
constexpr const OpcodeFacts& factsOf(int opcode) { return OPCODE_FACTS[static_cast<std::size_t>(opcode)]; }
constexpr OperandKind operandKind(int opcode, int position) { return factsOf(opcode).operands[static_cast<std::size_t>(position)]; }
// Which operand is a label key (0 or 1), or -1: LABEL's and the jumps'.
constexpr int labelKeyOperand(int opcode) { return LABEL_KEY_OPERAND[static_cast<std::size_t>(opcode)]; }
// Whether it may go on elsewhere than at the next instruction.
constexpr bool jumps(int opcode) { return factsOf(opcode).jump != JumpKind::None; }
// Whether it goes to a LABEL (GOTO, JUMP, CALL): its key operand is a target.
constexpr bool jumpsToLabel(int opcode) {
    const JumpKind j = factsOf(opcode).jump;
    return j == JumpKind::Always || j == JumpKind::IfZero || j == JumpKind::Call;
}
constexpr bool writesCell(int opcode) { return factsOf(opcode).writes != CellsWritten::Nothing; }
// Whether it reads the value of the cell its operand at `position` (0 or 1) names.
constexpr bool readsOperand(int opcode, int position) {
    const CellsRead r = factsOf(opcode).reads;
    return position == 0 ? r != CellsRead::None : r == CellsRead::AB;
}
// Whether it draws from the machine's pseudo-random generator (RAND).
constexpr bool drawsRandom(int opcode) { return opcode == OP_RAND; }
// Whether it gives cell a a value without reading the one it held (SET, POP, INPUTNUM).
constexpr bool overwritesCellA(int opcode) { return factsOf(opcode).writes == CellsWritten::CellA && !readsOperand(opcode, 0); }
constexpr bool readsInput(int opcode) { return factsOf(opcode).console == ConsoleUse::ReadsLine; }
constexpr bool writesOutput(int opcode) { return factsOf(opcode).console == ConsoleUse::Writes; }
constexpr bool canStop(int opcode) { return (factsOf(opcode).mishaps & STOPPING_MISHAPS) != 0; }
constexpr bool touchesStack(int opcode) {
    const OpcodeFacts& f = factsOf(opcode);
    return f.data.pops || f.data.pushes || f.calls.pops || f.calls.pushes;
}
// Whether it compares cell a with cell b (GT, LT, GTE, LTE, EQ, NOTEQ).
constexpr bool isComparison(int opcode) {
    const Truth t = factsOf(opcode).truth;
    return t != Truth::None && t != Truth::Zero;
}

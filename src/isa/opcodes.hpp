// The instruction set: the one list of the machine's 32 operations, and the
// decoded form of an instruction. Every other part (dispatch, names, the
// assembler, the disassembler, native code, editor grammars) derives from it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

struct Instruction {
    uint8_t opcode;
    uint8_t arg1;
    uint8_t arg2;
};

constexpr std::size_t INSTRUCTION_WIDTH = 21;

// One instruction in a program file is 21 characters '0'/'1', each field
// written most significant digit first, with nothing between instructions:
//
//    0      4 5           12 13          20
//   +--------+--------------+--------------+
//   | opcode |     arg1     |     arg2     |
//   +--------+--------------+--------------+
//     5 bits     8 bits         8 bits
//
// Operand shapes, named for what arg1 and arg2 mean to the operation:
//   a, b  cells of the current chunk      v  an 8-bit constant
//   k     a label key                     n  a count (signed 8-bit)
enum class Operands { None, A, AB, AV, AN, K, AK };

// How many operands an operation of this shape reads.
constexpr int operandCount(Operands shape) {
    return shape == Operands::None ? 0 : shape == Operands::A || shape == Operands::K ? 1 : 2;
}

// The one list of operations: opcode, name (the handler's name too), operand
// shape, whether the handler reads or sets POINTER (the run loop keeps
// POINTER up to date only around those), and what it does, in words for
// whoever reads a listing.
#define B21_OPCODES(X) \
    X(0, ADD, AB, Ignores, "cell a := cell a + cell b, modulo 256")                                            \
    X(1, SUB, AB, Ignores, "cell a := cell a - cell b, modulo 256")                                            \
    X(2, MUL, AB, Ignores, "cell a := cell a * cell b, modulo 256")                                            \
    X(3, DIV, AB, Uses, "cell a := cell a / cell b, rounded down")                                             \
    X(4, MOD, AB, Uses, "cell a := cell a % cell b")                                                           \
    X(5, PRINTNUM, A, Ignores, "writes cell a in decimal")                                                     \
    X(6, PRINT, A, Ignores, "writes cell a as one byte")                                                       \
    X(7, SET, AV, Ignores, "cell a := v")                                                                      \
    X(8, COP, AB, Ignores, "the cell whose position cell b holds := the cell whose position cell a holds")     \
    X(9, INPUT, AN, Ignores, "reads a line; its first n bytes go to cells a, a+1, ...")                        \
    X(10, INPUTNUM, A, Ignores, "reads a line; cell a := its decimal value")                                   \
    X(11, PUSH, A, Ignores, "pushes cell a onto the data stack")                                               \
    X(12, POP, A, Ignores, "pops the data stack into cell a")                                                  \
    X(13, LABEL, K, Ignores, "a jump target with key k; does nothing")                                         \
    X(14, GOTO, K, Uses, "goes on after the first LABEL k")                                                    \
    X(15, GT, AB, Ignores, "cell a := 1 if cell a > cell b, else 0")                                           \
    X(16, LT, AB, Ignores, "cell a := 1 if cell a < cell b, else 0")                                           \
    X(17, GTE, AB, Ignores, "cell a := 1 if cell a >= cell b, else 0")                                         \
    X(18, LTE, AB, Ignores, "cell a := 1 if cell a <= cell b, else 0")                                         \
    X(19, EQ, AB, Ignores, "cell a := 1 if cell a == cell b, else 0")                                          \
    X(20, NOTEQ, AB, Ignores, "cell a := 1 if cell a != cell b, else 0")                                       \
    X(21, AND, AB, Ignores, "cell a := 1 if both cell a and cell b are not 0, else 0")                         \
    X(22, OR, AB, Ignores, "cell a := 1 if cell a or cell b is not 0, else 0")                                 \
    X(23, XOR, AB, Ignores, "cell a := cell a ^ cell b, bit by bit")                                           \
    X(24, NOT, A, Ignores, "cell a := 1 if cell a is 0, else 0")                                               \
    X(25, JUMP, AK, Uses, "if cell a is 0, goes on after the first LABEL k")                                   \
    X(26, CALL, K, Uses, "pushes this instruction's index on the call stack, goes on after the first LABEL k") \
    X(27, RETURN, None, Uses, "goes back after the last CALL; with none pending, ends the run")                \
    X(28, INCR, AV, Ignores, "cell a := cell a + v, modulo 256")                                               \
    X(29, DECR, AV, Ignores, "cell a := cell a - v, modulo 256")                                               \
    X(30, RAND, AB, Ignores, "cell a := a pseudo-random value from cell a up to cell b")                       \
    X(31, SETCHUNK, A, Ignores, "CHUNK := cell a: the 256 cells that operands name")

// Opcodes by name, for the code that looks for one: OP_LABEL is 13.
enum Opcode : uint8_t {
#define B21_NAME(code, name, shape, pointer, words) OP_##name = code,
    B21_OPCODES(B21_NAME)
#undef B21_NAME
};

constexpr std::size_t OPCODE_COUNT = 32;
constexpr std::size_t MEMORY_SIZE = 65536;
constexpr std::size_t CHUNK_SIZE = 256;

// Whether an opcode names one of the operations (a field of 5 digits 0 and
// 1 always does; other characters can give more).
constexpr bool namesOperation(int opcode) { return opcode >= 0 && static_cast<std::size_t>(opcode) < OPCODE_COUNT; }

struct OpcodeInfo {
    std::string_view name;
    Operands operands;
    std::string_view effect;  // what it does, in words
};

// Each row's opcode is its position, and there are exactly OPCODE_COUNT rows.
constexpr bool opcodesInOrder() {
    std::size_t row = 0;
    bool inOrder = true;
#define B21_CHECK(code, name, shape, pointer, words) inOrder = inOrder && (code) == row++;
    B21_OPCODES(B21_CHECK)
#undef B21_CHECK
    return inOrder && row == OPCODE_COUNT;
}
static_assert(opcodesInOrder(), "the opcode list must hold opcodes 0 to 31 in order");

// Names and shapes, indexed by opcode.
inline constexpr std::array<OpcodeInfo, OPCODE_COUNT> OPCODES = {{
#define B21_INFO(code, name, shape, pointer, words) {#name, Operands::shape, words},
    B21_OPCODES(B21_INFO)
#undef B21_INFO
}};

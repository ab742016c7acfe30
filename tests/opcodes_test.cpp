// The opcode numbers, pinned by a table typed in here from the machine's
// description rather than taken from the opcode list, and one program
// written in raw digits that shows every operation's effect in its output.
#include <gtest/gtest.h>

#include <bitset>
#include <stdexcept>
#include <string>
#include <vector>

#include "asm/assembler.hpp"
#include "asm/disassembler.hpp"
#include "harness.hpp"
#include "isa/facts.hpp"
#include "vm/machine.hpp"

using namespace b21test;

namespace {

struct Row {
    int number;
    const char* digits;  // the opcode field as it stands in a program file
    const char* name;
};

// Typed in from the description's table of the 32 operations.
const Row OPCODE_TABLE[] = {
    {0, "00000", "ADD"},       {1, "00001", "SUB"},       {2, "00010", "MUL"},    {3, "00011", "DIV"},
    {4, "00100", "MOD"},       {5, "00101", "PRINTNUM"},  {6, "00110", "PRINT"},  {7, "00111", "SET"},
    {8, "01000", "COP"},       {9, "01001", "INPUT"},     {10, "01010", "INPUTNUM"}, {11, "01011", "PUSH"},
    {12, "01100", "POP"},      {13, "01101", "LABEL"},    {14, "01110", "GOTO"},  {15, "01111", "GT"},
    {16, "10000", "LT"},       {17, "10001", "GTE"},      {18, "10010", "LTE"},   {19, "10011", "EQ"},
    {20, "10100", "NOTEQ"},    {21, "10101", "AND"},      {22, "10110", "OR"},    {23, "10111", "XOR"},
    {24, "11000", "NOT"},      {25, "11001", "JUMP"},     {26, "11010", "CALL"},  {27, "11011", "RETURN"},
    {28, "11100", "INCR"},     {29, "11101", "DECR"},     {30, "11110", "RAND"},  {31, "11111", "SETCHUNK"},
};

const Row& row(const std::string& name) {
    for (const Row& r : OPCODE_TABLE) {
        if (name == r.name) return r;
    }
    throw std::invalid_argument("no operation " + name);
}

// One instruction in raw digits: the opcode field from the table above,
// the operands written out in base 2 here.
std::string raw(const std::string& name, int arg1 = 0, int arg2 = 0) {
    return row(name).digits + std::bitset<8>(arg1).to_string() + std::bitset<8>(arg2).to_string();
}

TEST(OpcodeTable, TheTableItselfIsWhole) {
    // The digits are the number in base 2, and every number appears once.
    ASSERT_EQ(std::size(OPCODE_TABLE), 32u);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(OPCODE_TABLE[i].number, i);
        EXPECT_EQ(OPCODE_TABLE[i].digits, std::bitset<5>(i).to_string()) << OPCODE_TABLE[i].name;
    }
}

TEST(OpcodeTable, NamesAndNumbersAgreeWithTheOpcodeList) {
    ASSERT_EQ(OPCODES.size(), std::size(OPCODE_TABLE));
    for (const Row& r : OPCODE_TABLE) {
        EXPECT_EQ(OPCODES[r.number].name, r.name) << "opcode " << r.number;
    }
}

TEST(OpcodeTable, AssemblerAndDisassemblerUseTheseNumbers) {
    for (const Row& r : OPCODE_TABLE) {
        const Assembled a = assemble(std::string(r.name) + " 1, 1");
        ASSERT_TRUE(a.errors.empty()) << r.name;
        EXPECT_EQ(a.bits.substr(0, 5), r.digits) << r.name;
        const std::string listing = disassemble(raw(r.name, 1, 1)).listing;
        EXPECT_EQ(listing.substr(0, listing.find(' ')), r.name) << listing;
    }
}

// What each operation reads and does, typed in from the description's table
// of the 32 operations and from the Parts that specify them:
//   operands: as the table lists them (a, b cells; v a value; n a count;
//     k a label key; none);
//   reads: the cells named by its operands whose values it reads ("a",
//     "a, b", or ""; COP's cell at a position apart);
//   writes: "a" cell a, "[b]" the cell whose position cell b holds (an
//     indirect copy), "a+" a run of cells from cell a, "" none;
//   jump: "" goes on, "goto", "if0", "call", "return";
//   data, calls: what it does to the data stack and the call stack;
//   console: "out" writes, "in" reads a line;
//   stops: what ends the run there ("/0" a zero divisor, "return" nothing
//     pending, "memory" no memory left), "empty" a message and 255;
//   truth: what its result 1 says of the values of cell a and cell b before
//     it, compared as numbers 0 to 255 (the comparisons and NOT).
struct FactRow {
    const char* name;
    const char* operands;
    const char* reads;
    const char* writes;
    const char* jump;
    const char* data;
    const char* calls;
    const char* console;
    const char* mishaps;
    bool pointer;  // reads or sets the instruction pointer
    const char* truth;
};

const FactRow FACT_TABLE[] = {
    {"ADD", "a, b", "a, b", "a", "", "", "", "", "", false, ""},
    {"SUB", "a, b", "a, b", "a", "", "", "", "", "", false, ""},
    {"MUL", "a, b", "a, b", "a", "", "", "", "", "", false, ""},
    {"DIV", "a, b", "a, b", "a", "", "", "", "", "/0", true, ""},
    {"MOD", "a, b", "a, b", "a", "", "", "", "", "/0", true, ""},
    {"PRINTNUM", "a", "a", "", "", "", "", "out", "", false, ""},
    {"PRINT", "a", "a", "", "", "", "", "out", "", false, ""},
    {"SET", "a, v", "", "a", "", "", "", "", "", false, ""},
    {"COP", "a, b", "a, b", "[b]", "", "", "", "", "", false, ""},
    {"INPUT", "a, n", "", "a+", "", "", "", "in", "memory", false, ""},
    {"INPUTNUM", "a", "", "a", "", "", "", "in", "memory", false, ""},
    {"PUSH", "a", "a", "", "", "push", "", "", "memory", false, ""},
    {"POP", "a", "", "a", "", "pop", "", "", "empty", false, ""},
    {"LABEL", "k", "", "", "", "", "", "", "", false, ""},
    {"GOTO", "k", "", "", "goto", "", "", "", "", true, ""},
    {"GT", "a, b", "a, b", "a", "", "", "", "", "", false, "a > b"},
    {"LT", "a, b", "a, b", "a", "", "", "", "", "", false, "a < b"},
    {"GTE", "a, b", "a, b", "a", "", "", "", "", "", false, "a >= b"},
    {"LTE", "a, b", "a, b", "a", "", "", "", "", "", false, "a <= b"},
    {"EQ", "a, b", "a, b", "a", "", "", "", "", "", false, "a == b"},
    {"NOTEQ", "a, b", "a, b", "a", "", "", "", "", "", false, "a != b"},
    {"AND", "a, b", "a, b", "a", "", "", "", "", "", false, ""},
    {"OR", "a, b", "a, b", "a", "", "", "", "", "", false, ""},
    {"XOR", "a, b", "a, b", "a", "", "", "", "", "", false, ""},
    {"NOT", "a", "a", "a", "", "", "", "", "", false, "a == 0"},
    {"JUMP", "a, k", "a", "", "if0", "", "", "", "", true, ""},
    {"CALL", "k", "", "", "call", "", "push", "", "memory", true, ""},
    {"RETURN", "none", "", "", "return", "", "pop", "", "return", true, ""},
    {"INCR", "a, v", "a", "a", "", "", "", "", "", false, ""},
    {"DECR", "a, v", "a", "a", "", "", "", "", "", false, ""},
    {"RAND", "a, b", "a, b", "a", "", "", "", "", "", false, ""},
    {"SETCHUNK", "a", "a", "", "", "", "", "", "", false, ""},
};

std::string operandLetter(OperandKind kind, int position) {
    switch (kind) {
        case OperandKind::Cell: return position == 0 ? "a" : "b";
        case OperandKind::Value: return "v";
        case OperandKind::Count: return "n";
        case OperandKind::LabelKey: return "k";
        case OperandKind::Unused: break;
    }
    return "";
}

std::string stackWord(StackEffect e) {
    if (e.pops == 0 && e.pushes == 1) return "push";
    if (e.pops == 1 && e.pushes == 0) return "pop";
    if (e.pops == 0 && e.pushes == 0) return "";
    return "?";
}

TEST(OpcodeFacts, AgreeWithTheDescription) {
    ASSERT_EQ(std::size(FACT_TABLE), OPCODE_COUNT);
    for (std::size_t op = 0; op < OPCODE_COUNT; ++op) {
        const FactRow& r = FACT_TABLE[op];
        const OpcodeFacts& f = OPCODE_FACTS[op];
        SCOPED_TRACE(r.name);
        EXPECT_EQ(f.name, r.name);
        std::string operands;
        for (int i = 0; i < 2; ++i) {
            const std::string letter = operandLetter(f.operands[static_cast<std::size_t>(i)], i);
            if (!letter.empty()) operands += (operands.empty() ? "" : ", ") + letter;
        }
        EXPECT_EQ(operands.empty() ? "none" : operands, r.operands);
        EXPECT_STREQ(f.reads == CellsRead::AB ? "a, b" : f.reads == CellsRead::A ? "a" : "", r.reads);
        const char* writes = f.writes == CellsWritten::CellA ? "a" : f.writes == CellsWritten::Indirect ? "[b]" : f.writes == CellsWritten::CellsFromA ? "a+" : "";
        EXPECT_STREQ(writes, r.writes);
        const char* jump = f.jump == JumpKind::Always ? "goto" : f.jump == JumpKind::IfZero ? "if0" : f.jump == JumpKind::Call ? "call"
                           : f.jump == JumpKind::Return ? "return" : "";
        EXPECT_STREQ(jump, r.jump);
        EXPECT_EQ(stackWord(f.data), r.data);
        EXPECT_EQ(stackWord(f.calls), r.calls);
        EXPECT_STREQ(f.console == ConsoleUse::Writes ? "out" : f.console == ConsoleUse::ReadsLine ? "in" : "", r.console);
        const std::string mishaps = std::string(f.mishaps & DIVISION_BY_ZERO ? "/0" : "") + (f.mishaps & NOTHING_PENDING ? "return" : "") +
                                    (f.mishaps & OUT_OF_MEMORY ? "memory" : "") + (f.mishaps & EMPTY_STACK ? "empty" : "");
        EXPECT_EQ(mishaps, r.mishaps);
        EXPECT_EQ(f.usesPointer, r.pointer);
        EXPECT_EQ(f.setsChunk, std::string(r.name) == "SETCHUNK");
        const char* truth = f.truth == Truth::Greater ? "a > b" : f.truth == Truth::Less ? "a < b"
                            : f.truth == Truth::GreaterOrEqual ? "a >= b" : f.truth == Truth::LessOrEqual ? "a <= b"
                            : f.truth == Truth::Equal ? "a == b" : f.truth == Truth::NotEqual ? "a != b"
                            : f.truth == Truth::Zero ? "a == 0" : "";
        EXPECT_STREQ(truth, r.truth);

        // The queries say the same as the row.
        const std::string ops = r.operands;
        const int key = ops == "k" ? 0 : ops == "a, k" ? 1 : -1;
        EXPECT_EQ(labelKeyOperand(static_cast<int>(op)), key);
        EXPECT_EQ(LABEL_KEY_OPERAND[op], key);
        EXPECT_EQ(jumps(static_cast<int>(op)), *r.jump != '\0');
        EXPECT_EQ(jumpsToLabel(static_cast<int>(op)), *r.jump != '\0' && std::string(r.jump) != "return");
        EXPECT_EQ(writesCell(static_cast<int>(op)), *r.writes != '\0');
        EXPECT_EQ(readsOperand(static_cast<int>(op), 0), *r.reads != '\0');
        EXPECT_EQ(readsOperand(static_cast<int>(op), 1), std::string(r.reads) == "a, b");
        EXPECT_EQ(overwritesCellA(static_cast<int>(op)), std::string(r.writes) == "a" && *r.reads == '\0');
        EXPECT_EQ(drawsRandom(static_cast<int>(op)), std::string(r.name) == "RAND");
        EXPECT_EQ(readsInput(static_cast<int>(op)), std::string(r.console) == "in");
        EXPECT_EQ(writesOutput(static_cast<int>(op)), std::string(r.console) == "out");
        EXPECT_EQ(touchesStack(static_cast<int>(op)), *r.data != '\0' || *r.calls != '\0');
        const std::string m = r.mishaps;
        EXPECT_EQ(canStop(static_cast<int>(op)), m == "/0" || m == "return" || m == "memory");
        EXPECT_EQ(isComparison(static_cast<int>(op)), std::string(r.truth).find(" b") != std::string::npos);
    }
}

// Every operation whose effect can be seen, run from raw digits. Cell 9
// holds ',' between results; cell 1 and 2 are the operands of each test.
TEST(OpcodeTable, EveryOperationDoesWhatItsNumberMeans) {
    std::vector<std::string> program;
    auto emit = [&](const std::string& name, int a = 0, int b = 0) { program.push_back(raw(name, a, b)); };
    auto binary = [&](const std::string& name, int x, int y) {  // cell 1 := x name y, then print it
        emit("SET", 1, x);
        emit("SET", 2, y);
        emit(name, 1, 2);
        emit("PRINTNUM", 1);
    };
    emit("SET", 9, ',');
    binary("ADD", 200, 100);  // 44
    emit("PRINT", 9);
    binary("SUB", 5, 7);  // 254
    emit("PRINT", 9);
    binary("MUL", 20, 13);  // 4
    emit("PRINT", 9);
    binary("DIV", 200, 7);  // 28
    emit("PRINT", 9);
    binary("MOD", 200, 7);  // 4
    emit("PRINT", 9);
    // Each comparison on (5, 3), (3, 5) and (4, 4).
    for (const char* comparison : {"GT", "LT", "GTE", "LTE", "EQ", "NOTEQ"}) {
        binary(comparison, 5, 3);
        binary(comparison, 3, 5);
        binary(comparison, 4, 4);
        emit("PRINT", 9);
    }
    // The truth operations on (0, 5), (5, 3) and (0, 0); XOR bit by bit.
    for (const char* logic : {"AND", "OR"}) {
        binary(logic, 0, 5);
        binary(logic, 5, 3);
        binary(logic, 0, 0);
        emit("PRINT", 9);
    }
    binary("XOR", 12, 10);  // 6
    emit("PRINT", 9);
    emit("SET", 1, 0);
    emit("NOT", 1);
    emit("PRINTNUM", 1);  // 1
    emit("SET", 1, 7);
    emit("NOT", 1);
    emit("PRINTNUM", 1);  // 0
    emit("PRINT", 9);
    emit("SET", 1, 250);
    emit("INCR", 1, 10);
    emit("PRINTNUM", 1);  // 4
    emit("DECR", 1, 5);
    emit("PRINTNUM", 1);  // 255
    emit("PRINT", 9);
    // COP: the cell at position cell 3 (10) goes to the position cell 4 holds (11).
    emit("SET", 3, 10);
    emit("SET", 4, 11);
    emit("SET", 10, 77);
    emit("COP", 3, 4);
    emit("PRINTNUM", 11);  // 77
    emit("PRINT", 9);
    // INPUT takes up to n characters of a line; INPUTNUM a number modulo 256.
    emit("INPUT", 20, 2);
    emit("PRINT", 20);
    emit("PRINT", 21);
    emit("PRINTNUM", 22);  // "ab0": the third character was not stored
    emit("INPUTNUM", 23);
    emit("PRINTNUM", 23);  // 300 -> 44
    emit("PRINT", 9);
    // The data stack gives back the last value pushed first.
    emit("SET", 1, 8);
    emit("PUSH", 1);
    emit("SET", 1, 9);
    emit("PUSH", 1);
    emit("POP", 5);
    emit("POP", 6);
    emit("PRINTNUM", 5);
    emit("PRINTNUM", 6);  // 98
    emit("PRINT", 9);
    // GOTO skips to its LABEL; JUMP jumps only on a cell holding 0.
    emit("SET", 6, 'X');
    emit("SET", 7, 'Y');
    emit("GOTO", 40);
    emit("PRINT", 6);
    emit("LABEL", 40);
    emit("SET", 1, 0);
    emit("JUMP", 1, 41);
    emit("PRINT", 6);
    emit("LABEL", 41);
    emit("SET", 1, 1);
    emit("JUMP", 1, 42);
    emit("PRINT", 7);  // Y: cell 1 was not 0
    emit("LABEL", 42);
    emit("PRINT", 9);
    // CALL goes to the subroutine at the end; its RETURN comes back here.
    emit("CALL", 50);
    emit("PRINT", 7);  // after the subroutine's S
    emit("PRINT", 9);
    // RAND of cell 1 = 0 up to cell 2 = 1 gives 0 or 1; cell 0 holds 99,
    // so that an operation which copied or added cells would show.
    emit("SET", 0, 99);
    emit("SET", 1, 0);
    emit("SET", 2, 1);
    emit("RAND", 1, 2);
    emit("SET", 2, 1);
    emit("LTE", 1, 2);
    emit("PRINTNUM", 1);  // 1
    emit("PRINT", 9);
    // SETCHUNK: cell 0 of chunk 1 is another cell than cell 0 of chunk 0.
    emit("SET", 1, 1);
    emit("SETCHUNK", 1);
    emit("SET", 0, 'C');
    emit("PRINT", 0);
    emit("SETCHUNK", 3);  // cell 3 of chunk 1 holds 0: back to chunk 0
    emit("PRINTNUM", 0);  // 99
    // A RETURN with no call pending ends the run: the PRINT after it never runs.
    emit("RETURN");
    emit("PRINT", 6);
    emit("LABEL", 50);
    emit("SET", 8, 'S');
    emit("PRINT", 8);
    emit("RETURN");

    std::string text;
    for (const std::string& instruction : program) {
        ASSERT_EQ(instruction.size(), 21u);
        text += instruction;
    }
    const Result r = runText(text, "abc\n300\n");
    EXPECT_EQ(r.out,
              "44,254,4,28,4,"
              "100,"  // GT
              "010,"  // LT
              "101,"  // GTE
              "011,"  // LTE
              "001,"  // EQ
              "110,"  // NOTEQ
              "010,"  // AND
              "110,"  // OR
              "6,10,4255,77,ab044,98,Y,SY,1,C99");
    EXPECT_EQ(r.status, 0);
}

}  // namespace

// The listing language: every form and what it expands to, every diagnostic,
// includes, macros and the scratch cells.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "asm/assembler.hpp"
#include "harness.hpp"

using namespace b21test;
namespace fs = std::filesystem;

namespace {

// Included files for the listings below, served from memory.
const std::map<std::string, std::string> FILES = {
    {"lib/twice.asm", ".macro TWICE c\nPRINT c\nPRINT c\n.endmacro\n.include \"more.asm\"\n"},
    {"lib/more.asm", ".const FIVE 5\n"},
    {"a.asm", "PRINT 1\n.include \"b.asm\"\n"},
    {"b.asm", "PRINT 2\n.include \"a.asm\"\n"},
    {"bad.asm", "PRINT 1\nPRNT 2\n"},
    {"marked.asm", "\xEF\xBB\xBFPRINT 3\n"},
    {"defs.asm", ".cell count 3\n.const LIMIT 2 + 1\n"},
};

// Builds assembler options whose loader answers from the FILES table instead of the disk. A path
// missing from the table sets reason and returns no text, and the assembler puts that reason into
// its "cannot include" diagnostic, as the tests below expect. The table's keys carry directory
// parts such as lib/more.asm, so the loader receives paths already resolved against the including
// file: twice.asm's .include "more.asm" arrives as lib/more.asm.
AssembleOptions fromMemory() {
    AssembleOptions options;
    options.loader = [](const std::string& path, std::string& reason) -> std::optional<std::string> {
        const auto found = FILES.find(path);
        if (found == FILES.end()) {
            reason = "No such file or directory";
            return std::nullopt;
        }
        return found->second;
    };
    return options;
}

// The instructions a listing assembles to, as the disassembler writes them.
std::vector<std::string> expansion(const std::string& listing) {
    // Assembles under the name t.asm with the in-memory loader. On any error only the messages
    // come back, each prefixed with "error: ", so a failing case shows its diagnostics in place of
    // an instruction list, which no expected list below contains.
    const Assembled a = assemble(listing, "t.asm", fromMemory());
    std::vector<std::string> out;
    for (const AsmError& e : a.errors) out.push_back("error: " + e.message);
    if (!a.errors.empty()) return out;
    // Disassembles the bits and reads the listing line by line, so the comparison sees
    // instructions as the disassembler spells them, with numbers in place of names, characters and
    // expressions.
    std::istringstream lines(disassemble(a.bits).listing);
    for (std::string line; std::getline(lines, line);) {
        // Cuts each line at its first ';', dropping whatever the disassembler appends as a
        // comment; with no ';' find gives npos and substr keeps the whole line. An operand like
        // SET 1, ';' comes back from the disassembler as 59, so no operand is cut.
        line = line.substr(0, line.find(';'));
        // Drops the spaces left in front of the cut comment. For a line of only spaces
        // find_last_not_of gives npos, npos + 1 wraps to 0, and the whole line is erased, leaving
        // an empty string.
        line.erase(line.find_last_not_of(' ') + 1);
        out.push_back(line);
    }
    return out;
}

using Lines = std::vector<std::string>;

// Each case pairs a listing with the exact disassembled lines it must produce. Values end up as a
// byte: SET 1 -1 gives 255, INCR 1, -128 gives 128, and a leading zero is still decimal, so 0255
// is 255. In the expression case N is 3, cell c is 3*2 = 6 and (N + 1) * 2 << 1 is 16; -1 >> 1
// stays -1 and is written 255, so the right shift keeps the sign.
TEST(Language, EveryFormExpandsToTheseInstructions) {
    // The JZ, JNZ and IF cases show JUMP taken when its cell is zero: JZ 1, 5 is just JUMP 1, 5,
    // while JNZ copies the cell into the scratch cell with SET 0 and ADD, inverts it with NOT and
    // jumps on that. An operand that is already the scratch cell skips the copy. A comparison with
    // a #constant loads the constant into the scratch cell and turns the operator round, so 1 < #5
    // becomes GT 9, 1.
    struct Case {
        const char* listing;
        // Structured control takes keys from the lowest not written as a number, in order of first
        // use: in LOOP, IF, BREAK the loop head takes 0, the IF's skip label 1 and the loop exit
        // 2, while a LOOP with no BREAK gets no exit label. A macro argument acts as if
        // parenthesised, so DOUBLE 1, 1 + 2 gives (1 + 2) * 2 = 6 rather than 5, and each SKIP
        // expansion gets a fresh key for @@over.
        Lines instructions;
    };
    // More traced values: - -~+1 is -(-(~1)) = -2, written 254, and BIG >> 38 is 1<<40 >> 38 = 4
    // into cell x = 5. MOV 1, 2 becomes a clear and an add, while MOV 3, 3 produces nothing. HALT
    // becomes a GOTO to a LABEL appended at the end under the lowest unused key, 2 once 0 and 1
    // are written. PRINTS sets the scratch cell only when the character changes, so "Hi!!" prints
    // 33 twice after one SET.
    const Case cases[] = {
        // Numbers, characters, negative values, operands split by commas or spaces.
        {"SET 1, 0x2A\nSET 1, 0b101\nSET 1, 0255\nSET 1 -1\nINCR 1, -128\nINPUT 4, -127",
         {"SET 1, 42", "SET 1, 5", "SET 1, 255", "SET 1, 255", "INCR 1, 128", "INPUT 4, 129"}},
        {"SET 1, 'A'\nSET 1 '\\n'\nSET 1, '\\x7e'\nSET 1, '\\''\nSET 1, '\\\\'\nSET 1, '\\0'\nSET 1, ';'\nSET 1, '#'\nSET 1, ','",
         {"SET 1, 65", "SET 1, 10", "SET 1, 126", "SET 1, 39", "SET 1, 92", "SET 1, 0", "SET 1, 59", "SET 1, 35", "SET 1, 44"}},
        {"SET 1, '\\t'\nSET 1, '\\r'\nSET 1, '\\\"'\nSET 1, ' '", {"SET 1, 9", "SET 1, 13", "SET 1, 34", "SET 1, 32"}},
        // Expressions, with C's precedence, constants and cells.
        {".const N 3\n.cell c N*2\nSET c, (N + 1) * 2 << 1\nSET 1, 1 + 2 * 3\nSET 1, 7 & 3 | 8\nSET 1, 6 ^ 3\n"
         "SET 1, ~0 & 255\nSET 1, 10 % 3 - 1\nSET 1, -1 >> 1\nSET 1, 200 / 7\nSET 1, c+1 - -1",
         {"SET 6, 16", "SET 1, 7", "SET 1, 11", "SET 1, 5", "SET 1, 255", "SET 1, 0", "SET 1, 255", "SET 1, 28", "SET 1, 8"}},
        {".cell x, 2 + 3\n.const BIG 1<<40\nSET x, BIG >> 38", {"SET 5, 4"}},
        {"SET 1, - -~+1\nSET 1, -(2 - 3) * ((4))\nSET 1, 0x7fffffffffffffff % 256\nSET 1, 0b0000000000000000000000000000000000000000000000000000000000000000000001",
         {"SET 1, 254", "SET 1, 4", "SET 1, 255", "SET 1, 1"}},
        // A UTF-8 byte-order mark before the first line, of the listing or of an included file.
        {"\xEF\xBB\xBFPRINT 1\n.include \"marked.asm\"", {"PRINT 1", "PRINT 3"}},
        {".const A 1 + 2 * 3  ; the rest of the line\n.cell c A - 1\nSET c A", {"SET 6, 7"}},
        // A name in a key position is its number.
        {".const K 7\nLABEL K\nGOTO K+0", {"LABEL 7", "GOTO 7"}},
        // Pseudo-instructions.
        {"MOV 1, 2\nMOV 3, 3", {"SET 1, 0", "ADD 1, 2"}},
        {"HALT\nPRINT 0", {"GOTO 0", "PRINT 0", "LABEL 0"}},
        {"LABEL 0\nCALL 1\nLABEL 1\nHALT\nRETURN", {"LABEL 0", "CALL 1", "LABEL 1", "GOTO 2", "RETURN", "LABEL 2"}},
        {".scratch 9\nPRINTS \"Hi!!\"", {"SET 9, 72", "PRINT 9", "SET 9, 105", "PRINT 9", "SET 9, 33", "PRINT 9", "PRINT 9"}},
        {".scratch 9\nPRINTS \"a;#,\\n\"",
         {"SET 9, 97", "PRINT 9", "SET 9, 59", "PRINT 9", "SET 9, 35", "PRINT 9", "SET 9, 44", "PRINT 9", "SET 9, 10", "PRINT 9"}},
        {".scratch 9\nLABEL 5\nJNZ 1, 5\nJNZ 9, 5\nJZ 1, 5",
         {"LABEL 5", "SET 9, 0", "ADD 9, 1", "NOT 9", "JUMP 9, 5", "NOT 9", "JUMP 9, 5", "JUMP 1, 5"}},
        // Structured control: keys from the lowest free, in order of first use.
        {"IF 1\nPRINT 1\nEND", {"JUMP 1, 0", "PRINT 1", "LABEL 0"}},
        {"IF 1\nPRINT 1\nELSE\nPRINT 2\nEND", {"JUMP 1, 0", "PRINT 1", "GOTO 1", "LABEL 0", "PRINT 2", "LABEL 1"}},
        {".scratch 9\nIF !1\nPRINT 1\nEND", {"SET 9, 0", "ADD 9, 1", "NOT 9", "JUMP 9, 0", "PRINT 1", "LABEL 0"}},
        {".scratch 9\nIF 1 == 2\nEND", {"SET 9, 0", "ADD 9, 1", "EQ 9, 2", "JUMP 9, 0", "LABEL 0"}},
        {".scratch 9\nIF 1 != 2\nEND", {"SET 9, 0", "ADD 9, 1", "NOTEQ 9, 2", "JUMP 9, 0", "LABEL 0"}},
        {".scratch 9\nIF 1 < 2\nEND", {"SET 9, 0", "ADD 9, 1", "LT 9, 2", "JUMP 9, 0", "LABEL 0"}},
        {".scratch 9\nIF 1 <= 2\nEND", {"SET 9, 0", "ADD 9, 1", "LTE 9, 2", "JUMP 9, 0", "LABEL 0"}},
        {".scratch 9\nIF 1 > 2\nEND", {"SET 9, 0", "ADD 9, 1", "GT 9, 2", "JUMP 9, 0", "LABEL 0"}},
        {".scratch 9\nIF 1 >= 2\nEND", {"SET 9, 0", "ADD 9, 1", "GTE 9, 2", "JUMP 9, 0", "LABEL 0"}},
        // A constant goes into the scratch cell, compared the other way round.
        {".scratch 9\nIF 1 < #5 ; five\nEND", {"SET 9, 5", "GT 9, 1", "JUMP 9, 0", "LABEL 0"}},
        {".scratch 9\n.const L 10\nIF 1 >= # L * 2\nEND", {"SET 9, 20", "LTE 9, 1", "JUMP 9, 0", "LABEL 0"}},
        {".scratch 9\nIF 1 == #'a'\nEND", {"SET 9, 97", "EQ 9, 1", "JUMP 9, 0", "LABEL 0"}},
        // Operands that are the scratch cells themselves.
        {".scratch 9\nIF 9 < 2\nEND", {"LT 9, 2", "JUMP 9, 0", "LABEL 0"}},
        {".scratch 9\nIF 2 < 9\nEND", {"GT 9, 2", "JUMP 9, 0", "LABEL 0"}},
        {".scratch 9\nIF !9\nEND", {"NOT 9", "JUMP 9, 0", "LABEL 0"}},
        {".scratch 9, 8\nIF 9 <= #5\nEND", {"SET 8, 5", "LTE 9, 8", "JUMP 9, 0", "LABEL 0"}},
        {".scratch 9, 8\nIF 8 <= #5\nEND", {"SET 9, 5", "GTE 9, 8", "JUMP 9, 0", "LABEL 0"}},
        {"WHILE 1\nPRINT 1\nEND", {"LABEL 0", "JUMP 1, 1", "PRINT 1", "GOTO 0", "LABEL 1"}},
        {"LOOP\nPRINT 1\nEND", {"LABEL 0", "PRINT 1", "GOTO 0"}},
        {"LOOP\nIF 1\nBREAK\nEND\nCONTINUE\nEND", {"LABEL 0", "JUMP 1, 1", "GOTO 2", "LABEL 1", "GOTO 0", "GOTO 0", "LABEL 2"}},
        {"WHILE 1\nLOOP\nBREAK\nEND\nCONTINUE\nEND",
         {"LABEL 0", "JUMP 1, 1", "LABEL 2", "GOTO 3", "GOTO 2", "LABEL 3", "GOTO 0", "GOTO 0", "LABEL 1"}},
        // Numeric keys stay where they are; generated ones go round them.
        {"LABEL 0\nIF 1\nEND\nGOTO 0\nGOTO @x\nLABEL @x\nLABEL 2", {"LABEL 0", "JUMP 1, 1", "LABEL 1", "GOTO 0", "GOTO 3", "LABEL 3", "LABEL 2"}},
        // Macros: parameters as if in parentheses, local labels per expansion, macros in macros.
        {".macro TWICE c\nPRINT c\nPRINT c\n.endmacro\nTWICE 3", {"PRINT 3", "PRINT 3"}},
        {".macro DOUBLE c, v\nSET c, v * 2\n.endmacro\nDOUBLE 1, 1 + 2\nDOUBLE 2 'a'", {"SET 1, 6", "SET 2, 194"}},
        {".macro SKIP\nGOTO @@over\nPRINT 1\nLABEL @@over\n.endmacro\nSKIP\nSKIP",
         {"GOTO 0", "PRINT 1", "LABEL 0", "GOTO 1", "PRINT 1", "LABEL 1"}},
        {".macro GO k\nGOTO k\n.endmacro\n.macro OUTER\nGO @@end\nLABEL @@end\n.endmacro\nOUTER\nOUTER",
         {"GOTO 0", "LABEL 0", "GOTO 1", "LABEL 1"}},
        {".scratch 9\n.macro ABOVE c, n\nIF c > #n\nPRINT c\nEND\n.endmacro\nABOVE 1, 2+1",
         {"SET 9, 3", "LT 9, 1", "JUMP 9, 0", "PRINT 1", "LABEL 0"}},
        // Includes, relative to the including file; macros and constants come along.
        {".include \"lib/twice.asm\"\nTWICE FIVE", {"PRINT 5", "PRINT 5"}},
        // The tail stays after the end that HALT jumps to.
        {"HALT\n.tail 01", {"GOTO 0", "LABEL 0", ".tail 01"}},
    };
    // Streams the listing when a comparison fails, so the report names which of the many cases
    // went wrong; EXPECT rather than ASSERT lets the remaining cases still run.
    for (const Case& c : cases) EXPECT_EQ(expansion(c.listing), c.instructions) << c.listing;
}

// The first line each diagnostic is written as, for a listing named t.asm.
TEST(Language, EveryDiagnosticHasThisFirstLine) {
    struct Case {
        std::string listing;
        std::string first;
    };
    const Case cases[] = {
        // Errors.
        {"PRNT 1", "t.asm:1:1: error: unknown mnemonic 'PRNT'; did you mean 'PRINT'?"},
        {"FROB 1", "t.asm:1:1: error: unknown mnemonic 'FROB'"},
        {".cnst X 1\n", "t.asm:1:1: error: unknown directive '.cnst'; did you mean '.const'?"},
        {"PRINT countr\n.cell counter 1", "t.asm:1:7: error: unknown name 'countr'; did you mean 'counter'?"},
        {"LABEL @loop\nGOTO @lop", "t.asm:2:6: error: unknown label '@lop'; did you mean '@loop'?"},
        {"SET 1, 256", "t.asm:1:8: error: value 256 out of range -128-255"},
        {"SET 1, -129", "t.asm:1:8: error: value -129 out of range -128-255"},
        {"PRINT -1", "t.asm:1:7: error: cell -1 out of range 0-255"},
        {"GOTO 256", "t.asm:1:6: error: label key 256 out of range 0-255"},
        {".cell c 256", "t.asm:1:9: error: cell number '256' out of range 0-255"},
        {"SET 1, 1 / 0", "t.asm:1:10: error: division by zero in expression"},
        {"SET 1, 0x7fffffffffffffff + 1", "t.asm:1:27: error: overflow in expression"},
        {"SET 1, 1 << 64", "t.asm:1:10: error: shift by 64 in expression"},
        {"SET 1, (2", "t.asm:1:8: error: missing ')'"},
        {"SET 1, 2 +", "t.asm:1:10: error: expression ends too soon"},
        {"SET 1, 2)", "t.asm:1:9: error: unexpected ')' in expression"},
        {"SET 1, 0x", "t.asm:1:8: error: invalid operand '0x'"},
        {"SET 1, 0x10000000000000041", "t.asm:1:8: error: number '0x10000000000000041' too large (the largest is 9223372036854775807)"},
        {"SET 1, 1 + 0b1" + std::string(64, '0'), "t.asm:1:12: error: number '0b1" + std::string(64, '0') + "' too large (the largest is 9223372036854775807)"},
        {"SET 1, 9223372036854775808", "t.asm:1:8: error: number '9223372036854775808' too large (the largest is 9223372036854775807)"},
        {"\xEF\xBB\xBFSET 1, $", "t.asm:1:8: error: unexpected character '$'"},
        {"PRINT 1\n\xEF\xBB\xBF", "t.asm:2:1: error: unexpected character '\\xEF'"},
        {"SET 1, 'ab'", "t.asm:1:8: error: invalid character literal"},
        {"SET 1, '\\q'", "t.asm:1:8: error: invalid character literal"},
        {".scratch 9\nPRINTS \"abc", "t.asm:2:8: error: missing closing '\"'"},
        {"SET 1, $", "t.asm:1:8: error: unexpected character '$'"},
        {"SET 1,, 2", "t.asm:1:7: error: missing operand before ','"},
        {"SET 1, 2,", "t.asm:1:9: error: missing operand after ','"},
        {"ADD 1", "t.asm:1:1: error: ADD takes 2 operands, not 1"},
        {".const A B\n.const B A\nSET 1, A", "t.asm:2:10: error: 'A' is defined in terms of itself"},
        {".const A 1\nPRINT A\n.cell A 2", "t.asm:3:7: error: duplicate cell name 'A'"},
        {"LABEL @x\nLABEL @x", "t.asm:2:7: error: duplicate label '@x'"},
        {"SET @x, 1\nLABEL @x", "t.asm:1:5: error: label name '@x' where a cell or a number is expected"},
        {"GOTO @@x", "t.asm:1:6: error: local label '@@x' outside a macro"},
        {"PRINTS \"hi\"", "t.asm:1:1: error: PRINTS needs a scratch cell: name one with .scratch"},
        {"JNZ 1, 2\nLABEL 2", "t.asm:1:1: error: JNZ needs a scratch cell: name one with .scratch"},
        {"IF 1 < 2\nEND", "t.asm:1:4: error: a condition '<' needs a scratch cell: name one with .scratch"},
        {".scratch 9\nIF 9 < #2\nEND",
         "t.asm:2:4: error: comparing the scratch cell with a constant needs a second scratch cell: name two with .scratch"},
        {".scratch 9\n.scratch 8", "t.asm:2:1: error: .scratch given twice"},
        {".scratch 1, 2, 3", "t.asm:1:1: error: .scratch takes one or two cells"},
        {".scratch 9\nPRINTS 1", "t.asm:2:1: error: PRINTS takes one text in double quotes"},
        {"MOV 1", "t.asm:1:1: error: MOV takes 2 cells, not 1 operand"},
        {"HALT 1", "t.asm:1:1: error: HALT takes no operand, not 1 operand"},
        {"IF\nEND", "t.asm:1:1: error: IF needs a condition"},
        {"IF 1\nPRINT 1", "t.asm:1:1: error: IF without END"},
        {"LOOP\nELSE\nEND", "t.asm:2:1: error: ELSE without IF"},
        {"IF 1\nELSE\nELSE\nEND", "t.asm:3:1: error: second ELSE for one IF"},
        {"END", "t.asm:1:1: error: END without IF, WHILE or LOOP"},
        {"BREAK", "t.asm:1:1: error: BREAK outside WHILE or LOOP"},
        {"LOOP\nCONTINUE 1\nEND", "t.asm:2:10: error: CONTINUE takes no operand"},
        {".scratch 9\nIF == 2\nEND", "t.asm:2:4: error: '==' needs a cell on its left"},
        {".scratch 9\nIF 1 ==\nEND", "t.asm:2:6: error: '==' needs a cell or #constant on its right"},
        {".macro M\nPRINT 1", "t.asm:1:1: error: .macro without .endmacro"},
        {".endmacro", "t.asm:1:1: error: .endmacro without .macro"},
        {".macro PRINT\n.endmacro", "t.asm:1:8: error: macro 'PRINT' has the name of an instruction"},
        {".macro M a, a\n.endmacro", "t.asm:1:13: error: duplicate parameter 'a'"},
        {".macro M\n.endmacro\n.macro M\n.endmacro", "t.asm:3:8: error: duplicate macro 'M'"},
        {".macro M a\nPRINT a\n.endmacro\nM 1, 2", "t.asm:4:1: error: macro 'M' takes 1 argument, not 2"},
        {".macro A\nB\n.endmacro\n.macro B\nA\n.endmacro\nA", "t.asm:5:1: error: macro 'A' expands itself"},
        {".include \"nowhere.asm\"", "t.asm:1:10: error: cannot include 'nowhere.asm': No such file or directory"},
        {".include nowhere.asm", "t.asm:1:1: error: .include takes a path in double quotes"},
        {".include \"a.asm\"", "b.asm:2:10: error: 'a.asm' includes itself"},
        {".include \"bad.asm\"", "bad.asm:2:1: error: unknown mnemonic 'PRNT'; did you mean 'PRINT'?"},
        {".tail 012", "t.asm:1:1: error: .tail takes 1 to 20 digits 0 and 1"},
        {".tail 01\nRETURN", "t.asm:2:1: error: instruction after .tail"},
        // Warnings.
        {"LABEL 3\nRETURN", "t.asm:1:1: warning: label 3 is never jumped to"},
        {"LABEL @unused", "t.asm:1:1: warning: label @unused is never jumped to"},
        {"GOTO 99", "t.asm:1:1: warning: no LABEL carries key 99: this GOTO does nothing"},
        {"CALL 98", "t.asm:1:1: warning: no LABEL carries key 98: this CALL does nothing"},
        {"JZ 1, 97", "t.asm:1:1: warning: no LABEL carries key 97: this JUMP does nothing"},
        {"GOTO 4\nLABEL 4\nLABEL 4", "t.asm:3:1: warning: LABEL 4 repeats key 4: jumps go to the first LABEL with that key"},
        {"INPUT 10, 0", "t.asm:1:11: warning: INPUT with a count of 0 stores nothing"},
        {"INPUT 10, 200", "t.asm:1:11: warning: INPUT with a count of 200 stores nothing (counts 128-255 are negative)"},
        {"INPUT 10 -5", "t.asm:1:10: warning: INPUT with a count of -5 stores nothing (counts 128-255 are negative)"},
        {"PRINT 1, 2", "t.asm:1:10: warning: PRINT ignores its second operand"},
        {"RETURN 1", "t.asm:1:8: warning: RETURN ignores its operands"},
        {".cell spare 4\nRETURN", "t.asm:1:7: warning: cell 'spare' is never used"},
        {".const LIMIT 4\nRETURN", "t.asm:1:8: warning: constant 'LIMIT' is never used"},
        {"CALL @sub\nPRINT 1\nLABEL @sub\nRETURN", "t.asm:3:1: warning: code falls through into LABEL @sub, which only CALL reaches"},
        {"LABEL @sub\nRETURN\nCALL @sub", "t.asm:1:1: warning: the run starts in the subroutine at LABEL @sub, which only CALL reaches"},
    };
    for (const Case& c : cases) {
        // diagnosticsInOrder merges errors and warnings into one list, and each case checks only
        // its front, so a listing that also draws later diagnostics still passes as long as the
        // expected one comes first.
        const std::vector<AsmError> all = diagnosticsInOrder(assemble(c.listing, "t.asm", fromMemory()));
        // ASSERT returns from the whole test, so a case that produces no diagnostic at all stops
        // the loop instead of letting front() read an empty vector.
        ASSERT_FALSE(all.empty()) << c.listing;
        const std::string text = formatDiagnostic(all.front());
        // formatDiagnostic may add note lines after the first newline, so only the text before it
        // is compared; with no newline find gives npos and substr keeps everything.
        EXPECT_EQ(text.substr(0, text.find('\n')), c.first) << c.listing;
    }
}

// Each listing must assemble with neither errors nor warnings. Together they cover patterns the
// warnings must not fire on: a CALL target reached only after a RETURN, HALT counting as a jump
// that ends fall-through, an INPUT count of 127 at the top of the positive range, and an included
// constant left unused.
TEST(Language, CleanListingsDrawNoWarning) {
    const char* listings[] = {
        "CALL @sub\nRETURN\nLABEL @sub\nRETURN",        // reached only by CALL, after a RETURN
        "LABEL @deeper\nCALL @level\nLABEL @level\nGOTO @deeper",  // a CALL just before its own LABEL
        ".cell c 1\n.const N 2\nSET c, N\nPRINT c\nINPUT c, 127\n",
        "HALT\nLABEL @sub\nRETURN\nCALL @sub",          // HALT is a jump
        ".include \"lib/more.asm\"\nRETURN",             // an included name need not be used
    };
    for (const char* listing : listings) {
        const Assembled a = assemble(listing, "t.asm", fromMemory());
        // The streamed message is built only when the check fails, so front() is taken from a
        // vector that is not empty: the errors when there are any, otherwise the warnings.
        EXPECT_TRUE(a.errors.empty() && a.warnings.empty())
            << listing << "\n" << (a.errors.empty() ? a.warnings : a.errors).front().message;
    }
}

// The notes say where a problem came through: each macro expansion, each include.
TEST(Language, NotesGiveTheExpansionAndIncludeChain) {
    const Assembled a = assemble("\n.include \"lib/twice.asm\"\n.macro BAD\nTWICE 300\n.endmacro\nBAD\n", "t.asm", fromMemory());
    ASSERT_EQ(a.errors.size(), 2u);
    EXPECT_EQ(formatDiagnostic(a.errors[0]),
              "lib/twice.asm:2:7: error: cell 300 out of range 0-255\n"
              "t.asm:4:1: note: in expansion of macro 'TWICE'\n"
              "t.asm:6:1: note: in expansion of macro 'BAD'\n");
    // a.asm and b.asm include each other. The error lands at column 10 of b.asm's second line,
    // where the quoted path begins, and one note per include walks back through a.asm to t.asm.
    const Assembled cycle = assemble(".include \"a.asm\"\n", "t.asm", fromMemory());
    ASSERT_EQ(cycle.errors.size(), 1u);
    EXPECT_EQ(formatDiagnostic(cycle.errors[0]),
              "b.asm:2:10: error: 'a.asm' includes itself\n"
              "a.asm:2:1: note: in file included from here\n"
              "t.asm:1:1: note: in file included from here\n");
    const Assembled twice = assemble(".cell c 1\nPRINT c\n.const c 2\n", "t.asm");
    ASSERT_EQ(twice.errors.size(), 1u);
    EXPECT_EQ(formatDiagnostic(twice.errors[0]),
              "t.asm:3:8: error: duplicate constant name 'c'\n"
              "t.asm:1:7: note: 'c' is first defined here\n");
}

// The debugger's view: each instruction where its text is written.
TEST(Language, DebugInfoPointsAtTheWrittenText) {
    // Eight instructions are expected: TWICE FIVE gives two PRINTs (0 and 1), PRINTS "ok" gives
    // SET, PRINT, SET, PRINT (2 to 5), and HALT gives its GOTO (6) and end LABEL (7). Instructions
    // from a macro body point at the body's file and line, not at the call.
    const Assembled a = assemble(".include \"lib/twice.asm\"\n.scratch 9\nTWICE FIVE\nPRINTS \"ok\"\nHALT\n", "t.asm", fromMemory());
    ASSERT_TRUE(a.errors.empty()) << a.errors.front().message;
    ASSERT_EQ(a.debug.instructions.size(), 8u);
    EXPECT_EQ(a.debug.fileName(0), "lib/twice.asm");
    EXPECT_EQ(a.debug.instructions[0].line, 2);
    EXPECT_EQ(a.debug.text(0), "PRINT c");
    EXPECT_EQ(a.debug.fileName(2), "t.asm");
    EXPECT_EQ(a.debug.instructions[2].line, 4);
    // Every instruction of one PRINTS, here the last of its four, maps back to the same source
    // text.
    EXPECT_EQ(a.debug.text(5), "PRINTS \"ok\"");
    EXPECT_EQ(a.debug.text(6), "HALT");
    // Each file once, with its lines; each instruction's expansions, innermost first.
    ASSERT_EQ(a.debug.files.size(), 3u);
    EXPECT_EQ(a.debug.files[2].name, "lib/more.asm");
    EXPECT_EQ(a.debug.files[1].line(3), "PRINT c");
    // Walks an instruction's expansion chain: each instruction holds the index of its innermost
    // expansion, each expansion its parent, and a negative index ends the walk. Each step records
    // the file and line where that expansion was called.
    const auto chain = [&](std::size_t i) {
        std::vector<std::string> places;
        for (int e = a.debug.instructions[i].expansion; e >= 0; e = a.debug.expansions[static_cast<std::size_t>(e)].parent) {
            const Expansion& x = a.debug.expansions[static_cast<std::size_t>(e)];
            places.push_back(a.debug.files[static_cast<std::size_t>(x.file)].name + ":" + std::to_string(x.line));
        }
        return places;
    };
    EXPECT_EQ(chain(0), (std::vector<std::string>{"t.asm:3"}));  // TWICE FIVE, not the include it was defined in
    // Instruction 2 comes from PRINTS, which is not a macro, so its chain is empty.
    EXPECT_EQ(chain(2), std::vector<std::string>{});

    // A PRINTS keeps its text once, not once per instruction.
    const Assembled long_ = assemble(".scratch 9\nPRINTS \"" + std::string(20000, 'a') + "\"\n", "t.asm");
    ASSERT_TRUE(long_.errors.empty());
    // The 20000 identical characters need one SET followed by a PRINT each, 20001 instructions.
    // Each reports the full source line, the 8 characters of PRINTS and the opening quote, 20000
    // letters and the closing quote, 20009 in all, while files stays at one entry.
    EXPECT_EQ(long_.debug.instructions.size(), 20001u);
    EXPECT_EQ(long_.debug.files.size(), 1u);
    EXPECT_EQ(long_.debug.text(20000).size(), 20009u);

    // Label keys keep their names, a macro's local ones too; cells theirs.
    const Assembled named = assemble(".macro M\nLABEL @@here\nGOTO @@here\n.endmacro\n.cell c 4\nLABEL 0\nGOTO @top\nLABEL @top\nM\nPRINT c\nGOTO 0\n", "t.asm");
    // @top is the first generated key, 1, because 0 is written as a number; the macro's @@here
    // then takes 2. The labels map holds only named keys, so numeric 0 is absent, and names are
    // stored without their @ or @@ prefix.
    ASSERT_TRUE(named.errors.empty()) << named.errors.front().message;
    EXPECT_EQ(named.debug.labels, (std::map<int, std::string>{{1, "top"}, {2, "here"}}));
    EXPECT_EQ(named.debug.cells, (std::vector<std::pair<std::string, int>>{{"c", 4}}));
}

// Running out of keys says how many each kind took.
// Each place written "file:line:column-endColumn", to compare at a glance.
std::string placeOf(const SourceRange& r) {
    // endColumn is one past the last character: count at column 7 of ".cell count 3" spans 7-12
    // for its five letters.
    return r.file + ":" + std::to_string(r.line) + ":" + std::to_string(r.column) + "-" + std::to_string(r.endColumn);
}

// Checks the symbol table an editor would use: each cell, constant, macro and label, with its
// value, its definition and every use, listed in order of definition, the included file's names
// first.
TEST(Language, SymbolsGiveDefinitionsAndUses) {
    const std::string listing =
        ".include \"defs.asm\"\n"   // 1
        "; counts down\n"             // 2
        ".macro SHOW c\n"             // 3
        "PRINTNUM c\n"                // 4
        "PRINTNUM count\n"            // 5
        ".endmacro\n"                 // 6
        "SET count, LIMIT\n"          // 7
        "LABEL @top\n"                // 8
        "SHOW count\n"                // 9
        "DECR count, 1\n"             // 10
        "SHOW  LIMIT\n"               // 11
        "JUMP count, @done\n"         // 12
        "GOTO @top\n"                 // 13
        "LABEL @done\n";              // 14
    // main.asm includes defs.asm, which makes count cell 3 and LIMIT the value 2 + 1 = 3; no error
    // may occur, and a failure shows the first one.
    const Assembled a = assemble(listing, "main.asm", fromMemory());
    ASSERT_TRUE(a.errors.empty()) << formatDiagnostic(a.errors[0]);
    // For a label the value is its key: @top gets 0 and @done 1, both generated. For a macro the
    // value is not checked, since it has none.
    struct Expected {
        SymbolKind kind;
        const char* name;
        int64_t value;
        const char* definition;
        std::vector<std::string> uses;
    };
    // Positions counted by hand from the text above and defs.asm. A use in
    // the macro's body (line 5) is listed once for its two expansions, and
    // a name given as the macro's argument is used where the call writes it.
    const std::vector<Expected> expected = {
        {SymbolKind::Cell, "count", 3, "defs.asm:1:7-12",
         {"main.asm:7:5-10", "main.asm:9:6-11", "main.asm:5:10-15", "main.asm:10:6-11", "main.asm:12:6-11"}},
        {SymbolKind::Constant, "LIMIT", 3, "defs.asm:2:8-13", {"main.asm:7:12-17", "main.asm:11:7-12"}},
        {SymbolKind::Macro, "SHOW", 0, "main.asm:3:8-12", {"main.asm:9:1-5", "main.asm:11:1-5"}},
        {SymbolKind::Label, "@top", 0, "main.asm:8:7-11", {"main.asm:13:6-10"}},
        {SymbolKind::Label, "@done", 1, "main.asm:14:7-12", {"main.asm:12:13-18"}},
    };
    ASSERT_EQ(a.symbols.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Symbol& got = a.symbols[i];
        const Expected& want = expected[i];
        SCOPED_TRACE(want.name);
        EXPECT_EQ(got.kind, want.kind);
        EXPECT_EQ(got.name, want.name);
        // Macros carry no value; every other kind does once its definition has assembled.
        EXPECT_EQ(got.hasValue, want.kind != SymbolKind::Macro);
        if (got.hasValue) {
            EXPECT_EQ(got.value, want.value);
        }
        EXPECT_EQ(placeOf(got.definition), want.definition);
        std::vector<std::string> uses;
        for (const SourceRange& r : got.uses) uses.push_back(placeOf(r));
        EXPECT_EQ(uses, want.uses);
    }
}

// The listing has an out-of-range cell number, 300, and a GOTO to a label never defined, yet the
// defined names still come back; @nowhere produces no symbol, so there are exactly two.
TEST(Language, SymbolsComeWithErrorsToo) {
    // An editor needs them most while the listing is wrong.
    const Assembled a = assemble(".cell n 300\n.const K 4\nSET n, K\nGOTO @nowhere\n", "t.asm");
    ASSERT_FALSE(a.errors.empty());
    ASSERT_EQ(a.symbols.size(), 2u);
    EXPECT_EQ(a.symbols[0].name, "n");
    EXPECT_FALSE(a.symbols[0].hasValue);  // its number is out of range
    EXPECT_EQ(a.symbols[1].name, "K");
    EXPECT_TRUE(a.symbols[1].hasValue);
    EXPECT_EQ(a.symbols[1].value, 4);
    ASSERT_EQ(a.symbols[1].uses.size(), 1u);
    EXPECT_EQ(placeOf(a.symbols[1].uses[0]), "t.asm:3:8-9");
}

// There are 256 keys, 0 to 255. The listing writes key 0 as a number, names one @a key, expands L
// 100 times with a fresh @@x each, and opens 160 LOOPs that each need a head key: 1 + 1 + 100 +
// 160 = 262. The message must give these totals by kind, with HALT at 0.
TEST(Language, OutOfKeysCountsEachKind) {
    std::string listing = ".macro L\nLABEL @@x\nGOTO @@x\n.endmacro\nLABEL 0\nGOTO 0\nLABEL @a\nGOTO @a\n";
    for (int i = 0; i < 100; ++i) listing += "L\n";
    for (int i = 0; i < 160; ++i) listing += "LOOP\nEND\n";
    const Assembled a = assemble(listing, "t.asm");
    ASSERT_FALSE(a.errors.empty());
    EXPECT_EQ(a.errors[0].message,
              "too many label keys: this LOOP would need a 257th (numeric keys 1, @names 1, @@names 100, structured control 160, HALT 0)");
}

// Every comparison, with constants and with the scratch cells among its
// operands, chooses the right branch and leaves the other cells alone.
TEST(Language, ConditionsComputeTheirComparison) {
    // Each operator is paired with the C++ comparison it must agree with. The values include 0 and
    // 255, the ends of a byte, and the reference compares them as ints, so 0 < 255 must hold:
    // cells compare as 0 to 255.
    const std::pair<const char*, std::function<bool(int, int)>> ops[] = {
        {"==", [](int a, int b) { return a == b; }}, {"!=", [](int a, int b) { return a != b; }},
        {"<", [](int a, int b) { return a < b; }},   {"<=", [](int a, int b) { return a <= b; }},
        {">", [](int a, int b) { return a > b; }},   {">=", [](int a, int b) { return a >= b; }},
    };
    const int values[] = {0, 1, 7, 255};
    for (const auto& [op, holds] : ops) {
        // a and b are cells 1 and 2 and the scratch cells are 9 and 8, so the literal 9 below
        // names the first scratch cell. One listing per operator collects all 16 value pairs, and
        // expected gathers the output they must print.
        std::string listing = ".scratch 9, 8\n.cell a 1\n.cell b 2\n", expected;
        for (const int x : values) {
            for (const int y : values) {
                // Each IF prints 1 when its condition holds and 0 from its ELSE, so each form adds
                // one digit to the output.
                const std::string then = "PRINTS \"1\"\nELSE\nPRINTS \"0\"\nEND\n";
                const std::string o = op;
                // cell op cell; cell op constant; scratch op cell; cell op scratch; scratch op constant
                listing += "SET a, " + std::to_string(x) + "\nSET b, " + std::to_string(y) + "\n";
                // The first two forms: cell against cell, then cell against a #constant, which
                // goes through the scratch cell.
                listing += "IF a " + o + " b\n" + then + "IF a " + o + " #" + std::to_string(y) + "\n" + then;
                // Printing a and b after the two IFs checks that neither comparison changed its
                // operands; x and y show up in the output as their decimal digits.
                listing += "PRINTNUM a\nPRINTNUM b\n";
                // The scratch cell is the left operand here, loaded with x, so the comparison
                // works on it in place.
                listing += "SET 9, " + std::to_string(x) + "\nIF 9 " + o + " b\n" + then;
                // The scratch cell as the right operand, loaded with y; the result must still land
                // in the scratch cell, so the assembler turns the operator round.
                listing += "SET 9, " + std::to_string(y) + "\nIF a " + o + " 9\n" + then;
                // Scratch cell against a constant, which needs the second scratch cell, 8, to hold
                // the constant.
                listing += "SET 9, " + std::to_string(x) + "\nIF 9 " + o + " #" + std::to_string(y) + "\n" + then;
                const std::string r = holds(x, y) ? "1" : "0";
                // Per pair: the first two results, x and y as numbers, then the last three
                // results. For < with x = 1 and y = 7 this adds 1117111.
                expected += r + r + std::to_string(x) + std::to_string(y) + r + r + r;
            }
        }
        const Assembled a = assemble(listing, "t.asm");
        ASSERT_TRUE(a.errors.empty()) << formatDiagnostic(a.errors.front());
        EXPECT_EQ(runText(a.bits).out, expected) << op;
    }
    // Negation and JNZ, run rather than just expanded: with a = 0 IF !a prints t; with a = 3 it
    // does not, IF a prints T, and JNZ jumps over the f, so only PRINTNUM a's 3 follows.
    std::string listing = ".scratch 9\n.cell a 1\n", expected;
    listing += "SET a, 0\nIF !a\nPRINTS \"t\"\nEND\nSET a, 3\nIF !a\nPRINTS \"f\"\nEND\nIF a\nPRINTS \"T\"\nEND\n";
    listing += "JNZ a, @yes\nPRINTS \"f\"\nLABEL @yes\nPRINTNUM a\n";
    expected += "tT3";
    const Assembled a = assemble(listing, "t.asm");
    ASSERT_TRUE(a.errors.empty()) << formatDiagnostic(a.errors.front());
    EXPECT_EQ(runText(a.bits).out, expected);
}

TEST(Language, StructuredControlRuns) {
    // WHILE increments i before testing it against 2, so CONTINUE skips only the print of 2 and
    // the loop prints 1, 3, 4, 5. LOOP adds 3 to j until it passes 10: 3, 6, 9, 12, then BREAK
    // leaves 12. CALL jumps straight to @sub, which prints ! and HALTs, so "never" is never
    // printed. Scratch cell 250 is kept apart from i and j.
    const std::string listing =
        ".scratch 250\n.cell i 0\n.cell j 1\n"
        "SET i, 0\nWHILE i < #5\n  INCR i, 1\n  IF i == #2\n    CONTINUE\n  END\n  PRINTNUM i\nEND\n"  // 1345
        "PRINTS \"|\"\nSET j, 0\nLOOP\n  INCR j, 3\n  IF j > #10\n    BREAK\n  END\nEND\nPRINTNUM j\n"  // 12
        "CALL @sub\nPRINTS \"never\"\nLABEL @sub\nPRINTS \"!\"\nHALT\n";
    const Assembled a = assemble(listing, "t.asm");
    ASSERT_TRUE(a.errors.empty()) << formatDiagnostic(a.errors.front());
    EXPECT_EQ(runText(a.bits).out, "1345|12!");
}

// Tells the two file kinds apart by their content. A line of bits from bits(7, 0, 3) counts as a
// program, four bits or a mnemonic line does not. A listing is recognised by a comment, a
// directive or a mnemonic in any case, like lowercase prints; bare bits and plain prose are not
// listings.
TEST(Language, RecognisesTheOtherKindOfFile) {
    EXPECT_TRUE(looksLikeProgramFile(bits(7, 0, 3) + "\n"));
    EXPECT_FALSE(looksLikeProgramFile("0101\n"));
    EXPECT_FALSE(looksLikeProgramFile("SET 0, 1\n"));
    EXPECT_TRUE(looksLikeListing("; greeting\n\nSET 0, 1\n"));
    EXPECT_TRUE(looksLikeListing(".cell x 1\n"));
    EXPECT_TRUE(looksLikeListing("prints \"hi\"\n"));
    EXPECT_FALSE(looksLikeListing(bits(7, 0, 3)));
    EXPECT_FALSE(looksLikeListing("hello world\n"));
}

// Runs the b21asm executable on real files under the temporary directory. main.asm includes
// lib/macros.asm, which includes consts.asm beside it, while extra.asm sits in other/ and can be
// found only through -I.
TEST(Tools, AssemblerIncludesWarningsAndWrongFiles) {
    const std::string dir = tempDir() + "/lang";
    fs::create_directories(dir + "/lib");
    fs::create_directories(dir + "/other");
    writeTemp("lang/lib/macros.asm", ".include \"consts.asm\"\n.macro SAY c\nPRINT c\n.endmacro\n");
    writeTemp("lang/lib/consts.asm", ".const LETTER 'Z'\n");
    writeTemp("lang/other/extra.asm", ".const BANG '!'\n");
    const std::string main = writeTemp("lang/main.asm",
                                       ".include \"lib/macros.asm\"\n.include \"extra.asm\"\nSET 0, LETTER\nSAY 0\nSET 0, BANG\nSAY 0\nLABEL 5\n");
    const std::string out = dir + "/main.b21";
    const Result missing = runTool(B21ASM_PATH, quoted(main) + " -o " + quoted(out));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err.substr(0, missing.err.find('\n')), main + ":2:10: error: cannot include 'extra.asm': No such file or directory");
    // With -I the listing assembles. The one warning, for LABEL 5 that nothing jumps to, goes to
    // stderr, and the program prints Z then !.
    const Result warned = runTool(B21ASM_PATH, "-I " + quoted(dir + "/other") + " " + quoted(main) + " -o " + quoted(out));
    EXPECT_EQ(warned.status, 0);
    EXPECT_EQ(warned.err, main + ":7:1: warning: label 5 is never jumped to\n");
    EXPECT_EQ(runArgs(quoted(out)).out, "Z!");
    // The output is removed after each successful run so that the final exists check reflects only
    // the -Werror run.
    fs::remove(out);
    // -w silences warnings; -I is given here with its directory joined to it, with no space.
    const Result quiet = runTool(B21ASM_PATH, "-w -I" + quoted(dir + "/other") + " " + quoted(main) + " -o " + quoted(out));
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    fs::remove(out);
    // -Werror turns the warning into an error with status 1, and no output file is left behind.
    const Result strict = runTool(B21ASM_PATH, "-Werror -I " + quoted(dir + "/other") + " " + quoted(main) + " -o " + quoted(out));
    EXPECT_EQ(strict.status, 1);
    EXPECT_EQ(strict.err, main + ":7:1: error: label 5 is never jumped to\n");
    EXPECT_FALSE(fs::exists(out));

    // Standard input includes from the include directories.
    const Result piped = runTool(B21ASM_PATH, "-I " + quoted(dir + "/lib") + " - -o -", ".include \"macros.asm\"\nSAY 1\n");
    // "-" reads the listing from standard input and "-o -" writes the bits to standard output.
    // With no file to be relative to, macros.asm is found through -I, and SAY 1 must give exactly
    // the one instruction bits(6, 1, 0).
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, bits(6, 1, 0));

    // A program file handed to the assembler, and a listing handed to the disassembler, are each
    // refused with status 1 and a message naming the right tool; the disassembler writes nothing
    // to standard output.
    const std::string program = writeTemp("lang/prog.b21", bits(7, 0, 3) + bits(5, 0, 0));
    const Result asProgram = runTool(B21ASM_PATH, quoted(program) + " -o -");
    EXPECT_EQ(asProgram.status, 1);
    EXPECT_EQ(asProgram.err, "b21asm: " + program + ": looks like a program file, not a listing (b21 runs it, b21dis lists it)\n");
    const Result asListing = runTool(B21DIS_PATH, quoted(main));
    EXPECT_EQ(asListing.status, 1);
    EXPECT_EQ(asListing.out, "");
    EXPECT_EQ(asListing.err, "b21dis: " + main + ": looks like a listing, not a program file (b21asm assembles it)\n");
}

// The grammars are made from the opcode list at build time: every word the
// assembler reads is in them (a few, typed in here, stand for the rest).
TEST(Language, EditorGrammarsKnowTheLanguage) {
    // Reads both generated grammar files from the B21_EDITORS directory and checks that sample
    // instructions, pseudo-instructions, structured-control words and directive names appear in
    // each.
    const std::string vim = readFileBytes(std::string(B21_EDITORS) + "/b21.vim");
    const std::string textMate = readFileBytes(std::string(B21_EDITORS) + "/b21.tmLanguage.json");
    for (const char* word : {"ADD", "PRINTNUM", "NOTEQ", "SETCHUNK", "RAND", "PRINTS", "HALT", "JNZ", "WHILE", "CONTINUE", "scratch", "endmacro"}) {
        EXPECT_NE(vim.find(word), std::string::npos) << word;
        EXPECT_NE(textMate.find(word), std::string::npos) << word;
    }
    // The vim keyword line must appear exactly, with every instruction in this order and a newline
    // at its end, so a reordered, added or missing instruction fails it.
    EXPECT_NE(vim.find("syn keyword b21Instruction ADD SUB MUL DIV MOD PRINTNUM PRINT SET COP INPUT INPUTNUM PUSH POP LABEL GOTO GT LT "
                       "GTE LTE EQ NOTEQ AND OR XOR NOT JUMP CALL RETURN INCR DECR RAND SETCHUNK\n"),
              std::string::npos);
    // The JSON grammar must begin with "{" and end with "}", each followed by a newline: the
    // outline of one top-level object.
    EXPECT_EQ(textMate.substr(0, 2), "{\n");
    EXPECT_EQ(textMate.substr(textMate.size() - 2), "}\n");
}

// Hostile listings end in errors, never in a hang or a crash.
TEST(Language, HostileListingsEndInErrors) {
    // 5000 unclosed parentheses must end in an error rather than a crash from nesting.
    std::string deep = "SET 1, ";
    for (int i = 0; i < 5000; ++i) deep += "(";
    EXPECT_FALSE(assemble(deep + "1").errors.empty());
    // Each macro Mi calls M(i-1) twice and M0 prints twice, so M29 would produce 2^30 PRINTs; the
    // assembler must stop at its cap on expansions and includes and say so.
    std::string bomb;
    for (int i = 0; i < 30; ++i) {
        bomb += ".macro M" + std::to_string(i) + "\n" + (i == 0 ? std::string("PRINT 1\nPRINT 1\n") : "M" + std::to_string(i - 1) + "\nM" + std::to_string(i - 1) + "\n") + ".endmacro\n";
    }
    const Assembled exploded = assemble(bomb + "M29\n");
    ASSERT_FALSE(exploded.errors.empty());
    EXPECT_NE(exploded.errors[0].message.find("macro expansions and included files make more than"), std::string::npos);
    // The explicit length keeps the NUL byte inside the quotes, which the constructor taking only
    // a pointer would stop at.
    EXPECT_FALSE(assemble(std::string(".scratch 9\nPRINTS \"\0\"\nIF \0", 24)).errors.empty());
}

// The cap on expanded statements lets through a macro that makes a million
// instructions through six levels of ten calls each (1,111,111 statements).
TEST(Language, AMillionInstructionMacroFitsUnderTheCap) {
    // M0 increments x once and each level calls the level below ten times, so M6 expands to 10^6
    // INCRs through 1 + 10 + ... + 10^6 = 1,111,111 statements.
    std::string listing = ".cell x 0\n.macro M0\nINCR x, 1\n.endmacro\n";
    for (int level = 1; level <= 6; ++level) {
        listing += ".macro M" + std::to_string(level) + "\n";
        for (int call = 0; call < 10; ++call) listing += "M" + std::to_string(level - 1) + "\n";
        listing += ".endmacro\n";
    }
    // Debug info is turned off, so debug.instructions stays empty even for a million instructions.
    const Assembled a = assemble(listing + "M6\n", "t.asm", {.debugInfo = false});
    ASSERT_TRUE(a.errors.empty()) << formatDiagnostic(a.errors.front());
    // Each instruction is 21 characters of bits, and the last 21 must be the final INCR x, 1, with
    // x as cell 0.
    ASSERT_EQ(a.bits.size(), 21u * 1000000);
    EXPECT_EQ(a.bits.substr(21 * 999999), bits(28, 0, 1));
    EXPECT_TRUE(a.debug.instructions.empty());
}

// Nothing in a listing sets how deep the assembler recurses: a long chain of
// unary operators, of parentheses or of constants each defined from the one
// before assembles with a small stack.
TEST(Tools, AssemblerDepthIsNotTheListings) {
    // n sets each chain's length. The listing runs in a separate b21asm process with a small
    // stack, so recursion that grew with n would crash it rather than pass.
    const int n = 100000;
    const std::string unary = "SET 1, " + std::string(n, '-') + std::string(n - 1, '~') + "1\n";  // ~~..~1 is 1 or -2
    const std::string parens = "SET 2, " + std::string(n, '(') + "3" + std::string(n, ')') + "\n";
    // A100000 is built from A0 = 0 by adding 1 n times, so SET 3 gets 100000 % 256 = 160.
    std::string chain = "SET 3, A" + std::to_string(n) + " % 256\n.const A0 0\n";
    for (int i = 1; i <= n; ++i) chain += ".const A" + std::to_string(i) + " A" + std::to_string(i - 1) + "+1\n";
    // B0 to B99999 each refer to the next, and the last wraps round to B0, a cycle n long.
    std::string cycle = "SET 4, B0\n";
    for (int i = 0; i < n; ++i) cycle += ".const B" + std::to_string(i) + " B" + std::to_string((i + 1) % n) + "\n";
    const std::string listing = writeTemp("deep.asm", unary + parens + chain);
    // ulimit -s 256 caps the stack at 256 KiB in the shell the tool is launched from.
    const Launch smallStack{.shellPrefix = "ulimit -s 256;"};
    const Result r = runTool(B21ASM_PATH, quoted(listing) + " -o -", "", smallStack);
    EXPECT_EQ(r.status, 0) << r.err;
    // The unary chain applies ~ 99999 times to 1, an odd count giving -2, then 100000 minus signs,
    // an even count that leaves -2, written 254; the parentheses leave 3.
    EXPECT_EQ(r.out, bits(7, 1, 254) + bits(7, 2, 3) + bits(7, 3, n % 256));
    const Result looped = runTool(B21ASM_PATH, quoted(writeTemp("cycle.asm", cycle)) + " -o -", "", smallStack);
    EXPECT_EQ(looped.status, 1);
    EXPECT_EQ(looped.err.substr(0, looped.err.find('\n')),
              tempDir() + "/cycle.asm:" + std::to_string(n + 1) + ":" + std::to_string(10 + std::to_string(n - 1).size()) +
                  ": error: 'B0' is defined in terms of itself");
}

}  // namespace

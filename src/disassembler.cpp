/*
 * Turns a program text of 0 and 1 digits back into assembler source, with one listing line per
 * loaded instruction. It also gives diagnostics for characters that are not 0 or 1, for opcodes
 * that name no instruction and for a leftover tail. Instructions are first read through loadProg.
 * The raw text is then walked at the same positions, so each diagnostic can say which instruction
 * and field a stray character fell into and what value the loaded instruction got. Each listing
 * line carries the instruction text, then a comment with its index and its raw digits made visible
 * by shown().
 */
#include <cstdio>

#include "assembler.hpp"
#include "format.hpp"
#include "loader.hpp"
#include "machine.hpp"

namespace {

// Characters as they can stand in a comment: line ends and other controls escaped.
std::string shown(std::string_view raw) {
    // Three controls get their C letters. The rest of 0-31 and 127-255 become upper-case \xHH, so
    // byte 0x1B gives \x1B; hex[8] holds those 4 characters plus the terminator.
    std::string s;
    for (unsigned char c : raw) {
        if (c == '\n') s += "\\n";
        else if (c == '\r') s += "\\r";
        else if (c == '\t') s += "\\t";
        else if (c < 32 || c >= 127) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            s += hex;
        } else s += static_cast<char>(c);
    }
    return s;
}

bool isDigit01(char c) { return c == '0' || c == '1'; }
bool isSeparator(char c) { return c == '\n' || c == '\r' || c == '\t' || c == ' '; }

const char* fieldName(std::size_t offset) { return offset < 5 ? "opcode" : offset < 13 ? "arg1" : "arg2"; }

int fieldValue(const Instruction& in, std::size_t offset) {
    return offset < 5 ? in.opcode : offset < 13 ? in.arg1 : in.arg2;
}

}  // namespace

Disassembled disassemble(std::string_view text) {
    Disassembled out;
    const std::vector<Instruction> code = loadProg(text);
    // Positions below body lie inside loaded instructions; the text from body on is the tail,
    // handled last.
    const std::size_t body = code.size() * INSTRUCTION_WIDTH;

    for (std::size_t p = 0; p < body; ++p) {
        const char c = text[p];
        if (isDigit01(c)) continue;
        // i is the instruction holding position p and offset is its column there. fieldName maps
        // offsets 0-4 to opcode, 5-12 to arg1 and the rest to arg2.
        const std::size_t i = p / INSTRUCTION_WIDTH, offset = p % INSTRUCTION_WIDTH;
        // Instructions sit at fixed multiples of INSTRUCTION_WIDTH, so a blank or line end inside
        // one pushes every later instruction one character late.
        if (isSeparator(c)) {
            out.diagnostics.push_back("character " + std::to_string(p) + ": separator '" + shown({&c, 1}) +
                                      "' in instruction " + std::to_string(i) +
                                      ": this and every later instruction is read shifted by one character");
        } else {
            out.diagnostics.push_back("character " + std::to_string(p) + ": '" + shown({&c, 1}) + "' (code " +
                                      std::to_string(static_cast<unsigned char>(c)) + ") is not 0 or 1; it folds into the " +
                                      fieldName(offset) + " of instruction " + std::to_string(i) + ", giving " +
                                      std::to_string(fieldValue(code[i], offset)));
        }
    }

    char index[32];
    for (std::size_t i = 0; i < code.size(); ++i) {
        const std::string digits = shown(text.substr(i * INSTRUCTION_WIDTH, INSTRUCTION_WIDTH));
        std::snprintf(index, sizeof index, "; %5zu  ", i);
        // An opcode at or past OPCODE_COUNT has no text form, so the line states the number
        // instead of calling instructionText.
        if (code[i].opcode >= OPCODE_COUNT) {
            out.diagnostics.push_back("instruction " + std::to_string(i) + " (character " +
                                      std::to_string(i * INSTRUCTION_WIDTH) + "): opcode " +
                                      std::to_string(code[i].opcode) + " is outside 0-31; b21 refuses this file");
            out.listing += index + digits + "  opcode " + std::to_string(code[i].opcode) + " names no instruction\n";
            continue;
        }
        std::string line = instructionText(code[i]);
        // Pads to at least 24 columns and always adds one space. A 10-character instruction is
        // padded to 24; a 30-character one becomes 31.
        line.resize(std::max<std::size_t>(line.size() + 1, 24), ' ');
        out.listing += line + index + digits + "\n";
    }

    const std::string_view tail = text.substr(body);
    // A single trailing "\n" or "\r\n" after the last instruction is accepted silently; anything
    // else is reported.
    if (!tail.empty() && tail != "\n" && tail != "\r\n") {
        out.diagnostics.push_back("characters " + std::to_string(body) + "-" + std::to_string(text.size() - 1) +
                                  ": a tail of " + std::to_string(tail.size()) +
                                  " characters after the last instruction is ignored");
        // A tail made only of 0 and 1 digits is kept as a .tail line; any other tail only appears
        // escaped inside a comment.
        if (tail.find_first_not_of("01") == std::string_view::npos) {
            out.listing += ".tail " + std::string(tail) + "\n";
        } else {
            out.listing += "; ignored tail: " + shown(tail) + "\n";
        }
    }
    return out;
}

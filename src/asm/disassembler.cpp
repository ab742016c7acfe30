/*
 * Turns a text of 0/1 characters into a listing, one INSTRUCTION_WIDTH-character instruction at a
 * time, and hands each line and each diagnostic to a DisassemblyOutput as soon as it is made.
 * disassembleTo works in file order: it decodes an instruction, checks its characters through
 * diagnoseCharacters, sends its line, and after the last instruction deals with any tail. One
 * Diagnostics object per call counts every problem by kind, passes on only the first perKind of
 * each kind, and reports the rest as closing counts. disassemble collects both streams into
 * strings, with no cap.
 */
#include "asm/disassembler.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "asm/assembler.hpp"
#include "isa/format.hpp"
#include "isa/codec.hpp"
#include "isa/opcodes.hpp"
#include "support/text.hpp"

namespace {

bool isDigit01(char c) { return c == '0' || c == '1'; }
bool isSeparator(char c) { return c == '\n' || c == '\r' || c == '\t' || c == ' '; }

// Offsets 0-4 of an instruction are its opcode, 5-12 its first argument and the rest its second;
// fieldValue uses the same split.
const char* fieldName(std::size_t offset) { return offset < 5 ? "opcode" : offset < 13 ? "arg1" : "arg2"; }

int fieldValue(const Instruction& in, std::size_t offset) {
    return offset < 5 ? in.opcode : offset < 13 ? in.arg1 : in.arg2;
}

// The kinds of diagnostic, each capped on its own; the words name what the
// count at the end counts.
enum Kind { Stray, Separator, BadOpcode, Tail, KIND_COUNT };
constexpr std::array<std::array<const char*, 2>, KIND_COUNT> KIND_WORDS = {{
    {"character that is not 0 or 1", "characters that are not 0 or 1"},
    {"separator inside the run of digits", "separators inside the run of digits"},
    {"opcode outside 0-31", "opcodes outside 0-31"},
    {"tail", "tails"}}};

// Gives each diagnostic until its kind has had `perKind`, then only counts.
class Diagnostics {
public:
    Diagnostics(const DisassemblyOutput& out, std::size_t perKind) : out_(out), perKind_(perKind) {}

    // Whether a diagnostic of this kind is still shown; counts it either way.
    bool shows(Kind kind) { return seen_[kind]++ < perKind_; }
    void give(const std::string& message) { out_.diagnostic(message); }

    // Adds up every problem seen, shown or not, and gives one closing diagnostic for each kind
    // past the cap. With perKind 10 and 13 tails, it gives '3 more tails not shown (13 in all)'.
    // Each call adds these again, so it runs once, after the listing.
    std::size_t finish() {
        std::size_t total = 0;
        for (int kind = 0; kind < KIND_COUNT; ++kind) {
            total += seen_[kind];
            if (seen_[kind] > perKind_) {
                const std::size_t more = seen_[kind] - perKind_;
                give(std::to_string(more) + " more " + KIND_WORDS[kind][more == 1 ? 0 : 1] + " not shown (" +
                     std::to_string(seen_[kind]) + " in all)");
            }
        }
        return total;
    }

private:
    const DisassemblyOutput& out_;
    std::size_t perKind_;
    std::array<std::size_t, KIND_COUNT> seen_{};
};

// p stays below count * INSTRUCTION_WIDTH, so text[p] is in range. A blank, tab or line end gets
// the separator message. Any other non-digit is named together with its field and that field's
// decoded value.
void diagnoseCharacters(std::string_view text, std::size_t i, const Instruction& in, Diagnostics& diagnostics) {
    const std::size_t first = i * INSTRUCTION_WIDTH;
    for (std::size_t p = first; p < first + INSTRUCTION_WIDTH; ++p) {
        const char c = text[p];
        if (isDigit01(c)) continue;
        const std::size_t offset = p - first;
        if (isSeparator(c)) {
            if (!diagnostics.shows(Separator)) continue;
            diagnostics.give("character " + std::to_string(p) + ": separator '" + escaped({&c, 1}) + "' in instruction " +
                             std::to_string(i) + ": this and every later instruction is read shifted by one character");
        } else {
            if (!diagnostics.shows(Stray)) continue;
            diagnostics.give("character " + std::to_string(p) + ": '" + escaped({&c, 1}) + "' (code " +
                             std::to_string(static_cast<unsigned char>(c)) + ") is not 0 or 1; it folds into the " +
                             fieldName(offset) + " of instruction " + std::to_string(i) + ", giving " +
                             std::to_string(fieldValue(in, offset)));
        }
    }
}

}  // namespace

std::size_t disassembleTo(std::string_view text, const DisassemblyOutput& out, std::size_t perKind) {
    Diagnostics diagnostics(out, perKind);
    // Only whole instructions are decoded; the leftover characters past `body` are the tail
    // handled after the loop.
    const std::size_t count = text.size() / INSTRUCTION_WIDTH;
    const std::size_t body = count * INSTRUCTION_WIDTH;
    std::string line;
    char index[32];
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = i * INSTRUCTION_WIDTH;
        const Instruction in = decodeInstruction(text.data() + at);
        diagnoseCharacters(text, i, in, diagnostics);
        const std::string digits = escaped(text.substr(at, INSTRUCTION_WIDTH));
        std::snprintf(index, sizeof index, "; %5zu  ", i);
        // An opcode that namesOperation rejects still gets a comment line, so there is one listing
        // line per instruction.
        if (!namesOperation(in.opcode)) {
            if (diagnostics.shows(BadOpcode)) {
                diagnostics.give("instruction " + std::to_string(i) + " (character " + std::to_string(at) + "): opcode " +
                                 std::to_string(in.opcode) + " is outside 0-31; b21 refuses this file");
            }
            line = index + digits + "  opcode " + std::to_string(in.opcode) + " names no instruction\n";
        } else {
            line = instructionText(in);
            // Pads the text to 24 characters, or to one blank past it if it is longer, so the
            // index comments line up: a 10-character text gets 14 blanks and a 30-character text
            // gets 1.
            line.resize(std::max<std::size_t>(line.size() + 1, 24), ' ');
            line += index + digits + "\n";
        }
        out.listing(line);
    }

    const std::string_view tail = text.substr(body);
    // A lone line end after the last instruction is not a tail. Any other tail is diagnosed within
    // the cap and always listed: a tail of only 0s and 1s as a .tail line, anything else escaped
    // in a comment.
    if (!tail.empty() && tail != "\n" && tail != "\r\n") {
        if (diagnostics.shows(Tail)) {
            const std::string where = tail.size() == 1 ? "character " + std::to_string(body)
                                                       : "characters " + std::to_string(body) + "-" + std::to_string(text.size() - 1);
            diagnostics.give(where + ": a tail of " + counted(tail.size(), "character") + " after the last instruction is ignored");
        }
        if (tail.find_first_not_of("01") == std::string_view::npos) {
            out.listing(".tail " + std::string(tail) + "\n");
        } else {
            out.listing("; ignored tail: " + escaped(tail) + "\n");
        }
    }
    return diagnostics.finish();
}

Disassembled disassemble(std::string_view text) {
    Disassembled result;
    // No perKind is passed, so the default maximum applies and every diagnostic is kept.
    disassembleTo(text, {[&](std::string_view line) { result.listing += line; },
                         [&](std::string_view message) { result.diagnostics.emplace_back(message); }});
    return result;
}

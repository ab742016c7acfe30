/*
 * Builds the editor's help for the language's words. describeOperation writes Markdown for an
 * opcode: a b21 code block with its name and operand names, the opcode's effect line, one bullet
 * per operand, and a sentence gathered from factsOf's record of writes, chunk, stacks, console and
 * mishaps. wordHelp looks up pseudo-instructions, structured control and directives in the fixed
 * WORDS table, ignoring case.
 */
#include "lsp/words.hpp"

#include <array>

#include "asm/lexer.hpp"
#include "isa/facts.hpp"

namespace lsp {

namespace {

// The phrase a bullet of describeOperation gives an operand kind; Unused, and any value the switch
// does not list, read "unused".
std::string_view kindText(OperandKind kind) {
    switch (kind) {
        case OperandKind::Cell: return "a cell of the current chunk (0-255)";
        case OperandKind::Value: return "a value (-128-255, taken modulo 256)";
        case OperandKind::LabelKey: return "a label key: `@name` or 0-255";
        case OperandKind::Count: return "a count (signed 8-bit)";
        case OperandKind::Unused: break;
    }
    return "unused";
}

// Each row holds the bare word that wordHelp matches, the operands shown after it, and the hover
// text. Directives keep their dot, so ".cell" must be asked for with it.
constexpr WordHelp WORDS[] = {
    {"MOV", "a, b", "Cell a := cell b: `SET a, 0` then `ADD a, b`; nothing when a is b."},
    {"HALT", "", "Ends the run at once, also inside a subroutine: a `GOTO` to a `LABEL` placed at the very end."},
    {"PRINTS", "\"text\"", "Writes the text, character by character through the scratch cell (`.scratch`)."},
    {"JNZ", "a, @k", "Jumps to label @k when cell a is not 0 (uses the scratch cell)."},
    {"JZ", "a, @k", "Jumps to label @k when cell a is 0: `JUMP a, @k`."},
    {"IF", "COND", "Runs what follows up to `ELSE` or `END` when COND holds: `a`, `!a`, `a OP b` or `a OP #EXPR` with OP one of == != < <= > >=."},
    {"ELSE", "", "What an `IF` runs when its condition fails, up to `END`."},
    {"END", "", "Closes the innermost `IF`, `WHILE` or `LOOP`."},
    {"WHILE", "COND", "Runs its body up to `END` as long as COND holds, testing it before each pass."},
    {"LOOP", "", "Runs its body up to `END` forever, until a `BREAK`."},
    {"BREAK", "", "Leaves the innermost `WHILE` or `LOOP`."},
    {"CONTINUE", "", "Goes back to the test of the innermost `WHILE` or the start of the innermost `LOOP`."},
    {".cell", "NAME, EXPR", "Names a cell: NAME stands for the cell number EXPR (0-255)."},
    {".const", "NAME, EXPR", "Names a constant: NAME stands for the value of EXPR."},
    {".scratch", "CELL, CELL", "Names the one or two cells that `PRINTS`, `JNZ` and conditions may overwrite."},
    {".macro", "NAME, PARAM", "Defines a macro up to `.endmacro`; its @@labels are fresh for each expansion."},
    {".endmacro", "", "Ends a macro's definition."},
    {".include", "\"path\"", "Reads another listing here, found beside this one or in a -I directory."},
    {".tail", "DIGITS", "Appends 1 to 20 digits 0 and 1 after the last instruction."},
};

}  // namespace

// The opcode indexes OPCODES directly, so it must be 0-31. Shape AV gives {"a", "v"}, AK gives
// {"a", "@k"}, and None gives an empty list.
std::vector<std::string> operandNames(int opcode) {
    switch (OPCODES[static_cast<std::size_t>(opcode)].operands) {
        case Operands::None: return {};
        case Operands::A: return {"a"};
        case Operands::AB: return {"a", "b"};
        case Operands::AV: return {"a", "v"};
        case Operands::AN: return {"a", "n"};
        case Operands::K: return {"@k"};
        case Operands::AK: return {"a", "@k"};
    }
    // Reached only for a shape value the switch does not list.
    return {};
}

std::string describeOperation(int opcode) {
    const OpcodeFacts& f = factsOf(opcode);
    const std::vector<std::string> names = operandNames(opcode);
    std::string form(f.name);
    // A space goes before the first name and ", " before each later one: names {"a", "b"} after a
    // name N give "N a, b".
    for (std::size_t i = 0; i < names.size(); ++i) form += (i ? ", " : " ") + names[i];
    std::string s = "```b21\n" + form + "\n```\nOpcode " + std::to_string(opcode) + ": " + std::string(OPCODES[static_cast<std::size_t>(opcode)].effect) + ".\n";
    // f.operands is read at the same index as each name, so it needs an entry for every name the
    // shape gives.
    for (std::size_t i = 0; i < names.size(); ++i) s += "\n- `" + names[i] + "`: " + std::string(kindText(f.operands[i]));
    // Each fact that holds adds one clause; mishaps is tested bit by bit, so several can appear
    // together.
    std::vector<std::string> does;
    if (f.writes == CellsWritten::CellA) does.push_back("writes cell a");
    if (f.writes == CellsWritten::Indirect) does.push_back("writes the cell whose position cell b holds");
    if (f.writes == CellsWritten::CellsFromA) does.push_back("writes up to n cells from cell a on");
    if (f.setsChunk) does.push_back("sets CHUNK");
    if (f.data.pops) does.push_back("pops the data stack");
    if (f.data.pushes) does.push_back("pushes onto the data stack");
    if (f.calls.pushes) does.push_back("pushes onto the call stack");
    if (f.calls.pops) does.push_back("pops the call stack");
    if (f.console == ConsoleUse::ReadsLine) does.push_back("reads a line of input");
    if (f.console == ConsoleUse::Writes) does.push_back("writes output");
    if (f.mishaps & DIVISION_BY_ZERO) does.push_back("stops on a division by zero");
    if (f.mishaps & NOTHING_PENDING) does.push_back("ends the run when no CALL is pending");
    if (f.mishaps & OUT_OF_MEMORY) does.push_back("stops when memory runs out");
    if (f.mishaps & EMPTY_STACK) does.push_back("on an empty stack says so and gives 255");
    if (!does.empty()) {
        s += "\n\n";
        // The first clause opens with "It " and the rest follow "; ": {"writes cell a", "sets
        // CHUNK"} becomes "It writes cell a; sets CHUNK.".
        for (std::size_t i = 0; i < does.size(); ++i) s += (i ? "; " : "It ") + does[i];
        s += ".";
    }
    return s;
}

// Both sides are upper-cased, so "mov", "Mov" and "MOV" all find the MOV row. With no match the
// result is a default WordHelp whose views are all empty, which callers can tell by an empty form.
WordHelp wordHelp(const std::string& word) {
    const std::string u = listing::upper(word);
    for (const WordHelp& w : WORDS) {
        if (listing::upper(std::string(w.form)) == u) return w;
    }
    return {};
}

}  // namespace lsp

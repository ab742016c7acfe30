// Readable listings to program files, and back.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "isa/format.hpp"

// A place in a listing, with what it has to say there: a note gives the
// context of a diagnostic (the macro expansion or include it came through,
// the earlier definition of a name).
struct AsmNote {
    std::string file;
    int line;
    int column;
    std::string message;
};

enum class Severity { Error, Warning };

// One problem found in a listing, at a 1-based line and column of `file`
// ("" when the listing was not named).
struct AsmError {
    int line;
    int column;
    std::string message;
    std::string file = {};
    Severity severity = Severity::Error;
    std::vector<AsmNote> notes = {};
    int order = 0;  // where among the statements read it belongs, to interleave errors and warnings
};

// A file a listing was read from, held once for every instruction written
// in it.
struct SourceText {
    std::string name;                     // as named to the assembler ("" when unnamed)
    std::string text;                     // its bytes, without a leading byte-order mark
    std::vector<std::size_t> lineStarts;  // where each line begins in `text`, line 1 first

    int lineCount() const { return static_cast<int>(lineStarts.size()); }
    // A line (1-based) without its line end; "" for a line the file lacks.
    std::string_view line(int number) const;
};

// A line that made other lines be read: a macro call (the instructions of
// that expansion came through it) or an .include (those of that inclusion).
struct Expansion {
    int file;    // index into DebugInfo::files
    int line;    // 1-based
    int parent;  // the expansion this line itself came through (index into DebugInfo::expansions), or -1
};

// Where an instruction of the program came from, for a debugger.
struct SourceLocation {
    int file;  // index into DebugInfo::files of the file its text is written in
    int line;  // 1-based
    int expansion;  // the innermost expansion it came through (index into DebugInfo::expansions), or -1
};

// What a listing knows that the program file forgets. Each file's text is
// held once: an instruction keeps only its place, whatever its line makes.
struct DebugInfo {
    std::vector<SourceText> files;                      // the listing first, then each included file once
    std::vector<Expansion> expansions;                  // each macro expansion and inclusion, in the order made
    std::vector<SourceLocation> instructions;           // one per instruction, in order
    std::map<int, std::string> labels;                  // label key -> name, without '@'
    std::vector<std::pair<std::string, int>> cells;     // cell name -> cell number

    // The statement an instruction was made from, as written: names kept,
    // comment and surrounding blanks dropped ("PRINTS \"Hi\"").
    std::string_view text(std::size_t instruction) const;
    const std::string& fileName(std::size_t instruction) const { return files[static_cast<std::size_t>(instructions[instruction].file)].name; }
};

// A stretch of one line of a listing: `file` as named to the assembler
// ("" when unnamed), 1-based line, columns [column, endColumn).
struct SourceRange {
    std::string file;
    int line;
    int column;
    int endColumn;
};

enum class SymbolKind { Label, Cell, Constant, Macro };

// A name the listing defines, where it is defined and every place it is
// used: a label (named with its '@'), a cell, a constant or a macro. A use
// written in a macro's body is listed once however often the macro is
// expanded; a name that comes in through a macro's argument is used where
// the call writes it.
struct Symbol {
    SymbolKind kind;
    std::string name;
    bool hasValue = false;  // a label's key, a cell's number, a constant's value; none for a macro or a failed definition
    int64_t value = 0;
    SourceRange definition;
    std::vector<SourceRange> uses;  // in the order of the listing's statements as read
};

struct Assembled {
    std::string bits;  // the program file: 21 digits per instruction, nothing else
    std::vector<AsmError> errors;    // any error: no program (bits and debug are empty)
    std::vector<AsmError> warnings;  // the program is still made
    DebugInfo debug;
    std::vector<std::string> included;  // each file `.include` read, named as given to the loader
    std::vector<Symbol> symbols;  // with or without errors, when AssembleOptions::symbols asks for them
};

// Reads the file that an `.include` names, already resolved to a path.
// Gives its text, or nothing with `reason` set ("No such file or directory").
using IncludeLoader = std::function<std::optional<std::string>(const std::string& path, std::string& reason)>;

struct AssembleOptions {
    // Where included files come from; empty: from disk.
    IncludeLoader loader = {};
    // Directories searched, in order, for an include that is not found
    // beside the file that includes it.
    std::vector<std::string> includeDirs = {};
    // Whether to fill Assembled::debug (a copy of each file's text and the
    // place of each instruction); an assembler that only writes the
    // program file leaves it out.
    bool debugInfo = true;
    // The most statements macro expansions and included files may make
    // (see below); a fuzzer, which need not reach it, sets it lower.
    std::size_t maxExpanded = std::size_t{1} << 22;
    // Whether to fill Assembled::symbols (for editors: hover, go to
    // definition, references, rename).
    bool symbols = true;
};

// The listing language, one statement per line; `;` starts a comment, and
// so does `#` except where it begins a constant in a condition.
//   MNEMONIC [operand [, operand]]   any of the 32 operations, case-insensitive
//   .cell NAME EXPR / .const NAME EXPR / .scratch CELL[, CELL]
//   .macro NAME [PARAM, ...] ... .endmacro / .include "path" / .tail DIGITS
//   MOV a, b / HALT / PRINTS "text" / JNZ a, @k / JZ a, @k
//   IF COND ... [ELSE ...] END / WHILE COND ... END / LOOP ... END / BREAK / CONTINUE
// README.md describes each form. Macro expansions and included files may
// make at most options.maxExpanded statements in all (a statement: one line
// that is not blank nor a comment). The library never prints: diagnostics come
// back in `errors` and `warnings`, formatted by formatDiagnostic.
Assembled assemble(std::string_view source, const std::string& fileName = "", const AssembleOptions& options = {});

// The words of the language besides the 32 mnemonics (which are OPCODES'
// names), for the editors' grammars: directives with their dot, in lower
// case; pseudo-instructions and structured control in upper case.
struct ListingWords {
    std::vector<std::string_view> directives;
    std::vector<std::string_view> pseudoInstructions;
    std::vector<std::string_view> controlWords;
};
ListingWords listingWords();

// Errors and warnings together, in the order of the statements they concern.
std::vector<AsmError> diagnosticsInOrder(const Assembled& assembled);

// A diagnostic as a compiler writes it: "FILE:LINE:COLUMN: error: MESSAGE"
// (or "warning:"), then one line per note, each ending in a line end.
// `unnamed` stands for the file of a listing given no name.
std::string formatDiagnostic(const AsmError& diagnostic, const std::string& unnamed = "<stdin>");

// Whether a text given to the assembler is rather a program file: nothing
// but 0 and 1 (line ends aside), at least one whole instruction.
bool looksLikeProgramFile(std::string_view text);

// Whether a text given to the disassembler is rather a listing: it has
// letters, and its first word is a mnemonic or a directive.
bool looksLikeListing(std::string_view text);


struct Disassembled {
    std::string listing;                   // valid assembler input
    std::vector<std::string> diagnostics;  // what the interpreter would silently accept or refuse
};

// Lists a program file, one instruction per line with its index and its 21
// characters in a comment, and diagnoses stray characters, separators
// between instructions, opcodes outside the table and an ignored tail.
Disassembled disassemble(std::string_view text);

// The names a listing defined; of several names for one cell, the first.
SymbolNames symbolNames(const DebugInfo& debug);

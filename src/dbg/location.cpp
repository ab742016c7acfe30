/*
 * Turns the text of a location or a cell into a Location or CellRef without needing a program,
 * then resolves it. An index is checked against the program's size, and a label is found through
 * labelKeys and the table of LABEL indexes. A line of a listing is mapped through the assembler's
 * debug information, expansions and inclusions included. A label or line that lands on a LABEL
 * moves to the instruction after it, and a cell becomes a memory index from its chunk and
 * position.
 */
#include "dbg/location.hpp"

#include <climits>
#include <filesystem>
#include <iterator>

#include "dbg/text.hpp"

namespace dbg {

namespace {

std::string noInstruction(uint64_t n, const DebuggedProgram& program) {
    return "no instruction " + std::to_string(n) + " (the program has " + counted(program.size(), "instruction") + ")";
}

std::string noCell(const std::string& text) {
    return "no cell " + text + " (a cell is a name, a number 0-255 in the current chunk, or CHUNK:POS)";
}

// The file of the listing a name given to `break` means: its name as the
// assembler knew it, or the last parts of that name ("inc.asm" for
// "lib/inc.asm"); -1 when none.
int sourceFileNamed(const DebugInfo& debug, const std::string& name) {
    // Paths are compared part by part from their ends. "inc.asm" matches "lib/inc.asm" once its
    // only part is used up, while "x/inc.asm" does not, unless both name the same file on disk. An
    // error from that check counts as no match, and the first matching file in the debug info's
    // order wins.
    const std::filesystem::path wanted = std::filesystem::path(name).lexically_normal();
    for (std::size_t f = 0; f < debug.files.size(); ++f) {
        const std::filesystem::path known = std::filesystem::path(debug.files[f].name).lexically_normal();
        auto k = known.end(), w = wanted.end();
        while (k != known.begin() && w != wanted.begin() && *std::prev(k) == *std::prev(w)) --k, --w;
        std::error_code ignored;
        if ((w == wanted.begin() && !wanted.empty()) || std::filesystem::equivalent(known, wanted, ignored)) return static_cast<int>(f);
    }
    return -1;
}

// Where the instructions that line `line` of file `file` made begin: those
// of its statement, or of the expansion or inclusion it calls, once for
// each time that line was read (each expansion of a macro, each inclusion).
std::vector<uint32_t> lineStarts(const DebugInfo& debug, int file, int line) {
    std::vector<uint32_t> starts;
    int previous = -2;  // which reading of the line made the instruction before, -2 for none
    // Instructions are grouped by the reading of the line that made them: the expansion index at
    // the line itself, or the expansion in the chain that this line called. Each new group is a
    // place. With a macro read twice, instructions 4-5 of expansion 0 and 6-7 of expansion 1 give
    // starts 4 and 6.
    for (uint32_t i = 0; i < debug.instructions.size(); ++i) {
        const SourceLocation& at = debug.instructions[i];
        int reading = -2;
        if (at.file == file && at.line == line) {
            reading = at.expansion;
        } else {
            // The instruction is not on the line itself, so the expansions are walked up from the
            // innermost to find one called from this line.
            for (int e = at.expansion; e >= 0; e = debug.expansions[static_cast<std::size_t>(e)].parent) {
                const Expansion& x = debug.expansions[static_cast<std::size_t>(e)];
                if (x.file == file && x.line == line) {
                    reading = e;
                    break;
                }
            }
        }
        // A run of instructions from another reading, or from no reading, ends the group. A line
        // whose instructions are split by those of other lines gets a place for each part.
        if (reading != -2 && reading != previous) starts.push_back(i);
        previous = reading;
    }
    return starts;
}

// The first line from `line` on in `file` that made an instruction; 0 for none.
int nextLineWithCode(const DebugInfo& debug, int file, int line) {
    int best = 0;
    auto consider = [&](int f, int l) {
        if (f == file && l >= line && (best == 0 || l < best)) best = l;
    };
    for (uint32_t i = 0; i < debug.instructions.size(); ++i) {
        const SourceLocation& at = debug.instructions[i];
        consider(at.file, at.line);
        // Neighbouring instructions with the same expansion share its chain of call sites, so the
        // chain is walked only where the expansion changes.
        if (i > 0 && debug.instructions[i - 1].expansion == at.expansion) continue;  // its chain was seen
        for (int e = at.expansion; e >= 0; e = debug.expansions[static_cast<std::size_t>(e)].parent) {
            consider(debug.expansions[static_cast<std::size_t>(e)].file, debug.expansions[static_cast<std::size_t>(e)].line);
        }
    }
    return best;
}

}  // namespace

Result<Location> parseLocation(std::string_view text) {
    text = trim(text);
    Location l;
    l.text = std::string(text);
    if (text.empty()) return Result<Location>::failure("a location is needed: N, *N, @label or FILE:LINE");
    if (text[0] == '@') {
        l.kind = Location::Kind::Label;
        l.label = std::string(text.substr(1));
        return l;
    }
    std::string_view numberText = text;
    if (text[0] == '*') {
        l.kind = Location::Kind::Index;
        numberText = text.substr(1);
    } else {
        l.kind = Location::Kind::Line;
        if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
            l.file = std::string(text.substr(0, colon));
            numberText = text.substr(colon + 1);
        }
    }
    const auto n = number(numberText, UINT64_MAX);
    if (!n) return Result<Location>::failure("not a location: " + l.text);
    l.number = *n;
    return l;
}

Result<Places> resolve(const Location& location, const DebuggedProgram& program, const std::vector<Instruction>& code,
                       const std::array<int32_t, 256>& labels) {
    using Failed = Result<Places>;
    const uint32_t size = program.size();
    auto afterLabel = [&](uint32_t i) -> std::optional<uint32_t> {
        // A place on a LABEL moves to the next instruction, where a jump arrives. There is no such
        // place when the LABEL is the program's last instruction.
        if (code[i].opcode != OP_LABEL) return i;
        if (i + 1 >= size) return std::nullopt;
        return i + 1;
    };
    auto noneAfter = [&](int64_t label) { return "no instruction follows the LABEL at " + program.where(label); };
    switch (location.kind) {
        case Location::Kind::Index:
            if (location.number >= size) return Failed::failure(noInstruction(location.number, program));
            return Places{{static_cast<uint32_t>(location.number)}, ""};
        case Location::Kind::Label: {
            const auto found = program.labelKeys.find(location.label);
            if (found == program.labelKeys.end()) return Failed::failure("no label " + location.text);
            // `labels` holds, for each key, the index of its first LABEL, or a negative value when
            // no LABEL carries the key.
            const int32_t at = labels[static_cast<std::size_t>(found->second)];
            if (at < 0) return Failed::failure("no LABEL carries " + location.text);
            const auto after = afterLabel(static_cast<uint32_t>(at));
            if (!after) return Failed::failure(noneAfter(at));
            return Places{{*after}, ""};
        }
        case Location::Kind::Line: break;
    }
    // A line is looked for in file 0 unless FILE is given. A program file has no source files, so
    // a FILE given for it always fails.
    int file = 0;
    if (location.file) {
        file = program.listing ? sourceFileNamed(program.debug, *location.file) : -1;
        if (file < 0) return Failed::failure("no source file " + *location.file);
    }
    const uint64_t n = location.number;
    if (!program.listing) {
        if (n >= size) return Failed::failure(noInstruction(n, program));
        return Places{{static_cast<uint32_t>(n)}, ""};
    }
    const std::string& fileName = program.debug.files[static_cast<std::size_t>(file)].name;
    // A number beyond int range is treated as no line at all.
    const int line = n <= static_cast<uint64_t>(INT32_MAX) ? nextLineWithCode(program.debug, file, static_cast<int>(n)) : 0;
    if (line == 0) return Failed::failure("no instruction at or after line " + std::to_string(n) + " of " + fileName);
    Places places;
    if (static_cast<uint64_t>(line) != n) {
        places.note = "line " + std::to_string(n) + " of " + fileName + " has no instruction: using line " + std::to_string(line);
    }
    for (const uint32_t start : lineStarts(program.debug, file, line)) {
        const auto after = afterLabel(start);
        if (after && (places.at.empty() || places.at.back() != *after)) places.at.push_back(*after);
        // Fails only when nothing has been placed and this start is a LABEL with nothing after it.
        // The note is kept in the message so that the reason is complete.
        if (!after && places.at.empty() && start + 1 >= size) {
            return Failed::failure((places.note.empty() ? "" : places.note + "\n") + noneAfter(start));
        }
    }
    return places;
}

Result<CellRef> parseCell(std::string_view text) {
    text = trim(text);
    CellRef c;
    c.text = std::string(text);
    // With a colon, both parts must be 0-255 or the text is no cell: "1:7" is chunk 1, position 7,
    // and "a:b" is never read as a name. Without a colon, a number over 255 such as "300" is taken
    // as a name, which resolve then looks up.
    if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
        const auto chunk = number(text.substr(0, colon), 255), position = number(text.substr(colon + 1), 255);
        if (chunk && position) {
            c.kind = CellRef::Kind::Absolute;
            c.chunk = static_cast<uint8_t>(*chunk);
            c.position = static_cast<uint8_t>(*position);
            return c;
        }
    } else if (const auto position = number(text, 255)) {
        c.kind = CellRef::Kind::Position;
        c.position = static_cast<uint8_t>(*position);
        return c;
    } else if (!text.empty()) {
        c.kind = CellRef::Kind::Name;
        c.name = c.text;
        return c;
    }
    return Result<CellRef>::failure(noCell(c.text));
}

Result<Cell> resolve(const CellRef& cell, const DebuggedProgram& program, uint8_t chunk) {
    switch (cell.kind) {
        case CellRef::Kind::Absolute:
            // The index is chunk times CHUNK_SIZE plus position, so "1:7" gives CHUNK_SIZE + 7
            // whatever the current chunk is.
            return Cell{cell.chunk * CHUNK_SIZE + cell.position,
                        "cell " + std::to_string(cell.chunk) + ":" + std::to_string(cell.position)};
        case CellRef::Kind::Position:
            return Cell{chunk * CHUNK_SIZE + cell.position, "cell " + std::to_string(cell.position)};
        case CellRef::Kind::Name:
            // A name's number is a position within the current chunk, so one name means a
            // different cell after the chunk changes. The cell is shown by its name.
            if (const auto found = program.cellNumbers.find(cell.name); found != program.cellNumbers.end()) {
                return Cell{chunk * CHUNK_SIZE + static_cast<std::size_t>(found->second), found->first};
            }
            break;
    }
    return Result<Cell>::failure(noCell(cell.text));
}

}  // namespace dbg

// Locations and cells as commands name them, parsed once into values and
// then resolved against the program (and, for a cell, the current chunk).
//
// A location: *N (index N), @label, FILE:LINE, or N (a line of the listing,
// or an index of a program file). A cell: a name, a number 0-255 in the
// current chunk, or CHUNK:POS.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbg/program.hpp"
#include "dbg/result.hpp"
#include "isa/opcodes.hpp"

namespace dbg {

struct Location {
    enum class Kind {
        Index,  // *N
        Label,  // @label
        Line,   // [FILE:]N: a line of a listing, or an index of a program file
    };
    Kind kind = Kind::Index;
    uint64_t number = 0;              // the index or the line
    std::string label;                // Label: the name, without '@'
    std::optional<std::string> file;  // Line: FILE when given
    std::string text;                 // as written, blanks around it dropped
};

// What the text says, whatever the program; fails on a text that is no
// location at all.
Result<Location> parseLocation(std::string_view text);

// The instructions a location means, and what was said on the way (a line
// without an instruction means the next line that has one: `note` says so).
// A LABEL's line and @label mean the instruction after the LABEL, where
// jumps arrive. A line means each place its instructions begin: in every
// expansion of a macro whose body it is in, in every inclusion of its file,
// and for a macro call or an .include, where what it reads begins.
struct Places {
    std::vector<uint32_t> at;  // never empty
    std::string note;          // "" or a line to show before using them
};
// `labels` gives the index of the first LABEL of each key (-1 for none).
Result<Places> resolve(const Location& location, const DebuggedProgram& program, const std::vector<Instruction>& code,
                       const std::array<int32_t, 256>& labels);

struct CellRef {
    enum class Kind {
        Name,      // a cell name of the listing, in the current chunk
        Position,  // 0-255 in the current chunk
        Absolute,  // CHUNK:POS
    };
    Kind kind = Kind::Name;
    std::string name;
    uint8_t chunk = 0, position = 0;
    std::string text;  // as written, blanks around it dropped
};

Result<CellRef> parseCell(std::string_view text);

// A cell of memory: its index and how it is shown ("n", "cell 7", "cell 1:7").
struct Cell {
    std::size_t index;
    std::string shown;
};
Result<Cell> resolve(const CellRef& cell, const DebuggedProgram& program, uint8_t chunk);

}  // namespace dbg

// The disassembler, streaming: each line of the listing and each diagnostic
// is handed out as soon as it is made, so that no file is too large to list.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <string_view>

// Where a disassembly goes, piece by piece.
struct DisassemblyOutput {
    std::function<void(std::string_view line)> listing;        // one line of listing, with its line end
    std::function<void(std::string_view message)> diagnostic;  // one diagnostic, without a line end
};

// How many diagnostics of one kind b21dis shows one by one; the others of that
// kind are counted in one last diagnostic, after the listing.
inline constexpr std::size_t DIAGNOSTICS_PER_KIND = 10;

// Lists `text` and diagnoses it as disassemble() does (assembler.hpp), in
// file order: for each instruction, what is wrong with its characters, then
// its line. Of each kind of diagnostic (a stray character, a separator, an
// opcode outside the table, an ignored tail) at most `perKind` are given;
// each kind with more ends with one diagnostic counting the rest. Returns the
// number of problems found, those counted included.
std::size_t disassembleTo(std::string_view text, const DisassemblyOutput& out,
                          std::size_t perKind = std::numeric_limits<std::size_t>::max());

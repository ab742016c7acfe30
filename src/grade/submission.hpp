// Submissions: finding them among the names given, and reading each into a
// program ready to run, with whatever keeps it from being graded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "asm/assembler.hpp"
#include "isa/opcodes.hpp"

namespace grade {

// The largest submission read: anything longer is reported, not graded.
constexpr std::size_t MOST_SUBMISSION_BYTES = std::size_t{4} << 20;

// A submission found, not yet read.
struct Found {
    std::string path;     // as found: the name given, or FOLDER/.../FILE
    std::string problem;  // why it cannot be read (a folder that cannot be listed), or ""
};

// Each name given in turn: a file is one submission (whatever its name;
// "-" is standard input); a folder gives every listing (.asm) and program
// file (.b21) under it, sorted by path, its subfolders searched too. A name
// that does not exist is one submission with that problem.
std::vector<Found> findSubmissions(const std::vector<std::string>& names);

struct Submission {
    std::string path;
    bool listing = false;      // assembled from a listing, so with source lines and cell names
    std::string problem;       // why it cannot run: every test fails with this; "" when it runs
    std::string diagnostics;   // the assembler's errors and warnings, as b21asm writes them
    std::vector<Instruction> code;
    DebugInfo debug;           // for a listing

    // "FILE:LINE" of the instruction, for a listing; "instruction N" otherwise.
    std::string where(int64_t instruction) const;
    // The number of a cell that the listing names, or nothing.
    std::optional<uint32_t> cellNamed(const std::string& name) const;
};

// Reads and prepares one submission. `text` is used instead of reading the
// file when given (standard input, read once by the caller).
Submission loadSubmission(const Found& found, const std::optional<std::string>& text = std::nullopt);

}  // namespace grade

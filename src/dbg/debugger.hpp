// b21dbg: the debugger, as its command line asks for it.
//
// PROGRAM is a program file, read as b21 reads it, or a listing (a name
// ending in .asm) assembled in memory so that source lines and names are
// known. With --trace, --max-steps, --seed, --dump or --input (and neither
// -x nor --batch) the program runs straight through; otherwise commands are
// read, gdb's names and abbreviations. The program's output and status are
// b21's; whatever the debugger adds goes to standard error.
#pragma once

#include "prof/run.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dbg {

struct Options {
    std::string program;
    bool trace = false;
    std::string traceFile;  // "" for standard error
    std::optional<uint64_t> maxSteps;
    std::optional<unsigned> seed;
    bool dump = false;
    std::string inputFile;    // "" for standard input
    std::string commandFile;  // -x
    bool batch = false;
    std::size_t history = 1'000'000;
    std::vector<std::string> includeDirs;
    prof::Options instruments;  // --profile, --coverage, --folded, --check
};

// The whole run or session: returns the exit status. A signal that ends
// it ends the process by that signal, once the output, the trace and the
// dump are written.
int debug(const Options& options);

}  // namespace dbg

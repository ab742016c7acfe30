// Running one program on one test's input under limits: the grader's one
// way into the machine.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "grade/exercise.hpp"
#include "isa/opcodes.hpp"

namespace grade {

// How a run ended.
enum class Ending {
    End,          // it passed the last instruction (status 0)
    Return,       // a RETURN found no call pending (status 0)
    Error,        // division by zero and the like: message, status 1
    StepLimit,
    TimeLimit,
    OutputLimit,
    MemoryLimit,  // the data and call stacks grew past the limit
};

bool isLimit(Ending ending);
// "the step limit" ... ; "" for End, Return and Error.
std::string_view limitName(Ending ending);

struct RunOutcome {
    std::string output;  // what the program wrote, messages included, at most the output limit
    int status = 0;      // as b21 would end (a limit: 1)
    Ending ending = Ending::End;
    std::string message;        // for Error: the line b21 writes
    uint64_t steps = 0;         // instructions run
    int64_t instruction = -1;   // where a stop or a limit found the run; -1 at the end
    std::vector<uint8_t> cells; // the values of the cells asked for, in their order
};

// Runs the program from a clean machine (cells 0, chunk 0, stacks empty,
// RAND seeded with limits.seed) with `input` as its standard input (one line
// per line feed; past the end, empty lines), and returns what it did. Never
// throws for anything the program does; std::bad_alloc when the grader itself
// is short of memory.
RunOutcome runProgram(const std::vector<Instruction>& code, std::string_view input, const Limits& limits,
                      std::span<const uint32_t> cellsWanted);

// Whether runs may be made from several threads at once.
bool runsInParallel();

}  // namespace grade

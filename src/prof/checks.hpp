// Checks that explain a mistake while a run goes on: each finding once,
// with its place, what went wrong and how to go on. Fed one instruction at
// a time by the stepping engine's observer (Stepper::observe), from the
// start of a run, over the machine the engine runs.
//
//   uninitialised  a cell that nothing wrote (input counts as a write)
//                  printed, tested by JUMP, divided by, or used as a cell
//                  number (COP) or a chunk (SETCHUNK). A cell the listing
//                  names (.cell) is declared: its start at 0 is taken as
//                  meant, and so is arithmetic from a fresh cell.
//   stack-depth    a subroutine that returns with the data stack deeper or
//                  shallower than at its CALL by different amounts on
//                  different returns (always the same amount is a function)
//   fall-through   a LABEL that only CALLs name, reached from the
//                  instruction above it
//   missing-label  a GOTO, a CALL or a JUMP that jumps to a key no LABEL has
//   endless-loop   the whole state (cells, chunk, pointer, both stacks)
//                  comes back with nothing read, drawn or written in between
//   empty-pop      a POP on an empty data stack
//   division-by-zero  with where the divisor was last written
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "isa/format.hpp"
#include "prof/view.hpp"
#include "step/step.hpp"
#include "vm/machine.hpp"

namespace prof {

struct Finding {
    std::string check;        // one of the names above
    int64_t instruction = -1; // where it is reported
    uint64_t step = 0;        // the step that showed it (1 for the first instruction run)
    std::string message;      // what went wrong, in a sentence or two
    std::string hint;         // how to go on
};

class Checks {
public:
    // Over the machine in its start state (after Stepper::start).
    Checks(ProgramView program, const Machine& machine);

    void record(const Changes& c);
    // A loop that never ends was found: the run may stop.
    bool endless() const { return endless_; }
    // Every finding, those that need the whole run (stack-depth) included.
    std::vector<Finding> findings() const;

private:
    struct Frame {
        uint8_t key;
        std::size_t depth;  // data stack depth at the CALL
    };
    struct Returns {        // the depth changes a subroutine's RETURNs left
        std::map<int64_t, std::pair<uint64_t, uint32_t>> byChange;  // change -> (how often, first RETURN)
    };

    void report(const std::string& check, int64_t instruction, std::string message, std::string hint);
    void accesses(const Changes& c, const Instruction& in);
    void loops(const Changes& c);
    void use(std::size_t cell, uint8_t chunk, uint32_t instruction, const std::string& how);
    void write(std::size_t cell, uint32_t instruction);
    std::string cellName(std::size_t cell, uint8_t chunk) const;
    std::string place(int64_t instruction) const;
    uint64_t stateHash() const;

    ProgramView program_;
    const Machine& m_;
    SymbolNames names_;
    std::vector<Finding> findings_;
    std::set<std::pair<std::string, std::string>> reported_;  // check, place
    int64_t previous_ = -1;            // the instruction run before
    uint64_t steps_ = 0;

    std::vector<bool> written_;        // per cell: something wrote it
    std::vector<int32_t> lastWrite_;   // per cell: the instruction that last wrote it, or -1
    std::vector<int32_t> dataValues_, callValues_;
    int64_t lastEmptied_ = -1;         // the POP that left the data stack empty

    std::array<int64_t, 256> labelAt_{};
    std::array<bool, 256> callOnly_{};
    std::vector<Frame> frames_;
    std::map<uint8_t, Returns> returns_;

    // The state's hash: each cell's contribution added up, kept as cells change.
    uint64_t memoryHash_ = 0;
    std::vector<uint64_t> dataHashes_, callHashes_;  // hash of each stack up to each entry
    bool haveCheckpoint_ = false;
    uint64_t checkpointHash_ = 0, checkpointStep_ = 0, interval_ = 16;
    // A repeat seen by hash is confirmed by one more, compared cell by cell.
    bool confirming_ = false;
    uint64_t confirmStep_ = 0;
    std::vector<uint8_t> snapshot_;
    std::vector<int32_t> snapshotData_, snapshotCalls_;
    int32_t snapshotPointer_ = 0;
    uint8_t snapshotChunk_ = 0;
    std::vector<uint64_t> lastRun_;    // per instruction: the step it last ran at
    bool endless_ = false;
};

// A finding as a compiler writes a diagnostic: "WHERE: check: MESSAGE" and
// "  note: HINT", each line ending in a line end.
std::string formatFinding(const Finding& finding, const ProgramView& program);

}  // namespace prof

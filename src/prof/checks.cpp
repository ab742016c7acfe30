/*
 * Checks one run as it goes, one instruction at a time, and keeps each finding to report later.
 * The constructor scans the program once: it finds where each label key first stands, and which
 * keys only CALL names. It also hashes the start memory. record must then get each step's Changes
 * in run order, after the machine has done the step. It updates cells written, shadow copies of
 * both stacks, subroutine frames and a running state hash. The first four checks report straight
 * away. loops looks for a whole state that comes back, and findings adds the stack-depth verdicts
 * that need the whole run.
 */
#include "prof/checks.hpp"

#include <algorithm>
#include <cstring>

namespace prof {

namespace {

uint64_t mix(uint64_t x) {  // splitmix64's finaliser
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Shifting the cell up 8 bits before adding the value gives each (cell, value) pair its own key
// before mixing.
uint64_t cellHash(std::size_t cell, uint8_t value) { return mix(uint64_t{cell} << 8 | value); }

// Each entry's hash chains on the hash below it, so two stacks with the same top hash hold, with
// near certainty, the same entries; an empty prefix starts the chain from a fixed seed.
uint64_t stackHash(const std::vector<uint64_t>& prefix, int32_t value) {
    return mix((prefix.empty() ? 0x51ULL : prefix.back()) ^ mix(static_cast<uint32_t>(value) | 1ULL << 40));
}


}  // namespace

Checks::Checks(ProgramView program, const Machine& machine)
    : program_(std::move(program)), m_(machine), written_(MEMORY_SIZE, false), lastWrite_(MEMORY_SIZE, -1),
      lastRun_(program_.size(), 0) {
    // Cell names are only there when the program carries debug information; otherwise names_ stays
    // empty and every cell is shown by number.
    if (program_.debug != nullptr) names_ = symbolNames(*program_.debug);
    labelAt_.fill(-1);
    std::array<bool, 256> called{}, jumped{};
    for (std::size_t i = 0; i < program_.size(); ++i) {
        const Instruction& in = program_.at(i);
        // Only the first LABEL of each key counts as its target; labelAt_ stays -1 for keys no
        // LABEL carries, which the missing-label check relies on.
        if (in.opcode == OP_LABEL && labelAt_[in.arg1] < 0) labelAt_[in.arg1] = static_cast<int64_t>(i);
        if (in.opcode == OP_CALL) called[in.arg1] = true;
        if (in.opcode == OP_GOTO) jumped[in.arg1] = true;
        if (in.opcode == OP_JUMP) jumped[in.arg2] = true;
    }
    // A key is call-only when some CALL names it and no GOTO or JUMP does; fall-through is
    // reported only for such keys.
    for (std::size_t k = 0; k < 256; ++k) callOnly_[k] = called[k] && !jumped[k];
    // The memory hash is a plain sum of per-cell hashes, so loops can later update it for a
    // changed cell by adding the new term and taking away the old one, in wrapping 64-bit
    // arithmetic.
    for (std::size_t cell = 0; cell < MEMORY_SIZE; ++cell) memoryHash_ += cellHash(cell, machine.MEMOIRE[cell]);
}

std::string Checks::place(int64_t instruction) const {
    if (instruction < 0 || static_cast<std::size_t>(instruction) >= program_.size()) return "nowhere";
    const auto i = static_cast<std::size_t>(instruction);
    return program_.where(i) + " (" + program_.text(i) + ")";
}

std::string Checks::cellName(std::size_t cell, uint8_t chunk) const {
    const std::size_t position = cell % CHUNK_SIZE;
    std::string name = "cell " + std::to_string(position);
    // A cell outside the current chunk is shown as "cell CHUNK:POSITION" and never by name,
    // because the listing's names are positions within a chunk.
    if (cell / CHUNK_SIZE != chunk) return "cell " + std::to_string(cell / CHUNK_SIZE) + ":" + std::to_string(position);
    if (!names_.cells[position].empty()) name = names_.cells[position] + " (" + name + ")";
    return name;
}

void Checks::report(const std::string& check, int64_t instruction, std::string message, std::string hint) {
    // Once per check and line: the instructions of one line (a macro's, a
    // loop's) report together.
    const std::string line = instruction >= 0 && static_cast<std::size_t>(instruction) < program_.size()
                                 ? program_.where(static_cast<std::size_t>(instruction))
                                 : "";
    // The key is the check and the line's place text, so out-of-range instructions all share the
    // empty place and report each check once.
    if (!reported_.insert({check, line}).second) return;
    findings_.push_back(Finding{check, instruction, steps_, std::move(message), std::move(hint)});
}

void Checks::use(std::size_t cell, uint8_t chunk, uint32_t instruction, const std::string& how) {
    // Any earlier write of the cell, in any chunk and by any instruction, silences the report for
    // good.
    if (written_[cell]) return;
    // A cell the listing names is declared: it starts at 0, as the machine promises.
    if (cell / CHUNK_SIZE == chunk && !names_.cells[cell % CHUNK_SIZE].empty()) return;
    const std::string name = cellName(cell, chunk);
    report("uninitialised", instruction,
           name + " is " + how + " here, but nothing wrote it before: it holds the 0 every cell starts with.",
           "give " + name + " a value first (SET, MOV, INPUT), or check the cell's number.");
}

void Checks::write(std::size_t cell, uint32_t instruction) {
    written_[cell] = true;
    lastWrite_[cell] = static_cast<int32_t>(instruction);
}

void Checks::accesses(const Changes& c, const Instruction& in) {
    const uint32_t i = c.index;
    // Cell numbers use the chunk from before the step, because SETCHUNK may have changed m_.CHUNK
    // by the time record is called.
    const uint8_t chunk = c.chunkBefore;
    const std::size_t base = std::size_t{chunk} * CHUNK_SIZE;
    const std::size_t a = base + in.arg1, b = base + in.arg2;
    // A cell's value before the instruction: what it changed says so, else it is as it is.
    auto before = [&](std::size_t cell) -> uint8_t {
        for (const CellChange& change : c.cells) {
            if (change.index == cell) return change.before;
        }
        return m_.MEMOIRE[cell];
    };
    switch (in.opcode) {
    case OP_DIV: case OP_MOD:
        use(b, chunk, i, "divided by");
        if (c.output.empty()) write(a, i);  // (a division by zero writes nothing)
        break;
    case OP_ADD: case OP_SUB: case OP_MUL: case OP_GT: case OP_LT: case OP_GTE: case OP_LTE: case OP_EQ:
    case OP_NOTEQ: case OP_AND: case OP_OR: case OP_XOR: case OP_SET: case OP_INCR: case OP_DECR: case OP_NOT:
    case OP_RAND: case OP_INPUTNUM: case OP_POP:
        write(a, i);
        break;
    case OP_COP:
        use(a, chunk, i, "used as a cell number by COP");
        use(b, chunk, i, "used as a cell number by COP");
        // COP writes the cell numbered by b's old value in the same chunk; for example, with b
        // holding 7 before the step, cell base + 7 becomes written.
        write(base + before(b), i);
        break;
    case OP_INPUT: {
        // arg2 is read as a signed count: a count of 0 or less marks nothing, and the marking
        // stops at the end of memory even if it passes into the next chunk.
        const int count = static_cast<int8_t>(in.arg2);
        for (std::size_t k = 0; count > 0 && k < static_cast<std::size_t>(count) && a + k < MEMORY_SIZE; ++k) write(a + k, i);
        break;
    }
    case OP_PRINT: case OP_PRINTNUM: use(a, chunk, i, "printed"); break;
    case OP_JUMP: use(a, chunk, i, "tested by JUMP"); break;
    case OP_SETCHUNK: use(a, chunk, i, "made the chunk"); break;
    default: break;
    }
}

uint64_t Checks::stateHash() const {
    uint64_t h = memoryHash_;
    // The tag bits keep the chunk's term and the pointer's term apart, so a chunk and a pointer
    // with equal numbers do not give the same input.
    h ^= mix(0x100000000ULL | m_.CHUNK);
    h ^= mix(0x200000000ULL | static_cast<uint32_t>(m_.POINTER)) * 3;
    h += dataHashes_.empty() ? 0 : mix(dataHashes_.back() ^ 0xd);
    h += callHashes_.empty() ? 0 : mix(callHashes_.back() ^ 0xc);
    return h;
}

void Checks::loops(const Changes& c) {
    // This runs first on every step, even one that resets the search, so memoryHash_ always
    // matches memory.
    for (const CellChange& change : c.cells) memoryHash_ += cellHash(change.index, change.after) - cellHash(change.index, change.before);
    // A step that prints, reads a line or draws starts the search over: a loop that does input or
    // output is never taken for an endless one.
    if (!c.output.empty() || c.lineRead || c.draw) {
        haveCheckpoint_ = confirming_ = false;
        interval_ = 16;
        return;
    }
    // Checkpoints are only taken at backward moves of the pointer outside CALL and RETURN, where a
    // loop goes round.
    const bool backward = c.pointerAfter <= static_cast<int32_t>(c.index) && !c.called && !c.returned;
    if (!backward) return;
    const uint64_t hash = stateHash();
    if (confirming_) {
        // While confirming, a step whose hash differs from the checkpoint is passed over;
        // confirmation ends only on a full match or on a collision.
        if (hash != checkpointHash_) return;
        const bool same = m_.POINTER == snapshotPointer_ && m_.CHUNK == snapshotChunk_ && dataValues_ == snapshotData_ &&
                          callValues_ == snapshotCalls_ && std::memcmp(snapshot_.data(), m_.MEMOIRE.data(), MEMORY_SIZE) == 0;
        if (!same) {  // two states with one hash: start again from here
            confirming_ = false;
            haveCheckpoint_ = false;
            return;
        }
        endless_ = true;
        std::set<std::pair<std::string, int>> lines;
        std::string where;
        for (std::size_t i = 0; i < lastRun_.size(); ++i) {
            // Instructions run since confirmation began are the loop body; each distinct place is
            // listed once, in program order.
            if (lastRun_[i] <= confirmStep_) continue;
            const std::string place = program_.where(i);
            if (lines.insert({place, 0}).second) where += (where.empty() ? "" : ", ") + place;
        }
        report("endless-loop", c.index,
               "this loop never ends: the state of step " + std::to_string(checkpointStep_) + " comes back every " +
                   std::to_string(confirmStep_ - checkpointStep_) +
                   " steps, the cells, the chunk, the pointer and both stacks come back exactly as they were, and "
                   "nothing is read or written in between. The loop runs " + where + ".",
               "something in the loop must change what its JUMP tests: check that the counter moves toward the exit "
               "and that the exit's condition can come true.");
        return;
    }
    if (haveCheckpoint_ && hash == checkpointHash_) {
        // The state may have come back: keep it whole, and see it come back once more.
        confirming_ = true;
        confirmStep_ = steps_;
        snapshot_.assign(m_.MEMOIRE.begin(), m_.MEMOIRE.end());
        snapshotData_ = dataValues_;
        snapshotCalls_ = callValues_;
        snapshotPointer_ = m_.POINTER;
        snapshotChunk_ = m_.CHUNK;
        return;
    }
    // The checkpoint moves forward with a doubling gap, so a loop of any length ends up inside one
    // gap. For example, with a first checkpoint at step 10, the next comes at step 26 or later
    // with the gap set to 32, then 32 or more steps after that.
    if (!haveCheckpoint_ || steps_ - checkpointStep_ >= interval_) {
        if (haveCheckpoint_) interval_ *= 2;
        haveCheckpoint_ = true;
        checkpointHash_ = hash;
        checkpointStep_ = steps_;
    }
}

void Checks::record(const Changes& c) {
    // The step count grows even for indices out of range, so Finding::step stays equal to the
    // number of instructions recorded.
    ++steps_;
    const uint32_t i = c.index;
    if (i >= program_.size()) return;
    lastRun_[i] = steps_;
    const Instruction& in = program_.at(i);
    const uint8_t op = in.opcode;
    const std::size_t base = std::size_t{c.chunkBefore} * CHUNK_SIZE;

    if (op == OP_POP && !c.popped) {
        report("empty-pop", i,
               "POP on an empty data stack: the machine writes \"Stack is empty!\" and " +
                   cellName(base + in.arg1, c.chunkBefore) + " gets 255. " +
                   (lastEmptied_ >= 0 ? "The stack was emptied by the POP at " + place(lastEmptied_) + "."
                                      : std::string("Nothing was pushed before.")),
               "every POP needs a PUSH before it on each way through the program: count the PUSHes and POPs of each "
               "loop and subroutine.");
    }
    // After a division by zero the divisor cell still holds the 0 it had, so the after-state can
    // be read; the printed message tells a division by zero from an ordinary one.
    if ((op == OP_DIV || op == OP_MOD) && m_.MEMOIRE[base + in.arg2] == 0 && !c.output.empty()) {
        const int32_t last = lastWrite_[base + in.arg2];
        report("division-by-zero", i,
               "division by zero: " + cellName(base + in.arg2, c.chunkBefore) + " is 0; " +
                   (last >= 0 ? "it was last written at " + place(last) : std::string("nothing ever wrote it")) + ".",
               "test the divisor before dividing (IF d != #0 ... END), or find why it became 0 there.");
    }
    // previous_ is updated on every recorded step, so fromAbove means the step just before ran the
    // instruction straight above this one.
    const bool fromAbove = previous_ + 1 == static_cast<int64_t>(i);
    previous_ = i;
    // Comparing against labelAt_ keeps a duplicate LABEL of the same key, which no jump reaches,
    // from being reported.
    if (op == OP_LABEL && fromAbove && labelAt_[in.arg1] == static_cast<int64_t>(i) && callOnly_[in.arg1]) {
        report("fall-through", i,
               "the run falls into LABEL " + program_.labelName(in.arg1) +
                   " from the line above it, but only CALLs go there: its RETURN will end the program or go back to "
                   "a CALL that did not call it.",
               "end the code above it (HALT, RETURN or GOTO) so that the subroutine is reached only by CALL.");
    }
    // (JUMP changes no cell: its cell is as it was)
    const bool jumps = op == OP_GOTO || op == OP_CALL || (op == OP_JUMP && m_.MEMOIRE[base + in.arg1] == 0);
    // JUMP keeps its key in arg2 and the tested cell in arg1; GOTO and CALL keep the key in arg1.
    const uint8_t key = op == OP_JUMP ? in.arg2 : in.arg1;
    if (jumps && labelAt_[key] < 0) {
        report("missing-label", i,
               std::string(OPCODES[op].name) + " to key " + std::to_string(key) +
                   ", which no LABEL carries: the machine says nothing and goes on with the next instruction.",
               "add LABEL " + program_.labelName(key) + " where the run should go on, or correct the key.");
    }

    accesses(c, in);

    if (c.pushed) {
        dataValues_.push_back(*c.pushed);
        dataHashes_.push_back(stackHash(dataHashes_, *c.pushed));
    }
    // The shadow stacks shrink only when they have an entry, so they keep matching the machine's
    // stacks, which stay empty on an empty POP.
    if (c.popped && !dataValues_.empty()) {
        dataValues_.pop_back();
        dataHashes_.pop_back();
        if (dataValues_.empty()) lastEmptied_ = i;
    }
    if (c.called) {
        callValues_.push_back(*c.called);
        callHashes_.push_back(stackHash(callHashes_, *c.called));
        // A frame notes the subroutine's key and the data-stack depth at the call; RETURN compares
        // the depth against it.
        frames_.push_back(Frame{in.arg1, dataValues_.size()});
    }
    if (c.returned && !callValues_.empty()) {
        callValues_.pop_back();
        callHashes_.pop_back();
        if (!frames_.empty()) {
            const Frame frame = frames_.back();
            frames_.pop_back();
            // The change is the depth now minus the depth at the CALL; for example, a subroutine
            // called at depth 3 that returns at depth 4 adds to the count for +1.
            auto& seen = returns_[frame.key].byChange[static_cast<int64_t>(dataValues_.size()) - static_cast<int64_t>(frame.depth)];
            // The pair counts returns and notes the first RETURN that left this change; only the
            // first one sets the instruction.
            if (seen.first++ == 0) seen.second = i;
        }
    }
    loops(c);
}

std::vector<Finding> Checks::findings() const {
    std::vector<Finding> out = findings_;
    for (const auto& [key, returns] : returns_) {
        // A subroutine whose returns all left the same change, whatever it is, counts as
        // consistent and is not reported.
        if (returns.byChange.size() < 2) continue;
        // The change most returns leave is taken as meant; the first RETURN
        // that leaves another is reported.
        auto usual = returns.byChange.begin();
        for (auto at = returns.byChange.begin(); at != returns.byChange.end(); ++at) {
            // The strict comparison breaks ties toward the smallest change, the first in map
            // order.
            if (at->second.first > usual->second.first) usual = at;
        }
        // odd is the smallest change other than usual; for changes {-1: 1 return, 0: 5 returns},
        // usual is 0 and odd is -1, reported as "1 shallower than".
        auto odd = returns.byChange.begin() == usual ? std::next(usual) : returns.byChange.begin();
        auto describe = [](int64_t change) {
            if (change == 0) return std::string("as deep as");
            return std::to_string(change < 0 ? -change : change) + (change < 0 ? " shallower than" : " deeper than");
        };
        Finding f;
        f.check = "stack-depth";
        f.instruction = odd->second.second;
        f.message = "subroutine " + program_.labelName(key) + " returns here with the data stack " + describe(odd->first) +
                    " at its CALL, but " + std::to_string(usual->second.first) + " of its returns leave it " +
                    describe(usual->first) + " at the CALL (first at " + place(usual->second.second) + ").";
        f.hint = "a subroutine should leave the data stack the same on every way out: POP what it PUSHes on each path, "
                 "or always leave its result.";
        out.push_back(f);
    }
    return out;
}

std::string formatFinding(const Finding& finding, const ProgramView& program) {
    std::string where = finding.instruction >= 0 && static_cast<std::size_t>(finding.instruction) < program.size()
                            ? program.where(static_cast<std::size_t>(finding.instruction))
                            : program.fileName;
    return where + ": " + finding.check + ": " + finding.message + "\n  note: " + finding.hint + "\n";
}

}  // namespace prof

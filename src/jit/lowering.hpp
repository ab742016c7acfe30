// Lowering: the machine's instructions to x86-64, a region at a time.
//
// A region is compiled from a place where the run has arrived often enough
// (a jump target's LABEL, or where a region was cut short): on through what
// falls through, up to a place already compiled, the end of the program,
// code that nothing falls into, or a region's most instructions. Compiled
// code goes on into other compiled code by direct jumps; where it would go
// on into code not yet compiled (a jump target, the rest of a long region,
// the place after a CALL that was interpreted), it leaves with that
// instruction's index and the whole machine in memory. A jump left to the
// interpreter is made direct when its target is compiled.
//
// All regions share one buffer of code, reserved once and never moved. A
// region that does not fit is abandoned before anything runs it, and from
// then on nothing more is compiled.
//
// Within a stretch of code that only falls through, cells are kept in
// registers (registers.hpp), written back only where something else can see
// memory: a jump to a LABEL, a call out to a handler, a stop, the end. A
// jump target and the instruction after a CALL start with nothing in
// registers, but for a loop's head and a target that only jumps before it
// reach, whose ways in within the region agree on registers (below).
//
// GOTO, JUMP and CALL jump straight to the code after the first LABEL of
// their key; without one they do not jump at all. RETURN gets the index of
// the CALL from the call stack, as the interpreter does, and goes on at the
// code after that CALL through a table indexed by instruction.
//
// In Fast code, a jump does not store a cell that the code at its target
// overwrites before anything can read it; a comparison or NOT followed by a
// JUMP on its cell becomes one compare and one conditional jump, and the
// truth value is not even written when both ways on overwrite it; SET t, 0
// then ADD t, x is one copy, and none at all when a comparison of t and a
// JUMP on it follow and both ways overwrite t. A cell that no register holds
// is read from memory by the instruction that reads it. PRINT and PRINTNUM
// append to the output buffer themselves. A JUMP followed by a GOTO and then
// the JUMP's own LABEL is one conditional jump to where the GOTO goes. SET
// t, k, a comparison of t and a JUMP on it compare the other cell with k,
// t's value, known on each way, moved in on each. COP keeps the cells in
// registers, storing or updating them only when the cell it reads or writes
// is among them, which one compare most often rules out.
//
// PUSH, POP, CALL and RETURN move the stacks' tops themselves, with the
// same one test against the limits that the inline push and pop make, and
// call the stack functions only when an array is full or of the other width
// (pushGrowing) or empty (POP, RETURN), on side paths (sides.hpp); up to
// four pushed values wait in registers for a POP.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jit/analysis.hpp"
#include "jit/encoder.hpp"
#include "jit/jit.hpp"
#include "jit/registers.hpp"
#include "jit/runtime.hpp"
#include "jit/sides.hpp"
#include "vm/machine.hpp"

namespace jit {

class Compiler {
public:
    // Code for machine m and the program it holds goes into `buffer`,
    // `limit` bytes reserved by the caller. `returnAt` has a place for each
    // instruction: where the code goes on after the CALL there.
    Compiler(Machine& m, uint8_t* buffer, std::size_t limit, NativeMode mode, const uint8_t** returnAt);

    // Runs the code at `entry` (an offset that entryOf or targetOf gave)
    // until it leaves, saying how in `exit`.
    void enter(std::size_t entry, Exit& exit) const {
        using WayIn = void (*)(const uint8_t*, Exit*);
        reinterpret_cast<WayIn>(reinterpret_cast<uintptr_t>(e_.getCode() + exits_.wayIn))(e_.getCode() + entry, &exit);
    }

    // The code after the LABEL of `key`, or NOWHERE when not compiled.
    std::size_t targetOf(uint8_t key) const { return targetAt_[key]; }
    // The code of a region that starts at instruction `index`, or NOWHERE.
    std::size_t entryOf(uint32_t index) const {
        const auto found = entryAt_.find(index);
        return found == entryAt_.end() ? NOWHERE : found->second;
    }
    // Whether run() may come to the place after the LABEL of `key` from a jump.
    bool isJumpTarget(uint8_t key) const { return targets_.jumpedTo[key]; }
    // Whether a region did not fit, so that nothing more is compiled.
    bool full() const { return full_; }
    // Profile code: per instruction, the last of the straight stretch it is
    // in (see countRun).
    const std::vector<uint32_t>& blockEnds() const { return blockEnd_; }
    // Profile code: per instruction, whether a stretch that counts nothing
    // begins there (see workedOut).
    const std::vector<bool>& workedOutStretches() const { return workedOut_; }
    // Profile code: the GOTOs, JUMPs and CALLs of `key`, in order.
    const std::vector<uint32_t>& waysTo(uint8_t key) const { return waysTo_[key]; }
    // Profile code: a loop of several stretches that counts its passes by
    // their steps (see chains): from the stretch after its LABEL to the GOTO
    // or JUMP back to it, each stretch but the last ended by a way out of
    // the loop (a JUMP out, or an IF that leaves it).
    struct Chain {
        std::vector<uint32_t> starts;  // its stretches' first instructions
        std::vector<uint32_t> exits;   // the way out that ends each stretch but the last: a JUMP, or an IF's GOTO
        uint32_t end = 0;              // its jump back
        uint32_t steps = 0;            // of a whole pass
    };
    // The chain whose first stretch begins at instruction s, or null.
    const Chain* chainAt(uint32_t s) const { return chainOf_[s] < 0 ? nullptr : &chains_[static_cast<std::size_t>(chainOf_[s])]; }
    // Profile: the steps that must be left for the code to be entered
    // anywhere (see stretchChecks).
    uint64_t entryHeadroom() const { return headroom_ + 64; }
    uint64_t headroom() const { return headroom_; }

    // Compiles a region from instruction `start` (a jump target's LABEL, or
    // a place where compiled code leaves). False when it does not fit: then
    // nothing of it is kept, and nothing more will be compiled.
    bool region(uint32_t start, std::size_t most);

private:
    using Reg32 = Xbyak::Reg32;

    void compileRegion(uint32_t start, std::size_t most);
    void commit(const std::array<std::size_t, 256>& targetsBefore);
    void leaveAt(uint32_t index);
    void jumpToTarget(uint8_t key, const Condition* c, bool loop = false);
    std::size_t compiledTarget(uint8_t key, bool loop) const;

    void storeDirty(const Cells* dead);
    template <InstructionHandler HANDLER>
    void callOut(uint32_t i, uint8_t a, uint8_t b);
    template <InstructionHandler HANDLER>
    void handler(uint32_t i, uint8_t a, uint8_t b);
    void counted(uint32_t next);
    template <typename Next>
    void countedTo(Next next);
    void spend();
    std::vector<uint32_t> stretchEnds() const;
    void stretchChecks();
    void workedOut();
    void chains();
    Xbyak::Address profileVariable(const void* variable, const Xbyak::Reg64& scratch,
                                   const Xbyak::AddressFrame& size = Xbyak::util::qword);
    void countRun(uint32_t i);
    void takeSteps(uint32_t i, uint32_t snap, uint32_t steps = 0);
    uint32_t chainStepsFrom(uint32_t s) const;
    Xbyak::Address runsOf(uint32_t i);
    // Profile: the LABEL that an IF that leaves a loop jumps past where it
    // falls through (branch): nothing runs it there, nothing counts it.
    uint32_t passedLabel_ = UINT32_MAX;
    void closeStepsLoop(bool keepFlags);
    // Whether instructions i .. i + n - 1 lie in one stretch (always but in
    // Profile code).
    bool inOneStretch(uint32_t i, uint32_t n) const { return !profiling_ || blockEnd_[i] >= i + n - 1; }
    void walkPath(uint32_t i, bool call);
    void handOn();
    struct HandedOn {  // walkPath's way to handOn
        std::size_t from, back;  // the jump to it, where it comes back
        uint32_t index;
        bool call;
    };
    std::vector<HandedOn> handedOn_;  // this region's
    void countPeak(int held = 0);

    bool isTarget(uint32_t i) const { return targets_.isTarget(code_, m_.LABELS, i); }
    // Where a jump to `key` goes on: after its first LABEL (which there is).
    uint32_t afterLabel(uint8_t key) const { return static_cast<uint32_t>(m_.LABELS[key]) + 1; }
    const Cells* deadAt(uint8_t key) const { return optimise_ ? &dead_[key] : nullptr; }

    void loopHead(uint32_t i, uint8_t key);
    bool prepareJump(uint8_t key);
    bool agreeable(uint8_t key) const;
    void agree(uint8_t key);
    void agreedLabel(uint8_t key);
    void agreedJumpsLanded();
    void agreedEntries();
    void coldPaths();

    template <typename Op>
    void binary(uint8_t a, uint8_t b, Op op);
    template <typename Op>
    void withSource(uint8_t b, Op op);
    template <typename Op>
    void byteBinary(uint8_t a, uint8_t b, Op op);
    Condition compare(const Instruction& in);
    int compareAndJump(uint32_t i);
    int branch(uint32_t j, Condition isFalse);
    int copyCompareJump(uint32_t i);
    int setCompareJump(uint32_t i);
    void knownPaths();
    void copyIndirect(uint8_t a, uint8_t b);
    void print(uint32_t i, uint8_t a, uint8_t b, bool number);
    void pushInline(uint32_t i, Stack* stack, int slot, const Snapshot& snap);
    void pushCallIndex(uint32_t i);
    std::size_t popInline(Stack* stack, int width);
    void pushHeld();
    void pushCell(uint32_t i, uint8_t a);
    void popCell(uint32_t i, uint8_t a, uint8_t b);
    void divide(uint32_t i, uint8_t a, uint8_t b, bool remainder);
    int instruction(uint32_t i);

    Machine& m_;
    const bool counting_, bounded_, optimise_;
    const bool profiling_;  // Profile: the counters of the runtime's NativeCounts too
    std::vector<uint32_t> blockEnd_;  // Profile: per instruction, the end of its stretch
    std::vector<bool> checks_;        // Profile: per stretch's first instruction, whether it checks the steps left
    std::vector<bool> selfLoop_;      // Profile: per stretch's first instruction, whether it jumps back to itself
    std::vector<bool> workedOut_;     // Profile: per stretch's first instruction, whether it counts nothing
    std::array<std::vector<uint32_t>, 256> waysTo_;  // Profile: per key, its GOTOs, JUMPs and CALLs
    std::vector<Chain> chains_;                      // Profile: the loops that chains() found
    std::vector<int32_t> chainOf_;                   // Profile: per instruction, the chain that begins there, or -1
    // Profile: the ways in from elsewhere to the stretches after the first
    // of the chains compiled in this region (agreedEntries writes them).
    struct ChainEntry {
        uint8_t key;      // of the LABEL before the stretch
        uint32_t start;   // of the stretch
        uint32_t first;   // of the chain
        uint32_t steps;   // from the stretch to the end of the pass
    };
    std::vector<ChainEntry> chainEntries_;
    // Profile: the keys whose loop head counts its passes by their steps
    // (loopHead), and the one being compiled, until its stretch ends.
    std::array<bool, 256> bySteps_{};
    struct StepsLoop {
        bool active = false;
        bool closed = false;  // already on the way out (prepareJump)
        uint8_t key = 0;
        uint32_t start = 0, end = 0;
        const Chain* chain = nullptr;  // a loop of several stretches
    } stepsLoop_;
    uint64_t headroom_ = 0;           // Profile: what r15 holds less than the steps left
    uint32_t regionStart_ = 0;        // the first instruction of the region being compiled
    const uint8_t** const returnAt_;
    const std::span<const Instruction> code_;
    const bool walks_;  // Profile, of a program with a CALL: r13 holds the call path (walkPath)
    Encoder e_;
    const Exits exits_;
    Registers r_;
    SidePaths sides_;
    bool full_ = false;

    JumpTargets targets_;
    const std::array<Cells, 256> dead_;  // per jump target: the cells overwritten there first

    std::vector<std::pair<uint32_t, std::size_t>> regionCalls_;  // each CALL of the region: index, code after it
    bool transferred_ = false;  // the last instruction never falls through

    std::unordered_map<uint32_t, std::size_t> entryAt_;                    // regions by first instruction
    std::vector<std::pair<uint32_t, std::size_t>> regionEntries_;         // this region's, until it is kept
    std::array<std::size_t, 256> keyStub_{};                               // leaves for the interpreter at each key's target
    std::array<std::vector<std::size_t>, 256> waitingKey_;                 // jumps to each key's stub
    std::unordered_map<uint32_t, std::vector<std::size_t>> waitingIndex_;  // jumps to where a region was cut short
    std::vector<std::pair<uint32_t, std::size_t>> leaving_;               // this region's: index, jump
    std::array<std::size_t, 256> targetAt_{};                              // code after the LABEL of each key
    std::vector<std::pair<uint8_t, std::size_t>> forwardJumps_;           // key, displacement to fill in

    // After a loop head's LABEL, the cells that the code there reads (up to
    // a few) are loaded into registers of their own; jumps back to it from
    // code that has them in those registers, or in none, go past the loads
    // with the cells where they are, changed or not, so that a loop keeps
    // its cells in registers from one pass to the next.
    std::array<std::size_t, 256> loopAt_{};                            // past the loads, or NOWHERE
    std::array<std::vector<std::pair<uint8_t, int>>, 256> loopCells_;  // cell, slot
    // Those the loop writes may come back changed; the others come back as
    // in memory (a jump back with one changed stores it first), so that a
    // COP need not count them among the cells to store before it reads.
    std::array<Cells, 256> loopWritten_{};
    // Fast code: a loop head whose code past the loads works on cells in
    // registers and ends in a conditional jump out of the loop (a test, and
    // what a LOOP works out before it). A jump back to it runs a copy of
    // that code (it starts from the same registers, names cells only
    // through rbx, and has no other jump or call by displacement) and jumps
    // on the other condition straight past the head's jump; on the way out
    // it goes to that jump, the flags as they were, which takes it. One jump
    // taken a pass where there were two.
    struct Rotation {
        std::size_t start = NOWHERE;  // loopAt_ when recorded
        std::size_t jump = NOWHERE;   // the test's conditional jump (6 bytes)
        std::size_t on = NOWHERE;     // where the loop goes on past it (aligned)
        Condition out{};              // under which it leaves
    };
    std::array<Rotation, 256> rotation_{};
    int headAfter_ = -1;                             // the loop head whose code is compiled next, or -1
    std::size_t lastJump_ = NOWHERE;                 // the last conditional jump jumpToTarget or a known path made
    Condition lastCondition_{};
    bool rotate(uint8_t key);
    void noteJump(Condition c);
    void alignLoop();

    // A jump target that only jumps before its LABEL reach (not a loop's
    // head), not compiled yet: every way into it within the region (the
    // jumps, then the fall-through) agrees on which cells are in which
    // registers, set by the first one compiled, so that none of them stores
    // or reloads what the code there keeps using. The others come in from
    // memory, through loads of those cells (targetAt_).
    struct Agreed {
        bool set = false;
        std::array<int16_t, MOST_SLOTS> cell{};  // per slot: the cell it holds there, or NONE
        unsigned dirty = 0;                      // slots whose cell may be newer than memory
    };
    std::array<Agreed, 256> agreed_{};                               // this region's
    std::array<std::size_t, 256> bodyAt_{};                          // past the loads, this region's
    std::vector<std::pair<uint8_t, std::size_t>> agreedJumps_;      // key, displacement to fill in
    bool fellThrough_ = false;

    // COP's uncommon cases, written after the region's code (coldPaths).
    struct Cold {
        std::size_t from, back;  // the jump to it, where it comes back
        bool written;            // the cell written: else, the cell read
        int low, high;           // the range checked
        int address;             // the slot of the address, when the range is worked out here
        std::vector<std::pair<int, uint8_t>> cells;  // slot, cell: to store, or to be given the value written
        int pending = NONE;                          // the cell read: pending_, stored too
        uint8_t pendingValue = 0;
    };
    std::vector<Cold> cold_;  // the instruction compiled is reached from the one before it

    // Fast code: setCompareJump's truth value on the way on, known but not
    // written, where only the COP after it may read it and the code after
    // that COP overwrites it before anything else reads it. That COP stores
    // it on its path out of the way, before a read of a cell that may be
    // it; anything else between (a region cut short) writes it first
    // (writePending). After the LABEL of an IF that leaves a loop, the cell
    // holds that value whichever way the code came in: the one jump there
    // is a JUMP on it (onlyJumpTests).
    struct Pending {
        int cell = NONE;
        uint8_t value = 0;
        uint32_t after = 0, cop = 0;  // held from after the JUMP up to the COP
    };
    Pending pending_;
    std::vector<int> onlyJumpTests_;  // onlyJumpTests, worked out when first needed
    void writePending();

    // Profile: a way out of a chain (leaveChain): the chain's first
    // stretch, or NONE; the GOTO or JUMP that leaves it; the steps of the
    // pass it skips.
    struct ChainExit {
        int chain = NONE;
        uint32_t exit = 0, back = 0;
    };
    ChainExit exitOf(uint32_t x) const;
    void leaveChain(const ChainExit& out);

    // A jump taken to a path after the region's code that gives a cell the
    // value it is known to have on that way, then goes on to the target
    // (setCompareJump, knownPaths).
    struct Known {
        std::size_t from;  // the conditional jump to it
        uint8_t key;       // the target's
        bool loop;         // as jumpToTarget takes it
        std::size_t to;    // where the jump goes on, when known as it was compiled; else NOWHERE
        struct Value {
            int slot = NONE;     // the register that holds the cell there, or NONE
            bool store = false;  // memory takes the value too
            uint8_t cell = 0, value = 0;
        } value;
        // Profile: the GOTO whose stretch this way runs (an IF that leaves
        // a loop: see branch), counted on the path, or NONE; the snapshot
        // for its look at the steps left.
        int count = NONE;
        uint32_t snap = 0;
        ChainExit leaves{};  // Profile: where the way leaves a chain
    };
    std::vector<Known> known_;
    Known& knownPath(uint8_t key, Condition c, bool loop, Known::Value value);
    void leaveBy(uint32_t j, Condition isTrue, bool loop, Known::Value value);
    bool outOfChain(uint32_t j, uint8_t key, Condition c, bool loop, Known::Value value);

    // Values pushed onto the data stack but still held in registers, oldest
    // first: a POP takes the newest back with no code at all. They go onto
    // the stack, in order, before anything else can see it: a call out, a
    // jump, a division that may stop, the end (storeDirty does it).
    struct Held {
        int slot;
        uint32_t index;  // of the PUSH
    };
    std::vector<Held> heldValues_;
    bool peakAhead_ = false;  // Profile: a value held since the last check of the deepest stack
    std::vector<Held> pushing_;  // pushHeld's, kept to spare allocations
    static constexpr std::size_t MOST_HELD = 4;
};

}  // namespace jit

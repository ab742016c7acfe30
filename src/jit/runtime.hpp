// The runtime entry: how the interpreter and compiled code hand the run to
// each other, the functions compiled code calls out to, and the code every
// program's native code starts with (the way in, the ways out, and the
// shared calls of the side paths).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>

#include "jit/encoder.hpp"
#include "jit/jit.hpp"
#include "vm/console.hpp"
#include "vm/machine.hpp"
#include "vm/stack.hpp"
#include "vm/stop.hpp"

namespace jit {

// What compiled code leaves behind for the engine when it returns: the way
// in is void(const uint8_t* at, Exit* exit), and every way out writes here
// through the pointer the way in keeps on its stack frame.
struct Exit {
    uint32_t index = 0;      // where the run goes on: LENCODE when it passed the last instruction;
                             // after a step limit (CountSteps), the instruction it stopped before
    uint8_t cutShort = 0;    // 1: at the end of a region cut short, where one may be compiled
    uint8_t limited = 0;     // 1: a step limit or budget was reached
    uint64_t remaining = 0;  // r15 between runs (CountSteps, Bounded)
};

// Profile code: the call path the run is on (NativeCounts::path; in r13
// while the code runs, here while it does not). A CALL or RETURN that goes
// on adds r15 to the `left` of the path it leaves and to the `steps` of the
// one it enters (NativePath::given), so that the path it is on has what r15
// was when it came there given too many, settled where the run leaves the
// code (Runtime::walkToCounts).
struct PathWalk {
    NativePath* path;
};

// Profile code's log of the calls and returns it hands on (Runtime::log):
// while the code runs, each entry's step holds r15 + 1 as the instruction
// started.
struct CallLog {
    NativeCall* at = nullptr;  // the next free entry
    NativeCall* end = nullptr;
    NativeCall* begin = nullptr;
};

// What Profile code counts into and keeps as it runs, in memory right after
// the code's own, so that the code reaches every part of it from where it
// is (rip-relative) wherever the machine is: where the run is on the call
// paths, the calls and returns handed on (not yet read: only from a batched
// path, until the log is full or the code leaves), the deepest data stack
// seen (as where its top was then: its bottom plus its entries, which are
// bytes), and then, per instruction, the runs of the straight stretch of
// code entered there (see Compiler::countRun).
//
// A loop that is one stretch, from its LABEL back to it, counts its passes
// by the steps they take (Compiler::loopHead): from outside it, the code
// adds r15 to the loop's `loopSteps` and notes where it is (`openAt`), and
// on its way out takes r15 away again; whoever reads them closes a loop
// that the run left while in it (a stop: r15 as it left), and gives the
// stretch its steps over its length in runs.
//
// A loop of several stretches counted so (a chain: see Compiler::chains)
// takes a whole pass's steps where its first stretch begins; each way out
// of it in the middle gives back the steps of the stretches it skips,
// closes the loop and counts itself in `chainExits`, at its GOTO or JUMP;
// each way into a stretch after the first from elsewhere opens the loop,
// takes the steps of the rest of the pass and counts itself in
// `chainEntries`, at that stretch. The first stretch's runs are then
// worked out from the loop's steps and those counts (NativeCode::addStretches).
struct ProfileArea {
    PathWalk walk;
    CallLog log;
    static constexpr uint32_t NOT_OPEN = UINT32_MAX;
    uintptr_t peakTop = 0;
    uint32_t openAt = NOT_OPEN;  // the loop's stretch
    uint32_t length = 0;         // the program's instructions
    uint64_t* blockRuns() { return reinterpret_cast<uint64_t*>(this + 1); }
    uint64_t* loopSteps() { return blockRuns() + length; }
    uint64_t* chainExits() { return blockRuns() + 2 * length; }
    uint64_t* chainEntries() { return blockRuns() + 3 * length; }
    // Its counts, per instruction, all at 0.
    void clearCounts() { std::fill_n(blockRuns(), COUNTS * std::size_t{length}, 0); }
    static constexpr std::size_t COUNTS = 4;  // blockRuns, loopSteps, chainExits, chainEntries
    // The bytes that one for a program of `length` instructions takes.
    static std::size_t bytesFor(std::size_t length) { return sizeof(ProfileArea) + COUNTS * length * sizeof(uint64_t); }
};

// The part of a machine's native engine that compiled code and the
// functions it calls out to reach (through the machine's `native`, while the
// engine runs the machine's code): how the code last left, and what stopped
// it in a function it called.
class Runtime : public NativeEngine {
public:
    Exit exit;
    // The stop a handler threw; kind None when none did.
    Stop stop;
    // Anything else a handler threw (not a stop: a read that a signal cut
    // short, ReadInterrupted), carried across the generated code unchanged.
    std::exception_ptr other;
    // Profile code: where it counts, and the number of the step that r15
    // counted down to 0 would be (so a step's number is stepBase - r15).
    NativeCounts* counts = nullptr;
    uint64_t stepBase = 0;
    // Profile code: its variables, next to the code (see ProfileArea); the
    // path of a run whose counts have none (every CALL and RETURN goes to the
    // counts).
    ProfileArea* area = nullptr;
    NativePath nowhere{nullptr, &nowhere, nullptr, nullptr, 0, 0, 0, NativePath::NO_KEY, 0, 1};
    // (stepBase set for the code's run). The steps of a path that the code
    // walks on are given up to `upTo` (a step's number) when it leaves it;
    // a batched path's are all given by whoever reads its calls.
    // `calls`: the machine's call stack, where a NativeDeep's run is counted
    // while the code runs.
    void walkFromCounts(const Stack& calls) {
        NativePath* const path = counts->path != nullptr ? counts->path : &nowhere;
        area->walk.path = path;
        if (path->batched == NativePath::DEEP) deepOntoStack(*reinterpret_cast<NativeDeep*>(path), calls);
        if (path->batched == 0) path->steps += stepBase - 1 - counts->spent;
    }
    void walkToCounts(uint64_t upTo, const Stack& calls) {
        NativePath* const path = area->walk.path;
        counts->path = path == &nowhere ? nullptr : path;
        if (path->batched == NativePath::DEEP) deepFromStack(*reinterpret_cast<NativeDeep*>(path), calls);
        if (path->batched != 0) return;
        path->left += stepBase - 1 - upTo;
        counts->spent = upTo;
    }

private:
    static constexpr uintptr_t CALL_ENTRY = 4;  // bytes of an entry on the call stack
    // A NativeDeep's calls pending and the most at once, from its keeper's
    // counts to the call stack (a floor under the top by the calls
    // pending), and back.
    static void deepOntoStack(NativeDeep& deep, const Stack& calls) {
        NativePath& path = deep.path;
        if (path.key == NativePath::NO_KEY) {
            path.floor = NativePath::NO_FLOOR;
            return;
        }
        path.floor = reinterpret_cast<uintptr_t>(calls.top) - CALL_ENTRY * (path.calls - deep.returnsLess);
        path.highest = path.floor - CALL_ENTRY;  // (no RETURN yet: `most` holds the most so far)
    }
    static void deepFromStack(NativeDeep& deep, const Stack& calls) {
        NativePath& path = deep.path;
        if (path.floor == NativePath::NO_FLOOR) return;
        deep.returnsLess = path.calls - (reinterpret_cast<uintptr_t>(calls.top) - path.floor) / CALL_ENTRY;
        // The most pending before a RETURN that left the highest top.
        const uint64_t most = (path.highest + CALL_ENTRY - path.floor) / CALL_ENTRY;
        deep.most = std::max(deep.most, most);
        path.highest = path.floor - CALL_ENTRY;
    }
};
inline Runtime& runtimeOf(Machine& m) { return static_cast<Runtime&>(*m.native); }

// Called in a catch block: keeps what was thrown in m's runtime; 1.
[[gnu::cold]] int caught(Machine& m) noexcept;

// Compiled code calls handlers only through these, which catch whatever the
// handler throws: 0, or 1 when the run stopped. POINTER names the
// instruction while its handler runs. The machine comes last, in rcx.
template <InstructionHandler HANDLER>
int callHandler(int32_t index, uint32_t a, uint32_t b, Machine* m) {
    try {
        m->POINTER = index;
        HANDLER(*m, static_cast<uint8_t>(a), static_cast<uint8_t>(b));
        return 0;
    } catch (...) {
        return caught(*m);
    }
}

// PRINT or PRINTNUM of a value that the output buffer has no room for: the
// same writing function as the interpreter's, which writes the buffer out
// first.
template <bool NUMBER>
int printCaught(int32_t index, uint32_t value, uint32_t, Machine* m) {
    try {
        m->POINTER = index;
        if (NUMBER) m->console.writeNumber(static_cast<uint8_t>(value));
        else m->console.writeByte(static_cast<uint8_t>(value));
        return 0;
    } catch (...) {
        return caught(*m);
    }
}

// A push that found its array full, or of entries too narrow for the value:
// the stack grows (pushGrowing), or when it cannot, the run stops. `path`:
// the call path Profile code is on (r13), or null.
int pushGrowingCaught(int32_t index, int32_t value, Stack* stack, Machine* m, NativePath* path);

// Profile code: the log handed to the counts, each entry given its step's
// number, and emptied; the counts may move the path. Whatever they throw
// is kept as `other`, and thrown once the code has left.
void flushCalls(Machine* m) noexcept;

// Where the code that every program's native code starts with is, as
// offsets in the code.
struct Exits {
    std::size_t wayIn = 0;        // void(const uint8_t* at, Exit* exit)
    std::size_t exit = 0;         // the way out, when a handler stopped the run too
    std::size_t limit = 0;        // the step limit or budget reached
    std::size_t stepLimit = 0;    // the step limit reached, the run to go on at the index in edi
    std::size_t returnNone = 0;   // a RETURN (index in edi) with nothing pending
    std::size_t pushCell = 0;     // call: pushGrowingCaught(edi, esi, &m.STACK, &m, r13 or null); eax 0 or 1
    std::size_t pushCall = 0;     // call: the same onto CALLS with the value edi
    std::size_t leave = 0;        // on in the interpreter at the index in edi (LENCODE: the end)
    std::size_t cutShort = 0;     // the same, where a region was cut short
    std::size_t returnLeave = 0;  // a RETURN to the CALL at index rax, not compiled
    // The decimal forms of PRINTNUM, copied into the code's own memory so
    // that, like the machine, they are usually in reach of r14.
    const output::Decimal* decimals = nullptr;
};

// Writes the way in and what Exits names, for machine m (which r14 holds).
// `counts`: r15 counts down the steps or the budget, kept in Exit::remaining
// between runs. `path`: r13 holds the call path the run is on, kept there
// between runs (Profile code).
Exits writeEntry(Encoder& e, Machine& m, bool counts, NativePath** path = nullptr);

}  // namespace jit

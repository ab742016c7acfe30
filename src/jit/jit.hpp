// Native code: on x86-64 the parts of a machine's program that run often
// are compiled to machine code, which takes turns with the machine's run
// loop. It has the same effects as Machine::run(): input, output, the
// stacks, RAND and every error go through the same handlers, and a stop
// reaches the caller as the same Stop. Each machine has its own native code
// (its NativeEngine), which shares nothing with another's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vm/machine.hpp"
#include "vm/stop.hpp"

// Whether native code may be used here: an x86-64 build, and B21_JIT is not
// "0" in the environment (B21_JIT=0 asks for the interpreter).
bool nativeEnabled();

// How the code is made.
//   Fast: cells stay in registers as long as nothing else can see them, and
//     work whose result nothing sees is left out. What b21 runs.
//   CountSteps: every instruction counts against STEP_LIMIT, and a stop there
//     leaves the machine exactly as the counting interpreter does (counting
//     builds only; their default).
//   Bounded: Fast, but the run stops (StopReason::StepLimit) once `budget`
//     jumps, calls and returns have been taken; what it leaves then is not
//     the interpreter's state at any one step. For differential runs of
//     programs that may not end.
//   Profile: Fast, in every build, less what would keep a run or a push
//     from the counters of NativeCounts; every instruction counts against
//     the step limit, a straight stretch at a time. Run only through
//     runCounted.
enum class NativeMode { Fast, CountSteps, Bounded, Profile };
#ifdef B21_COUNT_STEPS
constexpr NativeMode DEFAULT_NATIVE_MODE = NativeMode::CountSteps;
#else
constexpr NativeMode DEFAULT_NATIVE_MODE = NativeMode::Fast;
#endif

// How soon code is compiled. Code runs in the interpreter first; a place
// where jumps arrive is compiled once the run has come to it `threshold`
// times (0: the first time; see runFromStart), and a place where
// a region of code was cut short after `regionLength` instructions once
// reached a quarter as often. At most `codeLimit` bytes of code are made
// (never more than MOST_CODE); past that the rest runs in the interpreter.
struct NativeTiers {
    uint32_t threshold;
    uint32_t regionLength;
    std::size_t codeLimit;
};
constexpr std::size_t MOST_CODE = std::size_t{1} << 30;
// What b21 does: code that runs once is never compiled.
constexpr NativeTiers RUN_TIERS{100, 512, MOST_CODE};
// Everything compiled as soon as it runs: what tests of the code want.
constexpr NativeTiers EAGER_TIERS{0, 512, MOST_CODE};

// Native code for machine m and the program it holds (load() first), or
// nullptr where there is none (another architecture, B21_JIT=0, CountSteps
// in a build that does not count). Attached (m.native = engine.get()), it
// takes over the parts of m.run() that run often; nothing is compiled until
// it runs, and when executable memory cannot be had, the program is
// interpreted. It serves that one machine only, and must not outlive it.
std::unique_ptr<NativeEngine> nativeEngineFor(Machine& m, NativeMode mode = DEFAULT_NATIVE_MODE, uint64_t budget = 0,
                                              NativeTiers tiers = RUN_TIERS);

// Runs m's program from its first instruction with the native engine
// attached to it, as m.run() does; with a threshold of 0, compiled from that
// first instruction on (m.run() offers native code the run only after a
// jump target's LABEL).
Stop runFromStart(Machine& m);

// Whether some code did not fit in the tiers' codeLimit, so that the rest
// of the program is interpreted.
bool nativeCodeFull(const NativeEngine& engine);

// A CALL that pushed, or a RETURN that popped, in a run that Profile code
// counts.
struct NativeCall {
    uint32_t index;     // of the instruction
    uint32_t returned;  // 0: a CALL; 1: a RETURN
    uint64_t step;      // its step's number (the first step is 1)
};

// A call path, for Profile code to walk: the path of `parent` and one more
// call of `key`. Whoever reads the run's shape keeps them, where they stay
// put. At a CALL that pushes, the code goes on to `last` when it is a path
// of that CALL's key, else to the child of that key (which becomes
// `last`), and at a RETURN that pops to `parent` when there is one, giving
// the path it leaves the steps run since the last CALL or RETURN (that
// CALL's or RETURN's own included); any other CALL or RETURN goes to
// NativeCounts::calls, which moves the run to its path itself.
struct NativePath {
    NativePath* parent = nullptr;  // null: RETURNs go to `calls`
    NativePath* last = nullptr;    // never null; its key NO_KEY: CALLs go to `calls`
    NativePath* child = nullptr;   // its paths one call longer, each the next's sibling
    NativePath* sibling = nullptr;
    // Steps given to it: `steps` less `left` (two sums, so that the code,
    // which adds r15 to `steps` as it enters the path and to `left` as it
    // leaves, never adds twice in a row to the same one).
    uint64_t steps = 0;
    uint64_t left = 0;
    uint64_t calls = 0;            // the CALLs that went on to it
    uint32_t key = 0;              // of the label called, or NO_KEY
    uint32_t tag = 0;              // whatever its keeper keeps with it
    // 1: a path that the code never leaves (parent null, last of NO_KEY),
    // whose CALLs and RETURNs may go to `calls` a batch at a time; DEEP:
    // the same, the path of a NativeDeep.
    uint32_t batched = 0;
    // A RETURN that pops the call stack's top down to `floor` or below (the
    // address of the entry it takes off) goes to NativeCounts::calls when
    // `parent` is null; any other such RETURN raises `highest` to it. Only a
    // NativeDeep's path that counts its run has a floor (see NativeDeep):
    // the engine sets it, and moves both with the call stack's array.
    static constexpr uintptr_t NO_FLOOR = UINTPTR_MAX;
    uintptr_t floor = NO_FLOOR;
    uintptr_t highest = 0;
    static constexpr uint32_t NO_KEY = 256;
    static constexpr uint32_t DEEP = 2;
    uint64_t given() const { return steps - left; }
};

// Calls pending past what the call paths keep, for Profile code: the
// innermost of them are a run of calls of one label. Its keeper sets
// `path.key` to that label's key, `path.last` to `path` itself, `path.calls`
// to 0 and `returnsLess` to minus the calls pending in the run, so that a
// CALL of that key walks from the path to the path itself (counting it in
// `path.calls`, and giving steps to nothing: whoever reads the calls gives
// them all to the label of the innermost call). A RETURN that leaves calls
// of the run pending is counted in `returnsLess`, the most pending at once
// before it in `most`: so its keeper sees them between the code's runs.
// While the code runs, the engine keeps them on the call stack instead:
// `path.floor` is where its top would be with none of the run's calls
// pending, `path.highest` the highest top a RETURN of the run left yet.
// Any other CALL or RETURN goes to NativeCounts::calls, and so does every
// one after it until the run leaves the code or the log is read: the code
// then keeps the calls pending in `logged`, takes `highest` into `most`,
// and sets `path.key` to NO_KEY and `path.floor` to NO_FLOOR.
struct NativeDeep {
    NativePath path{nullptr, nullptr, nullptr, nullptr, 0, 0, 0, NativePath::NO_KEY, 0, NativePath::DEEP};
    uint64_t returnsLess = 0;
    uint64_t most = 0;
    uint64_t logged = 0;
    // The calls of the run pending now.
    uint64_t pending() const { return path.key == NativePath::NO_KEY ? logged : path.calls - returnsLess; }
};

// What Profile code counts while it runs, for whoever reads the run's shape
// (the profiler): nothing of it changes what the program does.
struct NativeCounts {
    std::vector<uint64_t> runs;   // per instruction: how often it ran (a stop counts the instruction that stopped)
    std::vector<uint64_t> taken;  // per instruction: how often a JUMP there jumped
    uint64_t peakData = 0;        // the most entries the data stack held
    uint64_t steps = 0;           // instructions run
    // The call path the run is on, and the steps given to paths so far (up
    // to and with the step of the last CALL or RETURN); set before the run,
    // moved by the code and by `calls`. Null: every CALL and RETURN goes to
    // `calls`.
    NativePath* path = nullptr;
    uint64_t spent = 0;
    // The CALLs that pushed and the RETURNs that popped that the code did
    // not walk (see NativePath), in the order they ran: each as it runs, or
    // from a batched path a batch at a time, before anything that ran after
    // them is handed on; `path` and `spent` as they were before the first.
    std::function<void(std::span<const NativeCall>)> calls;
};

// Runs m's program from its first instruction with Profile code, counting
// into `counts`, for at most `stepLimit` instructions (a StepLimit stop
// then, POINTER on the next instruction to run; a cell that the code
// overwrites before it reads it may still hold an older value). `poll` is
// asked now and then (at least every few million instructions); when it
// says so, the run stops as it is with a None stop. A part that cannot be compiled (the code
// limit reached) runs in the interpreter one instruction at a time, counted
// the same. Nothing, before anything ran, where there is no native code (see
// nativeEngineFor), or where executable memory cannot be had.
std::optional<Stop> runCounted(Machine& m, NativeCounts& counts, uint64_t stepLimit, const std::function<bool()>& poll,
                                 NativeTiers tiers = EAGER_TIERS);

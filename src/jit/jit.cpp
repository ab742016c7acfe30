#include "jit/jit.hpp"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && defined(B21_HAVE_XBYAK)

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jit/lowering.hpp"
#include "jit/runtime.hpp"

// Native code and the interpreter take turns. Nothing is compiled before it
// runs: the machine's run loop runs the program, and offers the run to the
// machine's native engine each time it comes to the place after a jump
// target's LABEL; once a place has come up often enough (the tiers'
// threshold), the code from there is compiled as one region (lowering.hpp),
// and run until it leaves for the interpreter again. Each engine serves one
// machine, whose addresses its code holds, and shares nothing with another.

namespace {

using jit::Compiler;
using jit::NOWHERE;

// The table of where the code goes on after the CALL at each index (for a
// CALL not compiled, a stub that leaves for the interpreter): calloc'd, so
// that only the pages written take memory.
struct FreeTable {
    void operator()(const uint8_t** table) const { std::free(table); }
};

// The buffer the code goes into, `size` bytes, and then Profile code's
// variables for a program of `length` instructions (on pages of their own,
// never executable): reserved whole, only the pages written take memory.
struct CodeBuffer {
    uint8_t* at = nullptr;
    std::size_t size = 0;
    jit::ProfileArea* area = nullptr;
    std::size_t mapped = 0;

    CodeBuffer(std::size_t bytes, uint32_t length) {
        const std::size_t whole = bytes + (jit::ProfileArea::bytesFor(length) + 4095) / 4096 * 4096;
        void* const map = ::mmap(nullptr, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (map == MAP_FAILED) throw std::bad_alloc();
        at = static_cast<uint8_t*>(map);
        size = bytes;
        area = new (at + bytes) jit::ProfileArea{};
        area->length = length;
        mapped = whole;
    }
    CodeBuffer(const CodeBuffer&) = delete;
    CodeBuffer& operator=(const CodeBuffer&) = delete;
    ~CodeBuffer() { ::munmap(at, mapped); }
};

// The native code of one machine: how it is made, and what of it is compiled.
class NativeCode final : public jit::Runtime {
public:
    NativeCode(Machine& m, NativeMode mode, uint64_t budget, NativeTiers tiers) : m_(m), mode_(mode), tiers_(tiers) {
        tiers_.codeLimit = std::min(tiers_.codeLimit, MOST_CODE);
        waits_.fill(tiers_.threshold);
        if (mode == NativeMode::Bounded) exit.remaining = budget;
    }

    // The run loop has come to `index`, after the first LABEL of its key.
    int64_t enter(Machine& m, uint32_t index) override {
        if (&m != &m_) return NATIVE_NEVER;  // compiled for another machine
        const uint8_t key = m.CODE[index - 1].arg1;
        if (waits_[key] > 1) {
            --waits_[key];
            return NATIVE_NOT_YET;
        }
        Compiler* const c = compiler();
        if (c == nullptr || !c->isJumpTarget(key)) return NATIVE_NEVER;
        if (c->targetOf(key) == NOWHERE && !c->region(static_cast<uint32_t>(m.LABELS[key]), tiers_.regionLength)) {
            return NATIVE_NEVER;
        }
        return runFrom(c->targetOf(key));
    }

    bool full() const { return compiler_ != nullptr && compiler_->full(); }

    // With a threshold of 0, the run compiled from the first instruction:
    // where the run loop goes on (LENCODE: the run is over). Else 0.
    int64_t fromStart() {
        if (tiers_.threshold != 0) return 0;
        Compiler* const c = compiler();
        if (c == nullptr || !c->region(0, tiers_.regionLength)) return 0;
        return runFrom(c->entryOf(0));
    }

    // runCounted's run, with Profile code.
    std::optional<Stop> counted(NativeCounts& counts, uint64_t stepLimit, const std::function<bool()>& poll) {
        if (compiler() == nullptr) return std::nullopt;
        counts.runs.assign(m_.LENCODE, 0);
        counts.taken.assign(m_.LENCODE, 0);
        counts.peakData = counts.steps = 0;
        this->counts = &counts;
        area->clearCounts();
        unreached_.assign(m_.LENCODE, 0);
        onMends_.assign(m_.LENCODE, 0);
        entryMends_.assign(m_.LENCODE, 0);
        callLog_.resize(CALL_LOG);
        area->log = {callLog_.data(), callLog_.data() + callLog_.size(), callLog_.data()};
        Stop stop;
        try {
            stop = countedRun(counts, stepLimit, poll);
        } catch (Stop& thrown) {
            stop = std::move(thrown);
        } catch (const ReadInterrupted&) {
            // As the stepping engine has it: the read was cut short before
            // it took anything, so the instruction did not run.
            --counts.runs[static_cast<std::size_t>(m_.POINTER)];
            stop = Stop{StopKind::InputNeeded};
        }
        addStretches(counts);
        this->counts = nullptr;
        return stop;
    }

private:
    // Steps run between two questions to the poll.
    static constexpr uint64_t POLL_STEPS = uint64_t{1} << 22;
    // Entries of the call log (calls and returns handed on together).
    static constexpr std::size_t CALL_LOG = 4096;

    // The runs of the stretches of code, added to the runs of each
    // instruction in them, less those they did not reach; then the jumps of
    // each JUMP. The stretches that count nothing (Compiler::workedOut) are
    // worked out first, in order, from the ways into them: the native runs
    // of the LABEL before, of the GOTOs and CALLs of its key and the jumps
    // of its JUMPs, mended as wentOn() says.
    void addStretches(NativeCounts& counts) {
        if (compiler_ == nullptr) return;
        const std::vector<uint32_t>& end = compiler_->blockEnds();
        const std::vector<bool>& workedOut = compiler_->workedOutStretches();
        uint64_t* const blockRuns = area->blockRuns();
        uint64_t* const loopSteps = area->loopSteps();
        const std::size_t length = m_.LENCODE;
        for (std::size_t s = 0; s < length; ++s) {
            if (const Compiler::Chain* chain = compiler_->chainAt(static_cast<uint32_t>(s))) {
                addChain(*chain, loopSteps[s]);
            } else if (loopSteps[s] != 0) {
                blockRuns[s] += loopSteps[s] / (end[s] - s + 1);
            }
        }
        // Native runs per instruction, of the stretches that count.
        std::vector<uint64_t> runs(length, 0);
        std::vector<uint64_t> change(length + 1, 0);
        for (std::size_t s = 0; s < length; ++s) {
            change[s] += blockRuns[s];
            change[end[s] + std::size_t{1}] -= blockRuns[s];
        }
        uint64_t running = 0;
        for (std::size_t i = 0; i < length; ++i) runs[i] = (running += change[i]) - unreached_[i];
        const auto jumped = [&](std::size_t j) {  // native jumps of the JUMP at j
            return runs[j] - (onMends_[j] + (j + 1 < length ? blockRuns[j + 1] : 0));
        };
        for (std::size_t t = 1; t < length; ++t) {
            if (!workedOut[t]) continue;
            uint64_t in = runs[t - 1] + entryMends_[t];  // through the LABEL, and where the engine entered
            for (const uint32_t j : compiler_->waysTo(m_.CODE[t - 1].arg1)) {
                in += m_.CODE[j].opcode == OP_JUMP ? jumped(j) : runs[j];
            }
            blockRuns[t] = in;
            for (std::size_t i = t; i <= end[t]; ++i) runs[i] += in;  // (the stretches after use them)
        }
        for (std::size_t i = 0; i < length; ++i) counts.runs[i] += runs[i];
        // A JUMP went on to the next instruction as often as the stretch
        // there was entered, mended as wentOn() says: it jumped the rest of
        // its runs. (Unsigned sums: the mends taken away were all added.)
        for (std::size_t i = 0; i < length; ++i) {
            if (m_.CODE[i].opcode != OP_JUMP) continue;
            const uint64_t on = counts.taken[i] + onMends_[i] + (i + 1 < length ? blockRuns[i + 1] : 0);
            counts.taken[i] = counts.runs[i] - on;
        }
        area->clearCounts();
    }

    // The runs of a chain's stretches, where it was compiled as one
    // (ProfileArea), that the stretches do not count: its first's, and
    // those of each after a JUMP out (those after an IF's LABEL are worked
    // out from the ways into them). Of the loop's `steps`, each stretch's
    // runs took as many as it has; and a stretch's runs are the first's
    // less the ways out before it, plus the ways in from elsewhere at or
    // before it. So the first's runs took the whole pass's steps each, once
    // those ways are made up for. (Unsigned sums: what is taken away was all
    // added.)
    void addChain(const Compiler::Chain& chain, uint64_t steps) {
        const std::vector<uint32_t>& end = compiler_->blockEnds();
        const uint64_t* const exits = area->chainExits();
        const uint64_t* const entries = area->chainEntries();
        std::vector<uint64_t> less(chain.starts.size(), 0);  // per stretch, fewer runs than the first's
        for (std::size_t p = 1; p < chain.starts.size(); ++p) {
            less[p] = less[p - 1] + exits[chain.exits[p - 1]] - entries[chain.starts[p]];
        }
        for (std::size_t p = 0; p < chain.starts.size(); ++p) {
            steps += (end[chain.starts[p]] - chain.starts[p] + 1) * less[p];
        }
        const uint64_t first = steps / chain.steps;
        uint64_t* const blockRuns = area->blockRuns();
        blockRuns[chain.starts[0]] += first;
        for (std::size_t p = 1; p < chain.starts.size(); ++p) {
            if (m_.CODE[chain.starts[p] - 1].opcode == OP_JUMP) blockRuns[chain.starts[p]] += first - less[p];
        }
    }

    // Where a JUMP went on to the next instruction, `on`, the stretch there
    // counts it as entered; the interpreter's JUMP that went on counts +1 in
    // counts.taken, and onMends_ holds, per JUMP, what compiled code's count
    // of that stretch misses. Compiled code that left at `on` having run
    // something: its JUMP went on, the stretch not entered (+1). Compiled
    // code entered at `on` that got past its first count: an entry that
    // came from elsewhere (-1). At the end of the code there is no stretch:
    // leaving there is the same as leaving at `on`. A stretch that counts
    // nothing (Compiler::workedOut) is mended the other way about in
    // entryMends_: entered there, +1; left there, -1.
    void wentOn(uint32_t entered, uint64_t ran) {
        if (ran == 0) return;  // (the code left at once, where it was entered)
        if (entered > 0 && m_.CODE[entered - 1].opcode == OP_JUMP) --onMends_[entered - 1];
        if (entered < m_.LENCODE && compiler_->workedOutStretches()[entered]) ++entryMends_[entered];
        const uint32_t left = exit.index;
        if (stop.kind != StopKind::None || other != nullptr || left > m_.LENCODE) return;
        if (left > 0 && m_.CODE[left - 1].opcode == OP_JUMP) ++onMends_[left - 1];
        if (left < m_.LENCODE && compiler_->workedOutStretches()[left]) --entryMends_[left];
    }

    // Compiled code left the stretch of `last` right after it ran (it
    // stopped): the rest of that stretch was counted as run, and was not. A
    // CALL that stopped (its call stack at its limit) went nowhere.
    void leftAfter(uint32_t last) {
        const std::vector<uint32_t>& end = compiler_->blockEnds();
        for (uint32_t i = last + 1; i <= end[last]; ++i) ++unreached_[i];
        const Instruction& in = m_.CODE[last];
        if (in.opcode != OP_CALL || m_.LABELS[in.arg1] < 0) return;
        const auto target = static_cast<std::size_t>(m_.LABELS[in.arg1]) + 1;
        if (target < m_.LENCODE && compiler_->workedOutStretches()[target]) --entryMends_[target];
    }

    Stop countedRun(NativeCounts& counts, uint64_t stepLimit, const std::function<bool()>& poll) {
        Compiler& c = *compiler_;
        const std::vector<uint32_t>& end = c.blockEnds();
        uint32_t at = 0, passedBy = UINT32_MAX;
        uint64_t sincePoll = 0;
        uint32_t stepping = 0;  // instructions the interpreter runs first: a stretch with too few steps left for it
        for (;;) {
            if (at >= m_.LENCODE) return Stop{StopKind::End, 0, {}, -1};
            if (sincePoll >= POLL_STEPS) {
                sincePoll = 0;
                if (poll && poll()) {
                    m_.POINTER = static_cast<int32_t>(at);
                    return Stop{};
                }
            }
            if (counts.steps >= stepLimit) {
                m_.POINTER = static_cast<int32_t>(at);
                return Stop{StopKind::StepLimit};
            }
            // The code is entered with the steps that its stretches take
            // without a look (Compiler::stretchChecks) left, or the steps
            // left run one at a time; the poll comes early instead.
            const uint64_t headroom = c.entryHeadroom();
            if (stepping == 0 && POLL_STEPS - sincePoll < headroom && POLL_STEPS - sincePoll <= stepLimit - counts.steps) {
                sincePoll = POLL_STEPS;
                continue;
            }
            const bool room = stepLimit - counts.steps >= headroom;
            const std::size_t entry = stepping > 0 || !room ? NOWHERE : countedEntry(at, at == passedBy);
            if (entry == NOWHERE) {
                // Not compiled (the code is full), or the steps left end in
                // this stretch: this one instruction in the interpreter.
                if (stepping > 0) --stepping;
                Stop stop = stepCounted(counts, at);
                ++sincePoll;
                if (stop.kind != StopKind::None) return stop;
                at = static_cast<uint32_t>(m_.POINTER);
                continue;
            }
            // (r15 holds the steps left less the headroom: see Compiler::stretchChecks.)
            const uint64_t budget = std::min(stepLimit - counts.steps, POLL_STEPS - sincePoll) - c.headroom();
            exit.remaining = budget;
            exit.cutShort = 0;
            exit.limited = 0;
            stepBase = counts.steps + budget + 1;
            walkFromCounts(m_.CALLS);
            area->peakTop = reinterpret_cast<uintptr_t>(m_.STACK.bottom) + counts.peakData;
            c.enter(entry, exit);
            if (area->openAt != jit::ProfileArea::NOT_OPEN) {  // left while in a loop counted by its steps
                area->loopSteps()[area->openAt] -= exit.remaining;
                area->openAt = jit::ProfileArea::NOT_OPEN;
            }
            counts.peakData = area->peakTop - reinterpret_cast<uintptr_t>(m_.STACK.bottom);
            jit::flushCalls(&m_);
            uint64_t ran = budget - exit.remaining;
            wentOn(at, ran);
            const auto stopped = static_cast<uint32_t>(m_.POINTER);
            if ((stop.kind != StopKind::None || other != nullptr) && stopped < m_.LENCODE) {
                // The stretch of the instruction that stopped was counted as
                // run whole; a read cut short did not run at all.
                leftAfter(stopped);
                ran -= end[stopped] - stopped + (stop.kind == StopKind::None ? 1 : 0);
            }
            // A key's target that leaves at once (a region cut short right
            // after its LABEL) goes on in a region of its own.
            passedBy = ran == 0 && exit.index == at && exit.limited == 0 ? at : UINT32_MAX;
            counts.steps += ran;
            sincePoll += ran;
            walkToCounts(counts.steps, m_.CALLS);
            if (stop.kind != StopKind::None) {
                Stop s = std::exchange(stop, Stop{});
                s.instruction = m_.POINTER;
                return s;
            }
            if (other != nullptr) std::rethrow_exception(std::exchange(other, nullptr));
            at = exit.index;
            if (exit.limited != 0) {
                stepping = end[at] - at + 1;
                sincePoll = std::max(sincePoll, POLL_STEPS);  // poll, or the limit, next
            }
        }
    }

    // Where compiled code for the run at `at` starts, compiled now if need
    // be; NOWHERE when it cannot be. After the first LABEL of a jump
    // target's key, that is the key's target, so that jumps to it go
    // straight there from then on (but for `past` it).
    std::size_t countedEntry(uint32_t at, bool past) {
        Compiler& c = *compiler_;
        if (c.entryOf(at) != NOWHERE) return c.entryOf(at);
        if (!past && at > 0 && m_.CODE[at - 1].opcode == OP_LABEL) {
            const uint8_t key = m_.CODE[at - 1].arg1;
            if (m_.LABELS[key] == static_cast<int32_t>(at - 1) && c.isJumpTarget(key)) {
                if (c.targetOf(key) == NOWHERE) c.region(at - 1, tiers_.regionLength);
                if (c.targetOf(key) != NOWHERE) return c.targetOf(key);
            }
        }
        if (c.entryOf(at) == NOWHERE) c.region(at, tiers_.regionLength);
        return c.entryOf(at);
    }

    // The instruction at `at` run by the interpreter, counted as Profile
    // code counts it.
    Stop stepCounted(NativeCounts& counts, uint32_t at) {
        const std::size_t calls = stackDepth(m_.CALLS);
        m_.POINTER = static_cast<int32_t>(at);
        ++counts.runs[at];
        Stop stop = m_.step();
        const uint64_t step = ++counts.steps;
        if (stop.kind != StopKind::None && stop.kind != StopKind::End) return stop;
        if (m_.CODE[at].opcode == OP_JUMP && m_.POINTER == static_cast<int32_t>(at) + 1) ++counts.taken[at];  // (wentOn)
        counts.peakData = std::max<uint64_t>(counts.peakData, stackDepth(m_.STACK));
        const std::size_t callsAfter = stackDepth(m_.CALLS);
        if (callsAfter != calls && counts.calls) {
            const NativeCall one{at, callsAfter < calls, step};
            counts.calls({&one, 1});
        }
        return stop;
    }

    // The compiler, made when something is first compiled; null when it cannot be.
    Compiler* compiler() {
        if (compiler_ != nullptr || failed_) return compiler_.get();
        try {
            // Room for the code of the longest instructions, all of them.
            const std::size_t wanted = std::size_t{m_.LENCODE} * 96 + (std::size_t{1} << 20);
            const std::size_t bytes = (std::min(wanted, tiers_.codeLimit) + 4095) / 4096 * 4096;
            buffer_ = std::make_unique<CodeBuffer>(bytes, m_.LENCODE);
            area = buffer_->area;
            returnAt_.reset(static_cast<const uint8_t**>(std::calloc(std::size_t{m_.LENCODE} + 1, sizeof(const uint8_t*))));
            if (returnAt_ == nullptr) throw std::bad_alloc();
            compiler_ = std::make_unique<Compiler>(m_, buffer_->at, buffer_->size, mode_, returnAt_.get());
            return compiler_.get();
        } catch (const Xbyak::Error&) {
        } catch (const std::bad_alloc&) {
        }
        compiler_.reset();
        area = nullptr;
        buffer_.reset();
        returnAt_.reset();
        failed_ = true;
        return nullptr;
    }

    // Runs compiled code from `entry` until it leaves for the interpreter:
    // the index where the interpreter goes on (LENCODE: the run is over). A
    // stop is thrown, as a handler throws it.
    int64_t runFrom(std::size_t entry) {
        Compiler& c = *compiler_;
        for (;;) {
            if (mode_ == NativeMode::CountSteps) exit.remaining = m_.STEP_LIMIT - m_.STEPS;
            exit.cutShort = 0;
            c.enter(entry, exit);
            if (mode_ == NativeMode::CountSteps) m_.STEPS = m_.STEP_LIMIT - exit.remaining;
            if (stop.kind != StopKind::None) throw std::exchange(stop, Stop{});
            if (other != nullptr) std::rethrow_exception(std::exchange(other, nullptr));
            if (exit.limited != 0) {
                exit.limited = 0;
                // As the run loop leaves it: POINTER on the instruction before
                // the next one to run, as a jump leaves it.
                if (mode_ == NativeMode::CountSteps) m_.POINTER = static_cast<int32_t>(exit.index) - 1;
                m_.halt(StopKind::StepLimit, 0);
            }
            if (exit.cutShort == 0) return exit.index;
            // The rest of a region cut short: compiled once reached often enough.
            const uint32_t index = exit.index;
            const uint32_t threshold = (tiers_.threshold + 3) / 4;
            uint32_t& wait = continues_.try_emplace(index, threshold).first->second;
            if (wait > 1) {
                --wait;
                return index;
            }
            if (!c.region(index, tiers_.regionLength)) return index;
            entry = c.entryOf(index);
        }
    }

    Machine& m_;
    const NativeMode mode_;
    NativeTiers tiers_;
    std::array<uint32_t, 256> waits_{};                 // arrivals at each key's target before it is compiled
    std::unordered_map<uint32_t, uint32_t> continues_;  // the same at each place where a region was cut short
    bool failed_ = false;                               // no code to be had: everything is interpreted
    std::unique_ptr<const uint8_t*[], FreeTable> returnAt_;  // where each CALL's RETURN goes on
    std::unique_ptr<CodeBuffer> buffer_;                // (the compiler goes first)
    std::unique_ptr<Compiler> compiler_;
    std::vector<NativeCall> callLog_;        // Profile: the call log's room
    // Profile, per instruction, until the run's counts are added up
    // (addStretches): the native runs counted and not run (leftAfter); per
    // JUMP, the mends of the count of the stretch after it, and per stretch
    // that counts nothing, of its ways in (wentOn).
    std::vector<uint64_t> unreached_, onMends_, entryMends_;
};

}  // namespace

std::unique_ptr<NativeEngine> nativeEngineFor(Machine& m, NativeMode mode, uint64_t budget, NativeTiers tiers) {
    if (!nativeEnabled()) return nullptr;
#ifndef B21_COUNT_STEPS
    if (mode == NativeMode::CountSteps) return nullptr;
#endif
    return std::make_unique<NativeCode>(m, mode, budget, tiers);
}

Stop runFromStart(Machine& m) {
    auto* const code = dynamic_cast<NativeCode*>(m.native);
    int64_t from = 0;
    if (code != nullptr) {
        try {
            from = code->fromStart();
        } catch (Stop& stop) {
            // As m.run() does with a stop in native code.
            stop.instruction = m.POINTER;
            return std::move(stop);
        }
    }
    if (from >= m.LENCODE) return Stop{StopKind::End, 0, {}, -1};
    return m.run(static_cast<uint32_t>(from));
}

std::optional<Stop> runCounted(Machine& m, NativeCounts& counts, uint64_t stepLimit, const std::function<bool()>& poll,
                               NativeTiers tiers) {
    const std::unique_ptr<NativeEngine> engine = nativeEngineFor(m, NativeMode::Profile, 0, tiers);
    if (engine == nullptr) return std::nullopt;
    NativeEngine* const before = m.native;
    m.native = engine.get();
    std::optional<Stop> stop;
    try {
        stop = static_cast<NativeCode&>(*engine).counted(counts, stepLimit, poll);
    } catch (...) {
        m.native = before;
        throw;
    }
    m.native = before;
    return stop;
}

bool nativeCodeFull(const NativeEngine& engine) {
    const auto* const code = dynamic_cast<const NativeCode*>(&engine);
    return code != nullptr && code->full();
}

bool nativeEnabled() {
    const char* setting = std::getenv("B21_JIT");
    return setting == nullptr || std::strcmp(setting, "0") != 0;
}

#else  // no native code here

bool nativeEnabled() { return false; }
std::unique_ptr<NativeEngine> nativeEngineFor(Machine&, NativeMode, uint64_t, NativeTiers) { return nullptr; }
std::optional<Stop> runCounted(Machine&, NativeCounts&, uint64_t, const std::function<bool()>&, NativeTiers) {
    return std::nullopt;
}
Stop runFromStart(Machine& m) { return m.run(); }
bool nativeCodeFull(const NativeEngine&) { return false; }

#endif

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

// The buffer the code goes into: reserved whole, only the pages written
// take memory.
struct CodeBuffer {
    uint8_t* at = nullptr;
    std::size_t size = 0;

    explicit CodeBuffer(std::size_t bytes) {
        void* const mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        at = static_cast<uint8_t*>(mapped);
        size = bytes;
    }
    CodeBuffer(const CodeBuffer&) = delete;
    CodeBuffer& operator=(const CodeBuffer&) = delete;
    ~CodeBuffer() { ::munmap(at, size); }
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

private:
    // The compiler, made when something is first compiled; null when it cannot be.
    Compiler* compiler() {
        if (compiler_ != nullptr || failed_) return compiler_.get();
        try {
            // Room for the code of the longest instructions, all of them.
            const std::size_t wanted = std::size_t{m_.LENCODE} * 96 + (std::size_t{1} << 20);
            const std::size_t bytes = (std::min(wanted, tiers_.codeLimit) + 4095) / 4096 * 4096;
            buffer_ = std::make_unique<CodeBuffer>(bytes);
            returnAt_.reset(static_cast<const uint8_t**>(std::calloc(std::size_t{m_.LENCODE} + 1, sizeof(const uint8_t*))));
            if (returnAt_ == nullptr) throw std::bad_alloc();
            compiler_ = std::make_unique<Compiler>(m_, buffer_->at, buffer_->size, mode_, returnAt_.get());
            return compiler_.get();
        } catch (const Xbyak::Error&) {
        } catch (const std::bad_alloc&) {
        }
        compiler_.reset();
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
Stop runFromStart(Machine& m) { return m.run(); }
bool nativeCodeFull(const NativeEngine&) { return false; }

#endif

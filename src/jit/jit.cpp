#include "jit/jit.hpp"

#include <cstdlib>
#include <cstring>

#include "vm/machine.hpp"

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

#include "jit/lowering.hpp"
#include "jit/runtime.hpp"
#include "vm/instructions.hpp"

// Native code and the interpreter take turns. Nothing is compiled before it
// runs: the interpreter runs the program, and offers the run to native code
// each time it comes to the place after a jump target's LABEL
// (ENTER_NATIVE); once a place has come up often enough (the tiers'
// threshold), the code from there is compiled as one region (lowering.hpp),
// and run until it leaves for the interpreter again.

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

// The current native program: how it is made, and what of it is compiled.
struct Native {
    NativeMode mode = NativeMode::Fast;
    uint64_t budget = 0;
    NativeTiers tiers{};
    std::array<uint32_t, 256> waits{};                 // arrivals at each key's target before it is compiled
    std::unordered_map<uint32_t, uint32_t> continues;  // the same at each place where a region was cut short
    bool failed = false;                               // no code to be had: everything is interpreted
    jit::Exit exit;                                    // how compiled code last left
    std::unique_ptr<const uint8_t*[], FreeTable> returnAt;  // where each CALL's RETURN goes on
    std::unique_ptr<CodeBuffer> buffer;                // (the compiler goes first)
    std::unique_ptr<Compiler> compiler;
};
// Never freed at the end: it goes with the process.
Native* NATIVE = nullptr;

// The compiler, made when something is first compiled; null when it cannot be.
Compiler* compiler() {
    Native& n = *NATIVE;
    if (n.compiler != nullptr || n.failed) return n.compiler.get();
    try {
        // Room for the code of the longest instructions, all of them.
        const std::size_t wanted = std::size_t{LENCODE} * 96 + (std::size_t{1} << 20);
        const std::size_t bytes = (std::min(wanted, n.tiers.codeLimit) + 4095) / 4096 * 4096;
        n.buffer = std::make_unique<CodeBuffer>(bytes);
        n.returnAt.reset(static_cast<const uint8_t**>(std::calloc(std::size_t{LENCODE} + 1, sizeof(const uint8_t*))));
        if (n.returnAt == nullptr) throw std::bad_alloc();
        n.compiler = std::make_unique<Compiler>(n.buffer->at, n.buffer->size, n.mode, n.returnAt.get());
        return n.compiler.get();
    } catch (const Xbyak::Error&) {
    } catch (const std::bad_alloc&) {
    }
    n.compiler.reset();
    n.buffer.reset();
    n.returnAt.reset();
    n.failed = true;
    return nullptr;
}

// Runs compiled code from `entry` until it leaves for the interpreter:
// the index where the interpreter goes on (LENCODE: the run is over).
int64_t runFrom(std::size_t entry) {
    Native& n = *NATIVE;
    Compiler& c = *n.compiler;
    jit::Exit& exit = n.exit;
    for (;;) {
#ifdef B21_COUNT_STEPS
        if (n.mode == NativeMode::CountSteps) exit.remaining = STEP_LIMIT - STEPS;
#endif
        exit.cutShort = 0;
        c.enter(entry, exit);
#ifdef B21_COUNT_STEPS
        if (n.mode == NativeMode::CountSteps) STEPS = STEP_LIMIT - exit.remaining;
#endif
        if (jit::PENDING != nullptr) {
            std::exception_ptr stop = std::move(jit::PENDING);
            jit::PENDING = nullptr;
            std::rethrow_exception(stop);
        }
        if (exit.limited != 0) {
            exit.limited = 0;
            halt(StopReason::StepLimit, 0);
        }
        if (exit.cutShort == 0) return exit.index;
        // The rest of a region cut short: compiled once reached often enough.
        const uint32_t index = exit.index;
        const uint32_t threshold = (n.tiers.threshold + 3) / 4;
        uint32_t& wait = n.continues.try_emplace(index, threshold).first->second;
        if (wait > 1) {
            --wait;
            return index;
        }
        if (!c.region(index, n.tiers.regionLength)) return index;
        entry = c.entryOf(index);
    }
}

// ENTER_NATIVE: the interpreter has come to `index`, after the first LABEL
// of its key.
int64_t offered(uint32_t index) {
    Native& n = *NATIVE;
    const uint8_t key = CODE[index - 1].arg1;
    if (n.waits[key] > 1) {
        --n.waits[key];
        return NATIVE_NOT_YET;
    }
    Compiler* const c = compiler();
    if (c == nullptr || !c->isJumpTarget(key)) return NATIVE_NEVER;
    if (c->targetOf(key) == NOWHERE && !c->region(static_cast<uint32_t>(LABELS[key]), n.tiers.regionLength)) {
        return NATIVE_NEVER;
    }
    return runFrom(c->targetOf(key));
}

}  // namespace

bool compileProgram(NativeMode mode, uint64_t budget, NativeTiers tiers) {
    delete NATIVE;
    NATIVE = nullptr;
#ifndef B21_COUNT_STEPS
    if (mode == NativeMode::CountSteps) return false;
#endif
    auto native = std::make_unique<Native>();
    native->mode = mode;
    native->budget = budget;
    tiers.codeLimit = std::min(tiers.codeLimit, MOST_CODE);
    native->tiers = tiers;
    native->waits.fill(tiers.threshold);
    NATIVE = native.release();
    return true;
}

void runCompiled() {
    if (NATIVE->mode == NativeMode::Bounded) NATIVE->exit.remaining = NATIVE->budget;
    struct Offering {
        Offering() { ENTER_NATIVE = offered; }
        ~Offering() { ENTER_NATIVE = nullptr; }
    } offering;
    uint32_t from = 0;
    if (NATIVE->tiers.threshold == 0) {
        // Compiled from the first instruction on.
        Compiler* const c = compiler();
        if (c != nullptr && c->region(0, NATIVE->tiers.regionLength)) from = static_cast<uint32_t>(runFrom(c->entryOf(0)));
    }
    if (from < LENCODE) run(from);
}

bool nativeCodeFull() { return NATIVE != nullptr && NATIVE->compiler != nullptr && NATIVE->compiler->full(); }

bool nativeEnabled() {
    const char* setting = std::getenv("B21_JIT");
    return setting == nullptr || std::strcmp(setting, "0") != 0;
}

#else  // no native code here

bool nativeEnabled() { return false; }
bool nativeCodeFull() { return false; }
bool compileProgram(NativeMode, uint64_t, NativeTiers) { return false; }
void runCompiled() {}
std::unique_ptr<NativeEngine> nativeEngineFor(Machine&, NativeMode, uint64_t, NativeTiers) { return nullptr; }

#endif

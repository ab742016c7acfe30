#include "jit.hpp"

#include <cstdlib>
#include <cstring>

#include "machine.hpp"

#if defined(__x86_64__) && defined(B21_HAVE_XBYAK)

#include <xbyak/xbyak.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>

#include "console.hpp"
#include "instructions.hpp"
#include "stack.hpp"

// How the compiled code is laid out.
//
// The code is one function, int(): 0 when the run passes the last
// instruction, 1 when a handler stopped it (the stop is kept in PENDING and
// thrown again by runCompiled(), so no exception ever crosses the generated
// code), 2 when the step limit of a counting build is reached.
//
// rbx holds CELLS + 128, so that every cell of the chunk is one byte's
// displacement away; only SETCHUNK reloads it. Within a stretch of code that
// only falls through, cells are kept in registers (the pool below), loaded on
// first use and written back only where something else can see memory: a
// jump to a LABEL, a call out to a handler, a stop, the end. A jump target
// and the instruction after a CALL start with nothing in registers.
//
// GOTO, JUMP and CALL jump straight to the code after the first LABEL of
// their key; without one they do not jump at all. RETURN gets the index of
// the CALL from the call stack, as the interpreter does, and goes on at the
// code after that CALL through a table indexed by instruction.
//
// In counting builds r15 holds the number of instructions still allowed.

namespace {

using Xbyak::Reg32;

std::exception_ptr PENDING;

// The generated code calls handlers only through these, which catch whatever
// the handler throws.
int callHandler(InstructionHandler handler, int32_t index, uint32_t operands) {
    try {
        POINTER = index;
        handler(static_cast<uint8_t>(operands), static_cast<uint8_t>(operands >> 8));
        return 0;
    } catch (...) {
        PENDING = std::current_exception();
        return 1;
    }
}

const uint8_t* CODE_TOP = nullptr;
std::unique_ptr<uint32_t[]> RETURN_AT;  // code offset after the CALL at each index

// CALL pushes its own index; the jump itself is compiled.
int callCall(int32_t index, uint32_t key) {
    try {
        POINTER = index;
        CALL(static_cast<uint8_t>(key), 0);
        return 0;
    } catch (...) {
        PENDING = std::current_exception();
        return 1;
    }
}

// Where RETURN goes on, or none when it stopped the run.
const uint8_t* callReturn(int32_t index) {
    try {
        POINTER = index;
        RETURN(0, 0);
        return CODE_TOP + RETURN_AT[static_cast<uint32_t>(POINTER)];
    } catch (...) {
        PENDING = std::current_exception();
        return nullptr;
    }
}

#ifdef B21_COUNT_STEPS
uint64_t REMAINING = 0;
constexpr bool COUNTING = true;
#else
constexpr bool COUNTING = false;
#endif

using Cells = std::bitset<256>;

// The cells that the code after a LABEL at `at` overwrites before anything
// reads them or anything else can see them: a jump there need not store them.
// Only the straight stretch up to the first instruction that reads memory as
// a whole, leaves, changes the chunk or may stop is looked at.
Cells overwrittenAfter(uint32_t at) {
    Cells dead, decided;
    constexpr uint32_t LOOK_AHEAD = 64;
    for (uint32_t j = at + 1; j < LENCODE && j <= at + LOOK_AHEAD; ++j) {
        const Instruction in = CODE[j];
        const auto read = [&](uint8_t x) { decided.set(x); };
        switch (in.opcode) {
            case OP_ADD: case OP_SUB: case OP_MUL: case OP_XOR:
            case OP_GT: case OP_LT: case OP_GTE: case OP_LTE: case OP_EQ: case OP_NOTEQ:
            case OP_AND: case OP_OR:
                read(in.arg1);
                read(in.arg2);
                break;
            case OP_NOT: case OP_INCR: case OP_DECR:
                read(in.arg1);
                break;
            case OP_SET:
                if (!decided.test(in.arg1)) dead.set(in.arg1);
                decided.set(in.arg1);
                break;
            case OP_LABEL:
                break;
            default:
                return dead;
        }
    }
    return dead;
}

class Compiler : public Xbyak::CodeGenerator {
public:
    explicit Compiler(std::size_t sizeGuess) : CodeGenerator(sizeGuess, Xbyak::AutoGrow) {}

    void compile(uint32_t* returnAt) {
        targets_.resize(256);
        if (!COUNTING) {
            for (int k = 0; k < 256; ++k) {
                if (LABELS[k] >= 0) dead_[k] = overwrittenAfter(static_cast<uint32_t>(LABELS[k]));
            }
        }
        regOf_.fill(NONE);
        prologue();
        for (uint32_t i = 0; i < LENCODE; ++i) {
            pinned_ = 0;
            instruction(i, CODE[i], returnAt);
        }
        storeDirty(nullptr);
        xor_(eax, eax);
        epilogue();
        ready(PROTECT_RE);
    }

private:
    static constexpr int NONE = -1;
    struct Slot {
        int cell = NONE;
        bool dirty = false;
    };
    static constexpr int POOL_SIZE = COUNTING ? 10 : 11;
    const std::array<Reg32, 11> pool_ = {esi, edi, r8d, r9d, r10d, r11d, ebp, r12d, r13d, r14d, r15d};

    std::array<int, 256> regOf_{};
    std::array<Slot, 11> slots_{};
    int victim_ = 0;
    unsigned pinned_ = 0;
    std::vector<Xbyak::Label> targets_;
    std::array<Cells, 256> dead_{};
    Xbyak::Label stop_, limit_, exit_;

    Xbyak::Address cellAt(int x) { return byte[rbx + (x - 128)]; }

    void prologue() {
        push(rbx);
        push(rbp);
        push(r12);
        push(r13);
        push(r14);
        push(r15);
        sub(rsp, 8);
        mov(rax, reinterpret_cast<uintptr_t>(&CELLS));
        mov(rbx, qword[rax]);
        add(rbx, 128);
#ifdef B21_COUNT_STEPS
        mov(rax, reinterpret_cast<uintptr_t>(&REMAINING));
        mov(r15, qword[rax]);
#endif
    }

    void epilogue() {
        L(exit_);
#ifdef B21_COUNT_STEPS
        mov(rcx, reinterpret_cast<uintptr_t>(&REMAINING));
        mov(qword[rcx], r15);
#endif
        add(rsp, 8);
        pop(r15);
        pop(r14);
        pop(r13);
        pop(r12);
        pop(rbp);
        pop(rbx);
        ret();
        L(stop_);
        mov(eax, 1);
        jmp(exit_);
        L(limit_);
        mov(eax, 2);
        jmp(exit_);
    }

    // --- cells in registers ---------------------------------------------

    void unbind(int s) {
        if (slots_[s].cell != NONE) regOf_[slots_[s].cell] = NONE;
        slots_[s] = {};
    }

    int freeSlot() {
        for (int s = 0; s < POOL_SIZE; ++s) {
            if (slots_[s].cell == NONE) return s;
        }
        for (;;) {
            const int s = victim_;
            victim_ = (victim_ + 1) % POOL_SIZE;
            if (pinned_ & (1u << s)) continue;
            if (slots_[s].dirty) mov(cellAt(slots_[s].cell), pool_[s].cvt8());
            unbind(s);
            return s;
        }
    }

    int bind(uint8_t x, bool load) {
        int s = regOf_[x];
        if (s == NONE) {
            s = freeSlot();
            if (load) movzx(pool_[s], cellAt(x));
            slots_[s] = {x, false};
            regOf_[x] = s;
        }
        pinned_ |= 1u << s;
        return s;
    }

    // The register holding cell x, loaded if need be.
    Reg32 use(uint8_t x) { return pool_[bind(x, true)]; }
    // A register for cell x about to be overwritten; marked as changed.
    Reg32 def(uint8_t x) {
        const int s = bind(x, false);
        slots_[s].dirty = true;
        return pool_[s];
    }
    void changed(uint8_t x) { slots_[regOf_[x]].dirty = true; }

    // Writes changed cells back, except those `dead`; they stay in registers.
    void storeDirty(const Cells* dead) {
        for (int s = 0; s < POOL_SIZE; ++s) {
            Slot& slot = slots_[s];
            if (slot.cell == NONE || !slot.dirty || (dead != nullptr && dead->test(slot.cell))) continue;
            mov(cellAt(slot.cell), pool_[s].cvt8());
            slot.dirty = false;
        }
    }

    // Writes them back on a path that leaves, without changing what the
    // code that follows may assume.
    void storeDirtyAside() {
        for (int s = 0; s < POOL_SIZE; ++s) {
            if (slots_[s].cell != NONE && slots_[s].dirty) mov(cellAt(slots_[s].cell), pool_[s].cvt8());
        }
    }

    void forget() {
        for (int s = 0; s < POOL_SIZE; ++s) unbind(s);
    }

    // --- calls out -------------------------------------------------------

    void callOut(InstructionHandler handler, uint32_t i, uint8_t a, uint8_t b) {
        mov(rdi, reinterpret_cast<uintptr_t>(handler));
        mov(esi, i);
        mov(edx, a | b << 8);
        mov(rax, reinterpret_cast<uintptr_t>(&callHandler));
        call(rax);
    }

    // A handler that reads or writes cells, or may stop: everything in
    // memory before, nothing assumed after.
    void handler(InstructionHandler h, uint32_t i, uint8_t a, uint8_t b) {
        storeDirty(nullptr);
        forget();
        callOut(h, i, a, b);
        test(eax, eax);
        jnz(stop_, T_NEAR);
    }

    // Counting builds: one instruction done; at the limit, stop here.
    void counted() {
#ifdef B21_COUNT_STEPS
        Xbyak::Label more;
        dec(r15);
        jnz(more, T_NEAR);
        storeDirtyAside();
        jmp(limit_, T_NEAR);
        L(more);
#endif
    }

    bool hasTarget(uint8_t key) const { return LABELS[key] >= 0; }
    const Cells* deadAt(uint8_t key) const { return COUNTING ? nullptr : &dead_[key]; }

    // --- instructions ----------------------------------------------------

    template <typename Op>
    void binary(uint8_t a, uint8_t b, Op op) {
        const Reg32 rb = use(b);
        const Reg32 ra = use(a);
        op(ra, rb);
        changed(a);
    }

    void compare(uint8_t a, uint8_t b, void (Xbyak::CodeGenerator::*setcc)(const Xbyak::Operand&)) {
        binary(a, b, [&](Reg32 ra, Reg32 rb) {
            cmp(ra.cvt8(), rb.cvt8());
            (this->*setcc)(ra.cvt8());
        });
    }

    void divide(uint32_t i, uint8_t a, uint8_t b, bool remainder) {
        const Reg32 rb = use(b);
        const Reg32 ra = use(a);
        Xbyak::Label nonZero;
        test(rb.cvt8(), rb.cvt8());
        jnz(nonZero, T_NEAR);
        // The handler reports the division by zero at this index, and stops.
        storeDirtyAside();
        callOut(remainder ? MOD : DIV, i, a, b);
        jmp(stop_, T_NEAR);
        L(nonZero);
        mov(eax, ra);
        xor_(edx, edx);
        div(rb);
        mov(ra, remainder ? edx : eax);
        changed(a);
    }

    void instruction(uint32_t i, Instruction in, uint32_t* returnAt) {
        const uint8_t a = in.arg1;
        const uint8_t b = in.arg2;
        switch (static_cast<Opcode>(in.opcode)) {
            case OP_ADD: binary(a, b, [&](Reg32 ra, Reg32 rb) { add(ra.cvt8(), rb.cvt8()); }); break;
            case OP_SUB: binary(a, b, [&](Reg32 ra, Reg32 rb) { sub(ra.cvt8(), rb.cvt8()); }); break;
            case OP_MUL:
                binary(a, b, [&](Reg32 ra, Reg32 rb) {
                    imul(ra, rb);
                    movzx(ra, ra.cvt8());
                });
                break;
            case OP_DIV: divide(i, a, b, false); break;
            case OP_MOD: divide(i, a, b, true); break;
            case OP_PRINTNUM: handler(PRINTNUM, i, a, b); break;
            case OP_PRINT: handler(PRINT, i, a, b); break;
            case OP_SET: mov(def(a), b); break;
            case OP_COP: {
                // The cell written is known only when it runs: memory is
                // brought up to date, and no register is trusted after.
                const Reg32 ra = use(a);
                const Reg32 rb = use(b);
                storeDirty(nullptr);
                movzx(eax, byte[rbx + ra.cvt64() - 128]);
                mov(byte[rbx + rb.cvt64() - 128], al);
                forget();
                break;
            }
            case OP_INPUT: handler(INPUT, i, a, b); break;
            case OP_INPUTNUM: handler(INPUTNUM, i, a, b); break;
            case OP_PUSH: handler(PUSH, i, a, b); break;
            case OP_POP: handler(POP, i, a, b); break;
            case OP_LABEL:
                if (LABELS[a] == static_cast<int32_t>(i)) {
                    storeDirty(deadAt(a));
                    forget();
                    counted();
                    L(targets_[a]);
                    return;
                }
                break;
            case OP_GOTO:
                if (hasTarget(a)) {
                    storeDirty(deadAt(a));
                    counted();
                    jmp(targets_[a], T_NEAR);
                    forget();
                    return;
                }
                break;
            case OP_GT: compare(a, b, &CodeGenerator::seta); break;
            case OP_LT: compare(a, b, &CodeGenerator::setb); break;
            case OP_GTE: compare(a, b, &CodeGenerator::setae); break;
            case OP_LTE: compare(a, b, &CodeGenerator::setbe); break;
            case OP_EQ: compare(a, b, &CodeGenerator::sete); break;
            case OP_NOTEQ: compare(a, b, &CodeGenerator::setne); break;
            case OP_AND:
                binary(a, b, [&](Reg32 ra, Reg32 rb) {
                    test(ra.cvt8(), ra.cvt8());
                    setne(al);
                    test(rb.cvt8(), rb.cvt8());
                    setne(cl);
                    and_(al, cl);
                    movzx(ra, al);
                });
                break;
            case OP_OR:
                binary(a, b, [&](Reg32 ra, Reg32 rb) {
                    or_(ra.cvt8(), rb.cvt8());
                    setne(ra.cvt8());
                });
                break;
            case OP_XOR: binary(a, b, [&](Reg32 ra, Reg32 rb) { xor_(ra.cvt8(), rb.cvt8()); }); break;
            case OP_NOT: {
                const Reg32 ra = use(a);
                test(ra.cvt8(), ra.cvt8());
                sete(ra.cvt8());
                changed(a);
                break;
            }
            case OP_JUMP:
                if (hasTarget(b)) {
                    const Reg32 ra = use(a);
                    storeDirty(deadAt(b));
                    counted();
                    test(ra.cvt8(), ra.cvt8());
                    jz(targets_[b], T_NEAR);
                    return;
                }
                break;
            case OP_CALL:
                storeDirty(nullptr);
                forget();
                mov(edi, i);
                mov(esi, a);
                mov(rax, reinterpret_cast<uintptr_t>(&callCall));
                call(rax);
                test(eax, eax);
                jnz(stop_, T_NEAR);
                counted();
                if (hasTarget(a)) jmp(targets_[a], T_NEAR);
                returnAt[i] = static_cast<uint32_t>(getSize());
                return;
            case OP_RETURN:
                storeDirty(nullptr);
                forget();
                mov(edi, i);
                mov(rax, reinterpret_cast<uintptr_t>(&callReturn));
                call(rax);
                test(rax, rax);
                jz(stop_, T_NEAR);
                counted();
                jmp(rax);
                return;
            case OP_INCR: {
                const Reg32 ra = use(a);
                add(ra.cvt8(), b);
                changed(a);
                break;
            }
            case OP_DECR: {
                const Reg32 ra = use(a);
                sub(ra.cvt8(), b);
                changed(a);
                break;
            }
            case OP_RAND: handler(RAND, i, a, b); break;
            case OP_SETCHUNK: {
                const Reg32 ra = use(a);
                storeDirty(nullptr);
                movzx(eax, ra.cvt8());
                forget();
                mov(rcx, reinterpret_cast<uintptr_t>(&CHUNK));
                mov(byte[rcx], al);
                shl(eax, 8);
                mov(rcx, reinterpret_cast<uintptr_t>(MEMOIRE.data()));
                add(rax, rcx);
                mov(rcx, reinterpret_cast<uintptr_t>(&CELLS));
                mov(qword[rcx], rax);
                lea(rbx, ptr[rax + 128]);
                break;
            }
        }
        counted();
    }
};

std::unique_ptr<Compiler> PROGRAM;

}  // namespace

bool compileProgram() {
    PROGRAM.reset();
    try {
        // A guess at the code's size, so that it seldom has to grow.
        const std::size_t guess = (std::size_t{LENCODE} * 12 + 4095) / 4096 * 4096 + 4096;
        RETURN_AT.reset(new uint32_t[std::size_t{LENCODE} + 1]);
        auto program = std::make_unique<Compiler>(guess);
        program->compile(RETURN_AT.get());
        CODE_TOP = program->getCode();
        PROGRAM = std::move(program);
        return true;
    } catch (const Xbyak::Error&) {
    } catch (const std::bad_alloc&) {
    }
    RETURN_AT.reset();
    return false;
}

void runCompiled() {
#ifdef B21_COUNT_STEPS
    REMAINING = STEP_LIMIT - STEPS;
#endif
    const int result = PROGRAM->getCode<int (*)()>()();
#ifdef B21_COUNT_STEPS
    STEPS = STEP_LIMIT - REMAINING;
#endif
    if (result == 1) {
        std::exception_ptr stop = std::move(PENDING);
        PENDING = nullptr;
        std::rethrow_exception(stop);
    }
    if (result == 2) halt(StopReason::StepLimit, 0);
}

bool nativeEnabled() {
    const char* setting = std::getenv("B21_JIT");
    return setting == nullptr || std::strcmp(setting, "0") != 0;
}

#else  // no native code here

bool nativeEnabled() { return false; }
bool compileProgram() { return false; }
void runCompiled() {}

#endif

bool runNative() {
    if (!nativeEnabled() || !compileProgram()) return false;
    runCompiled();
    return true;
}

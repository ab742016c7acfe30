#if defined(__x86_64__) && defined(B21_HAVE_XBYAK)

#include "jit/runtime.hpp"

namespace jit {

int caught(Machine& m) noexcept {
    Runtime& r = runtimeOf(m);
    try {
        throw;
    } catch (Stop& stop) {
        r.stop = std::move(stop);
    } catch (...) {
        r.other = std::current_exception();
    }
    return 1;
}

int pushGrowingCaught(int32_t index, int32_t value, Stack* stack, Machine* m, NativePath* path) {
    try {
        m->POINTER = index;
        const unsigned char* const bottom = stack->bottom;
        pushGrowing(*stack, value);
        // Profile code's deepest data stack, and the floor of a run it
        // counts on the call stack, where their arrays are now.
        ProfileArea* const area = runtimeOf(*m).area;
        if (stack == &m->STACK && area != nullptr) area->peakTop += stack->bottom - bottom;
        if (stack == &m->CALLS && path != nullptr && path->floor != NativePath::NO_FLOOR) {
            const uintptr_t moved = reinterpret_cast<uintptr_t>(stack->bottom) - reinterpret_cast<uintptr_t>(bottom);
            path->floor += moved;
            path->highest += moved;
        }
        return 0;
    } catch (...) {
        return caught(*m);
    }
}

void flushCalls(Machine* m) noexcept {
    Runtime& r = runtimeOf(*m);
    NativeCounts& counts = *r.counts;
    CallLog& log = r.area->log;
    if (log.at == log.begin) return;
    for (NativeCall* at = log.begin; at != log.at; ++at) at->step = r.stepBase - at->step;
    r.walkToCounts(log.begin->step - 1, m->CALLS);
    try {
        if (counts.calls) counts.calls({log.begin, log.at});
    } catch (...) {
        if (r.other == nullptr) r.other = std::current_exception();
    }
    log.at = log.begin;
    r.walkFromCounts(m->CALLS);
}

using namespace Xbyak::util;

// rbx holds CELLS + 128; r14 the machine; r15 the steps or jumps still
// allowed; r13, in Profile code of a program that calls, the call path the
// run is on; [rsp] the Exit. The ways out come right after the way in, so
// that every jump to them goes back to a known place; all are jumped to with
// rsp where the way in left it.
Exits writeEntry(Encoder& e, Machine& m, bool counts, NativePath** path) {
    Exits x;
    static_assert(sizeof output::DECIMALS % 16 == 0);
    e.put(reinterpret_cast<const uint8_t*>(output::DECIMALS.data()), sizeof output::DECIMALS);
    x.decimals = reinterpret_cast<const output::Decimal*>(e.getCode());
    x.wayIn = e.getSize();
    e.push(rbx);
    e.push(rbp);
    e.push(r12);
    e.push(r13);
    e.push(r14);
    e.push(r15);
    e.push(rsi);  // the Exit; and the stack is aligned again
    e.mov(r14, reinterpret_cast<uintptr_t>(&m));
    e.mov(rbx, qword[e.at(&m.CELLS)]);
    e.add(rbx, 128);
    if (counts) e.mov(r15, qword[rsi + offsetof(Exit, remaining)]);
    if (path != nullptr) {
        e.mov(rax, reinterpret_cast<uintptr_t>(path));
        e.mov(r13, qword[rax]);
    }
    e.jmp(rdi);

    x.exit = e.getSize();
    if (counts) {
        e.mov(rcx, qword[rsp]);
        e.mov(qword[rcx + offsetof(Exit, remaining)], r15);
    }
    if (path != nullptr) {
        e.mov(rax, reinterpret_cast<uintptr_t>(path));
        e.mov(qword[rax], r13);
    }
    e.add(rsp, 8);
    e.pop(r15);
    e.pop(r14);
    e.pop(r13);
    e.pop(r12);
    e.pop(rbp);
    e.pop(rbx);
    e.ret();
    x.stepLimit = e.getSize();
    e.mov(rcx, qword[rsp]);
    e.mov(dword[rcx + offsetof(Exit, index)], edi);
    x.limit = e.getSize();  // (on from there)
    e.mov(rcx, qword[rsp]);
    e.mov(byte[rcx + offsetof(Exit, limited)], 1);
    e.jumpBack(x.exit);

    // A RETURN with nothing pending: RETURN itself ends the run.
    x.returnNone = e.getSize();
    e.xor_(esi, esi);
    e.xor_(edx, edx);
    e.mov(rcx, r14);
    e.mov(rax, reinterpret_cast<uintptr_t>(&callHandler<RETURN>));
    e.call(rax);
    e.jumpBack(x.exit);

    // A push that found its array full. One for the data stack, called with
    // the value in esi; one for CALLs, whose value is their index. Both are
    // called from aligned code, and realign for the call out.
    auto pushGrowingOnto = [&](const Stack& stack, bool valueIsIndex) {
        const std::size_t at = e.getSize();
        e.sub(rsp, 8);
        if (valueIsIndex) e.mov(esi, edi);
        e.lea(rdx, ptr[e.at(&stack)]);
        e.mov(rcx, r14);
        if (path != nullptr) e.mov(r8, r13);
        else e.xor_(r8d, r8d);
        e.mov(rax, reinterpret_cast<uintptr_t>(&pushGrowingCaught));
        e.call(rax);
        e.add(rsp, 8);
        e.ret();
        return at;
    };
    x.pushCell = pushGrowingOnto(m.STACK, false);
    x.pushCall = pushGrowingOnto(m.CALLS, true);

    // Leaving for the interpreter at the index in edi; at a place where a
    // region was cut short, the caller may compile one instead.
    x.cutShort = e.getSize();
    e.mov(rcx, qword[rsp]);
    e.mov(byte[rcx + offsetof(Exit, cutShort)], 1);
    e.mov(dword[rcx + offsetof(Exit, index)], edi);
    e.jumpBack(x.exit);
    x.leave = e.getSize();
    e.mov(rcx, qword[rsp]);
    e.mov(dword[rcx + offsetof(Exit, index)], edi);
    e.jumpBack(x.exit);
    // A RETURN to a CALL (index in rax) that is not compiled.
    x.returnLeave = e.getSize();
    e.lea(edi, ptr[rax + 1]);
    e.jumpBack(x.leave);
    return x;
}

}  // namespace jit

#endif

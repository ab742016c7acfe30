#if defined(__x86_64__) && defined(B21_HAVE_XBYAK)

#include "jit/sides.hpp"


#include <bit>

namespace jit {

using namespace Xbyak::util;

void SidePaths::storeAside(const Snapshot& snap) {
    for (int s = 0; s < r_.size(); ++s) {
        if (snap.dirtyCell[s] != NONE) e_.mov(Encoder::cellAt(snap.dirtyCell[s]), r_.pool(s).cvt8());
    }
}

void SidePaths::asideBefore(const Snapshot& snap) {
    storeAside(snap);
    int saved = 0;
    for (int s = 0; s < r_.size(); ++s) {
        if (snap.clobbered & (1u << s)) {
            e_.push(r_.pool(s).cvt64());
            ++saved;
        }
    }
    if (saved % 2 != 0) e_.sub(rsp, 8);
}

void SidePaths::asideAfter(const Snapshot& snap) {
    if (std::popcount(snap.clobbered) % 2 != 0) e_.add(rsp, 8);
    for (int s = r_.size() - 1; s >= 0; --s) {
        if (snap.clobbered & (1u << s)) e_.pop(r_.pool(s).cvt64());
    }
}

void SidePaths::write(const Side& side) {
    static const Snapshot NO_SNAPSHOT{};
    const bool hasSnapshot = side.kind != Side::Kind::Return && side.kind != Side::Kind::CallSlow;
    const Snapshot& snap = hasSnapshot ? snapshots_[side.snap] : NO_SNAPSHOT;
    if (side.kind != Side::Kind::Print && side.kind != Side::Kind::PrintNumber) e_.land(side.from);
    switch (side.kind) {
        case Side::Kind::Push:
            e_.once(pieceKey(AsideBefore, {side.slot}, &snap), [&] {
                asideBefore(snap);
                e_.mov(esi, r_.pool(side.slot));
            });
            e_.moveImmediate(EDI, side.index);
            e_.callAt(exits_.pushCell);
            e_.once(pieceKey(AsideAfter, {}, &snap), [&] { asideAfter(snap); });
            e_.testEax();
            e_.jumpBack(NonZero, exits_.exit);
            e_.jumpBack(side.back);
            break;
        case Side::Kind::Pop:
            // An empty data stack (or one whose entries are not bytes): POP
            // itself does it, and says so and stores -1 when empty.
            e_.once(pieceKey(AsideBefore, {NONE}, &snap), [&] { asideBefore(snap); });
            e_.moveImmediate(EDI, side.index);
            e_.moveImmediate(ESI, side.a);
            e_.moveImmediate(EDX, side.b);
            e_.once(pieceKey(PopCall, {}, &snap), [&] {
                e_.mov(rcx, r14);
                e_.mov(rax, reinterpret_cast<uintptr_t>(&callHandler<POP>));
                e_.call(rax);
                asideAfter(snap);
            });
            e_.testEax();
            e_.jumpBack(NonZero, exits_.exit);
            e_.once(pieceKey(PopReload, {side.slot, side.a}), [&] { e_.movzx(r_.pool(side.slot), Encoder::cellAt(side.a)); });
            e_.jumpBack(side.back);
            break;
        case Side::Kind::Print:
        case Side::Kind::PrintNumber: {
            // A full buffer: this place's index, then a stub shared by every
            // place with the same registers.
            const std::size_t stub = printStub(side.kind == Side::Kind::PrintNumber, side.slot, snap);
            e_.land(side.from);
            e_.moveImmediate(EDX, side.index);  // edx: no cell is ever kept there
            e_.callAt(stub);
            e_.jumpBack(side.back);
            return;
        }
        case Side::Kind::CallSlow:
            e_.moveImmediate(EDI, side.index);
            e_.callAt(exits_.pushCall);
            e_.testEax();
            e_.jumpBack(NonZero, exits_.exit);
            e_.jumpBack(side.back);
            break;
        case Side::Kind::Return:
            e_.moveImmediate(EDI, side.index);
            e_.jumpBack(exits_.returnNone);
            break;
        case Side::Kind::StepsLeft:
            // Not the stretch's steps left: the steps given back, memory up
            // to date, and the run left at its start.
            // (Out of a loop counted by its steps, too: the native engine
            // closes it, as after any way out.)
            e_.add(r15, side.a);
            e_.once(pieceKey(StoreAside, {}, &snap), [&] { storeAside(snap); });
            e_.moveImmediate(EDI, side.index);
            e_.jumpBack(exits_.stepLimit);
            break;
    }
}

// Called with the index in edx, between side paths (each of which ends in a
// jump, so nothing falls into it): writes the value of register `slot`
// through printCaught with memory up to date and the registers kept, and
// returns; or, when the run stopped, leaves for the stop.
std::size_t SidePaths::printStub(bool number, int slot, const Snapshot& snap) {
    const auto [found, added] = printStubs_.try_emplace(pieceKey(PrintTail, {number, slot}, &snap), e_.getSize());
    if (!added) return found->second;
    printStubsAdded_.push_back(found->first);
    e_.sub(rsp, 8);  // the return address unaligned the stack
    asideBefore(snap);
    e_.movzx(esi, r_.pool(slot).cvt8());  // before edi, which may be the value's
    e_.mov(edi, edx);
    e_.mov(rcx, r14);
    e_.mov(rax, number ? reinterpret_cast<uintptr_t>(&printCaught<true>) : reinterpret_cast<uintptr_t>(&printCaught<false>));
    e_.call(rax);
    asideAfter(snap);
    e_.add(rsp, 8);
    e_.testEax();
    const std::size_t stopped = e_.jumpForward(NonZero);
    e_.ret();
    e_.land(stopped);
    e_.add(rsp, 8);  // the return address
    e_.jumpBack(exits_.exit);
    return found->second;
}

}  // namespace jit

#endif

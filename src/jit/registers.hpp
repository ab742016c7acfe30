// Register allocation. Within a stretch of code that only falls through,
// cells are kept in the registers of the pool (pool.hpp), loaded on first
// use and written back only where something else can see memory; values
// pushed onto the data stack may wait in the pool's registers too (held).
// Every store and load it needs goes through the encoder.
#pragma once

#include <array>
#include <vector>

#include "jit/analysis.hpp"
#include "jit/encoder.hpp"
#include "jit/pool.hpp"

namespace jit {

class Registers {
public:
    using Reg32 = Xbyak::Reg32;

    // `keepR15`: r15 is free for cells (nothing counted in it); `keepR13`:
    // r13 is too (it holds no call path).
    Registers(Encoder& e, bool keepR15, bool keepR13) : e_(e) {
        for (const int r : KEPT_REGISTERS) {
            if ((r != R15 || keepR15) && (r != R13 || keepR13)) pool_.emplace_back(r);
        }
        kept_ = static_cast<int>(pool_.size());
        for (const int r : SCRATCH_REGISTERS) pool_.emplace_back(r);
    }

    int size() const { return static_cast<int>(pool_.size()); }
    // pool(0) .. pool(kept() - 1) survive calls out.
    int kept() const { return kept_; }
    const Reg32& pool(int s) const { return pool_[s]; }

    // The slot holding cell x, or NONE.
    int regOf(uint8_t x) const { return regOf_[x]; }
    int cellIn(int s) const { return slots_[s].cell; }
    bool dirty(int s) const { return slots_[s].dirty; }

    // Nothing in registers: the start of a region.
    void clear() {
        regOf_.fill(NONE);
        slots_ = {};
        victim_ = 0;
        held_ = 0;
    }
    // The start of an instruction: nothing pinned to it yet.
    void unpin() { pinned_ = 0; }
    void pin(int s) { pinned_ |= 1u << s; }

    // Slot s holds cell x, changed or not.
    void place(int s, uint8_t x, bool dirty) {
        slots_[s] = {x, dirty};
        regOf_[x] = s;
    }
    void unbind(int s) {
        if (slots_[s].cell != NONE) regOf_[slots_[s].cell] = NONE;
        slots_[s] = {};
    }
    void forget() {
        for (int s = 0; s < size(); ++s) unbind(s);
    }
    // Forgets what a call out may change.
    void forgetScratch() {
        for (int s = kept_; s < size(); ++s) unbind(s);
    }

    // A slot with nothing in it, storing and freeing another if need be.
    int freeSlot() {
        for (int s = 0; s < size(); ++s) {
            if (slots_[s].cell == NONE && !(held_ & (1u << s))) return s;
        }
        for (;;) {
            const int s = victim_;
            victim_ = (victim_ + 1) % size();
            if ((pinned_ | held_) & (1u << s)) continue;
            if (slots_[s].dirty) e_.mov(Encoder::cellAt(slots_[s].cell), pool_[s].cvt8());
            unbind(s);
            return s;
        }
    }

    int bind(uint8_t x, bool load) {
        int s = regOf_[x];
        if (s == NONE) {
            s = freeSlot();
            if (load) e_.movzx(pool_[s], Encoder::cellAt(x));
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

    // Writes changed cells back, except those in `dead`; they stay in registers.
    void storeDirty(const Cells* dead) {
        for (int s = 0; s < size(); ++s) {
            Slot& slot = slots_[s];
            if (slot.cell == NONE || !slot.dirty || (dead != nullptr && dead->test(slot.cell))) continue;
            e_.mov(Encoder::cellAt(slot.cell), pool_[s].cvt8());
            slot.dirty = false;
        }
    }
    // Stores slot s's cell if changed, and leaves it empty.
    void spill(int s) {
        if (slots_[s].cell == NONE) return;
        if (slots_[s].dirty) e_.mov(Encoder::cellAt(slots_[s].cell), pool_[s].cvt8());
        unbind(s);
    }
    // Stores slot s's cell if changed; it stays there, unchanged.
    void clean(int s) {
        if (slots_[s].cell == NONE || !slots_[s].dirty) return;
        e_.mov(Encoder::cellAt(slots_[s].cell), pool_[s].cvt8());
        slots_[s].dirty = false;
    }
    // Writes them back on a path that leaves, without changing what the
    // code that follows may assume.
    void storeDirtyAside() {
        for (int s = 0; s < size(); ++s) {
            if (slots_[s].cell != NONE && slots_[s].dirty) e_.mov(Encoder::cellAt(slots_[s].cell), pool_[s].cvt8());
        }
    }
    // Every cell in a register read again from memory, where it stays.
    void reload() {
        for (int s = 0; s < size(); ++s) {
            if (slots_[s].cell != NONE) e_.movzx(pool_[s], Encoder::cellAt(slots_[s].cell));
        }
    }

    // Slots holding values pushed but not yet on the stack.
    void hold(int s) { held_ |= 1u << s; }
    void release(int s) { held_ &= ~(1u << s); }

    // What a side path from here needs (the cell `except` left out of what
    // it stores).
    Snapshot snapshot(int except = NONE) const {
        Snapshot snap;
        for (int s = 0; s < MOST_SLOTS; ++s) {
            const bool changed = s < size() && slots_[s].cell != NONE && slots_[s].dirty && slots_[s].cell != except;
            snap.dirtyCell[s] = static_cast<int16_t>(changed ? slots_[s].cell : NONE);
            const bool inUse = s < size() && (slots_[s].cell != NONE || (held_ & (1u << s)));
            if (inUse && s >= kept_) snap.clobbered |= 1u << s;
        }
        return snap;
    }

private:
    struct Slot {
        int cell = NONE;
        bool dirty = false;
    };

    Encoder& e_;
    std::vector<Reg32> pool_;
    int kept_ = 0;
    std::array<int, 256> regOf_{};
    std::array<Slot, MOST_SLOTS> slots_{};
    int victim_ = 0;
    unsigned pinned_ = 0;
    unsigned held_ = 0;
};

}  // namespace jit

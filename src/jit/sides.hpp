// Side paths: the uncommon case of a push or a pop (an array full, or
// empty), a CALL whose call stack must grow, RETURN with nothing pending,
// PRINT or PRINTNUM into a full output buffer, and Profile code's stretch
// with fewer steps left than it has. The straight code jumps
// to them on a condition; they are written after all the rest of a
// region's code, from small records, since a program has millions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "jit/encoder.hpp"
#include "jit/pieces.hpp"
#include "jit/registers.hpp"
#include "jit/runtime.hpp"

namespace jit {

struct Side {
    enum class Kind : uint8_t { Push, Pop, Return, CallSlow, Print, PrintNumber, StepsLeft } kind;
    int8_t slot;    // Push: the value's register; Pop, Print, PrintNumber: cell a's
    uint8_t a, b;   // Pop, Print, PrintNumber; StepsLeft: a, the steps of the stretch
    uint32_t from;  // the displacement of the jump here
    uint32_t back;  // where the code goes on
    uint32_t index;
    uint32_t snap;  // Push, Pop, Print, PrintNumber, StepsLeft: from keep()
};

class SidePaths {
public:
    SidePaths(Encoder& e, const Registers& registers, const Exits& exits) : e_(e), r_(registers), exits_(exits) {}

    // A new region: no side paths yet.
    void begin() {
        sides_.clear();
        snapshots_.clear();
        snapshotOf_.clear();
        printStubsAdded_.clear();
    }
    // The snapshot a side path needs, kept once: its number.
    uint32_t keep(const Snapshot& snap) {
        const auto [at, added] = snapshotOf_.try_emplace(pieceKey(StoreAside, {}, &snap), snapshots_.size());
        if (added) snapshots_.push_back(snap);
        return at->second;
    }
    void add(const Side& side) { sides_.push_back(side); }
    // Writes the region's side paths, after the rest of its code.
    void write() {
        for (const Side& side : sides_) write(side);
    }
    // The region is dropped: so are the stubs it wrote.
    void drop() {
        for (const Key& k : printStubsAdded_) printStubs_.erase(k);
    }

    // Memory up to date from a side path, the registers left as they are.
    void storeAside(const Snapshot& snap);
    // Calls out from a side path: memory up to date first, and the
    // registers in use as they were after.
    void asideBefore(const Snapshot& snap);
    void asideAfter(const Snapshot& snap);

private:
    void write(const Side& side);
    std::size_t printStub(bool number, int slot, const Snapshot& snap);

    Encoder& e_;
    const Registers& r_;
    const Exits& exits_;
    std::vector<Side> sides_;
    std::vector<Snapshot> snapshots_;
    std::unordered_map<Key, uint32_t, KeyHash> snapshotOf_;
    // The print stubs, shared by every region; those of this region.
    std::unordered_map<Key, std::size_t, KeyHash> printStubs_;
    std::vector<Key> printStubsAdded_;
};

}  // namespace jit

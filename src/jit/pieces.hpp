// The piece cache. xbyak spends a few hundred host instructions on every
// instruction it encodes, and a big program repeats a few sequences many
// times over: a straight sequence that depends only on a key (registers, the
// cells to store, a handler) is encoded once, kept here, and copied after
// that (Encoder::once). A kept sequence holds no jump and nothing relative
// to where it is.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jit/pool.hpp"

namespace jit {

// The pieces that the compiler encodes once and copies.
enum Piece : int16_t {
    PushHead, PushTail, PopHead, PopTail, PopLoad, CallHead, CallTail, ReturnJump, CallOut, AsideBefore,
    AsideAfter, PopCall, PopReload, TestCell, Divide, StoreAside, PrintHead, PrintTail, PIECES
};

// A piece's key: the piece, up to KEY_PARTS numbers, and the registers of a
// snapshot (per slot, the cell it holds changed or -1; then the slots that a
// call out does not keep).
constexpr int KEY_PARTS = 5;
struct Key {
    static constexpr int SNAPSHOT = 1 + KEY_PARTS;
    std::array<int16_t, SNAPSHOT + MOST_SLOTS + 1> v{};
    bool operator==(const Key&) const = default;
};
struct KeyHash {
    std::size_t operator()(const Key& k) const {
        std::array<uint64_t, (sizeof k.v + 7) / 8> words{};
        std::memcpy(words.data(), k.v.data(), sizeof k.v);
        uint64_t h = 0;
        for (uint64_t w : words) h = (h ^ w) * 0x9E3779B97F4A7C15u;
        return static_cast<std::size_t>(h ^ h >> 29);
    }
};

inline Key pieceKey(Piece piece, std::initializer_list<int> parts, const Snapshot* snap = nullptr) {
    Key k;
    k.v[0] = piece;
    int n = 1;
    for (int part : parts) k.v[n++] = static_cast<int16_t>(part);
    if (snap != nullptr) {
        for (int s = 0; s < MOST_SLOTS; ++s) k.v[Key::SNAPSHOT + s] = snap->dirtyCell[s];
        k.v[Key::SNAPSHOT + MOST_SLOTS] = static_cast<int16_t>(snap->clobbered);
    }
    return k;
}

class PieceCache {
public:
    // Bytes are read in blocks of SLACK: past the end of each kept piece
    // there are at least that many more.
    static constexpr std::size_t SLACK = 32;

    struct Bytes {
        const uint8_t* at;
        std::size_t size;
    };

    // The bytes kept for k, or {nullptr, 0}.
    Bytes find(const Key& k) {
        auto& [lastKey, lastSpan] = last_[k.v[0]];
        if (lastSpan.second != 0 && lastKey == k) return bytesOf(lastSpan);
        if (const auto found = spans_.find(k); found != spans_.end()) {
            last_[k.v[0]] = *found;
            return bytesOf(found->second);
        }
        return {nullptr, 0};
    }

    // Keeps n bytes (n > 0) as k's piece.
    void keep(const Key& k, const uint8_t* bytes, std::size_t n) {
        const Span span{static_cast<uint32_t>(used_), static_cast<uint32_t>(n)};
        bytes_.resize(used_ + n + SLACK);
        std::memcpy(bytes_.data() + used_, bytes, n);
        used_ += n;
        spans_.emplace(k, span);
        last_[k.v[0]] = {k, span};
    }

private:
    using Span = std::pair<uint32_t, uint32_t>;  // where in bytes_, how long
    Bytes bytesOf(const Span& s) const { return {bytes_.data() + s.first, s.second}; }

    std::unordered_map<Key, Span, KeyHash> spans_;
    std::array<std::pair<Key, Span>, PIECES> last_{};  // each piece's last, looked at first
    std::vector<uint8_t> bytes_;                        // SLACK bytes longer than used
    std::size_t used_ = 0;
};

}  // namespace jit

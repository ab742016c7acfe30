// The encoder: the only code that writes machine code. xbyak encodes the
// instructions; jumps, immediates and copied pieces are written by hand
// into the buffer the encoder was given (xbyak's own labels cost far more
// than the jumps, and programs have millions of them), and xbyak is told
// the new size through its public setSize.
//
// Offsets in the code are size_t; a jump's displacement is 32 bits, and a
// jump farther than that throws Xbyak::Error (the region is then dropped).
#pragma once

#include <sys/mman.h>
#include <xbyak/xbyak.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "jit/pieces.hpp"

namespace jit {

// The x86 condition codes of the jumps written by hand. They come in pairs
// that differ in their lowest bit.
enum Condition : uint8_t {
    Below = 2, AboveOrEqual = 3, Zero = 4, NonZero = 5, BelowOrEqual = 6, Above = 7, Less = 12, GreaterOrEqual = 13
};
constexpr Condition negated(Condition c) { return static_cast<Condition>(c ^ 1); }

constexpr std::size_t NOWHERE = SIZE_MAX;

class Encoder : public Xbyak::CodeGenerator {
public:
    // Code goes into `buffer`, `limit` bytes reserved by the caller. `base`
    // is the address that r14 holds while the code runs.
    Encoder(uint8_t* buffer, std::size_t limit, const void* base)
        : CodeGenerator(limit, buffer), buffer_(buffer), limit_(limit), base_(base) {}

    // --- written by hand ---------------------------------------------------

    // Where the next n bytes go: the buffer never grows.
    uint8_t* room(std::size_t n) {
        if (n > limit_ - getSize()) throw Xbyak::Error(Xbyak::ERR_CODE_IS_TOO_BIG);
        return buffer_ + getSize();
    }
    void advance(std::size_t n) { setSize(getSize() + n); }
    // n bytes that have at least PieceCache::SLACK readable bytes after them.
    void put(const uint8_t* bytes, std::size_t n) {
        uint8_t* const to = room(n + PieceCache::SLACK);
        // Short pieces are copied as one fixed-size block: past their end
        // lies only slack, in the copies and in the code alike.
        if (n <= PieceCache::SLACK) std::memcpy(to, bytes, PieceCache::SLACK);
        else std::memcpy(to, bytes, n);
        advance(n);
    }
    void put8(uint8_t byte) {
        *room(1) = byte;
        advance(1);
    }
    void put32(uint32_t value) {
        std::memcpy(room(4), &value, 4);
        advance(4);
    }

    // mov r32, imm32 for eax..edi (register number r).
    void moveImmediate(int r, uint32_t value) {
        uint8_t* const to = room(5);
        to[0] = static_cast<uint8_t>(0xB8 + r);
        std::memcpy(to + 1, &value, 4);
        advance(5);
    }
    void testEax() {
        put8(0x85);
        put8(0xC0);
    }
    // mov dword [rax], value
    void storeAtRax(uint32_t value) {
        put8(0xC7);
        put8(0x00);
        put32(value);
    }

    // The 32-bit displacement from the end of a jump at `from` to `target`,
    // both offsets in the code.
    static uint32_t distance(std::size_t from, std::size_t target) {
        const int64_t d = static_cast<int64_t>(target) - static_cast<int64_t>(from + 4);
        if (d != static_cast<int32_t>(d)) throw Xbyak::Error(Xbyak::ERR_OFFSET_IS_TOO_BIG);
        return static_cast<uint32_t>(d);
    }
    void displacementTo(std::size_t target) {
        ++relative_;
        put32(distance(getSize(), target));
    }
    // Makes the jump whose displacement is at `from` go to `target`.
    void patch(std::size_t from, std::size_t target) {
        const uint32_t d = distance(from, target);
        std::memcpy(buffer_ + from, &d, 4);
    }
    void jumpBack(std::size_t target) {
        put8(0xE9);
        displacementTo(target);
    }
    void jumpBack(Condition c, std::size_t target) {
        put8(0x0F);
        put8(0x80 | c);
        displacementTo(target);
    }
    void callAt(std::size_t target) {
        put8(0xE8);
        displacementTo(target);
    }
    // A jump to code not written yet; land() makes it go to where the code is then.
    std::size_t jumpForward() {
        ++relative_;
        put8(0xE9);
        put32(0);
        return getSize() - 4;
    }
    std::size_t jumpForward(Condition c) {
        ++relative_;
        put8(0x0F);
        put8(0x80 | c);
        put32(0);
        return getSize() - 4;
    }
    void land(std::size_t from) { patch(from, getSize()); }
    // How many jumps and calls by displacement have been written: code
    // written between two counts that are equal runs the same when copied.
    std::size_t relatives() const { return relative_; }

    // An offset in the code as the 32 bits that side paths keep.
    static uint32_t offset(std::size_t at) {
        if (at > UINT32_MAX) throw Xbyak::Error(Xbyak::ERR_OFFSET_IS_TOO_BIG);
        return static_cast<uint32_t>(at);
    }

    // --- pieces encoded once -------------------------------------------------

    // The piece of key k: copied when kept, else encoded by emit() and kept.
    template <typename Emit>
    void once(const Key& k, Emit emit) {
        if (const PieceCache::Bytes kept = pieces_.find(k); kept.size != 0) {
            put(kept.at, kept.size);
            return;
        }
        const std::size_t start = getSize();
        emit();
        const std::size_t n = getSize() - start;
        if (n != 0) pieces_.keep(k, buffer_ + start, n);
    }

    // --- encoded by xbyak ----------------------------------------------------

    // x86 flags to a byte: 1 when condition c holds.
    void setTruth(Condition c, const Xbyak::Reg8& r) {
        switch (c) {
            case Above: seta(r); break;
            case Below: setb(r); break;
            case AboveOrEqual: setae(r); break;
            case BelowOrEqual: setbe(r); break;
            case Zero: sete(r); break;
            case NonZero: setne(r); break;
            case Less: setl(r); break;
            case GreaterOrEqual: setge(r); break;
        }
    }

    // Cell x of the current chunk: rbx holds the chunk's cells + 128, so
    // that every cell is one byte's displacement away.
    static Xbyak::Address cellAt(int x) { return Xbyak::util::byte[Xbyak::util::rbx + (x - 128)]; }

    // Whether `variable` is within a 32-bit displacement of the base.
    bool reaches(const void* variable) const {
        const auto distance = reinterpret_cast<intptr_t>(variable) - reinterpret_cast<intptr_t>(base_);
        return distance == static_cast<int32_t>(distance);
    }
    // A variable of the machine, as a displacement from the base (r14).
    Xbyak::RegExp at(const void* variable) const {
        const auto distance = reinterpret_cast<intptr_t>(variable) - reinterpret_cast<intptr_t>(base_);
        if (distance != static_cast<int32_t>(distance)) throw Xbyak::Error(Xbyak::ERR_OFFSET_IS_TOO_BIG);
        return Xbyak::util::r14 + static_cast<int32_t>(distance);
    }
    const void* base() const { return base_; }
    // Whether `variable` is within a 32-bit displacement of all the code,
    // so that an instruction anywhere in it can address it from where it is
    // (rip + variable).
    bool near(const void* variable) const {
        const auto v = reinterpret_cast<intptr_t>(variable);
        const auto from = reinterpret_cast<intptr_t>(buffer_), to = from + static_cast<intptr_t>(limit_);
        return v - from == static_cast<int32_t>(v - from) && v - to == static_cast<int32_t>(v - to);
    }

    // The code is writable while a region is compiled, and executable only
    // when it is not.
    void protect(bool writable) {
        const std::size_t used = (getSize() + 4095) / 4096 * 4096;
        if (used == 0) return;
        if (::mprotect(buffer_, used, writable ? PROT_READ | PROT_WRITE : PROT_READ | PROT_EXEC) != 0) {
            throw Xbyak::Error(Xbyak::ERR_CANT_PROTECT);
        }
    }

private:
    uint8_t* const buffer_;
    const std::size_t limit_;
    const void* const base_;
    std::size_t relative_ = 0;
    PieceCache pieces_;
};

}  // namespace jit

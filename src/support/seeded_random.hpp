// The project's own pseudo-random generator, for every run that is given a
// seed (the debugger's --seed, the playground): PCG32, the permuted
// congruential generator of M. E. O'Neill (XSH RR output), written here so
// that a seed yields the same draws on every platform and in WebAssembly,
// whatever the C library's rand() does. b21 itself, seeded from the clock,
// keeps rand().
#pragma once

#include <cstdint>

class SeededRandom {
public:
    // The generator pcg32_srandom(seed, stream) makes.
    explicit SeededRandom(uint64_t seed = 0, uint64_t stream = 54) { reseed(seed, stream); }
    void reseed(uint64_t seed, uint64_t stream = 54) {
        state_ = 0;
        increment_ = stream << 1 | 1;
        next32();
        state_ += seed;
        next32();
    }

    // The next 32-bit output.
    uint32_t next32() {
        const uint64_t old = state_;
        state_ = old * 6364136223846793005ULL + increment_;
        const auto xorshifted = static_cast<uint32_t>(((old >> 18) ^ old) >> 27);
        const auto rotation = static_cast<uint32_t>(old >> 59);
        return (xorshifted >> rotation) | (xorshifted << ((32 - rotation) & 31));
    }

    // One draw for RAND: a number from 0 to 2^31 - 1, as rand() gives.
    int draw() { return static_cast<int>(next32() >> 1); }

    bool operator==(const SeededRandom&) const = default;

private:
    uint64_t state_ = 0;
    uint64_t increment_ = 1;
};

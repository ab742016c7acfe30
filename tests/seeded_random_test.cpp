// The project's seeded generator is PCG32 (XSH RR): the first outputs of
// pcg32_srandom(42, 54), as the generator's own demonstration program prints
// them, pin it; a draw is an output's upper 31 bits.
#include <gtest/gtest.h>

#include <cstdint>

#include "support/seeded_random.hpp"

TEST(SeededRandom, GivesThePublishedOutputsOfPcg32) {
    SeededRandom random(42, 54);
    for (const uint32_t expected : {0xa15c02b7u, 0x7b47f409u, 0xba1d3330u, 0x83d2f293u, 0xbfa4784bu, 0xcbed606eu}) {
        EXPECT_EQ(random.next32(), expected);
    }
}

TEST(SeededRandom, DrawsAreTheUpper31BitsAndASeedRepeatsThem) {
    SeededRandom a(7), b(7), c(8);
    SeededRandom outputs(7);
    bool differs = false;
    for (int i = 0; i < 100; ++i) {
        const int draw = a.draw();
        EXPECT_EQ(static_cast<uint32_t>(draw), outputs.next32() >> 1);
        EXPECT_GE(draw, 0);
        EXPECT_EQ(b.draw(), draw);
        differs = differs || c.draw() != draw;
    }
    EXPECT_TRUE(differs);
    a.reseed(7);
    EXPECT_EQ(a, SeededRandom(7));
}

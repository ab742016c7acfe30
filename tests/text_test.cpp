// The shared text helpers: bytes shown for a reader, trimming, numbers.
#include <gtest/gtest.h>

#include <string>

#include "support/text.hpp"

// Printable ASCII passes through as it is, and \n, \r and \t become two-character escapes. Every
// other control byte, and every byte from 0x7F up, becomes \x with two uppercase hex digits, as
// the NUL, 0x1F, 0x7F, 0x80 and 0xFF case shows.
TEST(Text, EscapedShowsEveryByteReadably) {
    EXPECT_EQ(escaped("01 ab~"), "01 ab~");
    EXPECT_EQ(escaped("\n\r\t"), "\\n\\r\\t");
    EXPECT_EQ(escaped(std::string("\0\x1f\x7f\x80\xff", 5)), "\\x00\\x1F\\x7F\\x80\\xFF");
    EXPECT_EQ(escaped(""), "");
}

// Spaces and tabs go at both ends, and text that is all blanks trims to empty.
TEST(Text, TrimDropsBlanksAtBothEnds) {
    EXPECT_EQ(trim("  \tbreak 3 \t\r"), "break 3");
    EXPECT_EQ(trim(" \t "), "");
    EXPECT_EQ(trim("a b"), "a b");
    EXPECT_EQ(trim("\rx"), "\rx");  // a carriage return only goes at the end
}

// Decimal, 0x/0X hex and 0b binary are read, and leading zeros are allowed. A prefix with no
// digits, a stray digit or empty text gives nullopt. Overflow also gives nullopt but sets the
// flag, which is what tells INT64_MAX + 1 apart from text that is not a number.
TEST(Text, ParseNumberReadsTheListingsBases) {
    struct Case {
        const char* text;
        std::optional<int64_t> value;
        bool tooLarge;
    };
    const Case cases[] = {
        {"0", 0, false},          {"007", 7, false},          {"255", 255, false},
        {"0x1F", 31, false},      {"0XfF", 255, false},       {"0b101", 5, false},
        {"0x", std::nullopt, false},  // no digits after the prefix: not a number
        {"0b2", std::nullopt, false}, {"12a", std::nullopt, false}, {"", std::nullopt, false},
        {"9223372036854775807", INT64_MAX, false},
        {"9223372036854775808", std::nullopt, true},
        {"0x8000000000000000", std::nullopt, true},
    };
    for (const Case& c : cases) {
        // The flag is reset for each case, so a flag set by an earlier case cannot make a later
        // one pass.
        bool large = false;
        EXPECT_EQ(parseNumber(c.text, &large), c.value) << c.text;
        EXPECT_EQ(large, c.tooLarge) << c.text;
    }
}

// The limit is inclusive: 255 passes a limit of 255 and 256 fails it. With no limit, a value just
// past the 64-bit unsigned range still fails, and a sign is never taken as a digit.
TEST(Text, ParseDecimalTakesDigitsUpToALimit) {
    EXPECT_EQ(parseDecimal("42"), 42u);
    EXPECT_EQ(parseDecimal("255", 255), 255u);
    EXPECT_EQ(parseDecimal("256", 255), std::nullopt);
    EXPECT_EQ(parseDecimal(""), std::nullopt);
    EXPECT_EQ(parseDecimal("-1"), std::nullopt);
    EXPECT_EQ(parseDecimal("4x"), std::nullopt);
    EXPECT_EQ(parseDecimal("18446744073709551616"), std::nullopt);
}

#include "byte_cursor.h"

#include <gtest/gtest.h>

using namespace kelvra;

namespace {

struct DecimalCase {
    const char* text;
    bool ok;
    uint64_t value;
};

// The same rule at either end: the whole run of digits, as JSON writes an unsigned integer,
// that fits in 64 bits.
const DecimalCase kDecimals[] = {
    {"0", true, 0},
    {"7", true, 7},
    {"1766303938123", true, 1766303938123},
    {"9999999999999999999", true, 9999999999999999999ULL},
    {"10000000000000000000", false, 0},  // 20 digits
    {"012", false, 0},
    {"", false, 0},
};

TEST(ByteCursor, DecimalsFromEitherEnd) {
    for (const auto& c : kDecimals) {
        const std::string front = std::string(c.text) + ",x";
        ByteCursor fromFront(front);
        uint64_t value = 1;
        EXPECT_EQ(fromFront.readDecimalPrefix(value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
            EXPECT_EQ(fromFront.rest(), ",x") << c.text;
        }

        const std::string back = std::string("x:") + c.text;
        ByteCursor fromBack(back);
        value = 1;
        EXPECT_EQ(fromBack.readDecimalSuffix(value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
            EXPECT_EQ(fromBack.rest(), "x:") << c.text;
        }
    }
}

// A read that fails consumes nothing, also when the range is shorter than what it looks for.
TEST(ByteCursor, AFailedReadLeavesTheCursorWhereItWas) {
    ByteCursor cursor(std::string_view("{\"a\":12"));
    EXPECT_FALSE(cursor.skipPrefix("{\"a\":12,"));
    EXPECT_FALSE(cursor.skipSuffix("x{\"a\":12"));
    EXPECT_FALSE(cursor.skipSuffix("\":13"));
    uint64_t value = 0;
    EXPECT_FALSE(cursor.readDecimalPrefix(value));
    EXPECT_EQ(cursor.rest(), "{\"a\":12");

    EXPECT_TRUE(cursor.skipPrefix("{\""));
    EXPECT_TRUE(cursor.readDecimalSuffix(value));
    EXPECT_EQ(value, 12u);
    EXPECT_TRUE(cursor.skipSuffix("\":"));
    EXPECT_EQ(cursor.rest(), "a");
    EXPECT_EQ(cursor.takeSuffixWhile([](unsigned char c) { return c == 'a'; }), "a");
    EXPECT_EQ(cursor.size(), 0u);
    EXPECT_FALSE(cursor.skipSuffix("a"));
    EXPECT_EQ(cursor.countSuffix('a'), 0u);
}

}  // namespace

/*
 * Checks the 16-bit fixed-point type Q14, in which raw 0x4000 prints as 1.0000. The tests cover
 * its eight-character text form, how ints and doubles are cut to their low 16 bits, and its
 * wrapping arithmetic and comparisons.
 */
#include "velmora/sync/Q14.h"

#include <gtest/gtest.h>

#include <string>

using VELMORA::Q14;

namespace {

// The test requires appendQ14 to advance the cursor by exactly 8 characters. std::string(buffer)
// reads up to a terminator, so a terminator must also be left behind.
std::string text(Q14 v)
{
    char buffer[16];
    char* cursor = buffer;
    VELMORA::appendQ14(cursor, v);
    EXPECT_EQ(cursor, buffer + 8);
    return std::string(buffer);
}

} // namespace

TEST(Q14, TextForms)
{
    struct Case { int raw; const char* text; };
    // The four decimals are rounded rather than cut. Raw 1 is 1/16384 ≈ 0.000061 and prints
    // 0.0001, and 491 is about 0.029968 and prints 0.0300.
    const Case cases[] = {
        {-0x2000, " -0.5000"},
        {0x4000, "  1.0000"},
        {491, "  0.0300"},
        {0, "  0.0000"},
        {0x7FFF, "  1.9999"},
        {0x3FFF, "  0.9999"},
        {-0x4000, " -1.0000"},
        {1, "  0.0001"},
        {-32768, " -0.0000"},  // the absolute value 0x8000 has neither bit 14 nor a fraction
    };
    for (const Case& c : cases) EXPECT_EQ(text(Q14(c.raw)), c.text) << c.raw;

    char digits[6] = {};
    VELMORA::q14Fraction(digits, 0x2000);
    EXPECT_STREQ(digits, ".5000");
}

TEST(Q14, ConstructionTakesLow16Bits)
{
    EXPECT_EQ(Q14(0x12345).raw(), 0x2345);
    EXPECT_EQ(Q14(0x18000).raw(), -32768);
    Q14 q;
    EXPECT_EQ(q.raw(), 0);
    q = 0x14000;
    EXPECT_EQ(q.raw(), 0x4000);

    struct Case { double x; int raw; };
    // Doubles are scaled by 16384 and then truncated: 0.03 × 16384 = 491.52, which gives 491.
    const Case cases[] = {
        {0.5, 0x2000}, {-0.5, -0x2000}, {1.0, 0x4000}, {0.03, 491},
        {-1e-5, 0},          // truncated toward zero
        {2.5, -24576},       // 40960: only its low 16 bits
        {-2.5, 24576},
        {1e30, 0},           // a multiple of 65536 far out
    };
    for (const Case& c : cases) EXPECT_EQ(Q14(c.x).raw(), c.raw) << c.x;
    EXPECT_EQ(Q14(std::nan("")).raw(), 0);
}

TEST(Q14, Arithmetic)
{
    const Q14 half(0x2000), quarter(0x1000);
    // Products are shifted right by 14: 0x2000 × 0x2000 = 0x4000000, and >> 14 gives 0x1000.
    EXPECT_EQ((half * half).raw(), 0x1000);
    EXPECT_EQ((-half * half).raw(), -0x1000);
    EXPECT_EQ((Q14(-1) * Q14(1)).raw(), -1);  // arithmetic shift: toward minus infinity
    EXPECT_EQ((Q14(0x4000) * Q14(0x4000)).raw(), 0x4000);
    EXPECT_EQ((half + quarter).raw(), 0x3000);
    EXPECT_EQ((half - quarter).raw(), 0x1000);
    EXPECT_EQ((Q14(0x7FFF) + Q14(1)).raw(), -32768);  // wraps
    EXPECT_EQ((-Q14(-32768)).raw(), -32768);
    Q14 a = half;
    a += quarter;
    EXPECT_EQ(a.raw(), 0x3000);
    a *= half;
    EXPECT_EQ(a.raw(), 0x1800);
    EXPECT_EQ(Q14(0x1000).doubled().raw(), 0x2000);  // Q13 0.5 becomes Q14 0.5
    EXPECT_TRUE(Q14(-1) < Q14(0));
    EXPECT_TRUE(Q14(0x4000) > Q14(0x3FFF));
    EXPECT_FALSE(Q14(5) < Q14(5));
}

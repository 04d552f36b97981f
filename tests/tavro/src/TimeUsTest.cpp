/*
 * Tests the 32-bit microsecond time type. Conversions from milliseconds and seconds wrap to 32
 * bits, and arithmetic wraps too. Comparisons follow wrap-around order, so a value less than 2^31
 * ahead counts as later. A performance counter reading converts without overflowing on long
 * uptimes. The clock's now value advances across a real sleep.
 */
#include "tavro/src/TimeUs.h"

#include <gtest/gtest.h>

#include <thread>

using TAVRO::TimeUs;

TEST(TimeUs, MillisecondsAndSecondsWrapTo32Bits)
{
    EXPECT_EQ(TimeUs::fromMs(5000).value(), 5000000u);
    // 5000 s is 5,000,000,000 us; minus 2^32 (4,294,967,296) that leaves 705,032,704.
    EXPECT_EQ(TimeUs::fromSec(5000).value(), 705032704u);
    // Converting to milliseconds truncates: 1999 us gives 1 ms, not 2.
    EXPECT_EQ(TimeUs(1999).toMs(), 1u);
}

TEST(TimeUs, CompareFollowsWrapAroundOrder)
{
    const TimeUs late(0xFFFFFFF0u), early(16);
    // 16 lies 32 us after 2^32 - 16 once the counter has wrapped.
    EXPECT_TRUE(TimeUs::before(late, early));
    EXPECT_TRUE(TimeUs::after(early, late));
    EXPECT_EQ(TimeUs::compare(early, late), 1);
    EXPECT_EQ(TimeUs::max(late, early), late.value());

    struct Case { uint32_t a, b; int expected; };
    // At exactly 2^31 apart, the larger raw value is the earlier one in either argument order.
    const Case cases[] = {
        {0x80000000u, 0, -1}, {0, 0x80000000u, 1},       // exactly half the range apart
        {5, 5, 0}, {6, 5, 1}, {5, 6, -1},
        {0x7FFFFFFFu, 0, 1}, {0x80000001u, 0, -1},       // the two sides of the half
        {0x80000005u, 5, -1}, {5, 0x80000005u, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TimeUs::compare(TimeUs(c.a), TimeUs(c.b)), c.expected) << c.a << " vs " << c.b;

    EXPECT_TRUE(TimeUs(5) <= TimeUs(5));
    EXPECT_TRUE(TimeUs(5) >= TimeUs(5));
    // late lies before early in wrap-around order, so it is the smaller of the two here.
    EXPECT_TRUE(late <= early);
    EXPECT_FALSE(early <= late);
}

TEST(TimeUs, ArithmeticWraps)
{
    TimeUs t(0xFFFFFFFFu);
    // 0xFFFFFFFF plus 2 wraps to 1; subtracting 3 then wraps back to 0xFFFFFFFE.
    t += TimeUs(2);
    EXPECT_EQ(t.value(), 1u);
    t -= TimeUs(3);
    EXPECT_EQ(t.value(), 0xFFFFFFFEu);
    TimeUs d;
    // 10 minus 20 wraps to 2^32 - 10.
    TimeUs::difference(TimeUs(10), TimeUs(20), d);
    EXPECT_EQ(d.value(), 0xFFFFFFF6u);
    EXPECT_EQ((TimeUs(3000) * 3).value(), 9000u);
    EXPECT_EQ((TimeUs(3000) / 4u).value(), 750u);
    EXPECT_EQ((TimeUs(0x80000000u) + TimeUs(0x80000000u)).value(), 0u);
}

TEST(TimeUs, CounterConversionSurvivesLongUptime)
{
    // A 10 MHz counter after 30 days: the direct product would have overflowed after ~10.7 days.
    const int64_t frequency = 10000000;
    // 1,234,567 ticks at 10 MHz are 123,456.7 us; the fraction is truncated, giving the 123,456
    // below. Counter times one million would be about 2.6e19, beyond the signed 64-bit range.
    const int64_t counter = 30LL * 24 * 3600 * frequency + 1234567;
    const uint64_t elapsedUs = 30ULL * 24 * 3600 * 1000000 + 123456;
    // Only the low 32 bits of the elapsed microseconds are expected.
    EXPECT_EQ(TimeUs::countToMicroseconds(counter, frequency), static_cast<uint32_t>(elapsedUs));
    // An odd frequency rounds down.
    EXPECT_EQ(TimeUs::countToMicroseconds(7, 3), 2333333u);
}

TEST(TimeUs, NowAdvances)
{
    const TimeUs start = TimeUs::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    TimeUs elapsed;
    TimeUs::difference(TimeUs::now(), start, elapsed);
    // The wrapped difference must lie between 15 ms and 5 s around the 20 ms sleep.
    EXPECT_GE(elapsed.value(), 15000u);
    EXPECT_LT(elapsed.value(), 5000000u);
}

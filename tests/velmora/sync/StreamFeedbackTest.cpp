// The arithmetic of the Sink's clock feedback and of the packet ring.
#include "velmora/sync/StreamFeedback.h"

#include <gtest/gtest.h>

using namespace VELMORA;

TEST(StreamFeedbackTest, ValueOfEachKind)
{
    struct Case {
        uint16_t p0, p1, p2;
        int kind;
        int16_t value;
    };
    const Case cases[] = {
        {0x2010, 0, 0, 1, 32},     {0x1FF0, 0, 0, 1, -32},   {0xFFF0, 0, 0, 2, -16},
        {0x8010, 0, 0, 2, 16},     {0, 1001, 1000, 3, 16},   {0, 999, 1000, 3, -16},
        {0, 0, 0, 0, 0},           {0, 77, 0, 0, 0},         {0x0001, 0, 0, 1, -16382},
        {0, 65535, 1, 3, -32768}, // (65534 << 14) / 1 keeps its low 16 bits
    };
    for (const Case& c : cases) {
        const FeedbackValue f = feedbackValue(c.p0, c.p1, c.p2);
        EXPECT_EQ(f.kind, c.kind) << c.p0 << " " << c.p1 << " " << c.p2;
        EXPECT_EQ(f.value, c.value) << c.p0 << " " << c.p1 << " " << c.p2;
    }
}

TEST(StreamFeedbackTest, CorrectionOfTheWorkedExampleAndItsClamp)
{
    ClockFeedback depth1(1);
    EXPECT_EQ(depth1.add(32), -4);
    const TransferProfile fixed{1000, 176, 176, 44 << 14, 1, 0};
    const TransferProfile fractional{1000, 0, 368, 722534, 1, 1};
    EXPECT_EQ(ClockFeedback::correctedCycle(fixed, -4), 1001u);
    EXPECT_EQ(ClockFeedback::correctedRatio(fractional, -4), 722357);
    EXPECT_EQ(depth1.add(32), -5);

    ClockFeedback low(1), high(8);
    for (int i = 0; i < 2000; ++i) {
        low.add(-3000);
        high.add(3000);
        ASSERT_LE(low.correction(), 491);
        ASSERT_GE(high.correction(), -1638);
    }
    EXPECT_EQ(low.correction(), 491);
    EXPECT_EQ(high.correction(), -1638);
    // A wild value moves the cycle by at most 10 % down and 3 % up.
    EXPECT_EQ(ClockFeedback::correctedCycle(fixed, -1638), 1100u);
    EXPECT_EQ(ClockFeedback::correctedCycle(fixed, 491), 971u);

    // Depth 4 averages the last four values toward zero.
    ClockFeedback depth4(4);
    depth4.add(10);
    depth4.add(10);
    depth4.add(10);
    depth4.add(-1);
    EXPECT_EQ(depth4.average(), 7);
}

TEST(StreamFeedbackTest, CorrectedCycleOfLongCycles)
{
    // correction x cycle leaves 32 bits above a cycle of about 1.31 s.
    const struct {
        uint32_t cycle;
        int16_t correction;
        uint32_t corrected;
    } cases[] = {
        {1310720, -1638, 1441760},       // the product just fits in 32 bits
        {1400000, -1638, 1539966},       // ... and here it would not
        {5000000, 491, 4850159},         // the positive side
        {1000000000, -1638, 1099975586}, // 1000 s
        {3900000000u, -1638, 4289904786u},
        {4294967295u, -1638, 4294967295u}, // beyond 32 bits: the largest cycle
        {4294967295u, 0, 4294967295u},
    };
    for (const auto& c : cases) {
        const TransferProfile p{c.cycle, 176, 176, 44 << 14, 1, 0};
        EXPECT_EQ(ClockFeedback::correctedCycle(p, c.correction), c.corrected) << c.cycle << " " << c.correction;
    }
}

TEST(StreamFeedbackTest, RingSizeAndStreamableProfiles)
{
    EXPECT_EQ(packetRingSize({1000, 176, 176, 0, 2, 0}), 2048u);
    EXPECT_EQ(packetRingSize({10000, 176, 176, 0, 1, 0}), 128u);
    EXPECT_EQ(packetRingSize({1000000, 176, 176, 0, 1, 0}), 32u);
    EXPECT_EQ(packetRingSize({1, 8, 8, 0, 100, 0}), 32768u);
    EXPECT_EQ(packetRingSize({0, 8, 8, 0, 1, 0}), 0u);

    // The resend phase after the last packet: two info periods, at least 100 ms, and never so
    // long that the 32-bit microsecond clock could not tell it (2 x Info would wrap).
    EXPECT_EQ(endResendLimit(100000), 200000u);
    EXPECT_EQ(endResendLimit(0), 100000u);
    EXPECT_EQ(endResendLimit(50000), 100000u);
    EXPECT_EQ(endResendLimit(0x80000000u), 0x7FFFFFFFu);
    EXPECT_EQ(endResendLimit(0xFFFFFFFFu), 0x7FFFFFFFu);

    // When the end handshake starts after the last packet (endLimit 200 ms, silence limit 1 s).
    const struct {
        bool lastSent, statusSeen;
        uint16_t pending;
        uint32_t sinceLastPacket, sinceStatus;
        bool due;
    } ends[] = {
        {false, false, 0, 5000000, 0, false},      // streaming: never
        {true, false, 0, 999999, 0, false},        // waiting for the Sink's status
        {true, false, 3, 1000000, 0, true},        // no status for the silence limit
        {true, true, 0, 10000, 0, true},           // status, nothing to resend: at once
        {true, true, 5, 150000, 150000, false},    // resends being served
        {true, true, 5, 200000, 200000, true},     // ... until the limit
        // A status that comes late (here 250 ms after the last packet) still has its resends
        // served: the limit counts from its arrival, not from the last packet.
        {true, true, 5, 300000, 50000, false},
        {true, true, 5, 450000, 200000, true},
    };
    for (const auto& e : ends)
        EXPECT_EQ(endHandshakeDue(e.lastSent, e.statusSeen, e.pending, e.sinceLastPacket, e.sinceStatus, 200000, 1000000),
                  e.due)
            << e.sinceLastPacket << " " << e.sinceStatus << " " << e.pending;

    EXPECT_TRUE(isStreamableProfile({1000, 176, 176, 44 << 14, 1, 0}, 4, 1428));
    EXPECT_TRUE(isStreamableProfile({1000, 0, 1432, 722534, 4, 1}, 8, 1428)); // cut to the limit
    EXPECT_TRUE(isStreamableProfile({1000, 0, 1432, 722534, 4, 2}, 8, 1428)); // sent at the limit
    EXPECT_TRUE(isStreamableProfile({20, 0, 8, 0x3800, 1, 1}, 8, 1428));      // some packets empty
    EXPECT_TRUE(isStreamableProfile({2, 2, 2, 0, 1, 0}, 8, 2));               // part of a frame each
    EXPECT_FALSE(isStreamableProfile({0, 176, 176, 44 << 14, 1, 0}, 4, 1428));
    EXPECT_FALSE(isStreamableProfile({1000, 176, 176, 44 << 14, 0, 0}, 4, 1428));
    EXPECT_FALSE(isStreamableProfile({1000, 0, 0, 0x2000, 1, 1}, 8, 1428)); // largest packet 0
    EXPECT_FALSE(isStreamableProfile({1000, 0, 8, 0, 1, 1}, 8, 1428));      // no frames
    EXPECT_FALSE(isStreamableProfile({1000, 0, 8, 0x4000, 1, 1}, 8, 6));    // cut to nothing
    EXPECT_FALSE(isStreamableProfile({1000, 1432, 1432, 358 << 14, 1, 0}, 4, 1428));
}

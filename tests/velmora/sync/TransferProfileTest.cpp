#include "velmora/sync/TransferProfile.h"

#include "tavro/src/Log.h"
#include "tavro/src/TimeUs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace VELMORA;

namespace {

// Stereo 32-bit integer PCM at 44100 Hz: 352800 bytes per second, 8 bytes per frame.
const FormatId stereo32at44k(0x2 | FormatId::Pcm32 | (0xAull << 32));

std::vector<std::string> logLines;

void collect(const char* line)
{
    std::string s(line);
    const size_t text = s.find("localhost ");
    logLines.push_back(text == std::string::npos ? s : s.substr(text + 10));
}

class TransferProfileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!TAVRO::logGetSink()) TAVRO::logCreate(0, collect);
        TAVRO::logLevel = 7;
        logLines.clear();
        config.setup(stereo32at44k, 400, 1428, 10);
    }
    void TearDown() override { TAVRO::logLevel = -1; }

    bool logged(const std::string& prefix) const
    {
        for (const std::string& l : logLines)
            if (l.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    }

    TransferConfig config;
};

TransferProfile profile(uint32_t cycle, uint32_t fixedBytes, uint32_t maxBytes, int32_t ratio,
                        uint16_t packets, uint32_t mode)
{
    TransferProfile p;
    p.cycleUs = cycle;
    p.fixedBytes = fixedBytes;
    p.maxBytes = maxBytes;
    p.frameRatio = ratio;
    p.packetsPerCycle = packets;
    p.sizeMode = mode;
    return p;
}

} // namespace

namespace VELMORA {
void PrintTo(const TransferProfile& p, std::ostream* os)
{
    *os << "{cycle " << p.cycleUs << " fixed " << p.fixedBytes << " max " << p.maxBytes << " ratio "
        << p.frameRatio << " packets " << p.packetsPerCycle << " mode " << p.sizeMode << "}";
}
} // namespace VELMORA

TEST_F(TransferProfileTest, InitialValueAndLimits)
{
    TransferConfig fresh;
    EXPECT_EQ(fresh.result, profile(1000000, 0, 0, 0, 1, 0));
    EXPECT_EQ(fresh.min + fresh.max + fresh.prof + fresh.limitCycle, 0u);
    EXPECT_FALSE(fresh.autoCount);

    config.autoCount = true;
    config.reset();
    EXPECT_EQ(config.PackDataSize, 1428);  // reset keeps the packet limits
    EXPECT_EQ(config.PackDataCount, 10);
    EXPECT_FALSE(config.autoCount);

    EXPECT_FALSE(config.setLimits(0, 0, 0));
    EXPECT_EQ(config.result.cycleUs, 0u);
    EXPECT_TRUE(config.setLimits(0, 0, PROF_VAR));
    config.limitCycle = 400;
    EXPECT_EQ(config.limit103(), 412u);  // 400 x 1.03
    config.limitCycle = 0xFFFFFFFFu;
    EXPECT_EQ(config.limit103(), 0xFFFFFFFFu);  // saturated, not wrapped
}

TEST_F(TransferProfileTest, WorkedExamplesAt1000us)
{
    struct Case {
        const char* name;
        bool var;
        bool reserve;
        TransferProfile expected;
    };
    const Case cases[] = {
        // 364 bytes with the margin, raised to 368; 44100 x 16384 x 1000 / 1000000 = 722534;
        // 8 x ((722534 + 21653 + 16383) >> 14) = 368.
        {"fix", false, false, profile(1000, 0, 368, 722534, 1, 1)},
        {"fix reserve", false, true, profile(1000, 0, 368, 722534, 1, 2)},
        // 353 bytes without the margin, raised to 360 = 45 frames.
        {"var", true, false, profile(1000, 360, 360, 45 << 14, 1, 0)},
    };
    for (const Case& c : cases) {
        uint32_t cycle = 1000;
        ASSERT_TRUE(c.var ? config.computeVar(cycle, 0) : config.computeFix(cycle, 0, c.reserve)) << c.name;
        EXPECT_EQ(config.result, c.expected) << c.name;
        EXPECT_EQ(cycle, 1000u) << c.name;
    }
}

TEST_F(TransferProfileTest, FixLowersTheCycleUntilBytesFitStrictlyBelowTheCap)
{
    struct Case {
        uint16_t size, count;
        uint32_t maxCount;
        uint32_t cycle;      // requested
        uint32_t achieved;   // also what the caller's cycle becomes
        uint16_t packets;
    };
    const Case cases[] = {
        {368, 1, 0, 1000, 990, 1},    // 368 bytes equal the cap: do not fit; 990 us gives 360
        {369, 1, 0, 1000, 1000, 1},   // one byte more room: fits
        {1428, 10, 0, 10000, 10000, 3},   // 3640 bytes in 3 packets; maxCount 0 = PackDataCount
        {1428, 10, 50, 10000, 10000, 3},  // maxCount above PackDataCount is clipped to it
        {1428, 2, 50, 10000, 7837, 2},    // clipped to 2: cap 2856; 7837 us needs 2848 bytes
        {1428, 10, 2, 10000, 7837, 2},    // maxCount 2 below PackDataCount
    };
    for (const Case& c : cases) {
        config.PackDataSize = c.size;
        config.PackDataCount = c.count;
        uint32_t cycle = c.cycle;
        ASSERT_TRUE(config.computeFix(cycle, c.maxCount, false)) << c.size << "/" << c.count;
        EXPECT_EQ(config.result.cycleUs, c.achieved) << c.size << "/" << c.count << "/" << c.maxCount;
        EXPECT_EQ(cycle, c.achieved);
        EXPECT_EQ(config.result.packetsPerCycle, c.packets);
        EXPECT_LT(config.result.maxBytes, 1u + c.size * 2u);
    }
}

// The one-microsecond scan as written, kept here to check the bisection against it.
static bool linearFix(uint32_t bytesPerSecond, uint32_t frameBytes, int64_t cap, uint32_t& cycle)
{
    for (uint32_t c = cycle;;) {
        uint64_t bytes = 0;
        if (c != 0) {
            volatile float per = 1000000.0f / static_cast<float>(c);
            volatile float b = static_cast<float>(bytesPerSecond) / per;
            volatile float m = b * 1.03f;
            bytes = static_cast<uint64_t>(std::ceil(static_cast<float>(m)));
        }
        bytes += frameBytes - 1;
        bytes -= bytes % frameBytes;
        if (static_cast<int64_t>(bytes) < cap) {
            cycle = c;
            return true;
        }
        c = c - 1;
        if (c == 0 || c >= 0x80000000u) {
            cycle = c;
            return false;
        }
    }
}

TEST_F(TransferProfileTest, FixMatchesTheOneMicrosecondScan)
{
    std::mt19937 rng(7);
    const uint64_t formats[] = {
        0x2 | FormatId::Pcm32 | (0xAull << 32),    // 44100 stereo 32-bit
        0x8 | FormatId::Pcm24 | (0x44ull << 32),   // 384000, 6 channels 24-bit
        0x1 | FormatId::Pcm16 | (0x1ull << 32),    // 8000 mono 16-bit
        0x2 | 0x2510000ull | (0x202ull << 32),     // DSD64 stereo in 32-bit words
        0x20 | FormatId::Float64 | (0x104ull << 32),
    };
    for (int i = 0; i < 400; ++i) {
        const FormatId f(formats[rng() % 5]);
        config.config = f;
        config.PackDataSize = static_cast<uint16_t>(1 + rng() % 2000);
        config.PackDataCount = static_cast<uint16_t>(1 + rng() % 4);
        const uint32_t start = rng() % 40000;
        uint32_t expected = start, got = start;
        const bool ok = linearFix(f.bytesPerSecond(), f.bytesPerFrame(),
                                  int64_t(config.PackDataSize) * config.PackDataCount, expected);
        ASSERT_EQ(config.computeFix(got, 0, false), ok) << i;
        ASSERT_EQ(got, expected) << i;
        if (ok) {
            ASSERT_EQ(config.result.cycleUs, expected) << i;
        }
    }
}

TEST_F(TransferProfileTest, VarShortensTheCycleToWhatTheCapCarries)
{
    const uint32_t cycle = 10000;  // 3528 bytes
    ASSERT_TRUE(config.computeVar(cycle, 1));
    // 1428 bytes take ceil(1000000 / (352800 / 1428)) = 4048 us; the packet holds 178 frames.
    EXPECT_EQ(config.result, profile(4048, 1424, 1424, 178 << 14, 1, 0));
    EXPECT_EQ(cycle, 10000u);

    ASSERT_TRUE(config.computeVar(cycle, 0));  // cap 14280: no change, 3 packets of 1176
    EXPECT_EQ(config.result, profile(10000, 1176, 1176, 147 << 14, 3, 0));
}

TEST_F(TransferProfileTest, ComputationsWithoutAProfile)
{
    const TransferProfile before = config.result;
    struct Case { const char* name; uint16_t size, count; uint64_t format; uint32_t cycle; };
    const Case cases[] = {
        {"no packet size", 0, 10, stereo32at44k.value(), 1000},
        {"no packet count", 1428, 0, stereo32at44k.value(), 1000},
        {"frame above packet size", 4, 10, stereo32at44k.value(), 1000},
        {"no byte rate", 1428, 10, 0x2 | FormatId::Pcm32, 1000},
        {"cycle 0", 1428, 10, stereo32at44k.value(), 0},
    };
    for (const Case& c : cases) {
        config.PackDataSize = c.size;
        config.PackDataCount = c.count;
        config.config = FormatId(c.format);
        EXPECT_FALSE(config.computeVar(c.cycle, 0)) << c.name;
        EXPECT_FALSE(config.computeVarAuto(c.cycle)) << c.name;
        EXPECT_EQ(config.result, before) << c.name;
    }
    // computeFix has nothing to carry with a cap of 0, nor anything below a frame.
    config.config = stereo32at44k;
    for (auto sc : {std::pair<uint16_t, uint16_t>{0, 10}, {1428, 0}, {4, 1}}) {
        config.PackDataSize = sc.first;
        config.PackDataCount = sc.second;
        uint32_t cycle = 1000;
        EXPECT_FALSE(config.computeFix(cycle, 0, false));
        cycle = 1000;
        EXPECT_FALSE(config.computeFixAuto(cycle, false));
    }
}

TEST_F(TransferProfileTest, AutomaticVariantsChooseThePacketCount)
{
    ASSERT_TRUE(config.computeFixAuto(10000, false));  // 3640 bytes: 3 packets
    EXPECT_EQ(config.result.cycleUs, 10000u);
    EXPECT_EQ(config.result.packetsPerCycle, 3);

    ASSERT_TRUE(config.computeVarAuto(10000));
    EXPECT_EQ(config.result, profile(10000, 1176, 1176, 147 << 14, 3, 0));

    // Two packets at most: no count reaches 10000 us, the best cycle comes from 2.
    config.PackDataCount = 2;
    uint32_t best = 10000;
    ASSERT_TRUE(config.computeFix(best, 2, false));
    const TransferProfile expected = config.result;
    ASSERT_TRUE(config.computeFixAuto(10000, false));
    EXPECT_EQ(config.result, expected);
    ASSERT_TRUE(config.computeVarAuto(10000));
    EXPECT_EQ(config.result.cycleUs, 8096u);  // 2856 bytes
    EXPECT_EQ(config.result.packetsPerCycle, 2);
}

TEST_F(TransferProfileTest, FromPacketSize)
{
    ASSERT_TRUE(config.computeFromPacketSize(368));
    EXPECT_EQ(config.result, profile(1044, 368, 368, 46 << 14, 1, 0));
    ASSERT_TRUE(config.computeFromPacketSize(4000));  // halved twice: 4 packets of 1000
    EXPECT_EQ(config.result, profile(11338, 1000, 1000, 125 << 14, 4, 0));
    ASSERT_TRUE(config.computeFromPacketSize(0));
    EXPECT_EQ(config.result.cycleUs, 0u);
    config.config = FormatId(0x2 | FormatId::Pcm32);  // no rate
    ASSERT_TRUE(config.computeFromPacketSize(368));
    EXPECT_EQ(config.result.cycleUs, 0xFFFFFFFFu);
}

TEST_F(TransferProfileTest, SearchProfileCases)
{
    struct Case {
        const char* name;
        uint16_t min, max, prof;
        uint32_t limitCycle;
        bool found;
        uint32_t cycle;  // checked when found
        bool done;       // "PROFILE done" logged
    };
    const Case cases[] = {
        {"nothing from the Sink", 0, 0, 0, 400, false, 0, false},
        // Fix search from 1000 us: accepted at once; the upper bound is not tested.
        {"fix search", 100, 50, PROF_SEARCH, 400, true, 1000, true},
        {"fix search up to the limit", 100, 200, PROF_SEARCH, 1500, true, 1500, true},
        // Var search: the upper bound is tested; past it the search gives up.
        {"var search past max", 100, 50, PROF_SEARCH | PROF_VAR, 400, false, 0, false},
        {"var search", 100, 200, PROF_SEARCH | PROF_VAR, 400, true, 1000, true},
        {"var search to limit103", 100, 200, PROF_SEARCH | PROF_VAR, 1000, true, 1030, true},
        // One packet of 1428 bytes carries 4048 us: a window above that is never reached, and
        // the second attempt repeats the first achieved cycle.
        {"var search above one packet", 500, 600, PROF_SEARCH | PROF_VAR, 400, false, 0, false},
        {"var search above, auto count", 500, 600, PROF_SEARCH | PROF_VAR | PROF_AUTO_COUNT, 400,
         true, 5000, true},
        // Fix search from min 0: the first attempt achieves 0, which equals "no previous" 0.
        {"fix search from 0", 0, 100, PROF_SEARCH, 400, false, 0, false},
        {"var search from 0", 0, 100, PROF_SEARCH | PROF_VAR, 400, true, 420, true},
        // Fix limit-only search starts at the limit when it lies below min x 10.
        {"fix limit only", 100, 0, PROF_SEARCH | PROF_LIMIT_ONLY, 400, true, 400, true},
        // Single tries at max x 10.
        {"fix single", 50, 200, 0x20, 400, true, 2000, true},
        {"fix single below limit", 50, 200, 0x20, 3000, false, 0, false},
        {"fix single limit only", 0, 200, PROF_LIMIT_ONLY, 3000, false, 0, false},
        {"var single", 50, 200, PROF_VAR, 400, true, 2000, true},
        {"var single capped", 500, 600, PROF_VAR, 400, false, 0, false},
        {"var single limit only", 50, 600, PROF_VAR | PROF_LIMIT_ONLY, 5000, true, 4048, false},
    };
    for (const Case& c : cases) {
        logLines.clear();
        config.limitCycle = c.limitCycle;
        config.setLimits(c.min, c.max, c.prof);
        EXPECT_EQ(config.searchProfile(), c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(config.result.cycleUs, c.cycle) << c.name;
        }
        EXPECT_EQ(logged("PROFILE done"), c.done) << c.name;
        EXPECT_EQ(logged("PROFILE min="), c.min || c.max || c.prof) << c.name;
    }
    config.limitCycle = 400;
    config.setLimits(100, 50, PROF_SEARCH);
    logLines.clear();
    config.searchProfile();
    ASSERT_FALSE(logLines.empty());
    EXPECT_EQ(logLines[0], "PROFILE min=100 max=50 prof4 config" + std::to_string(stereo32at44k.value()) +
                               " PackDataSize1428 PackDataCount10 limitCycle400");
}

TEST_F(TransferProfileTest, ConfigTransferAutoFallsBackToASteppedSearch)
{
    config.limitCycle = 1000;
    config.setLimits(0, 0, 0);
    config.configTransferAuto(0);
    // Unlimited packets carry every cycle; the steps go from 1000 us to 1030 (limit x 1.03).
    EXPECT_EQ(config.result.cycleUs, 1030u);
    EXPECT_EQ(config.PackDataCount, 10);
    EXPECT_TRUE(logged("configTransferAuto0"));
    EXPECT_TRUE(logged("configTransferAuto falt"));
    EXPECT_TRUE(logged("configTransferAuto done"));

    logLines.clear();
    config.configTransferAuto(5000);  // from the given start, which already passes the limit
    EXPECT_EQ(config.result.cycleUs, 5000u);
    EXPECT_EQ(config.result.packetsPerCycle, 2);

    logLines.clear();
    config.setLimits(100, 200, PROF_SEARCH | PROF_VAR);
    config.configTransferAuto(0);
    EXPECT_EQ(config.result.cycleUs, 1030u);
    EXPECT_FALSE(logged("configTransferAuto falt"));
}

// The fallback as written: unlimited packets, from start (or the limit) in 10 us steps of a
// 32-bit cycle, until a profile reaches the limit with its 3 %; `steps` bounds it here.
static bool steppedFallback(TransferConfig& t, uint32_t start, uint32_t steps)
{
    const uint16_t saved = t.PackDataCount;
    t.PackDataCount = 0xFFFF;
    const bool var = t.prof & PROF_VAR;
    uint32_t requested = start ? start : t.limitCycle;
    bool found = false;
    for (uint32_t i = 0; i < steps && !found; ++i) {
        const bool ok = var ? t.computeVarAuto(requested) : t.computeFixAuto(requested, t.prof & PROF_RESERVE);
        found = ok && !TAVRO::TimeUs::before(TAVRO::TimeUs(t.result.cycleUs), TAVRO::TimeUs(t.limit103()));
        requested += 10;
    }
    t.PackDataCount = saved;
    return found;
}

TEST_F(TransferProfileTest, FallbackFollowsTheRequestedCyclePastTheWrap)
{
    // A cycle setting of -1000 us: the limit is 2^32 - 1000 and its 3 % more saturates at
    // 2^32 - 1, which the short cycles after the wrap reach. Mono 8-bit 8000 Hz: unlimited
    // packets carry every cycle up to 2^32 us, so the requests rise to the wrap.
    config.config = FormatId(0x1 | FormatId::Pcm8 | (0x1ull << 32));
    config.limitCycle = 0xFFFFFC18u;
    for (uint16_t prof : {uint16_t(PROF_VAR), uint16_t(0)}) {
        config.setLimits(0, 0, prof);  // Var: one try at 0 us, which carries nothing
        TransferConfig expected = config;
        ASSERT_TRUE(steppedFallback(expected, 0, 200)) << prof;
        config.configTransferAuto(0);
        EXPECT_EQ(config.result, expected.result) << prof;
        EXPECT_EQ(config.result.cycleUs, prof ? 10u : 0u);  // Var carries nothing at 0 us
        EXPECT_EQ(config.PackDataCount, 10);
    }

    // A cycle setting of -2^31 us: its 3 % more, 2211908157, lies more than half the clock
    // ahead. From 2^31 us every request is more than 0xFFFF packets of 1428 bytes carry, so
    // each achieves the same cycle, short of the limit, up to the wrap; the steps from 2^31
    // pass 2^32 at 2^32 + 2, and 2 us reaches the limit.
    config.config = stereo32at44k;
    config.limitCycle = 0x80000000u;
    config.setLimits(0, 0, PROF_VAR);
    config.configTransferAuto(0);
    EXPECT_EQ(config.result, profile(2, 8, 8, 1 << 14, 1, 0));
}

// Limits no packet size can satisfy, with every combination of flags: every computation and
// search ends, and nothing divides by zero (the sanitizer build checks that).
TEST_F(TransferProfileTest, UnusableLimitsEndEverySearch)
{
    struct Limits { uint16_t size, count; uint64_t format; };
    const Limits limits[] = {
        {0, 10, stereo32at44k.value()},
        {1428, 0, stereo32at44k.value()},
        {4, 0xFFFF, stereo32at44k.value()},  // a frame larger than a packet
        {1428, 10, 0},                          // no format at all
        {2, 0xFFFF, 0x20 | FormatId::Float64 | (0x8004ull << 32)},
    };
    for (const Limits& l : limits) {
        for (uint16_t prof = 0; prof < 32; ++prof) {
            for (auto window : {std::pair<uint16_t, uint16_t>{0, 0}, {0, 65535}, {65535, 65535}, {100, 50}}) {
                config.setup(FormatId(l.format), 1000, l.size, l.count);
                config.autoCount = prof & 1;
                config.setLimits(window.first, window.second, prof);
                config.searchProfile();
                config.configTransferAuto(0);
                EXPECT_EQ(config.PackDataCount, l.count);
            }
        }
    }
}

// The automatic variants as written: every count in turn. The library finds the same count
// without trying each one when the achieved cycle cannot stand still between counts.
static bool countByCount(TransferConfig& t, uint32_t cycle, bool var, bool reserve)
{
    const uint32_t lastLimit = uint32_t(t.PackDataCount) + 1;
    uint32_t prev = 0;
    for (uint32_t limit = 1; limit <= lastLimit; ++limit) {
        uint32_t c = cycle;
        if (var ? t.computeVar(cycle, limit) : t.computeFix(c, limit, reserve)) {
            if (t.result.cycleUs == cycle) return true;
            if (t.result.cycleUs == prev) {
                c = cycle;
                if (var)
                    t.computeVar(cycle, limit - 1);
                else
                    t.computeFix(c, limit - 1, reserve);
                return true;
            }
        }
        prev = t.result.cycleUs;
    }
    return false;
}

TEST_F(TransferProfileTest, AutomaticVariantsMatchTryingEveryCount)
{
    std::mt19937 rng(11);
    const uint64_t formats[] = {
        0x2 | FormatId::Pcm32 | (0xAull << 32),
        0x8 | FormatId::Pcm24 | (0x44ull << 32),
        0x1 | FormatId::Pcm16 | (0x1ull << 32),
        0x2 | 0x2510000ull | (0x202ull << 32),
        0x20 | FormatId::Float64 | (0x104ull << 32),
        0x1 | FormatId::Pcm8 | (0xAull << 32),
        0x2 | FormatId::Pcm16 | (0x802ull << 32),  // 45 bytes per microsecond
    };
    const uint16_t sizes[] = {2, 4, 6, 16, 48, 52, 64, 100, 368, 1000, 1428, 8928, 65470};
    for (int i = 0; i < 3000; ++i) {
        TransferConfig t;
        t.setup(FormatId(formats[rng() % 7]), 400, sizes[rng() % 13],
                static_cast<uint16_t>(rng() % 3 == 0 ? 0xFFFF : rng() % 40));
        t.result.cycleUs = rng() % 3 == 0 ? rng() % 20000 : 0;  // what an earlier computation left
        const uint32_t cycle = rng() % 2 ? rng() % 20000 : rng() % 700000;
        const bool var = rng() % 2, reserve = rng() % 2;
        TransferConfig expected = t;
        const bool ok = countByCount(expected, cycle, var, reserve);
        ASSERT_EQ(var ? t.computeVarAuto(cycle) : t.computeFixAuto(cycle, reserve), ok) << i;
        ASSERT_EQ(t.result, expected.result) << i << " var " << var << " size " << t.PackDataSize
                                             << " count " << t.PackDataCount << " cycle " << cycle;
    }
}

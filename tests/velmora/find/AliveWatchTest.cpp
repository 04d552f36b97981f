// The keep-alive bookkeeping of notify mode, without sockets: times, sequence numbers, expiry
// and the checks that end a cycle.
#include "velmora/find/AliveWatch.h"

#include "tests/velmora/find/Datagrams.h"
#include "velmora/find/Find.h"

#include <gtest/gtest.h>

using namespace VELMORA;
using FINDTEST::datagram;

namespace {

Endpoint6 target(uint16_t last)
{
    Endpoint6 e(0xfe80, ControlPort);
    e.setGroup(7, last);
    e.setScope(3);
    return e;
}

constexpr uint32_t settle = 1000;
constexpr uint32_t silence = 500;

} // namespace

TEST(AliveWatch, MoreThanPassedInWrapAroundOrder)
{
    const struct {
        uint32_t now, since, limit;
        bool passed;
    } cases[] = {
        {120000000, 0, 120000000, false},                 // exactly the limit is not more
        {120000001, 0, 120000000, true},
        {5, 0xFFFFFFFFu - 120000000u, 120000000, true},   // across the wrap of the clock
        {5, 0xFFFFFFFFu - 120000000u + 7, 120000000, false},
        {100, 200, 50, false},                            // since lies ahead: not passed
        {0x7FFFFFFFu + 10, 10, 0, true},                  // 2^31 - 1 beyond: still passed
        {0x80000000u + 10, 10, 0, false},                 // 2^31 beyond reads as behind
    };
    for (const auto& c : cases) {
        EXPECT_EQ(moreThanPassed(c.now, c.since, c.limit), c.passed) << c.now << " " << c.since << " " << c.limit;
    }
}

TEST(AliveWatch, SequenceNumbersDecideWhatAKeepAliveAsks)
{
    AliveWatch w;
    w.start(0);
    const Endpoint6 a = target(1);
    EXPECT_EQ(w.note(a, 7, 10), AliveWatch::Arrived);
    EXPECT_EQ(w.entry(a).lastChangeUs, 10u);
    EXPECT_EQ(w.note(a, 7, 20), AliveWatch::Unchanged);
    EXPECT_EQ(w.entry(a).lastChangeUs, 10u); // a repeated number is no sign of life
    EXPECT_EQ(w.note(a, 8, 30), AliveWatch::Refreshed);
    EXPECT_EQ(w.entry(a).lastChangeUs, 30u);
    EXPECT_EQ(w.note(a, 0, 40), AliveWatch::Restarted);
    EXPECT_EQ(w.note(a, 0, 50), AliveWatch::Unchanged);
    EXPECT_EQ(w.entry(a).lastSequence, 0);
    // A first keep-alive with 0 is an arrival, not a restart.
    EXPECT_EQ(w.note(target(2), 0, 60), AliveWatch::Arrived);

    // Keep-alives from one address on another port or interface are other senders.
    Endpoint6 otherPort = a;
    otherPort.setPort(ControlPort + 1);
    EXPECT_EQ(w.note(otherPort, 8, 70), AliveWatch::Arrived);
    Endpoint6 otherScope = a;
    otherScope.setScope(4);
    EXPECT_EQ(w.note(otherScope, 8, 70), AliveWatch::Arrived);
    EXPECT_EQ(w.map().size(), 4u);

    uint16_t sequence = 0;
    EXPECT_TRUE(readKeepAlive(datagram(ALIVE_NOTIFY, 0, 0x1234), sequence));
    EXPECT_EQ(sequence, 0x1234);
    EXPECT_FALSE(readKeepAlive(datagram(FIND_ANS, 1, 5), sequence));
    std::vector<uint8_t> truncated = datagram(ALIVE_NOTIFY, 0, 9);
    truncated.resize(12);
    EXPECT_FALSE(readKeepAlive(truncated, sequence));
    EXPECT_EQ(sequence, 0x1234);
}

TEST(AliveWatch, ChecksSettleThenExpireAndEndTheCycle)
{
    FoundTargetMap responders;
    responders[target(1)] = FoundTarget{0, "A"};
    std::vector<Endpoint6> silent;
    AliveWatch w;
    w.start(100);
    w.note(target(1), 1, 100);
    w.note(target(2), 1, 100);

    // Settling: nothing expires however old an entry is.
    EXPECT_EQ(w.check(100 + settle, settle, silence, responders, silent), AliveWatch::Go);
    EXPECT_EQ(w.check(100 + settle + 1, settle, silence, responders, silent), AliveWatch::Go);
    EXPECT_TRUE(silent.empty());
    EXPECT_TRUE(w.map().at(target(1)).seen);

    // Watching: target 2 stays silent, target 1 lives on.
    w.note(target(1), 2, 1200);
    EXPECT_EQ(w.check(1300, settle, silence, responders, silent), AliveWatch::Go);
    EXPECT_EQ(silent, std::vector<Endpoint6>{target(2)});
    EXPECT_FALSE(w.map().at(target(2)).seen);
    // Reported again at every check while it stays silent.
    EXPECT_EQ(w.check(1400, settle, silence, responders, silent), AliveWatch::Go);
    EXPECT_EQ(silent, std::vector<Endpoint6>{target(2)});
    // Its next keep-alive brings it back as an arrival.
    EXPECT_EQ(w.note(target(2), 1, 1450), AliveWatch::Arrived);

    // Everyone silent: all down, after the silent ones were reported.
    EXPECT_EQ(w.check(1200 + silence + 1000, settle, silence, responders, silent), AliveWatch::AllDown);
    EXPECT_EQ(silent, (std::vector<Endpoint6>{target(1), target(2)}));
}

TEST(AliveWatch, ResponderNeverHeardEndsTheCycleOnce)
{
    FoundTargetMap responders;
    responders[target(1)] = FoundTarget{0, "heard"};
    std::vector<Endpoint6> silent;
    // A cycle started at 0, target 1 heard at 0 and again just after settling.
    auto settledWithTarget1 = [&](AliveWatch& w) {
        w.start(0);
        w.note(target(1), 1, 0);
        w.check(settle + 1, settle, silence, responders, silent);
        w.note(target(1), 2, settle + 1);
    };

    // Every responder heard: the cycle goes on; a new start forgets everything.
    AliveWatch all;
    settledWithTarget1(all);
    EXPECT_EQ(all.check(settle + 2, settle, silence, responders, silent), AliveWatch::Go);
    all.start(settle + 3);
    EXPECT_TRUE(all.map().empty());
    EXPECT_EQ(all.check(settle + 4, settle, silence, responders, silent), AliveWatch::Go); // settling again

    // A responder never heard ends the cycle, once per cycle.
    responders[target(5)] = FoundTarget{0, "never heard"};
    AliveWatch w;
    settledWithTarget1(w);
    EXPECT_EQ(w.check(settle + 3, settle, silence, responders, silent), AliveWatch::NoMuch);
    EXPECT_EQ(w.check(settle + 4, settle, silence, responders, silent), AliveWatch::Go);

    // An empty keep-alive map is all down, before any responder test.
    AliveWatch empty;
    empty.start(0);
    empty.check(settle + 1, settle, silence, responders, silent);
    EXPECT_EQ(empty.check(settle + 2, settle, silence, responders, silent), AliveWatch::AllDown);
}

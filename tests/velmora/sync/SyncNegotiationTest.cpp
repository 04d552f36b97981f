// The negotiation with a Sink, under wine inside the test bed, against the test target daemon
// (tests/target, handlers_sink.py) on the far end of tvt0.
#include "tests/velmora/sync/SyncTestSupport.h"

#include "tavro/src/TimeUs.h"
#include "tests/target/TargetHarness.h"
#include "tests/tavro/src/TryBudget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace VELMORA;
using SYNCTEST::LogCapture;
using SYNCTEST::TestSync;
using TAVRO::Endpoint6;
using TAVRO::TimeUs;
using TESTTARGET::TargetHarness;
using TESTTARGET::TargetRequest;

namespace {

constexpr const char* address = "fe80::51";
constexpr uint16_t sinkPort = 50110;

constexpr uint64_t stereo = 0x2, rate44k = 0xAull << 32, rate48k = 0xCull << 32, dsd64 = 0x202ull << 32;
constexpr uint64_t pcmOffer = stereo | 0x1 | FormatId::Pcm16 | FormatId::Pcm32 | rate44k | rate48k;
constexpr uint64_t lsbOffer = stereo | 0x10000 | 0x100000 | 0x400000 | 0x2000000 | dsd64;
constexpr uint64_t msbOffer = stereo | 0x10000 | 0x200000 | 0x800000 | 0x2000000 | dsd64;

uint32_t elapsedMs(TimeUs start)
{
    TimeUs d;
    TimeUs::difference(TimeUs::now(), start, d);
    return d.toMs();
}

// One target with one output; `output` and `target` add JSON members to the output's and the
// target's objects.
std::string scenario(const std::string& output, const std::string& target = "")
{
    return std::string("[{\"name\":\"S\",\"address\":\"") + address + "\",\"links\":[\"tvt0\"]" +
           (target.empty() ? "" : "," + target) + ",\"outputs\":[{\"port\":" + std::to_string(sinkPort) +
           ",\"name\":\"Out\",\"version\":1" + (output.empty() ? "" : "," + output) + "}]}]";
}

std::string caps(uint64_t summary, uint64_t pcm, uint64_t lsb, uint64_t msb)
{
    return "\"caps\":{\"summary\":" + std::to_string(summary) + ",\"pcm\":" + std::to_string(pcm) +
           ",\"lsb\":" + std::to_string(lsb) + ",\"msb\":" + std::to_string(msb) + "}";
}

const std::string pcmOnly = caps(FormatId::Pcm16 | FormatId::Pcm32, pcmOffer, 0, 0);

class SyncNegotiationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { LogCapture::install(); }

    void SetUp() override
    {
        ASSERT_TRUE(harness.connect()) << "the target daemon does not answer on tvt0 and tvt1";
        LogCapture::clear();
    }
    void TearDown() override { harness.configure("[]"); }

    void openSync(TestSync& s) { ASSERT_TRUE(s.open(CRITICAL, 100000, harness.scopeOf("tvt0"), "Stream A")); }
    Endpoint6 sink() const { return harness.endpoint(address, "tvt0", sinkPort); }
    std::vector<TargetRequest> requests(int type = -1) { return harness.requests("S", type); }

    TargetHarness harness;
};

} // namespace

TEST_F(SyncNegotiationTest, FullNegotiation)
{
    ASSERT_TRUE(harness.configure(scenario(
        caps(FormatId::Pcm16 | FormatId::Pcm32 | 0x10000 | 0x100000 | 0x200000, pcmOffer, lsbOffer, msbOffer) +
        ",\"latency\":{\"current\":50,\"hw\":20},\"datasize\":{\"mtu\":9000,\"max\":65535}"
        ",\"format\":{\"min\":100,\"max\":200,\"prof\":6}")));
    TestSync s;
    openSync(s);
    ASSERT_TRUE(s.connectSink(sink(), 1999, false));

    EXPECT_EQ(s.pcmMask(), pcmOffer);
    EXPECT_EQ(s.dsdLsbMask(), lsbOffer);
    EXPECT_EQ(s.dsdMsbMask(), msbOffer);
    EXPECT_TRUE(s.hasPcm() && s.hasDsd() && s.hasDsdLsb() && s.hasDsdMsb());
    EXPECT_EQ(s.hwLatency, 20);
    EXPECT_EQ(s.latency, 19);  // 1999 us asks for 19 units, and the Sink grants them
    uint32_t total = 0;
    s.totalLatencyUs(total);
    EXPECT_EQ(total, 3900u);
    EXPECT_EQ(s.maxPacketSize, 8928);
    EXPECT_EQ(s.maxPacketCount, 0xFFFF);
    EXPECT_EQ(s.transfer.min, 100);
    EXPECT_EQ(s.transfer.max, 200);
    EXPECT_EQ(s.transfer.prof, 6);
    EXPECT_EQ(s.sinkEndpoint, sink());
    EXPECT_EQ(s.ControlEndpoint.port(), ControlPort);
    EXPECT_TRUE(s.ControlEndpoint.sameAddress(sink()) && s.ControlEndpoint.sameScope(sink()));
    EXPECT_TRUE(LogCapture::has("LATENCY_REQ hw=2000us request=1900us latency=1900us"));
    EXPECT_TRUE(LogCapture::has("DATASIZE_REQ mtu=9000 max=65535"));
    // The socket is bound to no interface (scope 0); the Sink and its answers carry the link's.
    const std::string scope = std::to_string(harness.scopeOf("tvt0"));
    EXPECT_TRUE(LogCapture::has("sendAck[0," + scope + "," + scope + "]RCV:4"));
    EXPECT_TRUE(LogCapture::has("sendAck[0," + scope + "," + scope + "]RCV:14"));

    // The requests in order: summary, PCM class, LSB, MSB, format limits, two latencies, data size.
    std::vector<TargetRequest> rs;
    for (const TargetRequest& r : requests())
        if (r.via == "sink") rs.push_back(r);
    ASSERT_EQ(rs.size(), 8u);
    const uint16_t types[] = {4, 4, 4, 4, 20, 6, 6, 14};
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(rs[i].type, types[i]) << i;
    EXPECT_EQ(rs[0].p[0], 0);
    EXPECT_EQ(rs[1].p[0], FormatId::Pcm16 | FormatId::Pcm32);
    EXPECT_EQ(rs[2].p[1], 0x10);  // 0x100000 split low word first
    EXPECT_EQ(rs[3].p[1], 0x20);
    EXPECT_EQ(rs[4].p[0] | rs[4].p[1] | rs[4].p[2] | rs[4].p[3], 0);  // no format chosen yet
    EXPECT_EQ(rs[5].p[0], 0);
    EXPECT_EQ(rs[6].p[0], 19);
    EXPECT_TRUE(s.checkAlive());
}

TEST_F(SyncNegotiationTest, LatencyWithoutRequestAndClassQueries)
{
    // Only DSD in the summary, and only LSB-first: no PCM query, no MSB query.
    ASSERT_TRUE(harness.configure(scenario(caps(0x10000 | 0x100000, pcmOffer, lsbOffer, msbOffer) +
                                           ",\"latency\":{\"current\":50,\"hw\":20}")));
    TestSync s;
    openSync(s);
    ASSERT_TRUE(s.connectSink(sink(), 50, false));  // 50 us: 0 units, nothing asked
    EXPECT_EQ(s.latency, 50);
    EXPECT_TRUE(LogCapture::has("LATENCY_REQ hw=2000us latency=5000us"));
    EXPECT_EQ(requests(6).size(), 1u);
    EXPECT_EQ(s.pcmMask(), 0u);
    EXPECT_EQ(s.dsdLsbMask(), lsbOffer);
    EXPECT_EQ(s.dsdMsbMask(), 0u);
    const std::vector<TargetRequest> capsRequests = requests(4);
    ASSERT_EQ(capsRequests.size(), 2u);
    EXPECT_EQ(capsRequests[1].p[1], 0x10);
}

TEST_F(SyncNegotiationTest, ASilentSinkGetsThreeTriesOfEachRequest)
{
    ASSERT_TRUE(harness.configure(scenario(pcmOnly, R"("answers":{"4":{"mode":"silent"},"42":{"mode":"silent"}})")));
    TestSync s;
    openSync(s);
    TimeUs t0 = TimeUs::now();
    EXPECT_FALSE(s.connectSink(sink(), 0, false));
    const uint32_t plain = elapsedMs(t0);
    EXPECT_GE(plain, 28u);
    EXPECT_LT(plain, 1000u);
    EXPECT_EQ(requests(4).size(), 3u);
    EXPECT_EQ(s.maxPacketSize, 1428);
    EXPECT_EQ(s.maxPacketCount, 10);

    t0 = TimeUs::now();
    EXPECT_FALSE(s.connectSink(sink(), 0, true));  // the pre-request's three tries come first
    EXPECT_GE(elapsedMs(t0), 57u);
    EXPECT_EQ(requests(42).size(), 3u);
    EXPECT_EQ(requests(4).size(), 6u);
}

TEST_F(SyncNegotiationTest, RefusalsEchoesAndOtherSenders)
{
    struct Case {
        const char* name;
        const char* answers;
        bool ok;
        size_t capsRequests;  // summary requests sent
        uint32_t latencyUs = 0;
        // When set: the row's outcome only counts from a negotiation that ended in fewer
        // milliseconds; a slower one (a stalled machine) is tried again.
        uint32_t withinMs = 0;
    };
    const Case cases[] = {
        {"refused latency", R"("answers":{"6":{"mode":"refuse"}})", false, 1},
        // The first latency answer is good, the one to the request for 19 units is refused.
        {"refused second latency", R"("answers":{"6:19":{"mode":"refuse"}})", false, 1, 1999},
        // Only bit 0 of the flags tells a good answer from a refusal.
        {"every flag bit but bit 0", R"("answers":{"6":{"flags":65534}})", false, 1},
        {"every flag bit", R"("answers":{"4":{"flags":65535},"6":{"flags":65535}})", true, 1, 1999},
        {"echoed summary", R"("answers":{"4:0":{"mode":"echo"}})", false, 1},
        {"summary from another port", R"("answers":{"4:0":{"mode":"wrongport"}})", false, 3},
        {"summary from another address", R"("answers":{"4:0":{"mode":"wrongaddr"}})", false, 3},
        {"refused pre-request is only discarded", R"("answers":{"42":{"mode":"refuse"}})", true, 1},
        {"malformed copies before each answer",
         R"("answers":{"4":{"before":["truncated","badmagic","badlength"]}})", true, 1},
        // A copy whose length field claims less than a header, or one larger than a packet, is
        // still a datagram of the awaited type: it answers, and the copies that follow it answer
        // the next requests (answers carry no sequence number).
        {"valid copies answer in turn", R"("answers":{"4":{"before":["negative","oversized"]}})", true, 1},
        // Each answer comes 40 ms after its request, after the three tries of 10 ms: a driver
        // that waits about 14 ms or more for each takes the first. When a busy machine stretched the
        // three tries themselves to 40 ms, the negotiation runs again, within a budget; after it,
        // the last one counts.
        {"late answer: no answer within three tries", R"("answers":{"4:0":{"delayMs":40}})", false, 3, 0, 40},
    };
    for (const Case& c : cases) {
        const TAVRO_TEST::TryBudget tries;
        for (;;) {
            ASSERT_TRUE(harness.configure(scenario(pcmOnly, c.answers))) << c.name;
            TestSync s;
            openSync(s);
            LogCapture::clear();
            const TimeUs t0 = TimeUs::now();
            const bool ok = s.connectSink(sink(), c.latencyUs, true);
            const uint32_t ms = elapsedMs(t0);
            if (c.withinMs && ms >= c.withinMs &&
                tries.another(std::string(c.name) + ": the negotiation took " + std::to_string(ms) + " ms"))
                continue;
            std::vector<TargetRequest> summaries;
            for (const TargetRequest& r : requests(4))
                if (r.p[0] == 0 && r.p[1] == 0 && r.via == "sink") summaries.push_back(r);
            // A window that a busy machine let run out sends the summary once more: tried again,
            // while a fault that asks more often does so on every try.
            if (summaries.size() > c.capsRequests &&
                tries.another(std::string(c.name) + ": the summary went out " + std::to_string(summaries.size()) +
                              " times"))
                continue;
            EXPECT_EQ(ok, c.ok) << c.name << " (" << ms << " ms)";
            EXPECT_EQ(summaries.size(), c.capsRequests) << c.name;
            if (std::string(c.name).find("malformed") == 0) {
                EXPECT_EQ(s.pcmMask(), pcmOffer) << c.name;
                EXPECT_GE(LogCapture::countStartingWith("sendAck RCV errpacket:"), 3u) << c.name;
                EXPECT_TRUE(LogCapture::has("sendAck RCV errpacket:12")) << c.name;  // the truncated copy
            }
            break;
        }
    }
}

TEST_F(SyncNegotiationTest, FormatLimitsWithoutAGoodAnswer)
{
    // A refused or missing format answer does not fail the negotiation: the limits become 0.
    struct Case { const char* name; const char* answers; size_t requests; };
    const Case cases[] = {
        {"refused", R"("answers":{"20":{"mode":"refuse"}})", 1},
        {"silent", R"("answers":{"20":{"mode":"silent"}})", 3},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(harness.configure(scenario(pcmOnly + R"(,"format":{"min":100,"max":200,"prof":6})", c.answers)))
            << c.name;
        TestSync s;
        openSync(s);
        s.transfer.setLimits(1, 2, 3);  // as an earlier negotiation left them
        s.transfer.result.cycleUs = 500;
        ASSERT_TRUE(s.connectSink(sink(), 0, false)) << c.name;
        EXPECT_EQ(s.transfer.min, 0) << c.name;
        EXPECT_EQ(s.transfer.max, 0) << c.name;
        EXPECT_EQ(s.transfer.prof, 0) << c.name;
        EXPECT_EQ(s.transfer.result.cycleUs, 0u) << c.name;
        EXPECT_EQ(requests(20).size(), c.requests) << c.name;
    }
}

TEST_F(SyncNegotiationTest, DataSizeDefaultsAndUnusableAnswers)
{
    struct Case {
        const char* name;
        std::string datasize;  // the output's datasize member, or an answer switch
        uint16_t size, count;
        const char* line;      // "" for none
    };
    const Case cases[] = {
        {"silent", R"("answers":{"14":{"mode":"silent"}})", 1428, 10, ""},
        {"refused", R"("answers":{"14":{"mode":"refuse"}})", 1428, 10, ""},
        {"1280/15000", R"("datasize":{"mtu":1280,"max":15000})", 1216, 11, "DATASIZE_REQ mtu=1280 max=15000"},
        {"max below mtu", R"("datasize":{"mtu":1500,"max":1000})", 1428, 0, "DATASIZE_REQ mtu=1500 max=1000"},
        {"mtu 72 leaves 0", R"("datasize":{"mtu":72,"max":15000})", 1428, 10, "DATASIZE_REQ mtu=72 max=15000"},
        {"mtu 0", R"("datasize":{"mtu":0,"max":0})", 1428, 10, "DATASIZE_REQ mtu=0 max=0"},
        {"mtu 64 would wrap", R"("datasize":{"mtu":64,"max":65535})", 1428, 10, "DATASIZE_REQ mtu=64 max=65535"},
        {"mtu 10 would wrap", R"("datasize":{"mtu":10,"max":5})", 1428, 10, "DATASIZE_REQ mtu=10 max=5"},
        {"mtu 66", R"("datasize":{"mtu":66,"max":65535})", 2, 0xFFFF, "DATASIZE_REQ mtu=66 max=65535"},
        {"largest", R"("datasize":{"mtu":65535,"max":65534})", 65462, 0, "DATASIZE_REQ mtu=65535 max=65534"},
    };
    for (const Case& c : cases) {
        const bool isSwitch = c.datasize.find("answers") != std::string::npos;
        ASSERT_TRUE(harness.configure(scenario(pcmOnly + (isSwitch ? "" : "," + c.datasize),
                                               isSwitch ? c.datasize : ""))) << c.name;
        TestSync s;
        openSync(s);
        LogCapture::clear();
        ASSERT_TRUE(s.connectSink(sink(), 0, false)) << c.name;  // the data size never fails it
        EXPECT_EQ(s.maxPacketSize, c.size) << c.name;
        EXPECT_EQ(s.maxPacketCount, c.count) << c.name;
        if (*c.line)
            EXPECT_TRUE(LogCapture::has(c.line)) << c.name;
        else
            EXPECT_EQ(LogCapture::countStartingWith("DATASIZE_REQ"), 0u) << c.name;
        // Whatever the sizes, the profiles can be computed and the search ends.
        ASSERT_TRUE(s.setFormat(FormatId(stereo | FormatId::Pcm32 | rate44k))) << c.name;
        s.configTransferAuto(1000, 0, 2000);
        EXPECT_EQ(s.profileCountValue(), 2) << c.name;
    }
}

TEST_F(SyncNegotiationTest, DataSizeProbe)
{
    ASSERT_TRUE(harness.configure(scenario(pcmOnly)));
    TestSync s;
    openSync(s);
    ASSERT_TRUE(s.connectSink(sink(), 0, false));
    uint16_t size = 1500;
    ASSERT_TRUE(s.probeDataSize(size));  // 1436 bytes 122, 123, ... and their sum back
    EXPECT_EQ(size, 1500);

    // The sum of the probe is 57618: a Sink that reports exactly that is believed.
    ASSERT_TRUE(harness.configure(scenario(pcmOnly + R"(,"datasize":{"probeSum":57618})")));
    size = 1500;
    ASSERT_TRUE(s.probeDataSize(sink(), size));
    EXPECT_EQ(size, 1500);
    ASSERT_TRUE(harness.configure(scenario(pcmOnly + R"(,"datasize":{"probeSum":57617})")));
    size = 1500;
    ASSERT_TRUE(s.probeDataSize(sink(), size));
    EXPECT_EQ(size, 0);

    size = 63;  // no room for a header: nothing is sent
    EXPECT_FALSE(s.probeDataSize(sink(), size));
    EXPECT_EQ(size, 0);
}

TEST_F(SyncNegotiationTest, BadAnswersNeverMakeAnUnofferedFormatUsable)
{
    const uint64_t all = ~0ull;
    struct Case { const char* name; std::string output; bool ok; bool offers48k; bool offersDsd = false; };
    const Case cases[] = {
        {"all bits everywhere", caps(all, all, all, all), true, true, true},
        {"zero summary", caps(0, pcmOffer, lsbOffer, msbOffer), false, false},
        {"summary without class answers", caps(FormatId::Pcm16 | 0x10000 | 0x300000, 0, 0, 0), false, false},
        {"only 44100 stereo 16-bit", caps(FormatId::Pcm16, stereo | FormatId::Pcm16 | rate44k, 0, 0), true, false},
        {"huge latency and limits",
         pcmOnly + R"(,"latency":{"current":65535,"hw":65535},"format":{"min":65535,"max":65535,"prof":65535})",
         true, true},
        // Bit-order flags without a DSD code in the summary: the DSD classes are not asked for.
        {"DSD flags without a DSD code", caps(FormatId::Pcm16 | FormatId::Pcm32 | 0x300000, pcmOffer, lsbOffer, msbOffer),
         true, true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(harness.configure(scenario(c.output))) << c.name;
        TestSync s;
        openSync(s);
        EXPECT_EQ(s.connectSink(sink(), 0, false), c.ok) << c.name;
        if (!c.ok) continue;
        EXPECT_TRUE(s.setFormat(FormatId(stereo | FormatId::Pcm16 | rate44k))) << c.name;
        EXPECT_EQ(s.setFormat(FormatId(stereo | FormatId::Pcm16 | rate48k)), c.offers48k) << c.name;
        EXPECT_FALSE(s.setFormat(FormatId(0x4 | FormatId::Pcm16 | rate44k)) && !c.offers48k) << c.name;
        EXPECT_EQ(s.setFormat(FormatId(lsbOffer)), c.offersDsd) << c.name;
        EXPECT_EQ(s.setFormat(FormatId(msbOffer)), c.offersDsd) << c.name;
        uint32_t total = 0;
        s.totalLatencyUs(total);
        EXPECT_EQ(total, (uint32_t(s.latency) + s.hwLatency) * 100u) << c.name;
        s.configTransferAuto(1000, 0, 2000);
        EXPECT_EQ(s.profileCountValue(), 2) << c.name;
    }
}

TEST_F(SyncNegotiationTest, ConnectPreparationAndStreamName)
{
    ASSERT_TRUE(harness.configure(scenario(pcmOnly + R"(,"latency":{"current":30,"hw":20},"prepared":45)")));
    TestSync s;
    openSync(s);
    ASSERT_TRUE(s.connectSink(sink(), 0, false));
    const FormatId pcm(stereo | FormatId::Pcm32 | rate48k);
    ASSERT_TRUE(s.setFormat(pcm));
    LogCapture::clear();
    ASSERT_TRUE(s.connectPrepare());
    EXPECT_TRUE(LogCapture::has("CONNECTPRE_REQ latency=4500us"));

    const std::vector<TargetRequest> prepare = requests(18);
    ASSERT_EQ(prepare.size(), 1u);
    const uint64_t expected = FormatClassId(pcm, 30).value();
    EXPECT_EQ(prepare[0].p[0], uint16_t(expected));
    EXPECT_EQ(prepare[0].p[1], 30);
    EXPECT_EQ(prepare[0].p[2], uint16_t(expected >> 32));
    EXPECT_EQ(prepare[0].p[3], uint16_t(expected >> 48));
    EXPECT_EQ(prepare[0].p[0], 0x102);  // stereo, integer PCM
    const std::vector<TargetRequest> names = requests(24);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].flags, 1);
    EXPECT_EQ(names[0].payload, "Stream A");

    // A refused preparation counts as unanswered: true, and no stream name.
    ASSERT_TRUE(harness.configure(scenario(pcmOnly, R"("answers":{"18":{"mode":"refuse"}})")));
    EXPECT_TRUE(s.connectPrepare());
    EXPECT_EQ(requests(24).size(), 0u);

    // A request that cannot be sent sets idle at once.
    s.setState(ConnectStates::connecting);
    s.closeConnection();
    LogCapture::clear();
    EXPECT_FALSE(s.connectPrepare());
    EXPECT_TRUE(LogCapture::has("wth CR send err"));
    EXPECT_EQ(s.connectState(), ConnectStates::idle);
}

TEST_F(SyncNegotiationTest, TargetLogRelay)
{
    ASSERT_TRUE(harness.configure(scenario(pcmOnly, R"("logAnswer":"answer line","logLines":[
        {"text":"hello from the target"},
        {"text":"from another port","from":"port","delayMs":60},
        {"text":"from another address","from":"addr","delayMs":70},
        {"text":"not a log line","p0":3,"delayMs":80},
        {"text":"another type","type":17,"delayMs":90},
        {"text":"cut\u0000here","delayMs":100},
        {"text":"negative length","malformed":"negative","delayMs":110},
        {"text":"bad magic","malformed":"badmagic","delayMs":120}])")));
    TAVRO::logLevel.store(6);  // the relay runs from level 6 on
    TestSync s;
    openSync(s);
    ASSERT_TRUE(s.connectSink(sink(), 0, false));
    for (int i = 0; i < 100 && LogCapture::countStartingWith("Target: cut") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));

    const std::vector<TargetRequest> logRequests = harness.requests("S", 40);
    ASSERT_EQ(logRequests.size(), 1u);
    EXPECT_EQ(logRequests[0].via, "control");
    EXPECT_EQ(logRequests[0].p[0], 1);
    EXPECT_TRUE(LogCapture::has("Target: hello from the target"));
    EXPECT_TRUE(LogCapture::has("Target: from another port"));
    EXPECT_TRUE(LogCapture::has("Target: cut"));
    EXPECT_EQ(LogCapture::countStartingWith("Target: "), 3u);  // nothing else, not the answer either

    // Closing the sockets ends the relay.
    const TimeUs t0 = TimeUs::now();
    s.closeConnection();
    EXPECT_LT(elapsedMs(t0), 1000u);
    TAVRO::logLevel.store(7);
}

TEST_F(SyncNegotiationTest, ReopenEndsTheEarlierRelay)
{
    ASSERT_TRUE(harness.configure(scenario(pcmOnly, R"("logLines":[{"text":"line","delayMs":20}])")));
    TAVRO::logLevel.store(6);
    TestSync s;
    openSync(s);
    EXPECT_TRUE(LogCapture::has("Velmora Sync Library ReleaseNo : 100 [" +
                                std::to_string(harness.scopeOf("tvt0")) + "]"));
    auto waitForLines = [](size_t n) {
        for (int i = 0; i < 3000 && LogCapture::countStartingWith("Target: line") < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    ASSERT_TRUE(s.connectSink(sink(), 0, false));
    waitForLines(1);
    ASSERT_EQ(LogCapture::countStartingWith("Target: line"), 1u);

    // The second open ends and joins the first relay before it opens the sockets again; the new
    // relay asks again and relays again.
    openSync(s);
    ASSERT_TRUE(s.connectSink(sink(), 0, false));
    waitForLines(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(LogCapture::countStartingWith("Target: line"), 2u);
    EXPECT_EQ(harness.requests("S", 40).size(), 2u);
    s.closeConnection();
    TAVRO::logLevel.store(7);
}

TEST_F(SyncNegotiationTest, NoRelayBelowLevelSix)
{
    ASSERT_TRUE(harness.configure(scenario(pcmOnly, R"("logLines":[{"text":"unheard"}])")));
    TAVRO::logLevel.store(5);
    TestSync s;
    // No 110 ms pause for the relay either: a negotiation that a busy machine stretched to
    // 100 ms is tried again, within a budget; after it, the last one counts.
    const TAVRO_TEST::TryBudget tries;
    uint32_t ms = 0;
    for (;;) {
        openSync(s);
        const TimeUs t0 = TimeUs::now();
        ASSERT_TRUE(s.connectSink(sink(), 0, false));
        ms = elapsedMs(t0);
        if (ms < 100 || !tries.another("the negotiation took " + std::to_string(ms) + " ms")) break;
    }
    EXPECT_LT(ms, 100u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    TAVRO::logLevel.store(7);
    EXPECT_EQ(harness.requests("S", 40).size(), 0u);
    EXPECT_EQ(LogCapture::countStartingWith("Target: "), 0u);
}

TEST_F(SyncNegotiationTest, AStreamOfOtherDatagramsEndsATry)
{
    // 100 datagrams that are not the answer arrive before it: after 64 of them the try counts
    // as timed out and the request goes out again; the answer is still taken. (The answer to
    // the repeated request then arrives for the exchanges that follow: the masks are not
    // checked here.)
    std::string junk;
    for (int i = 0; i < 100; ++i) junk += std::string(i ? "," : "") + "\"badmagic\"";
    ASSERT_TRUE(harness.configure(scenario(pcmOnly, R"("answers":{"4:0":{"before":[)" + junk + "]}}")));
    TestSync s;
    openSync(s);
    ASSERT_TRUE(s.connectSink(sink(), 0, false));
    size_t summaries = 0;
    for (const TargetRequest& r : requests(4))
        if (r.p[0] == 0) ++summaries;
    EXPECT_EQ(summaries, 2u);
}

TEST_F(SyncNegotiationTest, ALateAnswerIsNeverTakenForALaterQuestion)
{
    // The Sink keeps back its answer to the first try of one question, answers the try that
    // follows once the window has run out, and sends the kept answer just before its answer to
    // the next question of the same answer type (the target's "hold"). Every row must end with
    // the Sink's own masks and values.
    struct Case {
        const char* name;
        const char* answers;
        bool preRequest;
        int heldType; // the question whose first answer was kept back (no parameters, no payload)
    };
    const Case cases[] = {
        {"summary answer inside the PCM class exchange", R"("answers":{"4:0":{"hold":2}})", false, 4},
        {"pre-request answer inside the summary exchange", R"("answers":{"42":{"mode":"refuse","hold":2}})", true, 42},
        {"asking latency answer inside the requesting one", R"("answers":{"6:0":{"hold":2}})", false, 6},
        {"plain data-size answer inside the probe's exchange", R"("answers":{"14":{"hold":2}})", false, 14},
    };
    const std::string output =
        caps(FormatId::Pcm16 | FormatId::Pcm32 | 0x10000 | 0x100000 | 0x200000, pcmOffer, lsbOffer, msbOffer) +
        R"(,"latency":{"current":50,"hw":20},"datasize":{"mtu":9000,"max":65535})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(harness.configure(scenario(output, c.answers)));
        TestSync s;
        openSync(s);
        const bool negotiated = s.connectSink(sink(), 1999, c.preRequest);
        EXPECT_TRUE(negotiated);
        uint16_t size = 1500;
        if (!negotiated || !s.probeDataSize(size)) continue;

        // The fault took place: the question of the kept answer went out again.
        size_t asked = 0;
        for (const TargetRequest& r : requests(c.heldType))
            if (r.via == "sink" && (r.p[0] | r.p[1] | r.p[2] | r.p[3]) == 0 && r.payload.empty()) ++asked;
        EXPECT_GE(asked, 2u);

        EXPECT_EQ(s.pcmMask(), pcmOffer);
        EXPECT_EQ(s.dsdLsbMask(), lsbOffer);
        EXPECT_EQ(s.dsdMsbMask(), msbOffer);
        EXPECT_EQ(s.hwLatency, 20);
        EXPECT_EQ(s.latency, 19);
        EXPECT_EQ(s.maxPacketSize, 8928);
        EXPECT_EQ(s.maxPacketCount, 0xFFFF);
        EXPECT_EQ(size, 1500);
    }
}

TEST_F(SyncNegotiationTest, AQuestionAnsweredAtOnceIsAskedOnceWhateverAnEarlierOneLost)
{
    // The answer to the first try of one question is lost (its second try is answered); the
    // Sink answers every other question once, at once. A later question of the same answer
    // type, with the same answer, goes out once and takes that answer, also on the same open
    // connection after the earlier exchange has ended.
    enum Then { nothing, negotiation, aliveCheck };
    struct Case {
        const char* name;
        const char* answers;
        int current;  // the Sink's latency when asked with 0
        Then then;
        uint16_t type, p0;  // the later question
        size_t asked;       // how often that question goes out in all
    };
    const Case cases[] = {
        // The asking latency of both negotiations has the same answer.
        {"asking latency, then the next negotiation", R"("answers":{"6:0":{"lose":1}})", 50, negotiation, 6, 0, 3},
        // The Sink's latency is already the one asked for: both latency answers are the same.
        {"asking latency, then the requesting one", R"("answers":{"6:0":{"lose":1}})", 19, nothing, 6, 19, 1},
        {"summary, then a check that the Sink is alive", R"("answers":{"4:0":{"lose":1}})", 50, aliveCheck, 4, 0, 3},
    };
    const std::string output = pcmOnly + R"(,"latency":{"current":)";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A window that a busy machine let run out sends a request more, as the fault would: such a
        // count is tried again, and the fault, which adds one every time, fails the last try.
        const TAVRO_TEST::TryBudget tries;
        for (;;) {
            ASSERT_TRUE(harness.configure(
                scenario(output + std::to_string(c.current) + R"(,"hw":20})", c.answers)));
            TestSync s;
            openSync(s);
            ASSERT_TRUE(s.connectSink(sink(), 1999, false));
            if (c.then == negotiation) {
                ASSERT_TRUE(s.connectSink(sink(), 1999, false));
            } else if (c.then == aliveCheck) {
                ASSERT_TRUE(s.checkAlive());
            }

            size_t asked = 0;
            for (const TargetRequest& r : requests(c.type))
                if (r.via == "sink" && r.p[0] == c.p0) ++asked;
            if (asked != c.asked &&
                tries.another(std::string(c.name) + ": the question went out " + std::to_string(asked) + " times"))
                continue;
            EXPECT_EQ(asked, c.asked);
            EXPECT_EQ(s.pcmMask(), pcmOffer);
            EXPECT_EQ(s.hwLatency, 20);
            EXPECT_EQ(s.latency, 19);
            break;
        }
    }
}

TEST_F(SyncNegotiationTest, APreparationAnsweredAtOnceIsSentOnceAfterOneThatLostATry)
{
    // The first preparation's first answer is lost: it is sent again after its 10 s window. The
    // next preparation, answered at once with the same answer, goes out once and does not wait.
    ASSERT_TRUE(harness.configure(scenario(pcmOnly, R"("answers":{"18":{"lose":1}})")));
    TestSync s;
    openSync(s);
    ASSERT_TRUE(s.connectSink(sink(), 0, false));
    ASSERT_TRUE(s.setFormat(FormatId(stereo | FormatId::Pcm32 | rate48k)));
    ASSERT_TRUE(s.connectPrepare());
    ASSERT_EQ(requests(18).size(), 2u);

    const TimeUs t0 = TimeUs::now();
    ASSERT_TRUE(s.connectPrepare());
    const uint32_t ms = elapsedMs(t0);
    EXPECT_EQ(requests(18).size(), 3u);
    EXPECT_EQ(requests(24).size(), 2u) << "a stream name after each answered preparation";
    EXPECT_LT(ms, 10000u) << "no window of the preparation ran out";
}

// Whole streams under wine inside the test bed, against the test target daemon's Sink
// (tests/target/handlers_stream.py): the ring of blocks, the stream worker's sending and
// receiving, resends, feedback and every kind of end.
#include "tests/velmora/sync/StreamSupport.h"

#include "tavro/src/TimeUs.h"
#include "tests/tavro/src/TryBudget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>

using namespace VELMORA;
using SYNCTEST::LogCapture;
using SYNCTEST::Recorded;
using SYNCTEST::SignalProducer;
using TESTTARGET::TargetHarness;

namespace {

constexpr const char* address = "fe80::52";
constexpr uint16_t sinkPort = 50120;

constexpr uint64_t mono = 0x1, stereo = 0x2;
constexpr uint64_t rate44k = 0xAull << 32, rate48k = 0xCull << 32, dsd64 = 0x202ull << 32;
constexpr uint64_t pcmCodes = FormatId::Pcm16 | FormatId::Pcm24 | FormatId::Pcm32;
constexpr uint64_t pcmOffer = mono | stereo | pcmCodes | rate44k | rate48k;
constexpr uint64_t dsdWords = FormatId::Dsd1 | FormatId::SubTypeDsdWords | stereo | dsd64;
constexpr uint64_t lsbLittle = dsdWords | FormatId::DsdLsbFirst | FormatId::DsdLittleEndian;
constexpr uint64_t lsbBig = dsdWords | FormatId::DsdLsbFirst | FormatId::DsdBigEndian;
constexpr uint64_t msbLittle = dsdWords | FormatId::DsdMsbFirst | FormatId::DsdLittleEndian;
constexpr uint64_t msbBig = dsdWords | FormatId::DsdMsbFirst | FormatId::DsdBigEndian;

std::string num(uint64_t v) { return std::to_string(v); }

// One target "S" with one output; `stream` is the output's "stream" object, `extra` more keys
// of the output, `answers` the target's answer switches.
std::string scenario(uint64_t lsb, uint64_t msb, const std::string& stream = "{}", const std::string& answers = "{}")
{
    const uint64_t summary = pcmCodes | FormatId::Dsd1 | (lsb ? FormatId::DsdLsbFirst : 0) | (msb ? FormatId::DsdMsbFirst : 0);
    return std::string("[{\"name\":\"S\",\"address\":\"") + address + "\",\"links\":[\"tvt0\"],\"answers\":" + answers +
           ",\"outputs\":[{\"port\":" + num(sinkPort) + ",\"name\":\"Out\",\"caps\":{\"summary\":" + num(summary) +
           ",\"pcm\":" + num(pcmOffer) + ",\"lsb\":" + num(lsb) + ",\"msb\":" + num(msb) + "},\"stream\":" + stream +
           "}]}]";
}

bool waitFor(const std::function<bool()>& done, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TransferProfile fixedProfile(uint32_t cycle, uint32_t bytes, uint32_t frameBytes, uint16_t packets)
{
    return TransferProfile{cycle, bytes, bytes, int32_t((bytes / frameBytes) << 14), packets, 0};
}

// The physical core count that a test's stream worker sees in place of the machine's.
std::atomic<int32_t> testCores{4};
int32_t testCoreCount() { return testCores.load(); }

struct StreamCase {
    const char* name;
    uint64_t host;
    uint64_t lsb, msb; // the Sink's DSD masks
    TransferProfile profile;
    uint32_t frames;
    const char* conversion;
    bool hostInvert;
    bool sinkInvert;
};

// A producer whose driver-side end can run code between its read of the state and its write,
// and that tells when its stream worker has returned.
class EndSeamProducer : public SignalProducer {
public:
    ~EndSeamProducer() { close(); } // the worker's thread uses workerEnded to its end

    bool startWorker() override
    {
        workerEnded = false;
        worker = std::thread([this] {
            wth();
            workerEnded = true;
        });
        return true;
    }
    // Runs `seam` once, at the next end request.
    void betweenEndReadAndWrite(ConnectState found) override
    {
        std::function<void()> once;
        once.swap(seam);
        if (!once) return;
        seamFound = found;
        once();
    }
    std::function<void()> seam;
    ConnectState seamFound = -1;
    std::atomic<bool> workerEnded{false};
};

class SyncStreamTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { LogCapture::install(); }

    void SetUp() override
    {
        ASSERT_TRUE(harness.connect()) << "the target daemon does not answer on tvt0 and tvt1";
        LogCapture::clear();
    }
    void TearDown() override { harness.configure("[]"); }

    Endpoint6 sink() const { return harness.endpoint(address, "tvt0", sinkPort); }

    TESTTARGET::Json summary() { return harness.command("{\"cmd\":\"stream\",\"target\":\"S\""); }
    void streamSet(const std::string& keys)
    {
        ASSERT_TRUE(harness.command("{\"cmd\":\"streamset\",\"target\":\"S\",\"stream\":" + keys)["ok"].boolean);
    }
    void streamSend(const std::string& fields)
    {
        ASSERT_TRUE(harness.command("{\"cmd\":\"streamsend\",\"target\":\"S\"," + fields)["ok"].boolean);
    }

    // Opens the producer and negotiates with the Sink; the wire format and the profiles follow.
    void prepare(SignalProducer& p, uint64_t host, const TransferProfile* profiles, int count, uint32_t mode = CRITICAL,
                 bool hostInvert = false, uint32_t infoUs = 100000)
    {
        // The negotiation waits 10 ms per answer: a busy test bed (the target or the wineserver
        // held up for a moment) can miss every answer, or take a late one for the next. Here it
        // only has to succeed once (the negotiation has tests of its own), so it is made again,
        // each time from a fresh start (new sockets, no late answer waiting in them), until a
        // budget of seconds runs out.
        const TAVRO_TEST::TryBudget tries;
        for (;;) {
            p.close();
            ASSERT_TRUE(p.open(mode, infoUs, harness.scopeOf("tvt0"), "Stream"));
            const bool negotiated = p.connectSink(sink(), 0, false) && p.setFormat(FormatId(host));
            if (negotiated) break;
            ASSERT_TRUE(tries.another("the negotiation with the Sink failed"))
                << "the negotiation with the Sink failed for 60 s";
        }
        p.setProfileTable(profiles, count);
        p.setHostPhase(hostInvert);
    }

    // Sets up the ring (`count` blocks of `frames` frames) and a signal of `blocks` blocks, and
    // connects; returns once the connect request is answered (or not). With `refused`, an
    // answer that ends the connection is awaited: connectWait is false only outside connecting
    // and streaming, and the refusal may have come before the wait began.
    static void connectStream(SignalProducer& p, uint32_t frames, int32_t count, uint64_t blocks, bool refused = false)
    {
        p.setupBuffers(frames, count);
        p.setSignalBlocks(blocks);
        ASSERT_TRUE(p.connectPrepare());
        ASSERT_TRUE(p.connect());
        const bool waited = p.connectWait();
        if (refused) {
            ASSERT_TRUE(waited || p.connectState() == ConnectStates::idle);
        } else {
            ASSERT_TRUE(waited);
        }
    }

    // A stream that plays a signal longer than any test: 16-bit stereo at 44.1 kHz, one packet
    // of 176 bytes a millisecond (a ring of 1024 packets), six blocks of 512 frames.
    void startPlaying(SignalProducer& p)
    {
        const TransferProfile profile = fixedProfile(1000, 176, 4, 1);
        prepare(p, stereo | FormatId::Pcm16 | rate44k, &profile, 1);
        connectStream(p, 512, 6, 1000000);
        p.play();
    }

    // Connects, plays until `blocks` blocks of the signal have certainly been taken, and
    // disconnects.
    void play(SignalProducer& p, uint32_t frames, int32_t count, uint64_t blocks)
    {
        connectStream(p, frames, count, blocks);
        ASSERT_EQ(p.connectState(), ConnectStates::streaming);
        p.play();
        // Once the producer has filled `count` blocks more, the ring holds none of the signal.
        ASSERT_TRUE(waitFor([&] { return p.filled() >= blocks + uint64_t(count); }, 60000))
            << p.filled() << " blocks filled";
        p.disconnect();
        EXPECT_EQ(p.connectState(), ConnectStates::idle);
        EXPECT_FALSE(p.hasBufferWorker());
    }

    // The recording holds the signal of `blocks` blocks, complete and in order.
    void expectSignal(SignalProducer& p, uint64_t blocks, const std::string& conversion, bool invert,
                      uint32_t* gapsOut = nullptr)
    {
        const std::vector<Recorded> all = SYNCTEST::readRecording(harness);
        ASSERT_FALSE(all.empty());
        uint32_t gaps = 0;
        const std::vector<Recorded> ordered = SYNCTEST::inSequence(all, gaps);
        EXPECT_EQ(gaps, 0u);
        EXPECT_EQ(ordered.front().seq32, 0u);
        const std::vector<uint8_t> expected = SYNCTEST::expectedWire(p.blockSize() * blocks, conversion, invert);
        const std::vector<uint8_t> silence =
            SYNCTEST::convertAsWire(std::vector<uint8_t>(4, p.hostFormat().silenceByte()), conversion, invert);
        uint32_t underruns = 0;
        EXPECT_EQ(SYNCTEST::checkStream(ordered, expected, p.blockSize(), silence[0], underruns), "");
        if (gapsOut) *gapsOut = gaps;
    }

    TargetHarness harness;
};

} // namespace

TEST_F(SyncStreamTest, SignalArrivesBitExact)
{
    const StreamCase cases[] = {
        {"pcm16 fixed", stereo | FormatId::Pcm16 | rate44k, 0, 0, fixedProfile(1000, 176, 4, 1), 512, "copy", false, false},
        {"pcm16 two packets", stereo | FormatId::Pcm16 | rate48k, 0, 0, fixedProfile(1000, 96, 4, 2), 512, "copy", false, false},
        {"pcm24 sizeMode 1", stereo | FormatId::Pcm24 | rate48k, 0, 0, {2000, 0, 48, 0x1E000, 2, 1}, 480, "copy", false, false},
        {"pcm32 sizeMode 2", stereo | FormatId::Pcm32 | rate44k, 0, 0, {1000, 0, 368, 722534, 1, 2}, 441, "copy", false, false},
        {"pcm16 sink inverts", mono | FormatId::Pcm16 | rate44k, 0, 0, fixedProfile(1000, 88, 2, 1), 256, "copy", false, true},
        {"dsd same", lsbLittle, lsbLittle, 0, fixedProfile(1000, 704, 8, 1), 8192, "copy", false, false},
        {"dsd swap", lsbLittle, lsbBig, 0, fixedProfile(1000, 704, 8, 1), 8192, "swap", false, false},
        {"dsd bitrev", lsbLittle, 0, msbLittle, fixedProfile(1000, 704, 8, 1), 8192, "bitrev", false, false},
        {"dsd bitrev bytes", lsbLittle, 0, msbBig, fixedProfile(1000, 704, 8, 1), 8192, "bitrevbytes", false, false},
        {"dsd host inverts", msbBig, lsbBig, 0, fixedProfile(1000, 704, 8, 1), 8192, "bitrev", true, false},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(harness.configure(
            scenario(c.lsb, c.msb, c.sinkInvert ? "{\"connectFlags\":257}" : "{}")));
        SignalProducer p;
        prepare(p, c.host, &c.profile, 1, CRITICAL, c.hostInvert);
        play(p, c.frames, 6, 24);
        expectSignal(p, 24, c.conversion, c.hostInvert != c.sinkInvert);
        EXPECT_TRUE(LogCapture::has(std::string("Play Phase ") + (c.hostInvert != c.sinkInvert ? "Invert" : "Normal")));

        // The packets as the profile gives them: sizes, burst flags, and an info request.
        const std::vector<Recorded> all = SYNCTEST::readRecording(harness);
        uint32_t gaps = 0;
        const std::vector<Recorded> ordered = SYNCTEST::inSequence(all, gaps);
        bool sawInfo = false;
        for (size_t i = 0; i < ordered.size(); ++i) {
            const Recorded& r = ordered[i];
            const uint16_t burstFlags = r.flags() & 0x60;
            EXPECT_EQ(r.flags() & ~0x60, 0) << i;
            sawInfo = sawInfo || burstFlags == 0x60;
            const size_t n = r.payload().size();
            if (c.profile.fixedBytes != 0 && i >= c.profile.packetsPerCycle) {
                EXPECT_EQ(n, c.profile.fixedBytes) << i;
            }
            if (c.profile.sizeMode == 2 && i >= c.profile.packetsPerCycle) {
                EXPECT_EQ(r.datagram.size(), (c.profile.maxBytes + 23) & ~7u) << i;
            }
            if (c.profile.sizeMode == 1 && i >= c.profile.packetsPerCycle) {
                EXPECT_TRUE(n == 42 || n == 48) << i << " " << n;
            }
        }
        EXPECT_TRUE(sawInfo);
        EXPECT_EQ(LogCapture::countStartingWith("redy to play loop start"), 1u);
        LogCapture::clear();
    }
}

TEST_F(SyncStreamTest, ResendsRepairLossesAlsoAtTheEnd)
{
    ASSERT_TRUE(harness.configure(scenario(0, 0, "{\"drop\":[3,40,41,200]}")));
    SignalProducer p;
    const TransferProfile profile = fixedProfile(1000, 176, 4, 1);
    prepare(p, stereo | FormatId::Pcm16 | rate44k, &profile, 1);
    play(p, 512, 6, 30);
    expectSignal(p, 30, "copy", false);
    EXPECT_EQ(summary()["resendRequests"].asInt(), 4);
    EXPECT_EQ(LogCapture::countStartingWith("   cout resend "), 4u);

    // Losses among the last packets, reported only in the status that answers the first info
    // request after the stream's last packet: resent before the end handshake begins. The Sink
    // holds its requests and answers no info request while they wait; once the last packet has
    // been prepared, the next info request gets them. Info requests every second: the driver's
    // silence limit is eight of them, so that the Sink's silence leaves the test seconds to let
    // the requests go, however busy the machine.
    ASSERT_TRUE(harness.configure(scenario(0, 0, "{\"holdResends\":\"wait\"}")));
    SignalProducer q;
    prepare(q, stereo | FormatId::Pcm16 | rate44k, &profile, 1, CRITICAL, false, 1000000);
    connectStream(q, 512, 2, 1000000);
    q.play();
    ASSERT_TRUE(waitFor([&] { return q.filled() >= 20; }, 20000));
    LogCapture::clear();
    streamSet("{\"dropNext\":3}");
    std::thread release([&] {
        if (waitFor([] { return LogCapture::countStartingWith("buffer Final ") != 0; }, 60000))
            streamSet("{\"holdResends\":true}");
    });
    q.disconnect();
    release.join();
    const TESTTARGET::Json end = summary();
    EXPECT_EQ(end["resendRequests"].asInt(), 3);
    EXPECT_EQ(end["dsiconnect"].asInt(), 1);
    EXPECT_EQ(end["recordsAtEnd"].asInt(), end["packets"].asInt()); // nothing after the handshake
    EXPECT_EQ(LogCapture::countStartingWith("DSICONNECT_REQ ERROR"), 0u);
    // The request came after the last packet, which the log shows before it.
    const std::vector<std::string> lines = LogCapture::all();
    const auto final = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("buffer Final ", 0) == 0; });
    const auto resend = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("   cout resend ", 0) == 0; });
    ASSERT_NE(final, lines.end());
    ASSERT_NE(resend, lines.end());
    EXPECT_LT(final - lines.begin(), resend - lines.begin());
    uint32_t gaps = 1;
    const std::vector<Recorded> ordered = SYNCTEST::inSequence(SYNCTEST::readRecording(harness), gaps);
    EXPECT_EQ(gaps, 0u);
    // Every block the producer filled before the last one arrived, in order.
    uint32_t underruns = 0;
    const std::vector<uint8_t> expected = SYNCTEST::expectedWire(q.blockSize() * (q.filled() - 1), "copy", false);
    EXPECT_EQ(SYNCTEST::checkStream(ordered, expected, q.blockSize(), 0, underruns), "");
}

TEST_F(SyncStreamTest, ResendBeyondTheRingEndsTheStream)
{
    ASSERT_TRUE(harness.configure(scenario(0, 0)));
    SignalProducer p;
    startPlaying(p);
    ASSERT_TRUE(waitFor([&] { return summary()["packets"].asInt() > 20; }, 10000));
    const std::vector<Recorded> sofar = SYNCTEST::readRecording(harness);
    ASSERT_FALSE(sofar.empty());
    const uint32_t back = (sofar.back().seq32 + 65536 - 1024 - 200) & 0xFFFF;
    streamSend("\"type\":11,\"flags\":8,\"p1\":" + num(back) + ",\"p2\":7");
    EXPECT_TRUE(waitFor([&] { return p.connectState() == ConnectStates::idle; }, 5000));
    EXPECT_EQ(LogCapture::countStartingWith("   cout error " + num(back) + "   7 "), 1u);
    EXPECT_STREQ(p.streamEndCause(), "resend request out of the ring");
    p.disconnect();
    EXPECT_FALSE(p.hasBufferWorker());

    // The same object streams again.
    LogCapture::clear();
    play(p, 512, 6, 10);
    expectSignal(p, 10, "copy", false);
}

TEST_F(SyncStreamTest, EveryEndLeavesNoThreadAndTheObjectStreamsAgain)
{
    const TransferProfile profile = fixedProfile(1000, 176, 4, 1);
    const uint64_t pcm = stereo | FormatId::Pcm16 | rate44k;
    struct End {
        const char* name;
        const char* stream;  // the Sink's stream settings
        const char* answers; // the target's answer switches
        int action;          // 0 disconnect, 1 the Sink falls silent, 2 DSICONNECT_ANS mid-stream
        const char* line;    // the log line that tells the end
        int dsiconnect;      // end handshake requests the Sink saw
        const char* cause;   // the end cause the Sync keeps
    };
    const End ends[] = {
        {"handshake answered", "{}", "{}", 0, "", 1, "stopped"},
        {"handshake ignored", "{\"end\":\"ignore\"}", "{}", 0, "DSICONNECT_REQ ERROR ", 4, "stopped"},
        {"sink silent", "{}", "{}", 1, "   timeout ", 0, "Sink silent"},
        {"disconnect answer", "{}", "{}", 2, "DSICONNECT_ANS ", 0, "Sink disconnected"},
        {"connect refused", "{}", "{\"8\":{\"mode\":\"refuse\"}}", -1, "wth CR ack none", 0, "connect refused"},
        {"data port 0", "{\"answerPort\":0}", "{}", -1, "wth CR port error", 0, "connect port error"},
    };
    for (const End& e : ends) {
        SCOPED_TRACE(e.name);
        ASSERT_TRUE(harness.configure(scenario(0, 0, e.stream, e.answers)));
        SignalProducer p;
        prepare(p, pcm, &profile, 1);
        connectStream(p, 512, 6, 1000000, e.action < 0);
        const auto t0 = std::chrono::steady_clock::now();
        if (e.action < 0) {
            EXPECT_EQ(p.connectState(), ConnectStates::idle);
            p.disconnect();
        } else {
            p.play();
            ASSERT_TRUE(waitFor([&] { return p.filled() >= 8; }, 10000));
            if (e.action == 0) {
                p.disconnect();
            } else {
                if (e.action == 1) streamSet("{\"status\":\"silent\"}");
                if (e.action == 2) streamSend("\"type\":13");
                EXPECT_TRUE(waitFor([&] { return p.connectState() == ConnectStates::idle; }, 5000));
                p.disconnect();
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (e.dsiconnect == 4) {
            EXPECT_GT(seconds, 1.4); // four waits of 500 ms
        }
        if (e.action == 1) {
            EXPECT_GT(seconds, 0.9); // the silence limit: 8 x 100 ms, at least 1 s
        }
        if (*e.line) {
            EXPECT_EQ(LogCapture::countStartingWith(e.line), 1u);
        }
        EXPECT_EQ(LogCapture::countStartingWith("DSICONNECT_REQ ERROR "), e.dsiconnect == 4 ? 1u : 0u);
        EXPECT_EQ(summary()["dsiconnect"].asInt(), e.dsiconnect);
        EXPECT_STREQ(p.streamEndCause(), e.cause);
        EXPECT_TRUE(waitFor([&] { return LogCapture::countStartingWith("wth end") == 1; }, 5000));
        EXPECT_FALSE(p.hasBufferWorker());

        // A second stream on the same object, with a Sink that behaves.
        ASSERT_TRUE(harness.configure(scenario(0, 0)));
        LogCapture::clear();
        play(p, 512, 6, 10);
        expectSignal(p, 10, "copy", false);
        LogCapture::clear();
    }
}

TEST_F(SyncStreamTest, TheWorkersOwnEndBetweenTheDriversReadAndWriteIsNotLost)
{
    // The Sink ends the stream (an unasked DSICONNECT_ANS) just after the driver's end request
    // has read "streaming" and before it writes "disconnecting". However the two meet, the
    // connection ends idle: a state left at disconnecting with no worker would hold the
    // producer, which waits while the connection lasts, and with it stop, disconnect and the
    // next start.
    ASSERT_TRUE(harness.configure(scenario(0, 0)));
    EndSeamProducer p;
    startPlaying(p);
    ASSERT_EQ(p.connectState(), ConnectStates::streaming);
    ASSERT_TRUE(waitFor([&] { return p.filled() >= 8; }, 10000));
    bool workerEndedInSeam = false;
    p.seam = [&] {
        streamSend("\"type\":13,\"flags\":1");
        // A worker whose end waits for the state lock cannot return meanwhile.
        workerEndedInSeam = waitFor([&] { return p.workerEnded.load(); }, 500);
    };
    const auto t0 = std::chrono::steady_clock::now();
    p.endStream(); // the driver's end request; the stream worker is joined, the producer not
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(p.seamFound, ConnectStates::streaming);
    EXPECT_TRUE(p.workerEnded);
    EXPECT_STREQ(p.streamEndCause(), "Sink disconnected");
    EXPECT_EQ(LogCapture::countStartingWith("DSICONNECT_ANS "), 1u);
    // Checked before anything that would wait for the producer: on a lost end the producer
    // would never return (the destructor's close ends it).
    ASSERT_EQ(p.connectState(), ConnectStates::idle)
        << "the worker " << (workerEndedInSeam ? "ended" : "did not end") << " inside the driver's end request";
    EXPECT_FALSE(p.isConnected());
    EXPECT_TRUE(waitFor([&] { return LogCapture::has("done BufferWorker"); }, 2000));
    p.disconnect();
    EXPECT_FALSE(p.hasBufferWorker());
    EXPECT_FALSE(p.hasWorker());

    // The same object streams again.
    LogCapture::clear();
    play(p, 512, 6, 10);
    expectSignal(p, 10, "copy", false);
}

TEST_F(SyncStreamTest, CloseDuringTheConnectRequestReturnsPromptly)
{
    ASSERT_TRUE(harness.configure(scenario(0, 0, "{}", "{\"8\":{\"mode\":\"silent\"}}")));
    SignalProducer p;
    const TransferProfile profile = fixedProfile(1000, 176, 4, 1);
    prepare(p, stereo | FormatId::Pcm16 | rate44k, &profile, 1);
    p.setupBuffers(512, 6);
    ASSERT_TRUE(p.connectPrepare());
    ASSERT_TRUE(p.connect());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(p.connectState(), ConnectStates::connecting);
    const auto t0 = std::chrono::steady_clock::now();
    p.close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_FALSE(p.hasWorker());
    EXPECT_FALSE(p.hasBufferWorker());
    EXPECT_EQ(LogCapture::countStartingWith("wth CR ack none"), 0u);

    // The log relay, waiting on its socket, ends as promptly.
    TAVRO::logLevel.store(7);
    SignalProducer q;
    ASSERT_TRUE(q.open(CRITICAL, 100000, harness.scopeOf("tvt0"), "Relay"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto t1 = std::chrono::steady_clock::now();
    q.close();
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(500));
}

TEST_F(SyncStreamTest, FeedbackMovesTheCycleOrTheFramesAndSwitchesTheProfileOnce)
{
    // Fixed-size packets: the cycle follows the Sink's clock. Kind 1, 0x2010: v = 32.
    ASSERT_TRUE(harness.configure(scenario(0, 0, "{\"feedback\":[{\"p0\":8208},{\"p0\":8208}]}")));
    SignalProducer p;
    const TransferProfile fixed = fixedProfile(1000, 176, 4, 1);
    prepare(p, stereo | FormatId::Pcm16 | rate44k, &fixed, 1);
    play(p, 512, 6, 30);
    EXPECT_TRUE(LogCapture::has("info rcv 1  0.0020  0.0020 -0.0002 cy=1001"));
    EXPECT_TRUE(LogCapture::has("info rcv 1  0.0020  0.0020 -0.0003 cy=1001"));

    // Fractional packets: the frames per packet. Kind 3, 1001 against 1000: v = 16; kind 2.
    ASSERT_TRUE(harness.configure(
        scenario(0, 0, "{\"feedback\":[{\"p1\":1001,\"p2\":1000},{\"p0\":32784},{\"p0\":0,\"p1\":5,\"p2\":0}]}")));
    LogCapture::clear();
    SignalProducer f;
    const TransferProfile fractional{1000, 0, 368, 722534, 1, 1};
    prepare(f, stereo | FormatId::Pcm32 | rate44k, &fractional, 1);
    play(f, 441, 6, 80);
    EXPECT_EQ(LogCapture::countStartingWith("info rcv 3  0.0010  0.0010 -0.0001 fs=44."), 1u);
    EXPECT_EQ(LogCapture::countStartingWith("info rcv 2  0.0010  0.0010 -0.0001 fs=44."), 1u);
    // The change of the average (16 to 0) is the derivative part: the correction turns positive.
    EXPECT_GE(LogCapture::countStartingWith("info rcv 0  0.0000  0.0000  0.0001 fs=44."), 1u);

    // A cycle far too short for this test bed: the worker is late pass after pass, and the
    // next feedback moves the stream to the last profile, once.
    ASSERT_TRUE(harness.configure(scenario(0, 0)));
    LogCapture::clear();
    SignalProducer late;
    const TransferProfile table[2] = {fixedProfile(20, 8, 4, 1), fixed};
    prepare(late, stereo | FormatId::Pcm16 | rate44k, table, 2);
    // With 2 cores or fewer the stream would start on the last profile at once.
    testCores = 4;
    late.setCoreCounter(testCoreCount);
    play(late, 512, 6, 20);
    EXPECT_EQ(LogCapture::countStartingWith("over time change profile 0 to 1"), 1u);
    EXPECT_GT(LogCapture::countStartingWith("over time "), 20u);
}

TEST_F(SyncStreamTest, SequenceNumbersWrapWithoutLoss)
{
    // Packets of two frames, four a cycle: past 65536 packets within a few seconds of wire time.
    ASSERT_TRUE(harness.configure(scenario(0, 0)));
    SignalProducer p;
    const TransferProfile small = fixedProfile(1000, 8, 4, 4);
    prepare(p, stereo | FormatId::Pcm16 | rate44k, &small, 1);
    play(p, 512, 6, 300); // 300 blocks of 2048 bytes: 76800 packets
    uint32_t gaps = 1;
    const std::vector<Recorded> ordered = SYNCTEST::inSequence(SYNCTEST::readRecording(harness), gaps);
    ASSERT_FALSE(ordered.empty());
    EXPECT_GT(ordered.back().seq32, 65536u);
    EXPECT_EQ(gaps, 0u);
    const std::vector<uint8_t> expected = SYNCTEST::expectedWire(p.blockSize() * 300, "copy", false);
    uint32_t underruns = 0;
    EXPECT_EQ(SYNCTEST::checkStream(ordered, expected, p.blockSize(), 0, underruns), "");
}

TEST_F(SyncStreamTest, AnyDatagramFromAnyoneLeavesTheStreamWhole)
{
    ASSERT_TRUE(harness.configure(scenario(0, 0)));
    SignalProducer p;
    startPlaying(p);
    ASSERT_TRUE(waitFor([&] { return summary()["packets"].asInt() > 50; }, 10000));

    uint32_t rng = 12345;
    auto next = [&] { return rng = rng * 1103515245u + 12345u, (rng >> 8) & 0xFFFF; };
    auto hex = [](const std::vector<uint8_t>& d) {
        static const char digits[] = "0123456789abcdef";
        std::string s;
        for (uint8_t b : d) s += {digits[b >> 4], digits[b & 15]};
        return s;
    };
    const std::vector<Recorded> sofar = SYNCTEST::readRecording(harness);
    ASSERT_FALSE(sofar.empty());
    const uint32_t last = sofar.back().seq32;
    for (int i = 0; i < 150; ++i) {
        std::vector<uint8_t> d(next() % 120);
        for (uint8_t& b : d) b = uint8_t(next());
        const int shape = i % 5;
        if (shape >= 2 && d.size() >= 16) {
            // A header that passes the validity test, of the status type or any other.
            const uint16_t length = uint16_t(d.size() & ~size_t(7));
            d[0] = 100, d[1] = 0, d[2] = uint8_t(length), d[3] = uint8_t(length >> 8);
            if (shape != 4) d[4] = 11, d[5] = 0;
        }
        std::string from = i % 3 == 0 ? "port" : i % 3 == 1 ? "addr" : "data";
        if (from == "data" && d.size() >= 16 && d[0] == 100 && d[4] == 11) {
            // From the Sink itself: resends within the ring, and no change of polarity, so
            // that the recording can be compared bit for bit.
            if (d[6] & 0x08) {
                const uint32_t p1 = (last - next() % 40) & 0xFFFF;
                d[10] = uint8_t(p1), d[11] = uint8_t(p1 >> 8);
            }
            d[6] |= 0x80;
        }
        if (from == "data" && d.size() >= 16 && d[0] == 100 && d[4] == 13) d[4] = 14; // no end
        streamSend("\"from\":\"" + from + "\",\"hex\":\"" + hex(d) + "\"");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(p.connectState(), ConnectStates::streaming);
    p.disconnect();
    EXPECT_EQ(summary()["dsiconnect"].asInt(), 1);
    EXPECT_EQ(LogCapture::countStartingWith("DSICONNECT_REQ ERROR "), 0u);
    EXPECT_EQ(LogCapture::countStartingWith("   cout error"), 0u);
    // The Sink's own datagrams were taken: resends were asked for and made.
    EXPECT_GT(LogCapture::countStartingWith("   cout resend "), 3u);
    expectSignal(p, p.filled() - 1, "copy", false);
}

TEST_F(SyncStreamTest, FewCoresStartAShortFirstCycleOnTheLastProfile)
{
    struct Case {
        int32_t cores;
        SyncMode mode;
        uint32_t firstCycle; // profile 0's cycle; the last profile has 1 ms
        bool lastProfile;    // the stream starts on the last profile
        bool keepsSpin;      // NOSLEEP4CORE stays set
    };
    const Case cases[] = {
        {2, CRITICAL | NOSLEEP4CORE, 500, true, false},
        {1, CRITICAL, 999, true, false},
        {0, CRITICAL | NOSLEEP4CORE, 500, true, false}, // a count that cannot be read
        {3, CRITICAL | NOSLEEP4CORE, 500, false, true},
        {2, CRITICAL | NOSLEEP4CORE, 1000, false, false},
        {2, CRITICAL | NOSLEEP4CORE | NOSLEEPFORCE, 500, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cores) + " cores, mode " + num(c.mode) + ", first cycle " + num(c.firstCycle));
        ASSERT_TRUE(harness.configure(scenario(0, 0)));
        LogCapture::clear();
        SignalProducer p;
        // The packet size tells the profiles apart: 88 bytes on profile 0, 176 on the last.
        const TransferProfile table[2] = {fixedProfile(c.firstCycle, 88, 4, 1), fixedProfile(1000, 176, 4, 1)};
        prepare(p, stereo | FormatId::Pcm16 | rate44k, table, 2, c.mode);
        testCores = c.cores;
        p.setCoreCounter(testCoreCount);
        play(p, 512, 6, 12);
        expectSignal(p, 12, "copy", false);

        uint32_t gaps = 0;
        const std::vector<Recorded> ordered = SYNCTEST::inSequence(SYNCTEST::readRecording(harness), gaps);
        ASSERT_FALSE(ordered.empty());
        EXPECT_EQ(ordered.front().seq32, 0u);
        EXPECT_EQ(ordered.front().payload().size(), c.lastProfile ? 176u : 88u);
        EXPECT_EQ(LogCapture::countStartingWith("low cpu change profile "), c.lastProfile ? 1u : 0u);
        EXPECT_EQ(LogCapture::has("low cpu change profile 1"), c.lastProfile);
        const std::string start = std::string("wth start CRITICAL ") + (c.keepsSpin ? "NOSLEEP4CORE " : "") +
                                  ((c.mode & NOSLEEPFORCE) ? "NOSLEEPFORCE " : "") + "CPU:" + std::to_string(c.cores) + " ";
        EXPECT_EQ(LogCapture::countStartingWith(start), 1u) << start;
    }
    testCores = 4;
}

TEST_F(SyncStreamTest, EveryPacingModeCarriesTheSignal)
{
    const SyncMode modes[] = {
        CRITICAL | NOSLEEPFORCE,               // spin
        CRITICAL | NOSHORTSLEEP,               // socket wait, spin at the end
        CRITICAL | SLEEP0ONCE,                 // one yield, then the socket wait
        SLEEP0ALWAYS,                          // a yield every pass, highest priority
        CRITICAL | SOCKETNOBLOCK | OCCUPIED,   // a non-blocking socket, pinned to one processor
    };
    const TransferProfile profile = fixedProfile(1000, 88, 4, 2);
    for (SyncMode mode : modes) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(harness.configure(scenario(0, 0)));
        LogCapture::clear();
        SignalProducer p;
        prepare(p, stereo | FormatId::Pcm16 | rate44k, &profile, 1, mode);
        play(p, 512, 6, 12);
        expectSignal(p, 12, "copy", false);
        EXPECT_EQ(LogCapture::countStartingWith(std::string("wth start ") + ((mode & CRITICAL) ? "CRITICAL " : "")), 1u);
        EXPECT_EQ(LogCapture::countStartingWith("wth end"), 1u);
    }
    // Disconnected before play: the first packet of the end is the last, silence all through.
    ASSERT_TRUE(harness.configure(scenario(0, 0)));
    LogCapture::clear();
    SignalProducer q;
    prepare(q, stereo | FormatId::Pcm16 | rate44k, &profile, 1);
    connectStream(q, 512, 6, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    q.disconnect();
    EXPECT_EQ(LogCapture::countStartingWith("buffer disconnect "), 1u);
    EXPECT_EQ(LogCapture::countStartingWith("buffer Final "), 0u);
    EXPECT_EQ(summary()["dsiconnect"].asInt(), 1);
    EXPECT_EQ(q.filled(), 0u);
    uint32_t gaps = 1;
    for (const Recorded& r : SYNCTEST::inSequence(SYNCTEST::readRecording(harness), gaps))
        for (uint8_t b : r.payload()) ASSERT_EQ(b, 0);
    EXPECT_EQ(gaps, 0u);
}

TEST_F(SyncStreamTest, ResendStormAtTheEndIsBounded)
{
    // A Sink that answers every packet it receives, resends included, with a request for its
    // last four packets: the resends alone would fill every burst, and after the last packet the
    // end would wait for them for ever. The end must come within the time of the ring's drain,
    // the resend phase after the last packet (2 x Info, 200 ms here) and the handshake: timed
    // from the last packet, since how long the drain takes is the machine's business.
    const TransferProfile profile = fixedProfile(1000, 176, 4, 1);
    const uint64_t pcm = stereo | FormatId::Pcm16 | rate44k;
    const struct {
        const char* stream;
        int dsiconnect;
        double seconds; // the bound after the last packet
    } cases[] = {
        {"{}", 1, 2.0},
        {"{\"end\":\"ignore\"}", 4, 4.0}, // four handshake tries of 500 ms more
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stream);
        ASSERT_TRUE(harness.configure(scenario(0, 0, c.stream)));
        LogCapture::clear();
        SignalProducer p;
        prepare(p, pcm, &profile, 1);
        connectStream(p, 512, 6, 1000000);
        p.play();
        ASSERT_TRUE(waitFor([&] { return p.filled() >= 8; }, 10000));
        streamSet("{\"resendStorm\":4}");
        ASSERT_TRUE(waitFor([&] { return summary()["stormRequests"].asInt() > 50; }, 5000));
        uint32_t highBefore = 0; // the newest packet before the end began
        for (const Recorded& r : SYNCTEST::readRecording(harness)) highBefore = std::max(highBefore, r.seq32);
        p.disconnect();
        const auto ended = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point last;
        ASSERT_TRUE(LogCapture::timeOf("buffer Final ", last)); // the last packet was made
        EXPECT_LT(std::chrono::duration<double>(ended - last).count(), c.seconds);
        EXPECT_EQ(p.connectState(), ConnectStates::idle);
        EXPECT_FALSE(p.hasBufferWorker());
        EXPECT_STREQ(p.streamEndCause(), "stopped");
        EXPECT_EQ(LogCapture::countStartingWith("buffer Final "), 1u); // the last packet was made
        const TESTTARGET::Json end = summary();
        if (c.dsiconnect == 4) {
            EXPECT_EQ(end["dsiconnect"].asInt(), 4);
            EXPECT_EQ(LogCapture::countStartingWith("DSICONNECT_REQ ERROR "), 1u);
        } else {
            // The answered handshake ends it; a machine that kept the driver from reading the
            // answer for the 500 ms of a try may have it asked again (one request is checked
            // where no storm fills the socket).
            EXPECT_GE(end["dsiconnect"].asInt(), 1);
            EXPECT_EQ(LogCapture::countStartingWith("DSICONNECT_REQ ERROR "), 0u);
        }
        EXPECT_EQ(end["recordsAtEnd"].asInt(), end["packets"].asInt()); // nothing after the handshake
        // While the stream ends, each packet goes out at most nine times: once new, eight times
        // again. Mid-stream every resend is made, so this holds for the packets sent after the
        // end began: those after the newest one before it (with a margin for the few sent
        // between that look and the disconnect).
        std::map<uint32_t, int> arrivals;
        for (const Recorded& r : SYNCTEST::readRecording(harness)) ++arrivals[r.seq32];
        int most = 0, endPackets = 0;
        for (const auto& a : arrivals) {
            if (a.first <= highBefore + 16) continue;
            most = std::max(most, a.second);
            ++endPackets;
        }
        EXPECT_GT(endPackets, 20); // the ring drained
        EXPECT_GT(most, 1);
        EXPECT_LE(most, 9);

        // The same object streams again.
        ASSERT_TRUE(harness.configure(scenario(0, 0)));
        LogCapture::clear();
        play(p, 512, 6, 10);
        expectSignal(p, 10, "copy", false);
    }
}

TEST_F(SyncStreamTest, DisconnectWhileConnectingReturnsAndALateAnswerStartsNothing)
{
    const TransferProfile profile = fixedProfile(1000, 176, 4, 1);
    const uint64_t pcm = stereo | FormatId::Pcm16 | rate44k;
    ASSERT_TRUE(harness.configure(scenario(0, 0, "{}", "{\"8\":{\"delayMs\":1500}}")));
    SignalProducer p;
    prepare(p, pcm, &profile, 1);
    p.setupBuffers(512, 6);
    p.setSignalBlocks(10);
    ASSERT_TRUE(p.connectPrepare());
    ASSERT_TRUE(p.connect());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(p.connectState(), ConnectStates::connecting);
    const auto t0 = std::chrono::steady_clock::now();
    p.disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_EQ(p.connectState(), ConnectStates::idle);
    EXPECT_FALSE(p.hasWorker());
    EXPECT_FALSE(p.hasBufferWorker());
    EXPECT_STREQ(p.streamEndCause(), "stopped");

    // The answer arrives and waits in the socket; nothing streams.
    std::this_thread::sleep_for(std::chrono::milliseconds(1700));
    EXPECT_EQ(summary()["connects"].asInt(), 1);
    EXPECT_EQ(summary()["packets"].asInt(), 0);
    EXPECT_EQ(LogCapture::countStartingWith("redy to play loop start"), 0u);
    EXPECT_EQ(LogCapture::countStartingWith("wth CR ack none"), 0u);

    // The next connection (without the connect preparation, which would read the old answer
    // away) is not taken in by it: it streams to the data port that its own answer names.
    ASSERT_TRUE(harness.configure(scenario(0, 0)));
    LogCapture::clear();
    p.setupBuffers(512, 6);
    p.setSignalBlocks(10);
    ASSERT_TRUE(p.connect());
    ASSERT_TRUE(p.connectWait());
    ASSERT_EQ(p.connectState(), ConnectStates::streaming);
    p.play();
    ASSERT_TRUE(waitFor([&] { return p.filled() >= 16; }, 20000));
    p.disconnect();
    EXPECT_STREQ(p.streamEndCause(), "stopped");
    expectSignal(p, 10, "copy", false);

    // A refusal that comes late ends the connection with its own cause.
    ASSERT_TRUE(harness.configure(scenario(0, 0, "{}", "{\"8\":{\"mode\":\"refuse\",\"delayMs\":800}}")));
    LogCapture::clear();
    p.setupBuffers(512, 6);
    ASSERT_TRUE(p.connect());
    ASSERT_TRUE(p.connectWait());
    EXPECT_EQ(p.connectState(), ConnectStates::idle);
    EXPECT_STREQ(p.streamEndCause(), "connect refused");
    EXPECT_EQ(LogCapture::countStartingWith("wth CR ack none"), 1u);
    p.disconnect();
    EXPECT_FALSE(p.hasBufferWorker());
}

TEST_F(SyncStreamTest, ResendRequestBeforeTheFirstPacketSendsOnlyWhatWasSent)
{
    // 10 ms cycles, one packet each: 128 slots. A request reaching 60 packets back when only a
    // few have been sent names slots that were never prepared.
    ASSERT_TRUE(harness.configure(scenario(0, 0)));
    SignalProducer p;
    const TransferProfile slow = fixedProfile(10000, 882, 2, 1);
    prepare(p, mono | FormatId::Pcm16 | rate44k, &slow, 1);
    connectStream(p, 441, 6, 0);
    ASSERT_TRUE(waitFor([&] { return summary()["packets"].asInt() >= 5; }, 5000));
    const std::vector<Recorded> sofar = SYNCTEST::readRecording(harness);
    ASSERT_FALSE(sofar.empty());
    const uint32_t first = (sofar.back().seq32 + 1 + 65536 - 60) & 0xFFFF;
    streamSend("\"type\":11,\"flags\":8,\"p1\":" + num(first) + ",\"p2\":1");
    ASSERT_TRUE(waitFor([&] { return LogCapture::countStartingWith("   cout resend " + num(first)) == 1; }, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    p.disconnect();
    EXPECT_EQ(summary()["strays"].asInt(), 0); // no empty slot went out
    EXPECT_EQ(p.connectState(), ConnectStates::idle);
    // The resend covered the stream from its first packet: packet 0 arrived twice.
    int zeros = 0;
    for (const Recorded& r : SYNCTEST::readRecording(harness)) zeros += r.seq32 == 0 ? 1 : 0;
    EXPECT_EQ(zeros, 2);
    // The log names the packets served: fewer than the 60 asked for.
    const std::vector<std::string> lines = LogCapture::all();
    const auto line = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.rfind("   cout resend ", 0) == 0; });
    ASSERT_NE(line, lines.end());
    const uint32_t served = uint32_t(std::stoul(line->substr(line->rfind(' ') + 1)));
    EXPECT_LT(served, 60u);
    EXPECT_GE(served, 5u);
}

TEST_F(SyncStreamTest, TheWireMarksBurstsAsksForInfoInTimeAndTurnsPolarityOnce)
{
    // Four packets a cycle whose payloads divide a block, so that each packet holds plain or
    // inverted signal, or silence, whole. Mid-stream the Sink asks for 20 packets again (resend
    // bursts, and the lag they add gives larger bursts), and later reports that it inverts
    // polarity in every status from then on.
    ASSERT_TRUE(harness.configure(scenario(0, 0)));
    SignalProducer p;
    const uint32_t k = 4, cycle = 1000, info = 100000;
    const TransferProfile profile = fixedProfile(cycle, 128, 4, uint16_t(k));
    prepare(p, stereo | FormatId::Pcm16 | rate44k, &profile, 1);
    const uint64_t blocks = 300; // 1.2 s of wire time
    connectStream(p, 512, 6, blocks);
    p.play();
    ASSERT_TRUE(waitFor([&] { return summary()["packets"].asInt() > 400; }, 10000));
    const std::vector<Recorded> sofar = SYNCTEST::readRecording(harness);
    ASSERT_FALSE(sofar.empty());
    streamSend("\"type\":11,\"flags\":8,\"p1\":" + num((sofar.back().seq32 - 20) & 0xFFFF) + ",\"p2\":0");
    ASSERT_TRUE(waitFor([&] { return summary()["packets"].asInt() > 2400; }, 10000));
    streamSet("{\"connectFlags\":257}");
    ASSERT_TRUE(waitFor([&] { return p.filled() >= blocks + 6; }, 60000));
    p.disconnect();
    ASSERT_STREQ(p.streamEndCause(), "stopped");
    const std::vector<Recorded> all = SYNCTEST::readRecording(harness);
    ASSERT_FALSE(all.empty());

    // Bursts, in arrival order: 0x40 on the last packet of each and only there, so the packets
    // between two marks are one burst: one cycle's packets, or the larger burst of a stream
    // that catches up. Resent packets come first in their burst.
    const uint32_t big = std::min<uint32_t>(p.maxPacketCount, 2 * k);
    uint32_t run = 0, high = 0, resendBursts = 0, bigBursts = 0;
    bool resentInBurst = false, newInBurst = false;
    for (size_t i = 0; i < all.size(); ++i) {
        const Recorded& r = all[i];
        const bool resent = i != 0 && r.seq32 <= high;
        if (resent) {
            EXPECT_FALSE(newInBurst) << "a resend after new packets, arrival " << i;
        }
        (resent ? resentInBurst : newInBurst) = true;
        high = std::max(high, r.seq32);
        ++run;
        EXPECT_EQ(r.flags() & ~0x60, 0) << i;
        if ((r.flags() & 0x60) == 0) continue;
        EXPECT_EQ(r.flags() & 0x40, 0x40) << i;
        EXPECT_TRUE(run == k || run == big) << "a burst of " << run << " packets ends at arrival " << i;
        resendBursts += resentInBurst ? 1 : 0;
        bigBursts += run == big && big != k ? 1 : 0;
        run = 0;
        resentInBurst = newInBurst = false;
    }
    EXPECT_EQ(run, 0u); // the last packet closes its burst
    EXPECT_GE(resendBursts, 3u);
    EXPECT_GE(bigBursts, 1u);

    // Info requests: never before an Info period has passed since the last one, and as many as
    // the stream's length holds. The worker logs the time at which it asked, by its own clock:
    // how late a busy machine let it send the burst, or how many packets fitted in the period,
    // does not enter.
    std::vector<const Recorded*> infos;
    for (const Recorded& r : all)
        if ((r.flags() & 0x60) == 0x60) infos.push_back(&r);
    ASSERT_GE(infos.size(), 8u);
    std::vector<uint32_t> askedUs;
    const std::string asked = "Request Info ";
    for (const std::string& l : LogCapture::all())
        if (l.compare(0, asked.size(), asked) == 0) askedUs.push_back(uint32_t(std::stoul(l.substr(asked.size()))));
    EXPECT_EQ(askedUs.size(), infos.size()) << "the wire's info requests are not the ones the worker logged";
    for (size_t i = 1; i < askedUs.size(); ++i) EXPECT_GE(askedUs[i] - askedUs[i - 1], info) << i;
    const double periods = double(all.back().timeNs - all.front().timeNs) / (info * 1000.0);
    EXPECT_LE(double(infos.size()), periods + 1) << periods;
    EXPECT_GE(double(infos.size()), 0.9 * periods - 1) << periods;

    // Polarity: the signal arrives whole, plain up to one packet and inverted from there on; the
    // statuses that repeat the Sink's polarity change nothing.
    uint32_t gaps = 1;
    const std::vector<Recorded> ordered = SYNCTEST::inSequence(all, gaps);
    EXPECT_EQ(gaps, 0u);
    const std::vector<uint8_t> plain = SYNCTEST::expectedWire(p.blockSize() * blocks, "copy", false);
    const std::vector<uint8_t> inverted = SYNCTEST::convertAsWire(plain, "copy", true);
    size_t done = 0;
    int turns = 0;
    for (const Recorded& r : ordered) {
        const std::vector<uint8_t> payload = r.payload();
        if (std::all_of(payload.begin(), payload.end(), [](uint8_t b) { return b == 0x00; }) ||
            std::all_of(payload.begin(), payload.end(), [](uint8_t b) { return b == 0xFF; }))
            continue; // the silence before, between and after the signal
        ASSERT_LE(done + payload.size(), plain.size()) << r.seq32;
        auto matches = [&](const std::vector<uint8_t>& v) {
            return std::equal(payload.begin(), payload.end(), v.begin() + long(done));
        };
        if (!matches(turns ? inverted : plain)) {
            ASSERT_TRUE(turns == 0 && matches(inverted)) << "packet " << r.seq32 << " at signal byte " << done;
            ++turns;
        }
        done += payload.size();
    }
    EXPECT_EQ(done, plain.size());
    EXPECT_EQ(turns, 1);
    const std::vector<std::string> lines = LogCapture::all();
    const auto turn = std::find(lines.begin(), lines.end(), "Play Phase Invert");
    ASSERT_NE(turn, lines.end());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Play Phase Invert"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Play Phase Normal"), 1); // at the connect
    EXPECT_GE(std::count_if(turn, lines.end(), [](const std::string& l) { return l.rfind("info rcv ", 0) == 0; }), 2);
}

TEST_F(SyncStreamTest, ResendsMidStreamAlwaysReachTheOldestGap)
{
    // A Sink that asks again and again from the same packet (its oldest gap, as far as it
    // knows) while the stream runs gets it every time, more often than the resend limit: a
    // limit on it would leave a lasting hole.
    ASSERT_TRUE(harness.configure(scenario(0, 0)));
    SignalProducer p;
    const TransferProfile profile = fixedProfile(1000, 176, 4, 1);
    prepare(p, stereo | FormatId::Pcm16 | rate44k, &profile, 1);
    const uint64_t blocks = 100;
    connectStream(p, 512, 6, blocks);
    p.play();
    ASSERT_TRUE(waitFor([&] { return summary()["packets"].asInt() > 30; }, 10000));
    const std::vector<Recorded> sofar = SYNCTEST::readRecording(harness);
    ASSERT_FALSE(sofar.empty());
    const uint32_t x = sofar.back().seq32;
    auto arrivals = [&] {
        int n = 0;
        for (const Recorded& r : SYNCTEST::readRecording(harness)) n += r.seq32 == x ? 1 : 0;
        return n;
    };
    const int requests = 12;
    for (int i = 0; i < requests; ++i) {
        streamSend("\"type\":11,\"flags\":8,\"p1\":" + num(x) + ",\"p2\":" + num(i));
        ASSERT_TRUE(waitFor([&] { return arrivals() >= i + 2; }, 3000)) << "request " << i;
    }
    ASSERT_TRUE(waitFor([&] { return p.filled() >= blocks + 6; }, 60000));
    p.disconnect();
    EXPECT_EQ(arrivals(), 1 + requests);
    expectSignal(p, blocks, "copy", false);
}

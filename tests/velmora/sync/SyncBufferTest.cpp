// The ring of blocks between the producer thread and the stream worker, driven from the test
// thread as the consumer (no network).
#include "tests/tavro/src/TryBudget.h"
#include "tests/tavro/src/WaitFor.h"
#include "tests/velmora/sync/SyncTestSupport.h"
#include "velmora/sync/SyncBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace VELMORA;
using SYNCTEST::LogCapture;
using TAVRO_TEST::waitFor;

namespace {

constexpr uint64_t stereo = 0x2, rate44k = 0xAull << 32, dsd64 = 0x202ull << 32;
constexpr uint64_t dsdWords = FormatId::Dsd1 | FormatId::SubTypeDsdWords | stereo | dsd64;

// A ring whose producer numbers its blocks: byte 0 of block k is k + 1 (0 stays silence).
class NumberedRing : public SyncBuffer {
public:
    ~NumberedRing() { close(); }
    void setHost(uint64_t f) { hostFormat() = FormatId(f); }
    void setState(ConnectState s) { state = s; }
    void fillBuffer(std::vector<uint8_t>& block, bool first) override
    {
        std::lock_guard<std::mutex> lock(m);
        block[0] = uint8_t(++count);
        firsts.push_back(first);
    }
    bool hasProducer() const { return bufferWorker.joinable(); }
    // A filled block waits for the consumer: the producer has committed it.
    bool hasBlock() const { return readPos.load() != writePos.load(); }
    void setStopping() { stopping = true; }
    void setDisconnecting() { disconnecting = true; }
    bool isFinished() const { return finished; }
    std::mutex m;
    int count = 0;
    std::vector<bool> firsts;
};

class SyncBufferTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { LogCapture::install(); }
    void SetUp() override { LogCapture::clear(); }
};

} // namespace

TEST_F(SyncBufferTest, RingStartsFullOfSilence)
{
    struct Case {
        uint64_t format;
        uint32_t frames;
        int32_t count;
        uint64_t bytes;
        uint8_t fill;
        size_t blocks;
    };
    const Case cases[] = {
        {stereo | FormatId::Pcm16 | rate44k, 512, 6, 2048, 0x00, 6},
        {dsdWords | FormatId::DsdLsbFirst, 512, 6, 128, 0x69, 6},
        {dsdWords | FormatId::DsdMsbFirst, 512, 6, 128, 0x96, 6},
        {stereo | FormatId::Pcm24 | rate44k, 100, 2, 600, 0x00, 2},
        {stereo | FormatId::Pcm16 | rate44k, 512, 1, 2048, 0x00, 2}, // a ring needs two blocks
    };
    for (const Case& c : cases) {
        NumberedRing r;
        r.setHost(c.format);
        r.setupBuffers(c.frames, c.count);
        EXPECT_EQ(r.blockSize(), c.bytes);
        ASSERT_EQ(r.blockCount(), c.blocks);
        r.setState(ConnectStates::streaming);
        // count - 1 blocks of silence are readable at once, without a word in the log.
        for (size_t i = 0; i + 1 < c.blocks; ++i) {
            TAVRO::ByteSpan s;
            ASSERT_TRUE(r.getNewStream(s));
            ASSERT_EQ(s.size(), c.bytes);
            for (size_t k = 0; k < s.size(); ++k) ASSERT_EQ(s.data()[k], c.fill);
        }
        EXPECT_EQ(LogCapture::countStartingWith("SyncBuffer not enough"), 0u);
        // Then the ring is empty: silence at once, logged, for as long as nothing comes.
        TAVRO::ByteSpan s;
        ASSERT_TRUE(r.getNewStream(s));
        EXPECT_EQ(s.size(), c.bytes);
        EXPECT_EQ(s.data()[0], c.fill);
        EXPECT_EQ(LogCapture::countStartingWith("SyncBuffer not enough mute data return"), 1u);
        LogCapture::clear();
        r.setState(ConnectStates::idle);
    }
}

TEST_F(SyncBufferTest, EmptyRingWhilePausedOrEnding)
{
    NumberedRing r;
    r.setHost(stereo | FormatId::Pcm16 | rate44k);
    r.setupBuffers(16, 2);
    r.setState(ConnectStates::streaming);
    TAVRO::ByteSpan s;
    ASSERT_TRUE(r.getNewStream(s)); // the one readable block

    r.setStopping();
    ASSERT_TRUE(r.getNewStream(s));
    EXPECT_TRUE(r.isFinished());
    EXPECT_EQ(s.size(), 64u);
    ASSERT_TRUE(r.getNewStream(s));
    EXPECT_EQ(LogCapture::countStartingWith("SyncBuffer not enough"), 0u);

    // The ring's end comes just before the connection leaves streaming: until it has, an empty
    // ring gives silence; then nothing.
    r.setDisconnecting();
    ASSERT_TRUE(r.getNewStream(s));
    EXPECT_EQ(s.size(), 64u);
    r.setState(ConnectStates::disconnecting);
    EXPECT_FALSE(r.getNewStream(s));
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(s.data(), nullptr);
    r.setState(ConnectStates::idle);
}

TEST_F(SyncBufferTest, ProducerFollowsTheConsumerBlockByBlock)
{
    NumberedRing r;
    r.setHost(stereo | FormatId::Pcm16 | rate44k);
    r.setupBuffers(16, 2);
    r.setState(ConnectStates::streaming);
    ASSERT_TRUE(r.startBufferWorker());
    EXPECT_FALSE(r.startBufferWorker()); // one producer per ring
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(r.count, 0); // full: nothing filled before the first take

    // Two blocks: the consumer takes one, the producer fills exactly one, strictly in turn. The
    // wait is for the block's commit, not for fillBuffer's count, which comes before it: a take in
    // between finds the ring empty and gets silence.
    TAVRO::ByteSpan s;
    uint8_t expect = 0;
    for (int i = 0; i < 50; ++i) {
        if (i % 3 == 0) r.notifyStreamUsed();
        ASSERT_TRUE(r.getNewStream(s));
        EXPECT_EQ(s.data()[0], expect) << i;
        ASSERT_TRUE(waitFor([&] { return r.hasBlock(); })) << i;
        {
            // The ring is full again: the producer waits for the next take.
            std::lock_guard<std::mutex> l(r.m);
            ASSERT_EQ(r.count, i + 1) << i;
        }
        expect = uint8_t(i + 1);
    }
    {
        // first marks the first block filled after a report of use since the ring was last
        // full; with two blocks the ring is full after every fill, so each report marks one.
        std::lock_guard<std::mutex> l(r.m);
        ASSERT_EQ(r.firsts.size(), 50u);
        for (size_t i = 0; i < r.firsts.size(); ++i) EXPECT_EQ(r.firsts[i], i % 3 == 0) << i;
    }

    // The connection ends by itself (idle): the producer ends within one wait and is joined.
    r.setState(ConnectStates::idle);
    r.disconnect();
    EXPECT_FALSE(r.hasProducer());
    EXPECT_EQ(LogCapture::countStartingWith("finish BufferWorker"), 1u);
    EXPECT_EQ(LogCapture::countStartingWith("done BufferWorker"), 1u);
}

TEST_F(SyncBufferTest, DisconnectWhileConnectingEndsTheConnectionAtOnce)
{
    NumberedRing r;
    r.setHost(stereo | FormatId::Pcm16 | rate44k);
    r.setupBuffers(16, 4);
    r.setState(ConnectStates::connecting);
    ASSERT_TRUE(r.startBufferWorker());
    const auto t0 = std::chrono::steady_clock::now();
    r.disconnect(); // a connect answer that comes later must find the connection idle
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
    EXPECT_EQ(r.connectState(), ConnectStates::idle);
    EXPECT_STREQ(r.streamEndCause(), "stopped");
    EXPECT_FALSE(r.hasProducer());
    EXPECT_FALSE(LogCapture::has("discone"));
}

// The producer knows its own thread from its first step, also before the thread that started it
// has stored the thread object (a starter that lost the processor right after the start): its
// clock calls the host while the connection is being made, and fillBuffer runs on the producer.
TEST_F(SyncBufferTest, TheProducerKnowsItsThreadBeforeItsStarterHasStoredIt)
{
    class LateStoredRing : public NumberedRing {
    public:
        bool startBufferWorker() override
        {
            std::thread started([this] { producerMain(); });
            // The thread object is stored only once the producer's clock has filled a block (or
            // the wait has given up).
            filledBeforeStored = waitFor([this] { return fills.load() > 0; }, 20000);
            bufferWorker = std::move(started);
            return true;
        }
        void fillBuffer(std::vector<uint8_t>& block, bool first) override
        {
            NumberedRing::fillBuffer(block, first);
            onProducer = onProducerThread();
            ++fills;
        }
        std::atomic<int> fills{0};
        std::atomic<bool> onProducer{false};
        bool filledBeforeStored = false;
    };
    LateStoredRing r;
    r.setHost(stereo | FormatId::Pcm16 | rate44k);
    r.setClock(true);
    r.setupBuffers(128, 2);
    r.setState(ConnectStates::connecting);
    ASSERT_TRUE(r.startBufferWorker());
    EXPECT_TRUE(r.filledBeforeStored) << "the producer's clock did not run before its thread object was stored";
    EXPECT_TRUE(r.onProducer.load());
    EXPECT_FALSE(r.onProducerThread());
    r.setState(ConnectStates::idle);
    r.disconnect();
    EXPECT_FALSE(r.hasProducer());
}

// With a clock, the producer outlives a stream that ends by itself: it keeps filling at the pace
// of the blocks (128 frames at 8000 Hz: 16 ms) until disconnect, and reports the end once. A
// stream ended through endStream keeps the clock without that report; a disconnect from inside
// fillBuffer returns at once and the producer ends after it.
TEST_F(SyncBufferTest, ClockOutlivesTheStreamUntilDisconnect)
{
    constexpr uint64_t rate8k = 0x1ull << 32;
    class ClockRing : public NumberedRing {
    public:
        void streamEnded() override { ++ends; }
        void fillBuffer(std::vector<uint8_t>& block, bool first) override
        {
            NumberedRing::fillBuffer(block, first);
            if (disconnectAt != 0 && count == disconnectAt) {
                const auto t0 = std::chrono::steady_clock::now();
                disconnect();
                insideMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            }
        }
        std::atomic<int> ends{0};
        int disconnectAt = 0;
        double insideMs = -1;
    };
    enum class End { byItself, endStream };
    for (const End end : {End::byItself, End::endStream}) {
        SCOPED_TRACE(end == End::byItself ? "by itself" : "endStream");
        LogCapture::clear();
        ClockRing r;
        r.setHost(stereo | FormatId::Pcm16 | rate8k);
        ASSERT_EQ(FormatId(stereo | FormatId::Pcm16 | rate8k).sampleRate(), 8000u);
        r.setClock(true);
        r.setupBuffers(128, 4);
        r.setState(ConnectStates::streaming);
        ASSERT_TRUE(r.startBufferWorker());
        if (end == End::byItself) {
            r.setState(ConnectStates::idle);
        } else {
            r.endStream();
        }
        ASSERT_TRUE(waitFor([&] { return LogCapture::has("finish BufferWorker"); }));
        // The clock goes on: 20 more blocks of 16 ms are awaited, however long a loaded machine
        // takes for them, and none may come early (one that was due before the count was read
        // may come within). They must also come at no less than half that pace, within 640 ms:
        // a clock ten times too slow takes 3 s for them. A window that a busy machine stretched
        // past that is measured again on the running clock, within a budget; after it, the last
        // window counts.
        const TAVRO_TEST::TryBudget tries(std::chrono::seconds(20));
        double ms = 0;
        for (;;) {
            int before;
            {
                std::lock_guard<std::mutex> l(r.m);
                before = r.count;
            }
            const auto t0 = std::chrono::steady_clock::now();
            int after = before;
            const bool came = waitFor([&] {
                std::lock_guard<std::mutex> l(r.m);
                after = r.count;
                return after - before >= 20;
            });
            EXPECT_TRUE(came) << "the clock stopped after " << after - before << " blocks";
            ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            EXPECT_LE(after - before, int(ms / 16.0) + 2);
            if (!came || ms <= 640.0 ||
                !tries.another("20 blocks of the clock took " + std::to_string(int(ms)) + " ms"))
                break;
        }
        EXPECT_LE(ms, 640.0) << "the clock runs at less than half its pace";
        EXPECT_EQ(r.ends.load(), end == End::byItself ? 1 : 0);
        EXPECT_TRUE(r.hasProducer());
        r.setState(ConnectStates::idle); // the stream worker has ended
        r.disconnect();
        EXPECT_FALSE(r.hasProducer());
        EXPECT_EQ(LogCapture::countStartingWith("done BufferWorker"), 1u);
    }

    // The host's stop from inside its own callback: no join of the calling thread.
    LogCapture::clear();
    ClockRing r;
    r.setHost(stereo | FormatId::Pcm16 | rate8k);
    r.setClock(true);
    r.setupBuffers(128, 2);
    r.setState(ConnectStates::streaming);
    r.disconnectAt = 3;
    ASSERT_TRUE(r.startBufferWorker());
    for (int i = 0; i < 3; ++i) {
        TAVRO::ByteSpan block;
        ASSERT_TRUE(r.getNewStream(block));
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> l(r.m);
            return r.count >= i + 1;
        }));
    }
    ASSERT_TRUE(waitFor([&] { return r.insideMs >= 0; }));
    EXPECT_LT(r.insideMs, 50.0);
    r.setState(ConnectStates::idle); // the stream worker's end after the disconnect
    ASSERT_TRUE(waitFor([&] { return LogCapture::has("done BufferWorker"); }));
    EXPECT_EQ(r.ends.load(), 0);
    {
        std::lock_guard<std::mutex> l(r.m);
        EXPECT_EQ(r.count, 3) << "the clock ran after the host's stop";
    }
    r.close();
    EXPECT_FALSE(r.hasProducer());
}

// The Sync operations that need no peer: the choice of the wire format and its converter, the
// profile table, the packet limits and the connection state machine up to the stream worker.
#include "tests/velmora/sync/SyncTestSupport.h"

#include <gtest/gtest.h>

#include <thread>

using namespace VELMORA;
using SYNCTEST::LogCapture;
using SYNCTEST::TestSync;

namespace {

constexpr uint64_t stereo = 0x2;
constexpr uint64_t rate44k = 0xAull << 32;
constexpr uint64_t rate48k = 0xCull << 32;
constexpr uint64_t dsd64 = 0x202ull << 32;
constexpr uint64_t lsbFirst = 0x100000, msbFirst = 0x200000, little = 0x400000, big = 0x800000;
constexpr uint64_t dsdCode = 0x10000, subType2 = 0x2000000;

class SyncFormatTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { LogCapture::install(); }
    void SetUp() override { LogCapture::clear(); }
    TestSync sync;
};

} // namespace

TEST_F(SyncFormatTest, IsSupportedNeedsEveryBitInTheMaskOfItsClass)
{
    const uint64_t pcm16 = stereo | FormatId::Pcm16 | rate44k;
    const uint64_t lsbLittle = stereo | dsdCode | lsbFirst | little | subType2 | dsd64;
    const uint64_t msbBig = stereo | dsdCode | msbFirst | big | subType2 | dsd64;
    sync.setMasks(pcm16 | FormatId::Pcm24, lsbLittle, 0);
    struct Case { uint64_t f; bool supported; };
    const Case cases[] = {
        {pcm16, true},
        {stereo | FormatId::Pcm24 | rate44k, true},
        {stereo | FormatId::Pcm16 | rate48k, false},      // rate not offered
        {0x4 | FormatId::Pcm16 | rate44k, false},         // channel code not offered
        {lsbLittle, true},
        {msbBig, false},                                  // MSB mask empty
        {stereo | dsdCode | little | subType2 | dsd64, true},  // no bit-order flag: either mask
        {stereo | rate44k, false},                        // no sample-format code
        {0, false},
    };
    for (const Case& c : cases) EXPECT_EQ(sync.isSupported(FormatId(c.f)), c.supported) << std::hex << c.f;
}

TEST_F(SyncFormatTest, PcmIsCarriedUnchangedOrRefused)
{
    const FormatId pcm(stereo | FormatId::Pcm32 | rate44k);
    sync.setMasks(pcm.value(), 0, 0);
    ASSERT_TRUE(sync.setFormat(pcm));
    EXPECT_EQ(sync.currentConverter(), convertCopy);
    EXPECT_EQ(sync.wireFormat(), pcm);
    EXPECT_EQ(sync.hostFormat(), pcm);

    LogCapture::clear();
    EXPECT_FALSE(sync.setFormat(FormatId(stereo | FormatId::Pcm32 | rate48k)));  // rate missing
    EXPECT_EQ(sync.wireFormat(), pcm);
    EXPECT_EQ(sync.hostFormat(), pcm);
    EXPECT_TRUE(LogCapture::all().empty());
}

TEST_F(SyncFormatTest, TwelveDsdConversions)
{
    enum Kind { Swap, Bitrev32, BitrevBytes };
    struct Case {
        bool hostLsb, hostLittle;
        Kind kind;
        uint64_t targetBits;  // bits 8-31 of the wire format
        SampleConverter kernel;
        const char* line;
    };
    const Case cases[] = {
        {false, false, Bitrev32, 0x2910000, convertBitrev32, "DSD COVERT MSB Big -> LSB Big"},
        {false, false, BitrevBytes, 0x2510000, convertBitrevBytes, "DSD COVERT MSB Big -> LSB littele"},
        {false, true, Bitrev32, 0x2510000, convertBitrev32, "DSD COVERT MSB littele -> LSB littele"},
        {false, true, BitrevBytes, 0x2910000, convertBitrevBytes, "DSD COVERT MSB littele -> LSB Big"},
        {false, true, Swap, 0x2A10000, convertSwap32, "DSD COVERT MSB littele -> MSB Big"},
        {false, false, Swap, 0x2610000, convertSwap32, "DSD COVERT MSB Big -> MSB littele"},
        {true, false, Swap, 0x2510000, convertSwap32, "DSD COVERT LSB Big -> LSB littele"},
        {true, true, Swap, 0x2910000, convertSwap32, "DSD COVERT LSB littele -> LSB Big"},
        {true, false, Bitrev32, 0x2A10000, convertBitrev32, "DSD COVERT LSB Big -> MSB Big"},
        {true, false, BitrevBytes, 0x2610000, convertBitrevBytes, "DSD COVERT LSB Big -> MSB littele"},
        {true, true, Bitrev32, 0x2610000, convertBitrev32, "DSD COVERT LSB littele -> MSB littele"},
        {true, true, BitrevBytes, 0x2A10000, convertBitrevBytes, "DSD COVERT LSB littele -> MSB Big"},
    };
    for (const Case& c : cases) {
        const uint64_t host = stereo | dsd64 | dsdCode | subType2 | (c.hostLsb ? lsbFirst : msbFirst) |
                              (c.hostLittle ? little : big);
        const uint64_t target = stereo | dsd64 | c.targetBits;
        // The Sink offers exactly the target in its mask; the other mask offers the code only,
        // without the sub-type, so that the host format itself is not supported.
        const bool targetLsb = (c.targetBits & lsbFirst) != 0;
        TestSync s;
        if (targetLsb)
            s.setMasks(0, target, dsdCode);
        else
            s.setMasks(0, dsdCode, target);
        LogCapture::clear();
        ASSERT_TRUE(s.setFormat(FormatId(host))) << c.line;
        EXPECT_EQ(s.wireFormat().value(), target) << c.line;
        EXPECT_EQ(s.hostFormat().value(), host) << c.line;
        EXPECT_EQ(s.currentConverter(), c.kernel) << c.line;
        EXPECT_TRUE(LogCapture::has(c.line)) << c.line;
        EXPECT_EQ(LogCapture::countStartingWith("DSD COVERT"), 1u) << c.line;
    }
}

TEST_F(SyncFormatTest, DsdConversionRules)
{
    const uint64_t msbLittle = stereo | dsd64 | dsdCode | msbFirst | little | subType2;
    // The example of a Sink with the sub-type only in its LSB mask, which also offers big words.
    sync.setMasks(0, stereo | dsd64 | dsdCode | lsbFirst | big | subType2, dsdCode | msbFirst);
    ASSERT_TRUE(sync.setFormat(FormatId(msbLittle)));
    EXPECT_EQ(sync.currentConverter(), convertBitrevBytes);
    EXPECT_EQ(sync.wireFormat().value(), stereo | dsd64 | 0x2910000);

    // The same Sink without the rate: the choice is logged, then refused, and nothing changes.
    TestSync noRate;
    noRate.setMasks(0, stereo | dsdCode | lsbFirst | big | subType2, dsdCode);
    noRate.setFormat(FormatId(stereo | FormatId::Pcm16));  // unsupported: stays as constructed
    LogCapture::clear();
    EXPECT_FALSE(noRate.setFormat(FormatId(msbLittle)));
    EXPECT_TRUE(LogCapture::has("DSD COVERT MSB littele -> LSB Big"));
    EXPECT_EQ(noRate.wireFormat().value(), 0u);
    EXPECT_EQ(noRate.currentConverter(), convertCopy);

    // The host's own bit order in the other byte order comes first: when the Sink holds the
    // sub-type there, that target is taken and tested alone, even if the other bit order would
    // have been offered in full.
    TestSync swapFirst;
    swapFirst.setMasks(0, stereo | dsd64 | dsdCode | lsbFirst | big | subType2, dsdCode | msbFirst | little | subType2);
    LogCapture::clear();
    EXPECT_FALSE(swapFirst.setFormat(FormatId(stereo | dsd64 | dsdCode | msbFirst | big | subType2)));
    EXPECT_TRUE(LogCapture::has("DSD COVERT MSB Big -> MSB littele"));
    EXPECT_EQ(LogCapture::countStartingWith("DSD COVERT"), 1u);
    EXPECT_EQ(swapFirst.wireFormat().value(), 0u);

    // Code 0x20000 converts to a target with code 0x10000.
    TestSync eight;
    eight.setMasks(0, stereo | dsd64 | dsdCode | lsbFirst | little | subType2, dsdCode);
    ASSERT_TRUE(eight.setFormat(FormatId(stereo | dsd64 | 0x20000 | msbFirst | little | subType2)));
    EXPECT_EQ(eight.wireFormat().value(), stereo | dsd64 | 0x2510000);

    struct Refusal { const char* name; uint64_t host, lsb, msb; };
    const Refusal refusals[] = {
        {"no 1-bit code in either mask", msbLittle, 0x2000000 | lsbFirst | big, 0},
        {"not in 32-bit words", stereo | dsd64 | dsdCode | msbFirst | little, dsdCode | 0x2000000 | lsbFirst | big, 0},
        {"no sub-type in either mask", msbLittle, dsdCode | lsbFirst | big | stereo | dsd64, dsdCode},
        {"PCM host", stereo | FormatId::Pcm16 | rate44k, ~0ull, ~0ull},
    };
    for (const Refusal& r : refusals) {
        TestSync s;
        s.setMasks(0, r.lsb, r.msb);
        LogCapture::clear();
        EXPECT_FALSE(s.setFormat(FormatId(r.host))) << r.name;
        EXPECT_EQ(LogCapture::countStartingWith("DSD COVERT"), 0u) << r.name;
    }
}

TEST_F(SyncFormatTest, DataSizeAnswers)
{
    struct Case { uint16_t mtu, max, size, count; };
    const Case cases[] = {
        {9000, 0xFFFF, 8928, 0xFFFF},
        {1280, 15000, 1216, 11},
        {1500, 15000, 1428, 10},  // bits 0 and 3 cleared: 1436 becomes 1428
        {1500, 1000, 1428, 0},
    };
    for (const Case& c : cases) {
        sync.updateDataSize(c.mtu, c.max);
        EXPECT_EQ(sync.maxPacketSize, c.size) << c.mtu;
        EXPECT_EQ(sync.maxPacketCount, c.count) << c.mtu;
    }
}

TEST_F(SyncFormatTest, ProfileTable)
{
    const FormatId pcm(stereo | FormatId::Pcm32 | rate44k);
    sync.setMasks(pcm.value(), 0, 0);
    ASSERT_TRUE(sync.setFormat(pcm));
    sync.updateDataSize(1500, 15000);

    // No window from the Sink: both searches fall back and still leave two profiles.
    sync.configTransferAuto(1000, 0, 2000);
    EXPECT_EQ(sync.profileCountValue(), 2);
    EXPECT_EQ(sync.profile(0).cycleUs, 1030u);
    EXPECT_EQ(sync.profile(1).cycleUs, 2060u);
    EXPECT_TRUE(LogCapture::has("configTransferAuto  limit1000 maxPacketSize1428 maxPacketCount10"));
    EXPECT_TRUE(sync.transfer.autoCount);
    uint32_t cycle = 0;
    sync.profileCycle(cycle);
    EXPECT_EQ(cycle, 1030u);

    // A single-profile operation that fails leaves both entries and the count alone.
    const TransferProfile first = sync.profile(0), second = sync.profile(1);
    sync.updateDataSize(1500, 1000);  // no packets per cycle
    EXPECT_FALSE(sync.configTransferFix(1000, 0, false));
    EXPECT_FALSE(sync.configTransferVarAuto(1000));
    EXPECT_EQ(sync.profileCountValue(), 2);
    EXPECT_EQ(sync.profile(0), first);
    EXPECT_EQ(sync.profile(1), second);

    sync.updateDataSize(1500, 15000);
    ASSERT_TRUE(sync.configTransferVar(1000, 0));
    EXPECT_EQ(sync.profileCountValue(), 1);
    EXPECT_EQ(sync.profile(0).fixedBytes, 360u);
    EXPECT_EQ(sync.profileBytesPerCycle(), 360);
    ASSERT_TRUE(sync.configTransferFixAuto(10000, true));
    EXPECT_EQ(sync.profile(0).packetsPerCycle, 3);
    EXPECT_EQ(sync.profile(0).sizeMode, 2u);

    // The driver's own computation on a prepared copy, stored with setProfile.
    TransferConfig t = sync.transferConfig();
    EXPECT_EQ(t.limitCycle, 400u);
    EXPECT_EQ(t.PackDataSize, 1428);
    EXPECT_EQ(t.config, pcm);
    ASSERT_TRUE(t.computeFromPacketSize(368));
    sync.configTransferAuto(1000, 0, 2000);
    sync.setProfile(t.result);
    EXPECT_EQ(sync.profileCountValue(), 1);
    EXPECT_EQ(sync.profile(0).cycleUs, 1044u);
}

TEST_F(SyncFormatTest, ConnectUpToTheWorker)
{
    // Without a valid wire format nothing starts.
    EXPECT_FALSE(sync.connect());
    EXPECT_TRUE(LogCapture::has("sinkConfig invalid"));
    EXPECT_EQ(sync.connectState(), ConnectStates::idle);
    EXPECT_FALSE(sync.isConnected());

    const FormatId pcm(stereo | FormatId::Pcm16 | rate44k);
    sync.setMasks(pcm.value(), 0, 0);
    ASSERT_TRUE(sync.setFormat(pcm));
    sync.maxPacketSize = 1428;
    sync.play();
    sync.fakeWorker = true;

    // Profiles the worker cannot carry are refused before anything starts: no cycle, no
    // packets, a fixed packet above the Sink's limit, fractional packets that carry nothing
    // (no frames, no largest payload, or a limit below one frame). A table of two is checked
    // in both entries.
    struct Case {
        TransferProfile p;
        int count;
    };
    const TransferProfile good{1000, 176, 176, 44 << 14, 1, 0};
    const Case refused[] = {
        {{0, 176, 176, 44 << 14, 1, 0}, 1},
        {{1000, 176, 176, 44 << 14, 0, 0}, 1},
        {{1000, 1432, 1432, 358 << 14, 1, 0}, 1},
        {{1000, 0, 0, 0x2000, 2, 1}, 1},
        {{1000, 0, 368, 0, 1, 1}, 1},
        {{0, 176, 176, 44 << 14, 1, 0}, 2},
    };
    sync.maxPacketSize = 1428;
    for (const Case& c : refused) {
        sync.setProfile(c.count == 2 ? good : c.p);
        if (c.count == 2) sync.setSecondProfile(c.p);
        LogCapture::clear();
        EXPECT_FALSE(sync.connect()) << c.p.cycleUs << " " << c.p.fixedBytes << " " << c.p.maxBytes;
        EXPECT_TRUE(LogCapture::has(c.count == 2 ? "transfer profile invalid 1" : "transfer profile invalid 0"));
        EXPECT_EQ(sync.starts, 0);
        EXPECT_EQ(sync.connectState(), ConnectStates::idle);
    }

    // A Sink limit below one frame would cut every fractional packet to nothing.
    sync.maxPacketSize = 3;
    sync.setProfile({1000, 0, 368, 722534, 1, 1});
    EXPECT_FALSE(sync.connect());
    sync.maxPacketSize = 1428;

    sync.setProfile(good);
    ASSERT_TRUE(sync.connect());
    EXPECT_EQ(sync.starts, 1);
    EXPECT_EQ(sync.stateAtStart, ConnectStates::connecting);
    EXPECT_FALSE(sync.playingAtStart);
    EXPECT_TRUE(sync.isConnected());
}

TEST_F(SyncFormatTest, ConnectWaitAndDisconnectByState)
{
    for (ConnectState s : {ConnectStates::idle, ConnectStates::disconnecting}) {
        sync.setState(s);
        LogCapture::clear();
        EXPECT_FALSE(sync.connectWait());
        EXPECT_TRUE(LogCapture::all().empty());
    }
    sync.setState(ConnectStates::streaming);
    EXPECT_TRUE(sync.connectWait());
    EXPECT_TRUE(LogCapture::has("connectWait notimeout"));
    EXPECT_TRUE(LogCapture::has("connectWait 2"));

    // Connecting: a change made under the mutex and followed by a wake-up ends the wait.
    sync.setState(ConnectStates::connecting);
    LogCapture::clear();
    std::thread worker([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sync.answerConnect(ConnectStates::streaming);
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(sync.connectWait());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    worker.join();
    EXPECT_TRUE(LogCapture::has("connectWait notimeout"));
    EXPECT_TRUE(LogCapture::has("connectWait 2"));

    // Idle stays idle; connecting ends at once (the worker gives up its connect request).
    for (ConnectState s : {ConnectStates::idle, ConnectStates::connecting}) {
        sync.setState(s);
        LogCapture::clear();
        sync.disconnect();
        EXPECT_EQ(sync.connectState(), ConnectStates::idle);
        EXPECT_FALSE(LogCapture::has("discone"));
    }
    EXPECT_STREQ(sync.streamEndCause(), "stopped");
    sync.setState(ConnectStates::streaming);
    sync.disconnect();
    EXPECT_EQ(sync.connectState(), ConnectStates::disconnecting);
    EXPECT_TRUE(LogCapture::has("discone"));

    sync.play();
    EXPECT_TRUE(sync.isPlaying());
    EXPECT_TRUE(LogCapture::has("play 3"));
    sync.stop();
    EXPECT_FALSE(sync.isPlaying());
    EXPECT_TRUE(LogCapture::has("stop 3"));
}

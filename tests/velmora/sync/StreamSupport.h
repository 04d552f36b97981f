#pragma once
// Streams against the test target: a producer that writes a known, position-dependent signal
// into the ring of blocks, the target's recording of a stream read back, and the checks that
// the signal arrived complete and bit-exact after the wire conversion.
#include "tests/target/TargetHarness.h"
#include "tests/velmora/sync/SyncTestSupport.h"
#include "velmora/sync/SyncBuffer.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace SYNCTEST {

// Byte i of the producer's signal; never a silence byte, so the start of the signal on the wire
// is found by its first byte.
uint8_t signalByte(uint64_t i);

// A SyncBuffer whose fillBuffer writes `signalBlocks` blocks of the signal and then silence.
class SignalProducer : public VELMORA::SyncBuffer {
public:
    using Sync::maxPacketCount;
    using Sync::maxPacketSize;
    using Sync::transfer;
    using SyncBuffer::setupBuffers;

    ~SignalProducer() { close(); }

    void fillBuffer(std::vector<uint8_t>& block, bool first) override;
    // A new signal for the next stream: `n` blocks, from its first byte.
    void setSignalBlocks(uint64_t n)
    {
        signalBlocks = n;
        position = 0;
        filledBlocks = 0;
        firstCount = 0;
    }
    uint64_t filled() const { return filledBlocks.load(); }
    uint64_t firstMarks() const { return firstCount.load(); }
    void setProfileTable(const VELMORA::TransferProfile* p, int count)
    {
        for (int i = 0; i < count; ++i) profiles[i] = p[i];
        profileCount = count;
    }
    bool hasBufferWorker() const { return bufferWorker.joinable(); }
    bool hasWorker() const { return worker.joinable(); }
    VELMORA::SampleConverter currentConverter() const { return converter; }

private:
    uint64_t signalBlocks = 0;
    std::atomic<uint64_t> filledBlocks{0};
    std::atomic<uint64_t> firstCount{0};
    uint64_t position = 0;
};

// One recorded AUDIO_DATA.
struct Recorded {
    uint32_t seq32 = 0;
    int64_t timeNs = 0;
    std::vector<uint8_t> datagram;
    uint16_t flags() const;
    uint16_t length() const;
    // The payload that the length field gives.
    std::vector<uint8_t> payload() const;
};

// The target's recording of output 1 of target "S", written to a file and read back.
std::vector<Recorded> readRecording(TESTTARGET::TargetHarness& harness);

// The recording in sequence order, the first arrival of each sequence number; `gaps` counts the
// sequence numbers missing between the first and the last.
std::vector<Recorded> inSequence(const std::vector<Recorded>& all, uint32_t& gaps);

// The expected wire bytes of `bytes` bytes of the signal through a conversion: "copy", "swap"
// (the 4 bytes of each word reversed), "bitrev" (all 32 bits of each word), "bitrevbytes" (the
// bits of each byte); `invert` complements every bit.
std::vector<uint8_t> expectedWire(uint64_t bytes, const std::string& conversion, bool invert);
std::vector<uint8_t> convertAsWire(std::vector<uint8_t> bytes, const std::string& conversion, bool invert);

// Compares the audio of a stream in sequence order with the expected bytes: the expected bytes
// must follow the silence before it, block by block; whole blocks of `silence` (the wire form of
// the host's silence) in between, where the ring ran empty, are counted in `underruns`.
// Returns "" or what differs.
std::string checkStream(const std::vector<Recorded>& ordered, const std::vector<uint8_t>& expected,
                        uint64_t blockBytes, uint8_t silence, uint32_t& underruns);
// The same for audio bytes already taken out of the packets; `signalEnd` (when given) is where
// the expected bytes end on the wire.
std::string checkWire(const std::vector<uint8_t>& wire, const std::vector<uint8_t>& expected, uint64_t blockBytes,
                      uint8_t silence, uint32_t& underruns, size_t* signalEnd = nullptr);
// The audio of a stream in sequence order: the payloads one after another.
std::vector<uint8_t> wireBytes(const std::vector<Recorded>& ordered);

} // namespace SYNCTEST

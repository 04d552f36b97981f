#pragma once
// What the stream worker makes of the Sink's status packets: the clock feedback value of each
// kind, the averaged and clamped correction that follows the Sink's clock, and the size of the
// worker's packet ring. Pure arithmetic, shared by the worker and its tests.

#include "velmora/sync/TransferProfile.h"

#include <cstdint>
#include <vector>

namespace VELMORA {

// What one datagram from the Sink's data endpoint asks of the stream worker.
struct StreamDatagram {
    enum Kind { Ignored, Resend, Feedback, Disconnected } kind = Ignored;
    uint16_t flags = 0, p0 = 0, p1 = 0, p2 = 0;
};
// Invalid datagrams and other types are Ignored; SINK_STATUS is a Resend request with flag
// 0x08, else Feedback; DSICONNECT_ANS is Disconnected.
StreamDatagram readStreamDatagram(const std::vector<uint8_t>& d);
// Packets a resend request asks for: from `first` up to the last one sent (nextSeq - 1).
inline uint16_t resendCount(uint16_t nextSeq, uint16_t first) { return static_cast<uint16_t>(nextSeq - first); }

// One clock feedback value of a SINK_STATUS without the resend flag: its kind (0 to 3) and the
// deviation from 1.0 in Q14.
struct FeedbackValue {
    int kind = 0;
    int16_t value = 0;
};
FeedbackValue feedbackValue(uint16_t p0, uint16_t p1, uint16_t p2);

// The correction of the cycle (fixed-size profiles) or of the frames per packet (fractional
// profiles): an integral and a derivative part of the average of the last `depth` values,
// against their sign, kept within [correctionMin, correctionMax].
class ClockFeedback {
public:
    static constexpr int historySize = 8;
    static constexpr int16_t correctionMin = -1638; // -0.1
    static constexpr int16_t correctionMax = 491;   // about +0.03

    // depth: 1 to 8 values averaged.
    explicit ClockFeedback(int depth = 1);
    // Takes one value; returns the new correction.
    int16_t add(int16_t v);

    int16_t average() const { return lastAverage_; }
    int16_t correction() const { return correction_; }

    // The profile's cycle, or its frames per packet, with the correction applied.
    static uint32_t correctedCycle(const TransferProfile& p, int16_t correction);
    static int32_t correctedRatio(const TransferProfile& p, int16_t correction);

private:
    int depth_;
    int16_t history_[historySize] = {};
    int16_t lastAverage_ = 0;
    int16_t correction_ = 0;
};

// Slots of the packet ring for a profile: the smallest power of two not below one second of
// packets, at least 32, at most 32768 (the sequence numbers are 16 bits, and a resend request
// must be able to tell a packet still in the ring from one that is gone). 0 for a cycle of 0.
uint32_t packetRingSize(const TransferProfile& p);

// Microseconds from the Sink's status after the last info request to the end handshake at the
// latest: the resends that status asks for get two info periods, at least 100 ms. Resends still
// pending then are dropped, so that a Sink that keeps asking cannot hold the end.
constexpr uint32_t endResendLimit(uint32_t infoUs)
{
    return infoUs >= 0x40000000u ? 0x7FFFFFFFu : (infoUs < 50000u ? 100000u : 2u * infoUs);
}

// Whether the end handshake is due once the stream's last packet has gone (`lastSent`). After
// the Sink's status to the info request that followed it (`statusSeen`): as soon as no resend is
// pending, and at the latest `endLimit` after that status arrived (`sinceStatus`). Before that
// status: a Sink that sends other datagrams but no status gets the handshake `silenceLimit` after
// the last packet (`sinceLastPacket`); a silent one ends by the silence test before.
constexpr bool endHandshakeDue(bool lastSent, bool statusSeen, uint16_t pendingResends, uint32_t sinceLastPacket,
                               uint32_t sinceStatus, uint32_t endLimit, uint32_t silenceLimit)
{
    if (statusSeen) return pendingResends == 0 || sinceStatus >= endLimit;
    return lastSent && sinceLastPacket >= silenceLimit;
}

// True when the worker can carry the profile: a cycle, packets, payloads that are not empty by
// construction, and no fixed payload above the Sink's largest payload.
bool isStreamableProfile(const TransferProfile& p, uint32_t frameBytes, uint32_t maxPacketSize);

} // namespace VELMORA

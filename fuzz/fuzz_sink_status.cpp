// Arbitrary datagrams as the Sink's answers to a stream: each is read as the stream worker reads
// it; a resend request the ring serves never reaches the prepared next packet, and the clock
// correction must stay clamped whatever the values, so the cycle and the frames per packet stay
// within their bounds.
#include "velmora/sync/StreamFeedback.h"

#include <cstdlib>
#include <vector>

using namespace VELMORA;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) return 0;
    // The first bytes choose the stream: its ring, the next sequence number and the depth.
    const TransferProfile fixed{1 + data[0] * 40u, 176, 176, 44 << 14, uint16_t(1 + data[1] % 8), 0};
    const TransferProfile fractional{1000, 0, 368, 722534, 1, 1};
    const uint32_t ringSize = packetRingSize(fixed);
    uint16_t nextSeq = uint16_t(data[2] * 257u);
    ClockFeedback feedback(1 + data[2] % 8);
    size_t at = 3;
    while (at < size) {
        // Each datagram: one length byte, then that many bytes exactly.
        const size_t n = data[at++];
        const size_t take = n < size - at ? n : size - at;
        std::vector<uint8_t> d(data + at, data + at + take);
        d.shrink_to_fit();
        at += take;
        const StreamDatagram s = readStreamDatagram(d);
        if (s.kind == StreamDatagram::Resend) {
            // A request the ring serves never names the slot of the next new packet, which is
            // already prepared: the oldest packet to resend lies in another slot.
            const uint16_t count = resendCount(nextSeq, s.p1);
            if (count != 0 && count < ringSize && ((nextSeq - count) & (ringSize - 1)) == (nextSeq & (ringSize - 1)))
                std::abort();
        } else if (s.kind == StreamDatagram::Feedback) {
            const FeedbackValue v = feedbackValue(s.p0, s.p1, s.p2);
            if (v.kind < 0 || v.kind > 3) std::abort();
            const int16_t c = feedback.add(v.value);
            if (c < ClockFeedback::correctionMin || c > ClockFeedback::correctionMax) std::abort();
            const int64_t cycle = ClockFeedback::correctedCycle(fixed, c);
            const int64_t base = fixed.cycleUs;
            if (cycle < base * 29 / 30 - 1 || cycle > base * 11 / 10 + 1) std::abort();
            const int32_t ratio = ClockFeedback::correctedRatio(fractional, c);
            if (ratio < fractional.frameRatio * 0.89 || ratio > fractional.frameRatio * 1.031) std::abort();
        }
        ++nextSeq;
    }
    return 0;
}

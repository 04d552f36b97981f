/*
 * Turns the Sink's status datagrams into a clamped correction that the stream worker applies to
 * its profile's cycle or frames per packet, and sizes and checks profiles. readStreamDatagram
 * sorts a datagram, feedbackValue reads its deviation in Q14, and ClockFeedback::add folds each
 * value into the correction that correctedCycle or correctedRatio applies.
 */
#include "velmora/sync/StreamFeedback.h"

#include "velmora/packet/Packet.h"
#include "velmora/sync/Q14.h"

namespace VELMORA {

namespace {

// Keeps the low 16 bits as a signed value, so 0x18000 becomes -32768.
constexpr int16_t low16(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF)); }

} // namespace

StreamDatagram readStreamDatagram(const std::vector<uint8_t>& d)
{
    StreamDatagram out;
    if (!isValidPacket(d)) return out;
    switch (packetType(d)) {
    case SINK_STATUS:
        out.flags = packetFlags(d);
        out.p0 = packetP0(d);
        out.p1 = packetP1(d);
        out.p2 = packetP2(d);
        out.kind = (out.flags & 0x08) ? StreamDatagram::Resend : StreamDatagram::Feedback;
        break;
    case DSICONNECT_ANS: out.kind = StreamDatagram::Disconnected; break;
    default: break;
    }
    return out;
}

FeedbackValue feedbackValue(uint16_t p0, uint16_t p1, uint16_t p2)
{
    FeedbackValue f;
    if (p0 != 0) {
        if ((p0 & 0x8000) == 0) {
            // A ratio with 0x2000 as 1.0.
            f.kind = 1;
            // p0 0x2100 gives 0x100 * 2 = 512, which is 1/32 in Q14, as 0x100 is 1/32 of 0x2000.
            f.value = low16((int32_t(p0) - 0x2000) * 2);
        } else {
            // A signed 15-bit value.
            f.kind = 2;
            const uint16_t bits = p0 & 0x7FFF;
            // Bit 14 is the sign: bits 0x7FFF become 0xFFFF, that is -1.
            f.value = low16((bits & 0x4000) ? (bits | 0x8000) : bits);
        }
    } else if (p2 != 0) {
        // Two counts: what arrived against what was expected.
        f.kind = 3;
        // p1 1010 against p2 1000 gives 10 * 16384 / 1000 = 163; with p0 and p2 both 0 the kind
        // and value stay 0.
        f.value = low16((int32_t(p1) - int32_t(p2)) * 16384 / int32_t(p2));
    }
    return f;
}

ClockFeedback::ClockFeedback(int depth) : depth_(depth < 1 ? 1 : depth > historySize ? historySize : depth) {}

int16_t ClockFeedback::add(int16_t v)
{
    for (int i = historySize - 1; i > 0; --i) history_[i] = history_[i - 1];
    history_[0] = v;
    int32_t sum = 0;
    // The history starts zeroed, so until depth values have come the average counts zeros.
    for (int i = 0; i < depth_; ++i) sum += history_[i];
    const int16_t average = low16(sum / depth_);
    const int16_t previous = lastAverage_;
    lastAverage_ = average;

    const int16_t change = low16(int32_t(average) - int32_t(previous));
    // Both terms work against the average: an average of 1000 right after 0 subtracts 1000*655>>14
    // = 39 and 1000*1638>>14 = 99, 138 in all.
    int32_t c = int32_t(correction_) - int32_t(shiftRightArithmetic(int32_t(average) * 655, 14)) -
                int32_t(shiftRightArithmetic(int32_t(change) * 1638, 14));
    c = low16(c);
    if (c > correctionMax) c = correctionMax;
    if (c < correctionMin) c = correctionMin;
    correction_ = int16_t(c);
    return correction_;
}

uint32_t ClockFeedback::correctedCycle(const TransferProfile& p, int16_t correction)
{
    // In 64 bits: a 32-bit product overflows for cycles above about 1.31 s.
    const int64_t product = int64_t(correction) * int64_t(p.cycleUs);
    // A positive correction shortens the cycle: 1000 us with 491 gives 1000 - 29 = 971 us.
    const int64_t cycle = int64_t(p.cycleUs) - shiftRightArithmetic(product, 14);
    return cycle > int64_t(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(cycle);
}

int32_t ClockFeedback::correctedRatio(const TransferProfile& p, int16_t correction)
{
    const int64_t product = int64_t(p.frameRatio) * int64_t(correction);
    // Here the correction adds, so the frames per packet move the other way from the cycle.
    return static_cast<int32_t>(int64_t(p.frameRatio) + shiftRightArithmetic(product, 14));
}

uint32_t packetRingSize(const TransferProfile& p)
{
    if (p.cycleUs == 0) return 0;
    // A cycle of 1000 us with 2 packets per cycle gives 2000 per second, so a ring of 2048.
    const uint64_t perSecond = uint64_t(1000000u / p.cycleUs) * p.packetsPerCycle;
    uint32_t size = 32;
    while (size < perSecond && size < 32768) size <<= 1;
    return size;
}

bool isStreamableProfile(const TransferProfile& p, uint32_t frameBytes, uint32_t maxPacketSize)
{
    if (p.cycleUs == 0 || p.packetsPerCycle == 0 || frameBytes == 0) return false;
    if (p.fixedBytes != 0) return p.fixedBytes <= maxPacketSize;
    // Fractional packets carry frames; a payload above the Sink's limit is cut to the whole
    // frames within it, so the limit must hold a frame, or every such packet would be empty.
    return p.frameRatio > 0 && p.maxBytes != 0 && maxPacketSize >= frameBytes;
}

} // namespace VELMORA

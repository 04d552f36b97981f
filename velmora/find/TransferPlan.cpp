/*
 * Reads the two XFEROPEN answers into a batch byte limit and a transfer geometry, in that order,
 * before a TransferCursor is built from them. The cursor keeps the offset, packet number, window
 * and batch counters between calls, and Find::transfer drives it batch by batch. readAck and
 * readFinishAnswer turn the target's later answers into verdicts without touching any socket.
 */
#include "velmora/find/TransferPlan.h"

#include "velmora/packet/Packet.h"

#include <algorithm>

namespace VELMORA {

static_assert(packetDatagramSize(TransferMaxPacketBytes) <= TransferMaxDatagram &&
                  packetDatagramSize(TransferMaxPacketBytes + 1) > TransferMaxDatagram,
              "the largest packet payload whose datagram fits into one UDP payload");

bool readChannelsAnswer(const std::vector<uint8_t>& answer, uint16_t channel, uint64_t callerLimit,
                        uint64_t& batchLimit)
{
    // p0 is the target's channel count; channel 2 needs p0 ≥ 3.
    if (packetP0(answer) <= channel) return false;
    const uint16_t limit = packetP1(answer);
    batchLimit = limit == 0xFFFF ? NoBatchLimit : limit;
    // A caller limit of 0 means none. Example: target 1400 and caller 1000 give 1000; target
    // 0xFFFF and caller 0 give NoBatchLimit.
    if (callerLimit != 0 && callerLimit < batchLimit) batchLimit = callerLimit;
    return true;
}

bool readGeometryAnswer(const std::vector<uint8_t>& answer, uint16_t channel, uint64_t dataBytes,
                        TransferGeometry& geometry)
{
    if (packetP0(answer) != static_cast<uint16_t>(channel + 1)) return false;
    TransferGeometry g;
    // Each field arrives less one, so 0 means 1 and 0xFFFF means 65536. For example, p1 = 1023
    // gives 1024 bytes per packet.
    g.packetBytes = uint32_t(packetP1(answer)) + 1;
    g.windowPackets = uint32_t(packetP2(answer)) + 1;
    g.windows = uint32_t(packetP3(answer)) + 1;
    // At most 2^48 bytes: no overflow in 64 bits.
    const uint64_t capacity = uint64_t(g.packetBytes) * g.windowPackets * g.windows;
    if (capacity < dataBytes) return false;
    // Every send of a larger packet would fail.
    if (g.packetBytes > TransferMaxPacketBytes) return false;
    // Rounded-up packet count: 100000 bytes at 1024 per packet need 98 packets.
    if ((dataBytes + g.packetBytes - 1) / g.packetBytes > TransferMaxPackets) return false;
    geometry = g;
    return true;
}

TransferCursor::TransferCursor(const TransferGeometry& geometry, uint64_t dataBytes, uint64_t batchLimit)
    : g_(geometry), limit_(batchLimit), remaining_(dataBytes)
{
}

void TransferCursor::beginBatch()
{
    if (windowLeft_ == 0) {
        // At the data's end a window is shorter. With 3000 bytes left, 1024-byte packets and 8
        // packets per window, it holds 3 packets.
        const uint64_t packets = (remaining_ + g_.packetBytes - 1) / g_.packetBytes;
        windowLeft_ = static_cast<uint32_t>(std::min<uint64_t>(g_.windowPackets, packets));
        index_ = 0;
    }
    batchBytes_ = 0;
    batchPackets_ = 0;
}

TransferPacket TransferCursor::next()
{
    TransferPacket p;
    p.offset = offset_;
    p.length = static_cast<uint32_t>(std::min<uint64_t>(g_.packetBytes, remaining_));
    offset_ += p.length;
    remaining_ -= p.length;
    batchBytes_ += p.length;
    ++batchPackets_;
    --windowLeft_;
    p.number = number_++;
    p.index = index_++;
    p.window = window_;
    // The limit is checked after a packet is added, so a batch can pass the byte limit by up to
    // one packet. With a limit of 1, each batch is one packet.
    p.last = batchBytes_ >= limit_ || remaining_ == 0 || windowLeft_ == 0 || batchPackets_ >= TransferStoreSlots;
    return p;
}

void TransferCursor::endBatch()
{
    // Batches inside one window share its window number while the index goes on; only the batch
    // that empties the window moves to the next one.
    if (windowLeft_ == 0) ++window_;
}

AckVerdict readAck(const std::vector<uint8_t>& datagram, uint16_t channel, uint16_t lastPacket, uint16_t& acked)
{
    if (!isValidPacket(datagram) || packetType(datagram) != XFERACK) return AckVerdict::NotAck;
    if (isReplyBad(packetFlags(datagram))) return AckVerdict::Refused;
    if (packetP0(datagram) != static_cast<uint16_t>(channel + 1)) return AckVerdict::OtherChannel;
    acked = packetP1(datagram);
    if (acked == lastPacket) return AckVerdict::Done;
    // The 16-bit sum wraps, so for lastPacket 65535 an ack naming 0 is DoneNext.
    if (acked == static_cast<uint16_t>(lastPacket + 1)) return AckVerdict::DoneNext;
    return AckVerdict::Resend;
}

bool readFinishAnswer(const std::vector<uint8_t>& answer, uint16_t channel, uint16_t crc, uint16_t& status)
{
    if (packetP0(answer) != static_cast<uint16_t>(channel + 1) || packetP1(answer) != crc) return false;
    status = packetP2(answer);
    return true;
}

} // namespace VELMORA

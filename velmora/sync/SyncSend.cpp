// The sending half of the stream worker: one burst of data packets, resends from the packet
// ring, and the preparation of each packet from the audio the ring of blocks hands out.
#include "velmora/sync/Sync.h"

#include "tavro/src/Log.h"
#include "velmora/sync/Q14.h"
#include "velmora/sync/StreamState.h"

#include <cstring>

using TAVRO::LogMessage;
using TAVRO::TimeUs;

namespace VELMORA {

namespace {

constexpr uint16_t burstEnd = 0x40;   // last packet of a burst
constexpr uint16_t infoRequest = 0x20; // with burstEnd: the Sink is asked for its status
constexpr uint16_t streamFlags = burstEnd | infoRequest;

} // namespace

uint8_t Sync::streamSilenceByte(bool inverted) const
{
    const uint64_t v = sinkConfig.value();
    if (!(v & FormatId::DsdCodeMask)) return inverted ? 0xFF : 0x00;
    const bool lsb = (v & FormatId::DsdLsbFirst) != 0;
    return (lsb != inverted) ? 0x69 : 0x96;
}

bool Sync::sendBurst(StreamState& s, TimeUs now, bool infoDue)
{
    s.tookData = false;
    for (uint32_t count = 1; count <= s.burstSize; ++count)
        if (!sendPacket(s, count, now, infoDue)) return false;
    return true;
}

bool Sync::sendPacket(StreamState& s, uint32_t count, TimeUs now, bool infoDue)
{
    const bool last = count == s.burstSize;
    if (!(mode & SOCKETNOBLOCK) && s.burstSize > 1 && last) streamSocket.setBlocking(true);

    // Mid-stream, the packet a request names first, the Sink's oldest gap, always goes again, so
    // that no request is left unserved; the packets after it, which the Sink may well have, go
    // again at most resendLimit times, so that a Sink that asks for them without end cannot
    // starve the stream of new packets (and the host of its clock). While the stream ends the
    // limit holds for every packet, counted afresh from the start of the end.
    const bool ending = state == ConnectStates::disconnecting || s.endState != EndStates::none;
    if (ending && !s.endResendCount) {
        s.endResendCount = true;
        for (StreamPacket& slot : s.packetRing) slot.resends = 0;
    }
    while (s.pendingResends != 0) {
        const uint16_t seq = uint16_t(s.nextSeq - s.pendingResends);
        StreamPacket& slot = s.packetRing[seq & s.ringMask];
        --s.pendingResends;
        if (ending || seq != s.resendFirst) {
            if (slot.resends >= StreamPacket::resendLimit) continue;
            ++slot.resends;
        }
        // Sent again as it went the first time, but for the burst flags.
        slot.packet.updateFlags(streamFlags, last ? burstEnd : 0);
        streamSocket.sendTo(slot.packet.storageSpan(), s.dataEndpoint, true);
        return true;
    }
    // After the Sink's last status nothing new goes out.
    if (s.endState == EndStates::statusSeen) return true;

    StreamPacket& slot = s.packetRing[s.nextSeq & s.ringMask];
    uint16_t flags = 0;
    if (last) {
        flags = burstEnd;
        if (infoDue) {
            flags = streamFlags;
            s.lastInfoTime = now;
            LogMessage(6) << "Request Info " << now.value();
            if (s.endState == EndStates::lastSent) s.endState = EndStates::infoRequested;
        }
    }
    slot.packet.updateFlags(streamFlags, flags);
    if (!streamSocket.sendTo(slot.packet.storageSpan(), s.dataEndpoint, true)) {
        LogMessage(3) << "wth udp send error " << streamSocket.lastError();
        setEndCause("send failure");
        return false;
    }
    if (s.sentPackets < s.ringSize) ++s.sentPackets;
    if (slot.final) {
        s.endState = EndStates::lastSent;
        s.lastPacketTime = now;
    }

    const TransferProfile& p = *s.profile;
    uint32_t n;
    if (p.fixedBytes != 0) {
        n = p.fixedBytes;
    } else {
        s.frameAccumulator += s.currentRatio;
        const int32_t frames = int32_t(shiftRightArithmetic(s.frameAccumulator, 14));
        s.frameAccumulator &= 0x3FFF;
        n = uint32_t(frames) * s.frameBytes;
        if (int32_t(n) > int32_t(maxPacketSize)) n = maxPacketSize - maxPacketSize % s.frameBytes;
    }
    ++s.nextSeq;
    if (s.prefilledAhead != 0) {
        --s.prefilledAhead;
        return true;
    }
    return preparePacket(s, n);
}

bool Sync::preparePacket(StreamState& s, uint32_t n)
{
    StreamPacket& slot = s.packetRing[s.nextSeq & s.ringMask];
    Packet& packet = slot.packet;
    packet.set(AUDIO_DATA, uint16_t(0), s.nextSeq, 0, 0, 0);
    slot.final = false;
    slot.resends = 0;
    const TransferProfile& p = *s.profile;
    if (p.sizeMode == 2) {
        // Every datagram at the size of the largest payload, but never above what the Sink takes.
        const uint32_t capacity = p.maxBytes < maxPacketSize ? p.maxBytes : maxPacketSize;
        packet.setPayloadSize(static_cast<uint16_t>(n), static_cast<uint16_t>(capacity));
    } else {
        packet.setPayloadSize(static_cast<uint16_t>(n));
    }

    uint8_t* dst = packet.payload();
    size_t left = packet.payloadLength();
    while (left != 0) {
        const size_t spanLeft = s.streamSpan.size() - size_t(s.spanPos);
        if (spanLeft != 0) {
            const size_t take = left < spanLeft ? left : spanLeft;
            converter(dst, s.streamSpan.data() + s.spanPos, take);
            s.spanPos += take;
            dst += take;
            left -= take;
            continue;
        }
        const bool silent = !playing || s.endState != EndStates::none;
        if (!silent) {
            s.tookData = true;
            s.spanPos = 0;
            // A block of no bytes gives nothing: the packet ends in silence instead of asking
            // again and again.
            const bool got = getNewStream(s.streamSpan);
            if (got && s.streamSpan.size() != 0) continue;
            s.streamSpan = TAVRO::ByteSpan();
            if (got) {
                std::memset(dst, streamSilenceByte(s.hostPhaseSeen != s.sinkPhase), left);
                break;
            }
            if (state != ConnectStates::disconnecting) {
                LogMessage(4) << "buffer timeout ";
                setEndCause("buffer timeout");
                return false;
            }
            LogMessage(6) << "buffer Final ";
            s.endState = EndStates::lastPrepared;
            slot.final = true;
        } else {
            // The rest of the span is dropped; the packet ends in silence.
            s.streamSpan = TAVRO::ByteSpan();
            s.spanPos = 0;
            if (state == ConnectStates::disconnecting && s.endState == EndStates::none) {
                LogMessage(6) << "buffer disconnect ";
                s.endState = EndStates::lastPrepared;
                slot.final = true;
            }
        }
        std::memset(dst, streamSilenceByte(s.hostPhaseSeen != s.sinkPhase), left);
        left = 0;
    }
    packet.syncHeader();
    return true;
}

} // namespace VELMORA

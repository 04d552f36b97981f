// The receiving half of the stream worker: the Sink's status packets (resend requests, clock
// feedback, polarity), the play polarity of the converter, and the end handshake.
#include "velmora/sync/Sync.h"

#include "tavro/src/Log.h"
#include "velmora/sync/Q14.h"
#include "velmora/sync/StreamState.h"

using TAVRO::LogMessage;
using TAVRO::TimeUs;

namespace VELMORA {

namespace {

// Time is in microseconds, as everywhere TimeUs is used, so each try waits up to half a second and
// the four tries of endHandshake up to about two seconds.
constexpr uint32_t handshakeWaitUs = 500000;
constexpr int handshakeTries = 4;

// True only when bit 0x100 is set and bit 0x80 clear: 0x100 gives true, 0x180 and 0x080 give
// false. It is the same test connectStream applies to the connect answer's flags.
bool sinkInverts(uint16_t flags) { return (flags & 0x180) == 0x100; }

} // namespace

// s.datagram is overwritten even when the result is false: a datagram from another sender or one
// that is not a valid packet is simply dropped.
bool Sync::receiveFromSink(StreamState& s)
{
    Endpoint6 sender;
    streamSocket.receiveFrom(s.datagram, sender);
    return sender == s.dataEndpoint && isValidPacket(s.datagram);
}

// Returns false only to end the stream. Dropped datagrams do not refresh lastReceiveTime, so they
// do not hold off afterBurst's silence timeout.
bool Sync::receiveStep(StreamState& s, TimeUs now)
{
    if (!receiveFromSink(s)) return true;
    s.lastReceiveTime = now;
    const StreamDatagram d = readStreamDatagram(s.datagram);
    switch (d.kind) {
    case StreamDatagram::Resend:
    case StreamDatagram::Feedback:
        // The first status after the last packet's info request moves the end on. statusTime feeds
        // streamPass's end handshake check, and from here on sendPacket sends only resends.
        if (s.endState == EndStates::infoRequested) {
            s.endState = EndStates::statusSeen;
            s.statusTime = now;
        }
        if (d.kind == StreamDatagram::Resend) return takeResendRequest(s, d.p1, d.p2);
        takeClockFeedback(s, d.flags, d.p0, d.p1, d.p2);
        return true;
    case StreamDatagram::Disconnected:
        LogMessage(6) << "DSICONNECT_ANS ";
        setEndCause("Sink disconnected");
        return false;
    default:
        return true;
    }
}

bool Sync::takeResendRequest(StreamState& s, uint16_t p1, uint16_t p2)
{
    // The request must reach back less than the ring's size; older slots have already been reused
    // for newer packets.
    uint16_t d = resendCount(s.nextSeq, p1);
    if (d >= s.ringSize) {
        LogMessage(6) << "   cout error " << p1 << "   " << p2 << " " << d;
        setEndCause("resend request out of the ring");
        return false;
    }
    // A request that reaches before the stream's first packet gets the packets that were sent:
    // the slots before them were never prepared.
    if (d > s.sentPackets) d = static_cast<uint16_t>(s.sentPackets);
    // Each newly requested packet adds its share of a cycle to lag. For example, with a 1000 µs
    // cycle, 8 packets per cycle, 2 pending and d = 5, lag grows by 3*1000/8 = 375 µs. Once lag
    // reaches a cycle, streamPass sends larger bursts.
    if (d > s.pendingResends && !(mode & NOFASTFEEDBACK))
        s.lag += uint32_t(d - s.pendingResends) * s.currentCycle / s.profile->packetsPerCycle;
    // Replaces rather than adds: the latest request supersedes the earlier one.
    s.pendingResends = d;
    s.resendFirst = uint16_t(s.nextSeq - d);
    LogMessage(6) << "   cout resend " << p1 << "   " << p2 << " " << d;
    return true;
}

void Sync::takeClockFeedback(StreamState& s, uint16_t flags, uint16_t p0, uint16_t p1, uint16_t p2)
{
    const FeedbackValue f = feedbackValue(p0, p1, p2);
    const int16_t correction = s.feedback.add(f.value);

    // overTimeCount rises by 10 per late cycle and falls by 1 per punctual one. At 200 the stream
    // moves once to the last profile, restarting from its nominal ratio and cycle before the
    // correction below.
    if (s.overTimeCount >= 200 && profileCount >= 2 && s.profileIndex != profileCount - 1) {
        LogMessage(6) << "over time change profile " << s.profileIndex << " to " << profileCount - 1;
        s.profileIndex = profileCount - 1;
        s.profile = &profiles[s.profileIndex];
        s.currentRatio = s.profile->frameRatio;
        s.currentCycle = s.profile->cycleUs;
    }

    const TransferProfile& p = *s.profile;
    // Fixed-size profiles are corrected in cycle length, the others in frames per packet.
    if (p.fixedBytes != 0)
        s.currentCycle = ClockFeedback::correctedCycle(p, correction);
    else
        s.currentRatio = ClockFeedback::correctedRatio(p, correction);

    const bool sinkNow = sinkInverts(flags);
    const bool hostNow = hostPhase;
    // The converter is rebuilt only when either side's polarity has changed.
    if (sinkNow != s.sinkPhase || hostNow != s.hostPhaseSeen) {
        s.sinkPhase = sinkNow;
        s.hostPhaseSeen = hostNow;
        setPhase(s.hostPhaseSeen, s.sinkPhase);
    }

    if (!TAVRO::isLogLevel(6)) return;
    char text[64];
    char* at = text;
    appendQ14(at, Q14(f.value));
    appendQ14(at, Q14(s.feedback.average()));
    appendQ14(at, Q14(correction));
    *at = 0;
    LogMessage line(6);
    line << "info rcv " << f.kind << text;
    if (p.fixedBytes != 0) {
        line << " cy=" << s.currentCycle;
    } else {
        // The ratio has 14 fraction bits. For example, 3 packets per cycle at a ratio of 106496
        // (6.5 frames) gives 319488: 19 whole frames, with a remainder of 8192, that is .5.
        const int64_t framesQ14 = int64_t(p.packetsPerCycle) * int64_t(s.currentRatio);
        char fraction[6];
        q14Fraction(fraction, uint32_t(framesQ14 & 0x3FFF));
        fraction[5] = 0;
        line << " fs=" << static_cast<long long>(framesQ14 >> 14) << fraction;
    }
}

void Sync::setPhase(bool hostPhaseSeen, bool sinkPhase)
{
    LogMessage(6) << "Host Phase " << (hostPhaseSeen ? "Invert" : "Normal");
    // Playback is inverted when exactly one side inverts; two inversions cancel.
    const bool inverted = hostPhaseSeen != sinkPhase;
    LogMessage(6) << "Play Phase " << (inverted ? "Invert" : "Normal");
    converter = converterWithPhase(converter, inverted);
}

void Sync::endHandshake(StreamState& s)
{
    // Each try waits its whole 500 ms for the answer: other datagrams that arrive meanwhile (the
    // Sink's last status packets, still queued) are dropped and do not use up the tries.
    const PacketBase request(DSICONNECT_REQ);
    bool failed = false;
    for (int tries = 0; tries < handshakeTries && !failed; ++tries) {
        if (!streamSocket.sendTo(request.span(), s.dataEndpoint, true)) break;
        const TimeUs sent = TimeUs::now();
        for (;;) {
            TimeUs spent;
            TimeUs::difference(TimeUs::now(), sent, spent);
            if (spent.value() >= handshakeWaitUs) break;
            // Each wait covers only what is left of the try's 500 ms. A result of 0 abandons all
            // tries, and anything but 2 (a datagram is waiting) ends this try.
            const int r = streamSocket.waitReadable(handshakeWaitUs - spent.value());
            failed = r == 0;
            if (r != 2) break;
            if (receiveFromSink(s) && packetType(s.datagram) == DSICONNECT_ANS) return;
        }
    }
    LogMessage(6) << "DSICONNECT_REQ ERROR ";
}

} // namespace VELMORA

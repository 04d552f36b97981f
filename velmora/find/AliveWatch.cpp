/*
 * Reads keep-alive datagrams and keeps per-sender state for AliveWatch: note records each sender's
 * sequence and when it last changed, and expire marks senders gone once their last change is too
 * old.
 */
#include "velmora/find/AliveWatch.h"

#include "velmora/packet/Packet.h"

namespace VELMORA {

bool readKeepAlive(const std::vector<uint8_t>& datagram, uint16_t& sequence)
{
    if (!isValidPacket(datagram) || packetType(datagram) != ALIVE_NOTIFY) return false;
    sequence = packetP0(datagram);
    return true;
}

void AliveWatch::start(uint32_t nowUs)
{
    map_.clear();
    startUs_ = nowUs;
    settled_ = false;
    responderTestDone_ = false;
}

AliveWatch::Step AliveWatch::note(const Endpoint6& sender, uint16_t sequence, uint32_t nowUs)
{
    // operator[] creates a default entry for a new sender, so it counts as Arrived; a sender that
    // expire marked unseen also counts as Arrived again.
    AliveEntry& e = map_[sender];
    if (!e.seen) {
        e.seen = true;
        e.lastSequence = sequence;
        e.lastChangeUs = nowUs;
        return Arrived;
    }
    if (sequence == e.lastSequence) return Unchanged;
    e.lastSequence = sequence;
    e.lastChangeUs = nowUs;
    return sequence == 0 ? Restarted : Refreshed;
}

AliveWatch::Verdict AliveWatch::expire(uint32_t nowUs, uint32_t silenceUs, std::vector<Endpoint6>& silent)
{
    bool anySeen = false;
    for (auto& [sender, e] : map_) {
        // lastChangeUs is not updated here, so a gone sender is reported again at every later
        // check until a new sequence arrives.
        if (moreThanPassed(nowUs, e.lastChangeUs, silenceUs)) {
            e.seen = false;
            silent.push_back(sender);
        }
        anySeen = anySeen || e.seen;
    }
    return anySeen ? Go : AllDown;
}

} // namespace VELMORA

#pragma once
// One slot of the stream worker's packet ring: a data packet as it went on the wire (kept for
// resends until the slot is used again), the mark of the stream's last packet, and how often the
// packet has been sent again.
#include "velmora/packet/Packet.h"

#include <cstdint>

namespace VELMORA {

struct StreamPacket {
    // A packet is sent again at most this often, but for the first packet of a request while
    // the stream runs (the count starts afresh when the stream ends). A Sink that asks for the
    // same packets over and over (each resend it receives answered with the next request) would
    // otherwise fill every burst with resends: no new packet, not even the stream's last, would
    // go out. The first packet of a request is the Sink's oldest gap, so no gap is left for good.
    static constexpr uint8_t resendLimit = 8;

    Packet packet;
    bool final = false;
    uint8_t resends = 0;
};

} // namespace VELMORA

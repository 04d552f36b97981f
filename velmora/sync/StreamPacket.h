#pragma once
// One slot of the stream worker's packet ring: a data packet as it went on the wire (kept for
// resends until the slot is used again), the mark of the stream's last packet, and how often the
// packet has been sent again.
#include "velmora/packet/Packet.h"

#include <cstdint>

namespace VELMORA {

struct StreamPacket {
    // While the stream ends, a packet is sent again at most this often (counted from the start
    // of the end). A Sink that asks for the same packets over and over (each resend it receives
    // answered with the next request) would otherwise fill every burst with resends, the ring
    // would never drain, and the stream's last packet would never go out. Mid-stream every
    // resend asked for is made: a limit there would leave a lasting hole in the audio.
    static constexpr uint8_t resendLimit = 8;

    Packet packet;
    bool final = false;
    uint8_t resends = 0;
};

} // namespace VELMORA

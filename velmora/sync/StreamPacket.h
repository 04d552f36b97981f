#pragma once
// One slot of the stream worker's packet ring: a data packet as it went on the wire (kept for
// resends until the slot is used again) and the mark of the stream's last packet.
#include "velmora/packet/Packet.h"

namespace VELMORA {

struct StreamPacket {
    Packet packet;
    bool final = false;
};

} // namespace VELMORA

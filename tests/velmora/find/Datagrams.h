#pragma once
// Received datagrams for the tests of the discovery library's answer readers.
#include "velmora/packet/Packet.h"

#include <cstdint>
#include <vector>

namespace FINDTEST {

// A well-formed header-only datagram as a target would send it.
inline std::vector<uint8_t> datagram(uint16_t type, uint16_t flags, uint16_t p0 = 0, uint16_t p1 = 0, uint16_t p2 = 0,
                                     uint16_t p3 = 0)
{
    VELMORA::PacketBase p(type, p0, p1, p2, p3);
    p.header.flags = flags;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&p.header);
    return std::vector<uint8_t>(bytes, bytes + VELMORA::PacketHeaderSize);
}

} // namespace FINDTEST

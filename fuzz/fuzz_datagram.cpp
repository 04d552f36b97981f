// Arbitrary bytes as a received datagram: every accessor must stay inside the received bytes,
// valid or not, and the payload never extends past them.
#include "velmora/packet/Packet.h"

#include <cstdlib>
#include <string>
#include <vector>

using namespace VELMORA;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Exactly as long as the input, so that a read past the end hits the heap redzone.
    std::vector<uint8_t> d(data, data + size);
    d.shrink_to_fit();

    const bool valid = isValidPacket(d);
    volatile uint64_t sink = packetType(d) ^ packetFlags(d) ^ packetP0(d) ^ packetP1(d) ^ packetP2(d) ^
                             packetP3(d) ^ packetValue64(d);
    (void)sink;
    if (packetData(d) != d.data())
        std::abort();

    const uint16_t n = packetPayloadLength(d);
    const uint8_t* payload = packetPayload(d);
    if (payload < d.data() || payload + n > d.data() + d.size())
        std::abort();
    if (valid && size >= 16) {
        // A valid datagram's payload length comes from the length field alone.
        const unsigned length = unsigned(d[2]) | (unsigned(d[3]) << 8);
        const long expected = long(length & 0xFFF8u) - long(length & 7u) - 16;
        if (expected > 0 && n != expected)
            std::abort();
    }
    std::string text;
    payloadToString(d, text);
    if (text.size() != n)
        std::abort();
    unsigned sum = 0;
    for (char c : text)
        sum += static_cast<uint8_t>(c);
    volatile unsigned keep = sum;
    (void)keep;
    return 0;
}

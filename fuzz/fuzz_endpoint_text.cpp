// Arbitrary text through the endpoint parsers, and the address text form read back: any 16
// address bytes must survive addressToText -> parseIPv6, and any parsed endpoint its text form.
#include "tavro/src/Network/Endpoint6.h"

#include <cstdlib>
#include <cstring>
#include <string>

using namespace TAVRO;

namespace {

void roundTrip(const Endpoint6& e)
{
    std::string text;
    addressToText(e, text);
    uint8_t back[16];
    if (!parseIPv6(back, text) || std::memcmp(back, e.address(), 16) != 0)
        std::abort();

    endpointToText(e, text);
    Endpoint6 parsed;
    parsed.setScope(e.scope());
    if (!parseEndpoint(parsed, text) || parsed != e)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    uint8_t address[16];
    if (parseIPv6(address, text)) {
        Endpoint6 e;
        std::memcpy(e.address(), address, 16);
        roundTrip(e);
    }

    Endpoint6 e = Endpoint6::loopback(7);
    if (parsePort(e, text)) {
        std::string port;
        portToText(e, port);
        Endpoint6 again;
        if (!parsePort(again, port) || again.port() != e.port())
            std::abort();
    } else if (e.port() != 7) {
        std::abort(); // a failed parse leaves the port alone
    }

    Endpoint6 parsed;
    parsed.setScope(3);
    if (parseEndpoint(parsed, text)) {
        if (parsed.scope() != 3)
            std::abort();
        roundTrip(parsed);
    }

    Endpoint6 v4 = Endpoint6::loopback(9);
    if (parseEndpointIPv4(v4, text)) {
        if (v4.scope() != 0 || v4.group(5) != 0xffff)
            std::abort();
        roundTrip(v4);
    }

    // The raw bytes as an endpoint value.
    if (size >= 20) {
        Endpoint6 raw;
        std::memcpy(raw.address(), data, 16);
        raw.setPort(static_cast<uint16_t>(data[16] << 8 | data[17]));
        raw.setScope(static_cast<uint16_t>(data[18] << 8 | data[19]));
        roundTrip(raw);
        if (endpointCompare(raw, e) != -endpointCompare(e, raw) || endpointLess(raw, raw))
            std::abort();
    }
    return 0;
}

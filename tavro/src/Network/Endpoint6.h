#pragma once
// An IPv6 endpoint: 16 address bytes (network order), a port (stored high byte first) and a
// scope (interface index, host order). Plain value, no heap storage; IPv4 peers are held as
// IPv4-mapped addresses ::ffff:a.b.c.d.

#include <cstdint>
#include <cstring>
#include <string>

namespace TAVRO {

class Endpoint6 {
public:
    Endpoint6() = default;
    // ::ffff:a.b.c.d with the given port.
    Endpoint6(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);
    // firstGroup::1 with the given port (0xff02 gives the all-nodes group ff02::1).
    Endpoint6(uint16_t firstGroup, uint16_t port);

    static Endpoint6 loopback(uint16_t port);
    static Endpoint6 ipv4Loopback();

    void clear() { *this = Endpoint6(); }
    bool isEmpty() const { return isAddressZero() && isPortZero(); }
    bool isAddressZero() const;
    bool isPortZero() const { return port_[0] == 0 && port_[1] == 0; }
    bool isLinkLocal() const { return address_[0] == 0xfe && address_[1] == 0x80; }
    bool isLoopback() const;

    uint16_t port() const { return static_cast<uint16_t>((port_[0] << 8) | port_[1]); }
    void setPort(uint16_t port)
    {
        port_[0] = static_cast<uint8_t>(port >> 8);
        port_[1] = static_cast<uint8_t>(port);
    }
    // The port word exactly as stored (network order in memory), for socket addresses.
    uint16_t rawPort() const
    {
        uint16_t raw;
        std::memcpy(&raw, port_, 2);
        return raw;
    }
    void setRawPort(uint16_t raw) { std::memcpy(port_, &raw, 2); }

    uint16_t scope() const { return scope_; }
    void setScope(uint16_t scope) { scope_ = scope; }

    // Group i (0 to 7), host order.
    uint16_t group(unsigned i) const
    {
        return static_cast<uint16_t>((address_[2 * i] << 8) | address_[2 * i + 1]);
    }
    void setGroup(unsigned i, uint16_t value)
    {
        address_[2 * i] = static_cast<uint8_t>(value >> 8);
        address_[2 * i + 1] = static_cast<uint8_t>(value);
    }

    // The last four address bytes as a host-order number (byte 12 in the top byte).
    uint32_t ipv4() const
    {
        return (uint32_t(address_[12]) << 24) | (uint32_t(address_[13]) << 16) |
               (uint32_t(address_[14]) << 8) | uint32_t(address_[15]);
    }
    // Takes an IPv4 address word as held in a socket address (network order in memory):
    // the address becomes ::ffff: followed by those four bytes. Port and scope stay.
    void setIPv4(uint32_t networkOrderWord);

    // The 16 address bytes, network order.
    const uint8_t* address() const { return address_; }
    uint8_t* address() { return address_; }

    bool sameAddress(const Endpoint6& o) const { return std::memcmp(address_, o.address_, 16) == 0; }
    bool samePort(const Endpoint6& o) const { return port_[0] == o.port_[0] && port_[1] == o.port_[1]; }
    bool sameScope(const Endpoint6& o) const { return scope_ == o.scope_; }

    friend bool operator==(const Endpoint6& a, const Endpoint6& b)
    {
        return a.sameAddress(b) && a.samePort(b) && a.sameScope(b);
    }
    friend bool operator!=(const Endpoint6& a, const Endpoint6& b) { return !(a == b); }

    friend int endpointCompare(const Endpoint6& a, const Endpoint6& b);

private:
    uint8_t address_[16] = {};
    uint8_t port_[2] = {};
    uint16_t scope_ = 0;
};

// Strict order: address bytes, then port (numeric), then scope. -1, 0 or 1.
int endpointCompare(const Endpoint6& a, const Endpoint6& b);
inline bool endpointLess(const Endpoint6& a, const Endpoint6& b) { return endpointCompare(a, b) < 0; }

// Comparator object for endpoint-keyed maps.
struct EndpointLess {
    bool operator()(const Endpoint6& a, const Endpoint6& b) const { return endpointLess(a, b); }
};

// Text forms; each replaces the contents of its output string.
void addressToText(const Endpoint6& e, std::string& out);
std::string groupToText(const Endpoint6& e, unsigned i);
void ipv4ToText(const Endpoint6& e, std::string& out);
void portToText(const Endpoint6& e, std::string& out);
void endpointToText(const Endpoint6& e, std::string& out);

// 0 to 15 for a hexadecimal digit, 0xFFFF for any other character.
unsigned hexDigitValue(char c);

// Parsers. parseIPv6 may leave the output partly written on failure.
bool parseIPv6(uint8_t out[16], const std::string& text);
bool parsePort(Endpoint6& e, const std::string& text);
bool parseEndpoint(Endpoint6& e, const std::string& text);
bool parseEndpointIPv4(Endpoint6& e, const std::string& text);

} // namespace TAVRO

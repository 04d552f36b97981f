#pragma once
// The host's own unicast addresses, read from the platform's adapter table. Discovery uses the
// link-local ones: each entry's scope is the interface index that a link-local destination such
// as ff02::1 needs.

#include "tavro/src/Network/Endpoint6.h"

#include <map>
#include <string>

namespace TAVRO {

struct AdapterInfo {
    std::string friendlyName; // UTF-8
    std::string description;  // UTF-8
};

// Key: the address, port 0, scope = low 16 bits of the adapter's interface index. Ordered from
// the lowest address upward.
using LocalAddressMap = std::map<Endpoint6, AdapterInfo, EndpointLess>;

// Clears the map and fills it with every IPv6 unicast address of every adapter; false (map
// empty) when the adapter table cannot be read. True with an empty map when no address
// qualifies.
bool getMyLocalAddresV6(LocalAddressMap& out);
// getMyLocalAddresV6, keeping only the addresses that begin with fe80.
bool getMyLinkLocalAddresV6(LocalAddressMap& out);
// The same for the IPv4 unicast addresses, keyed by their IPv4-mapped form ::ffff:a.b.c.d.
bool getMyLocalAddresV4(LocalAddressMap& out);

} // namespace TAVRO

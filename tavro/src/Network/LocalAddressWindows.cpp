#include "tavro/src/Network/LocalAddress.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstring>
#include <cwchar>
#include <vector>

namespace TAVRO {

namespace {

// Skipping DNS servers, anycast and multicast addresses leaves the unicast list as it is. Under
// wine the call fails without these flags (no DNS server configured for IPv6), and the
// unicast list is all this code reads.
constexpr ULONG adapterFlags = GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST;

constexpr int nameBufferSize = 2049;

// UTF-16 to UTF-8; a name whose UTF-8 form does not fit the buffer becomes empty.
std::string toUtf8(const wchar_t* text)
{
    std::string out;
    if (text == nullptr || *text == 0) return out;
    char buffer[nameBufferSize];
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(std::wcslen(text)), buffer,
                                           nameBufferSize, nullptr, nullptr);
    if (length > 0) out.assign(buffer, static_cast<size_t>(length));
    return out;
}

bool readAdapters(ULONG family, LocalAddressMap& out)
{
    out.clear();
    ULONG size = 0;
    if (GetAdaptersAddresses(family, adapterFlags, nullptr, nullptr, &size) != ERROR_BUFFER_OVERFLOW) {
        return false;
    }
    // ULONGLONG elements keep the adapter records aligned.
    std::vector<ULONGLONG> buffer((size + sizeof(ULONGLONG) - 1) / sizeof(ULONGLONG));
    auto* adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    if (GetAdaptersAddresses(family, adapterFlags, nullptr, adapters, &size) != NO_ERROR) {
        return false;
    }
    for (const IP_ADAPTER_ADDRESSES* a = adapters; a != nullptr; a = a->Next) {
        for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            if (sa == nullptr || sa->sa_family != family) continue;
            Endpoint6 key;
            if (family == AF_INET6) {
                const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
                std::memcpy(key.address(), sin6->sin6_addr.s6_addr, 16);
            } else {
                const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
                uint32_t word;
                std::memcpy(&word, &sin->sin_addr, 4);
                key.setIPv4(word);
            }
            key.setScope(static_cast<uint16_t>(a->IfIndex));
            AdapterInfo& info = out[key];
            info.friendlyName = toUtf8(a->FriendlyName);
            info.description = toUtf8(a->Description);
        }
    }
    return true;
}

} // namespace

bool getMyLocalAddresV6(LocalAddressMap& out) { return readAdapters(AF_INET6, out); }

bool getMyLinkLocalAddresV6(LocalAddressMap& out)
{
    if (!getMyLocalAddresV6(out)) return false;
    for (auto it = out.begin(); it != out.end();) {
        if (it->first.group(0) != 0xfe80) {
            it = out.erase(it);
        } else {
            ++it;
        }
    }
    return true;
}

bool getMyLocalAddresV4(LocalAddressMap& out) { return readAdapters(AF_INET, out); }

} // namespace TAVRO

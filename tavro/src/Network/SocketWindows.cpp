/*
 * Implements Socket and SocketSet on Windows Sockets. Every Socket constructor passes the
 * process-wide networkStarted flag to startNetwork, so the network starts once per process.
 * Endpoints reach the system as IPv6 socket addresses built by toSockaddr, and received addresses
 * come back through fromSockaddr, with an IPv4 source becoming an IPv4-mapped endpoint.
 * Single-socket waits and SocketSet waits both go through selectReadable, which returns 0, 1 or 2.
 * The scope a bind records is reused by every later sendTo.
 */
#include "tavro/src/Network/Socket.h"

#include "tavro/src/Err.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace TAVRO {

// The header holds the handle as a plain integer so it needs no Windows header; these checks tie
// that integer, its invalid value and the 64-entry ready set to SOCKET, INVALID_SOCKET and fd_set.
static_assert(sizeof(SOCKET) == sizeof(SocketHandle), "the handle must hold a SOCKET");
static_assert(INVALID_SOCKET == invalidSocketHandle, "invalid handles must agree");
static_assert(FD_SETSIZE >= SocketSet::capacity, "the ready set must fit an fd_set");

namespace {

// Set by startNetwork once Windows Sockets has started, and left clear after a failed start so the
// next Socket constructor tries again.
bool networkStarted = false;

constexpr int ipDontFragment = 14;
constexpr int ipMtuDiscover = 71;
constexpr int mtuDiscoverAlways = 1;
constexpr int listenBacklog = 1000;

int startWinsock()
{
    WSADATA info;
    return WSAStartup(0x0002, &info);
}

void cleanupWinsock() { WSACleanup(); }

// The cleanup runs at process exit; a nonzero return from atexit means registration failed, which
// startNetwork turns into an Err.
int registerWinsockCleanup() { return std::atexit(cleanupWinsock); }

SOCKET sock(SocketHandle h) { return static_cast<SOCKET>(h); }

bool setIntOption(SocketHandle h, int level, int name, int value)
{
    return setsockopt(sock(h), level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

bool setDwordOption(SocketHandle h, int level, int name, DWORD value)
{
    return setsockopt(sock(h), level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

// The outgoing unicast interface. The index is documented in host order for IPv6, but some
// socket layers read it in network order as for IPv4; a small index byte-swapped is never a
// valid one, so the second form is tried only when the first is refused.
bool setUnicastInterface(SocketHandle h, uint32_t index)
{
    return setDwordOption(h, IPPROTO_IPV6, IPV6_UNICAST_IF, index) ||
           setDwordOption(h, IPPROTO_IPV6, IPV6_UNICAST_IF, htonl(index));
}

sockaddr_in6 toSockaddr(const Endpoint6& e, uint32_t scopeId)
{
    sockaddr_in6 a;
    std::memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    // The port is copied into sin6_port unconverted, so rawPort must already be in network byte
    // order.
    a.sin6_port = e.rawPort();
    a.sin6_flowinfo = 0;
    std::memcpy(&a.sin6_addr, e.address(), 16);
    a.sin6_scope_id = scopeId;
    return a;
}

// Address and port of a received socket address; an IPv4 source becomes ::ffff:a.b.c.d. The
// scope is written only for IPv6 sources and only when asked.
void fromSockaddr(const sockaddr_storage& s, Endpoint6& e, bool withScope)
{
    // Only IPv6 and IPv4 addresses are converted; any other family leaves the endpoint untouched.
    if (s.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
        std::memcpy(e.address(), &a.sin6_addr, 16);
        e.setRawPort(a.sin6_port);
        // The scope id is cut to the 16 bits the endpoint keeps.
        if (withScope) e.setScope(static_cast<uint16_t>(a.sin6_scope_id));
    } else if (s.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(s);
        uint32_t word;
        std::memcpy(&word, &a.sin_addr, 4);
        // The four address bytes are passed to setIPv4 as they lie in memory, without any byte
        // order conversion.
        e.setIPv4(word);
        e.setRawPort(a.sin_port);
        if (withScope) e.setScope(0);
    }
}

int selectReadable(fd_set& set, int largest, uint32_t timeoutUs)
{
    timeval tv;
    // The microseconds are split into seconds and a remainder, for example 2500000 becomes 2 s and
    // 500000 us.
    tv.tv_sec = static_cast<long>(timeoutUs / 1000000u);
    tv.tv_usec = static_cast<long>(timeoutUs % 1000000u);
    const int r = select(largest + 1, &set, nullptr, nullptr, &tv);
    if (r == SOCKET_ERROR) return 0;
    return r == 0 ? 1 : 2;
}

// A buffer larger than INT_MAX still receives, at most INT_MAX bytes, because the receive calls
// take an int length.
int receiveLength(uint64_t size) { return static_cast<int>(std::min<uint64_t>(size, INT_MAX)); }

} // namespace

void Socket::startNetwork(bool& started, int (*startup)(), int (*registerCleanup)())
{
    if (started) return;
    // Both calls run before either result is checked, so the cleanup is registered even when
    // start-up fails.
    const int startResult = startup();
    const int registerResult = registerCleanup();
    if (registerResult != 0) throw Err(__FILE__, 65, 0, 0);
    if (startResult != 0) throw Err(__FILE__, 68, 0, 0);
    started = true;
}

Socket::Socket() { startNetwork(networkStarted, startWinsock, registerWinsockCleanup); }

Socket::~Socket() { close(); }

bool Socket::open(SocketKind kind)
{
    // Reopening closes the old handle first, so one Socket never holds two handles.
    if (isOpen()) close();
    kind_ = kind;
    int family, type;
    switch (kind) {
    case 0: family = AF_INET; type = SOCK_STREAM; break;
    case 1: family = AF_INET; type = SOCK_DGRAM; break;
    case 2: case 4: family = AF_INET6; type = SOCK_STREAM; break;
    case 3: case 5: family = AF_INET6; type = SOCK_DGRAM; break;
    // An unknown kind fails with the socket closed but kind_ already set to that kind.
    default: return false;
    }
    const SOCKET s = ::socket(family, type, 0);
    if (s == INVALID_SOCKET) return false;
    handle_ = static_cast<SocketHandle>(s);

    // The UDP IPv4 kind needs broadcast; without it the new handle is closed, and the socket stays
    // closed.
    if (kind == 1) {
        if (!setIntOption(handle_, SOL_SOCKET, SO_BROADCAST, 1)) {
            closesocket(s);
            handle_ = invalidSocketHandle;
            return false;
        }
        // A value of 0 selects blocking mode, which matches the blocking_ flag set below.
        u_long nonBlocking = 0;
        ioctlsocket(s, FIONBIO, &nonBlocking);
    }
    // Options that do not apply to this protocol or family simply fail.
    setIntOption(handle_, IPPROTO_TCP, TCP_NODELAY, 1);
    setIntOption(handle_, SOL_SOCKET, SO_REUSEADDR, 1);
    setIntOption(handle_, IPPROTO_IP, ipDontFragment, 1);
    setIntOption(handle_, IPPROTO_IP, ipMtuDiscover, mtuDiscoverAlways);
    // Kinds 2 and 3 accept only IPv6 peers; kinds 4 and 5 clear the flag so IPv4-mapped peers are
    // accepted too.
    if (family == AF_INET6) setIntOption(handle_, IPPROTO_IPV6, IPV6_V6ONLY, kind == 2 || kind == 3 ? 1 : 0);
    // New sockets block by default, and blocking_ records that for every kind.
    blocking_ = true;
    return true;
}

void Socket::close()
{
    if (!isOpen()) return;
    // TCP sockets are shut down in both directions before closing; kind_ and blocking_ keep their
    // old values.
    if (isTcp()) ::shutdown(sock(handle_), SD_BOTH);
    closesocket(sock(handle_));
    handle_ = invalidSocketHandle;
}

// Unlike close, this leaves the handle open and owned by the socket.
bool Socket::shutdown() { return ::shutdown(sock(handle_), SD_BOTH) == 0; }

bool Socket::setBlocking(bool blocking)
{
    u_long nonBlocking = blocking ? 0 : 1;
    // blocking_ changes only when the platform accepts the new mode.
    if (ioctlsocket(sock(handle_), FIONBIO, &nonBlocking) != 0) return false;
    blocking_ = blocking;
    return true;
}

bool Socket::bind(Endpoint6& local)
{
    scope_ = 0;
    // For example, fe80::1 with scope 5 gives scope_ 5, while ::1 with scope 0 leaves scope_ at 0.
    if (local.isLinkLocal() || (local.isLoopback() && local.scope() != 0)) scope_ = local.scope();
    const sockaddr_in6 a = toSockaddr(local, scope_);
    if (::bind(sock(handle_), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        lastError_ = WSAGetLastError();
        return false;
    }
    // With port 0 the system picks the port, which getsockname reads back into the caller's
    // endpoint; if that read fails the socket stays bound but the result is false.
    if (local.isPortZero()) {
        sockaddr_storage bound;
        int length = sizeof bound;
        if (getsockname(sock(handle_), reinterpret_cast<sockaddr*>(&bound), &length) != 0) return false;
        if (bound.ss_family == AF_INET6)
            local.setRawPort(reinterpret_cast<const sockaddr_in6&>(bound).sin6_port);
        else if (bound.ss_family == AF_INET)
            local.setRawPort(reinterpret_cast<const sockaddr_in&>(bound).sin_port);
    }
    // A bound TCP socket starts listening at once, with a backlog of 1000.
    if (isTcp() && listen(sock(handle_), listenBacklog) != 0) return false;
    // The unicast interface is set only when the multicast interface is accepted, and both results
    // are ignored: a successful bind stays true.
    if (scope_ != 0 && setDwordOption(handle_, IPPROTO_IPV6, IPV6_MULTICAST_IF, scope_))
        setUnicastInterface(handle_, scope_);
    return true;
}

bool Socket::bindIPv4(const Endpoint6& local)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = local.rawPort();
    // The endpoint's address is ignored: the socket binds every IPv4 address at the endpoint's
    // port.
    a.sin_addr.s_addr = INADDR_ANY;
    if (::bind(sock(handle_), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return false;
    if (isUdp()) return setIntOption(handle_, SOL_SOCKET, SO_BROADCAST, 1);
    return true;
}

bool Socket::joinMulticast(const Endpoint6& group)
{
    ipv6_mreq request;
    std::memset(&request, 0, sizeof request);
    std::memcpy(&request.ipv6mr_multiaddr, group.address(), 16);
    // The group's scope serves as the interface index.
    request.ipv6mr_interface = group.scope();
    return setsockopt(sock(handle_), IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP,
                      reinterpret_cast<const char*>(&request), sizeof request) == 0;
}

bool Socket::setMulticastInterface(uint32_t interfaceIndex)
{
    // Both interfaces must be accepted for a true result.
    if (!setDwordOption(handle_, IPPROTO_IPV6, IPV6_MULTICAST_IF, interfaceIndex)) return false;
    return setUnicastInterface(handle_, interfaceIndex);
}

bool Socket::connect(const Endpoint6& to)
{
    // The connection is made with scope 0, whatever the endpoint or socket holds.
    const sockaddr_in6 a = toSockaddr(to, 0);
    return ::connect(sock(handle_), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

bool Socket::accept(Socket& into, Endpoint6& peer)
{
    // The old handle of `into` is closed even when the accept then fails.
    into.close();
    sockaddr_storage from;
    int length = sizeof from;
    const SOCKET s = ::accept(sock(handle_), reinterpret_cast<sockaddr*>(&from), &length);
    // A failed accept stores INVALID_SOCKET, which equals invalidSocketHandle, so `into` then
    // reads as closed.
    into.handle_ = static_cast<SocketHandle>(s);
    if (s == INVALID_SOCKET) return false;
    // The peer's scope is not written.
    fromSockaddr(from, peer, false);
    return true;
}

int Socket::acceptWait(Socket& into, Endpoint6& peer, uint32_t timeoutUs)
{
    const int r = waitReadable(timeoutUs);
    // A select failure (0) or time-out (1) is passed through unchanged.
    if (r != 2) return r;
    return accept(into, peer) ? 2 : 0;
}

int Socket::waitReadable(uint32_t timeoutUs)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(sock(handle_), &set);
    return selectReadable(set, static_cast<int>(handle_), timeoutUs);
}

bool Socket::sendTo(ByteSpan data, const Endpoint6& to, bool retry)
{
    // The scope recorded by bind takes precedence over the destination's own scope.
    const sockaddr_in6 a = toSockaddr(to, scope_ != 0 ? scope_ : to.scope());
    // An oversized datagram fails before any send, with WSAEMSGSIZE kept as the last error.
    if (data.size() > INT_MAX) {
        lastError_ = WSAEMSGSIZE;
        return false;
    }
    const int length = static_cast<int>(data.size());
    bool switched = false;
    int repeats = 0;
    for (;;) {
        const int sent = ::sendto(sock(handle_), reinterpret_cast<const char*>(data.data()), length, 0,
                                  reinterpret_cast<const sockaddr*>(&a), sizeof a);
        // Only a send of the whole length ends the loop as a success.
        if (sent == length) break;
        if (sent == SOCKET_ERROR) {
            const int error = WSAGetLastError();
            lastError_ = error;
            // Only no-buffer-space and would-block errors are retried; every other error fails at
            // once.
            if (!retry || (error != WSAEWOULDBLOCK && error != WSAENOBUFS)) return false;
        } else if (!retry) {
            return false;
        }
        // The platform keeps refusing although the socket already blocks (no buffer space, or
        // the switch to blocking failed): give up after a bounded number of repeats.
        if (++repeats > sendRetryLimit) {
            if (switched) setBlocking(false);
            return false;
        }
        // The switch to blocking is tried after each refusal until one succeeds. For example, on a
        // non-blocking socket a would-block error switches it to blocking, the next send succeeds,
        // and the socket is switched back below. After 101 refused sends the call gives up.
        if (!blocking_ && setBlocking(true)) switched = true;
    }
    if (switched) setBlocking(false);
    return true;
}

bool Socket::send(ByteSpan data)
{
    // An oversized buffer fails without touching lastError_.
    if (data.size() > INT_MAX) return false;
    const int length = static_cast<int>(data.size());
    return ::send(sock(handle_), reinterpret_cast<const char*>(data.data()), length, 0) == length;
}

bool Socket::receiveFrom(std::vector<uint8_t>& data, Endpoint6& sender)
{
    data.resize(maxDatagram_);
    uint32_t count = 0;
    // The inner receive always returns true; a failure shows only as a count of 0.
    receiveFrom(ByteSpan(data), count, sender);
    data.resize(count);
    return true;
}

bool Socket::receiveFrom(ByteSpan buffer, uint32_t& count, Endpoint6& sender)
{
    sockaddr_storage from;
    int length = sizeof from;
    const int r = ::recvfrom(sock(handle_), reinterpret_cast<char*>(buffer.data()), receiveLength(buffer.size()),
                             0, reinterpret_cast<sockaddr*>(&from), &length);
    if (r == SOCKET_ERROR) {
        count = 0;
        return true;
    }
    // The sender is written with its scope, and only after a successful receive.
    count = static_cast<uint32_t>(r);
    fromSockaddr(from, sender, true);
    return true;
}

bool Socket::receive(std::vector<uint8_t>& data)
{
    data.resize(maxDatagram_);
    uint32_t count = 0;
    const bool ok = receive(ByteSpan(data), count);
    data.resize(ok ? count : 0);
    return ok;
}

bool Socket::receive(ByteSpan buffer, uint32_t& count)
{
    const int r = ::recv(sock(handle_), reinterpret_cast<char*>(buffer.data()), receiveLength(buffer.size()), 0);
    if (r > 0) {
        count = static_cast<uint32_t>(r);
        return true;
    }
    // A return of 0 gives false, with count unchanged; the vector overload resizes to 0 anyway.
    if (r == 0) return false;
    count = 0;
    // An error is still a success when it is only would-block, meaning no data is available yet;
    // count is then 0.
    return WSAGetLastError() == WSAEWOULDBLOCK;
}

std::unique_ptr<SocketSet> SocketSet::create() { return std::unique_ptr<SocketSet>(new SocketSet()); }

int SocketSet::wait(uint32_t timeoutUs)
{
    fd_set set;
    FD_ZERO(&set);
    SocketHandle largest = 0;
    for (SocketHandle h : members_) {
        // std::set iterates in ascending order, so the 64 lowest handles fill the fd_set's count
        // and array directly.
        if (set.fd_count >= capacity) break;
        set.fd_array[set.fd_count++] = sock(h);
        // Because the order is ascending, the handle added last is the largest.
        largest = h;
    }
    const int r = selectReadable(set, static_cast<int>(largest), timeoutUs);
    // The ready list is cleared on every wait, so after a failure or a time-out no handle reads as
    // ready.
    ready_.count = 0;
    if (r == 2) {
        // Select leaves only the readable handles in the set, and those are copied into the ready
        // list.
        for (u_int i = 0; i < set.fd_count && i < capacity; ++i)
            ready_.handles[ready_.count++] = static_cast<SocketHandle>(set.fd_array[i]);
    }
    return r;
}

bool SocketSet::isReady(SocketHandle h) const
{
    // A linear search over at most 64 handles.
    for (uint32_t i = 0; i < ready_.count; ++i)
        if (ready_.handles[i] == h) return true;
    return false;
}

} // namespace TAVRO

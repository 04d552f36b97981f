#pragma once
// The base library's socket: TCP or UDP over IPv4 or IPv6, chosen by the kind at open. Failures
// are boolean results; the Windows Sockets error of the last failed bind or send is kept. Only
// the constructor throws (Err, when Windows Sockets cannot be started).
//
// This header carries no Windows header: the handle is held as an integer of pointer width,
// the width of the platform's SOCKET.
#include "tavro/src/Network/ByteSpan.h"
#include "tavro/src/Network/Endpoint6.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace TAVRO {

using SocketHandle = uintptr_t;
constexpr SocketHandle invalidSocketHandle = ~SocketHandle(0);

// The kind of socket that open creates.
using SocketKind = int32_t;
namespace SocketKinds {
constexpr SocketKind tcpIPv4 = 0;
constexpr SocketKind udpIPv4 = 1;       // broadcast enabled
constexpr SocketKind tcpIPv6 = 2;       // IPv6 only
constexpr SocketKind udpIPv6 = 3;       // IPv6 only: the kind every user of the system opens
constexpr SocketKind tcpDualStack = 4;  // IPv6 with IPv4-mapped peers
constexpr SocketKind udpDualStack = 5;
} // namespace SocketKinds

class Socket {
public:
    // Receive sizes: the default, and the one the stream's larger socket uses.
    static constexpr uint64_t defaultMaxDatagram = 1500;
    static constexpr uint64_t largeMaxDatagram = 4096;
    // How often a retrying send repeats on a socket that is already blocking before it gives up.
    static constexpr int sendRetryLimit = 100;

    // A closed socket. The first construction in the process starts Windows Sockets; throws Err
    // when that fails.
    Socket();
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool open(SocketKind kind = SocketKinds::udpIPv6);
    void close();
    bool shutdown();
    bool isOpen() const { return handle_ != invalidSocketHandle; }
    SocketHandle handle() const { return handle_; }
    // Forgets the handle without closing it.
    void resetHandle() { handle_ = invalidSocketHandle; }
    SocketKind kind() const { return kind_; }
    bool isTcp() const { return kind_ == 0 || kind_ == 2 || kind_ == 4; }
    bool isUdp() const { return kind_ == 1 || kind_ == 3 || kind_ == 5; }
    bool setBlocking(bool blocking);
    bool blocking() const { return blocking_; }
    int32_t lastError() const { return lastError_.load(std::memory_order_relaxed); }
    uint16_t scope() const { return static_cast<uint16_t>(scope_); }
    uint64_t maxDatagram() const { return maxDatagram_; }
    void setLargeDatagrams() { maxDatagram_ = largeMaxDatagram; }
    void setDestination(const Endpoint6& to) { destination_ = to; }
    const Endpoint6& destination() const { return destination_; }

    // Binds to the endpoint; a port of 0 is replaced in the caller's endpoint by the one the
    // system chose. A link-local address (and ::1 with a scope) sets the socket's scope, which
    // every later sendTo uses.
    bool bind(Endpoint6& local);
    bool bindIPv4(const Endpoint6& local);
    bool joinMulticast(const Endpoint6& group);
    bool setMulticastInterface(uint32_t interfaceIndex);
    bool connect(const Endpoint6& to);
    // Accepts one connection of this listening socket into `into`, closing its old handle first.
    bool accept(Socket& into, Endpoint6& peer);
    // 0 error, 1 time-out, 2 accepted.
    int acceptWait(Socket& into, Endpoint6& peer, uint32_t timeoutUs);

    // 0 when select fails, 1 on time-out, 2 when readable.
    int waitReadable(uint32_t timeoutUs);
    int pollReadable() { return waitReadable(0); }

    // One datagram. With retry, a send that reports no buffer space (or would block) is repeated
    // at once on a blocking socket; a socket this call switched to blocking is switched back.
    bool sendTo(ByteSpan data, const Endpoint6& to, bool retry);
    bool sendToDestination(ByteSpan data) { return sendTo(data, destination_, true); }
    bool send(ByteSpan data);

    // One datagram into the vector (resized to maxDatagram, then to the length received). A
    // failed receive gives an empty vector and still returns true.
    bool receiveFrom(std::vector<uint8_t>& data, Endpoint6& sender);
    bool receiveFrom(ByteSpan buffer, uint32_t& count, Endpoint6& sender);
    bool receive(std::vector<uint8_t>& data);
    bool receive(ByteSpan buffer, uint32_t& count);

    // Starts Windows Sockets once: `started` is the process's flag, `startup` and
    // `registerCleanup` return 0 on success. Throws Err with line 65 when the registration
    // fails, else with line 68 when the start-up fails, and then leaves the flag clear.
    static void startNetwork(bool& started, int (*startup)(), int (*registerCleanup)());

private:
    SocketHandle handle_ = invalidSocketHandle;
    SocketKind kind_ = 0;
    uint64_t maxDatagram_ = defaultMaxDatagram;
    bool blocking_ = false;
    // The log sink's socket sends from every logging thread at once: the error is one atomic word.
    std::atomic<int32_t> lastError_{0};
    uint32_t scope_ = 0;
    Endpoint6 destination_;
};

// Socket handles waited on together, at most 64 at a time (the platform's select limit).
class SocketSet {
public:
    static constexpr unsigned capacity = 64;

    static std::unique_ptr<SocketSet> create();
    static void destroy(std::unique_ptr<SocketSet> set) { set.reset(); }

    void add(SocketHandle h) { members_.insert(h); }
    void remove(SocketHandle h) { members_.erase(h); }
    void clear() { members_.clear(); }
    // Waits on the 64 lowest member handles: 0 when select fails, 1 on time-out, 2 when at
    // least one is readable.
    int wait(uint32_t timeoutUs);
    // The handle was readable in the last wait.
    bool isReady(SocketHandle h) const;

private:
    SocketSet() = default;

    // The ready set, in the platform's form: a count and room for 64 handles.
    struct Ready {
        uint32_t count = 0;
        SocketHandle handles[capacity] = {};
    } ready_;
    std::set<SocketHandle> members_;
};

} // namespace TAVRO

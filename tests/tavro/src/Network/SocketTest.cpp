/*
 * Exercises the Socket wrapper and SocketSet against real Windows Sockets, over loopback and, in
 * the SocketLinkTest cases, over the test bed's tvh0 and tvh1 links. Small helpers built on the
 * raw Winsock API (getsockopt, GetAdaptersAddresses, a probe bind) check what Socket did without
 * relying on its own accessors. The tests cover network start-up and its error report, opening,
 * closing and resetting handles, bind and the scope a socket takes, datagram and stream transfer,
 * timed waits, the 64-handle limit of SocketSet and the retrying send. Constructing a Socket
 * starts networking, so raw Winsock calls come after one exists.
 */
#include "tavro/src/Network/Socket.h"

#include "tavro/src/Err.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace TAVRO;

namespace {

// The link-local address and interface index of a test-bed interface (tvh0, tvh1).
struct LinkAddress {
    Endpoint6 address;  // port 0, scope = interface index
    uint32_t index = 0;
};

// Lists IPv6 adapter addresses into a fixed 32 KiB buffer and finds the adapter whose friendly
// name equals name. It returns that adapter's first link-local unicast address, with port 0 and
// the scope set to the interface index. It returns false if the query fails or no such address
// exists.
bool findLinkAddress(const wchar_t* name, LinkAddress& out)
{
    ULONG size = 32 * 1024;
    std::vector<uint8_t> buffer(size);
    const ULONG flags = GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST;
    auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    if (GetAdaptersAddresses(AF_INET6, flags, nullptr, list, &size) != NO_ERROR) return false;
    for (auto* a = list; a; a = a->Next) {
        if (!a->FriendlyName || std::wstring(a->FriendlyName) != name) continue;
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            const auto* s = reinterpret_cast<const sockaddr_in6*>(u->Address.lpSockaddr);
            // Entries of another family are skipped before their 16 address bytes are copied.
            if (s->sin6_family != AF_INET6) continue;
            Endpoint6 e;
            std::memcpy(e.address(), &s->sin6_addr, 16);
            if (!e.isLinkLocal()) continue;
            e.setScope(static_cast<uint16_t>(a->IfIndex));
            out.address = e;
            out.index = a->IfIndex;
            return true;
        }
    }
    return false;
}

// The test bed's two host-side links; the tests that need them fail outside the test bed.
class SocketLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal assert in SetUp skips the test body, so these tests fail outside the test bed
        // instead of passing without checking anything.
        ASSERT_TRUE(std::getenv("TESTBED_HOST_NS")) << "run inside tools/testbed";
        ASSERT_TRUE(findLinkAddress(L"tvh0", tvh0)) << "no link-local address on tvh0";
        ASSERT_TRUE(findLinkAddress(L"tvh1", tvh1)) << "no link-local address on tvh1";
    }
    LinkAddress tvh0, tvh1;
};

DWORD dwordOption(const Socket& s, int level, int name)
{
    DWORD value = 0;  // some options fill fewer than four bytes
    int length = sizeof value;
    // On failure the result is 0xEEEEEEEE, which the option table in
    // OpenCreatesEachKindWithItsOptions uses as its "not readable" value.
    if (getsockopt(static_cast<SOCKET>(s.handle()), level, name, reinterpret_cast<char*>(&value), &length) != 0)
        return 0xEEEEEEEEu;
    return value;
}

// Whether some socket still holds [::1]:port: a socket without address reuse can bind it only
// when nobody does.
bool portFree(uint16_t port)
{
    // Binds a fresh exclusive-use UDP socket to [::1]:port and closes it at once. It returns true
    // only when that bind succeeded, so true means the port is free; a failed socket() call also
    // gives false.
    const SOCKET s = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return false;
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    const bool ok = ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    closesocket(s);
    return ok;
}

// Opens s and binds it to ::1 with port 0. Bind writes the system's chosen port into local, so the
// returned endpoint is where s can be reached. EXPECT is used, so a failure is recorded but the
// caller goes on.
Endpoint6 boundLoopback(Socket& s, SocketKind kind = SocketKinds::udpIPv6)
{
    Endpoint6 local = Endpoint6::loopback(0);
    EXPECT_TRUE(s.open(kind));
    EXPECT_TRUE(s.bind(local));
    return local;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    // Byte i is seed + 7*i modulo 256; for example, seed 6 gives 6, 13, 20. Different seeds give
    // payloads of the same length that can still be told apart.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// Receives one datagram, waiting up to a second for it.
std::vector<uint8_t> receiveOne(Socket& s, Endpoint6& sender)
{
    std::vector<uint8_t> data;
    // A result of 2 from waitReadable means readable; 1 is a time-out and 0 a failure, as the
    // waiting tests show. On anything but 2, the result is empty and sender is untouched.
    if (s.waitReadable(1000000) == 2) s.receiveFrom(data, sender);
    return data;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---- start-up and the exception record -------------------------------------------------------

int calls;
// calls counts how many steps startNetwork ran. failingStep returns 1 and goodStep returns 0, the
// values startNetwork treats as failure and success.
int failingStep() { ++calls; return 1; }
int goodStep() { ++calls; return 0; }

TEST(SocketStartup, FailureThrowsWithTheStepsLineAndRetriesNextTime)
{
    // Each case pairs a start-up step with an exit-registration step and gives the Err line it
    // expects. When both steps fail, the registration's line must be the one reported.
    struct Case { int (*startup)(); int (*registerCleanup)(); int32_t line; };
    const Case cases[] = {
        {failingStep, goodStep, 68},     // WSAStartup failed
        {goodStep, failingStep, 65},     // exit registration failed
        {failingStep, failingStep, 65},  // the registration is reported first
    };
    for (const Case& c : cases) {
        bool started = false;
        calls = 0;
        std::string file;
        int32_t line = 0;
        // A failed start-up writes an assert record to stderr as well as throwing. The captured
        // text must name the same file and line as the Err.
        testing::internal::CaptureStderr();
        try {
            Socket::startNetwork(started, c.startup, c.registerCleanup);
        } catch (const Err& e) {
            file = e.file;
            line = e.line;
            EXPECT_EQ(e.code, 0);
            EXPECT_EQ(e.data, 0u);
        }
        const std::string report = testing::internal::GetCapturedStderr();
        // If nothing was thrown, line stays 0 and this assert fails.
        ASSERT_EQ(line, c.line);
        EXPECT_NE(file.find("src/Network/Socket"), std::string::npos) << file;
        EXPECT_EQ(report, "\nTAVRO ASSERT[" + file + "]Line:" + std::to_string(c.line) + "[code:0 Data:0]\n");
        EXPECT_EQ(calls, 2) << "both steps run, even after a failed start-up";
        EXPECT_FALSE(started);
        // The next construction tries again.
        Socket::startNetwork(started, goodStep, goodStep);
        EXPECT_TRUE(started);
        calls = 0;
        Socket::startNetwork(started, failingStep, failingStep);
        EXPECT_EQ(calls, 0) << "a started process does not start again";
    }
}

// ---- open, close ----------------------------------------------------------------------------

TEST(Socket, NewSocketIsClosedWithDefaults)
{
    Socket s;
    EXPECT_FALSE(s.isOpen());
    EXPECT_EQ(s.handle(), invalidSocketHandle);
    // A new socket takes datagrams of up to 1500 bytes. setLargeDatagrams raises the limit to
    // 4096, which the oversized-datagram test relies on to receive 1600 bytes.
    EXPECT_EQ(s.maxDatagram(), 1500u);
    EXPECT_TRUE(s.destination().isEmpty());
    EXPECT_EQ(s.kind(), 0);
    EXPECT_FALSE(s.blocking());
    EXPECT_EQ(s.lastError(), 0);
    EXPECT_EQ(s.scope(), 0);
    s.setLargeDatagrams();
    EXPECT_EQ(s.maxDatagram(), 4096u);
}

TEST(Socket, OpenCreatesEachKindWithItsOptions)
{
    struct Case { SocketKind kind; bool opens; bool tcp; int family; DWORD v6only; DWORD broadcast; };
    const DWORD none = 0xEEEEEEEEu;  // option not readable on that family
    // Kinds 0 to 5 cover TCP and UDP over IPv4, over IPv6 with IPV6_V6ONLY set, and over IPv6 with
    // it cleared. Kinds 6 and -1 must fail to open, yet kind() still reports them. Only IPv4 UDP
    // expects broadcast.
    const Case cases[] = {
        {0, true, true, AF_INET, none, 0},
        {1, true, false, AF_INET, none, 1},
        {2, true, true, AF_INET6, 1, 0},
        {3, true, false, AF_INET6, 1, 0},
        {4, true, true, AF_INET6, 0, 0},
        {5, true, false, AF_INET6, 0, 0},
        {6, false, false, 0, 0, 0},
        {-1, false, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        Socket s;
        EXPECT_EQ(s.open(c.kind), c.opens);
        EXPECT_EQ(s.isOpen(), c.opens);
        EXPECT_EQ(s.kind(), c.kind);
        EXPECT_EQ(s.isTcp(), c.opens && c.tcp);
        EXPECT_EQ(s.isUdp(), c.opens && !c.tcp);
        if (!c.opens) continue;
        // An opened socket reports blocking, while an unopened one reports false.
        EXPECT_TRUE(s.blocking());
        WSAPROTOCOL_INFOW info;
        int infoLength = sizeof info;
        ASSERT_EQ(getsockopt(static_cast<SOCKET>(s.handle()), SOL_SOCKET, SO_PROTOCOL_INFOW,
                             reinterpret_cast<char*>(&info), &infoLength), 0);
        EXPECT_EQ(info.iAddressFamily, c.family);
        EXPECT_EQ(info.iSocketType, c.tcp ? SOCK_STREAM : SOCK_DGRAM);
        if (c.family == AF_INET6) {
            EXPECT_EQ(dwordOption(s, IPPROTO_IPV6, IPV6_V6ONLY), c.v6only);
        }
        // Compared as booleans, since the option may read back as any nonzero value; every kind
        // must also have SO_REUSEADDR, and TCP kinds TCP_NODELAY.
        EXPECT_EQ(dwordOption(s, SOL_SOCKET, SO_BROADCAST) != 0, c.broadcast != 0);
        EXPECT_NE(dwordOption(s, SOL_SOCKET, SO_REUSEADDR), 0u);
        if (c.tcp) {
            EXPECT_NE(dwordOption(s, IPPROTO_TCP, TCP_NODELAY), 0u);
        }
    }
}

TEST(Socket, ReopenCloseAndDestructionReleaseTheHandle)
{
    uint16_t port;
    {
        Socket s;
        port = boundLoopback(s).port();
        // Each portFree check shows whether the previous handle still holds its port. Calling open
        // on an open socket, calling close (a second call is harmless) and leaving the scope all
        // release it.
        ASSERT_FALSE(portFree(port)) << "the probe must see a bound port";
        ASSERT_TRUE(s.open());
        EXPECT_TRUE(s.isOpen());
        EXPECT_TRUE(portFree(port)) << "reopening closes the old handle";

        port = boundLoopback(s).port();
        s.close();
        EXPECT_FALSE(s.isOpen());
        EXPECT_TRUE(portFree(port));
        s.close();
        EXPECT_FALSE(s.isOpen());

        port = boundLoopback(s).port();
    }
    EXPECT_TRUE(portFree(port)) << "destruction closes the handle";

    Socket s;
    port = boundLoopback(s).port();
    const SocketHandle h = s.handle();
    // resetHandle drops the handle without closing it, so the port stays taken and the test closes
    // the raw handle itself.
    s.resetHandle();
    EXPECT_FALSE(s.isOpen());
    EXPECT_FALSE(portFree(port)) << "a reset forgets the handle without closing it";
    closesocket(static_cast<SOCKET>(h));
}

// ---- bind and the scope ---------------------------------------------------------------------

TEST(Socket, BindToAnyWritesTheChosenPortBack)
{
    Socket s;
    ASSERT_TRUE(s.open());
    Endpoint6 any;
    // bind does not use a scope on an address that is not link-local: the socket's scope stays 0
    // and the endpoint keeps its 9.
    any.setScope(9);  // not link-local: ignored
    ASSERT_TRUE(s.bind(any));
    // With port 0 the system picks a port and bind writes it into the endpoint; getsockname
    // confirms the two match.
    EXPECT_NE(any.port(), 0);
    EXPECT_EQ(any.scope(), 9);
    EXPECT_EQ(s.scope(), 0);
    sockaddr_in6 bound = {};
    int length = sizeof bound;
    ASSERT_EQ(getsockname(static_cast<SOCKET>(s.handle()), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    EXPECT_EQ(ntohs(bound.sin6_port), any.port());

    // A port that is given stays as it is.
    Socket t;
    ASSERT_TRUE(t.open());
    Endpoint6 fixed = Endpoint6::loopback(0);
    {
        Socket probe;
        // The probe learns a free loopback port and closes when its block ends, so t can bind that
        // same port; bind then leaves a given port unchanged.
        fixed = boundLoopback(probe);
    }
    const uint16_t port = fixed.port();
    ASSERT_TRUE(t.bind(fixed));
    EXPECT_EQ(fixed.port(), port);
}

TEST(Socket, BindIPv4TakesTheWildcardAndThePort)
{
    Socket udp;  // starts Windows Sockets
    // A port nobody holds: let the system choose one, then give it back.
    uint16_t port;
    {
        // Binds a raw IPv4 socket to port 0, reads back the port it got and closes it, giving a
        // port that was free a moment ago.
        const SOCKET probe = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_NE(probe, INVALID_SOCKET);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        ASSERT_EQ(::bind(probe, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        int length = sizeof a;
        ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&a), &length), 0);
        port = ntohs(a.sin_port);
        closesocket(probe);
    }
    ASSERT_TRUE(udp.open(SocketKinds::udpIPv4));
    const Endpoint6 local(0, 0, 0, 0, port);
    ASSERT_TRUE(udp.bindIPv4(local));
    sockaddr_in bound = {};
    int length = sizeof bound;
    ASSERT_EQ(getsockname(static_cast<SOCKET>(udp.handle()), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    EXPECT_EQ(bound.sin_family, AF_INET);
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_EQ(ntohs(bound.sin_port), port);
    EXPECT_NE(dwordOption(udp, SOL_SOCKET, SO_BROADCAST), 0u);

    // An IPv4 sender reads as ::ffff:a.b.c.d with its port and no scope.
    const SOCKET raw = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_NE(raw, INVALID_SOCKET);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    const std::vector<uint8_t> payload = pattern(12, 6);
    ASSERT_EQ(::sendto(raw, reinterpret_cast<const char*>(payload.data()), static_cast<int>(payload.size()), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to),
              12);
    sockaddr_in from = {};
    length = sizeof from;
    ASSERT_EQ(getsockname(raw, reinterpret_cast<sockaddr*>(&from), &length), 0);
    Endpoint6 got;
    // The preset scope 4 must give way to no scope, since the expected endpoint is compared with
    // its scope.
    got.setScope(4);
    EXPECT_EQ(receiveOne(udp, got), payload);
    EXPECT_EQ(got, Endpoint6(127, 0, 0, 1, ntohs(from.sin_port)));
    closesocket(raw);

    // A stream socket is bound without listening; a failed bind leaves lastError alone.
    Socket tcp;
    ASSERT_TRUE(tcp.open(SocketKinds::tcpIPv4));
    EXPECT_TRUE(tcp.bindIPv4(Endpoint6(0, 0, 0, 0, 0)));
    // SO_ACCEPTCONN reads 0, so bindIPv4 did not put the stream socket into listening.
    EXPECT_EQ(dwordOption(tcp, SOL_SOCKET, SO_ACCEPTCONN), 0u);
    Socket v6;
    ASSERT_TRUE(v6.open());
    // bindIPv4 on an IPv6 socket fails, yet lastError stays 0.
    EXPECT_FALSE(v6.bindIPv4(local));
    EXPECT_EQ(v6.lastError(), 0);
}

TEST_F(SocketLinkTest, BindChoosesTheScopeAndOutgoingInterface)
{
    struct Case { const char* what; Endpoint6 local; bool binds; uint16_t scope; };
    Endpoint6 loopbackScoped = Endpoint6::loopback(0);
    loopbackScoped.setScope(1);
    Endpoint6 notOurs(0xfe80, 0);  // fe80::1 on tvh0's link: not a local address
    notOurs.setScope(static_cast<uint16_t>(tvh0.index));
    // A link-local address takes its interface as the socket's scope, and ::1 keeps whatever scope
    // the endpoint carried (0 or 1). A link-local address not held here fails to bind with an
    // error, but the socket's scope is still set to tvh0's index.
    const Case cases[] = {
        {"link-local with its interface", tvh0.address, true, static_cast<uint16_t>(tvh0.index)},
        {"::1 without scope", Endpoint6::loopback(0), true, 0},
        {"::1 with a scope", loopbackScoped, true, 1},
        {"link-local that is not ours", notOurs, false, static_cast<uint16_t>(tvh0.index)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Socket s;
        ASSERT_TRUE(s.open());
        Endpoint6 local = c.local;
        EXPECT_EQ(s.bind(local), c.binds);
        EXPECT_EQ(s.scope(), c.scope);
        if (!c.binds) {
            EXPECT_NE(s.lastError(), 0);
            continue;
        }
        EXPECT_EQ(s.lastError(), 0);
        EXPECT_NE(local.port(), 0);
        // The outgoing unicast interface is set as well, but not every socket layer accepts it
        // on a bound socket or reads it back, and bind ignores its result.
        if (c.scope != 0) {
            // Read back only when there is a scope, and then IPV6_MULTICAST_IF must equal it.
            EXPECT_EQ(dwordOption(s, IPPROTO_IPV6, IPV6_MULTICAST_IF), c.scope);
        }
    }
}

// ---- sending and receiving ------------------------------------------------------------------

TEST(Socket, DatagramsTravelOverLoopbackWithTheirSender)
{
    Socket receiver, sender;
    const Endpoint6 to = boundLoopback(receiver);
    const Endpoint6 from = boundLoopback(sender);
    // Sizes 0, 1 and 1500 cover an empty datagram and the default limit. data starts with 5 bytes
    // and got with scope 77, to show that receiveFrom replaces both and gives a loopback sender no
    // scope.
    for (size_t n : {size_t(0), size_t(1), size_t(1500)}) {
        SCOPED_TRACE(n);
        const std::vector<uint8_t> payload = pattern(n, static_cast<uint8_t>(n));
        ASSERT_TRUE(sender.sendTo(payload, to, false));
        Endpoint6 got;
        got.setScope(77);
        std::vector<uint8_t> data(5, 0xAA);
        ASSERT_EQ(receiver.waitReadable(1000000), 2);
        ASSERT_TRUE(receiver.receiveFrom(data, got));
        EXPECT_EQ(data, payload);
        EXPECT_TRUE(got.sameAddress(from));
        EXPECT_EQ(got.port(), from.port());
        EXPECT_EQ(got.scope(), 0);
    }

    // Into a caller's buffer, and through the stored destination.
    sender.setDestination(to);
    EXPECT_EQ(sender.destination(), to);
    const std::vector<uint8_t> payload = pattern(300, 3);
    ASSERT_TRUE(sender.sendToDestination(payload));
    uint8_t buffer[400];
    uint32_t count = 12345;
    Endpoint6 got;
    ASSERT_EQ(receiver.waitReadable(1000000), 2);
    ASSERT_TRUE(receiver.receiveFrom(ByteSpan(buffer, sizeof buffer), count, got));
    ASSERT_EQ(count, 300u);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buffer));
    EXPECT_EQ(got.port(), from.port());
}

TEST(Socket, OversizedAndMissingDatagramsReadAsEmpty)
{
    Socket receiver, sender;
    const Endpoint6 to = boundLoopback(receiver);
    const Endpoint6 from = boundLoopback(sender);
    Endpoint6 marker = Endpoint6::loopback(4321);
    marker.setScope(5);

    // Nothing queued on a non-blocking socket.
    ASSERT_TRUE(receiver.setBlocking(false));
    EXPECT_FALSE(receiver.blocking());
    Endpoint6 got = marker;
    std::vector<uint8_t> data(10, 1);
    EXPECT_TRUE(receiver.receiveFrom(data, got));
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(got, marker);
    uint8_t buffer[64];
    uint32_t count = 99;
    EXPECT_TRUE(receiver.receiveFrom(ByteSpan(buffer, sizeof buffer), count, got));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(got, marker);
    ASSERT_TRUE(receiver.setBlocking(true));

    // 1600 bytes do not fit the 1500 of a new socket: lost, read as empty.
    ASSERT_TRUE(sender.sendTo(pattern(1600, 1), to, false));
    data.assign(3, 0);
    ASSERT_EQ(receiver.waitReadable(1000000), 2);
    EXPECT_TRUE(receiver.receiveFrom(data, got));
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(got, marker);
    // The next datagram is read normally.
    ASSERT_TRUE(sender.sendTo(pattern(20, 2), to, false));
    EXPECT_EQ(receiveOne(receiver, got), pattern(20, 2));
    EXPECT_EQ(got.port(), from.port());

    // The larger receive size takes them.
    receiver.setLargeDatagrams();
    ASSERT_TRUE(sender.sendTo(pattern(1600, 4), to, false));
    EXPECT_EQ(receiveOne(receiver, got), pattern(1600, 4));
}

TEST_F(SocketLinkTest, DatagramsTravelBetweenLinkLocalAddresses)
{
    Socket receiver, sender;
    ASSERT_TRUE(receiver.open());
    ASSERT_TRUE(sender.open());
    Endpoint6 to = tvh0.address;
    // Both sockets bind tvh0's address on ports the system picks. The received sender carries
    // tvh0's index as its scope, where a loopback sender has 0.
    ASSERT_TRUE(receiver.bind(to));
    Endpoint6 from = tvh0.address;
    ASSERT_TRUE(sender.bind(from));
    ASSERT_TRUE(sender.sendTo(pattern(100, 9), to, false));
    Endpoint6 got;
    EXPECT_EQ(receiveOne(receiver, got), pattern(100, 9));
    EXPECT_TRUE(got.sameAddress(from));
    EXPECT_EQ(got.port(), from.port());
    EXPECT_EQ(got.scope(), tvh0.index);
}

TEST_F(SocketLinkTest, SendUsesTheSocketsScopeElseTheDestinations)
{
    Socket receiver;
    ASSERT_TRUE(receiver.open());
    Endpoint6 at = tvh0.address;
    ASSERT_TRUE(receiver.bind(at));

    // The destination names the wrong interface in each case; only the scope actually used
    // decides whether the datagram reaches tvh0's address.
    Endpoint6 wrongScope = at;
    wrongScope.setScope(static_cast<uint16_t>(tvh1.index));

    // A socket bound to tvh0's address uses tvh0 whatever the destination says.
    Socket scoped;
    ASSERT_TRUE(scoped.open());
    Endpoint6 local = tvh0.address;
    ASSERT_TRUE(scoped.bind(local));
    ASSERT_EQ(scoped.scope(), tvh0.index);
    // The send reaches the receiver even though the destination names tvh1.
    ASSERT_TRUE(scoped.sendTo(pattern(10, 1), wrongScope, false));
    Endpoint6 got;
    EXPECT_EQ(receiveOne(receiver, got), pattern(10, 1));

    // A socket without scope uses the destination's.
    Socket unscoped;
    Endpoint6 any;
    ASSERT_TRUE(unscoped.open());
    ASSERT_TRUE(unscoped.bind(any));
    ASSERT_EQ(unscoped.scope(), 0);
    // The send's result is not checked; a result of 1 means the 300 ms wait timed out with nothing
    // queued.
    unscoped.sendTo(pattern(10, 2), wrongScope, false);
    EXPECT_EQ(receiver.waitReadable(300000), 1) << "sent over tvh1, it must not arrive";
    ASSERT_TRUE(unscoped.sendTo(pattern(10, 3), at, false));
    EXPECT_EQ(receiveOne(receiver, got), pattern(10, 3));
}

TEST_F(SocketLinkTest, MulticastReachesAMemberOnTheInterface)
{
    Socket member, sender;
    ASSERT_TRUE(member.open());
    Endpoint6 any;
    ASSERT_TRUE(member.bind(any));
    // The multicast group uses the member's port and tvh0's scope. The sender picks tvh0 as its
    // outgoing multicast interface, which getsockopt reads back.
    Endpoint6 group(0xff02, any.port());
    group.setScope(static_cast<uint16_t>(tvh0.index));
    ASSERT_TRUE(member.joinMulticast(group));

    ASSERT_TRUE(sender.open());
    ASSERT_TRUE(sender.setMulticastInterface(tvh0.index));
    EXPECT_EQ(dwordOption(sender, IPPROTO_IPV6, IPV6_MULTICAST_IF), tvh0.index);
    ASSERT_TRUE(sender.sendTo(pattern(30, 5), group, false));
    Endpoint6 got;
    EXPECT_EQ(receiveOne(member, got), pattern(30, 5));
}

// ---- waiting --------------------------------------------------------------------------------

TEST(Socket, WaitReadableSplitsTheTimeOut)
{
    Socket s;
    const Endpoint6 at = boundLoopback(s);
    struct Case { uint32_t timeoutUs; double atLeast; };
    // Zero returns at once. The 1.2 s case runs past a whole second, so both the seconds part and
    // the microseconds part of the time-out must be kept. Each wait may overrun by less than 1.5
    // s.
    const Case cases[] = {{0, 0.0}, {200000, 0.19}, {1200000, 1.19}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeoutUs);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(s.waitReadable(c.timeoutUs), 1);
        const double waited = secondsSince(start);
        EXPECT_GE(waited, c.atLeast);
        EXPECT_LT(waited, c.atLeast + 1.5);
    }
    // pollReadable reports with the same 1 and 2, without waiting.
    EXPECT_EQ(s.pollReadable(), 1);

    Socket sender;
    ASSERT_TRUE(sender.open());
    ASSERT_TRUE(sender.sendTo(pattern(8, 0), at, false));
    const auto start = std::chrono::steady_clock::now();
    // A queued datagram ends a 5 s wait early, with 2.
    EXPECT_EQ(s.waitReadable(5000000), 2);
    EXPECT_LT(secondsSince(start), 1.0);
    EXPECT_EQ(s.pollReadable(), 2);

    Socket closed;
    EXPECT_EQ(closed.waitReadable(1000), 0) << "select fails on an invalid handle";
}

TEST(SocketSet, WaitsOnTheLowestSixtyFourHandles)
{
    // Seventy sockets are each added twice. bound is sorted by handle value, so bound[63] is the
    // 64th lowest handle and bound[64] the 65th.
    std::vector<Socket> sockets(70);
    std::vector<std::pair<SocketHandle, Endpoint6>> bound;
    auto set = SocketSet::create();
    for (Socket& s : sockets) {
        bound.emplace_back(0, boundLoopback(s));
        bound.back().first = s.handle();
        set->add(s.handle());
        set->add(s.handle());  // a second add changes nothing
    }
    std::sort(bound.begin(), bound.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Socket sender;
    ASSERT_TRUE(sender.open());

    // A datagram for a handle above the 64 lowest is not seen.
    const auto& high = bound[64];
    ASSERT_TRUE(sender.sendTo(pattern(4, 0), high.second, false));
    // Only the lowest 64 handles are waited on, so the datagram for bound[64] goes unseen and the
    // wait times out with 1.
    EXPECT_EQ(set->wait(200000), 1);
    EXPECT_FALSE(set->isReady(high.first));

    // The 64th lowest is.
    const auto& last = bound[63];
    ASSERT_TRUE(sender.sendTo(pattern(4, 0), last.second, false));
    EXPECT_EQ(set->wait(1000000), 2);
    EXPECT_TRUE(set->isReady(last.first));
    EXPECT_FALSE(set->isReady(high.first));
    EXPECT_FALSE(set->isReady(bound[0].first));

    // Once the 64th is removed, the next handle up moves into view.
    set->remove(last.first);
    EXPECT_EQ(set->wait(1000000), 2);
    EXPECT_TRUE(set->isReady(high.first));
    EXPECT_FALSE(set->isReady(last.first));

    set->clear();
    EXPECT_EQ(set->wait(1000), 0) << "select fails on an empty set";
    EXPECT_FALSE(set->isReady(high.first));
    // destroy takes the set by move; the member sockets stay open.
    SocketSet::destroy(std::move(set));
    EXPECT_TRUE(sockets[0].isOpen()) << "members are not closed with the set";
}

// ---- the retrying send ----------------------------------------------------------------------

// A datagram to an address on tvh0's link that nobody answers waits in the neighbour queue
// and keeps its share of the sender's buffer until resolution gives up (about 3 s). With a
// small send buffer, a non-blocking socket soon reports WSAEWOULDBLOCK.
TEST_F(SocketLinkTest, RetryTurnsWouldBlockIntoABlockingSend)
{
    Socket s;
    ASSERT_TRUE(s.open());
    // A one-byte send buffer lets datagrams to an unanswered neighbour fill the buffer quickly.
    // The loop stops at the first failed non-blocking send, or after 1000 sends.
    int small = 1;
    ASSERT_EQ(setsockopt(static_cast<SOCKET>(s.handle()), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small),
                         sizeof small), 0);
    ASSERT_TRUE(s.setBlocking(false));
    Endpoint6 nobody(0xfe80, 9);  // fe80::1 on tvh0's link: no such neighbour
    nobody.setScope(static_cast<uint16_t>(tvh0.index));
    const std::vector<uint8_t> payload = pattern(1200, 0);

    int sent = 0;
    while (sent < 1000 && s.sendTo(payload, nobody, false)) ++sent;
    ASSERT_LT(sent, 1000) << "the send buffer never filled";
    EXPECT_EQ(s.lastError(), WSAEWOULDBLOCK);
    EXPECT_FALSE(s.blocking());

    const auto start = std::chrono::steady_clock::now();
    // With retry on, sendTo waits for buffer space (over 0.1 s here) and succeeds. It then leaves
    // the socket non-blocking, and the raw recv confirms this.
    EXPECT_TRUE(s.sendTo(payload, nobody, true));
    EXPECT_GT(secondsSince(start), 0.1) << "the retry had to wait for buffer space";
    EXPECT_FALSE(s.blocking());
    // Really non-blocking again: a receive with nothing queued returns at once.
    char byte;
    EXPECT_EQ(recv(static_cast<SOCKET>(s.handle()), &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
}

TEST(Socket, SendFailuresKeepTheError)
{
    Socket s;
    ASSERT_TRUE(s.open());
    // Sending to an IPv4-mapped destination from an IPv6-only socket fails even with retry on. The
    // error is kept, is not WSAEWOULDBLOCK, and the socket stays blocking.
    Endpoint6 v4(127, 0, 0, 1, 9);  // IPv4-mapped on an IPv6-only socket
    EXPECT_FALSE(s.sendTo(pattern(4, 0), v4, true));
    EXPECT_NE(s.lastError(), 0);
    EXPECT_NE(s.lastError(), WSAEWOULDBLOCK);
    EXPECT_TRUE(s.blocking());
}

// ---- connected sockets ----------------------------------------------------------------------

TEST(Socket, StreamConnectionAcceptSendAndReceive)
{
    Socket listener, client, served;
    const Endpoint6 at = boundLoopback(listener, SocketKinds::tcpIPv6);
    Endpoint6 peer = Endpoint6::loopback(1);
    peer.setScope(6);
    // peer is preset with port 1 and scope 6. With no client yet, acceptWait times out with 1;
    // after accepting, peer holds the client's loopback address and port but keeps scope 6.
    EXPECT_EQ(listener.acceptWait(served, peer, 100000), 1);

    ASSERT_TRUE(client.open(SocketKinds::tcpIPv6));
    ASSERT_TRUE(client.connect(at));
    ASSERT_EQ(listener.acceptWait(served, peer, 1000000), 2);
    ASSERT_TRUE(served.isOpen());
    sockaddr_in6 clientAddress = {};
    int length = sizeof clientAddress;
    ASSERT_EQ(getsockname(static_cast<SOCKET>(client.handle()), reinterpret_cast<sockaddr*>(&clientAddress), &length), 0);
    EXPECT_EQ(peer.port(), ntohs(clientAddress.sin6_port));
    EXPECT_TRUE(peer.isLoopback());
    EXPECT_EQ(peer.scope(), 6) << "accept leaves the peer's scope alone";

    ASSERT_TRUE(client.send(pattern(100, 1)));
    std::vector<uint8_t> data;
    ASSERT_EQ(served.waitReadable(1000000), 2);
    EXPECT_TRUE(served.receive(data));
    EXPECT_EQ(data, pattern(100, 1));

    // Non-blocking with nothing queued, both receive forms return true, with empty data or a count
    // of 0.
    ASSERT_TRUE(served.setBlocking(false));
    data.assign(4, 1);
    EXPECT_TRUE(served.receive(data)) << "would block";
    EXPECT_TRUE(data.empty());
    uint8_t buffer[16];
    uint32_t count = 5;
    EXPECT_TRUE(served.receive(ByteSpan(buffer, sizeof buffer), count));
    EXPECT_EQ(count, 0u);

    // Once the client closes, the served socket reads as readable but both receive forms return
    // false. The span form leaves count as it was, and the vector form empties data.
    client.close();
    ASSERT_EQ(served.waitReadable(1000000), 2);
    count = 5;
    EXPECT_FALSE(served.receive(ByteSpan(buffer, sizeof buffer), count)) << "peer closed";
    EXPECT_EQ(count, 5u);
    data.assign(4, 1);
    EXPECT_FALSE(served.receive(data));
    EXPECT_TRUE(data.empty());
}

} // namespace

// Log datagrams as a receiver on [::1]:19640 sees them. Runs in the test bed's private network.
#include "tavro/src/Log.h"
#include "tavro/src/LogSink.h"
#include "tavro/src/Network/Socket.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <ctime>
#include <string>
#include <vector>

using namespace TAVRO;

namespace {

std::vector<std::string> calledBack;

void callback(const char* line)
{
    calledBack.push_back(line);
}

class LogReceiver : public ::testing::Test {
protected:
    void SetUp() override
    {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        receiver_ = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
        ASSERT_NE(receiver_, INVALID_SOCKET);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(logPort);
        address.sin6_addr = in6addr_loopback;
        ASSERT_EQ(bind(receiver_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
            << WSAGetLastError();
        calledBack.clear();
    }
    void TearDown() override
    {
        logDestroy();
        logLevel = -1;
        closesocket(receiver_);
        WSACleanup();
    }

    // The next datagram from the process-wide sink's socket, or "" when none comes within the
    // wait. Datagrams from other senders (other programs logging in the same network) are
    // skipped.
    std::string receive(int waitMs = 500)
    {
        for (;;) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(receiver_, &readable);
            timeval timeout{waitMs / 1000, (waitMs % 1000) * 1000};
            if (select(0, &readable, nullptr, nullptr, &timeout) != 1) return std::string();
            char buffer[4096];
            sockaddr_in6 from{};
            int fromLength = sizeof from;
            const int n = recvfrom(receiver_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                                   &fromLength);
            if (n <= 0) return std::string();
            if (from.sin6_port != senderPort()) continue;
            EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&from.sin6_addr));
            return std::string(buffer, static_cast<size_t>(n));
        }
    }
    // The local port of the sink's socket (network order); 0 when there is no open one.
    static u_short senderPort()
    {
        const LogSink* sink = logGetSink();
        if (!sink || !sink->isOpen()) return 0;
        sockaddr_in6 local{};
        int length = sizeof local;
        if (getsockname(static_cast<SOCKET>(sink->socket()->handle()), reinterpret_cast<sockaddr*>(&local),
                        &length) != 0)
            return 0;
        return local.sin6_port;
    }
    bool nothingArrives() { return receive(100).empty(); }
    // Whether a datagram that ends with the text comes from any sender within 100 ms: for the
    // checks where the sink has no open socket whose port would name the sender.
    bool arrivesFromAnySender(const std::string& text)
    {
        const ULONGLONG deadline = GetTickCount64() + 100;
        for (ULONGLONG now = GetTickCount64(); now < deadline; now = GetTickCount64()) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(receiver_, &readable);
            const long left = static_cast<long>(deadline - now);
            timeval timeout{0, left * 1000};
            if (select(0, &readable, nullptr, nullptr, &timeout) != 1) return false;
            char buffer[4096];
            const int n = recv(receiver_, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            const std::string datagram(buffer, static_cast<size_t>(n));
            if (datagram.size() >= text.size() &&
                datagram.compare(datagram.size() - text.size(), text.size(), text) == 0)
                return true;
        }
        return false;
    }

    SOCKET receiver_ = INVALID_SOCKET;
};

// The header's time stamp as the C runtime formats the local time.
std::string stampOf(time_t t)
{
    char text[32];
    std::strftime(text, sizeof text, "%b %d %H:%M:%S", std::localtime(&t));
    return text;
}

// Checks a datagram byte by byte: the priority, the local time stamp of a second between the
// two given ones, "localhost" and the message.
void expectLine(const std::string& datagram, const std::string& priority, time_t before, time_t after,
                const std::string& text)
{
    const std::string early = "<" + priority + ">" + stampOf(before) + " localhost " + text;
    const std::string late = "<" + priority + ">" + stampOf(after) + " localhost " + text;
    EXPECT_TRUE(datagram == early || datagram == late) << datagram << "\nexpected: " << early;
}

} // namespace

TEST_F(LogReceiver, ThresholdAndPriorities)
{
    ASSERT_TRUE(logCreate());
    LogSink* sink = logGetSink();
    ASSERT_TRUE(sink->isOpen());
    EXPECT_EQ(sink->destination(), Endpoint6::loopback(logPort));
    EXPECT_EQ(sink->facility(), 16);

    // Level -1: nothing is built or sent, whatever the severity.
    for (int severity = 0; severity <= 7; ++severity) LogMessage(severity) << "never";
    EXPECT_TRUE(nothingArrives());

    ASSERT_TRUE(logSetLevel(6));
    const time_t before = std::time(nullptr);
    LogMessage(7) << "too detailed";
    LogMessage(6) << "start done";
    LogMessage(0, 3) << "one digit";
    LogMessage(2, 6) << "two digits";
    const time_t after = std::time(nullptr);
    expectLine(receive(), "134", before, after, "start done");
    expectLine(receive(), "3", before, after, "one digit");
    expectLine(receive(), "22", before, after, "two digits");
    EXPECT_TRUE(nothingArrives());
}

TEST_F(LogReceiver, LongTextIsCutTo2047Bytes)
{
    ASSERT_TRUE(logCreate());
    logSetLevel(7);
    LogMessage(6) << std::string(3000, 'x');
    const std::string datagram = receive();
    ASSERT_EQ(datagram.size(), 2047u);
    EXPECT_EQ(datagram.substr(0, 5), "<134>");
    EXPECT_EQ(datagram.substr(31), std::string(2016, 'x'));

    LogMessage(0, 7) << std::string(3000, 'y');
    const std::string shortPriority = receive();
    ASSERT_EQ(shortPriority.size(), 2045u);
    EXPECT_EQ(shortPriority.substr(0, 3), "<7>");
}

TEST_F(LogReceiver, MovedFromMessageSendsNothing)
{
    ASSERT_TRUE(logCreate());
    logSetLevel(6);
    {
        LogMessage source(6, "moved");
        LogMessage target(std::move(source));
    }
    EXPECT_EQ(receive().substr(31), "moved");
    EXPECT_TRUE(nothingArrives());
}

TEST_F(LogReceiver, OpenSinkKeepsItsDestination)
{
    ASSERT_TRUE(logCreate());
    LogSink* sink = logGetSink();
    EXPECT_TRUE(logOpen(sink, 4000));
    EXPECT_EQ(sink->destination().port(), logPort);
    EXPECT_TRUE(logReopen());
    logSetLevel(6);
    LogMessage(6) << "still here";
    EXPECT_EQ(receive().substr(31), "still here");

    // A callback set on an open sink gets every line that was sent, too.
    EXPECT_TRUE(logSetup(16, callback, 4000));
    EXPECT_TRUE(sink->isOpen());
    LogMessage(6) << "both";
    EXPECT_EQ(receive().substr(31), "both");
    ASSERT_EQ(calledBack.size(), 1u);
    EXPECT_EQ(calledBack[0].substr(31), "both");
}

TEST_F(LogReceiver, WithoutSinkNothingIsSent)
{
    EXPECT_FALSE(logSetLevel(7));
    EXPECT_EQ(logLevel.load(), 7);
    LogMessage(3) << "no sink";
    EXPECT_FALSE(arrivesFromAnySender("no sink"));

    // Created, then destroyed: the socket is closed again.
    ASSERT_TRUE(logCreate());
    LogMessage(3) << "sent";  // facility 16, severity 3
    EXPECT_EQ(receive().substr(0, 5), "<131>");
    logDestroy();
    LogMessage(3) << "after destroy";
    EXPECT_FALSE(arrivesFromAnySender("after destroy"));
}

TEST_F(LogReceiver, ForeignCallbackNeverOpensTheSocket)
{
    logLevel = 7;
    ASSERT_TRUE(logCreate(16, callback));
    LogSink* sink = logGetSink();
    EXPECT_FALSE(sink->isOpen());
    EXPECT_FALSE(sink->socket()->isOpen());
    LogMessage(6) << "callback only";
    EXPECT_FALSE(arrivesFromAnySender("callback only"));
    ASSERT_EQ(calledBack.size(), 1u);
    EXPECT_EQ(calledBack[0].substr(0, 5), "<134>");
    EXPECT_EQ(calledBack[0].substr(31), "callback only");
    // Setting the threshold opens the socket of any sink, whatever its callback.
    EXPECT_TRUE(logSetLevel(7));
    EXPECT_TRUE(sink->isOpen());
    LogMessage(6) << "now sent as well";
    EXPECT_TRUE(arrivesFromAnySender("now sent as well"));
    EXPECT_EQ(calledBack.size(), 2u);
}

TEST_F(LogReceiver, FailedSendKeepsItsErrorInTheSocket)
{
    // No callback and destination port 0: the socket opens, but every send fails.
    ASSERT_TRUE(logCreate(16, nullptr));
    LogSink* sink = logGetSink();
    ASSERT_TRUE(sink->isOpen());
    EXPECT_EQ(sink->destination().port(), 0);
    EXPECT_EQ(sink->socket()->lastError(), 0);
    logLevel = 6;
    LogMessage(6) << "lost";
    EXPECT_NE(sink->socket()->lastError(), 0);
    EXPECT_TRUE(nothingArrives());
}

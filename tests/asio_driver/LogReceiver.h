#pragma once
// The driver's log datagrams, received where the driver sends them: [::1]:19640. Tests that use
// it hold the fixed-port lock (SERIAL).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace DRIVER_TEST {

class LogReceiver {
public:
    LogReceiver()
    {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        socket_ = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(19640);
        address.sin6_addr = in6addr_loopback;
        bound = bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // A stream at a high log level writes many lines before the test reads them.
        int size = 8 << 20;
        setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
    }
    ~LogReceiver()
    {
        closesocket(socket_);
        WSACleanup();
    }
    // The texts behind the header of every line that arrives within the wait.
    std::vector<std::string> lines(int waitMs = 300)
    {
        std::vector<std::string> out;
        for (;;) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(socket_, &readable);
            timeval timeout{0, waitMs * 1000};
            if (select(0, &readable, nullptr, nullptr, &timeout) != 1) return out;
            char buffer[4096];
            sockaddr_in6 from{};
            int fromLength = sizeof from;
            const int n = recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n <= 0) return out;
            senderPorts.insert(ntohs(from.sin6_port));
            const std::string line(buffer, static_cast<size_t>(n));
            const size_t at = line.find("localhost ");
            out.push_back(at == std::string::npos ? line : line.substr(at + 10));
        }
    }
    bool bound = false;
    std::set<uint16_t> senderPorts;

private:
    SOCKET socket_;
};

} // namespace DRIVER_TEST

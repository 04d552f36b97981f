#pragma once
// The process-wide log sink: the sending socket, the syslog facility, the optional line
// callback and the destination. The logging threads read its fields without a lock.
#include "tavro/src/Log.h"
#include "tavro/src/Network/Endpoint6.h"

#include <atomic>
#include <cstdint>

namespace TAVRO {

class Socket;

class LogSink {
public:
    // Socket closed, facility 0, no callback, destination all zero.
    LogSink();
    // Closes the socket.
    ~LogSink();
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;

    void setFacility(int facility) { facility_.store(facility, std::memory_order_relaxed); }
    int facility() const { return facility_.load(std::memory_order_relaxed); }
    void setCallback(LogCallback callback) { callback_.store(callback, std::memory_order_relaxed); }
    LogCallback callback() const { return callback_.load(std::memory_order_relaxed); }
    const Endpoint6& destination() const { return destination_; }

    // The sending socket (none in the native build, which has no log socket).
    Socket* socket() const { return socket_; }
    bool isOpen() const;

private:
    friend bool logOpen(LogSink* sink, uint16_t port);
    friend void logSend(uint8_t priority, char* text);

    Socket* socket_ = nullptr;
    std::atomic<int> facility_{0};
    std::atomic<LogCallback> callback_{nullptr};
    Endpoint6 destination_;
};

// Sends one finished line as one datagram when the sink's socket is open.
void logTransmit(LogSink& sink, const char* line, size_t length);

} // namespace TAVRO

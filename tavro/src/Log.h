#pragma once
// The logger: one-line messages, each sent as one syslog-style datagram to [::1]:19640.
//
//   LogMessage(6) << "connected to " << name << " port " << port;
//
// A message whose severity lies above the process-wide threshold `logLevel` is empty: it costs
// one comparison, allocates nothing, and its appends do nothing. A passing message is built in
// a fixed 2049-byte line block (byte 0 the syslog priority, then at most 2047 characters of
// text behind a 31-character header template) and is sent when it is destroyed.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace TAVRO {

constexpr uint16_t logPort = 19640;
constexpr size_t logBlockSize = 2049;   // priority byte + text room
constexpr size_t logTextRoom = 2048;    // text with its terminator
constexpr size_t logHeaderLength = 31;  // "<000>MMM DD hh mm ss localhost "

// The process-wide threshold: a message of severity s is built only when s <= logLevel.
// -1 suppresses everything, 6 passes severities 0 to 6, 7 passes all.
extern std::atomic<int32_t> logLevel;

inline bool isLogLevel(int n)
{
    return logLevel.load(std::memory_order_relaxed) >= n;
}

// Receives every finished line (from its '<'), after the datagram was sent or skipped.
using LogCallback = void (*)(const char* line);

class LogSink;

constexpr uint8_t logPriority(int facility, int severity)
{
    return static_cast<uint8_t>(facility * 8 | severity);
}
constexpr int logSeverity(uint8_t priority) { return priority & 7; }

// Bare line blocks of logBlockSize bytes, allocated with new char[logBlockSize].
char* logBlockCreate(uint8_t priority);
void logBlockInit(char* block, uint8_t priority);
void logAppend(char* block, int value);
void logAppend(char* block, unsigned value);
void logAppend(char* block, long value);
void logAppend(char* block, unsigned long value);
void logAppend(char* block, long long value);
void logAppend(char* block, unsigned long long value);
void logAppend(char* block, float value);
void logAppend(char* block, double value);
void logAppend(char* block, const char* text);
void logAppend(char* block, const std::string& text);
// Sends the block when the process-wide sink exists; the block stays.
void logBlockSend(char* block);
// Sends the block when the process-wide sink exists, then frees it.
void logBlockRelease(char* block);

class LogMessage {
public:
    // Priority = facility of the process-wide sink (0 without one) * 8 | severity.
    explicit LogMessage(int severity)
    {
        if ((severity & 7) <= logLevel.load(std::memory_order_relaxed)) startWithSinkFacility(severity);
    }
    LogMessage(int severity, const char* text) : LogMessage(severity) { *this << text; }
    LogMessage(int severity, const std::string& text) : LogMessage(severity) { *this << text; }
    // The priority given whole; the threshold test uses its low 3 bits.
    explicit LogMessage(uint8_t priority)
    {
        if ((priority & 7) <= logLevel.load(std::memory_order_relaxed)) start(priority);
    }
    LogMessage(int facility, int severity)
    {
        if ((severity & 7) <= logLevel.load(std::memory_order_relaxed)) start(logPriority(facility, severity));
    }
    // Adopts a block made by logBlockCreate (or new char[logBlockSize] and logBlockInit).
    explicit LogMessage(char* block) : block_(block) {}

    // The moved-from message is left empty and sends nothing.
    LogMessage(LogMessage&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
    LogMessage(const LogMessage&) = delete;
    LogMessage& operator=(const LogMessage&) = delete;
    LogMessage& operator=(LogMessage&&) = delete;

    // Sends the line (when the process-wide sink exists) and frees the block.
    ~LogMessage()
    {
        if (block_) finish();
    }

    LogMessage& operator<<(unsigned short value) { return append(static_cast<unsigned>(value)); }
    LogMessage& operator<<(int value) { return append(value); }
    LogMessage& operator<<(unsigned value) { return append(value); }
    LogMessage& operator<<(long value) { return append(static_cast<long long>(value)); }
    LogMessage& operator<<(unsigned long value) { return append(static_cast<unsigned long long>(value)); }
    LogMessage& operator<<(long long value) { return append(value); }
    LogMessage& operator<<(unsigned long long value) { return append(value); }
    LogMessage& operator<<(double value) { return append(value); }
    LogMessage& operator<<(const char* text) { return append(text); }
    LogMessage& operator<<(const std::string& text) { return append(text); }

    bool isEmpty() const { return block_ == nullptr; }
    // The line text (header template and message) or null for an empty message.
    const char* text() const { return block_ ? block_ + 1 : nullptr; }

private:
    template <class T>
    LogMessage& append(const T& value)
    {
        if (block_) logAppend(block_, value);
        return *this;
    }
    void start(uint8_t priority);
    void startWithSinkFacility(int severity);
    void finish();

    char* block_ = nullptr;
};

// The process-wide sink.
// logCreate(): a new sink with facility 16 and no callback, open towards [::1]:19640.
bool logCreate();
// A new sink with the caller's facility and callback, destination port 0.
bool logCreate(int facility, LogCallback callback);
// Facility and callback of the process-wide sink, which must exist. With logQueuePush a new
// console queue replaces the old one. With no callback or logQueuePush the socket is opened
// (logOpen); any other callback leaves the socket alone and gives true.
bool logSetup(int facility, LogCallback callback, uint16_t port);
// Opens the sink's socket (UDP over IPv6, bound to [::1] on a port the system picks,
// non-blocking) towards [::1]:port. An open socket gives true at once, destination unchanged.
bool logOpen(LogSink* sink, uint16_t port);
// logLevel = level, then logOpen towards logPort; false when there is no sink.
bool logSetLevel(int level);
bool logReopen();
void logSetSink(LogSink* sink);
LogSink* logGetSink();
void logSetFacility(int facility);
int logFacility();
LogCallback logCallback();
// Closes and frees the process-wide sink.
void logDestroy();
// Finishes the line in text (the text of a line block) and sends it through the process-wide
// sink, which must exist; then hands it to the sink's callback.
void logSend(uint8_t priority, char* text);

// Writes the priority and the local time of `seconds` (since 1970) into the header of a line
// block's text and returns where the line begins (its '<').
char* logStampLine(uint8_t priority, char* text, int64_t seconds);

// The console queue's callback: hands the line to the process-wide LogQueue, if any.
void logQueuePush(const char* line);

} // namespace TAVRO

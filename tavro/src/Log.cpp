/*
 * Builds, stamps and sends log lines. A block gets a priority byte and the header template, the
 * logAppend overloads fill it within its fixed room, and on release it is stamped with priority
 * and local time and handed to the process-wide sink, which sends the datagram and then calls its
 * callback. The sink pointer is atomic; logSetSink and logDestroy replace it, and each sender
 * loads it afresh.
 */
#include "tavro/src/Log.h"

#include "tavro/src/LogClock.h"
#include "tavro/src/LogQueue.h"
#include "tavro/src/LogSink.h"

#include <cstdio>
#include <cstring>

namespace TAVRO {

// Starts at -1, so no message is built until a level is set.
std::atomic<int32_t> logLevel{-1};

namespace {

std::atomic<LogSink*> processSink{nullptr};

const char headerTemplate[] = "<000>MMM DD hh mm ss localhost ";
static_assert(sizeof headerTemplate == logHeaderLength + 1, "header template length");

const char monthNames[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Formats the value behind the current end of the block's text, within the room that is left,
// so the text never exceeds logTextRoom - 1 characters.
template <class T>
void appendFormatted(char* block, const char* format, T value)
{
    // The text begins behind the priority byte. strnlen stops at the room; once 2047 characters
    // are used, further appends are dropped, and snprintf cuts a value to what is left.
    char* text = block + 1;
    const size_t length = strnlen(text, logTextRoom);
    if (length >= logTextRoom - 1) return;
    std::snprintf(text + length, logTextRoom - length, format, value);
}

void putTwoDigits(char* at, int value)
{
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
}

} // namespace

void logBlockInit(char* block, uint8_t priority)
{
    block[0] = static_cast<char>(priority);
    // The terminator is copied too, so a fresh block's text is exactly the 31-character header and
    // appends go right behind it.
    std::memcpy(block + 1, headerTemplate, sizeof headerTemplate);
}

char* logBlockCreate(uint8_t priority)
{
    char* block = new char[logBlockSize];
    logBlockInit(block, priority);
    return block;
}

void logAppend(char* block, int value) { appendFormatted(block, "%d", value); }
void logAppend(char* block, unsigned value) { appendFormatted(block, "%u", value); }
// long is widened to long long so one format fits whatever width long has on the platform.
void logAppend(char* block, long value) { appendFormatted(block, "%lld", static_cast<long long>(value)); }
void logAppend(char* block, unsigned long value)
{
    appendFormatted(block, "%llu", static_cast<unsigned long long>(value));
}
void logAppend(char* block, long long value) { appendFormatted(block, "%lld", value); }
void logAppend(char* block, unsigned long long value) { appendFormatted(block, "%llu", value); }
// %lf prints like %f in printf; the float is widened to double first.
void logAppend(char* block, float value) { appendFormatted(block, "%lf", static_cast<double>(value)); }
void logAppend(char* block, double value) { appendFormatted(block, "%lf", value); }
void logAppend(char* block, const char* text) { appendFormatted(block, "%s", text ? text : ""); }
void logAppend(char* block, const std::string& text) { appendFormatted(block, "%s", text.c_str()); }

void logBlockSend(char* block)
{
    // Checking here skips the stamping when there is no sink.
    if (processSink.load(std::memory_order_acquire)) logSend(static_cast<uint8_t>(block[0]), block + 1);
}

void logBlockRelease(char* block)
{
    logBlockSend(block);
    delete[] block;
}

void LogMessage::start(uint8_t priority)
{
    block_ = logBlockCreate(priority);
}

void LogMessage::startWithSinkFacility(int severity)
{
    start(logPriority(logFacility(), severity));
}

void LogMessage::finish()
{
    logBlockRelease(block_);
    block_ = nullptr;
}

char* logStampLine(uint8_t priority, char* text, int64_t seconds)
{
    // The priority is written right-aligned into the template's "<000>" slot, and the line starts
    // at its '<': 5 gives "<5>" from index 2, 13 gives "<13>" from index 1, 134 gives "<134>" from
    // index 0.
    size_t start = 2;
    text[3] = static_cast<char>('0' + priority % 10);
    if (priority > 9) {
        text[2] = static_cast<char>('0' + priority / 10 % 10);
        start = 1;
    }
    if (priority > 99) {
        text[1] = static_cast<char>('0' + priority / 100);
        start = 0;
    }
    text[start] = '<';
    text[4] = '>';

    std::tm local{};
    // The ranges are checked because tm_mon indexes monthNames and each field must fit two digits;
    // tm_sec 60 admits a leap second.
    if (logLocalTime(seconds, local) && local.tm_mon >= 0 && local.tm_mon < 12 && local.tm_mday >= 1 &&
        local.tm_mday <= 31 && local.tm_hour >= 0 && local.tm_hour < 24 && local.tm_min >= 0 &&
        local.tm_min < 60 && local.tm_sec >= 0 && local.tm_sec <= 60) {
        // Positions 5 to 20 become, for example, "Mar 07 09:05:42 ", the same 16 characters the
        // template reserves.
        std::memcpy(text + 5, monthNames[local.tm_mon], 3);
        text[8] = ' ';
        putTwoDigits(text + 9, local.tm_mday);
        text[11] = ' ';
        putTwoDigits(text + 12, local.tm_hour);
        text[14] = ':';
        putTwoDigits(text + 15, local.tm_min);
        text[17] = ':';
        putTwoDigits(text + 18, local.tm_sec);
        text[20] = ' ';
    } else {
        // A time the C runtime cannot convert keeps the template's placeholder.
        std::memcpy(text + 5, headerTemplate + 5, 16);
    }
    return text + start;
}

void logSend(uint8_t priority, char* text)
{
    LogSink* sink = processSink.load(std::memory_order_acquire);
    // The line is stamped even without a sink, so the block's text holds the finished header
    // either way.
    const char* line = logStampLine(priority, text, logClockSeconds());
    if (!sink) return;
    logTransmit(*sink, line, std::strlen(line));
    if (const LogCallback callback = sink->callback()) callback(line);
}

bool logCreate()
{
    logSetSink(new LogSink);
    return logSetup(16, nullptr, logPort);
}

bool logCreate(int facility, LogCallback callback)
{
    logSetSink(new LogSink);
    return logSetup(facility, callback, 0);
}

bool logSetup(int facility, LogCallback callback, uint16_t port)
{
    LogSink* sink = logGetSink();
    if (!sink) return false;
    // The new queue exists before the callback can reach it.
    if (callback == logQueuePush) logSetQueue(new LogQueue);
    sink->setFacility(facility);
    sink->setCallback(callback);
    if (callback == nullptr || callback == logQueuePush) return logOpen(sink, port);
    return true;
}

bool logSetLevel(int level)
{
    logLevel.store(level, std::memory_order_relaxed);
    return logReopen();
}

bool logReopen()
{
    LogSink* sink = logGetSink();
    return sink ? logOpen(sink, logPort) : false;
}

void logSetSink(LogSink* sink)
{
    processSink.store(sink, std::memory_order_release);
}

LogSink* logGetSink()
{
    return processSink.load(std::memory_order_acquire);
}

void logSetFacility(int facility)
{
    if (LogSink* sink = logGetSink()) sink->setFacility(facility);
}

int logFacility()
{
    const LogSink* sink = logGetSink();
    return sink ? sink->facility() : 0;
}

LogCallback logCallback()
{
    const LogSink* sink = logGetSink();
    return sink ? sink->callback() : nullptr;
}

void logDestroy()
{
    // exchange takes the sink out before it is deleted, so later loads see null rather than the
    // freed sink.
    delete processSink.exchange(nullptr, std::memory_order_acq_rel);
}

} // namespace TAVRO

#pragma once
// The optional console sink: a ring of 40 line slots that a background thread prints to
// standard output about every 10 ms. Installed with logSetup(facility, logQueuePush, port).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace TAVRO {

class LogQueue {
public:
    static constexpr unsigned slotCount = 40;
    static constexpr unsigned slotSize = 1500;  // text and terminator

    // Starts the drain thread; throws std::system_error when it cannot be started.
    LogQueue();
    // Stops and joins the drain thread after its current pass; lines pushed before are printed.
    ~LogQueue() noexcept(false);
    LogQueue(const LogQueue&) = delete;
    LogQueue& operator=(const LogQueue&) = delete;

    // Copies the line's text behind its header into the next slot; the oldest line is
    // overwritten when the ring is full.
    void push(const char* line);

    // How many bytes push skips of a line: its header (31 characters with a three-digit
    // priority, 30 or 29 with a shorter one), or nothing when the line has no such header.
    static size_t headerLength(const char* line, size_t length);

private:
    void drain();

    std::thread thread_;
    std::atomic<bool> stop_{false};
    char slots_[slotCount][slotSize] = {};
    uint32_t writeIndex_ = 0;
    uint64_t written_ = 0;  // lines pushed so far; with writeIndex_ under mutex_
    std::mutex mutex_;
};

// Puts the calling (drain) thread at the idle priority level.
void logQueueLowerPriority();

// Makes the queue the process-wide one; stops and frees the former one.
void logSetQueue(LogQueue* queue);
LogQueue* logGetQueue();
// Makes the queue the process-wide one and hands back the former one, still running.
LogQueue* logExchangeQueue(LogQueue* queue);

} // namespace TAVRO

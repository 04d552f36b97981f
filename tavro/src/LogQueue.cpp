#include "tavro/src/LogQueue.h"

#include "tavro/src/Log.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

namespace TAVRO {

namespace {

std::atomic<LogQueue*> processQueue{nullptr};

// Stops, joins and frees the installed queue at process exit.
struct QueueTeardown {
    ~QueueTeardown() { delete processQueue.exchange(nullptr); }
} queueTeardown;

} // namespace

LogQueue::LogQueue()
{
    thread_ = std::thread(&LogQueue::drain, this);
}

LogQueue::~LogQueue() noexcept(false)
{
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

size_t LogQueue::headerLength(const char* line, size_t length)
{
    // "<", one to three digits, ">", then "MMM DD hh:mm:ss " and "localhost ".
    for (size_t close = 2; close <= 4 && close < length; ++close) {
        if (line[close] == '>') {
            const size_t header = close + 1 + 16 + 10;
            return (line[0] == '<' && length >= header) ? header : 0;
        }
    }
    return 0;
}

void LogQueue::push(const char* line)
{
    const size_t length = std::strlen(line);
    const size_t skip = headerLength(line, length);
    const char* text = line + skip;
    size_t count = length - skip;
    if (count > slotSize - 1) {
        count = slotSize - 1;
        // Cut before a UTF-8 sequence rather than through it.
        for (int i = 0; i < 3 && count > 0 && (static_cast<unsigned char>(text[count]) & 0xC0) == 0x80; ++i) {
            --count;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::memcpy(slots_[writeIndex_], text, count);
    slots_[writeIndex_][count] = '\0';
    writeIndex_ = writeIndex_ + 1 == slotCount ? 0 : writeIndex_ + 1;
    ++written_;
}

void LogQueue::drain()
{
    logQueueLowerPriority();
    // The pending slots are copied out under the writers' mutex and printed outside it, so a
    // writer that laps the drain can neither tear a line nor be read half-written.
    std::unique_ptr<char[]> copy(new char[slotCount * slotSize]);
    uint64_t read = 0;
    // A queue stopped before its thread got to run still prints what was pushed to it.
    bool stopping = stop_.load();
    for (;;) {
        if (!stopping) {
            std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
            // Read before the pass, so that the last pass still prints every line pushed
            // before the stop.
            stopping = stop_.load();
        }
        unsigned pending = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (written_ - read > slotCount) read = written_ - slotCount;  // the oldest lines are gone
            pending = static_cast<unsigned>(written_ - read);
            const unsigned first = (writeIndex_ + slotCount - pending) % slotCount;
            for (unsigned i = 0; i < pending; ++i) {
                std::memcpy(copy.get() + i * slotSize, slots_[(first + i) % slotCount], slotSize);
            }
            read = written_;
        }
        for (unsigned i = 0; i < pending; ++i) {
            std::fputs(copy.get() + i * slotSize, stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
        }
        if (stopping) return;
    }
}

void logQueuePush(const char* line)
{
    if (LogQueue* queue = processQueue.load(std::memory_order_acquire)) queue->push(line);
}

void logSetQueue(LogQueue* queue)
{
    delete logExchangeQueue(queue);
}

LogQueue* logGetQueue()
{
    return processQueue.load(std::memory_order_acquire);
}

LogQueue* logExchangeQueue(LogQueue* queue)
{
    return processQueue.exchange(queue, std::memory_order_acq_rel);
}

} // namespace TAVRO

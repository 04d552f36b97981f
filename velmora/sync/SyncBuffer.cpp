#include "velmora/sync/SyncBuffer.h"

#include "tavro/src/Log.h"
#include "tavro/src/Scheduling.h"
#include "tavro/src/TimeUs.h"

#include <chrono>
#include <cstring>

using TAVRO::LogMessage;

namespace VELMORA {

namespace {
constexpr auto fullWait = std::chrono::milliseconds(1);
constexpr auto pauseWait = std::chrono::milliseconds(10);
constexpr auto dataWait = std::chrono::milliseconds(10);
// How long a producer with a clock waits for the stream's first block before it calls the host
// by itself: a usual start (the connect answer, the start delay) takes far less, so that the
// host's first buffers are streamed, not dropped.
constexpr auto clockGrace = std::chrono::milliseconds(500);
} // namespace

SyncBuffer::SyncBuffer() = default;

SyncBuffer::~SyncBuffer()
{
    close();
}

void SyncBuffer::wakeProducer()
{
    spaceFree.notify_all();
}

void SyncBuffer::fillBuffer(std::vector<uint8_t>&, bool) {}

void SyncBuffer::streamEnded() {}

bool SyncBuffer::onProducerThread() const
{
    return producerId.load() == std::this_thread::get_id();
}

bool SyncBuffer::startBufferWorker()
{
    // One producer per ring: a thread from an earlier stream must have been joined.
    if (producerStarted.exchange(true)) return false;
    try {
        bufferWorker = std::thread([this] { producerMain(); });
    } catch (...) {
        producerStarted = false;
        throw;
    }
    return true;
}

void SyncBuffer::joinProducer()
{
    // Not on the producer itself, which may be running before its starter has stored the
    // thread object.
    if (onProducerThread() || !bufferWorker.joinable()) return;
    bufferWorker.join();
    producerStarted = false;
}

void SyncBuffer::producerMain()
{
    // Before anything asks: the thread that started this one may not have stored the thread
    // object yet (it can lose the processor right after the start), and the producer's first
    // wait already asks whether it runs on the producer's thread.
    producerId = std::this_thread::get_id();
    TAVRO::setThreadPriorityLevel(1);
    BufferWorker();
    producerId = std::thread::id();
}

void SyncBuffer::setupBuffers(uint32_t frames, int32_t count)
{
    const FormatId& format = hostFormat_;
    blockBytes = uint32_t(format.bitsPerSample() * format.channelCount() * frames) / 8u;
    const uint8_t fill = format.silenceByte();
    ring.resize(size_t(count < 2 ? 2 : count));
    for (auto& block : ring) block.assign(size_t(blockBytes), fill);
    silenceBlock.assign(size_t(blockBytes), fill);
    clockBlock.assign(size_t(blockBytes), fill);
    blockFrames = frames;
    setClockRate(format.sampleRate());
    writePos.store(0, std::memory_order_relaxed);
    readPos.store(1, std::memory_order_release);
    waitForData = false;
    streamUsed = false;
}

void SyncBuffer::setClockRate(uint32_t rate)
{
    blockNs = rate ? uint64_t(blockFrames) * 1000000000u / rate : 0;
}

bool SyncBuffer::connect()
{
    if (!Sync::connect()) return false;
    clearEndFlags();
    if (startBufferWorker()) return true;
    LogMessage(3) << "Buffer Worker Start Error";
    close();
    return false;
}

void SyncBuffer::play()
{
    LogMessage(6) << "SyncBuffer::play";
    {
        // A play that comes after the stream was told to end must not take that back: the
        // stream worker would wait for blocks that nobody produces.
        std::lock_guard<std::mutex> lock(stateMutex);
        if (!endRequested) {
            stopping = false;
            finished = false;
            disconnecting = false;
        }
    }
    Sync::play();
    wakeProducer();
}

void SyncBuffer::stop()
{
    LogMessage(6) << "SyncBuffer::stop";
    stopping = true;
    {
        // The acknowledgement comes from the producer's end or the consumer's first empty read;
        // without a connection neither will come.
        std::unique_lock<std::mutex> lock(spaceMutex);
        while (!finished && isConnected()) spaceFree.wait_for(lock, fullWait);
    }
    Sync::stop();
}

void SyncBuffer::clearEndFlags()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    endRequested = false;
    producerQuit = false;
    stopping = false;
    finished = false;
    disconnecting = false;
}

void SyncBuffer::requestEnd(bool quitProducer)
{
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        endRequested = true;
        if (quitProducer) producerQuit = true;
        disconnecting = true;
    }
    wakeProducer();
}

bool SyncBuffer::endConnectionJoined(bool quitProducer)
{
    requestEnd(quitProducer);
    if (onProducerThread()) {
        // Inside fillBuffer: joining would wait for this very thread.
        requestDisconnect();
        return false;
    }
    Sync::disconnect();
    return true;
}

void SyncBuffer::disconnect()
{
    LogMessage(6) << "SyncBuffer::disconnect";
    if (endConnectionJoined(true)) joinProducer();
}

void SyncBuffer::disconnectWorkerJoined()
{
    LogMessage(6) << "SyncBuffer::disconnect";
    endConnectionJoined(true);
}

void SyncBuffer::disconnectUnjoined()
{
    LogMessage(6) << "SyncBuffer::disconnect";
    requestEnd(true);
    requestDisconnect();
}

void SyncBuffer::endStream()
{
    LogMessage(6) << "SyncBuffer::endStream";
    endConnectionJoined(false);
}

void SyncBuffer::endStreamJoined()
{
    requestEnd(false);
    Sync::disconnect();
}

void SyncBuffer::close()
{
    requestEnd(true);
    closeConnection();
    joinProducer();
}

bool SyncBuffer::hasFreeSlot() const
{
    return next(writePos.load(std::memory_order_relaxed)) != readPos.load(std::memory_order_acquire);
}

std::vector<uint8_t>& SyncBuffer::acquireWriteSlot(bool& gaveUp)
{
    gaveUp = false;
    const size_t w = writePos.load(std::memory_order_relaxed);
    const size_t n = next(w);
    const bool clocked = keepClock && onProducerThread();
    std::chrono::steady_clock::time_point tick{};
    do {
        if (n != readPos.load(std::memory_order_acquire)) return ring[w];
        {
            std::unique_lock<std::mutex> lock(spaceMutex);
            spaceFree.wait_for(lock, fullWait);
        }
        if (clocked) clockBeforePlay(tick);
    } while (isConnected() && !disconnecting && !stopping);
    gaveUp = true;
    return ring[w];
}

void SyncBuffer::clockBeforePlay(std::chrono::steady_clock::time_point& tick)
{
    using Clock = std::chrono::steady_clock;
    // Only while the stream takes no blocks yet: the connection is still being made, or the
    // stream waits for play. Once it takes blocks, the ring paces the producer.
    const ConnectState s = state;
    if (!(s == ConnectStates::connecting || (s == ConnectStates::streaming && !playing))) {
        tick = Clock::time_point{};
        return;
    }
    const Clock::time_point now = Clock::now();
    if (tick == Clock::time_point{}) {
        tick = now + clockGrace;
        return;
    }
    if (now < tick) return;
    fillBuffer(clockBlock, false);
    const auto period = clockPeriod();
    tick += period;
    if (now >= tick + period) tick = now + period;
}

void SyncBuffer::commitWriteSlot()
{
    writePos.store(next(writePos.load(std::memory_order_relaxed)), std::memory_order_release);
    if (waitForData) dataReady.notify_all();
}

void SyncBuffer::pushSpan(TAVRO::ByteSpan span)
{
    bool gaveUp;
    std::vector<uint8_t>& block = acquireWriteSlot(gaveUp);
    if (gaveUp) return;
    block.resize(span.size());
    if (span.size() != 0) std::memcpy(block.data(), span.data(), span.size());
    commitWriteSlot();
}

void SyncBuffer::BufferWorker()
{
    bool firstSent = false;
    while (isConnected() && !disconnecting) {
        if (stopping) {
            std::unique_lock<std::mutex> lock(spaceMutex);
            spaceFree.wait_for(lock, pauseWait);
            continue;
        }
        bool gaveUp;
        std::vector<uint8_t>& block = acquireWriteSlot(gaveUp);
        if (gaveUp) continue;
        const bool used = streamUsed.exchange(false);
        if (used && !firstSent) {
            fillBuffer(block, true);
            firstSent = true;
        } else {
            fillBuffer(block, false);
        }
        commitWriteSlot();
        if (!hasFreeSlot()) firstSent = false;
    }
    stopping = true;
    finished = true;
    LogMessage(6) << "finish BufferWorker";
    bool byItself;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        byItself = !endRequested;
    }
    if (byItself) streamEnded();
    if (keepClock) runClock();
    while (isConnected()) {
        std::unique_lock<std::mutex> lock(spaceMutex);
        spaceFree.wait_for(lock, fullWait);
    }
    LogMessage(6) << "done BufferWorker";
}

void SyncBuffer::runClock()
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point next = Clock::now() + clockPeriod();
    while (!producerQuit) {
        const Clock::time_point now = Clock::now();
        if (now < next) {
            const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now);
            std::unique_lock<std::mutex> lock(spaceMutex);
            if (!producerQuit) spaceFree.wait_for(lock, rest < pauseWait ? rest : std::chrono::nanoseconds(pauseWait));
            continue;
        }
        fillBuffer(clockBlock, false);
        // Read at every call: the host may change its rate meanwhile.
        const auto period = clockPeriod();
        next += period;
        // Behind by more than a block (a slow host): go on from now instead of catching up.
        if (Clock::now() >= next + period) next = Clock::now() + period;
    }
}

std::chrono::nanoseconds SyncBuffer::clockPeriod() const
{
    const uint64_t ns = blockNs.load();
    return ns ? std::chrono::nanoseconds(ns) : std::chrono::nanoseconds(pauseWait);
}

TAVRO::ByteSpan SyncBuffer::silence()
{
    std::memset(silenceBlock.data(), hostFormat_.silenceByte(), silenceBlock.size());
    return TAVRO::ByteSpan(silenceBlock.data(), silenceBlock.size());
}

bool SyncBuffer::getNewStream(TAVRO::ByteSpan& out)
{
    for (;;) {
        const size_t r = readPos.load(std::memory_order_relaxed);
        if (r != writePos.load(std::memory_order_acquire)) {
            std::vector<uint8_t>& block = ring[r];
            out = TAVRO::ByteSpan(block.data(), block.size());
            readPos.store(next(r), std::memory_order_release);
            return true;
        }
        if (disconnecting) {
            // The flag is set just before the connection moves from streaming to disconnecting;
            // in between, an empty ring is an ordinary empty ring, or the stream would end
            // without its last packet.
            if (state == ConnectStates::streaming) {
                out = silence();
                return true;
            }
            out = TAVRO::ByteSpan();
            return false;
        }
        if (stopping) {
            if (!finished) {
                finished = true;
                wakeProducer();
            }
            out = silence();
            return true;
        }
        if (waitForData) {
            const TAVRO::TimeUs start = TAVRO::TimeUs::now();
            std::unique_lock<std::mutex> lock(dataMutex);
            if (dataReady.wait_for(lock, dataWait) == std::cv_status::timeout) {
                LogMessage(4) << "SyncBuffer not enough Timeout";
                out = TAVRO::ByteSpan();
                return false;
            }
            lock.unlock();
            TAVRO::TimeUs waited;
            TAVRO::TimeUs::difference(TAVRO::TimeUs::now(), start, waited);
            LogMessage(4) << "SyncBuffer not enough " << waited.value() / 1000u;
            continue;
        }
        wakeProducer();
        out = silence();
        LogMessage(4) << "SyncBuffer not enough mute data return";
        return true;
    }
}

bool SyncBuffer::notifyStreamUsed()
{
    streamUsed = true;
    wakeProducer();
    return true;
}

} // namespace VELMORA

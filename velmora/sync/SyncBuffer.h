#pragma once
// A Sync with a ring of audio blocks between two threads. The producer (the BufferWorker
// thread) fills blocks through the virtual fillBuffer, which a subclass implements; the stream
// worker takes them through getNewStream once per block. The ring starts full of silence, never
// makes the stream worker wait, and is drained at the end of a stream before the end handshake.
//
// Single producer, single consumer: writePos is written only by the producer and readPos only
// by the consumer; each publishes its own cursor with release order once it has finished with
// the block and reads the other's with acquire order. The mutexes and condition variables serve
// only the producer's short timed waits and the wake-ups that the consumer sends it.

#include "velmora/sync/Sync.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace VELMORA {

class SyncBuffer : public Sync {
public:
    SyncBuffer();
    // No virtual destructor: the owner destroys the most derived object directly. A subclass
    // whose fillBuffer uses its own members calls close() in its own destructor first.
    ~SyncBuffer();

    // The next block for the stream worker, or silence when the ring is empty; false when the
    // ring is empty and the stream is ending.
    bool getNewStream(TAVRO::ByteSpan& out) override;
    // The stream worker took new data: wakes the producer.
    bool notifyStreamUsed() override;
    // The producer's work for one block; `first` marks the first block filled after a report of
    // use since the ring was last full. Runs on the producer's thread.
    virtual void fillBuffer(std::vector<uint8_t>& block, bool first);
    // Starts the producer thread; it must not be running.
    virtual bool startBufferWorker();
    // Called on the producer's thread when the connection has ended by itself (the stream
    // worker ended it: the Sink went silent, refused or left, a send failed), not by disconnect,
    // endStream or close. This version does nothing.
    virtual void streamEnded();

    // Sizes the ring to `count` blocks of `frames` frames of the host format and fills it with
    // silence; the ring starts full. Called before connect. A count below 2 is taken as 2.
    void setupBuffers(uint32_t frames, int32_t count);
    // Sync::connect, then the producer.
    bool connect();
    void play();
    // Pause: the producer waits while the stream worker drains the ring.
    void stop();
    // Ends the stream: the producer stops, the stream worker drains the ring, sends its last
    // packet and the end handshake; both threads are joined. Called on the producer's own thread
    // (from inside fillBuffer) it only tells both threads to end: they end by themselves once
    // fillBuffer has returned, and the next disconnect, connect or close joins them.
    void disconnect();
    // disconnect without the producer's join: the stream worker is joined (on the producer's own
    // thread only told to end), the producer told to end, for a caller that waits for the
    // producer by itself, within a bound (the producer may be inside a call that can last as long
    // as somebody else likes). The next disconnect, connect or close joins it.
    void disconnectWorkerJoined();
    // Tells the stream and the producer to end, as disconnect does from the producer's own
    // thread, and joins nothing, from any thread: for a caller that may not wait for a thread's
    // end. The next disconnect, connect or close joins them.
    void disconnectUnjoined();
    // Ends the stream as disconnect does, but the producer goes on: with a clock (setClock) it
    // keeps calling fillBuffer on a block of its own at the pace of the blocks until disconnect
    // or close. On the producer's own thread the stream worker is not joined.
    void endStream();
    // endStream that also waits for the stream worker to end, from any thread but the worker's,
    // also the producer's: for a caller that uses the stream's socket next.
    void endStreamJoined();
    void close();

    // After the stream has ended, by itself or through endStream, the producer keeps calling
    // fillBuffer at the pace of the blocks (their frames at the host format's rate), and drops
    // what it fills, until disconnect or close; it does the same while a connection that is
    // still being made (or a stream that waits for play) has taken no block for half a second.
    // Off by default: the producer then ends with the connection and waits for the stream.
    void setClock(bool on) { keepClock = on; }
    // The clock's pace from now on: the blocks' frames at `rate` (a new rate of the host's).
    void setClockRate(uint32_t rate);
    bool onProducerThread() const;
    // The producer's thread while it runs, else none.
    std::thread::id producerThread() const { return producerId.load(); }
    // A producer was started and has not been joined yet; any thread may ask.
    bool producerRunning() const { return producerStarted.load(); }

    // Joins the producer, when one runs and this is not its own thread: disconnect and close. A
    // subclass whose producer calls into code that may call back while it is waited for wraps it.
    virtual void joinProducer();

    // The producer's side of the ring, also for a subclass that pushes its own data.
    std::vector<uint8_t>& acquireWriteSlot(bool& gaveUp);
    bool hasFreeSlot() const;
    void commitWriteSlot();
    void pushSpan(TAVRO::ByteSpan span);

    uint64_t blockSize() const { return blockBytes; }
    size_t blockCount() const { return ring.size(); }

protected:
    // The producer thread's whole life: it makes itself known to onProducerThread, then runs
    // BufferWorker.
    void producerMain();
    void BufferWorker();
    // The producer's clock after the stream, until producerQuit.
    void runClock();
    std::chrono::nanoseconds clockPeriod() const;
    void clearEndFlags();
    // The clock while the full ring waits for a stream that takes no blocks yet; `tick` is the
    // next call (zero: the wait has just begun).
    void clockBeforePlay(std::chrono::steady_clock::time_point& tick);

    // disconnect, endStream, close: the stream ends; with quitProducer the producer too.
    void requestEnd(bool quitProducer);
    // requestEnd, then the connection's end with the stream worker joined; on the producer's own
    // thread only asked for (false).
    bool endConnectionJoined(bool quitProducer);
    size_t next(size_t pos) const { return pos + 1 == ring.size() ? 0 : pos + 1; }
    // The silence block handed out on an empty ring, filled again at each use.
    TAVRO::ByteSpan silence();
    void wakeProducer();

    std::vector<std::vector<uint8_t>> ring;
    std::atomic<size_t> readPos{0};
    std::atomic<size_t> writePos{0};
    std::thread bufferWorker;
    std::atomic<bool> producerStarted{false};
    // The producer's thread while it runs, written by that thread itself.
    std::atomic<std::thread::id> producerId{};
    std::mutex dataMutex;
    std::mutex spaceMutex;
    std::condition_variable dataReady;
    std::condition_variable spaceFree;
    uint64_t blockBytes = 0;
    std::atomic<bool> waitForData{false};
    std::atomic<bool> disconnecting{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> streamUsed{false};
    std::vector<uint8_t> silenceBlock;
    // The producer ends (disconnect, close); without it, a producer with a clock goes on after
    // the stream.
    std::atomic<bool> producerQuit{false};
    // disconnect or endStream has been asked for since connect: play no longer clears
    // disconnecting. Written and read under stateMutex.
    bool endRequested = false;
    bool keepClock = false;
    uint32_t blockFrames = 0;
    std::atomic<uint64_t> blockNs{0};    // one block's frames at the host format's rate
    std::vector<uint8_t> clockBlock;     // what the clock fills after the stream
};

} // namespace VELMORA

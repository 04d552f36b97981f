#pragma once
// Tells the host, from a thread of its own, that the driver needs a reset: after the stream
// ended by itself, after a stop that the driver made on its own, or after new settings changed
// what the host sees. It asks the host's asioMessage whether it takes kAsioResetRequest and, when
// it does, sends it, with the line "reset request: <cause>" in the log.
//
// Never from inside one of the host's calls into the driver (the host could be holding a lock
// there, or call stop from its answer): the notice waits until the count of those calls that it
// is given is 0. Never for
// a host that has gone: before each of its two calls it checks, under the lock that the host's
// start, stop, createBuffers and disposeBuffers take here, that what it was posted for is still
// current, and it calls the host's function itself, not through the host's record. No lock is
// held across a call into the host, and nothing of the driver waits for the thread: the host
// may answer by calling the driver, also by releasing it, on that thread or on another that the
// answer waits for, and at the process's end the thread may have been ended anywhere. The thread
// keeps its own share of the state and ends by itself.
#include "asio_driver/AsioMessages.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class ResetNotice {
    struct State;

public:
    // Runs `body` on a new thread that ends by itself; it throws when the thread cannot start.
    // The driver's launcher keeps its module loaded until the thread has left it.
    using Launcher = void (*)(std::function<void()> body);
    // A detached standard thread.
    static void launchThread(std::function<void()> body);

    // `hostCalls`: the host's calls inside the driver; the notice waits until there are none.
    explicit ResetNotice(std::shared_ptr<const std::atomic<int>> hostCalls, Launcher launch = launchThread);
    // close().
    ~ResetNotice();
    ResetNotice(const ResetNotice&) = delete;
    ResetNotice& operator=(const ResetNotice&) = delete;

    // createBuffers: the host to tell from now on (null: none). A notice for the host's earlier
    // buffers is dropped.
    void attach(ASIOMessageFunction message);
    // disposeBuffers and release: nothing more goes to the host.
    void detach();
    // The host's start: a notice for an earlier start is dropped.
    void startBegins();
    // The host's stop: a notice for the start that ends here is dropped, also one that has been
    // taken but not yet sent; later notices go to the buffers until the next start.
    void startEnds();
    // A notice for the running start (`cause` a string literal); at most one per start, none
    // when no start runs. Both posts throw when the thread cannot start: the notice then stays
    // due, and the next post starts a thread for it.
    void postForStart(const char* cause);
    // A notice for the host's buffers, also while a start runs; it outlives the host's stop (a
    // notice for the start that still waits then becomes this one). One notice waits at a time,
    // and it counts as the running start's notice.
    void post(const char* cause);
    // Ends the thread; a notice not yet sent is dropped, and nothing more is sent. It does not
    // wait for the thread, which ends by itself.
    void close();
    // After detach or close, for a caller that must know the host free of the notice before it
    // returns (a host library that is being unloaded): waits, at most `bound`, until a call of
    // the thread into the host that began before has returned. At once on the thread itself (the
    // host answers from inside that call). True when no such call is inside the host.
    bool awaitHostCall(std::chrono::milliseconds bound);
    // The thread while it is inside a call into the host, else none.
    std::thread::id threadInHost() const;

private:
    // Shared with the thread, which may outlive the object.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::shared_ptr<const std::atomic<int>> hostCalls;
        ASIOMessageFunction message = nullptr;
        uint64_t buffers = 0;      // the host's current buffers; 0: none
        uint64_t start = 0;        // the running start; 0: stopped
        uint64_t lastSerial = 0;
        uint64_t noticedStart = 0; // the start that has had its notice
        const char* pending = nullptr;
        uint64_t pendingBuffers = 0;
        uint64_t pendingStart = 0; // 0: for the buffers
        bool started = false;      // the thread runs, or is being started
        bool inHost = false;       // the thread is inside a call into the host
        std::thread::id thread;    // the thread, while it runs
        bool quit = false;
    };
    struct Notice {
        const char* cause;
        uint64_t buffers;
        uint64_t start;
    };
    // Under the lock: the notice waits for the thread; false when nothing can be told.
    bool queue(State& s, const char* cause, uint64_t start);
    // Under the lock: a notice waits and no thread runs or is being started for it; the caller
    // then starts one (startThread, once the lock is released).
    static bool threadDue(State& s);
    void startThread();
    static void run(const std::shared_ptr<State>& state);
    // The thread's loop, until quit.
    static void serve(State& s);
    // Under the lock: the notice is still for the current buffers and start.
    static bool current(const State& s, const Notice& n);
    // Under the lock; waits until no call of the host into the driver runs, then calls the host
    // without the lock. False when the notice is not current any more.
    static bool callHost(State& s, std::unique_lock<std::mutex>& lock, const Notice& n, long selector, long value,
                         long& answer);

    Launcher launch_;
    std::shared_ptr<State> state_;
};

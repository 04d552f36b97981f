#pragma once
// The host's calls into the driver, one at a time. Hosts call the driver from any of their
// threads, even two at once, and also from inside the driver's own calls into them: from inside
// the buffer switch (on the ring's producer thread), from inside a reset request (on the notice's
// thread), from inside a callback that the driver makes during the host's own call.
//
// A call that changes the driver's state takes the turn: while a call of another thread has it,
// the call waits until that one has returned, so that it finds the driver as that call left it.
// A question takes none (the driver answers it from what a short lock of its own guards, which
// no wait holds), so that it never waits for an operation that waits for the network or the
// host. A call that has the turn and waits for one of the driver's threads (the producer to
// end, the notice's thread to come back from the host) lends the turn to that thread for as long
// as it waits: the host's calls from inside the buffer switch or the reset request then go in,
// one at a time, while the lender stays where it waits, and the lender goes on only once they
// have returned. So nothing waits for what waits for it. A call into the driver on a thread that
// already has the turn goes in at once.
//
// Every call is counted while it is inside, waiting for its turn or not: the driver's end waits
// until every other host thread has left, and the reset notice until no call is inside.
//
// No Windows header: the turn is the standard library's mutex and condition variable. Nothing
// here allocates; a call's place in the gate lives in its own Call object.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

class HostCallGate {
    struct Frame {
        std::thread::id thread;
        std::thread::id lentTo;  // the thread whose calls may go in while this one waits for it
        Frame* below = nullptr;
    };
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        // The call that has the turn, on top of the calls that lent it; and the calls inside
        // without a turn that call into the host.
        Frame* turns = nullptr;
        Frame* aside = nullptr;
        int waiting = 0;  // calls waiting for their turn
        std::atomic<int> inside{0};
    };

public:
    // How long a call may wait for its turn. A call that gets none within its limit goes in beside
    // the call that has it: for callers that may not wait long (under the loader's lock, where
    // the thread that has the turn may never return), and with zero not at all (while the process
    // ends, where it may have been ended inside the gate).
    using Limit = std::chrono::milliseconds;
    static constexpr Limit forever = Limit::max();

    enum class Kind {
        turn,       // changes the driver's state
        aside,      // calls into the host without the turn, which the host may answer by calling
                    // the driver, also on another of its threads
        countOnly,  // a question: counted, nothing more
    };

    HostCallGate();
    HostCallGate(const HostCallGate&) = delete;
    HostCallGate& operator=(const HostCallGate&) = delete;

    // One call of the host, for as long as the object lives. Never throws: a call that cannot be
    // placed goes in beside the others.
    class Call {
    public:
        Call(HostCallGate& gate, Kind kind, Limit limit = forever) noexcept;
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        // A turn was asked for and the limit ran out: the call is inside beside the one that has
        // the turn.
        bool turnMissed() const { return missed_; }

    private:
        State& state_;
        Frame frame_;
        Frame** list_ = nullptr;  // where frame_ is linked, or null
        bool missed_ = false;
    };

    // The calling thread's call, which has the turn, waits for `thread` while this object lives:
    // that thread's calls go in meanwhile. At its end it waits until they have returned, at most
    // until `limit` after it began (the caller's own wait counts from the same moment, so that
    // the two together stay within it). Nothing happens on a thread without the turn, or with a
    // limit of zero.
    class Lend {
    public:
        Lend(HostCallGate& gate, std::thread::id thread, Limit limit = forever) noexcept;
        ~Lend();
        Lend(const Lend&) = delete;
        Lend& operator=(const Lend&) = delete;

    private:
        State& state_;
        Frame* frame_ = nullptr;
        std::thread::id before_;
        bool bounded_ = false;
        std::chrono::steady_clock::time_point until_;
    };

    // The count of calls inside, for a reader that may outlive the gate (the notice's thread).
    std::shared_ptr<const std::atomic<int>> callsInside() const;
    // Calls waiting for their turn.
    int callsWaiting() const;
    // Whether the calling thread is inside a call that has the turn or calls into the host.
    bool insideOnThisThread() const;
    // Whether another thread is inside a call that calls into the host without the turn (the host
    // may be holding it there for as long as it likes, also waiting for the calling thread).
    bool othersAside() const;
    // Waits until no call is inside; the caller is inside none.
    void awaitNoneInside() const;

private:
    static Frame* turnOf(const State& s, std::thread::id thread);
    static void unlink(Frame*& list, Frame* frame);

    std::shared_ptr<State> state_;
};

// The reset notice: sent from its own thread, only while no call of the host into the driver
// runs, only for the buffers and the start it was posted for, checked again before each of its
// two calls, and never waited for while it is inside the host.
#include "asio_driver/ResetNotice.h"
#include "asio_driver/HostCallGate.h"
#include "tests/tavro/src/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using TAVRO_TEST::waitFor;

// The host's asioMessage is a plain function: one host at a time.
struct Host {
    std::mutex m;
    std::vector<long> calls; // the selectors, in order
    std::thread::id caller;
    long supported = 1;
    // Runs inside the host's answer to the given selector (0: none).
    long answerHookSelector = 0;
    std::function<void()> answerHook;

    size_t count(long selector)
    {
        std::lock_guard<std::mutex> l(m);
        size_t n = 0;
        for (long c : calls) n += c == selector;
        return n;
    }
};
Host* host = nullptr;

long message(long selector, long value, void*, double*)
{
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> l(host->m);
        host->calls.push_back(selector);
        host->caller = std::this_thread::get_id();
        if (selector == host->answerHookSelector) hook = host->answerHook;
    }
    if (hook) hook();
    if (selector == kAsioSelectorSupported) return value == kAsioResetRequest ? host->supported : 0;
    return 1;
}

// Threads of the notice that have not ended yet.
std::atomic<int> liveThreads{0};
// The threads, kept until the end of the test: in this test bed a standard thread that is detached
// before it has begun to run may never run (the threads library under wine, on a busy machine).
std::mutex threadsMutex;
std::vector<std::thread> threads;
std::atomic<int> keptRunning{0};

// Runs `body` on a thread kept until the end of the test.
void keepThread(std::function<void()> body)
{
    ++keptRunning;
    std::thread t([b = std::move(body)] {
        b();
        --keptRunning;
    });
    std::lock_guard<std::mutex> l(threadsMutex);
    threads.push_back(std::move(t));
}

// Joins the kept threads once they have all ended; false, leaving them to the process, when one
// has not.
bool endThreads()
{
    const bool ended = waitFor([] { return keptRunning.load() == 0; });
    std::vector<std::thread> all;
    {
        std::lock_guard<std::mutex> l(threadsMutex);
        all.swap(threads);
    }
    for (std::thread& t : all) ended ? t.join() : t.detach();
    return ended;
}

void countedLaunch(std::function<void()> body)
{
    ++liveThreads;
    keepThread([b = std::move(body)] {
        b();
        --liveThreads;
    });
}

// The host's answer to kAsioResetRequest, held until the test lets it go.
struct HeldAnswer {
    std::mutex m;
    std::condition_variable opened;
    bool open = false;
    std::atomic<bool> inside{false};

    explicit HeldAnswer(Host& host)
    {
        host.answerHookSelector = kAsioResetRequest;
        host.answerHook = [this] {
            inside = true;
            std::unique_lock<std::mutex> l(m);
            opened.wait(l, [this] { return open; });
        };
    }
    void letGo()
    {
        {
            std::lock_guard<std::mutex> l(m);
            open = true;
        }
        opened.notify_all();
    }
};

void settle()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

class ResetNoticeTest : public ::testing::Test {
protected:
    void SetUp() override { host = &h; }
    void TearDown() override
    {
        EXPECT_TRUE(waitFor([] { return liveThreads.load() == 0; })) << "a notice thread did not end";
        EXPECT_TRUE(endThreads()) << "a thread of the test did not end";
        host = nullptr;
    }
    Host h;
    // Counts the host's calls into the driver, which the notice follows.
    HostCallGate gate;
};

} // namespace

TEST_F(ResetNoticeTest, FollowsTheHostsCallsAndIsSentFromItsOwnThread)
{
    ResetNotice notice(gate.callsInside(), countedLaunch);
    notice.attach(message);
    {
        // Posted during a call of the host: sent once that call has returned.
        HostCallGate::Call call(gate, HostCallGate::Kind::countOnly);
        notice.post("stream ended");
        settle();
        EXPECT_EQ(h.count(kAsioSelectorSupported), 0u);
    }
    ASSERT_TRUE(waitFor([&] { return h.count(kAsioResetRequest) == 1; }));
    {
        std::lock_guard<std::mutex> l(h.m);
        EXPECT_EQ(h.calls, (std::vector<long>{kAsioSelectorSupported, kAsioResetRequest}));
        EXPECT_NE(h.caller, std::this_thread::get_id());
    }

    // A call into the driver that begins while the host answers the query holds the request
    // back as well.
    std::atomic<HostCallGate::Call*> begun{nullptr};
    h.answerHookSelector = kAsioSelectorSupported;
    h.answerHook = [&] { begun = new HostCallGate::Call(gate, HostCallGate::Kind::countOnly); };
    notice.post("settings changed");
    ASSERT_TRUE(waitFor([&] { return begun.load() != nullptr; }));
    settle();
    EXPECT_EQ(h.count(kAsioResetRequest), 1u);
    h.answerHook = nullptr;
    delete begun.load();
    EXPECT_TRUE(waitFor([&] { return h.count(kAsioResetRequest) == 2; }));

    // A host that does not take the request is only asked.
    h.supported = 0;
    notice.post("settings changed");
    ASSERT_TRUE(waitFor([&] { return h.count(kAsioSelectorSupported) == 3; }));
    settle();
    EXPECT_EQ(h.count(kAsioResetRequest), 2u);
}

TEST_F(ResetNoticeTest, GoesOnlyToTheBuffersAndTheStartItWasPostedFor)
{
    // Each case posts while the host is busy, changes what is current, and lets the host go.
    struct Case {
        const char* name;
        std::function<void(ResetNotice&)> steps;
        size_t sent;
    };
    const Case cases[] = {
        {"for a start while stopped", [](ResetNotice& n) { n.postForStart("stream ended"); }, 0},
        {"for a start that stopped",
         [](ResetNotice& n) {
             n.startBegins();
             n.postForStart("stream ended");
             n.startEnds();
         },
         0},
        {"for a start that a new start followed",
         [](ResetNotice& n) {
             n.startBegins();
             n.postForStart("stream ended");
             n.startBegins();
         },
         0},
        {"twice in one start",
         [](ResetNotice& n) {
             n.startBegins();
             n.postForStart("stream ended");
             n.post("settings changed");
             n.postForStart("sample rate changed");
         },
         1},
        {"for a start, then new settings, then the start's stop",
         [](ResetNotice& n) {
             n.startBegins();
             n.postForStart("settings changed");
             n.post("settings changed");
             n.startEnds();
         },
         1},
        {"new settings while a start runs, then its stop",
         [](ResetNotice& n) {
             n.startBegins();
             n.post("settings changed");
             n.startEnds();
         },
         1},
        {"while stopped, and then a start and its stop",
         [](ResetNotice& n) {
             n.post("settings changed");
             n.startBegins();
             n.startEnds();
         },
         1},
        // The start's own end finds the notice of new settings still waiting: it goes all the
        // same after the start's stop.
        {"while stopped, then a start that ends by itself and its stop",
         [](ResetNotice& n) {
             n.post("settings changed");
             n.startBegins();
             n.postForStart("stream ended");
             n.startEnds();
         },
         1},
        {"while stopped, twice", [](ResetNotice& n) {
             n.post("settings changed");
             n.post("settings changed");
         },
         1},
        {"for buffers that went", [](ResetNotice& n) {
             n.post("settings changed");
             n.detach();
         },
         0},
        {"for buffers made anew", [](ResetNotice& n) {
             n.post("settings changed");
             n.attach(message);
         },
         0},
        {"with no buffers", [](ResetNotice& n) {
             n.detach();
             n.post("settings changed");
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host fresh;
        host = &fresh;
        {
            ResetNotice notice(gate.callsInside(), countedLaunch);
            notice.attach(message);
            {
                HostCallGate::Call call(gate, HostCallGate::Kind::countOnly);
                c.steps(notice);
            }
            if (c.sent != 0) {
                EXPECT_TRUE(waitFor([&] { return fresh.count(kAsioResetRequest) == c.sent; }));
            }
            settle();
            EXPECT_EQ(fresh.count(kAsioResetRequest), c.sent);
            EXPECT_EQ(fresh.count(kAsioSelectorSupported), c.sent);
        }
        EXPECT_TRUE(waitFor([] { return liveThreads.load() == 0; }));
    }
    host = &h;
}

TEST_F(ResetNoticeTest, AStopDuringTheHostsAnswerStopsTheRequest)
{
    // The host stops (or disposes of its buffers) while it answers the query: the request that
    // would follow is not sent.
    for (bool disposes : {false, true}) {
        SCOPED_TRACE(disposes ? "disposeBuffers" : "stop");
        Host fresh;
        host = &fresh;
        ResetNotice notice(gate.callsInside(), countedLaunch);
        notice.attach(message);
        notice.startBegins();
        fresh.answerHookSelector = kAsioSelectorSupported;
        fresh.answerHook = [&] { disposes ? notice.detach() : notice.startEnds(); };
        notice.postForStart("Sink silent");
        ASSERT_TRUE(waitFor([&] { return fresh.count(kAsioSelectorSupported) == 1; }));
        settle();
        EXPECT_EQ(fresh.count(kAsioResetRequest), 0u);
        notice.close();
    }
    host = &h;
}

TEST_F(ResetNoticeTest, CloseNeverWaitsForAThreadInsideTheHost)
{
    // The host's answer waits for its main thread, which closes the notice (releases the driver):
    // the close returns, and the thread ends once the host lets its answer go.
    HeldAnswer answer(h);
    auto notice = std::make_unique<ResetNotice>(gate.callsInside(), countedLaunch);
    notice->attach(message);
    notice->post("Sink disconnected");
    ASSERT_TRUE(waitFor([&] { return answer.inside.load(); }));
    const auto begin = std::chrono::steady_clock::now();
    notice.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500));
    EXPECT_EQ(liveThreads.load(), 1);
    answer.letGo();
    EXPECT_TRUE(waitFor([] { return liveThreads.load() == 0; }));
    EXPECT_EQ(h.count(kAsioResetRequest), 1u);
}

TEST_F(ResetNoticeTest, ACallerThatMustSeeTheHostFreeWaitsForTheCallInsideItWithinItsBound)
{
    // A host library that is being unloaded: after detach, a call inside the host is waited for,
    // at most the caller's bound; none begins after detach.
    HeldAnswer answer(h);
    ResetNotice notice(gate.callsInside(), countedLaunch);
    EXPECT_TRUE(notice.awaitHostCall(std::chrono::milliseconds(0))) << "no call is inside the host";
    notice.attach(message);
    notice.post("Sink disconnected");
    ASSERT_TRUE(waitFor([&] { return answer.inside.load(); }));
    notice.detach();
    auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(notice.awaitHostCall(std::chrono::milliseconds(100)));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(100));
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        answer.letGo();
    });
    begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(notice.awaitHostCall(std::chrono::seconds(10)));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    opener.join();
    notice.post("after detach");
    settle();
    EXPECT_EQ(h.count(kAsioResetRequest), 1u);
    EXPECT_EQ(h.count(kAsioSelectorSupported), 1u);

    // The host disposes of its buffers inside its answer: the wait on the notice's own thread
    // returns at once.
    std::atomic<bool> awaited{false};
    std::chrono::steady_clock::duration inside{};
    h.answerHook = [&] {
        notice.detach();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(notice.awaitHostCall(std::chrono::seconds(10)));
        inside = std::chrono::steady_clock::now() - start;
        awaited = true;
    };
    notice.attach(message);
    notice.post("stream ended");
    ASSERT_TRUE(waitFor([&] { return awaited.load(); }));
    EXPECT_LT(inside, std::chrono::milliseconds(500));
    notice.close();
}

TEST_F(ResetNoticeTest, TheThreadIsStartedWithoutTheLockAndAFailedStartIsTriedAgain)
{
    // Starting a thread may wait for the loader's lock, whose owner (a host library unloaded
    // while it holds the driver) may be in the host's stop, which needs the notice: a launcher
    // that waits for a stop on another thread must see it done. The first start fails.
    static ResetNotice* starting = nullptr;
    static int launches = 0;
    static std::atomic<bool> stopDone{false};
    static bool sawStop = false;
    launches = 0;
    sawStop = false;
    ResetNotice notice(gate.callsInside(), [](std::function<void()> body) {
        if (++launches == 1) throw std::runtime_error("no thread");
        stopDone = false;
        keepThread([] {
            starting->startEnds();
            stopDone = true;
        });
        // Under the notice's lock the stop could not come: the wait runs out.
        sawStop = waitFor([] { return stopDone.load(); }, 10000);
        countedLaunch(std::move(body));
    });
    starting = &notice;
    notice.attach(message);
    notice.startBegins();
    EXPECT_THROW(notice.post("settings changed"), std::runtime_error);
    settle();
    EXPECT_EQ(h.count(kAsioSelectorSupported), 0u) << "a notice whose thread did not start was sent";
    notice.post("settings changed");
    EXPECT_TRUE(sawStop) << "the thread was started under the notice's lock";
    EXPECT_TRUE(waitFor([&] { return h.count(kAsioResetRequest) == 1; }));
    EXPECT_TRUE(waitFor([] { return stopDone.load(); }));
    notice.close();
    starting = nullptr;
}

TEST_F(ResetNoticeTest, ARequestWhoseThreadCouldNotStartIsToldByTheNextPost)
{
    // The thread's first start fails (no memory, no handle left): nothing is told then, but the
    // request stays due, with anything merged into it meanwhile, and the next post tells the
    // host, once; unless what it was for has ended meanwhile.
    using Post = std::function<void(ResetNotice&)>;
    const Post forStart = [](ResetNotice& n) { n.postForStart("stream ended"); };
    const Post forBuffers = [](ResetNotice& n) { n.post("settings changed"); };
    static ResetNotice* failing = nullptr;
    static Post duringFailedStart;
    static int launches = 0;
    const struct {
        const char* name;
        Post first;   // its thread does not start
        Post during;  // on another thread of the host's while that start fails
        Post next;
        size_t told;
    } cases[] = {
        {"a request for the start, then another for the same start", forStart, nullptr, forStart, 1},
        {"a notice for the buffers, then a request for the start", forBuffers, nullptr, forStart, 1},
        {"a notice for the buffers, then another", forBuffers, nullptr, forBuffers, 1},
        {"a request for the start with a notice for the buffers merged in, then the host's stop and a late "
         "request",
         forStart, forBuffers,
         [forStart](ResetNotice& n) {
             n.startEnds();
             forStart(n);
         },
         1},
        {"a request for the start, then the host's stop and a late request", forStart, nullptr,
         [forStart](ResetNotice& n) {
             n.startEnds();
             forStart(n);
         },
         0},
        {"a notice for the buffers, then their disposal and another post", forBuffers, nullptr,
         [forBuffers](ResetNotice& n) {
             n.detach();
             forBuffers(n);
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> l(h.m);
            h.calls.clear();
        }
        launches = 0;
        duringFailedStart = c.during;
        ResetNotice notice(gate.callsInside(), [](std::function<void()> body) {
            if (++launches == 1) {
                if (duringFailedStart) std::thread([] { duringFailedStart(*failing); }).join();
                throw std::runtime_error("no thread");
            }
            countedLaunch(std::move(body));
        });
        failing = &notice;
        notice.attach(message);
        notice.startBegins();
        EXPECT_THROW(c.first(notice), std::runtime_error);
        settle();
        EXPECT_EQ(h.count(kAsioSelectorSupported), 0u) << "told without a thread";
        c.next(notice);
        if (c.told != 0) {
            EXPECT_TRUE(waitFor([&] { return h.count(kAsioResetRequest) == c.told; })) << "the request was lost";
        }
        settle();
        EXPECT_EQ(h.count(kAsioSelectorSupported), c.told);
        EXPECT_EQ(h.count(kAsioResetRequest), c.told);
        notice.close();
        failing = nullptr;
    }
    duringFailedStart = nullptr;
}

TEST_F(ResetNoticeTest, NothingWaitsForAThreadThatNeverComesBack)
{
    // At the process's end every other thread was ended wherever it was: the notice's thread
    // never runs again. Its close returns all the same.
    std::vector<std::function<void()>> stranded;
    static std::vector<std::function<void()>>* keep = nullptr;
    keep = &stranded;
    auto notice = std::make_unique<ResetNotice>(gate.callsInside(),
                                                [](std::function<void()> body) { keep->push_back(std::move(body)); });
    notice->attach(message);
    notice->post("stream ended");
    ASSERT_EQ(stranded.size(), 1u);
    // A call of the host that is still running when the host releases the driver inside it.
    auto call = std::make_unique<HostCallGate::Call>(gate, HostCallGate::Kind::countOnly);
    const auto begin = std::chrono::steady_clock::now();
    notice.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500));
    call.reset();
    // The thread that comes late finds the notice closed and calls nothing.
    stranded.front()();
    EXPECT_EQ(h.count(kAsioSelectorSupported), 0u);
    keep = nullptr;
}

TEST_F(ResetNoticeTest, TheHostMayCloseFromItsAnswerAndNothingIsSentAfterAClose)
{
    // A host that releases the driver from inside its answer: the close must not wait for the
    // thread that makes it.
    std::unique_ptr<ResetNotice> notice = std::make_unique<ResetNotice>(gate.callsInside(), countedLaunch);
    std::atomic<bool> closed{false};
    h.answerHookSelector = kAsioResetRequest;
    h.answerHook = [&] {
        notice.reset();
        closed = true;
    };
    notice->attach(message);
    notice->post("stream ended");
    EXPECT_TRUE(waitFor([&] { return closed.load(); }));

    // Closed with a notice pending: dropped, and nothing is sent after the close.
    h.answerHook = nullptr;
    ResetNotice other(gate.callsInside(), countedLaunch);
    other.attach(message);
    {
        HostCallGate::Call call(gate, HostCallGate::Kind::countOnly);
        other.post("settings changed");
        other.close();
    }
    other.post("after close");
    settle();
    EXPECT_EQ(h.count(kAsioResetRequest), 1u);
}

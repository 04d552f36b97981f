#include "asio_driver/ResetNotice.h"

#include "asio_driver/EntryGuard.h"
#include "tavro/src/Log.h"

#include <chrono>
#include <thread>

namespace {
constexpr auto busyStep = std::chrono::milliseconds(1);
}

void ResetNotice::launchThread(std::function<void()> body)
{
    std::thread(std::move(body)).detach();
}

ResetNotice::ResetNotice(std::shared_ptr<const std::atomic<int>> hostCalls, Launcher launch)
    : launch_(launch), state_(std::make_shared<State>())
{
    state_->hostCalls = std::move(hostCalls);
}

ResetNotice::~ResetNotice()
{
    close();
}

void ResetNotice::attach(ASIOMessageFunction message)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    State& s = *state_;
    s.message = message;
    s.buffers = message ? ++s.lastSerial : 0;
    s.pending = nullptr;
}

void ResetNotice::detach()
{
    attach(nullptr);
}

void ResetNotice::startBegins()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    State& s = *state_;
    s.start = ++s.lastSerial;
    if (s.pending && s.pendingStart != 0) s.pending = nullptr;
}

void ResetNotice::startEnds()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    State& s = *state_;
    if (s.pending && s.pendingStart == s.start) s.pending = nullptr;
    s.start = 0;
}

void ResetNotice::postForStart(const char* cause)
{
    bool launch = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        State& s = *state_;
        if (s.start != 0 && s.noticedStart != s.start) {
            if (s.pending && s.pendingStart == 0) {
                // A notice for the buffers waits: it tells this too, and still after the host's stop.
                s.noticedStart = s.start;
            } else if (queue(s, cause, s.start)) {
                s.noticedStart = s.start;
            }
        }
        launch = threadDue(s);
    }
    if (launch) startThread();
}

void ResetNotice::post(const char* cause)
{
    bool launch = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        State& s = *state_;
        if (s.pending) {
            // The notice that waits tells it; now also after a stop.
            s.pendingStart = 0;
        } else if (queue(s, cause, 0) && s.start != 0) {
            s.noticedStart = s.start;
        }
        launch = threadDue(s);
    }
    if (launch) startThread();
}

bool ResetNotice::queue(State& s, const char* cause, uint64_t start)
{
    if (s.quit || s.buffers == 0) return false;
    s.pending = cause;
    s.pendingBuffers = s.buffers;
    s.pendingStart = start;
    s.wake.notify_all();
    return true;
}

bool ResetNotice::threadDue(State& s)
{
    if (s.quit || !s.pending || s.started) return false;
    s.started = true;
    return true;
}

void ResetNotice::startThread()
{
    // Without the lock: starting a thread may wait for the loader's lock, whose owner may be
    // waiting for this one (a host library unloaded while it holds the driver, in its stop). The
    // thread holds the state; it may outlive this object.
    try {
        launch_([state = state_] { run(state); });
    } catch (...) {
        // The notice stays due, with what was merged into it meanwhile: the next post starts a
        // thread for it.
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->started = false;
        throw;
    }
}

void ResetNotice::close()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    State& s = *state_;
    s.quit = true;
    s.pending = nullptr;
    s.message = nullptr;
    // The thread holds its own share of the state (and the driver's launcher a reference on the
    // module): nothing here waits for it. The host may be waiting for the very thread that
    // closes, inside a call of this thread into the host.
    s.wake.notify_all();
}

bool ResetNotice::current(const State& s, const Notice& n)
{
    return !s.quit && s.message && n.buffers == s.buffers && (n.start == 0 || n.start == s.start);
}

bool ResetNotice::callHost(State& s, std::unique_lock<std::mutex>& lock, const Notice& n, long selector, long value,
                           long& answer)
{
    // The host's own calls first: the notice follows them.
    while (current(s, n) && s.hostCalls->load() != 0) s.wake.wait_for(lock, busyStep);
    if (!current(s, n)) return false;
    const ASIOMessageFunction message = s.message;
    struct Inside {
        State& s;
        std::unique_lock<std::mutex>& lock;
        ~Inside()
        {
            lock.lock();
            s.inHost = false;
            s.wake.notify_all();
        }
    };
    s.inHost = true;
    lock.unlock();
    Inside inside{s, lock};
    answer = message(selector, value, nullptr, nullptr);
    return true;
}

bool ResetNotice::awaitHostCall(std::chrono::milliseconds bound)
{
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.inHost && s.thread == std::this_thread::get_id()) return false;
    return s.wake.wait_for(lock, bound, [&s] { return !s.inHost; });
}

std::thread::id ResetNotice::threadInHost() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->inHost ? state_->thread : std::thread::id();
}

void ResetNotice::run(const std::shared_ptr<State>& state)
{
    State& s = *state;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.thread = std::this_thread::get_id();
    }
    guardEntry("resetNotice", FailureText{}, [&s] { serve(s); });
    // Ended by an exception, out of the host's answer or ours: the next notice starts a new
    // thread.
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.quit) s.started = false;
}

void ResetNotice::serve(State& s)
{
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        s.wake.wait(lock, [&s] { return s.quit || s.pending; });
        if (s.quit) break;
        // The host's own calls first: the notice follows them.
        if (s.hostCalls->load() != 0) {
            s.wake.wait_for(lock, busyStep);
            continue;
        }
        const Notice n{s.pending, s.pendingBuffers, s.pendingStart};
        s.pending = nullptr;
        if (!current(s, n)) continue;
        // Without the lock: the host's stop or disposeBuffers need not wait for the log.
        lock.unlock();
        TAVRO::LogMessage(4) << "reset request: " << n.cause;
        lock.lock();
        long supported = 0;
        if (!callHost(s, lock, n, kAsioSelectorSupported, kAsioResetRequest, supported) || supported == 0) continue;
        long ignored = 0;
        callHost(s, lock, n, kAsioResetRequest, 0, ignored);
    }
}

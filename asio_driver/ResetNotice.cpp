#include "asio_driver/ResetNotice.h"

#include <chrono>

namespace {
constexpr auto busyStep = std::chrono::milliseconds(1);
}

ResetNotice::ResetNotice(std::function<void(const char*)> send, std::function<bool()> hostBusy)
    : state_(std::make_shared<State>())
{
    state_->send = std::move(send);
    state_->hostBusy = std::move(hostBusy);
}

ResetNotice::~ResetNotice()
{
    close();
}

void ResetNotice::post(const char* cause)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->quit) return;
    state_->pending = cause;
    if (!thread_.joinable()) thread_ = std::thread([s = state_] { run(s); });
    state_->wake.notify_all();
}

void ResetNotice::cancel()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->pending = nullptr;
}

void ResetNotice::close()
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->quit = true;
        state_->pending = nullptr;
    }
    state_->wake.notify_all();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        // Closed from the host's answer on this very thread: it ends by itself on return.
        thread_.detach();
        return;
    }
    thread_.join();
}

void ResetNotice::run(const std::shared_ptr<State>& state)
{
    State& s = *state;
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        s.wake.wait(lock, [&s] { return s.quit || s.pending; });
        if (s.quit) return;
        // The host's own calls first: the notice follows them.
        if (s.hostBusy()) {
            s.wake.wait_for(lock, busyStep);
            continue;
        }
        const char* cause = s.pending;
        s.pending = nullptr;
        lock.unlock();
        s.send(cause);
        lock.lock();
    }
}

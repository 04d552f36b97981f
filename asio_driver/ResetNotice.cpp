#include "asio_driver/ResetNotice.h"

#include <chrono>

namespace {
constexpr auto busyStep = std::chrono::milliseconds(1);
}

ResetNotice::ResetNotice(std::function<void(const char*)> send, std::function<bool()> hostBusy)
    : send_(std::move(send)), hostBusy_(std::move(hostBusy))
{
}

ResetNotice::~ResetNotice()
{
    close();
}

void ResetNotice::post(const char* cause)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (quit_) return;
    pending_ = cause;
    if (!thread_.joinable()) thread_ = std::thread(&ResetNotice::run, this);
    wake_.notify_all();
}

void ResetNotice::cancel()
{
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = nullptr;
}

void ResetNotice::close()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        pending_ = nullptr;
    }
    wake_.notify_all();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
        return;
    }
    thread_.join();
}

void ResetNotice::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return quit_ || pending_; });
        if (quit_) return;
        // The host's own calls first: the notice follows them.
        if (hostBusy_()) {
            wake_.wait_for(lock, busyStep);
            continue;
        }
        const char* cause = pending_;
        pending_ = nullptr;
        lock.unlock();
        send_(cause);
        lock.lock();
    }
}

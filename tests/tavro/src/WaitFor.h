#pragma once
// Polls `done` every millisecond for at most `ms` milliseconds; true once it holds. The default
// is for an event that comes at once on an idle machine: only a fault uses it up, and a busy
// machine has all of it.
#include <chrono>
#include <functional>
#include <thread>

namespace TAVRO_TEST {

inline bool waitFor(const std::function<bool()>& done, int ms = 30000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace TAVRO_TEST

#pragma once
// The stream of the host programs that exit or unload their host library while they play:
// buffers of 256 frames, filled with a signal that the test can tell again from its position.
#include "tests/asio_driver/TestHost.h"

#include <string>

namespace HOSTTEST {

// What the host library with its own client saw of its callbacks when its static destructor had
// stopped, disposed of and released the driver.
enum class ClientVerdict : long {
    none,     // it did not release the driver
    quiet,    // no callback was inside it, and none came within 100 ms
    called,   // a callback was still inside, or came after
};

inline uint8_t exitHostSignal(uint64_t position)
{
    return uint8_t(position * 7 + 1);
}

// The driver created by `host` and its buffers made; `writer` (the signal when null) fills the
// halves of the first `signalCallbacks` buffer switches. "" or what failed.
inline std::string prepareExitHostStream(TestHost& host, HalfWriter writer = nullptr,
                                         uint64_t signalCallbacks = StreamPlan{}.signalCallbacks)
{
    std::string failed = host.create();
    if (!failed.empty()) return failed;
    StreamPlan plan;
    plan.bufferSize = 256;
    plan.writer = writer ? std::move(writer) : signalWriter(exitHostSignal);
    plan.signalCallbacks = signalCallbacks;
    return host.prepare(plan);
}

} // namespace HOSTTEST

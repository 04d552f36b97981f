#pragma once
// The stream of the host programs that exit or unload their host library while they play:
// buffers of 256 frames, filled with a signal that the test can tell again from its position.
#include "tests/asio_driver/TestHost.h"

#include <windows.h>

#include <cstdio>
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

// Sets the named event that the test made for a host program, when it is there.
inline void setHostEvent(const std::string& name)
{
    if (HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str())) {
        SetEvent(event);
        CloseHandle(event);
    }
}

// Waits at most `ms` for the named event that the test made for a host program; false when it
// is not there or not set by then.
inline bool awaitHostEvent(const std::string& name, DWORD ms)
{
    const HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
    if (!event) return false;
    const bool set = WaitForSingleObject(event, ms) == WAIT_OBJECT_0;
    CloseHandle(event);
    return set;
}

// The file name of the driver's library in this build.
inline const char* driverModuleName()
{
#ifdef _WIN64
    return "asio_torvanell_x64.dll";
#else
    return "asio_torvanell_w32.dll";
#endif
}

// The host programs' stream once more, by a driver that `host` creates anew: it plays until the
// host has written 24 halves and more, and stops. 0, or the exit code of the step that failed:
// 13 creating or preparing (said on stderr, after `program`), 14 start, 15 no buffer switches,
// 16 stop.
inline int playExitHostStreamAgain(TestHost& host, const char* program)
{
    const std::string failed = prepareExitHostStream(host);
    if (!failed.empty()) {
        std::fprintf(stderr, "%s: again: %s\n", program, failed.c_str());
        return 13;
    }
    if (host.driver->start() != ASE_OK) return 14;
    if (!host.waitForCallbacks(24 + 6 + 6, 30000)) return 15;
    if (host.driver->stop() != ASE_OK) return 16;
    host.release();
    return 0;
}

} // namespace HOSTTEST

// A host library with an ASIO client of its own, as a plugin that opened its own output: its
// buffer switch and asioMessage are code of this library, and its static driver list stops,
// disposes of and releases the open driver when the library is unloaded with FreeLibrary, or
// when the process ends. Once the driver is released, no callback may be inside the library or
// come later: the library's code goes away a moment after. What it saw is written to the
// program's own memory (ClientVerdict).
#include "tests/asio_driver/DriverHolder.h"
#include "tests/asio_driver/ExitHostStream.h"

#include <windows.h>

#include <atomic>

namespace {

// Never destroyed: the driver list alone ends the driver, from the library's detach.
HOSTTEST::TestHost* host = nullptr;
std::atomic<int> insideSwitch{0};

// What the library sees of its callbacks once its driver list has released the driver: made
// before the list, so ended after it.
struct ReleaseWatch {
    HOSTTEST::ClientVerdict* verdict = nullptr;
    ~ReleaseWatch()
    {
        if (!verdict) return;
        const bool inside = insideSwitch.load() != 0;
        const uint64_t seen = host->callbacks.load();
        Sleep(100);
        const bool quiet = !inside && insideSwitch.load() == 0 && host->callbacks.load() == seen;
        *verdict = quiet ? HOSTTEST::ClientVerdict::quiet : HOSTTEST::ClientVerdict::called;
    }
} releaseWatch;
HOSTTEST::DriverHolder driverList;

} // namespace

// Creates the driver, makes buffers of 256 frames and starts; 0 once the buffer switch runs,
// else what failed (as ExitHost's exit codes). `verdict`: the program's, for the driver list.
extern "C" __declspec(dllexport) int hostClientPlay(HOSTTEST::ClientVerdict* verdict)
{
    host = new HOSTTEST::TestHost;
    // Each buffer switch stays in this library's code for 200 ms, far longer than a buffer lasts
    // (the stream then carries silence where it is late), so that the release almost always meets
    // one inside, and one that the driver did not wait for is still inside when it returns.
    const HOSTTEST::HalfWriter signal = HOSTTEST::signalWriter(HOSTTEST::exitHostSignal);
    const std::string failed = HOSTTEST::prepareExitHostStream(
        *host,
        [signal](uint8_t* const* halves, int channels, uint32_t units, uint32_t unitBytes, uint64_t callback) {
            ++insideSwitch;
            signal(halves, channels, units, unitBytes, callback);
            Sleep(200);
            --insideSwitch;
        },
        UINT64_MAX);
    if (!failed.empty()) return 4;
    driverList.driver = host->driver;
    releaseWatch.verdict = verdict;
    if (host->driver->start() != ASE_OK) return 5;
    return host->waitForCallbacks(8, 20000) ? 0 : 6;
}

// The host's own stop, before the library goes.
extern "C" __declspec(dllexport) int hostClientStop()
{
    return host && host->driver->stop() == ASE_OK ? 0 : 10;
}

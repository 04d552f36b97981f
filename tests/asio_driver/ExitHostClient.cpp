// A host library with an ASIO client of its own, as a plugin that opened its own output: its
// buffer switch and asioMessage are code of this library, and its static driver list (a
// DriverHolder) stops, disposes of and releases the open driver when the library is unloaded
// with FreeLibrary, or when the process ends. A call of the driver into this library after
// FreeLibrary has returned finds no code there, and ends the process.
#include "tests/asio_driver/DriverHolder.h"
#include "tests/asio_driver/TestHost.h"

namespace {

HOSTTEST::DriverHolder holder;
// Never destroyed: the holder alone ends the driver, from the library's detach.
HOSTTEST::TestHost* host = nullptr;

uint8_t signalByte(uint64_t position)
{
    return uint8_t(position * 7 + 1);
}

} // namespace

// Creates the driver, makes buffers of 256 frames and starts; 0 once the buffer switch runs,
// else what failed (as ExitHost's exit codes).
extern "C" __declspec(dllexport) int hostClientPlay()
{
    host = new HOSTTEST::TestHost;
    std::string failed = host->create();
    if (failed.empty()) {
        HOSTTEST::StreamPlan plan;
        plan.bufferSize = 256;
        plan.writer = HOSTTEST::signalWriter(signalByte);
        failed = host->prepare(plan);
    }
    if (!failed.empty()) return 4;
    holder.driver = host->driver;
    if (host->driver->start() != ASE_OK) return 5;
    return host->waitForCallbacks(8, 20000) ? 0 : 6;
}

// The host's own stop, before the library goes.
extern "C" __declspec(dllexport) int hostClientStop()
{
    return host && host->driver->stop() == ASE_OK ? 0 : 10;
}

// A host that ends a stream the way a widely used host library does once its callback asked to
// drain: a thread started from the buffer switch sets the stream's "stopped" mark and then calls
// stop, while the main thread, which polls the mark, calls disposeBuffers and Release as soon as
// it sees it and then frees the driver's library (CoUninitialize). The driver's stop lasts as long
// as the stream's end, so the main thread's calls come while the stop thread is still inside it.
// Here that is made certain: the stop thread is held inside stop (suspended, once the test has
// seen the stream's end handshake reach the Sink, and resumed four seconds later). Neither
// disposeBuffers nor Release may return before the stop thread was let go; stop then returns
// ASE_OK, and the process lives on after the library is freed. Its rows:
//   held          disposeBuffers, then Release
//   held-release  Release alone, as a host that leaves the buffers to the driver's end
// Usage: StopThreadHost <row> <event prefix>. It sets the events "<prefix>playing" once the host's
// buffer switch runs, and "<prefix>exiting" at its end; it waits for "<prefix>inside", which the
// test sets once the stop thread is inside stop. Exit codes:
//   7   the stop thread did not come, or the test did not say it is inside stop
//   21  the row did not come about: the stop thread had left stop before it was held
//   22  disposeBuffers returned while the stop thread was held inside stop
//   23  Release returned while the stop thread was held inside stop
//   24  the stop thread's stop did not return ASE_OK, or the thread did not end
//   18  the driver's library was still loaded after CoUninitialize
// and 2-6 as ExitHost's for the same steps.
#include "tests/asio_driver/ExitHostStream.h"
#include "tests/asio_driver/TestHost.h"
#include "tests/tavro/src/WaitFor.h"

#include <objbase.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace {

IASIO* driver = nullptr;
std::atomic<HANDLE> stopThread{nullptr};  // stored by the buffer switch that starts it
std::atomic<bool> stopMarked{false};   // the stream's "stopped" mark, which the main thread polls
std::atomic<bool> stopReturned{false};
std::atomic<ASIOError> stopResult{ASE_NotPresent};
std::atomic<bool> letGo{false};        // the held stop thread is about to be resumed

DWORD WINAPI stopThreadMain(void*)
{
    stopMarked = true;
    stopResult = driver->stop();
    stopReturned = true;
    return 0;
}

// Made before the stop thread is suspended (which may hold a lock that starting a thread needs),
// it waits until told to go.
HANDLE resumeNow = nullptr;
std::atomic<bool> held{false};

DWORD WINAPI resumeLater(void*)
{
    WaitForSingleObject(resumeNow, INFINITE);
    if (!held.load()) return 0;
    // Longer than the stream's end, whose handshake the Sink does not answer (four tries of
    // 500 ms): a call that does not wait for the stop thread has returned by then.
    Sleep(4000);
    letGo = true;
    ResumeThread(stopThread);
    return 0;
}

// The main thread's end of the stream, with the stop thread held inside stop; 0 when it went as
// it must.
int endWhileStopIsInside(HOSTTEST::TestHost& host, bool dispose, const std::string& prefix)
{
    // The library polls its mark every 100 ms.
    for (int polls = 0; !stopMarked.load() || !stopThread.load(); ++polls) {
        if (polls == 300) return 7;
        Sleep(100);
    }
    if (!HOSTTEST::awaitHostEvent(prefix + "inside", 60000)) return 7;
    resumeNow = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const HANDLE resumer = resumeNow ? CreateThread(nullptr, 0, resumeLater, nullptr, 0, nullptr) : nullptr;
    if (!resumer) return 7;
    CloseHandle(resumer);
    // A suspension takes effect on its own time; asking for the thread's context waits for it.
    SuspendThread(stopThread);
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    GetThreadContext(stopThread, &context);
    if (stopReturned.load()) {
        ResumeThread(stopThread);
        SetEvent(resumeNow);
        std::fprintf(stderr, "StopThreadHost: the stop thread had left stop before it was held\n");
        return 21;
    }
    held = true;
    SetEvent(resumeNow);
    bool disposedAfter = true;
    if (dispose) {
        host.dispose();
        disposedAfter = letGo.load();
    }
    driver->Release();
    const bool releasedAfter = letGo.load();
    host.released();
    CoUninitialize();
    int failed = 0;
    auto fail = [&failed](int code, const char* what) {
        std::fprintf(stderr, "StopThreadHost: %s\n", what);
        if (!failed) failed = code;
    };
    if (!disposedAfter) fail(22, "disposeBuffers returned while the stop thread was held inside stop");
    if (!releasedAfter) fail(23, "Release returned while the stop thread was held inside stop");
    if (GetModuleHandleA(HOSTTEST::driverModuleName())) fail(18, "the driver's library is still loaded");
    if (WaitForSingleObject(stopThread, 30000) != WAIT_OBJECT_0 || stopResult.load() != ASE_OK)
        fail(24, "the stop thread's stop did not return ASE_OK");
    return failed;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) return 2;
    const std::string row = argv[1];
    const std::string prefix = argv[2];
    if (row != "held" && row != "held-release") return 2;
    if (CoInitialize(nullptr) != S_OK) return 3;
    // Never destroyed: its callbacks may be asked for until the driver is released.
    HOSTTEST::TestHost* host = new HOSTTEST::TestHost;
    std::string failed = host->create();
    if (failed.empty()) {
        HOSTTEST::StreamPlan plan;
        plan.bufferSize = 256;
        plan.writer = HOSTTEST::signalWriter(HOSTTEST::exitHostSignal);
        // The callback asks to stop: the library's own thread does it.
        plan.insideSwitchAt = 10;
        plan.insideSwitch = [](IASIO*) { stopThread = CreateThread(nullptr, 0, stopThreadMain, nullptr, 0, nullptr); };
        failed = host->prepare(plan);
    }
    if (!failed.empty()) {
        std::fprintf(stderr, "StopThreadHost: %s\n", failed.c_str());
        return 4;
    }
    driver = host->driver;
    if (driver->start() != ASE_OK) return 5;
    if (!host->waitForCallbacks(8, 20000)) return 6;
    HOSTTEST::setHostEvent(prefix + "playing");
    if (const int code = endWhileStopIsInside(*host, row == "held", prefix)) return code;
    HOSTTEST::setHostEvent(prefix + "exiting");
    std::fflush(nullptr);
    return 0;
}

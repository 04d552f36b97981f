// A host that closes its device under its own engine lock: its close takes the
// engine's lock (the lock that its buffer switch takes around its processing), clears its
// "started" flag, calls stop and disposeBuffers, and only then lets the lock go; its buffer
// switch asks the flag first and then takes the lock. A switch that asked the flag just before
// the lock was taken waits in the host for that lock while the driver's stop waits for the
// switch. Here that moment is made certain: the switch waits between its question and the lock
// until the lock is held. Its rows:
//   close     the main thread's close holds the lock around stop and disposeBuffers
//   ui-close  another host thread (a user interface that asks the driver under the engine's lock)
//             holds it; once the main thread's stop is inside (the test says so, having seen the
//             driver log "stop"), it asks getChannels and then lets the lock go; the main thread
//             calls disposeBuffers after stop
//   restart   as close, but under the lock the main thread calls start again in place of
//             disposeBuffers: it is refused (ASE_NotPresent) while the earlier stream's switch is
//             inside the host; once that switch has come back, start plays a new stream
// In each: stop and disposeBuffers return ASE_OK within the driver's wait for one call into the
// host plus a margin (and getChannels at once, before stop returned); no buffer switch begins
// after stop returned; the waiting switch comes back once the lock is free, and finds its
// buffers still there; nothing reaches the host after disposeBuffers but that switch's return;
// a new driver object then plays; the library is unloaded after CoUninitialize and the process
// lives on.
// Usage: EngineLockHost <row> <event prefix>. It sets the events "<prefix>playing" once the
// host's buffer switch runs and "<prefix>exiting" at its end; in ui-close it waits for
// "<prefix>resume" once playing (the test has read what the driver logged so far), and then for
// "<prefix>inside", which the test sets once the driver has logged its stop. A call into the
// driver that has not returned within 40 s ends the program (exit code 25), saying which calls
// hang. Exit codes:
//   7   the held switch did not come, or the test did not let the host go on or did not say that
//       stop is inside
//   20  only a bound was missed (a call returned, but later than its bound, or getChannels
//       after stop): a busy machine can do that, and the test tries again
//   21  the row did not come about: stop had returned before getChannels was asked
//   22  a call did not return ASE_OK, or getChannels did not tell the Sink's two channels
//   23  a buffer switch began after stop returned, or the host was called after disposeBuffers
//   24  the waiting switch came back to buffers already freed, or a heap of the process is
//       damaged
//   25  a call did not return within 40 s
//   26  the waiting switch did not come back once the lock was free
//   27  restart: start did not play once the waiting switch had come back
//   18  the driver's library was still loaded a minute after CoUninitialize
// and 2-6 and 13-16 as ExitHost's for the same steps.
#include "tests/asio_driver/ExitHostStream.h"
#include "tests/asio_driver/HostHeaps.h"
#include "tests/asio_driver/TestHost.h"
#include "tests/tavro/src/WaitFor.h"

#include <objbase.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

namespace {

using HOSTTEST::heapsIntact;
using HOSTTEST::inUse;
using HOSTTEST::nowMs;

// The driver's wait for one call into the host, and the margin given to each call beyond it.
constexpr double callLimitMs = 2000 + 2000;
// A question answers at once: well within the driver's wait for the switch.
constexpr double questionLimitMs = 500;
// A call that has not returned by then waits for what waits for it.
constexpr DWORD hangMs = 40000;

std::string rowName;

// The calls into the driver that the host's threads are inside now; a watchdog ends the program
// when one of them has been inside for longer than hangMs, naming every call still inside.
struct Watched {
    std::atomic<const char*> what{nullptr};
    std::atomic<double> since{0};
};
Watched watchedMain, watchedUi;

template <class Call>
auto watched(Watched& slot, const char* what, double& tookMs, Call&& call) -> decltype(call())
{
    const double begin = nowMs();
    slot.since = begin;
    slot.what = what;
    auto result = call();
    slot.what = nullptr;
    tookMs = nowMs() - begin;
    return result;
}

DWORD WINAPI watchdog(void*)
{
    for (;;) {
        Sleep(100);
        const double now = nowMs();
        bool hung = false;
        for (const Watched* w : {&watchedMain, &watchedUi}) hung = hung || (w->what.load() && now - w->since.load() > hangMs);
        if (!hung) continue;
        for (const Watched* w : {&watchedMain, &watchedUi}) {
            if (const char* what = w->what.load())
                std::fprintf(stderr, "EngineLockHost %s: %s has not returned after %.0f s (%s thread)\n",
                             rowName.c_str(), what, (now - w->since.load()) / 1000.0, w == &watchedMain ? "main" : "user-interface");
        }
        std::fflush(nullptr);
        TerminateProcess(GetCurrentProcess(), 25);
    }
}

// The host's engine: its lock, its "started" flag, and the buffer switch that asks the flag and
// then takes the lock.
CRITICAL_SECTION engine;
std::atomic<bool> started{false};
std::atomic<bool> armed{false};           // the next buffer switch is the one that waits
HANDLE asked = nullptr;                   // the waiting switch has asked the flag
HANDLE lockHeld = nullptr;                // the close (or the user interface) holds the lock
std::atomic<bool> switchWaiting{false};   // between its question and its return
std::atomic<bool> switchBack{false};      // it has come back to the driver
std::atomic<bool> switchFoundFreed{false};
std::atomic<uint64_t> switchesBegun{0};
uint8_t* const* halvesOf[2] = {};         // the host's halves, by parity of the call

HOSTTEST::HalfWriter engineSwitch()
{
    const HOSTTEST::HalfWriter writeSignal = HOSTTEST::signalWriter(HOSTTEST::exitHostSignal);
    return [writeSignal](uint8_t* const* halves, int channels, uint32_t units, uint32_t unitBytes, uint64_t callback) {
        ++switchesBegun;
        halvesOf[callback % 2] = halves;
        if (!started.load()) return;
        const bool waits = armed.exchange(false);
        if (waits) {
            switchWaiting = true;
            SetEvent(asked);
            WaitForSingleObject(lockHeld, hangMs);
        }
        EnterCriticalSection(&engine);
        if (waits) {
            for (int k = 0; halvesOf[0] && k < channels; ++k)
                if (!inUse(halvesOf[0][k])) switchFoundFreed = true;
        }
        writeSignal(halves, channels, units, unitBytes, callback);
        LeaveCriticalSection(&engine);
        if (waits) {
            switchWaiting = false;
            switchBack = true;
        }
    };
}

// What went wrong, in the order of the exit codes' weight: a fault, then a row that did not come
// about, then a bound that a busy machine may have stretched.
struct Verdict {
    int code = 0;
    void fail(int c, const std::string& what)
    {
        std::fprintf(stderr, "EngineLockHost %s: %s\n", rowName.c_str(), what.c_str());
        const auto weight = [](int x) { return x == 0 ? 0 : x == 20 ? 1 : x == 21 ? 2 : 3; };
        if (weight(c) > weight(code)) code = c;
    }
    void bound(const char* call, double tookMs, double limitMs)
    {
        if (tookMs > limitMs)
            fail(20, std::string(call) + " took " + std::to_string(int(tookMs)) + " ms, more than " +
                         std::to_string(int(limitMs)) + " ms");
    }
};

// The user interface of ui-close: under the engine's lock it asks getChannels once the main
// thread's stop is inside.
struct UserInterface {
    std::string prefix;
    IASIO* driver = nullptr;
    const std::atomic<bool>* stopReturned = nullptr;
    HANDLE holds = nullptr;  // it holds the lock
    bool came = false;       // the switch asked and the test said stop is inside
    bool askedAfterStop = false;
    bool answeredAfterStop = false;
    ASIOError answer = ASE_NotPresent;
    long outputs = 0;
    double tookMs = 0;
};

DWORD WINAPI userInterface(void* context)
{
    UserInterface& ui = *static_cast<UserInterface*>(context);
    if (WaitForSingleObject(asked, 20000) != WAIT_OBJECT_0) return 0;
    EnterCriticalSection(&engine);
    SetEvent(lockHeld);
    SetEvent(ui.holds);
    ui.came = HOSTTEST::awaitHostEvent(ui.prefix + "inside", hangMs);
    if (ui.came) {
        ui.askedAfterStop = ui.stopReturned->load();
        long inputs = 0;
        ui.answer = watched(watchedUi, "getChannels", ui.tookMs,
                            [&ui, &inputs] { return ui.driver->getChannels(&inputs, &ui.outputs); });
        ui.answeredAfterStop = ui.stopReturned->load();
    }
    LeaveCriticalSection(&engine);
    return 0;
}

// The close of the row, the waiting switch's return, and what the host saw of them; the exit
// code.
int closeUnderTheLock(HOSTTEST::TestHost& host, const std::string& prefix)
{
    const bool ui = rowName == "ui-close";
    const bool restart = rowName == "restart";
    IASIO* const driver = host.driver;
    Verdict verdict;
    std::atomic<bool> stopReturned{false};
    UserInterface face;
    face.prefix = prefix;
    face.driver = driver;
    face.stopReturned = &stopReturned;
    face.holds = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE uiThread = nullptr;
    if (ui) {
        uiThread = face.holds ? CreateThread(nullptr, 0, userInterface, &face, 0, nullptr) : nullptr;
        if (!uiThread) return 7;
    }
    armed = true;
    if (WaitForSingleObject(asked, 20000) != WAIT_OBJECT_0) {
        std::fprintf(stderr, "EngineLockHost %s: the buffer switch did not come\n", rowName.c_str());
        return 7;
    }
    if (ui) {
        if (WaitForSingleObject(face.holds, 20000) != WAIT_OBJECT_0) return 7;
    } else {
        EnterCriticalSection(&engine);
        SetEvent(lockHeld);
    }
    started = false;
    double stopMs = 0, disposeMs = 0, releaseMs = 0, startMs = 0;
    ASIOError startedEarly = ASE_OK;
    const ASIOError stopped = watched(watchedMain, "stop", stopMs, [driver] { return driver->stop(); });
    stopReturned = true;
    const uint64_t switchesAtStop = switchesBegun.load();
    ASIOError disposed = ASE_OK;
    if (ui) {
        // The user interface lets the lock go once it has its answer.
        WaitForSingleObject(uiThread, INFINITE);
        CloseHandle(uiThread);
        if (!face.came) {
            std::fprintf(stderr, "EngineLockHost %s: the test did not say that stop is inside\n", rowName.c_str());
            return 7;
        }
        disposed = watched(watchedMain, "disposeBuffers", disposeMs, [&host] { return host.dispose(); });
    } else if (restart) {
        startedEarly = watched(watchedMain, "start", startMs, [driver] { return driver->start(); });
        LeaveCriticalSection(&engine);
    } else {
        disposed = watched(watchedMain, "disposeBuffers", disposeMs, [&host] { return host.dispose(); });
        LeaveCriticalSection(&engine);
    }
    const bool back = TAVRO_TEST::waitFor([] { return switchBack.load(); }, 30000);
    // A buffer switch that began too late would have done so by now.
    Sleep(300);
    std::fprintf(stderr, "EngineLockHost %s: stop %.0f ms, %s %.0f ms%s\n", rowName.c_str(), stopMs,
                 restart ? "start" : "disposeBuffers", restart ? startMs : disposeMs,
                 ui ? (", getChannels " + std::to_string(int(face.tookMs)) + " ms").c_str() : "");

    if (stopped != ASE_OK) verdict.fail(22, "stop returned " + std::to_string(stopped));
    if (disposed != ASE_OK) verdict.fail(22, "disposeBuffers returned " + std::to_string(disposed));
    verdict.bound("stop", stopMs, callLimitMs);
    verdict.bound("disposeBuffers", disposeMs, callLimitMs);
    if (restart) {
        if (startedEarly != ASE_NotPresent)
            verdict.fail(22, "start while the stream before's buffer switch was inside the host returned " +
                                 std::to_string(startedEarly));
        // Refused at once: the switch is known to be inside the host.
        verdict.bound("start", startMs, questionLimitMs);
    }
    if (ui) {
        if (face.askedAfterStop) {
            verdict.fail(21, "stop had returned before getChannels was asked");
        } else {
            if (face.answer != ASE_OK || face.outputs != 2)
                verdict.fail(22, "getChannels returned " + std::to_string(face.answer) + " with " +
                                     std::to_string(face.outputs) + " outputs");
            if (face.answeredAfterStop) verdict.fail(20, "getChannels returned only after stop had: it waited for the stop");
            verdict.bound("getChannels", face.tookMs, questionLimitMs);
        }
    }
    if (!back) verdict.fail(26, "the waiting buffer switch did not come back once the lock was free");
    if (switchesBegun.load() != switchesAtStop) verdict.fail(23, "a buffer switch began after stop returned");
    if (host.faults.load() != 0) verdict.fail(23, host.firstFault);
    if (switchFoundFreed.load()) verdict.fail(24, "the waiting buffer switch came back to buffers already freed");
    if (restart && verdict.code == 0) {
        // Once the switch has come back, the next stream of the same buffers plays from their
        // first half.
        host.callbacks = 0;
        started = true;
        const ASIOError again = driver->start();
        if (again != ASE_OK) {
            verdict.fail(27, "start after the waiting buffer switch had come back returned " + std::to_string(again));
        } else if (!host.waitForCallbacks(8, 20000)) {
            verdict.fail(27, "no buffer switch came after start, once the waiting one had come back");
        }
        started = false;
        if (driver->stop() != ASE_OK || host.dispose() != ASE_OK) verdict.fail(22, "the new stream's stop or disposeBuffers failed");
        if (host.faults.load() != 0) verdict.fail(23, host.firstFault);
    }

    watched(watchedMain, "Release", releaseMs, [driver] { return driver->Release(); });
    host.released();
    if (!heapsIntact()) verdict.fail(24, "a heap of the process is damaged");
    return verdict.code;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) return 2;
    rowName = argv[1];
    const std::string prefix = argv[2];
    if (rowName != "close" && rowName != "ui-close" && rowName != "restart") return 2;
    if (CoInitialize(nullptr) != S_OK) return 3;
    InitializeCriticalSection(&engine);
    asked = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    lockHeld = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const HANDLE dog = CreateThread(nullptr, 0, watchdog, nullptr, 0, nullptr);
    if (!asked || !lockHeld || !dog) return 3;
    CloseHandle(dog);

    // Never destroyed: the waiting switch may come back into it after the driver was released.
    HOSTTEST::TestHost* host = new HOSTTEST::TestHost;
    const std::string failed = HOSTTEST::prepareExitHostStream(*host, engineSwitch(), UINT64_MAX);
    if (!failed.empty()) {
        std::fprintf(stderr, "EngineLockHost: %s\n", failed.c_str());
        return 4;
    }
    started = true;
    if (host->driver->start() != ASE_OK) return 5;
    if (!host->waitForCallbacks(8, 20000)) return 6;
    HOSTTEST::setHostEvent(prefix + "playing");
    if (rowName == "ui-close" && !HOSTTEST::awaitHostEvent(prefix + "resume", 60000)) return 7;
    const int closed = closeUnderTheLock(*host, prefix);
    // Only a missed bound, or a row that did not come about, goes on: the test tries again.
    if (closed != 0 && closed != 20 && closed != 21) return closed;

    // A new driver object plays.
    if (const int code = HOSTTEST::playExitHostStreamAgain(*new HOSTTEST::TestHost, "EngineLockHost")) return code;
    // The process lives on after the library is freed.
    CoUninitialize();
    if (!TAVRO_TEST::waitFor([] { return GetModuleHandleA(HOSTTEST::driverModuleName()) == nullptr; }, 60000)) {
        std::fprintf(stderr, "EngineLockHost %s: the driver's library is still loaded a minute after CoUninitialize\n",
                     rowName.c_str());
        return 18;
    }
    Sleep(300);
    HOSTTEST::setHostEvent(prefix + "exiting");
    std::fflush(nullptr);
    return closed;
}

// A host that stops, disposes of and releases the driver while it holds the loader's lock itself
// (LdrLockLoaderLock, as a library's DllMain would, but with no library unloaded: the host's code
// stays in memory, so that a call into it that comes too late is seen instead of crashing), while
// one of its calls from the driver is held inside the host. Its rows:
//   stall          its buffer switch stays inside the host until 500 ms after stop returned, so
//                  longer than the driver waits in one call: stop gives up on it, disposeBuffers
//                  waits for it again
//   long-stall     the same until 500 ms after disposeBuffers returned: stop and disposeBuffers
//                  give up on it (the channel buffers are freed only later), Release waits for it
//                  again
//   reset-dispose  its answer to the reset request that follows the Sink's end of the stream
//                  stays inside the host until 200 ms after stop returned; stop, disposeBuffers,
//                  Release
//   reset-release  the same, and the host releases the driver without disposeBuffers
// The held call is let go by what the host's main thread has done, not after a time of its own, so
// that the rows come about however slowly a busy machine lets the main thread come to its calls.
// In each, every call must return within the driver's bound plus a margin; the call that is to wait for
// the held call must return only once that call has returned; no buffer switch may begin after
// stop returned, and nothing may reach the host after the call that ends its callbacks. Once the
// lock is let go, the driver's end must leave the driver's library (DllCanUnloadNow), and a new
// driver plays.
// Usage: LoaderLockHost <row> <event prefix>. It sets the events "<prefix>playing" once the host's
// buffer switch runs, "<prefix>released" once the driver's end has left its library (and then
// waits for "<prefix>resume", so that the test reads what the first stream left at the Sink), and
// "<prefix>exiting" at its end. Exit codes:
//   7   the held call did not come
//   8   the loader's lock could not be taken
//   20  a call took longer than its bound plus the margin
//   21  the row did not come about: the held call had returned before a call that must meet it
//   22  a call returned while the held call was still inside the host
//   23  a callback began after the call that ends it had returned
//   24  the host's buffers were freed while its buffer switch was inside the host, or a heap of
//       the process is damaged (written after it was freed)
//   17  DllCanUnloadNow did not answer S_OK within 10 s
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
#include <cstring>
#include <string>

namespace {

using HOSTTEST::heapsIntact;
using HOSTTEST::inUse;
using HOSTTEST::nowMs;

// The driver's wait for one call into the host, and the margin given to each call beyond it.
constexpr double callLimitMs = 2000 + 1000;
// Written into both halves by the held buffer switch once it returns: it must never reach the Sink.
constexpr uint8_t lateMarker = 0xA5;

// What the held call is expected to be doing when each of stop, disposeBuffers and Release
// returns: still inside the host (the row's premise), or back (the driver waited for it); or the
// call is not made.
enum class Held { inside, back, notCalled };

struct Row {
    const char* name;
    bool holdSwitch;  // the buffer switch is held; else the answer to a reset request
    int heldUntil;    // the held call stays until this many of the three calls have returned,
    DWORD holdMs;     // and then this long
    Held atReturn[3]; // stop, disposeBuffers, Release
};

const Row rows[] = {
    {"stall", true, 1, 500, {Held::inside, Held::back, Held::back}},
    {"long-stall", true, 2, 500, {Held::inside, Held::inside, Held::back}},
    {"reset-dispose", false, 1, 200, {Held::inside, Held::back, Held::back}},
    {"reset-release", false, 1, 200, {Held::inside, Held::notCalled, Held::back}},
};

const Row* row = nullptr;
std::atomic<bool> armed{false};          // the next buffer switch is the held one
std::atomic<bool> heldInside{false};
std::atomic<bool> heldDone{false};
std::atomic<int> callsReturned{0};     // of stop, disposeBuffers and Release
std::atomic<bool> lateWriteFreed{false}; // the held switch came back to buffers already freed
std::atomic<int> inside{0};              // callbacks inside the host now
std::atomic<uint64_t> switchesBegun{0};
std::atomic<uint64_t> messagesBegun{0};
uint8_t* const* halvesOf[2] = {};        // the host's halves, by parity of the call
int channelCount = 0;
size_t halfBytes = 0;

struct Inside {
    Inside() { ++inside; }
    ~Inside() { --inside; }
};

// The held call's stay in the host: until the row's calls have returned, then the row's time.
void holdOn()
{
    TAVRO_TEST::waitFor([] { return callsReturned.load() >= row->heldUntil; }, 30000);
    Sleep(row->holdMs);
}

// The host's answers: the reset request is taken, and held in the rows that hold it.
long message(long selector, long value, void*, double*)
{
    Inside in;
    ++messagesBegun;
    switch (selector) {
    case kAsioSelectorSupported:
        return value == kAsioResetRequest ? 1 : 0;
    case kAsioResetRequest:
        if (!row->holdSwitch && !heldDone.load()) {
            heldInside = true;
            holdOn();
            heldInside = false;
            heldDone = true;
        }
        return 1;
    default:
        return 0;
    }
}

using LockLoader = LONG(NTAPI*)(ULONG flags, ULONG* disposition, ULONG_PTR* cookie);
using UnlockLoader = LONG(NTAPI*)(ULONG flags, ULONG_PTR cookie);

// The held call, the three calls under the loader's lock, and what the host saw of them; 0 when
// all went as the row expects.
int endUnderTheLoaderLock(HOSTTEST::TestHost& host)
{
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    const auto lock = reinterpret_cast<LockLoader>(reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrLockLoaderLock")));
    const auto unlock =
        reinterpret_cast<UnlockLoader>(reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrUnlockLoaderLock")));
    if (!lock || !unlock) return 8;
    armed = row->holdSwitch;
    if (!TAVRO_TEST::waitFor([] { return heldInside.load(); }, 20000)) {
        std::fprintf(stderr, "LoaderLockHost: the held call did not come\n");
        return 7;
    }
    // Under the lock: nothing here may need it (no thread start or end, no library, no output).
    ULONG_PTR cookie = 0;
    if (lock(0, nullptr, &cookie) != 0) return 8;
    IASIO* const driver = host.driver;
    bool heldAt[3] = {};
    int insideAt[3] = {};
    double tookMs[3] = {};
    uint64_t switchesAtStop = 0, messagesAtEnd = 0;
    // Each call timed, and what the host saw when it returned.
    auto call = [&](int i, auto&& body) {
        const double begin = nowMs();
        body();
        tookMs[i] = nowMs() - begin;
        heldAt[i] = heldInside.load();
        insideAt[i] = inside.load();
        ++callsReturned;
    };
    call(0, [driver] { driver->stop(); });
    switchesAtStop = switchesBegun.load();
    if (row->atReturn[1] != Held::notCalled) {
        call(1, [driver] { driver->disposeBuffers(); });
        messagesAtEnd = messagesBegun.load();
    }
    call(2, [driver] { driver->Release(); });
    if (row->atReturn[1] == Held::notCalled) messagesAtEnd = messagesBegun.load();
    unlock(0, cookie);
    host.released();

    // What comes after: the held call returns, and nothing begins.
    const bool heldReturned = TAVRO_TEST::waitFor([] { return heldDone.load(); }, 10000);
    Sleep(300);
    std::fprintf(stderr, "LoaderLockHost %s: stop %.0f ms, disposeBuffers %.0f ms, Release %.0f ms\n", row->name,
                 tookMs[0], tookMs[1], tookMs[2]);
    const char* const calls[3] = {"stop", "disposeBuffers", "Release"};
    int failed = 0;
    auto fail = [&failed](int code, const std::string& what) {
        std::fprintf(stderr, "LoaderLockHost %s: %s\n", row->name, what.c_str());
        if (!failed) failed = code;
    };
    for (int i = 0; i < 3; ++i) {
        if (tookMs[i] >= callLimitMs) fail(20, std::string(calls[i]) + " took " + std::to_string(tookMs[i]) + " ms");
        const Held want = row->atReturn[i];
        if (want == Held::inside && !heldAt[i])
            fail(21, std::string("the held call had returned before ") + calls[i] + " returned");
        if (want == Held::back && (heldAt[i] || insideAt[i] != 0))
            fail(22, std::string(calls[i]) + " returned while a callback was inside the host");
    }
    if (!heldReturned) fail(21, "the held call did not return");
    if (switchesBegun.load() != switchesAtStop) fail(23, "a buffer switch began after stop returned");
    if (messagesBegun.load() != messagesAtEnd) fail(23, "asioMessage was called after the host's callbacks ended");
    if (lateWriteFreed.load()) fail(24, "the host's buffers were freed while its buffer switch was inside the host");
    if (!heapsIntact()) fail(24, "a heap of the process is damaged");
    return failed;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) return 2;
    const std::string name = argv[1];
    const std::string prefix = argv[2];
    for (const Row& r : rows)
        if (name == r.name) row = &r;
    if (!row) return 2;
    if (CoInitialize(nullptr) != S_OK) return 3;

    // Never destroyed: the driver is released under the lock, and the host's callbacks stay.
    HOSTTEST::TestHost* host = new HOSTTEST::TestHost;
    host->driverModule = HOSTTEST::driverModuleName();
    host->callbackRecord().asioMessage = &message;
    const HOSTTEST::HalfWriter writeSignal = HOSTTEST::signalWriter(HOSTTEST::exitHostSignal);
    const std::string failed = HOSTTEST::prepareExitHostStream(
        *host,
        [writeSignal](uint8_t* const* halves, int channels, uint32_t units, uint32_t unitBytes, uint64_t callback) {
            Inside in;
            ++switchesBegun;
            halvesOf[callback % 2] = halves;
            channelCount = channels;
            halfBytes = size_t(units) * unitBytes;
            writeSignal(halves, channels, units, unitBytes, callback);
            if (!armed.exchange(false)) return;
            heldInside = true;
            holdOn();
            // What the host writes as it comes back late lands in both halves: the driver must
            // not have freed them yet.
            for (int k = 0; halvesOf[0] && k < channelCount; ++k)
                if (!inUse(halvesOf[0][k])) lateWriteFreed = true;
            for (uint8_t* const* h : halvesOf)
                for (int k = 0; h && k < channelCount; ++k) std::memset(h[k], lateMarker, halfBytes);
            heldInside = false;
            heldDone = true;
        },
        UINT64_MAX);
    if (!failed.empty()) {
        std::fprintf(stderr, "LoaderLockHost: %s\n", failed.c_str());
        return 4;
    }
    if (host->driver->start() != ASE_OK) return 5;
    if (!host->waitForCallbacks(8, 20000)) return 6;
    HOSTTEST::setHostEvent(prefix + "playing");
    if (const int code = endUnderTheLoaderLock(*host)) return code;

    // The driver's end goes on once the lock is free, and then leaves the driver's library.
    if (!TAVRO_TEST::waitFor([host] { return host->canUnloadNow() == S_OK; }, 10000)) return 17;
    HOSTTEST::setHostEvent(prefix + "released");
    HOSTTEST::awaitHostEvent(prefix + "resume", 60000);

    // A new driver plays.
    if (const int code = HOSTTEST::playExitHostStreamAgain(*new HOSTTEST::TestHost, "LoaderLockHost")) return code;
    HOSTTEST::setHostEvent(prefix + "exiting");
    std::fflush(nullptr);
    return 0;
}

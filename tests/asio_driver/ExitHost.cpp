// A host program that starts a stream and exits with exit(0) without closing it, for the test
// that the process then ends. Its rows:
//   library    the open driver is held by a host library (ExitHostHolder.dll, loaded before the
//              driver), which releases it from its static destructor at DLL_PROCESS_DETACH
//   reset      the same, after the Sink ended the stream and the reset request was delivered
//   program    the open driver is held by a static object of the program itself, released in
//              exit() while every thread still lives
//   never      the driver is never released
//   late-library  as library, but the host library is loaded after the driver, and so detached
//              before it
// and the rows where a host library with an ASIO client of its own (ExitHostClient.dll: the
// host's callbacks are its code) is unloaded while it holds the driver, the process going on.
// In each, once the library has released the driver, no callback may be inside it or come later
// (exit code 19), and the library must be unloaded after FreeLibrary (18):
//   unload     FreeLibrary while the stream plays; once the driver's end has left the driver's
//              library, the program creates the driver again and plays a stream of its own (the
//              test checks what the Sink received of it)
//   unload-stopped  FreeLibrary after the program stopped the stream through the library
//   exit-unload  a static object of the program unloads the library in exit(), while it plays
// Usage: ExitHost <row> <event prefix>. It sets the event "<prefix>playing" once the host's
// buffer switch runs, "<prefix>unloading" and "<prefix>unloaded" around FreeLibrary, and
// "<prefix>exiting" just before exit(0). Exit codes other than 0 tell what failed before.
#include "tests/asio_driver/DriverHolder.h"
#include "tests/asio_driver/ExitHostStream.h"
#include "tests/asio_driver/TestHost.h"
#include "tests/tavro/src/WaitFor.h"

#include <objbase.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using HoldDriver = void (*)(IASIO*);

// The host library's holdDriver, loaded now; null when it cannot be.
HoldDriver loadHolder()
{
    const HMODULE library = LoadLibraryA("ExitHostHolder.dll");
    return library ? reinterpret_cast<HoldDriver>(reinterpret_cast<void*>(GetProcAddress(library, "holdDriver")))
                   : nullptr;
}

HOSTTEST::DriverHolder programHolder;

// What the host library with the client in it saw of its callbacks once it had released the
// driver; kept here, since the library is gone after that.
HOSTTEST::ClientVerdict clientVerdict = HOSTTEST::ClientVerdict::none;

// The program's own static object that unloads the host library in exit().
struct LibraryUnloader {
    HMODULE library = nullptr;
    ~LibraryUnloader()
    {
        if (!library) return;
        FreeLibrary(library);
        if (clientVerdict != HOSTTEST::ClientVerdict::quiet) _exit(19);
    }
} programUnloader;

// The rows of the library with the client in it; 0 when the row went as planned.
int unloadRow(const std::string& row, const std::string& prefix)
{
    const HMODULE library = LoadLibraryA("ExitHostClient.dll");
    if (!library) return 9;
    using Call = int (*)();
    using Play = int (*)(HOSTTEST::ClientVerdict*);
    const auto play = reinterpret_cast<Play>(reinterpret_cast<void*>(GetProcAddress(library, "hostClientPlay")));
    const auto stop = reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(library, "hostClientStop")));
    if (!play || !stop) return 9;
    if (const int failed = play(&clientVerdict)) return failed;
    HOSTTEST::setHostEvent(prefix + "playing");
    Sleep(500);
    if (row == "exit-unload") {
        programUnloader.library = library;
        return 0;
    }
    if (row == "unload-stopped") {
        if (const int failed = stop()) return failed;
    }
    HOSTTEST::setHostEvent(prefix + "unloading");
    if (!FreeLibrary(library)) return 12;
    // Unloaded, not only released.
    if (GetModuleHandleA("ExitHostClient.dll")) return 18;
    if (clientVerdict != HOSTTEST::ClientVerdict::quiet) return 19;
    HOSTTEST::setHostEvent(prefix + "unloaded");
    // The driver's end goes on by itself once the loader's lock is free, and then leaves the
    // driver's library.
    HOSTTEST::TestHost* host = new HOSTTEST::TestHost;
    host->driverModule = HOSTTEST::driverModuleName();
    if (!TAVRO_TEST::waitFor([host] { return host->canUnloadNow() == S_OK; }, 10000)) return 17;
    if (row != "unload") return 0;
    // The process goes on: the driver, created again, plays.
    return HOSTTEST::playExitHostStreamAgain(*host, "ExitHost");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) return 2;
    const std::string row = argv[1];
    const std::string prefix = argv[2];
    if (CoInitialize(nullptr) != S_OK) return 3;
    if (row == "unload" || row == "unload-stopped" || row == "exit-unload") {
        if (const int failed = unloadRow(row, prefix)) return failed;
        HOSTTEST::setHostEvent(prefix + "exiting");
        std::fflush(nullptr);
        exit(0);
    }
    // Libraries are detached in the reverse order of their loading.
    const bool late = row == "late-library";
    HoldDriver holdDriver = row == "library" || row == "reset" ? loadHolder() : nullptr;
    // Never destroyed: what releases the driver is the row's holder, or nothing.
    HOSTTEST::TestHost* host = new HOSTTEST::TestHost;
    const std::string failed = HOSTTEST::prepareExitHostStream(*host);
    if (!failed.empty()) {
        std::fprintf(stderr, "ExitHost: %s\n", failed.c_str());
        return 4;
    }
    if (host->driver->start() != ASE_OK) return 5;
    if (!host->waitForCallbacks(8, 20000)) return 6;
    HOSTTEST::setHostEvent(prefix + "playing");
    if (row == "reset" && !TAVRO_TEST::waitFor([host] { return host->resetRequests.load() != 0; }, 10000)) return 7;
    if (late) holdDriver = loadHolder();
    if (row == "library" || row == "reset" || late) {
        if (!holdDriver) return 9;
        holdDriver(host->driver);
    } else if (row == "program") {
        programHolder.driver = host->driver;
    } else if (row != "never") {
        return 8;
    }
    HOSTTEST::setHostEvent(prefix + "exiting");
    std::fflush(nullptr);
    exit(0);
}

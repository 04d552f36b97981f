#include "asio_driver/ProcessEndWindows.h"

#include <windows.h>

#include <atomic>

namespace {

std::atomic<bool> detachedForTheEnd{false};

// The loader's own flag, looked up once on the attach: by the end, looking it up could wait for
// the loader's lock.
using ShutdownQuery = BOOLEAN(WINAPI*)();
std::atomic<ShutdownQuery> shutdownInProgress{nullptr};

} // namespace

void noteLibraryAttach()
{
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
        shutdownInProgress = reinterpret_cast<ShutdownQuery>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlDllShutdownInProgress")));
    }
}

void noteLibraryDetach(bool processEnds)
{
    if (processEnds) detachedForTheEnd = true;
}

bool processEnding()
{
    if (detachedForTheEnd.load()) return true;
    const ShutdownQuery query = shutdownInProgress.load();
    return query && query() != 0;
}

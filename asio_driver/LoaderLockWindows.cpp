#include "asio_driver/LoaderLockWindows.h"

#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <cstdint>

namespace {

// Where the process environment block keeps its pointer to the loader's critical section.
#ifdef _WIN64
constexpr size_t loaderLockOffset = 0x110;
#else
constexpr size_t loaderLockOffset = 0xA0;
#endif

} // namespace

bool loaderLockHeld()
{
// GCC 12 takes the segment read inside NtCurrentTeb for an access to an empty array.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
    const auto* block = reinterpret_cast<const uint8_t*>(NtCurrentTeb()->ProcessEnvironmentBlock);
#pragma GCC diagnostic pop
    if (!block) return false;
    const auto* lock = *reinterpret_cast<const RTL_CRITICAL_SECTION* const*>(block + loaderLockOffset);
    if (!lock) return false;
    // The owner is kept as the owning thread's id. Only this thread can make it equal to its own
    // id, so the answer is exact for this thread whatever the others do with the lock.
    const HANDLE owner = *static_cast<const volatile HANDLE*>(&lock->OwningThread);
    return owner == reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId()));
}

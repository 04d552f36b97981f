/*
 * Reads the Windows system clock as whole Unix seconds and turns seconds into local time with the
 * 64-bit C runtime call.
 */
#include "tavro/src/LogClock.h"

#include <windows.h>

namespace TAVRO {

int64_t logClockSeconds()
{
    // 100-nanosecond units since 1601-01-01; 11644473600 seconds lie between 1601 and 1970.
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const uint64_t ticks = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // Integer division drops the sub-second part before the epoch shift.
    return static_cast<int64_t>(ticks / 10000000u) - 11644473600LL;
}

bool logLocalTime(int64_t seconds, std::tm& local)
{
    const __time64_t t = seconds;
    return _localtime64_s(&local, &t) == 0;
}

} // namespace TAVRO

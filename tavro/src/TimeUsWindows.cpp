/*
 * Windows builds read the performance counter and its frequency, then scale the count to
 * microseconds.
 */
#include "tavro/src/TimeUs.h"

#include <windows.h>

namespace TAVRO {

TimeUs TimeUs::now()
{
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return TimeUs(countToMicroseconds(counter.QuadPart, frequency.QuadPart));
}

} // namespace TAVRO

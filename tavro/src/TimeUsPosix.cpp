// Native builds (sanitizer and fuzz runs) take the time from the monotonic clock.
#include "tavro/src/TimeUs.h"

#include <chrono>

namespace TAVRO {

TimeUs TimeUs::now()
{
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    using Period = std::chrono::steady_clock::period;
    const int64_t frequency = Period::den / Period::num;
    return TimeUs(countToMicroseconds(ticks, frequency));
}

} // namespace TAVRO

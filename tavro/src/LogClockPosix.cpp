// Native stand-in for the log header's clock.
#include "tavro/src/LogClock.h"

#include <chrono>

namespace TAVRO {

int64_t logClockSeconds()
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

bool logLocalTime(int64_t seconds, std::tm& local)
{
    const time_t t = static_cast<time_t>(seconds);
    return localtime_r(&t, &local) != nullptr;
}

} // namespace TAVRO

#pragma once
// The wall clock of the log header: whole seconds since 1970 and their local time.
#include <cstdint>
#include <ctime>

namespace TAVRO {

int64_t logClockSeconds();
// False when the C runtime cannot convert the time.
bool logLocalTime(int64_t seconds, std::tm& local);

} // namespace TAVRO

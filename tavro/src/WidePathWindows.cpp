#include "tavro/src/WidePathWindows.h"

#include <windows.h>

#include <cstring>

namespace TAVRO {

bool toWidePath(const std::string& path, WidePath& wide)
{
    if (path.empty() || path.size() >= 0x7FFFFFFF) return false;
    // A NUL inside the string would end the path early at the system call.
    if (std::memchr(path.data(), 0, path.size())) return false;
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(),
                                          static_cast<int>(path.size()), wide, maxPathUnits - 1);
    if (units <= 0) return false;
    wide[units] = L'\0';
    return true;
}

} // namespace TAVRO

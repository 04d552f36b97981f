/*
 * Windows side of the file helpers: UTF-8 paths become wide paths for _wfopen and _wremove, and
 * sizes use the 64-bit seek calls, so files past the range of a 32-bit long still measure.
 */
#include "tavro/src/FileAccess.h"
#include "tavro/src/Files.h"
#include "tavro/src/WidePathWindows.h"

#include <cwchar>

namespace TAVRO {

FILE* openFileByPath(const std::string& path, const char* mode)
{
    WidePath wide;
    if (!toWidePath(path, wide)) return nullptr;
    wchar_t wideMode[4] = {};
    // At most three mode characters are widened, so the last slot stays the terminator.
    for (size_t i = 0; i < 3 && mode[i]; ++i) wideMode[i] = static_cast<wchar_t>(mode[i]);
    return _wfopen(wide, wideMode);
}

bool openFileSize(FILE* f, unsigned long long& size)
{
    if (_fseeki64(f, 0, SEEK_END) != 0) return false;
    const long long end = _ftelli64(f);
    if (end < 0 || _fseeki64(f, 0, SEEK_SET) != 0) return false;
    size = static_cast<unsigned long long>(end);
    return true;
}

bool deleteFile(const std::string& path)
{
    WidePath wide;
    if (!toWidePath(path, wide)) return false;
    return _wremove(wide) == 0;
}

} // namespace TAVRO

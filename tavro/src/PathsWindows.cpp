#include "tavro/src/Paths.h"
#include "tavro/src/WidePathWindows.h"

#include <windows.h>

#include <sys/stat.h>
#include <sys/types.h>

namespace TAVRO {

void executablePath(std::string& out)
{
    out.clear();
    wchar_t wide[maxPathUnits];
    const DWORD units = GetModuleFileNameW(nullptr, wide, maxPathUnits);
    if (units == 0) return;
    char utf8[2049];
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(units), utf8,
                                          sizeof utf8, nullptr, nullptr);
    if (bytes > 0) out.assign(utf8, static_cast<size_t>(bytes));
}

bool pathExists(const std::string& path, bool wantDirectory)
{
    if (path.empty()) return false;
    std::string query = path;
    if (wantDirectory && query.back() == '\\') query.pop_back();
    // Queried by UTF-16 path like every other file operation, so that folders with names
    // outside the ANSI code page are found as well.
    WidePath wide;
    if (!toWidePath(query, wide)) return false;
    struct _stat64 status;
    if (_wstat64(wide, &status) != 0) return false;
    const bool isDirectory = (status.st_mode & _S_IFMT) == _S_IFDIR;
    return isDirectory == wantDirectory;
}

} // namespace TAVRO

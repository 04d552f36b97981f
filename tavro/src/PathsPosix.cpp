// Native stand-in: the executable from /proc, the file status from stat.
#include "tavro/src/NativePathPosix.h"
#include "tavro/src/Paths.h"

#include <sys/stat.h>
#include <unistd.h>

namespace TAVRO {

void executablePath(std::string& out)
{
    out.clear();
    char buffer[2049];
    // readlink does not add a terminator and may fill the buffer, so one byte is held back; -1 or
    // 0 leaves the path empty.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n > 0) out.assign(buffer, static_cast<size_t>(n));
}

bool pathExists(const std::string& path, bool wantDirectory)
{
    if (path.empty()) return false;
    std::string query = path;
    // A directory query drops the folder's trailing '\' before stat.
    if (wantDirectory && query.back() == '\\') query.pop_back();
    if (!fitsPathBuffer(query)) return false;
    struct stat status;
    if (stat(query.c_str(), &status) != 0) return false;
    return S_ISDIR(status.st_mode) == wantDirectory;
}

} // namespace TAVRO

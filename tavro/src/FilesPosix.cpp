// Native stand-in: the file operations on the path as given; only regular files are read.
#include "tavro/src/FileAccess.h"
#include "tavro/src/Files.h"
#include "tavro/src/NativePathPosix.h"

#include <sys/stat.h>

namespace TAVRO {

FILE* openFileByPath(const std::string& path, const char* mode)
{
    if (!fitsPathBuffer(path)) return nullptr;
    return std::fopen(path.c_str(), mode);
}

bool openFileSize(FILE* f, unsigned long long& size)
{
    struct stat status;
    if (fstat(fileno(f), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    if (std::fseek(f, 0, SEEK_END) != 0) return false;
    const long end = std::ftell(f);
    if (end < 0 || std::fseek(f, 0, SEEK_SET) != 0) return false;
    size = static_cast<unsigned long long>(end);
    return true;
}

bool deleteFile(const std::string& path)
{
    if (!fitsPathBuffer(path)) return false;
    return std::remove(path.c_str()) == 0;
}

} // namespace TAVRO

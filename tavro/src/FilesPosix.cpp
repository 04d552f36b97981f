// Native stand-in: the file operations on the path as given; only regular files are read.
#include "tavro/src/Files.h"
#include "tavro/src/NativePathPosix.h"

#include <cstdio>
#include <sys/stat.h>
#include <new>

namespace TAVRO {

namespace {

// A file too large for memory fails the read instead of throwing.
bool resizeFor(ByteVector& bytes, unsigned long long size)
{
    if (size > bytes.max_size()) return false;
    try {
        bytes.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

} // namespace

bool readFile(ByteVector& bytes, const std::string& path)
{
    if (!fitsPathBuffer(path)) return false;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    bool ok = false;
    struct stat status;
    if (fstat(fileno(f), &status) == 0 && S_ISREG(status.st_mode) && std::fseek(f, 0, SEEK_END) == 0) {
        const long size = std::ftell(f);
        if (size >= 0 && std::fseek(f, 0, SEEK_SET) == 0) {
            ok = resizeFor(bytes, static_cast<unsigned long long>(size)) &&
                 (size == 0 || std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size());
        }
    }
    std::fclose(f);
    return ok;
}

bool writeFile(const ByteVector& bytes, const std::string& path)
{
    if (!fitsPathBuffer(path)) return false;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    const bool closed = std::fclose(f) == 0;
    return ok && closed;
}

bool deleteFile(const std::string& path)
{
    if (!fitsPathBuffer(path)) return false;
    return std::remove(path.c_str()) == 0;
}

} // namespace TAVRO

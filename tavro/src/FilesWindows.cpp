#include "tavro/src/Files.h"
#include "tavro/src/WidePathWindows.h"

#include <cstdio>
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
    WidePath wide;
    if (!toWidePath(path, wide)) return false;
    FILE* f = _wfopen(wide, L"rb");
    if (!f) return false;
    bool ok = false;
    if (_fseeki64(f, 0, SEEK_END) == 0) {
        const long long size = _ftelli64(f);
        if (size >= 0 && _fseeki64(f, 0, SEEK_SET) == 0) {
            ok = resizeFor(bytes, static_cast<unsigned long long>(size)) &&
                 (size == 0 || std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size());
        }
    }
    std::fclose(f);
    return ok;
}

bool writeFile(const ByteVector& bytes, const std::string& path)
{
    WidePath wide;
    if (!toWidePath(path, wide)) return false;
    FILE* f = _wfopen(wide, L"wb");
    if (!f) return false;
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    const bool closed = std::fclose(f) == 0;
    return ok && closed;
}

bool deleteFile(const std::string& path)
{
    WidePath wide;
    if (!toWidePath(path, wide)) return false;
    return _wremove(wide) == 0;
}

} // namespace TAVRO

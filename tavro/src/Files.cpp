/*
 * Reads and writes whole files through the platform helpers. readFile opens the file, measures it,
 * sizes the vector and fills it with one fread; writeFile writes with one fwrite and fails on a
 * failed close too.
 */
#include "tavro/src/Files.h"
#include "tavro/src/FileAccess.h"

#include <new>

namespace TAVRO {

namespace {

// A file too large for memory fails the read instead of throwing.
bool resizeFor(ByteVector& bytes, unsigned long long size)
{
    // A size beyond what the vector can hold, or an allocation failure, becomes a false result.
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
    FILE* f = openFileByPath(path, "rb");
    if (!f) return false;
    unsigned long long size = 0;
    const bool ok = openFileSize(f, size) && resizeFor(bytes, size) &&
                    (size == 0 || std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size());
    std::fclose(f);
    return ok;
}

bool writeFile(const ByteVector& bytes, const std::string& path)
{
    FILE* f = openFileByPath(path, "wb");
    if (!f) return false;
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The close is checked because buffered bytes are written there and can still fail.
    const bool closed = std::fclose(f) == 0;
    return ok && closed;
}

} // namespace TAVRO

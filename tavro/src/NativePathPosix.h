#pragma once
// Native stand-in for the UTF-16 path buffer of the Windows build: the same length limit, so
// that portable code sees the same failures in sanitizer runs.
#include "tavro/src/Paths.h"

#include <cstring>
#include <string>

namespace TAVRO {

inline bool fitsPathBuffer(const std::string& path)
{
    if (path.empty() || std::memchr(path.data(), 0, path.size())) return false;
    size_t units = 0;
    for (unsigned char c : path) {
        if ((c & 0xC0) != 0x80) units += (c >= 0xF0) ? 2 : 1;  // four-byte forms need a pair
    }
    return units < maxPathUnits;
}

} // namespace TAVRO

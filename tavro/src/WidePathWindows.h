#pragma once
// UTF-8 to UTF-16 conversion of a path into a fixed buffer of maxPathUnits units, terminator
// included, for the wide system calls.
#include "tavro/src/Paths.h"

#include <string>

namespace TAVRO {

using WidePath = wchar_t[maxPathUnits];

// False when the path is empty, is not valid UTF-8, holds a NUL, or needs more than
// maxPathUnits units with its terminator.
bool toWidePath(const std::string& path, WidePath& wide);

} // namespace TAVRO

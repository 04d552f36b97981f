#pragma once
// The platform's part of the file helpers: opening a file by UTF-8 path and measuring it.
#include <cstdio>
#include <string>

namespace TAVRO {

// fopen by UTF-8 path with a binary mode ("rb" or "wb"); null when the path cannot be
// converted or the file cannot be opened.
FILE* openFileByPath(const std::string& path, const char* mode);
// The size of a file opened for reading, with its position back at the start; false for
// anything that is not a readable regular file.
bool openFileSize(FILE* f, unsigned long long& size);

} // namespace TAVRO

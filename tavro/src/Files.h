#pragma once
// Whole-file input and output by UTF-8 path (converted to UTF-16 at the system call, at most
// maxPathUnits units with the terminator). Failures are false results; nothing is logged.
#include "tavro/src/Text.h"

#include <string>

namespace TAVRO {

// The whole file's bytes, read without line-end translation. On failure the vector may hold
// part of the file.
bool readFile(ByteVector& bytes, const std::string& path);
// Creates or truncates the file and writes every byte; true when all were written.
bool writeFile(const ByteVector& bytes, const std::string& path);
bool deleteFile(const std::string& path);

} // namespace TAVRO

#pragma once
// Log lines of the test process, collected through the log sink's callback without their header.
#include "tavro/src/Log.h"

#include <algorithm>
#include <string>
#include <vector>

namespace DRIVER_TEST {

inline std::vector<std::string>& logLines()
{
    static std::vector<std::string> lines;
    return lines;
}

inline void collectLogLine(const char* line)
{
    std::string text = line;
    const size_t at = text.find("localhost ");
    logLines().push_back(at == std::string::npos ? text : text.substr(at + 10));
}

inline bool logged(const std::string& line)
{
    const std::vector<std::string>& lines = logLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace DRIVER_TEST

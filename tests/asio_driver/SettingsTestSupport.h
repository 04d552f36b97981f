#pragma once
// Files for the settings tests: a fresh folder per test and whole-file writes and reads.
#include "tests/tavro/src/TempFolder.h"

#include <fstream>
#include <iterator>
#include <string>

namespace DRIVER_TEST {

inline void writeText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SettingsFolder : public TAVRO_TEST::TempFolder {
protected:
    SettingsFolder() : TempFolder("asio-settings-") {}

    // A folder as the driver forms it, ending with '\'. The native build has no such
    // separator; there the part behind the last '\' is a file name prefix inside the test's
    // folder, so that the driver's path arithmetic sees the same text on every platform.
    std::string driverFolder(const std::string& name)
    {
#ifdef _WIN32
        std::filesystem::create_directories(root_ / name);
        return folder_ + name + "\\";
#else
        return folder_ + name + "\\";
#endif
    }
};

} // namespace DRIVER_TEST

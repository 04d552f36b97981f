// The driver's settings loader over arbitrary file contents: every key's rule on any value,
// the CPULOW section switch and debug.inf beside the file.
#include "asio_driver/DriverSettings.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

int32_t fourCores()
{
    return 4;
}

// A folder of this process; the '\' makes the loader look for debug.inf beside the file.
std::string settingsPrefix()
{
    char folder[] = "/tmp/fuzz_settings.XXXXXX";
    const char* made = mkdtemp(folder);
    return std::string(made ? made : "/tmp") + "/cfg\\";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string prefix = settingsPrefix();
    static const std::string path = prefix + "setting.inf";
    static const std::string debugPath = prefix + "debug.inf";
    // The first byte decides whether debug.inf exists and takes the tail of the input.
    const size_t split = size > 1 && (data[0] & 1) ? 1 + (size - 1) / 2 : size;
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, split, f);
        std::fclose(f);
    }
    std::remove(debugPath.c_str());
    if (split < size) {
        if (FILE* f = std::fopen(debugPath.c_str(), "wb")) {
            std::fwrite(data + split, 1, size - split, f);
            std::fclose(f);
        }
    }
    DriverSettings settings;
    loadDriverSettings(settings, path, fourCores);
    return 0;
}

/*
 * Fills a DriverSettings from an INF store: defaults first, then the settings file, then debug.inf
 * from the same directory loaded into the same store, whose Debug key sets the log threshold. Keys
 * are read in two passes. Between them, a nonzero CPULOW that is at least the counted core count
 * switches the store to its LOW section, so only second-pass keys come from that section. A key
 * with an empty value keeps its default, and numbers below a key's lower bound are ignored.
 */
#include "asio_driver/DriverSettings.h"

#include "tavro/src/InfFile.h"
#include "tavro/src/Log.h"
#include "tavro/src/Paths.h"

using TAVRO::InfFile;
using TAVRO::LogMessage;

namespace {

// A key with an empty value counts as missing.
bool read(const InfFile& store, const char* key, std::string& value)
{
    value = store.get(key);
    return !value.empty();
}

template <class T>
void takeNumberAtLeast(const InfFile& store, const char* key, int32_t lowest, T& member)
{
    std::string value;
    if (!read(store, key, value)) return;
    // The string only tests that the key is present; the number comes from getInt. With lowest 1,
    // ASIOBufferSize=0 keeps its default 0, while 256 is taken.
    const int32_t n = store.getInt(key);
    if (n >= lowest) member = static_cast<T>(n);
}

void takeWord(const InfFile& store, const char* key, const char* word, bool& member)
{
    std::string value;
    // Only an exact, case-sensitive match sets the flag, and nothing here clears it. Phase expects
    // "Invert" and NopBreak "Enable", so "invert" or "enable" leave them false.
    if (read(store, key, value) && value == word) member = true;
}

void readTargetAddress(const InfFile& store, TAVRO::Endpoint6& member)
{
    std::string value;
    if (!read(store, "TargetAddress", value)) return;
    TAVRO::Endpoint6 parsed;
    // A value that fails to parse resets the member to a default-constructed Endpoint6 instead of
    // keeping what it held.
    member = TAVRO::parseEndpoint(parsed, value) ? parsed : TAVRO::Endpoint6();
}

void readFindIP(const InfFile& store, std::vector<TAVRO::Endpoint6>& member)
{
    std::string value;
    if (!read(store, "FindIP", value)) return;
    size_t start = 0;
    // The <= bound lets the piece after the last ';' be read; after it, start becomes size()+1 and
    // the loop ends. For "fe80::1;;fe80::2" the empty middle piece is skipped and two addresses
    // are appended.
    while (start <= value.size()) {
        size_t end = value.find(';', start);
        if (end == std::string::npos) end = value.size();
        const std::string piece = value.substr(start, end - start);
        TAVRO::Endpoint6 address;
        // Only the address part of each Endpoint6 is parsed, and pieces that fail to parse are
        // dropped.
        if (!piece.empty() && TAVRO::parseIPv6(address.address(), piece)) member.push_back(address);
        start = end + 1;
    }
}

void readPCMRequest(const InfFile& store, DriverSettings& s)
{
    std::string value;
    if (!read(store, "PCMRequest", value)) return;
    // The word CovertS32 forces a 32 request and sets the conversion flag; any other value is read
    // through getInt with lower bound 0.
    if (value == "CovertS32") {
        s.PCMRequest = 32;
        s.CovertS32 = true;
        return;
    }
    takeNumberAtLeast(store, "PCMRequest", 0, s.PCMRequest);
}

void readFragment(const InfFile& store, DriverSettings& s)
{
    std::string value;
    if (!read(store, "Fragment", value)) return;
    // "disable" stores 1 and "enable" stores 0. "Optimize" leaves Fragment at its value and sets
    // only Optimize.
    if (value == "disable") {
        s.Fragment = 1;
    } else if (value == "enable") {
        s.Fragment = 0;
    } else if (value == "Optimize") {
        s.Optimize = true;
    } else {
        takeNumberAtLeast(store, "Fragment", 0, s.Fragment);
    }
}

void readFlexCycle(const InfFile& store, DriverSettings& s)
{
    std::string value;
    if (!read(store, "FlexCycle", value)) return;
    if (value == "enable") {
        s.FlexCycle = true;
    } else if (value == "fixfix") {
        s.fixfix = true;
    } else if (value == "fixAsio") {
        s.fixAsio = true;
    }
}

void applyDebugLevel(const InfFile& store)
{
    // Read with get, so an empty or unknown value leaves the log threshold alone. It runs after
    // debug.inf is loaded, so that file's Debug key is seen.
    const std::string value = store.get("Debug");
    if (value == "enable") {
        TAVRO::logSetLevel(6);
    } else if (value == "debug") {
        TAVRO::logSetLevel(7);
    }
}

// Keys read before CPULOW may switch the section.
void readFirstKeys(const InfFile& store, DriverSettings& s)
{
    takeWord(store, "DSDMSB", "enable", s.DSDMSB);
    readPCMRequest(store, s);
    takeNumberAtLeast(store, "StartDelay", 0, s.StartDelay);
    readTargetAddress(store, s.TargetAddress);
    takeNumberAtLeast(store, "TargetPO", 0, s.TargetPO);
    readFindIP(store, s.FindIP);
    takeNumberAtLeast(store, "ASIOBufferSize", 1, s.ASIOBufferSize);
    takeNumberAtLeast(store, "ASIOBufferSizeMin", 1, s.ASIOBufferSizeMin);
    takeNumberAtLeast(store, "ASIOBufferSizeMax", 1, s.ASIOBufferSizeMax);
    takeNumberAtLeast(store, "ASIOBufferSizePre", 1, s.ASIOBufferSizePre);
    takeNumberAtLeast(store, "SyncBufferCount", 2, s.SyncBufferCount);
}

void readLaterKeys(const InfFile& store, DriverSettings& s)
{
    std::string value;
    // Any nonzero number is taken, negatives included; 0 keeps the default 1000.
    if (read(store, "CycleTime", value) && store.getInt("CycleTime") != 0) s.CycleTime = store.getInt("CycleTime");
    // Values up to 100 are ignored, so a nonzero limit here is above 100.
    takeNumberAtLeast(store, "TargetProfileLimitTime", 101, s.TargetProfileLimitTime);
    readFragment(store, s);
    takeNumberAtLeast(store, "ThredMode", 0, s.ThredMode);
    // Any number is taken, including 0 and negatives.
    if (read(store, "InfoCycle", value)) s.InfoCycle = store.getInt("InfoCycle");
    readFlexCycle(store, s);
    takeWord(store, "ASIOBufferMulti", "enable", s.ASIOBufferMulti);
    takeNumberAtLeast(store, "Interface", 0, s.Interface);
    takeNumberAtLeast(store, "LatencyBuffer", 0, s.LatencyBuffer);
    takeWord(store, "Phase", "Invert", s.Phase);
    takeWord(store, "NopBreak", "Enable", s.NopBreak);
}

} // namespace

bool loadDriverSettings(DriverSettings& settings, const std::string& settingPath, CoreCounter coreCounter)
{
    InfFile store;
    // Reset before loading, so a failed load returns every field at its default.
    settings = DriverSettings();
    if (!store.load(settingPath)) return false;
    LogMessage(7) << "load : " << settingPath;

    std::string debugPath = settingPath;
    TAVRO::stripFileName(debugPath);
    debugPath += "debug.inf";
    // A missing debug.inf is not an error; it only skips the log line below.
    const bool debugLoaded = store.load(debugPath);
    applyDebugLevel(store);
    LogMessage(6) << "LoadInf : " << settingPath;
    if (debugLoaded) LogMessage(6) << "load debug: " << debugPath;

    readFirstKeys(store, settings);
    // CPULOW at 0 or absent skips the core count. With CPULOW=4, a 4-core machine (4 >= 4) or an
    // empty coreCounter (0 cores) switches to LOW, and 8 cores keep the main section.
    const int32_t lowCores = store.getInt("CPULOW");
    if (lowCores != 0) {
        const int32_t cores = coreCounter ? coreCounter() : 0;
        if (lowCores >= cores) {
            store.selectSection("LOW");
            LogMessage(6) << "Change Low Profile : " << cores;
        }
    }
    readLaterKeys(store, settings);
    return true;
}

#pragma once
// Every setting of the driver read from its settings file, with the rule and default of each
// key, and the log threshold that debug.inf beside the file switches on.
#include "tavro/src/Network/Endpoint6.h"
#include "tavro/src/Scheduling.h"

#include <cstdint>
#include <string>
#include <vector>

struct DriverSettings {
    int32_t CycleTime = 1000;           // microseconds; negative values are kept
    uint16_t Fragment = 1;
    bool Optimize = false;
    bool FlexCycle = false;
    bool fixfix = false;
    bool fixAsio = false;
    bool ASIOBufferMulti = false;
    int32_t TargetProfileLimitTime = 0;
    uint16_t Interface = 0;             // 0: every interface
    TAVRO::Endpoint6 TargetAddress;     // all zero: discover instead of asking one target
    uint16_t TargetPO = 0;
    bool DSDMSB = false;
    uint32_t StartDelay = 0;            // microseconds
    std::vector<TAVRO::Endpoint6> FindIP;
    uint32_t LatencyBuffer = 0;
    int32_t ASIOBufferSize = 0;         // frames; 0: not fixed
    int32_t ASIOBufferSizeMin = 1;
    int32_t ASIOBufferSizeMax = 16384;
    int32_t ASIOBufferSizePre = 512;
    int32_t SyncBufferCount = 6;
    bool Phase = false;
    bool NopBreak = false;
    uint32_t ThredMode = 1;
    int32_t InfoCycle = 100000;         // microseconds
    int32_t PCMRequest = 32;
    bool CovertS32 = false;
};

// Counts the machine's physical processor cores; 0 when they cannot be counted.
using CoreCounter = TAVRO::CoreCounter;

// Puts every setting to its default, then reads the file at settingPath and debug.inf beside
// it (whose keys win). False, with every setting at its default and the log threshold left
// alone, when the settings file does not load. coreCounter is asked only when CPULOW is set.
bool loadDriverSettings(DriverSettings& settings, const std::string& settingPath, CoreCounter coreCounter);

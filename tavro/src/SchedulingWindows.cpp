/*
 * Carries out the Scheduling declarations on Win32. The constants the header keeps in the
 * platform's numbers are checked against the real values, and the level mappings run on the
 * calling thread and current process. The core count comes from the logical processor records in
 * two calls: first the size query, then the read. Pinning sets the thread's affinity before
 * steering the rest of the process away.
 */
#include "tavro/src/Scheduling.h"

#include <windows.h>

#include <vector>

namespace TAVRO {

using namespace Scheduling;

static_assert(ThreadPriorityTimeCritical == THREAD_PRIORITY_TIME_CRITICAL, "");
static_assert(ThreadPriorityHighest == THREAD_PRIORITY_HIGHEST, "");
static_assert(ThreadPriorityNormal == THREAD_PRIORITY_NORMAL, "");
static_assert(ThreadPriorityIdle == THREAD_PRIORITY_IDLE, "");
static_assert(RealtimeClass == REALTIME_PRIORITY_CLASS && HighClass == HIGH_PRIORITY_CLASS &&
                  AboveNormalClass == ABOVE_NORMAL_PRIORITY_CLASS && NormalClass == NORMAL_PRIORITY_CLASS &&
                  BelowNormalClass == BELOW_NORMAL_PRIORITY_CLASS && IdleClass == IDLE_PRIORITY_CLASS,
              "");

bool setThreadPriorityLevel(int32_t level)
{
    return SetThreadPriority(GetCurrentThread(), threadPriorityForLevel(level)) != FALSE;
}

int32_t processPriorityLevel()
{
    return levelForPriorityClass(GetPriorityClass(GetCurrentProcess()));
}

int32_t physicalCoreCount()
{
    DWORD length = 0;
    // The size query must fail with an insufficient-buffer error; a success or any other error
    // gives 0.
    if (GetLogicalProcessorInformation(nullptr, &length) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return 0;
    const size_t recordSize = sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION);
    // The byte length is rounded up to whole records.
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records((length + recordSize - 1) / recordSize);
    if (records.empty() || !GetLogicalProcessorInformation(records.data(), &length))
        return 0;
    // The second call's length says how many records were actually written.
    const size_t count = length / recordSize;
    int32_t cores = 0;
    for (size_t i = 0; i < count && i < records.size(); ++i)
        if (records[i].Relationship == RelationProcessorCore)
            ++cores;
    return cores;
}

bool pinCurrentThread(uint32_t cpu)
{
    // On a 32-bit build the mask has 32 bits: processors 32 to 63 give an empty mask, which the
    // platform refuses.
    const DWORD_PTR mask = static_cast<DWORD_PTR>(affinityMaskForCpu(cpu));
    if (SetThreadAffinityMask(GetCurrentThread(), mask) == 0)
        return false;
    // The rest of the process gets every other processor; for example, cpu 65 gives the thread
    // mask 2 and the process the mask ~2.
    SetProcessAffinityMask(GetCurrentProcess(), ~mask);
    return true;
}

void yieldTimeSlice()
{
    Sleep(0);
}

} // namespace TAVRO

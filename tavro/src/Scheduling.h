#pragma once
// Thread priority by level, the process priority class as a level, the physical core count,
// pinning the calling thread to one processor, and yielding a time slice.
//
// Priority levels: 0 time-critical (thread) or real-time (process), 1 high, 2 normal, 3 low.

#include <cstdint>

namespace TAVRO {

// SetThreadPriority on the calling thread; true when the platform accepts it.
bool setThreadPriorityLevel(int32_t level);
// The current process's priority class as a level (2 for anything unknown or a failed read).
int32_t processPriorityLevel();
// Number of physical processor cores (not logical processors); 0 when it cannot be read.
int32_t physicalCoreCount();
// Where a user of the core count takes it from: physicalCoreCount, or a stand-in.
using CoreCounter = int32_t (*)();
// Pins the calling thread to processor (cpu modulo 64) and asks the system to keep the rest of
// the process on the other processors, ignoring the answer. False when the thread cannot be
// pinned; nothing changes then.
bool pinCurrentThread(uint32_t cpu);
// Gives the rest of the time slice to any ready thread of equal priority.
void yieldTimeSlice();

// The mappings behind the functions above, in the platform's own numbers.
namespace Scheduling {

constexpr int ThreadPriorityTimeCritical = 15;
constexpr int ThreadPriorityHighest = 2;
constexpr int ThreadPriorityNormal = 0;
constexpr int ThreadPriorityIdle = -15;

constexpr uint32_t RealtimeClass = 0x00000100;
constexpr uint32_t HighClass = 0x00000080;
constexpr uint32_t AboveNormalClass = 0x00008000;
constexpr uint32_t NormalClass = 0x00000020;
constexpr uint32_t BelowNormalClass = 0x00004000;
constexpr uint32_t IdleClass = 0x00000040;

constexpr int threadPriorityForLevel(int32_t level)
{
    switch (level) {
    case 0: return ThreadPriorityTimeCritical;
    case 1: return ThreadPriorityHighest;
    case 3: return ThreadPriorityIdle;
    default: return ThreadPriorityNormal;
    }
}

constexpr int32_t levelForPriorityClass(uint32_t priorityClass)
{
    switch (priorityClass) {
    case RealtimeClass: return 0;
    case HighClass:
    case AboveNormalClass: return 1;
    case IdleClass:
    case BelowNormalClass: return 3;
    default: return 2; // normal, unknown, or the 0 of a failed call
    }
}

constexpr uint64_t affinityMaskForCpu(uint32_t cpu) { return uint64_t(1) << (cpu % 64); }

} // namespace Scheduling

} // namespace TAVRO

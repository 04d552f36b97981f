#include "tavro/src/Scheduling.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

using namespace TAVRO;

namespace {

// Runs f on a thread of its own, so that priority and affinity changes die with it.
template <typename F>
void onOwnThread(F f)
{
    std::thread t(f);
    t.join();
}

// Restores the process priority class and affinity after a test that changes them.
class SchedulingProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        priorityClass_ = GetPriorityClass(GetCurrentProcess());
        DWORD_PTR system = 0;
        ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &processMask_, &system));
    }
    void TearDown() override
    {
        SetPriorityClass(GetCurrentProcess(), priorityClass_);
        SetProcessAffinityMask(GetCurrentProcess(), processMask_);
    }

private:
    DWORD priorityClass_ = 0;
    DWORD_PTR processMask_ = 0;
};

} // namespace

TEST(Scheduling, LevelMappings)
{
    struct ThreadCase {
        int32_t level;
        int priority;
    };
    const ThreadCase threadCases[] = {
        {0, THREAD_PRIORITY_TIME_CRITICAL}, {1, THREAD_PRIORITY_HIGHEST}, {2, THREAD_PRIORITY_NORMAL},
        {3, THREAD_PRIORITY_IDLE},          {7, THREAD_PRIORITY_NORMAL},  {-1, THREAD_PRIORITY_NORMAL},
    };
    for (const ThreadCase& c : threadCases)
        EXPECT_EQ(Scheduling::threadPriorityForLevel(c.level), c.priority) << c.level;

    struct ClassCase {
        DWORD priorityClass;
        int32_t level;
    };
    const ClassCase classCases[] = {
        {REALTIME_PRIORITY_CLASS, 0}, {HIGH_PRIORITY_CLASS, 1}, {ABOVE_NORMAL_PRIORITY_CLASS, 1},
        {NORMAL_PRIORITY_CLASS, 2},   {BELOW_NORMAL_PRIORITY_CLASS, 3}, {IDLE_PRIORITY_CLASS, 3},
        {0, 2},                       {0x12345, 2},
    };
    for (const ClassCase& c : classCases)
        EXPECT_EQ(Scheduling::levelForPriorityClass(c.priorityClass), c.level) << c.priorityClass;

    EXPECT_EQ(Scheduling::affinityMaskForCpu(2), 4u);
    EXPECT_EQ(Scheduling::affinityMaskForCpu(66), 4u);
    EXPECT_EQ(Scheduling::affinityMaskForCpu(63), uint64_t(1) << 63);
}

TEST(Scheduling, ThreadPriorityReadsBack)
{
    struct Case {
        int32_t level;
        int priority;
    };
    const Case cases[] = {
        {1, THREAD_PRIORITY_HIGHEST}, {3, THREAD_PRIORITY_IDLE},    {2, THREAD_PRIORITY_NORMAL},
        {0, THREAD_PRIORITY_TIME_CRITICAL}, {7, THREAD_PRIORITY_NORMAL},
    };
    onOwnThread([&] {
        for (const Case& c : cases) {
            EXPECT_TRUE(setThreadPriorityLevel(c.level)) << c.level;
            EXPECT_EQ(GetThreadPriority(GetCurrentThread()), c.priority) << c.level;
        }
    });
}

TEST_F(SchedulingProcess, ProcessPriorityLevel)
{
    ASSERT_TRUE(SetPriorityClass(GetCurrentProcess(), BELOW_NORMAL_PRIORITY_CLASS));
    EXPECT_EQ(processPriorityLevel(), 3);
    ASSERT_TRUE(SetPriorityClass(GetCurrentProcess(), ABOVE_NORMAL_PRIORITY_CLASS));
    EXPECT_EQ(processPriorityLevel(), 1);
    ASSERT_TRUE(SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS));
    EXPECT_EQ(processPriorityLevel(), 2);
    // Without the privilege the system may grant a lower class than real-time; the level
    // follows what it grants.
    if (SetPriorityClass(GetCurrentProcess(), REALTIME_PRIORITY_CLASS)) {
        const DWORD granted = GetPriorityClass(GetCurrentProcess());
        EXPECT_EQ(processPriorityLevel(), granted == REALTIME_PRIORITY_CLASS ? 0 : 1);
    }
}

TEST(Scheduling, PhysicalCoreCount)
{
    const int32_t cores = physicalCoreCount();
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    EXPECT_GT(cores, 0);
    EXPECT_LE(cores, static_cast<int32_t>(info.dwNumberOfProcessors));
}

TEST_F(SchedulingProcess, PinCurrentThreadTakesProcessorModulo64)
{
    DWORD_PTR processMask = 0, systemMask = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask));
    // The highest processor that this process may use (the test bed may restrict it to some),
    // named 64 higher.
    uint32_t cpu = 0;
    for (uint32_t i = 0; i < 8 * sizeof(DWORD_PTR); ++i)
        if (processMask & (DWORD_PTR(1) << i)) cpu = i;
    const DWORD_PTR mask = DWORD_PTR(1) << cpu;
    onOwnThread([&] {
        ASSERT_TRUE(pinCurrentThread(64 + cpu));
        // Setting the same mask again returns the mask in force.
        EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), mask), mask);
        yieldTimeSlice();
        EXPECT_EQ(GetCurrentProcessorNumber(), cpu);
    });
}

TEST(Scheduling, PinCurrentThreadRefusedLeavesThreadAlone)
{
    DWORD_PTR processMask = 0, systemMask = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask));
    // The highest processor number that this machine (or a 32-bit mask) does not have.
    uint32_t missing = 8 * sizeof(DWORD_PTR) - 1;
    if (systemMask & (DWORD_PTR(1) << missing))
        GTEST_SKIP() << "every processor bit exists";
    onOwnThread([&] {
        const DWORD_PTR before = SetThreadAffinityMask(GetCurrentThread(), processMask);
        ASSERT_NE(before, 0u);
        EXPECT_FALSE(pinCurrentThread(missing));
        EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), processMask), processMask);
        DWORD_PTR after = 0, system = 0;
        ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &after, &system));
        EXPECT_EQ(after, processMask);
    });
#ifndef _WIN64
    // Processors 32 to 63 do not fit a 32-bit mask.
    onOwnThread([] { EXPECT_FALSE(pinCurrentThread(40)); });
#endif
}

/*
 * Checks that constructing an Err keeps its four fields and writes exactly one report line to
 * standard error, and that throwing and catching it by value does not write the report a second
 * time.
 */
#include "tavro/src/Err.h"

#include <gtest/gtest.h>

#include <string>

using TAVRO::Err;

TEST(Err, StoresItsFieldsAndReportsOneLineOnStandardError)
{
    struct Case { const char* file; int32_t line; int32_t code; uint32_t data; const char* report; };
    // The second case uses the lowest int32 value, written as a subtraction because 2147483648
    // does not fit in int, and the highest uint32 value, so the report must print both at full
    // width.
    const Case cases[] = {
        {"C:\\src\\tavro\\src\\Network\\Socket.cpp", 68, 0, 0,
         "\nTAVRO ASSERT[C:\\src\\tavro\\src\\Network\\Socket.cpp]Line:68[code:0 Data:0]\n"},
        {"a/b.cpp", -1, -2147483647 - 1, 4294967295u,
         "\nTAVRO ASSERT[a/b.cpp]Line:-1[code:-2147483648 Data:4294967295]\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        const Err e(c.file, c.line, c.code, c.data);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.report);
        EXPECT_EQ(e.file, c.file);
        EXPECT_EQ(e.line, c.line);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.data, c.data);
    }
}

TEST(Err, IsThrownAndCaughtByValue)
{
    testing::internal::CaptureStderr();
    try {
        throw Err("x.cpp", 65, 0, 7);
    } catch (Err e) {
        EXPECT_EQ(e.line, 65);
        EXPECT_EQ(e.data, 7u);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nTAVRO ASSERT[x.cpp]Line:65[code:0 Data:7]\n")
        << "a copy does not report again";
}

// The guard of every entry point: whatever is thrown below it becomes the failure value, a
// short text and a log line, and never leaves the guard.
#include "asio_driver/EntryGuard.h"

#include "tavro/src/Err.h"
#include "tavro/src/Log.h"
#include "tests/asio_driver/LogLines.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// SetUp and each case clear these collected lines first, so a check on their count sees only the
// guard's own log lines from the calls under test.
std::vector<std::string>& lines = DRIVER_TEST::logLines();

class EntryGuardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TAVRO::logCreate(16, DRIVER_TEST::collectLogLine);
        // Level 3 lets the guard's failure lines reach the collector; TearDown destroys the log
        // and sets the level back to -1.
        TAVRO::logLevel = 3;
        lines.clear();
    }
    void TearDown() override
    {
        TAVRO::logDestroy();
        TAVRO::logLevel = -1;
    }
};

TEST_F(EntryGuardTest, ThrownFailuresBecomeTheFailureValueATextAndALogLine)
{
    struct Case {
        const char* what;
        void (*thrower)();
        const char* text;
    };
    // Each expected text is the entry's name, " : ", then the kind of failure; an Err shows its
    // last two numbers as "error 5 (7)".
    const Case cases[] = {
        {"Err", [] { throw TAVRO::Err("x.cpp", 12, 5, 7); }, "start : error 5 (7)"},
        {"allocation", [] { throw std::bad_alloc(); }, "start : out of memory"},
        {"thread", [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
         "start : thread error"},
        {"other exception", [] { throw std::runtime_error("x"); }, "start : internal error"},
        {"anything", [] { throw 42; }, "start : unknown error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lines.clear();
        char text[128] = "old";
        // The body never reaches its return 0; on any throw the guard hands back the given failure
        // value, -1000.
        const long result = guardEntry("start", -1000L, FailureText{text, sizeof text}, [&]() -> long {
            c.thrower();
            return 0;
        });
        EXPECT_EQ(result, -1000L);
        EXPECT_STREQ(text, c.text);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.text);
    }
}

TEST_F(EntryGuardTest, ASuccessfulBodyPassesItsResultAndLeavesTheTextAlone)
{
    char text[16] = "old";
    EXPECT_EQ(guardEntry("getBufferSize", -1000L, FailureText{text, sizeof text}, [] { return 0L; }), 0L);
    EXPECT_STREQ(text, "old");
    bool ran = false;
    guardEntry("getDriverName", FailureText{}, [&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(lines.empty());
}

TEST_F(EntryGuardTest, TextIsCutToItsRoomAndMayBeAbsent)
{
    char text[8];
    guardEntry("createBuffers", FailureText{text, sizeof text}, [] { throw std::bad_alloc(); });
    // Eight bytes hold seven characters and the terminator, so "createBuffers : out of memory" is
    // cut to "createB".
    EXPECT_STREQ(text, "createB");
    // An empty FailureText gives no room for text, yet the failure still returns false and is
    // logged, which makes two lines in all.
    EXPECT_EQ(guardEntry("find", false, FailureText{}, []() -> bool { throw std::bad_alloc(); }), false);
    EXPECT_EQ(lines.size(), 2u);
}

TEST_F(EntryGuardTest, AnErrorOfTheThreadsLibraryIsCaught)
{
    // Joining a thread twice throws the same kind of system_error as a thread that cannot start.
    char text[64] = "";
    const long result = guardEntry("stop", -1000L, FailureText{text, sizeof text}, []() -> long {
        std::thread t([] {});
        t.join();
        // The first join left the thread unjoinable, so its destructor runs without terminating
        // once this join throws.
        t.join();
        return 0;
    });
    EXPECT_EQ(result, -1000L);
    EXPECT_STREQ(text, "stop : thread error");
}

} // namespace

// The log line as the sink's callback receives it; no socket involved, so this also runs in the
// native build.
#include "tavro/src/Log.h"
#include "tavro/src/LogQueue.h"
#include "tavro/src/LogSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

using namespace TAVRO;

namespace {

// Lines handed to capture, in arrival order. SetUp clears it, and a test that registers capture
// without the fixture must clear it first.
std::vector<std::string> captured;

// Registered as the sink's callback. It copies each line into a std::string, so later comparisons
// do not depend on the line's buffer.
void capture(const char* line)
{
    captured.push_back(line);
}

class LogLine : public ::testing::Test {
protected:
    // Threshold 7 lets every severity from 0 to 7 through, so tests that never set logLevel see
    // all their messages. A failed logCreate stops the test before its body runs.
    void SetUp() override
    {
        captured.clear();
        logLevel = 7;
        ASSERT_TRUE(logCreate(16, capture));  // a foreign callback: the socket stays closed
    }
    // Destroying the sink and dropping the threshold to -1 leaves the process-wide state that the
    // tests without this fixture expect: LogNoSink asserts that there is no sink.
    void TearDown() override
    {
        logDestroy();
        logLevel = -1;
    }
};

// The message text behind the header of a line that begins at its '<'.
std::string messageOf(const std::string& line)
{
    // The header is the priority up to '>', a 16-character stamp such as "Mar 05 14:07:09 " and
    // then "localhost ", so the text starts 27 characters after '>': at index 31 for "<134>..."
    // and at 29 for "<3>...". Without a '>' the result is empty.
    const size_t close = line.find('>');
    return close == std::string::npos ? "" : line.substr(close + 27);
}

// Seconds of a local wall-clock time. tm_isdst -1 lets mktime decide on daylight saving itself, so
// the stamps expected below match the local time in any season.
int64_t localSeconds(int year, int month, int day, int hour, int minute, int second)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&t));
}

} // namespace

TEST_F(LogLine, ThresholdDecidesBeforeAnythingIsBuilt)
{
    // With the threshold below every severity a message stays empty: it has no text, appending to
    // it is ignored, and nothing reaches the callback.
    logLevel = -1;
    for (int severity = 0; severity <= 7; ++severity) {
        LogMessage m(severity);
        m << "x" << 1;
        EXPECT_TRUE(m.isEmpty());
        EXPECT_EQ(m.text(), nullptr);
    }
    EXPECT_TRUE(captured.empty());

    // At threshold 6 a severity up to 6 is kept and 7 is dropped. The kept message is sent when it
    // leaves the scope, so the callback sees its line after the closing brace.
    logLevel = 6;
    {
        LogMessage debug(7);
        debug << "dropped";
        EXPECT_TRUE(debug.isEmpty());
        LogMessage info(6, "kept");
        EXPECT_FALSE(info.isEmpty());
        EXPECT_TRUE(isLogLevel(6));
        EXPECT_FALSE(isLogLevel(7));
    }
    // 134 is facility 16 times 8 plus severity 6. The line is the 31-character header plus the
    // four characters of "kept".
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].substr(0, 5), "<134>");
    EXPECT_EQ(messageOf(captured[0]), "kept");
    EXPECT_EQ(captured[0].size(), 31u + 4u);

    // The whole priority: its low 3 bits are the severity that is tested.
    captured.clear();
    { LogMessage m(uint8_t(16 * 8 + 7)); }
    { LogMessage m(uint8_t(2 * 8 + 5)); }
    // The uint8_t constructor takes a finished priority. 16*8+7 = 135 has severity 7 and is
    // dropped at threshold 6. 2*8+5 = 21 has severity 5 and is sent as 21, without the sink's
    // facility 16.
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].substr(0, 4), "<21>");
}

TEST_F(LogLine, PrioritiesOfOneTwoAndThreeDigits)
{
    { LogMessage m(0, 3); m << "three"; }
    { LogMessage m(2, 6); m << "two"; }
    { LogMessage m(16, 7); m << "one-three-five"; }
    { LogMessage m(0, 0); m << "zero"; }
    { LogMessage m(31, 7); m << "max"; }
    // The facility-and-severity constructor gives 0*8+3 = 3, 2*8+6 = 22, 16*8+7 = 135, 0 and
    // 31*8+7 = 255: priorities of one, two and three digits, all passed by the threshold 7 from
    // SetUp.
    ASSERT_EQ(captured.size(), 5u);
    const char* heads[] = {"<3>", "<22>", "<135>", "<0>", "<255>"};
    const char* texts[] = {"three", "two", "one-three-five", "zero", "max"};
    for (size_t i = 0; i < 5; ++i) {
        const std::string head = heads[i];
        EXPECT_EQ(captured[i].substr(0, head.size()), head);
        // A priority shorter than three digits shortens the header by the missing digits: "<3>"
        // leaves 31 - 2 = 29 characters before the text.
        EXPECT_EQ(captured[i].size(), 31 - (5 - head.size()) + std::strlen(texts[i]));
        // After the priority come 15 stamp characters, then " localhost " with a space on each
        // side.
        EXPECT_EQ(captured[i].substr(head.size() + 15, 11), " localhost ");
        EXPECT_EQ(messageOf(captured[i]), texts[i]);
    }

    // The sink's facility makes the priority of a plain severity.
    logSetFacility(2);
    { LogMessage m(6, std::string("f2")); }
    logSetFacility(0);
    { LogMessage m(4); }
    // With facility 2 a plain severity 6 becomes 2*8+6 = 22; with facility 0, severity 4 stays 4.
    EXPECT_EQ(captured[5].substr(0, 4), "<22>");
    EXPECT_EQ(captured[6].substr(0, 3), "<4>");
    EXPECT_EQ(logFacility(), 0);
    // logCallback hands back the function that was given to logCreate.
    EXPECT_EQ(logCallback(), &capture);
}

TEST_F(LogLine, DayAndTimeArePaddedEnglishAndLocal)
{
    struct Case {
        int64_t seconds;
        const char* stamp;
    };
    const Case cases[] = {
        {localSeconds(2026, 3, 5, 0, 0, 0), "Mar 05 00:00:00 "},
        {localSeconds(2026, 3, 5, 14, 7, 9), "Mar 05 14:07:09 "},
        {localSeconds(2025, 12, 31, 23, 59, 59), "Dec 31 23:59:59 "},
        {localSeconds(2027, 1, 1, 9, 0, 1), "Jan 01 09:00:01 "},
        {INT64_MAX, "MMM DD hh mm ss "},  // beyond the runtime's conversion: the template stays
    };
    for (const Case& c : cases) {
        // logBlockInit prepares the header template for priority 134 and logAppend adds the text.
        // logStampLine gets the priority, the block from its second byte and the seconds, and
        // returns the finished line.
        char block[logBlockSize];
        logBlockInit(block, 134);
        logAppend(block, "start done");
        const char* line = logStampLine(134, block + 1, c.seconds);
        EXPECT_EQ(std::string(line), std::string("<134>") + c.stamp + "localhost start done");
    }
    // A block without any appended text ends right after "localhost ". Priority 3 also checks that
    // the stamp lands behind a one-digit priority.
    char block[logBlockSize];
    logBlockInit(block, 3);
    EXPECT_EQ(std::string(logStampLine(3, block + 1, localSeconds(2026, 3, 5, 0, 0, 0))),
              "<3>Mar 05 00:00:00 localhost ");
}

TEST_F(LogLine, TextIsCutAt2047Characters)
{
    // 3000 characters overflow every line: with a three-digit priority only 2047 - 31 = 2016 of
    // them remain.
    const std::string long3000(3000, 'x');
    { LogMessage m(6, long3000); }
    { LogMessage m(0, 3); m << long3000; }
    {
        // 2047 - 31 - 1 = 2015 characters leave room for exactly one more: of 12345 only "1" is
        // kept, and "more" and 6.5 add nothing.
        LogMessage m(6, std::string(2047 - 31 - 1, 'y'));
        m << 12345 << "more" << 6.5;  // only the first digit still fits
    }
    ASSERT_EQ(captured.size(), 3u);
    EXPECT_EQ(captured[0].size(), 2047u);
    EXPECT_EQ(captured[0], captured[0].substr(0, 31) + std::string(2016, 'x'));
    EXPECT_EQ(captured[1].size(), 2045u);  // "<3>" starts two characters into the text
    EXPECT_EQ(captured[2].size(), 2047u);
    EXPECT_EQ(captured[2].back(), '1');
}

TEST_F(LogLine, AppendFormats)
{
    {
        // Floating values get six decimals, so 1.5 becomes 1.500000 and 0.25f becomes 0.250000.
        // The std::string ends at its embedded NUL after "str", and the null const char* adds
        // nothing.
        LogMessage m(6);
        m << static_cast<unsigned short>(65535) << ' ' << -5 << ' ' << 4294967295u << ' '
          << static_cast<long>(-2147483647 - 1) << ' ' << static_cast<unsigned long>(4000000000u) << ' '
          << 18446744073709551615ull << ' ' << -9000000000ll << ' ' << 1.5 << ' ' << 0.25f << ' '
          << "cstr" << ' ' << std::string("str\0hidden", 10) << ' ' << static_cast<const char*>(nullptr)
          << '|';
    }
    ASSERT_EQ(captured.size(), 1u);
    // A char is a number here, like every other integer.
    EXPECT_EQ(messageOf(captured[0]),
              "6553532-532429496729532-2147483648324000000000321844674407370955161532-900000000032"
              "1.500000320.25000032cstr32str32124");

    // The same formatting works on a raw block. logBlockCreate takes the full priority
    // logPriority(16, 6) = 134, and each logAppend writes behind the text so far.
    char* block = logBlockCreate(logPriority(16, 6));
    logAppend(block, -1);
    logAppend(block, 7u);
    logAppend(block, static_cast<long long>(-8));
    logAppend(block, static_cast<unsigned long long>(9));
    logAppend(block, 0.5f);
    logAppend(block, 0.75);
    logAppend(block, "/");
    logAppend(block, std::string("s"));
    logBlockSend(block);
    logBlockSend(block);  // the block stays and can be sent again
    logBlockRelease(block);
    // The first test's line, the two sends and the release make four captured lines, and the last
    // three are identical: releasing the block sends it once more.
    ASSERT_EQ(captured.size(), 4u);
    EXPECT_EQ(messageOf(captured[1]), "-17-890.5000000.750000/s");
    EXPECT_EQ(captured[2], captured[1]);
    EXPECT_EQ(captured[3], captured[1]);
}

TEST_F(LogLine, MovedFromMessageSendsNothing)
{
    {
        // Moving takes the block along. The source becomes empty and ignores appends, and only the
        // target sends, once, with both parts of its text.
        LogMessage first(6, "moved");
        LogMessage second(std::move(first));
        EXPECT_TRUE(first.isEmpty());
        first << "ignored";
        second << " once";
    }
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(messageOf(captured[0]), "moved once");

    // An adopted block is sent by its new owner.
    { LogMessage adopted(logBlockCreate(logPriority(16, 4))); }
    ASSERT_EQ(captured.size(), 2u);
    EXPECT_EQ(captured[1].substr(0, 5), "<132>");
}

TEST(LogNoSink, MessagesAreBuiltWithFacilityZeroAndFreedUnsent)
{
    // This test runs without the fixture, so the sink from earlier tests is gone. logSetLevel
    // still stores the threshold but reports false, and logReopen has no sink to reopen.
    ASSERT_EQ(logGetSink(), nullptr);
    EXPECT_FALSE(logSetLevel(7));
    EXPECT_EQ(logLevel.load(), 7);
    EXPECT_FALSE(logReopen());
    EXPECT_EQ(logFacility(), 0);
    EXPECT_EQ(logCallback(), nullptr);
    {
        // Without a sink the message is still built, with facility 0. The byte before the text
        // holds its priority 6, and the header keeps the unstamped template with "000" and "MMM DD
        // hh mm ss".
        LogMessage m(6, "nobody listens");
        ASSERT_FALSE(m.isEmpty());
        EXPECT_EQ(static_cast<uint8_t>(m.text()[-1]), 6);
        EXPECT_STREQ(m.text(), "<000>MMM DD hh mm ss localhost nobody listens");
    }
    logSetFacility(3);  // nothing to set
    logDestroy();       // nothing to destroy
    // Restores the threshold -1 that later tests start from.
    EXPECT_FALSE(logSetLevel(-1));
    EXPECT_EQ(logLevel.load(), -1);
}

TEST(LogSinkCallback, ForeignCallbackNeverOpensTheSocket)
{
    // Without the fixture this test clears the shared list itself and creates and destroys its own
    // sink.
    captured.clear();
    ASSERT_TRUE(logCreate(16, capture));
    LogSink* sink = logGetSink();
    ASSERT_NE(sink, nullptr);
    // A sink with a foreign callback keeps its socket closed and its destination empty, both
    // before and after a line goes to the callback.
    EXPECT_FALSE(sink->isOpen());
    EXPECT_EQ(sink->facility(), 16);
    EXPECT_TRUE(sink->destination().isEmpty());
    logLevel = 6;
    { LogMessage m(6, "only the callback"); }
    EXPECT_FALSE(sink->isOpen());
    ASSERT_EQ(captured.size(), 1u);
    logDestroy();
    logLevel = -1;
    EXPECT_EQ(logGetSink(), nullptr);
}

// --- Console queue ---------------------------------------------------------------------------

TEST(LogQueueHeader, SkipsTheHeaderOfEveryPriorityWidth)
{
    struct Case {
        const char* line;
        size_t skip;
    };
    // The header is the priority, 15 stamp characters and " localhost ": 31, 30 or 29 characters
    // for three, two or one digits. A line counts only when it holds the whole header including
    // the trailing space, so 28 characters are too short. A four-digit priority, a missing '<' and
    // an empty line all give 0.
    const Case cases[] = {
        {"<134>Mar 05 14:07:09 localhost text", 31},
        {"<22>Mar 05 14:07:09 localhost text", 30},
        {"<3>Mar 05 14:07:09 localhost text", 29},
        {"<3>Mar 05 14:07:09 localhost ", 29},
        {"<3>Mar 05 14:07:09 localhost", 0},  // too short for its header
        {"<1345>Mar 05 14:07:09 localhost text", 0},
        {"plain text without a header", 0},
        {">", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LogQueue::headerLength(c.line, std::strlen(c.line)), c.skip) << c.line;
    }
}

namespace {

// Sends standard output to a file while it lives; the lines written there come back by lines().
class StdoutCapture {
public:
    // Standard output is flushed first so text already buffered goes to the original output, not
    // into the file. Its descriptor is duplicated so it can be restored, and closing f after dup2
    // leaves the file open through standard output's descriptor.
    StdoutCapture()
    {
        // Test programs run side by side: each capture gets a file of its own.
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        path_ = (std::filesystem::temp_directory_path() /
                 ("tavro-log-queue-" + name + "-" + std::to_string(std::random_device{}()) + ".txt"))
                    .string();
        std::fflush(stdout);
        saved_ = dup(fileno(stdout));
        FILE* f = std::fopen(path_.c_str(), "wb");
        dup2(fileno(f), fileno(stdout));
        std::fclose(f);
    }
    // Only this call restores standard output and deletes the file, so each capture needs it
    // exactly once. Flushing before dup2 makes the file complete before it is read.
    std::vector<std::string> lines()
    {
        std::fflush(stdout);
        dup2(saved_, fileno(stdout));
        close(saved_);
        std::ifstream in(path_, std::ios::binary);
        std::vector<std::string> result;
        for (std::string line; std::getline(in, line);) result.push_back(line);
        in.close();
        std::remove(path_.c_str());
        return result;
    }

private:
    std::string path_;
    int saved_ = -1;
};

} // namespace

TEST(LogQueueDrain, PrintsTheTextBehindTheHeader)
{
    StdoutCapture out;
    // Five lines go straight into the queue and one more goes through logQueuePush once
    // logSetQueue has installed it. All six print in push order, each without its header, and the
    // line without a header prints whole.
    LogQueue* queue = new LogQueue;
    queue->push("<134>Mar 05 14:07:09 localhost three digits");
    queue->push("<22>Mar 05 14:07:09 localhost two digits");
    queue->push("<3>Mar 05 14:07:09 localhost one digit");
    queue->push("no header");
    // A text longer than a slot is cut before the UTF-8 sequence that would not fit.
    queue->push(("<134>Mar 05 14:07:09 localhost " + std::string(1498, 'a') + "\xC3\xA9" + "tail").c_str());
    logSetQueue(queue);
    EXPECT_EQ(logGetQueue(), queue);
    logQueuePush("<134>Mar 05 14:07:09 localhost through the callback");
    logSetQueue(nullptr);  // stops, joins and frees it after its last pass
    // After logSetQueue(nullptr), logQueuePush has no queue, so this line never reaches the
    // output.
    logQueuePush("<134>Mar 05 14:07:09 localhost no queue: dropped");
    const std::vector<std::string> lines = out.lines();
    // With 1499 text bytes to a slot, 1498 'a' plus the two bytes of the accented letter would
    // need 1500. The line therefore ends after the 'a's, and "tail" is lost with the letter.
    const std::vector<std::string> expected = {
        "three digits", "two digits", "one digit", "no header", std::string(1498, 'a'), "through the callback",
    };
    EXPECT_EQ(lines, expected);
}

TEST(LogQueueDrain, WritersLappingTheRingNeverTearALine)
{
    StdoutCapture out;
    // Four threads push 2000 full-slot lines each into one queue. A line may be lost when writers
    // lap the ring, so the checks only ask that every printed line is whole and that each writer's
    // numbers rise.
    std::unique_ptr<LogQueue> queue(new LogQueue);
    constexpr int writers = 4, perWriter = 2000;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&queue, w] {
            for (int n = 0; n < perWriter; ++n) {
                // Full-slot lines: a tag, then one filler letter that depends on the tag.
                std::string line = "<134>Mar 05 14:07:09 localhost " + std::to_string(w) + ":" + std::to_string(n) + ":";
                line.resize(31 + 1499, static_cast<char>('a' + (w * 7 + n) % 26));
                queue->push(line.c_str());
            }
        });
    }
    for (std::thread& t : threads) t.join();
    queue->push("<134>Mar 05 14:07:09 localhost last");
    // Destroying the queue prints what is left, so "last", pushed after all writers finished, is
    // the final line.
    queue.reset();
    const std::vector<std::string> lines = out.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "last");
    // -1 lies below every line number, so each writer's first printed line passes the order check.
    int lastSeen[writers] = {-1, -1, -1, -1};
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        const std::string& line = lines[i];
        ASSERT_EQ(line.size(), 1499u) << i;
        int w = -1, n = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d:%d:", &w, &n), 2) << line.substr(0, 20);
        ASSERT_TRUE(w >= 0 && w < writers && n >= 0 && n < perWriter);
        // The filler starts after the second ':' of the "w:n:" tag.
        const size_t tag = line.find(':', line.find(':') + 1) + 1;
        EXPECT_EQ(line.find_first_not_of(static_cast<char>('a' + (w * 7 + n) % 26), tag), std::string::npos)
            << "torn line " << w << ":" << n;
        EXPECT_GT(n, lastSeen[w]) << "out of order";
        lastSeen[w] = n;
    }
}

TEST(LogQueueDrain, SetupWithTheQueueCallbackInstallsAndReplacesIt)
{
    StdoutCapture out;
    logLevel = 6;
    // logCreate with logQueuePush as its callback installs a queue of its own.
    const bool opened = logCreate(16, logQueuePush);
    EXPECT_EQ(opened, logGetSink()->isOpen());  // no log socket in the native build
    LogQueue* first = logGetQueue();
    ASSERT_NE(first, nullptr);
    // Each temporary LogMessage sends at the end of its statement. 2*8+3 = 19 is a two-digit
    // priority whose header the queue skips as well.
    LogMessage(6) << "first queue";
    LogMessage(2, 3) << "short priority";

    logSetup(16, logQueuePush, 0);  // a new queue; the first one is stopped after printing
    LogQueue* second = logGetQueue();
    ASSERT_NE(second, nullptr);
    LogMessage(6) << "second queue";

    LogQueue* third = new LogQueue;
    EXPECT_EQ(logExchangeQueue(third), second);  // handed back still running
    LogMessage(6) << "third queue";
    second->push("<134>Mar 05 14:07:09 localhost second, directly");
    // Once handed back, the second queue belongs to the caller: a line pushed to it directly is
    // still printed before it is deleted.
    delete second;
    // Stopping the third queue and destroying the sink leave no sink and no queue for later tests.
    logSetQueue(nullptr);
    logDestroy();
    logLevel = -1;

    const std::vector<std::string> expected = {"first queue", "short priority", "second queue",
                                               "second, directly", "third queue"};
    std::vector<std::string> lines = out.lines();
    // The second and third queues print on their own threads: compare the sets in order of
    // each queue's own lines.
    ASSERT_EQ(lines.size(), expected.size());
    // The first queue is stopped before the second one prints, so its two lines come first and in
    // order.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2),
              std::vector<std::string>(expected.begin(), expected.begin() + 2));
    std::sort(lines.begin() + 2, lines.end());
    std::vector<std::string> rest(expected.begin() + 2, expected.end());
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), rest);
}

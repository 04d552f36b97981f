#pragma once
// What the discovery tests against the test target daemon share: the log lines of the process,
// time and request counting, and a fixture that connects to the daemon and leaves no target
// behind.
#include "velmora/find/Find.h"

#include "tavro/src/Log.h"
#include "tavro/src/TimeUs.h"
#include "tests/target/TargetHarness.h"
#include "tests/tavro/src/TryBudget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace FINDTEST {

using TAVRO::Endpoint6;
using TAVRO::TimeUs;
using TESTTARGET::TargetHarness;
using TESTTARGET::TargetRequest;

// Log lines of the process, without their 31-character header.
struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
};

inline LogLines& logLines()
{
    static LogLines instance;
    return instance;
}

inline void collectLine(const char* line)
{
    std::string text = line;
    const size_t at = text.find("localhost ");
    LogLines& log = logLines();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.lines.push_back(at == std::string::npos ? text : text.substr(at + 10));
}

inline void clearLog()
{
    LogLines& log = logLines();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.lines.clear();
}

inline bool logged(const std::string& line)
{
    LogLines& log = logLines();
    std::lock_guard<std::mutex> lock(log.mutex);
    return std::find(log.lines.begin(), log.lines.end(), line) != log.lines.end();
}

// A copy of the log lines so far, in the order they were written.
inline std::vector<std::string> logSnapshot()
{
    LogLines& log = logLines();
    std::lock_guard<std::mutex> lock(log.mutex);
    return log.lines;
}

inline bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

inline size_t loggedStartingWith(const std::string& prefix)
{
    LogLines& log = logLines();
    std::lock_guard<std::mutex> lock(log.mutex);
    return static_cast<size_t>(
        std::count_if(log.lines.begin(), log.lines.end(), [&](const std::string& l) { return startsWith(l, prefix); }));
}

inline uint32_t elapsedMs(TimeUs start)
{
    TimeUs d;
    TimeUs::difference(TimeUs::now(), start, d);
    return d.toMs();
}

// The budget of a wait for an event that must come. It runs out only when the test fails
// anyway, so it leaves a busy machine all the time it needs.
constexpr uint32_t EventBudgetMs = 30000;

// The budget of the tries of one test at exchanges that only have to succeed once (see
// TargetTest::anotherTry).
constexpr uint32_t RetryBudgetMs = 60000;

// Polls `done` every 10 ms for at most `ms` milliseconds; its last answer.
inline bool waitFor(const std::function<bool()>& done, uint32_t ms = EventBudgetMs)
{
    const TimeUs start = TimeUs::now();
    while (!done()) {
        if (elapsedMs(start) >= ms) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline size_t countType(const std::vector<TargetRequest>& rs, uint16_t type)
{
    return static_cast<size_t>(std::count_if(rs.begin(), rs.end(), [&](const TargetRequest& r) { return r.type == type; }));
}

inline VELMORA::FindConfig acceptAll()
{
    VELMORA::FindConfig c;
    c.findId = 0;
    c.ownName = "Torvanell Test";
    return c;
}

class TargetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        TAVRO::logCreate(16, collectLine);
        TAVRO::logLevel.store(7);
    }

    void SetUp() override
    {
        tries_ = TAVRO_TEST::TryBudget(std::chrono::milliseconds(RetryBudgetMs));
        ASSERT_TRUE(harness.connect()) << "the target daemon does not answer on tvt0 and tvt1";
        clearLog();
    }

    // Leaves no target behind for the programs that run after this one.
    void TearDown() override { harness.configure("[]"); }

    // Whether a step that only has to succeed once is tried again. A target's answer can miss
    // the window that waits for it (30 ms per find sweep, 100 ms per exchange and per transfer
    // acknowledgement) when the daemon or the wineserver is held up on a busy machine, and the
    // step then comes out otherwise. Each try starts afresh: the caller opens its request socket
    // again, so that no late answer of an earlier try is waiting in it, and empties the logs it
    // reads. A fault fails every try. The tries of one test share RetryBudgetMs from its start;
    // once that has run out nothing is tried again, and the test checks the last try.
    bool anotherTry(const std::string& why)
    {
        return tries_.another(why);
    }

    // Runs `attempt` with the daemon's request log and the process log emptied, again while it
    // returns false and anotherTry allows; its last answer.
    bool retried(const std::function<bool()>& attempt, const std::string& what = "the exchanges came out otherwise")
    {
        for (;;) {
            harness.command(R"({"cmd":"clearlog")");
            clearLog();
            if (attempt()) return true;
            if (!anotherTry(what)) return false;
        }
    }

    Endpoint6 at(const std::string& address, const std::string& link, uint16_t port) const
    {
        return harness.endpoint(address, link, port);
    }

    // The entries of a SinkMap in order, as "address,port%link".
    std::vector<std::string> keys(const VELMORA::SinkMap& map) const
    {
        std::vector<std::string> out;
        for (const auto& entry : map) {
            std::string text;
            TAVRO::endpointToText(entry.first, text);
            out.push_back(text + "%" + harness.linkOf(entry.first.scope()));
        }
        return out;
    }

    TargetHarness harness;

private:
    TAVRO_TEST::TryBudget tries_;
};

} // namespace FINDTEST

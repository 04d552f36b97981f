// The reset notice: sent from its own thread, only while no call of the host into the driver
// runs, and not at all once cancelled or closed.
#include "asio_driver/ResetNotice.h"
#include "tests/tavro/src/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using TAVRO_TEST::waitFor;

struct Host {
    std::atomic<bool> busy{false};
    std::mutex m;
    std::vector<std::string> sent;
    std::vector<bool> sentWhileBusy;
    std::thread::id sender;
    size_t count()
    {
        std::lock_guard<std::mutex> l(m);
        return sent.size();
    }
};

} // namespace

TEST(ResetNoticeTest, FollowsTheHostsCallsAndIsSentFromItsOwnThread)
{
    Host host;
    ResetNotice notice(
        [&](const char* cause) {
            std::lock_guard<std::mutex> l(host.m);
            host.sent.push_back(cause);
            host.sentWhileBusy.push_back(host.busy.load());
            host.sender = std::this_thread::get_id();
        },
        [&] { return host.busy.load(); });

    // Posted during a call of the host: sent once that call has returned.
    host.busy = true;
    notice.post("stream ended");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(host.count(), 0u);
    host.busy = false;
    ASSERT_TRUE(waitFor([&] { return host.count() == 1; }));
    {
        std::lock_guard<std::mutex> l(host.m);
        EXPECT_EQ(host.sent[0], "stream ended");
        EXPECT_FALSE(host.sentWhileBusy[0]);
        EXPECT_NE(host.sender, std::this_thread::get_id());
    }

    // Cancelled before it went: never sent.
    host.busy = true;
    notice.post("sample rate changed");
    notice.cancel();
    host.busy = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(host.count(), 1u);

    // Closed with a notice pending: dropped, and nothing is sent after the close.
    host.busy = true;
    notice.post("settings changed");
    notice.close();
    host.busy = false;
    notice.post("after close");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(host.count(), 1u);
}

TEST(ResetNoticeTest, TheHostMayCloseFromItsAnswer)
{
    // A host that releases the driver from inside its answer: the close must not wait for the
    // thread that makes it.
    std::atomic<bool> closed{false};
    ResetNotice* self = nullptr;
    ResetNotice notice(
        [&](const char*) {
            self->close();
            closed = true;
        },
        [] { return false; });
    self = &notice;
    notice.post("stream ended");
    EXPECT_TRUE(waitFor([&] { return closed.load(); }));
}

// Notify mode against the test target daemon: targets that send keep-alives to the notify port
// appear in the live map, restart, go silent and are removed; the thread stops promptly.
#include "tests/velmora/find/FindTestSupport.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace VELMORA;
using namespace FINDTEST;

namespace {

class FindNotifyTest : public TargetTest {
protected:
    // A wait step of 50 ms; settling and silence of 1 s instead of 120 s.
    static NotifyTimes shortTimes()
    {
        NotifyTimes t;
        t.waitStepUs = 50000;
        t.settleUs = 1000000;
        t.silenceUs = 1000000;
        return t;
    }

    // Opens notify mode on every interface and starts its thread.
    static void start(Find& find)
    {
        ASSERT_TRUE(find.open());
        ASSERT_TRUE(find.openNotifySocket());
        find.startNotify();
        ASSERT_TRUE(find.isNotifyRunning());
    }

    // Moves the thread's events into `added` and `removed`.
    void collect(Find& find)
    {
        SinkMap newly;
        find.takeAddedSinks(newly);
        for (const auto& entry : newly) added[entry.first] = entry.second;
        std::vector<Endpoint6> gone;
        find.takeRemovedSinks(gone);
        removed.insert(removed.end(), gone.begin(), gone.end());
    }

    bool waitAdded(Find& find, const Endpoint6& output, uint32_t ms)
    {
        return waitFor([&] {
            collect(find);
            return added.count(output) != 0;
        }, ms);
    }

    bool waitRemoved(Find& find, const Endpoint6& output, uint32_t ms)
    {
        return waitFor([&] {
            collect(find);
            return std::find(removed.begin(), removed.end(), output) != removed.end();
        }, ms);
    }

    size_t liveCount(Find& find)
    {
        std::lock_guard<std::mutex> lock(find.mutex);
        return find.liveTargets.size();
    }

    // Waits until the target has had no request for 200 ms.
    bool waitQuiet(const std::string& target)
    {
        size_t seen = ~size_t(0);
        TimeUs since = TimeUs::now();
        return waitFor([&] {
            const size_t n = harness.requests(target).size();
            if (n != seen) {
                seen = n;
                since = TimeUs::now();
            }
            return elapsedMs(since) >= 200;
        }, 2000);
    }

    void update(const std::string& target, const std::string& changes)
    {
        const TESTTARGET::Json answer =
            harness.command(R"({"cmd":"update","target":")" + target + R"(","set":)" + changes);
        ASSERT_TRUE(answer["ok"].boolean) << answer["error"].text;
    }

    SinkMap added;
    std::vector<Endpoint6> removed;
};

} // namespace

TEST_F(FindNotifyTest, TargetsAreAddedRestartedAndRemoved)
{
    ASSERT_TRUE(harness.configure(R"([
        {"name":"A","address":"fe80::10","links":["tvt0"],"productId":16706,"alive":{"intervalMs":100},
         "outputs":[{"port":50001,"name":"o1","version":1},{"port":50002,"version":0}]}])"));
    Find find(acceptAll());
    find.notifyTimes = shortTimes();
    start(find);

    const Endpoint6 o1 = at("fe80::10", "tvt0", 50001), o2 = at("fe80::10", "tvt0", 50002);
    ASSERT_TRUE(waitAdded(find, o1, 3000));
    ASSERT_TRUE(waitAdded(find, o2, 1000));
    const SinkInfo& info = added.at(o1);
    EXPECT_EQ(info.productId, 16706u);
    EXPECT_EQ(info.outputIndex, 1);
    EXPECT_EQ(info.version, 1);
    EXPECT_EQ(info.targetName, "A");
    EXPECT_EQ(info.target, at("fe80::10", "tvt0", ControlPort));
    EXPECT_EQ(info.text, "");
    EXPECT_EQ(info.outputName, "");
    EXPECT_EQ(added.at(o2).outputIndex, 2);
    EXPECT_EQ(liveCount(find), 2u);
    EXPECT_TRUE(removed.empty());
    // The discovery pass of notify mode asks with mode 1.
    const auto finds = harness.requests("A", FIND_REQ);
    ASSERT_FALSE(finds.empty());
    EXPECT_EQ(finds.front().via, "multicast");
    EXPECT_EQ(finds.front().p[0], 1);

    // Its first keep-alive identified it (a direct find request with mode 0, then the own name);
    // new sequence numbers after that only refresh its outputs.
    auto identifications = [&] {
        size_t n = 0;
        for (const TargetRequest& r : harness.requests("A", FIND_REQ))
            if (r.via == "control" && r.p[0] == 0) ++n;
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return identifications() == 1; }, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(identifications(), 1u);

    // A restart: the target falls silent for a moment, then numbers from 0 again, and output 2
    // has moved to another port. The refresh that the last keep-alive before the pause caused is
    // over before the log is cleared, so that the log starts with what the restart caused.
    update("A", R"({"alive":{}})");
    ASSERT_TRUE(waitQuiet("A"));
    harness.command(R"({"cmd":"clearlog")");
    added.clear();
    update("A", R"({"alive":{"intervalMs":100,"seq":0},"outputs":[{"port":50001,"name":"o1","version":1},{"port":50003}]})");
    const Endpoint6 o3 = at("fe80::10", "tvt0", 50003);
    ASSERT_TRUE(waitAdded(find, o3, 2000));
    ASSERT_TRUE(waitRemoved(find, o2, 1000));
    EXPECT_EQ(added.count(o1), 0u);
    EXPECT_TRUE(logged("del Target: A 2"));
    // Identified again before its outputs were asked for, and only once.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto requests = harness.requests("A");
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].type, FIND_REQ);
    EXPECT_EQ(requests[0].via, "control");
    EXPECT_EQ(requests[1].type, NAME_REQ);
    EXPECT_EQ(requests[1].payload, "Torvanell Test");
    EXPECT_EQ(requests[2].type, INFO_REQ);
    EXPECT_EQ(identifications(), 1u);

    // Silence: no keep-alives, no answers to the discovery pass either.
    update("A", R"({"alive":{},"answers":{"0":{"mode":"silent"}}})");
    ASSERT_TRUE(waitRemoved(find, o1, 4000));
    ASSERT_TRUE(waitRemoved(find, o3, 500));
    EXPECT_TRUE(logged("rem Target: A 1"));
    EXPECT_TRUE(waitFor([] { return logged("exit notify mode alldown"); }, 2000));
    EXPECT_EQ(liveCount(find), 0u);
    EXPECT_TRUE(find.isNotifyRunning());

    const TimeUs closing = TimeUs::now();
    find.close();
    EXPECT_LT(elapsedMs(closing), 300u);
    EXPECT_FALSE(find.isNotifyRunning());
    // The Find and its notify socket open again after the close.
    ASSERT_TRUE(find.open());
    EXPECT_TRUE(find.openNotifySocket());
}

TEST_F(FindNotifyTest, RepeatedNumberComesAndGoesRejectedProductAddsNothing)
{
    ASSERT_TRUE(harness.configure(R"([
        {"name":"Repeat","address":"fe80::10","links":["tvt0"],"productId":1111,
         "alive":{"intervalMs":100,"step":0},"outputs":[{"port":50001}]},
        {"name":"Other","address":"fe80::20","links":["tvt1"],"productId":2222,
         "alive":{"intervalMs":100},"outputs":[{"port":50001}]}])"));
    FindConfig config = acceptAll();
    config.findId = 1111;
    Find find(config);
    find.notifyTimes = shortTimes();
    start(find);

    const Endpoint6 repeat = at("fe80::10", "tvt0", 50001);
    ASSERT_TRUE(waitAdded(find, repeat, 3000));
    // One number forever is no sign of life: gone once the silence limit has passed since its
    // first keep-alive, and back with the next keep-alive.
    ASSERT_TRUE(waitRemoved(find, repeat, 4000));
    added.clear();
    ASSERT_TRUE(waitAdded(find, repeat, 1000));
    EXPECT_TRUE(logged("rem Target: Repeat 1"));

    // The other product keeps its keep-alive entry (nothing is all down) but adds no output.
    const Endpoint6 other = at("fe80::20", "tvt1", 50001);
    EXPECT_EQ(added.count(other), 0u);
    {
        std::lock_guard<std::mutex> lock(find.mutex);
        EXPECT_EQ(find.liveTargets.count(other), 0u);
    }
    EXPECT_TRUE(logged("Find Skip : 2222 1111"));
    const auto requests = harness.requests("Other");
    EXPECT_GE(countType(requests, NAME_REQ), 2u); // the pass's, and the identification's
    EXPECT_EQ(countType(requests, INFO_REQ), 0u);
    EXPECT_FALSE(logged("exit notify mode alldown"));
    find.close();
}

TEST_F(FindNotifyTest, RespondersWithoutKeepAlivesStartANewPass)
{
    ASSERT_TRUE(harness.configure(R"([
        {"name":"Quiet","address":"fe80::10","links":["tvt0"],"outputs":[{"port":50001}]},
        {"name":"Alive","address":"fe80::20","links":["tvt0"],"alive":{"intervalMs":100},"outputs":[{"port":50001}]}])"));
    Find find(acceptAll());
    find.notifyTimes = shortTimes();
    start(find);

    const Endpoint6 quiet = at("fe80::10", "tvt0", 50001);
    ASSERT_TRUE(waitAdded(find, quiet, 3000));
    ASSERT_TRUE(waitFor([] { return logged("exit notify mode nomuch"); }, 4000));
    // A new pass follows at once; the quiet target answers it and keeps its output.
    ASSERT_TRUE(waitFor([&] { return countType(harness.requests("Quiet", FIND_REQ), FIND_REQ) >= 6; }, 2000));
    collect(find);
    EXPECT_TRUE(removed.empty());
    EXPECT_FALSE(logged("exit notify mode alldown"));
    find.close();
}

TEST_F(FindNotifyTest, MalformedKeepAlivesChangeNothing)
{
    // Each keep-alive comes after damaged copies of itself, and with a payload and odd flags.
    ASSERT_TRUE(harness.configure(R"([
        {"name":"Noisy","address":"fe80::10","links":["tvt0"],
         "alive":{"intervalMs":100,"flags":65535,"payload":"some payload that is not examined",
                  "before":["truncated","badmagic","badlength","negative","oversized"]},
         "outputs":[{"port":50001},{"port":50002}]}])"));
    Find find(acceptAll());
    find.notifyTimes = shortTimes();
    start(find);
    ASSERT_TRUE(waitAdded(find, at("fe80::10", "tvt0", 50002), 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // past settling: the watch runs
    collect(find);
    EXPECT_EQ(added.size(), 2u);
    EXPECT_TRUE(removed.empty());
    EXPECT_EQ(liveCount(find), 2u);
    EXPECT_TRUE(logged("Receive Data Err:12"));
    // The debug dump: the sender, directly followed by the bytes (the 1600-byte copy is too
    // long to be received at all).
    EXPECT_GE(loggedStartingWith("fe80::10,1964264 00 "), 1u);
    EXPECT_GE(loggedStartingWith("fe80::10,1964265 00 "), 1u); // the damaged magic
    EXPECT_GE(loggedStartingWith("Receive Data Err:"), 2u);
    EXPECT_TRUE(find.isNotifyRunning());
    find.close();
}

TEST_F(FindNotifyTest, StopCloseAndDestructionArePrompt)
{
    // A target without keep-alives: after the pass nothing ends the thread's wait but a stop.
    ASSERT_TRUE(harness.configure(R"([
        {"name":"A","address":"fe80::10","links":["tvt0"],"outputs":[{"port":50001}]}])"));
    const Endpoint6 output = at("fe80::10", "tvt0", 50001);
    {
        // The shipped times: the thread waits in steps of 1 s.
        auto find = std::make_unique<Find>(acceptAll());
        EXPECT_EQ(find->notifyTimes.waitStepUs, 1000000u);
        EXPECT_EQ(find->notifyTimes.settleUs, 120000000u);
        EXPECT_EQ(find->notifyTimes.silenceUs, 120000000u);
        start(*find);
        ASSERT_TRUE(waitAdded(*find, output, 3000));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        TimeUs t = TimeUs::now();
        find->stopNotify();
        find->joinNotify();
        EXPECT_LT(elapsedMs(t), 300u);
        EXPECT_FALSE(find->isNotifyRunning());
        // The live map survives the thread; opening the notify socket again empties it.
        EXPECT_EQ(liveCount(*find), 1u);
        ASSERT_TRUE(find->openNotifySocket());
        EXPECT_EQ(liveCount(*find), 0u);

        // It starts again after it ended; the destructor stops and joins it.
        find->startNotify();
        EXPECT_TRUE(find->isNotifyRunning());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        t = TimeUs::now();
        find.reset();
        EXPECT_LT(elapsedMs(t), 500u);
    }

    // Close in the middle of a discovery pass whose output listing would take 400 x 30 ms.
    ASSERT_TRUE(harness.configure(R"([
        {"name":"Slow","address":"fe80::10","links":["tvt0"],"count":400,
         "answers":{"2":{"delayMs":30}},"outputs":[{"port":50001}]}])"));
    Find find(acceptAll());
    start(find);
    ASSERT_TRUE(waitFor([&] { return countType(harness.requests("Slow", INFO_REQ), INFO_REQ) >= 3; }, 3000));
    const TimeUs t = TimeUs::now();
    find.close();
    EXPECT_LT(elapsedMs(t), 500u); // the exchange in progress ends, no further one begins
    EXPECT_FALSE(find.isNotifyRunning());
    const size_t asked = countType(harness.requests("Slow", INFO_REQ), INFO_REQ);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(countType(harness.requests("Slow", INFO_REQ), INFO_REQ), asked);
    EXPECT_LT(asked, 50u);
}

TEST_F(FindNotifyTest, OpeningTheNotifySocket)
{
    ASSERT_TRUE(harness.configure("[]"));
    Find find(acceptAll());
    ASSERT_TRUE(find.open());
    ASSERT_EQ(find.interfaces.size(), 2u);
    // An interface listed twice (two addresses) joins the group once.
    const Endpoint6 first = find.interfaces[0];
    ASSERT_TRUE(find.open(std::vector<Endpoint6>{first, first, find.interfaces[1]}));
    EXPECT_TRUE(find.openNotifySocket());

    // An interface that does not exist: the membership fails, the socket stays open, and what
    // the live map holds stays too.
    {
        std::lock_guard<std::mutex> lock(find.mutex);
        find.liveTargets[first] = SinkInfo();
    }
    Endpoint6 nowhere = first;
    nowhere.setScope(999);
    ASSERT_TRUE(find.open(std::vector<Endpoint6>{first, nowhere}));
    EXPECT_FALSE(find.openNotifySocket());
    EXPECT_EQ(loggedStartingWith("MULTI  member error:"), 1u);
    EXPECT_TRUE(find.notifySocket.isOpen());
    EXPECT_EQ(liveCount(find), 1u);
}

TEST_F(FindNotifyTest, ThreadEndsByItselfWhenThePassFails)
{
    ASSERT_TRUE(harness.configure("[]"));
    Find find(acceptAll());
    ASSERT_TRUE(find.open());
    ASSERT_TRUE(find.openNotifySocket());
    find.requestSocket.close(); // the first sweep's wait fails
    find.startNotify();
    EXPECT_TRUE(waitFor([&] { return !find.isNotifyRunning(); }, 1000));
    EXPECT_EQ(liveCount(find), 0u);
    find.close();
}

TEST_F(FindNotifyTest, PingWantsAGoodAnswerFromThatEndpoint)
{
    ASSERT_TRUE(harness.configure(R"([
        {"name":"Good","address":"fe80::10","links":["tvt0"]},
        {"name":"WrongPort","address":"fe80::20","links":["tvt0"],"answers":{"0":{"mode":"wrongport"}}},
        {"name":"Refuses","address":"fe80::30","links":["tvt0"],"answers":{"0":{"mode":"refuse"}}},
        {"name":"Silent","address":"fe80::40","links":["tvt0"],"answers":{"0":{"mode":"silent"}}}])"));
    Find find(acceptAll());
    ASSERT_TRUE(find.open(harness.scopeOf("tvt0")));
    const struct {
        const char* address;
        bool answers;
    } rows[] = {{"fe80::10", true}, {"fe80::20", false}, {"fe80::30", false}, {"fe80::40", false}};
    for (const auto& row : rows) EXPECT_EQ(find.ping(at(row.address, "tvt0", ControlPort)), row.answers) << row.address;
    // One find request with mode 0 each, straight to the control port; no own name.
    const auto requests = harness.requests("");
    EXPECT_EQ(countType(requests, FIND_REQ), 4u);
    EXPECT_EQ(countType(requests, NAME_REQ), 0u);
    for (const TargetRequest& r : requests) EXPECT_EQ(r.p[0], 0);
}

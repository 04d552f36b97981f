// Notify mode against the test target daemon: targets that send keep-alives to the notify port
// appear in the live map, restart, go silent and are removed; the thread stops promptly.
//
// The notify thread's exchanges keep their windows (30 ms per find sweep, 100 ms per query). A
// busy test bed can hold a target's answer past its window; what that changes shows in the
// logs (a pass that did not hear a target, an output dropped by a refresh that got no answer, a
// target taken for silent while its keep-alives were held up), and the scenario is then run
// again from a fresh start (TargetTest::anotherTry). Waits for what must come have the generous
// default budget of waitFor.
#include "tests/velmora/find/FindTestSupport.h"

#include "tavro/src/Text.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace VELMORA;
using namespace FINDTEST;

namespace {

constexpr size_t none = std::string::npos;

// The index of the first log line at or after `from` that starts with `prefix` and holds `part`,
// or none.
size_t lineAt(const std::vector<std::string>& lines, size_t from, const std::string& prefix,
              const std::string& part = "")
{
    for (size_t i = from; i < lines.size(); ++i) {
        if (startsWith(lines[i], prefix) && lines[i].find(part) != std::string::npos) return i;
    }
    return none;
}

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Text as the debug dump of a received datagram shows it.
std::string hexOf(const std::string& text) { return TAVRO::toHexText(TAVRO::ByteSpan(text.data(), text.size())); }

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

    // The start of a try: the scenario configured anew (the daemon's log empty, the keep-alives
    // numbered afresh), the process log and the collected events empty.
    void freshStart(const std::string& targets)
    {
        ASSERT_TRUE(harness.configure(targets));
        clearLog();
        added.clear();
        removed.clear();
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

    bool waitAdded(Find& find, const Endpoint6& output)
    {
        return waitFor([&] {
            collect(find);
            return added.count(output) != 0;
        });
    }

    bool waitRemoved(Find& find, const Endpoint6& output)
    {
        return waitFor([&] {
            collect(find);
            return std::find(removed.begin(), removed.end(), output) != removed.end();
        });
    }

    size_t liveCount(Find& find)
    {
        std::lock_guard<std::mutex> lock(find.mutex);
        return find.liveTargets.size();
    }

    // The identifications of a target: direct find requests with mode 0.
    size_t identifications(const std::string& target)
    {
        size_t n = 0;
        for (const TargetRequest& r : harness.requests(target, FIND_REQ))
            if (r.via == "control" && r.p[0] == 0) ++n;
        return n;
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
    const std::string scenario = R"([
        {"name":"A","address":"fe80::10","links":["tvt0"],"productId":16706,"alive":{"intervalMs":100},
         "outputs":[{"port":50001,"name":"o1","version":1},{"port":50002,"version":0}]}])";
    const Endpoint6 o1 = at("fe80::10", "tvt0", 50001), o2 = at("fe80::10", "tvt0", 50002),
                    o3 = at("fe80::10", "tvt0", 50003);
    // The debug dump of A's keep-alives, and of those after its restart, which carry a payload.
    const std::string dumpOfA = "fe80::10,19642", restarted = hexOf("restart");
    for (;;) {
        freshStart(scenario);
        Find find(acceptAll());
        find.notifyTimes = shortTimes();
        start(find);

        // Added by the pass, or else by its first keep-alive; both missing their answers leave it out.
        if (!(waitAdded(find, o1) && waitAdded(find, o2)) && anotherTry("A was not added")) continue;
        ASSERT_EQ(added.count(o1), 1u);
        ASSERT_EQ(added.count(o2), 1u);
        // Its first keep-alive identified it (a direct find request with mode 0, then the own
        // name); new sequence numbers after that only refresh its outputs.
        ASSERT_TRUE(waitFor([&] { return identifications("A") >= 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const size_t identified = identifications("A");
        const size_t live = liveCount(find);
        collect(find);
        const bool noneRemoved = removed.empty();
        if ((loggedStartingWith("del Target: ") != 0 || loggedStartingWith("rem Target: ") != 0) &&
            anotherTry("an output of A went while its keep-alives went on"))
            continue;
        const SinkInfo& info = added.at(o1);
        EXPECT_EQ(info.productId, 16706u);
        EXPECT_EQ(info.outputIndex, 1);
        EXPECT_EQ(info.version, 1);
        EXPECT_EQ(info.targetName, "A");
        EXPECT_EQ(info.target, at("fe80::10", "tvt0", ControlPort));
        EXPECT_EQ(info.text, "");
        EXPECT_EQ(info.outputName, "");
        EXPECT_EQ(added.at(o2).outputIndex, 2);
        EXPECT_EQ(live, 2u);
        EXPECT_TRUE(noneRemoved);
        EXPECT_EQ(identified, 1u);
        // The discovery pass of notify mode asks with mode 1.
        const auto finds = harness.requests("A", FIND_REQ);
        ASSERT_FALSE(finds.empty());
        EXPECT_EQ(finds.front().via, "multicast");
        EXPECT_EQ(finds.front().p[0], 1);

        // A restart: the target numbers from 0 again, now with another product identifier, and
        // output 2 has moved to another port. The restart's keep-alive has been handled once the
        // thread has begun on the next one.
        added.clear();
        update("A", R"({"productId":16707,"alive":{"intervalMs":100,"seq":0,"payload":"restart"},
                        "outputs":[{"port":50001,"name":"o1","version":1},{"port":50003}]})");
        std::vector<std::string> lines;
        size_t restartAt = none, nextAt = none;
        ASSERT_TRUE(waitFor([&] {
            lines = logSnapshot();
            restartAt = lineAt(lines, 0, dumpOfA, restarted);
            nextAt = restartAt == none ? none : lineAt(lines, restartAt + 1, dumpOfA);
            return nextAt != none;
        }));
        // Identified again, with the new product identifier, before the next keep-alive; without
        // an answer to its find request it would not be.
        const size_t identifiedAt = lineAt(lines, restartAt, "Find Target: 16707");
        if (identifiedAt > nextAt && anotherTry("the restart's identification got no answer")) continue;
        ASSERT_TRUE(waitAdded(find, o3));
        ASSERT_TRUE(waitRemoved(find, o2));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const size_t identifiedAgain = identifications("A");
        collect(find);
        const bool o1Added = added.count(o1) != 0;
        if ((logged("del Target: A 1") || loggedStartingWith("rem Target: ") != 0) &&
            anotherTry("output 1 of A went while its keep-alives went on"))
            continue;
        EXPECT_LT(identifiedAt, nextAt);
        // Its outputs were asked for after the identification: no answer to an output query
        // ("RCV:2") between the restart's keep-alive and the identification's product.
        for (size_t i = restartAt; i < std::min(identifiedAt, nextAt); ++i) EXPECT_FALSE(endsWith(lines[i], "]RCV:2")) << i;
        EXPECT_EQ(identifiedAgain, 2u); // the first keep-alive's and the restart's
        // The identification's find request was followed by the own name.
        const auto requests = harness.requests("A");
        const auto identification = std::find_if(requests.rbegin(), requests.rend(), [](const TargetRequest& r) {
            return r.type == FIND_REQ && r.via == "control" && r.p[0] == 0;
        });
        ASSERT_TRUE(identification != requests.rend() && identification != requests.rbegin());
        EXPECT_EQ(std::prev(identification)->type, NAME_REQ);
        EXPECT_EQ(std::prev(identification)->payload, "Torvanell Test");
        EXPECT_FALSE(o1Added);
        EXPECT_TRUE(logged("del Target: A 2"));

        // Silence: no keep-alives, no answers to the discovery pass either.
        update("A", R"({"alive":{},"answers":{"0":{"mode":"silent"}}})");
        ASSERT_TRUE(waitRemoved(find, o1));
        ASSERT_TRUE(waitRemoved(find, o3));
        EXPECT_TRUE(logged("rem Target: A 1"));
        EXPECT_TRUE(waitFor([] { return logged("exit notify mode alldown"); }));
        EXPECT_EQ(liveCount(find), 0u);
        EXPECT_TRUE(find.isNotifyRunning());

        // Close ends the thread. That a stop ends a wait at once is checked with a long wait step
        // in StopCloseAndDestructionArePrompt; this bound, far above what a stop costs, stands
        // for a close that does not stop the thread's passes and cycles at all.
        const TimeUs closing = TimeUs::now();
        find.close();
        EXPECT_LT(elapsedMs(closing), 3000u);
        EXPECT_FALSE(find.isNotifyRunning());
        // The Find and its notify socket open again after the close.
        ASSERT_TRUE(find.open());
        EXPECT_TRUE(find.openNotifySocket());
        break;
    }
}

TEST_F(FindNotifyTest, RepeatedNumberComesAndGoesRejectedProductAddsNothing)
{
    const std::string scenario = R"([
        {"name":"Repeat","address":"fe80::10","links":["tvt0"],"productId":1111,
         "alive":{"intervalMs":100,"step":0},"outputs":[{"port":50001}]},
        {"name":"Other","address":"fe80::20","links":["tvt1"],"productId":2222,
         "alive":{"intervalMs":100},"outputs":[{"port":50001}]}])";
    FindConfig config = acceptAll();
    config.findId = 1111;
    const Endpoint6 repeat = at("fe80::10", "tvt0", 50001), other = at("fe80::20", "tvt1", 50001);
    for (;;) {
        freshStart(scenario);
        Find find(config);
        find.notifyTimes = shortTimes();
        start(find);

        // The pass has to have heard both targets; its lines come before the first keep-alive is
        // dumped, since the listening follows the pass.
        std::vector<std::string> lines;
        size_t firstDump = none;
        ASSERT_TRUE(waitFor([&] {
            lines = logSnapshot();
            firstDump = lineAt(lines, 0, "fe80::", ",19642");
            return firstDump != none;
        }));
        if ((lineAt(lines, 0, "Terget Producst : 1111") > firstDump || lineAt(lines, 0, "Find Skip : 2222 1111") > firstDump) &&
            anotherTry("the pass did not hear both targets"))
            continue;

        ASSERT_TRUE(waitAdded(find, repeat));
        // One number forever is no sign of life: gone once the silence limit has passed since its
        // first keep-alive, and back with a later keep-alive (if the poll that saw it go took its
        // return as well, the return after the next silence shows it).
        ASSERT_TRUE(waitRemoved(find, repeat));
        added.clear();
        ASSERT_TRUE(waitAdded(find, repeat));
        EXPECT_TRUE(logged("rem Target: Repeat 1"));

        // The other product keeps its keep-alive entry (nothing is all down) but adds no output.
        // It was sent the own name by the pass and by its identification.
        ASSERT_TRUE(waitFor([&] { return countType(harness.requests("Other"), NAME_REQ) >= 2; }));
        collect(find);
        const bool otherAdded = added.count(other) != 0;
        size_t otherLive = 0;
        {
            std::lock_guard<std::mutex> lock(find.mutex);
            otherLive = find.liveTargets.count(other);
        }
        const size_t otherInfos = countType(harness.requests("Other"), INFO_REQ);
        const bool allDown = logged("exit notify mode alldown");
        find.close();
        // Keep-alives that a busy test bed held back for more than the silence limit let Other
        // go silent as well: everything is down then, and Other is identified again after it.
        if (allDown && identifications("Other") > 1 && anotherTry("the keep-alives of Other were held up")) continue;
        EXPECT_FALSE(otherAdded);
        EXPECT_EQ(otherLive, 0u);
        EXPECT_TRUE(logged("Find Skip : 2222 1111"));
        EXPECT_EQ(otherInfos, 0u);
        EXPECT_FALSE(allDown);
        break;
    }
}

TEST_F(FindNotifyTest, RespondersWithoutKeepAlivesStartANewPass)
{
    const std::string scenario = R"([
        {"name":"Quiet","address":"fe80::10","links":["tvt0"],"outputs":[{"port":50001}]},
        {"name":"Alive","address":"fe80::20","links":["tvt0"],"alive":{"intervalMs":100},"outputs":[{"port":50001}]}])";
    const Endpoint6 quiet = at("fe80::10", "tvt0", 50001);
    const std::string dumpOfAlive = "fe80::20,19642";
    for (;;) {
        freshStart(scenario);
        Find find(acceptAll());
        find.notifyTimes = shortTimes();
        start(find);

        // The first pass is over when Alive's first keep-alive is dumped. Only a pass adds the
        // quiet target's output, so that pass has to have heard it.
        ASSERT_TRUE(waitFor([&] { return loggedStartingWith(dumpOfAlive) != 0; }));
        if (!logged("add Target: Quiet 1") && anotherTry("the first pass did not hear the quiet target")) continue;
        ASSERT_TRUE(waitAdded(find, quiet));
        ASSERT_TRUE(waitFor([] { return logged("exit notify mode nomuch"); }));
        // A new pass follows at once; it is over when the next keep-alive is dumped. The thread
        // stops there, so that no further pass comes before the checks.
        ASSERT_TRUE(waitFor([&] {
            const std::vector<std::string> lines = logSnapshot();
            const size_t nomuch = lineAt(lines, 0, "exit notify mode nomuch");
            return nomuch != none && lineAt(lines, nomuch + 1, dumpOfAlive) != none;
        }));
        find.close();
        collect(find);
        // The new pass heard the quiet target if it sent it the own name (each pass does). An
        // output dropped by a refresh that got no answer, or Alive taken for silent, come from a
        // busy test bed as well.
        const bool heardAgain = countType(harness.requests("Quiet", NAME_REQ), NAME_REQ) == 2;
        if ((!heardAgain || loggedStartingWith("del Target: ") != 0 || loggedStartingWith("rem Target: Alive") != 0) &&
            anotherTry("the new pass or a refresh missed an answer"))
            continue;
        // The quiet target answered the new pass and kept its output.
        EXPECT_TRUE(heardAgain);
        EXPECT_GE(countType(harness.requests("Quiet", FIND_REQ), FIND_REQ), 6u);
        EXPECT_TRUE(removed.empty());
        EXPECT_FALSE(logged("exit notify mode alldown"));
        break;
    }
}

TEST_F(FindNotifyTest, MalformedKeepAlivesChangeNothing)
{
    // Each keep-alive comes after damaged copies of itself, and with a payload and odd flags.
    const std::string scenario = R"([
        {"name":"Noisy","address":"fe80::10","links":["tvt0"],
         "alive":{"intervalMs":100,"flags":65535,"payload":"some payload that is not examined",
                  "before":["truncated","badmagic","badlength","negative","oversized"]},
         "outputs":[{"port":50001},{"port":50002}]}])";
    for (;;) {
        freshStart(scenario);
        Find find(acceptAll());
        find.notifyTimes = shortTimes();
        start(find);
        ASSERT_TRUE(waitAdded(find, at("fe80::10", "tvt0", 50002)));
        // The damaged copies arrive (checked below).
        EXPECT_TRUE(waitFor([] {
            return logged("Receive Data Err:12") && loggedStartingWith("fe80::10,1964264 00 ") >= 1 &&
                   loggedStartingWith("fe80::10,1964265 00 ") >= 1 && loggedStartingWith("Receive Data Err:") >= 2;
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // past settling: the watch runs
        const bool running = find.isNotifyRunning();
        find.close();
        collect(find);
        // An output dropped by a refresh that got no answer, or the target taken for silent while
        // a busy test bed held its keep-alives back.
        if ((loggedStartingWith("del Target: ") != 0 || loggedStartingWith("rem Target: ") != 0) &&
            anotherTry("an output of Noisy went while its keep-alives went on"))
            continue;
        EXPECT_EQ(added.size(), 2u);
        EXPECT_TRUE(removed.empty());
        EXPECT_EQ(liveCount(find), 2u);
        EXPECT_TRUE(logged("Receive Data Err:12"));
        // The debug dump: the sender, directly followed by the bytes (the 1600-byte copy is too
        // long to be received at all).
        EXPECT_GE(loggedStartingWith("fe80::10,1964264 00 "), 1u);
        EXPECT_GE(loggedStartingWith("fe80::10,1964265 00 "), 1u); // the damaged magic
        EXPECT_GE(loggedStartingWith("Receive Data Err:"), 2u);
        EXPECT_TRUE(running);
        break;
    }
}

TEST_F(FindNotifyTest, StopCloseAndDestructionArePrompt)
{
    {
        // The shipped times: the thread waits in steps of 1 s.
        Find shipped(acceptAll());
        EXPECT_EQ(shipped.notifyTimes.waitStepUs, 1000000u);
        EXPECT_EQ(shipped.notifyTimes.settleUs, 120000000u);
        EXPECT_EQ(shipped.notifyTimes.silenceUs, 120000000u);
    }
    // A target without keep-alives, and a marker that answers no find request and sends a single
    // keep-alive once the thread runs: its dump shows that the pass is over, and after it nothing
    // ends the thread's wait but a stop.
    const std::string scenario = R"([
        {"name":"A","address":"fe80::10","links":["tvt0"],"outputs":[{"port":50001}]},
        {"name":"Marker","address":"fe80::20","links":["tvt0"],"answers":{"0":{"mode":"silent"}}}])";
    const std::string oneKeepAlive = R"({"alive":{"intervalMs":3600000}})";
    const std::string dumpOfMarker = "fe80::20,19642";
    const Endpoint6 output = at("fe80::10", "tvt0", 50001);
    for (;;) {
        freshStart(scenario);
        auto find = std::make_unique<Find>(acceptAll());
        // Wait steps of 10 s: a stop that did not wake the thread would hold the join for the rest
        // of a step, far beyond the bounds below, which a stop that wakes it keeps however busy
        // the machine.
        find->notifyTimes.waitStepUs = 10000000;
        start(*find);
        update("Marker", oneKeepAlive);
        ASSERT_TRUE(waitFor([&] { return loggedStartingWith(dumpOfMarker) != 0; }));
        // Only the pass adds the target's output.
        if (!logged("add Target: A 1") && anotherTry("the pass did not hear the target")) continue;
        ASSERT_TRUE(waitAdded(*find, output));
        // The marker's identification (two exchanges of at most 100 ms) is over: the thread waits.
        // Should a busy machine still hold it in an exchange, the stop ends that instead.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        TimeUs t = TimeUs::now();
        find->stopNotify();
        find->joinNotify();
        EXPECT_LT(elapsedMs(t), 3000u);
        EXPECT_FALSE(find->isNotifyRunning());
        // The live map survives the thread; opening the notify socket again empties it.
        EXPECT_EQ(liveCount(*find), 1u);
        ASSERT_TRUE(find->openNotifySocket());
        EXPECT_EQ(liveCount(*find), 0u);

        // It starts again after it ended; the destructor stops and joins it (in its wait, or in
        // the pass if a busy machine holds it there).
        find->startNotify();
        EXPECT_TRUE(find->isNotifyRunning());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        t = TimeUs::now();
        find.reset();
        EXPECT_LT(elapsedMs(t), 3000u);
        break;
    }

    // Close in the middle of a discovery pass whose output listing would take 400 x 30 ms. The
    // marker's keep-alive is dumped only after the pass, so it shows a pass that did not hear the
    // slow target.
    const std::string slow = R"([
        {"name":"Slow","address":"fe80::10","links":["tvt0"],"count":400,
         "answers":{"2":{"delayMs":30}},"outputs":[{"port":50001}]},
        {"name":"Marker","address":"fe80::20","links":["tvt0"],"answers":{"0":{"mode":"silent"}}}])";
    auto asked = [&] { return countType(harness.requests("Slow", INFO_REQ), INFO_REQ); };
    for (;;) {
        freshStart(slow);
        Find find(acceptAll());
        start(find);
        update("Marker", oneKeepAlive);
        ASSERT_TRUE(waitFor([&] { return asked() >= 3 || loggedStartingWith(dumpOfMarker) != 0; }));
        if (asked() < 3 && anotherTry("the pass did not hear the slow target")) continue;
        const TimeUs t = TimeUs::now();
        find.close();
        const uint32_t closeMs = elapsedMs(t);
        EXPECT_FALSE(find.isNotifyRunning());
        // What the thread sent before the close has reached the target once a later request to
        // the same port has: the daemon logs a port's requests in the order they arrive.
        Find probe(acceptAll());
        ASSERT_TRUE(probe.open(harness.scopeOf("tvt0")));
        probe.ping(at("fe80::10", "tvt0", ControlPort));
        ASSERT_TRUE(waitFor([&] { return identifications("Slow") == 1; }));
        const size_t before = asked();
        // The exchange in progress ends (within its 100 ms) and no further one begins: the close
        // takes less than 500 ms, and fewer than 50 of the 400 outputs were asked for. A busy
        // machine can hold the close, or the test before it, past that: such a try is made
        // again. A close that waited for the listing (12 s) or let it go on fails every try.
        if ((closeMs >= 500 || before >= 50) &&
            anotherTry("the close took " + std::to_string(closeMs) + " ms, after " + std::to_string(before) + " requests"))
            continue;
        EXPECT_LT(closeMs, 500u);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(asked(), before);
        EXPECT_LT(before, 50u);
        break;
    }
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
    EXPECT_TRUE(waitFor([&] { return !find.isNotifyRunning(); }));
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
    const struct {
        const char* address;
        const char* name;
        bool answers;
    } rows[] = {{"fe80::10", "Good", true}, {"fe80::20", "WrongPort", false}, {"fe80::30", "Refuses", false},
                {"fe80::40", "Silent", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        bool answered = !row.answers;
        // A good answer has to have come in time.
        EXPECT_TRUE(retried([&] {
            answered = find.open(harness.scopeOf("tvt0")) && find.ping(at(row.address, "tvt0", ControlPort));
            return answered == row.answers;
        }));
        EXPECT_EQ(answered, row.answers);
        // One find request with mode 0, straight to the control port; no own name.
        const auto requests = harness.requests(row.name);
        EXPECT_EQ(countType(requests, FIND_REQ), 1u);
        EXPECT_EQ(countType(requests, NAME_REQ), 0u);
        for (const TargetRequest& r : requests) EXPECT_EQ(r.p[0], 0);
    }
}

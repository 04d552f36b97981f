// Discovery against the test target daemon (tests/target), under wine inside the test bed:
// the targets sit on the far ends tvt0 and tvt1 of the two veth links.
//
// Every exchange waits a fixed window for its answer (30 ms per find sweep, 100 ms per query).
// The tests keep those windows; a discovery whose outcome a test checks is made again from a
// fresh request socket while a busy test bed made it come out otherwise (TargetTest::retried).
#include "tests/velmora/find/FindTestSupport.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace VELMORA;
using namespace FINDTEST;

namespace {

using FindTest = TargetTest;

} // namespace

TEST_F(FindTest, TwoTargetsOnOneLinkComeOutInEndpointOrder)
{
    // B is configured first, but A has the lower address.
    ASSERT_TRUE(harness.configure(R"([
        {"name":"B","address":"fe80::20","links":["tvt0"],"productId":7,"text":"[myaddr",
         "outputs":[{"port":50000,"name":"B1","version":1}]},
        {"name":"A","address":"fe80::10","links":["tvt0"],"text":"A at [myaddress], not [myaddress]",
         "outputs":[{"port":50002,"name":"A1","version":1},{"port":50001,"name":"A2","version":0}]}])"));

    Find find(acceptAll());
    SinkMap map;
    const std::vector<std::string> expected{"fe80::10,50001%tvt0", "fe80::10,50002%tvt0", "fe80::20,50000%tvt0"};
    EXPECT_TRUE(retried([&] {
        map.clear();
        map[Endpoint6::loopback(1)] = SinkInfo(); // cleared first
        return find.open(harness.scopeOf("tvt0")) && find.findSinks(map) && keys(map) == expected;
    }));
    ASSERT_EQ(find.interfaces.size(), 1u);
    ASSERT_EQ(keys(map), expected);
    const SinkInfo& a2 = map.at(at("fe80::10", "tvt0", 50001));
    EXPECT_EQ(a2.outputIndex, 2);
    EXPECT_EQ(a2.outputName, "A2");
    EXPECT_EQ(a2.version, 0);
    EXPECT_EQ(a2.targetName, "A");
    EXPECT_EQ(a2.text, "A at [fe80::10], not [myaddress]");
    EXPECT_EQ(a2.target, at("fe80::10", "tvt0", ControlPort));
    EXPECT_EQ(a2.productId, 0u);
    EXPECT_EQ(a2.reserved, 0);
    const SinkInfo& a1 = map.at(at("fe80::10", "tvt0", 50002));
    EXPECT_EQ(a1.outputIndex, 1);
    EXPECT_EQ(a1.outputName, "A1");
    EXPECT_EQ(a1.version, 1);
    const SinkInfo& b1 = map.at(at("fe80::20", "tvt0", 50000));
    EXPECT_EQ(b1.targetName, "B");
    EXPECT_EQ(b1.text, "[myaddr"); // shorter than the placeholder: unchanged
    EXPECT_EQ(b1.productId, 0u);   // findSinks leaves it 0 even for a target that has one

    // Three sweeps on the one open interface; two NAME_REQ to each accepted target (discovery,
    // then the query), with the own name and flags 1; no pre-requests.
    const auto a = harness.requests("A");
    const auto b = harness.requests("B");
    EXPECT_EQ(countType(a, FIND_REQ), 3u);
    EXPECT_EQ(countType(a, NAME_REQ), 2u);
    EXPECT_EQ(countType(a, NOPBREAK_REQ), 0u);
    for (const TargetRequest& r : a) {
        EXPECT_EQ(r.link, "tvt0");
        if (r.type == FIND_REQ) {
            EXPECT_EQ(r.via, "multicast");
            EXPECT_EQ(r.p[0], 0);
        }
        if (r.type == NAME_REQ) {
            EXPECT_EQ(r.flags, 1);
            EXPECT_EQ(r.payload, "Torvanell Test");
        }
        if (r.type == INFO_REQ) {
            EXPECT_EQ(r.p[3], 1);
        }
    }
    // A is queried before B.
    int64_t lastInfoA = 0, firstInfoB = INT64_MAX;
    for (const TargetRequest& r : a)
        if (r.type == INFO_REQ) lastInfoA = std::max(lastInfoA, r.seq);
    for (const TargetRequest& r : b)
        if (r.type == INFO_REQ) firstInfoB = std::min(firstInfoB, r.seq);
    EXPECT_LT(lastInfoA, firstInfoB);

    EXPECT_TRUE(logged("Find Target: 0"));
    EXPECT_TRUE(logged("Find Target: 7"));
    EXPECT_TRUE(logged("Velmora Find Sink Out: A 2 0 [" + std::to_string(harness.scopeOf("tvt0")) + "]"));
    EXPECT_TRUE(logged("Velmora Find Library ReleaseNo : 100"));
    EXPECT_EQ(loggedStartingWith("Find Multi Send : "), 3u);
    // The debug lines of the sweep and of the exchanges: the request socket's scope is 0.
    const std::string s0 = std::to_string(harness.scopeOf("tvt0"));
    EXPECT_TRUE(logged("Find Multi Ack Rcv : 24")); // FIND_ANS with the one-byte name "A"
    EXPECT_TRUE(logged("FindMultiAck[0," + s0 + "]Valid : fe80::10,19642"));
    EXPECT_TRUE(logged("sendAck[0," + s0 + "," + s0 + "]RCV:22"));
    EXPECT_TRUE(logged("sendAck[0," + s0 + "," + s0 + "]RCV:16"));
}

TEST_F(FindTest, TargetHeardOnTwoLinksContributesItsOutputsOncePerScope)
{
    ASSERT_TRUE(harness.configure(R"([
        {"name":"Twin","address":"fe80::10","outputs":[{"port":50001,"name":"L"},{"port":50002,"name":"R"}]}])"));

    Find find(acceptAll());
    SinkMap map;
    EXPECT_TRUE(retried([&] { return find.open() && find.findSinks(map) && map.size() == 4; }));
    ASSERT_EQ(find.interfaces.size(), 2u);
    EXPECT_TRUE(endpointLess(find.interfaces[0], find.interfaces[1]));
    ASSERT_EQ(map.size(), 4u);
    for (const char* link : {"tvt0", "tvt1"}) {
        for (uint16_t port : {50001, 50002}) {
            const Endpoint6 key = at("fe80::10", link, port);
            ASSERT_EQ(map.count(key), 1u) << link << " " << port;
            EXPECT_EQ(map.at(key).target, at("fe80::10", link, ControlPort));
            EXPECT_EQ(map.at(key).outputIndex, port == 50001 ? 1 : 2);
        }
    }
    // Lowest scope first between equal address and port.
    const uint16_t low = std::min(harness.scopeOf("tvt0"), harness.scopeOf("tvt1"));
    EXPECT_EQ(map.begin()->first.scope(), low);

    const auto requests = harness.requests("Twin", FIND_REQ);
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const TargetRequest& r) { return r.link == "tvt0"; }), 3);
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const TargetRequest& r) { return r.link == "tvt1"; }), 3);

    // Siblings: another port at the same address and scope.
    const Endpoint6 left0 = at("fe80::10", "tvt0", 50001);
    EXPECT_TRUE(hasSiblingOutput(map, left0));
    SinkMap alone;
    alone[left0] = map.at(left0);
    EXPECT_FALSE(hasSiblingOutput(alone, left0));
    alone[at("fe80::10", "tvt1", 50002)] = SinkInfo();
    EXPECT_FALSE(hasSiblingOutput(alone, left0)); // other port, but on another scope
    alone[at("fe80::11", "tvt0", 50002)] = SinkInfo();
    EXPECT_FALSE(hasSiblingOutput(alone, left0)); // other address
}

TEST_F(FindTest, ProductFilter)
{
    ASSERT_TRUE(harness.configure(R"([
        {"name":"Own","address":"fe80::10","links":["tvt0"],"productId":1111,"outputs":[{"port":50001}]},
        {"name":"Other","address":"fe80::20","links":["tvt0"],"productId":2222,"outputs":[{"port":50001}]},
        {"name":"Zero","address":"fe80::30","links":["tvt0"],"productId":0,"outputs":[{"port":50001}]},
        {"name":"Ones","address":"fe80::40","links":["tvt0"],"productId":18446744073709551615,"outputs":[{"port":50001}]}])"));

    FindConfig config = acceptAll();
    config.findId = 1111;
    {
        Find find(config);
        SinkMap map;
        const std::vector<std::string> expected{"fe80::10,50001%tvt0", "fe80::30,50001%tvt0"};
        // The skipped targets have to have been heard as well.
        EXPECT_TRUE(retried([&] {
            return find.open(harness.scopeOf("tvt0")) && find.findSinks(map) && keys(map) == expected &&
                   logged("Find Skip : 2222 1111") && logged("Find Skip : 18446744073709551615 1111");
        }));
        EXPECT_EQ(keys(map), expected);
    }
    EXPECT_TRUE(logged("Terget Producst : 1111"));
    EXPECT_TRUE(logged("Find Skip : 2222 1111"));
    EXPECT_TRUE(logged("Find Skip : 18446744073709551615 1111"));
    EXPECT_TRUE(logged("Find Target: 0"));
    // A skipped target receives its one NAME_REQ and nothing else after the sweeps.
    const auto other = harness.requests("Other");
    EXPECT_EQ(countType(other, NAME_REQ), 1u);
    EXPECT_EQ(other.size(), countType(other, FIND_REQ) + 1);

    // findId 0 accepts every target, except that all ones is the rejection value itself.
    config.findId = 0;
    Find find(config);
    SinkMap map;
    const std::vector<std::string> expected{"fe80::10,50001%tvt0", "fe80::20,50001%tvt0", "fe80::30,50001%tvt0"};
    EXPECT_TRUE(retried([&] {
        return find.open(harness.scopeOf("tvt0")) && find.findSinks(map) && keys(map) == expected &&
               countType(harness.requests("Ones"), NAME_REQ) == 1;
    }));
    EXPECT_EQ(keys(map), expected);
    EXPECT_TRUE(logged("Find Target: 2222"));
    EXPECT_EQ(countType(harness.requests("Ones"), NAME_REQ), 1u);
}

TEST_F(FindTest, ProtocolVersionFilter)
{
    ASSERT_TRUE(harness.configure(R"([
        {"name":"V","address":"fe80::10","links":["tvt0"],
         "outputs":[{"port":50001,"version":1},{"port":50002,"version":2},{"port":50003,"version":0}]}])"));

    FindConfig config = acceptAll();
    {
        Find find(config);
        SinkMap map;
        const std::vector<std::string> expected{"fe80::10,50001%tvt0", "fe80::10,50003%tvt0"};
        // Output 2 has to have answered: left out for its version, not for want of an answer.
        EXPECT_TRUE(retried([&] {
            return find.open(harness.scopeOf("tvt0")) && find.findSinks(map) && keys(map) == expected &&
                   logged("Velmora Find protocol version not much : 1<2");
        }));
        EXPECT_EQ(keys(map), expected);
        EXPECT_TRUE(logged("Velmora Find protocol version not much : 1<2"));
    }
    config.protocolVersion = 0;
    Find find(config);
    SinkMap map;
    EXPECT_TRUE(retried([&] { return find.open(harness.scopeOf("tvt0")) && find.findSinks(map) && map.size() == 3; }));
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map.at(at("fe80::10", "tvt0", 50002)).version, 2);
}

TEST_F(FindTest, QuerySinkReachesTargetOnlyOnTheSecondInterface)
{
    Find find(acceptAll());
    ASSERT_TRUE(find.open());
    ASSERT_EQ(find.interfaces.size(), 2u);
    const std::string second = harness.linkOf(find.interfaces[1].scope());
    ASSERT_FALSE(second.empty());
    ASSERT_TRUE(harness.configure(R"([{"name":"Far","address":"fe80::30","links":[")" + second + R"("],
        "text":"[myaddress][myaddress]","outputs":[{"port":50010,"name":"Q1","version":1}]}])"));

    Endpoint6 target;
    ASSERT_TRUE(TAVRO::parseIPv6(target.address(), "fe80::30"));
    Endpoint6 output;
    SinkInfo info;
    uint32_t ms = 0;
    std::vector<TargetRequest> requests;
    EXPECT_TRUE(retried([&] {
        info = SinkInfo();
        if (!find.open()) return false;
        const TimeUs start = TimeUs::now();
        const bool ok = find.querySink(target, 1, output, info);
        ms = elapsedMs(start);
        requests = harness.requests("Far");
        return ok && output == at("fe80::30", second, 50010) && info.outputName == "Q1" && info.targetName == "Far" &&
               info.text == "[fe80::30][myaddress]" && ms < 1000;
    }));

    EXPECT_EQ(output, at("fe80::30", second, 50010));
    EXPECT_EQ(info.target, at("fe80::30", second, ControlPort));
    EXPECT_EQ(info.outputIndex, 1);
    EXPECT_EQ(info.outputName, "Q1");
    EXPECT_EQ(info.version, 1);
    EXPECT_EQ(info.targetName, "Far");
    EXPECT_EQ(info.text, "[fe80::30][myaddress]");
    // The first interface's exchange waits out its 100 ms. The upper bound stands for a wait that
    // does not end with its window (or one of ten times the window): a try that a busy machine
    // held up past it is made again.
    EXPECT_GE(ms, 95u);
    EXPECT_LT(ms, 1000u);
    // No NAME_REQ, no product filter; the find request went directly to the control port.
    EXPECT_EQ(countType(requests, NAME_REQ), 0u);
    ASSERT_EQ(countType(requests, FIND_REQ), 1u);
    for (const TargetRequest& r : requests) EXPECT_EQ(r.via, "control");

    // An output the target does not have, and a target that is nowhere: true, zero output, info
    // untouched.
    SinkInfo untouched;
    untouched.outputName = "keep";
    ASSERT_TRUE(find.querySink(target, 2, output, untouched));
    EXPECT_TRUE(output.isEmpty());
    EXPECT_EQ(untouched.outputName, "keep");
    ASSERT_TRUE(TAVRO::parseIPv6(target.address(), "fe80::99"));
    ASSERT_TRUE(find.querySink(target, 1, output, untouched));
    EXPECT_TRUE(output.isEmpty());
}

TEST_F(FindTest, QuerySinkKeepsNameAndTextWithoutAGoodAnswer)
{
    ASSERT_TRUE(harness.configure(R"([
        {"name":"Refuses","address":"fe80::10","links":["tvt0"],"text":"new text",
         "answers":{"0":{"mode":"refuse"},"16":{"mode":"silent"}},"outputs":[{"port":50001,"name":"K"}]},
        {"name":"Astray","address":"fe80::20","links":["tvt0"],"text":"new text",
         "answers":{"0":{"mode":"wrongport"},"16":{"mode":"refuse"}},"outputs":[{"port":50002}]}])"));
    Find find(acceptAll());
    const struct {
        const char* address;
        const char* name;
        uint16_t askedOnce; // the request whose answer is refused or misdirected
    } rows[] = {{"fe80::10", "Refuses", FIND_REQ}, {"fe80::20", "Astray", TEXT_REQ}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        Endpoint6 target = at(row.address, "tvt0", 0);
        Endpoint6 output;
        SinkInfo info;
        bool ok = false;
        // The output's own answer has to have come in time.
        EXPECT_TRUE(retried([&] {
            info.targetName = "kept name";
            info.text = "kept text";
            ok = find.open(harness.scopeOf("tvt0")) && find.querySink(target, 1, output, info);
            return ok && !output.isEmpty();
        }));
        ASSERT_TRUE(ok);
        EXPECT_FALSE(output.isEmpty());
        EXPECT_EQ(info.target, at(row.address, "tvt0", ControlPort));
        // A refused, silent or misdirected find or text answer leaves the caller's values.
        EXPECT_EQ(info.targetName, "kept name");
        EXPECT_EQ(info.text, "kept text");
        EXPECT_EQ(countType(harness.requests(row.name), row.askedOnce), 1u);
    }
}

TEST_F(FindTest, RefusalsAndTimeOuts)
{
    ASSERT_TRUE(harness.configure(R"([
        {"name":"Refuser","address":"fe80::10","links":["tvt0"],"text":"t",
         "answers":{"22":{"mode":"refuse"},"16":{"mode":"refuse"},"2:1":{"mode":"refuse"}},
         "outputs":[{"port":50001},{"port":50002,"name":"kept"}]},
        {"name":"Mute","address":"fe80::20","links":["tvt0"],"text":"t",
         "answers":{"22":{"mode":"silent"},"16":{"mode":"silent"},"2:2":{"mode":"silent"}},
         "outputs":[{"port":50001},{"port":50002}]},
        {"name":"NoCount","address":"fe80::30","links":["tvt0"],"answers":{"2:0":{"mode":"silent"}},
         "outputs":[{"port":50001}]},
        {"name":"Echo","address":"fe80::40","links":["tvt0"],"answers":{"2:0":{"mode":"echo"}},
         "outputs":[{"port":50001}]},
        {"name":"CountP2","address":"fe80::50","links":["tvt0"],"countP2":1,"outputs":[{"port":50001}]},
        {"name":"NoPort","address":"fe80::60","links":["tvt0"],"outputs":[{"port":0},{"port":50002}]},
        {"name":"SamePort","address":"fe80::70","links":["tvt0"],
         "outputs":[{"port":50001,"name":"first"},{"port":50001,"name":"second"}]},
        {"name":"CountRefused","address":"fe80::80","links":["tvt0"],"answers":{"2:0":{"mode":"refuse"}},
         "outputs":[{"port":50001}]},
        {"name":"OutputEcho","address":"fe80::90","links":["tvt0"],"answers":{"2:1":{"mode":"echo"}},
         "outputs":[{"port":50001},{"port":50002}]}])"));

    Find find(acceptAll());
    SinkMap map;
    const std::vector<std::string> expected{"fe80::10,50002%tvt0", "fe80::20,50001%tvt0", "fe80::60,50002%tvt0",
                                            "fe80::70,50001%tvt0", "fe80::90,50002%tvt0"};
    EXPECT_TRUE(retried([&] {
        return find.open(harness.scopeOf("tvt0")) && find.findSinks(map) && keys(map) == expected &&
               map.at(at("fe80::70", "tvt0", 50001)).outputIndex == 2;
    }));
    ASSERT_EQ(keys(map), expected);
    // Two outputs on one port share an entry; the later one wins.
    EXPECT_EQ(map.at(at("fe80::70", "tvt0", 50001)).outputName, "second");
    EXPECT_EQ(map.at(at("fe80::70", "tvt0", 50001)).outputIndex, 2);
    // A refused or missing text leaves it empty.
    EXPECT_EQ(map.at(at("fe80::10", "tvt0", 50002)).text, "");
    EXPECT_EQ(map.at(at("fe80::20", "tvt0", 50001)).text, "");
    // Without a usable count no output is asked for.
    for (const char* name : {"NoCount", "Echo", "CountP2", "CountRefused"}) {
        const auto info = harness.requests(name, INFO_REQ);
        ASSERT_EQ(info.size(), 1u) << name;
        EXPECT_EQ(info[0].p[0], 0) << name;
    }
}

TEST_F(FindTest, PreRequestPath)
{
    ASSERT_TRUE(harness.configure(R"([
        {"name":"Declines","address":"fe80::10","links":["tvt0"],"outputs":[{"port":50001},{"port":50002}]},
        {"name":"Ignores","address":"fe80::20","links":["tvt0"],"answers":{"42":{"mode":"silent"}},
         "outputs":[{"port":50001}]}])"));

    FindConfig config = acceptAll();
    config.preRequest = true;
    {
        Find find(config);
        SinkMap map;
        const std::vector<std::string> expected{"fe80::10,50001%tvt0", "fe80::10,50002%tvt0", "fe80::20,50001%tvt0"};
        EXPECT_TRUE(retried([&] { return find.open(harness.scopeOf("tvt0")) && find.findSinks(map) && keys(map) == expected; }));
        EXPECT_EQ(keys(map), expected);
        // Each INFO_REQ directly follows its pre-request.
        const auto requests = harness.requests("Declines");
        size_t infos = 0;
        for (size_t i = 0; i < requests.size(); ++i) {
            if (requests[i].type != INFO_REQ) continue;
            ++infos;
            ASSERT_GT(i, 0u);
            EXPECT_EQ(requests[i - 1].type, NOPBREAK_REQ);
        }
        EXPECT_EQ(infos, 3u);
        EXPECT_EQ(countType(requests, NOPBREAK_REQ), 3u);

        // The same through getOutputs.
        OutputMap outputs;
        EXPECT_TRUE(retried([&] {
            outputs.clear();
            return find.open(harness.scopeOf("tvt0")) && find.getOutputs(at("fe80::10", "tvt0", ControlPort), outputs) &&
                   outputs.size() == 2;
        }));
        ASSERT_EQ(outputs.size(), 2u);
        EXPECT_EQ(outputs.at(at("fe80::10", "tvt0", 50002)).outputIndex, 2);
    }

    // A good CAPS_ANS to the pre-request fails the whole pass, and querySink.
    ASSERT_TRUE(harness.configure(R"([
        {"name":"Accepts","address":"fe80::10","links":["tvt0"],"answers":{"42":{"mode":"good"}},
         "outputs":[{"port":50001}]}])"));
    // Both need the target's answers in time: a pass that did not hear it, or a pre-request
    // answer that came too late, would let them succeed.
    Find find(config);
    SinkMap map;
    Endpoint6 target = at("fe80::10", "tvt0", 0);
    Endpoint6 output;
    SinkInfo info;
    bool found = true, queried = true;
    EXPECT_TRUE(retried([&] {
        if (!find.open(harness.scopeOf("tvt0"))) return false;
        found = find.findSinks(map);
        queried = find.querySink(target, 1, output, info);
        return !found && !queried;
    }));
    EXPECT_FALSE(found);
    EXPECT_FALSE(queried);
}

TEST_F(FindTest, BadAnswersAreDroppedAndNeverTakenForGoodOnes)
{
    // Damaged find answers never make a responder; damaged, wrong-port and wrong-address info
    // answers never make an output, and do not end the exchange before the good answer.
    ASSERT_TRUE(harness.configure(R"([
        {"name":"BadFind","address":"fe80::10","links":["tvt0"],
         "answers":{"0":{"mode":"silent","before":["truncated","badmagic","badlength","oversized"]}},
         "outputs":[{"port":50001}]},
        {"name":"BadInfo","address":"fe80::20","links":["tvt0"],
         "answers":{"2:1":{"mode":"silent","before":["truncated","badmagic","badlength","oversized"]},
                    "2:2":{"mode":"wrongport"},
                    "2:3":{"mode":"wrongaddr"},
                    "2:4":{"before":["truncated","badmagic","badlength","oversized"]},
                    "16":{"mode":"silent","before":["oversized"]}},
         "text":"long",
         "outputs":[{"port":50001},{"port":50002},{"port":50003},{"port":50004,"name":"good"}]},
        {"name":"Negative","address":"fe80::30","links":["tvt0"],
         "answers":{"0":{"mode":"silent","before":["negative"]},"16":{"mode":"silent","before":["negative"]}},
         "outputs":[{"port":50001,"name":"n"}]},
        {"name":"RefusedFind","address":"fe80::40","links":["tvt0"],"answers":{"0":{"mode":"refuse"}},
         "outputs":[{"port":50001}]}])"));

    Find find(acceptAll());
    SinkMap map;
    const std::vector<std::string> expected{"fe80::20,50004%tvt0", "fe80::30,50001%tvt0"};
    EXPECT_TRUE(retried([&] { return find.open(harness.scopeOf("tvt0")) && find.findSinks(map) && keys(map) == expected; }));
    ASSERT_EQ(keys(map), expected);
    EXPECT_EQ(map.at(at("fe80::20", "tvt0", 50004)).outputName, "good");
    EXPECT_EQ(map.at(at("fe80::20", "tvt0", 50004)).text, ""); // the oversized text is lost
    EXPECT_EQ(countType(harness.requests("BadFind"), NAME_REQ), 0u);
    EXPECT_EQ(countType(harness.requests("RefusedFind"), NAME_REQ), 0u); // flag bit 0 clear
    // A length field that leaves less than no payload gives empty texts, nothing read beyond.
    const SinkInfo& negative = map.at(at("fe80::30", "tvt0", 50001));
    EXPECT_EQ(negative.targetName, "");
    EXPECT_EQ(negative.text, "");
    EXPECT_EQ(negative.outputName, "n");
}

TEST_F(FindTest, SendAckResults)
{
    ASSERT_TRUE(harness.configure(R"([
        {"name":"Good","address":"fe80::10","links":["tvt0"],"text":"hello"},
        {"name":"Silent","address":"fe80::20","links":["tvt0"],"answers":{"16":{"mode":"silent"}}},
        {"name":"Refuse","address":"fe80::30","links":["tvt0"],"answers":{"16":{"mode":"refuse"}},"text":"no"},
        {"name":"Echo","address":"fe80::40","links":["tvt0"],"answers":{"16":{"mode":"echo"}}},
        {"name":"WrongPort","address":"fe80::50","links":["tvt0"],"answers":{"16":{"mode":"wrongport"}}},
        {"name":"WrongAddr","address":"fe80::60","links":["tvt0"],"answers":{"16":{"mode":"wrongaddr"}}}])"));

    FindConfig config = acceptAll();
    config.ownName = "";
    Find find(config);
    const PacketBase text(TEXT_REQ);
    std::vector<uint8_t> answer;
    const struct {
        const char* address;
        int result;
        bool handedOut;
    } rows[] = {
        {"fe80::10", AckGood, true},     {"fe80::20", AckTimeout, false}, {"fe80::30", AckRefused, true},
        {"fe80::40", AckOwnType, false}, {"fe80::50", AckTimeout, false}, {"fe80::60", AckTimeout, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        int result = -1;
        uint32_t ms = 0;
        // An answer ends the exchange before its 100 ms are over; a busy test bed can hold the
        // answer past them, so the exchange is made again until it comes in time. A fault that
        // waits out the window after the answer fails every try.
        EXPECT_TRUE(retried([&] {
            if (!find.open(harness.scopeOf("tvt0"))) return false;
            const TimeUs start = TimeUs::now();
            result = find.sendAck(at(row.address, "tvt0", ControlPort), text, TEXT_ANS, answer);
            ms = elapsedMs(start);
            return result == row.result && !answer.empty() == row.handedOut && (row.result == AckTimeout ? ms < 600 : ms < 95);
        }));
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(!answer.empty(), row.handedOut);
        if (row.result == AckTimeout) {
            // The whole window; the upper bound stands for a wait that does not end with it, or
            // one of a wrong length (a try that a busy machine held up past it is made again).
            EXPECT_GE(ms, 95u);
            EXPECT_LT(ms, 600u);
        } else {
            EXPECT_LT(ms, 95u);
        }
    }
    std::string payload;
    EXPECT_TRUE(retried([&] {
        return find.open(harness.scopeOf("tvt0")) &&
               find.sendAck(at("fe80::10", "tvt0", ControlPort), text, TEXT_ANS, answer) == AckGood;
    }));
    ASSERT_FALSE(answer.empty());
    payloadToString(answer, payload);
    EXPECT_EQ(payload, "hello");

    // An empty own name: a bare 16-byte NAME_REQ with flags 1.
    ASSERT_TRUE(find.sendOwnName(at("fe80::10", "tvt0", ControlPort)));
    const auto names = harness.requests("Good", NAME_REQ);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].flags, 1);
    EXPECT_EQ(names[0].payload, "");

    // A closed request socket: a socket failure.
    find.close();
    EXPECT_EQ(find.sendAck(at("fe80::10", "tvt0", ControlPort), text, TEXT_ANS, answer), AckSocketError);
    EXPECT_FALSE(find.sendOwnName(at("fe80::10", "tvt0", ControlPort)));
    SinkMap map;
    EXPECT_FALSE(find.findSinks(map)); // interfaces are still set, the socket is not
}

TEST_F(FindTest, SilentLinksCostThreeSweeps)
{
    ASSERT_TRUE(harness.configure("[]"));
    Find find(acceptAll());
    SinkMap map;
    bool ok = false;
    uint32_t ms = 0;
    // 3 sweeps x 2 interfaces x 30 ms, where sweeps that waited as long as an exchange (100 ms)
    // would take 600 ms. A busy machine can hold the caller past the bound: the pass is made
    // again until it keeps it, which a pass with longer windows never does.
    EXPECT_TRUE(retried([&] {
        if (!find.open()) return false;
        const TimeUs start = TimeUs::now();
        ok = find.findSinks(map);
        ms = elapsedMs(start);
        return ok && ms < 400;
    }));
    ASSERT_EQ(find.interfaces.size(), 2u);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(map.empty());
    EXPECT_GE(ms, 175u);
    EXPECT_LT(ms, 400u);
    EXPECT_EQ(loggedStartingWith("Find Multi Send : "), 6u);
    const auto finds = harness.requests("", FIND_REQ);
    EXPECT_EQ(std::count_if(finds.begin(), finds.end(), [](const TargetRequest& r) { return r.link == "tvt0"; }), 3);
    EXPECT_EQ(std::count_if(finds.begin(), finds.end(), [](const TargetRequest& r) { return r.link == "tvt1"; }), 3);
}

TEST_F(FindTest, ExtraAddressesGetEveryFindRequestDirectly)
{
    ASSERT_TRUE(harness.configure(R"([
        {"name":"Direct","address":"fe80::10","links":["tvt0"],"outputs":[{"port":50001}]}])"));
    Find find(acceptAll());
    const std::vector<Endpoint6> extra{at("fe80::10", "tvt0", 1234)};
    find.setAddressList(extra);
    find.setAddressList(find.extraAddresses); // assigning the list to itself changes nothing
    SinkMap map;
    const std::vector<std::string> expected{"fe80::10,50001%tvt0"};
    // The list survives close and reopen.
    EXPECT_TRUE(retried([&] { return find.open() && find.findSinks(map) && keys(map) == expected; }));
    ASSERT_EQ(find.extraAddresses.size(), 1u);
    EXPECT_EQ(keys(map), expected);
    // Per sweep and interface: one multicast on tvt0 and one direct request to the control port.
    const auto finds = harness.requests("Direct", FIND_REQ);
    EXPECT_EQ(std::count_if(finds.begin(), finds.end(), [](const TargetRequest& r) { return r.via == "multicast"; }), 3);
    EXPECT_EQ(std::count_if(finds.begin(), finds.end(), [](const TargetRequest& r) { return r.via == "control"; }), 6);
}

TEST_F(FindTest, OpenVariants)
{
    ASSERT_TRUE(harness.configure("[]"));
    const uint16_t s0 = harness.scopeOf("tvt0"), s1 = harness.scopeOf("tvt1");
    Find find(acceptAll());

    ASSERT_TRUE(find.open(static_cast<uint16_t>(0)));
    ASSERT_EQ(find.interfaces.size(), 2u);
    EXPECT_TRUE(endpointLess(find.interfaces[0], find.interfaces[1]));
    const std::vector<Endpoint6> all = find.interfaces;

    ASSERT_TRUE(find.open(Endpoint6()));
    EXPECT_EQ(find.interfaces, all);

    ASSERT_TRUE(find.open(s1));
    ASSERT_EQ(find.interfaces.size(), 1u);
    EXPECT_EQ(find.interfaces[0].scope(), s1);
    ASSERT_TRUE(find.open(all[0]));
    EXPECT_EQ(find.interfaces, std::vector<Endpoint6>{all[0]});

    // No address of that interface: false, nothing logged, the previous state kept.
    clearLog();
    EXPECT_FALSE(find.open(static_cast<uint16_t>(std::max(s0, s1) + 50)));
    EXPECT_EQ(loggedStartingWith("Velmora Find Library ReleaseNo"), 0u);
    EXPECT_EQ(find.interfaces, std::vector<Endpoint6>{all[0]});
    EXPECT_TRUE(find.requestSocket.isOpen());

    EXPECT_FALSE(find.open(std::vector<Endpoint6>{}));
    EXPECT_FALSE(find.requestSocket.isOpen());
    EXPECT_EQ(loggedStartingWith("Velmora Find Library ReleaseNo : 100"), 1u);

    // Entries without a scope are dropped: open, but nothing to send to and nothing to wait for,
    // where a single sweep window would take 30 ms. A busy machine can hold the caller past the
    // bound: the pass is made again until it keeps it.
    Endpoint6 noScope = all[0];
    noScope.setScope(0);
    SinkMap map;
    bool opened = false, ok = false;
    uint32_t ms = 0;
    EXPECT_TRUE(retried([&] {
        opened = find.open(std::vector<Endpoint6>{noScope});
        if (!opened) return false;
        const TimeUs start = TimeUs::now();
        ok = find.findSinks(map);
        ms = elapsedMs(start);
        return ok && ms < 20;
    }));
    ASSERT_TRUE(opened);
    EXPECT_TRUE(find.interfaces.empty());
    EXPECT_TRUE(ok);
    EXPECT_LT(ms, 20u);
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(loggedStartingWith("Find Multi Send"), 0u);
    EXPECT_TRUE(harness.requests("").empty());

    find.close();
    EXPECT_FALSE(find.requestSocket.isOpen());
    find.close();
}

TEST_F(FindTest, DiscoverAddsToItsMapAndPassesTheMode)
{
    ASSERT_TRUE(harness.configure(R"([
        {"name":"M","address":"fe80::10","links":["tvt1"],"productId":5,"outputs":[{"port":50001}]}])"));
    Find find(acceptAll());
    FoundTargetMap found;
    const Endpoint6 earlier = at("fe80::99", "tvt1", ControlPort);
    EXPECT_TRUE(retried([&] {
        found.clear();
        found[earlier] = FoundTarget{1, "earlier"};
        return find.open(harness.scopeOf("tvt1")) && find.discover(found, 1) && found.size() == 2;
    }));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found.at(earlier).name, "earlier");
    const FoundTarget& m = found.at(at("fe80::10", "tvt1", ControlPort));
    EXPECT_EQ(m.name, "M");
    EXPECT_EQ(m.productId, 5u);
    for (const TargetRequest& r : harness.requests("M", FIND_REQ)) EXPECT_EQ(r.p[0], 1);
    EXPECT_EQ(countType(harness.requests("M"), NAME_REQ), 1u);

    EXPECT_EQ(find.checkProduct(0), 0u);
    FindConfig own = acceptAll();
    own.findId = 42;
    Find filtered(own);
    EXPECT_EQ(filtered.checkProduct(42), 42u);
    EXPECT_EQ(filtered.checkProduct(43), ~0ull);
    EXPECT_EQ(filtered.checkProduct(0), 0u);
    Find defaults{FindConfig()};
    EXPECT_EQ(defaults.checkProduct(~0ull), ~0ull); // the default findId matches only itself
}

TEST_F(FindTest, EveryIndexUpToTheLargestCountIsAskedForOnce)
{
    // 65535 outputs reported, one of them real: the index loop must neither stop early nor wrap.
    ASSERT_TRUE(harness.configure(R"([
        {"name":"Many","address":"fe80::10","links":["tvt0"],"count":65535,"outputs":[{"port":50001}]}])"));
    Find find(acceptAll());
    OutputMap outputs;
    TESTTARGET::Json answer;
    // Every answer has to have come in time: a late one is taken for the next index's, and eight
    // missed in a row end the listing.
    EXPECT_TRUE(retried([&] {
        outputs.clear();
        if (!find.open(harness.scopeOf("tvt0")) || !find.getOutputs(at("fe80::10", "tvt0", ControlPort), outputs))
            return false;
        answer = harness.command(R"({"cmd":"log","target":"Many","type":2,"last":2)");
        return outputs.size() == 1 && outputs.begin()->second.outputIndex == 1 && answer["count"].asInt() == 65536;
    }));
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs.begin()->second.outputIndex, 1);
    EXPECT_EQ(answer["count"].asInt(), 65536); // the count request and indices 1 to 65535
    ASSERT_EQ(answer["entries"].size(), 2u);
    EXPECT_EQ(answer["entries"][0]["p"][0].asInt(), 65534);
    EXPECT_EQ(answer["entries"][1]["p"][0].asInt(), 65535);
}

TEST_F(FindTest, TargetThatStopsAnsweringEndsItsListingEarly)
{
    // 65535 outputs reported, then silence after the first: eight unanswered queries in a row end
    // the listing instead of 65534 x 100 ms. A silent output between answering ones is still
    // passed over as before.
    ASSERT_TRUE(harness.configure(R"([
        {"name":"Gone","address":"fe80::10","links":["tvt0"],"count":65535,
         "answers":{"2":{"mode":"silent"},"2:0":{"mode":"good"},"2:1":{"mode":"good"}},
         "outputs":[{"port":50001}]},
        {"name":"Gap","address":"fe80::20","links":["tvt0"],"answers":{"2:2":{"mode":"silent"}},
         "outputs":[{"port":50001},{"port":50002},{"port":50003}]}])"));
    Find find(acceptAll());
    // How many outputs were asked for is checked by count. The time bounds catch a listing that
    // goes on (the rest of it would take 65534 x 100 ms, nearly two hours) and a window of the
    // wrong length: the eight silent outputs take 8 x 100 ms, where windows of 2 s would take
    // 16 s. They are kept as the condition of a try, which a busy machine that held the exchanges
    // up makes again.
    OutputMap outputs;
    bool ok = false;
    uint32_t ms = 0;
    std::vector<TargetRequest> info;
    // The count and the first output have to have answered in time.
    EXPECT_TRUE(retried([&] {
        outputs.clear();
        if (!find.open(harness.scopeOf("tvt0"))) return false;
        const TimeUs start = TimeUs::now();
        ok = find.getOutputs(at("fe80::10", "tvt0", ControlPort), outputs);
        ms = elapsedMs(start);
        info = harness.requests("Gone", INFO_REQ);
        return ok && outputs.size() == 1 && info.size() == 2u + UnansweredOutputLimit && ms < 3000;
    }));
    ASSERT_TRUE(ok);
    EXPECT_LT(ms, 3000u);
    EXPECT_EQ(outputs.size(), 1u);
    ASSERT_EQ(info.size(), 2u + UnansweredOutputLimit); // the count, output 1, then the silent ones
    EXPECT_EQ(info.back().p[0], 1 + UnansweredOutputLimit);
    EXPECT_TRUE(logged("Velmora Find no answer up to output " + std::to_string(1 + UnansweredOutputLimit) +
                       ", further outputs not asked"));

    // The same bound in the full discovery pass, which goes on to the next target.
    SinkMap map;
    const std::vector<std::string> expected{"fe80::10,50001%tvt0", "fe80::20,50001%tvt0", "fe80::20,50003%tvt0"};
    EXPECT_TRUE(retried([&] {
        if (!find.open(harness.scopeOf("tvt0"))) return false;
        const TimeUs start = TimeUs::now();
        ok = find.findSinks(map);
        ms = elapsedMs(start);
        return ok && keys(map) == expected && countType(harness.requests("Gone"), INFO_REQ) == 2u + UnansweredOutputLimit &&
               countType(harness.requests("Gap"), INFO_REQ) == 4u && ms < 4000;
    }));
    ASSERT_TRUE(ok);
    EXPECT_LT(ms, 4000u);
    EXPECT_EQ(keys(map), expected);
    EXPECT_EQ(countType(harness.requests("Gone"), INFO_REQ), 2u + UnansweredOutputLimit);
    EXPECT_EQ(countType(harness.requests("Gap"), INFO_REQ), 4u);
}

TEST_F(FindTest, FloodingSenderCannotHoldTheCaller)
{
    // After the request, a host on the link keeps sending to the request socket's port for 3 s.
    ASSERT_TRUE(harness.configure(R"([
        {"name":"Flood","address":"fe80::10","links":["tvt0"],
         "answers":{"16":{"mode":"silent","flood":3000},"0":{"flood":3000}},"outputs":[{"port":50001}]}])"));
    // The floods last 3 s; the caller gets away after its window and a bounded number of late
    // reads, where one that read on until a flood ended would take those 3 s. A busy machine can
    // slow the reads, so each part is made again (from a fresh socket, after its floods are over)
    // until it keeps its bound.
    const auto floodOver = [] { std::this_thread::sleep_for(std::chrono::milliseconds(3100)); };
    {
        Find find(acceptAll());
        std::vector<uint8_t> answer;
        int result = -1;
        uint32_t ms = 0;
        EXPECT_TRUE(retried([&] {
            if (!find.open(harness.scopeOf("tvt0"))) return false;
            const TimeUs start = TimeUs::now();
            result = find.sendAck(at("fe80::10", "tvt0", ControlPort), PacketBase(TEXT_REQ), TEXT_ANS, answer);
            ms = elapsedMs(start);
            floodOver();
            return result == AckTimeout && ms < 1500;
        }));
        EXPECT_EQ(result, AckTimeout);
        EXPECT_LT(ms, 1500u);
    }

    // The find sweeps: every one is answered by a flood of its own.
    Find find(acceptAll());
    SinkMap map;
    bool ok = false;
    uint32_t ms = 0;
    EXPECT_TRUE(retried([&] {
        if (!find.open(harness.scopeOf("tvt0"))) return false;
        const TimeUs start = TimeUs::now();
        ok = find.findSinks(map);
        ms = elapsedMs(start);
        floodOver();
        return ok && ms < 2000;
    }));
    EXPECT_TRUE(ok);
    EXPECT_LT(ms, 2000u);
}

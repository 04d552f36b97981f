// Discovery against the test target daemon (tests/target), under wine inside the test bed:
// the targets sit on the far ends tvt0 and tvt1 of the two veth links.
#include "tests/velmora/find/FindTestSupport.h"

#include <algorithm>
#include <string>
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
    ASSERT_TRUE(find.open(harness.scopeOf("tvt0")));
    ASSERT_EQ(find.interfaces.size(), 1u);
    SinkMap map;
    map[Endpoint6::loopback(1)] = SinkInfo(); // cleared first
    ASSERT_TRUE(find.findSinks(map));

    EXPECT_EQ(keys(map), (std::vector<std::string>{"fe80::10,50001%tvt0", "fe80::10,50002%tvt0",
                                                   "fe80::20,50000%tvt0"}));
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
    ASSERT_TRUE(find.open());
    ASSERT_EQ(find.interfaces.size(), 2u);
    EXPECT_TRUE(endpointLess(find.interfaces[0], find.interfaces[1]));
    SinkMap map;
    ASSERT_TRUE(find.findSinks(map));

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
        ASSERT_TRUE(find.open(harness.scopeOf("tvt0")));
        SinkMap map;
        ASSERT_TRUE(find.findSinks(map));
        EXPECT_EQ(keys(map), (std::vector<std::string>{"fe80::10,50001%tvt0", "fe80::30,50001%tvt0"}));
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
    harness.command(R"({"cmd":"clearlog")");
    config.findId = 0;
    Find find(config);
    ASSERT_TRUE(find.open(harness.scopeOf("tvt0")));
    SinkMap map;
    ASSERT_TRUE(find.findSinks(map));
    EXPECT_EQ(keys(map), (std::vector<std::string>{"fe80::10,50001%tvt0", "fe80::20,50001%tvt0",
                                                   "fe80::30,50001%tvt0"}));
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
        ASSERT_TRUE(find.open(harness.scopeOf("tvt0")));
        SinkMap map;
        ASSERT_TRUE(find.findSinks(map));
        EXPECT_EQ(keys(map), (std::vector<std::string>{"fe80::10,50001%tvt0", "fe80::10,50003%tvt0"}));
        EXPECT_TRUE(logged("Velmora Find protocol version not much : 1<2"));
    }
    config.protocolVersion = 0;
    Find find(config);
    ASSERT_TRUE(find.open(harness.scopeOf("tvt0")));
    SinkMap map;
    ASSERT_TRUE(find.findSinks(map));
    EXPECT_EQ(map.size(), 3u);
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
    const TimeUs start = TimeUs::now();
    ASSERT_TRUE(find.querySink(target, 1, output, info));
    const uint32_t ms = elapsedMs(start);

    EXPECT_EQ(output, at("fe80::30", second, 50010));
    EXPECT_EQ(info.target, at("fe80::30", second, ControlPort));
    EXPECT_EQ(info.outputIndex, 1);
    EXPECT_EQ(info.outputName, "Q1");
    EXPECT_EQ(info.version, 1);
    EXPECT_EQ(info.targetName, "Far");
    EXPECT_EQ(info.text, "[fe80::30][myaddress]");
    // The first interface's exchange waits out its 100 ms.
    EXPECT_GE(ms, 95u);
    EXPECT_LT(ms, 1000u);
    // No NAME_REQ, no product filter; the find request went directly to the control port.
    const auto requests = harness.requests("Far");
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
    ASSERT_TRUE(find.open(harness.scopeOf("tvt0")));

    for (const char* address : {"fe80::10", "fe80::20"}) {
        SCOPED_TRACE(address);
        Endpoint6 target = at(address, "tvt0", 0);
        Endpoint6 output;
        SinkInfo info;
        info.targetName = "kept name";
        info.text = "kept text";
        ASSERT_TRUE(find.querySink(target, 1, output, info));
        EXPECT_FALSE(output.isEmpty());
        EXPECT_EQ(info.target, at(address, "tvt0", ControlPort));
        // A refused, silent or misdirected find or text answer leaves the caller's values.
        EXPECT_EQ(info.targetName, "kept name");
        EXPECT_EQ(info.text, "kept text");
    }
    EXPECT_EQ(countType(harness.requests("Refuses"), FIND_REQ), 1u);
    EXPECT_EQ(countType(harness.requests("Astray"), TEXT_REQ), 1u);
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
    ASSERT_TRUE(find.open(harness.scopeOf("tvt0")));
    SinkMap map;
    ASSERT_TRUE(find.findSinks(map));
    EXPECT_EQ(keys(map), (std::vector<std::string>{"fe80::10,50002%tvt0", "fe80::20,50001%tvt0",
                                                   "fe80::60,50002%tvt0", "fe80::70,50001%tvt0",
                                                   "fe80::90,50002%tvt0"}));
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
        ASSERT_TRUE(find.open(harness.scopeOf("tvt0")));
        SinkMap map;
        ASSERT_TRUE(find.findSinks(map));
        EXPECT_EQ(keys(map), (std::vector<std::string>{"fe80::10,50001%tvt0", "fe80::10,50002%tvt0",
                                                       "fe80::20,50001%tvt0"}));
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
        ASSERT_TRUE(find.getOutputs(at("fe80::10", "tvt0", ControlPort), outputs));
        ASSERT_EQ(outputs.size(), 2u);
        EXPECT_EQ(outputs.at(at("fe80::10", "tvt0", 50002)).outputIndex, 2);
    }

    // A good CAPS_ANS to the pre-request fails the whole pass, and querySink.
    ASSERT_TRUE(harness.configure(R"([
        {"name":"Accepts","address":"fe80::10","links":["tvt0"],"answers":{"42":{"mode":"good"}},
         "outputs":[{"port":50001}]}])"));
    Find find(config);
    ASSERT_TRUE(find.open(harness.scopeOf("tvt0")));
    SinkMap map;
    EXPECT_FALSE(find.findSinks(map));
    Endpoint6 target = at("fe80::10", "tvt0", 0);
    Endpoint6 output;
    SinkInfo info;
    EXPECT_FALSE(find.querySink(target, 1, output, info));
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
    ASSERT_TRUE(find.open(harness.scopeOf("tvt0")));
    SinkMap map;
    ASSERT_TRUE(find.findSinks(map));

    EXPECT_EQ(keys(map), (std::vector<std::string>{"fe80::20,50004%tvt0", "fe80::30,50001%tvt0"}));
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
    ASSERT_TRUE(find.open(harness.scopeOf("tvt0")));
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
        const TimeUs start = TimeUs::now();
        EXPECT_EQ(find.sendAck(at(row.address, "tvt0", ControlPort), text, TEXT_ANS, answer), row.result);
        const uint32_t ms = elapsedMs(start);
        EXPECT_EQ(!answer.empty(), row.handedOut);
        if (row.result == AckTimeout) {
            EXPECT_GE(ms, 95u);
            EXPECT_LT(ms, 600u);
        } else {
            EXPECT_LT(ms, 95u);
        }
    }
    std::string payload;
    ASSERT_TRUE(find.sendAck(at("fe80::10", "tvt0", ControlPort), text, TEXT_ANS, answer) == AckGood);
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
    ASSERT_TRUE(find.open());
    ASSERT_EQ(find.interfaces.size(), 2u);
    SinkMap map;
    const TimeUs start = TimeUs::now();
    ASSERT_TRUE(find.findSinks(map));
    const uint32_t ms = elapsedMs(start);
    EXPECT_TRUE(map.empty());
    // 3 sweeps x 2 interfaces x 30 ms, with room for a slow machine but far below a fourth
    // sweep's worth of per-exchange waits.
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
    ASSERT_TRUE(find.open()); // the list survives close and reopen
    ASSERT_EQ(find.extraAddresses.size(), 1u);
    SinkMap map;
    ASSERT_TRUE(find.findSinks(map));
    EXPECT_EQ(keys(map), (std::vector<std::string>{"fe80::10,50001%tvt0"}));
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

    // Entries without a scope are dropped: open, but nothing to send to.
    Endpoint6 noScope = all[0];
    noScope.setScope(0);
    harness.command(R"({"cmd":"clearlog")");
    ASSERT_TRUE(find.open(std::vector<Endpoint6>{noScope}));
    EXPECT_TRUE(find.interfaces.empty());
    SinkMap map;
    const TimeUs start = TimeUs::now();
    ASSERT_TRUE(find.findSinks(map));
    EXPECT_LT(elapsedMs(start), 20u);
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
    ASSERT_TRUE(find.open(harness.scopeOf("tvt1")));
    FoundTargetMap found;
    const Endpoint6 earlier = at("fe80::99", "tvt1", ControlPort);
    found[earlier] = FoundTarget{1, "earlier"};
    ASSERT_TRUE(find.discover(found, 1));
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
    ASSERT_TRUE(find.open(harness.scopeOf("tvt0")));
    OutputMap outputs;
    ASSERT_TRUE(find.getOutputs(at("fe80::10", "tvt0", ControlPort), outputs));
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs.begin()->second.outputIndex, 1);

    const TESTTARGET::Json answer = harness.command(R"({"cmd":"log","target":"Many","type":2,"last":2)");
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
    ASSERT_TRUE(find.open(harness.scopeOf("tvt0")));

    OutputMap outputs;
    TimeUs start = TimeUs::now();
    ASSERT_TRUE(find.getOutputs(at("fe80::10", "tvt0", ControlPort), outputs));
    EXPECT_LT(elapsedMs(start), 3000u);
    EXPECT_EQ(outputs.size(), 1u);
    std::vector<TargetRequest> info = harness.requests("Gone", INFO_REQ);
    ASSERT_EQ(info.size(), 2u + UnansweredOutputLimit); // the count, output 1, then the silent ones
    EXPECT_EQ(info.back().p[0], 1 + UnansweredOutputLimit);
    EXPECT_TRUE(logged("Velmora Find no answer up to output " + std::to_string(1 + UnansweredOutputLimit) +
                       ", further outputs not asked"));

    // The same bound in the full discovery pass, which goes on to the next target.
    harness.command(R"({"cmd":"clearlog")");
    SinkMap map;
    start = TimeUs::now();
    ASSERT_TRUE(find.findSinks(map));
    EXPECT_LT(elapsedMs(start), 4000u);
    EXPECT_EQ(keys(map), (std::vector<std::string>{"fe80::10,50001%tvt0", "fe80::20,50001%tvt0",
                                                   "fe80::20,50003%tvt0"}));
    EXPECT_EQ(countType(harness.requests("Gone"), INFO_REQ), 2u + UnansweredOutputLimit);
    EXPECT_EQ(countType(harness.requests("Gap"), INFO_REQ), 4u);
}

TEST_F(FindTest, FloodingSenderCannotHoldTheCaller)
{
    // After the request, a host on the link keeps sending to the request socket's port for 3 s.
    ASSERT_TRUE(harness.configure(R"([
        {"name":"Flood","address":"fe80::10","links":["tvt0"],
         "answers":{"16":{"mode":"silent","flood":3000},"0":{"flood":3000}},"outputs":[{"port":50001}]}])"));
    {
        Find find(acceptAll());
        ASSERT_TRUE(find.open(harness.scopeOf("tvt0")));
        std::vector<uint8_t> answer;
        const TimeUs start = TimeUs::now();
        EXPECT_EQ(find.sendAck(at("fe80::10", "tvt0", ControlPort), PacketBase(TEXT_REQ), TEXT_ANS, answer),
                  AckTimeout);
        EXPECT_LT(elapsedMs(start), 1500u);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3100)); // the first flood is over

    // The find sweeps: every one is answered by a flood of its own.
    Find find(acceptAll());
    ASSERT_TRUE(find.open(harness.scopeOf("tvt0")));
    SinkMap map;
    const TimeUs start = TimeUs::now();
    EXPECT_TRUE(find.findSinks(map));
    EXPECT_LT(elapsedMs(start), 2000u);
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
}

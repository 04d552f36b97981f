// How one target's outputs enter and leave the live map of notify mode, and what the owner
// collects.
#include "velmora/find/LiveTargetMap.h"

#include <gtest/gtest.h>

using namespace VELMORA;

namespace {

Endpoint6 at(uint16_t last, uint16_t port, uint16_t scope = 3)
{
    Endpoint6 e(0xfe80, port);
    e.setGroup(7, last);
    e.setScope(scope);
    return e;
}

OutputMap outputs(uint16_t last, std::initializer_list<uint16_t> ports, uint16_t version = 1)
{
    OutputMap out;
    uint16_t index = 1;
    for (uint16_t port : ports) out[at(last, port)] = OutputRef{index++, version};
    return out;
}

struct Live {
    SinkMap map;
    std::vector<Endpoint6> added, removed;

    void merge(uint16_t last, const OutputMap& o, uint64_t productId = 9, const std::string& name = "T")
    {
        mergeTargetOutputs(map, added, removed, at(last, ControlPort), productId, name, o);
    }
    std::vector<uint16_t> ports() const
    {
        std::vector<uint16_t> out;
        for (const auto& entry : map) out.push_back(entry.first.port());
        return out;
    }
};

} // namespace

TEST(LiveTargetMap, NewOutputsAreAddedWithTheTargetsIdentity)
{
    Live live;
    live.merge(1, outputs(1, {50002, 50001}, 2), 0x1122334455667788ull, "Alpha");
    EXPECT_EQ(live.ports(), (std::vector<uint16_t>{50001, 50002}));
    EXPECT_EQ(live.added, (std::vector<Endpoint6>{at(1, 50001), at(1, 50002)}));
    EXPECT_TRUE(live.removed.empty());
    const SinkInfo& second = live.map.at(at(1, 50001));
    EXPECT_EQ(second.outputIndex, 2);
    EXPECT_EQ(second.version, 2);
    EXPECT_EQ(second.productId, 0x1122334455667788ull);
    EXPECT_EQ(second.targetName, "Alpha");
    EXPECT_EQ(second.target, at(1, ControlPort));
    EXPECT_EQ(second.reserved, 0);
    EXPECT_TRUE(second.text.empty());
    EXPECT_TRUE(second.outputName.empty());

    // The same outputs again: nothing changes, nothing is queued.
    live.added.clear();
    live.merge(1, outputs(1, {50002, 50001}, 2), 1, "Renamed");
    EXPECT_TRUE(live.added.empty());
    EXPECT_TRUE(live.removed.empty());
    EXPECT_EQ(live.map.at(at(1, 50001)).targetName, "Alpha");

    // An endpoint that is already a key keeps its entry, whatever target claims it.
    OutputMap foreign;
    foreign[at(1, 50001)] = OutputRef{2, 2};
    mergeTargetOutputs(live.map, live.added, live.removed, at(1, 19649), 5, "Intruder", foreign);
    EXPECT_EQ(live.map.at(at(1, 50001)).targetName, "Alpha");
    EXPECT_TRUE(live.added.empty());
}

TEST(LiveTargetMap, StaleOutputsGoOneAtATime)
{
    Live live;
    live.merge(1, outputs(1, {50001, 50002, 50003}));
    live.merge(2, outputs(2, {50002}));
    live.added.clear();

    // Two ports change: the first call drops one stale output (the lowest) and adds both new.
    live.merge(1, outputs(1, {50001, 50004, 50005}));
    EXPECT_EQ(live.removed, std::vector<Endpoint6>{at(1, 50002)});
    EXPECT_EQ(live.added, (std::vector<Endpoint6>{at(1, 50004), at(1, 50005)}));
    EXPECT_EQ(live.map.count(at(1, 50003)), 1u);
    // The next call drops the second; another target's output on the same port stays.
    live.merge(1, outputs(1, {50001, 50004, 50005}));
    EXPECT_EQ(live.removed, (std::vector<Endpoint6>{at(1, 50002), at(1, 50003)}));
    EXPECT_EQ(live.map.count(at(2, 50002)), 1u);

    // A changed version or index makes an output stale too; it is re-added at the next call.
    live.removed.clear();
    live.merge(1, outputs(1, {50001, 50004, 50005}, 3));
    EXPECT_EQ(live.removed, std::vector<Endpoint6>{at(1, 50001)});
    EXPECT_EQ(live.map.count(at(1, 50001)), 1u); // the removed key was new again in the same call
    EXPECT_EQ(live.map.at(at(1, 50001)).version, 3);

    // A target that reports no outputs at all loses one per call.
    live.removed.clear();
    live.merge(1, OutputMap());
    EXPECT_EQ(live.removed.size(), 1u);
}

TEST(LiveTargetMap, RemovalAndCollection)
{
    Live live;
    live.merge(1, outputs(1, {50001, 50002}));
    live.merge(2, outputs(2, {50001}));
    Endpoint6 otherScope = at(1, ControlPort);
    otherScope.setScope(4);
    mergeTargetOutputs(live.map, live.added, live.removed, otherScope, 0, "T", OutputMap{{at(1, 50009, 4), {1, 1}}});

    removeTargetOutputs(live.map, live.removed, at(1, ControlPort));
    EXPECT_EQ(live.removed, (std::vector<Endpoint6>{at(1, 50001), at(1, 50002)}));
    EXPECT_EQ(live.map.size(), 2u); // the other target, and the same address on another interface

    // Added and removed again before the owner collects: left out of the additions.
    SinkMap collected;
    collected[at(9, 1)] = SinkInfo();
    collectAddedOutputs(live.map, live.added, collected);
    EXPECT_TRUE(live.added.empty());
    ASSERT_EQ(collected.size(), 2u);
    EXPECT_EQ(collected.count(at(2, 50001)), 1u);
    EXPECT_EQ(collected.at(at(1, 50009, 4)).target, otherScope);
    collectAddedOutputs(live.map, live.added, collected);
    EXPECT_TRUE(collected.empty());
}

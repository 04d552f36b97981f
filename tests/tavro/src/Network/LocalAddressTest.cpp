// Runs under wine inside the test bed's host namespace: lo with ::1 and 127.0.0.1, and the two
// veth ends tvh0 and tvh1, each with one fe80:: address.
#include "tavro/src/Network/LocalAddress.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace TAVRO;

namespace {

// Formats an endpoint as its address text, "%" and the numeric scope, so a failing expectation
// names the entry being checked.
std::string text(const Endpoint6& e)
{
    std::string s;
    addressToText(e, s);
    return s + "%" + std::to_string(e.scope());
}

} // namespace

TEST(LocalAddressTest, V6ListsLoopbackAndBothLinkLocalAddresses)
{
    LocalAddressMap map;
    // A ::1 entry with scope 5 is seeded first, so the test can check that the map is cleared
    // before it is filled.
    map[Endpoint6::loopback(5)] = {"stale", "stale"};
    ASSERT_TRUE(getMyLocalAddresV6(map));

    unsigned loopbacks = 0;
    std::set<uint16_t> linkScopes;
    std::set<std::string> linkNames;
    const Endpoint6* previous = nullptr;
    // Each key must have port 0 and a nonzero scope, and must sort strictly after the one before
    // it under endpointLess. So map order follows endpointLess and no key repeats.
    for (const auto& [key, info] : map) {
        SCOPED_TRACE(text(key));
        EXPECT_TRUE(key.isPortZero());
        EXPECT_NE(key.scope(), 0);
        if (previous) {
            EXPECT_TRUE(endpointLess(*previous, key));
        }
        previous = &key;
        if (key.isLoopback()) ++loopbacks;
        if (key.isLinkLocal()) {
            linkScopes.insert(key.scope());
            linkNames.insert(info.friendlyName);
        }
    }
    EXPECT_EQ(loopbacks, 1u);
    EXPECT_EQ(map.count(Endpoint6::loopback(5)), 0u) << "the map is cleared first";
    // One fe80:: address on each veth end, on two different interfaces.
    EXPECT_EQ(linkScopes.size(), 2u);
    EXPECT_EQ(linkNames, (std::set<std::string>{"tvh0", "tvh1"}));
}

TEST(LocalAddressTest, LinkLocalFilterKeepsExactlyTheFe80Entries)
{
    LocalAddressMap all, link;
    ASSERT_TRUE(getMyLocalAddresV6(all));
    // The seeded ::1 entry must be gone afterwards, since the result has to match the fe80 list
    // exactly.
    link[Endpoint6::loopback(0)] = {};
    ASSERT_TRUE(getMyLinkLocalAddresV6(link));

    LocalAddressMap expected;
    // The expected map keeps entries whose first two address bytes are fe and 80. Keys, friendly
    // names and descriptions are then compared pair by pair in map order.
    for (const auto& entry : all) {
        if (entry.first.address()[0] == 0xfe && entry.first.address()[1] == 0x80) expected.insert(entry);
    }
    ASSERT_EQ(link.size(), 2u);
    ASSERT_EQ(link.size(), expected.size());
    auto e = expected.begin();
    for (const auto& [key, info] : link) {
        EXPECT_EQ(key, e->first);
        EXPECT_EQ(info.friendlyName, e->second.friendlyName);
        EXPECT_EQ(info.description, e->second.description);
        ++e;
    }
}

TEST(LocalAddressTest, V4KeysAreMappedAddressesOnTheSameInterfaces)
{
    LocalAddressMap v4, v6;
    ASSERT_TRUE(getMyLocalAddresV4(v4));
    ASSERT_TRUE(getMyLocalAddresV6(v6));

    // Only the loopback interface carries an IPv4 address in the test bed.
    ASSERT_EQ(v4.size(), 1u);
    const Endpoint6& key = v4.begin()->first;
    Endpoint6 mapped(127, 0, 0, 1, 0);
    mapped.setScope(key.scope());
    EXPECT_EQ(key, mapped);
    EXPECT_NE(key.scope(), 0);
    EXPECT_EQ(v4.begin()->second.friendlyName, "lo");

    // ::1 with that same scope must appear in the IPv6 list.
    Endpoint6 loopback6 = Endpoint6::loopback(0);
    loopback6.setScope(key.scope());
    EXPECT_EQ(v6.count(loopback6), 1u) << "::1 and 127.0.0.1 share the loopback interface index";
}

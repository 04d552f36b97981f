/*
 * Checks the Endpoint6 value type and the free functions around it: a 16-byte IPv6 address read
 * and written as eight big-endian groups, a port stored high byte first, and a scope. Equality
 * includes the scope while isEmpty ignores it, and endpointCompare orders by address, then port,
 * then scope. The text side turns an address into compressed lowercase hex and an endpoint into
 * "address,port". It also parses those forms back, plus a looser dotted IPv4 form that becomes an
 * ::ffff: address. Two helpers build endpoints from groups and read an address back as text.
 */
#include "tavro/src/Network/Endpoint6.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

using namespace TAVRO;

namespace {

// Groups are set from index 0 on. Any group not given stays zero from the default endpoint, so {1}
// yields 1:: with the given port and scope.
Endpoint6 fromGroups(std::initializer_list<uint16_t> groups, uint16_t port = 0, uint16_t scope = 0)
{
    Endpoint6 e;
    unsigned i = 0;
    for (uint16_t g : groups)
        e.setGroup(i++, g);
    e.setPort(port);
    e.setScope(scope);
    return e;
}

// Starting from "stale" shows that addressToText replaces the string rather than appending to it.
std::string text(const Endpoint6& e)
{
    std::string s = "stale";
    addressToText(e, s);
    return s;
}

} // namespace

TEST(Endpoint6, DefaultClearAndEmpty)
{
    Endpoint6 d;
    // A default endpoint has a zero address, a zero port and scope 0.
    EXPECT_TRUE(d.isEmpty());
    EXPECT_TRUE(d.isAddressZero());
    EXPECT_TRUE(d.isPortZero());
    EXPECT_EQ(d.scope(), 0);

    Endpoint6 e = fromGroups({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 19642, 7);
    EXPECT_FALSE(e.isEmpty());
    e.clear();
    // clear resets address, port and scope, so the result equals a default endpoint.
    EXPECT_EQ(e, d);

    Endpoint6 scoped;
    scoped.setScope(5);
    // isEmpty looks at address and port only, while equality also compares the scope.
    EXPECT_TRUE(scoped.isEmpty());
    EXPECT_NE(scoped, d);

    Endpoint6 portOnly;
    portOnly.setPort(1);
    EXPECT_FALSE(portOnly.isEmpty());
    EXPECT_TRUE(portOnly.isAddressZero());
}

TEST(Endpoint6, Constructors)
{
    Endpoint6 v4(192, 168, 1, 20, 8080);
    EXPECT_EQ(text(v4), "::ffff:c0a8:114");
    EXPECT_EQ(v4.port(), 8080);
    EXPECT_EQ(v4.ipv4(), 0xC0A80114u);

    // From 0xff02 and a port, this constructor builds ff02::1 with scope 0.
    Endpoint6 all(0xff02, 19643);
    EXPECT_EQ(text(all), "ff02::1");
    EXPECT_EQ(all.port(), 19643);
    EXPECT_EQ(all.scope(), 0);

    Endpoint6 lo = Endpoint6::loopback(19640);
    EXPECT_TRUE(lo.isLoopback());
    EXPECT_EQ(lo.port(), 19640);
    EXPECT_FALSE(all.isLoopback());

    // isLoopback accepts only ::1, not the mapped 127.0.0.1.
    Endpoint6 lo4 = Endpoint6::ipv4Loopback();
    EXPECT_EQ(text(lo4), "::ffff:7f00:1");
    EXPECT_TRUE(lo4.isPortZero());
    EXPECT_FALSE(lo4.isLoopback());
}

TEST(Endpoint6, FieldAccess)
{
    Endpoint6 e;
    e.setPort(0x1234);
    // rawPort keeps the stored bytes, high byte first, and setRawPort takes them back unchanged.
    uint16_t rp = e.rawPort();
    uint8_t bytes[2];
    std::memcpy(bytes, &rp, 2);
    EXPECT_EQ(bytes[0], 0x12); // stored high byte first
    EXPECT_EQ(bytes[1], 0x34);
    Endpoint6 f;
    f.setRawPort(rp);
    EXPECT_EQ(f.port(), 0x1234);

    // Group 3 is address bytes 6 and 7, high byte first.
    e.setGroup(3, 0xabcd);
    EXPECT_EQ(e.address()[6], 0xab);
    EXPECT_EQ(e.address()[7], 0xcd);
    EXPECT_EQ(e.group(3), 0xabcd);

    // setIPv4 takes the word in socket-address memory order and keeps port and scope.
    e.setScope(9);
    const uint8_t v4[4] = {10, 0, 0, 42};
    uint32_t word;
    std::memcpy(&word, v4, 4);
    e.setIPv4(word);
    EXPECT_EQ(text(e), "::ffff:a00:2a");
    // ipv4() gives the number with the first byte highest, whatever the memory order of the word
    // passed in.
    EXPECT_EQ(e.ipv4(), 0x0A00002Au);
    EXPECT_EQ(e.port(), 0x1234);
    EXPECT_EQ(e.scope(), 9);
    std::string s = "x";
    ipv4ToText(e, s);
    EXPECT_EQ(s, "10.0.0.42");
}

TEST(Endpoint6, LinkLocalIsExactlyFe80)
{
    // Only a first group of exactly fe80 counts: fe81 and febf are refused, as is ff02.
    EXPECT_TRUE(fromGroups({0xfe80, 0, 0, 0, 0, 0, 0, 1}).isLinkLocal());
    EXPECT_FALSE(fromGroups({0xfe81, 0, 0, 0, 0, 0, 0, 1}).isLinkLocal());
    EXPECT_FALSE(fromGroups({0xfebf, 0, 0, 0, 0, 0, 0, 1}).isLinkLocal());
    EXPECT_FALSE(fromGroups({0xff02, 0, 0, 0, 0, 0, 0, 1}).isLinkLocal());
}

TEST(Endpoint6, Order)
{
    // Each entry comes strictly before the next one.
    const std::vector<Endpoint6> list = {
        Endpoint6(),
        [] { Endpoint6 e; e.setScope(1); return e; }(),
        fromGroups({0, 0, 0, 0, 0, 0, 0, 0}, 1),
        Endpoint6::loopback(0),
        Endpoint6(10, 0, 0, 1, 0),
        fromGroups({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 80, 2),
        fromGroups({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 80, 3),
        fromGroups({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 256, 0),
        fromGroups({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 443, 0),
        fromGroups({0xfe80, 0, 0, 0, 0, 0, 0, 2}, 0, 0),
        fromGroups({0xfe80, 0, 0, 0, 0, 0, 1, 0}, 0, 0),
        fromGroups({0xff02, 0, 0, 0, 0, 0, 0, 1}, 0, 0),
    };
    // Address bytes decide first, from the first byte on, so fe80::1:0 follows fe80::2. Then the
    // port decides by value, so port 1 with scope 0 follows port 0 with scope 1. The scope breaks
    // the remaining ties, as for port 80 with scopes 2 and 3. endpointCompare returns exactly -1,
    // 0 or 1, and endpointLess agrees with it.
    for (size_t i = 0; i < list.size(); ++i) {
        for (size_t j = 0; j < list.size(); ++j) {
            int expected = i < j ? -1 : (i == j ? 0 : 1);
            EXPECT_EQ(endpointCompare(list[i], list[j]), expected) << i << " vs " << j;
            EXPECT_EQ(endpointLess(list[i], list[j]), i < j) << i << " vs " << j;
        }
    }
    // The port orders by its numeric value although it is stored high byte first.
    EXPECT_TRUE(endpointLess(fromGroups({1}, 0x00ff), fromGroups({1}, 0x0100)));

    // EndpointLess lets Endpoint6 serve as a map key. begin() holds the smallest key: fe80::1 with
    // port 80.
    std::map<Endpoint6, int, EndpointLess> m;
    m[fromGroups({0xfe80, 0, 0, 0, 0, 0, 0, 2})] = 2;
    m[fromGroups({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 443)] = 1;
    m[fromGroups({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 80)] = 0;
    EXPECT_EQ(m.begin()->second, 0);
}

TEST(Endpoint6, AddressToText)
{
    struct Case {
        std::initializer_list<uint16_t> groups;
        const char* text;
    };
    // Texts are lowercase hex without leading zeros. The first run of two or more zero groups
    // becomes "::" even when a later run is longer, so {1,0,0,2,0,0,0,3} gives 1::2:0:0:0:3. A
    // lone zero group stays "0".
    const Case cases[] = {
        {{0xfe80, 0, 0, 0, 0, 0, 0, 1}, "fe80::1"},
        {{0xff02, 0, 0, 0, 0, 0, 0, 1}, "ff02::1"},
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {{1, 0, 2, 3, 4, 5, 6, 7}, "1:0:2:3:4:5:6:7"},
        {{0, 1, 0, 0, 0, 5, 6, 7}, "0:1::5:6:7"},
        {{1, 2, 3, 4, 5, 6, 0, 0}, "1:2:3:4:5:6::"},
        {{1, 0, 0, 2, 0, 0, 0, 3}, "1::2:0:0:0:3"},
        {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
        {{0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}, "::ffff:7f00:1"},
        {{0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff},
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {{0x10, 0x100, 0x1000, 0xabc, 0, 0xd, 0, 0xe}, "10:100:1000:abc:0:d:0:e"},
        {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
    };
    for (const Case& c : cases) {
        Endpoint6 e = fromGroups(c.groups);
        EXPECT_EQ(text(e), c.text);
        // Every produced text reads back to the same address.
        uint8_t back[16];
        ASSERT_TRUE(parseIPv6(back, c.text)) << c.text;
        EXPECT_EQ(std::memcmp(back, e.address(), 16), 0) << c.text;
    }
}

TEST(Endpoint6, OtherTextForms)
{
    std::string s = "stale";
    endpointToText(Endpoint6::loopback(0), s);
    EXPECT_EQ(s, "::1,0");
    endpointToText(fromGroups({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 19642, 4), s);
    EXPECT_EQ(s, "fe80::1,19642");
    Endpoint6 e = fromGroups({0xfe80, 0x0a0b, 0, 0x100}, 65535);
    portToText(e, s);
    EXPECT_EQ(s, "65535");
    EXPECT_EQ(groupToText(e, 0), "fe80");
    EXPECT_EQ(groupToText(e, 1), "a0b");
    EXPECT_EQ(groupToText(e, 2), "0");
    EXPECT_EQ(groupToText(e, 3), "100");
    e = Endpoint6(0, 10, 100, 255, 0);
    ipv4ToText(e, s);
    EXPECT_EQ(s, "0.10.100.255");
    portToText(e, s);
    EXPECT_EQ(s, "0");
}

TEST(Endpoint6, HexDigitValue)
{
    // All 256 char values, negative ones included where char is signed, map either to their digit
    // value or to 0xFFFF. Both cases of a to f count.
    for (int c = 0; c < 256; ++c) {
        char ch = static_cast<char>(c);
        unsigned expected = 0xFFFF;
        if (c >= '0' && c <= '9') expected = unsigned(c - '0');
        if (c >= 'a' && c <= 'f') expected = unsigned(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') expected = unsigned(c - 'A' + 10);
        EXPECT_EQ(hexDigitValue(ch), expected) << c;
    }
}

TEST(Endpoint6, ParseIPv6)
{
    struct Case {
        const char* text;
        bool ok;
        std::initializer_list<uint16_t> groups;
    };
    // Accepted: upper or lower case, one to four digits per group, and "::" for one or more zero
    // groups, as in 1:2:3:4:5:6::7. A single colon at either end reads as a zero group. Refused: a
    // scope suffix, dotted IPv4, brackets, spaces, five digits, two gaps, nine groups, seven
    // groups without a gap, and a gap left with no group to stand for.
    const Case cases[] = {
        {"FE80::A:b:C:d", true, {0xfe80, 0, 0, 0, 0xa, 0xb, 0xc, 0xd}},
        {"2001:db8::1", true, {0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}},
        {"1:2:3:4:5:6::7", true, {1, 2, 3, 4, 5, 6, 0, 7}},
        {"::1", true, {0, 0, 0, 0, 0, 0, 0, 1}},
        {"1::", true, {1, 0, 0, 0, 0, 0, 0, 0}},
        {"::", true, {0, 0, 0, 0, 0, 0, 0, 0}},
        {":1:2:3:4:5:6:7", true, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"1:2:3:4:5:6:7:", true, {1, 2, 3, 4, 5, 6, 7, 0}},
        {"0001:02:003:0004:5:6:7:8", true, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"1:2:3:4:5:6:7:8", true, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"1::2:0:0:0:3", true, {1, 0, 0, 2, 0, 0, 0, 3}},
        {"::ffff:7f00:1", true, {0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}},
        {"1:2::3:4", true, {1, 2, 0, 0, 0, 0, 3, 4}},
        // Failures.
        {"", false, {}},
        {"fe80::1%3", false, {}},
        {"::ffff:1.2.3.4", false, {}},
        {"1::2::3", false, {}},
        {"12345::1", false, {}},
        {"1:2:3:4:5:6:7:8:9", false, {}},
        {"1:2:3:4:5:6:7:8:", false, {}},
        {"1:2:3:4:5:6:7", false, {}},
        {"::2:3:4:5:6:7:8", false, {}},     // gap standing for no group
        {"1:2:3:4:5:6:7::", false, {}},
        {"1:2:3::4:5:6:7:8", false, {}},
        {":::", false, {}},
        {"1:::2", false, {}},
        {"[::1]", false, {}},
        {" ::1", false, {}},
        {"::1 ", false, {}},
        {"g::1", false, {}},
        {"::-1", false, {}},
    };
    for (const Case& c : cases) {
        uint8_t out[16];
        bool ok = parseIPv6(out, c.text);
        EXPECT_EQ(ok, c.ok) << '"' << c.text << '"';
        // Groups are compared only when both the parser and the table accept the text.
        if (ok && c.ok) {
            Endpoint6 expected = fromGroups(c.groups);
            EXPECT_EQ(std::memcmp(out, expected.address(), 16), 0) << c.text;
        }
    }
    // An embedded NUL character is not part of an address.
    uint8_t out[16];
    EXPECT_FALSE(parseIPv6(out, std::string("::1\0", 4)));
}

TEST(Endpoint6, ParsePort)
{
    struct Case {
        const char* text;
        bool ok;
        uint16_t port;
    };
    // A port is digits only, and an empty text reads as 0; a sign, a space, a comma or 0x is
    // refused. A value above 65535 wraps modulo 65536: 65536 gives 0 and 70000 gives 70000 - 65536
    // = 4464. A refused text leaves the port at 1234, and the scope is never touched.
    const Case cases[] = {
        {"19642", true, 19642}, {"", true, 0},       {"0", true, 0},
        {"65535", true, 65535}, {"65536", true, 0},  {"70000", true, 4464},
        {"007", true, 7},       {"+5", false, 1234}, {"-5", false, 1234},
        {" 5", false, 1234},    {"5 ", false, 1234}, {"5,6", false, 1234},
        {"0x10", false, 1234},
    };
    for (const Case& c : cases) {
        Endpoint6 e;
        e.setPort(1234);
        e.setScope(3);
        EXPECT_EQ(parsePort(e, c.text), c.ok) << c.text;
        EXPECT_EQ(e.port(), c.port) << c.text;
        EXPECT_EQ(e.scope(), 3);
    }
}

TEST(Endpoint6, ParseEndpoint)
{
    struct Case {
        const char* text;
        bool ok;
        std::initializer_list<uint16_t> groups;
        uint16_t port;
    };
    // The comma is required. The address part follows parseIPv6 and the port part follows
    // parsePort, so "fe80::1," gives port 0 and dotted IPv4 is refused. The scope set beforehand,
    // 6, stays.
    const Case cases[] = {
        {"fe80::1,19642", true, {0xfe80, 0, 0, 0, 0, 0, 0, 1}, 19642},
        {"fe80::1,", true, {0xfe80, 0, 0, 0, 0, 0, 0, 1}, 0},
        {"fe80::1,70000", true, {0xfe80, 0, 0, 0, 0, 0, 0, 1}, 4464},
        {"::,1", true, {}, 1},
        {",5", false, {}, 0},
        {"", false, {}, 0},
        {"fe80::1", false, {}, 0},
        {"fe80::1,+5", false, {}, 0},
        {"fe80::1, 5", false, {}, 0},
        {"fe80::1,5,6", false, {}, 0},
        {"fe80::1%2,5", false, {}, 0},
        {"[fe80::1],5", false, {}, 0},
        {"10.0.0.1,5", false, {}, 0},
    };
    for (const Case& c : cases) {
        Endpoint6 e;
        e.setScope(6);
        bool ok = parseEndpoint(e, c.text);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (ok && c.ok) {
            EXPECT_EQ(e, fromGroups(c.groups, c.port, 6)) << c.text;
        }
    }
    // Round trip through the text form (the scope is not part of it).
    Endpoint6 src = fromGroups({0x2001, 0xdb8, 0, 0, 7, 0, 0, 1}, 19642, 3);
    // The text carries no scope, so the receiving endpoint gets scope 3 beforehand for the
    // comparison to hold.
    std::string s;
    endpointToText(src, s);
    Endpoint6 back;
    back.setScope(3);
    ASSERT_TRUE(parseEndpoint(back, s));
    EXPECT_EQ(back, src);
}

TEST(Endpoint6, ParseEndpointIPv4)
{
    struct Case {
        const char* text;
        bool ok;
        uint8_t a, b, c, d;
        uint16_t port;
    };
    // Each field reads like atoi, after leading spaces and a sign up to the first non-digit, and
    // keeps its low byte: 300 gives 300 - 256 = 44, and 99999999999 saturates to a value whose low
    // byte is 255. A negative value fails, while "-0" does not. At least three dots are needed and
    // a fifth field is ignored. The port is read up to a further comma, so "5,6" gives 5, and it
    // wraps like 70000 to 4464.
    const Case cases[] = {
        {"192.168.1.20,8080", true, 192, 168, 1, 20, 8080},
        {"10.0.0.1", true, 10, 0, 0, 1, 0},
        {"300.0.0.1", true, 44, 0, 0, 1, 0},
        {"1.2.3.4,70000", true, 1, 2, 3, 4, 4464},
        {" 1. +2.3x.4,", true, 1, 2, 3, 4, 0},   // atoi reading of each field
        {"1..3.4", true, 1, 0, 3, 4, 0},         // an empty field reads as 0
        {"1.2.3.", true, 1, 2, 3, 0, 0},
        {"1.2.3.4.5", true, 1, 2, 3, 4, 0},
        {"1.2.3.4,5,6", true, 1, 2, 3, 4, 5},
        {"a.b.c.d", true, 0, 0, 0, 0, 0},
        {"1.2.3.-0", true, 1, 2, 3, 0, 0},
        {"99999999999.2.3.4", true, 255, 2, 3, 4, 0}, // beyond int: saturates
        {"10.0.-1.1", false, 0, 0, 0, 0, 0},
        {"10.0.0.1,-1", false, 0, 0, 0, 0, 0},
        {"-99999999999.0.0.1", false, 0, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0, 0},
        {"1.2.3", false, 0, 0, 0, 0, 0},
        {"1.", false, 0, 0, 0, 0, 0},
        {"1.2.", false, 0, 0, 0, 0, 0},
        {"...", true, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Starting from port 99 and scope 4 shows that a successful parse replaces address and
        // port, with 0 for a missing port, and resets the scope to 0.
        Endpoint6 e = Endpoint6::loopback(99);
        e.setScope(4);
        bool ok = parseEndpointIPv4(e, c.text);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (ok && c.ok) {
            EXPECT_EQ(e, Endpoint6(c.a, c.b, c.c, c.d, c.port)) << c.text;
            EXPECT_EQ(e.scope(), 0);
        }
    }
}

/*
 * Tests the wire packet: a 16-byte header of magic, length, type, flags and four 16-bit
 * parameters, followed by a payload padded to a multiple of 8 bytes. PacketBase sends only its own
 * header. Packet keeps the header as a field and copies it into the front of its storage on
 * syncHeader, so flags and sizes must be checked on the right copy. The free functions read
 * received datagrams and must stay inside the received bytes however wrong the length field is.
 * The CRC test pins Crc16 against a bitwise reference.
 */
#include "velmora/packet/Crc16.h"
#include "velmora/packet/Packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace VELMORA;

namespace {

// Builds a received datagram. It writes the first eight 16-bit fields in host byte order (magic,
// length, type 0x1234, flags 1, then p0-p3), cuts them off at received bytes, and fills every byte
// after 16. received may be below 16 to model short datagrams.
std::vector<uint8_t> datagram(uint16_t magic, uint16_t length, size_t received, uint8_t fill = 0xAB)
{
    std::vector<uint8_t> d(received, fill);
    const uint16_t fields[8] = {magic, length, 0x1234, 0x0001, 0x1111, 0x2222, 0x3333, 0x4444};
    if (received != 0)
        std::memcpy(d.data(), fields, received < 16 ? received : 16);
    return d;
}

// Reads a 16-bit field straight from storage, bypassing the header struct, to see what syncHeader
// has or has not written.
uint16_t storedU16(const std::vector<uint8_t>& s, size_t offset)
{
    uint16_t v;
    std::memcpy(&v, s.data() + offset, 2);
    return v;
}

} // namespace

TEST(Packet, HeaderLayoutAndIndex)
{
    // The wire fixes the offsets: magic at 0, length at 2, type at 4, flags at 6 and p0-p3 at
    // 8-15.
    EXPECT_EQ(offsetof(PacketHeader, length), 2u);
    EXPECT_EQ(offsetof(PacketHeader, flags), 6u);
    EXPECT_EQ(offsetof(PacketHeader, p3), 14u);
    EXPECT_EQ(PacketMagic, 100);
    EXPECT_EQ(ControlPort, 19642);
    EXPECT_EQ(CONNECT_REQ, 8);
    EXPECT_EQ(BYTECMD_ANS, 37);
    EXPECT_EQ(LOG_REQ, 40);
    EXPECT_EQ(NOPBREAK_REQ, 42);
    EXPECT_EQ(ALIVE_NOTIFY, 0x8001);
    EXPECT_TRUE(isReplyBad(0x0000));
    EXPECT_TRUE(isReplyBad(0xFFFE));
    EXPECT_FALSE(isReplyBad(0x0001));
    EXPECT_FALSE(isReplyBad(0x0041));
}

TEST(Packet, LengthAndPadRule)
{
    // The length field holds the datagram size, a multiple of 8, plus the pad count in its low 3
    // bits. For 5 payload bytes: size = (5 + 23) & ~7 = 24, pad = 24 - 16 - 5 = 3, length = 24 + 3
    // = 0x1B. The receiver recovers the payload as (length & ~7) - 16 - (length & 7).
    struct Case {
        uint16_t n;
        uint16_t length;
        size_t size;
    };
    const Case cases[] = {
        {0, 0x0010, 16},      {1, 0x001F, 24},      {5, 0x001B, 24},     {7, 0x0019, 24},
        {8, 0x0018, 24},      {9, 0x0027, 32},      {11, 0x0025, 32},    {16, 0x0020, 32},
        {65505, 0xFFFF, 65528}, {65512, 0xFFF8, 65528},
    };
    for (const Case& c : cases) {
        Packet p;
        p.header.type = TEXT_ANS;
        ASSERT_TRUE(p.setPayloadSize(c.n)) << c.n;
        EXPECT_EQ(p.header.length, c.length) << c.n;
        EXPECT_EQ(p.size, c.size) << c.n;
        EXPECT_EQ(p.storage.size(), c.size) << c.n;
        EXPECT_EQ(p.data, p.storage.data());
        EXPECT_EQ(p.payloadLength(), c.n);
        EXPECT_EQ(p.payload(), p.storage.data() + 16);
        // fillPayload writes only the payload, so the pad bytes must still read zero in the check
        // below.
        p.fillPayload(0x5A);
        // syncHeader copies the header, with the length set by setPayloadSize, into the front of
        // storage; until then those bytes are not the header.
        p.syncHeader();
        // The receiver sees the same payload length, the payload and a zero pad.
        std::vector<uint8_t> d(p.data, p.data + p.size);
        EXPECT_TRUE(isValidPacket(d));
        EXPECT_EQ(packetType(d), TEXT_ANS);
        EXPECT_EQ(packetPayloadLength(d), c.n);
        for (size_t i = 16; i < d.size(); ++i)
            ASSERT_EQ(d[i], i < 16u + c.n ? 0x5A : 0x00) << "n " << c.n << " byte " << i;
    }
}

TEST(Packet, PadIsClearedWhenPayloadShrinks)
{
    Packet p;
    ASSERT_TRUE(p.setPayload("abcdefghijklmnop")); // 16 bytes, no pad
    // Shrinking from 16 bytes to 9 keeps size 32 and clears bytes 24-31, the last 8-byte word of
    // the datagram. The ninth payload byte shares that word with the pad, so only the first 8
    // bytes keep their old content.
    ASSERT_TRUE(p.setPayloadSize(9));              // reuse: old content kept, pad cleared
    ASSERT_EQ(p.size, 32u);
    EXPECT_EQ(std::memcmp(p.payload(), "abcdefgh", 8), 0);
    for (size_t i = 24; i < 32; ++i)
        EXPECT_EQ(p.storage[i], 0) << i;

    // A reused packet with room for more: the pad at the end of the datagram is cleared, not
    // the end of the storage.
    Packet q;
    ASSERT_TRUE(q.setPayloadSize(200, 400));
    q.fillPayload(0xEE);
    // With capacity 400 the storage stays at 416 bytes while the datagram shrinks to 32. The clear
    // covers bytes 24-31 of the datagram, and the payload bytes before them keep 0xEE.
    ASSERT_TRUE(q.setPayloadSize(13, 400));
    ASSERT_EQ(q.size, 32u);
    EXPECT_EQ(q.storage.size(), 416u);
    for (size_t i = 16; i < 24; ++i)
        EXPECT_EQ(q.storage[i], 0xEE) << i;
    for (size_t i = 24; i < 32; ++i)
        EXPECT_EQ(q.storage[i], 0) << i;
}

TEST(Packet, RefusesPayloadBeyondLengthField)
{
    Packet p;
    ASSERT_TRUE(p.setPayload("hello"));
    const std::vector<uint8_t> before = p.storage;
    // 65513 bytes would need size (65513 + 23) & ~7 = 65536, which 16 bits cannot hold, and an
    // oversized capacity is refused the same way. Each refusal must leave storage, size and header
    // untouched.
    EXPECT_FALSE(p.setPayloadSize(65513));
    EXPECT_FALSE(p.setPayloadSize(65535));
    EXPECT_FALSE(p.setPayloadSize(10, 65513));
    EXPECT_FALSE(p.setPayload(std::string(65513, 'x')));
    EXPECT_FALSE(p.setPayload(std::string(70000, 'x'))); // would wrap a 16-bit count
    EXPECT_EQ(p.storage, before);
    EXPECT_EQ(p.payloadLength(), 5u);
    EXPECT_EQ(p.size, 24u);
    EXPECT_EQ(p.header.length, 0x001B);

    // 65512 is the largest accepted payload: size 65528, no pad, length 0xFFF8.
    ASSERT_TRUE(p.setPayload(std::string(65512, 'y')));
    EXPECT_EQ(p.header.length, 0xFFF8);
    EXPECT_EQ(p.size, 65528u);
}

TEST(Packet, CapacityKeepsOneAllocation)
{
    Packet p;
    // The second argument sizes storage for later payloads, (4000 + 23) & ~7 = 4016 bytes, while
    // size and span() cover only the current 32-byte datagram. Payloads up to that capacity then
    // reuse one buffer.
    ASSERT_TRUE(p.setPayloadSize(10, 4000));
    EXPECT_EQ(p.size, 32u);
    EXPECT_EQ(p.storage.size(), size_t((4000 + 23) & 0xFFF8));
    EXPECT_EQ(p.storageSpan().size(), p.storage.size());
    EXPECT_EQ(p.span().size(), 32u);
    const uint8_t* buffer = p.storage.data();
    for (uint16_t n : {100, 3999, 4000, 1, 0}) {
        ASSERT_TRUE(p.setPayloadSize(n, 4000));
        EXPECT_EQ(p.storage.data(), buffer) << n;
        EXPECT_EQ(p.data, buffer);
        EXPECT_EQ(p.size, size_t((n + 23) & 0xFFF8));
    }
    // A capacity below n counts as n.
    ASSERT_TRUE(p.setPayloadSize(40, 8));
    EXPECT_EQ(p.storage.size(), 56u);

    Packet r;
    // reserve only allocates. Storage holds just the 16 header bytes with data pointing at them,
    // and a payload within the reservation keeps that buffer.
    r.reserve(2000);
    EXPECT_GE(r.storage.capacity(), size_t((2000 + 23) & ~7));
    EXPECT_EQ(r.storage.size(), 16u);
    EXPECT_EQ(r.data, r.storage.data());
    buffer = r.storage.data();
    ASSERT_TRUE(r.setPayloadSize(2000));
    EXPECT_EQ(r.storage.data(), buffer);
}

TEST(Packet, SetPayloadLeavesHeaderUnsynced)
{
    Packet p;
    // set changes only the header field; storage keeps zeros in its first bytes until syncHeader
    // copies the header over.
    p.set(NAME_REQ, uint16_t(1));
    ASSERT_TRUE(p.setPayload("velmora"));
    EXPECT_EQ(storedU16(p.storage, 0), 0); // not synced yet
    EXPECT_EQ(std::memcmp(p.payload(), "velmora", 7), 0);
    // Byte 23 is the single pad byte after the 7 payload bytes and must be zero.
    EXPECT_EQ(p.storage[23], 0);
    p.syncHeader();
    std::vector<uint8_t> d(p.storage.begin(), p.storage.begin() + p.size);
    ASSERT_TRUE(isValidPacket(d));
    EXPECT_EQ(packetType(d), NAME_REQ);
    EXPECT_EQ(packetFlags(d), 1);
    std::string text = "stale";
    // payloadToString replaces the string's content rather than appending to it.
    payloadToString(d, text);
    EXPECT_EQ(text, "velmora");
}

TEST(Packet, HeaderOnlyRequests)
{
    // A default PacketBase is a complete header-only request: data points at its own header, and
    // both size and length are 16.
    PacketBase a;
    EXPECT_EQ(a.header.magic, 100);
    EXPECT_EQ(a.header.length, 16);
    EXPECT_EQ(a.size, 16u);
    EXPECT_EQ(a.data, reinterpret_cast<const uint8_t*>(&a.header));

    // Four values after the type go to p0-p3 and leave flags at 0, whereas set with five values
    // puts the first one in flags.
    PacketBase b(INFO_REQ, 1, 2, 3, 4);
    EXPECT_EQ(b.type(), INFO_REQ);
    EXPECT_EQ(b.header.flags, 0);
    EXPECT_EQ(b.p1(), 2);
    EXPECT_EQ(b.p3(), 4);

    // The 64-bit value is split low half first, so p0 gets the lowest 16 bits and p3 the highest;
    // packetValue64 joins them back.
    PacketBase c(FORMAT_REQ, uint64_t(0x0123456789ABCDEFull));
    EXPECT_EQ(c.header.p0, 0xCDEF);
    EXPECT_EQ(c.p1(), 0x89AB);
    EXPECT_EQ(c.p2(), 0x4567);
    EXPECT_EQ(c.p3(), 0x0123);
    std::vector<uint8_t> d(c.span().data(), c.span().data() + c.span().size());
    ASSERT_TRUE(isValidPacket(d));
    EXPECT_EQ(packetValue64(d), 0x0123456789ABCDEFull);
    EXPECT_EQ(packetPayloadLength(d), 0);

    // Each set rewrites every field it owns: the 16-bit form sets flags and clears p0, and the
    // 64-bit form clears flags.
    c.set(CAPS_REQ, uint16_t(0x10));
    EXPECT_EQ(c.type(), CAPS_REQ);
    EXPECT_EQ(c.header.flags, 0x10);
    EXPECT_EQ(c.header.p0, 0);
    c.set(DATASIZE_REQ, 7, 1, 2, 3, 4);
    EXPECT_EQ(c.header.flags, 7);
    EXPECT_EQ(c.p0(), 1);
    c.set(FORMAT_REQ, uint64_t(0xFFFF000000000001ull));
    EXPECT_EQ(c.header.flags, 0);
    EXPECT_EQ(c.p0(), 1);
    EXPECT_EQ(c.p3(), 0xFFFF);

    // On a PacketBase the wire header is the own header.
    c.updateFlags(0x0000, 0x0041);
    // updateFlags clears the bits of its first argument and sets those of its second, so setting
    // 0x0041 and then clearing bit 0 leaves 0x0040.
    c.updateFlags(0x0001, 0x0000);
    EXPECT_EQ(c.header.flags, 0x0040);

    // A copy sends its own header, not the original's.
    PacketBase copy(c);
    EXPECT_EQ(copy.data, reinterpret_cast<const uint8_t*>(&copy.header));
    a = c;
    EXPECT_EQ(a.data, reinterpret_cast<const uint8_t*>(&a.header));
    EXPECT_EQ(a.header.flags, 0x0040);
}

TEST(Packet, UpdateFlagsActsOnSyncedCopy)
{
    Packet p;
    p.set(STREAMNAME_REQ, uint16_t(0x0081));
    ASSERT_TRUE(p.setPayload("x"));
    p.syncHeader();
    // On a Packet, updateFlags edits the synced copy in storage, not header. Starting from 0x0081,
    // clearing bit 0 and setting 0x0040 gives 0x00C0 on the wire, and a later syncHeader would
    // write 0x0081 back.
    p.updateFlags(0x0001, 0x0040);
    EXPECT_EQ(storedU16(p.storage, 6), 0x00C0);
    EXPECT_EQ(p.header.flags, 0x0081);
}

TEST(Packet, MovesExchangeStorage)
{
    Packet a;
    ASSERT_TRUE(a.setPayload("first payload"));
    a.header.type = AUDIO_DATA;
    a.syncHeader();
    const uint8_t* aBuffer = a.storage.data();

    Packet b;
    ASSERT_TRUE(b.setPayloadSize(100));
    const uint8_t* bBuffer = b.storage.data();

    // Move assignment swaps the two storages, so each side's data must be re-pointed into the
    // buffer it now owns.
    b = std::move(a);
    EXPECT_EQ(b.storage.data(), aBuffer); // exchanged, not copied
    EXPECT_EQ(b.data, b.storage.data());
    EXPECT_EQ(b.size, 32u);
    EXPECT_EQ(b.payloadLength(), 13u);
    EXPECT_EQ(b.header.type, AUDIO_DATA);
    EXPECT_EQ(std::memcmp(b.payload(), "first payload", 13), 0);
    // The moved-from packet points into its own (exchanged) storage and can be reused.
    EXPECT_EQ(a.storage.data(), bBuffer);
    EXPECT_EQ(a.data, a.storage.data());
    EXPECT_LE(a.size, a.storage.size());
    ASSERT_TRUE(a.setPayload("again"));
    EXPECT_EQ(a.data, a.storage.data());

    // Move construction leaves the source as an empty header-only packet whose data points at its
    // own header.
    Packet c(std::move(b));
    EXPECT_EQ(c.storage.data(), aBuffer);
    EXPECT_EQ(c.data, c.storage.data());
    EXPECT_EQ(c.size, 32u);
    EXPECT_EQ(c.payloadLength(), 13u);
    EXPECT_EQ(b.data, reinterpret_cast<const uint8_t*>(&b.header));
    EXPECT_EQ(b.size, 16u);
    b = std::move(c);
    EXPECT_EQ(b.data, aBuffer);
    EXPECT_EQ(c.data, reinterpret_cast<const uint8_t*>(&c.header)); // c got b's empty storage
    c = std::move(b);
    EXPECT_EQ(c.data, aBuffer);
    EXPECT_EQ(c.payloadLength(), 13u);
}

TEST(Packet, IsValidPacket)
{
    struct Case {
        uint16_t magic;
        uint16_t length;
        size_t received;
        bool valid;
        uint16_t payloadLength;
    };
    // A datagram is valid when the magic is 100, at least 16 bytes arrived, and at least length &
    // ~7 bytes arrived; extra bytes are ignored. The payload length is reported even for invalid
    // datagrams: length 0x0027 claims 9 payload bytes, and 31 received bytes still hold them.
    const Case cases[] = {
        {100, 0x0010, 16, true, 0},
        {100, 0x0010, 15, false, 0},
        {101, 0x0010, 16, false, 0},
        {100, 0x0020, 24, false, 8},  // length says 32, 24 arrived
        {100, 0x0018, 40, true, 8},   // longer than the length field: extra bytes ignored
        {100, 0x001F, 40, true, 1},
        {100, 0x001F, 24, true, 1},
        {100, 0x0027, 31, false, 9},
        {100, 0xFFF8, 65528, true, 65512},
        {100, 0xFFF8, 65527, false, 65511},
    };
    for (const Case& c : cases) {
        // Exactly sized heap buffers, so that a read past the end is caught under ASan.
        auto d = std::make_unique<std::vector<uint8_t>>(datagram(c.magic, c.length, c.received));
        d->shrink_to_fit();
        EXPECT_EQ(isValidPacket(*d), c.valid) << c.length << " / " << c.received;
        EXPECT_EQ(packetPayloadLength(*d), c.payloadLength) << c.length << " / " << c.received;
    }
}

// Whatever a datagram holds, no accessor reads outside the received bytes and the payload never
// extends past them. Run under ASan, each vector is exactly as long as the datagram.
TEST(Packet, MalformedDatagramsStayInBounds)
{
    struct Case {
        uint16_t length;
        size_t received;
        uint16_t payloadLength;
    };
    // The payload length is the claimed size - 16 - pad, limited to the bytes received after the
    // header and floored at zero. Length 0x0017 claims size 16 with pad 7, which would go
    // negative. Length 0x0020 with 20 bytes received claims 16 but yields the 4 that arrived.
    const Case cases[] = {
        {0x0000, 0, 0},  {0x0010, 1, 0},  {0x0010, 7, 0},   {0x0010, 15, 0},
        {0x0017, 16, 0},                  // size 16, pad 7: below zero, empty payload
        {0x0017, 24, 0},  {0x0008, 16, 0}, {0x000F, 16, 0}, {0x0007, 16, 0},
        {0x001F, 16, 0},                  // claims 1 byte, none received
        {0x0020, 20, 4},                  // claims 16 bytes, 4 received
        {0xFFFF, 17, 1},  {0xFFF8, 100, 84}, {0x0018, 23, 7}, {0x0018, 24, 8},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> d = datagram(PacketMagic, c.length, c.received);
        d.shrink_to_fit();
        const std::string what = std::to_string(c.length) + " / " + std::to_string(c.received);
        (void)isValidPacket(d);
        // Every header field read must stay in bounds; the results are combined only so that the
        // reads are used.
        uint16_t sum = packetType(d) ^ packetFlags(d) ^ packetP0(d) ^ packetP1(d) ^ packetP2(d) ^
                       packetP3(d);
        (void)sum;
        (void)packetValue64(d);
        EXPECT_EQ(packetData(d), d.data());
        const uint16_t n = packetPayloadLength(d);
        EXPECT_EQ(n, c.payloadLength) << what;
        const uint8_t* payload = packetPayload(d);
        ASSERT_GE(payload, d.data()) << what;
        ASSERT_LE(payload + n, d.data() + d.size()) << what;
        std::string text = "stale";
        payloadToString(d, text);
        EXPECT_EQ(text.size(), n) << what;
        // The string holds exactly the received payload bytes, all of them 0xAB fill.
        EXPECT_EQ(text, std::string(n, char(0xAB))) << what;
    }
    // Short datagrams: fields that were not received read as zero.
    std::vector<uint8_t> shortOne = datagram(PacketMagic, 0x0010, 9);
    shortOne.shrink_to_fit();
    // Nine bytes hold type and flags in full but only half of p0, so p0 and the 64-bit value read
    // as zero.
    EXPECT_EQ(packetType(shortOne), 0x1234);
    EXPECT_EQ(packetFlags(shortOne), 0x0001);
    EXPECT_EQ(packetP0(shortOne), 0);
    EXPECT_EQ(packetValue64(shortOne), 0u);
    // An empty datagram is invalid, and its payload is empty and starts at the vector's data()
    // pointer.
    std::vector<uint8_t> empty;
    EXPECT_FALSE(isValidPacket(empty));
    EXPECT_EQ(packetPayloadLength(empty), 0);
    EXPECT_EQ(packetPayload(empty), empty.data());
}

TEST(Crc16, CheckValueAndState)
{
    // A fresh CRC holds 0xFFFF, and final() is the state XORed with 0xFFFF, so it reads 0 before
    // any data.
    Crc16 crc;
    EXPECT_EQ(crc.value(), 0xFFFF);
    EXPECT_EQ(crc.final(), 0x0000);

    const char* check = "123456789";
    crc.update(TAVRO::ByteSpan(check, 9));
    EXPECT_EQ(crc.final(), 0xB4C8);
    EXPECT_EQ(crc.value(), 0xB4C8 ^ 0xFFFF);
    EXPECT_EQ(crc.final(), 0xB4C8); // final leaves the state alone

    // Feeding in pieces gives the same result.
    EXPECT_EQ(crc.reset(), 0xFFFF);
    crc.update(TAVRO::ByteSpan(check, 4));
    crc.update(TAVRO::ByteSpan());
    crc.update(TAVRO::ByteSpan(check + 4, 5));
    EXPECT_EQ(crc.final(), 0xB4C8);

    // Against a bitwise reference over a longer buffer.
    std::vector<uint8_t> bytes(1000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    uint16_t ref = 0xFFFF;
    for (uint8_t b : bytes) {
        ref ^= b;
        for (int k = 0; k < 8; ++k)
            ref = (ref & 1) ? static_cast<uint16_t>((ref >> 1) ^ 0xA001) : static_cast<uint16_t>(ref >> 1);
    }
    crc.reset();
    crc.update(TAVRO::ByteSpan(bytes));
    EXPECT_EQ(crc.final(), static_cast<uint16_t>(ref ^ 0xFFFF));
}

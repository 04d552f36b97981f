#pragma once
// The datagram of the Velmora protocol: a 16-byte header, optionally followed by a payload
// padded with zero bytes to a multiple of 8. The length field carries the datagram size with
// the pad count in its low 3 bits.

#include "tavro/src/Network/ByteSpan.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace VELMORA {

using TAVRO::ByteSpan;

// All fields little-endian, which is the host order of every platform this runs on.
struct PacketHeader {
    uint16_t magic;
    uint16_t length;
    uint16_t type;
    uint16_t flags;
    uint16_t p0;
    uint16_t p1;
    uint16_t p2;
    uint16_t p3;
};
static_assert(sizeof(PacketHeader) == 16, "the header is 16 bytes on the wire");

constexpr uint16_t PacketMagic = 100;
constexpr uint16_t ControlPort = 19642;
constexpr size_t PacketHeaderSize = 16;
// The largest payload the length field can describe (length 0xFFF8, datagram 65528 bytes).
constexpr size_t MaxPayloadLength = 65512;

enum MessageType : uint16_t {
    FIND_REQ = 0,
    FIND_ANS = 1,
    INFO_REQ = 2,
    INFO_ANS = 3,
    CAPS_REQ = 4,
    CAPS_ANS = 5,
    LATENCY_REQ = 6,
    LATENCY_ANS = 7,
    CONNECT_REQ = 8,
    CONNECT_ANS = 9,
    AUDIO_DATA = 10,
    SINK_STATUS = 11,
    DSICONNECT_REQ = 12,
    DSICONNECT_ANS = 13,
    DATASIZE_REQ = 14,
    DATASIZE_ANS = 15,
    TEXT_REQ = 16,
    TEXT_ANS = 17,
    CONNECTPRE_REQ = 18,
    CONNECTPRE_ANS = 19,
    FORMAT_REQ = 20,
    FORMAT_ANS = 21,
    NAME_REQ = 22,
    NAME_ANS = 23,
    STREAMNAME_REQ = 24,
    STREAMNAME_ANS = 25,
    XFEROPEN_REQ = 26,
    XFEROPEN_ANS = 27,
    XFERDATA = 28,
    XFERACK = 29,
    XFEREND_REQ = 30,
    XFEREND_ANS = 31,
    QUERY1_REQ = 32,
    QUERY1_ANS = 33,
    QUERY2_REQ = 34,
    QUERY2_ANS = 35,
    BYTECMD_REQ = 36,
    BYTECMD_ANS = 37,
    LOG_REQ = 40,
    LOG_LINE = 41,
    NOPBREAK_REQ = 42,
    ALIVE_NOTIFY = 0x8001,
};

// A reply is good only with bit 0 of its flags set.
constexpr bool isReplyBad(uint16_t flags) { return (flags & 0x0001) == 0; }

// The length field for a payload of n bytes: datagram size | pad count.
constexpr uint16_t packetLengthField(size_t n)
{
    return static_cast<uint16_t>(((n + 23) & 0xFFF8) | ((0u - n) & 7));
}
// The datagram size for a payload of n bytes (the smallest multiple of 8 >= 16 + n).
constexpr size_t packetDatagramSize(size_t n) { return (n + 23) & ~size_t(7); }

// A header-only request. `data` points at the own header, so a PacketBase is built where it is
// sent; copies point at their own header too.
class PacketBase {
public:
    PacketBase();
    explicit PacketBase(uint16_t type);
    PacketBase(uint16_t type, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3);
    PacketBase(uint16_t type, uint64_t value);
    PacketBase(const PacketBase& other);
    PacketBase& operator=(const PacketBase& other);

    // Pass the flags as uint16_t and a 64-bit value as uint64_t: the two-argument forms differ
    // only in that type.
    void set(uint16_t type, uint16_t flags, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3);
    void set(uint16_t type, uint64_t value);
    void set(uint16_t type, uint16_t flags);

    // Changes the flags of the header that goes on the wire (the synced copy for a Packet).
    void updateFlags(uint16_t clear, uint16_t set);

    ByteSpan span() const { return ByteSpan(data, size); }

    uint16_t type() const { return header.type; }
    uint16_t p0() const { return header.p0; }
    uint16_t p1() const { return header.p1; }
    uint16_t p2() const { return header.p2; }
    uint16_t p3() const { return header.p3; }

    PacketHeader header;
    const uint8_t* data;
    size_t size;

protected:
    const uint8_t* ownHeader() const { return reinterpret_cast<const uint8_t*>(&header); }
};

// A request with a payload. `storage` holds the whole datagram as sent; the inline `header`
// reaches it only through syncHeader(). Not copyable (copies would allocate); moves exchange
// storage.
class Packet : public PacketBase {
public:
    Packet();
    Packet(Packet&& other) noexcept;
    Packet& operator=(Packet&& other) noexcept;
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;

    // Sets the payload size n: length field, datagram size, zero pad. A size above
    // MaxPayloadLength cannot be described by the length field: the call returns false and
    // changes nothing.
    bool setPayloadSize(uint16_t n);
    // The same, but storage keeps room for a payload of `capacity` bytes (capacity >= n; a
    // smaller capacity counts as n) so that a later, larger payload needs no reallocation.
    bool setPayloadSize(uint16_t n, uint16_t capacity);
    // Grows the capacity of storage for a payload of n bytes, keeping its size and content.
    void reserve(uint16_t n);
    void syncHeader();
    void fillPayload(uint8_t value);
    // setPayloadSize(text length) and the text bytes after the header; no header sync.
    // Returns false and changes nothing for a text longer than MaxPayloadLength.
    bool setPayload(const std::string& text);

    ByteSpan storageSpan() const { return ByteSpan(storage); }
    size_t payloadLength() const { return payloadLength_; }
    uint8_t* payload() { return storage.data() + PacketHeaderSize; }
    const uint8_t* payload() const { return storage.data() + PacketHeaderSize; }

    std::vector<uint8_t> storage;

private:
    bool resizeFor(uint16_t n, size_t storageBytes);
    size_t payloadLength_ = 0;
};

// Read access to a received datagram (the bytes exactly as received). Call isValidPacket before
// trusting any field; the accessors themselves never read outside the received bytes, whatever
// they hold (a missing field reads as 0, a payload as empty).
bool isValidPacket(const std::vector<uint8_t>& d);
uint16_t packetType(const std::vector<uint8_t>& d);
uint16_t packetFlags(const std::vector<uint8_t>& d);
uint16_t packetP0(const std::vector<uint8_t>& d);
uint16_t packetP1(const std::vector<uint8_t>& d);
uint16_t packetP2(const std::vector<uint8_t>& d);
uint16_t packetP3(const std::vector<uint8_t>& d);
uint64_t packetValue64(const std::vector<uint8_t>& d);
const uint8_t* packetData(const std::vector<uint8_t>& d);
// Start of the payload; for a datagram shorter than the header, the end of the received bytes.
const uint8_t* packetPayload(const std::vector<uint8_t>& d);
// From the length field; 0 when the field gives less than nothing, and never more than the
// bytes received after the header.
uint16_t packetPayloadLength(const std::vector<uint8_t>& d);
void payloadToString(const std::vector<uint8_t>& d, std::string& out);

} // namespace VELMORA

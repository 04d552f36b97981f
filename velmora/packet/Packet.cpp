/*
 * Builds outgoing datagrams and reads received ones. A PacketBase sends its inline header, so data
 * points at that header and size stays 16. A Packet sends storage, whose first 16 bytes take the
 * inline header only when syncHeader runs, so set() and setPayloadSize() change what goes out only
 * after that, while updateFlags writes the outgoing bytes directly. The free functions read fields
 * of a received vector with bounds checks, giving 0 or an empty payload past its end.
 */
#include "velmora/packet/Packet.h"

#include <cstring>

namespace VELMORA {

namespace {

// The length field starts at 16 with pad count 0, which is packetLengthField(0), the value for a
// header with no payload.
PacketHeader makeHeader(uint16_t type, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3)
{
    return PacketHeader{PacketMagic, static_cast<uint16_t>(PacketHeaderSize), type, 0, p0, p1, p2, p3};
}

// Word i of value, lowest first: word(v, 0) is bits 0-15 and word(v, 3) bits 48-63, so p0 carries
// the low word.
uint16_t word(uint64_t value, int i) { return static_cast<uint16_t>(value >> (16 * i)); }

// A 16-bit field at `offset`, or 0 when the datagram is too short to hold it.
uint16_t readU16(const std::vector<uint8_t>& d, size_t offset)
{
    if (d.size() < offset + 2)
        return 0;
    uint16_t v;
    // Copied through memcpy, so any offset or buffer alignment works; the value is in host order.
    std::memcpy(&v, d.data() + offset, 2);
    return v;
}

} // namespace

PacketBase::PacketBase() : header(makeHeader(0, 0, 0, 0, 0)), data(ownHeader()), size(PacketHeaderSize) {}

PacketBase::PacketBase(uint16_t type) : PacketBase(type, 0, 0, 0, 0) {}

PacketBase::PacketBase(uint16_t type, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3)
    : header(makeHeader(type, p0, p1, p2, p3)), data(ownHeader()), size(PacketHeaderSize)
{
}

PacketBase::PacketBase(uint16_t type, uint64_t value)
    : PacketBase(type, word(value, 0), word(value, 1), word(value, 2), word(value, 3))
{
}

// Only the header is copied: data is aimed at this object's own header and size reset to 16, so a
// copy never points into the source.
PacketBase::PacketBase(const PacketBase& other) : header(other.header), data(ownHeader()), size(PacketHeaderSize) {}

PacketBase& PacketBase::operator=(const PacketBase& other)
{
    header = other.header;
    data = ownHeader();
    size = PacketHeaderSize;
    return *this;
}

// Writes only the inline header; magic and length stay, and for a Packet nothing reaches storage
// until syncHeader.
void PacketBase::set(uint16_t type, uint16_t flags, uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3)
{
    header.type = type;
    header.flags = flags;
    header.p0 = p0;
    header.p1 = p1;
    header.p2 = p2;
    header.p3 = p3;
}

void PacketBase::set(uint16_t type, uint64_t value)
{
    set(type, 0, word(value, 0), word(value, 1), word(value, 2), word(value, 3));
}

void PacketBase::set(uint16_t type, uint16_t flags)
{
    set(type, flags, 0, 0, 0, 0);
}

// Edits the bytes data points at, which for a Packet are storage, so a later syncHeader copies the
// inline flags back over this change. Example: flags 0x0003, clear 0x0001, set 0x0004 gives
// 0x0006.
void PacketBase::updateFlags(uint16_t clear, uint16_t set)
{
    // `data` always points at memory this object owns: its own header or its storage.
    uint8_t* p = const_cast<uint8_t*>(data) + offsetof(PacketHeader, flags);
    uint16_t flags;
    std::memcpy(&flags, p, 2);
    flags = static_cast<uint16_t>((flags & ~clear) | set);
    std::memcpy(p, &flags, 2);
}

Packet::Packet() : storage(PacketHeaderSize, 0)
{
    data = storage.data();
}

// PacketBase(other) copies only the header; size, payload length and pointer are then taken over
// with the storage, and the other side's storage is cleared because a moved-from vector's contents
// are unspecified.
Packet::Packet(Packet&& other) noexcept : PacketBase(other), storage(std::move(other.storage))
{
    size = other.size;
    payloadLength_ = other.payloadLength_;
    data = storage.data();
    // The moved-from packet is left pointing at its own header, never at foreign storage.
    other.storage.clear();
    other.data = other.ownHeader();
    other.size = PacketHeaderSize;
    other.payloadLength_ = 0;
}

Packet& Packet::operator=(Packet&& other) noexcept
{
    // Without this return, the resets of other below would zero this packet's own size and payload
    // length.
    if (this == &other)
        return *this;
    header = other.header;
    size = other.size;
    payloadLength_ = other.payloadLength_;
    storage.swap(other.storage);
    data = storage.data();
    // The moved-from packet now holds our old storage; keep its pointer and size inside it.
    if (other.storage.size() >= PacketHeaderSize) {
        other.data = other.storage.data();
    } else {
        other.data = other.ownHeader();
    }
    other.size = PacketHeaderSize;
    other.payloadLength_ = 0;
    return *this;
}

bool Packet::resizeFor(uint16_t n, size_t storageBytes)
{
    if (n > MaxPayloadLength)
        return false;
    // Example n = 5: datagram (5 + 23) & ~7 = 24 bytes, length field 24 | 3 = 27, the 3 being the
    // pad bytes.
    const size_t bytes = packetDatagramSize(n);
    header.length = packetLengthField(n);
    storage.resize(storageBytes);
    data = storage.data();
    size = bytes;
    payloadLength_ = n;
    // Zeroes the last 8-byte word of the datagram, which holds the pad; payload bytes in that word
    // are cleared too, so the payload is written after this call (n = 13 clears bytes 24-31,
    // payload bytes 24-28 included). A multiple of 8 has no pad, and n = 0 must skip this, since
    // bytes - 8 would fall in the header.
    if (n % 8 != 0)
        std::memset(storage.data() + bytes - 8, 0, 8);
    return true;
}

bool Packet::setPayloadSize(uint16_t n)
{
    return resizeFor(n, packetDatagramSize(n));
}

bool Packet::setPayloadSize(uint16_t n, uint16_t capacity)
{
    // Example n = 5, capacity 100: storage grows to 120 bytes while size stays 24.
    if (capacity < n)
        capacity = n;
    if (capacity > MaxPayloadLength)
        return false;
    return resizeFor(n, packetDatagramSize(capacity));
}

void Packet::reserve(uint16_t n)
{
    storage.reserve(packetDatagramSize(n));
    // reserve can reallocate, so data is re-aimed; a moved-from packet has empty storage and goes
    // back to its own header.
    data = storage.empty() ? ownHeader() : storage.data();
}

void Packet::syncHeader()
{
    if (storage.size() >= PacketHeaderSize)
        std::memcpy(storage.data(), &header, PacketHeaderSize);
}

void Packet::fillPayload(uint8_t value)
{
    if (payloadLength_ != 0)
        std::memset(storage.data() + PacketHeaderSize, value, payloadLength_);
}

bool Packet::setPayload(const std::string& text)
{
    // Checked before the cast: a text of 65541 bytes would otherwise narrow to 5 and pass.
    if (text.size() > MaxPayloadLength)
        return false;
    if (!setPayloadSize(static_cast<uint16_t>(text.size())))
        return false;
    if (!text.empty())
        std::memcpy(storage.data() + PacketHeaderSize, text.data(), text.size());
    return true;
}

bool isValidPacket(const std::vector<uint8_t>& d)
{
    if (d.size() < PacketHeaderSize)
        return false;
    // The length's low 3 bits are the pad count, so & 0xFFF8 gives the datagram size; extra bytes
    // after it are accepted.
    return readU16(d, offsetof(PacketHeader, magic)) == PacketMagic &&
           d.size() >= (readU16(d, offsetof(PacketHeader, length)) & 0xFFF8u);
}

uint16_t packetType(const std::vector<uint8_t>& d) { return readU16(d, offsetof(PacketHeader, type)); }
uint16_t packetFlags(const std::vector<uint8_t>& d) { return readU16(d, offsetof(PacketHeader, flags)); }
uint16_t packetP0(const std::vector<uint8_t>& d) { return readU16(d, offsetof(PacketHeader, p0)); }
uint16_t packetP1(const std::vector<uint8_t>& d) { return readU16(d, offsetof(PacketHeader, p1)); }
uint16_t packetP2(const std::vector<uint8_t>& d) { return readU16(d, offsetof(PacketHeader, p2)); }
uint16_t packetP3(const std::vector<uint8_t>& d) { return readU16(d, offsetof(PacketHeader, p3)); }

uint64_t packetValue64(const std::vector<uint8_t>& d)
{
    return uint64_t(packetP0(d)) | (uint64_t(packetP1(d)) << 16) | (uint64_t(packetP2(d)) << 32) |
           (uint64_t(packetP3(d)) << 48);
}

const uint8_t* packetData(const std::vector<uint8_t>& d) { return d.data(); }

const uint8_t* packetPayload(const std::vector<uint8_t>& d)
{
    return d.data() + (d.size() < PacketHeaderSize ? d.size() : PacketHeaderSize);
}

uint16_t packetPayloadLength(const std::vector<uint8_t>& d)
{
    if (d.size() < PacketHeaderSize)
        return 0;
    const unsigned length = readU16(d, offsetof(PacketHeader, length));
    // Datagram size minus pad minus header: length 27 gives 24 - 3 - 16 = 5, and a field below 16
    // gives a negative n and so 0.
    const long n = long(length & 0xFFF8u) - long(length & 7u) - long(PacketHeaderSize);
    if (n <= 0)
        return 0;
    const size_t received = d.size() - PacketHeaderSize;
    return static_cast<uint16_t>(size_t(n) < received ? size_t(n) : received);
}

void payloadToString(const std::vector<uint8_t>& d, std::string& out)
{
    const uint16_t n = packetPayloadLength(d);
    if (n == 0) {
        out.clear();
        return;
    }
    out.assign(reinterpret_cast<const char*>(packetPayload(d)), n);
}

} // namespace VELMORA

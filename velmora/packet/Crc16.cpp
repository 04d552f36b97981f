/*
 * Builds the 256-entry table at compile time by running eight reflected shift-and-XOR steps per
 * byte value, and the static_assert checks two of the entries. update folds in one byte per table
 * lookup, starting from state_, so data can be fed in several pieces before final.
 */
#include "velmora/packet/Crc16.h"

#include <array>

namespace VELMORA {

namespace {

constexpr std::array<uint16_t, 256> makeTable()
{
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned v = i;
        for (int bit = 0; bit < 8; ++bit)
            v = (v & 1) ? (v >> 1) ^ 0xA001u : v >> 1;
        table[i] = static_cast<uint16_t>(v);
    }
    return table;
}

constexpr std::array<uint16_t, 256> crcTable = makeTable();
static_assert(crcTable[1] == 0xC0C1 && crcTable[255] == 0x4040, "standard 0xA001 table");

} // namespace

void Crc16::update(TAVRO::ByteSpan bytes)
{
    const uint8_t* p = bytes.data();
    uint16_t s = state_;
    for (size_t i = 0; i < bytes.size(); ++i)
        s = static_cast<uint16_t>((s >> 8) ^ crcTable[(s ^ p[i]) & 0xFF]);
    state_ = s;
}

} // namespace VELMORA

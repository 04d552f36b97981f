#include "velmora/sync/LateAnswers.h"

#include "velmora/packet/FormatId.h"
#include "velmora/packet/Packet.h"

#include <cstring>

namespace VELMORA {

namespace {

constexpr size_t headerBytes = 16;

bool sameAnswer(const uint8_t (&header)[16], size_t size, const std::vector<uint8_t>& d)
{
    return d.size() == size && size >= headerBytes && std::memcmp(header, d.data(), headerBytes) == 0;
}

} // namespace

void LateAnswers::expect(const std::vector<uint8_t>& datagram, int count)
{
    if (count <= 0 || datagram.size() < headerBytes) return;
    for (int i = 0; i < used; ++i) {
        if (sameAnswer(entries[i].header, entries[i].size, datagram)) {
            entries[i].count += count;
            return;
        }
    }
    if (used == capacity) {
        std::memmove(&entries[0], &entries[1], sizeof(Entry) * (capacity - 1));
        --used;
    }
    Entry& e = entries[used++];
    std::memcpy(e.header, datagram.data(), headerBytes);
    e.size = datagram.size();
    e.count = count;
}

bool LateAnswers::settle(const std::vector<uint8_t>& datagram)
{
    for (int i = 0; i < used; ++i) {
        if (!sameAnswer(entries[i].header, entries[i].size, datagram)) continue;
        if (--entries[i].count == 0) {
            std::memmove(&entries[i], &entries[i + 1], sizeof(Entry) * size_t(used - i - 1));
            --used;
        }
        return true;
    }
    return false;
}

int LateAnswers::expected() const
{
    int n = 0;
    for (int i = 0; i < used; ++i) n += entries[i].count;
    return n;
}

bool AnswerFit::fits(const std::vector<uint8_t>& answer) const
{
    switch (kind) {
    case anything:
        return true;
    case capsSummary:
        return (packetValue64(answer) & (FormatId::PcmCodeMask | FormatId::DsdCodeMask)) != 0;
    case capsClass: {
        // A format of the class: a channel code, a sample-format code of the class, a rate, and
        // for a DSD class its bit order.
        const uint64_t mask = packetValue64(answer);
        const uint64_t codes = (value & FormatId::PcmCodeMask) ? value & FormatId::PcmCodeMask : FormatId::DsdCodeMask;
        const uint64_t order = value & (FormatId::DsdLsbFirst | FormatId::DsdMsbFirst);
        return (mask & FormatId::ChannelMask) != 0 && (mask & codes) != 0 && (mask & order) == order &&
               FormatId::offersRate(mask);
    }
    case probe:
        return packetP2(answer) == uint16_t(value >> 16) && packetP3(answer) == uint16_t(value);
    }
    return true;
}

} // namespace VELMORA

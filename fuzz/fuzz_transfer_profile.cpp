// The profile search fed with whatever a Sink may answer: its cycle window and search flags
// (format answer), its data-size answer (packet size and count as the negotiation derives them,
// including the 0 count of a max below the mtu) and any stream format. Every computation must
// end, never divide by zero, and the fallback must leave the packet count as it found it.
#include "velmora/sync/TransferProfile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace VELMORA;

namespace {

template <class T>
T take(const uint8_t*& data, size_t& size)
{
    T v{};
    const size_t n = size < sizeof v ? size : sizeof v;
    std::memcpy(&v, data, n);
    data += n;
    size -= n;
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint16_t min = take<uint16_t>(data, size);
    const uint16_t max = take<uint16_t>(data, size);
    const uint16_t prof = take<uint16_t>(data, size);
    const uint16_t mtu = take<uint16_t>(data, size);
    const uint16_t maxBytes = take<uint16_t>(data, size);
    const uint64_t format = take<uint64_t>(data, size);
    // The lower limit and the start come from the driver, not from the Sink: the limit is kept
    // to the range of its cycle settings (up to 200 ms), the start is 0 as the driver passes it
    // or lies at most 1 ms beyond the limit, so that the stepped search of a run stays short.
    const uint32_t limit = take<uint32_t>(data, size) % 200001u;
    const uint32_t startRaw = take<uint32_t>(data, size);
    const uint8_t extra = take<uint8_t>(data, size);
    const uint32_t start = (extra & 2) ? limit + startRaw % 1000u : 0;

    // The packet limits as the data-size answer gives them: an unusable mtu is replaced by 1500.
    uint16_t useMtu = mtu, useMax = maxBytes;
    if (!(mtu > 64 && ((mtu - 64) & 0xFFF6) != 0)) {
        useMtu = 1500;
        useMax = 15000;
    }
    const uint16_t packetSize = static_cast<uint16_t>((useMtu - 64) & 0xFFF6);
    const uint16_t packetCount = useMax == 0xFFFF ? 0xFFFF : static_cast<uint16_t>(useMax / useMtu);

    TransferConfig config;
    config.setup(FormatId(format), limit, packetSize, packetCount);
    config.autoCount = extra & 1;
    config.setLimits(min, max, prof);
    config.searchProfile();
    config.configTransferAuto(start);
    if (config.PackDataCount != packetCount) std::abort();

    uint32_t cycle = start;
    config.computeFix(cycle, extra >> 1, extra & 1);
    config.computeVar(start, extra >> 1);
    config.computeFixAuto(start, extra & 1);
    config.computeVarAuto(start);
    config.computeFromPacketSize(limit);
    return 0;
}

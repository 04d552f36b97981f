/*
 * Packs the host's per-channel sample halves into one interleaved ring block in the stream's wire
 * width. wireElementFor picks the element from DSD mode, the host sample width and the conversion
 * choice. hostBytes and wireBytes give that element's size on each side. interleaveHalves uses the
 * two sizes to count the frames it can write, then runs the interleave template instantiation
 * fixed at compile time for that element.
 */
#include "asio_driver/BlockInterleave.h"

#include "velmora/packet/FormatId.h"

#include <cstring>

namespace DRIVERFORMAT {

namespace {

// Copies `take` bytes from offset `skip` of each host sample of `in` bytes into elements of
// `out` bytes (zero-filled below when out > take).
template <uint32_t in, uint32_t out, uint32_t skip, uint32_t take>
void interleave(const uint8_t* const* halves, int32_t channels, uint32_t samples, uint8_t* block)
{
    // A stride is one frame across all channels, so sample j of channel k lands at block + (j x
    // channels + k) x out. With 2 channels of 3 bytes the stride is 6, and sample 2 of channel 1
    // starts at byte 15.
    const size_t stride = size_t(channels) * out;
    for (int32_t k = 0; k < channels; ++k) {
        const uint8_t* src = halves[k] + skip;
        uint8_t* dst = block + size_t(k) * out;
        for (uint32_t j = 0; j < samples; ++j, src += in, dst += stride) {
            // Only widen64 has out > take: 4 zero bytes, then the 4 sample bytes, which puts the
            // sample in the upper half.
            if (out > take) std::memset(dst, 0, out - take);
            std::memcpy(dst + (out - take), src, take);
        }
    }
}

} // namespace

// DSD wins over any width, then 8, 3 and 2 byte host samples go unchanged. Only a 4-byte or other
// width is converted, and only for the three listed formats. For example, 4 bytes with covertS32
// and Pcm24 gives upper24, and any other format gives same4.
WireElement wireElementFor(bool dsdMode, int32_t bytesPerSample, bool covertS32, uint64_t sampleFormat)
{
    using VELMORA::FormatId;
    if (dsdMode) return WireElement::same4;
    switch (bytesPerSample) {
    case 8: return WireElement::same8;
    case 3: return WireElement::same3;
    case 2: return WireElement::same2;
    default: break;
    }
    if (covertS32) {
        if (sampleFormat == FormatId::Pcm64) return WireElement::widen64;
        if (sampleFormat == FormatId::Pcm24) return WireElement::upper24;
        if (sampleFormat == FormatId::Pcm16) return WireElement::upper16;
    }
    return WireElement::same4;
}

// Every converting element reads a 32-bit host sample, so only the three unchanged widths differ
// from 4.
uint32_t hostBytes(WireElement e)
{
    switch (e) {
    case WireElement::same2: return 2;
    case WireElement::same3: return 3;
    case WireElement::same8: return 8;
    default: return 4;
    }
}

uint32_t wireBytes(WireElement e)
{
    switch (e) {
    case WireElement::same2:
    case WireElement::upper16: return 2;
    case WireElement::same3:
    case WireElement::upper24: return 3;
    case WireElement::same8:
    case WireElement::widen64: return 8;
    default: return 4;
    }
}

void interleaveHalves(WireElement e, const uint8_t* const* halves, int32_t channels, uint32_t halfBytes,
                      uint8_t* block, size_t blockBytes)
{
    if (channels <= 0) return;
    // Frames are clamped to what the block holds, and bytes past them are left untouched. For
    // upper24 with halfBytes 1024 there are 256 frames, but a 1000-byte block with 2 channels of 3
    // bytes takes 166.
    uint32_t samples = halfBytes / hostBytes(e);
    const size_t fit = blockBytes / (size_t(channels) * wireBytes(e));
    if (samples > fit) samples = uint32_t(fit);
    switch (e) {
    case WireElement::same2: interleave<2, 2, 0, 2>(halves, channels, samples, block); break;
    case WireElement::same3: interleave<3, 3, 0, 3>(halves, channels, samples, block); break;
    case WireElement::same4: interleave<4, 4, 0, 4>(halves, channels, samples, block); break;
    case WireElement::same8: interleave<8, 8, 0, 8>(halves, channels, samples, block); break;
    case WireElement::upper16: interleave<4, 2, 2, 2>(halves, channels, samples, block); break;
    case WireElement::upper24: interleave<4, 3, 1, 3>(halves, channels, samples, block); break;
    case WireElement::widen64: interleave<4, 8, 0, 4>(halves, channels, samples, block); break;
    }
}

} // namespace DRIVERFORMAT

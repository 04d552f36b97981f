#pragma once
// One ring block from one half of every channel buffer: sample j of channel k becomes element
// j x channels + k of the block, written in the stream's wire width. Runs once per block on
// the ring's producer thread: no allocation, no lock, each sample copied once.
#include <cstdint>
#include <cstddef>

namespace DRIVERFORMAT {

// What one host sample becomes on the wire (all little-endian).
enum class WireElement : uint8_t {
    same2,    // 2 bytes unchanged
    same3,    // 3 bytes unchanged
    same4,    // 4 bytes unchanged (also a word of 32 one-bit DSD samples)
    same8,    // 8 bytes unchanged
    upper16,  // bytes 2 and 3 of a 32-bit sample
    upper24,  // bytes 1 to 3 of a 32-bit sample
    widen64,  // a 32-bit sample in the upper half of 8 bytes, zero below
};

// The element for the driver's choice: DSD words, the host width, or the wire code that a
// 32-bit host sample is converted to.
WireElement wireElementFor(bool dsdMode, int32_t bytesPerSample, bool covertS32, uint64_t sampleFormat);
uint32_t hostBytes(WireElement e);
uint32_t wireBytes(WireElement e);

// Interleaves `halfBytes` bytes of each of `channels` halves into block. Never writes past
// blockBytes: a block too small for the halves receives the frames that fit.
void interleaveHalves(WireElement e, const uint8_t* const* halves, int32_t channels, uint32_t halfBytes,
                      uint8_t* block, size_t blockBytes);

} // namespace DRIVERFORMAT

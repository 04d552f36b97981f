#pragma once
// Conversion kernels from the host's sample bytes to the bytes on the wire. Every packet
// payload of a stream passes through one of them, on the stream worker's thread: they keep no
// state, allocate nothing and take no lock.
//
// PCM always goes out unchanged (convertCopy, or convertInvert for inverted polarity). DSD
// samples come in 32-bit words of 32 one-bit samples; when the Sink wants another byte order
// or bit order of those words, the words are rearranged:
//   byte order only      reverse the 4 bytes of the word            convertSwap32
//   bit order only       reverse all 32 bits of the word            convertBitrev32
//   both                 reverse the 8 bits of each byte in place   convertBitrevBytes
// Each kernel has an inverting twin that also complements every bit (polarity inversion).
//
// dst and src are distinct buffers of at least `bytes` bytes. The six word kernels handle
// bytes / 4 whole words and leave the last bytes % 4 bytes of dst untouched.

#include <cstddef>
#include <cstdint>

namespace VELMORA {

using SampleConverter = void (*)(uint8_t* dst, const uint8_t* src, size_t bytes);

// Entry i is i with its 8 bits in reverse order.
extern const uint8_t BitReverseTable[256];
// Entry i is the bit reversal of ~i, which is ~BitReverseTable[i].
extern const uint8_t BitReverseInvertTable[256];

void convertCopy(uint8_t* dst, const uint8_t* src, size_t bytes);
void convertInvert(uint8_t* dst, const uint8_t* src, size_t bytes);
void convertSwap32(uint8_t* dst, const uint8_t* src, size_t bytes);
void convertSwap32Invert(uint8_t* dst, const uint8_t* src, size_t bytes);
void convertBitrev32(uint8_t* dst, const uint8_t* src, size_t bytes);
void convertBitrev32Invert(uint8_t* dst, const uint8_t* src, size_t bytes);
void convertBitrevBytes(uint8_t* dst, const uint8_t* src, size_t bytes);
void convertBitrevBytesInvert(uint8_t* dst, const uint8_t* src, size_t bytes);

// The member of the same family as `kernel` with the polarity asked for: its inverting twin
// when `inverted`, its normal member otherwise. An unknown kernel comes back unchanged.
SampleConverter converterWithPhase(SampleConverter kernel, bool inverted);

} // namespace VELMORA

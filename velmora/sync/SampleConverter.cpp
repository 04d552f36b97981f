/*
 * Byte-stream kernels that copy, invert, swap the bytes of each 32-bit word, reverse all 32 bits
 * of each word, or reverse the bits of each byte, each in a plain and a polarity-inverting form.
 * The word kernels run an SSSE3 path over blocks of four words when the processor has it, and a
 * scalar loop for the rest; they write only whole 4-byte words, while copy and invert handle any
 * length. converterWithPhase switches a kernel to the member of its pair with the wanted polarity.
 */
#include "velmora/sync/SampleConverter.h"

#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define VELMORA_WIDE_KERNELS 1
#include <tmmintrin.h>
#endif

namespace VELMORA {

namespace {

constexpr uint8_t reverseBits(unsigned v)
{
    unsigned r = 0;
    for (int b = 0; b < 8; ++b)
        if (v & (1u << b)) r |= 0x80u >> b;
    return static_cast<uint8_t>(r);
}

static_assert(reverseBits(0x01) == 0x80 && reverseBits(0x69) == 0x96, "bit reversal");

// memcpy lets the word kernels read and write at any byte alignment.
inline uint32_t load32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

inline uint32_t swapBytes(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

#if VELMORA_WIDE_KERNELS
// Four words at a time with SSSE3 byte shuffles, on processors that have them (checked once at
// load): each byte's bits reversed through two 16-entry nibble tables, the bytes of each word
// reversed by one shuffle, the polarity by an exclusive or. Advances the pointers past the
// words done and leaves fewer than four words for the one-word loop.
const bool haveByteShuffle = [] {
    // __builtin_cpu_supports needs __builtin_cpu_init when called from a static initializer, which
    // may run before the runtime's own detection.
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
}();

template <bool ReverseBits, bool SwapBytes, bool Invert>
__attribute__((target("ssse3"), always_inline)) inline __m128i convertVector(__m128i v)
{
    if (ReverseBits) {
        // Entry i is i's four bits reversed: index 1 gives 8, index 3 gives 0xC.
        const __m128i low = _mm_setr_epi8(0x0, 0x8, 0x4, 0xC, 0x2, 0xA, 0x6, 0xE,
                                          0x1, 0x9, 0x5, 0xD, 0x3, 0xB, 0x7, 0xF);
        const __m128i high = _mm_slli_epi16(low, 4); // each entry stays within its byte
        const __m128i nibble = _mm_set1_epi8(0x0F);
        const __m128i lo = _mm_and_si128(v, nibble);
        // The 16-bit shift pulls the upper byte's low nibble into this byte's top; the mask drops
        // it, keeping every shuffle index below 16.
        const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), nibble);
        // A reversed byte takes the reversed low nibble as its high half and the reversed high
        // nibble as its low half: 0x1E gives 0x70 | 0x8 = 0x78.
        v = _mm_or_si128(_mm_shuffle_epi8(high, lo), _mm_shuffle_epi8(low, hi));
    }
    // Reverses the four bytes inside each 32-bit lane.
    if (SwapBytes) v = _mm_shuffle_epi8(v, _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
    // Inverting after reversing equals reversing the inverted byte, which is what the scalar
    // invert table holds.
    if (Invert) v = _mm_xor_si128(v, _mm_set1_epi8(-1));
    return v;
}

template <bool ReverseBits, bool SwapBytes, bool Invert>
__attribute__((target("ssse3"))) void wideWords(uint8_t*& dst, const uint8_t*& src, size_t& words)
{
    // Eight words per pass with unaligned loads; both loads come before the stores.
    for (; words >= 8; words -= 8, src += 32, dst += 32) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), convertVector<ReverseBits, SwapBytes, Invert>(a));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), convertVector<ReverseBits, SwapBytes, Invert>(b));
    }
    if (words >= 4) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), convertVector<ReverseBits, SwapBytes, Invert>(a));
        words -= 4;
        src += 16;
        dst += 16;
    }
}

template <bool ReverseBits, bool SwapBytes, bool Invert>
inline void wideWordsIfAvailable(uint8_t*& dst, const uint8_t*& src, size_t& words)
{
    if (haveByteShuffle) wideWords<ReverseBits, SwapBytes, Invert>(dst, src, words);
}
#else
// On other targets or compilers this does nothing, so every word goes through the scalar loop.
template <bool ReverseBits, bool SwapBytes, bool Invert>
inline void wideWordsIfAvailable(uint8_t*&, const uint8_t*&, size_t&)
{
}
#endif

// dst byte k = table[src byte 3 - k]: all 32 bits of the word reversed.
template <bool Invert>
inline void reverseWords(uint8_t* dst, const uint8_t* src, size_t bytes, const uint8_t* table)
{
    // Only bytes / 4 whole words are converted; a tail of 1 to 3 bytes is left unwritten in dst.
    size_t words = bytes / 4;
    wideWordsIfAvailable<true, true, Invert>(dst, src, words);
    for (; words; --words, dst += 4, src += 4) {
        // All four bytes are read before any is written, so dst may equal src.
        const uint8_t b0 = src[0], b1 = src[1], b2 = src[2], b3 = src[3];
        dst[0] = table[b3];
        dst[1] = table[b2];
        dst[2] = table[b1];
        dst[3] = table[b0];
    }
}

// dst byte k = table[src byte k]: the bits of each byte reversed, byte order kept.
template <bool Invert>
inline void reverseEachByte(uint8_t* dst, const uint8_t* src, size_t bytes, const uint8_t* table)
{
    size_t words = bytes / 4;
    wideWordsIfAvailable<true, false, Invert>(dst, src, words);
    for (; words; --words, dst += 4, src += 4) {
        const uint8_t b0 = src[0], b1 = src[1], b2 = src[2], b3 = src[3];
        dst[0] = table[b0];
        dst[1] = table[b1];
        dst[2] = table[b2];
        dst[3] = table[b3];
    }
}

template <bool Invert>
inline void swapWords(uint8_t* dst, const uint8_t* src, size_t bytes)
{
    size_t words = bytes / 4;
    wideWordsIfAvailable<false, true, Invert>(dst, src, words);
    for (; words; --words, dst += 4, src += 4) {
        const uint32_t v = swapBytes(load32(src));
        store32(dst, Invert ? ~v : v);
    }
}

} // namespace

// Built at compile time from reverseBits, 256 entries in index order through the nested macros.
const uint8_t BitReverseTable[256] = {
#define R(i) reverseBits(i)
#define R4(i) R(i), R(i + 1), R(i + 2), R(i + 3)
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R
};

// Entry i is the reversal of ~i, the same as ~reverseBits(i), since inverting and reversing
// commute.
const uint8_t BitReverseInvertTable[256] = {
#define R(i) reverseBits(~(i) & 0xFFu)
    R64(0), R64(64), R64(128), R64(192)
#undef R
#undef R4
#undef R16
#undef R64
};

void convertCopy(uint8_t* dst, const uint8_t* src, size_t bytes)
{
    // The zero check keeps memcpy from being called with a zero length and possibly null pointers.
    if (bytes) std::memcpy(dst, src, bytes);
}

void convertInvert(uint8_t* dst, const uint8_t* src, size_t bytes)
{
    // Eight bytes per pass through a 64-bit word, then the remaining 0 to 7 one at a time, so any
    // length is handled.
    while (bytes >= 8) {
        uint64_t v;
        std::memcpy(&v, src, 8);
        v = ~v;
        std::memcpy(dst, &v, 8);
        src += 8;
        dst += 8;
        bytes -= 8;
    }
    while (bytes--) *dst++ = static_cast<uint8_t>(~*src++);
}

void convertSwap32(uint8_t* dst, const uint8_t* src, size_t bytes)
{
    swapWords<false>(dst, src, bytes);
}

void convertSwap32Invert(uint8_t* dst, const uint8_t* src, size_t bytes)
{
    swapWords<true>(dst, src, bytes);
}

void convertBitrev32(uint8_t* dst, const uint8_t* src, size_t bytes)
{
    reverseWords<false>(dst, src, bytes, BitReverseTable);
}

void convertBitrev32Invert(uint8_t* dst, const uint8_t* src, size_t bytes)
{
    reverseWords<true>(dst, src, bytes, BitReverseInvertTable);
}

void convertBitrevBytes(uint8_t* dst, const uint8_t* src, size_t bytes)
{
    reverseEachByte<false>(dst, src, bytes, BitReverseTable);
}

void convertBitrevBytesInvert(uint8_t* dst, const uint8_t* src, size_t bytes)
{
    reverseEachByte<true>(dst, src, bytes, BitReverseInvertTable);
}

SampleConverter converterWithPhase(SampleConverter kernel, bool inverted)
{
    struct Family { SampleConverter normal, inverting; };
    static const Family families[] = {
        {convertCopy, convertInvert},
        {convertSwap32, convertSwap32Invert},
        {convertBitrev32, convertBitrev32Invert},
        {convertBitrevBytes, convertBitrevBytesInvert},
    };
    // The kernel is matched against both members of each pair: convertSwap32Invert with inverted
    // false gives convertSwap32. A kernel in no pair comes back unchanged, whatever inverted is.
    for (const Family& f : families)
        if (kernel == f.normal || kernel == f.inverting) return inverted ? f.inverting : f.normal;
    return kernel;
}

} // namespace VELMORA

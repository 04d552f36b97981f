/*
 * Tests the eight byte-conversion kernels against hand-worked examples, a bit-by-bit reference and
 * their lookup tables. The kernels are copy, 4-byte word swap, 32-bit mirror and per-byte mirror,
 * each also with a complementing twin. Each destination carries two 0xEE sentinel bytes past the
 * source, so stray writes fail the comparison. The kernels table lists each normal kernel directly
 * before its inverting twin, and PhaseTwins depends on that order.
 */
#include "velmora/sync/SampleConverter.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace VELMORA;

namespace {

using Bytes = std::vector<uint8_t>;

// Runs a kernel on src into a buffer prefilled with 0xEE, two bytes longer than src, so that
// writes past the kernel's range show.
Bytes run(SampleConverter kernel, const Bytes& src)
{
    // The reference builds the same oversized, 0xEE-filled buffer, so equality also proves that
    // the two extra bytes and any unconverted tail stay untouched.
    Bytes dst(src.size() + 2, 0xEE);
    kernel(dst.data(), src.data(), src.size());
    return dst;
}

// The references work bit by bit, without the tables. Bit j of a 4-byte word is bit j % 8 of
// byte j / 8.
int bitOf(const uint8_t* word, int j) { return (word[j / 8] >> (j % 8)) & 1; }
void setBit(uint8_t* word, int j, int v)
{
    // setBit only ORs bits in and never clears them, so callers must start from a zeroed word.
    if (v) word[j / 8] = static_cast<uint8_t>(word[j / 8] | (1 << (j % 8)));
}

enum class Op { Copy, Swap32, Bitrev32, BitrevBytes };

Bytes reference(Op op, bool invert, const Bytes& src)
{
    Bytes dst(src.size() + 2, 0xEE);
    if (op == Op::Copy) {
        for (size_t i = 0; i < src.size(); ++i) dst[i] = static_cast<uint8_t>(invert ? ~src[i] : src[i]);
        return dst;
    }
    // Only whole 4-byte words are converted; 1 to 3 trailing bytes keep their 0xEE, as the "swap32
    // 6" case shows. Copy, handled above, converts every byte.
    for (size_t w = 0; w + 4 <= src.size(); w += 4) {
        uint8_t out[4] = {0, 0, 0, 0};
        const uint8_t* in = &src[w];
        for (int j = 0; j < 32; ++j) {
            int target = j;
            // For example, bit 3 of byte 0 (j = 3) goes to (3 − 0) × 8 + 3 = 27, which is bit 3 of
            // byte 3. Under Bitrev32, j = 0 goes to bit 31, the top bit of byte 3.
            if (op == Op::Swap32) target = (3 - j / 8) * 8 + j % 8;     // byte k -> byte 3 - k
            if (op == Op::Bitrev32) target = 31 - j;                    // the whole word mirrored
            if (op == Op::BitrevBytes) target = (j / 8) * 8 + 7 - j % 8; // each byte mirrored
            setBit(out, target, bitOf(in, j) ^ (invert ? 1 : 0));
        }
        for (int k = 0; k < 4; ++k) dst[w + k] = out[k];
    }
    return dst;
}

struct Kernel {
    const char* name;
    SampleConverter fn;
    Op op;
    bool invert;
};

const Kernel kernels[] = {
    {"convertCopy", convertCopy, Op::Copy, false},
    {"convertInvert", convertInvert, Op::Copy, true},
    {"convertSwap32", convertSwap32, Op::Swap32, false},
    {"convertSwap32Invert", convertSwap32Invert, Op::Swap32, true},
    {"convertBitrev32", convertBitrev32, Op::Bitrev32, false},
    {"convertBitrev32Invert", convertBitrev32Invert, Op::Bitrev32, true},
    {"convertBitrevBytes", convertBitrevBytes, Op::BitrevBytes, false},
    {"convertBitrevBytesInvert", convertBitrevBytesInvert, Op::BitrevBytes, true},
};

// The argument is taken by value so the appended sentinels change only the copy.
Bytes tail(Bytes v) // what a kernel must leave alone behind the converted bytes
{
    v.push_back(0xEE);
    v.push_back(0xEE);
    return v;
}

} // namespace

TEST(SampleConverter, ByteExamples)
{
    struct Case {
        const char* name;
        SampleConverter fn;
        Bytes in;
        Bytes out; // the whole destination, sentinel bytes 0xEE where nothing is written
    };
    // For swap32Invert, the swap gives FF F0 0F 00 and the complement gives 00 0F F0 FF, which is
    // the input again.
    const Case cases[] = {
        {"swap32 8", convertSwap32, {1, 2, 3, 4, 5, 6, 7, 8}, {4, 3, 2, 1, 8, 7, 6, 5}},
        {"swap32 6", convertSwap32, {1, 2, 3, 4, 5, 6}, {4, 3, 2, 1, 0xEE, 0xEE}},
        {"swap32 3", convertSwap32, {1, 2, 3}, {0xEE, 0xEE, 0xEE}},
        {"bitrev32 01", convertBitrev32, {0x01, 0, 0, 0}, {0, 0, 0, 0x80}},
        {"bitrev32 69", convertBitrev32, {0x69, 0x69, 0x69, 0x69}, {0x96, 0x96, 0x96, 0x96}},
        {"bitrevBytes", convertBitrevBytes, {1, 2, 3, 4}, {0x80, 0x40, 0xC0, 0x20}},
        {"bitrevBytesInvert 00", convertBitrevBytesInvert, {0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"bitrev32Invert 96", convertBitrev32Invert, {0x96, 0x96, 0x96, 0x96}, {0x96, 0x96, 0x96, 0x96}},
        {"bitrev32Invert 69", convertBitrev32Invert, {0x69, 0x69, 0x69, 0x69}, {0x69, 0x69, 0x69, 0x69}},
        {"invert 11", convertInvert, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFF},
         {0xFF, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9, 0xF8, 0xF7, 0xF6, 0}},
        {"copy 0", convertCopy, {}, {}},
        {"swap32Invert", convertSwap32Invert, {0x00, 0x0F, 0xF0, 0xFF}, {0x00, 0x0F, 0xF0, 0xFF}},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.fn, c.in), tail(c.out)) << c.name;

    // Nothing is touched with 0 bytes, even through null pointers.
    for (const Kernel& k : kernels) k.fn(nullptr, nullptr, 0);
}

TEST(SampleConverter, Tables)
{
    EXPECT_EQ(BitReverseTable[0x01], 0x80);
    EXPECT_EQ(BitReverseTable[0x69], 0x96);
    EXPECT_EQ(BitReverseInvertTable[0x00], 0xFF);
    EXPECT_EQ(BitReverseInvertTable[0x69], 0x69);
    // The mirror of each byte is built independently from bitOf and setBit. ASSERT stops at the
    // first wrong entry instead of reporting up to 256.
    for (int i = 0; i < 256; ++i) {
        uint8_t in[4] = {static_cast<uint8_t>(i), 0, 0, 0}, mirrored[4] = {0, 0, 0, 0};
        for (int b = 0; b < 8; ++b) setBit(mirrored, 7 - b, bitOf(in, b));
        ASSERT_EQ(BitReverseTable[i], mirrored[0]) << i;
        ASSERT_EQ(BitReverseInvertTable[i], static_cast<uint8_t>(~mirrored[0])) << i;
    }
}

TEST(SampleConverter, KernelsMatchBitByBitReferenceOnRandomData)
{
    // The fixed seed makes any failing length reproducible.
    std::mt19937 rng(20261214);
    for (const Kernel& k : kernels) {
        // The lengths cover empty input, less than a word, each side of word boundaries, and large
        // sizes both divisible by 4 (1428) and not (4093 leaves one tail byte).
        for (size_t length : {size_t(0), size_t(1), size_t(3), size_t(4), size_t(7), size_t(8),
                              size_t(9), size_t(15), size_t(16), size_t(17), size_t(1428),
                              size_t(4093)}) {
            Bytes src(length);
            for (uint8_t& b : src) b = static_cast<uint8_t>(rng());
            ASSERT_EQ(run(k.fn, src), reference(k.op, k.invert, src)) << k.name << " " << length;
        }
    }
}

TEST(SampleConverter, SilenceConvertsToWireSilence)
{
    // LSB-first silence 0x69 is the bit reversal of MSB-first silence 0x96: a block of host
    // silence becomes silence in the other bit order.
    const Bytes msb(64, 0x96), lsb(64, 0x69);
    for (SampleConverter k : {convertBitrev32, convertBitrevBytes}) {
        EXPECT_EQ(run(k, msb), tail(lsb));
        EXPECT_EQ(run(k, lsb), tail(msb));
    }
    // A byte-swap of four equal bytes is a no-op, so silence passes through unchanged.
    EXPECT_EQ(run(convertSwap32, msb), tail(msb));
}

TEST(SampleConverter, PhaseTwins)
{
    // The loop steps by two and pairs kernels[i] with kernels[i + 1]. converterWithPhase must
    // return the twin that matches the flag, whichever twin it is given.
    for (size_t i = 0; i < sizeof kernels / sizeof kernels[0]; i += 2) {
        const SampleConverter normal = kernels[i].fn, inverting = kernels[i + 1].fn;
        EXPECT_EQ(converterWithPhase(normal, true), inverting) << kernels[i].name;
        EXPECT_EQ(converterWithPhase(normal, false), normal) << kernels[i].name;
        EXPECT_EQ(converterWithPhase(inverting, false), normal) << kernels[i].name;
        EXPECT_EQ(converterWithPhase(inverting, true), inverting) << kernels[i].name;
    }
}

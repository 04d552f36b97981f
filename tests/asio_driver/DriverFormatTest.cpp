// The driver's format arithmetic: the host sample format and channels from a Sink's PCM
// capability word, the stream's channel code and ring multiplier, the transfer unit of one
// buffer and the sample types, and the interleaving of the host's halves into a ring block.
#include "asio_driver/BlockInterleave.h"
#include "asio_driver/DriverFormat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace DRIVERFORMAT;
using VELMORA::FormatId;

namespace {

// Each row gives the offered mask, the host's requested width and the covert flag, then the
// expected result; the outputs start at the sentinels 0x77 and 7, so a row expecting 0x77 shows
// the format was never written.
TEST(DriverFormatTest, TheSampleFormatIsTheFirstOfferedCodeOfTheRequestedRow)
{
    const uint64_t int32And16 = FormatId::Pcm32 | FormatId::Pcm16;
    struct Case {
        uint64_t mask;
        int32_t request;
        bool covert;
        bool chosen;
        uint64_t format;
        int32_t bytes;
    };
    // With Pcm32 and Pcm16 offered, a request of 16 gets Pcm16 at 2 bytes, while 8, 24 and 64 all
    // fall back to Pcm32 at 4 bytes.
    const Case cases[] = {
        {int32And16, 16, false, true, FormatId::Pcm16, 2},
        {int32And16, 8, false, true, FormatId::Pcm32, 4},
        {int32And16, 24, false, true, FormatId::Pcm32, 4},
        {int32And16, 64, false, true, FormatId::Pcm32, 4},
        {FormatId::Pcm16, 8, false, false, 0x77, 7},  // 16-bit is never chosen below 16
        {FormatId::Pcm64 | FormatId::Float32, 32, true, true, FormatId::Pcm64, 4},
        {FormatId::Float32, 32, true, false, 0x77, 4}, // the covert row sets the width first
        {FormatId::Float32 | FormatId::Float64, 32, false, true, FormatId::Float32, 4},
        {FormatId::Float64 | FormatId::Pcm32, 64, false, true, FormatId::Float64, 8},
        {FormatId::Pcm24 | FormatId::Pcm32, 24, false, true, FormatId::Pcm24, 3},
        {FormatId::Pcm24 | FormatId::Pcm32, 31, true, true, FormatId::Pcm24, 3}, // covert only in 32..63
        {FormatId::Pcm8 | FormatId::Pcm64, 32, false, false, 0x77, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.mask << std::dec << " request " << c.request);
        uint64_t format = 0x77;
        int32_t bytes = 7;
        // A refusal can still write the byte count: the covert Float32 row ends with 4 bytes
        // beside the untouched 0x77.
        EXPECT_EQ(chooseHostSampleFormat(c.mask, c.request, c.covert, format, bytes), c.chosen);
        EXPECT_EQ(format, c.format);
        EXPECT_EQ(bytes, c.bytes);
    }
}

TEST(DriverFormatTest, AnOutputNeedsAPcmCodeAChannelAndARate)
{
    // Rate codes sit in the upper 32 bits of the capability word, above the channel and sample
    // codes.
    constexpr uint64_t r48k = 0xCull << 32, r8k = 1ull << 32;
    constexpr uint64_t pcm32 = FormatId::Pcm32;
    struct Case {
        uint64_t mask;
        const char* missing; // null: usable
    };
    // The rows show the order of the checks: a mask with no PCM code, including a DSD-only one,
    // fails on PCM before channel or rate are looked at.
    const Case cases[] = {
        {0x2 | pcm32 | r48k, nullptr},
        {0x1 | FormatId::Float64 | r8k, nullptr},
        {0, "Sink offers no PCM"},
        {0x2 | FormatId::Dsd1 | FormatId::DsdLsbFirst | (0x202ull << 32), "Sink offers no PCM"},
        {pcm32 | r48k, "Sink offers no channel"}, // a summary word read as the PCM class
        {0x20 | pcm32 | r48k, "Sink offers 16 ch only"},
        {0x2 | pcm32, "Sink offers no PCM rate"},
        {0x2 | pcm32 | (0x4ull << 32), "Sink offers no PCM rate"}, // a base without a multiplier
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.mask);
        const char* missing = pcmOutputMissing(c.mask);
        if (!c.missing) {
            EXPECT_EQ(missing, nullptr);
            continue;
        }
        ASSERT_NE(missing, nullptr);
        EXPECT_STREQ(missing, c.missing);
        // Each message is bounded because the host copies it into a fixed 24-character field.
        EXPECT_LE(std::string(missing).size(), 23u) << "the host reads 24 characters with the terminator";
    }
}

TEST(DriverFormatTest, ChannelsCodesAndMultipliers)
{
    // The count is that of the highest channel bit set: 0x06 holds the 2- and 4-channel bits and
    // gives 4, 0x08 gives 6, and bits from 0x20 up give none.
    EXPECT_EQ(outputChannelsOffered(0x06), 4);
    EXPECT_EQ(outputChannelsOffered(0x1F), 8);
    EXPECT_EQ(outputChannelsOffered(0x08), 6);
    EXPECT_EQ(outputChannelsOffered(0x20), 0);
    EXPECT_EQ(outputChannelsOffered(0x100), 0);

    // Only 1, 2, 4, 6 and 8 channels have a code (1, 2, 4, 8, 16); any other count returns false
    // and leaves the code at 0.
    const int32_t counts[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const uint64_t codes[] = {0, 1, 2, 0, 4, 0, 8, 0, 16, 0};
    for (int i = 0; i < 10; ++i) {
        uint64_t code = 0;
        EXPECT_EQ(channelCodeForBuffers(counts[i], code), codes[i] != 0) << counts[i];
        EXPECT_EQ(code, codes[i]) << counts[i];
    }

    // With the first argument false the multiplier stays 1; otherwise it grows with the rate
    // within its family, e.g. 96000 and 88200 give 2 and 192000 gives 4.
    EXPECT_EQ(bufferMultiplier(false, 192000, false), 1u);
    EXPECT_EQ(bufferMultiplier(true, 44100, false), 1u);
    EXPECT_EQ(bufferMultiplier(true, 96000, false), 2u);
    EXPECT_EQ(bufferMultiplier(true, 88200, false), 2u);
    EXPECT_EQ(bufferMultiplier(true, 192000, false), 4u);
    // DSD rates follow the same scheme, so DSD64 at 2822400 and its 48 kHz-family twin 3072000
    // both give 2.
    EXPECT_EQ(bufferMultiplier(true, 2822400, true), 2u);
    EXPECT_EQ(bufferMultiplier(true, 3072000, true), 2u);
    EXPECT_EQ(bufferMultiplier(true, 5644800, true), 4u);
    // Below the base the ring would get no block: one at least.
    EXPECT_EQ(bufferMultiplier(true, 8000, false), 1u);
    EXPECT_EQ(bufferMultiplier(true, 44100, true), 1u);

    // A PCM stream keeps its PCM code; a DSD stream takes the same LSB or MSB word codes that the
    // demo offers as the Sink's lsb and msb capabilities.
    EXPECT_EQ(streamFormatBits(false, true, FormatId::Pcm24), FormatId::Pcm24);
    EXPECT_EQ(streamFormatBits(true, true, FormatId::Pcm24), 0x2A10000u);
    EXPECT_EQ(streamFormatBits(true, false, FormatId::Pcm24), 0x2510000u);
    // With false as the second argument, any rate above 1536000 counts as DSD and 1536000 itself
    // does not.
    EXPECT_TRUE(isDsdStream(1536001, false));
    EXPECT_FALSE(isDsdStream(1536000, false));
}

TEST(DriverFormatTest, HalvesFramesAndTheTransferUnitOfOneBuffer)
{
    // DSD carries one bit per frame, so 2048 frames fill 256 bytes; PCM is frames times width, 512
    // x 3 = 1536, and framesPerHalf inverts both.
    EXPECT_EQ(bytesPerHalfFor(true, 2048, 4), 256);
    EXPECT_EQ(framesPerHalf(true, 256, 4), 2048u);
    EXPECT_EQ(bytesPerHalfFor(false, 512, 3), 1536);
    EXPECT_EQ(framesPerHalf(false, 1536, 3), 512u);

    FormatId stereo32(0x2 | FormatId::Pcm32);
    ASSERT_TRUE(stereo32.setRateBits(48000));
    // Two channels of 2048 bytes per half give 4096; the last argument multiplies that, so 2 gives
    // 8192.
    EXPECT_EQ(bufferTransferBytes(stereo32, 512 * 4, 4, 1), 4096u);
    EXPECT_EQ(bufferTransferBytes(stereo32, 512 * 4, 4, 2), 8192u);
    // 32-bit host samples carried as 64-bit words count 8 bytes each.
    FormatId stereo64(0x2 | FormatId::Pcm64);
    ASSERT_TRUE(stereo64.setRateBits(48000));
    // The same half on a Pcm64 stream doubles to 8192 because each 4-byte host sample travels as 8
    // bytes.
    EXPECT_EQ(bufferTransferBytes(stereo64, 512 * 4, 4, 1), 8192u);
    FormatId dsd(0x2 | dsdMsbWords);
    ASSERT_TRUE(dsd.setRateBits(2822400));
    // Stereo DSD words: 2 channels x 256 bytes x multiplier 2 = 1024.
    EXPECT_EQ(bufferTransferBytes(dsd, 256, 4, 2), 1024u);
    // 2^20 frames of 8-byte samples on 8 channels: 2^32 bits before the division.
    FormatId eight64(0x10 | FormatId::Float64);
    ASSERT_TRUE(eight64.setRateBits(48000));
    // 8 channels x 2^23 bytes = 2^26, so the result comes out right although the bit count reaches
    // 2^32.
    EXPECT_EQ(bufferTransferBytes(eight64, (1u << 20) * 8, 8, 1), 1u << 26);
}

TEST(DriverFormatTest, ARingBlockCountsItsBitsWithin32Bits)
{
    struct Case {
        bool dsd;
        uint64_t sampleFormat;
        int32_t channels;
        uint32_t frames;
        bool fits;
    };
    // A block must stay below 2^32 bits: each false row reaches exactly 2^32, e.g. 8 channels x 32
    // bits x 2^24 frames, while one frame fewer fits; Pcm16 stereo at 2^24 frames is only 2^29.
    const Case cases[] = {
        {false, FormatId::Pcm32, 8, (1u << 24) - 1, true},
        {false, FormatId::Pcm32, 8, 1u << 24, false},
        {false, FormatId::Float64, 8, (1u << 23) - 1, true},
        {false, FormatId::Float64, 8, 1u << 23, false},
        {false, FormatId::Pcm64, 1, 1u << 26, false},
        {false, FormatId::Pcm16, 2, 1u << 24, true},
        {true, FormatId::Float64, 8, 1u << 24, true}, // 1-bit samples whatever the PCM choice
        {true, 0, 8, 1u << 29, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " x " + std::to_string(c.frames));
        EXPECT_EQ(ringBlockFits(c.dsd, c.sampleFormat, c.channels, c.frames), c.fits);
    }
}

TEST(DriverFormatTest, SampleTypesReportedToTheHost)
{
    // For DSD the bit order alone decides the type; the PCM code and the third argument play no
    // part.
    EXPECT_EQ(hostSampleType(true, true, true, FormatId::Pcm16, 0), DSDInt8MSB1);
    EXPECT_EQ(hostSampleType(true, false, false, 0, 0), DSDInt8LSB1);
    // With the third argument set the host always sees Int32LSB, even when the stream carries
    // Pcm16 or Pcm64.
    EXPECT_EQ(hostSampleType(false, false, true, FormatId::Pcm16, 0), Int32LSB);
    EXPECT_EQ(hostSampleType(false, false, true, FormatId::Pcm64, 0), Int32LSB);
    EXPECT_EQ(hostSampleType(false, false, false, FormatId::Pcm16, 0), Int16LSB);
    EXPECT_EQ(hostSampleType(false, false, false, FormatId::Pcm24, 0), Int24LSB);
    EXPECT_EQ(hostSampleType(false, false, false, FormatId::Pcm32, 0), Int32LSB);
    EXPECT_EQ(hostSampleType(false, false, false, FormatId::Float32, 0), Float32LSB);
    EXPECT_EQ(hostSampleType(false, false, false, FormatId::Float64, 0), Float64LSB);
    // A format with no matching row reports the last argument unchanged.
    EXPECT_EQ(hostSampleType(false, false, false, 0, 1234), 1234);
}

// Two channels of three samples; host byte b of sample j of channel k is 0x10 k + 4 j + b + 1.
std::vector<uint8_t> hostHalf(int k, uint32_t width)
{
    // For channel 1, sample 2, byte 0 this gives 0x10 + 8 + 0 + 1 = 0x19, so every byte in the
    // test is nonzero and distinct.
    std::vector<uint8_t> half(3 * width);
    for (uint32_t j = 0; j < 3; ++j)
        for (uint32_t b = 0; b < width; ++b) half[j * width + b] = uint8_t(0x10 * k + 4 * j + b + 1);
    return half;
}

TEST(BlockInterleaveTest, EachHostSampleLandsInItsWireWidthFrameByFrame)
{
    struct Case {
        const char* name;
        WireElement element;
        uint32_t width;
        std::vector<uint8_t> firstFrame; // channel 0 then channel 1, sample 0
    };
    // Narrowing a 32-bit host sample keeps its most significant bytes, the last ones in
    // little-endian order: 24-bit drops byte 1, 16-bit drops bytes 1 and 2, and widening to 64
    // places four zero bytes below it.
    const Case cases[] = {
        {"16", wireElementFor(false, 2, false, FormatId::Pcm16), 2, {0x01, 0x02, 0x11, 0x12}},
        {"24", wireElementFor(false, 3, false, FormatId::Pcm24), 3, {0x01, 0x02, 0x03, 0x11, 0x12, 0x13}},
        {"float64", wireElementFor(false, 8, false, FormatId::Float64), 8,
         {1, 2, 3, 4, 5, 6, 7, 8, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18}},
        {"32 to 64", wireElementFor(false, 4, true, FormatId::Pcm64), 4,
         {0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0, 0x11, 0x12, 0x13, 0x14}},
        {"32 to 24", wireElementFor(false, 4, true, FormatId::Pcm24), 4, {2, 3, 4, 0x12, 0x13, 0x14}},
        {"32 to 16", wireElementFor(false, 4, true, FormatId::Pcm16), 4, {3, 4, 0x13, 0x14}},
        {"32 kept", wireElementFor(false, 4, true, FormatId::Pcm32), 4, {1, 2, 3, 4, 0x11, 0x12, 0x13, 0x14}},
        {"float32", wireElementFor(false, 4, false, FormatId::Float32), 4, {1, 2, 3, 4, 0x11, 0x12, 0x13, 0x14}},
        {"DSD words", wireElementFor(true, 0, false, 0), 4, {1, 2, 3, 4, 0x11, 0x12, 0x13, 0x14}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> a = hostHalf(0, c.width), b = hostHalf(1, c.width);
        const uint8_t* halves[2] = {a.data(), b.data()};
        const size_t frame = c.firstFrame.size();
        // Three frames plus five guard bytes of 0xEE; only the three frames are passed as the
        // block size.
        std::vector<uint8_t> block(3 * frame + 5, 0xEE);
        // a.size() is one host half, three samples of the case's width.
        interleaveHalves(c.element, halves, 2, uint32_t(a.size()), block.data(), 3 * frame);
        EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + frame), c.firstFrame);
        // Frame j is frame 0 with every host byte 4 j higher (zero bytes stay zero).
        for (size_t j = 1; j < 3; ++j)
            for (size_t i = 0; i < frame; ++i)
                EXPECT_EQ(block[j * frame + i], c.firstFrame[i] ? uint8_t(c.firstFrame[i] + 4 * j) : 0) << j << " " << i;
        EXPECT_EQ(block[3 * frame], 0xEE) << "nothing behind the frames";
    }
}

TEST(BlockInterleaveTest, SlotsKeepTheirOrderAndASmallBlockGetsOnlyTheFramesThatFit)
{
    const std::vector<uint8_t> a = hostHalf(0, 2), b = hostHalf(1, 2), c = hostHalf(2, 2);
    // The halves array, not the channel number, sets the slot order, so channel 2's bytes lead
    // each frame.
    const uint8_t* halves[3] = {c.data(), a.data(), b.data()};
    std::vector<uint8_t> block(2 * 6 + 3, 0xEE);
    // A frame is 3 channels x 2 bytes = 6; the 15-byte block holds two whole frames and its last 3
    // bytes stay 0xEE rather than taking part of a third frame.
    interleaveHalves(WireElement::same2, halves, 3, 6, block.data(), 2 * 6 + 3);
    const std::vector<uint8_t> expected = {0x21, 0x22, 0x01, 0x02, 0x11, 0x12, 0x25, 0x26, 0x05, 0x06, 0x15, 0x16,
                                           0xEE, 0xEE, 0xEE};
    EXPECT_EQ(block, expected);
}

} // namespace

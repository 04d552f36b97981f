/*
 * Format decisions for the driver, made as pure functions over a Sink's capability word and the
 * host's settings. chooseHostSampleFormat walks a fixed preference row through firstOffered to
 * pick the host's sample code and width. The ring-sizing helpers turn a buffer size into bytes and
 * frames per half, scale them with the rate, and compute one buffer's wire transfer unit.
 */
#include "asio_driver/DriverFormat.h"

#include <cstddef>

namespace DRIVERFORMAT {

namespace {

using VELMORA::FormatId;

// One preference-row entry: a format code bit to test in the mask, and the host bytes per sample
// that go with it.
struct Choice {
    uint64_t code;
    int32_t bytes;
};

// Row order is the preference. The first entry whose code bit is set in pcmMask wins, and both
// outputs are written only on success. Example: with the int24First row and a mask offering only
// Pcm32 and Pcm16, the result is Pcm32 with 4 bytes.
template <std::size_t N>
bool firstOffered(uint64_t pcmMask, const Choice (&row)[N], uint64_t& sampleFormat, int32_t& bytesPerSample)
{
    for (const Choice& c : row) {
        if (pcmMask & c.code) {
            sampleFormat = c.code;
            bytesPerSample = c.bytes;
            return true;
        }
    }
    return false;
}

} // namespace

bool chooseHostSampleFormat(uint64_t pcmMask, int32_t pcmRequest, bool covertS32, uint64_t& sampleFormat,
                            int32_t& bytesPerSample)
{
    static const Choice wide[] = {{FormatId::Float64, 8}, {FormatId::Pcm32, 4}, {FormatId::Float32, 4},
                                  {FormatId::Pcm24, 3}, {FormatId::Pcm16, 2}};
    static const Choice fromInt32[] = {{FormatId::Pcm32, 4}, {FormatId::Pcm64, 4}, {FormatId::Pcm24, 4},
                                       {FormatId::Pcm16, 4}};
    static const Choice int32First[] = {{FormatId::Pcm32, 4}, {FormatId::Float32, 4}, {FormatId::Float64, 8},
                                        {FormatId::Pcm24, 3}, {FormatId::Pcm16, 2}};
    static const Choice int24First[] = {{FormatId::Pcm24, 3}, {FormatId::Pcm32, 4}, {FormatId::Float32, 4},
                                        {FormatId::Float64, 8}, {FormatId::Pcm16, 2}};
    static const Choice int16First[] = {{FormatId::Pcm16, 2}, {FormatId::Pcm24, 3}, {FormatId::Pcm32, 4},
                                        {FormatId::Float32, 4}, {FormatId::Float64, 8}};
    static const Choice noInt16[] = {{FormatId::Pcm24, 3}, {FormatId::Pcm32, 4}, {FormatId::Float32, 4},
                                     {FormatId::Float64, 8}};
    if (pcmRequest >= 64) return firstOffered(pcmMask, wide, sampleFormat, bytesPerSample);
    if (pcmRequest >= 32) {
        if (!covertS32) return firstOffered(pcmMask, int32First, sampleFormat, bytesPerSample);
        // Every fromInt32 entry also gives 4, so only a miss makes this assignment visible.
        bytesPerSample = 4;
        return firstOffered(pcmMask, fromInt32, sampleFormat, bytesPerSample);
    }
    if (pcmRequest >= 24) return firstOffered(pcmMask, int24First, sampleFormat, bytesPerSample);
    if (pcmRequest >= 16) return firstOffered(pcmMask, int16First, sampleFormat, bytesPerSample);
    return firstOffered(pcmMask, noInt16, sampleFormat, bytesPerSample);
}

// Tests the channel codes from the largest down, so the highest one offered wins. These are the
// codes that channelCodeForBuffers produces: 0x10 is 8 channels and 0x08 is 6.
int32_t outputChannelsOffered(uint64_t pcmMask)
{
    if (pcmMask & 0x10) return 8;
    if (pcmMask & 0x08) return 6;
    if (pcmMask & 0x04) return 4;
    if (pcmMask & 0x02) return 2;
    if (pcmMask & 0x01) return 1;
    return 0;
}

// The checks run in a fixed order and return the first reason found. The second check separates a
// word whose only channel code is 0x20 from one with no channel code at all.
const char* pcmOutputMissing(uint64_t pcmMask)
{
    if (!(pcmMask & FormatId::PcmCodeMask)) return "Sink offers no PCM";
    if (outputChannelsOffered(pcmMask) == 0)
        return pcmMask & 0x20 ? "Sink offers 16 ch only" : "Sink offers no channel";
    if (!FormatId::offersRate(pcmMask)) return "Sink offers no PCM rate";
    return nullptr;
}

bool channelCodeForBuffers(int32_t channelBuffers, uint64_t& code)
{
    switch (channelBuffers) {
    case 1: code = 1; return true;
    case 2: code = 2; return true;
    case 4: code = 4; return true;
    case 6: code = 8; return true;
    case 8: code = 16; return true;
    default: return false;
    }
}

uint64_t streamFormatBits(bool dsd, bool dsdMsb, uint64_t sampleFormat)
{
    if (!dsd) return sampleFormat;
    return dsdMsb ? dsdMsbWords : dsdLsbWords;
}

// Example in PCM: 176400 takes base 44100 and gives m = 4. In DSD mode, 5644800 gives (5644800 /
// 2822400) * 2 = 4. A rate of 32000 takes base 48000 and gives 0, which is clamped to 1.
uint32_t bufferMultiplier(bool enabled, uint32_t rate, bool dsdMode)
{
    if (!enabled) return 1;
    const uint32_t base = rate % 44100 == 0 ? 44100 : 48000;
    const uint32_t m = dsdMode ? (rate / (base * 64)) * 2 : rate / base;
    // Rates below the base would give a ring without blocks and an empty transfer unit.
    return m == 0 ? 1 : m;
}

// In DSD mode a 2048-sample buffer packs into 256 bytes. In PCM, 512 frames of 3-byte samples take
// 1536 bytes.
int32_t bytesPerHalfFor(bool dsdMode, int32_t bufferSize, int32_t bytesPerSample)
{
    return dsdMode ? bufferSize / 8 : bufferSize * bytesPerSample;
}

// At 512 bits per frame, the product stays within 32 bits only up to 8388607 frames.
bool ringBlockFits(bool dsdMode, uint64_t sampleFormat, int32_t channels, uint32_t frames)
{
    const uint64_t bits = dsdMode ? 1u : FormatId(sampleFormat).bitsPerSample();
    return channels >= 0 && bits * uint64_t(channels) * frames <= 0xFFFFFFFFu;
}

uint32_t framesPerHalf(bool dsdMode, int32_t bytesPerHalf, int32_t bytesPerSample)
{
    // This is the inverse of bytesPerHalfFor: 256 DSD bytes give 2048 one-bit frames.
    if (dsdMode) return uint32_t(bytesPerHalf) * 8u;
    return bytesPerSample > 0 ? uint32_t(bytesPerHalf / bytesPerSample) : 0u;
}

uint32_t bufferTransferBytes(VELMORA::FormatId stream, uint32_t bytesPerHalf, int32_t hostBytesPerSample, uint32_t m)
{
    if (!stream.isPcm()) return m * bytesPerHalf * stream.channelCount();
    if (hostBytesPerSample <= 0) return 0;
    // The bits of a half before the division, taken in 64 bits: 2^20 frames of 8-byte samples on
    // 8 channels are already 2^32.
    const uint64_t bits = uint64_t(bytesPerHalf) * stream.channelCount() * stream.bitsPerSample();
    // Example: 2048 host bytes at 4 bytes per sample is 512 frames. With 2 channels at 24 wire
    // bits, that is 98304 bits, then 24576, then 3072 bytes, times m.
    return m * uint32_t((bits / uint32_t(hostBytesPerSample)) / 8u);
}

int32_t hostSampleType(bool dsd, bool dsdMsb, bool covertS32, uint64_t sampleFormat, int32_t current)
{
    if (dsd) return dsdMsb ? DSDInt8MSB1 : DSDInt8LSB1;
    // When covertS32 is set, Int32LSB is reported whatever the wire format is.
    if (covertS32) return Int32LSB;
    switch (sampleFormat) {
    case FormatId::Pcm16: return Int16LSB;
    case FormatId::Pcm24: return Int24LSB;
    case FormatId::Pcm32: return Int32LSB;
    case FormatId::Float32: return Float32LSB;
    case FormatId::Float64: return Float64LSB;
    default: return current;
    }
}

} // namespace DRIVERFORMAT

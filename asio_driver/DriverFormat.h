#pragma once
// The format arithmetic of the driver object, free of Windows headers: the host's sample format
// and output channels chosen from a Sink's PCM capability word, the stream's format identifier
// and ring sizes at each start, the transfer unit of one ASIO buffer, and the sample type the
// host is told about.
#include "velmora/packet/FormatId.h"

#include <cstdint>

namespace DRIVERFORMAT {

// Rates above this are DSD rates.
constexpr uint32_t highestPcmRate = 1536000;

// The DSD part of a stream's format: 1-bit samples in 4-byte words, MSB first big-endian or
// LSB first little-endian.
constexpr uint64_t dsdMsbWords = 0x2A10000;
constexpr uint64_t dsdLsbWords = 0x2510000;

// Published sample types of the host's buffers.
enum SampleType : int32_t {
    Int16LSB = 16,
    Int24LSB = 17,
    Int32LSB = 18,
    Float32LSB = 19,
    Float64LSB = 20,
    DSDInt8LSB1 = 32,
    DSDInt8MSB1 = 33,
};

// The first code of the preference row that pcmRequest selects which pcmMask offers, and the
// host's bytes per sample with it. False when the row offers none: sampleFormat stays, and so
// does bytesPerSample except in the covertS32 row (32 to 63 bits), which sets it to 4 first.
bool chooseHostSampleFormat(uint64_t pcmMask, int32_t pcmRequest, bool covertS32, uint64_t& sampleFormat,
                            int32_t& bytesPerSample);

// 8, 6, 4, 2 or 1 by the highest channel code of the mask's low byte below 16 channels; else 0.
int32_t outputChannelsOffered(uint64_t pcmMask);

// What keeps a Sink's PCM capability word from carrying any stream of the host's, in a few
// words (at most 23 characters, as getErrorMessage gives them): no PCM or float sample format, no
// output channel of 1 to 8 (16 channels alone are not used), no rate. Null when it offers at
// least one of each. init's text is one of the last two kinds: a word without a sample-format
// code fails its format choice first ("format miss err!"); start's log line names any of them.
const char* pcmOutputMissing(uint64_t pcmMask);

// The channel code for the number of channel buffers the host created; false for 0, 3, 5, 7.
bool channelCodeForBuffers(int32_t channelBuffers, uint64_t& code);

// True when a stream at this rate and mode carries DSD.
inline bool isDsdStream(uint32_t rate, bool dsdMode) { return dsdMode || rate > highestPcmRate; }

// The stream's format without channel code and rate bits.
uint64_t streamFormatBits(bool dsd, bool dsdMsb, uint64_t sampleFormat);

// The factor by which the ring and the per-buffer transfer unit grow with the rate; at least 1.
uint32_t bufferMultiplier(bool enabled, uint32_t rate, bool dsdMode);

// Bytes of one half of one channel's buffer for a buffer of bufferSize frames (1-bit samples
// in DSD mode).
int32_t bytesPerHalfFor(bool dsdMode, int32_t bufferSize, int32_t bytesPerSample);
// True when a ring block of one half of `channels` channels (frames of the stream's wire format:
// sampleFormat's width, 1 bit in DSD mode) counts its bits within 32-bit arithmetic, as the
// ring sizes its blocks.
bool ringBlockFits(bool dsdMode, uint64_t sampleFormat, int32_t channels, uint32_t frames);
// Frames (1-bit samples per channel in DSD mode) in one half.
uint32_t framesPerHalf(bool dsdMode, int32_t bytesPerHalf, int32_t bytesPerSample);

// The wire bytes of one half of every channel, times m: the transfer unit that follows the
// host's buffer. hostBytesPerSample is the width of the host's samples, which with 32-bit
// host samples may differ from the wire width.
uint32_t bufferTransferBytes(VELMORA::FormatId stream, uint32_t bytesPerHalf, int32_t hostBytesPerSample, uint32_t m);

// The sample type of every channel; `current` when the format is not known yet.
int32_t hostSampleType(bool dsd, bool dsdMsb, bool covertS32, uint64_t sampleFormat, int32_t current);

} // namespace DRIVERFORMAT

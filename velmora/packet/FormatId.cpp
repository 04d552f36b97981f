/*
 * Reads and edits a 64-bit audio format word. The channel count is a one-hot code in the low bits,
 * a sample format code sits beside it, rate base bits start at bit 32, and one multiplier bit sits
 * at 35 + k. The getters decode single fields and return a default or 0 for codes they do not
 * know. The setters and merge replace whole bit groups. FormatClassId keeps a format's bits but
 * replaces bits 8 to 31 with a class and a parameter.
 */
#include "velmora/packet/FormatId.h"

namespace VELMORA {

namespace {

// The 27 rates that have rate bits: base 2 (44100 family) or 4 (48000 family) with one
// multiplier bit 35 + k (x 2^k), plus 8000 Hz with base 1 alone.
bool rateBitsFor(uint32_t rate, uint64_t& bits)
{
    if (rate == 8000) {
        bits = 1;
        return true;
    }
    for (uint32_t k = 0; k <= 12; ++k) {
        // k runs to 12: 48000 << 12 = 196608000 still fits 32 bits. For example, 176400 = 44100 <<
        // 2 gives bits 0x2 | 0x20.
        if (rate == (44100u << k)) {
            bits = 0x2 | (0x8ull << k);
            return true;
        }
        if (rate == (48000u << k)) {
            bits = 0x4 | (0x8ull << k);
            return true;
        }
    }
    return false;
}

bool isSingleBit(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

} // namespace

uint32_t FormatId::channelCount() const
{
    // The code is one-hot: 8 means 6 channels, 16 means 8, and 32 means 16. Zero, several bits or
    // a higher bit read as 2.
    switch (value_ & ChannelMask) {
    case 1: return 1;
    case 2: return 2;
    case 4: return 4;
    case 8: return 6;
    case 16: return 8;
    case 32: return 16;
    default: return 2;
    }
}

uint32_t FormatId::bitsPerSample() const
{
    switch (sampleFormatCode()) {
    case Pcm8: return 8;
    case Pcm16: return 16;
    case Pcm24: return 24;
    case Pcm32: return 32;
    case Pcm64: return 64;
    case Float32: return 32;
    case Float64: return 64;
    case Dsd1: return 1;
    case Dsd8: return 8;
    default: return 16;
    }
}

uint32_t FormatId::bytesPerSample() const
{
    switch (sampleFormatCode()) {
    case Pcm8: return 1;
    case Pcm16: return 2;
    case Pcm24: return 3;
    case Pcm32: return 4;
    case Pcm64: return 8;
    case Float32: return 4;
    case Float64: return 8;
    case Dsd1:
    case Dsd8: return subType() == 2 ? 4 : 2;
    default: return 2;
    }
}

uint32_t FormatId::baseRate() const
{
    const uint64_t base = (value_ & RateBaseMask) >> 32;
    if (base == 2) return 44100;
    if (base == 4) return 48000;
    // 8000 only with base 1 and no multiplier bit; base 1 with a multiplier gives 0.
    if (base == 1 && (value_ & RateMultiplierMask) == 0) return 8000;
    return 0;
}

uint32_t FormatId::rateMultiplier() const
{
    const uint64_t bits = (value_ & RateMultiplierMask) >> 35;
    if (!isSingleBit(bits)) return 0;
    uint32_t multiplier = 1;
    // The multiplier is 2 to the bit's position: bits 0b100 give 4.
    for (uint64_t b = bits; b > 1; b >>= 1) multiplier <<= 1;
    return multiplier;
}

uint32_t FormatId::sampleRate() const
{
    const uint64_t base = (value_ & RateBaseMask) >> 32;
    if (base == 1) return (value_ & RateMultiplierMask) == 0 ? 8000 : 0;
    // Example: base 4 with bit 41 set (k = 6) gives 48000 × 64 = 3072000.
    if (base == 2 || base == 4) return baseRate() * rateMultiplier();
    return 0;
}

bool FormatId::isIntegerPcm() const
{
    const uint32_t code = sampleFormatCode();
    return code == Pcm8 || code == Pcm16 || code == Pcm24 || code == Pcm32 || code == Pcm64;
}

bool FormatId::isFloat() const
{
    const uint32_t code = sampleFormatCode();
    return code == Float32 || code == Float64;
}

bool FormatId::isDsdCode() const
{
    const uint32_t code = sampleFormatCode();
    return code == Dsd1 || code == Dsd8;
}

uint8_t FormatId::silenceByte() const
{
    if (!isDsd()) return 0;
    return isLsbFirst() ? 0x69 : 0x96;
}

bool FormatId::isValidFormat() const
{
    const uint64_t channels = value_ & ChannelMask;
    // Exactly one channel bit, at most the 32 code.
    if (!isSingleBit(channels) || channels > 32) return false;
    // PCM and float need bits 20 to 31 clear.
    if (isIntegerPcm() || isFloat()) return (value_ & 0xFFF00000ull) == 0;
    if (!isDsdCode()) return false;
    // DSD needs exactly one bit-order flag and one byte-order flag, subtype 2, and at least
    // 2822400 Hz, which is 44100 × 64.
    if (isLsbFirst() == isMsbFirst()) return false;
    if (isLittleEndian() == isBigEndian()) return false;
    if (subType() != 2) return false;
    return sampleRate() >= 2822400;
}

bool FormatId::setRateBits(uint32_t rate)
{
    uint64_t bits = 0;
    if (!rateBitsFor(rate, bits)) return false;
    value_ = (value_ & ~RateMask) | (bits << 32);
    return true;
}

bool FormatId::setChannelCode(uint32_t channels)
{
    uint64_t code = 0;
    switch (channels) {
    case 1: code = 1; break;
    case 2: code = 2; break;
    case 4: code = 4; break;
    case 6: code = 8; break;
    case 8: code = 16; break;
    case 16: code = 32; break;
    default: return false;
    }
    value_ = (value_ & ~ChannelMask) | code;
    return true;
}

bool FormatId::merge(FormatId other)
{
    const uint64_t o = other.value_;
    // An `other` with its low 48 bits all zero is rejected and leaves this value unchanged.
    if ((o & 0xFFFFFFFFFFFFull) == 0) return false;
    const uint64_t groups[] = {ChannelMask, FormatGroupMask, RateMask};
    for (uint64_t group : groups) {
        // Each group that has any bit in `other` is cleared here and taken whole from `other`;
        // groups absent from it keep this value's bits. The OR also brings in bits of `other` that
        // lie outside the three groups.
        if (o & group) value_ &= ~group;
    }
    value_ |= o;
    return true;
}

FormatClassId::FormatClassId(FormatId format, uint16_t param)
{
    const uint64_t f = format.value();
    uint64_t cls;
    // The class depends on whether bits 8 to 15 of the format are set, then on the float or DSD
    // code.
    if (f & 0xFF00ull) {
        cls = format.isFloat() ? FloatClass : IntegerClass;
    } else {
        cls = format.isDsdCode() ? DsdClass : OtherClass;
    }
    value_ = (f & ~0xFFFFFF00ull) | (cls << 8) | (static_cast<uint64_t>(param) << 16);
}

bool FormatClassId::matches(FormatId format) const
{
    // The rebuild uses this object's own param, so the result is equal only when the class and all
    // format bits outside 8 to 31 agree.
    return FormatClassId(format, param()).value_ == value_;
}

} // namespace VELMORA

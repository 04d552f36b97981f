#pragma once
// The 64-bit audio format identifier shared by discovery, negotiation and streaming, and the
// class word that the connect preparation request carries.
//
// FormatId layout:
//   bits 0-7    channel code, one-hot: 1, 2, 4, 8 (6 channels), 16 (8), 32 (16)
//   bits 8-19   sample-format code (one of the nine codes below, in place)
//   bit  20/21  DSD bit order LSB first / MSB first
//   bit  22/23  DSD words little-endian / big-endian
//   bits 24-31  sub-type (2 = DSD carried in 4-byte words)
//   bits 32-34  rate base: 1 = 8000 Hz, 2 = 44100 family, 4 = 48000 family
//   bits 35-47  rate multiplier, one-hot: bit 35 + k is x 2^k
//   bits 48-63  zero

#include <cstdint>

namespace VELMORA {

class FormatId {
public:
    // Sample-format codes, in place (bits 8-19).
    static constexpr uint64_t Pcm8 = 0x100;
    static constexpr uint64_t Pcm16 = 0x200;
    static constexpr uint64_t Pcm24 = 0x400;
    static constexpr uint64_t Pcm32 = 0x800;
    static constexpr uint64_t Pcm64 = 0x1000;
    static constexpr uint64_t Float32 = 0x2000;
    static constexpr uint64_t Float64 = 0x4000;
    static constexpr uint64_t Dsd1 = 0x10000;
    static constexpr uint64_t Dsd8 = 0x20000;

    static constexpr uint64_t PcmCodeMask = 0xFF00ull;  // any PCM or float code
    static constexpr uint64_t DsdCodeMask = 0xF0000ull; // any DSD code

    static constexpr uint64_t DsdLsbFirst = 1ull << 20;
    static constexpr uint64_t DsdMsbFirst = 1ull << 21;
    static constexpr uint64_t DsdLittleEndian = 1ull << 22;
    static constexpr uint64_t DsdBigEndian = 1ull << 23;
    static constexpr uint64_t SubTypeDsdWords = 2ull << 24;

    static constexpr uint64_t ChannelMask = 0xFFull;
    static constexpr uint64_t SampleFormatMask = 0xFFF00ull;
    static constexpr uint64_t FormatGroupMask = 0xFFFFFF00ull;
    static constexpr uint64_t SubTypeMask = 0xFF000000ull;
    static constexpr uint64_t RateMask = 0xFFFFull << 32;
    static constexpr uint64_t RateBaseMask = 0x7ull << 32;
    static constexpr uint64_t RateMultiplierMask = 0x1FFFull << 35;

    constexpr FormatId() = default;
    constexpr explicit FormatId(uint64_t value) : value_(value) {}

    constexpr uint64_t value() const { return value_; }

    // True when a capability word holds every rate bit of at least one rate: 8000 Hz (base 1
    // alone), or a base of 44100 or 48000 with a multiplier.
    static constexpr bool offersRate(uint64_t mask)
    {
        return (mask & (1ull << 32)) != 0 || ((mask & (6ull << 32)) != 0 && (mask & RateMultiplierMask) != 0);
    }

    friend constexpr FormatId operator|(FormatId a, FormatId b) { return FormatId(a.value_ | b.value_); }
    friend constexpr FormatId operator&(FormatId a, FormatId b) { return FormatId(a.value_ & b.value_); }
    constexpr FormatId operator~() const { return FormatId(~value_); }
    FormatId& operator|=(FormatId other)
    {
        value_ |= other.value_;
        return *this;
    }
    FormatId& operator&=(FormatId other)
    {
        value_ &= other.value_;
        return *this;
    }
    friend constexpr bool operator==(FormatId a, FormatId b) { return a.value_ == b.value_; }
    friend constexpr bool operator!=(FormatId a, FormatId b) { return a.value_ != b.value_; }

    // Readers.
    uint32_t channelCount() const;
    uint32_t bitsPerSample() const;
    uint32_t bytesPerSample() const;
    uint32_t bitsPerFrame() const { return bitsPerSample() * channelCount(); }
    uint32_t bytesPerFrame() const { return bytesPerSample() * channelCount(); }
    // Exact while bitsPerSample x channels x rate stays below 2^32.
    uint32_t bytesPerSecond() const { return bitsPerSample() * channelCount() * sampleRate() / 8; }
    uint32_t baseRate() const;
    uint32_t rateMultiplier() const;
    uint32_t sampleRate() const;

    bool isPcm() const { return (value_ & PcmCodeMask) != 0; }
    bool isIntegerPcm() const;
    bool isFloat() const;
    bool isDsd() const { return (value_ & DsdCodeMask) != 0; }
    bool isDsdCode() const;
    bool isLsbFirst() const { return (value_ & DsdLsbFirst) != 0; }
    bool isMsbFirst() const { return (value_ & DsdMsbFirst) != 0; }
    bool isLittleEndian() const { return (value_ & DsdLittleEndian) != 0; }
    bool isBigEndian() const { return (value_ & DsdBigEndian) != 0; }
    uint8_t silenceByte() const;
    bool isValidFormat() const;

    // Writers: each returns false and leaves the identifier unchanged for a value it cannot
    // represent.
    bool setRateBits(uint32_t rate);
    bool setChannelCode(uint32_t channels);
    bool merge(FormatId other);

private:
    uint32_t sampleFormatCode() const { return static_cast<uint32_t>((value_ & SampleFormatMask)); }
    uint32_t subType() const { return static_cast<uint32_t>((value_ >> 24) & 0xFF); }

    uint64_t value_ = 0;
};

// The format word of the connect preparation request:
//   bits 0-7   channel code of the FormatId
//   bits 8-15  format class: 1 integer PCM, 2 floating point, 4 other, 8 DSD
//   bits 16-31 a 16-bit parameter
//   bits 32-63 bits 32-63 of the FormatId
class FormatClassId {
public:
    static constexpr uint64_t IntegerClass = 1;
    static constexpr uint64_t FloatClass = 2;
    static constexpr uint64_t OtherClass = 4;
    static constexpr uint64_t DsdClass = 8;

    constexpr FormatClassId() = default;
    constexpr explicit FormatClassId(uint64_t value) : value_(value) {}
    FormatClassId(FormatId format, uint16_t param);

    constexpr uint64_t value() const { return value_; }
    friend constexpr bool operator==(FormatClassId a, FormatClassId b) { return a.value_ == b.value_; }
    friend constexpr bool operator!=(FormatClassId a, FormatClassId b) { return a.value_ != b.value_; }

    // True when this word equals the one built from format with this word's own parameter.
    bool matches(FormatId format) const;

    uint16_t param() const { return static_cast<uint16_t>(value_ >> 16); }
    void setParam(uint16_t param)
    {
        value_ = (value_ & ~0xFFFF0000ull) | (static_cast<uint64_t>(param) << 16);
    }
    // The class in place (class x 256).
    uint32_t classBits() const { return static_cast<uint32_t>(value_ & 0xFF00ull); }
    // v holds the class already shifted to bits 8-15; it is ORed in whole.
    void setClassBits(uint64_t v) { value_ = (value_ & ~0xFF00ull) | v; }

    bool isPcmClass() const { return isIntegerClass() || isFloatClass(); }
    bool isIntegerClass() const { return classBits() == (IntegerClass << 8); }
    bool isFloatClass() const { return classBits() == (FloatClass << 8); }
    bool isNonPcmClass() const { return isOtherClass() || isDsdClass(); }
    bool isOtherClass() const { return classBits() == (OtherClass << 8); }
    bool isDsdClass() const { return classBits() == (DsdClass << 8); }

private:
    uint64_t value_ = 0;
};

} // namespace VELMORA

/*
 * Checks the packed 64-bit audio format identifier and the class identifier derived from it. The
 * tests fix the bit groups: the channel code in bits 0-7, PCM sample codes in bits 8-15, DSD codes
 * in bits 16-19, DSD bit-order and word-order flags in bits 20-23, a DSD sub-type in bits 24-27,
 * and the rate in bits 32-47 as one base bit plus one multiplier bit. Validity ignores bits 48-63.
 * Setters change a single group and refuse values outside their tables, leaving the identifier as
 * it was. merge copies whole groups from another identifier, and FormatClassId reduces the sample
 * format to a class so that identifiers can be matched on class, channels and rate.
 */
#include "velmora/packet/FormatId.h"

#include <gtest/gtest.h>

#include <cstdint>

using VELMORA::FormatClassId;
using VELMORA::FormatId;

namespace {

// Isolates the 16-bit rate group, bits 32-47; the mask drops bits 48-63 so that high bits cannot
// leak into the comparison.
uint64_t rateField(FormatId f) { return (f.value() >> 32) & 0xFFFF; }

// Both helpers use the Dsd1 code 0x10000, channel code 2 and sub-type 2 (0x2000000). The flag
// nibble is 0xA for MSB-first big-endian words and 0x5 for LSB-first little-endian words. They
// carry no rate bits, so isValidFormat stays false until a rate is set.
FormatId dsdMsbBig() { return FormatId(0x2A10000ull | 2); }
FormatId dsdLsbLittle() { return FormatId(0x2510000ull | 2); }

} // namespace

TEST(FormatIdTest, RateTableSetsAndReadsBackEveryRate)
{
    // Bit 1 is the 44100 base, bit 2 is the 48000 base, and bits 3-15 are the multipliers 1 to
    // 4096. So 96000 is 0x0004 | 0x0010 = 0x0014. 8000 has its own base bit, bit 0, and reads back
    // multiplier 0.
    struct Row {
        uint32_t rate;
        uint64_t bits;
        uint32_t base;
        uint32_t multiplier;
    };
    const Row rows[] = {
        {44100, 0x000A, 44100, 1},        {48000, 0x000C, 48000, 1},
        {88200, 0x0012, 44100, 2},        {96000, 0x0014, 48000, 2},
        {176400, 0x0022, 44100, 4},       {192000, 0x0024, 48000, 4},
        {352800, 0x0042, 44100, 8},       {384000, 0x0044, 48000, 8},
        {705600, 0x0082, 44100, 16},      {768000, 0x0084, 48000, 16},
        {1411200, 0x0102, 44100, 32},     {1536000, 0x0104, 48000, 32},
        {2822400, 0x0202, 44100, 64},     {3072000, 0x0204, 48000, 64},
        {5644800, 0x0402, 44100, 128},    {6144000, 0x0404, 48000, 128},
        {11289600, 0x0802, 44100, 256},   {12288000, 0x0804, 48000, 256},
        {22579200, 0x1002, 44100, 512},   {24576000, 0x1004, 48000, 512},
        {45158400, 0x2002, 44100, 1024},  {49152000, 0x2004, 48000, 1024},
        {90316800, 0x4002, 44100, 2048},  {98304000, 0x4004, 48000, 2048},
        {180633600, 0x8002, 44100, 4096}, {196608000, 0x8004, 48000, 4096},
        {8000, 0x0001, 8000, 0},
    };
    // Counting iterations makes a dropped row fail the test: 13 multipliers times two families,
    // plus 8000, gives 27.
    int count = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rate);
        // Start from an identifier with other fields and stale rate bits: only the rate group
        // may change.
        FormatId f(0x2202ull | (0x0014ull << 32));
        ASSERT_TRUE(f.setRateBits(row.rate));
        EXPECT_EQ(rateField(f), row.bits);
        // The low 32 bits, 0x2202, must come through unchanged, because setRateBits writes only
        // bits 32-47.
        EXPECT_EQ(f.value() & 0xFFFFFFFFull, 0x2202ull);
        EXPECT_EQ(f.baseRate(), row.base);
        EXPECT_EQ(f.rateMultiplier(), row.multiplier);
        // sampleRate is base times multiplier. For example, 0x0202 reads 44100 x 64 = 2822400,
        // while 8000 reads back from its own bit.
        EXPECT_EQ(f.sampleRate(), row.rate);
        ++count;
    }
    EXPECT_EQ(count, 27);
}

TEST(FormatIdTest, RatesOutsideTheTableAreRefusedAndKeepOldBits)
{
    // These rates are off the table: zero, common rates that have no base bit, an off-by-one rate,
    // and the next multiplier past 4096 in each family (44100 x 8192 and 48000 x 8192). Each
    // refusal must leave the earlier 44100 bits in place.
    for (uint32_t rate : {0u, 1u, 22050u, 32000u, 11025u, 16000u, 44101u, 361267200u, 393216000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(rate);
        FormatId f;
        ASSERT_TRUE(f.setRateBits(44100));
        EXPECT_FALSE(f.setRateBits(rate));
        EXPECT_EQ(rateField(f), 0x000Au);
    }
    FormatId f;
    ASSERT_TRUE(f.setRateBits(44100));
    // A valid second call replaces the old group rather than ORing into it: 96000 leaves 0x0014,
    // not 0x000A | 0x0014 = 0x001E.
    ASSERT_TRUE(f.setRateBits(96000));
    EXPECT_EQ(rateField(f), 0x0014u);
}

TEST(FormatIdTest, IncompleteOrContradictoryRateBits)
{
    struct Row {
        uint64_t bits;
        uint32_t base;
        uint32_t multiplier;
        uint32_t rate;
    };
    // A rate group reads back only with exactly one base bit and, for the two families, exactly
    // one multiplier bit. Otherwise the accessors report 0 instead of guessing. A lone multiplier
    // reads as multiplier 1 with base 0. Two multiplier bits read as multiplier 0. Bit 0 (8000)
    // together with a multiplier bit makes the base read 0.
    const Row rows[] = {
        {0x0000, 0, 0, 0},          // nothing
        {0x0002, 44100, 0, 0},      // family base without multiplier
        {0x0004, 48000, 0, 0},
        {0x001A, 44100, 0, 0},      // two multiplier bits
        {0x0009, 0, 1, 0},          // base 1 with a multiplier bit
        {0x0006, 0, 0, 0},          // two base bits
        {0x000E, 0, 1, 0},
        {0x0008, 0, 1, 0},          // multiplier without base
        {0x0001, 8000, 0, 8000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bits);
        FormatId f(row.bits << 32);
        EXPECT_EQ(f.baseRate(), row.base);
        EXPECT_EQ(f.rateMultiplier(), row.multiplier);
        EXPECT_EQ(f.sampleRate(), row.rate);
    }
}

TEST(FormatIdTest, ChannelCodes)
{
    // Codes 1, 2, 4, 8, 16 and 32 map to 1, 2, 4, 6, 8 and 16 channels. Zero, combined codes such
    // as 3 or 5, and the codes 64 and 128 all read as 2 channels.
    const struct {
        uint64_t code;
        uint32_t channels;
    } reads[] = {{1, 1}, {2, 2}, {4, 4}, {8, 6}, {16, 8}, {32, 16},
                 {0, 2}, {3, 2}, {64, 2}, {128, 2}, {0xFF, 2}, {5, 2}};
    for (const auto& r : reads) {
        SCOPED_TRACE(r.code);
        // Setting 0x200 puts a 16-bit PCM code beside the channel byte, so the read is taken from
        // a complete identifier rather than a bare code.
        EXPECT_EQ(FormatId(r.code | 0x200).channelCount(), r.channels);
    }

    // A write replaces the whole low byte. The start value holds 0x20 | 0xC0 there, and afterwards
    // only the new code remains, while the 0x2200 format bits and the 48000 rate are kept.
    const struct {
        uint32_t channels;
        uint64_t code;
    } writes[] = {{1, 1}, {2, 2}, {4, 4}, {6, 8}, {8, 16}, {16, 32}};
    for (const auto& w : writes) {
        SCOPED_TRACE(w.channels);
        FormatId f(0x0000000C00002220ull | 0xC0);
        ASSERT_TRUE(f.setChannelCode(w.channels));
        EXPECT_EQ(f.value(), 0x0000000C00002200ull | w.code);
        EXPECT_EQ(f.channelCount(), w.channels);
    }
    // These values are refused and leave 0x204 unchanged: counts with no code, and 32 and 64,
    // which are codes rather than counts.
    for (uint32_t bad : {0u, 3u, 5u, 7u, 32u, 64u}) {
        FormatId f(0x204);
        EXPECT_FALSE(f.setChannelCode(bad)) << bad;
        EXPECT_EQ(f.value(), 0x204u);
    }
}

TEST(FormatIdTest, SampleFormatSizesAndClasses)
{
    // Each row gives a sample-format code with its expected bits and bytes per sample and the five
    // class predicates. No code, or an unknown code, falls back to 16 bits in 2 bytes.
    struct Row {
        uint64_t format; // bits 8-31 in place
        uint32_t bits;
        uint32_t bytes;
        bool pcm, integer, isFloat, dsd, dsdCode;
    };
    // Dsd1 is 1 bit per sample and Dsd8 is 8 bits; both are stored in 2 bytes, or in 4 bytes with
    // sub-type 2. 0x8000 counts as PCM but neither integer nor float. 0x40000, or two DSD codes
    // together, count as DSD but not as a DSD code.
    const Row rows[] = {
        {0x100, 8, 1, true, true, false, false, false},
        {0x200, 16, 2, true, true, false, false, false},
        {0x400, 24, 3, true, true, false, false, false},
        {0x800, 32, 4, true, true, false, false, false},
        {0x1000, 64, 8, true, true, false, false, false},
        {0x2000, 32, 4, true, false, true, false, false},
        {0x4000, 64, 8, true, false, true, false, false},
        {0x10000, 1, 2, false, false, false, true, true},
        {0x2010000, 1, 4, false, false, false, true, true},
        {0x20000, 8, 2, false, false, false, true, true},
        {0x2020000, 8, 4, false, false, false, true, true},
        {0x1010000, 1, 2, false, false, false, true, true}, // sub-type 1 is not the 4-byte form
        {0x0, 16, 2, false, false, false, false, false},
        {0x8000, 16, 2, true, false, false, false, false},
        {0x300, 16, 2, true, false, false, false, false},
        {0x40000, 16, 2, false, false, false, true, false},
        {0x30000, 16, 2, false, false, false, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.format);
        // Four channels at 48000 Hz.
        const FormatId f(row.format | 4 | (0x000Cull << 32));
        EXPECT_EQ(f.bitsPerSample(), row.bits);
        EXPECT_EQ(f.bytesPerSample(), row.bytes);
        EXPECT_EQ(f.bitsPerFrame(), row.bits * 4);
        EXPECT_EQ(f.bytesPerFrame(), row.bytes * 4);
        // Bytes per second is computed from bits, not bytes: 16 x 4 channels x 48000 / 8 = 384000.
        // So a 1-bit DSD sample stored in 2 bytes still counts as 1 bit here.
        EXPECT_EQ(f.bytesPerSecond(), row.bits * 4 * 48000 / 8);
        EXPECT_EQ(f.isPcm(), row.pcm);
        EXPECT_EQ(f.isIntegerPcm(), row.integer);
        EXPECT_EQ(f.isFloat(), row.isFloat);
        EXPECT_EQ(f.isDsd(), row.dsd);
        EXPECT_EQ(f.isDsdCode(), row.dsdCode);
    }
    // 6 channels of DSD64 in 4-byte words: 1 bit x 6 x 2822400 / 8.
    FormatId dsd = dsdMsbBig();
    dsd.setChannelCode(6);
    ASSERT_TRUE(dsd.setRateBits(2822400));
    EXPECT_EQ(dsd.bytesPerSecond(), 2116800u);
    // The frame size uses the 4-byte word of sub-type 2 for each of the 6 channels: 4 x 6 = 24.
    EXPECT_EQ(dsd.bytesPerFrame(), 24u);
}

TEST(FormatIdTest, DsdFlagsAndSilence)
{
    // Bit 21 marks MSB-first data and bit 23 big-endian words; bits 20 and 22 are their LSB-first
    // and little-endian counterparts.
    const FormatId msb = dsdMsbBig();
    EXPECT_TRUE(msb.isMsbFirst());
    EXPECT_TRUE(msb.isBigEndian());
    EXPECT_FALSE(msb.isLsbFirst());
    EXPECT_FALSE(msb.isLittleEndian());
    // Silence is 0x96 for MSB-first data and 0x69 for LSB-first data, which is the same byte with
    // its bits reversed; the word order does not change it.
    EXPECT_EQ(msb.silenceByte(), 0x96);

    const FormatId lsb = dsdLsbLittle();
    EXPECT_TRUE(lsb.isLsbFirst());
    EXPECT_TRUE(lsb.isLittleEndian());
    EXPECT_FALSE(lsb.isMsbFirst());
    EXPECT_FALSE(lsb.isBigEndian());
    EXPECT_EQ(lsb.silenceByte(), 0x69);

    EXPECT_EQ(FormatId(0x2910002).silenceByte(), 0x69); // LSB first, big-endian words
    EXPECT_EQ(FormatId(0x2610002).silenceByte(), 0x96); // MSB first, little-endian words
    EXPECT_EQ(FormatId(0x20000).silenceByte(), 0x96);   // DSD code without flags
    // Each of these non-DSD identifiers, including the one with no code at all, has silence byte
    // 0.
    for (uint64_t pcm : {0x100ull, 0x400ull, 0x2000ull, 0x4000ull, 0x0ull}) {
        EXPECT_EQ(FormatId(pcm | 2 | (0xAull << 32)).silenceByte(), 0) << pcm;
    }
    // Bit 20 on a PCM identifier does not make it DSD silence.
    EXPECT_EQ(FormatId(0x100400 | 2).silenceByte(), 0);
}

TEST(FormatIdTest, Validity)
{
    // r44 is 44100 alone, dsd64 is 44100 x 64, dsd64x48 is 48000 x 64, and dsd32 is 44100 x 32.
    const uint64_t r44 = 0x000Aull << 32;
    const uint64_t dsd64 = 0x0202ull << 32;
    const uint64_t dsd64x48 = 0x0204ull << 32;
    const uint64_t dsd32 = 0x0102ull << 32;
    struct Row {
        uint64_t value;
        bool valid;
        const char* what;
    };
    // PCM needs exactly one sample code and a listed channel code, and must have no bit 20,
    // sub-type or bit 31; it needs no rate. DSD needs one DSD code, sub-type 2, exactly one
    // bit-order flag, exactly one word-order flag, and a complete rate. x32 is refused, while x64
    // in either family and x4096 pass.
    const Row rows[] = {
        {0x202 | r44, true, "16-bit stereo 44100"},
        {0x402, true, "PCM without rate bits"},
        {0x2020 | (0x0014ull << 32), true, "float 16 channels 96000"},
        {0x4010 | r44, true, "64-bit float 8 channels"},
        {0x1008 | r44, true, "64-bit integer 6 channels"},
        {0x100402 | r44, false, "24-bit PCM with bit 20"},
        {0x2000402 | r44, false, "PCM with a sub-type"},
        {0x80000402ull | r44, false, "PCM with bit 31"},
        {0x200 | r44, false, "channel code 0"},
        {0x203 | r44, false, "channel code 3"},
        {0x240 | r44, false, "channel code 64"},
        {0x2 | r44, false, "no sample-format code"},
        {0x302 | r44, false, "two PCM codes"},
        {0x30002 | dsd64, false, "two DSD codes"},
        {0x10202 | r44, false, "PCM and DSD codes"},
        {0x2A10002 | dsd64, true, "DSD64 MSB big"},
        {0x2510002 | dsd64, true, "DSD64 LSB little"},
        {0x2910002 | dsd64x48, true, "DSD 3072000 LSB big"},
        {0x2610002 | dsd64, true, "DSD64 MSB little"},
        {0x2A20002 | dsd64, true, "DSD8 code"},
        {0x2A10002 | dsd32, false, "DSD at 1411200"},
        {0x2B10002 | dsd64, false, "both bit orders"},
        {0x2810002 | dsd64, false, "no bit order"},
        {0x2E10002 | dsd64, false, "both word orders"},
        {0x2210002 | dsd64, false, "no word order"},
        {0x0A10002 | dsd64, false, "sub-type 0"},
        {0x1A10002 | dsd64, false, "sub-type 1"},
        {0x2A10002, false, "DSD without rate"},
        {0x2A10002 | (0x0002ull << 32), false, "DSD with base but no multiplier"},
        {0x2A10002 | (0x8002ull << 32), true, "DSD x4096"},
        {0x202 | r44 | (0xFFFFull << 48), true, "bits 48-63 never examined"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(FormatId(row.value).isValidFormat(), row.valid) << row.what;
    }
}

TEST(FormatIdTest, MergeReplacesOnlyGroupsPresentInOther)
{
    // merge works on three groups: channels (bits 0-7), format (bits 8-31, so the DSD flags and
    // sub-type travel with it) and rate (bits 32-47). A group that is zero in the other identifier
    // is left alone.
    const FormatId base(0x0000000C00002002ull); // float32 stereo 48000

    FormatId f = base;
    EXPECT_TRUE(f.merge(FormatId(0x0000001400000000ull))); // rate only
    EXPECT_EQ(f.value(), 0x0000001400002002ull);

    f = base;
    EXPECT_TRUE(f.merge(FormatId(0x10)));                  // channel only
    EXPECT_EQ(f.value(), 0x0000000C00002010ull);

    f = base;
    EXPECT_TRUE(f.merge(FormatId(0x2A10000)));             // format group only
    EXPECT_EQ(f.value(), 0x0000000C02A10002ull);

    f = FormatId(0x0000000C02510002ull);                   // DSD flags are part of the format group
    EXPECT_TRUE(f.merge(FormatId(0x400)));
    // Merging 0x400 replaces the whole format group, so the flags and sub-type of 0x2510000 go
    // away together with the DSD code.
    EXPECT_EQ(f.value(), 0x0000000C00000402ull);

    f = base;
    EXPECT_TRUE(f.merge(FormatId(0x0000020200000804ull))); // every group
    EXPECT_EQ(f.value(), 0x0000020200000804ull);

    f = base;
    // merge returns false and changes nothing when the other identifier has none of the three
    // groups; bits 48-63 alone do not count as a group.
    EXPECT_FALSE(f.merge(FormatId()));
    EXPECT_EQ(f, base);
    EXPECT_FALSE(f.merge(FormatId(0xFFFF000000000000ull))); // only bits 48-63
    EXPECT_EQ(f, base);

    // The driver's composition: rate first, then channels and format merged in.
    FormatId composed;
    ASSERT_TRUE(composed.setRateBits(2822400));
    ASSERT_TRUE(composed.merge(FormatId(0x2A10000ull | 2)));
    // The rate 0x0202 comes from setRateBits, and the format 0x2A10000 and channel code 2 come
    // from merge.
    EXPECT_EQ(composed.value(), 0x0000020202A10002ull);
    EXPECT_TRUE(composed.isValidFormat());
}

TEST(FormatIdTest, Operators)
{
    FormatId a(0x00F0), b(0x0F00);
    // The operators act on the whole 64-bit value with no group logic, so ~ also sets bits 48-63.
    EXPECT_EQ((a | b).value(), 0x0FF0u);
    EXPECT_EQ((a & FormatId(0x0030)).value(), 0x0030u);
    EXPECT_EQ((~a).value(), ~0x00F0ull);
    EXPECT_EQ((a |= b).value(), 0x0FF0u);
    EXPECT_EQ((a &= FormatId(0x0F0F)).value(), 0x0F00u);
    EXPECT_EQ(FormatId().value(), 0u);
}

TEST(FormatIdTest, ClassIdConstruction)
{
    // 32-bit float stereo 48000 with latency 20.
    const FormatId floatStereo(0x0000000C00002002ull);
    // A class identifier keeps the channel code in bits 0-7, the class in bits 8-15, the parameter
    // in bits 16-31, and bits 32-63 of the format. Float32 stereo therefore gives 0x0202, and
    // latency 20 becomes 0x0014 at bit 16.
    const FormatClassId c(floatStereo, 20);
    EXPECT_EQ(c.value() & 0xFFFF, 0x0202u);
    EXPECT_EQ((c.value() >> 16) & 0xFFFF, 20u);
    EXPECT_EQ((c.value() >> 32) & 0xFFFF, 0x000Cu);
    EXPECT_EQ(c.value(), 0x0000000C00140202ull);
    EXPECT_TRUE(c.isFloatClass());
    EXPECT_TRUE(c.isPcmClass());
    EXPECT_FALSE(c.isNonPcmClass());

    struct Row {
        uint64_t format;
        uint32_t classBits;
    };
    // The class bits are 0x100 for integer PCM, 0x200 for float, 0x400 for other and 0x800 for
    // DSD. DSD flags or a sub-type without a DSD code, no code at all, or an unknown DSD-range
    // code all give the other class.
    const Row rows[] = {
        {0x100, 0x100}, {0x200, 0x100}, {0x400, 0x100}, {0x800, 0x100}, {0x1000, 0x100},
        {0x2000, 0x200}, {0x4000, 0x200},
        {0x8000, 0x100},                // an unknown PCM-range code counts as integer
        {0x2A10000, 0x800}, {0x2520000, 0x800}, {0x10000, 0x800},
        {0x0, 0x400}, {0x40000, 0x400}, {0x30000, 0x400}, {0x2A00000, 0x400},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.format);
        // Each format also carries 16 channels, the 44100 x 64 rate and 0xABCD in bits 48-63, to
        // show which parts reach the class identifier.
        const FormatId f(row.format | 0x10 | (0x0202ull << 32) | (0xABCDull << 48));
        const FormatClassId id(f, 0x1234);
        EXPECT_EQ(id.classBits(), row.classBits);
        EXPECT_EQ(id.param(), 0x1234);
        EXPECT_EQ(id.value() & 0xFF, 0x10u);
        EXPECT_EQ(id.value() >> 32, 0xABCD0202ull); // DSD flags and sub-type are not carried
        // Every row must match the format it was built from.
        EXPECT_TRUE(id.matches(f));
    }
}

TEST(FormatIdTest, ClassIdAccessorsAndMatch)
{
    const FormatId pcm24(0x0000000A00000402ull);
    FormatClassId id(pcm24, 7);
    EXPECT_TRUE(id.isIntegerClass());
    id.setParam(0xBEEF);
    EXPECT_EQ(id.param(), 0xBEEF);
    // setParam writes only bits 16-31: 0xBEEF sits between class 0x01 with channel 0x02 below and
    // the 44100 rate above.
    EXPECT_EQ(id.value(), 0x0000000ABEEF0102ull);
    EXPECT_TRUE(id.matches(pcm24)); // the parameter is not compared
    EXPECT_TRUE(id.matches(FormatId(0x0000000A00000802ull))); // same class, channels and rate
    EXPECT_FALSE(id.matches(FormatId(0x0000000A00000404ull))); // channels differ
    EXPECT_FALSE(id.matches(FormatId(0x0000000A00002002ull))); // class differs
    EXPECT_FALSE(id.matches(FormatId(0x0000000C00000402ull))); // rate differs

    // setClassBits takes the class already shifted into bits 8-15 and leaves the parameter alone.
    id.setClassBits(FormatClassId::DsdClass << 8);
    EXPECT_EQ(id.classBits(), 0x800u);
    EXPECT_TRUE(id.isDsdClass());
    EXPECT_TRUE(id.isNonPcmClass());
    EXPECT_FALSE(id.isPcmClass());
    id.setClassBits(FormatClassId::OtherClass << 8);
    EXPECT_TRUE(id.isOtherClass());
    EXPECT_TRUE(id.isNonPcmClass());
    EXPECT_EQ(id.param(), 0xBEEF);

    // Tests of bits 8-15 as a whole: a mixed class is none of them.
    id.setClassBits(0x300);
    EXPECT_FALSE(id.isIntegerClass());
    EXPECT_FALSE(id.isFloatClass());
    EXPECT_FALSE(id.isPcmClass());
    EXPECT_FALSE(id.isNonPcmClass());
}

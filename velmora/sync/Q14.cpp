/*
 * Formats Q14 values as fixed-width decimal text.
 */
#include "velmora/sync/Q14.h"

namespace VELMORA {

void q14Fraction(char* out, uint32_t fractionBits)
{
    const uint32_t f = fractionBits & 0x3FFFu;
    // f = 0x2000 gives 50000 + 5, so .5000; f = 16383 gives 99998, so .9999, never carrying into
    // the integer digit.
    const uint32_t d = ((f * 100000u) >> 14) + 5u;
    out[0] = '.';
    out[1] = static_cast<char>('0' + (d / 10000u) % 10u);
    out[2] = static_cast<char>('0' + (d / 1000u) % 10u);
    out[3] = static_cast<char>('0' + (d / 100u) % 10u);
    out[4] = static_cast<char>('0' + (d / 10u) % 10u);
}

void appendQ14(char*& cursor, Q14 value)
{
    const int32_t raw = value.raw();
    const uint32_t magnitude = static_cast<uint32_t>(raw < 0 ? -raw : raw);
    cursor[0] = ' ';
    cursor[1] = raw < 0 ? '-' : ' ';
    // raw 0x6000 prints "  1.5000".
    cursor[2] = (magnitude & 0x4000u) ? '1' : '0';
    q14Fraction(cursor + 3, magnitude);
    cursor[8] = '\0';
    cursor += 8;
}

} // namespace VELMORA

#pragma once
// Signed 16-bit fixed point with 14 fraction bits: 1.0 is 0x4000. Used for the clock feedback
// and the frame ratios of the stream; arithmetic wraps around in 16 bits.

#include <cmath>
#include <cstdint>

namespace VELMORA {

// v >> bits rounded toward minus infinity for negative values too, on every compiler.
constexpr int64_t shiftRightArithmetic(int64_t v, int bits) { return v >= 0 ? v >> bits : -1 - ((-1 - v) >> bits); }

class Q14 {
public:
    constexpr Q14() = default;
    // The low 16 bits of v become the raw value.
    constexpr Q14(int v) : raw_(static_cast<int16_t>(static_cast<uint16_t>(v))) {}
    // The low 16 bits of x * 16384 truncated toward zero (0 for a value that is not finite).
    explicit Q14(double x) : raw_(fromReal(x)) {}

    constexpr Q14& operator=(int v)
    {
        raw_ = static_cast<int16_t>(static_cast<uint16_t>(v));
        return *this;
    }

    constexpr int16_t raw() const { return raw_; }

    friend constexpr Q14 operator+(Q14 a, Q14 b) { return Q14(int(a.raw_) + int(b.raw_)); }
    friend constexpr Q14 operator-(Q14 a, Q14 b) { return Q14(int(a.raw_) - int(b.raw_)); }
    constexpr Q14 operator-() const { return Q14(-int(raw_)); }
    constexpr Q14& operator+=(Q14 o) { return *this = *this + o; }
    // (a * b) >> 14, the product in 32 bits, shifted arithmetically.
    friend constexpr Q14 operator*(Q14 a, Q14 b)
    {
        return Q14(int(shiftRightArithmetic(int32_t(a.raw_) * int32_t(b.raw_), 14)));
    }
    constexpr Q14& operator*=(Q14 o) { return *this = *this * o; }
    // a + a: turns a value held with 13 fraction bits into one with 14.
    constexpr Q14 doubled() const { return *this + *this; }

    friend constexpr bool operator<(Q14 a, Q14 b) { return a.raw_ < b.raw_; }
    friend constexpr bool operator>(Q14 a, Q14 b) { return a.raw_ > b.raw_; }
    friend constexpr bool operator==(Q14 a, Q14 b) { return a.raw_ == b.raw_; }
    friend constexpr bool operator!=(Q14 a, Q14 b) { return a.raw_ != b.raw_; }

private:
    static int16_t fromReal(double x)
    {
        if (!std::isfinite(x)) return 0;
        const double t = std::fmod(std::trunc(x * 16384.0), 65536.0); // exact, in (-65536, 65536)
        return static_cast<int16_t>(static_cast<uint16_t>(static_cast<int32_t>(t)));
    }

    int16_t raw_ = 0;
};

// The 14 fraction bits f as "." and four decimal digits: d = ((f * 100000) >> 14) + 5 in
// unsigned 32-bit arithmetic, digits d/10000, d/1000, d/100, d/10, each modulo 10. Writes 5
// characters, no terminator.
void q14Fraction(char* out, uint32_t fractionBits);

// The 8-character text form at cursor: a blank, '-' or a blank for the sign, the integer
// digit (bit 14 of the absolute value) and the fraction. Writes a terminator after the 8
// characters (so the room must be 9) and advances cursor by 8.
void appendQ14(char*& cursor, Q14 value);

} // namespace VELMORA

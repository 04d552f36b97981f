#pragma once
// 32-bit microsecond time from the performance counter, compared in wrap-around order.
#include <cstdint>

namespace TAVRO {

class TimeUs {
public:
    TimeUs() = default;
    explicit constexpr TimeUs(uint32_t us) : us_(us) {}

    // Current time: the performance counter in microseconds, low 32 bits.
    static TimeUs now();
    // The whole quotient counter * 1000000 / frequency without 64-bit overflow.
    static constexpr uint32_t countToMicroseconds(int64_t counter, int64_t frequency)
    {
        if (frequency <= 0) return 0;
        const int64_t seconds = counter / frequency;
        const int64_t rest = counter % frequency;
        return static_cast<uint32_t>(static_cast<uint64_t>(seconds) * 1000000u +
                                     static_cast<uint64_t>(rest * 1000000 / frequency));
    }

    static constexpr TimeUs fromMs(int32_t ms) { return TimeUs(static_cast<uint32_t>(ms) * 1000u); }
    static constexpr TimeUs fromSec(int32_t s) { return TimeUs(static_cast<uint32_t>(s) * 1000000u); }

    constexpr uint32_t value() const { return us_; }
    constexpr uint32_t toMs() const { return us_ / 1000u; }

    static constexpr void difference(TimeUs a, TimeUs b, TimeUs& out) { out.us_ = a.us_ - b.us_; }

    constexpr TimeUs& operator+=(TimeUs o) { us_ += o.us_; return *this; }
    constexpr TimeUs& operator-=(TimeUs o) { us_ -= o.us_; return *this; }
    constexpr TimeUs operator+(TimeUs o) const { return TimeUs(us_ + o.us_); }
    constexpr TimeUs operator*(int32_t k) const { return TimeUs(us_ * static_cast<uint32_t>(k)); }
    constexpr TimeUs operator/(uint32_t k) const { return TimeUs(k ? us_ / k : 0u); }
    constexpr bool operator==(TimeUs o) const { return us_ == o.us_; }
    constexpr bool operator!=(TimeUs o) const { return us_ != o.us_; }

    // -1 when a comes before b, 1 when after, 0 when equal. Values exactly 2^31 apart: the
    // numerically larger one comes first.
    static constexpr int compare(TimeUs a, TimeUs b)
    {
        if (a.us_ == b.us_) return 0;
        const uint32_t d = a.us_ - b.us_;
        if (d < 0x80000000u) return 1;
        if (d > 0x80000000u) return -1;
        return a.us_ > b.us_ ? -1 : 1;
    }
    static constexpr bool before(TimeUs a, TimeUs b) { return compare(a, b) == -1; }
    static constexpr bool after(TimeUs a, TimeUs b) { return compare(a, b) == 1; }
    static constexpr uint32_t max(TimeUs a, TimeUs b) { return a.us_ > b.us_ ? a.us_ : b.us_; }

private:
    uint32_t us_ = 0;
};

constexpr bool operator<=(TimeUs a, TimeUs b) { return TimeUs::compare(a, b) != 1; }
constexpr bool operator>=(TimeUs a, TimeUs b) { return TimeUs::compare(a, b) != -1; }

} // namespace TAVRO

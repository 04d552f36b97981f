#include "velmora/sync/TransferProfile.h"

#include "tavro/src/Log.h"
#include "tavro/src/TimeUs.h"

#include <cmath>
#include <limits>

using TAVRO::LogMessage;
using TAVRO::TimeUs;

namespace VELMORA {

namespace {

// Rounds to single precision in memory, so that the 32-bit x87 build computes the same values
// as the SSE builds.
inline float f32(float v)
{
    volatile float r = v;
    return r;
}

// The ceiling of v as an unsigned number of at most 2^32 (a value that large fits no cap);
// 0 for a value that is not positive.
inline uint64_t ceilBytes(float v)
{
    if (!(v > 0.0f)) return 0;
    if (v >= 4294967296.0f) return 4294967296ull;
    return static_cast<uint64_t>(std::ceil(v));
}

// The ceiling of v as a cycle, saturated to the 32-bit range.
inline uint32_t ceilCycle(float v)
{
    if (!(v > 0.0f)) return 0;
    if (v >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(std::ceil(v));
}

// The byte count raised to a whole number of frames.
inline uint64_t wholeFrames(uint64_t bytes, uint32_t frameBytes)
{
    bytes += frameBytes - 1;
    return bytes - bytes % frameBytes;
}

// ceil(bytesPerSecond / (1000000 / cycle) x margin) in single precision. A cycle of 0 carries
// nothing (the quotient 1000000 / 0 is infinite).
uint64_t cycleBytes(uint32_t bytesPerSecond, uint32_t cycle, bool margin)
{
    if (cycle == 0) return 0;
    const float perCycle = f32(1000000.0f / f32(static_cast<float>(cycle)));
    float bytes = f32(static_cast<float>(bytesPerSecond) / perCycle);
    if (margin) bytes = f32(bytes * 1.03f);
    return ceilBytes(bytes);
}

// The cycle that carries `bytes` bytes: ceil(1000000 / (bytesPerSecond / bytes)). No bytes
// take no time; a stream without a byte rate never carries them (the longest cycle).
uint32_t cycleForBytes(uint32_t bytesPerSecond, uint64_t bytes)
{
    if (bytes == 0) return 0;
    if (bytesPerSecond == 0) return std::numeric_limits<uint32_t>::max();
    const float rate = f32(static_cast<float>(bytesPerSecond) / f32(static_cast<float>(bytes)));
    return ceilCycle(f32(1000000.0f / rate));
}

inline bool atLeast(uint32_t a, uint32_t b) { return !TimeUs::before(TimeUs(a), TimeUs(b)); }
inline bool atMost(uint32_t a, uint32_t b) { return !TimeUs::after(TimeUs(a), TimeUs(b)); }

} // namespace

void TransferConfig::reset()
{
    result = TransferProfile();
    result.cycleUs = 1000000;
    result.packetsPerCycle = 1;
    min = max = prof = 0;
    config = FormatId();
    limitCycle = 0;
    autoCount = false;
}

void TransferConfig::setup(FormatId format, const uint32_t& limit, uint16_t packDataSize,
                           uint16_t packDataCount)
{
    config = format;
    limitCycle = limit;
    PackDataSize = packDataSize;
    PackDataCount = packDataCount;
}

bool TransferConfig::setLimits(uint16_t minimum, uint16_t maximum, uint16_t flags)
{
    min = minimum;
    max = maximum;
    prof = flags;
    result.cycleUs = 0;
    return minimum != 0 || maximum != 0 || flags != 0;
}

uint32_t TransferConfig::limit103() const
{
    const double v = static_cast<double>(f32(static_cast<float>(limitCycle))) * 1.03;
    if (v >= 4294967296.0) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}

namespace {

// count x PackDataSize, where count is PackDataCount or a smaller maxCount (signed comparison).
int64_t packetCap(uint32_t maxCount, uint16_t packDataSize, uint16_t packDataCount)
{
    int64_t count = packDataCount;
    if (maxCount != 0 && static_cast<int32_t>(maxCount) < static_cast<int32_t>(packDataCount))
        count = static_cast<int32_t>(maxCount);
    return count * packDataSize;
}

uint32_t frameBytesOf(FormatId f)
{
    const uint32_t b = f.bytesPerFrame();
    return b ? b : 1;
}

} // namespace

bool TransferConfig::computeFix(uint32_t& cycle, uint32_t maxCount, bool reserve)
{
    const int64_t cap = packetCap(maxCount, PackDataSize, PackDataCount);
    if (cap == 0) return false;
    result.fixedBytes = 0;

    const uint32_t bytesPerSecond = config.bytesPerSecond();
    const uint32_t frameBytes = frameBytesOf(config);
    auto bytesOf = [&](uint32_t c) { return wholeFrames(cycleBytes(bytesPerSecond, c, true), frameBytes); };
    auto fits = [&](uint32_t c) { return static_cast<int64_t>(bytesOf(c)) < cap; };

    uint32_t c = cycle;
    if (!fits(c)) {
        // Lowered one microsecond at a time until the bytes fit; a value of 0 or with its top
        // bit set ends it. The bytes of a cycle never grow as the cycle shrinks, so the first
        // cycle that fits on the way down is the longest one that fits: found by bisection.
        const uint32_t next = c - 1;
        if (next == 0 || next >= 0x80000000u || !fits(1)) {
            cycle = (next == 0 || next >= 0x80000000u) ? next : 0;
            return false;
        }
        uint32_t lo = 1, hi = next; // fits(lo) holds
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo + 1) / 2;
            if (fits(mid))
                lo = mid;
            else
                hi = mid - 1;
        }
        c = cycle = lo;
    }

    const uint64_t bytes = bytesOf(c);
    const uint64_t packets = bytes <= PackDataSize ? 1 : (bytes + PackDataSize - 1) / PackDataSize;
    const uint64_t framesPerSecond = bytesPerSecond / frameBytes;
    result.cycleUs = c;
    result.packetsPerCycle = static_cast<uint16_t>(packets);
    // The product in signed 64 bits (it wraps like one), divided toward zero.
    const int64_t product = static_cast<int64_t>(framesPerSecond * 16384u * (c / packets));
    result.frameRatio = static_cast<int32_t>(product / 1000000);
    const int64_t ratio = result.frameRatio;
    const int64_t frames = (ratio + ((ratio * 491) >> 14) + 0x3FFF) >> 14;
    result.maxBytes = static_cast<uint32_t>(static_cast<int64_t>(frameBytes) * frames);
    result.sizeMode = reserve ? 2 : 1;
    return true;
}

bool TransferConfig::computeVar(const uint32_t& cycle, uint32_t maxCount)
{
    const int64_t cap = packetCap(maxCount, PackDataSize, PackDataCount);
    if (cap <= 0) return false;

    const uint32_t bytesPerSecond = config.bytesPerSecond();
    const uint32_t frameBytes = frameBytesOf(config);
    uint32_t c = cycle;
    uint64_t bytes = wholeFrames(cycleBytes(bytesPerSecond, c, false), frameBytes);
    if (bytes > static_cast<uint64_t>(cap)) {
        bytes = static_cast<uint64_t>(cap);
        c = cycleForBytes(bytesPerSecond, bytes);
    }
    const uint64_t packets = (PackDataSize - 1 + bytes) / PackDataSize;
    // A cycle that carries nothing gives no packets, a packet smaller than a frame no audio:
    // neither is a profile.
    if (packets == 0) return false;
    uint64_t per = bytes / packets;
    per -= per % frameBytes;
    if (per == 0) return false;

    result.cycleUs = c;
    result.packetsPerCycle = static_cast<uint16_t>(packets);
    result.fixedBytes = result.maxBytes = static_cast<uint32_t>(per);
    result.sizeMode = 0;
    result.frameRatio = static_cast<int32_t>((per / frameBytes) << 14);
    return true;
}

// The automatic variants try the packet counts 1, 2, 3 ... in turn: the first count whose
// achieved cycle is the requested one wins; when a count achieves the same cycle as the count
// before, that one wins. Counts above PackDataCount are clipped to it, so the count
// PackDataCount + 1 repeats PackDataCount and settles the search; when no count gives a
// profile, none will.
//
// The achieved cycle grows with the count (more bytes fit), and only stands still at a count
// when the bytes of one more microsecond jump over a whole packet. When the stream's bytes
// per microsecond, with a frame and the rounding, stay below one packet, that cannot happen,
// and the winning count follows from the bytes of the requested cycle without trying each
// count (a search can otherwise try thousands of counts for each of thousands of cycles).

bool TransferConfig::computeFixAuto(const uint32_t& cycle, bool reserve)
{
    // One more microsecond adds at most `step` to the unrounded bytes (their true increase and
    // the single-precision error of both values: one unit roundoff per rounded operation, the
    // conversions of the byte rate and the cycle counting only from 2^24 on), so at most
    // ceil(step) to their ceiling and at most that raised to whole frames to the bytes; a count
    // stands still only when that exceeds one packet.
    const uint32_t bytesPerSecond = config.bytesPerSecond();
    const uint32_t frameBytes = frameBytesOf(config);
    const double perUs = bytesPerSecond * 1.03e-6;
    const int roundings = 3 + (bytesPerSecond >= (1u << 24)) + (cycle >= (1u << 24));
    const double roundoff = 1.01 * roundings * std::ldexp(1.0, -24);
    const double step = perUs + 2.0 * roundoff * (perUs * (double(cycle) + 1.0) + 1.0) + 1e-6;
    const double ceilStep = std::ceil(step);
    const double jump = frameBytes * std::ceil(ceilStep / frameBytes);
    if (PackDataSize != 0 && PackDataCount != 0 && cycle >= 1 && cycle < 0x80000000u &&
        jump <= PackDataSize) {
        const uint64_t size = PackDataSize;
        const uint64_t first = wholeFrames(cycleBytes(bytesPerSecond, 1, true), frameBytes) / size + 1;
        if (first > PackDataCount) { // nothing fits with any count
            uint32_t c = cycle;
            return computeFix(c, 1, reserve);
        }
        const uint64_t needed = wholeFrames(cycleBytes(bytesPerSecond, cycle, true), frameBytes) / size + 1;
        const uint32_t stale = result.cycleUs;
        uint32_t c = cycle;
        computeFix(c, static_cast<uint32_t>(first), reserve);
        if (result.cycleUs == cycle) return true;
        if (result.cycleUs == (first == 1 ? 0u : stale)) {
            c = cycle;
            computeFix(c, static_cast<uint32_t>(first - 1), reserve);
            return true;
        }
        c = cycle;
        computeFix(c, static_cast<uint32_t>(needed <= PackDataCount ? needed : PackDataCount), reserve);
        return true;
    }

    const uint32_t lastLimit = static_cast<uint32_t>(PackDataCount) + 1;
    if (PackDataSize != 0 && PackDataCount != 0 && cycle >= 2 && cycle < 0x80000000u) {
        // Every count in turn, as below, but each achieved cycle is found from the one before
        // (it never shrinks) instead of by a search from the requested one; computeFix fills
        // the result only for the count that wins.
        auto bytesOf = [&](uint32_t c) { return wholeFrames(cycleBytes(bytesPerSecond, c, true), frameBytes); };
        const uint64_t bytesRequested = bytesOf(cycle), bytesFirst = bytesOf(1);
        uint32_t prev = 0, lastCycle = result.cycleUs, known = 1;
        for (uint32_t limit = 1; limit <= lastLimit; ++limit) {
            const int64_t cap = packetCap(limit, PackDataSize, PackDataCount);
            uint32_t c = cycle;
            if (static_cast<int64_t>(bytesRequested) < cap) return computeFix(c, limit, reserve);
            if (static_cast<int64_t>(bytesFirst) >= cap) { // nothing fits this count
                result.fixedBytes = 0;
                prev = lastCycle;
                continue;
            }
            // The longest cycle below the requested one that fits: `known` fits, the requested
            // one does not.
            uint32_t lo = known, hi = cycle, step = 1;
            for (;;) {
                const uint64_t probe = uint64_t(lo) + step;
                if (probe >= hi) break;
                if (static_cast<int64_t>(bytesOf(static_cast<uint32_t>(probe))) < cap) {
                    lo = static_cast<uint32_t>(probe);
                    step *= 2;
                } else {
                    hi = static_cast<uint32_t>(probe);
                    break;
                }
            }
            while (hi - lo > 1) {
                const uint32_t mid = lo + (hi - lo) / 2;
                if (static_cast<int64_t>(bytesOf(mid)) < cap)
                    lo = mid;
                else
                    hi = mid;
            }
            known = lo;
            if (lo == prev) {
                computeFix(c, limit, reserve);
                c = cycle;
                computeFix(c, limit - 1, reserve);
                return true;
            }
            prev = lastCycle = lo;
        }
        return false;
    }

    uint32_t prev = 0;
    for (uint32_t limit = 1; limit <= lastLimit; ++limit) {
        uint32_t c = cycle;
        if (computeFix(c, limit, reserve)) {
            if (result.cycleUs == cycle) return true;
            if (result.cycleUs == prev) {
                uint32_t again = cycle;
                computeFix(again, limit - 1, reserve);
                return true;
            }
        }
        prev = result.cycleUs;
    }
    return false;
}

bool TransferConfig::computeVarAuto(const uint32_t& cycle)
{
    // The cycle that n packets carry, ceil(1000000 x n x PackDataSize / bytesPerSecond), rises
    // by at least a microsecond per count when a packet lasts longer than that.
    const uint32_t bytesPerSecond = config.bytesPerSecond();
    const uint32_t frameBytes = frameBytesOf(config);
    if (PackDataSize != 0 && PackDataCount != 0 && bytesPerSecond != 0) {
        const double step = 1e6 * PackDataSize / bytesPerSecond;
        const double largest = 1e6 * (double(PackDataCount) + 1) * PackDataSize / bytesPerSecond + 2.0;
        if (step >= 1.01 + 6e-7 * largest && largest < 4.0e9) {
            if (!computeVar(cycle, 1)) return false; // the failures do not depend on the count
            const uint64_t bytes = wholeFrames(cycleBytes(bytesPerSecond, cycle, false), frameBytes);
            const uint64_t needed = (bytes + PackDataSize - 1) / PackDataSize; // first count that holds them
            // Below that count the achieved cycle is the one the packets carry; the first count
            // that carries the requested cycle exactly wins.
            uint64_t lo = 1, hi = needed - 1 < PackDataCount ? needed - 1 : PackDataCount;
            if (lo <= hi) {
                while (lo < hi) {
                    const uint64_t mid = lo + (hi - lo) / 2;
                    if (cycleForBytes(bytesPerSecond, mid * PackDataSize) >= cycle)
                        hi = mid;
                    else
                        lo = mid + 1;
                }
                if (cycleForBytes(bytesPerSecond, lo * PackDataSize) == cycle) return computeVar(cycle, static_cast<uint32_t>(lo));
            }
            return computeVar(cycle, static_cast<uint32_t>(needed <= PackDataCount ? needed : PackDataCount));
        }
    }

    const uint32_t lastLimit = static_cast<uint32_t>(PackDataCount) + 1;
    uint32_t prev = 0;
    for (uint32_t limit = 1; limit <= lastLimit; ++limit) {
        if (computeVar(cycle, limit)) {
            if (result.cycleUs == cycle) return true;
            if (result.cycleUs == prev) {
                computeVar(cycle, limit - 1);
                return true;
            }
        }
        prev = result.cycleUs;
    }
    return false;
}

bool TransferConfig::computeFromPacketSize(uint32_t bytes)
{
    const uint32_t bytesPerSecond = config.bytesPerSecond();
    result.fixedBytes = bytes;
    result.cycleUs = cycleForBytes(bytesPerSecond, bytes);
    result.packetsPerCycle = 1;
    uint32_t count = 1;
    while (static_cast<int32_t>(bytes) > static_cast<int32_t>(PackDataSize)) {
        bytes /= 2;
        count *= 2;
    }
    result.fixedBytes = bytes;
    result.packetsPerCycle = static_cast<uint16_t>(count);
    result.maxBytes = bytes;
    result.sizeMode = 0;
    result.frameRatio = static_cast<int32_t>((bytes / frameBytesOf(config)) << 14);
    return true;
}

bool TransferConfig::attempt(uint32_t requested)
{
    const bool autoVariant = (prof & PROF_AUTO_COUNT) || autoCount;
    const bool reserve = (prof & PROF_RESERVE) != 0;
    uint32_t c = requested;
    if (prof & PROF_VAR) return autoVariant ? computeVarAuto(c) : computeVar(c, 1);
    return autoVariant ? computeFixAuto(c, reserve) : computeFix(c, 1, reserve);
}

bool TransferConfig::searchProfile()
{
    result.cycleUs = 0;
    if (min == 0 && max == 0 && prof == 0) return false;
    LogMessage(6) << "PROFILE min=" << min << " max=" << max << " prof" << prof << " config"
                  << config.value() << " PackDataSize" << PackDataSize << " PackDataCount"
                  << PackDataCount << " limitCycle" << limitCycle;

    const bool var = (prof & PROF_VAR) != 0;
    const bool limitOnly = (prof & PROF_LIMIT_ONLY) != 0;
    const uint32_t lim103 = limit103();
    const uint32_t min10 = min * 10u;
    const uint32_t max10 = max * 10u;
    auto done = [] {
        LogMessage(6) << "PROFILE done";
        return true;
    };

    if (!(prof & PROF_SEARCH)) {
        if (!attempt(max10)) return false;
        const uint32_t c = result.cycleUs;
        if (var && limitOnly) {
            if (atLeast(c, lim103)) done();
            return true;
        }
        bool accepted;
        if (var)
            accepted = atLeast(c, lim103) && atLeast(c, min10) && atMost(c, max10);
        else if (limitOnly)
            accepted = atLeast(c, limitCycle);
        else
            accepted = atLeast(c, limitCycle) && atLeast(c, min10) && atMost(c, max10);
        return accepted ? done() : false;
    }

    uint32_t requested = min10;
    if (!var && limitOnly && TimeUs::before(TimeUs(limitCycle), TimeUs(min10))) requested = limitCycle;
    uint32_t prevAchieved = 0;
    for (;;) {
        if (!attempt(requested)) {
            // Only a cycle of 0 carries no bytes; otherwise a computation that fails for one
            // cycle fails for every longer one (its bytes never shrink), so the search is over.
            if (requested != 0) return false;
        } else {
            const uint32_t c = result.cycleUs;
            bool accepted;
            if (var)
                accepted = atLeast(c, lim103) && (limitOnly || (atLeast(c, min10) && atMost(c, max10)));
            else
                accepted = atLeast(c, limitCycle) && (limitOnly || atLeast(c, min10));
            if (accepted) return done();
            if (c == prevAchieved) return false;
            // Past the window a Var search cannot be accepted any more.
            if (var && !limitOnly && requested > max10) return false;
            prevAchieved = c;
        }
        if (requested > std::numeric_limits<uint32_t>::max() - 10) return false;
        requested += 10;
    }
}

void TransferConfig::configTransferAuto(const uint32_t& start)
{
    LogMessage(6) << "configTransferAuto" << start;
    if (!searchProfile()) {
        LogMessage(6) << "configTransferAuto falt";
        const uint16_t savedCount = PackDataCount;
        PackDataCount = 0xFFFF;
        const bool var = (prof & PROF_VAR) != 0;
        const bool reserve = (prof & PROF_RESERVE) != 0;
        const uint32_t lim103 = limit103();
        uint32_t requested = start ? start : limitCycle;
        bool havePrev = false;
        uint32_t prevAchieved = 0;
        // The requested cycle is a 32-bit number and wraps past 2^32 like one. A limit more
        // than half the clock ahead (a limit of about 35 minutes or more, or a negative cycle
        // setting) counts the short cycles after the wrap as reaching it: the first one that
        // gives a profile ends the search. Any other limit is never reached after the wrap by
        // a stream whose achieved cycle stopped short of it before.
        const bool lateLimit = lim103 >= 0x80000000u;
        bool wrapped = false;
        for (;;) {
            const uint32_t c = requested;
            if (var ? computeVarAuto(c) : computeFixAuto(c, reserve)) {
                if (atLeast(result.cycleUs, lim103)) break;
                // After the wrap the cycles only grow away from a late limit.
                if (wrapped && lateLimit) break;
                if (havePrev && result.cycleUs == prevAchieved) {
                    // The achieved cycle no longer follows the requested one: every longer
                    // request gives this same profile, up to the wrap.
                    if (wrapped || !lateLimit) break;
                    const uint64_t toWrap = (uint64_t(1) << 32) - requested;
                    requested = static_cast<uint32_t>((10 - toWrap % 10) % 10); // first past the wrap
                    wrapped = true;
                    havePrev = false;
                    continue;
                }
                havePrev = true;
                prevAchieved = result.cycleUs;
            } else if (requested != 0) {
                break; // no packet size carries this stream
            }
            const uint32_t next = requested + 10;
            if (next < requested) {
                if (wrapped) break;
                wrapped = true;
            }
            requested = next;
        }
        PackDataCount = savedCount;
    }
    LogMessage(6) << "configTransferAuto done";
}

} // namespace VELMORA

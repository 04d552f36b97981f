#pragma once
// Transfer profiles: how one stream is carried on the network. A profile fixes the worker's
// cycle, the data packets of each cycle and the payload of each packet, either a fixed byte
// count or a fractional frame count (Q14) that an accumulator turns into whole frames.
//
// TransferConfig computes a profile from the Sink's cycle window and search flags (the format
// answer), the stream's format, a lower limit of the cycle and the packet limits (largest
// payload, largest packet count):
//   computeFix  the requested cycle, lowered until its bytes fit, with fractional packets
//   computeVar  a fixed whole-frame packet size, the cycle shortened to what the packets carry
// Each has an automatic variant that also chooses the packet count; searchProfile searches
// over cycles as the Sink's flags ask, configTransferAuto falls back to a stepped search.
// All of it only computes, on the calling thread, and allocates nothing.

#include "velmora/packet/FormatId.h"

#include <cstdint>

namespace VELMORA {

struct TransferProfile {
    uint32_t cycleUs = 0;         // cycle time of the worker
    uint32_t fixedBytes = 0;      // payload of every packet; 0: fractional packets
    uint32_t maxBytes = 0;        // largest payload a packet of this profile carries
    int32_t frameRatio = 0;       // frames per packet, 16384 = one frame
    uint16_t packetsPerCycle = 0; // data packets per cycle
    uint32_t sizeMode = 0;        // 0 fixed, 1 fractional, 2 fractional sent at maxBytes' size

    friend bool operator==(const TransferProfile& a, const TransferProfile& b)
    {
        return a.cycleUs == b.cycleUs && a.fixedBytes == b.fixedBytes && a.maxBytes == b.maxBytes &&
               a.frameRatio == b.frameRatio && a.packetsPerCycle == b.packetsPerCycle &&
               a.sizeMode == b.sizeMode;
    }
    friend bool operator!=(const TransferProfile& a, const TransferProfile& b) { return !(a == b); }
};

// Search flags of the Sink (format answer p2).
enum : uint16_t {
    PROF_LIMIT_ONLY = 0x01, // accept on the lower limit alone, no [min, max] window
    PROF_VAR = 0x02,        // computeVar, else computeFix
    PROF_SEARCH = 0x04,     // search upward from min x 10 us in 10 us steps, else one try at max
    PROF_AUTO_COUNT = 0x08, // the automatic variants (also when autoCount is set)
    PROF_RESERVE = 0x10,    // computeFix gives sizeMode 2 instead of 1
};

class TransferConfig {
public:
    TransferProfile result;
    uint16_t min = 0;        // smallest cycle the Sink accepts, 10 us units
    uint16_t max = 0;        // largest cycle the Sink accepts, 10 us units
    uint16_t prof = 0;       // search flags
    FormatId config;         // the format on the wire
    uint32_t limitCycle = 0; // lower limit of the cycle, us
    uint16_t PackDataSize = 0;  // largest payload of one packet
    uint16_t PackDataCount = 0; // largest number of packets in one cycle
    bool autoCount = false;

    TransferConfig() { reset(); }

    // result = {1000000 us, 0, 0, 0, 1 packet, mode 0}; min, max, prof, config, limitCycle 0;
    // autoCount false. The packet limits stay.
    void reset();
    void setup(FormatId format, const uint32_t& limit, uint16_t packDataSize, uint16_t packDataCount);
    // Stores the Sink's window and flags, sets result.cycleUs to 0; true when any is non-zero.
    bool setLimits(uint16_t minimum, uint16_t maximum, uint16_t flags);
    void setAutoCount() { autoCount = true; }

    // The compute operations write result and answer false when they produce no profile
    // (result then keeps what it held, except the fields their steps name).
    //
    // computeFix lowers the caller's cycle one microsecond at a time until the bytes of one
    // cycle, with a 3 % margin, fit strictly below count x PackDataSize; maxCount 0 (or one not
    // below PackDataCount) means PackDataCount.
    bool computeFix(uint32_t& cycle, uint32_t maxCount, bool reserve);
    // computeVar carries at most count x PackDataSize bytes per cycle in packets of one fixed
    // whole-frame size; a cycle whose bytes do not fit is shortened to the one that carries
    // the cap. No profile when a cycle carries no bytes or a packet no whole frame.
    bool computeVar(const uint32_t& cycle, uint32_t maxCount);
    // The fewest packets per cycle that carry the requested cycle, or the smallest count that
    // reaches the best achievable cycle. False when no count up to PackDataCount gives a
    // profile.
    bool computeFixAuto(const uint32_t& cycle, bool reserve);
    bool computeVarAuto(const uint32_t& cycle);
    // A profile of `bytes` per cycle, halved into packets of at most PackDataSize.
    bool computeFromPacketSize(uint32_t bytes);
    // The profile that the Sink's flags ask for; false when the Sink gave nothing or no
    // acceptable profile exists.
    bool searchProfile();
    // searchProfile, else a stepped search with unlimited packets from start (or limitCycle).
    void configTransferAuto(const uint32_t& start);

    // The lower limit with its 3 % margin, as searchProfile accepts Var profiles.
    uint32_t limit103() const;

private:
    bool attempt(uint32_t requested);
};

} // namespace VELMORA

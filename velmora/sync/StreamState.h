#pragma once
// The stream worker's state for one stream, held by Sync::streamLoop and shared by its sending
// and receiving steps.
#include "tavro/src/Network/ByteSpan.h"
#include "tavro/src/Network/Endpoint6.h"
#include "tavro/src/TimeUs.h"
#include "velmora/sync/StreamFeedback.h"
#include "velmora/sync/StreamPacket.h"
#include "velmora/sync/TransferProfile.h"

#include <cstdint>
#include <vector>

namespace VELMORA {

// Progress of the stream's end.
namespace EndStates {
constexpr int none = 0;
constexpr int lastPrepared = 1;  // the packet marked final is prepared
constexpr int lastSent = 2;      // ... and sent
constexpr int infoRequested = 3; // the info request after it is sent
constexpr int statusSeen = 4;    // the Sink's status after that request arrived: end handshake
} // namespace EndStates

struct StreamState {
    std::vector<StreamPacket> packetRing;
    uint32_t ringSize = 0;
    uint32_t ringMask = 0;
    TAVRO::Endpoint6 dataEndpoint;

    const TransferProfile* profile = nullptr; // the profile in use
    int profileIndex = 0;
    uint32_t currentCycle = 0;
    int32_t currentRatio = 0;
    uint32_t frameBytes = 0;
    uint16_t nextSeq = 0;
    uint32_t sentPackets = 0; // new packets sent so far, counted up to ringSize
    uint32_t prefilledAhead = 0;
    uint16_t pendingResends = 0;
    uint16_t resendFirst = 0;    // the first packet of the last resend request served
    bool endResendCount = false; // the resend counts have been cleared for the end
    TAVRO::TimeUs deadline;
    uint32_t lag = 0;
    int32_t overTimeCount = 0;
    TAVRO::TimeUs lastInfoTime;
    TAVRO::TimeUs lastReceiveTime;
    uint32_t silenceLimit = 0;
    int32_t frameAccumulator = 0;
    int endState = EndStates::none;
    TAVRO::TimeUs lastPacketTime; // when the stream's last packet was sent
    TAVRO::TimeUs statusTime;     // when the Sink's status after the last info request came
    uint32_t endLimit = 0;        // from then until the end handshake at the latest
    TAVRO::ByteSpan streamSpan;
    uint64_t spanPos = 0;
    bool sleep0Done = false;
    bool tookData = false;
    int waitResult = 1;
    bool sinkPhase = false;
    bool hostPhaseSeen = false;
    uint32_t burstSize = 0;
    ClockFeedback feedback;
    std::vector<uint8_t> datagram; // receive buffer, reserved before streaming
};

} // namespace VELMORA

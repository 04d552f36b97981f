// The stream worker: its start on the machine, the connect request, the pre-fill of the packet
// ring, and the pacing of one burst per cycle.
#include "velmora/sync/Sync.h"

#include "tavro/src/Log.h"
#include "tavro/src/Scheduling.h"
#include "velmora/sync/StreamState.h"

using TAVRO::LogMessage;
using TAVRO::TimeUs;

namespace VELMORA {

namespace {

constexpr uint32_t connectTimeoutUs = 10000000; // per try of the connect request

uint32_t elapsed(TimeUs now, TimeUs since)
{
    TimeUs d;
    TimeUs::difference(now, since, d);
    return d.value();
}

} // namespace

bool Sync::startWorker()
{
    worker = std::thread(&Sync::wth, this);
    return true;
}

void Sync::wth()
{
    lowCpu = false;
    const int32_t cores = coreCounter();
    if (!(mode & NOSLEEPFORCE) && cores <= 2) {
        mode &= ~NOSLEEP4CORE;
        if (profiles[0].cycleUs < 1000) lowCpu = true;
    }
    if (latency <= 2000) mode &= ~NOFASTFEEDBACK;

    {
        LogMessage line(6);
        line << "wth start ";
        const struct {
            SyncMode bit;
            const char* text;
        } names[] = {{CRITICAL, "CRITICAL "},         {NOSHORTSLEEP, "NOSHORTSLEEP "},
                     {NOSLEEP4CORE, "NOSLEEP4CORE "}, {NOSLEEPFORCE, "NOSLEEPFORCE "},
                     {SOCKETNOBLOCK, "SOCKETNOBLOCK "}, {OCCUPIED, "OCCUPIED "}};
        for (const auto& n : names)
            if (mode & n.bit) line << n.text;
        line << "CPU:" << cores << " FEEDBACK:" << ((mode & FEEDBACK) >> 5) + 1
             << ((mode & NOFASTFEEDBACK) ? " NOFASTFEEDBACK " : " ") << " Info=" << Info / 1000;
    }

    // An early end wakes connectWait, which would otherwise hold the start for its whole wait.
    if (TAVRO::processPriorityLevel() == 0) {
        LogMessage(6) << "wth Rialtime Class not chnage priority";
    } else if (!TAVRO::setThreadPriorityLevel((mode & CRITICAL) ? 0 : 1)) {
        setEndCause("worker start failure");
        setStateAndWake(ConnectStates::idle);
        return;
    }
    if ((mode & OCCUPIED) && !TAVRO::pinCurrentThread(2) && !TAVRO::pinCurrentThread(1)) {
        setEndCause("worker start failure");
        setStateAndWake(ConnectStates::idle);
        return;
    }

    streamLoop();
    setStateAndWake(ConnectStates::idle);
    LogMessage(6) << "wth end";
}

void Sync::streamLoop()
{
    StreamState s;
    if (connectStream(s)) {
        while (state == ConnectStates::streaming || state == ConnectStates::disconnecting) {
            if (!streamPass(s)) break;
        }
    }
    // Every end of the worker's own has kept its cause by now; what is left is the driver's
    // thread ending the connection.
    setEndCause("stopped");
    // The packet ring and the answer go with s. Under the state lock: an end request of the
    // driver's that has read "streaming" writes "disconnecting" first, and idle comes after it.
    setStateAndWake(ConnectStates::idle);
}

bool Sync::connectStream(StreamState& s)
{
    const TransferProfile& first = profiles[0];
    s.ringSize = packetRingSize(first);
    s.ringMask = s.ringSize - 1;
    // Room for the largest datagram any profile of the table sends, so that preparing packets
    // while streaming never allocates.
    uint32_t largest = maxPacketSize;
    for (int i = 0; i < profileCount && i < profileSlots; ++i) {
        if (profiles[i].maxBytes > largest) largest = profiles[i].maxBytes;
        if (profiles[i].fixedBytes > largest) largest = profiles[i].fixedBytes;
    }
    if (largest > MaxPayloadLength) largest = MaxPayloadLength;
    s.packetRing.resize(s.ringSize);
    for (auto& slot : s.packetRing) slot.packet.reserve(static_cast<uint16_t>(largest));
    s.datagram.reserve(size_t(streamSocket.maxDatagram()));

    s.silenceLimit = 8u * Info > 1000000u ? 8u * Info : 1000000u;
    s.frameBytes = sinkConfig.bytesPerSample() * sinkConfig.channelCount();

    s.profileIndex = 0;
    if (lowCpu && profileCount >= 2) {
        s.profileIndex = profileCount - 1;
        LogMessage(6) << "low cpu change profile " << s.profileIndex;
    }
    s.profile = &profiles[s.profileIndex];
    s.currentRatio = s.profile->frameRatio;
    s.currentCycle = s.profile->cycleUs;
    s.feedback = ClockFeedback(int((mode & FEEDBACK) >> 5) + 1);

    // An answer that came after an earlier connection had been given up still waits in the
    // socket; taken as this request's answer it would name a data port the Sink has closed.
    LateAnswers none;
    readAwayWaiting(sinkEndpoint, none);

    std::vector<uint8_t> answer;
    bool refused = false;
    if (!exchange(streamSocket, sinkEndpoint, PacketBase(CONNECT_REQ, sinkConfig.value()), CONNECT_ANS, answer,
                  connectTimeoutUs, Exchange::connecting, &refused)) {
        LogMessage(3) << "wth CR send err";
        setEndCause("connect send failure");
        setStateAndWake(ConnectStates::idle);
        return false;
    }
    // Given up because the connection was ended meanwhile: nobody waits for an answer.
    if (state != ConnectStates::connecting) return false;
    if (answer.empty()) {
        LogMessage(6) << "wth CR ack none";
        setEndCause(refused ? "connect refused" : "no connect answer");
        setStateAndWake(ConnectStates::idle);
        return false;
    }
    if (packetP0(answer) == 0) {
        // A data port of 0 names no endpoint the stream could go to.
        LogMessage(3) << "wth CR port error";
        setEndCause("connect port error");
        setStateAndWake(ConnectStates::idle);
        return false;
    }

    const uint16_t flags = packetFlags(answer);
    s.sinkPhase = (flags & 0x100) != 0 && (flags & 0x80) == 0;
    s.hostPhaseSeen = hostPhase;
    setPhase(s.hostPhaseSeen, s.sinkPhase);

    const uint8_t prefill = streamSilenceByte(s.sinkPhase);
    const uint16_t prefillBytes = static_cast<uint16_t>(s.frameBytes * uint32_t(s.currentRatio >> 14));
    for (uint32_t i = 0; i < s.profile->packetsPerCycle; ++i) {
        StreamPacket& slot = s.packetRing[i & s.ringMask];
        slot.final = false;
        slot.resends = 0;
        slot.packet.set(AUDIO_DATA, uint16_t(0), static_cast<uint16_t>(i), 0, 0, 0);
        slot.packet.setPayloadSize(prefillBytes);
        slot.packet.fillPayload(prefill);
        slot.packet.syncHeader();
    }
    s.nextSeq = 0;
    s.sentPackets = 0;
    s.prefilledAhead = s.profile->packetsPerCycle - 1u;
    s.endLimit = endResendLimit(Info);

    s.dataEndpoint = sinkEndpoint;
    s.dataEndpoint.setPort(packetP0(answer));
    streamSocket.setDestination(s.dataEndpoint);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // The driver may have ended the connection while the answer was on its way.
        if (state != ConnectStates::connecting) return false;
        state = ConnectStates::streaming;
    }
    stateChanged.notify_all();

    const TimeUs start = TimeUs::now();
    s.lastReceiveTime = s.lastInfoTime = start;
    s.deadline = TimeUs(start.value() - s.currentCycle / 2);
    s.lag = 0;
    s.overTimeCount = 0;
    s.sleep0Done = false;
    LogMessage(6) << "redy to play loop start" << (playing ? 1 : 0);
    return true;
}

bool Sync::streamPass(StreamState& s)
{
    TimeUs now = TimeUs::now();
    if (s.endState >= EndStates::lastSent &&
        endHandshakeDue(true, s.endState == EndStates::statusSeen, s.pendingResends, elapsed(now, s.lastPacketTime),
                        elapsed(now, s.statusTime), s.endLimit, s.silenceLimit)) {
        endHandshake(s);
        setEndCause("stopped");
        return false;
    }

    s.waitResult = 1;
    uint32_t wait = 0;
    if (TimeUs::before(now, s.deadline)) {
        if (mode & SLEEP0ALWAYS) {
            TAVRO::yieldTimeSlice();
            s.sleep0Done = true;
        } else if ((mode & SLEEP0ONCE) && !s.sleep0Done) {
            s.sleep0Done = true;
            TAVRO::yieldTimeSlice();
        }
        if (mode & (NOSLEEP4CORE | NOSLEEPFORCE)) return true;
        wait = elapsed(s.deadline, now);
        if ((mode & NOSHORTSLEEP) && wait <= 100) return true;
        const int r = streamSocket.waitReadable(wait);
        if (r == 0) {
            LogMessage(3) << "wth udp wait error";
            setEndCause("wait failure");
            return false;
        }
        s.waitResult = r;
        now = TimeUs::now();
        if (TimeUs::before(now, s.deadline)) return afterBurst(s, now);
    } else {
        s.sleep0Done = false;
    }

    // Lateness: a whole cycle or more behind re-bases the deadline and turns the time into lag.
    const TimeUs next = s.deadline + TimeUs(s.currentCycle);
    if (now >= next) {
        const uint32_t late = elapsed(now, s.deadline);
        s.deadline = now + TimeUs(s.currentCycle);
        if (!(mode & NOFASTFEEDBACK)) s.lag += late;
        if (s.overTimeCount < 1000) s.overTimeCount += 10;
        LogMessage(6) << "over time " << late << " " << wait << " " << s.lag << " " << s.overTimeCount;
    } else {
        s.deadline = next;
        if (s.overTimeCount > 0) --s.overTimeCount;
    }

    const uint32_t perCycle = s.profile->packetsPerCycle;
    s.burstSize = perCycle;
    if (s.lag >= s.currentCycle) {
        const uint32_t doubled = 2u * perCycle;
        const uint32_t burst = maxPacketCount < doubled ? maxPacketCount : doubled;
        // A packet limit below one cycle's packets must not shrink the burst: the stream would
        // fall further behind with every cycle.
        if (burst > perCycle) {
            s.burstSize = burst;
            const uint32_t credit = (burst - perCycle) * s.currentCycle / perCycle;
            s.lag = s.lag >= credit ? s.lag - credit : 0;
        }
    }
    // After the Sink's last status only the packets it asked for again are sent.
    if (s.endState == EndStates::statusSeen && s.burstSize > s.pendingResends) s.burstSize = s.pendingResends;
    if (!(mode & SOCKETNOBLOCK) && s.burstSize > 1) streamSocket.setBlocking(false);

    const bool infoDue = elapsed(now, s.lastInfoTime) >= Info;
    if (!sendBurst(s, now, infoDue)) return false;

    if (s.tookData) notifyStreamUsed();
    if (s.waitResult == 1) {
        const int r = streamSocket.pollReadable();
        if (r == 0) {
            LogMessage(3) << "wth udp wait2 error";
            setEndCause("wait failure");
            return false;
        }
        if (r == 2) s.waitResult = 2;
    }
    return afterBurst(s, now);
}

bool Sync::afterBurst(StreamState& s, TimeUs now)
{
    const uint32_t silence = elapsed(now, s.lastReceiveTime);
    if (silence >= s.silenceLimit) {
        LogMessage(6) << "   timeout " << silence;
        setEndCause("Sink silent");
        return false;
    }
    if (s.waitResult == 2) return receiveStep(s, now);
    return true;
}

} // namespace VELMORA

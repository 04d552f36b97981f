#include "velmora/sync/Sync.h"

#include "tavro/src/Log.h"
#include "velmora/sync/StreamFeedback.h"

#include <chrono>
#include <cstddef>
#include <cstring>

using TAVRO::LogMessage;

namespace VELMORA {

namespace {

constexpr uint32_t answerTimeoutUs = 10000;        // every negotiation exchange
constexpr uint32_t prepareTimeoutUs = 10000000;    // the connect preparation, per try
constexpr int sendTries = 3;
// Datagrams dropped during one wait (not the answer) restart it; this many end the try as a
// time-out would, so that a peer sending without pause cannot hold an exchange for ever.
constexpr int dropsPerTry = 64;

constexpr uint64_t pcmCodes = FormatId::PcmCodeMask;
constexpr uint64_t dsdCodes = FormatId::DsdCodeMask;
constexpr uint64_t lsbFirst = FormatId::DsdLsbFirst;
constexpr uint64_t msbFirst = FormatId::DsdMsbFirst;
constexpr uint64_t littleWords = FormatId::DsdLittleEndian;
constexpr uint64_t bigWords = FormatId::DsdBigEndian;
constexpr uint64_t dsdWords = FormatId::SubTypeDsdWords;
constexpr uint64_t dsdOneBit = FormatId::Dsd1;

bool isGood(const std::vector<uint8_t>& answer) { return !answer.empty(); }

// The payload length that the length field of a valid datagram gives (the datagram size less
// the pad count and the header); below 0 for a field that claims less than a header.
int declaredPayload(const std::vector<uint8_t>& d)
{
    uint16_t length;
    std::memcpy(&length, d.data() + offsetof(PacketHeader, length), 2);
    return int(length & 0xFFF8) - int(length & 7) - int(PacketHeaderSize);
}

// The data-size answer is usable only when its mtu leaves a packet payload.
bool usableMtu(uint16_t mtu) { return mtu > 64 && ((mtu - 64) & 0xFFF6) != 0; }

} // namespace

Sync::Sync()
{
    transfer.reset();
}

Sync::~Sync()
{
    closeConnection();
}

bool Sync::getNewStream(TAVRO::ByteSpan& out)
{
    out = TAVRO::ByteSpan();
    LogMessage(3) << "getNewStream not set err";
    return false;
}

bool Sync::notifyStreamUsed()
{
    return true;
}

bool Sync::open(uint32_t modeBits, const uint32_t& infoUs, uint16_t interfaceIndex, const std::string& name)
{
    if (TAVRO::isLogLevel(6))
        LogMessage(6) << "Velmora Sync Library ReleaseNo : " << releaseNumber << " [" << unsigned(interfaceIndex) << "]";

    // At most one relay per object.
    stopRelay();

    hostPhase = false;
    mode = modeBits;
    Info = infoUs;
    streamSocket.setLargeDatagrams();

    Endpoint6 local;
    local.setScope(interfaceIndex);
    lateAnswers.clear();
    if (!streamSocket.open(TAVRO::SocketKinds::udpIPv6) || !streamSocket.bind(local)) return false;
    if ((mode & SOCKETNOBLOCK) && !streamSocket.setBlocking(false)) return false;

    maxPacketSize = 1428;
    maxPacketCount = 10;
    streamName = name;
    setStateAndWake(ConnectStates::idle);
    playing = false;

    Endpoint6 logLocal;
    logLocal.setScope(interfaceIndex);
    if (!logSocket.open(TAVRO::SocketKinds::udpIPv6) || !logSocket.bind(logLocal)) return false;
    logPort = logLocal.port();

    logSubscribe = false;
    relayStop = false;
    if (TAVRO::isLogLevel(6)) logThread = std::thread(&Sync::targetLogThread, this);
    return true;
}

void Sync::stopRelay()
{
    if (!logThread.joinable()) return;
    relayStop = true;
    // Wakes the relay's wait at once; without this datagram it sees the flag within one wait.
    if (logSocket.isOpen() && logPort != 0) {
        logSocket.sendTo(PacketBase(LOG_REQ).span(), Endpoint6::loopback(logPort), false);
    }
    logThread.join();
    relayStop = false;
}

void Sync::closeConnection()
{
    // The threads stop before their sockets go: a socket closed under a thread that waits on it
    // could be read through a handle that the system has meanwhile given to another socket.
    if (isConnected()) setEndCause("stopped");
    setStateAndWake(ConnectStates::idle);
    if (worker.joinable()) worker.join();
    stopRelay();
    streamSocket.close();
    logSocket.close();
}

void Sync::setStateAndWake(ConnectState s)
{
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        state = s;
    }
    stateChanged.notify_all();
}

void Sync::setEndCause(const char* cause)
{
    // The first cause stays: the worker's own reason is not overwritten by the driver's stop
    // that comes a moment later, nor the other way round.
    const char* current = endCause.load();
    while (*current == '\0' && !endCause.compare_exchange_weak(current, cause)) {
    }
}

bool Sync::sendAck(Socket& socket, const Endpoint6& to, const PacketBase& request, int awaitedType,
                   std::vector<uint8_t>& answer, const uint32_t& timeoutUs)
{
    return exchange(socket, to, request, awaitedType, answer, timeoutUs, Exchange::negotiation);
}

bool Sync::exchange(Socket& socket, const Endpoint6& to, const PacketBase& request, int awaitedType,
                    std::vector<uint8_t>& answer, uint32_t timeoutUs, Exchange kind, bool* refused,
                    AnswerFit fit)
{
    // Step of the waits of an exchange that ends when the connection is no longer connecting.
    constexpr uint32_t abortStepUs = 50000;
    const bool whileConnecting = kind == Exchange::connecting;
    answer.clear();
    if (refused) *refused = false;
    // Late answers are looked for on the stream socket, which carries every question to the
    // Sink, by the thread that negotiates (the relay's socket keeps what it receives; the stream
    // worker reads away what waits before its connect request and touches nothing here). Only
    // the negotiation's short exchanges set aside what the exchange before owes and leave what
    // they owe themselves; a preparation, with its long windows, does neither.
    const bool book = &socket == &streamSocket && !whileConnecting;
    const bool negotiation = book && kind == Exchange::negotiation;
    // What the exchange before still owes lives until this one ends: it is taken out of the
    // book, which is left with what this exchange owes, or empty.
    LateAnswers owed;
    // Asked again, the same question gets the same answer: what the one before owes answers this
    // one, as if its tries had been this exchange's own (and what remains of them is owed on).
    int carried = 0;
    if (book) {
        if (negotiation) owed = lateAnswers;
        lateAnswers.clear();
        if (owed.answers(request.data, request.size)) {
            carried = owed.expected();
            owed.clear();
        }
        readAwayWaiting(to, owed);
    }
    std::vector<uint8_t> datagram, setAside;
    int sent = carried, received = 0;
    // The end of the exchange with the datagram that answers it (empty: none): the tries that
    // it did not answer may still be answered, by the same datagram.
    auto finish = [&](std::vector<uint8_t>& taken) {
        if (negotiation && !taken.empty()) lateAnswers.owe(request.data, request.size, taken, sent - received);
        if (taken.empty() || packetType(taken) != awaitedType) return true;
        if (!isReplyBad(packetFlags(taken)))
            answer.swap(taken);
        else if (refused)
            *refused = true;
        return true;
    };
    for (int tries = 0;;) {
        // No request goes out once the connection has been ended.
        if (whileConnecting && state != ConnectStates::connecting) return true;
        if (!socket.sendTo(request.span(), to, true)) return false;
        ++sent;
        for (int dropped = 0;;) {
            int wait;
            if (whileConnecting) {
                const TAVRO::TimeUs start = TAVRO::TimeUs::now();
                for (;;) {
                    if (state != ConnectStates::connecting) return true;
                    TAVRO::TimeUs spent;
                    TAVRO::TimeUs::difference(TAVRO::TimeUs::now(), start, spent);
                    if (spent.value() >= timeoutUs) {
                        wait = 1;
                        break;
                    }
                    const uint32_t left = timeoutUs - spent.value();
                    wait = socket.waitReadable(left < abortStepUs ? left : abortStepUs);
                    if (wait != 1) break;
                }
            } else {
                wait = socket.waitReadable(timeoutUs);
            }
            if (wait == 0) return false;
            if (wait == 1 || dropped >= dropsPerTry) break;

            Endpoint6 sender;
            socket.receiveFrom(datagram, sender);
            ++dropped;
            if (!isValidPacket(datagram)) {
                LogMessage(7) << "sendAck RCV errpacket:" << static_cast<unsigned long long>(datagram.size());
                continue;
            }
            if (!sender.sameAddress(to) || !sender.samePort(to) || !sender.sameScope(to)) continue;
            LogMessage(7) << "sendAck[" << unsigned(socket.scope()) << "," << unsigned(to.scope()) << ","
                          << unsigned(sender.scope()) << "]RCV:" << unsigned(request.type());
            const uint16_t type = packetType(datagram);
            // Looked for before the type: an owed answer that came, whatever the exchange
            // awaits, is owed no more. One that shows it answers this question is taken all the
            // same: taken for it, the owed bytes would say the same.
            const bool shows =
                type == awaitedType && !isReplyBad(packetFlags(datagram)) && fit.showsItsQuestion(datagram);
            if (owed.settle(datagram) && !shows) {
                LogMessage(7) << "sendAck late answer set aside:" << unsigned(type);
                continue;
            }
            if (type != request.type() && type != awaitedType) continue;
            ++received;
            if (type == awaitedType && !isReplyBad(packetFlags(datagram)) && !fit.fits(datagram)) {
                LogMessage(7) << "sendAck answer set aside:" << unsigned(type);
                setAside.swap(datagram);
                continue;
            }
            return finish(datagram);
        }
        if (++tries >= sendTries) break;
    }
    // No answer that fits came: one that was set aside for not fitting is the Sink's answer.
    return finish(setAside);
}

void Sync::readAwayWaiting(const Endpoint6& to, LateAnswers& owed)
{
    std::vector<uint8_t> datagram;
    for (int n = 0; n < dropsPerTry && streamSocket.pollReadable() == 2; ++n) {
        Endpoint6 sender;
        streamSocket.receiveFrom(datagram, sender);
        if (isValidPacket(datagram) && sender.sameAddress(to) && sender.samePort(to) && sender.sameScope(to) &&
            owed.settle(datagram))
            LogMessage(7) << "sendAck late answer read away:" << unsigned(packetType(datagram));
    }
}

bool Sync::connectSink(const Endpoint6& sink, const uint32_t& latencyUs, bool preRequest)
{
    std::vector<uint8_t> answer;
    if (preRequest && !sendAck(streamSocket, sink, PacketBase(NOPBREAK_REQ), CAPS_ANS, answer, answerTimeoutUs))
        return false;
    if (!queryCapabilities(sink)) return false;
    if (!queryFormatLimits(sink)) return false;

    if (!sendAck(streamSocket, sink, PacketBase(LATENCY_REQ), LATENCY_ANS, answer, answerTimeoutUs) ||
        !isGood(answer))
        return false;
    hwLatency = packetP1(answer);
    const uint16_t current = packetP0(answer);
    const uint16_t requested = static_cast<uint16_t>(latencyUs / 100);
    if (requested != 0) {
        // The asking answer has the same type, and the same bytes when the Sink's latency is
        // already the one asked for.
        if (!exchange(streamSocket, sink, PacketBase(LATENCY_REQ, requested, 0, 0, 0), LATENCY_ANS, answer,
                      answerTimeoutUs, Exchange::negotiation, nullptr, AnswerFit{AnswerFit::latencyAsked, requested}) ||
            !isGood(answer))
            return false;
        latency = packetP0(answer);
        LogMessage(6) << "LATENCY_REQ hw=" << uint32_t(hwLatency) * 100u << "us request=" << uint32_t(requested) * 100u
                      << "us latency=" << uint32_t(latency) * 100u << "us";
    } else {
        latency = current;
        LogMessage(6) << "LATENCY_REQ hw=" << uint32_t(hwLatency) * 100u << "us latency=" << uint32_t(latency) * 100u
                      << "us";
    }

    uint16_t mtu = 1500, max = 15000;
    if (sendAck(streamSocket, sink, PacketBase(DATASIZE_REQ), DATASIZE_ANS, answer, answerTimeoutUs) &&
        isGood(answer)) {
        LogMessage(6) << "DATASIZE_REQ mtu=" << packetP0(answer) << " max=" << packetP1(answer);
        // An mtu that leaves no payload would make the packet size 0 or wrap: the defaults stay.
        if (usableMtu(packetP0(answer))) {
            mtu = packetP0(answer);
            max = packetP1(answer);
        }
    }
    updateDataSize(mtu, max);

    sinkEndpoint = sink;
    ControlEndpoint = sink;
    ControlEndpoint.setPort(ControlPort);
    logSubscribe.store(true, std::memory_order_release);
    if (TAVRO::isLogLevel(6)) std::this_thread::sleep_for(std::chrono::milliseconds(110));
    return true;
}

bool Sync::queryCapabilities(const Endpoint6& sink)
{
    std::vector<uint8_t> answer;
    // Every answer is a CAPS_ANS without the selector: one that cannot answer the question asked
    // (a summary that names no class, a class word that allows no format of its class) is not
    // taken while another may still come.
    auto ask = [&](uint64_t selector, uint64_t& mask) {
        const AnswerFit fit{selector == 0 ? AnswerFit::capsSummary : AnswerFit::capsClass, selector};
        if (!exchange(streamSocket, sink, PacketBase(CAPS_REQ, selector), CAPS_ANS, answer, answerTimeoutUs,
                      Exchange::negotiation, nullptr, fit) ||
            !isGood(answer))
            return false;
        mask = packetValue64(answer);
        return true;
    };
    uint64_t summary = 0;
    if (!ask(0, summary) || summary == 0) return false;

    if (summary & pcmCodes) {
        if (!ask(summary & pcmCodes, pcmMask_)) return false;
    } else {
        pcmMask_ = 0;
    }
    if (!(summary & dsdCodes)) {
        dsdLsbMask_ = dsdMsbMask_ = 0;
    } else {
        if (summary & lsbFirst) {
            if (!ask(lsbFirst, dsdLsbMask_)) return false;
        } else {
            dsdLsbMask_ = 0;
        }
        if (summary & msbFirst) {
            if (!ask(msbFirst, dsdMsbMask_)) return false;
        } else {
            dsdMsbMask_ = 0;
        }
    }
    return pcmMask_ != 0 || dsdLsbMask_ != 0 || dsdMsbMask_ != 0;
}

bool Sync::queryFormatLimits(const Endpoint6& sink)
{
    std::vector<uint8_t> answer;
    if (!sendAck(streamSocket, sink, PacketBase(FORMAT_REQ, sinkConfig.value()), FORMAT_ANS, answer, answerTimeoutUs))
        return false;
    if (isGood(answer))
        transfer.setLimits(packetP0(answer), packetP1(answer), packetP2(answer));
    else
        transfer.setLimits(0, 0, 0);
    return true;
}

void Sync::updateDataSize(uint16_t mtu, uint16_t max)
{
    maxPacketSize = static_cast<uint16_t>((mtu - 64) & 0xFFF6);
    if (max == 0xFFFF)
        maxPacketCount = 0xFFFF;
    else
        maxPacketCount = mtu != 0 ? static_cast<uint16_t>(max / mtu) : 0;
}

bool Sync::probeDataSize(const Endpoint6& sink, uint16_t& size)
{
    if (size < 64) {
        size = 0;
        return false;
    }
    const uint16_t n = static_cast<uint16_t>(size - 64);
    Packet probe;
    probe.set(DATASIZE_REQ, uint16_t(0));
    probe.setPayloadSize(n);
    uint16_t sum = 0;
    uint8_t* payload = probe.payload();
    for (uint32_t i = 0; i < n; ++i) {
        payload[i] = static_cast<uint8_t>(i + 122);
        sum = static_cast<uint16_t>(sum + payload[i]);
    }
    probe.syncHeader();
    size = 0;

    std::vector<uint8_t> answer;
    // The plain data-size question gets a DATASIZE_ANS too: an answer that does not count and sum
    // this payload is not taken while another may still come.
    const AnswerFit fit{AnswerFit::probe, (uint64_t(n) << 16) | sum};
    if (!exchange(streamSocket, sink, probe, DATASIZE_ANS, answer, answerTimeoutUs, Exchange::negotiation, nullptr,
                  fit))
        return false;
    if (isGood(answer) && packetP3(answer) == sum) size = static_cast<uint16_t>(packetP2(answer) + 64);
    return true;
}

bool Sync::probeDataSize(uint16_t& size)
{
    return probeDataSize(sinkEndpoint, size);
}

bool Sync::checkAlive()
{
    std::vector<uint8_t> answer;
    return exchange(streamSocket, sinkEndpoint, PacketBase(CAPS_REQ, uint64_t(0)), CAPS_ANS, answer, answerTimeoutUs,
                    Exchange::negotiation, nullptr, AnswerFit{AnswerFit::capsSummary, 0}) &&
           isGood(answer);
}

bool Sync::connectPrepare()
{
    std::vector<uint8_t> answer;
    const FormatClassId request(sinkConfig, latency);
    // Long windows: neither an answer that came late before nor one that may come late after
    // this exchange changes what another exchange takes.
    if (!exchange(streamSocket, sinkEndpoint, PacketBase(CONNECTPRE_REQ, request.value()), CONNECTPRE_ANS, answer,
                  prepareTimeoutUs, Exchange::preparation)) {
        LogMessage(3) << "wth CR send err";
        setStateAndWake(ConnectStates::idle);
        return false;
    }
    if (!isGood(answer)) return true;
    LogMessage(6) << "CONNECTPRE_REQ latency=" << uint32_t(packetP1(answer)) * 100u << "us";

    Packet name;
    name.set(STREAMNAME_REQ, uint16_t(1));
    name.setPayload(streamName);
    name.syncHeader();
    return exchange(streamSocket, sinkEndpoint, name, STREAMNAME_ANS, answer, answerTimeoutUs, Exchange::preparation);
}

bool Sync::connect()
{
    setStateAndWake(ConnectStates::idle);
    if (worker.joinable()) worker.join();
    // The stream's connect request is the next exchange on the socket: what the negotiation
    // still owed is owed no more.
    lateAnswers.clear();
    if (!sinkConfig.isValidFormat()) {
        LogMessage(3) << "sinkConfig invalid";
        return false;
    }
    // A profile without a cycle or packets, with packets smaller than a frame or larger than
    // the Sink takes, would make the worker spin or send what the Sink cannot receive.
    const uint32_t frameBytes = sinkConfig.bytesPerSample() * sinkConfig.channelCount();
    for (int i = 0; i < profileCount || i == 0; ++i) {
        if (i >= profileSlots || !isStreamableProfile(profiles[i], frameBytes, maxPacketSize)) {
            LogMessage(3) << "transfer profile invalid " << i;
            return false;
        }
    }
    playing = false;
    endCause = "";
    setStateAndWake(ConnectStates::connecting);
    if (startWorker()) return true;
    LogMessage(3) << "Sync Worker Start Error";
    // No worker runs, so the connection is not connecting any more.
    setEndCause("worker start failure");
    setStateAndWake(ConnectStates::idle);
    closeConnection();
    return false;
}

bool Sync::connectWait()
{
    const ConnectState now = state;
    if (now != ConnectStates::connecting && now != ConnectStates::streaming) return false;
    std::unique_lock<std::mutex> lock(stateMutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
    const bool left = stateChanged.wait_until(lock, deadline, [this] { return state != ConnectStates::connecting; });
    LogMessage(6) << (left ? "connectWait notimeout" : "connectWait timeout");
    lock.unlock();
    LogMessage(6) << "connectWait " << int(state.load());
    return true;
}

ConnectState Sync::endConnection()
{
    // In one step under the state lock, against the worker's own move from connecting to
    // streaming: a worker that ends the stream at the same moment sets idle, and that must not be
    // overwritten.
    ConnectState s;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        s = state;
        betweenEndReadAndWrite(s);
        if (s == ConnectStates::connecting) {
            // The worker gives up its connect request within one of its short waits.
            setEndCause("stopped");
            state = ConnectStates::idle;
        } else if (s == ConnectStates::streaming) {
            state = ConnectStates::disconnecting;
        } else {
            return ConnectStates::idle;
        }
    }
    stateChanged.notify_all();
    return s;
}

void Sync::betweenEndReadAndWrite(ConnectState) {}

bool Sync::requestDisconnect()
{
    return endConnection() != ConnectStates::idle;
}

void Sync::disconnect()
{
    const ConnectState from = endConnection();
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
    if (from == ConnectStates::streaming) LogMessage(6) << "discone";
}

void Sync::play()
{
    playing = true;
    LogMessage(6) << "play " << int(state.load());
}

void Sync::stop()
{
    playing = false;
    LogMessage(6) << "stop " << int(state.load());
}

bool Sync::isConnected() const
{
    const ConnectState s = state;
    return s == ConnectStates::connecting || s == ConnectStates::streaming || s == ConnectStates::disconnecting;
}

void Sync::targetLogThread()
{
    std::vector<uint8_t> answer, datagram;
    std::string text;
    // ControlEndpoint is written by connectSink on the driver's thread: it is read only once
    // logSubscribe has been seen set, into this copy, which the lines are compared with (zero,
    // the address of no sender, until then).
    Endpoint6 control;
    for (;;) {
        if (logSubscribe.exchange(false, std::memory_order_acquire)) {
            control = ControlEndpoint;
            const uint16_t verbose = TAVRO::isLogLevel(6) ? 1 : 0;
            sendAck(logSocket, control, PacketBase(LOG_REQ, verbose, 0, 0, 0), LOG_LINE, answer, answerTimeoutUs);
        }
        const int wait = logSocket.waitReadable(100000);
        if (wait == 0 || relayStop) return;
        if (wait == 1) continue;
        Endpoint6 sender;
        logSocket.receiveFrom(datagram, sender);
        if (!isValidPacket(datagram) || packetType(datagram) != LOG_LINE || packetP0(datagram) != 2 ||
            !sender.sameAddress(control) || declaredPayload(datagram) < 0)
            continue;
        payloadToString(datagram, text);
        LogMessage(6) << "Target: " << text.c_str();
    }
}

// ---- sample format

bool Sync::isSupported(FormatId f) const
{
    const uint64_t v = f.value();
    if (v & pcmCodes) return (v & pcmMask_) == v;
    if (!(v & dsdCodes)) return false;
    if (v & lsbFirst) return (v & dsdLsbMask_) == v;
    if (v & msbFirst) return (v & dsdMsbMask_) == v;
    return (v & (dsdLsbMask_ | dsdMsbMask_)) == v;
}

bool Sync::setFormat(FormatId host)
{
    if (isSupported(host)) {
        converter = convertCopy;
        sinkConfig = host;
        hostFormat_ = host;
        return true;
    }
    const uint64_t v = host.value();
    const uint64_t code = v & (pcmCodes | dsdCodes);
    if (code != FormatId::Dsd1 && code != FormatId::Dsd8) return false;
    if (!((dsdLsbMask_ | dsdMsbMask_) & dsdOneBit)) return false;
    if (host.bytesPerSample() != 4) return false;

    const bool hostLsb = (v & lsbFirst) != 0;
    const bool hostLittle = (v & littleWords) != 0;
    const uint64_t same = hostLsb ? dsdLsbMask_ : dsdMsbMask_;
    const uint64_t other = hostLsb ? dsdMsbMask_ : dsdLsbMask_;
    bool targetLsb, targetLittle;
    SampleConverter kernel;
    if (same & dsdWords) {
        targetLsb = hostLsb;
        targetLittle = !hostLittle;
        kernel = convertSwap32;
    } else if (other & dsdWords) {
        targetLsb = !hostLsb;
        if (other & (hostLittle ? bigWords : littleWords)) {
            targetLittle = !hostLittle;
            kernel = convertBitrevBytes;
        } else {
            targetLittle = hostLittle;
            kernel = convertBitrev32;
        }
    } else {
        return false;
    }
    const FormatId target((v & ~FormatId::FormatGroupMask) | dsdOneBit | (targetLsb ? lsbFirst : msbFirst) |
                          (targetLittle ? littleWords : bigWords) | dsdWords);
    LogMessage(6) << "DSD COVERT " << (hostLsb ? "LSB" : "MSB") << " " << (hostLittle ? "littele" : "Big")
                  << " -> " << (targetLsb ? "LSB" : "MSB") << " " << (targetLittle ? "littele" : "Big");
    if (!isSupported(target)) return false;
    converter = kernel;
    sinkConfig = target;
    hostFormat_ = host;
    return true;
}

// ---- profile table

void Sync::prepareTransfer(const uint32_t& limit)
{
    transfer.setup(sinkConfig, limit, maxPacketSize, maxPacketCount);
}

void Sync::configTransferAuto(const uint32_t& limit, const uint32_t& start, const uint32_t& cycle)
{
    LogMessage(6) << "configTransferAuto " << " limit" << limit << " maxPacketSize" << maxPacketSize
                  << " maxPacketCount" << maxPacketCount;
    prepareTransfer(limit);
    transfer.setAutoCount();
    transfer.configTransferAuto(start);
    profiles[0] = transfer.result;

    prepareTransfer(cycle);
    transfer.configTransferAuto(0);
    profiles[1] = transfer.result;
    profileCount = 2;
    LogMessage(6) << "configTransferAuto done";
}

bool Sync::configTransferFix(const uint32_t& cycle, uint32_t maxCount, bool reserve)
{
    prepareTransfer(400);
    uint32_t c = cycle;
    if (!transfer.computeFix(c, maxCount, reserve)) return false;
    setProfile(transfer.result);
    return true;
}

bool Sync::configTransferFixAuto(const uint32_t& cycle, bool reserve)
{
    prepareTransfer(400);
    const uint32_t c = cycle;
    if (!transfer.computeFixAuto(c, reserve)) return false;
    setProfile(transfer.result);
    return true;
}

bool Sync::configTransferVar(const uint32_t& cycle, uint32_t maxCount)
{
    prepareTransfer(400);
    const uint32_t c = cycle;
    if (!transfer.computeVar(c, maxCount)) return false;
    setProfile(transfer.result);
    return true;
}

bool Sync::configTransferVarAuto(const uint32_t& cycle)
{
    prepareTransfer(400);
    const uint32_t c = cycle;
    if (!transfer.computeVarAuto(c)) return false;
    setProfile(transfer.result);
    return true;
}

void Sync::setProfile(const TransferProfile& profile)
{
    profiles[0] = profile;
    profileCount = 1;
}

TransferConfig Sync::transferConfig()
{
    prepareTransfer(400);
    return transfer;
}

} // namespace VELMORA

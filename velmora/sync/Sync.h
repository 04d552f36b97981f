#pragma once
// The host side of one audio stream to one Sink (one output of a network audio target, reached
// at its own UDP port): the negotiation of the driver's initialisation (capabilities, format
// limits, latency, packet sizes), the choice of the wire format and its conversion, the
// transfer profiles, the connect preparation and stream name of each start, the connection
// state and the relay that turns the target's log lines into local ones.
//
// Calling order: open, connectSink; then for every stream setFormat, the profile table,
// setHostPhase, connectPrepare, connect (which starts the stream worker through startWorker),
// connectWait and play on the start thread, disconnect at the end; closeConnection (also done by
// the destructor).
//
// Threads: the driver's thread runs the negotiation and connect/disconnect; the stream worker
// uses streamSocket alone while it runs; the relay thread uses logSocket alone. state and
// playing are single atomic words read without a lock; connectWait waits on stateMutex and
// stateChanged. Every write of state, by either thread, is made holding stateMutex (through
// setStateAndWake, or in endConnection and the worker's connect as a read and a write in one
// step), so that no thread's change is lost under another's.

#include "tavro/src/Network/ByteSpan.h"
#include "tavro/src/Network/Endpoint6.h"
#include "tavro/src/Network/Socket.h"
#include "tavro/src/Scheduling.h"
#include "tavro/src/TimeUs.h"
#include "velmora/packet/FormatId.h"
#include "velmora/packet/Packet.h"
#include "velmora/sync/LateAnswers.h"
#include "velmora/sync/SampleConverter.h"
#include "velmora/sync/TransferProfile.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace VELMORA {

struct StreamState;
using TAVRO::Endpoint6;
using TAVRO::Socket;

// State of the connection. The stream worker runs while it is connecting, streaming or
// disconnecting.
using ConnectState = int32_t;
namespace ConnectStates {
constexpr ConnectState idle = 0;
constexpr ConnectState connecting = 1;    // set by connect just before the worker starts
constexpr ConnectState streaming = 2;     // set by the worker once the Sink accepted
constexpr ConnectState disconnecting = 3; // set by disconnect from streaming
} // namespace ConnectStates

// Mode bits of the stream worker (the driver's ThredMode setting).
using SyncMode = uint32_t;
constexpr SyncMode CRITICAL = 0x001;
constexpr SyncMode NOSHORTSLEEP = 0x002;
constexpr SyncMode NOSLEEP4CORE = 0x004;
constexpr SyncMode SOCKETNOBLOCK = 0x008; // streamSocket non-blocking from open on
constexpr SyncMode OCCUPIED = 0x010;
constexpr SyncMode FEEDBACK = 0x0E0;
constexpr SyncMode NOFASTFEEDBACK = 0x100;
constexpr SyncMode SLEEP0ONCE = 0x200;
constexpr SyncMode SLEEP0ALWAYS = 0x400;
constexpr SyncMode NOSLEEPFORCE = 0x800;

class Sync {
public:
    static constexpr uint32_t releaseNumber = 100;
    static constexpr int profileSlots = 10;

    Sync();
    // No virtual destructor: the owner destroys the most derived object directly.
    ~Sync();
    Sync(const Sync&) = delete;
    Sync& operator=(const Sync&) = delete;

    // The worker's source of audio; this version has none.
    virtual bool getNewStream(TAVRO::ByteSpan& out);
    // Called by the worker after each cycle that took new audio.
    virtual bool notifyStreamUsed();
    // Starts the stream worker.
    virtual bool startWorker();

    // Opens and binds both sockets (UDP over IPv6, any address, a port the system picks,
    // interfaceIndex as scope), resets the connection and starts the log relay when the log
    // level is 6 or more. An earlier relay thread of this object is ended first.
    bool open(uint32_t mode, const uint32_t& infoUs, uint16_t interfaceIndex, const std::string& name);
    // Ends the connection: the worker and the relay are told to stop and joined, then both
    // sockets are closed (never while a thread of this object still uses them).
    void closeConnection();

    // One request/answer exchange: the request goes out up to three times, each try waits
    // timeoutUs for a datagram of the awaited type from exactly `to`. False only when the socket
    // fails; `answer` holds the good answer, or is empty (no answer, a refusal, an echo). On the
    // stream socket it is an exchange of the negotiation: what already waits there is read away
    // first, and an answer that the exchange before may still bring is set aside (LateAnswers).
    bool sendAck(Socket& socket, const Endpoint6& to, const PacketBase& request, int awaitedType,
                 std::vector<uint8_t>& answer, const uint32_t& timeoutUs);

    // The negotiation with one Sink: optional pre-request, capabilities, format limits,
    // latency (latencyUs / 100 asked for when not 0), packet sizes.
    bool connectSink(const Endpoint6& sink, const uint32_t& latencyUs, bool preRequest);
    bool queryCapabilities(const Endpoint6& sink);
    bool queryFormatLimits(const Endpoint6& sink);
    // maxPacketSize and maxPacketCount from a data-size answer.
    void updateDataSize(uint16_t mtu, uint16_t max);
    // Sends a test payload of size - 64 bytes; size becomes the size the Sink reports having
    // received intact (+ 64), or 0. Sizes below 64 send nothing and give false with size 0.
    bool probeDataSize(const Endpoint6& sink, uint16_t& size);
    bool probeDataSize(uint16_t& size);
    bool checkAlive();

    // The connect preparation (format class and latency) and then the stream name.
    bool connectPrepare();
    // Validates sinkConfig, enters connecting and starts the worker.
    bool connect();
    // Waits up to 50 s for the state to leave connecting; false only outside connecting and
    // streaming.
    bool connectWait();
    // Ends the stream and joins the worker: from streaming it enters disconnecting (the worker
    // sends its last packet and the end handshake); from connecting it sets idle at once, so that
    // a connect answer that comes later starts nothing.
    void disconnect();
    // The first half of disconnect, without the join: for a caller that must not wait, the
    // worker ends by itself and the next disconnect, connect or closeConnection joins it. True
    // when it ended a connection (connecting or streaming).
    bool requestDisconnect();
    // Why the stream worker ended its last stream, in words for a log line: "" while it runs or
    // before any stream; "stopped" when the driver ended it (disconnect, closeConnection, and the
    // end handshake that follows a disconnect, answered or not); otherwise what ended it: "Sink
    // silent", "Sink disconnected", "resend request out of the ring", "no connect answer",
    // "connect refused", "connect port error", "connect send failure", "send failure", "wait
    // failure", "buffer timeout", "worker start failure". The first cause of a stream stays.
    const char* streamEndCause() const { return endCause.load(); }
    void play();
    void stop();

    bool isConnected() const;
    ConnectState connectState() const { return state.load(); }
    bool hasPcm() const { return pcmMask_ != 0; }
    bool hasDsd() const { return dsdLsbMask_ != 0 || dsdMsbMask_ != 0; }
    bool hasDsdLsb() const { return dsdLsbMask_ != 0; }
    bool hasDsdMsb() const { return dsdMsbMask_ != 0; }
    uint64_t pcmMask() const { return pcmMask_; }
    uint64_t dsdLsbMask() const { return dsdLsbMask_; }
    uint64_t dsdMsbMask() const { return dsdMsbMask_; }
    FormatId& hostFormat() { return hostFormat_; }
    FormatId wireFormat() const { return sinkConfig; }
    void setMode(uint32_t value) { mode = value; }
    // Where the stream worker takes the machine's physical core count from at its start (2 or
    // fewer: no spinning wait, and a short first cycle starts on the last profile).
    void setCoreCounter(TAVRO::CoreCounter counter) { coreCounter = counter ? counter : TAVRO::physicalCoreCount; }
    void setHostPhase(bool inverted) { hostPhase = inverted; }
    void totalLatencyUs(uint32_t& out) const { out = (uint32_t(latency) + hwLatency) * 100u; }
    void profileCycle(uint32_t& out) const { out = profiles[0].cycleUs; }
    int64_t profileBytesPerCycle() const
    {
        return int64_t(profiles[0].packetsPerCycle) * int64_t(profiles[0].fixedBytes);
    }

    // True when every set bit of f is offered by the Sink's mask of f's class.
    bool isSupported(FormatId f) const;
    // Chooses the wire format and the converter for the host's format; for DSD another bit or
    // byte order of the 32-bit words when the Sink needs it. On false nothing changes.
    bool setFormat(FormatId host);
    void convert(uint8_t* dst, const uint8_t* src, size_t bytes) const { converter(dst, src, bytes); }

    // The profile table: profiles 0 and 1 searched with the lower limits `limit` and `cycle`.
    void configTransferAuto(const uint32_t& limit, const uint32_t& start, const uint32_t& cycle);
    // One profile each; on false the table is unchanged.
    bool configTransferFix(const uint32_t& cycle, uint32_t maxCount, bool reserve);
    bool configTransferFixAuto(const uint32_t& cycle, bool reserve);
    bool configTransferVar(const uint32_t& cycle, uint32_t maxCount);
    bool configTransferVarAuto(const uint32_t& cycle);
    void setProfile(const TransferProfile& profile);
    // The defaults (wire format, limit 400 us, packet limits) put into `transfer`, and a copy.
    TransferConfig transferConfig();

    int profileCountValue() const { return profileCount; }
    const TransferProfile& profile(int i) const { return profiles[i]; }

    // Picks the converter of the current kernel family for the play polarity
    // (hostPhaseSeen XOR sinkPhase). Called by the stream worker.
    void setPhase(bool hostPhaseSeen, bool sinkPhase);

protected:
    // The relay: sends LOG_REQ after each negotiation, relays LOG_LINE datagrams from the
    // target's address as "Target: " lines; ends when relayStop is set or logSocket fails.
    void targetLogThread();
    void stopRelay();
    void prepareTransfer(const uint32_t& limit);
    // What an exchange on the stream socket is, for the answers that came late (LateAnswers).
    enum class Exchange : uint8_t {
        // A question of the negotiation (10 ms windows): what waits on the socket is read away
        // first, an answer that the exchange before still owes is set aside, and the answers
        // that this one may still bring are left in the book for the next.
        negotiation,
        // The connect preparation (10 s windows) and the stream name: what waits is read away;
        // the book is neither consulted nor filled, only emptied.
        preparation,
        // The stream worker's connect request: the waits are cut into short steps and the
        // exchange gives up (no answer) as soon as the state has left connecting. The worker
        // reads away what waits itself and never touches the book.
        connecting,
    };
    // The request/answer exchange. `refused` (when given) tells an answer of the awaited type
    // without the good flag. A good answer that does not `fit` the question is set aside: it is
    // taken only when no answer that fits has come by the end of the last try.
    bool exchange(Socket& socket, const Endpoint6& to, const PacketBase& request, int awaitedType,
                  std::vector<uint8_t>& answer, uint32_t timeoutUs, Exchange kind, bool* refused = nullptr,
                  AnswerFit fit = AnswerFit());
    // Reads away every datagram that waits on the stream socket before a question goes to `to`
    // (at most a bound's worth: a peer that sends without pause cannot hold it); a late answer
    // among them is no longer expected.
    void readAwayWaiting(const Endpoint6& to, LateAnswers& owed);
    void setStateAndWake(ConnectState s);
    // Ends a connecting or streaming connection (idle or disconnecting); the state it found
    // then, idle when there was nothing to end.
    ConnectState endConnection();
    // Called by endConnection with stateMutex held, between its read of the state (`found`)
    // and its write; does nothing here. A test's subclass runs the stream worker's own end
    // there to force that interleaving.
    virtual void betweenEndReadAndWrite(ConnectState found);
    // Keeps `cause` (a string literal) as the stream's end cause unless one is already kept.
    void setEndCause(const char* cause);

    // The stream worker: the thread body, the stream from the connect request to its end, and
    // the steps of one stream (velmora/sync/SyncWorker.cpp, SyncSend.cpp, SyncReceive.cpp).
    void wth();
    void streamLoop();
    bool connectStream(StreamState& s);
    bool streamPass(StreamState& s);
    bool afterBurst(StreamState& s, TAVRO::TimeUs now);
    bool sendBurst(StreamState& s, TAVRO::TimeUs now, bool infoDue);
    bool sendPacket(StreamState& s, uint32_t count, TAVRO::TimeUs now, bool infoDue);
    bool preparePacket(StreamState& s, uint32_t n);
    uint8_t streamSilenceByte(bool inverted) const;
    bool receiveStep(StreamState& s, TAVRO::TimeUs now);
    bool receiveFromSink(StreamState& s);
    bool takeResendRequest(StreamState& s, uint16_t p1, uint16_t p2);
    void takeClockFeedback(StreamState& s, uint16_t flags, uint16_t p0, uint16_t p1, uint16_t p2);
    void endHandshake(StreamState& s);

    SampleConverter converter = convertCopy;
    std::thread worker;
    Socket streamSocket;
    // The answers that the last exchange of the negotiation may still bring; used by the driver's
    // thread alone, emptied by every other exchange on streamSocket, by open and by connect.
    LateAnswers lateAnswers;
    Socket logSocket;
    std::thread logThread;
    std::atomic<bool> relayStop{false};
    uint16_t logPort = 0;
    std::mutex stateMutex;
    std::condition_variable stateChanged;
    std::atomic<ConnectState> state{ConnectStates::idle};
    std::atomic<bool> playing{false};
    // Set by the worker (or the driver's thread) before the state becomes idle; cleared by
    // connect. Always a string literal.
    std::atomic<const char*> endCause{""};
    Endpoint6 sinkEndpoint;
    Endpoint6 ControlEndpoint;
    std::atomic<bool> logSubscribe{false};
    FormatId hostFormat_;
    FormatId sinkConfig;
    uint64_t pcmMask_ = 0;
    uint64_t dsdLsbMask_ = 0;
    uint64_t dsdMsbMask_ = 0;
    uint16_t latency = 0;
    uint16_t hwLatency = 0;
    SyncMode mode = 0;
    std::atomic<bool> hostPhase{false}; // written by the driver, read by the worker
    uint32_t Info = 0;
    uint16_t maxPacketSize = 0;
    uint16_t maxPacketCount = 0;
    TransferProfile profiles[profileSlots];
    int32_t profileCount = 0;
    TransferConfig transfer;
    bool lowCpu = false;
    TAVRO::CoreCounter coreCounter = TAVRO::physicalCoreCount;
    std::string streamName;
};

} // namespace VELMORA

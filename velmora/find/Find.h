#pragma once
// Discovery of network audio targets: the find sweeps to ff02::1 on every link-local interface
// in use, the per-target queries (name, output count, text, each output's port, name and
// protocol version) and the records they hand out; notify mode, which follows the targets on the
// link by their keep-alives in a live target map (FindNotify.cpp); and the block transfer and
// further single requests to one target (FindTransfer.cpp).
//
// Calling order: construct, open (one or all interfaces), optionally setAddressList, then
// findSinks or querySink, then destroy. Every exchange runs on the calling thread over the
// request socket and waits at most 100 ms for its answer (30 ms per interface and sweep for the
// find multicast).
//
// Notify mode: after open, openNotifySocket and startNotify; then, from any thread,
// takeAddedSinks, takeRemovedSinks and isNotifyRunning; end it with close (or stopNotify and
// joinNotify). While its thread runs the owner runs no exchange on the same Find.

#include "tavro/src/Network/Endpoint6.h"
#include "tavro/src/Network/Socket.h"
#include "velmora/packet/Packet.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace VELMORA {

using TAVRO::Endpoint6;
using TAVRO::EndpointLess;

// The library release number written to the log when a Find opens.
constexpr uint32_t ReleaseNo = 100;

// Find sweep collection time per interface, sweeps per discovery pass, answer wait per exchange.
constexpr uint32_t FindSweepUs = 30000;
constexpr int FindSweeps = 3;
constexpr uint32_t AnswerWaitUs = 100000;

// The placeholder in a target's text that is replaced by the target's address in brackets.
constexpr const char* AddressPlaceholder = "[myaddress]";

// Output queries of one target that go unanswered in a row before the rest of its outputs are
// no longer asked for: a target that stops answering after reporting many outputs would
// otherwise hold a discovery pass for 100 ms per output.
constexpr int UnansweredOutputLimit = 8;

// Notify mode: the host's port for the targets' keep-alives, the wait step on it, and the time
// after a discovery pass during which nothing expires, which is also the silence after which a
// target counts as gone.
constexpr uint16_t NotifyPort = 19643;
constexpr uint32_t NotifyWaitStepUs = 1000000;
constexpr uint32_t NotifySettleUs = 120000000;
// Received datagrams up to this size are dumped in the debug log.
constexpr size_t NotifyDumpBytes = 300;

// The times of notify mode. Find::notifyTimes starts with the values above; tests shorten them.
struct NotifyTimes {
    uint32_t waitStepUs = NotifyWaitStepUs;
    uint32_t settleUs = NotifySettleUs;
    uint32_t silenceUs = NotifySettleUs;
};

// Results of Find::sendAck.
enum SendAckResult : int {
    AckGood = 0,      // the awaited type, flag bit 0 set, from the request's destination
    AckSocketError = 1,
    AckTimeout = 2,
    AckRefused = 3,   // the awaited type with flag bit 0 clear, from any sender
    AckOwnType = 4,   // a datagram of the request's own type
};

struct FindConfig {
    uint64_t findId = ~0ull;       // own product identifier; 0 accepts every target
    uint16_t protocolVersion = 1;  // highest accepted output protocol version; 0 accepts all
    std::string ownName;           // payload of the NAME_REQ that introduces this host
    bool preRequest = false;       // send a NOPBREAK_REQ before every INFO_REQ
};

// One answering target of a discovery pass, keyed by the endpoint it answered from.
struct FoundTarget {
    uint64_t productId = 0;
    std::string name;
};
using FoundTargetMap = std::map<Endpoint6, FoundTarget, EndpointLess>;

// One Sink output, keyed in a SinkMap by the output's own endpoint (target address, output
// port, interface scope).
struct SinkInfo {
    uint64_t productId = 0;  // 0 from findSinks and querySink
    uint16_t reserved = 0;
    uint16_t outputIndex = 0; // 1 .. number of outputs
    uint16_t version = 0;     // the output's protocol version
    std::string targetName;
    std::string text;         // the target's text, placeholder replaced
    Endpoint6 target;         // the target as it answered (address, port, scope)
    std::string outputName;
};
using SinkMap = std::map<Endpoint6, SinkInfo, EndpointLess>;

// The per-output record handed to other programs: SinkInfo without the output name.
struct TargetInfo {
    uint64_t productId = 0;
    uint16_t reserved = 0;
    uint16_t outputIndex = 0;
    uint16_t version = 0;
    std::string targetName;
    std::string text;
    Endpoint6 target;
};

// The outputs of one target.
struct OutputRef {
    uint16_t outputIndex = 0;
    uint16_t version = 0;
};
using OutputMap = std::map<Endpoint6, OutputRef, EndpointLess>;

// The FIND_ANS datagrams of one discovery pass, by sender.
using ResponderMap = std::map<Endpoint6, std::vector<uint8_t>, EndpointLess>;

class Find {
public:
    // Copies the configuration; both sockets closed. The first socket of the process starts
    // the platform's socket layer and can throw TAVRO::Err.
    explicit Find(const FindConfig& config);
    ~Find();
    Find(const Find&) = delete;
    Find& operator=(const Find&) = delete;

    // Opens the request socket for the given interface addresses (entries with scope 0 are
    // dropped). False for an empty list or when the socket cannot be opened or bound.
    bool open(const std::vector<Endpoint6>& interfaceAddresses);
    // Every local link-local (fe80::/16) address.
    bool open();
    // 0: every interface; otherwise the first address of that interface that opens.
    bool open(uint16_t interfaceIndex);
    // The all-zero endpoint: every interface; otherwise that one endpoint.
    bool open(const Endpoint6& interfaceAddress);
    // Further unicast destinations of every find request.
    void setAddressList(const std::vector<Endpoint6>& addresses);
    // Stops notify mode (waking its thread and joining it), then closes the request socket; the
    // object can be opened again.
    void close();

    // One request, then the answer wait (100 ms in all). Returns a SendAckResult; `answer`
    // holds the datagram for results 0 and 3.
    int sendAck(const Endpoint6& to, const PacketBase& request, uint16_t awaitedType,
                std::vector<uint8_t>& answer);
    // One find sweep over every interface: the request to ff02::1 and to every extra address,
    // then 30 ms of collecting good FIND_ANS datagrams. False only when a wait fails.
    bool FindMultiAck(ByteSpan request, ResponderMap& responders);
    // Three sweeps, then the own name to every responder and the product filter. Adds to out.
    bool discover(FoundTargetMap& out, uint8_t mode);
    // productId when accepted, all ones when rejected.
    uint64_t checkProduct(uint64_t productId);
    // False only on a socket failure.
    bool sendOwnName(const Endpoint6& to);
    bool getOutputCount(const Endpoint6& to, uint16_t& count, uint16_t& extra);
    bool getSinkInfo(const Endpoint6& to, uint16_t outputIndex, Endpoint6& output, uint16_t& version,
                     std::string& outputName);
    // The same, also giving the SendAckResult of the INFO_REQ exchange (AckTimeout when it was
    // never sent).
    bool getSinkInfo(const Endpoint6& to, uint16_t outputIndex, Endpoint6& output, uint16_t& version,
                     std::string& outputName, int& infoResult);
    // Every output of one target; adds to out. Stops asking after UnansweredOutputLimit
    // unanswered output queries in a row (true, with the outputs found so far).
    bool getOutputs(const Endpoint6& to, OutputMap& out);
    // The full discovery pass: every output of every accepted target on the open interfaces.
    bool findSinks(SinkMap& out);
    // One output of one known target, tried on each interface in turn. True with a zero
    // `output` when no interface reached it.
    bool querySink(const Endpoint6& target, uint16_t outputIndex, Endpoint6& output, SinkInfo& info);

    // Notify mode (FindNotify.cpp).
    // Opens the notify socket on [::]:19643 and joins ff02::1 on every interface in use; empties
    // the live map and both event lists.
    bool openNotifySocket();
    // Starts the notify thread (joining an ended one first).
    void startNotify();
    // Asks the notify thread to end and wakes it from its wait; does not join.
    void stopNotify();
    void joinNotify();
    bool isNotifyRunning() const { return running.load(); }
    // The Sinks added since the last call that are still live, and the endpoints of the Sinks
    // removed since the last call. Callable from any thread.
    void takeAddedSinks(SinkMap& out);
    void takeRemovedSinks(std::vector<Endpoint6>& out);
    // A FIND_REQ and the own name to one target: its product identifier (all ones when it gave
    // none or was rejected; name then unchanged) and name. False on a socket failure.
    bool identifyTarget(const Endpoint6& target, uint64_t& productId, std::string& name);
    // True when the target answers a find request from exactly that endpoint.
    bool ping(const Endpoint6& target);
    // Lists one target's outputs and takes them into the live map; false when the listing fails
    // (nothing changed then).
    bool addTarget(const Endpoint6& target, uint64_t productId, const std::string& name);
    // Takes every output of one target out of the live map.
    void removeTarget(const Endpoint6& target);
    // The body of the notify thread.
    void notifyLoop();

    // Block transfer and further requests to one target (FindTransfer.cpp).
    // Carries `data` to a channel of the target in windows and batches with acknowledgements,
    // resends and a closing CRC check; maxBatchBytes 0 sets no limit of the caller's own.
    bool transfer(const Endpoint6& target, uint16_t channel, ByteSpan data, uint64_t maxBatchBytes);
    // XFEREND_REQ {channel + 1, crc, status}: true when the answer echoes channel and crc; status
    // then receives the answer's p2.
    bool finishTransfer(const Endpoint6& target, uint16_t channel, uint16_t crc, uint16_t& status);
    // The target's two texts; false only on a socket failure (the text is then empty, as it is
    // without a good answer).
    bool queryString1(const Endpoint6& target, std::string& text);
    bool queryString2(const Endpoint6& target, std::string& text);
    // BYTECMD_REQ with the value; true for a good answer from the target.
    bool sendByteCommand(const Endpoint6& target, uint8_t value);

    FindConfig config;
    std::vector<Endpoint6> interfaces;
    std::vector<Endpoint6> extraAddresses;
    TAVRO::Socket requestSocket;
    // Notify mode: its socket, thread, run flag and the live target map with its event lists,
    // the latter three guarded by the mutex.
    TAVRO::Socket notifySocket;
    std::thread notifyThread;
    std::atomic<bool> running{false};
    std::mutex mutex;
    SinkMap liveTargets;
    std::vector<Endpoint6> removedTargets;
    std::vector<Endpoint6> addedTargets;
    NotifyTimes notifyTimes;

private:
    // True on the notify thread once a stop has been asked: its exchanges then end at once as a
    // socket failure would, so that close does not wait for a whole discovery pass.
    bool stopAsked() const { return notifyActive_.load() && !running.load(); }
    bool queryString(uint16_t requestType, uint16_t answerType, const Endpoint6& target, std::string& text);

    std::atomic<bool> notifyActive_{false};
    // Bound to [::1] on a port of its own: stopNotify sends an empty datagram to it, which ends
    // the notify thread's wait at once.
    TAVRO::Socket wakeSocket_;
    Endpoint6 wakeEndpoint_;
};

// Find::findSinks as a plain function.
bool findSinks(Find& find, SinkMap& out);

// True when the map holds an entry with e's address and scope and another port.
bool hasSiblingOutput(const SinkMap& map, const Endpoint6& e);

// Replaces the first "[myaddress]" in text by "[" + the address of `target` + "]".
void replaceAddressPlaceholder(std::string& text, const Endpoint6& target);

} // namespace VELMORA

/*
 * Runs Find's request-and-answer exchanges on the caller's thread, over the request socket. open
 * fills interfaces and binds that socket, and every exchange needs it open. sendAck carries one
 * request and its answer wait, and the other queries are built on it. A discovery pass goes
 * discover → FindMultiAck sweeps → sendOwnName and checkProduct per responder. findSinks then asks
 * each accepted target for its output count, its text and each output's port. config, interfaces
 * and extraAddresses are read by every exchange.
 */
#include "velmora/find/Find.h"

#include "velmora/find/DeadlineReader.h"

#include "tavro/src/Log.h"
#include "tavro/src/Network/LocalAddress.h"

#include <string>
#include <utility>

namespace VELMORA {

using TAVRO::LogMessage;

namespace {

// Counts the output queries of one target that go unanswered in a row.
class UnansweredRun {
public:
    // Notes the result of one output query; true once the limit is reached.
    bool limitReached(int infoResult)
    {
        // Any other result resets the run. For example, seven timeouts and then a good answer
        // bring the run back to 0.
        run_ = infoResult == AckTimeout ? run_ + 1 : 0;
        // With the limit at 8, the eighth AckTimeout in a row gives true.
        return run_ >= UnansweredOutputLimit;
    }

private:
    int run_ = 0;
};

void logOutputsGivenUp(uint32_t outputIndex)
{
    LogMessage(6) << "Velmora Find no answer up to output " << outputIndex << ", further outputs not asked";
}

// The local link-local addresses, lowest first; false when the adapter table cannot be read.
bool linkLocalAddresses(std::vector<Endpoint6>& out)
{
    TAVRO::LocalAddressMap map;
    if (!TAVRO::getMyLocalAddresV6(map)) {
        LogMessage(3) << "error getMyLocalAddresV6 Find::open";
        return false;
    }
    // The list is cleared only after the table is read, so on failure the caller's list is left as
    // it was. The map's ordering of its keys gives the lowest-first order.
    out.clear();
    for (const auto& entry : map) {
        if (entry.first.isLinkLocal()) out.push_back(entry.first);
    }
    return true;
}

} // namespace

void replaceAddressPlaceholder(std::string& text, const Endpoint6& target)
{
    const std::string placeholder = AddressPlaceholder;
    const size_t at = text.find(placeholder);
    if (at == std::string::npos) return;
    std::string address;
    TAVRO::addressToText(target, address);
    // Only the first occurrence is replaced. The 11 placeholder characters give way to "[", the
    // address text and "]".
    text.replace(at, placeholder.size(), "[" + address + "]");
}

bool hasSiblingOutput(const SinkMap& map, const Endpoint6& e)
{
    for (const auto& entry : map) {
        const Endpoint6& k = entry.first;
        // The same address and scope with a different port is another output of the same target on
        // the same interface.
        if (k.sameAddress(e) && k.sameScope(e) && !k.samePort(e)) return true;
    }
    return false;
}

bool findSinks(Find& find, SinkMap& out) { return find.findSinks(out); }

Find::Find(const FindConfig& c) : config(c) {}

Find::~Find()
{
    // close joins the notify thread before the live map and event lists are cleared, because that
    // thread changes them through addTarget and removeTarget.
    close();
    addedTargets.clear();
    removedTargets.clear();
    liveTargets.clear();
    notifySocket.close();
    requestSocket.close();
}

bool Find::open(const std::vector<Endpoint6>& interfaceAddresses)
{
    LogMessage(6) << "Velmora Find Library ReleaseNo : " << ReleaseNo;
    // Reopening first stops notify mode and closes the previous request socket.
    close();
    if (interfaceAddresses.empty()) return false;
    std::vector<Endpoint6> kept;
    for (const Endpoint6& e : interfaceAddresses) {
        // Entries with scope 0 are dropped. If every entry has scope 0, interfaces ends empty but
        // open can still succeed, and the sweeps then send nothing.
        if (e.scope() != 0) kept.push_back(e);
    }
    interfaces = std::move(kept);
    if (!requestSocket.open(TAVRO::SocketKinds::udpIPv6)) {
        LogMessage(3) << "error socket open Find::open";
        return false;
    }
    // Binds to the all-zero endpoint, which is how the header describes every interface.
    Endpoint6 any;
    if (!requestSocket.bind(any)) {
        LogMessage(3) << "error socket bind Find::open";
        // A failed attempt leaves the object closed.
        requestSocket.close();
        return false;
    }
    return true;
}

bool Find::open()
{
    std::vector<Endpoint6> list;
    if (!linkLocalAddresses(list)) return false;
    return open(list);
}

bool Find::open(uint16_t interfaceIndex)
{
    if (interfaceIndex == 0) return open();
    std::vector<Endpoint6> list;
    if (!linkLocalAddresses(list)) return false;
    for (const Endpoint6& e : list) {
        // Each open call closes before trying, so a failed address leaves the object closed and
        // the next address is tried.
        if (e.scope() == interfaceIndex && open(std::vector<Endpoint6>{e})) return true;
    }
    return false;
}

bool Find::open(const Endpoint6& interfaceAddress)
{
    if (interfaceAddress.isEmpty()) return open();
    return open(std::vector<Endpoint6>{interfaceAddress});
}

void Find::setAddressList(const std::vector<Endpoint6>& addresses)
{
    // Passing the member itself would make this a self-assignment, so it is returned from early.
    if (&addresses == &extraAddresses) return;
    extraAddresses = addresses;
}

void Find::close()
{
    // The notify thread uses the request socket: it ends before the socket is closed.
    stopNotify();
    // stopNotify only asks the thread to end and wakes it. The join must finish before the socket
    // the thread sends on is closed.
    joinNotify();
    requestSocket.close();
}

int Find::sendAck(const Endpoint6& to, const PacketBase& request, uint16_t awaitedType,
                  std::vector<uint8_t>& answer)
{
    // Cleared first, so answer is empty for socket errors, timeouts and AckOwnType.
    answer.clear();
    // On the notify thread after a stop, this ends at once, so discover and addTarget fail through
    // the socket-error path.
    if (stopAsked()) return AckSocketError;
    if (!requestSocket.sendTo(request.span(), to, true)) return AckSocketError;
    // The 100 ms deadline starts after the send. Datagrams that do not end the exchange use up the
    // same budget.
    DeadlineReader reader(requestSocket, AnswerWaitUs);
    std::vector<uint8_t> datagram;
    Endpoint6 sender;
    for (;;) {
        const DeadlineReader::Result r = reader.next(datagram, sender);
        if (r == DeadlineReader::WaitFailed) return AckSocketError;
        if (r == DeadlineReader::TimeUp) return AckTimeout;
        // Invalid datagrams are skipped rather than ending the exchange. The reader still stops
        // the loop at the deadline plus its late-receive cap.
        if (!isValidPacket(datagram)) continue;
        LogMessage(7) << "sendAck[" << requestSocket.scope() << "," << to.scope() << "," << sender.scope()
                      << "]RCV:" << request.type();
        const uint16_t type = packetType(datagram);
        // A datagram of the request's own type ends the exchange whoever sent it.
        if (type == request.type()) return AckOwnType;
        if (type != awaitedType) continue;
        // A refusal is taken from any sender and is checked before the sender test.
        if (isReplyBad(packetFlags(datagram))) {
            answer = std::move(datagram);
            return AckRefused;
        }
        // A good answer counts only from exactly the request's destination. An awaited-type answer
        // from another endpoint is ignored and the wait goes on.
        if (sender == to) {
            answer = std::move(datagram);
            return AckGood;
        }
    }
}

bool Find::FindMultiAck(ByteSpan request, ResponderMap& responders)
{
    // With no interfaces the sweep succeeds with no responders.
    if (interfaces.empty()) return true;
    if (stopAsked()) return false;
    std::vector<uint8_t> datagram;
    Endpoint6 sender;
    for (const Endpoint6& local : interfaces) {
        LogMessage(7) << "Find Multi Send : " << local.scope();
        Endpoint6 group(0xff02, ControlPort);
        // The group's scope picks the interface the multicast leaves on.
        group.setScope(local.scope());
        // A failed send only leaves its error in the socket; the sweep goes on.
        requestSocket.sendTo(request, group, true);
        for (const Endpoint6& extra : extraAddresses) {
            Endpoint6 to = extra;
            to.setPort(ControlPort);
            requestSocket.sendTo(request, to, true);
        }
        // Each interface gets its own 30 ms collection window after its sends.
        DeadlineReader reader(requestSocket, FindSweepUs);
        for (;;) {
            const DeadlineReader::Result r = reader.next(datagram, sender);
            if (r == DeadlineReader::WaitFailed) return false;
            if (r == DeadlineReader::TimeUp) break;
            LogMessage(7) << "Find Multi Ack Rcv : " << static_cast<unsigned>(datagram.size());
            if (isValidPacket(datagram) && packetType(datagram) == FIND_ANS && !isReplyBad(packetFlags(datagram))) {
                if (TAVRO::isLogLevel(7)) {
                    std::string text;
                    TAVRO::endpointToText(sender, text);
                    LogMessage(7) << "FindMultiAck[" << requestSocket.scope() << "," << sender.scope()
                                  << "]Valid : " << text;
                }
                // Keyed by sender, so repeated answers over the sweeps overwrite one entry. The
                // same target seen on two interfaces differs in scope and gives two entries.
                responders[sender] = std::move(datagram);
            }
        }
    }
    return true;
}

bool Find::discover(FoundTargetMap& out, uint8_t mode)
{
    const PacketBase request(FIND_REQ, mode, 0, 0, 0);
    ResponderMap responders;
    // The sweeps take at least 3 × 30 ms per interface; for example, two interfaces take at least
    // 180 ms.
    for (int sweep = 0; sweep < FindSweeps; ++sweep) {
        if (!FindMultiAck(request.span(), responders)) return false;
    }
    for (const auto& [responder, answer] : responders) {
        // The own name goes to every responder, including those the product filter then rejects. A
        // socket failure aborts the whole pass.
        if (!sendOwnName(responder)) return false;
        const uint64_t productId = packetValue64(answer);
        // Rejected targets get no entry in out.
        if (checkProduct(productId) == ~0ull) continue;
        FoundTarget& found = out[responder];
        found.productId = productId;
        payloadToString(answer, found.name);
    }
    return true;
}

uint64_t Find::checkProduct(uint64_t productId)
{
    // With the default findId of all ones, a target is accepted only if it reports all ones or 0.
    // An own findId of 0 accepts everything.
    const uint64_t own = config.findId;
    if (own != 0 && productId != 0) {
        if (own != productId) {
            LogMessage(6) << "Find Skip : " << static_cast<unsigned long long>(productId) << " "
                          << static_cast<unsigned long long>(own);
            // All ones marks rejection for the callers, which compare against ~0ull.
            return ~0ull;
        }
        LogMessage(6) << "Terget Producst : " << static_cast<unsigned long long>(productId);
        return productId;
    }
    LogMessage(6) << "Find Target: " << static_cast<unsigned long long>(productId);
    return productId;
}

bool Find::sendOwnName(const Endpoint6& to)
{
    Packet request;
    request.set(NAME_REQ, static_cast<uint16_t>(1));
    request.setPayload(config.ownName);
    request.syncHeader();
    std::vector<uint8_t> answer;
    // A refusal or timeout still counts as success; only a socket failure gives false.
    return sendAck(to, request, NAME_ANS, answer) != AckSocketError;
}

bool Find::getOutputCount(const Endpoint6& to, uint16_t& count, uint16_t& extra)
{
    count = 0;
    extra = 0;
    std::vector<uint8_t> answer;
    if (config.preRequest) {
        const PacketBase pre(NOPBREAK_REQ);
        // A good CAPS_ANS to the pre-request makes this return false with count 0, and findSinks
        // then aborts its whole pass.
        if (sendAck(to, pre, CAPS_ANS, answer) == AckGood) return false;
    }
    const PacketBase request(INFO_REQ, 0, 0, 0, 1);
    const int result = sendAck(to, request, INFO_ANS, answer);
    if (result == AckSocketError) return false;
    // Any other answer leaves count at 0, so the target's outputs are not asked for.
    if (result == AckGood && packetP2(answer) == 0) count = packetP0(answer);
    return true;
}

bool Find::getSinkInfo(const Endpoint6& to, uint16_t outputIndex, Endpoint6& output, uint16_t& version,
                       std::string& outputName)
{
    int infoResult = AckTimeout;
    return getSinkInfo(to, outputIndex, output, version, outputName, infoResult);
}

bool Find::getSinkInfo(const Endpoint6& to, uint16_t outputIndex, Endpoint6& output, uint16_t& version,
                       std::string& outputName, int& infoResult)
{
    output.clear();
    // Set before the pre-request, so an early return still reports AckTimeout.
    infoResult = AckTimeout;
    std::vector<uint8_t> answer;
    if (config.preRequest) {
        const PacketBase pre(NOPBREAK_REQ);
        if (sendAck(to, pre, CAPS_ANS, answer) == AckGood) return false;
    }
    const PacketBase request(INFO_REQ, outputIndex, 0, 0, 1);
    const int result = sendAck(to, request, INFO_ANS, answer);
    infoResult = result;
    if (result == AckSocketError) return false;
    // A nonzero P2 is the output's port and P3 its protocol version. A zero P2 leaves output
    // empty.
    if (result == AckGood && packetP2(answer) != 0) {
        version = packetP3(answer);
        payloadToString(answer, outputName);
        // For example, protocolVersion 1 and version 2 are logged and leave output empty, while
        // version 1 is accepted. A protocolVersion of 0 accepts every version.
        if (config.protocolVersion != 0 && config.protocolVersion < version) {
            LogMessage(6) << "Velmora Find protocol version not much : " << config.protocolVersion << "<" << version;
        } else {
            // The output endpoint is the target's address and scope with the port from P2.
            output = to;
            output.setPort(packetP2(answer));
        }
    }
    return true;
}

bool Find::getOutputs(const Endpoint6& to, OutputMap& out)
{
    uint16_t count = 0, extra = 0;
    if (!getOutputCount(to, count, extra)) return false;
    UnansweredRun unanswered;
    // Indexes run from 1 to count. A 32-bit counter lets count 65535 end the loop without
    // wrapping.
    for (uint32_t i = 1; i <= count; ++i) {
        Endpoint6 output;
        uint16_t version = 0;
        std::string outputName;
        int result = AckTimeout;
        if (!getSinkInfo(to, static_cast<uint16_t>(i), output, version, outputName, result)) return false;
        if (!output.isEmpty()) out[output] = OutputRef{static_cast<uint16_t>(i), version};
        // The last index is never checked against the limit. For example, with count 20 and
        // indexes 1–8 timing out, indexes 9–20 are not asked for.
        if (i < count && unanswered.limitReached(result)) {
            logOutputsGivenUp(i);
            break;
        }
    }
    return true;
}

bool Find::findSinks(SinkMap& out)
{
    // Cleared here because discover and the entries below only add to maps.
    out.clear();
    FoundTargetMap responders;
    // Mode 0 goes into the FIND_REQ, where the notify loop uses mode 1.
    if (!discover(responders, 0)) return false;
    std::vector<uint8_t> answer;
    for (const auto& [responder, found] : responders) {
        // The own name is sent again here, after the one sent during discover.
        if (!sendOwnName(responder)) return false;
        uint16_t count = 0, extra = 0;
        if (!getOutputCount(responder, count, extra)) return false;

        std::string text;
        const PacketBase textRequest(TEXT_REQ);
        // The text is asked for once per target and copied into every output entry of that target.
        const int result = sendAck(responder, textRequest, TEXT_ANS, answer);
        if (result == AckSocketError) return false;
        if (result == AckGood) {
            payloadToString(answer, text);
            replaceAddressPlaceholder(text, responder);
        }

        UnansweredRun unanswered;
        for (uint32_t i = 1; i <= count; ++i) {
            Endpoint6 output;
            uint16_t version = 0;
            std::string outputName;
            int result = AckTimeout;
            if (!getSinkInfo(responder, static_cast<uint16_t>(i), output, version, outputName, result)) return false;
            if (i < count && unanswered.limitReached(result)) {
                logOutputsGivenUp(i);
                break;
            }
            if (output.isEmpty()) continue;
            // Keyed by the output's endpoint. productId is not set here and stays at its default
            // of 0.
            SinkInfo& entry = out[output];
            entry.targetName = found.name;
            entry.outputName = outputName;
            entry.outputIndex = static_cast<uint16_t>(i);
            entry.reserved = 0;
            entry.text = text;
            entry.version = version;
            entry.target = responder;
            LogMessage(6) << "Velmora Find Sink Out: " << entry.targetName << " " << entry.outputIndex << " "
                          << entry.version << " [" << entry.target.scope() << "]";
        }
    }
    return true;
}

bool Find::querySink(const Endpoint6& target, uint16_t outputIndex, Endpoint6& output, SinkInfo& info)
{
    Endpoint6 t = target;
    // The given port is replaced by ControlPort; only the address is used, with each interface's
    // scope tried in turn.
    t.setPort(ControlPort);
    output.clear();
    uint16_t version = 0;
    std::string outputName;
    for (const Endpoint6& local : interfaces) {
        t.setScope(local.scope());
        // A timeout still returns true, so the next interface is tried. After a break, t keeps the
        // scope that answered.
        if (!getSinkInfo(t, outputIndex, output, version, outputName)) return false;
        if (!output.isEmpty()) break;
    }
    // No interface gave the output: true with output empty and info unchanged.
    if (output.isEmpty()) return true;

    info.outputIndex = outputIndex;
    info.reserved = 0;
    info.version = version;
    info.target = t;
    info.outputName = outputName;

    std::vector<uint8_t> answer;
    const PacketBase findRequest(FIND_REQ, 0, 0, 0, 0);
    int result = sendAck(t, findRequest, FIND_ANS, answer);
    if (result == AckSocketError) return false;
    // Without a good FIND_ANS, targetName keeps whatever the caller passed in.
    if (result == AckGood) payloadToString(answer, info.targetName);

    const PacketBase textRequest(TEXT_REQ);
    result = sendAck(t, textRequest, TEXT_ANS, answer);
    if (result == AckSocketError) return false;
    if (result == AckGood) {
        payloadToString(answer, info.text);
        replaceAddressPlaceholder(info.text, t);
    }
    return true;
}

} // namespace VELMORA

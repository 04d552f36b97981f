// Notify mode of Find: the notify socket and thread, the alternation of discovery passes and
// keep-alive listening, and the live target map with its event lists.
#include "velmora/find/Find.h"

#include "velmora/find/AliveWatch.h"
#include "velmora/find/LiveTargetMap.h"

#include "tavro/src/Log.h"
#include "tavro/src/Text.h"
#include "tavro/src/TimeUs.h"

#include <memory>
#include <set>
#include <string>
#include <utility>

namespace VELMORA {

using TAVRO::LogMessage;
using TAVRO::Socket;
using TAVRO::SocketSet;
using TAVRO::TimeUs;

namespace {

// The targets the notify thread has taken into account: responders of the last pass and
// keep-alive senders since.
using KnownSet = std::set<Endpoint6, EndpointLess>;

// Returned by listenForKeepAlives to tell notifyLoop whether to run another cycle.
enum class CycleEnd {
    Again, // a new discovery pass follows
    Stop,  // the notify loop ends
};

uint32_t nowUs() { return TimeUs::now().value(); }

void dumpDatagram(const Endpoint6& sender, const std::vector<uint8_t>& datagram)
{
    // Dumps only at log level 7, and only datagrams of at most NotifyDumpBytes.
    if (!TAVRO::isLogLevel(7) || datagram.size() > NotifyDumpBytes) return;
    std::string text;
    TAVRO::endpointToText(sender, text);
    LogMessage(7) << text << TAVRO::toHexText(TAVRO::ByteSpan(datagram));
}

// The listening part of one cycle: keep-alives and the checks after each wait, until the cycle
// ends or the loop must.
CycleEnd listenForKeepAlives(Find& find, SocketSet& waitSet, Socket* wake, const FoundTargetMap& responders,
                             KnownSet& known)
{
    // The times are copied once per cycle, so a change to notifyTimes takes effect from the next
    // cycle.
    const NotifyTimes times = find.notifyTimes;
    AliveWatch watch;
    // The watch is new each cycle, so its settle period counts from the end of the discovery pass
    // just run.
    watch.start(nowUs());
    std::vector<uint8_t> datagram;
    std::vector<Endpoint6> silent;
    Endpoint6 sender;
    while (find.running) {
        // Each wait lasts at most one step, so a stop and the expiry check are seen at least once
        // per step even when no datagram arrives.
        const int wait = waitSet.wait(times.waitStepUs);
        // A failed wait ends the notify loop.
        if (wait == 0) return CycleEnd::Stop;
        if (wait == 2) {
            // The owner's wake-up only ends the wait; the run flag tells the rest.
            if (wake != nullptr && waitSet.isReady(wake->handle())) wake->receiveFrom(datagram, sender);
            if (!waitSet.isReady(find.notifySocket.handle())) continue;
            find.notifySocket.receiveFrom(datagram, sender);
            // Empty datagrams are skipped.
            if (datagram.empty()) continue;
            dumpDatagram(sender, datagram);
            if (!isValidPacket(datagram)) {
                LogMessage(7) << "Receive Data Err:" << static_cast<unsigned>(datagram.size());
                continue;
            }
            uint16_t sequence = 0;
            // Valid packets that are not keep-alives are ignored.
            if (readKeepAlive(datagram, sequence)) {
                const AliveWatch::Step step = watch.note(sender, sequence, nowUs());
                AliveEntry& e = watch.entry(sender);
                // A new or restarted sender is identified again. A socket failure, or a stop,
                // which makes exchanges fail, ends the loop.
                if (step == AliveWatch::Arrived || step == AliveWatch::Restarted) {
                    if (!find.identifyTarget(sender, e.productId, e.name)) return CycleEnd::Stop;
                }
                // Only a first arrival joins known.
                if (step == AliveWatch::Arrived) known.insert(sender);
                // Any change other than Unchanged lists the target's outputs again, but only for
                // an accepted product.
                if (step != AliveWatch::Unchanged && e.productId != ~0ull) {
                    if (!find.addTarget(sender, e.productId, e.name)) return CycleEnd::Stop;
                }
            }
        }
        const AliveWatch::Verdict verdict =
            watch.check(nowUs(), times.settleUs, times.silenceUs, responders, silent);
        for (const Endpoint6& gone : silent) {
            find.removeTarget(gone);
            // A gone target is taken out of the live map and out of known, so the next pass does
            // not remove it a second time.
            known.erase(gone);
        }
        if (verdict == AliveWatch::AllDown) {
            LogMessage(6) << "exit notify mode alldown";
            // Both this verdict and NoMuch end the listening and start a new discovery pass.
            return CycleEnd::Again;
        }
        if (verdict == AliveWatch::NoMuch) {
            LogMessage(6) << "exit notify mode nomuch";
            return CycleEnd::Again;
        }
    }
    // Reached once running is cleared.
    return CycleEnd::Stop;
}

} // namespace

bool Find::openNotifySocket()
{
    if (!notifySocket.open(TAVRO::SocketKinds::udpIPv6)) {
        LogMessage(3) << "error socket open Find::open";
        return false;
    }
    Endpoint6 local;
    local.setPort(NotifyPort);
    if (!notifySocket.bind(local)) {
        LogMessage(3) << "error socket bind Find::open";
        return false;
    }
    std::set<uint16_t> joined;
    for (const Endpoint6& entry : interfaces) {
        // An interface with two link-local addresses is listed twice; a second membership of
        // the same group on it would be refused.
        if (entry.scope() == 0 || !joined.insert(entry.scope()).second) continue;
        Endpoint6 group(0xff02, 0);
        group.setScope(entry.scope());
        if (!notifySocket.joinMulticast(group)) {
            LogMessage(3) << "MULTI  member error:" << requestSocket.lastError();
            return false;
        }
    }
    // The live map and event lists are emptied only after the socket is open, bound and joined.
    liveTargets.clear();
    removedTargets.clear();
    addedTargets.clear();
    running = false;
    return true;
}

void Find::startNotify()
{
    // An ended thread must be joined before notifyThread is assigned again, because assigning to a
    // joinable std::thread calls std::terminate.
    joinNotify();
    // The wake socket is opened once and then kept for later runs.
    if (!wakeSocket_.isOpen()) {
        // Without it a stop is still seen, at the end of the current wait step.
        Endpoint6 loopback = Endpoint6::loopback(0);
        if (wakeSocket_.open(TAVRO::SocketKinds::udpIPv6) && wakeSocket_.bind(loopback))
            wakeEndpoint_ = loopback;
        else
            wakeSocket_.close();
    }
    // Both flags are set before the thread starts, so its first loop test sees running and
    // stopAsked is false.
    running = true;
    notifyActive_ = true;
    try {
        notifyThread = std::thread([this] {
            notifyLoop();
            // The thread clears both flags itself on exit. After that, stopAsked is false and
            // later exchanges on the owner's thread are not cut short.
            notifyActive_ = false;
            running = false;
        });
    } catch (...) {
        notifyActive_ = false;
        running = false;
        throw;
    }
}

void Find::stopNotify()
{
    // Cleared before the wake-up, so the woken thread sees the stop when it tests running.
    running = false;
    if (notifyThread.joinable() && wakeSocket_.isOpen()) {
        const uint8_t wake = 0;
        wakeSocket_.sendTo(ByteSpan(&wake, 1), wakeEndpoint_, false);
    }
}

void Find::joinNotify()
{
    // A second call, or a call with no thread, does nothing.
    if (notifyThread.joinable()) notifyThread.join();
}

void Find::takeAddedSinks(SinkMap& out)
{
    out.clear();
    std::lock_guard<std::mutex> lock(mutex);
    // The added outputs are collected from the live map under the mutex.
    collectAddedOutputs(liveTargets, addedTargets, out);
}

void Find::takeRemovedSinks(std::vector<Endpoint6>& out)
{
    out.clear();
    std::lock_guard<std::mutex> lock(mutex);
    // The swap hands over the removed list and leaves removedTargets with out's cleared contents,
    // which are empty.
    out.swap(removedTargets);
}

bool Find::identifyTarget(const Endpoint6& target, uint64_t& productId, std::string& name)
{
    std::vector<uint8_t> answer;
    const PacketBase request(FIND_REQ, 0, 0, 0, 0);
    const int result = sendAck(target, request, FIND_ANS, answer);
    if (result == AckSocketError) return false;
    // The own name is sent whatever the FIND_REQ result, unless that result was a socket failure.
    if (!sendOwnName(target)) return false;
    if (result == AckGood) {
        productId = checkProduct(packetValue64(answer));
        payloadToString(answer, name);
    } else {
        // Without a good answer the product counts as rejected and name is left as it was.
        productId = ~0ull;
    }
    return true;
}

bool Find::ping(const Endpoint6& target)
{
    std::vector<uint8_t> answer;
    const PacketBase request(FIND_REQ, 0, 0, 0, 0);
    // Only a good answer from exactly that endpoint counts.
    return sendAck(target, request, FIND_ANS, answer) == AckGood;
}

bool Find::addTarget(const Endpoint6& target, uint64_t productId, const std::string& name)
{
    OutputMap outputs;
    // The outputs are listed before the lock is taken, so exchanges of up to 100 ms each do not
    // hold the mutex against takeAddedSinks and takeRemovedSinks.
    if (!getOutputs(target, outputs)) return false;
    std::lock_guard<std::mutex> lock(mutex);
    mergeTargetOutputs(liveTargets, addedTargets, removedTargets, target, productId, name, outputs);
    return true;
}

void Find::removeTarget(const Endpoint6& target)
{
    std::lock_guard<std::mutex> lock(mutex);
    removeTargetOutputs(liveTargets, removedTargets, target);
}

void Find::notifyLoop()
{
    // The notify socket and, when open, the wake socket share one wait set.
    std::unique_ptr<SocketSet> waitSet = SocketSet::create();
    waitSet->add(notifySocket.handle());
    Socket* wake = wakeSocket_.isOpen() ? &wakeSocket_ : nullptr;
    if (wake != nullptr) waitSet->add(wake->handle());

    KnownSet known;
    FoundTargetMap responders;
    // Each cycle runs a discovery pass, drops the known targets that did not answer, adds the
    // responders and then listens until a verdict or a stop.
    while (running) {
        responders.clear();
        // discover fails on a socket failure or after a stop, and the thread then ends.
        if (!discover(responders, 1)) return;
        for (const Endpoint6& e : known) {
            // Targets known from the last cycle that did not answer this pass leave the live map.
            if (responders.count(e) == 0) removeTarget(e);
        }
        // known is rebuilt from this pass's responders.
        known.clear();
        for (const auto& [responder, found] : responders) {
            if (!addTarget(responder, found.productId, found.name)) return;
            known.insert(responder);
        }
        if (listenForKeepAlives(*this, *waitSet, wake, responders, known) == CycleEnd::Stop) return;
    }
}

} // namespace VELMORA

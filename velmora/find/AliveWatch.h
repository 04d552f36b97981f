#pragma once
// The keep-alive side of one notify cycle: which targets have sent ALIVE_NOTIFY datagrams, when
// their sequence numbers last changed, and the checks that expire silent targets and end the
// cycle. It holds no socket and runs no exchange: the notify loop feeds it the datagrams it
// receives and carries out what it answers.

#include "tavro/src/Network/Endpoint6.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace VELMORA {

using TAVRO::Endpoint6;
using TAVRO::EndpointLess;

// True when more than limitUs microseconds lie between sinceUs and nowUs, in wrap-around order
// of 32-bit microsecond times: (now - since) mod 2^32, less limitUs, within 1 .. 2^31 - 1.
// Exactly limitUs is not more.
constexpr bool moreThanPassed(uint32_t nowUs, uint32_t sinceUs, uint32_t limitUs)
{
    const uint32_t beyond = (nowUs - sinceUs) - limitUs;
    return beyond >= 1u && beyond <= 0x7FFFFFFFu;
}

// One keep-alive sender of the cycle.
struct AliveEntry {
    bool seen = false;          // the target is present
    uint16_t lastSequence = 0;  // p0 of the last keep-alive that changed the entry
    uint32_t lastChangeUs = 0;  // first keep-alive, or the last one with a new sequence number
    uint64_t productId = ~0ull; // from the identification; all ones: none, or rejected
    std::string name;
};
using AliveMap = std::map<Endpoint6, AliveEntry, EndpointLess>;

// The sequence number of a valid ALIVE_NOTIFY datagram; false for anything else.
bool readKeepAlive(const std::vector<uint8_t>& datagram, uint16_t& sequence);

class AliveWatch {
public:
    // What a keep-alive asks of the notify loop.
    enum Step {
        Unchanged, // the same sequence number again: nothing to do
        Arrived,   // first keep-alive (or the first after it went silent): identify, add
        Restarted, // sequence 0 after another number: identify again, add
        Refreshed, // a new sequence number: add (refresh the outputs)
    };
    // How a check ends.
    enum Verdict {
        Go,        // keep listening
        AllDown,   // no sender is present any more
        NoMuch,    // a target of the discovery pass never sent a keep-alive
    };

    // Starts a cycle at nowUs: no senders, not settled.
    void start(uint32_t nowUs);

    // Records a keep-alive with `sequence` from `sender`; entry(sender) then holds its state.
    Step note(const Endpoint6& sender, uint16_t sequence, uint32_t nowUs);
    AliveEntry& entry(const Endpoint6& sender) { return map_[sender]; }
    const AliveMap& map() const { return map_; }

    // The checks after each wait: before settleUs have passed since the start only the settling
    // itself; afterwards every sender silent for more than silenceUs is marked gone and its
    // endpoint appended to `silent` (at every check while it stays silent), then the all-down
    // test and, once per cycle, the test that every responder of the pass has been heard.
    template <class ResponderMap>
    Verdict check(uint32_t nowUs, uint32_t settleUs, uint32_t silenceUs, const ResponderMap& responders,
                  std::vector<Endpoint6>& silent)
    {
        silent.clear();
        if (!settled_) {
            if (moreThanPassed(nowUs, startUs_, settleUs)) settled_ = true;
            return Go;
        }
        const Verdict v = expire(nowUs, silenceUs, silent);
        if (v != Go || responderTestDone_) return v;
        responderTestDone_ = true;
        for (const auto& responder : responders) {
            if (map_.count(responder.first) == 0) return NoMuch;
        }
        return Go;
    }

private:
    // Marks silent senders gone; AllDown when none is present afterwards.
    Verdict expire(uint32_t nowUs, uint32_t silenceUs, std::vector<Endpoint6>& silent);

    AliveMap map_;
    uint32_t startUs_ = 0;
    bool settled_ = false;
    bool responderTestDone_ = false;
};

} // namespace VELMORA

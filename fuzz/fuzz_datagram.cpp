// Arbitrary bytes as a received datagram: every accessor must stay inside the received bytes,
// valid or not, and the payload never extends past them. The same bytes then go through the
// readers of keep-alives and transfer answers, and what they accept drives the keep-alive
// bookkeeping, the live target map and the layout of a transfer, whose invariants must hold.
#include "velmora/find/AliveWatch.h"
#include "velmora/find/LiveTargetMap.h"
#include "velmora/find/TransferPlan.h"
#include "velmora/packet/Packet.h"

#include <cstdlib>
#include <string>
#include <vector>

using namespace VELMORA;

namespace {

void check(bool ok)
{
    if (!ok) std::abort();
}

// A keep-alive from a sender taken from the datagram's own fields, and the outputs that a
// target with those fields would list, taken into and out of a live map.
void keepAliveAndLiveMap(const std::vector<uint8_t>& d)
{
    uint16_t sequence = 0;
    const bool keepAlive = readKeepAlive(d, sequence);
    check(keepAlive == (isValidPacket(d) && packetType(d) == ALIVE_NOTIFY));
    if (!keepAlive) return;

    Endpoint6 sender(0xfe80, packetP1(d));
    sender.setScope(packetP2(d));
    AliveWatch watch;
    const uint32_t t = packetP3(d) * 1000003u;
    watch.start(t);
    check(watch.note(sender, sequence, t) == AliveWatch::Arrived);
    const AliveWatch::Step again = watch.note(sender, static_cast<uint16_t>(sequence ^ packetFlags(d)), t + 1);
    check((again == AliveWatch::Unchanged) == (packetFlags(d) == 0));
    check(watch.entry(sender).seen && watch.map().size() == 1);
    FoundTargetMap responders;
    responders[sender] = FoundTarget{};
    std::vector<Endpoint6> silent;
    watch.check(t + 2, 0, 0, responders, silent);
    watch.check(t + 3, 0, 0, responders, silent);
    for (const Endpoint6& e : silent) check(watch.map().count(e) == 1 && !watch.map().at(e).seen);

    // Outputs at the ports named by the payload's 16-bit words.
    OutputMap outputs;
    const uint8_t* payload = packetPayload(d);
    const uint16_t n = packetPayloadLength(d);
    for (uint16_t i = 0; i + 1 < n && i < 64; i += 2) {
        Endpoint6 output = sender;
        output.setPort(static_cast<uint16_t>(payload[i] | (payload[i + 1] << 8)));
        outputs[output] = OutputRef{static_cast<uint16_t>(i / 2 + 1), payload[i]};
    }
    SinkMap live;
    std::vector<Endpoint6> added, removed;
    std::string name;
    payloadToString(d, name);
    for (int round = 0; round < 2; ++round)
        mergeTargetOutputs(live, added, removed, sender, sequence, name, outputs);
    for (const auto& entry : outputs) check(live.count(entry.first) == 1);
    check(live.size() == outputs.size() && added.size() == outputs.size() && removed.empty());
    SinkMap collected;
    collectAddedOutputs(live, added, collected);
    check(collected.size() == live.size() && added.empty());
    removeTargetOutputs(live, removed, sender);
    check(live.empty() && removed.size() == outputs.size());
}

// The datagram as each transfer answer; an accepted geometry is walked for a data size taken
// from the datagram, up to 64 KiB.
void transferAnswers(const std::vector<uint8_t>& d)
{
    for (const uint16_t channel : {uint16_t(0), uint16_t(packetP0(d) - 1), uint16_t(0xFFFF)}) {
        uint64_t limit = 0;
        if (readChannelsAnswer(d, channel, packetP3(d), limit)) check(limit != 0 || packetP1(d) == 0);
        uint16_t acked = 0;
        const AckVerdict v = readAck(d, channel, packetP2(d), acked);
        check(v == AckVerdict::NotAck || (isValidPacket(d) && packetType(d) == XFERACK));
        uint16_t status = 0;
        if (readFinishAnswer(d, channel, packetP1(d), status)) check(status == packetP2(d));

        const uint64_t bytes = packetFlags(d);
        TransferGeometry g;
        if (!readGeometryAnswer(d, channel, bytes, g)) continue;
        check(g.packetBytes >= 1 && g.packetBytes <= MaxPayloadLength);
        check(uint64_t(g.packetBytes) * g.windowPackets * g.windows >= bytes);
        TransferCursor cursor(g, bytes, packetP3(d));
        uint64_t offset = 0;
        uint32_t packets = 0;
        while (!cursor.done()) {
            cursor.beginBatch();
            uint32_t inBatch = 0;
            for (bool last = false; !last;) {
                const TransferPacket p = cursor.next();
                check(p.offset == offset && p.length >= 1 && p.length <= g.packetBytes);
                check(p.number == static_cast<uint16_t>(packets) && p.index < g.windowPackets && p.window < g.windows);
                offset += p.length;
                ++packets;
                last = p.last;
                check(++inBatch <= TransferStoreSlots);
            }
            cursor.endBatch();
            cursor.setBatchLimit(lowerBatchLimit(cursor.batchLimit()));
        }
        check(offset == bytes);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Exactly as long as the input, so that a read past the end hits the heap redzone.
    std::vector<uint8_t> d(data, data + size);
    d.shrink_to_fit();

    const bool valid = isValidPacket(d);
    volatile uint64_t sink = packetType(d) ^ packetFlags(d) ^ packetP0(d) ^ packetP1(d) ^ packetP2(d) ^
                             packetP3(d) ^ packetValue64(d);
    (void)sink;
    if (packetData(d) != d.data())
        std::abort();

    const uint16_t n = packetPayloadLength(d);
    const uint8_t* payload = packetPayload(d);
    if (payload < d.data() || payload + n > d.data() + d.size())
        std::abort();
    if (valid && size >= 16) {
        // A valid datagram's payload length comes from the length field alone.
        const unsigned length = unsigned(d[2]) | (unsigned(d[3]) << 8);
        const long expected = long(length & 0xFFF8u) - long(length & 7u) - 16;
        if (expected > 0 && n != expected)
            std::abort();
    }
    std::string text;
    payloadToString(d, text);
    if (text.size() != n)
        std::abort();
    unsigned sum = 0;
    for (char c : text)
        sum += static_cast<uint8_t>(c);
    volatile unsigned keep = sum;
    (void)keep;

    keepAliveAndLiveMap(d);
    transferAnswers(d);
    return 0;
}

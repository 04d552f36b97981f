// Block transfer to a target's channel and the further single requests of Find: two texts and a
// one-byte command.
#include "velmora/find/Find.h"

#include "velmora/find/DeadlineReader.h"
#include "velmora/find/TransferPlan.h"
#include "velmora/packet/Crc16.h"

#include "tavro/src/Log.h"

#include <cstring>
#include <string>
#include <vector>

namespace VELMORA {

using TAVRO::LogMessage;

namespace {

constexpr int firstSendPlace = 859;
constexpr int resendPlace = 879;

unsigned long long wide(uint64_t v) { return static_cast<unsigned long long>(v); }

void logSendError(int place, const TAVRO::Socket& socket)
{
    LogMessage(3) << "UDP stream send error " << place << ":" << socket.lastError();
}

// How the wait for a batch's acknowledgement ends.
enum class BatchAck {
    Done,
    Resend, // time up, or another packet named: drain and resend
    Failed, // the transfer ends
};

} // namespace

// Runs the whole block transfer. Two XFEROPEN exchanges fetch the channel count with the batch
// byte limit, and then the geometry. The data then goes out in batches of XFERDATA, and each batch
// waits for its XFERACK, with resends up to a limit. Finally an XFEREND carries the CRC-16 of all
// the data. Returns true only when the target echoes the channel and CRC and reports
// TransferComplete.
bool Find::transfer(const Endpoint6& target, uint16_t channel, ByteSpan data, uint64_t maxBatchBytes)
{
    std::vector<uint8_t> answer;
    // p0 carries channel + 1 because the first XFEROPEN_REQ uses p0 = 0. For example, channel 0
    // goes out as 1.
    const uint16_t wireChannel = static_cast<uint16_t>(channel + 1);
    uint64_t batchLimit = NoBatchLimit;
    // `answer` is reused by every exchange below; each read looks only at the answer just
    // received.
    if (sendAck(target, PacketBase(XFEROPEN_REQ, 0, 0, 0, 0), XFEROPEN_ANS, answer) != AckGood ||
        !readChannelsAnswer(answer, channel, maxBatchBytes, batchLimit))
        return false;
    TransferGeometry geometry;
    if (sendAck(target, PacketBase(XFEROPEN_REQ, wireChannel, 0, 0, 0), XFEROPEN_ANS, answer) != AckGood ||
        !readGeometryAnswer(answer, channel, data.size(), geometry))
        return false;
    LogMessage(6) << "start Transfer " << wide(data.size()) << " " << wide(batchLimit);

    // The datagrams of the current batch, kept for resending; it grows to the largest batch.
    std::vector<Packet> store;
    // The cursor keeps its packet number, window and offset across batches; only its byte limit
    // changes from outside.
    TransferCursor cursor(geometry, data.size(), batchLimit);
    // readAck writes the packet number the target named here, and resendsPacket reads it to choose
    // which stored packets go out again.
    uint16_t acked = 0;
    std::vector<uint8_t> datagram;
    Endpoint6 sender;

    // Waits for the acknowledgement of the batch whose last packet is `lastNumber`.
    auto awaitAck = [&](uint16_t lastNumber) {
        DeadlineReader reader(requestSocket, TransferAckWaitUs);
        for (;;) {
            const DeadlineReader::Result r = reader.next(datagram, sender);
            if (r == DeadlineReader::WaitFailed) {
                LogMessage(6) << "Retry Detect Error ";
                return BatchAck::Failed;
            }
            if (r == DeadlineReader::TimeUp) return BatchAck::Resend;
            // Datagrams that are not a valid XFERACK are skipped and the wait goes on. DoneNext
            // counts as the batch being acknowledged.
            switch (readAck(datagram, channel, lastNumber, acked)) {
            case AckVerdict::NotAck:
                continue;
            case AckVerdict::Refused:
                LogMessage(3) << "Transfer NAK error ";
                return BatchAck::Failed;
            case AckVerdict::OtherChannel:
                LogMessage(3) << "Transfer NO error ";
                return BatchAck::Failed;
            case AckVerdict::Done:
                return BatchAck::Done;
            case AckVerdict::DoneNext:
                LogMessage(6) << "Retry Redy Pass " << lastNumber << " " << acked;
                return BatchAck::Done;
            case AckVerdict::Resend:
                LogMessage(6) << "Retry Detect err " << lastNumber << " " << acked;
                return BatchAck::Resend;
            }
        }
    };
    // Before a resend: drops what still arrives until the link is silent for the drain time.
    auto drain = [&]() {
        for (int dropped = 0; dropped < TransferDrainLimit; ++dropped) {
            const int wait = requestSocket.waitReadable(TransferDrainUs);
            if (wait == 0) {
                LogMessage(6) << "Retry Clear Error ";
                return false;
            }
            // The code treats 1 as silence for TransferDrainUs, and any other value as a datagram
            // to read and drop.
            if (wait == 1) break;
            requestSocket.receiveFrom(datagram, sender);
        }
        return true;
    };

    while (!cursor.done()) {
        cursor.beginBatch();
        size_t count = 0;
        uint16_t lastNumber = 0;
        for (bool last = false; !last;) {
            const TransferPacket p = cursor.next();
            // The store grows only when a batch has more packets than any earlier one, and
            // otherwise reuses its slots. The cursor caps a batch at TransferStoreSlots packets.
            if (store.size() <= count) store.emplace_back();
            Packet& slot = store[count++];
            // The batch's last packet carries TransferLastFlag in p0. For channel 2, wireChannel 3
            // becomes 0x8003.
            const uint16_t p0 = p.last ? static_cast<uint16_t>(wireChannel + TransferLastFlag) : wireChannel;
            slot.set(XFERDATA, 0, p0, p.number, p.index, p.window);
            slot.setPayloadSize(static_cast<uint16_t>(p.length));
            if (p.length != 0) std::memcpy(slot.payload(), data.data() + p.offset, p.length);
            slot.syncHeader();
            lastNumber = p.number;
            last = p.last;
        }
        // Every packet of the batch is sent before any acknowledgement is awaited.
        for (size_t i = 0; i < count; ++i) {
            if (!requestSocket.sendTo(store[i].span(), target, false)) {
                logSendError(firstSendPlace, requestSocket);
                return false;
            }
        }
        // Each Resend drains, lowers the limit, counts, and then resends from the store. Ten
        // resends can go out; the eleventh Resend ends the transfer after its drain.
        for (int resends = 0;;) {
            const BatchAck ack = awaitAck(lastNumber);
            if (ack == BatchAck::Failed) return false;
            if (ack == BatchAck::Done) break;
            if (!drain()) return false;
            // The current batch is already stored and is resent as cut, so the lower limit shapes
            // only the following batches. For example, 5000 becomes 4000 and 800 becomes 799.
            cursor.setBatchLimit(lowerBatchLimit(cursor.batchLimit()));
            ++resends;
            LogMessage(6) << "resend " << static_cast<unsigned>(count);
            if (resends > TransferResendLimit) {
                LogMessage(3) << "Transfer error " << resends;
                return false;
            }
            for (size_t i = 0; i < count; ++i) {
                const Packet& slot = store[i];
                const bool last = i + 1 == count;
                // Example: for a batch numbered 10..19 and acked = 14, packets 14..19 go again.
                // The last packet, with its TransferLastFlag, always goes again.
                if (!resendsPacket(slot.header.p1, last, acked)) continue;
                LogMessage(6) << "resend " << slot.header.p3 << " " << slot.header.p2 << " " << slot.header.p1
                              << " data=" << static_cast<unsigned>(slot.payloadLength())
                              << " packet=" << static_cast<unsigned>(slot.size);
                if (!requestSocket.sendTo(slot.span(), target, false)) {
                    logSendError(resendPlace, requestSocket);
                    return false;
                }
            }
        }
        // Called only after the batch is acknowledged, so a batch that is resent keeps its window.
        cursor.endBatch();
    }

    // One CRC covers all of the data, not single packets. It travels in p1 of XFEREND_REQ, with
    // TransferComplete in p2.
    Crc16 crc;
    crc.update(data);
    const uint16_t sum = crc.final();
    uint16_t status = 0;
    if (sendAck(target, PacketBase(XFEREND_REQ, wireChannel, sum, TransferComplete, 0), XFEREND_ANS, answer) !=
            AckGood ||
        !readFinishAnswer(answer, channel, sum, status)) {
        LogMessage(3) << "TransferFinish error ";
        return false;
    }
    // The echo can match and the transfer still fail: any status other than TransferComplete ends
    // in false.
    if (status != TransferComplete) {
        LogMessage(3) << "TransferStrp error ";
        return false;
    }
    LogMessage(6) << "compleat Transfer ";
    return true;
}

// `status` is both input and output. It goes out as p2 and is replaced by the target's p2 only on
// success; on failure it is left as it was.
bool Find::finishTransfer(const Endpoint6& target, uint16_t channel, uint16_t crc, uint16_t& status)
{
    std::vector<uint8_t> answer;
    const PacketBase request(XFEREND_REQ, static_cast<uint16_t>(channel + 1), crc, status, 0);
    uint16_t echoed = 0;
    if (sendAck(target, request, XFEREND_ANS, answer) != AckGood || !readFinishAnswer(answer, channel, crc, echoed))
        return false;
    status = echoed;
    return true;
}

// Only a socket error returns false. Any other result that is not AckGood returns true with empty
// text, because the text is cleared first.
bool Find::queryString(uint16_t requestType, uint16_t answerType, const Endpoint6& target, std::string& text)
{
    text.clear();
    std::vector<uint8_t> answer;
    const int result = sendAck(target, PacketBase(requestType), answerType, answer);
    if (result == AckSocketError) return false;
    if (result == AckGood) payloadToString(answer, text);
    return true;
}

bool Find::queryString1(const Endpoint6& target, std::string& text)
{
    return queryString(QUERY1_REQ, QUERY1_ANS, target, text);
}

bool Find::queryString2(const Endpoint6& target, std::string& text)
{
    return queryString(QUERY2_REQ, QUERY2_ANS, target, text);
}

bool Find::sendByteCommand(const Endpoint6& target, uint8_t value)
{
    std::vector<uint8_t> answer;
    // The byte travels in p0 of the request; only the answer's result code is checked.
    return sendAck(target, PacketBase(BYTECMD_REQ, value, 0, 0, 0), BYTECMD_ANS, answer) == AckGood;
}

} // namespace VELMORA

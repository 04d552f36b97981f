#pragma once
// The shape of a block transfer to a target's channel and the reading of the target's answers:
// the geometry from the two XFEROPEN_ANS, the cutting of the data into windows and batches of
// XFERDATA packets, and what an XFERACK or XFEREND_ANS means. No socket here: Find::transfer
// does the sending and waiting.

#include <cstdint>
#include <vector>

namespace VELMORA {

// Packets and batches.
constexpr uint32_t TransferStoreSlots = 1024;     // most packets in one batch
constexpr uint64_t TransferMaxPackets = 65536;    // packet numbers 0 .. 65535, none repeated
constexpr uint16_t TransferLastFlag = 0x8000;     // on p0 of a batch's last XFERDATA
constexpr uint16_t TransferComplete = 0xFFFF;     // XFEREND p2 of a complete transfer
constexpr uint64_t NoBatchLimit = ~0ull;
// The largest UDP payload over IPv6 without jumbograms (65535 less the 8-byte UDP header), and
// so the largest payload per XFERDATA packet whose datagram (header, payload and padding to a
// multiple of 8) still fits: 65504 bytes make 65520, 65505 would make 65528.
constexpr uint32_t TransferMaxDatagram = 65527;
constexpr uint32_t TransferMaxPacketBytes = 65504;

// Waits and tries.
constexpr uint32_t TransferAckWaitUs = 100000;
constexpr uint32_t TransferDrainUs = 10000;
constexpr int TransferResendLimit = 10;
// Datagrams one drain drops before it ends as if the link had fallen silent, so that a sender
// that never pauses cannot hold the transfer.
constexpr int TransferDrainLimit = 64;

// S, W and N of the second XFEROPEN_ANS.
struct TransferGeometry {
    uint32_t packetBytes = 0;   // payload bytes per packet
    uint32_t windowPackets = 0; // packets per window
    uint32_t windows = 0;
};

// The answer to XFEROPEN_REQ p0 = 0: false unless the target has more than `channel` channels.
// batchLimit = the target's batch byte limit (0xFFFF: none), lowered to a non-zero caller limit.
bool readChannelsAnswer(const std::vector<uint8_t>& answer, uint16_t channel, uint64_t callerLimit,
                        uint64_t& batchLimit);

// The answer to XFEROPEN_REQ p0 = channel + 1: false for a wrong channel echo, for a capacity
// below `dataBytes`, for a payload per packet whose datagram exceeds the largest UDP payload
// (TransferMaxPacketBytes), and for data that would need more packets than the 16-bit packet
// numbers tell apart.
bool readGeometryAnswer(const std::vector<uint8_t>& answer, uint16_t channel, uint64_t dataBytes,
                        TransferGeometry& geometry);

// The batch byte limit after a resend: 1000 less above 1000, else 1 less above 1.
constexpr uint64_t lowerBatchLimit(uint64_t limit)
{
    return limit > 1000 ? limit - 1000 : (limit > 1 ? limit - 1 : limit);
}

// One XFERDATA packet as the cursor lays it out.
struct TransferPacket {
    uint64_t offset = 0;  // of its payload in the data
    uint32_t length = 0;
    uint16_t number = 0;  // packet number over the whole transfer
    uint16_t index = 0;   // in its window
    uint16_t window = 0;
    bool last = false;    // the batch's last packet
};

// Walks the data in windows and batches. Usage: while (!done()) { beginBatch(); do
// next(p) ... until p.last; endBatch(); } — the batch byte limit may be lowered between batches.
class TransferCursor {
public:
    TransferCursor(const TransferGeometry& geometry, uint64_t dataBytes, uint64_t batchLimit);

    bool done() const { return remaining_ == 0 && windowLeft_ == 0; }
    // Starts a batch, and a window when the last one has no packets left.
    void beginBatch();
    // The next packet of the batch.
    TransferPacket next();
    // After the batch has been acknowledged.
    void endBatch();

    uint64_t batchLimit() const { return limit_; }
    void setBatchLimit(uint64_t limit) { limit_ = limit; }

private:
    TransferGeometry g_;
    uint64_t limit_;
    uint64_t offset_ = 0;
    uint64_t remaining_;
    uint32_t windowLeft_ = 0;   // packets left in the current window
    uint64_t batchBytes_ = 0;
    uint32_t batchPackets_ = 0;
    uint16_t number_ = 0;
    uint16_t index_ = 0;
    uint16_t window_ = 0;
};

// What the first valid XFERACK of a wait says about the batch that ended with `lastPacket`.
enum class AckVerdict {
    NotAck,       // not a valid XFERACK: dropped, the wait goes on
    Refused,      // flag bit 0 clear
    OtherChannel, // p0 is not channel + 1
    Done,         // acknowledges the last packet
    DoneNext,     // acknowledges the packet after the last one
    Resend,       // names another packet: drain and resend from it
};
AckVerdict readAck(const std::vector<uint8_t>& datagram, uint16_t channel, uint16_t lastPacket, uint16_t& acked);

// Whether a stored packet goes out again: the batch's last always, the others from the
// acknowledged packet number on.
constexpr bool resendsPacket(uint16_t number, bool last, uint16_t acked) { return last || number >= acked; }

// The XFEREND_ANS to XFEREND_REQ {channel + 1, crc}: true when it echoes both; status = its p2.
bool readFinishAnswer(const std::vector<uint8_t>& answer, uint16_t channel, uint16_t crc, uint16_t& status);

} // namespace VELMORA

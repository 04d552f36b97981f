// The shape of a block transfer without sockets: geometry from the target's answers, the cut
// into windows and batches, and the reading of acknowledgements and the finish answer.
#include "velmora/find/TransferPlan.h"

#include "tests/velmora/find/Datagrams.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace VELMORA;
using FINDTEST::datagram;

namespace {

// Every batch of a transfer as "window:index/number+length,..." with a '|' after each batch's
// last packet; also checks that the packets cover the data once, in order.
std::string layout(const TransferGeometry& g, uint64_t bytes, uint64_t limit, size_t* batches = nullptr)
{
    TransferCursor c(g, bytes, limit);
    std::string out;
    uint64_t offset = 0;
    size_t count = 0;
    while (!c.done()) {
        c.beginBatch();
        for (bool last = false; !last;) {
            const TransferPacket p = c.next();
            EXPECT_EQ(p.offset, offset);
            offset += p.length;
            out += std::to_string(p.window) + ":" + std::to_string(p.index) + "/" + std::to_string(p.number) + "+" +
                   std::to_string(p.length) + (p.last ? "|" : ",");
            last = p.last;
        }
        c.endBatch();
        ++count;
    }
    EXPECT_EQ(offset, bytes);
    if (batches) *batches = count;
    return out;
}

TransferGeometry geometry(uint32_t s, uint32_t w, uint32_t n) { return TransferGeometry{s, w, n}; }

} // namespace

TEST(TransferPlan, WindowsAndBatches)
{
    // 1000-byte packets, 4 per window, batches end at 2500 bytes: batches of 3 and 1.
    EXPECT_EQ(layout(geometry(1000, 4, 10), 9000, 2500),
              "0:0/0+1000,0:1/1+1000,0:2/2+1000|0:3/3+1000|"
              "1:0/4+1000,1:1/5+1000,1:2/6+1000|1:3/7+1000|"
              "2:0/8+1000|");
    // Around the boundaries: nothing, one byte, one packet, one more, one window, one batch.
    EXPECT_EQ(layout(geometry(1000, 4, 10), 0, NoBatchLimit), "");
    EXPECT_EQ(layout(geometry(1000, 4, 10), 1, NoBatchLimit), "0:0/0+1|");
    EXPECT_EQ(layout(geometry(1000, 4, 10), 1000, NoBatchLimit), "0:0/0+1000|");
    EXPECT_EQ(layout(geometry(1000, 4, 10), 1001, NoBatchLimit), "0:0/0+1000,0:1/1+1|");
    EXPECT_EQ(layout(geometry(1000, 4, 10), 4000, NoBatchLimit),
              "0:0/0+1000,0:1/1+1000,0:2/2+1000,0:3/3+1000|");
    EXPECT_EQ(layout(geometry(1000, 4, 10), 4001, NoBatchLimit),
              "0:0/0+1000,0:1/1+1000,0:2/2+1000,0:3/3+1000|1:0/4+1|");
    EXPECT_EQ(layout(geometry(1000, 4, 10), 2000, 2000), "0:0/0+1000,0:1/1+1000|");
    EXPECT_EQ(layout(geometry(1000, 4, 10), 2001, 2000), "0:0/0+1000,0:1/1+1000|0:2/2+1|");
    // A limit below one packet ends every batch after one packet.
    EXPECT_EQ(layout(geometry(10, 3, 1), 25, 1), "0:0/0+10|0:1/1+10|0:2/2+5|");

    // A window larger than the store is cut into batches of 1024 packets.
    size_t batches = 0;
    const std::string big = layout(geometry(1, 3000, 1), 3000, NoBatchLimit, &batches);
    EXPECT_EQ(batches, 3u);
    EXPECT_NE(big.find("0:1023/1023+1|0:1024/1024+1,"), std::string::npos);
    EXPECT_NE(big.find("0:2047/2047+1|0:2048/2048+1,"), std::string::npos);

    // A limit lowered after a batch was built shapes the following batches.
    TransferCursor c(geometry(100, 100, 1), 3000, 1001);
    c.beginBatch();
    int first = 1;
    while (!c.next().last) ++first;
    EXPECT_EQ(first, 11);
    c.setBatchLimit(lowerBatchLimit(c.batchLimit()));
    c.endBatch();
    c.beginBatch();
    EXPECT_TRUE(c.next().last);
}

TEST(TransferPlan, GeometryAndItsLimits)
{
    uint64_t limit = 0;
    EXPECT_FALSE(readChannelsAnswer(datagram(XFEROPEN_ANS, 1, 0, 0xFFFF), 0, 0, limit)); // no channel
    EXPECT_FALSE(readChannelsAnswer(datagram(XFEROPEN_ANS, 1, 2, 0xFFFF), 2, 0, limit)); // too few
    ASSERT_TRUE(readChannelsAnswer(datagram(XFEROPEN_ANS, 1, 3, 0xFFFF), 2, 0, limit));
    EXPECT_EQ(limit, NoBatchLimit);
    ASSERT_TRUE(readChannelsAnswer(datagram(XFEROPEN_ANS, 1, 1, 0xFFFF), 0, 7000, limit));
    EXPECT_EQ(limit, 7000u);
    ASSERT_TRUE(readChannelsAnswer(datagram(XFEROPEN_ANS, 1, 1, 3000), 0, 7000, limit));
    EXPECT_EQ(limit, 3000u); // the caller's limit only lowers
    ASSERT_TRUE(readChannelsAnswer(datagram(XFEROPEN_ANS, 1, 1, 3000), 0, 0, limit));
    EXPECT_EQ(limit, 3000u);

    const struct {
        uint16_t echo, s1, w1, n1;
        uint64_t bytes;
        bool ok;
    } cases[] = {
        {1, 999, 3, 9, 40000, true},        // exactly the capacity
        {1, 999, 3, 9, 40001, false},       // one byte more
        {2, 999, 3, 9, 10, false},          // wrong channel echo
        {1, 0, 0, 0, 1, true},              // 1 x 1 x 1 carries one byte
        {1, 0, 0, 0, 2, false},             // ... and not two
        {1, 65503, 0, 0, 65504, true},      // the largest payload of a UDP datagram: 65520 bytes
        {1, 65504, 0, 0, 1, false},         // 65505 bytes: a datagram of 65528, above 65527
        {1, 65511, 0, 0, 1, false},         // the largest payload the length field describes
        {1, 65512, 0, 0, 1, false},         // a packet no datagram can carry
        {1, 0, 0xFFFF, 0xFFFF, 65536, true},   // 65536 packets: numbers 0 .. 65535
        {1, 0, 0xFFFF, 0xFFFF, 65537, false},  // more would repeat packet numbers
        {1, 0xFFFF, 0xFFFF, 0xFFFF, 1ull << 48, false}, // capacity in 64 bits, packet too large
    };
    for (const auto& c : cases) {
        TransferGeometry g;
        const bool ok = readGeometryAnswer(datagram(XFEROPEN_ANS, 1, c.echo, c.s1, c.w1, c.n1), 0, c.bytes, g);
        EXPECT_EQ(ok, c.ok) << c.s1 << " " << c.w1 << " " << c.n1 << " " << c.bytes;
        if (ok) {
            EXPECT_EQ(g.packetBytes, c.s1 + 1u);
            EXPECT_EQ(g.windowPackets, c.w1 + 1u);
            EXPECT_EQ(g.windows, c.n1 + 1u);
        }
    }

    EXPECT_EQ(lowerBatchLimit(2500), 1500u);
    EXPECT_EQ(lowerBatchLimit(1001), 1u);
    EXPECT_EQ(lowerBatchLimit(1000), 999u);
    EXPECT_EQ(lowerBatchLimit(2), 1u);
    EXPECT_EQ(lowerBatchLimit(1), 1u);
    EXPECT_EQ(lowerBatchLimit(NoBatchLimit), NoBatchLimit - 1000);
}

TEST(TransferPlan, AcknowledgementsAndFinish)
{
    uint16_t acked = 77;
    const struct {
        std::vector<uint8_t> d;
        uint16_t last;
        AckVerdict verdict;
        uint16_t acked;
    } cases[] = {
        {datagram(XFERACK, 1, 1, 5), 5, AckVerdict::Done, 5},
        {datagram(XFERACK, 1, 1, 6), 5, AckVerdict::DoneNext, 6},
        {datagram(XFERACK, 1, 1, 2), 5, AckVerdict::Resend, 2},
        {datagram(XFERACK, 1, 1, 9), 5, AckVerdict::Resend, 9},
        {datagram(XFERACK, 1, 1, 0), 0xFFFF, AckVerdict::DoneNext, 0}, // after packet 65535
        {datagram(XFERACK, 0, 1, 5), 5, AckVerdict::Refused, 0},
        {datagram(XFERACK, 1, 2, 5), 5, AckVerdict::OtherChannel, 0},
        {datagram(XFEROPEN_ANS, 1, 1, 5), 5, AckVerdict::NotAck, 0},
        {std::vector<uint8_t>(), 5, AckVerdict::NotAck, 0},
    };
    for (const auto& c : cases) {
        acked = 77;
        EXPECT_EQ(readAck(c.d, 0, c.last, acked), c.verdict) << c.last;
        if (c.verdict == AckVerdict::Done || c.verdict == AckVerdict::DoneNext || c.verdict == AckVerdict::Resend)
            EXPECT_EQ(acked, c.acked);
        else
            EXPECT_EQ(acked, 77); // A keeps its value
    }
    std::vector<uint8_t> truncated = datagram(XFERACK, 1, 1, 5);
    truncated.resize(15);
    EXPECT_EQ(readAck(truncated, 0, 5, acked), AckVerdict::NotAck);

    // The last packet goes out again whatever A says; the others from A on.
    EXPECT_TRUE(resendsPacket(5, true, 9));
    EXPECT_FALSE(resendsPacket(1, false, 2));
    EXPECT_TRUE(resendsPacket(2, false, 2));

    uint16_t status = 1;
    EXPECT_TRUE(readFinishAnswer(datagram(XFEREND_ANS, 1, 4, 0xBEEF, 0xFFFF), 3, 0xBEEF, status));
    EXPECT_EQ(status, 0xFFFF);
    status = 1;
    EXPECT_FALSE(readFinishAnswer(datagram(XFEREND_ANS, 1, 4, 0xBEEE, 0xFFFF), 3, 0xBEEF, status));
    EXPECT_FALSE(readFinishAnswer(datagram(XFEREND_ANS, 1, 3, 0xBEEF, 0xFFFF), 3, 0xBEEF, status));
    EXPECT_EQ(status, 1);
}

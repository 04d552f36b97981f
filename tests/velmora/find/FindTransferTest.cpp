// Block transfer and the further requests against the test target daemon: the target keeps what
// arrives on each channel by packet number and reports its size and CRC.
#include "tests/velmora/find/FindTestSupport.h"

#include "velmora/find/TransferPlan.h"
#include "velmora/packet/Crc16.h"

#include <string>
#include <utility>
#include <vector>

using namespace VELMORA;
using namespace FINDTEST;

namespace {

std::vector<uint8_t> bytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        out[i] = static_cast<uint8_t>(seed >> 16);
    }
    return out;
}

uint16_t crcOf(const std::vector<uint8_t>& data)
{
    Crc16 crc;
    crc.update(TAVRO::ByteSpan(data));
    return crc.final();
}

class FindTransferTest : public TargetTest {
protected:
    // One target T on tvt0 with the given transfer settings and answer switches, and the request
    // socket opened afresh; false when either fails. The target starts with empty channels and
    // loses the datagrams it is told to lose again.
    bool configure(const std::string& transfer, const std::string& answers = "{}")
    {
        return harness.configure(R"([{"name":"T","address":"fe80::10","links":["tvt0"],
            "query1":"first text","query2":"zweiter Text \u00e4","transfer":)" + transfer +
                                 R"(,"answers":)" + answers + "}]") &&
               find.open(harness.scopeOf("tvt0"));
    }

    Endpoint6 target() const { return at("fe80::10", "tvt0", ControlPort); }

    bool send(const std::vector<uint8_t>& data, uint16_t channel = 0, uint64_t maxBatchBytes = 0)
    {
        return find.transfer(target(), channel, TAVRO::ByteSpan(data), maxBatchBytes);
    }

    // What the target holds on a channel: {bytes, crc}, or {-1, -1} when it was never opened.
    std::pair<int64_t, int64_t> held(uint16_t channel)
    {
        const TESTTARGET::Json answer = harness.command(R"({"cmd":"transferred","target":"T")");
        const TESTTARGET::Json& ch = answer["channels"][std::to_string(channel)];
        if (ch.kind != TESTTARGET::Json::Object) return {-1, -1};
        return {ch["bytes"].asInt(), ch["crc"].asInt()};
    }

    // The XFERDATA datagrams the target received, in order.
    std::vector<TargetRequest> dataPackets() { return harness.requests("T", XFERDATA); }

    // How often the target received each packet number, for `count` packets (a number beyond
    // them makes the list longer).
    std::vector<int> sendsPerPacket(size_t count)
    {
        std::vector<int> sends(count, 0);
        for (const TargetRequest& r : dataPackets()) {
            const size_t number = r.p[1];
            if (number >= sends.size()) sends.resize(number + 1, 0);
            ++sends[number];
        }
        return sends;
    }

    // The batches that ended (packets with the last flag) among the data the target received.
    size_t batchEnds()
    {
        size_t lasts = 0;
        for (const TargetRequest& r : dataPackets()) lasts += (r.p[0] & 0x8000) != 0;
        return lasts;
    }

    Find find{acceptAll()};
};

} // namespace

// Each transfer below is made again from a fresh start (the scenario configured anew, the
// request socket opened again) while a busy test bed made it come out otherwise: an
// acknowledgement that the daemon or the wineserver holds past its 100 ms window makes a resend
// of its own, and the counts of datagrams on the wire differ (TargetTest::retried).

TEST_F(FindTransferTest, SizesAroundEveryBoundaryArriveComplete)
{
    // 100-byte packets, 4 per window, 3 windows (capacity 1200), batches end at 250 bytes.
    const std::string geometry = R"({"channels":2,"batchLimit":250,"packetBytes":100,"windowPackets":4,"windows":3})";
    const size_t sizes[] = {0, 1, 99, 100, 101, 250, 300, 301, 400, 401, 800, 1199, 1200};
    for (const size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> data = bytes(size, static_cast<uint32_t>(size));
        bool sent = false;
        // No resends.
        EXPECT_TRUE(retried([&] {
            sent = configure(geometry) && send(data, 1);
            return sent && dataPackets().size() == (size + 99) / 100;
        }));
        ASSERT_TRUE(sent);
        EXPECT_EQ(held(1), std::make_pair(int64_t(size), int64_t(crcOf(data))));
        EXPECT_EQ(dataPackets().size(), (size + 99) / 100);
        const auto end = harness.requests("T", XFEREND_REQ);
        ASSERT_EQ(end.size(), 1u);
        EXPECT_EQ(end[0].p[0], 2);
        EXPECT_EQ(end[0].p[1], crcOf(data));
        EXPECT_EQ(end[0].p[2], 0xFFFF);
        EXPECT_TRUE(logged("start Transfer " + std::to_string(size) + " 250"));
        EXPECT_EQ(loggedStartingWith("compleat Transfer "), 1u);
    }

    // One byte beyond the capacity: refused after the two openings, before any data.
    bool sent = true;
    EXPECT_TRUE(retried([&] {
        if (!configure(geometry)) return false;
        sent = send(bytes(1201, 1), 1);
        return !sent && countType(harness.requests("T"), XFEROPEN_REQ) == 2;
    }));
    EXPECT_FALSE(sent);
    EXPECT_EQ(countType(harness.requests("T"), XFEROPEN_REQ), 2u);
    EXPECT_TRUE(dataPackets().empty());
    EXPECT_TRUE(harness.requests("T", XFEREND_REQ).empty());
}

TEST_F(FindTransferTest, WindowsAndBatchesOnTheWire)
{
    const std::string limited = R"({"batchLimit":2500,"packetBytes":1000,"windowPackets":4,"windows":10})";
    const std::vector<uint8_t> data = bytes(9000, 7);
    bool sent = false;
    std::vector<TargetRequest> packets;
    EXPECT_TRUE(retried([&] {
        sent = configure(limited) && send(data);
        packets = dataPackets();
        return sent && packets.size() == 9;
    }));
    ASSERT_TRUE(sent);
    EXPECT_EQ(held(0).first, 9000);
    ASSERT_EQ(packets.size(), 9u);
    const uint16_t index[] = {0, 1, 2, 3, 0, 1, 2, 3, 0};
    const uint16_t window[] = {0, 0, 0, 0, 1, 1, 1, 1, 2};
    const bool last[] = {false, false, true, true, false, false, true, true, true};
    for (size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(packets[i].p[0], last[i] ? 0x8001 : 0x0001);
        EXPECT_EQ(packets[i].p[1], i);
        EXPECT_EQ(packets[i].p[2], index[i]);
        EXPECT_EQ(packets[i].p[3], window[i]);
    }
    const auto open = harness.requests("T", XFEROPEN_REQ);
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].p[0], 0);
    EXPECT_EQ(open[1].p[0], 1);
    EXPECT_TRUE(logged("start Transfer 9000 2500"));

    // The caller's limit lowers the target's: 1500 bytes make batches of 2, 2 per window.
    EXPECT_TRUE(retried([&] { return configure(limited) && send(data, 0, 1500) && dataPackets().size() == 9; }));
    EXPECT_TRUE(logged("start Transfer 9000 1500"));
    EXPECT_EQ(batchEnds(), 5u);

    // Without a limit of either side: one batch per window; and a 0-byte transfer sends no data.
    const std::string unlimited = R"({"packetBytes":1000,"windowPackets":4,"windows":10})";
    EXPECT_TRUE(retried([&] { return configure(unlimited) && send(data) && dataPackets().size() == 9; }));
    EXPECT_TRUE(logged("start Transfer 9000 18446744073709551615"));
    EXPECT_EQ(batchEnds(), 3u);
    EXPECT_TRUE(retried([&] { return configure(unlimited) && send({}); }));
    EXPECT_TRUE(dataPackets().empty());
    const auto end = harness.requests("T", XFEREND_REQ);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0].p[1], 0x0000);
}

TEST_F(FindTransferTest, LostDataAndAcknowledgementsAreResent)
{
    // Batches of 3 and 1 packets; packets 1, 5 and 9 lost once, the acknowledgement of packet 3
    // lost once.
    const std::vector<uint8_t> data = bytes(1000, 3);
    const std::vector<int> expected{1, 2, 2, 2, 1, 2, 2, 1, 2, 2};
    std::vector<int> sends;
    EXPECT_TRUE(retried([&] {
        if (!configure(R"({"batchLimit":250,"packetBytes":100,"windowPackets":4,"windows":10,
                           "dropData":[1,5,9],"dropAcks":[3]})") ||
            !send(data))
            return false;
        sends = sendsPerPacket(10);
        return sends == expected;
    }));
    EXPECT_EQ(held(0), std::make_pair(int64_t(1000), int64_t(crcOf(data))));
    EXPECT_TRUE(logged("Retry Detect err 2 1"));
    EXPECT_TRUE(logged("resend 3"));
    // After the acknowledgement names packet 1, packets 1 and 2 go again, packet 0 does not.
    EXPECT_TRUE(logged("resend 0 1 1 data=100 packet=120"));
    EXPECT_TRUE(logged("resend 0 2 2 data=100 packet=120"));
    EXPECT_FALSE(logged("resend 0 0 0 data=100 packet=120"));
    // A batch whose acknowledgement was lost goes again whole.
    EXPECT_TRUE(logged("resend 0 3 3 data=100 packet=120"));
    EXPECT_EQ(sends, expected);
    EXPECT_EQ(loggedStartingWith("Transfer error"), 0u);

    // Around one packet, one batch (3 packets) and one window (4 packets): how often each packet
    // reaches the target when packets or acknowledgements are lost once.
    const struct {
        const char* what;
        size_t size;
        const char* lost; // the "dropData" and "dropAcks" settings
        std::vector<int> sends;
    } rows[] = {
        {"one byte, lost", 1, R"("dropData":[0])", {2}},
        {"one packet, acknowledgement lost", 100, R"("dropAcks":[0])", {2}},
        {"a packet and a byte, the first lost", 101, R"("dropData":[0])", {2, 2}},
        {"a packet and a byte, the last lost", 101, R"("dropData":[1])", {2, 2}},
        {"one batch, the middle lost", 250, R"("dropData":[1])", {1, 2, 2}},
        {"one batch, the last lost", 250, R"("dropData":[2])", {2, 2, 2}},
        {"one window, its second batch lost", 400, R"("dropData":[3])", {1, 1, 1, 2}},
        {"one window, first acknowledgement lost", 400, R"("dropAcks":[2])", {2, 2, 2, 1}},
        {"a window and a byte, the byte lost", 401, R"("dropData":[4])", {1, 1, 1, 1, 2}},
        {"a window and a byte, first packet and last acknowledgement lost", 401,
         R"("dropData":[0],"dropAcks":[4])", {2, 2, 2, 1, 2}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::vector<uint8_t> rowData = bytes(row.size, static_cast<uint32_t>(row.size));
        bool sent = false;
        EXPECT_TRUE(retried([&] {
            sent = configure(std::string(R"({"batchLimit":250,"packetBytes":100,"windowPackets":4,"windows":10,)") +
                             row.lost + "}") &&
                   send(rowData);
            sends = sendsPerPacket(row.sends.size());
            return sent && sends == row.sends;
        }));
        ASSERT_TRUE(sent);
        EXPECT_EQ(held(0), std::make_pair(int64_t(row.size), int64_t(crcOf(rowData))));
        EXPECT_EQ(sends, row.sends);
    }

    // A target that acknowledges with the number after the last one.
    const auto passes = [] {
        return logged("Retry Redy Pass 3 4") && logged("Retry Redy Pass 7 8") && logged("Retry Redy Pass 9 10");
    };
    EXPECT_TRUE(retried([&] {
        return configure(R"({"packetBytes":100,"windowPackets":4,"windows":10,"ackNext":true})") && send(data) && passes();
    }));
    EXPECT_TRUE(logged("Retry Redy Pass 3 4"));
    EXPECT_TRUE(logged("Retry Redy Pass 7 8"));
    EXPECT_TRUE(logged("Retry Redy Pass 9 10"));
}

TEST_F(FindTransferTest, RefusalsAndSilenceEndTheTransfer)
{
    const std::string geometry = R"("packetBytes":100,"windowPackets":4,"windows":10)";
    const struct {
        const char* what;
        std::string transfer;
        const char* answers;
        uint16_t channel;
        const char* logLine; // "" for the failures that log nothing
        size_t sends;        // XFERDATA datagrams that reach the target
        uint32_t maxMs;
    } rows[] = {
        {"channels refused", "{" + geometry + "}", R"({"26:0":{"mode":"refuse"}})", 0, "", 0, 500},
        {"too few channels", R"({"channels":1,)" + geometry + "}", "{}", 1, "", 0, 500},
        {"channel silent", "{" + geometry + "}", R"({"26:1":{"mode":"silent"}})", 0, "", 0, 600},
        {"wrong channel echo", R"({"echoChannel":3,)" + geometry + "}", "{}", 0, "", 0, 500},
        {"data refused", "{" + geometry + "}", R"({"28":{"mode":"refuse"}})", 0, "Transfer NAK error ", 3, 500},
        {"other channel acked", R"({"ackChannel":2,)" + geometry + "}", "{}", 0, "Transfer NO error ", 3, 500},
        // Sent once and resent 10 times; the wait after the last resend fails it.
        {"never acknowledged", "{" + geometry + "}", R"({"28":{"mode":"silent"}})", 0, "Transfer error 11", 33, 4000},
        {"finish silent", "{" + geometry + "}", R"({"30":{"mode":"silent"}})", 0, "TransferFinish error ", 3, 1000},
        {"finish refused", "{" + geometry + "}", R"({"30":{"mode":"refuse"}})", 0, "TransferFinish error ", 3, 1000},
        {"wrong CRC echoed", R"({"endCrc":4660,)" + geometry + "}", "{}", 0, "TransferFinish error ", 3, 1000},
        {"not complete", R"({"endStatus":0,)" + geometry + "}", "{}", 0, "TransferStrp error ", 3, 1000},
    };
    const std::vector<uint8_t> data = bytes(250, 9);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        bool sent = true;
        uint32_t ms = 0;
        // The failure, and the time it takes: a busy machine can hold the caller past maxMs, or
        // an answer past its window (which changes how the transfer ends); a failure that waits
        // for more than its windows exceeds the bound in every try.
        EXPECT_TRUE(retried([&] {
            if (!configure(row.transfer, row.answers)) return false;
            clearLog();
            const TimeUs start = TimeUs::now();
            sent = send(data, row.channel);
            ms = elapsedMs(start);
            return !sent && ms < row.maxMs && dataPackets().size() == row.sends && (!*row.logLine || logged(row.logLine));
        }));
        EXPECT_FALSE(sent);
        EXPECT_LT(ms, row.maxMs);
        if (*row.logLine) {
            EXPECT_TRUE(logged(row.logLine));
        }
        EXPECT_EQ(loggedStartingWith("compleat Transfer"), 0u);
        EXPECT_EQ(dataPackets().size(), row.sends);
    }

    // A 1 x 1 x 1 target cannot take 2 bytes: nothing is sent. One byte it takes.
    bool two = true, one = false;
    EXPECT_TRUE(retried([&] {
        if (!configure(R"({"packetBytes":1,"windowPackets":1,"windows":1})")) return false;
        two = send(bytes(2, 1));
        const bool noData = dataPackets().empty();
        one = send(bytes(1, 1));
        return !two && noData && one;
    }));
    EXPECT_FALSE(two);
    EXPECT_TRUE(one);
}

TEST_F(FindTransferTest, DamagedAndForeignAnswersNeverEndItWrongly)
{
    // Damaged copies ahead of every acknowledgement and finish answer.
    const std::vector<uint8_t> data = bytes(700, 5);
    bool sent = false;
    EXPECT_TRUE(retried([&] {
        sent = configure(R"({"batchLimit":250,"packetBytes":100,"windowPackets":4,"windows":10})",
                         R"({"28":{"before":["truncated","badmagic","badlength","oversized"]},
                             "30":{"before":["truncated","badmagic","badlength","oversized"]}})") &&
               send(data);
        return sent;
    }));
    ASSERT_TRUE(sent);
    EXPECT_EQ(held(0).second, crcOf(data));

    // A host that keeps some 40 datagrams waiting at the request socket from the opening of the
    // channel on (32 KB as the kernel counts them), topped up as the socket reads them: the link
    // never falls silent for 10 ms and the queue never overflows, however fast or slow the socket
    // is read, and an acknowledgement behind them is read in time. One acknowledgement is lost,
    // and the drain before its resend must end by the count of what it dropped. The transfer
    // reads what comes in its 100 ms wait for the lost acknowledgement and a few hundred more
    // (under a thousand here); a drain that waited for silence would read all 20000: the flood
    // must still run when the transfer has returned (the test then stops it).
    const std::vector<uint8_t> flooded = bytes(2000, 6);
    const std::vector<int> expected{1, 1, 1, 1, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    bool floodRan = false;
    int64_t floodSent = 0;
    std::vector<int> sends;
    std::pair<int64_t, int64_t> kept;
    EXPECT_TRUE(retried([&] {
        if (!configure(R"({"packetBytes":100,"windowPackets":4,"windows":10,"dropAcks":[7]})",
                       R"({"26:1":{"floodCount":20000,"floodQueue":32768}})"))
            return false;
        sent = send(flooded);
        const TESTTARGET::Json flood = harness.command(R"({"cmd":"floodstop")");
        floodRan = flood["running"].asInt() == 1;
        floodSent = flood["sent"].asInt();
        sends = sendsPerPacket(20);
        kept = held(0);
        // A flood that ran out with every packet sent as it should is what a drain without a
        // count does, not a busy machine: not tried again. A busy machine that missed windows
        // reads more of the flood, with resends beyond those expected.
        const bool asExpected = sent && sends == expected && logged("resend 4");
        return asExpected || (!floodRan && sends == expected);
    }));
    EXPECT_TRUE(floodRan) << "the transfer outlasted the flood (" << floodSent << " datagrams)";
    EXPECT_TRUE(sent);
    EXPECT_EQ(kept, std::make_pair(int64_t(2000), int64_t(crcOf(flooded))));
    EXPECT_TRUE(logged("resend 4"));
    EXPECT_EQ(sends, expected);
}

TEST_F(FindTransferTest, FurtherRequests)
{
    const std::string endCrc = R"({"endCrc":4660})";
    const std::string refuse7 = R"({"36:7":{"mode":"refuse"}})";
    std::string text1, text2;
    bool byteGood = false, byteRefused = true, finished = false;
    uint16_t status = 7;
    // Every good answer has to have come in time.
    EXPECT_TRUE(retried([&] {
        if (!configure(endCrc, refuse7)) return false;
        text1 = text2 = "old";
        const bool texts = find.queryString1(target(), text1) && find.queryString2(target(), text2);
        byteGood = find.sendByteCommand(target(), 0xAB);
        byteRefused = find.sendByteCommand(target(), 7);
        // The closing request alone: the caller's CRC and status go out; the answer's status
        // comes back when channel and CRC are echoed.
        status = 7;
        finished = find.finishTransfer(target(), 2, 4660, status);
        return texts && text1 == "first text" && text2 == "zweiter Text \xc3\xa4" && byteGood && finished;
    }));
    EXPECT_EQ(text1, "first text");
    EXPECT_EQ(text2, "zweiter Text \xc3\xa4");
    EXPECT_TRUE(byteGood);
    EXPECT_FALSE(byteRefused);
    const auto commands = harness.requests("T", BYTECMD_REQ);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].p[0], 0xAB);

    EXPECT_TRUE(finished);
    EXPECT_EQ(status, 0); // the channel holds nothing complete
    const auto end = harness.requests("T", XFEREND_REQ);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0].p[0], 3);
    EXPECT_EQ(end[0].p[1], 4660);
    EXPECT_EQ(end[0].p[2], 7);
    status = 9;
    EXPECT_FALSE(find.finishTransfer(target(), 2, 4661, status)); // the target echoes 4660
    EXPECT_EQ(status, 9);

    // Silent or refusing targets: true with an empty text (after the answer wait), false for
    // the one-byte request.
    std::string text = "old";
    ASSERT_TRUE(configure("{}", R"({"32":{"mode":"silent"},"34":{"mode":"refuse"},"36":{"mode":"silent"}})"));
    const TimeUs start = TimeUs::now();
    ASSERT_TRUE(find.queryString1(target(), text));
    EXPECT_GE(elapsedMs(start), 95u);
    EXPECT_EQ(text, "");
    text = "old";
    ASSERT_TRUE(find.queryString2(target(), text));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(find.sendByteCommand(target(), 1));

    // A closed request socket: socket failures.
    find.close();
    EXPECT_FALSE(find.queryString1(target(), text));
    EXPECT_FALSE(find.queryString2(target(), text));
    EXPECT_FALSE(find.sendByteCommand(target(), 1));
    EXPECT_FALSE(find.finishTransfer(target(), 0, 0, status));
    EXPECT_FALSE(send(bytes(10, 1)));
}

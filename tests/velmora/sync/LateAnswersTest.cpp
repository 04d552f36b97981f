// Late answers of the negotiation: which answers the last exchange may still bring, and what an
// answer must show to be taken for the question asked.
#include "velmora/sync/LateAnswers.h"

#include "velmora/packet/FormatId.h"
#include "velmora/packet/Packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace VELMORA;

namespace {

// Copies the bytes a PacketBase would send, which is its header only.
std::vector<uint8_t> datagram(const PacketBase& p)
{
    return std::vector<uint8_t>(p.data, p.data + p.size);
}

// Builds a reply with flags 1 and the given parameters, for an answer of any type.
std::vector<uint8_t> answer(uint16_t type, uint16_t p0, uint16_t p1 = 0, uint16_t p2 = 0, uint16_t p3 = 0)
{
    PacketBase p;
    p.set(type, uint16_t(1), p0, p1, p2, p3);
    return datagram(p);
}

// Builds a caps answer: the 64-bit mask is spread over p0-p3, then flags bit 0 is set through
// updateFlags.
std::vector<uint8_t> capsAnswer(uint64_t mask)
{
    PacketBase p(CAPS_ANS, mask);
    p.updateFlags(0, 1);
    return datagram(p);
}

TEST(LateAnswersTest, TheBookHoldsWhatTheLastExchangeOwesByItsBytesAsOftenAsItWasOwed)
{
    // The book keys a debt by the question's exact bytes, so the same type with another 64-bit
    // selector is a different question.
    const PacketBase summaryQuestion(CAPS_REQ, uint64_t(0));
    const PacketBase latencyQuestion(LATENCY_REQ);
    LateAnswers late;
    const std::vector<uint8_t> summary = capsAnswer(0xA00);
    // owe records the question, the exact answer datagram, and how many copies of that answer may
    // still arrive.
    late.owe(summaryQuestion.data, summaryQuestion.size, summary, 2);
    EXPECT_EQ(late.expected(), 2);
    EXPECT_TRUE(late.answers(summaryQuestion.data, summaryQuestion.size)) << "the same question";
    const PacketBase pcmQuestion(CAPS_REQ, uint64_t(0xA00));
    EXPECT_FALSE(late.answers(pcmQuestion.data, pcmQuestion.size)) << "another selector";

    // settle accepts an answer only when its size and every byte match the owed one, and each
    // success uses up one copy.
    EXPECT_FALSE(late.settle(capsAnswer(0xA00 | 0x2))) << "another mask";
    std::vector<uint8_t> longer = summary;
    longer.resize(longer.size() + 8);
    EXPECT_FALSE(late.settle(longer)) << "the same header, another size";
    EXPECT_TRUE(late.settle(summary));
    EXPECT_TRUE(late.settle(summary));
    EXPECT_FALSE(late.settle(summary)) << "owed twice, not three times";
    EXPECT_FALSE(late.answers(summaryQuestion.data, summaryQuestion.size)) << "nothing owed any more";

    // Three tries leave at most two owed; the next exchange's debts replace those before, and one
    // that owes nothing empties the book.
    late.owe(summaryQuestion.data, summaryQuestion.size, summary, 5);
    // The count passed to owe is capped at LateAnswers::most.
    EXPECT_EQ(late.expected(), LateAnswers::most);
    // A new owe replaces the whole book rather than adding to it.
    late.owe(latencyQuestion.data, latencyQuestion.size, answer(LATENCY_ANS, 50, 20), 1);
    EXPECT_FALSE(late.settle(summary)) << "forgotten with the exchange that owed it";
    EXPECT_FALSE(late.settle(answer(LATENCY_ANS, 19, 20))) << "another value of the same type";
    EXPECT_TRUE(late.settle(answer(LATENCY_ANS, 50, 20)));
    late.owe(latencyQuestion.data, latencyQuestion.size, answer(LATENCY_ANS, 50, 20), 1);
    // Owing zero copies empties the book, removing even the latency answer owed just before.
    late.owe(summaryQuestion.data, summaryQuestion.size, summary, 0);
    EXPECT_EQ(late.expected(), 0);
    EXPECT_FALSE(late.settle(answer(LATENCY_ANS, 50, 20)));
    late.owe(latencyQuestion.data, latencyQuestion.size, answer(LATENCY_ANS, 50, 20), 1);
    // clear drops every debt in the same way.
    late.clear();
    EXPECT_FALSE(late.settle(answer(LATENCY_ANS, 50, 20)));
}

TEST(LateAnswersTest, AnAnswerFitsOnlyAQuestionItCanAnswer)
{
    // These rate groups are the ones pinned by the format tests: 48000, the 8000 bit alone, and
    // 44100 x 64. pcm, lsb and msb are stereo caps words that carry both codes and a rate.
    constexpr uint64_t rate48k = 0xCull << 32, rate8k = 1ull << 32, dsd64 = 0x202ull << 32;
    constexpr uint64_t pcm = 0x2 | FormatId::Pcm16 | FormatId::Pcm32 | rate48k;
    constexpr uint64_t lsb = 0x2 | FormatId::Dsd1 | FormatId::DsdLsbFirst | FormatId::DsdLittleEndian | dsd64;
    constexpr uint64_t msb = 0x2 | FormatId::Dsd1 | FormatId::DsdMsbFirst | FormatId::DsdBigEndian | dsd64;
    const uint64_t pcmClass = FormatId::Pcm16 | FormatId::Pcm32;
    struct Case {
        const char* name;
        AnswerFit fit;
        std::vector<uint8_t> answer;
        bool fits;
    };
    // A summary needs a class code. A class answer needs a code from the class asked for and a
    // readable rate. A probe answer needs p2 and p3 to equal the count (the high 16 bits of the
    // value) and the sum (the low 16 bits). A latency question accepts any LATENCY_ANS, and a
    // default fit accepts anything.
    const Case cases[] = {
        {"a summary", {AnswerFit::capsSummary, 0}, capsAnswer(pcmClass | FormatId::Dsd1), true},
        {"a summary without a class", {AnswerFit::capsSummary, 0}, capsAnswer(0x2 | FormatId::DsdLsbFirst), false},
        {"the PCM class", {AnswerFit::capsClass, pcmClass}, capsAnswer(pcm), true},
        {"8000 Hz alone is a rate", {AnswerFit::capsClass, pcmClass}, capsAnswer(0x1 | FormatId::Pcm16 | rate8k), true},
        {"the summary for the PCM class", {AnswerFit::capsClass, pcmClass}, capsAnswer(pcmClass), false},
        {"no rate", {AnswerFit::capsClass, pcmClass}, capsAnswer(0x2 | FormatId::Pcm16 | (0x4ull << 32)), false},
        {"none of the codes asked for", {AnswerFit::capsClass, FormatId::Pcm24}, capsAnswer(pcm), false},
        {"the LSB class", {AnswerFit::capsClass, FormatId::DsdLsbFirst}, capsAnswer(lsb), true},
        {"the MSB word for the LSB class", {AnswerFit::capsClass, FormatId::DsdLsbFirst}, capsAnswer(msb), false},
        {"the PCM word for the MSB class", {AnswerFit::capsClass, FormatId::DsdMsbFirst}, capsAnswer(pcm), false},
        {"a probe's answer", {AnswerFit::probe, (1436ull << 16) | 57618}, answer(DATASIZE_ANS, 1500, 15000, 1436, 57618),
         true},
        {"the plain data-size answer", {AnswerFit::probe, (1436ull << 16) | 57618}, answer(DATASIZE_ANS, 1500, 15000),
         false},
        {"another sum", {AnswerFit::probe, (1436ull << 16) | 57618}, answer(DATASIZE_ANS, 1500, 15000, 1436, 57617),
         false},
        {"another count", {AnswerFit::probe, (1436ull << 16) | 57618}, answer(DATASIZE_ANS, 1500, 15000, 1435, 57618),
         false},
        {"anything", {}, answer(LATENCY_ANS, 0), true},
        {"any latency granted", {AnswerFit::latencyAsked, 19}, answer(LATENCY_ANS, 50, 20), true},
    };
    for (const Case& c : cases) EXPECT_EQ(c.fit.fits(c.answer), c.fits) << c.name;

    // What shows by itself that it answers the question asked, even with the bytes of an answer
    // that the exchange before still owes.
    struct Shown {
        const char* name;
        AnswerFit fit;
        std::vector<uint8_t> answer;
        bool shows;
    };
    // showsItsQuestion is stricter than fits. Only a latency answer granting exactly the value
    // asked, and a probe answer echoing its count and sum, tie themselves to the question; the
    // caps answers and the default fit here do not.
    const Shown shown[] = {
        {"the latency asked for", {AnswerFit::latencyAsked, 19}, answer(LATENCY_ANS, 19, 20), true},
        {"another latency", {AnswerFit::latencyAsked, 19}, answer(LATENCY_ANS, 50, 20), false},
        {"a probe's count and sum", {AnswerFit::probe, (1436ull << 16) | 57618},
         answer(DATASIZE_ANS, 1500, 15000, 1436, 57618), true},
        {"the plain data-size answer", {AnswerFit::probe, (1436ull << 16) | 57618}, answer(DATASIZE_ANS, 1500, 15000),
         false},
        {"a class word", {AnswerFit::capsClass, pcmClass}, capsAnswer(pcm), false},
        {"a summary", {AnswerFit::capsSummary, 0}, capsAnswer(pcmClass), false},
        {"anything", {}, answer(LATENCY_ANS, 0), false},
    };
    for (const Shown& c : shown) EXPECT_EQ(c.fit.showsItsQuestion(c.answer), c.shows) << c.name;
}

} // namespace

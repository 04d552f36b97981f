/*
 * Records the header and size of the last owed question and answer so repeats of that answer can
 * be recognised, and checks whether a good answer fits the question now asked. owe replaces the
 * record, settle uses up one expected answer, and answers tells whether a question about to go out
 * is the owed one.
 */
#include "velmora/sync/LateAnswers.h"

#include "velmora/packet/FormatId.h"
#include "velmora/packet/Packet.h"

#include <cstring>

namespace VELMORA {

namespace {

constexpr size_t headerBytes = 16;

bool same(const uint8_t (&header)[16], size_t size, const uint8_t* data, size_t dataSize)
{
    // Matches on total size and the 16 header bytes only; payload bytes are not compared.
    return dataSize == size && size >= headerBytes && std::memcmp(header, data, headerBytes) == 0;
}

} // namespace

void LateAnswers::owe(const uint8_t* question, size_t size, const std::vector<uint8_t>& answer, int more)
{
    // Reset first, so an early return still forgets what the previous exchange owed; more is
    // capped, 5 becoming 2.
    count = 0;
    if (more <= 0 || size < headerBytes || answer.size() < headerBytes) return;
    std::memcpy(questionHeader, question, headerBytes);
    questionSize = size;
    std::memcpy(answerHeader, answer.data(), headerBytes);
    answerSize = answer.size();
    count = more < most ? more : most;
}

bool LateAnswers::settle(const std::vector<uint8_t>& datagram)
{
    if (count == 0 || !same(answerHeader, answerSize, datagram.data(), datagram.size())) return false;
    --count;
    return true;
}

bool LateAnswers::answers(const uint8_t* question, size_t size) const
{
    return count != 0 && same(questionHeader, questionSize, question, size);
}

bool AnswerFit::fits(const std::vector<uint8_t>& answer) const
{
    switch (kind) {
    case anything:
    case latencyAsked:
        return true;
    case capsSummary:
        return (packetValue64(answer) & (FormatId::PcmCodeMask | FormatId::DsdCodeMask)) != 0;
    case capsClass: {
        // A format of the class: a channel code, a sample-format code of the class, a rate, and
        // for a DSD class its bit order.
        const uint64_t mask = packetValue64(answer);
        // A selector with PCM bits needs one of those exact codes; one without needs any DSD code.
        // A Pcm24 selector needs 0x400 in the mask and no bit order.
        const uint64_t codes = (value & FormatId::PcmCodeMask) ? value & FormatId::PcmCodeMask : FormatId::DsdCodeMask;
        const uint64_t order = value & (FormatId::DsdLsbFirst | FormatId::DsdMsbFirst);
        return (mask & FormatId::ChannelMask) != 0 && (mask & codes) != 0 && (mask & order) == order &&
               FormatId::offersRate(mask);
    }
    case probe:
        // value 0x040000FF asks for p2 = 1024 bytes and p3 = 255, the sum's low 16 bits.
        return packetP2(answer) == uint16_t(value >> 16) && packetP3(answer) == uint16_t(value);
    }
    return true;
}

bool AnswerFit::showsItsQuestion(const std::vector<uint8_t>& answer) const
{
    switch (kind) {
    case probe:
        return fits(answer);
    case latencyAsked:
        return packetP0(answer) == uint16_t(value);
    default:
        return false;
    }
}

} // namespace VELMORA

#pragma once
// How the negotiation tells the answer to the question it asked from an answer meant for an
// earlier one. Answers carry no sequence number, and one answer type serves several questions
// (CAPS_ANS the summary, each class and the pre-request; DATASIZE_ANS the plain question and the
// probe; LATENCY_ANS the question and the request), so an answer that came late, after its
// question had been sent again or the next one asked, would otherwise be read as the answer to
// the question that follows. Free of sockets: Sync's exchange on the stream socket uses both.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace VELMORA {

// The answers that the last exchange of the negotiation may still bring. A question that went
// out more than once (its earlier tries were not answered within their windows) took one
// answer; the Sink may still answer the other tries, and each such answer is, byte for byte,
// the one taken: the same question gets the same answer. Such an answer could be taken only by
// the exchange that follows, and only when it awaits the same type: the next question is asked
// at once, and a Sink answers its questions in the order they came, so the answer that ends the
// next exchange comes after those still owed. The book holds what one exchange owes, and the
// next exchange replaces it; an owed answer that never comes (the earlier try was lost, not its
// answer) is forgotten with it.
class LateAnswers {
public:
    // Three tries, one of them answered.
    static constexpr int most = 2;

    // The last exchange asked `question` (the request's datagram) `count` more times than it
    // was answered, and took `answer`: up to `most` more datagrams like it may still come. What
    // an earlier exchange owed is forgotten.
    void owe(const uint8_t* question, size_t questionSize, const std::vector<uint8_t>& answer, int count);
    // True, with one fewer expected, when the datagram is one of those expected.
    bool settle(const std::vector<uint8_t>& datagram);
    // True when `question` is the one that the owed answers answer: they then answer it again.
    bool answers(const uint8_t* question, size_t questionSize) const;
    // How many are still expected.
    int expected() const { return count; }
    void clear() { count = 0; }

private:
    uint8_t questionHeader[16] = {};
    size_t questionSize = 0;
    uint8_t answerHeader[16] = {};
    size_t answerSize = 0;
    int count = 0;
};

// What a good answer must show to be the answer to the question asked. An answer that cannot be
// is set aside while the exchange's windows last, and taken only when nothing better came.
struct AnswerFit {
    enum Kind : uint8_t {
        anything,
        capsSummary,  // names at least one class: a sample-format code of PCM or DSD
        capsClass,    // allows a format of the class asked for (value: the selector)
        probe,        // counts and sums the probe's payload (value: its bytes << 16 | their sum)
        latencyAsked, // any answer fits; one that grants the latency asked for (value) shows it
    };
    Kind kind = anything;
    uint64_t value = 0;

    // For a valid datagram with the good flag.
    bool fits(const std::vector<uint8_t>& answer) const;
    // True when the answer itself shows that it answers this question: a probe's count and sum,
    // a latency granted as asked. Such an answer is taken even when it has the bytes of one that
    // the exchange before still owes: read as this question's answer, those bytes say what a
    // fitting answer says (the asking latency answer, say, that reports the latency about to be
    // asked for as the current one).
    bool showsItsQuestion(const std::vector<uint8_t>& answer) const;
};

} // namespace VELMORA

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

// The answers that questions already answered may still bring. A question that went out more
// than once (its earlier tries were not answered within their windows) took one answer; the
// Sink may still answer the other tries, and each such answer is, byte for byte, the one taken:
// the same question gets the same answer. They are known by their header and size, so that one
// that arrives during a later exchange is set aside instead of being taken for its answer.
class LateAnswers {
public:
    static constexpr int capacity = 8;

    // `count` more datagrams like this one may still come. With every entry in use, the oldest
    // is forgotten.
    void expect(const std::vector<uint8_t>& datagram, int count);
    // True, with one fewer expected, when the datagram is one of those expected.
    bool settle(const std::vector<uint8_t>& datagram);
    // How many are still expected in all.
    int expected() const;
    void clear() { used = 0; }

private:
    struct Entry {
        uint8_t header[16];
        size_t size;
        int count;
    };
    Entry entries[capacity] = {};
    int used = 0;
};

// What a good answer must show to be the answer to the question asked. An answer that cannot be
// is set aside while the exchange's windows last, and taken only when nothing better came.
struct AnswerFit {
    enum Kind : uint8_t {
        anything,
        capsSummary, // names at least one class: a sample-format code of PCM or DSD
        capsClass,   // allows a format of the class asked for (value: the selector)
        probe,       // counts and sums the probe's payload (value: its bytes << 16 | their sum)
    };
    Kind kind = anything;
    uint64_t value = 0;

    // For a valid datagram with the good flag.
    bool fits(const std::vector<uint8_t>& answer) const;
};

} // namespace VELMORA

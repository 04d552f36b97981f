/*
 * Shared helpers for stream tests against the target. They cover the producer's position-dependent
 * signal, decoding recorded datagrams, ordering them by sequence number, and building the expected
 * wire bytes through the same conversions as the kernels. Data flows readRecording → inSequence →
 * wireBytes → checkWire, and checkWire compares against expectedWire while counting whole silent
 * blocks as underruns.
 */
#include "tests/velmora/sync/StreamSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include <gtest/gtest.h>

namespace SYNCTEST {

// Worked value: i = 3 gives v = 111, which is at least 80, so the byte is 0xA0 + 31 = 0xBF. The (i
// >> 9) × 11 term shifts the walk every 512 bytes, so the pattern is not a plain 160-byte cycle.
uint8_t signalByte(uint64_t i)
{
    // A walk through the bytes 0x10..0x5F and 0xA0..0xEF: no 0x00, 0xFF, 0x69 or 0x96, and no
    // byte whose bit reversal or complement is one of them.
    const uint32_t v = uint32_t((i * 37u + (i >> 9) * 11u) % 160u);
    return static_cast<uint8_t>(v < 80 ? 0x10 + v : 0xA0 + (v - 80));
}

void SignalProducer::fillBuffer(std::vector<uint8_t>& block, bool first)
{
    // position carries across blocks, so consecutive signal blocks form one continuous signal.
    // firstCount is bumped before filledBlocks is stored, so a reader that sees filled() reach a
    // count also sees those blocks' first marks.
    const uint64_t n = filledBlocks.load();
    if (n < signalBlocks) {
        for (uint8_t& b : block) b = signalByte(position++);
    } else {
        std::fill(block.begin(), block.end(), hostFormat().silenceByte());
    }
    if (first) ++firstCount;
    filledBlocks = n + 1;
}

uint16_t Recorded::flags() const
{
    uint16_t v;
    // The field is copied in host byte order; memcpy avoids an unaligned read.
    std::memcpy(&v, datagram.data() + 6, 2);
    return v;
}

uint16_t Recorded::length() const
{
    uint16_t v;
    std::memcpy(&v, datagram.data() + 2, 2);
    return v;
}

std::vector<uint8_t> Recorded::payload() const
{
    // Worked value: length 36 gives (36 & 0xFFF8) − (36 & 7) − 16 = 32 − 4 − 16 = 12 payload bytes
    // starting at offset 16. A non-positive size or a datagram shorter than 16 + n yields an empty
    // payload.
    const int n = int(length() & 0xFFF8) - int(length() & 7) - 16;
    if (n <= 0 || datagram.size() < size_t(16 + n)) return {};
    return std::vector<uint8_t>(datagram.begin() + 16, datagram.begin() + 16 + n);
}

std::vector<Recorded> readRecording(TESTTARGET::TargetHarness& harness)
{
    std::vector<Recorded> out;
    std::string error;
    const bool read = harness.readStreamDump(
        "S",
        [&](uint32_t seq32, int64_t timeNs, const uint8_t* datagram, size_t size) {
            out.push_back(Recorded{seq32, timeNs, std::vector<uint8_t>(datagram, datagram + size)});
        },
        error);
    // A failed read is recorded as a test failure, but whatever was collected is still returned.
    if (!read) ADD_FAILURE() << error;
    return out;
}

std::vector<Recorded> inSequence(const std::vector<Recorded>& all, uint32_t& gaps)
{
    std::map<uint32_t, const Recorded*> first;
    // emplace keeps the first arrival of each sequence number and ignores duplicates. The map also
    // sorts by sequence number.
    for (const Recorded& r : all) first.emplace(r.seq32, &r);
    std::vector<Recorded> out;
    gaps = 0;
    uint32_t expect = first.empty() ? 0 : first.begin()->first;
    for (const auto& [seq, r] : first) {
        if (seq != expect) ADD_FAILURE() << "sequence numbers " << expect << " to " << seq - 1 << " are missing";
        // For example, sequence numbers 5, 6 and 9 give gaps = 2 (7 and 8) and one reported
        // failure. Empty input gives gaps = 0 and an empty result.
        gaps += seq - expect;
        expect = seq + 1;
        out.push_back(*r);
    }
    return out;
}

namespace {

uint8_t reverseBits(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1u << i)) r |= uint8_t(0x80u >> i);
    return r;
}

} // namespace

std::vector<uint8_t> expectedWire(uint64_t bytes, const std::string& conversion, bool invert)
{
    std::vector<uint8_t> v(bytes);
    for (uint64_t i = 0; i < bytes; ++i) v[i] = signalByte(i);
    return convertAsWire(std::move(v), conversion, invert);
}

std::vector<uint8_t> convertAsWire(std::vector<uint8_t> v, const std::string& conversion, bool invert)
{
    const size_t bytes = v.size();
    // Only whole words are converted, but inversion below touches every byte. Any name other than
    // copy, swap or bitrev takes the per-byte mirror branch.
    for (uint64_t w = 0; w + 4 <= bytes && conversion != "copy"; w += 4) {
        uint8_t* p = v.data() + w;
        if (conversion == "swap") {
            std::swap(p[0], p[3]);
            std::swap(p[1], p[2]);
        } else if (conversion == "bitrev") {
            // Reversing the byte order and mirroring each byte together mirror all 32 bits of the
            // word.
            const uint8_t a = p[0], b = p[1];
            p[0] = reverseBits(p[3]);
            p[1] = reverseBits(p[2]);
            p[2] = reverseBits(b);
            p[3] = reverseBits(a);
        } else {
            for (int k = 0; k < 4; ++k) p[k] = reverseBits(p[k]);
        }
    }
    // Complementing commutes with any bit permutation, so doing it last gives the same result as
    // inverting first.
    if (invert)
        for (uint8_t& b : v) b = uint8_t(~b);
    return v;
}

std::vector<uint8_t> wireBytes(const std::vector<Recorded>& ordered)
{
    std::vector<uint8_t> wire;
    for (const Recorded& r : ordered) {
        const std::vector<uint8_t> p = r.payload();
        wire.insert(wire.end(), p.begin(), p.end());
    }
    return wire;
}

std::string checkStream(const std::vector<Recorded>& ordered, const std::vector<uint8_t>& expected,
                        uint64_t blockBytes, uint8_t silence, uint32_t& underruns)
{
    return checkWire(wireBytes(ordered), expected, blockBytes, silence, underruns);
}

std::string checkWire(const std::vector<uint8_t>& wire, const std::vector<uint8_t>& expected, uint64_t blockBytes,
                      uint8_t silence, uint32_t& underruns, size_t* signalEnd)
{
    underruns = 0;
    // Before the signal: the pre-fill and the silence of either polarity.
    size_t at = 0;
    while (at < wire.size() && (wire[at] == 0x00 || wire[at] == 0xFF || wire[at] == 0x69 || wire[at] == 0x96)) ++at;
    if (at == wire.size()) return "no signal on the wire (" + std::to_string(wire.size()) + " bytes)";
    size_t done = 0;
    while (done < expected.size()) {
        // For example, blockBytes 128 and 300 expected bytes are compared as 128, 128 and then 44.
        const size_t n = size_t(std::min<uint64_t>(blockBytes, expected.size() - done));
        if (at + n > wire.size())
            return "the signal ends after " + std::to_string(done) + " of " + std::to_string(expected.size()) + " bytes";
        if (std::equal(expected.begin() + done, expected.begin() + done + n, wire.begin() + at)) {
            at += n;
            done += n;
            continue;
        }
        // A mismatch counts as an underrun only if a full blockBytes of silence sits there, even
        // when fewer expected bytes remain. The wire then advances by a block while done stays
        // put.
        const bool mute = at + blockBytes <= wire.size() &&
                          std::all_of(wire.begin() + at, wire.begin() + at + blockBytes, [&](uint8_t b) { return b == silence; });
        if (!mute) {
            size_t k = 0;
            while (k < n && expected[done + k] == wire[at + k]) ++k;
            return "byte " + std::to_string(done + k) + " of the signal differs";
        }
        ++underruns;
        at += blockBytes;
    }
    // at is now the wire offset just past the last expected byte.
    if (signalEnd) *signalEnd = at;
    return "";
}

} // namespace SYNCTEST

/*
 * Splits text into lines and converts between byte vectors, spans and strings. splitLines works on
 * file bytes, skipping a UTF-8 byte order mark and reporting control bytes. splitTextLines works
 * on text already in memory and keeps every byte. The hex formatter sizes its output from the byte
 * count. All of them write their result through an output argument or a return value, with no
 * shared state.
 */
#include "tavro/src/Text.h"

#include <algorithm>
#include <cstring>

namespace TAVRO {

bool splitLines(const ByteVector& bytes, LineList& lines)
{
    lines.clear();
    size_t i = 0;
    // The byte order mark is skipped only at the very start.
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) i = 3;

    bool clean = true;
    std::string line;
    for (; i < bytes.size(); ++i) {
        const uint8_t b = bytes[i];
        if (b == '\r' || b == '\n') {
            // A CR LF pair closes the line at CR and then finds the line empty at LF, so no empty
            // line is added.
            if (!line.empty()) {
                lines.push_back(line);
                line.clear();
            }
        } else if (b >= 0x20) {
            line.push_back(static_cast<char>(b));
        } else {
            // A control byte is left out of the line without ending it, so "a\tb" yields the line
            // "ab" and a false result.
            clean = false;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return clean;
}

void splitTextLines(const std::string& text, LineList& lines)
{
    lines.clear();
    size_t start = 0;
    // Running one past the end flushes a last line that has no line ending.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\r' || text[i] == '\n') {
            if (i > start) lines.emplace_back(text, start, i - start);
            start = i + 1;
        }
    }
}

std::string stringFromBytes(const uint8_t* first, const uint8_t* last)
{
    // A null or reversed range gives an empty string.
    if (!first || last <= first) return std::string();
    const uint8_t* end = std::find(first, last, uint8_t(0));
    return std::string(reinterpret_cast<const char*>(first), static_cast<size_t>(end - first));
}

void fillBytes(ByteVector& bytes, uint8_t value)
{
    std::fill(bytes.begin(), bytes.end(), value);
}

void bytesFromSpan(ByteVector& out, ByteSpan span)
{
    out.resize(span.size());
    if (span.size()) std::memcpy(out.data(), span.data(), span.size());
}

void appendBytes(ByteVector& bytes, const void* data, size_t count)
{
    if (count == 0) return;
    const size_t at = bytes.size();
    bytes.resize(at + count);
    std::memcpy(bytes.data() + at, data, count);
}

std::string toHexText(ByteSpan span)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    if (span.size() == 0) return text;
    // Two digits per byte plus one space between neighbours: 2 bytes take 5 characters, as in "0a
    // ff".
    text.reserve(span.size() * 3 - 1);
    for (size_t i = 0; i < span.size(); ++i) {
        if (i) text.push_back(' ');
        const uint8_t b = span.data()[i];
        // The high nibble comes first, so 0xA5 gives "a5".
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

std::string toHexText(const ByteVector& bytes)
{
    return toHexText(ByteSpan(bytes));
}

} // namespace TAVRO

#pragma once
// Byte and text helpers of the base library: the line splitter that the settings files are read
// through, and small conversions between byte vectors, spans and text. None of them logs.
#include "tavro/src/Network/ByteSpan.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace TAVRO {

using ByteVector = std::vector<uint8_t>;
using LineList = std::vector<std::string>;

// Splits bytes into lines. A leading byte order mark (EF BB BF) is skipped; CR and LF end a
// line and empty lines are dropped, so CR LF, LF and CR all work. Bytes from 0x20 up (0x7F and
// 0x80 to 0xFF included) are text; any other byte (TAB too) is left out and makes the result
// false, but the list is complete either way.
bool splitLines(const ByteVector& bytes, LineList& lines);

// Splits a text held in memory at CR and LF, dropping empty lines and keeping every other byte
// (no byte order mark skip, no control byte test).
void splitTextLines(const std::string& text, LineList& lines);

// The bytes of [first, last) up to the first NUL, or all of them when there is none.
std::string stringFromBytes(const uint8_t* first, const uint8_t* last);
inline std::string stringFromBytes(const char* first, const char* last)
{
    return stringFromBytes(reinterpret_cast<const uint8_t*>(first),
                           reinterpret_cast<const uint8_t*>(last));
}

void fillBytes(ByteVector& bytes, uint8_t value);
void bytesFromSpan(ByteVector& out, ByteSpan span);
// Grows the vector by count bytes copied from data; nothing when count is 0.
void appendBytes(ByteVector& bytes, const void* data, size_t count);

// Each byte as two lower-case hexadecimal digits, bytes separated by one space ("0a ff").
std::string toHexText(ByteSpan span);
std::string toHexText(const ByteVector& bytes);

} // namespace TAVRO

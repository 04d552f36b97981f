/*
 * Tests the byte and text helpers. Raw bytes are split into lines with a leading byte order mark
 * skipped, CR, LF or CRLF ending lines and empty lines dropped; control bytes below 0x20 are
 * removed and make the result false. A text variant drops only empty lines. Also covered:
 * NUL-terminated strings from byte ranges, hex text, and appending, filling and copying bytes.
 */
#include "tavro/src/Text.h"

#include <gtest/gtest.h>

using namespace TAVRO;

namespace {

ByteVector bytesOf(const std::string& s)
{
    return ByteVector(s.begin(), s.end());
}

} // namespace

TEST(SplitLines, LineEndsByteOrderMarkAndControlBytes)
{
    struct Case {
        std::string bytes;
        LineList lines;
        bool clean;
    };
    // The last case shows 0x1F is dropped while 0x7F and the high bytes 0x80 and 0xFF stay; a lone
    // TAB leaves no line but still reports false.
    const Case cases[] = {
        {"\xEF\xBB\xBF" "a\r\n\nb", {"a", "b"}, true},
        {"a\rb\nc\r\n\r\nd\n", {"a", "b", "c", "d"}, true},
        {"", {}, true},
        {"\r\n\r\n", {}, true},
        {"\xEF\xBB", {"\xEF\xBB"}, true},                 // too short to be a byte order mark
        {"x\xEF\xBB\xBFy", {"x\xEF\xBB\xBFy"}, true},     // only a leading one is skipped
        {"a\tb\nc", {"ab", "c"}, false},                  // TAB left out, the rest kept
        {std::string("a\0b", 3), {"ab"}, false},
        {"\x1F\x7F\x80\xFF ", {"\x7F\x80\xFF "}, false},
        {"\t", {}, false},
    };
    for (const Case& c : cases) {
        // The list starts with "stale", so an equal result proves the output is replaced rather
        // than appended to.
        LineList lines{"stale"};
        EXPECT_EQ(splitLines(bytesOf(c.bytes), lines), c.clean) << c.bytes;
        EXPECT_EQ(lines, c.lines) << c.bytes;
    }
}

TEST(SplitTextLines, KeepsControlBytesAndDropsEmptyLines)
{
    LineList lines;
    // The length 13 is passed because of the embedded NUL. Here the byte order mark, TAB and NUL
    // stay, and a final lone CR still ends the line "c\0d".
    splitTextLines(std::string("\xEF\xBB\xBF" "a\tb\r\n\r\nc\0d\r", 13), lines);
    EXPECT_EQ(lines, (LineList{"\xEF\xBB\xBF" "a\tb", std::string("c\0d", 3)}));
}

TEST(Bytes, StringFromBytesStopsAtNul)
{
    const uint8_t ab0c[] = {'a', 'b', 0, 'c'};
    EXPECT_EQ(stringFromBytes(ab0c, ab0c + 4), "ab");
    EXPECT_EQ(stringFromBytes(ab0c, ab0c + 2), "ab");
    EXPECT_EQ(stringFromBytes(ab0c, ab0c), "");
    const uint8_t zero[] = {0};
    EXPECT_EQ(stringFromBytes(zero, zero + 1), "");
}

TEST(Bytes, HexTextAppendFillAndSpanCopy)
{
    // Each byte becomes two lowercase hex digits, joined by single spaces with none at the end.
    EXPECT_EQ(toHexText(ByteVector{0x0A, 0xFF}), "0a ff");
    EXPECT_EQ(toHexText(ByteVector{0x00}), "00");
    EXPECT_EQ(toHexText(ByteVector{}), "");

    ByteVector v{1};
    appendBytes(v, "\x02\x03", 2);
    // A null pointer with zero count appends nothing.
    appendBytes(v, nullptr, 0);
    EXPECT_EQ(v, (ByteVector{1, 2, 3}));
    fillBytes(v, 0xAA);
    EXPECT_EQ(v, (ByteVector{0xAA, 0xAA, 0xAA}));

    const uint8_t raw[] = {9, 8};
    bytesFromSpan(v, ByteSpan(raw, 2));
    EXPECT_EQ(v, (ByteVector{9, 8}));
    // An empty span leaves the vector empty.
    bytesFromSpan(v, ByteSpan());
    EXPECT_TRUE(v.empty());
}

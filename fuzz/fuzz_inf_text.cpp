// Arbitrary bytes as settings file text and as log text: the line splitter, the settings parser
// and the text helpers must stay inside their input, keep the store's invariants, and a store
// written out by toText must read back the same (keys with empty values are not written).
#include "tavro/src/InfFile.h"
#include "tavro/src/Log.h"
#include "tavro/src/LogQueue.h"
#include "tavro/src/Text.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace TAVRO;

namespace {

void check(bool ok)
{
    if (!ok) std::abort();
}

void checkInvariants(const InfFile& inf)
{
    for (const auto& [name, section] : inf.sections()) {
        check(!name.empty());
        check(!section.entries.empty());  // a section exists only with a key in it
        for (const auto& [key, entry] : section.entries) {
            check(!key.empty());
            check(key.find('=') == std::string::npos);
            check(key.find_first_of("\r\n") == std::string::npos);
            check(entry.value.find_first_of("\r\n") == std::string::npos);
        }
    }
}

// a equals b once the keys with empty values are dropped from a.
void checkRoundTrip(const InfFile& original)
{
    InfFile back;
    back.parseText(original.toText());
    checkInvariants(back);
    size_t written = 0;
    for (const auto& [name, section] : original.sections()) {
        for (const auto& [key, entry] : section.entries) {
            if (entry.value.empty()) continue;
            ++written;
            back.selectSection(name);
            const auto s = back.sections().find(name);
            check(s != back.sections().end());
            const InfEntry* e = s->second.find(key);
            check(e && e->value == entry.value);
        }
    }
    size_t read = 0;
    for (const auto& [name, section] : back.sections()) read += section.entries.size();
    check(read == written);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const ByteVector bytes(data, data + size);
    const std::string text(reinterpret_cast<const char*>(data), size);

    // The splitter: lines are never empty and hold no byte below 0x20; the result tells
    // whether such a byte (other than CR and LF) was seen after a leading byte order mark.
    LineList lines;
    const bool clean = splitLines(bytes, lines);
    size_t start = (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) ? 3 : 0;
    bool control = false, textBytes = false;
    for (size_t i = start; i < size; ++i) {
        if (data[i] != '\r' && data[i] != '\n' && data[i] < 0x20) control = true;
        if (data[i] >= 0x20) textBytes = true;
    }
    check(clean == !control);
    check(lines.empty() == !textBytes);
    for (const std::string& line : lines) {
        check(!line.empty());
        for (unsigned char c : line) check(c >= 0x20);
    }

    // The store through both ways in: the load path (clean lines only) and parseText.
    InfFile loaded("LOW");
    loaded.parseText("[LOW]\nkeep=1");
    if (clean) loaded.parse(lines);
    checkInvariants(loaded);
    checkRoundTrip(loaded);

    InfFile inf;
    inf.parseText(text);
    checkInvariants(inf);
    checkRoundTrip(inf);
    const InfFile copy(inf);
    check(copy == inf);

    // Look-ups with names and keys taken from the input itself.
    LineList textLines;
    splitTextLines(text, textLines);
    for (size_t i = 0; i < textLines.size() && i < 16; ++i) {
        inf.selectSection(textLines[i]);
        volatile int n = inf.getInt(textLines[i]);
        (void)n;
        check(inf.get(textLines[i]).size() <= size);
        (void)inf.sectionText(textLines[i]);
    }

    // Text helpers.
    check(toHexText(bytes).size() == (size ? size * 3 - 1 : 0));
    const std::string prefix = stringFromBytes(data, data + size);
    check(prefix.size() <= size && std::memcmp(prefix.data(), data, prefix.size()) == 0);

    // Log text: the line never grows past its block, whatever is appended.
    char block[logBlockSize];
    logBlockInit(block, static_cast<uint8_t>(size));
    logAppend(block, prefix);
    logAppend(block, prefix.c_str());
    check(std::strlen(block + 1) <= logTextRoom - 1);
    const char* line = logStampLine(static_cast<uint8_t>(block[0]), block + 1, static_cast<int64_t>(size) * 86399);
    const size_t length = std::strlen(line);
    check(LogQueue::headerLength(line, length) <= length);
    check(LogQueue::headerLength(prefix.c_str(), prefix.size()) <= prefix.size());
    return 0;
}

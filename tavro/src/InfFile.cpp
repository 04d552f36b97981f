/*
 * Parses, queries and writes the settings store. Lines from load or parseText go through parse,
 * which merges each key=value into the section map and stamps it with a running counter. Look-ups
 * use two cached section pointers that selectSection rebuilds, and every operation that copies or
 * empties the map resets them. toText writes the map back sorted by section and key, so comments,
 * blank lines and file order are not kept.
 */
#include "tavro/src/InfFile.h"

#include "tavro/src/Files.h"
#include "tavro/src/Paths.h"

#include <climits>

namespace TAVRO {

namespace {

// Entries outside any section, or under an empty header such as "[]", land here; an empty name
// given to selectSection selects it too.
const char globalSection[] = "global";

// Trimming removes spaces (0x20 only); a text of nothing but spaces is left as it is.
void trimLeft(std::string& s)
{
    const size_t first = s.find_first_not_of(' ');
    if (first != std::string::npos) s.erase(0, first);
}

void trimRight(std::string& s)
{
    const size_t last = s.find_last_not_of(' ');
    if (last != std::string::npos) s.resize(last + 1);
}

void trim(std::string& s)
{
    trimRight(s);
    trimLeft(s);
}

bool isCSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Decimal conversion as the C runtime reads it: white space, an optional sign, digits up to
// the first other character; clamped to the 32-bit range.
int toInt(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && isCSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Capping at INT_MAX + 1 keeps the long long from overflowing on long digit runs and still
        // lets "-2147483648" reach INT_MIN exactly; "99999999999" ends as INT_MAX.
        if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

} // namespace

const InfEntry* InfSection::find(const std::string& key) const
{
    const auto it = entries.find(key);
    return it == entries.end() ? nullptr : &it->second;
}

InfFile::InfFile() = default;

InfFile::InfFile(const std::string& sectionName) : current_(sectionName) {}

InfFile::InfFile(const InfFile& other)
{
    *this = other;
}

void InfFile::copySections(const InfFile& other)
{
    if (this != &other) sections_ = other.sections_;
    // Pointers into the other store's map must not outlive the copy, so the selection is cleared
    // and the caller reselects.
    fallback_ = nullptr;
    specific_ = nullptr;
    counter_ = other.counter_;
}

InfFile& InfFile::operator=(const InfFile& other)
{
    const std::string otherName = other.current_;  // other may be this store
    copySections(other);
    selectSection(current_);
    // Reselecting with the saved name rebuilds both pointers against this store's copied sections,
    // also when other is this store.
    selectSection(otherName);
    return *this;
}

void InfFile::assignContent(const InfFile& other)
{
    copySections(other);
    selectSection(current_);
}

bool InfFile::load(const std::string& path)
{
    ByteVector bytes;
    if (!readFile(bytes, path)) return false;
    LineList lines;
    if (!splitLines(bytes, lines)) return false;
    parse(lines);
    path_ = path;
    return true;
}

void InfFile::parseText(const std::string& text)
{
    LineList lines;
    splitTextLines(text, lines);
    parse(lines);
}

void InfFile::parse(const LineList& lines)
{
    std::string section;
    std::string line, key, value;
    for (const std::string& original : lines) {
        line = original;
        trimLeft(line);
        // Only leading spaces are trimmed, so an indented ';' or '#' line still counts as a
        // comment.
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;

        if (line[0] == '[') {
            trimRight(line);
            if (line.size() >= 2 && line.back() == ']') {
                // The brackets are cut and the inside trimmed: "[ net.eth ]  " gives "net.eth". A
                // '[' line without a closing ']' changes nothing and the previous section
                // continues.
                section.assign(line, 1, line.size() - 2);
                trim(section);
            }
            continue;
        }

        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        // The key ends at the first '=', so "a = b=c" gives key "a" and value "b=c"; a line
        // starting with '=' has no key and is dropped.
        key.assign(line, 0, equals);
        trimRight(key);
        if (key.empty()) continue;
        value.assign(line, equals + 1, std::string::npos);
        trim(value);

        // A repeated key overwrites its value and takes a new order. std::map does not move nodes
        // on insertion, so the cached section pointers stay valid.
        InfEntry& entry = sections_[section.empty() ? globalSection : section].entries[key];
        entry.value = value;
        entry.order = ++counter_;
    }
    // Reselecting lets a section first created by this parse become visible under the current
    // name.
    selectSection(current_);
}

const InfSection* InfFile::findSection(const std::string& name) const
{
    const auto it = sections_.find(name);
    return it == sections_.end() ? nullptr : &it->second;
}

void InfFile::selectSection(const std::string& name)
{
    current_ = name.empty() ? globalSection : name;
    const size_t dot = current_.find('.');
    // Only the first dot splits: "a.b.c" falls back to "a", and the specific pointer is null when
    // "a.b.c" itself is missing.
    if (dot != std::string::npos) {
        fallback_ = findSection(current_.substr(0, dot));
        specific_ = findSection(current_);
    } else {
        fallback_ = findSection(current_);
        specific_ = nullptr;
    }
}

std::string InfFile::get(const std::string& key) const
{
    // The fallback works per section, not per key: when the dotted section exists but lacks the
    // key, the result is empty even if the fallback section holds it.
    const InfSection* section = specific_ ? specific_ : fallback_;
    if (!section) return std::string();
    const InfEntry* entry = section->find(key);
    return entry ? entry->value : std::string();
}

int InfFile::getInt(const std::string& key) const
{
    return toInt(get(key));
}

void InfFile::set(const std::string& key, const std::string& value)
{
    // current_ is not normalised here, so a store constructed with an empty name writes into a
    // section named "".
    sections_[current_].entries[key].value = value;
}

void InfFile::setNumber(const std::string& key, int64_t number)
{
    set(key, std::to_string(number));
}

std::string InfFile::sectionText(const std::string& name) const
{
    std::string text;
    const InfSection* section = findSection(name);
    if (!section) return text;
    bool first = true;
    for (const auto& [key, entry] : section->entries) {
        if (!first) text += '\n';
        first = false;
        text += key;
        text += '=';
        text += entry.value;
    }
    return text;
}

std::string InfFile::toText() const
{
    std::string text;
    for (const auto& [name, section] : sections_) {
        text += '[';
        text += name;
        text += "]\r\n";
        for (const auto& [key, entry] : section.entries) {
            if (entry.value.empty()) continue;
            text += key;
            text += '=';
            text += entry.value;
            text += "\r\n";
        }
        text += "\r\n";
    }
    return text;
}

bool InfFile::save(const std::string& path) const
{
    const std::string text = toText();
    return writeFile(ByteVector(text.begin(), text.end()), path);
}

void InfFile::clear()
{
    sections_.clear();
    fallback_ = nullptr;
    specific_ = nullptr;
    counter_ = 0;
}

bool InfFile::findAndLoad(const std::string& name, std::string& foundFolder,
                          std::string& executableFolder)
{
    foundFolder.clear();
    std::string folder = executablePath();
    stripFileName(folder);
    executableFolder = folder;
    for (;;) {
        const std::string plain = folder + name + ".inf";
        // Both files are tried at each level; the _windows file loads second and merges over the
        // plain one, so its values win for shared keys. A file that exists but fails to load
        // counts as absent.
        const bool loadedPlain = pathExists(plain, false) && load(plain);
        const std::string windows = folder + name + "_windows.inf";
        const bool loadedWindows = pathExists(windows, false) && load(windows);
        if (loadedPlain || loadedWindows) {
            foundFolder = folder;
            return true;
        }
        // When neither loaded here the search climbs one directory, giving false once nothing is
        // left to strip.
        if (!stripLastDirectory(folder)) return false;
    }
}

bool InfFile::findAndLoad(const std::string& name)
{
    std::string found, executable;
    return findAndLoad(name, found, executable);
}

} // namespace TAVRO

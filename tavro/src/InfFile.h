#pragma once
// The settings store: named sections of key=value pairs read from ".inf" files. Loading merges
// into what is already there; look-ups go to the current section, where a dotted name a.b
// falls back to section a when a.b does not exist. Nothing here logs or throws on bad input.
#include "tavro/src/Text.h"

#include <cstdint>
#include <map>
#include <string>

namespace TAVRO {

struct InfEntry {
    std::string value;
    int32_t order = 0;  // the store's counter when the value was parsed

    // The order is not compared.
    friend bool operator==(const InfEntry& a, const InfEntry& b) { return a.value == b.value; }
    friend bool operator!=(const InfEntry& a, const InfEntry& b) { return !(a == b); }
};

// Keys are case-sensitive, ordered byte-wise.
struct InfSection {
    std::map<std::string, InfEntry> entries;

    const InfEntry* find(const std::string& key) const;
    friend bool operator==(const InfSection& a, const InfSection& b) { return a.entries == b.entries; }
    friend bool operator!=(const InfSection& a, const InfSection& b) { return !(a == b); }
};

class InfFile {
public:
    using SectionMap = std::map<std::string, InfSection>;

    InfFile();
    // The given current name is kept as it is, even when empty; nothing is selected.
    explicit InfFile(const std::string& sectionName);
    InfFile(const InfFile& other);
    // Copies the sections and the counter and takes over the other's current name; the path
    // is not copied.
    InfFile& operator=(const InfFile& other);
    // Copies the sections and the counter; keeps this store's current name.
    void assignContent(const InfFile& other);

    // Reads the whole file and merges it. A file that cannot be read, or holds a control byte
    // (TAB included), fails and leaves the store as it was. The path is kept on success.
    bool load(const std::string& path);
    // Merges a text held in memory, split at CR and LF; every other byte is kept.
    void parseText(const std::string& text);
    void parse(const LineList& lines);

    void selectSection(const std::string& name);
    const std::string& currentSection() const { return current_; }

    // Look-ups never fail: "" (and 0) when nothing is selected or the key is missing.
    std::string get(const std::string& key) const;
    int getInt(const std::string& key) const;

    // Into the section of the current name, created when missing. The selection is not
    // renewed, so a section created here is seen by get only after the next selectSection.
    void set(const std::string& key, const std::string& value);
    void setNumber(const std::string& key, int64_t number);

    // key=value lines of one section joined by LF (empty values included); "" when missing.
    std::string sectionText(const std::string& name) const;
    // The whole store as file text with CR LF line ends; keys with empty values are left out.
    std::string toText() const;
    bool save(const std::string& path) const;

    // Drops every section and the selection; the current name and the path stay.
    void clear();

    // Loads name.inf and then name_windows.inf from the host executable's folder, or else the
    // nearest folder above it that holds either. The folder used goes to foundFolder; the
    // executable's folder to executableFolder.
    bool findAndLoad(const std::string& name, std::string& foundFolder, std::string& executableFolder);
    bool findAndLoad(const std::string& name);

    const SectionMap& sections() const { return sections_; }
    const std::string& path() const { return path_; }
    int32_t orderCounter() const { return counter_; }

    // Content equality: same sections with the same keys and values.
    friend bool operator==(const InfFile& a, const InfFile& b) { return a.sections_ == b.sections_; }
    friend bool operator!=(const InfFile& a, const InfFile& b) { return !(a == b); }

private:
    void copySections(const InfFile& other);
    const InfSection* findSection(const std::string& name) const;

    SectionMap sections_;
    std::string current_ = "global";
    const InfSection* fallback_ = nullptr;
    const InfSection* specific_ = nullptr;
    int32_t counter_ = 0;
    std::string path_;
};

} // namespace TAVRO

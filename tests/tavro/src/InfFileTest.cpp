/*
 * Specifies InfFile's behaviour through a table of parse cases and scenario tests: how lines
 * become sections and key=value entries, how a selection falls back along dotted names, integer
 * reads, editing and text output, copying and equality, and loading from disk with merging,
 * rejection of bad bytes and the upward search from the executable. Each ParseCase is parsed into
 * a fresh InfFile and checked by checkLookups, which selects each lookup's section before reading
 * its key, so an expected empty value means the key is absent or empty.
 */
#include "tavro/src/Files.h"
#include "tavro/src/InfFile.h"
#include "tavro/src/Paths.h"
#include "tests/tavro/src/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

using namespace TAVRO;
namespace fs = std::filesystem;

namespace {

// One expectation; an empty section name selects global, as the row for empty names shows.
struct Lookup {
    std::string section;  // selected before the look-up
    std::string key;
    std::string value;
};

struct ParseCase {
    const char* what;
    std::string text;
    std::vector<Lookup> lookups;
};

void checkLookups(InfFile& inf, const std::vector<Lookup>& lookups, const char* what)
{
    for (const Lookup& l : lookups) {
        inf.selectSection(l.section);
        // The message names the case, section and key, so a failing row can be found in the table.
        EXPECT_EQ(inf.get(l.key), l.value) << what << ": [" << l.section << "] " << l.key;
    }
}

} // namespace

TEST(InfFileParse, EdgeCasesOfTheSyntax)
{
    // Among the rules the rows pin down: a header followed by a comment is dropped entirely, so
    // the keys after it stay in the previous section; a dotted name such as a.b.c falls back to a
    // only when no a.b.c or a.b exists, and a present dotted section hides the shorter one's keys;
    // outer spaces are trimmed from keys, values and names unless nothing but spaces remains.
    const ParseCase cases[] = {
        {"spaces around '=' are trimmed", "  key  =  some value  ", {{"global", "key", "some value"}}},
        {"second '=' belongs to the value", "a=b=c", {{"", "a", "b=c"}}},
        {"line starting with '=' is ignored", "=x\n  = y", {{"", "", ""}}},
        {"';' after a value is part of it", "k=v ; not a comment", {{"", "k", "v ; not a comment"}}},
        {"whole-line comments", "; a=1\n  # b=2\nc=3", {{"", "a", ""}, {"", "b", ""}, {"", "c", "3"}}},
        {"spaces inside brackets are trimmed", "[  main  ]\nk=1", {{"main", "k", "1"}}},
        {"header with a comment is ignored; keys stay in the previous section",
         "[a]\nx=1\n[b] ; note\ny=2",
         {{"a", "x", "1"}, {"a", "y", "2"}, {"b", "y", ""}}},
        {"'[' without ']' is ignored", "[a]\n[broken\nk=1", {{"a", "k", "1"}}},
        {"empty header sends keys to global", "[a]\nx=1\n[]\ny=2", {{"global", "y", "2"}, {"a", "y", ""}}},
        {"keys before any header go to global", "k=1\n[a]\nk=2", {{"global", "k", "1"}, {"a", "k", "2"}}},
        {"all-space value and section name stay", "k=   \n[ ]\nz=1", {{"global", "k", "   "}, {" ", "z", "1"}}},
        {"no '=' and empty key are skipped", "just text\n =v\nk =v", {{"", "k", "v"}}},
        {"keys are case-sensitive", "Key=1\nkey=2", {{"", "Key", "1"}, {"", "key", "2"}}},
        {"a later value replaces an earlier one", "k=1\nk=2", {{"", "k", "2"}}},
        {"dotted name falls back to its first part", "[a]\nk=1", {{"a.b", "k", "1"}, {"a.b.c", "k", "1"}}},
        {"dotted section present: no key-by-key fallback", "[a]\nk=1\nm=2\n[a.b]\nk=3",
         {{"a.b", "k", "3"}, {"a.b", "m", ""}, {"a", "m", "2"}}},
        {"leading dot falls back to the empty name", "[.x]\nk=1\n[]\ng=2", {{".x", "k", "1"}, {".y", "g", ""}}},
        {"missing section gives nothing", "k=1", {{"none", "k", ""}}},
        {"empty name selects global", "k=1", {{"", "k", "1"}}},
        {"bracket inside a name", "[a]b]\nk=1", {{"a]b", "k", "1"}}},
    };
    for (const ParseCase& c : cases) {
        InfFile inf;
        inf.parseText(c.text);
        checkLookups(inf, c.lookups, c.what);
    }
}

// Unlike set below, parseText resolves an earlier selection again, so a section that appears only
// in the parsed text is seen without selecting it anew.
TEST(InfFileParse, SelectionBeforeParseSeesMergedContent)
{
    InfFile inf;
    inf.selectSection("LOW");
    EXPECT_EQ(inf.get("k"), "");
    inf.parseText("[LOW]\nk=low\n[global]\nk=high");
    EXPECT_EQ(inf.currentSection(), "LOW");
    EXPECT_EQ(inf.get("k"), "low");

    inf.selectSection("");
    EXPECT_EQ(inf.currentSection(), "global");
    EXPECT_EQ(inf.get("k"), "high");

    // The default constructor's selection resolves to global, as selectSection("") does, while an
    // explicit empty name stays empty until parseText runs.
    InfFile unnamed("");  // an empty initial name is kept until something is selected
    EXPECT_EQ(unnamed.currentSection(), "");
    unnamed.parseText("k=1");
    EXPECT_EQ(unnamed.currentSection(), "global");
    EXPECT_EQ(unnamed.get("k"), "1");
}

// Reads the leading digits after an optional sign, clamps to the int32 range, and gives 0 when no
// digit comes first; "- 3" fails because a space follows the sign, and "0x10" reads only its
// leading 0.
TEST(InfFileParse, GetIntReadsLikeTheCRuntime)
{
    InfFile inf;
    inf.parseText("a=12abc\nb= -7\nc=abc\nd=+5\ne=99999999999\nf=-99999999999\ng=- 3\nh=0x10");
    EXPECT_EQ(inf.getInt("a"), 12);
    EXPECT_EQ(inf.getInt("b"), -7);
    EXPECT_EQ(inf.getInt("c"), 0);
    EXPECT_EQ(inf.getInt("d"), 5);
    EXPECT_EQ(inf.getInt("e"), 2147483647);
    EXPECT_EQ(inf.getInt("f"), -2147483647 - 1);
    EXPECT_EQ(inf.getInt("g"), 0);
    EXPECT_EQ(inf.getInt("h"), 0);
    EXPECT_EQ(inf.getInt("missing"), 0);
}

// set creates a section that did not exist when it was selected, but the stale selection sees it
// only after selecting again.
TEST(InfFileEdit, SetIsSeenAfterReselecting)
{
    InfFile inf;
    inf.parseText("[a]\nk=1");
    inf.selectSection("new");
    inf.set("x", "v");
    EXPECT_EQ(inf.get("x"), "");  // the section did not exist when it was selected
    inf.selectSection("new");
    EXPECT_EQ(inf.get("x"), "v");

    inf.selectSection("a");
    inf.set("k", "2");  // existing section: seen at once
    inf.setNumber("n", -1234567890123LL);
    EXPECT_EQ(inf.get("k"), "2");
    EXPECT_EQ(inf.get("n"), "-1234567890123");
    // Replacing k keeps the order 1 it got from parsing, while n, added by setNumber, gets 0.
    EXPECT_EQ(inf.sections().at("a").entries.at("k").order, 1);  // set keeps the parse order
    EXPECT_EQ(inf.sections().at("a").entries.at("n").order, 0);
}

TEST(InfFileEdit, TextFormsAndClear)
{
    InfFile inf;
    inf.parseText("[b]\nz=1\ny=\n[a]\nempty=\n[c]\nk=v");
    // toText writes sections and their keys sorted by name, ends lines with CRLF, puts a blank
    // line after each section and leaves out empty values; sectionText uses LF and includes them.
    EXPECT_EQ(inf.toText(), "[a]\r\n\r\n[b]\r\nz=1\r\n\r\n[c]\r\nk=v\r\n\r\n");
    EXPECT_EQ(inf.sectionText("b"), "y=\nz=1");
    EXPECT_EQ(inf.sectionText("a"), "empty=");
    EXPECT_EQ(inf.sectionText("none"), "");

    InfFile headerOnly;
    headerOnly.parseText("[lonely]\n[x]\n");
    EXPECT_EQ(headerOnly.toText(), "");
    // A header with no keys under it creates no section.
    EXPECT_TRUE(headerOnly.sections().empty());

    inf.selectSection("c");
    // clear drops all content and resets the order counter but keeps the selected name.
    inf.clear();
    EXPECT_EQ(inf.toText(), "");
    EXPECT_EQ(inf.get("k"), "");
    EXPECT_EQ(inf.currentSection(), "c");
    EXPECT_EQ(inf.orderCounter(), 0);
}

TEST(InfFileEdit, AssignmentAndContentEquality)
{
    InfFile a;
    a.parseText("[s]\nk=1\n[t]\nk=2");
    a.selectSection("t");

    InfFile b("s");
    b.parseText("[s]\nk=1\n[t]\nk=2");
    // Equality compares only sections, keys and values.
    EXPECT_TRUE(a == b);  // order numbers and selections play no part
    b.parseText("[t]\nk=3");
    EXPECT_TRUE(a != b);
    b.parseText("[t]\nk=2\nextra=");
    EXPECT_TRUE(a != b);

    InfFile copy(a);
    EXPECT_TRUE(copy == a);
    EXPECT_EQ(copy.currentSection(), "t");
    EXPECT_EQ(copy.get("k"), "2");
    EXPECT_EQ(copy.orderCounter(), a.orderCounter());

    InfFile content("s");
    // assignContent copies only the content, so the target keeps its own selection of s.
    content.assignContent(a);
    EXPECT_EQ(content.currentSection(), "s");
    EXPECT_EQ(content.get("k"), "1");

    const InfFile& alias = copy;
    copy = alias;  // self-assignment keeps the content and the selection
    EXPECT_EQ(copy.get("k"), "2");

    // The copy's selection refers to its own sections.
    InfFile* temp = new InfFile(a);
    InfFile survivor;
    survivor = *temp;
    delete temp;
    EXPECT_EQ(survivor.get("k"), "2");
}

namespace {

const char sep = TAVRO_TEST::pathSeparator;

class InfFiles : public TAVRO_TEST::TempFolder {
protected:
    InfFiles() : TAVRO_TEST::TempFolder("tavro-inf-") {}

    // A failed write fails the test through EXPECT but still returns the path.
    std::string write(const std::string& name, const std::string& text)
    {
        const std::string path = folder_ + name;
        EXPECT_TRUE(writeFile(ByteVector(text.begin(), text.end()), path));
        return path;
    }
};

// Equal content once the keys with empty values (which toText leaves out) are ignored.
bool sameNonEmptyValues(const InfFile& a, const InfFile& b)
{
    // Checks that every non-empty value of x appears with the same value in y; running it both
    // ways makes the comparison symmetric.
    auto covers = [](const InfFile& x, const InfFile& y) {
        for (const auto& [name, section] : x.sections()) {
            for (const auto& [key, entry] : section.entries) {
                if (entry.value.empty()) continue;
                const auto s = y.sections().find(name);
                if (s == y.sections().end()) return false;
                const InfEntry* other = s->second.find(key);
                if (!other || other->value != entry.value) return false;
            }
        }
        return true;
    };
    return covers(a, b) && covers(b, a);
}

} // namespace

// The byte order mark, CRLF line ends and blank lines leave no trace in the loaded content, and
// path() records the file last loaded.
TEST_F(InfFiles, ByteOrderMarkAndCrLfLoadLikePlainText)
{
    InfFile plain, marked;
    ASSERT_TRUE(plain.load(write("plain.inf", "[s]\nk=v\nn=1\n")));
    ASSERT_TRUE(marked.load(write("marked.inf", "\xEF\xBB\xBF[s]\r\nk=v\r\n\r\nn=1\r\n")));
    EXPECT_TRUE(plain == marked);
    marked.selectSection("s");
    EXPECT_EQ(marked.get("k"), "v");
    EXPECT_EQ(marked.path(), folder_ + "marked.inf");

    InfFile empty;
    EXPECT_TRUE(empty.load(write("empty.inf", "")));
    EXPECT_TRUE(empty.sections().empty());
    EXPECT_EQ(empty.path(), folder_ + "empty.inf");
}

// load is all-or-nothing: files holding a tab, a zero byte or an escape byte are rejected, as are
// a missing file, a folder and an empty path, and after each failure the content, path and order
// counter are unchanged.
TEST_F(InfFiles, FailedLoadChangesNothing)
{
    InfFile inf;
    const std::string good = write("good.inf", "[s]\nk=1\n");
    ASSERT_TRUE(inf.load(good));
    inf.selectSection("s");
    const InfFile before(inf);
    const int32_t counter = inf.orderCounter();

    const std::string bad[] = {
        write("tab.inf", "[s]\nk=2\nx=\t\n"),
        write("zero-byte.inf", std::string("[t]\nk=3\0\n", 10)),
        write("esc.inf", "[s]\nk=\x1B[31m"),
        folder_ + "missing.inf",
        folder_,  // a folder, not a file
        "",
    };
    for (const std::string& path : bad) {
        EXPECT_FALSE(inf.load(path)) << path;
        EXPECT_TRUE(inf == before) << path;
        EXPECT_EQ(inf.get("k"), "1") << path;
        EXPECT_EQ(inf.path(), good) << path;
        EXPECT_EQ(inf.orderCounter(), counter) << path;
    }
}

// A second load merges: keys from both files stay, the later file's values win, the selection made
// before loading still applies, and path() names the later file.
TEST_F(InfFiles, SecondLoadMergesAndWins)
{
    InfFile inf;
    inf.selectSection("LOW");
    ASSERT_TRUE(inf.load(write("setting.inf", "[global]\nA=1\nB=2\n[LOW]\nC=3\n")));
    ASSERT_TRUE(inf.load(write("debug.inf", "[global]\nB=20\nD=4\n[LOW]\nC=30\n")));
    EXPECT_EQ(inf.get("C"), "30");
    inf.selectSection("global");
    EXPECT_EQ(inf.get("A"), "1");
    EXPECT_EQ(inf.get("B"), "20");
    EXPECT_EQ(inf.get("D"), "4");
    EXPECT_EQ(inf.path(), folder_ + "debug.inf");
}

// save leaves out empty values, so the reload differs until the empty value is given text; the
// saved bytes equal toText, and an empty InfFile saves an empty file.
TEST_F(InfFiles, SaveAndReloadGiveEqualContent)
{
    InfFile inf;
    inf.parseText("[b]\nk=v\nempty=\n[a]\nx= 1 \n[\xC3\xA4]\n\xC3\xB6=\xC3\xBC");
    const std::string path = folder_ + "saved.inf";
    ASSERT_TRUE(inf.save(path));
    InfFile back;
    ASSERT_TRUE(back.load(path));
    EXPECT_FALSE(back == inf);  // the empty value is not written
    inf.selectSection("b");
    inf.set("empty", "e");
    ASSERT_TRUE(inf.save(path));
    InfFile again;
    ASSERT_TRUE(again.load(path));
    EXPECT_TRUE(again == inf);

    ByteVector bytes;
    ASSERT_TRUE(readFile(bytes, path));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), inf.toText());

    InfFile none;
    ASSERT_TRUE(none.save(path));
    ASSERT_TRUE(readFile(bytes, path));
    EXPECT_TRUE(bytes.empty());
}

TEST_F(InfFiles, NonAsciiAndOverlongPaths)
{
    const std::string dir = folder_ + "Einstellungen-\xC3\xA4\xC3\xB6\xC3\xBC-\xE8\xA8\xAD\xE5\xAE\x9A";
    fs::create_directories(fs::u8path(dir));
    const std::string path = dir + sep + "s\xC3\xA9tting.inf";
    InfFile inf;
    inf.parseText("k=v");
    ASSERT_TRUE(inf.save(path));
    InfFile back;
    ASSERT_TRUE(back.load(path));
    EXPECT_EQ(back.get("k"), "v");
    EXPECT_EQ(back.path(), path);

    // A 300-character name is too long to save or load, and the failed load keeps the earlier
    // content and path.
    const std::string overlong = folder_ + std::string(300, 'x') + ".inf";
    EXPECT_FALSE(inf.save(overlong));
    EXPECT_FALSE(back.load(overlong));
    EXPECT_EQ(back.path(), path);
    EXPECT_EQ(back.get("k"), "v");
}

// The inputs are a key and a value of 1 MiB each, a header of 100000 brackets, a mix of stray
// brackets and equals signs, non-text bytes and a doubled byte order mark. Whether each one loads
// is not asserted; only that the kept section survives, and that a successful load survives a save
// and a reload.
TEST_F(InfFiles, HostileContentNeverCorruptsTheStore)
{
    std::string huge(1 << 20, 'k');
    huge += "=";
    huge += std::string(1 << 20, 'v');
    const std::string contents[] = {
        huge,
        "[" + std::string(100000, '[') + "\nk=1",
        "]]]]\n[[[]]]\n==\n=\n[=]\nk==\n[\n]\n;\n#\n[]=[]\n",
        std::string("\xFF\xFE\x00\x01", 4),
        "\xEF\xBB\xBF\xEF\xBB\xBF[s]\nk=1",
    };
    for (const std::string& text : contents) {
        InfFile inf;
        inf.parseText("[keep]\nk=kept");
        const bool loaded = inf.load(write("hostile.inf", text));
        inf.selectSection("keep");
        EXPECT_EQ(inf.get("k"), "kept");
        // Whatever was loaded survives a save and a reload, but for keys with empty values.
        if (loaded) {
            ASSERT_TRUE(inf.save(folder_ + "again.inf"));
            InfFile back;
            ASSERT_TRUE(back.load(folder_ + "again.inf"));
            EXPECT_TRUE(sameNonEmptyValues(back, inf));
        }
    }
    InfFile big;
    ASSERT_TRUE(big.load(write("huge.inf", huge)));
    // The huge key is read without selecting a section, so it landed in global.
    EXPECT_EQ(big.get(std::string(1 << 20, 'k')).size(), size_t(1) << 20);
}

#ifdef _WIN32
// findAndLoad searches from the executable's folder upward for name.inf and name_windows.inf,
// loads both from the first folder where one loads, with the _windows file winning, and reports
// that folder and the executable's folder. On failure the found folder is set to empty.
TEST_F(InfFiles, FindAndLoadSearchesUpwardFromTheExecutable)
{
    std::string exeFolder = executablePath();
    ASSERT_TRUE(stripFileName(exeFolder));
    std::string parent = exeFolder;
    ASSERT_TRUE(stripLastDirectory(parent));
    // The search looks only beside the executable and above it, so the files go there, where
    // another run of this program (in another test bed, from the same build folder) may be
    // writing its own at the same time: the name is this run's own.
    const std::string name = "tavro-find-probe-" + std::to_string(std::random_device{}());
    // The destructor deletes the probe files even when an ASSERT leaves the test early.
    struct Remove {
        std::vector<std::string> paths;
        ~Remove()
        {
            for (const std::string& path : paths) deleteFile(path);
        }
    } leftovers{{parent + name + ".inf", parent + name + "_windows.inf", exeFolder + name + "_windows.inf"}};

    // Only in the parent folder: both files merged, the _windows one winning.
    ASSERT_TRUE(writeFile(ByteVector{'a', '=', '1', '\n', 'b', '=', '1'}, parent + name + ".inf"));
    ASSERT_TRUE(writeFile(ByteVector{'b', '=', '2'}, parent + name + "_windows.inf"));
    InfFile inf;
    std::string found = "stale", executable;
    EXPECT_TRUE(inf.findAndLoad(name, found, executable));
    EXPECT_EQ(found, parent);
    EXPECT_EQ(executable, exeFolder);
    EXPECT_EQ(inf.get("a"), "1");
    EXPECT_EQ(inf.get("b"), "2");

    // The _windows file alone, beside the executable, is enough and nearer.
    ASSERT_TRUE(writeFile(ByteVector{'c', '=', '3'}, exeFolder + name + "_windows.inf"));
    InfFile near;
    EXPECT_TRUE(near.findAndLoad(name, found, executable));
    EXPECT_EQ(found, exeFolder);
    EXPECT_EQ(near.get("c"), "3");
    EXPECT_EQ(near.get("a"), "");

    // A file that fails to load does not count; the search goes on upward.
    ASSERT_TRUE(writeFile(ByteVector{'\t'}, exeFolder + name + "_windows.inf"));
    InfFile skipped;
    EXPECT_TRUE(skipped.findAndLoad(name, found, executable));
    EXPECT_EQ(found, parent);

    EXPECT_TRUE(deleteFile(exeFolder + name + "_windows.inf"));
    EXPECT_TRUE(deleteFile(parent + name + ".inf"));
    EXPECT_TRUE(deleteFile(parent + name + "_windows.inf"));
    InfFile missing;
    EXPECT_FALSE(missing.findAndLoad(name, found, executable));
    EXPECT_EQ(found, "");
    // The overload that takes only the name fails the same way.
    EXPECT_FALSE(missing.findAndLoad(name));
}
#endif

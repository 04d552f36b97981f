/*
 * Exercises the file helpers against a fresh temporary folder per test: byte-exact write, read and
 * delete, the split between files and folders in pathExists, names outside the basic plane, the
 * path length limit, and on Windows the upward search and the program's own path. Each test builds
 * its paths by appending names to folder_, which therefore ends in a separator.
 */
#include "tavro/src/Files.h"
#include "tavro/src/Paths.h"
#include "tests/tavro/src/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace TAVRO;
namespace fs = std::filesystem;

namespace {

const char sep = TAVRO_TEST::pathSeparator;

class TempFolder : public TAVRO_TEST::TempFolder {
protected:
    TempFolder() : TAVRO_TEST::TempFolder("tavro-files-") {}
};

} // namespace

TEST_F(TempFolder, WriteReadDeleteKeepsEveryByte)
{
    const std::string path = folder_ + "data.bin";
    // Mixes line-end, zero and high bytes, so any text-mode translation or stop at a zero byte
    // would change what reads back.
    const ByteVector bytes{'a', '\r', '\n', 0, 0xFF, '\n', 0x1A, 'z'};
    ASSERT_TRUE(writeFile(bytes, path));
    // back starts non-empty, so the comparison proves readFile replaces the content rather than
    // appending to it.
    ByteVector back{1, 2, 3};
    ASSERT_TRUE(readFile(back, path));
    EXPECT_EQ(back, bytes);
    EXPECT_TRUE(pathExists(path, false));
    // The second argument of pathExists asks for a folder when true and for a file when false, as
    // the folder test below also shows.
    EXPECT_FALSE(pathExists(path, true));
    EXPECT_TRUE(pathExistsAsSpelled(path));

    ASSERT_TRUE(writeFile(ByteVector{}, path));  // truncates
    ASSERT_TRUE(readFile(back, path));
    EXPECT_TRUE(back.empty());

    EXPECT_TRUE(deleteFile(path));
    EXPECT_FALSE(deleteFile(path));
    EXPECT_FALSE(readFile(back, path));
    EXPECT_FALSE(pathExists(path, false));
    // Writing into a folder that does not exist fails instead of creating the folder.
    EXPECT_FALSE(writeFile(bytes, folder_ + "missing" + sep + "x.bin"));
}

TEST_F(TempFolder, DirectoriesAreNotFiles)
{
    const std::string dir = folder_ + "sub";
    fs::create_directories(fs::u8path(dir));
    EXPECT_TRUE(pathExists(dir, true));
    EXPECT_FALSE(pathExists(dir, false));
    ByteVector bytes;
    EXPECT_FALSE(readFile(bytes, dir));
#ifdef _WIN32
    // On Windows pathExists accepts a folder with or without its trailing backslash, while
    // pathExistsAsSpelled accepts only the spelling with the backslash.
    EXPECT_TRUE(pathExists(dir + "\\", true));
    EXPECT_TRUE(pathExistsAsSpelled(dir + "\\"));
    EXPECT_FALSE(pathExistsAsSpelled(dir));
#endif
}

TEST_F(TempFolder, NonAsciiNames)
{
    // German, Japanese and a character outside the basic plane (a UTF-16 pair).
    const std::string dir = folder_ + "Gr\xC3\xBC\xC3\x9F" "e-\xE6\x97\xA5\xE6\x9C\xAC";
    fs::create_directories(fs::u8path(dir));
    const std::string path = dir + sep + "\xF0\x9D\x84\x9E.inf";
    ASSERT_TRUE(writeFile(ByteVector{'k', '=', 'v'}, path));
    EXPECT_TRUE(fs::exists(fs::u8path(path)));
    ByteVector back;
    ASSERT_TRUE(readFile(back, path));
    EXPECT_EQ(back, (ByteVector{'k', '=', 'v'}));
    EXPECT_TRUE(pathExists(path, false));
    EXPECT_TRUE(pathExists(dir, true));
    EXPECT_TRUE(deleteFile(path));
}

TEST_F(TempFolder, PathsBeyondTheBufferFail)
{
    // 259 units and the terminator fill the buffer exactly; one unit more fails.
    ASSERT_LT(folder_.size(), 200u);
    // The assertion above keeps the count of added characters positive; for a folder_ of 40 bytes,
    // 219 are added.
    const std::string fits = folder_ + std::string(259 - folder_.size(), 'n');
    const std::string tooLong = fits + "n";
    ASSERT_TRUE(writeFile(ByteVector{1}, fits));
    ByteVector back;
    EXPECT_TRUE(readFile(back, fits));
    EXPECT_TRUE(pathExists(fits, false));
    EXPECT_TRUE(deleteFile(fits));

    EXPECT_FALSE(writeFile(ByteVector{1}, tooLong));
    EXPECT_FALSE(fs::exists(fs::u8path(tooLong)));
    EXPECT_FALSE(readFile(back, tooLong));
    EXPECT_FALSE(pathExists(tooLong, false));

    // A character outside the basic plane takes two units: 258 + 2 does not fit.
    const std::string pair = folder_ + std::string(258 - folder_.size(), 'n') + "\xF0\x9D\x84\x9E";
    EXPECT_FALSE(writeFile(ByteVector{1}, pair));
    EXPECT_FALSE(writeFile(ByteVector{1}, ""));
    // The three-argument string constructor keeps the embedded zero that a plain literal would cut
    // off.
    EXPECT_FALSE(writeFile(ByteVector{1}, folder_ + std::string("a\0b", 3)));
}

#ifdef _WIN32
// findUpward takes the starting folder in its argument and replaces it with the full path found;
// on failure the argument is left unchanged.
TEST_F(TempFolder, FindUpwardWalksToTheRoot)
{
    const std::string deep = folder_ + "a\\b\\";
    fs::create_directories(fs::u8path(deep));
    ASSERT_TRUE(writeFile(ByteVector{1}, folder_ + "a\\needle.txt"));
    fs::create_directories(fs::u8path(folder_ + "dirneedle"));

    std::string found = deep;
    ASSERT_TRUE(findUpward(found, "needle.txt"));
    EXPECT_EQ(found, folder_ + "a\\needle.txt");

    found = deep;  // a name with a trailing backslash is sought as a directory
    ASSERT_TRUE(findUpward(found, "dirneedle\\"));
    EXPECT_EQ(found, folder_ + "dirneedle\\");
    found = deep;
    EXPECT_FALSE(findUpward(found, "needle.txt\\"));
    EXPECT_EQ(found, deep);

    // A name that exists only in the drive's root folder.
    const std::string rootName = "tavro-root-needle.txt";
    ASSERT_TRUE(writeFile(ByteVector{1}, "C:\\" + rootName));
    found = deep;
    EXPECT_TRUE(findUpward(found, rootName));
    EXPECT_TRUE(deleteFile("C:\\" + rootName));
    EXPECT_EQ(found, "C:\\" + rootName);
    found = deep;
    // The file was deleted above, so this failure shows the earlier success really came from the
    // drive's root.
    EXPECT_FALSE(findUpward(found, rootName));
    EXPECT_EQ(found, deep);
}

TEST(ExecutablePath, NamesThisProgram)
{
    const std::string path = executablePath();
    // The 13-character suffix is the program's file name, and a size above 14 leaves room for a
    // folder part before it.
    ASSERT_GT(path.size(), 14u);
    EXPECT_EQ(path.substr(path.size() - 13), "FilesTest.exe");
    std::string folder = path;
    ASSERT_TRUE(stripFileName(folder));
    EXPECT_TRUE(pathExists(folder, true));
    EXPECT_TRUE(pathExistsAsSpelled(path));
    std::string second = "stale";
    executablePath(second);
    EXPECT_EQ(second, path);
}
#endif

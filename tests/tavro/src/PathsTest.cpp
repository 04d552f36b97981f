/*
 * Checks the path helpers against tables of cases: stripping the file name or the last folder in
 * place with a success flag, adding a trailing backslash even when source and target are the same
 * string, copying, taking the parent folder of a character range, and that empty paths never
 * exist. Each case works on a copy of its input, so a refused call must leave that copy exactly as
 * it was.
 */
#include "tavro/src/Paths.h"

#include <gtest/gtest.h>

using namespace TAVRO;

TEST(Paths, StripFileNameAndLastDirectory)
{
    struct Case {
        std::string in;
        bool ok;
        std::string out;
    };
    // A name needs a backslash before it and text after that: "C:\\a\\" is refused unchanged,
    // while "\\x" keeps just the leading backslash.
    const Case fileCases[] = {
        {"C:\\a\\b.exe", true, "C:\\a\\"}, {"C:\\a\\", false, "C:\\a\\"},
        {"b.exe", false, "b.exe"},         {"", false, ""},
        {"\\x", true, "\\"},
    };
    for (const Case& c : fileCases) {
        std::string p = c.in;
        EXPECT_EQ(stripFileName(p), c.ok) << c.in;
        EXPECT_EQ(p, c.out) << c.in;
    }
    // Only a path ending in a backslash loses its last folder, and only if an earlier backslash
    // exists: "\\" is refused, "\\\\" becomes "\\".
    const Case folderCases[] = {
        {"C:\\a\\b\\", true, "C:\\a\\"}, {"C:\\", false, "C:\\"},   {"C:\\a", false, "C:\\a"},
        {"", false, ""},                {"\\", false, "\\"},       {"\\\\", true, "\\"},
        {"a\\b\\", true, "a\\"},
    };
    for (const Case& c : folderCases) {
        std::string p = c.in;
        EXPECT_EQ(stripLastDirectory(p), c.ok) << c.in;
        EXPECT_EQ(p, c.out) << c.in;
    }
}

TEST(Paths, TrailingBackslashDotAndCopy)
{
    std::string out = "junk";
    // Empty input yields ".\\", and the earlier contents of out are replaced.
    withTrailingBackslash(out, "");
    EXPECT_EQ(out, ".\\");
    withTrailingBackslash(out, "C:\\a");
    EXPECT_EQ(out, "C:\\a\\");
    withTrailingBackslash(out, out);  // same string in and out
    EXPECT_EQ(out, "C:\\a\\");
    std::string same = "C:\\b";
    withTrailingBackslash(same, same);
    EXPECT_EQ(same, "C:\\b\\");

    // An empty path counts as ending with a backslash.
    EXPECT_TRUE(endsWithBackslash(""));
    EXPECT_TRUE(endsWithBackslash("C:\\"));
    EXPECT_FALSE(endsWithBackslash("C:\\a"));

    setDotPath(out);
    EXPECT_EQ(out, ".");
    copyPath(out, "x\\y");
    EXPECT_EQ(out, "x\\y");
    copyPath(out, out);
    EXPECT_EQ(out, "x\\y");

    const std::string p = "C:\\a\\b.txt";
    // The range end decides: the first two characters "C:" hold no backslash and give "", three
    // give "C:\\".
    EXPECT_EQ(parentDirectory(p.data(), p.data() + p.size()), "C:\\a\\");
    EXPECT_EQ(parentDirectory(p.data(), p.data() + 2), "");
    EXPECT_EQ(parentDirectory(p.data(), p.data() + 3), "C:\\");
}

TEST(Paths, EmptyPathsNeverExist)
{
    EXPECT_FALSE(pathExists("", false));
    EXPECT_FALSE(pathExists("", true));
    EXPECT_FALSE(pathExistsAsSpelled(""));
    // Without a trailing backslash the upward search is refused and the folder text is left alone.
    std::string folder = "C:\\no-backslash-at-end";
    EXPECT_FALSE(findUpward(folder, "x"));
    EXPECT_EQ(folder, "C:\\no-backslash-at-end");
}

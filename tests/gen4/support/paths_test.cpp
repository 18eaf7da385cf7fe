/*
 * Feeds literal paths to the helpers that trim separators, strip or add extensions, take off the
 * path part and recognise the in-memory database name, and compares the results with expected text
 * or flags. The larger groups run from tables, where the input is added to the message so that a
 * failing row can be found. The tests share no state and can run in any order.
 */
#include "gen4/support/text_utils.h"

#include <gtest/gtest.h>

using namespace varnok4;

TEST(Paths, TrailingAndLeadingSeparators) {
    // One input with the result of six helpers. For `\\a\\` the singular forms take one separator
    // off their end, the plural ones take them all, and the outer form leaves `a`. Blanks around a
    // path are dropped, an empty path stays empty even when a separator is to be added, and an
    // ending `/` or `\` gets no second one.
    struct Case {
        const char* path;
        const char* addTrailing;
        const char* removeTrailing;
        const char* removeTrailings;
        const char* removeLeading;
        const char* removeLeadings;
        const char* removeOuter;
    };
    const Case cases[] = {
        {"", "", "", "", "", "", ""},
        {" C:\\data ", "C:\\data\\", "C:\\data", "C:\\data", "C:\\data", "C:\\data", "C:\\data"},
        {"\\\\a\\\\", "\\\\a\\\\", "\\\\a\\", "\\\\a", "\\a\\\\", "a\\\\", "a"},
        // "/" counts as a separator wherever a path is split or joined.
        {"/home/u/", "/home/u/", "/home/u", "/home/u", "home/u/", "home/u/", "home/u"},
        {"\\/mixed/\\", "\\/mixed/\\", "\\/mixed/", "\\/mixed", "/mixed/\\", "mixed/\\", "mixed"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AddTrailingBackslash(c.path), c.addTrailing) << c.path;
        EXPECT_EQ(RemoveTrailingBackslash(c.path), c.removeTrailing) << c.path;
        EXPECT_EQ(RemoveTrailingBackslashes(c.path), c.removeTrailings) << c.path;
        EXPECT_EQ(RemoveLeadingBackslash(c.path), c.removeLeading) << c.path;
        EXPECT_EQ(RemoveLeadingBackslashes(c.path), c.removeLeadings) << c.path;
        EXPECT_EQ(RemoveOuterBackslashes(c.path), c.removeOuter) << c.path;
    }
}

TEST(Paths, StripFileExtension) {
    // A given extension is removed only when it matches, without regard to case. An empty one
    // stands for whatever follows the last dot of the last path part, so `a.b.c` becomes `a.b`.
    struct Case {
        const char* name;
        const char* extension;
        const char* expected;
    };
    const Case cases[] = {
        {"C:\\dir.x\\file", "", "C:\\dir.x\\file"},  // the "." belongs to a folder
        {"/dir.x/file", "", "/dir.x/file"},
        {"table.dat", ".DAT", "table"},
        {"table.dat", ".idx", "table.dat"},
        {"table.dat", "", "table"},
        {"a.b.c", "", "a.b"},
        {"noext", ".dat", "noext"},
        {"C:\\d\\t.DaT", ".dat", "C:\\d\\t"},
    };
    for (const Case& c : cases) EXPECT_EQ(StripFileExtension(c.name, c.extension), c.expected) << c.name;
}

TEST(Paths, ReplaceOrAppendExtension) {
    EXPECT_EQ(ReplaceOrAppendExtension(" server ", "", ".scf"), "server.scf");
    EXPECT_EQ(ReplaceOrAppendExtension("x.TMP", ".tmp", ".dat"), "x.dat");
    // An empty old extension means that nothing is replaced, unlike in `StripFileExtension`, so
    // the new one is appended after `.cfg`.
    EXPECT_EQ(ReplaceOrAppendExtension("x.cfg", "", ".scf"), "x.cfg.scf");
    EXPECT_EQ(ReplaceOrAppendExtension("x.cfg", ".tmp", ".dat"), "x.cfg.dat");
    EXPECT_EQ(ReplaceOrAppendExtension("d.x\\name", ".x", ".dat"), "d.x\\name.dat");
}

TEST(Paths, ExtractBaseFileNameAndPathPart) {
    EXPECT_EQ(ExtractBaseFileName("C:\\dir\\table.dat", ".dat"), "table");
    // The colon of a drive ends the path part just as a separator does.
    EXPECT_EQ(ExtractBaseFileName("C:table.DAT", ".dat"), "table");
    EXPECT_EQ(ExtractBaseFileName("/home/u/t.dat", ".dat"), "t");
    EXPECT_EQ(ExtractBaseFileName("t.idx", ".dat"), "t.idx");
    EXPECT_EQ(ExtractBaseFileName("dir.x\\t", ""), "t");

    EXPECT_TRUE(HasPathPart("C:t"));
    EXPECT_TRUE(HasPathPart("dir\\t"));
    EXPECT_TRUE(HasPathPart("dir/t"));
    EXPECT_FALSE(HasPathPart("table.dat"));
    EXPECT_FALSE(HasPathPart(""));
}

TEST(Paths, MemoryDatabaseName) {
    for (const char* yes : {"Memory", "MEMORY", "\\memory\\", "\\\\Memory", "/memory/"})
        EXPECT_TRUE(IsMemoryDatabaseName(yes)) << yes;
    // Separators are ignored only at the ends, and what remains must be the whole word: `Mem\ory`
    // keeps its inner one and `C:\Memory` keeps its drive.
    for (const char* no : {"C:\\Memory", "Memory2", "", "Mem\\ory"}) EXPECT_FALSE(IsMemoryDatabaseName(no)) << no;
}

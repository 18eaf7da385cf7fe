/*
 * Runs ListFiles over one temporary folder with a table of masks, and over a path that doesn't
 * exist. The expected lists also fix the order, which ignores case: "ab.dat" comes before "B.DAT".
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "gen4/support/os.h"
#include "gen4/support/os_test_support.h"

using namespace varnok4;
using varnok4::testing::TempFolder;

TEST(ListFiles, VisibleRegularFilesMatchingTheMaskWithoutCase) {
    TempFolder dir;
    for (const char* name : {"a.dat", "B.DAT", "ab.dat", "c.idx", "a.dat.bak", ".hidden.dat", "noext"})
        dir.Put(name, "x");
    std::filesystem::create_directory(dir.Os("folder.dat"));
    // A link to a regular file is listed like a file, while folder.dat fits "*.dat" too but must
    // stay out.
    std::filesystem::create_symlink(dir.Os("a.dat"), dir.Os("link.dat"));

    using Names = std::vector<std::string>;
    struct {
        const char* mask;
        bool withExtension;
        Names expected;
    } cases[] = {
        {"*.dat", true, {"a.dat", "ab.dat", "B.DAT", "link.dat"}},
        {"*.DAT", false, {"a", "ab", "B", "link"}},
        {"?.dat", true, {"a.dat", "B.DAT"}},
        {"a*", true, {"a.dat", "a.dat.bak", "ab.dat"}},
        {"a*", false, {"a", "a.dat", "ab"}},  // only the last extension goes
        {"*", false, {"a", "a.dat", "ab", "B", "c", "link", "noext"}},
        {"*.*.*", true, {"a.dat.bak"}},
        {"n?ext", true, {"noext"}},
        {"*.blb", true, {}},
        {"", true, {}},
    };
    // One list serves every case and starts with an entry no mask yields, so results that were
    // appended instead of replaced would show.
    Names list = {"stale"};
    for (const auto& c : cases) {
        ListFiles(list, dir.Name(c.mask), c.withExtension);
        EXPECT_EQ(list, c.expected) << c.mask;
    }
}

TEST(ListFiles, AMissingFolderGivesAnEmptyList) {
    std::vector<std::string> list = {"stale"};
    ListFiles(list, "\\no\\such\\folder\\*.dat", true);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(MapOsError(), VARNOK_OSENOENT);
}

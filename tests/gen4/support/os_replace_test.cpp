// Folders made with their parents, full paths, private files and the one
// replacing rename.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "os_test_support.h"

namespace varnok4 {
namespace {

using testing::TempFolder;

// The lookups go through `Name`, which yields the engine form, so `a\b/c` with mixed separators
// must still make three nested folders. A different case or a final `\` in the name must not
// change what `DirectoryExists` answers.
TEST(Folders, MadeWithEveryMissingParentAndFoundWithoutCase) {
    TempFolder root;
    EXPECT_FALSE(DirectoryExists(root.Name("a")));
    ASSERT_TRUE(ForceDirectories(root.Name("a\\b/c")));
    EXPECT_TRUE(DirectoryExists(root.Name("a\\b\\c")));
    EXPECT_TRUE(DirectoryExists(root.Name("a\\b\\C\\")));
    // An existing part keeps its spelling: no second folder "A" appears.
    ASSERT_TRUE(ForceDirectories(root.Name("A\\d")));
    // `Has` asks the file system with the exact spelling, unlike `DirectoryExists`, so only here
    // can a stray second folder be seen. This needs a file system that tells `a` from `A`.
    EXPECT_TRUE(root.Has("a/d"));
    EXPECT_FALSE(root.Has("A"));
    EXPECT_TRUE(ForceDirectories(root.Name("a")));  // already there

    root.Put("file", "x");
    EXPECT_FALSE(DirectoryExists(root.Name("file")));
    // A plain file cannot serve as a parent, so the call has to fail and not report the folder as
    // made.
    EXPECT_FALSE(ForceDirectories(root.Name("file\\below")));
    EXPECT_FALSE(ForceDirectories(""));
}

TEST(Folders, ExpandedAgainstTheCurrentDirectory) {
    // Names without a leading separator are expected below this folder, wherever the test is
    // started. `C:\data` is one of them, because a drive letter does not make a name absolute
    // here.
    const std::string current = CurrentDirectory();
    struct Case {
        std::string name, expanded;
    } cases[] = {
        {"\\data\\x", "\\data\\x"},
        {"/data//x/", "\\data\\x\\"},
        {"\\data\\.\\y\\..\\x", "\\data\\x"},
        {"\\..\\..\\x", "\\x"},
        {"sub\\x", current + "\\sub\\x"},
        {"C:\\data", current + "\\C:\\data"},
    };
    for (const Case& c : cases) EXPECT_EQ(ExpandFileName(c.name), c.expanded) << c.name;
}

TEST(PrivateFiles, OnlyTheOwnerMayReadThemAndANameIsNeverReused) {
    TempFolder root;
    const TFileHandle handle = CreatePrivateFile(root.Name("secret"));
    ASSERT_NE(handle, INVALID_FILE_HANDLE);
    CloseFileHandle(handle);
    struct stat info {};
    ASSERT_EQ(stat(root.Os("secret").c_str(), &info), 0);
    // The mask drops the file type bits of `st_mode`; 0600 leaves reading and writing to the owner
    // alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(CreatePrivateFile(root.Name("secret")), INVALID_FILE_HANDLE);
    EXPECT_EQ(LastOsError(), EEXIST);
}

TEST(ReplacingRename, PutsTheNewFileInPlaceOfTheOldOne) {
    TempFolder root;
    root.Put("Server.SCF", "old");
    root.Put("new", "new");
    // The target is found without case and keeps its spelling.
    ASSERT_TRUE(ReplaceDiskFile(root.Name("new"), root.Name("server.scf")));
    EXPECT_EQ(root.Get("Server.SCF"), "new");
    EXPECT_FALSE(root.Has("server.scf"));
    EXPECT_FALSE(root.Has("new"));
    // A missing target is simply made.
    root.Put("other", "other");
    ASSERT_TRUE(ReplaceDiskFile(root.Name("other"), root.Name("fresh")));
    EXPECT_EQ(root.Get("fresh"), "other");
    // A failed rename must leave the target as it was, so `fresh` still holds "other" below.
    EXPECT_FALSE(ReplaceDiskFile(root.Name("missing"), root.Name("fresh")));
    EXPECT_EQ(LastOsError(), ENOENT);
    EXPECT_EQ(root.Get("fresh"), "other");
}

}  // namespace
}  // namespace varnok4

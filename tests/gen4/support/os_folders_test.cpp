// Private folders: made for one user with a fresh name, removed with their files,
// never following a link out of them.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "os_test_support.h"

namespace varnok4 {
namespace {

using testing::TempFolder;

// Two folders made from the same parent and prefix must differ, so the prefix alone doesn't decide
// the name.
TEST(PrivateFolders, MadeForThisUserOnlyUnderAFreshName) {
    TempFolder parent;
    const std::string first = MakePrivateDirectory(parent.Name(""), "pv_");
    const std::string second = MakePrivateDirectory(parent.Name(""), "pv_");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
    // Searching backwards from position 0 can match only at the very start, so this demands the
    // parent path followed by the prefix.
    EXPECT_EQ(first.rfind(parent.Name("pv_"), 0), 0u) << first;
    EXPECT_EQ(first.back(), '\\');
    struct stat info {};
    ASSERT_EQ(stat(OsPathFromEnginePath(first).c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask drops the file type bits; what remains must give the owner everything and group and
    // others nothing.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    EXPECT_EQ(MakePrivateDirectory(parent.Name("missing"), "pv_"), "");
    EXPECT_EQ(LastOsError(), ENOENT);
}

TEST(PrivateFolders, RemovedWithTheirFilesButNeverThroughALink) {
    TempFolder parent;
    parent.Put("outside.dat", "keep");
    const std::string folder = MakePrivateDirectory(parent.Name(""), "pv_");
    const std::string os = OsPathFromEnginePath(folder);
    std::ofstream(os + "left.dat") << "left";
    // The link's target lies beside the private folder, so a removal that followed the link would
    // delete outside.dat and fail the last check.
    ASSERT_EQ(symlink(parent.Os("outside.dat").c_str(), (os + "link.dat").c_str()), 0);
    EXPECT_TRUE(RemovePrivateDirectory(folder));
    EXPECT_FALSE(std::filesystem::exists(os));
    EXPECT_EQ(parent.Get("outside.dat"), "keep");

    // A folder inside stays, and so does the private folder.
    const std::string nested = MakePrivateDirectory(parent.Name(""), "pv_");
    // Removal doesn't descend into folders: one subfolder is enough to make it report failure.
    std::filesystem::create_directory(OsPathFromEnginePath(nested) + "sub");
    EXPECT_FALSE(RemovePrivateDirectory(nested));
    EXPECT_TRUE(std::filesystem::exists(OsPathFromEnginePath(nested)));
}

}  // namespace
}  // namespace varnok4

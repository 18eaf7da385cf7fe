/*
 * Tests that an exclusive create refuses a name already in use, and that a file name resolves to
 * the spelling of the entry a look-up would reach. Both work on real files in a temporary folder.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "gen4/support/os.h"
#include "gen4/support/os_test_support.h"

using namespace varnok4;
using varnok4::testing::TempFolder;

TEST(DiskFile, ExclusiveCreateNeverTakesAnExistingName) {
    TempFolder dir;
    TFileHandle h = CreateExclusiveFile(dir.Name("new.tmp"), true, false);
    ASSERT_NE(h, INVALID_FILE_HANDLE);
    EXPECT_EQ(WriteFileBytes(h, "x", 1), 1);
    EXPECT_TRUE(CloseFileHandle(h));

    dir.Put("taken.tmp", "keep");
    // The link points to a file that does not exist, so a create that followed it would succeed
    // and make "target.tmp".
    ASSERT_EQ(symlink(dir.Os("target.tmp").c_str(), dir.Os("link.tmp").c_str()), 0);
    for (const char* name : {"new.tmp", "taken.tmp", "link.tmp"}) {
        EXPECT_EQ(CreateExclusiveFile(dir.Name(name), true, false), INVALID_FILE_HANDLE) << name;
        // Read right after the failed call, before another call can change the error.
        EXPECT_EQ(LastOsError(), EEXIST) << name;
        EXPECT_EQ(MapOsError(), VARNOK_OSEACCES);
    }
    EXPECT_EQ(dir.Get("taken.tmp"), "keep");
    EXPECT_FALSE(dir.Has("target.tmp"));  // the link was not followed
}

TEST(DiskFile, ResolvedFileNameIsTheEntryALookUpReaches) {
    TempFolder dir;
    dir.Put("Orders.DAT", "");
    EXPECT_EQ(ResolvedFileName(dir.Name("Orders.DAT")), dir.Name("Orders.DAT"));
    EXPECT_EQ(ResolvedFileName(dir.Name("orders.dat")), dir.Name("Orders.DAT"));
    EXPECT_EQ(ResolvedFileName(dir.Name("none.dat")), dir.Name("none.dat"));
    // With two case variants nothing is guessed; an exact name still wins.
    dir.Put("ORDERS.dat", "");
    // Neither entry has this exact spelling and both match without case, so the name comes back as
    // given.
    EXPECT_EQ(ResolvedFileName(dir.Name("orders.dat")), dir.Name("orders.dat"));
    EXPECT_EQ(ResolvedFileName(dir.Name("ORDERS.dat")), dir.Name("ORDERS.dat"));
}

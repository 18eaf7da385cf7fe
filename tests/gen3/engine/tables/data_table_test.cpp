// Shared tables: opening and closing their files, caches, index backups.
#include <gtest/gtest.h>

#include "table_fixture.h"

namespace varnok3::testing {
namespace {

using TDataTableTest = TTablesTest;

// Checks what reaches a table's files when it is opened, changed, flushed, closed or restored.
// Each test has the fixture make the files with Create or CreateTable, works on them through Dir,
// and then reads the raw bytes in Folder or opens the table again to see what was really written.
// Dir is shared by all steps of a test, so a table is closed before its files are removed or
// opened anew. Error cases also check that Dir lists no table afterwards.
TEST_F(TDataTableTest, MissingIndexFileIsMadeEmptyAndMarkedForRebuild) {
    Create("orders");
    {
        TDataTable& table = Open(*Dir, "orders");
        AppendShared(table, 5);
        Dir->CloseTable(&table, true, false, false);
    }
    // Removed only after the close, so the next open finds a data file with a row in it but no
    // index.
    std::filesystem::remove(Folder.Os("orders.IDX"));
    TDataTable& table = Open(*Dir, "orders");
    EXPECT_TRUE(table.NeedsIndexRebuild());
    EXPECT_TRUE(Folder.Has("orders.IDX"));
    // The record count comes from the index, which is new and empty, while the data file still
    // counts its one record. The 5 given to AppendShared is a row's value, not a number of rows.
    EXPECT_EQ(table.GetRecordCount(), 0);
    EXPECT_EQ(table.DataFile().GetRecordFileCount(), 1);
    table.VerifyHeaders();  // the empty index is not checked against the data
    Dir->CloseTable(&table, true, false, false);

    // A missing data file is an error, and leaves nothing open.
    std::filesystem::remove(Folder.Os("orders.DAT"));
    TDataTable* missing = nullptr;
    EXPECT_EQ(ErrorOf([&] { Dir->OpenTable("orders", false, false, false, false, false, false, missing); }), 11010);
    EXPECT_TRUE(Dir->Tables().empty());
}

TEST_F(TDataTableTest, ExclusiveCloseWritesOrDiscards) {
    Create("orders", true);
    const std::string before = Folder.Get("orders.DAT");

    // A temporary table closed with discard writes nothing: its changes are
    // dropped and its files go with it.
    TDataTable* table = nullptr;
    // This open and the one of "items" below differ only in the fourth flag, which makes this
    // table temporary.
    ASSERT_EQ(Dir->OpenTable("orders", false, true, false, true, false, false, table), 0);
    Append(*table, 1);
    Dir->CloseTable(table, true, false, false);
    // Passes when the file is gone and also when it still holds the old bytes; it fails only if
    // the appended row reached the disk.
    EXPECT_FALSE(Folder.Has("orders.DAT") && Folder.Get("orders.DAT") != before);

    // Any other exclusive close writes its caches.
    Create("items", true);
    ASSERT_EQ(Dir->OpenTable("items", false, true, false, false, false, false, table), 0);
    EXPECT_FALSE(table->LockRecord(1));  // an exclusive table takes no locks
    Append(*table, 1);
    Dir->CloseTable(table, true, false, false);
    TDataTable& reread = Open(*Dir, "items");
    EXPECT_EQ(reread.DataFile().GetRecordFileCount(), 1);
    EXPECT_EQ(reread.GetRecordCount(), 1);
    EXPECT_GT(reread.GetDataChangeCount(), 0);
    EXPECT_GT(reread.GetBlobChangeCount(), 0);
    reread.VerifyHeaders();
    Dir->CloseTable(&reread, true, false, false);
}

TEST_F(TDataTableTest, FlushWritesOnlyOutsideTransactions) {
    Create("orders");
    TDataTable& table = Open(*Dir, "orders");
    const int32_t counter = table.GetDataChangeCount();
    table.WriteLock();
    Append(table, 1);
    table.FlushBuffers(true);
    table.WriteUnlock();
    EXPECT_GT(table.GetDataChangeCount(), counter);
    const std::string written = Folder.Get("orders.DAT");
    // Exactly one record follows the header area, so the flush wrote the row and nothing after it.
    EXPECT_EQ(written.size(), size_t(table.DataFile().RecordsOffset() + CustomerRecordSize));

    Dir->StartTransaction();
    Append(table, 2);
    // Even with every flag set, a flush inside a transaction must leave the data file byte for
    // byte as it was; the row reaches it at the commit.
    table.FlushBuffers(true, true, true, true, true);
    EXPECT_EQ(Folder.Get("orders.DAT"), written);
    Dir->Commit(true, false);
    EXPECT_EQ(Folder.Get("orders.DAT").size(), written.size() + CustomerRecordSize);
    Dir->CloseTable(&table, true, false, false);
}

TEST_F(TDataTableTest, IndexBackupAndRestore) {
    Create("orders");
    TDataTable& table = Open(*Dir, "orders", true);
    Append(table, 1);
    table.BackupIndexFile();
    EXPECT_TRUE(Folder.Has("orders.IBK"));
    EXPECT_EQ(Folder.Get("orders.IBK"), Folder.Get("orders.IDX"));

    Append(table, 2);
    // Puts the two-row index on disk, so that the restore has something newer than the backup to
    // replace.
    table.FlushBuffers(false);
    EXPECT_EQ(table.GetRecordCount(), 2);
    // The restored index is the one the table reads and writes from then on.
    table.RestoreIndexFile(false, true);
    EXPECT_FALSE(Folder.Has("orders.IBK"));
    EXPECT_EQ(table.GetRecordCount(), 1);
    Dir->CloseTable(&table, true, false, false);
    TDataTable& reread = Open(*Dir, "orders");
    // Would be 2 if closing had written the newer index back over the restored one.
    EXPECT_EQ(reread.GetRecordCount(), 1);
    Dir->CloseTable(&reread, true, false, false);
}

TEST_F(TDataTableTest, FailedCreationLeavesNoFiles) {
    TTableCreateParams params = CustomerParams();
    TIndexDescriptor bad;
    bad.Name = "ByNothing";
    bad.FieldCount = 1;
    bad.FieldNumbers[0] = 9;  // no such field
    params.Indexes.push_back(bad);
    TDataTable* table = nullptr;
    EXPECT_NE(ErrorOf([&] { Dir->CreateTable("orders", false, false, params, table); }), 0);
    EXPECT_TRUE(Dir->Tables().empty());
    // The bad index must not leave a half-made table behind: neither file may remain.
    EXPECT_FALSE(Folder.Has("orders.DAT") || Folder.Has("orders.IDX"));
}

TEST_F(TDataTableTest, ReadOnlyMediaTakesNoLocksAndWritesNothing) {
    // File permissions do not bind the superuser, so the table would not open as read-only media.
    if (geteuid() == 0) GTEST_SKIP() << "the superuser writes read-only files";
    Create("orders");
    for (const char* file : {"orders.DAT", "orders.IDX"})
        std::filesystem::permissions(Folder.Os(file), std::filesystem::perms::owner_read);
    TDataTable& table = Open(*Dir, "orders");
    EXPECT_TRUE(table.IsReadOnly());
    EXPECT_TRUE(table.IsReadOnlyMedia());
    EXPECT_FALSE(table.LockRecord(1));
    EXPECT_FALSE(table.ReadLock());
    Dir->StartTransaction();
    // A read-only table is left out of the directory's transaction, so the commit has nothing to
    // write for it.
    EXPECT_FALSE(table.InTransaction());
    Dir->Commit(true, false);
    Dir->CloseTable(&table, true, false, false);
}

}  // namespace
}  // namespace varnok3::testing

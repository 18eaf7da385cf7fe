// Databases of a session and the tables and transactions of a directory.
#include <gtest/gtest.h>

#include <filesystem>

#include "gen4/support/text_utils.h"

#include "table_fixture.h"

namespace varnok3::testing {
namespace {

using TDirectoryTest = TTablesTest;

TEST_F(TDirectoryTest, DatabasesAreSharedByFolderAndCounted) {
    TDataDirectory& memory = Session->OpenDatabase("Memory", "");
    EXPECT_EQ(memory.Path(), "");
    EXPECT_EQ(&Session->OpenDatabase(" memory ", ""), &memory);
    EXPECT_EQ(memory.ReferenceCount(), 2);

    // Another spelling of the same folder, and an empty folder meaning the start directory.
    std::string upper = Folder.Name("");
    for (char& c : upper) c = char(toupper(uint8_t(c)));
    TDataDirectory& sales = Session->OpenDatabase("Other", "  " + upper.substr(0, upper.size() - 1));
    EXPECT_EQ(&sales, Dir);
    EXPECT_EQ(Dir->GetDisplayName(), Folder.Name(""));
    EXPECT_EQ(Session->OpenDatabase("Work", "").Path(), Session->StartDirectory());

    Session->CloseDatabase(&memory);
    EXPECT_EQ(memory.ReferenceCount(), 1);
    Session->CloseDatabase(&memory);
    EXPECT_EQ(Session->Databases().size(), 2u);  // Sales and Work remain
    Session->CloseDatabase(&memory);             // no longer in the list: nothing
}

TEST_F(TDirectoryTest, OpenRulesForExclusiveAndSharedExclusive) {
    Create("orders");
    TDataTable* shared = nullptr;
    ASSERT_EQ(Dir->OpenTable("ORDERS", false, false, false, false, false, false, shared), 0);
    TDataTable* other = nullptr;
    EXPECT_EQ(Dir->OpenTable(" Orders ", false, true, false, false, false, false, other), -11013);
    ASSERT_EQ(Dir->OpenTable("orders", false, true, true, false, true, false, other), 0);
    EXPECT_EQ(other, shared);
    EXPECT_EQ(shared->UserCount(), 2);
    EXPECT_EQ(shared->OrdinaryUserCount(), 1);  // the second user's marks differ

    EXPECT_EQ(Dir->DeleteTable("orders", false), -11013);
    EXPECT_EQ(Dir->RenameTable("orders", "old", false, false), -11013);
    EXPECT_TRUE(Folder.Has("orders.DAT"));

    EXPECT_EQ(Dir->CloseTable(shared, true, true, false), 0);
    EXPECT_EQ(Dir->Tables().size(), 1u);
    EXPECT_EQ(Dir->CloseTable(shared, true, false, false), 0);
    EXPECT_TRUE(Dir->Tables().empty());
    EXPECT_EQ(Dir->CloseTable(shared, true, false, false), -11010);

    // An exclusive user keeps every other user out.
    TDataTable* exclusive = nullptr;
    ASSERT_EQ(Dir->OpenTable("orders", false, true, false, false, false, false, exclusive), 0);
    EXPECT_EQ(Dir->OpenTable("orders", false, false, false, false, false, false, other), -11013);
    EXPECT_EQ(Dir->CreateTable("orders", false, false, CustomerParams(), other), -11013);
    Dir->CloseTable(exclusive, true, false, false);
}

TEST_F(TDirectoryTest, RenameDeleteAndExistence) {
    Create("orders", true);
    EXPECT_TRUE(Dir->TableExists("ORDERS", false));
    EXPECT_TRUE(Dir->TableExists("orders.dat", false));
    EXPECT_FALSE(Dir->TableExists("orders", true));

    // A backup replaces an older one.
    Folder.Put("orders.DBK", "old backup");
    ASSERT_EQ(Dir->RenameTable("orders", "orders", true, false), 0);
    EXPECT_FALSE(Folder.Has("orders.DAT"));
    EXPECT_TRUE(Folder.Has("orders.IBK"));
    EXPECT_TRUE(Folder.Has("orders.BBK"));
    EXPECT_NE(Folder.Get("orders.DBK"), "old backup");

    // A name with a folder keeps it; a plain name stays in the database's folder.
    Create("stock", true);
    TempFolder archive;
    ASSERT_EQ(Dir->RenameTable("stock", archive.Name("old"), false, false), 0);
    EXPECT_TRUE(archive.Has("old.DAT") && archive.Has("old.IDX") && archive.Has("old.BLB"));

    Create("items");
    ASSERT_EQ(Dir->RenameTable("items", "goods", false, false), 0);
    EXPECT_TRUE(Folder.Has("goods.DAT") && Folder.Has("goods.IDX"));
    // Rename never replaces a table that exists.
    Create("items");
    EXPECT_EQ(ErrorOf([&] { Dir->RenameTable("items", "goods", false, false); }), 11013);
    EXPECT_TRUE(Folder.Has("items.DAT"));

    ASSERT_EQ(Dir->DeleteTable("goods", false), 0);
    EXPECT_FALSE(Folder.Has("goods.DAT") || Folder.Has("goods.IDX"));
    EXPECT_EQ(ErrorOf([&] { Dir->DeleteTable("missing", false); }), 11010);
}

TEST_F(TDirectoryTest, MemoryTablesKeepTheirContentsUntilDeleted) {
    TDataDirectory& memory = Session->OpenDatabase("Memory", "");
    TDataTable* table = nullptr;
    ASSERT_EQ(memory.CreateTable("orders", true, false, CustomerParams(true), table), 0);
    Append(*table, 1);
    memory.CloseTable(table, true, false, false);
    EXPECT_TRUE(memory.TableExists("orders", true));
    EXPECT_FALSE(memory.TableExists("orders", false));
    EXPECT_FALSE(Dir->TableExists("orders", false));

    ASSERT_EQ(memory.OpenTable("ORDERS", true, false, false, false, false, false, table), 0);
    EXPECT_EQ(table->GetRecordCount(), 1);
    memory.CloseTable(table, true, false, false);
    ASSERT_EQ(memory.DeleteTable("orders", true), 0);
    EXPECT_FALSE(memory.TableExists("orders", true));
}

TEST_F(TDirectoryTest, TemporaryNamesAreClaimedInThePrivateFolder) {
    const std::string first = Dir->MakeTempTableName(false);
    EXPECT_EQ(first.rfind(Private.Name(""), 0), 0u) << first;
    const std::string base = varnok4::ExtractBaseFileName(first);
    ASSERT_TRUE(base.size() >= 2 && base.back() == '0') << base;
    EXPECT_TRUE(Private.Has(base + ".DAT"));  // created at once, exclusively

    // The name is taken now: the next call makes the next name.
    const std::string second = Dir->MakeTempTableName(false);
    EXPECT_EQ(varnok4::ExtractBaseFileName(second), base.substr(0, base.size() - 1) + "1");

    // A temporary table is made under that name without touching the database's folder.
    TDataTable* table = nullptr;
    ASSERT_EQ(Dir->CreateTable(second, false, true, CustomerParams(), table), 0);
    Dir->CloseTable(table, false, false, false);
    EXPECT_TRUE(Private.Has(varnok4::ExtractBaseFileName(second) + ".IDX"));
    EXPECT_TRUE(std::filesystem::is_empty(Folder.OsPath));

    // In memory the name stays in the memory database.
    TDataDirectory& memory = Session->OpenDatabase("Memory", "");
    EXPECT_FALSE(varnok4::HasPathPart(memory.MakeTempTableName(true)));
}

TEST_F(TDirectoryTest, RollbackLeavesTheFilesAsTheyWere) {
    Create("orders", true);
    {
        TDataTable& table = Open(*Dir, "orders");
        AppendShared(table, 1);
        Dir->CloseTable(&table, true, false, false);
    }
    const std::string data = Folder.Get("orders.DAT");
    const std::string index = Folder.Get("orders.IDX");
    const std::string blob = Folder.Get("orders.BLB");

    TDataTable& table = Open(*Dir, "orders");
    Dir->StartTransaction();
    EXPECT_TRUE(table.TransactionLockHeld());
    Append(table, 2);
    Append(table, 3);
    table.FlushBuffers(false, true, true, true, true);  // only marks headers inside a transaction
    EXPECT_EQ(table.GetRecordCount(), 3);
    Dir->Rollback();
    EXPECT_FALSE(table.InTransaction());
    EXPECT_FALSE(table.TransactionLockHeld());
    EXPECT_EQ(table.GetRecordCount(), 1);
    EXPECT_EQ(table.DataFile().GetRecordFileCount(), 1);
    EXPECT_EQ(Folder.Get("orders.DAT"), data);
    EXPECT_EQ(Folder.Get("orders.IDX"), index);
    EXPECT_EQ(Folder.Get("orders.BLB"), blob);
    Dir->CloseTable(&table, true, false, false);
}

TEST_F(TDirectoryTest, TableClosedInATransactionStaysUntilCommit) {
    Create("orders");
    TDataTable& table = Open(*Dir, "orders");
    Dir->StartTransaction();
    Append(table, 7);
    ASSERT_EQ(Dir->CloseTable(&table, true, false, false), 0);
    ASSERT_EQ(Dir->Tables().size(), 1u);  // held by the transaction, with its changes
    EXPECT_TRUE(table.IsOpen());

    // Reopened during the transaction: the same table, changes and all.
    TDataTable& again = Open(*Dir, "orders");
    EXPECT_EQ(&again, &table);
    EXPECT_EQ(again.GetRecordCount(), 1);
    Dir->CloseTable(&again, true, false, false);

    // A table opened during the transaction joins it.
    Create("items");
    TDataTable& joined = Open(*Dir, "items");
    EXPECT_TRUE(joined.InTransaction());

    Dir->Commit(true, false);
    EXPECT_FALSE(Dir->InTransaction());
    EXPECT_FALSE(joined.InTransaction());
    ASSERT_EQ(Dir->Tables().size(), 1u);  // orders closed by the commit
    Dir->CloseTable(&joined, true, false, false);

    TDataTable& reread = Open(*Dir, "orders");
    EXPECT_EQ(reread.GetRecordCount(), 1);
    EXPECT_EQ(reread.DataFile().GetRecordFileCount(), 1);
    Dir->CloseTable(&reread, true, false, false);
}

TEST_F(TDirectoryTest, FailedCommitLockKeepsTheTransactionAndGivesBackWriteLocks) {
    Create("orders", true);
    Create("items");
    TDataTable& orders = Open(*Dir, "orders");
    TDataTable& items = Open(*Dir, "items");
    Dir->StartTransaction();
    Append(orders, 1);

    // Another session holds the BLOB writer range of "orders" (the first in
    // the list, locked last): "items" gets its write lock first.
    TDataSession other(0);
    TDataDirectory& otherDir = other.OpenDatabase("Sales", Folder.Name(""));
    TDataTable& blocker = Open(otherDir, "orders");
    ASSERT_TRUE(blocker.BlobFile().WriteLock());
    SetLockAttemptLimit(2);
    EXPECT_EQ(ErrorOf([&] { Dir->Commit(true, false); }), 10249);
    EXPECT_TRUE(Dir->InTransaction());
    EXPECT_TRUE(orders.InTransaction());
    EXPECT_FALSE(items.IsWriteLocked());
    EXPECT_FALSE(orders.IsWriteLocked());

    EXPECT_TRUE(blocker.IndexFile().WriteLock());  // nothing of "orders" is held either
    ASSERT_TRUE(blocker.IndexFile().WriteUnlock());
    ASSERT_TRUE(blocker.BlobFile().WriteUnlock());
    otherDir.CloseTable(&blocker, true, false, false);
    Dir->Commit(true, false);
    EXPECT_EQ(orders.GetRecordCount(), 1);
    Dir->CloseTable(&orders, true, false, false);
    Dir->CloseTable(&items, true, false, false);
}

}  // namespace
}  // namespace varnok3::testing

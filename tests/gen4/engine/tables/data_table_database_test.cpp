// Shared tables as their databases use them: made, opened and shared through the
// database, in its transactions, and carried through a backup and a restore.
#include <gtest/gtest.h>

#include <string>

#include "gen4/engine/tables/data_table_test_support.h"

using namespace varnok4;
using varnok4_test::AppendRecord;
using varnok4_test::ExpectEngineError;
using varnok4_test::NewTable;
using varnok4_test::OpenDirectory;
using varnok4_test::PutRecord;
using varnok4_test::RecordMarker;
using varnok4_test::TableDefinition;
using varnok4_test::TableProgram;
using varnok4_test::TempFolder;

namespace {

// The cast is unchecked. It holds because the tables a database hands out in these tests are
// TDataTable objects behind their TDirectoryTable base.
TDataTable& Shared(TDirectoryTable* table) { return *static_cast<TDataTable*>(table); }

// Two opens through one database must share a single object, while a second session's object on
// the same folder stands for a rival program. What the rival may lock and read shows when the
// transaction's changes reach the files.
TEST(SharedTablesInDatabases, OneObjectPerTableTakesPartInTheDatabasesTransactions) {
    TempFolder folder;
    TableProgram program;
    auto database = OpenDirectory(*program.Session, folder.Engine());
    TableDefinition definition;
    TDirectoryTable* created = database->CreateTable("parts", definition.Files, false);
    EXPECT_TRUE(created->IsOpen);
    // CreateTable hands the table back open. Closing it here leaves the two opens below as the
    // sole source of the OpenCount of 2.
    database->CloseTable(created, false, false, false, false);

    TDirectoryTable* first = database->OpenTable("parts", "Parts", false, false, false, false, false, true);
    // Differs from the first name in letter case, extension and display name, yet must resolve to
    // the same table, or one program would hold two caches of one file.
    TDirectoryTable* second = database->OpenTable("PARTS.dat", "", false, false, false, false, false, true);
    ASSERT_EQ(first, second);
    TDataTable& table = Shared(first);
    EXPECT_EQ(table.OpenCount, 2);
    ASSERT_NE(table.TableLocks, nullptr);
    EXPECT_EQ(database->GetTables().size(), 1u);

    // Another program's table on the same folder.
    TDataSession* otherSession = program.NewSession();
    auto otherDatabase = OpenDirectory(*otherSession, folder.Engine());
    auto other = NewTable(*otherDatabase, "parts");
    other->Open(false, true);

    database->StartTransaction({"parts"});
    EXPECT_TRUE(table.InTransaction());
    // The usual order of a shared change: lock, change, count, flush, unlock. Inside the
    // transaction the flush leaves the files alone, so the rival's next read lock finds no change.
    table.WriteLock();
    PutRecord(table, 1, 5);
    table.IncRecordCount();
    table.FlushBuffers(false, false, false, false, false);
    table.WriteUnlock();
    // The write lock was already given back; it is the transaction that still keeps other writers
    // out.
    ExpectEngineError(VARNOK_WRITELOCK, [&] { other->WriteLock(); });
    EXPECT_FALSE(other->ReadLock());  // nothing written yet
    other->ReadUnlock();
    // The commit writes the cached record and ends the transaction, so the rival's next ReadLock
    // answers true, meaning it refreshed, and marker 5 is read from the file.
    database->Commit(true, true);
    EXPECT_FALSE(table.InTransaction());
    EXPECT_TRUE(other->ReadLock());
    EXPECT_EQ(RecordMarker(*other, 1), 5);
    other->ReadUnlock();

    // A transaction over every open table, rolled back.
    database->StartTransaction();
    EXPECT_TRUE(table.InTransaction());
    PutRecord(table, 1, 6);
    database->Rollback();
    EXPECT_EQ(RecordMarker(table, 1), 5);
    // Rollback dropped the changed record, so reading marker 5 went to the file. Such a cache miss
    // takes the read lock and keeps it until the operation ends, hence this unlock.
    table.ReadUnlock();

    database->CloseTable(first, false, false, false, false);
    EXPECT_TRUE(table.IsOpen);
    // Both pointers name one object, so this second close is the one that takes OpenCount to zero
    // and makes the database let go of it; `table` is not used afterwards.
    database->CloseTable(second, false, false, false, false);
    EXPECT_TRUE(database->GetTables().empty());
}

TEST(SharedTablesInDatabases, ABackupRestoresToATableThatOpensWhole) {
    TempFolder folder;
    TempFolder target;
    TableProgram program;
    auto database = OpenDirectory(*program.Session, folder.Engine());
    varnok4_test::CreateTable(*database, "parts");
    {
        auto table = NewTable(*database, "parts");
        table->Open(false, true);
        AppendRecord(*table, 21);
        AppendRecord(*table, 22);
    }
    const std::string backup = target.Path("stock.bak");
    std::vector<std::string> log;
    // The lambda captures nothing; `log` reaches it through the context pointer. The last logged
    // line is then printed if the backup fails.
    database->SetBackupLogHook(&log, [](void* context, const std::string& text) {
        static_cast<std::vector<std::string>*>(context)->push_back(text);
    });
    ASSERT_TRUE(database->Backup(backup, "nightly", 6, {"parts"}, false, true)) << log.back();

    // The target folder holds the backup file but no table, so whatever opens below was made by
    // the restore.
    auto restored = OpenDirectory(*program.Session, target.Engine());
    ASSERT_TRUE(restored->Restore(backup, {"parts"}, false, false));
    auto table = NewTable(*restored, "parts");
    table->Open(false, true);
    // A missing index file would be made anew at open and set this flag; false shows that the
    // index came out of the backup.
    EXPECT_FALSE(table->IndexRebuilt);
    EXPECT_EQ(table->GetRecordCount(), 2);
    EXPECT_EQ(RecordMarker(*table, 2), 22);
    EXPECT_EQ(table->GetBlobFieldCount(), 1);
}

TEST(SharedTablesInDatabases, TheMemoryDatabasesTablesAreMemoryFiles) {
    TableProgram program;
    auto memory = std::make_unique<TDataDirectory>(*program.Session, MemoryDatabaseName, "");
    varnok4_test::CreateTable(*memory, "parts");
    {
        auto table = NewTable(*memory, "parts");
        table->Open(false, true);
        EXPECT_TRUE(table->DataFile->InMemory);
        AppendRecord(*table, 31);
    }
    // The table object above is gone, but its file lives on in the engine. The second argument
    // picks where to look: true finds the file in memory, false finds none on disk.
    EXPECT_TRUE(program.Engine.FileExists("parts.dat", true));
    EXPECT_FALSE(program.Engine.FileExists("parts.dat", false));
    auto table = NewTable(*memory, "parts");
    table->Open(false, true);
    EXPECT_EQ(RecordMarker(*table, 1), 31);
    table->Close(false, false);
    table->DeleteFiles();
    EXPECT_FALSE(program.Engine.FileExists("parts.dat", true));
}

}  // namespace

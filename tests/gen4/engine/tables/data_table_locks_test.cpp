// Shared tables within one process: change detection, record, table and
// semaphore locks, write-back and transactions. Two databases on one folder each
// have their own lock file object and table object, and exclude each other
// exactly as two programs do (the shared file objects' range tables).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "gen4/engine/tables/data_table_test_support.h"
#include "gen4/engine/formats/index_page.h"

using namespace varnok4;
using varnok4_test::AppendRecord;
using varnok4_test::CreateTable;
using varnok4_test::DiskChangeCount;
using varnok4_test::ExpectEngineError;
using varnok4_test::NewTable;
using varnok4_test::OpenDirectory;
using varnok4_test::PutRecord;
using varnok4_test::RecordMarker;
using varnok4_test::TableProgram;
using varnok4_test::TempFolder;

namespace {

// Two users of one table: `Mine` and `Theirs`, each through its own database.
class SharedTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each table takes its own transaction byte, as in a transaction over a
        // list of tables.
        MyDatabase->RestrictedTransaction = true;
        TheirDatabase->RestrictedTransaction = true;
        CreateTable(*MyDatabase, "parts");
        Mine = NewTable(*MyDatabase, "parts");
        Theirs = NewTable(*TheirDatabase, "parts");
        Mine->Open(false, true);
        Theirs->Open(false, true);
    }

    TempFolder Folder;
    TableProgram Prog;
    TDataSession* OtherSession = Prog.NewSession();
    std::unique_ptr<TDataDirectory> MyDatabase = OpenDirectory(*Prog.Session, Folder.Engine());
    std::unique_ptr<TDataDirectory> TheirDatabase = OpenDirectory(*OtherSession, Folder.Engine());
    std::unique_ptr<TDataTable> Mine;
    std::unique_ptr<TDataTable> Theirs;
};

TEST_F(SharedTableTest, ATableWrittenElsewhereIsRefreshedAtTheNextReadLock) {
    AppendRecord(*Mine, 11);
    ASSERT_TRUE(Theirs->ReadLock());
    EXPECT_EQ(Theirs->GetRecordCount(), 1);
    EXPECT_EQ(RecordMarker(*Theirs, 1), 11);
    Theirs->ReadUnlock();

    // Unchanged: the lock answers false and the caches stay.
    ASSERT_FALSE(Theirs->ReadLock());
    EXPECT_EQ(Theirs->DataFile->BufferCount(), 1);
    Theirs->ReadUnlock();

    // Changed: every cached buffer is dropped and the new header is read.
    AppendRecord(*Mine, 12);
    ASSERT_TRUE(Theirs->ReadLock());
    EXPECT_EQ(Theirs->DataFile->BufferCount(), 0);
    EXPECT_EQ(Theirs->GetRecordCount(), 2);
    EXPECT_EQ(RecordMarker(*Theirs, 2), 12);
    Theirs->ReadUnlock();
}

TEST_F(SharedTableTest, EveryFlushThatWritesAnythingMovesTheDataChangeCounter) {
    // What one flush writes: a record, an index page alone, a BLOB block alone,
    // an index definition alone, or nothing at all.
    struct Case {
        const char* What;
        std::function<void(TDataTable&)> Change;
        bool Moves;
    };
    const Case cases[] = {
        {"record", [](TDataTable& t) { PutRecord(t, t.GetRecordFileCount() + 1, 1); }, true},
        {"index page",
         [](TDataTable& t) {
             TPage* page = nullptr;
             ASSERT_TRUE(t.GetPage(nullptr, 0, t.GetPageCount() + 1, page));
             page->SetPageType(ptRootLeaf);
             page->Modified = true;
             t.ReleasePage(page);
         },
         true},
        {"BLOB block",
         [](TDataTable& t) {
             TBlock* block = nullptr;
             ASSERT_TRUE(t.GetBlock(nullptr, t.GetBlockCount() + 1, false, 0, block));
             block->SetDataLength(3);
             t.ReleaseBlock(block);
         },
         true},
        {"index definition",
         [](TDataTable& t) {
             TIndexDescriptor primary = t.GetIndexDescriptor(0);
             primary.SetCompression(IndexCompressionSuffix);
             t.SetIndexDescriptor(0, primary);
         },
         true},
        {"nothing", [](TDataTable&) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const int32_t before = DiskChangeCount(*Mine);
        ASSERT_FALSE(Theirs->ReadLock());
        Theirs->ReadUnlock();
        Mine->WriteLock();
        c.Change(*Mine);
        Mine->FlushBuffers(false, false, false, false, false);
        Mine->WriteUnlock();
        EXPECT_EQ(DiskChangeCount(*Mine) != before, c.Moves);
        EXPECT_EQ(Theirs->ReadLock(), c.Moves);
        Theirs->ReadUnlock();
    }
}

TEST_F(SharedTableTest, ACacheMissConfirmsTheTableUnlessEveryOperationDoesAlready) {
    AppendRecord(*Mine, 1);
    AppendRecord(*Mine, 2);
    ASSERT_TRUE(Theirs->ReadLock());
    EXPECT_EQ(RecordMarker(*Theirs, 1), 1);
    Theirs->ReadUnlock();

    AppendRecord(*Mine, 3);
    EXPECT_EQ(RecordMarker(*Theirs, 1), 1);  // a hit asks nobody
    EXPECT_EQ(Theirs->TableLocks->Flags, 0);
    // The first miss finds the change: the caches are dropped and the caller
    // starts its operation again, which then holds the read lock until it ends.
    EXPECT_EQ(RecordMarker(*Theirs, 2), -1);
    EXPECT_EQ(Theirs->DataFile->BufferCount(), 0);
    EXPECT_EQ(RecordMarker(*Theirs, 3), 3);
    EXPECT_EQ(Theirs->TableLocks->Flags, tlReadLockHeld);
    Theirs->ReadUnlock();

    // With strict change detection the cursor took the read lock before the
    // operation; a miss reads without asking.
    OtherSession->SetStrictChangeDetection(true);
    Theirs->ResetBuffers(true, false, false);
    EXPECT_EQ(RecordMarker(*Theirs, 2), 2);
    EXPECT_EQ(Theirs->TableLocks->Flags, 0);
}

TEST_F(SharedTableTest, RecordLocksAreHeldOncePerRecord) {
    Mine->LockRecord(5);
    EXPECT_TRUE(Mine->IsRecordLocked(5));
    ExpectEngineError(VARNOK_RECLOCKFAILED, [&] { Mine->LockRecord(5); });
    ExpectEngineError(VARNOK_RECLOCKFAILED, [&] { Mine->LockRecord(0); });
    // A number no record can have is refused at once, without waiting.
    const int32_t beyond = Prog.Engine.LockLayout().MaxTableRecords + 1;
    ExpectEngineError(VARNOK_RECLOCKFAILED, [&] { Mine->LockRecord(beyond); });
    EXPECT_LT(Mine->LockedRecords.GetSize(), beyond);
    ExpectEngineError(VARNOK_RECLOCKFAILED, [&] { Theirs->LockRecord(5); });
    // Waiting gave the read lock up, and the refusal leaves none held.
    EXPECT_EQ(Theirs->TableLocks->Flags, 0);
    Theirs->LockRecord(6);
    ExpectEngineError(VARNOK_UNLOCKFAILED, [&] { Theirs->UnlockRecord(5); });

    // A record beyond the first bitmap size grows it.
    Mine->LockRecord(TDataTable::InitialLockBitmapSize + 100);
    EXPECT_TRUE(Mine->IsRecordLocked(TDataTable::InitialLockBitmapSize + 100));

    Mine->UnlockRecord(5);
    EXPECT_FALSE(Mine->IsRecordLocked(5));
    Theirs->LockRecord(5);
    Mine->UnlockAllRecords(false);
    EXPECT_FALSE(Mine->IsRecordLocked(TDataTable::InitialLockBitmapSize + 100));

    // Closing releases what the table holds.
    Theirs->Close(false, false);
    Mine->LockRecord(5);
    Mine->LockRecord(6);
}

TEST_F(SharedTableTest, UnlocksInsideATransactionWaitForItsEnd) {
    for (bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        Mine->LockRecord(5);
        Mine->ReadUnlock();  // the cursor's operation ends
        Mine->StartTransaction();
        Mine->UnlockRecord(5);
        EXPECT_FALSE(Mine->IsRecordLocked(5));
        EXPECT_TRUE(Mine->IsUnlockDeferred(5));
        ExpectEngineError(VARNOK_RECLOCKFAILED, [&] { Theirs->LockRecord(5); });

        // Locking it again takes no disk lock: the byte is still held (a second
        // lock of it would be refused).
        Mine->LockRecord(5);
        EXPECT_TRUE(Mine->IsRecordLocked(5));
        EXPECT_FALSE(Mine->IsUnlockDeferred(5));
        Mine->UnlockRecord(5);

        // A commit without end keeps the unlock deferred.
        if (commit) {
            Mine->CommitTransaction(false, false);
            EXPECT_TRUE(Mine->IsUnlockDeferred(5));
            Mine->CommitTransaction(false, true);
        } else {
            Mine->RollbackTransaction();
        }
        EXPECT_FALSE(Mine->IsUnlockDeferred(5));
        Theirs->LockRecord(5);
        Theirs->UnlockRecord(5);
    }
}

TEST_F(SharedTableTest, TheTableLockExcludesRecordLocks) {
    Mine->LockRecord(3);
    ExpectEngineError(VARNOK_LOCKED, [&] { Mine->LockTable(); });
    ExpectEngineError(VARNOK_LOCKED, [&] { Theirs->LockTable(); });
    Mine->UnlockRecord(3);

    Theirs->LockTable();
    EXPECT_TRUE(Theirs->TableLocked);
    EXPECT_FALSE(Theirs->LockRecord(4));
    EXPECT_FALSE(Theirs->IsRecordLocked(4));
    ExpectEngineError(VARNOK_LOCKED, [&] { Theirs->LockTable(); });
    ExpectEngineError(VARNOK_RECLOCKFAILED, [&] { Mine->LockRecord(4); });

    // Inside a transaction the table's unlock is deferred as well.
    Theirs->StartTransaction();
    Theirs->UnlockTable();
    EXPECT_TRUE(Theirs->TableUnlockDeferred);
    EXPECT_FALSE(Theirs->LockRecord(4));
    ExpectEngineError(VARNOK_LOCKED, [&] { Mine->LockTable(); });
    Theirs->LockTable();  // held on disk still: taken back without a lock
    Theirs->UnlockTable();
    Theirs->CommitTransaction(false, true);
    EXPECT_FALSE(Theirs->TableUnlockDeferred);
    ExpectEngineError(VARNOK_UNLOCKFAILED, [&] { Theirs->UnlockTable(); });

    // Released, the table refreshes when it takes the lock from scratch.
    AppendRecord(*Theirs, 9);
    EXPECT_TRUE(Mine->LockTable());
    EXPECT_EQ(Mine->GetRecordCount(), 1);
    Mine->UnlockTable();
}

TEST_F(SharedTableTest, SemaphoresOneToTenTwentyFour) {
    struct Case {
        int32_t Number;
        bool Locks;
    };
    for (const Case& c :
         {Case{0, false}, Case{1025, false}, Case{-1, false}, Case{1, true}, Case{1024, true}}) {
        SCOPED_TRACE(c.Number);
        EXPECT_EQ(Mine->LockSemaphore(c.Number), c.Locks);
        if (c.Locks) {
            EXPECT_FALSE(Theirs->LockSemaphore(c.Number));
        }
        // Only the holder releases it.
        EXPECT_FALSE(Theirs->UnlockSemaphore(c.Number));
        EXPECT_EQ(Mine->UnlockSemaphore(c.Number), c.Locks);
        EXPECT_FALSE(Mine->UnlockSemaphore(c.Number));
    }
    Mine->LockSemaphore(7);
    Mine->LockSemaphore(8);
    Mine->UnlockAllSemaphores();
    EXPECT_TRUE(Theirs->LockSemaphore(7));
    EXPECT_TRUE(Theirs->LockSemaphore(8));
}

TEST_F(SharedTableTest, ATransactionKeepsChangesInTheCachesAndOtherWritersOut) {
    AppendRecord(*Mine, 1);
    ASSERT_TRUE(Theirs->ReadLock());
    Theirs->ReadUnlock();
    const int64_t size = Mine->DataFile->GetSize();
    const int32_t counter = DiskChangeCount(*Mine);

    Mine->StartTransaction();
    EXPECT_EQ(Mine->TableLocks->Flags, tlTransByteHeld);
    Mine->WriteLock();
    PutRecord(*Mine, 2, 2);
    Mine->IncRecordCount();
    Mine->FlushBuffers(false, true, true, true, true);
    Mine->WriteUnlock();
    EXPECT_EQ(Mine->DataFile->GetSize(), size);
    EXPECT_EQ(DiskChangeCount(*Mine), counter);
    // Readers go on; writers wait for the transaction byte.
    EXPECT_FALSE(Theirs->ReadLock());
    Theirs->ReadUnlock();
    ExpectEngineError(VARNOK_WRITELOCK, [&] { Theirs->WriteLock(); });

    Mine->CommitTransaction(true, true);
    EXPECT_FALSE(Mine->InTransaction());
    EXPECT_EQ(Mine->TableLocks->Flags, 0);
    EXPECT_TRUE(Theirs->ReadLock());
    EXPECT_EQ(Theirs->GetRecordCount(), 2);
    Theirs->ReadUnlock();
    EXPECT_FALSE(Theirs->WriteLock());
    Theirs->WriteUnlock();

    // An unrestricted transaction: the database holds the whole range, and the
    // table only marks its slot.
    MyDatabase->RestrictedTransaction = false;
    Mine->StartTransaction();
    EXPECT_EQ(Mine->TableLocks->Flags, tlTransByteHeld);
    Mine->RollbackTransaction();
    EXPECT_FALSE(Mine->InTransaction());
    // The database releases its range and clears the marks of every slot.
    Mine->TableLocks->Flags = 0;
}

TEST(ExclusiveTableTransaction, RollbackDropsWhatChangedSinceTheStartOnly) {
    TempFolder folder;
    TableProgram program;
    auto database = OpenDirectory(*program.Session, folder.Engine());
    CreateTable(*database, "parts");
    auto table = NewTable(*database, "parts", true);
    table->Open(false, true);
    PutRecord(*table, 1, 1);
    table->IncRecordCount();

    // Written when the transaction starts.
    table->StartTransaction();
    PutRecord(*table, 1, 100);
    PutRecord(*table, 2, 2);
    table->IncRecordCount();
    table->FlushBuffers(true, true, true, true, false);
    EXPECT_EQ(table->GetRecordCount(), 2);
    table->RollbackTransaction();
    EXPECT_EQ(table->GetRecordCount(), 1);
    EXPECT_EQ(table->GetRecordFileCount(), 1);
    EXPECT_EQ(RecordMarker(*table, 1), 1);

    // Committed changes reach the file.
    table->StartTransaction();
    PutRecord(*table, 1, 50);
    table->CommitTransaction(false, true);
    table->Close(false, false);
    table->Open(false, true);
    EXPECT_EQ(RecordMarker(*table, 1), 50);

    // A read-only table takes part in no transaction.
    table->ReadOnly = true;
    table->StartTransaction();
    EXPECT_FALSE(table->InTransaction());
}

}  // namespace

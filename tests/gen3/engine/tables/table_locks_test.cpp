// Locks of shared tables and change detection, between two sessions of this
// program (the in-process range table) and between two programs.
#include <gtest/gtest.h>

#include <thread>

#include "table_fixture.h"

namespace varnok3::testing {
namespace {

// Checks how users of one shared table keep each other out and notice each other's writes. Tests
// on this fixture play both sides in one body, with a second session on the same folder; those on
// the base fixture fork a child program and step it through Signal and Wait. Refusals are compared
// by engine error code, and waits by elapsed time against the configured or staged delay. The lock
// calls' results matter as well: a read or write lock returns true when it found the table changed
// since this side last looked.
class TTableLocksTest : public TTablesTest {
public:
    void SetUp() override {
        // The base starts the engine and opens the first session's database, which must come
        // before the second session opens the same folder.
        TTablesTest::SetUp();
        OtherDir = &Other.OpenDatabase("Sales", Folder.Name(""));
    }
    void TearDown() override {
        // Frees the second session's databases while the engine still runs; the session object
        // itself is a member and outlives the engine's stop.
        Other.FreeDatabases();
        TTablesTest::TearDown();
    }
    TDataSession Other{0};  // a second session of this program on the same folder
    TDataDirectory* OtherDir = nullptr;
};

// A record held by the other session is refused once the retries are used up, and granted after
// its release.
TEST_F(TTableLocksTest, RecordLockRetriesThenFails) {
    Create("orders");
    TDataTable& mine = Open(*Dir, "orders");
    TDataTable& theirs = Open(*OtherDir, "orders");
    AppendShared(mine, 1);
    theirs.LockRecord(1);
    // LockRecord also leaves a read lock on the table, which is given back separately; the record
    // stays locked.
    theirs.ReadUnlock();

    struct TCase {
        uint8_t Retries;
        uint16_t Wait;
        int64_t MinMs;
    };
    // The least time is retries times wait: 0 x 1000 = 0 ms and 2 x 50 = 100 ms. In the first case
    // a single needless wait of 1000 ms would break the upper bound of 900.
    for (const TCase& c : {TCase{0, 1000, 0}, TCase{2, 50, 100}}) {
        SCOPED_TRACE(int(c.Retries));
        Session->SetLockRetryCount(c.Retries);
        Session->SetLockWaitTime(c.Wait);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ErrorOf([&] { mine.LockRecord(1); }), 10258);
        const int64_t elapsed = MillisecondsSince(start);
        EXPECT_GE(elapsed, c.MinMs);
        EXPECT_LT(elapsed, c.MinMs + 900);
        EXPECT_FALSE(mine.IsReadLocked());  // the refusal holds no reader slot
        EXPECT_FALSE(mine.IsRecordLocked(1));
    }
    // Record number 0 is refused with the same code as a record someone else holds.
    EXPECT_EQ(ErrorOf([&] { mine.LockRecord(0); }), 10258);
    EXPECT_EQ(ErrorOf([&] { mine.UnlockRecord(1); }), 10242);  // not this table's lock

    theirs.UnlockRecord(1);
    mine.LockRecord(1);
    mine.ReadUnlock();
    EXPECT_TRUE(mine.IsRecordLocked(1));
    mine.UnlockRecord(1);
    EXPECT_FALSE(mine.IsRecordLocked(1));

    // Under strict change detection the cursor checks the table itself: a
    // record lock takes no read lock.
    Session->SetStrictChangeDetection(true);
    EXPECT_FALSE(mine.LockRecord(1));
    EXPECT_FALSE(mine.IsReadLocked());
    mine.UnlockRecord(1);
    OtherDir->CloseTable(&theirs, true, false, false);
    Dir->CloseTable(&mine, true, false, false);
}

// Unlocking inside a transaction is put off: the record stays locked to others until the commit or
// the rollback, and both ends are tried.
TEST_F(TTableLocksTest, UnlocksInATransactionWaitForItsEnd) {
    Create("orders");
    TDataTable& mine = Open(*Dir, "orders");
    TDataTable& theirs = Open(*OtherDir, "orders");
    AppendShared(mine, 1);
    Session->SetLockRetryCount(0);
    // With no retries the refusal expected below comes at the first attempt.
    Other.SetLockRetryCount(0);

    for (bool commit : {true, false}) {
        SCOPED_TRACE(commit);
        Dir->StartTransaction();
        mine.LockRecord(1);
        mine.UnlockRecord(1);
        EXPECT_TRUE(mine.IsRecordLocked(1));
        EXPECT_TRUE(mine.IsRecordUnlockDeferred(1));
        EXPECT_EQ(ErrorOf([&] { theirs.LockRecord(1); }), 10258);
        if (commit)
            Dir->Commit(true, false);
        else
            Dir->Rollback();
        EXPECT_FALSE(mine.IsRecordLocked(1));
        // Taken from the other side, which shows that the lock itself is gone and not just this
        // table's record of it.
        theirs.LockRecord(1);
        theirs.UnlockRecord(1);
    }
    OtherDir->CloseTable(&theirs, true, false, false);
    Dir->CloseTable(&mine, true, false, false);
}

// An exclusive table accepts the lock calls but puts no ranges on its files, since nobody else can
// have it open.
TEST_F(TTableLocksTest, ExclusiveTableTakesNoLocks) {
    Create("orders", true);
    TDataTable& table = Open(*Dir, "orders", true);
    // The table is empty; the record number is accepted all the same.
    EXPECT_FALSE(table.LockRecord(5));
    EXPECT_FALSE(table.ReadLock());
    EXPECT_FALSE(table.WriteLock());
    table.TransactionLock();
    // The table keeps track of the transaction lock although no file range stands behind it.
    EXPECT_TRUE(table.TransactionLockHeld());
    table.TransactionUnlock();
    table.UnlockRecord(5);
    // Looks at the files rather than the table's flags. The read and write locks above are not
    // undone, so a range taken by either would still be listed. The table was created with a BLOB
    // field so that there is a third file to check.
    for (TFileHandler* file : {static_cast<TFileHandler*>(&table.DataFile()),
                               static_cast<TFileHandler*>(&table.IndexFile()),
                               static_cast<TFileHandler*>(&table.BlobFile())})
        EXPECT_TRUE(file->SharedFile()->LockedRanges().empty()) << file->FileName();
    Dir->CloseTable(&table, true, false, false);
}

// A read or write lock that is refused part of the way gives back what it took:
// a reader slot kept would hold every writer off until the table closes.
TEST_F(TTableLocksTest, PartlyRefusedTableLocksGiveBackWhatTheyTook) {
    Create("orders", true);
    TDataTable& mine = Open(*Dir, "orders");
    TDataTable& theirs = Open(*OtherDir, "orders");
    // Limits the attempts so that the blocked locks below fail with 10249 instead of waiting on;
    // TearDown sets the limit back to 0.
    SetLockAttemptLimit(2);

    // Blocks the BLOB file alone, so that the read lock gets its slot in the index file and fails
    // afterwards.
    ASSERT_TRUE(theirs.BlobFile().WriteLock());
    EXPECT_EQ(ErrorOf([&] { mine.ReadLock(); }), 10249);
    EXPECT_FALSE(mine.IsReadLocked());
    EXPECT_TRUE(theirs.IndexFile().WriteLock());  // no reader slot of mine is left
    ASSERT_TRUE(theirs.IndexFile().WriteUnlock());
    ASSERT_TRUE(theirs.BlobFile().WriteUnlock());

    int32_t slot = 0;
    // A reader in the BLOB file is enough to stop a writer there, after the writer has taken the
    // table byte and the index range.
    ASSERT_TRUE(theirs.BlobFile().ReadLock(slot));
    EXPECT_EQ(ErrorOf([&] { mine.WriteLock(); }), 10249);
    EXPECT_FALSE(mine.IsWriteLocked());
    EXPECT_TRUE(theirs.IndexFile().WriteLock());  // my index writer range is gone
    EXPECT_TRUE(theirs.DataFile().LockTransactionByte());  // and my table byte
    ASSERT_TRUE(theirs.DataFile().UnlockTransactionByte());
    ASSERT_TRUE(theirs.IndexFile().WriteUnlock());
    ASSERT_TRUE(theirs.BlobFile().ReadUnlock(slot));

    // With the other side's locks released, a full write lock goes through again.
    mine.WriteLock();
    mine.WriteUnlock();
    OtherDir->CloseTable(&theirs, true, false, false);
    Dir->CloseTable(&mine, true, false, false);
}

TEST_F(TTableLocksTest, ChangesAreSeenAtTheNextLock) {
    Create("orders", true);
    TDataTable& mine = Open(*Dir, "orders");
    TDataTable& theirs = Open(*OtherDir, "orders");
    // Baseline: nothing was written since the table was opened, so the lock reports no change.
    EXPECT_FALSE(theirs.ReadLock());
    theirs.ReadUnlock();
    TRecord* record = nullptr;

    AppendShared(mine, 1);
    // The lock itself brings the other session up to date: the new record is counted and the
    // cached records are dropped.
    EXPECT_TRUE(theirs.ReadLock());
    EXPECT_EQ(theirs.GetRecordCount(), 1);
    EXPECT_EQ(theirs.DataFile().RecordCache().Count(), 0);
    // Loads record 1 into the cache, so that the next check has something to find dropped.
    ASSERT_TRUE(theirs.DataFile().GetRecord(nullptr, 1, false, false, 1, record));
    theirs.DataFile().ReleaseRecord(record);
    theirs.ReadUnlock();

    // Only the data header moved: the records go, the index header stays.
    mine.WriteLock();
    mine.DataFile().MarkHeaderModified();
    mine.FlushBuffers(false);
    mine.WriteUnlock();
    EXPECT_TRUE(theirs.WriteLock());
    EXPECT_EQ(theirs.DataFile().RecordCache().Count(), 0);
    theirs.WriteUnlock();

    // A transaction lock refreshes too; nothing changed since.
    Dir->StartTransaction();
    // The other session's open transaction neither blocks this reader nor counts as a change.
    EXPECT_FALSE(theirs.ReadLock());
    theirs.ReadUnlock();
    Dir->Rollback();
    OtherDir->CloseTable(&theirs, true, false, false);
    Dir->CloseTable(&mine, true, false, false);
}

// ---- Two programs ------------------------------------------------------------------------------

// Child exit codes: 0 as expected, anything else names the step that failed.
TEST_F(TTablesTest, RecordLockedByAnotherProgramIsRefusedAfterTheRetries) {
    Create("orders");
    {
        TDataTable& table = Open(*Dir, "orders");
        AppendShared(table, 1);
        AppendShared(table, 2);
        Dir->CloseTable(&table, true, false, false);
    }
    // The child holds record 2 from its first signal until the parent signals back, then reports
    // again once the record is unlocked and its table closed.
    ChildProgram child([&](ChildProgram& self) -> int {
        TDataTable& table = Open(*Dir, "orders");
        table.LockRecord(2);
        table.ReadUnlock();
        self.Signal();
        if (!self.Wait()) return 1;
        table.UnlockRecord(2);
        Dir->CloseTable(&table, true, false, false);
        self.Signal();
        return 0;
    });
    // Without this wait the parent could ask for record 2 before the child has locked it.
    ASSERT_TRUE(child.Wait());
    TDataTable& table = Open(*Dir, "orders");
    Session->SetLockRetryCount(3);
    Session->SetLockWaitTime(20);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ErrorOf([&] { table.LockRecord(2); }), 10258);
    // Three retries of 20 ms each make at least 60 ms.
    EXPECT_GE(MillisecondsSince(start), 60);
    table.LockRecord(1);  // another record is free
    table.ReadUnlock();
    child.Signal();
    // Returns after the child's unlock, so the lock below cannot meet the old holder.
    ASSERT_TRUE(child.Wait());
    table.LockRecord(2);
    table.ReadUnlock();
    EXPECT_EQ(child.Finish(), 0);
    Dir->CloseTable(&table, true, false, false);
}

// A write lock waits for a reader in another program instead of failing.
TEST_F(TTablesTest, WriterWaitsForAnotherProgramsReader) {
    Create("orders", true);
    ChildProgram child([&](ChildProgram& self) -> int {
        TDataTable& table = Open(*Dir, "orders");
        table.ReadLock();
        self.Signal();
        // The hold is timed from the writer's start, so a slow start of the
        // writer on a busy machine cannot eat into it.
        if (!self.Wait()) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        table.ReadUnlock();
        Dir->CloseTable(&table, true, false, false);
        return 0;
    });
    ASSERT_TRUE(child.Wait());
    TDataTable& table = Open(*Dir, "orders");
    // Started before the signal, so the child's whole 300 ms hold falls inside the measured time;
    // the bound of 200 leaves a margin.
    const auto start = std::chrono::steady_clock::now();
    child.Signal();
    table.WriteLock();
    EXPECT_GE(MillisecondsSince(start), 200);
    table.WriteUnlock();
    EXPECT_EQ(child.Finish(), 0);
    Dir->CloseTable(&table, true, false, false);
}

// Two uncommitted records stay invisible to the other program, whose write lock gets through after
// the commit.
TEST_F(TTablesTest, TransactionHoldsOtherWritersOffUntilCommit) {
    Create("orders");
    ChildProgram child([&](ChildProgram& self) -> int {
        // Waits until the parent has its transaction open and both records appended.
        if (!self.Wait()) return 1;
        TDataTable& table = Open(*Dir, "orders");
        // Readers go on reading what was committed.
        table.ReadLock();
        // The parent's two records are not committed yet, so a reader still counts none.
        if (table.GetRecordCount() != 0) return 2;
        table.ReadUnlock();
        // The parent commits a while after this signal, so the wait below is
        // measured from here however slowly this program got going.
        const auto start = std::chrono::steady_clock::now();
        self.Signal();
        if (!table.WriteLock()) return 3;  // the commit changed the table
        if (MillisecondsSince(start) < 200) return 4;
        // The lock was granted after the commit, so both parent records are in; the child's own
        // makes the 3 that the parent expects at the end.
        if (table.GetRecordCount() != 2) return 5;
        Append(table, 3);
        table.FlushBuffers(false);
        table.WriteUnlock();
        Dir->CloseTable(&table, true, false, false);
        return 0;
    });
    TDataTable& table = Open(*Dir, "orders");
    Dir->StartTransaction();
    Append(table, 1);
    Append(table, 2);
    child.Signal();
    // Finish is called just when the assertion fails, to name the child's step in the message.
    ASSERT_TRUE(child.Wait()) << "the other program ended early with " << child.Finish();
    // The child started its clock before signalling, so this pause lies within the wait it checks
    // against 200 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Dir->Commit(true, false);
    EXPECT_EQ(child.Finish(), 0);
    EXPECT_TRUE(table.ReadLock());
    EXPECT_EQ(table.GetRecordCount(), 3);
    table.ReadUnlock();
    Dir->CloseTable(&table, true, false, false);
}

TEST_F(TTablesTest, ChangeCountersShowAnotherProgramsWrite) {
    Create("orders", true);
    ChildProgram child([&](ChildProgram& self) -> int {
        TDataTable& table = Open(*Dir, "orders");
        if (!self.Wait()) return 1;
        AppendShared(table, 1);
        Dir->CloseTable(&table, true, false, false);
        self.Signal();
        return 0;
    });
    TDataTable& table = Open(*Dir, "orders");
    EXPECT_FALSE(table.ReadLock());
    table.ReadUnlock();
    // Taken after a lock that found nothing new, so a later rise can come from the child's write
    // alone.
    const int32_t data = table.GetDataChangeCount();
    const int32_t index = table.GetIndexChangeCount();
    child.Signal();
    ASSERT_TRUE(child.Wait());
    EXPECT_EQ(child.Finish(), 0);
    EXPECT_TRUE(table.ReadLock());
    // One append moves both counters: the record goes into the data file and the record count into
    // the index file.
    EXPECT_GT(table.GetDataChangeCount(), data);
    EXPECT_GT(table.GetIndexChangeCount(), index);
    EXPECT_EQ(table.GetRecordCount(), 1);
    EXPECT_EQ(table.DataFile().RecordCache().Count(), 0);
    table.ReadUnlock();
    Dir->CloseTable(&table, true, false, false);
}

TEST_F(TTablesTest, ProgramKilledInATransactionLeavesTheFilesAsTheyWere) {
    Create("orders", true);
    // The files' contents before the child writes, compared byte for byte after it is killed.
    const std::string data = Folder.Get("orders.DAT");
    const std::string index = Folder.Get("orders.IDX");
    // Held by pointer so that the test can end the child midway by destroying the object.
    auto child = std::make_unique<ChildProgram>([&](ChildProgram& self) -> int {
        TDataTable& table = Open(*Dir, "orders");
        Dir->StartTransaction();
        for (int32_t n = 1; n <= 500; ++n) Append(table, n);
        // Even this flush must not reach the table's files while the transaction is open.
        table.FlushBuffers(false, true, true, true, true);
        self.Signal();
        // Does not return, so neither a commit nor a rollback or close can tidy up before the
        // kill.
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    });
    ASSERT_TRUE(child->Wait());
    child.reset();  // SIGKILL
    EXPECT_EQ(Folder.Get("orders.DAT"), data);
    EXPECT_EQ(Folder.Get("orders.IDX"), index);
    // The killed program's table byte went with it.
    TDataTable& table = Open(*Dir, "orders");
    table.WriteLock();
    table.WriteUnlock();
    Dir->CloseTable(&table, true, false, false);
}

}  // namespace
}  // namespace varnok3::testing

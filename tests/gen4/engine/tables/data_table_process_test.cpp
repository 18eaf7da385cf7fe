// Shared tables between two real programs: the test and a forked child that
// makes its own engine, database and table, as another program on the same
// folder would.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "gen4/engine/tables/data_table_test_support.h"

using namespace varnok4;
using varnok4_test::AppendRecord;
using varnok4_test::ChildProgram;
using varnok4_test::CreateTable;
using varnok4_test::ExpectEngineError;
using varnok4_test::NewTable;
using varnok4_test::OpenedTable;
using varnok4_test::OpenDirectory;
using varnok4_test::PutRecord;
using varnok4_test::RecordMarker;
using varnok4_test::TableProgram;
using varnok4_test::TableProgramSettings;
using varnok4_test::TempFolder;

namespace {

// The child's side: its own program and table on the folder.
struct ChildTable {
    ChildTable(const std::string& folder, const TableProgramSettings& settings = {})
        : Prog(settings), Opened(*Prog.Session, folder) {}
    TableProgram Prog;
    OpenedTable Opened;
    std::unique_ptr<TDataTable>& Table = Opened.Table;
};

class TwoProgramsTest : public ::testing::Test {
protected:
    void SetUp() override {
        CreateTable(*Database, "parts");
        Table = NewTable(*Database, "parts");
        Table->Open(false, true);
    }

    TempFolder Folder;
    TableProgram Prog;
    std::unique_ptr<TDataDirectory> Database = OpenDirectory(*Prog.Session, Folder.Engine());
    std::unique_ptr<TDataTable> Table;
};

TEST_F(TwoProgramsTest, ARecordLockedByTheOtherProgramRefusesRecordAndTableLocks) {
    ChildProgram child([&](ChildProgram& self) {
        ChildTable other(Folder.Engine());
        other.Table->LockRecord(1);
        other.Table->ReadUnlock();
        self.Signal();
        return self.Wait() ? 0 : 1;
    });
    ASSERT_TRUE(child.Wait());
    ExpectEngineError(VARNOK_RECLOCKFAILED, [&] { Table->LockRecord(1); });
    EXPECT_FALSE(Table->IsRecordLocked(1));
    ExpectEngineError(VARNOK_LOCKED, [&] { Table->LockTable(); });
    EXPECT_FALSE(Table->TableLocked);
    Table->LockRecord(2);  // other records stay free
    Table->UnlockRecord(2);
    child.Signal();
    ASSERT_EQ(child.Finish(), 0);

    // The other program ended: its locks went with it.
    Table->LockRecord(1);
    Table->UnlockRecord(1);
    Table->LockTable();
    Table->UnlockTable();
}

TEST_F(TwoProgramsTest, AChangeByOneProgramIsSeenByTheOther) {
    ASSERT_FALSE(Table->ReadLock());
    Table->ReadUnlock();
    ChildProgram child([&](ChildProgram&) {
        ChildTable other(Folder.Engine());
        AppendRecord(*other.Table, 77);
        return 0;
    });
    ASSERT_EQ(child.Finish(), 0);
    ASSERT_TRUE(Table->ReadLock());
    EXPECT_EQ(Table->GetRecordCount(), 1);
    EXPECT_EQ(RecordMarker(*Table, 1), 77);
    Table->ReadUnlock();

    // And the other way round.
    AppendRecord(*Table, 78);
    ChildProgram reader([&](ChildProgram&) {
        ChildTable other(Folder.Engine());
        return other.Table->GetRecordCount() == 2 && RecordMarker(*other.Table, 2) == 78 ? 0 : 1;
    });
    EXPECT_EQ(reader.Finish(), 0);
}

// The program holding a record needs the write lock to finish its change; the
// program waiting for the record must not keep its read byte meanwhile, or the
// holder could never write (its write lock would run out of retries first).
TEST_F(TwoProgramsTest, WaitingForARecordGivesTheReadLockUp) {
    AppendRecord(*Table, 1);
    // Patient enough for a loaded machine: the wait ends when the other
    // program writes, not when the retries run out.
    Prog.Session->SetLockRetryCount(250);
    Prog.Session->SetLockWaitTime(40);
    ChildProgram child([&](ChildProgram& self) {
        TableProgramSettings settings;
        settings.TableLockRetries = 100;
        settings.TableLockWait = 5;
        ChildTable other(Folder.Engine(), settings);
        TDataTable& table = *other.Table;
        table.LockRecord(1);
        table.ReadUnlock();
        self.Signal();
        // The test program is about to wait for the record: let it get into
        // its wait before this program writes.
        if (!self.Wait()) return 2;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        table.WriteLock();
        PutRecord(table, 1, 99);
        table.FlushBuffers(false, false, false, false, false);
        table.WriteUnlock();
        table.UnlockRecord(1);
        return 0;
    });
    ASSERT_TRUE(child.Wait());
    ASSERT_FALSE(Table->ReadLock());  // the operation's read frame
    child.Signal();
    // The record comes free once the other program wrote it; the table then
    // reports the refresh.
    EXPECT_TRUE(Table->LockRecord(1));
    EXPECT_EQ(RecordMarker(*Table, 1), 99);
    Table->ReadUnlock();
    EXPECT_EQ(child.Finish(), 0);
}

// The retry count and wait time fix how long a program waits for a record;
// within that time the record is taken soon after the other program lets it
// go, not at the next whole wait, and the time before giving up is kept.
TEST_F(TwoProgramsTest, ARecordIsTakenSoonAfterItComesFreeAndTheWaitBeforeGivingUpIsKept) {
    using Clock = std::chrono::steady_clock;
    AppendRecord(*Table, 1);
    ChildProgram child([&](ChildProgram& self) {
        ChildTable other(Folder.Engine());
        other.Table->LockRecord(1);
        other.Table->ReadUnlock();
        self.Signal();
        // The first wait: held until the test program gave up.
        if (!self.Wait()) return 2;
        self.Signal();
        // The second: let go while the test program waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        other.Table->UnlockRecord(1);
        return self.Wait() ? 0 : 1;
    });
    ASSERT_TRUE(child.Wait());

    Prog.Session->SetLockRetryCount(2);
    Prog.Session->SetLockWaitTime(300);
    Clock::time_point start = Clock::now();
    ExpectEngineError(VARNOK_RECLOCKFAILED, [&] { Table->LockRecord(1); });
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(600));
    Table->ReadUnlock();

    Prog.Session->SetLockWaitTime(4000);
    child.Signal();
    ASSERT_TRUE(child.Wait());
    start = Clock::now();
    Table->LockRecord(1);
    // A whole wait would be 4 s; the record came free after about 0.1 s.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
    Table->UnlockRecord(1);
    Table->ReadUnlock();
    child.Signal();
    EXPECT_EQ(child.Finish(), 0);
}

}  // namespace

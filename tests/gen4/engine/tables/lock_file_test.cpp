// The database lock file and the table and database locks: the file's bytes, the
// lock layout of both file-size modes, and real second programs (forked children
// with their own engine) that hold or meet the locks.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gen4/engine/core/engine_test_support.h"
#include "gen4/engine/files/file_test_support.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/files/engine_file.h"
#include "gen4/engine/tables/lock_file.h"
#include "gen4/engine/formats/lock_file_format.h"
#include "gen4/engine/files/os_file.h"

using namespace varnok4;
using varnok4_test::ExpectEngineError;
using varnok4_test::HeldByChild;
using varnok4_test::RunInChild;
using varnok4_test::TempFolder;

namespace {

// One retry count and one wait in milliseconds serve read, write and transaction locks alike, so a
// test decides with two numbers how long a refused lock keeps trying.
struct LockSettings {
    bool LargeFiles = false;
    uint16_t Retries = 3;
    uint16_t Wait = 1;
};

// One program: its own engine, active and installed as the process's engine.
class Program {
public:
    explicit Program(const LockSettings& settings = {}) {
        Engine.SetLargeFileSupport(settings.LargeFiles);
        Engine.SetTableReadLockRetryCount(settings.Retries);
        Engine.SetTableReadLockWaitTime(settings.Wait);
        Engine.SetTableWriteLockRetryCount(settings.Retries);
        Engine.SetTableWriteLockWaitTime(settings.Wait);
        Engine.SetTableTransLockRetryCount(settings.Retries);
        Engine.SetTableTransLockWaitTime(settings.Wait);
        Engine.Activate(DefaultLockFileName);
        // The global pointer is set last, so whoever reaches the engine through it finds it
        // configured and activated.
        InstallGlobalEngine(nullptr, &Engine);
    }
    // The body runs before the Engine member is destroyed, so the global pointer is cleared while
    // the engine it names still exists.
    ~Program() { InstallGlobalEngine(nullptr, nullptr); }
    // The global pointer names this object's own Engine, and a copy's destructor would clear it
    // while the first object is still in use.
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    TDataEngine Engine;
};

// Stands in for a real database directory: the lock code asks it for path, name and tables, and it
// answers from plain fields that a test can set. No table files have to exist.
class TestDirectory : public TDirectoryLockOwner {
public:
    explicit TestDirectory(std::string path, std::vector<std::string> names = {})
        : Path(std::move(path)), Names(std::move(names)) {}
    std::string GetPath() const override { return Path; }
    bool IsInMemory() const override { return Memory; }
    std::string GetDisplayName() const override { return "TestDb"; }
    // Replaces the caller's list. The names matter only when a lock file is first made; a list
    // already in the folder is used as it stands.
    void GetTableNames(std::vector<std::string>& names) override { names = Names; }

    std::string Path;
    std::vector<std::string> Names;
    bool Memory = false;
};

// Counts the random draws and hands out scripted ones first.
class CountedLocks : public TDataDirectoryLocks {
public:
    using TDataDirectoryLocks::TDataDirectoryLocks;
    std::vector<uint16_t> Script;
    // Counts scripted and random draws alike, so a test can tell how many attempts a read lock
    // made.
    size_t Draws = 0;

protected:
    // Draws is raised before it is used, so draw n takes Script[n - 1]. With the script {5, 9} the
    // first two draws give 5 and 9 and the third is random again.
    uint16_t DrawLockOffset() override {
        ++Draws;
        if (Draws <= Script.size()) return Script[Draws - 1];
        return TDataDirectoryLocks::DrawLockOffset();
    }
};

// A program's database on a folder: engine, directory and opened lock file.
struct Database {
    Database(const std::string& path, std::vector<std::string> names, const LockSettings& settings)
        : Engine(settings), Directory(path, std::move(names)), Locks(&Directory) {
        Locks.Open();
    }
    // Members are built in this order and destroyed in reverse. The engine is therefore active and
    // installed before Locks exists, and is still there when Locks goes; Locks also points at
    // Directory, which must outlive it.
    Program Engine;
    TestDirectory Directory;
    CountedLocks Locks;
};

// A second program that opens the database in `path`, runs `action` on it and
// then holds whatever the action took until the object goes.
std::unique_ptr<HeldByChild> HoldInChild(const std::string& path, const LockSettings& settings,
                                         const std::function<void(TDataDirectoryLocks&)>& action) {
    return std::make_unique<HeldByChild>([=] {
        // Static, so the database and the locks taken on it outlive this function's return and
        // last as long as the child process does.
        static std::unique_ptr<Database> held;
        try {
            held = std::make_unique<Database>(path, std::vector<std::string>{}, settings);
            action(held->Locks);
            // Without a usable lock file each lock call succeeds and holds nothing, so such a
            // child must not count as a holder.
            return !held->Locks.NoLocks;
        } catch (...) {
            return false;
        }
    });
}

// The engine error code `body` raises in a child program, 0 when none.
int ChildErrorCode(const std::string& path, const LockSettings& settings,
                   const std::function<void(TDataDirectoryLocks&)>& body) {
    // The database is built inside the child, which gives it an engine and an open lock file of
    // its own instead of the forked copies of the parent's.
    int code = RunInChild([=] {
        Database db(path, {}, settings);
        // A result of 1 keeps a database without locks apart from success; otherwise a test
        // expecting 0 would pass although no lock was tried.
        if (db.Locks.NoLocks) return 1;
        try {
            body(db.Locks);
        } catch (const EVARNOKEngineError& e) {
            // A refused read, write or transaction lock comes back as 25, 27 or 29, the numbers
            // the tests below compare with; 2 covers other engine errors.
            return e.ErrorCode == VARNOK_READLOCK    ? 25
                   : e.ErrorCode == VARNOK_WRITELOCK ? 27
                   : e.ErrorCode == VARNOK_TRANSLOCK ? 29
                                                     : 2;
        }
        return 0;
    });
    return code;
}

// The lock file image of a list, built by hand: counter, length, entries.
std::string ListImage(uint32_t counter, const std::vector<std::string>& names) {
    std::string entries;
    // Each entry is one length byte followed by the name, without a terminator.
    for (const std::string& name : names) entries += char(name.size()) + name;
    auto u32 = [](uint32_t v) {
        // Lowest byte first: 13 becomes 0D 00 00 00.
        return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    };
    // The length counts its own four bytes but not the counter. For "Customer" and "Orders" the
    // entries take 9 + 7 = 16 bytes, the length is 20 and the file has 24 bytes.
    return u32(counter) + u32(uint32_t(entries.size() + 4)) + entries;
}

// Reads the ranges from the open file and not from the slots' flags, so a test can check that what
// is marked as held and what is really locked agree.
std::vector<TLockRange> HeldRanges(TDataDirectoryLocks& locks) {
    return locks.LockFile->File->LockRangesSnapshot();
}

}  // namespace

// ---- Layout ---------------------------------------------------------------------

TEST(LockLayout, BytesOfBothFileSizeModes) {
    // The offsets are written out as numbers and not computed from the layout's constants. Two
    // programs keep each other out only when they lock the same bytes, so a changed offset must
    // fail here.
    struct Row {
        bool LargeFiles;
        int64_t HeaderStart, TransByte1, TransByte4096, Table1First, Table1Last, DatabaseWriteFirst,
            RecordRegionStart;
    };
    const Row rows[] = {
        {false, 4294901760, 4294901759, 4294897664, 4294832129, 4294897663, 4026466304, 4094967295},
        {true, 9223372036854710272, 9223372036854710271, 9223372036854706176, 9223372036854640641,
         9223372036854706175, 9223372036586274816, 9223372035854775807},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.LargeFiles);
        TLockLayout l = ComputeLockLayout(row.LargeFiles);
        const int64_t end = l.LockRegionEnd;
        TLockBytes header = HeaderWriteLockBytes(l);
        EXPECT_EQ(header.Offset, row.HeaderStart);
        EXPECT_EQ(header.Offset + header.Length - 1, end - 1);
        EXPECT_EQ(HeaderReadLockBase(l), row.HeaderStart);
        EXPECT_EQ(TableTransLockBytes(l, 1).Offset, row.TransByte1);
        // Slots count downwards: slot 1 has the highest transaction byte and slot 4096 the lowest,
        // 4095 bytes below it.
        EXPECT_EQ(TableTransLockBytes(l, 4096).Offset, row.TransByte4096);
        TLockBytes table1 = TableWriteLockBytes(l, 1);
        EXPECT_EQ(table1.Offset, row.Table1First);
        EXPECT_EQ(table1.Offset + table1.Length - 1, row.Table1Last);
        TLockBytes dbWrite = DatabaseWriteLockBytes(l);
        EXPECT_EQ(dbWrite.Offset, row.DatabaseWriteFirst);
        // 4096 slots of 65535 bytes each make 268431360, in both modes.
        EXPECT_EQ(dbWrite.Length, 268431360);
        EXPECT_EQ(dbWrite.Offset + dbWrite.Length - 1, row.Table1Last);
        TLockBytes dbTrans = DatabaseTransLockBytes(l);
        EXPECT_EQ(dbTrans.Offset, row.TransByte4096);
        EXPECT_EQ(dbTrans.Offset + dbTrans.Length - 1, row.TransByte1);
        EXPECT_EQ(RecordRegionLockBytes(l).Offset, row.RecordRegionStart);
        EXPECT_EQ(RecordRegionLockBytes(l).Length, l.MaxTableRecords);
        // Records count downwards as slots do, so record 1 has the highest byte of its region. The
        // semaphore bytes carry on below the lowest record byte.
        EXPECT_EQ(RecordLockBytes(l, 1).Offset, end - 1);
        EXPECT_EQ(RecordLockBytes(l, l.MaxTableRecords).Offset, row.RecordRegionStart);
        EXPECT_EQ(SemaphoreLockBytes(l, 1).Offset, row.RecordRegionStart - 1);
        EXPECT_EQ(SemaphoreLockBytes(l, 1024).Offset, row.RecordRegionStart - 1024);

        // Every reader's byte lies in its table's write range, the write ranges
        // tile the database write range, and nothing overlaps the next range up.
        for (int32_t k : {1, 2, 4095, 4096}) {
            TLockBytes write = TableWriteLockBytes(l, k);
            int64_t base = TableReadLockBaseOf(l, k);
            // Drawn offsets start at 1, so a reader's byte is base + offset - 1 and the lowest
            // draw falls on the first byte of the write range.
            EXPECT_EQ(base + 1 - 1, write.Offset);
            // The highest draw falls on the last byte but one. A writer's range thus covers each
            // byte a reader can draw, with one byte to spare at its end.
            EXPECT_EQ(base + MaxRandomLockOffset - 1, write.Offset + write.Length - 2);
            EXPECT_GE(write.Offset, dbWrite.Offset);
            if (k > 1) {
                // Slot k ends right below slot k - 1. With small files slot 2 runs from 4294766594
                // to 4294832128, and slot 1 starts at 4294832129.
                EXPECT_EQ(write.Offset + write.Length, TableWriteLockBytes(l, k - 1).Offset);
            }
        }
        EXPECT_EQ(TableWriteLockBytes(l, 4096).Offset, dbWrite.Offset);
        // From low to high come the tables' write ranges, the 4096 transaction bytes and the
        // header range, without a gap. An overlap would let a lock of one kind block another kind.
        EXPECT_EQ(dbWrite.Offset + dbWrite.Length, dbTrans.Offset);
        EXPECT_EQ(dbTrans.Offset + dbTrans.Length, header.Offset);
        EXPECT_EQ(HeaderReadLockBase(l) + MaxRandomLockOffset - 1, end - 2);
    }
}

// ---- The file and its slots -------------------------------------------------------

TEST(LockFile, NewDatabaseListsItsTablesAsSlots) {
    TempFolder folder;
    Database db(folder.Engine(), {"Customer"}, {});
    ASSERT_FALSE(db.Locks.NoLocks);
    // Counter 1, L = 13, then the length 8 and "Customer": 17 bytes.
    EXPECT_EQ(folder.ReadFile("varnok.lck"), ListImage(1, {"Customer"}));
    EXPECT_EQ(folder.ReadFile("varnok.lck").size(), 17u);
    ASSERT_EQ(db.Locks.TableLocks.size(), 1u);
    // Slots count from 1, while the vector counts from 0: slot n is TableLocks[n - 1].
    EXPECT_EQ(db.Locks.TableLocks[0]->Slot, 1);
    EXPECT_EQ(db.Locks.TableLocks[0]->TableName, "Customer");
    EXPECT_TRUE(HeldRanges(db.Locks).empty());  // the header read lock was given back
}

TEST(LockFile, SlotsAreFoundWithoutCaseAndAppendedAcrossPrograms) {
    TempFolder folder;
    Database db(folder.Engine(), {"Customer"}, {});
    // A name that is found keeps its slot and costs no write, so the counter stays at 1.
    EXPECT_EQ(db.Locks.GetTableLocks("CUSTOMER")->Slot, 1);
    EXPECT_EQ(folder.ReadFile("varnok.lck"), ListImage(1, {"Customer"}));  // not rewritten

    EXPECT_EQ(db.Locks.GetTableLocks("Orders")->Slot, 2);
    // Appending a name raises the counter by one and leaves the earlier slots where they were. A
    // slot number decides which bytes are locked, so it must not move while programs use it.
    EXPECT_EQ(folder.ReadFile("varnok.lck"), ListImage(2, {"Customer", "Orders"}));

    // Another program reads both slots and appends a third.
    std::string path = folder.Engine();
    EXPECT_EQ(RunInChild([=] {
                  // The name given here would be listed only in a new file. Finding two slots and
                  // not three shows that the child took its list from the existing file.
                  Database other(path, {"ignored, the file exists"}, {});
                  if (other.Locks.TableLocks.size() != 2) return 1;
                  if (other.Locks.GetTableLocks("orders")->Slot != 2) return 2;
                  return other.Locks.GetTableLocks("Items")->Slot == 3 ? 0 : 3;
              }),
              0);

    // This program sees it with its next look-up.
    EXPECT_EQ(db.Locks.GetTableLocks("Lines")->Slot, 4);
    // The look-up read the file again before it appended. Had it gone by its own two entries,
    // "Lines" would have got slot 3 as well and shared its lock bytes with "Items".
    ASSERT_EQ(db.Locks.TableLocks.size(), 4u);
    EXPECT_EQ(db.Locks.TableLocks[2]->TableName, "Items");
    EXPECT_EQ(folder.ReadFile("varnok.lck"), ListImage(4, {"Customer", "Orders", "Items", "Lines"}));
    EXPECT_TRUE(HeldRanges(db.Locks).empty());
}

TEST(LockFile, FullDatabaseRefusesAnotherName) {
    TempFolder folder;
    std::vector<std::string> names;
    for (int i = 1; i <= 4096; ++i) names.push_back("T" + std::to_string(i));
    // Slots of deleted tables still count: the folder holds no table at all.
    folder.WriteFile("varnok.lck", ListImage(7, names));
    Database db(folder.Engine(), {}, {});
    ASSERT_EQ(db.Locks.TableLocks.size(), 4096u);
    // A full list refuses only new names; those with a slot are still found, here in another case.
    EXPECT_EQ(db.Locks.GetTableLocks("t4096")->Slot, 4096);
    // The limit is the number of transaction bytes. Counting on downwards, slot 4097 would have
    // its transaction byte on the last byte of table 1's write range.
    auto e = ExpectEngineError(VARNOK_DATABASEFULL, [&] { db.Locks.GetTableLocks("New"); });
    EXPECT_NE(std::string(e.what()).find("The database 'TestDb' is full and cannot contain any more tables"),
              std::string::npos);
    EXPECT_EQ(db.Locks.TableLocks.size(), 4096u);
    // The counter is still 7, so the refusal did not rewrite the file.
    EXPECT_EQ(folder.ReadFile("varnok.lck"), ListImage(7, names));
    EXPECT_TRUE(HeldRanges(db.Locks).empty());
}

TEST(LockFile, DamagedListIsRefusedAndChangesNothing) {
    // The sizes are given because the images contain zero bytes, at the first of which a plain C
    // string would end. In the third image, length 7 leaves three bytes for entries: one whole
    // entry and the length byte 5 of another.
    const std::string damaged[] = {
        std::string("\x09\0\0\0\x03\0\0\0", 8),                    // L below 4
        std::string("\x09\0\0\0\x20\0\0\0\x01X", 10),              // L past the end of the file
        std::string("\x09\0\0\0\x07\0\0\0\x01X\x05YZ", 13),        // entry runs past L
        std::string("\x09\0\0\0\xff\xff\xff\x7f", 8),              // L beyond any valid list
    };
    for (const std::string& image : damaged) {
        TempFolder folder;
        Database db(folder.Engine(), {"Customer"}, {});
        // Written after the database was opened, so the damage is met by the look-up's fresh read
        // and not by Open.
        folder.WriteFile("varnok.lck", image);  // another writer's broken list
        auto e = ExpectEngineError(VARNOK_READERR, [&] { db.Locks.GetTableLocks("Orders"); });
        EXPECT_EQ(e.DatabaseName, "TestDb");
        // The slots read earlier stay as they were; nothing from the broken list gets in, and the
        // header lock is given back on this path too.
        ASSERT_EQ(db.Locks.TableLocks.size(), 1u);
        EXPECT_TRUE(HeldRanges(db.Locks).empty());
    }
}

// Limits the size of the files this process writes: a write beyond fails.
void LimitFileSize(rlim_t bytes) {
    // By default this signal ends the process. Ignored, it lets the write fail with an error that
    // the engine can report.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    // Only the soft limit changes. The hard limit stays, so the process may raise the soft one
    // again later. The limit holds for the whole process, which is why the tests set it in a
    // child.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
}

TEST(LockFile, SlotThatCouldNotBeWrittenIsNotKept) {
    TempFolder folder;
    std::string path = folder.Engine();
    EXPECT_EQ(RunInChild([=] {
                  Database db(path, {"Customer"}, {});
                  rlimit before{};
                  getrlimit(RLIMIT_FSIZE, &before);
                  // The present list takes 17 bytes, and with "Orders" it would need 24, so the
                  // write that adds the slot must fail.
                  LimitFileSize(17);  // the list as it is
                  try {
                      db.Locks.GetTableLocks("Orders");
                      return 1;
                  } catch (const EVARNOKEngineError& e) {
                      if (e.ErrorCode != VARNOK_WRITEERR) return 2;
                  }
                  // A slot kept in memory alone would be a danger: another program could give the
                  // same number to another table, and the two would then block each other or miss
                  // each other's locks.
                  if (db.Locks.TableLocks.size() != 1) return 3;
                  if (!db.Locks.LockFile->File->LockRangesSnapshot().empty()) return 4;
                  LimitFileSize(before.rlim_cur);
                  // Slot 2 is still free for whichever name comes first.
                  return db.Locks.GetTableLocks("Items")->Slot == 2 ? 0 : 5;
              }),
              0);
    // The counter is 2 and not 3, so the failed attempt left no trace in the file.
    EXPECT_EQ(folder.ReadFile("varnok.lck"), ListImage(2, {"Customer", "Items"}));
}

TEST(LockFile, ListThatCouldNotBeWrittenAtCreationIsNotUsed) {
    TempFolder folder;
    std::string path = folder.Engine();
    EXPECT_EQ(RunInChild([=] {
                  // Set before the database is opened, so that not even the first list can be
                  // written.
                  LimitFileSize(0);
                  Database db(path, {"Customer"}, {});
                  // The file holds no list: the database cannot lock through it.
                  return db.Locks.NoLocks && db.Locks.TableLocks.empty() ? 0 : 1;
              }),
              0);
}

TEST(LockFile, DatabaseRunsWithoutLocksWhereTheFileCannotBeUsed) {
    TempFolder folder;
    Program program;
    // A folder where the file cannot be made.
    TestDirectory missing(folder.Engine() + "missing\\", {"A"});
    // A lock file with the read-only attribute: neither read nor written.
    std::string image = ListImage(3, {"A", "B"});
    folder.WriteFile("varnok.lck", image);
    ASSERT_EQ(chmod(folder.OsPath("varnok.lck").c_str(), 0444), 0);
    TestDirectory readOnly(folder.Engine(), {"A"});

    for (TestDirectory* dir : {&missing, &readOnly}) {
        // Both folders go through the same calls. Open does not throw for either of them; it sets
        // NoLocks and the database stays usable.
        TDataDirectoryLocks locks(dir);
        locks.Open();
        ASSERT_TRUE(locks.NoLocks);
        EXPECT_TRUE(locks.TableLocks.empty());
        TDataTableLocks* b = locks.GetTableLocks("B");
        // The file lists "B" second, but its list was not read. The slots are counted from an
        // empty list in memory, so "B" gets 1.
        EXPECT_EQ(b->Slot, 1);
        // Every lock succeeds, also where a real one would collide with itself.
        EXPECT_TRUE(b->ReadLock());
        b->ReadUnlock();
        // This write lock is not unlocked through the table, and the database and header locks
        // that follow still succeed. With real locks the range would collide with itself.
        EXPECT_TRUE(b->WriteLock(true));
        locks.TransLockDatabase();
        locks.WriteLockDatabase();
        locks.ReadLockHeader();
        locks.WriteLockHeader();
        locks.WriteUnlockHeader();
        locks.ReadUnlockHeader();
        locks.WriteUnlockDatabase();
        locks.TransUnlockDatabase();
        EXPECT_EQ(b->Flags, 0);
    }
    EXPECT_FALSE(folder.Exists("missing"));
    EXPECT_EQ(folder.ReadFile("varnok.lck"), image);
}

TEST(LockFile, InMemoryDatabaseLocksBetweenItsSessions) {
    Program program;
    TestDirectory memory("", {"A"});
    memory.Memory = true;
    // Two lock objects on one directory in one program stand for two sessions. They must meet in
    // the same lock state although there is no file on disk.
    TDataDirectoryLocks first(&memory);
    TDataDirectoryLocks second(&memory);
    first.Open();
    second.Open();
    ASSERT_FALSE(first.NoLocks);
    ASSERT_FALSE(second.NoLocks);
    EXPECT_TRUE(first.LockFile->InMemory);
    EXPECT_TRUE(first.GetTableLocks("A")->WriteLock(true));
    ExpectEngineError(VARNOK_READLOCK, [&] { second.GetTableLocks("a")->ReadLock(); });
    // Passing true gives back the transaction byte together with the write range, matching the
    // WriteLock(true) above.
    first.GetTableLocks("A")->WriteUnlock(true);
    EXPECT_TRUE(second.GetTableLocks("A")->ReadLock());
    second.GetTableLocks("A")->ReadUnlock();
}

// ---- Table locks ----------------------------------------------------------------

TEST(TableLocks, ReadLockIsTakenOnceAndUnlockGivesTheByteBack) {
    TempFolder folder;
    Database db(folder.Engine(), {"Customer"}, {});
    TDataTableLocks* t = db.Locks.GetTableLocks("Customer");
    // The script works only while Draws is still 0, so opening the file and looking up a table
    // must not draw through this object.
    db.Locks.Script = {77};
    ASSERT_TRUE(t->ReadLock());
    EXPECT_EQ(t->Flags, tlReadLockHeld);
    EXPECT_EQ(t->ReadOffset, 77);
    auto held = HeldRanges(db.Locks);
    ASSERT_EQ(held.size(), 1u);
    // Offset 77 is the 77th byte of the range, hence base + 76: byte 4294832205 with small files.
    EXPECT_EQ(held[0].Start, TableReadLockBaseOf(db.Engine.Engine.LockLayout(), 1) + 76);
    EXPECT_EQ(held[0].Length, 1);

    EXPECT_FALSE(t->ReadLock());  // held already: nothing more is taken
    EXPECT_EQ(HeldRanges(db.Locks).size(), 1u);
    t->ReadUnlock();
    EXPECT_EQ(t->Flags, 0);
    EXPECT_TRUE(HeldRanges(db.Locks).empty());
    t->ReadUnlock();  // nothing held: nothing to do

    // A held transaction byte covers the reader too.
    ASSERT_TRUE(t->TransLock());
    // False means that this call took nothing, so a caller that unlocks only after true does not
    // give back a lock somebody else still needs.
    EXPECT_FALSE(t->TransLock());
    EXPECT_FALSE(t->ReadLock());
    t->TransUnlock();
    EXPECT_TRUE(HeldRanges(db.Locks).empty());
}

TEST(TableLocks, ReadersShareTheTableAndDrawAgainOnTheSameByte) {
    TempFolder folder;
    Database db(folder.Engine(), {"Customer"}, {});
    CountedLocks second(&db.Directory);  // another session of this program
    second.Open();
    db.Locks.Script = {5};
    // The first session holds byte 5. The second draws 5, is refused, and gets 9 on its next
    // attempt. Readers meet only on the same byte, never on the table as a whole.
    second.Script = {5, 9};
    ASSERT_TRUE(db.Locks.GetTableLocks("Customer")->ReadLock());
    TDataTableLocks* t = second.GetTableLocks("Customer");
    ASSERT_TRUE(t->ReadLock());
    EXPECT_EQ(t->ReadOffset, 9);
    EXPECT_EQ(second.Draws, 2u);

    // A reader in another program joins them.
    std::string path = folder.Engine();
    EXPECT_EQ(ChildErrorCode(path, {}, [](TDataDirectoryLocks& l) { l.GetTableLocks("Customer")->ReadLock(); }),
              0);
}

// The parameter chooses the file-size mode, so real programs exclude each other in both layouts.
class CrossProgramLocks : public ::testing::TestWithParam<bool> {};

TEST_P(CrossProgramLocks, ReaderWaitsOutAWriterInAnotherProgram) {
    TempFolder folder;
    LockSettings settings{.LargeFiles = GetParam(), .Retries = 3, .Wait = 1};
    // Opened before the child starts, so the file already lists "Customer" and both programs use
    // slot 1 for it.
    Database db(folder.Engine(), {"Customer"}, settings);
    auto writer = HoldInChild(folder.Engine(), settings,
                              [](TDataDirectoryLocks& l) { l.GetTableLocks("Customer")->WriteLock(true); });
    ASSERT_TRUE(writer->Ready);

    TDataTableLocks* t = db.Locks.GetTableLocks("Customer");
    const auto start = std::chrono::steady_clock::now();
    auto e = ExpectEngineError(VARNOK_READLOCK, [&] { t->ReadLock(); });
    // Retry count 3, wait 1 ms: given up after 3 ms, with attempts closer
    // together than the wait (at least the four the count names).
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3));
    EXPECT_GE(db.Locks.Draws, 4u);
    EXPECT_NE(std::string(e.what()).find("Cannot read lock the table 'Customer'"), std::string::npos);
    EXPECT_EQ(e.DatabaseName, "TestDb");
    ExpectEngineError(VARNOK_WRITELOCK, [&] { t->WriteLock(true); });
    ExpectEngineError(VARNOK_TRANSLOCK, [&] { t->TransLock(); });
    // The whole-database ranges include slot 1's bytes, so one writer on one table is enough to
    // refuse them.
    ExpectEngineError(VARNOK_TRANSLOCK, [&] { db.Locks.TransLockDatabase(); });
    ExpectEngineError(VARNOK_TRANSLOCK, [&] { db.Locks.WriteLockDatabase(); });
    EXPECT_EQ(t->Flags, 0);
    EXPECT_TRUE(HeldRanges(db.Locks).empty());

    // Another table of the database is free.
    EXPECT_TRUE(db.Locks.GetTableLocks("Orders")->WriteLock(true));
    // Ending the child frees its locks, and the same slot object that was refused before can now
    // be locked.
    writer.reset();
    EXPECT_TRUE(t->ReadLock());
}

TEST_P(CrossProgramLocks, RetryCountZeroMakesOneAttempt) {
    TempFolder folder;
    LockSettings settings{.LargeFiles = GetParam(), .Retries = 0, .Wait = 5000};
    Database db(folder.Engine(), {"Customer"}, settings);
    auto writer = HoldInChild(folder.Engine(), settings,
                              [](TDataDirectoryLocks& l) { l.GetTableLocks("Customer")->WriteLock(false); });
    ASSERT_TRUE(writer->Ready);
    auto start = std::chrono::steady_clock::now();
    ExpectEngineError(VARNOK_READLOCK, [&] { db.Locks.GetTableLocks("Customer")->ReadLock(); });
    ExpectEngineError(VARNOK_WRITELOCK, [&] { db.Locks.GetTableLocks("Customer")->WriteLock(false); });
    // The one draw is the read lock's. A write lock takes a fixed range and draws no offset.
    EXPECT_EQ(db.Locks.Draws, 1u);
    // No pause follows the last failed attempt.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

INSTANTIATE_TEST_SUITE_P(BothFileSizeModes, CrossProgramLocks, ::testing::Bool());

TEST(TableLocks, FailedWriteLockGivesBackOnlyTheTransactionByteItTook) {
    TempFolder folder;
    Database db(folder.Engine(), {"Customer"}, {});
    auto reader = HoldInChild(folder.Engine(), {},
                              [](TDataDirectoryLocks& l) { l.GetTableLocks("Customer")->ReadLock(); });
    ASSERT_TRUE(reader->Ready);
    TDataTableLocks* t = db.Locks.GetTableLocks("Customer");

    // The byte is taken, the range is not: the byte goes back.
    ExpectEngineError(VARNOK_WRITELOCK, [&] { t->WriteLock(true); });
    EXPECT_EQ(t->Flags, 0);
    EXPECT_TRUE(HeldRanges(db.Locks).empty());

    // A byte held before the call stays held.
    ASSERT_TRUE(t->TransLock());
    ExpectEngineError(VARNOK_WRITELOCK, [&] { t->WriteLock(true); });
    // The failed call restores the state it found, not an empty one: the byte belongs to the
    // earlier TransLock and only the range is missing.
    EXPECT_EQ(t->Flags, tlTransByteHeld);
    EXPECT_EQ(HeldRanges(db.Locks).size(), 1u);

    reader.reset();
    // The result tells whether this call took the transaction byte, not whether the lock was got;
    // a refusal is thrown instead.
    EXPECT_FALSE(t->WriteLock(true));  // the byte was held already
    EXPECT_EQ(t->Flags, tlTransByteHeld | tlWriteLockHeld);
    EXPECT_FALSE(t->WriteLock(true));  // held: nothing happens
    // Passing false frees the range and keeps the transaction byte; the later call with true frees
    // both.
    t->WriteUnlock(false);
    EXPECT_EQ(t->Flags, tlTransByteHeld);
    EXPECT_FALSE(t->WriteLock(false));
    EXPECT_EQ(t->Flags, tlTransByteHeld | tlWriteLockHeld);
    t->WriteUnlock(true);
    EXPECT_EQ(t->Flags, 0);
    EXPECT_TRUE(HeldRanges(db.Locks).empty());
}

TEST(DatabaseLocks, TransactionRangeHoldsWritersAndWriteRangeHoldsReaders) {
    TempFolder folder;
    Database db(folder.Engine(), {"Customer", "Orders"}, {});
    std::string path = folder.Engine();
    auto read = [](TDataDirectoryLocks& l) { l.GetTableLocks("Orders")->ReadLock(); };
    auto write = [](TDataDirectoryLocks& l) { l.GetTableLocks("Orders")->WriteLock(true); };
    auto trans = [](TDataDirectoryLocks& l) { l.GetTableLocks("Orders")->TransLock(); };

    db.Locks.TransLockDatabase();
    // Locking the whole database marks each slot as well. That is how a table's own calls know
    // that their byte is already covered.
    for (auto& slot : db.Locks.TableLocks) EXPECT_EQ(slot->Flags, tlTransByteHeld);
    EXPECT_EQ(ChildErrorCode(path, {}, read), 0);  // readers go on
    EXPECT_EQ(ChildErrorCode(path, {}, write), 27);
    EXPECT_EQ(ChildErrorCode(path, {}, trans), 29);
    // This program's own writers work inside the range it holds.
    EXPECT_FALSE(db.Locks.TableLocks[1]->WriteLock(true));
    // The byte belongs to the database lock, so false must be passed here. With true the slot
    // would lose its mark and its byte while the database lock is still in force.
    db.Locks.TableLocks[1]->WriteUnlock(false);
    db.Locks.TransUnlockDatabase();
    for (auto& slot : db.Locks.TableLocks) EXPECT_EQ(slot->Flags, 0);
    EXPECT_EQ(ChildErrorCode(path, {}, write), 0);

    db.Locks.WriteLockDatabase();
    // Unlike a table's WriteLock(true), the database write lock marks no transaction byte, which
    // is why another program can still take one below.
    for (auto& slot : db.Locks.TableLocks) EXPECT_EQ(slot->Flags, tlWriteLockHeld);
    // Whatever offset the reader draws, its byte lies inside the range held here, so each retry
    // fails as well.
    EXPECT_EQ(ChildErrorCode(path, {}, read), 25);
    EXPECT_EQ(ChildErrorCode(path, {}, trans), 0);  // the transaction bytes stay free
    db.Locks.WriteUnlockDatabase();
    for (auto& slot : db.Locks.TableLocks) EXPECT_EQ(slot->Flags, 0);
    EXPECT_EQ(ChildErrorCode(path, {}, read), 0);
    EXPECT_TRUE(HeldRanges(db.Locks).empty());
}

TEST(DatabaseLocks, UnlockingWhatIsNotHeldFails) {
    TempFolder folder;
    Database db(folder.Engine(), {"Customer"}, {});
    TDataTableLocks* t = db.Locks.GetTableLocks("Customer");
    // Each case marks as held what it then fails to release; the mark stays.
    struct Case {
        // The mark set on the slot before the call. For the header and database calls it is 0,
        // since those fail without one.
        uint8_t Flags;
        uint16_t Code;
        const char* Message;
        std::function<void()> Body;
    };
    const Case cases[] = {
        {0, VARNOK_LOCKREADUNLOCK, "Cannot read unlock the lock file for the database 'TestDb'",
         [&] { db.Locks.ReadUnlockHeader(); }},
        {0, VARNOK_LOCKWRITEUNLOCK, "Cannot write unlock the lock file for the database 'TestDb'",
         [&] { db.Locks.WriteUnlockHeader(); }},
        {0, VARNOK_TRANSUNLOCK, "Transaction cannot unlock the database 'TestDb'",
         [&] { db.Locks.TransUnlockDatabase(); }},
        {0, VARNOK_TRANSUNLOCK, "Transaction cannot unlock the database 'TestDb'",
         [&] { db.Locks.WriteUnlockDatabase(); }},
        {tlReadLockHeld, VARNOK_READUNLOCK, "Cannot read unlock the table 'Customer'",
         [&] { t->ReadUnlock(); }},
        {tlWriteLockHeld, VARNOK_WRITEUNLOCK, "Cannot write unlock the table 'Customer'",
         [&] { t->WriteUnlock(true); }},
        {tlTransByteHeld, VARNOK_WRITEUNLOCK, "Cannot write unlock the table 'Customer'",
         [&] { t->WriteUnlock(true); }},
        {tlTransByteHeld, VARNOK_TRANSUNLOCK, "Transaction cannot unlock the database 'TestDb'",
         [&] { t->TransUnlock(); }},
    };
    for (const Case& c : cases) {
        // Only the mark is set and no byte is locked, so the unlock gets as far as the file and
        // fails there. Clearing the mark before a successful release would lose track of a lock
        // still held.
        t->Flags = c.Flags;
        auto e = ExpectEngineError(c.Code, c.Body);
        EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
        EXPECT_EQ(t->Flags, c.Flags);
    }
    // No lock stands behind the last mark, so it is taken away before the database closes.
    t->Flags = 0;
}

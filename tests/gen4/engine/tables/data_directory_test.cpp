// Databases: the directory's life and lock file, its table list, the refusals of
// a database without locks, temporary names and transactions, with real second
// programs (forked children with their own engine) where locks matter.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "gen4/engine/tables/directory_test_support.h"
#include "gen4/engine/core/engine_test_support.h"
#include "gen4/engine/files/file_test_support.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/tables/lock_file.h"
#include "gen4/engine/tables/table_locks.h"
#include "gen4/support/os.h"
#include "gen4/support/safe_object.h"

using namespace varnok4;
using namespace varnok4_test;

namespace {

using Steps = std::vector<std::string>;

class DirectoryTest : public ::testing::Test {
protected:
    // Calling this again gives the same directory with one more reference, because the session
    // finds it by its folder.
    TDataDirectory* Open(bool keepTablesOpen = false) {
        return Session.OpenDatabase("db", Folder.Engine(), keepTablesOpen, false, false);
    }
    // A table's files as the fakes read them.
    void MakeTable(const std::string& name, bool withBlobs = false) {
        Folder.WriteFile(name + ".dat", name + " data");
        Folder.WriteFile(name + ".idx", name + " index");
        if (withBlobs) Folder.WriteFile(name + ".blb", name + " blobs");
    }
    // Among the flags, the third argument asks for exclusive use, the fifth and sixth are the
    // cursor's result-set and natural-order flags, and the seventh makes the opener uncounted.
    // Here all of these are false.
    TDirectoryTable* OpenShared(TDataDirectory* dir, const std::string& name) {
        return dir->OpenTable(name, {}, false, false, false, false, false, true);
    }
    // Gives the steps since the last call and empties the log, so each check covers only what came
    // after the previous one.
    Steps TakeLog() {
        Steps log = std::move(Script().Log);
        // A vector that was moved from has no promised content, so it is emptied explicitly.
        Script().Log.clear();
        return log;
    }

    TempFolder Folder;
    StandInTablesScope Tables;
    Program Prog;
    TDataSession Session{Prog.Engine};
};

// The engine error code `body` raises in a second program, 0 when none.
int ChildErrorCode(const std::function<void()>& body) {
    // An engine error comes back as a small number: 29 for a transaction lock held elsewhere, 13
    // for refused access, 2 for any other engine error. An exception of another type is not caught
    // here.
    return RunInChild([&] {
        try {
            body();
        } catch (const EVARNOKEngineError& e) {
            return e.ErrorCode == VARNOK_TRANSLOCK ? 29 : e.ErrorCode == VARNOK_OSEACCES ? 13 : 2;
        }
        return 0;
    });
}

// A second program's database on the same folder.
struct OtherProgram {
    // Members are initialised in the order they are declared, so Prog and Session exist when
    // Directory is opened through them. Directory has to stay declared after Session.
    explicit OtherProgram(const std::string& folder) : Directory(Session.OpenDatabase("db", folder, false, false, false)) {}
    Program Prog;
    TDataSession Session{Prog.Engine};
    TDataDirectory* Directory;
};

}  // namespace

TEST_F(DirectoryTest, SessionsMakeDirectoriesThatOwnTheirLockFiles) {
    TDataDirectory* dir = Open();
    EXPECT_EQ(dir->GetPath(), Folder.Engine());
    // Engine paths end in a backslash; the display name is the same path without it.
    EXPECT_EQ(dir->GetDisplayName(), RemoveTrailingBackslash(Folder.Engine()));
    EXPECT_FALSE(dir->NoLocks);
    EXPECT_FALSE(dir->IsInMemory());
    EXPECT_TRUE(Folder.Exists("varnok.lck"));
    // The folder decides, not the name: "other" gets the directory already open as "db", and the
    // reference count rises to 2.
    EXPECT_EQ(Session.OpenDatabase("other", Folder.Engine(), false, false, false), dir);
    EXPECT_EQ(dir->GetReferenceCount(), 2);

    // The handle names the database until it is freed with its last user.
    const int32_t handle = dir->GetHandle();
    EXPECT_EQ(TSafeObject::Lookup(handle, SafeObjectKind::Database), dir);
    // Two opens need two closes; the handle is checked once both users are gone.
    Session.CloseDatabase(dir, false);
    Session.CloseDatabase(dir, false);
    EXPECT_FALSE(TSafeObject::IsValid(handle, SafeObjectKind::Database));

    // "Memory" keeps its lock file, like its tables, in the memory registry.
    TDataDirectory* memory = Session.OpenDatabase("MEMORY", "", false, false, false);
    EXPECT_TRUE(memory->IsInMemory());
    EXPECT_EQ(memory->GetPath(), "");
    EXPECT_FALSE(memory->NoLocks);
    // The second argument asks the memory registry instead of the disk.
    EXPECT_TRUE(Prog.Engine.FileExists("varnok.lck", true));

    // Made directly and not through the session, so this scope owns it. The name of 70 characters
    // is cut to 60.
    TDataDirectory named(Session, std::string(70, 'n'), Folder.Engine());
    EXPECT_EQ(named.GetDatabaseName(), std::string(60, 'n'));
    named.AddReference();
    named.ReleaseReference();
    // One reference added and two released end at zero. The count can still be read afterwards, so
    // releasing the last reference does not itself destroy the object.
    named.ReleaseReference();
    EXPECT_EQ(named.GetReferenceCount(), 0);
}

TEST_F(DirectoryTest, WithoutLocksTablesCannotChangeAndTransactionsDoNotStart) {
    // Read-only media: the lock file cannot be written.
    MakeTable("Orders");
    // The file must exist and be read-only before the database is opened, because NoLocks is
    // already settled when Open() returns.
    Folder.WriteFile("varnok.lck", std::string(8, '\0'));
    ASSERT_EQ(chmod(Folder.OsPath("varnok.lck").c_str(), 0444), 0);
    TDataDirectory* dir = Open();
    ASSERT_TRUE(dir->NoLocks);
    // A folder where no lock file can be made.
    TDataDirectory missing(Session, "missing", Folder.Engine() + "missing\\");
    ASSERT_TRUE(missing.NoLocks);

    // Both kinds of database refuse alike. The missing folder holds no Orders, yet the error is
    // VARNOK_OSEACCES and not VARNOK_OSENOENT, so the refusal comes before any search for the
    // table.
    for (TDataDirectory* d : {dir, &missing}) {
        ExpectEngineError(VARNOK_OSEACCES, [&] { d->CreateTable("New", NoDefinition(), false); });
        ExpectEngineError(VARNOK_OSEACCES, [&] { d->RenameTable("Orders", nullptr, false, "Old"); });
        ExpectEngineError(VARNOK_OSEACCES, [&] { d->DeleteTable("Orders"); });
    }
    EXPECT_TRUE(Folder.Exists("Orders.dat"));

    // Tables open read-only; a transaction is silently not started.
    TDirectoryTable* orders = OpenShared(dir, "Orders");
    EXPECT_TRUE(orders->ReadOnly);
    dir->StartTransaction();
    dir->StartTransaction({"Orders"});
    EXPECT_FALSE(dir->InTransaction);
    dir->Commit(true, true);
    dir->Rollback();
    // No start, commit or rollback reached the table: all four transaction calls above did nothing
    // and raised nothing.
    EXPECT_EQ(TakeLog(), (Steps{"open Orders"}));
}

TEST_F(DirectoryTest, OneTableObjectPerNameCountedByItsUsers) {
    MakeTable("Orders");
    TDataDirectory* dir = Open();
    TDirectoryTable* a = OpenShared(dir, "Orders");
    // Blanks, case and the data extension do not make another table.
    TDirectoryTable* b = OpenShared(dir, " orders.DAT ");
    EXPECT_EQ(a, b);
    // Both opens returned one object, so `a` and `b` are two users of the same table and each
    // needs its own close.
    EXPECT_EQ(a->OpenCount, 2);
    EXPECT_EQ(dir->GetTables().size(), 1u);
    int32_t index = -1;
    EXPECT_TRUE(dir->FindTable("ORDERS", index));
    EXPECT_EQ(index, 0);
    EXPECT_FALSE(dir->FindTable("Customer", index));

    dir->CloseTable(b, false, false, false, false);
    EXPECT_EQ(dir->GetTables().size(), 1u);
    dir->CloseTable(a, false, false, false, false);
    EXPECT_TRUE(dir->GetTables().empty());
    // One "open" for two openers: the second only raised the count, and the files were closed with
    // the last user.
    EXPECT_EQ(TakeLog(), (Steps{"open Orders", "close Orders", "free Orders"}));
    // A table the list does not hold is not read, only refused.
    ExpectEngineError(VARNOK_OSENOENT, [&] { dir->CloseTable(a, false, false, false, false); });

    // A failed open leaves nothing behind.
    ExpectEngineError(VARNOK_OSENOENT, [&] { OpenShared(dir, "Missing"); });
    EXPECT_TRUE(dir->GetTables().empty());
    EXPECT_EQ(Script().Live, 0);
}

TEST_F(DirectoryTest, OrdinaryCursorsAreThoseWithBothOrNeitherKindFlag) {
    MakeTable("Orders");
    TDataDirectory* dir = Open();
    struct Case {
        bool ResultSet, NaturalOrder;
        uint16_t Counted;
    };
    // A cursor is counted when its two flags are equal: false/false and true/true give 1, the
    // mixed pairs give 0.
    for (Case c : {Case{false, false, 1}, Case{true, false, 0}, Case{false, true, 0}, Case{true, true, 1}}) {
        TDirectoryTable* table = dir->OpenTable("Orders", {}, false, false, c.ResultSet, c.NaturalOrder, false, true);
        EXPECT_EQ(table->CursorCount, c.Counted);
        // A second, ordinary opener comes and goes; the count must return to what the first one
        // left, be it 0 or 1.
        TDirectoryTable* other = OpenShared(dir, "Orders");
        dir->CloseTable(other, false, false, false, false);
        EXPECT_EQ(table->CursorCount, c.Counted);
        // The close repeats the flags of the open, so that it takes back exactly what the open had
        // counted.
        dir->CloseTable(table, false, c.ResultSet, c.NaturalOrder, false);
    }
    // An uncounted opener counts neither as opener nor as cursor.
    TDirectoryTable* table = dir->OpenTable("Orders", {}, false, false, false, false, true, true);
    EXPECT_EQ(table->OpenCount, 0);
    EXPECT_EQ(table->CursorCount, 0);
    EXPECT_TRUE(table->IsOpen);
    // The last argument marks the closer as uncounted, matching the open. The table still goes,
    // though its OpenCount never rose above zero.
    dir->CloseTable(table, false, false, false, true);
    EXPECT_TRUE(dir->GetTables().empty());
}

TEST_F(DirectoryTest, ExclusiveUseIsRefusedWhileOthersHoldTheTable) {
    MakeTable("Orders");
    TDataDirectory* dir = Open();
    TDirectoryTable* shared = OpenShared(dir, "Orders");
    // The refusal holds within one directory as well: the shared opener here belongs to the same
    // session.
    ExpectEngineError(VARNOK_OSEACCES, [&] { dir->OpenTable("Orders", {}, true, false, false, false, false, true); });
    dir->CloseTable(shared, false, false, false, false);

    TDirectoryTable* exclusive = dir->OpenTable("Orders", {}, true, false, false, false, false, true);
    // A table held exclusively is shared with nobody and carries no lock object.
    EXPECT_EQ(exclusive->TableLocks, nullptr);
    auto e = ExpectEngineError(VARNOK_OSEACCES, [&] { OpenShared(dir, "Orders"); });
    EXPECT_NE(std::string(e.what()).find("Orders"), std::string::npos);
    dir->CloseTable(exclusive, false, false, false, false);

    // A table held only by the transaction it is in may be taken exclusively.
    shared = OpenShared(dir, "Orders");
    // A transaction without names takes in the tables already open, so Orders joins it here.
    dir->StartTransaction();
    // The last opener leaves, but the transaction keeps the table in the list. The exclusive open
    // below therefore finds the same object, with no other user to refuse for, and becomes its
    // only counted opener.
    dir->CloseTable(shared, false, false, false, false);
    ASSERT_EQ(dir->GetTables().size(), 1u);
    TDirectoryTable* again = dir->OpenTable("Orders", {}, true, false, false, false, false, true);
    EXPECT_EQ(again, shared);
    EXPECT_EQ(again->OpenCount, 1);
    dir->Rollback();
}

TEST_F(DirectoryTest, KeptOpenTablesStayUntilDeletedOrTakenExclusively) {
    MakeTable("Orders");
    MakeTable("Items");
    TDataDirectory* dir = Open(true);
    EXPECT_TRUE(dir->KeepTablesOpen);
    TDirectoryTable* orders = OpenShared(dir, "Orders");
    dir->CloseTable(orders, false, false, false, false);
    ASSERT_EQ(dir->GetTables().size(), 1u);
    EXPECT_TRUE(orders->IsOpen);
    // A kept table without users does not count as unused; this call leaves it open.
    dir->FreeUnusedTables();
    EXPECT_EQ(dir->GetTables().size(), 1u);
    EXPECT_EQ(OpenShared(dir, "Orders"), orders);
    dir->CloseTable(orders, false, false, false, false);
    // Two opens and two closes caused a single real open: the second opener got the idle table
    // back.
    EXPECT_EQ(TakeLog(), (Steps{"open Orders"}));

    // Deleting closes it first.
    dir->DeleteTable("Orders");
    EXPECT_EQ(TakeLog(), (Steps{"close Orders", "delete Orders", "free Orders"}));
    EXPECT_FALSE(Folder.Exists("Orders.dat"));
    EXPECT_TRUE(dir->GetTables().empty());

    // An exclusive opener finds the idle table closed and opened anew for it.
    TDirectoryTable* items = OpenShared(dir, "Items");
    dir->CloseTable(items, false, false, false, false);
    TDirectoryTable* exclusive = dir->OpenTable("Items", {}, true, false, false, false, false, true);
    EXPECT_EQ(exclusive, items);
    EXPECT_TRUE(exclusive->Exclusive);
    dir->CloseTable(exclusive, false, false, false, false);
    // Keeping tables open does not extend to an exclusive one: its close really closes and frees
    // the table, although the database was opened with keepTablesOpen.
    EXPECT_EQ(TakeLog(), (Steps{"open Items", "close Items", "open Items", "close Items", "free Items"}));
}

TEST_F(DirectoryTest, CreateRenameAndDeleteRefuseTablesInUse) {
    MakeTable("Orders");
    TDataDirectory* dir = Open();
    // The creator gets the table open and exclusive, as its one user, and has to close it before
    // anyone can delete or rename it.
    TDirectoryTable* created = dir->CreateTable("Invoices", NoDefinition(), false);
    EXPECT_EQ(created->OpenCount, 1);
    EXPECT_TRUE(created->Exclusive);
    EXPECT_TRUE(Folder.Exists("Invoices.dat"));
    ExpectEngineError(VARNOK_OSEACCES, [&] { dir->CreateTable("Invoices", NoDefinition(), false); });
    // The name is matched without regard to case, so "invoices" is the table in use.
    ExpectEngineError(VARNOK_OSEACCES, [&] { dir->DeleteTable("invoices"); });
    dir->CloseTable(created, false, false, false, false);
    EXPECT_TRUE(dir->GetTables().empty());

    // A failed create frees the object it made.
    Script().FailCreate.insert("Broken");
    ExpectEngineError(VARNOK_WRITEERR, [&] { dir->CreateTable("Broken", NoDefinition(), false); });
    EXPECT_TRUE(dir->GetTables().empty());
    EXPECT_EQ(Script().Live, 0);

    TDirectoryTable* orders = OpenShared(dir, "Orders");
    ExpectEngineError(VARNOK_OSEACCES, [&] { dir->RenameTable("Orders", nullptr, false, "Old"); });
    dir->CloseTable(orders, false, false, false, false);
    TakeLog();

    // Tables nobody holds are handled through a transient object.
    dir->RenameTable("Orders", nullptr, true, "Old");
    // There is no "open" in the log: the transient object renames the files without opening the
    // table and is then freed.
    EXPECT_EQ(TakeLog(), (Steps{"rename Orders Old", "free Orders"}));
    // With the third argument true the files get the backup extensions, .dbk for the data and .ibk
    // for the index.
    EXPECT_TRUE(Folder.Exists("Old.dbk"));
    EXPECT_TRUE(Folder.Exists("Old.ibk"));
    dir->RenameTable("Invoices", nullptr, false, "Bills");
    dir->DeleteTable("Bills");
    EXPECT_FALSE(Folder.Exists("Bills.dat"));
    EXPECT_FALSE(Folder.Exists("Invoices.dat"));
}

TEST_F(DirectoryTest, TemporaryNamesTakeTheFirstFreeCounter) {
    // The prefix is the number in decimal, at most five characters and without a sign.
    // uint32_t(-42) is 4294967254, which would be cut to "42949"; the result "42" shows that the
    // value is read as signed.
    EXPECT_EQ(TempTableNamePrefix(7), "7");
    EXPECT_EQ(TempTableNamePrefix(123456789), "12345");
    EXPECT_EQ(TempTableNamePrefix(uint32_t(-42)), "42");

    TDataDirectory* dir = Open();
    // The prefix comes from the calling thread, so the expected names must be worked out on the
    // thread that runs the test.
    const std::string prefix = TempTableNamePrefix(CurrentThreadId());
    EXPECT_EQ(dir->MakeTempTableName(), prefix + "0.dat");
    Folder.WriteFile(prefix + "0.dat", "taken");
    EXPECT_EQ(dir->MakeTempTableName(), prefix + "1.dat");
    // A table of the open list is taken as well.
    Folder.WriteFile(prefix + "1.dat", "");
    Folder.WriteFile(prefix + "1.idx", "");
    // Opened while its files exist; the data file is removed next, so that only the open list can
    // tell that counter 1 is taken.
    TDirectoryTable* held = OpenShared(dir, prefix + "1");
    std::remove(Folder.OsPath(prefix + "1.dat").c_str());
    EXPECT_EQ(dir->MakeTempTableName(), prefix + "2.dat");
    dir->CloseTable(held, false, false, false, false);
}

// The search for a free temporary name makes each candidate's names once: it
// must stop at the counter that asking TableExists of each candidate stops at,
// in a folder, in one private to the program (asked of the registry alone) and
// in memory, with counters taken by a file and by a table in use.
TEST_F(DirectoryTest, TemporaryNamesAgreeWithAskingWhetherEachTableExists) {
    const std::string prefix = TempTableNamePrefix(CurrentThreadId());
    const std::string temporary = Prog.Engine.TableDataTempExtension();
    // The slow reference answer: it asks TableExists for counter 0, 1, 2 and so on, and returns
    // the first name that is free.
    const auto asked = [&](TDataDirectory* dir) {
        for (int counter = 0;; ++counter) {
            const std::string candidate = prefix + std::to_string(counter) + Prog.Engine.TableDataExtension();
            if (!dir->TableExists(candidate, false, true)) return candidate;
        }
    };
    TDataDirectory* dir = Open();
    TDataDirectory* memory = Session.OpenDatabase("MEMORY", "", false, false, false);
    // Compares both ways of searching for the folder as shared, the folder as private, and the
    // memory database. Each call leaves the folder marked private, and the next one begins by
    // setting it back.
    const auto agree = [&](const std::string& step, const std::string& expected) {
        for (const bool own : {false, true}) {
            dir->SetPrivateToProcess(own);
            const std::string made = dir->MakeTempTableName();
            EXPECT_EQ(made, asked(dir)) << step << (own ? " (private folder)" : "");
            // The expected name holds only for the shared folder. A private one asks the registry
            // alone, so a file merely lying on disk takes no counter there and the first free name
            // may differ.
            if (!own) {
                EXPECT_EQ(made, prefix + expected) << step;
            }
        }
        EXPECT_EQ(memory->MakeTempTableName(), asked(memory)) << step << " (memory)";
    };
    agree("nothing taken", "0.dat");
    // A file with the engine's temporary data extension takes counter 0 although no 0.dat was
    // written, so a search that looked only for the .dat name would stop too early.
    Folder.WriteFile(prefix + "0" + temporary, "taken");
    TBaseFile* file = nullptr;
    // The same name is also made in the memory registry, for the search in the memory database. It
    // stays taken until the CloseFile at the end.
    const int32_t handle = Prog.Engine.CreateFile(prefix + "0" + temporary, true, file, false, false, false);
    ASSERT_GT(handle, 0);
    agree("a file of counter 0", "1.dat");
    Folder.WriteFile(prefix + "1.dat", "");
    Folder.WriteFile(prefix + "1.idx", "");
    TDirectoryTable* held = OpenShared(dir, prefix + "1");
    std::remove(Folder.OsPath(prefix + "1.dat").c_str());
    agree("a table of counter 1 in use without its data file", "2.dat");
    dir->CloseTable(held, false, false, false, false);
    // Counter 1 is free again although 1.idx still lies in the folder: an index file alone does
    // not make a table. Counter 0 is still taken.
    agree("the table of counter 1 closed", "1.dat");
    Prog.Engine.CloseFile(file, true, handle);
}

TEST_F(DirectoryTest, TableNamesAndExistence) {
    MakeTable("Orders");
    MakeTable("Items");
    // An index without a data file: it must neither be listed nor count as an existing table.
    Folder.WriteFile("Notes.idx", "");
    TDataDirectory* dir = Open();
    std::vector<std::string> names = dir->GetTableNames();
    // The order in which a folder lists its files is not fixed, so the names are sorted before
    // comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (Steps{"Items", "Orders"}));

    TDirectoryTable* items = OpenShared(dir, "Items");
    // Items is now known through its open table object alone, which is what the open-list case
    // below relies on.
    std::remove(Folder.OsPath("Items.dat").c_str());
    struct Case {
        const char* Name;
        bool OpenListOnly, Expected;
    };
    // Orders exists on disk but is not open, so it is found by the full question and not by the
    // open list. "orders.dat" shows that case and extension do not matter.
    for (Case c : {Case{"Orders", false, true}, Case{"orders.dat", false, true}, Case{"Orders", true, false},
                   Case{"Items", true, true}, Case{"Notes", false, false}, Case{"Nothing", false, false}}) {
        EXPECT_EQ(dir->TableExists(c.Name, c.OpenListOnly, false), c.Expected) << c.Name;
    }
    dir->CloseTable(items, false, false, false, false);
}

TEST_F(DirectoryTest, RestrictedTransactionsTakeTheTablesInSlotOrder) {
    TDataDirectory* dir = Open();
    // Slots are given in the order tables are first opened: Customer 1, Orders 2.
    MakeTable("Customer");
    MakeTable("Orders");
    MakeTable("Items");
    for (const char* name : {"Customer", "Orders", "Items"}) {
        dir->CloseTable(OpenShared(dir, name), false, false, false, false);
    }
    TakeLog();

    // The names are given against the slot order. The tables are opened as named, Orders then
    // customer, but started by slot: customer in 1, Orders in 2. Programs naming the same tables
    // in different orders thus take the locks in the same order.
    dir->StartTransaction({"Orders.dat", "customer"});
    EXPECT_TRUE(dir->InTransaction);
    EXPECT_TRUE(dir->RestrictedTransaction);
    EXPECT_EQ(TakeLog(), (Steps{"open Orders", "open customer", "start customer", "start Orders"}));
    ASSERT_EQ(dir->GetTransTables().size(), 2u);
    EXPECT_EQ(dir->GetTransTables()[0]->LockSlot(), 1);
    EXPECT_EQ(dir->GetTransTables()[1]->LockSlot(), 2);
    // Another program cannot take the transaction bytes meanwhile; Items is free.
    const std::string folder = Folder.Engine();
    auto transLock = [folder](const char* table) {
        return ChildErrorCode([&] {
            StandInTablesScope tables;
            OtherProgram other(folder);
            other.Directory->Locks->GetTableLocks(table)->TransLock();
        });
    };
    EXPECT_EQ(transLock("Customer"), 29);
    EXPECT_EQ(transLock("Orders"), 29);
    EXPECT_EQ(transLock("Items"), 0);
    // Opened during a restricted transaction, a table does not join it.
    TDirectoryTable* items = OpenShared(dir, "Items");
    EXPECT_FALSE(items->InTransaction());

    // With both flags false this is only a checkpoint: the tables log "checkpoint", and the
    // transaction and its locks go on until the commit below.
    dir->Commit(false, false);
    EXPECT_TRUE(dir->InTransaction);
    dir->Commit(true, true);
    EXPECT_FALSE(dir->InTransaction);
    EXPECT_TRUE(dir->GetTransTables().empty());
    // Tables opened for the transaction alone go with its end.
    EXPECT_EQ(TakeLog(), (Steps{"open Items", "checkpoint Orders", "checkpoint customer", "commit Orders flush",
                                "commit customer flush", "free Orders", "free customer"}));
    // The end of the transaction gives the table's lock back to other programs.
    EXPECT_EQ(transLock("Customer"), 0);
    dir->CloseTable(items, false, false, false, false);
}

TEST_F(DirectoryTest, TransactionsOverAllTablesHoldTheDatabaseRange) {
    MakeTable("A");
    MakeTable("B");
    MakeTable("C");
    TDataDirectory* dir = Open();
    TDirectoryTable* a = OpenShared(dir, "A");
    dir->StartTransaction();
    EXPECT_FALSE(dir->RestrictedTransaction);
    const std::string folder = Folder.Engine();
    // Tries a transaction over the whole database from a second program: 29 while this one holds
    // the range, 0 once it is free.
    auto databaseLock = [folder] {
        return ChildErrorCode([&] {
            StandInTablesScope tables;
            OtherProgram other(folder);
            other.Directory->StartTransaction();
            // A start can be skipped silently, as in a database without locks. Without this check
            // such a skip would return 0 and pass for a lock that was obtained.
            if (!other.Directory->InTransaction) throw std::runtime_error("not started");
        });
    };
    EXPECT_EQ(databaseLock(), 29);

    // Tables opened meanwhile join, unless a result-set cursor opens them.
    TDirectoryTable* b = OpenShared(dir, "B");
    // The fifth argument marks a result-set cursor, which keeps C out of the transaction.
    TDirectoryTable* c = dir->OpenTable("C", {}, false, false, true, false, false, true);
    EXPECT_TRUE(b->InTransaction());
    EXPECT_FALSE(c->InTransaction());
    // B loses its only opener but stays in the list for the transaction; "free B" appears in the
    // log after the rollback.
    dir->CloseTable(b, false, false, false, false);
    dir->Rollback();
    EXPECT_FALSE(dir->InTransaction);
    // The rollback goes backwards, B before A. A and C stay open because `a` and `c` still hold
    // them.
    EXPECT_EQ(TakeLog(), (Steps{"open A", "start A", "open B", "start B", "open C", "rollback B", "rollback A",
                                "free B"}));
    EXPECT_EQ(databaseLock(), 0);

    // A table that cannot start rolls back the others and frees the range.
    Script().FailStart.insert("C");
    ExpectEngineError(VARNOK_TRANSLOCK, [&] { dir->StartTransaction(); });
    EXPECT_FALSE(dir->InTransaction);
    EXPECT_EQ(TakeLog(), (Steps{"start A", "rollback A"}));
    EXPECT_EQ(databaseLock(), 0);
    // C was opened as a result-set cursor, so its close passes the same flag.
    dir->CloseTable(c, false, true, false, false);
    dir->CloseTable(a, false, false, false, false);
}

// Closing a database with cursors, statements, an open table and a running transaction must end
// all of them. The order is checked through two logs: `log` for the registered objects,
// Script().Log for the table.
TEST_F(DirectoryTest, TheEndOfADatabaseRollsBackAndFreesWhatIsRegistered) {
    // Serves as cursor and as statement and logs each call. Its destructor takes it off both
    // lists, whichever one it was added to, so the database's freeing has to cope with a list that
    // shrinks as its objects go.
    struct Registered : TDirectoryCursor, TDirectoryStatement {
        Registered(TDataDirectory* dir, Steps& log, std::string name)
            : Directory(dir), Log(log), Name(std::move(name)) {}
        ~Registered() override {
            Log.push_back("free " + Name);
            Directory->RemoveCursor(this);
            Directory->RemoveStatement(this);
        }
        // Only whether the thread is null is logged, so any address can stand for a thread.
        void BindCallbacksToThread(void* thread) override { Log.push_back(Name + " cursor " + (thread ? "t" : "0")); }
        void RebindCallbacks(void* thread) override { Log.push_back(Name + " statement " + (thread ? "t" : "0")); }
        TDataDirectory* Directory;
        Steps& Log;
        std::string Name;
    };
    MakeTable("A");
    TDataDirectory* dir = Open();
    Steps log;
    // Freed by the database: made here, owned by nobody else.
    auto* cursor = new Registered(dir, log, "c");
    // Registered after the cursor but freed before it: at the end the log shows "free s", then
    // "free c".
    auto* statement = new Registered(dir, log, "s");
    dir->AddCursor(cursor);
    dir->AddStatement(statement);
    struct Hook {
        static void Progress(void*, const std::string&, uint16_t) {}
        static void LogLine(void*, const std::string&) {}
    };
    dir->SetBackupProgressHook(nullptr, &Hook::Progress);
    int thread = 0;
    Session.SetServerThread(&thread);
    // Setting the session's thread reaches the registered objects through the database, once each,
    // the cursor before the statement.
    EXPECT_EQ(log, (Steps{"c cursor t", "s statement t"}));

    // The table is left open and the transaction running on purpose: the close of the database has
    // to deal with both.
    OpenShared(dir, "A");
    dir->StartTransaction();
    // Drops the open and the start, so that the later check sees only what the close did.
    TakeLog();
    Session.CloseDatabase(dir, false);
    EXPECT_EQ(log, (Steps{"c cursor t", "s statement t", "free s", "free c"}));
    EXPECT_EQ(TakeLog(), (Steps{"rollback A", "free A"}));
    // The transaction's range went with it: another session may take it.
    TDataSession other(Prog.Engine);
    // The first directory is gone, so this session opens the folder anew; its start succeeds only
    // if no lock of the old transaction is left.
    TDataDirectory* second = other.OpenDatabase("db", Folder.Engine(), false, false, false);
    second->StartTransaction();
    EXPECT_TRUE(second->InTransaction);
}

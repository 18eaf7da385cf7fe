// Tables kept open between statements: a statement's last close keeps the
// files, the next statement takes them back without opening a file, and
// nobody else (another program, another session, this session's own
// maintenance) sees a difference.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "gen4/engine/files/file_registry.h"
#include "gen4/engine/tables/data_table_test_support.h"
#include "gen4/support/child_program.h"

using namespace varnok4;
using varnok4_test::AppendRecord;
using varnok4_test::ChildProgram;
using varnok4_test::CreateTable;
using varnok4_test::ExpectEngineError;
using varnok4_test::NewTable;
using varnok4_test::OpenDirectory;
using varnok4_test::RecordMarker;
using varnok4_test::TableOptions;
using varnok4_test::TableProgram;
using varnok4_test::TempFolder;

namespace {

TableOptions NoBlobs() {
    TableOptions options;
    options.Blobs = false;
    return options;
}

// Child exit codes.
constexpr int Opened = 0;
constexpr int Refused = 1;

class KeptTablesTest : public ::testing::Test {
protected:
    void SetUp() override { CreateTable(*Database, "parts", NoBlobs()); }

    // A statement's use of a table: a natural-order cursor opens and closes it.
    TDataTable& StatementOpen(TDataDirectory& database, const std::string& name, bool exclusive = false) {
        return *static_cast<TDataTable*>(database.OpenTable(name, "", exclusive, false, false, true, false, true));
    }
    void StatementClose(TDataDirectory& database, TDataTable& table) {
        database.CloseTable(&table, true, false, true, false);
    }
    TDataTable& StatementOpen(bool exclusive = false) { return StatementOpen(*Database, "parts", exclusive); }
    void StatementClose(TDataTable& table) { StatementClose(*Database, table); }
    int64_t DiskOpens() { return Prog.Engine.FileRegistry().DiskOpenCount(); }

    // Another program opens the table, exclusively when asked, and appends a
    // record with `marker` when it got it.
    int OtherProgramOpens(bool exclusive, int marker = -1, const std::string& name = "parts") {
        ChildProgram child([&](ChildProgram&) {
            TableProgram other;
            auto database = OpenDirectory(*other.Session, Folder.Engine());
            auto table = NewTable(*database, name, exclusive);
            try {
                table->Open(false, true);
            } catch (const EVARNOKEngineError& error) {
                return error.ErrorCode == VARNOK_OSEACCES ? Refused : 3;
            }
            if (marker >= 0) AppendRecord(*table, uint8_t(marker));
            table->Close(false, false);
            return Opened;
        });
        return child.Finish();
    }

    TempFolder Folder;
    TableProgram Prog;
    std::unique_ptr<TDataDirectory> Database = OpenDirectory(*Prog.Session, Folder.Engine());
};

TEST_F(KeptTablesTest, TheNextStatementOpensNoFileAndAKeptTableKeepsNobodyOut) {
    for (bool exclusive : {false, true}) {
        SCOPED_TRACE(exclusive ? "exclusive" : "shared");
        TDataTable& first = StatementOpen(exclusive);
        // In use, the table keeps another program's exclusive open out.
        EXPECT_EQ(OtherProgramOpens(true), Refused);
        StatementClose(first);
        EXPECT_TRUE(first.IsKept());
        EXPECT_FALSE(first.IsOpen);
        EXPECT_EQ(first.DataFile->File->LockRangesSnapshot().size(), 0u);

        // Kept, it holds no share lock: another program may have it exclusively.
        EXPECT_EQ(OtherProgramOpens(true), Opened);

        const int64_t opens = DiskOpens();
        TDataTable& second = StatementOpen(exclusive);
        EXPECT_EQ(&second, &first);
        EXPECT_EQ(DiskOpens(), opens);
        EXPECT_TRUE(second.IsOpen);
        EXPECT_EQ(second.OpenCount, 1);
        // Resumed, it keeps other programs out again as an open would.
        EXPECT_EQ(OtherProgramOpens(true), Refused);
        EXPECT_EQ(OtherProgramOpens(false), exclusive ? Refused : Opened);
        StatementClose(second);
        // A mode other than the kept one opens the table anew.
        TDataTable& other = StatementOpen(!exclusive);
        EXPECT_EQ(other.Exclusive, !exclusive);
        EXPECT_GT(DiskOpens(), opens);
        StatementClose(other);
    }
}

// A table with a BLOB file keeps and takes back all three of its files.
TEST_F(KeptTablesTest, AKeptTableKeepsNobodyOutOfItsBlobFile) {
    CreateTable(*Database, "memos", TableOptions{});
    TDataTable& first = StatementOpen(*Database, "memos");
    ASSERT_TRUE(first.BlobFile->IsOpen);
    StatementClose(*Database, first);
    EXPECT_TRUE(first.IsKept());
    EXPECT_EQ(OtherProgramOpens(true, -1, "memos"), Opened);

    const int64_t opens = DiskOpens();
    TDataTable& second = StatementOpen(*Database, "memos");
    EXPECT_EQ(&second, &first);
    EXPECT_EQ(DiskOpens(), opens);
    EXPECT_TRUE(second.BlobFile->IsOpen);
    EXPECT_EQ(OtherProgramOpens(true, -1, "memos"), Refused);
    StatementClose(*Database, second);
}

TEST_F(KeptTablesTest, AChangeByAnotherProgramIsSeenByTheNextStatement) {
    for (bool exclusive : {false, true}) {
        SCOPED_TRACE(exclusive ? "exclusive" : "shared");
        TDataTable& table = StatementOpen(exclusive);
        const int32_t before = table.GetRecordCount();
        StatementClose(table);
        ASSERT_EQ(OtherProgramOpens(false, 40 + int(exclusive)), Opened);
        const int64_t opens = DiskOpens();
        TDataTable& again = StatementOpen(exclusive);
        EXPECT_GT(DiskOpens(), opens);  // read anew
        EXPECT_EQ(again.GetRecordCount(), before + 1);
        EXPECT_EQ(RecordMarker(again, before + 1), 40 + int(exclusive));
        StatementClose(again);
    }
}

TEST_F(KeptTablesTest, AFileReplacedBehindTheTablesBackIsOpenedAnew) {
    // A table of the same shape with one record, moved over the kept one's files.
    CreateTable(*Database, "spare", NoBlobs());
    {
        auto writer = NewTable(*Database, "spare", true);
        writer->Open(false, true);
        AppendRecord(*writer, 77);
        writer->Close(false, false);
    }

    TDataTable& table = StatementOpen();
    EXPECT_EQ(table.GetRecordCount(), 0);
    StatementClose(table);
    for (const std::string& extension : {Prog.Engine.TableDataExtension(), Prog.Engine.TableIndexExtension()})
        std::filesystem::rename(Folder.OsPath("spare" + extension), Folder.OsPath("parts" + extension));

    TDataTable& replaced = StatementOpen();
    EXPECT_EQ(replaced.GetRecordCount(), 1);
    EXPECT_EQ(RecordMarker(replaced, 1), 77);
    StatementClose(replaced);
}

// A table taken back more than once is not looked at by name while nothing
// watched changed; each file replaced by a copy of itself, or made read-only,
// is still seen, and the table is opened anew.
TEST_F(KeptTablesTest, AFileChangedAfterSeveralStatementsIsStillSeen) {
    for (const std::string& extension : {Prog.Engine.TableDataExtension(), Prog.Engine.TableIndexExtension()}) {
        for (bool replace : {true, false}) {
            SCOPED_TRACE(extension + (replace ? " replaced" : " made read-only"));
            const std::string file = Folder.OsPath("parts" + extension);
            for (int statement = 0; statement < 3; ++statement) StatementClose(StatementOpen());
            const int64_t opens = DiskOpens();
            StatementClose(StatementOpen());
            EXPECT_EQ(DiskOpens(), opens);  // taken back
            if (replace) {
                std::filesystem::copy_file(file, file + ".copy");
                std::filesystem::rename(file + ".copy", file);
            } else {
                chmod(file.c_str(), 0444);
            }
            TDataTable& changed = StatementOpen();
            EXPECT_GT(DiskOpens(), opens);  // opened anew
            EXPECT_EQ(changed.ReadOnly, !replace);
            StatementClose(changed);
            chmod(file.c_str(), 0644);
        }
    }
}

TEST_F(KeptTablesTest, DroppingRenamingAndExclusiveUseOfAKeptTableWorkAsBefore) {
    StatementClose(StatementOpen());
    // This session's maintenance opens it exclusively (as emptying or altering does).
    TDirectoryTable* maintained = Database->OpenTable("parts", "", true, false, false, false, false, true);
    EXPECT_TRUE(maintained->Exclusive);
    Database->CloseTable(maintained, false, false, false, false);

    // Another session of this process takes it exclusively through the shared
    // files; while it holds it, this session's statement is refused.
    StatementClose(StatementOpen());
    TDataSession* otherSession = Prog.NewSession();
    auto otherDatabase = OpenDirectory(*otherSession, Folder.Engine());
    TDirectoryTable* held = otherDatabase->OpenTable("parts", "", true, false, false, false, false, true);
    ExpectEngineError(VARNOK_OSEACCES, [&] { StatementOpen(); });
    otherDatabase->CloseTable(held, false, false, false, false);
    StatementClose(StatementOpen());

    // Rename and drop.
    Database->RenameTable("parts", nullptr, false, "items");
    EXPECT_FALSE(std::filesystem::exists(Folder.OsPath("parts" + Prog.Engine.TableDataExtension())));
    TDataTable& items = StatementOpen(*Database, "items");
    EXPECT_EQ(items.GetRecordCount(), 0);
    StatementClose(*Database, items);
    Database->DeleteTable("items");
    EXPECT_FALSE(std::filesystem::exists(Folder.OsPath("items" + Prog.Engine.TableDataExtension())));
    EXPECT_EQ(Prog.Engine.FileRegistry().FileCount(false), 1);  // the lock file
}

TEST_F(KeptTablesTest, AReadOnlyTableTakesNoLocksWhenTakenBack) {
    for (const std::string& extension : {Prog.Engine.TableDataExtension(), Prog.Engine.TableIndexExtension()})
        ASSERT_EQ(chmod(Folder.OsPath("parts" + extension).c_str(), 0444), 0);
    StatementClose(StatementOpen());
    const int64_t opens = DiskOpens();
    TDataTable& table = StatementOpen();
    EXPECT_EQ(DiskOpens(), opens);
    EXPECT_TRUE(table.ReadOnlyAttribute);
    EXPECT_EQ(table.TableLocks, nullptr);
    EXPECT_EQ(table.DataFile->File->LockRangesSnapshot().size(), 0u);
    StatementClose(table);
}

TEST_F(KeptTablesTest, TheLeastRecentlyUsedTableGoesBeyondTheBudget) {
    const size_t budget = TDataDirectory::KeptTableBudget;
    for (size_t i = 0; i <= budget; ++i) {
        const std::string name = "t" + std::to_string(i);
        CreateTable(*Database, name, NoBlobs());
        StatementClose(StatementOpen(*Database, name));
    }
    // "t0" went; its files are closed.
    EXPECT_EQ(Database->GetTables().size(), budget);
    int32_t index;
    EXPECT_FALSE(Database->FindTable("t0", index));
    EXPECT_TRUE(Database->FindTable("t1", index));
    EXPECT_EQ(Prog.Engine.FileRegistry().FileCount(false), int32_t(2 * budget) + 1);  // and the lock file
    // Closing the database closes every kept table.
    Database.reset();
    EXPECT_EQ(Prog.Engine.FileRegistry().FileCount(false), 0);
}

TEST_F(KeptTablesTest, ATransactionTakesAKeptTableBackUnderItsLocks) {
    StatementClose(StatementOpen());
    Database->StartTransaction();
    TDataTable& table = StatementOpen();
    EXPECT_TRUE(table.InTransaction());
    StatementClose(table);
    Database->Commit(true, true);
}

}  // namespace

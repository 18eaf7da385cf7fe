// Shared tables: their life (open, close, counts), the files they make, name,
// move, empty and back up, passwords, and the table of a remote session.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "gen4/engine/tables/data_table_test_support.h"
#include "gen4/engine/formats/index_page.h"
#include "gen4/engine/tables/table_passwords.h"
#include "gen4/support/md5.h"
#include "gen4/engine/tables/session_test_support.h"

using namespace varnok4;
using varnok4_test::CreateTable;
using varnok4_test::ExpectEngineError;
using varnok4_test::NewTable;
using varnok4_test::OpenDirectory;
using varnok4_test::PutRecord;
using varnok4_test::RecordMarker;
using varnok4_test::TableOptions;
using varnok4_test::TableProgram;
using varnok4_test::TempFolder;

namespace {

// Member order matters: Database is built from the folder and the program's session, so it is
// declared after both and destroyed before them.
class DataTableTest : public ::testing::Test {
protected:
    TempFolder Folder;
    TableProgram Prog;
    std::unique_ptr<TDataDirectory> Database = OpenDirectory(*Prog.Session, Folder.Engine());
};

TEST_F(DataTableTest, CreatedTableHasItsThreeFilesAndOpensShared) {
    CreateTable(*Database, "parts");
    EXPECT_TRUE(Folder.Exists("parts.dat"));
    EXPECT_TRUE(Folder.Exists("parts.idx"));
    EXPECT_TRUE(Folder.Exists("parts.blb"));

    auto table = NewTable(*Database, "parts");
    // The display name is what GetTableName returns, while the lock object keeps the plain table
    // name; the checks below tell "Parts" and "parts" apart.
    table->DisplayName = "Parts";
    table->Open(false, true);
    EXPECT_TRUE(table->IsOpen);
    EXPECT_FALSE(table->IndexRebuilt);
    EXPECT_FALSE(table->ReadOnly);
    // A shared table has a lock object just while it is open: it is there after Open and null
    // again after Close. An exclusive table has none.
    ASSERT_NE(table->TableLocks, nullptr);
    EXPECT_EQ(table->TableLocks->TableName, "parts");
    EXPECT_EQ(table->GetFieldCount(), 3);
    EXPECT_EQ(table->GetBlobFieldCount(), 1);
    EXPECT_EQ(table->GetDescription(), "Parts in stock");
    EXPECT_EQ(table->GetIndexDescriptor(0).FieldNumber(0), RecordIdFieldNumber);
    EXPECT_EQ(table->GetTableName(), "Parts");
    EXPECT_EQ(table->GetBlockCount(), 0);
    // No block is in use yet, but the BLOB file already holds its header, so its size is above
    // zero.
    EXPECT_GT(table->GetBlobFileSize(), 0);
    table->Close(false, false);
    EXPECT_FALSE(table->IsOpen);
    EXPECT_EQ(table->TableLocks, nullptr);

    // Without BLOB fields there is no BLOB file, and its values read as none.
    CreateTable(*Database, "plain", {.Blobs = false, .Encrypted = false, .Password = {}});
    EXPECT_FALSE(Folder.Exists("plain.blb"));
    auto plain = NewTable(*Database, "plain");
    plain->Open(false, true);
    EXPECT_EQ(plain->GetBlobChangeCount(), 0);
    EXPECT_EQ(plain->GetBlobFileSize(), 0);
}

TEST_F(DataTableTest, OpenersKeepTheTableOpenUntilTheLastCloses) {
    CreateTable(*Database, "parts");
    auto table = NewTable(*Database, "parts");
    table->Open(false, false);
    table->Open(false, false);
    // With true as its first argument, Open does not add to OpenCount. Three opens therefore leave
    // a count of 2, and two closes shut the table.
    table->Open(true, false);  // uncounted
    EXPECT_EQ(table->OpenCount, 2);
    table->Close(false, false);
    EXPECT_TRUE(table->IsOpen);
    table->Close(false, false);
    EXPECT_FALSE(table->IsOpen);
    EXPECT_EQ(table->OpenCount, 0);
    // With nobody left, removing an opener or a cursor must leave the counts at zero. A negative
    // count would make a later opener look like none.
    table->RemoveOpener();
    table->RemoveCursor();
    EXPECT_EQ(table->OpenCount, 0);
    EXPECT_EQ(table->CursorCount, 0);
}

TEST_F(DataTableTest, KeepTablesOpenAndTransactionsKeepTheFilesOpen) {
    CreateTable(*Database, "parts");
    struct Case {
        bool KeepOpen;
        bool Exclusive;
        bool Uncounted;
        bool InTransaction;
        bool StaysOpen;
    };
    // The columns follow the struct: kept by the database, exclusive, uncounted, in a transaction,
    // and the expected result. The second row is the baseline; the third and fourth each change
    // one condition, and the table then closes after all.
    const Case cases[] = {
        {false, false, false, false, false}, {true, false, false, false, true},  // kept by the database
        {true, true, false, false, false},  // an exclusive table is never kept
        {true, false, true, false, false},  // nor on an uncounted close
        {false, false, false, true, true},  // the transaction keeps it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.KeepOpen << c.Exclusive << c.Uncounted << c.InTransaction);
        Database->KeepTablesOpen = c.KeepOpen;
        auto table = NewTable(*Database, "parts", c.Exclusive);
        table->Open(c.Uncounted, false);
        if (c.InTransaction) table->StartTransaction();
        table->Close(false, c.Uncounted);
        EXPECT_EQ(table->IsOpen, c.StaysOpen);
        // Close did not end the transaction, so it is rolled back here before the table object
        // goes and the next case opens the same files.
        if (c.InTransaction) table->RollbackTransaction();
    }
}

TEST(DataTableNames, FileNamesFollowTheTableKindAndName) {
    TempFolder folder;
    TableProgram program({.DistinctTempExtensions = true});
    auto database = OpenDirectory(*program.Session, folder.Engine());
    struct Case {
        std::string Name;
        bool Temporary;
        bool Opening;
        std::string Data, Index, Blob;
        bool FilesTemporary;
    };
    // An extension already in the name is replaced, not doubled: "parts" and "parts.dat" give the
    // same three files. The two temporary rows get the same names with or without Opening, but the
    // files are marked temporary just when the names are set for opening.
    const Case cases[] = {
        {"parts", false, true, "parts.dat", "parts.idx", "parts.blb", false},
        {"parts.dat", false, true, "parts.dat", "parts.idx", "parts.blb", false},
        {"t1", true, true, "t1.tdt", "t1.tix", "t1.tbl", true},
        {"t1.tdt", true, false, "t1.tdt", "t1.tix", "t1.tbl", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto table = NewTable(*database, c.Name, true);
        table->Temporary = c.Temporary;
        // Sets names and flags on the three file objects and opens nothing, so the cases need no
        // tables in the folder.
        table->SetFileNames(c.Opening);
        EXPECT_EQ(table->DataFile->FileName, folder.Path(c.Data));
        EXPECT_EQ(table->IndexFile->FileName, folder.Path(c.Index));
        EXPECT_EQ(table->BlobFile->FileName, folder.Path(c.Blob));
        EXPECT_EQ(table->DataFile->Temporary, c.FilesTemporary);
        // The exclusive wish given to NewTable has to reach the file objects too, since they are
        // what gets opened.
        EXPECT_TRUE(table->IndexFile->Exclusive);
    }
}

TEST_F(DataTableTest, AMissingIndexFileIsMadeAnewAndAShortOneRefused) {
    CreateTable(*Database, "parts");
    // Keeps the whole image of a good index file, so that each kind of damage below starts from
    // the same bytes.
    const std::string sound = Folder.ReadFile("parts.idx");
    std::filesystem::remove(Folder.OsPath("parts.idx"));
    {
        auto table = NewTable(*Database, "parts");
        table->Open(false, true);
        EXPECT_TRUE(table->IndexRebuilt);
        // The count leaves out the primary index, so 0 is right for a new index file that knows no
        // secondary ones.
        EXPECT_EQ(table->GetIndexCount(), 0);
        EXPECT_GE(table->GetIndexFileSize(), IndexPagesOffset);
        table->Close(false, false);
        // IndexRebuilt describes the current opening, so Close clears it; otherwise a later open
        // of a sound file would still report a rebuild.
        EXPECT_FALSE(table->IndexRebuilt);
    }

    // A file that is there but too short for its header is damaged: made
    // anew it would lose its definitions. A repair's open (no header checks)
    // takes what reads back, and writes nothing.
    Folder.WriteFile("parts.idx", sound.substr(0, 1000));
    {
        auto table = NewTable(*Database, "parts");
        ExpectEngineError(VARNOK_HEADERCORRUPT, [&] { table->Open(false, true); });
        EXPECT_FALSE(table->IsOpen);
        // The repair's open needs the table to itself, and the false passed as Open's second
        // argument leaves out the header checks that refused the file just before.
        table->Exclusive = true;
        table->Open(false, false);
        EXPECT_FALSE(table->IndexRebuilt);
        EXPECT_EQ(table->GetIndexCount(), 0);
        table->Close(false, false);
        // An exclusive table writes its changed caches at close, so the bytes are compared after
        // Close: still the same 1000, nothing filled in or lengthened.
        EXPECT_EQ(Folder.ReadFile("parts.idx"), sound.substr(0, 1000));
    }
    // Puts the good file back so that the next failure comes from the version byte alone.
    Folder.WriteFile("parts.idx", sound);

    // Other damage is reported, and the failed open leaves the table closed.
    std::string image = Folder.ReadFile("parts.idx");
    // The file has its full length now, so a wrong version is reported as a bad signature and not
    // as a corrupt header.
    image[TIndexFileHeader::OffsetVersion] = 9;
    Folder.WriteFile("parts.idx", image);
    auto table = NewTable(*Database, "parts");
    ExpectEngineError(VARNOK_BADSIGNATURE, [&] { table->Open(false, true); });
    EXPECT_FALSE(table->IsOpen);
    EXPECT_EQ(table->OpenCount, 0);
    // The fault lies in the index file, yet the data file must be closed as well, or a failed open
    // would keep it held.
    EXPECT_FALSE(table->DataFile->IsOpen);

    auto missing = NewTable(*Database, "nothing");
    // A missing index file is made anew, but a table without a data file is not: opening it
    // reports the system's "no such file" error and leaves the count at zero.
    ExpectEngineError(VARNOK_OSENOENT, [&] { missing->Open(false, true); });
    EXPECT_FALSE(missing->IsOpen);
    EXPECT_EQ(missing->OpenCount, 0);
}

TEST_F(DataTableTest, AFailedCreationDeletesWhatItMade) {
    std::vector<TFieldDescriptor> fields = varnok4_test::PartFields(true);
    // A copy of the default primary index, which has no name. That is allowed in slot 0, but as
    // the second entry of `indexes` it stands for a secondary index, and those need one.
    TIndexDescriptor unnamed = TIndexDescriptor::DefaultPrimary();
    std::vector<TIndexDescriptor> indexes = {TIndexDescriptor::DefaultPrimary(), unnamed};
    TTableFilesDefinition definition;
    definition.Fields = fields;
    definition.Indexes = indexes;
    definition.TextIndex = varnok4_test::TextIndexSlotDescriptor();
    definition.IndexPageSize = 4096;
    definition.BlobBlockSize = 512;
    auto table = NewTable(*Database, "parts");
    // The creation fails on the second index. Afterwards the table must be closed and uncounted
    // and its files gone, so that the name is free for another try.
    ExpectEngineError(VARNOK_INDEXNAMEREQUIRED, [&] { table->CreateFiles(definition); });
    EXPECT_FALSE(table->IsOpen);
    EXPECT_EQ(table->OpenCount, 0);
    EXPECT_FALSE(Folder.Exists("parts.dat"));
    EXPECT_FALSE(Folder.Exists("parts.idx"));
}

TEST_F(DataTableTest, AnExclusiveTableWritesItsCachesAtClose) {
    CreateTable(*Database, "parts");
    auto table = NewTable(*Database, "parts", true);
    table->Open(false, true);
    EXPECT_EQ(table->TableLocks, nullptr);
    // The record and the count are changed without a write lock or a flush: an exclusive table has
    // no lock object, and its caches may wait for the close.
    PutRecord(*table, 1, 42);
    table->IncRecordCount();
    table->Close(false, false);
    // Opening again loads the header and the record from the files, so the count of 1 and marker
    // 42 prove that Close wrote them.
    table->Open(false, true);
    EXPECT_EQ(table->GetRecordCount(), 1);
    EXPECT_EQ(RecordMarker(*table, 1), 42);
    table->Close(false, false);
}

// The cursor's side as the cursor module will give it: a read-ahead wish and a
// log.
class RecordingCursorServices : public TTableCursorServices {
public:
    // Asks for four records going forwards and for one in the other direction, so the number of
    // buffers after a read shows whether the table used the answer.
    int32_t ReadAheadCount(TDataCursor*, int32_t direction) override {
        return direction == TBufferedFile::Forwards ? 4 : 1;
    }
    void LogMessage(TDataCursor*, const std::string& text) override { Log.push_back(text); }
    std::vector<std::string> Log;
};

TEST_F(DataTableTest, CursorsGiveTheReadAheadAndReceiveTheFindings) {
    CreateTable(*Database, "parts");
    auto table = NewTable(*Database, "parts", true);
    table->Open(false, true);
    for (uint8_t n = 1; n <= 6; ++n) PutRecord(*table, n, n);
    // Flush first, then reset: the reset drops the cached records, so they have to be in the file
    // before it. With the cache empty, the buffer count below comes from the one read alone.
    table->FlushBuffers(true, false, false, false, false);
    table->ResetBuffers(true, false, false);

    RecordingCursorServices services;
    // The registration is global to the process and `services` is a local object, so the previous
    // services are kept and put back before the test ends.
    TTableCursorServices* previous = RegisterTableCursorServices(&services);
    // Any address stands for a cursor: the table only hands it back.
    auto* cursor = reinterpret_cast<TDataCursor*>(&services);
    TRecord* record = nullptr;
    // Starts at record 2 of 6 going forwards. The services ask for 4, so records 2, 3, 4 and 5 end
    // up in the cache.
    ASSERT_TRUE(table->GetRecordBuffer(cursor, 2, true, TBufferedFile::Forwards, record));
    table->ReleaseRecordBuffer(record);
    EXPECT_EQ(table->DataFile->BufferCount(), 4);  // records 2 to 5 in one read

    // Sound files verify clean; a damaged field name is logged to the cursor.
    TTableFilesCheck check = table->VerifyFiles(cursor, false);
    EXPECT_TRUE(check.Data && check.Index && check.Blob);
    EXPECT_TRUE(services.Log.empty());
    // The name is blanked in the loaded definition, not in the file. VerifyFiles checks what the
    // table holds in memory, so the data check fails and one line is logged.
    table->GetFieldDescriptor(2)->SetName("");
    check = table->VerifyFiles(cursor, false);
    EXPECT_FALSE(check.Data);
    EXPECT_EQ(services.Log.size(), 1u);
    // Without a cursor there is nobody to pass the text to, so the log stays at one line.
    table->LogMessage(nullptr, "nobody hears this");
    EXPECT_EQ(services.Log.size(), 1u);
    RegisterTableCursorServices(previous);
    // The table is still open and exclusive, so its definition gets a valid name again before it
    // closes.
    table->GetFieldDescriptor(2)->SetName("Name");
}

TEST_F(DataTableTest, TheIndexFileTruncatesAlone) {
    CreateTable(*Database, "parts");
    auto table = NewTable(*Database, "parts", true);
    table->Open(false, true);
    PutRecord(*table, 1, 1);
    TPage* page = nullptr;
    // Page 1 is one past the last page of a new index file, so asking for it creates it. It must
    // be released again before the truncation drops the page buffers.
    ASSERT_TRUE(table->GetPage(nullptr, 0, 1, page));
    table->ReleasePage(page);
    table->FlushBuffers(false, false, false, false, false);
    // Removes the pages and their buffers but leaves the data file alone: record 1 is still
    // counted there. TruncateFiles below then empties the data file too.
    table->TruncateIndexFile();
    EXPECT_EQ(table->GetPageCount(), 0);
    EXPECT_EQ(table->IndexFile->BufferCount(), 0);
    EXPECT_EQ(table->GetRecordFileCount(), 1);
    table->TruncateFiles();
    EXPECT_EQ(table->GetRecordFileCount(), 0);
    EXPECT_EQ(table->DataFile->BufferCount(), 0);
}

TEST_F(DataTableTest, RenameDeleteAndEmptyWorkOnTheTablesFiles) {
    CreateTable(*Database, "parts");
    TempFolder otherFolder;
    auto other = OpenDirectory(*Prog.Session, otherFolder.Engine());

    auto table = NewTable(*Database, "parts");
    // The table is renamed without being opened. All three files move to the other database's
    // folder, and the extension in "stock.dat" is not taken as part of the name.
    table->RenameFiles(*other, "stock.dat", false);
    EXPECT_FALSE(Folder.Exists("parts.dat"));
    EXPECT_TRUE(otherFolder.Exists("stock.dat"));
    EXPECT_TRUE(otherFolder.Exists("stock.idx"));
    EXPECT_TRUE(otherFolder.Exists("stock.blb"));

    // To backup: older backups of the same names are replaced.
    otherFolder.WriteFile("old.dbk", "an older backup");
    auto moved = NewTable(*other, "stock");
    // The last argument selects the backup extensions, so data, index and BLOB files become .dbk,
    // .ibk and .bbk under the new name.
    moved->RenameFiles(*other, "old", true);
    EXPECT_TRUE(otherFolder.Exists("old.dbk"));
    EXPECT_TRUE(otherFolder.Exists("old.ibk"));
    EXPECT_TRUE(otherFolder.Exists("old.bbk"));
    EXPECT_FALSE(otherFolder.Exists("stock.dat"));
    // The name alone would prove nothing, since an old.dbk was there before; the changed content
    // shows that the moved file replaced it.
    EXPECT_NE(otherFolder.ReadFile("old.dbk"), "an older backup");

    CreateTable(*Database, "parts");
    auto emptied = NewTable(*Database, "parts", true);
    emptied->Open(false, true);
    PutRecord(*emptied, 1, 1);
    emptied->IncRecordCount();
    // Writes the record out first, so that EmptyFiles has to shorten the file and not merely
    // forget a cached record.
    emptied->FlushBuffers(false, false, false, false, false);
    emptied->EmptyFiles();
    EXPECT_EQ(emptied->GetRecordCount(), 0);
    EXPECT_EQ(emptied->GetRecordFileCount(), 0);
    EXPECT_EQ(emptied->DataFile->BufferCount(), 0);
    emptied->Close(false, false);
    // The table has three fields, so an empty data file ends at DataOffsetFor(3), where its first
    // record would begin. A leftover record would make it longer.
    EXPECT_EQ(int64_t(std::filesystem::file_size(Folder.OsPath("parts.dat"))), DataOffsetFor(3));

    auto deleted = NewTable(*Database, "parts");
    // Works on a table that was never opened: the names are enough to find and remove its three
    // files.
    deleted->DeleteFiles();
    EXPECT_FALSE(Folder.Exists("parts.dat"));
    EXPECT_FALSE(Folder.Exists("parts.idx"));
    EXPECT_FALSE(Folder.Exists("parts.blb"));
}

TEST_F(DataTableTest, TheIndexBackupIsRestoredDeletedOrMovedBesideTheTable) {
    CreateTable(*Database, "parts");
    TempFolder work;
    auto workDatabase = OpenDirectory(*Prog.Session, work.Engine());
    auto table = NewTable(*Database, "parts", true);
    table->Open(false, true);
    const std::string before = Folder.ReadFile("parts.idx");

    // Restored: the new index is dropped for the backup's.
    table->BackupIndexFile(*Database);
    ASSERT_TRUE(Folder.Exists("parts.ibk"));
    // Changes the index definitions after the backup was taken, so that the live index file and
    // the backup differ.
    table->SetIndexCount(0);
    table->AddSecondaryIndex([] {
        TIndexDescriptor d = TIndexDescriptor::DefaultPrimary();
        d.SetName("ByName");
        d.SetUnique(false);
        d.SetFieldNumber(0, 2);
        d.SetKeySize(22);
        return d;
    }());
    table->FlushBuffers(false, false, true, false, false);
    // Confirms that the new definition reached the disk; without that, the equality after the
    // restore would hold even if nothing had been restored.
    EXPECT_NE(Folder.ReadFile("parts.idx"), before);
    // Ends the backup by restoring it: parts.idx has its earlier bytes again and the .ibk file is
    // used up.
    table->EndIndexBackup(*Database, false, true);
    EXPECT_EQ(Folder.ReadFile("parts.idx"), before);
    EXPECT_FALSE(Folder.Exists("parts.ibk"));

    // Kept in another folder: moved beside the table.
    table->BackupIndexFile(*workDatabase);
    ASSERT_TRUE(work.Exists("parts.ibk"));
    // With the two flags swapped the backup is kept instead. It leaves the work folder for the
    // table's own, and parts.idx is not replaced.
    table->EndIndexBackup(*workDatabase, true, false);
    EXPECT_FALSE(work.Exists("parts.ibk"));
    // The index had been restored before this second backup was taken, so the kept file matches
    // the same saved bytes.
    EXPECT_EQ(Folder.ReadFile("parts.ibk"), before);
    table->Close(false, false);
}

TEST_F(DataTableTest, EncryptedTablesOpenWithASessionPasswordOrTheHooksHelp) {
    CreateTable(*Database, "secret", {.Encrypted = true, .Password = "open sesame"});
    // Creating the table leaves its password known to this session, which is why the open below
    // succeeds with no hook set.
    EXPECT_TRUE(Prog.Session->PasswordExists("open sesame"));
    // The records, definitions and index are enciphered: the field name is not
    // readable in the file.
    EXPECT_EQ(Folder.ReadFile("secret.dat").find("Notes"), std::string::npos);

    // The stored value is the password's digest enciphered with its own cipher.
    auto table = NewTable(*Database, "secret");
    table->Open(false, true);
    TMD5Digest stored{};
    table->MakePasswordDigest("open sesame", stored);
    EXPECT_EQ(table->DataFile->GetPasswordDigest(), stored);
    // Opening finds the fitting password among the session's and keeps it with the table, so it
    // can be compared by text.
    EXPECT_TRUE(table->GetPassword()->SameText("open sesame"));
    table->Close(false, false);

    // Another session knows no password: its hook is asked until it gives up...
    TDataSession* other = Prog.NewSession();
    auto otherDatabase = OpenDirectory(*other, Folder.Engine());
    // Holds the session to add passwords to, a call count, and the password to add. With none set,
    // the first hook returns false, which means it gives up.
    struct Hook {
        TDataSession* Session;
        int Calls = 0;
        const char* Adds = nullptr;
    } hook{other};
    other->SetPasswordHook(&hook, [](void* context) {
        auto* h = static_cast<Hook*>(context);
        ++h->Calls;
        if (h->Adds == nullptr) return false;
        h->Session->AddPassword(h->Adds);
        return true;
    });
    auto refused = NewTable(*otherDatabase, "secret");
    ExpectEngineError(VARNOK_NOTSUFFTABLERIGHTS, [&] { refused->Open(false, true); });
    // One call and no more: false ends the asking, and the open fails for lack of rights instead
    // of trying again.
    EXPECT_EQ(hook.Calls, 1);
    EXPECT_FALSE(refused->IsOpen);

    // ... or adds passwords: a wrong one first, then the right one.
    hook.Calls = 0;
    hook.Adds = "wrong";
    other->SetPasswordHook(&hook, [](void* context) {
        auto* h = static_cast<Hook*>(context);
        // The count picks the password: call 0 adds "wrong", call 1 adds "open sesame". Returning
        // true asks the table to try the session's passwords once more.
        h->Session->AddPassword(h->Calls++ == 0 ? "wrong" : "open sesame");
        return true;
    });
    auto opened = NewTable(*otherDatabase, "secret");
    opened->Open(false, true);
    // Two calls show both halves of the rule: the wrong password led to another question, and the
    // right one ended them.
    EXPECT_EQ(hook.Calls, 2);
    EXPECT_NE(opened->FindFieldByName("Notes"), nullptr);
    EXPECT_TRUE(opened->GetPassword()->SameText("open sesame"));
}

// The server's side of a remote table: replies of a generous size, whose fields
// the script hands out.
class ReplyingRemote : public varnok4_test::FakeRemote {
public:
    using FakeRemote::FakeRemote;
    std::span<const uint8_t> GetReplyBuffer() const override { return Reply; }
    // Its size is all that matters: 65536 zero bytes leave room for each reply field, while the
    // values the table reads come from the script.
    std::vector<uint8_t> Reply = std::vector<uint8_t>(65536);
};

// The factory has no use for the session it is given. It takes the script that is current when it
// is called, so a RemoteScope has to be alive by then.
std::unique_ptr<TRemoteSession> MakeReplyingRemote(TDataSession&) {
    return std::make_unique<ReplyingRemote>(*varnok4_test::CurrentScript());
}

// A scripted server feeds the header copies, and the checks then show what a remote table keeps
// itself: counts, definitions, password and lock records, but no open files and no lock object.
TEST(DataTableRemote, ARemoteTableKeepsHeaderCopiesAndLockBookkeepingOnly) {
    TableProgram program;
    varnok4_test::RemoteScope scope(program.Engine);
    TRemoteSessionFactory previous = RegisterRemoteSessionFactory(MakeReplyingRemote);
    TDataSession& session = *program.Session;
    // The type is set before the directory is opened, so the database and table below are made for
    // a session that is already remote.
    session.SetSessionType(stRemote);
    {
        auto database = OpenDirectory(session, "");
        auto table = NewTable(*database, "parts");
        table->Open(false, true);
        EXPECT_TRUE(table->IsOpen);
        // Open makes the table usable without touching a local file, so the table's IsOpen and its
        // data file's IsOpen differ here.
        EXPECT_FALSE(table->DataFile->IsOpen);
        EXPECT_EQ(table->TableLocks, nullptr);

        // The table flags, then the data header with its password and one field, the
        // index header with slots 0 and 31, and the BLOB header.
        TDataFileHeader data;
        data.Version = 6;
        data.FieldCount = 1;
        data.RecordSize = 32;
        data.RecordCount = 12;
        // The next free number is one past the last record, so 15 gives 14 records in the file.
        // The record count of 12 is kept separately and need not match.
        data.NextRecord = 15;
        std::array<uint8_t, TDataFileLayout::HeaderSize> dataImage{};
        EncodeDataFileHeader(data, dataImage);
        TFieldDescriptor field = varnok4_test::MakeField(1, "Id", dtInteger);
        TIndexFileHeader index;
        index.IndexCount = 0;
        // Counted like the records: the next free page is 4, so the table reports 3 pages.
        index.NextPage = 4;
        std::array<uint8_t, TIndexFileHeader::Size> indexImage{};
        EncodeIndexFileHeader(index, indexImage.data());
        TIndexDescriptor primary = TIndexDescriptor::DefaultPrimary();
        std::array<uint8_t, TBlobFileLayout::HeaderSize> blobImage{};
        auto bytes = [](const auto& container) {
            return std::vector<uint8_t>(container.begin(), container.end());
        };
        // The script hands the fields out in this order, so the list has to match the order in
        // which ReadRemoteHeaders asks for them. One field too many or too few would shift all
        // that follow.
        scope.Script.ReplyFields = {{0},
                                    {1},
                                    bytes(dataImage),
                                    bytes(std::string("table password")),
                                    bytes(field.Bytes),
                                    bytes(indexImage),
                                    bytes(primary.Bytes),
                                    bytes(TIndexDescriptor{}.Bytes),
                                    bytes(blobImage)};
        // The requests stay locked around the connection and the whole reading, so that the fields
        // are taken as one uninterrupted reply.
        session.LockRequests();
        session.EnsureConnected();
        table->ReadRemoteHeaders();
        session.UnlockRequests();
        EXPECT_TRUE(table->ReadOnlyAttribute);
        EXPECT_TRUE(table->ReadOnly);
        EXPECT_EQ(table->GetRecordCount(), 12);
        EXPECT_EQ(table->GetRecordFileCount(), 14);
        EXPECT_EQ(table->GetFieldCount(), 1);
        EXPECT_EQ(table->GetPageCount(), 3);
        EXPECT_TRUE(table->GetPassword()->SameText("table password"));
        // An empty list shows that every scripted field was asked for and none was skipped.
        EXPECT_TRUE(scope.Script.ReplyFields.empty());

        // A reply whose flag field has the wrong width is refused.
        scope.Script.ReplyFields = {{0, 0}};
        // The scripted field is two bytes wide where a flag takes one. The width is checked before
        // the value is used, and the mismatch raises an error.
        ExpectEngineError(VARNOK_UNCOMPRESS, [&] { table->ReadRemoteHeaders(); });

        // Record and table locks are bookkeeping: the server holds the bytes.
        EXPECT_FALSE(table->LockRecord(7));
        // The lock is noted in the table's own record, so a second lock of record 7 and a table
        // lock are both refused, just as for a local table.
        EXPECT_TRUE(table->IsRecordLocked(7));
        ExpectEngineError(VARNOK_RECLOCKFAILED, [&] { table->LockRecord(7); });
        ExpectEngineError(VARNOK_LOCKED, [&] { table->LockTable(); });
        EXPECT_FALSE(table->LockSemaphore(1));
        table->Close(false, false);
        EXPECT_FALSE(table->IsOpen);
        // Close has to clear the noted locks, or the next opening would take record 7 for one it
        // still holds.
        EXPECT_FALSE(table->IsRecordLocked(7));
    }
    // The remote side reports to the script: it goes before the script does.
    program.Engine.FreeSessions();
    // Comes last, once the sessions made through the replacement factory are gone, so that later
    // tests in the process find the factory that was registered before.
    RegisterRemoteSessionFactory(previous);
}

}  // namespace

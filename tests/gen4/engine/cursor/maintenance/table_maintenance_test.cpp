// Deleting, renaming and emptying a table and reading a table's headers: the
// files that go or move (all or none), the refusals (open cursor, table in
// use, taken or missing name), the header checks of a closed table, the
// password an encrypted table asks for, and what an emptied table keeps.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gen4/engine/cursor/cursor_core_test_support.h"
#include "gen4/support/locale_string_list.h"
#include "gen4/engine/cursor/maintenance/old_table_header.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/formats/data_file_format.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/formats/blob_buffer.h"

namespace varnok4_test {
namespace {

using namespace varnok4;
using L = TDataFileLayout;
using Header = std::array<uint8_t, L::HeaderSize>;

// The engine error code `action` raises; 0 when none.
int ErrorCode(const std::function<void()>& action) {
    // Other exception types are not caught, so they reach the test framework and fail the test.
    // Because 0 stands for "nothing raised", comparing the result with a specific code also fails
    // when the action wrongly succeeds.
    try {
        action();
    } catch (const EVARNOKEngineError& e) {
        return e.ErrorCode;
    }
    return 0;
}

// Answers the session's password hook: adds `Password` (when set) and says
// whether to look again.
struct PasswordAnswer {
    // InstallPasswordHook sets this. It must point at the session before Ask runs with a non-empty
    // Password, as Ask calls AddPassword through it.
    TDataSession* Session = nullptr;
    std::string Password;
    bool Retry = false;
    int Asked = 0;

    // Static, because the hook is a plain function plus a context pointer. The context has to be
    // the PasswordAnswer itself, and that object must live for as long as the hook can be called.
    static bool Ask(void* context) {
        auto& self = *static_cast<PasswordAnswer*>(context);
        ++self.Asked;
        // The password goes to the session before the reply, so that a true reply finds it there.
        // With the defaults, an empty Password and Retry false, the request is declined.
        if (!self.Password.empty()) self.Session->AddPassword(self.Password);
        return self.Retry;
    }
};

// Converts an old header by a fixed rule: the old version byte moves into the
// new layout's version, and `Password` is what the old header stores.
class FakeOldHeaderReader : public TOldDataHeaderReader {
public:
    // Registering returns the reader that was in place. Keeping it lets the destructor restore it,
    // so the fake applies only for the scope of the object.
    FakeOldHeaderReader() { Previous = RegisterOldDataHeaderReader(this); }
    ~FakeOldHeaderReader() override { RegisterOldDataHeaderReader(Previous); }
    // A copy would restore the previous reader from its own destructor and cut off the original
    // while it is still in use.
    FakeOldHeaderReader(const FakeOldHeaderReader&) = delete;
    FakeOldHeaderReader& operator=(const FakeOldHeaderReader&) = delete;

    void Convert(TDataCursor&, std::span<const uint8_t> image, Header& header, std::string& password) override {
        ImageSize = image.size();
        // Clearing first means that the version byte is the one thing carried over from the old
        // image. A test can then tell a converted header from the raw file block.
        header.fill(0);
        header[L::VersionOffset] = image[L::VersionOffset];
        password = Password;
    }

    std::string Password;
    size_t ImageSize = 0;

private:
    TOldDataHeaderReader* Previous = nullptr;
};

// The test framework builds a new fixture for each test, so each starts with its own Program.
// Cursors made in a test body refer to Program.Directory and are destroyed before the fixture is.
class TableMaintenanceTest : public ::testing::Test {
protected:
    // Returns a cursor that is named but not opened, owned by the caller. Used as a temporary, as
    // in Closed()->DeleteTable(), it lasts until the end of that statement.
    std::unique_ptr<TDataCursor> Closed(const std::string& name = "EvenOdd") {
        auto cursor = std::make_unique<TDataCursor>(*Program.Directory);
        cursor->SetTableName(name);
        return cursor;
    }
    void Create(const std::string& name, bool encrypted = false, bool blobs = false) {
        TTableDefinition definition;
        definition.Fields = EvenOddFields();
        // The memo takes field number 2, after the field from EvenOddFields. It is what gives the
        // table a .blb file besides .dat and .idx.
        if (blobs) definition.Fields.push_back(MakeField(2, "Notes", dtBlob, 0, dstMemo));
        definition.Encrypted = encrypted;
        // The encryption tests rely on this exact word: their hook must add "secret" before the
        // table can be read, renamed or deleted.
        if (encrypted) definition.Password = "secret";
        auto cursor = Closed(name);
        cursor->Exclusive = true;
        cursor->CreateTable(definition);
    }
    // Patches bytes of a table's data file.
    void PatchDataFile(const std::string& name, size_t offset, const std::string& bytes) {
        std::string image = Program.Folder.ReadFile(name + ".dat");
        // Replaces as many bytes as it inserts, so the file keeps its length as long as the patch
        // lies inside it. An offset past the end throws std::out_of_range.
        image.replace(offset, bytes.size(), bytes);
        Program.Folder.WriteFile(name + ".dat", image);
    }
    void InstallPasswordHook(PasswordAnswer& answer) {
        // The session pointer is set before the hook is installed, since Ask may need it on its
        // first call. Installing again replaces whatever hook is there, and Asked keeps its count.
        answer.Session = &Program.Directory->GetSession();
        answer.Session->SetPasswordHook(&answer, &PasswordAnswer::Ask);
    }

    CursorProgram Program;
};

TEST_F(TableMaintenanceTest, DeletingRemovesEveryFileOfTheTable) {
    Create("EvenOdd");
    Create("Notes", false, true);
    // Shows that the blob file existed. Otherwise the check that it is gone after deletion would
    // pass even if it had never been created.
    ASSERT_TRUE(Program.Folder.Exists("Notes.blb"));

    Closed("EvenOdd")->DeleteTable();
    Closed("Notes")->DeleteTable();

    for (const char* file : {"EvenOdd.dat", "EvenOdd.idx", "Notes.dat", "Notes.idx", "Notes.blb"})
        EXPECT_FALSE(Program.Folder.Exists(file)) << file;
    EXPECT_FALSE(Program.Directory->TableExists("EvenOdd", false, false));
}

TEST_F(TableMaintenanceTest, DeletingIsRefusedForAnOpenCursorATableInUseAndAMissingTable) {
    Create("EvenOdd");
    auto open = Program.Open("EvenOdd");
    // Two refusals with different codes: a cursor that has the table open itself gets
    // VARNOK_TABLEOPEN, while a closed cursor on a table held open by another gets
    // VARNOK_OSEACCES.
    EXPECT_EQ(ErrorCode([&] { open->DeleteTable(); }), VARNOK_TABLEOPEN);
    EXPECT_EQ(ErrorCode([&] { Closed()->DeleteTable(); }), VARNOK_OSEACCES);
    EXPECT_TRUE(Program.Folder.Exists("EvenOdd.dat"));

    open->CloseCursor();
    EXPECT_EQ(ErrorCode([&] { Closed("Missing")->DeleteTable(); }), VARNOK_OSENOENT);
}

TEST_F(TableMaintenanceTest, TheHeaderOfAClosedTableIsTheFilesFirstBlock) {
    Create("EvenOdd");
    Header header{};
    // Starts with text so that the later check proves the call clears the password for an
    // unencrypted table, rather than leaving the argument alone.
    std::string password = "stale";
    Closed()->GetDataHeader(header, password);

    const std::string image = Program.Folder.ReadFile("EvenOdd.dat");
    ASSERT_GE(image.size(), size_t(L::HeaderSize));
    EXPECT_EQ(std::string(header.begin(), header.end()), image.substr(0, L::HeaderSize));
    EXPECT_EQ(header[L::VersionOffset], L::CurrentVersion);
    EXPECT_EQ(password, "");

    // An open cursor answers from its table, which holds the same header.
    auto open = Program.Open("EvenOdd");
    Header fromTable{};
    open->GetDataHeader(fromTable, password);
    // The two headers are compared through decoded values, not byte for byte; field count, record
    // size and version must agree.
    TDataFileHeader closedValues, openValues;
    DecodeDataFileHeader(header, closedValues);
    DecodeDataFileHeader(fromTable, openValues);
    EXPECT_EQ(openValues.FieldCount, closedValues.FieldCount);
    EXPECT_EQ(openValues.RecordSize, closedValues.RecordSize);
    EXPECT_EQ(openValues.Version, L::CurrentVersion);
}

TEST_F(TableMaintenanceTest, AClosedTablesHeaderIsChecked) {
    struct Case {
        const char* What;
        size_t Offset;
        std::string Bytes;
        int Code;
    };
    // Version 7 gives the same code as a foreign signature, while 5 gives VARNOK_OLDVERSION,
    // because no reader for old headers is registered in this test.
    const std::vector<Case> cases = {
        {"foreign signature", L::SignatureOffset, std::string(16, 'x'), VARNOK_BADSIGNATURE},
        {"version beyond the engine's", L::VersionOffset, std::string(1, '\x07'), VARNOK_BADSIGNATURE},
        {"older version without a reader", L::VersionOffset, std::string(1, '\x05'), VARNOK_OLDVERSION},
    };
    for (const Case& c : cases) {
        Create("Damaged");
        PatchDataFile("Damaged", c.Offset, c.Bytes);
        Header header{};
        std::string password;
        EXPECT_EQ(ErrorCode([&] { Closed("Damaged")->GetDataHeader(header, password); }), c.Code) << c.What;
        // Deletion runs the same header check first and raises the same code, so a table with a
        // damaged header keeps its files.
        EXPECT_EQ(ErrorCode([&] { Closed("Damaged")->DeleteTable(); }), c.Code) << c.What;
        EXPECT_TRUE(Program.Folder.Exists("Damaged.dat")) << c.What;
        // DeleteTable has just refused this table, so the files are removed directly. The next
        // case then starts without leftovers under the same name.
        std::filesystem::remove(Program.Folder.OsPath("Damaged.dat"));
        std::filesystem::remove(Program.Folder.OsPath("Damaged.idx"));
    }

    // Eight bytes are too few for a header, which is reported as VARNOK_HEADERCORRUPT before
    // signature or version can matter.
    Program.Folder.WriteFile("Short.dat", std::string(8, '\0'));
    Header header{};
    std::string password;
    EXPECT_EQ(ErrorCode([&] { Closed("Short")->GetDataHeader(header, password); }), VARNOK_HEADERCORRUPT);
}

TEST_F(TableMaintenanceTest, AnOlderTablesHeaderComesThroughTheUpgradesReader) {
    Create("Old");
    PatchDataFile("Old", L::VersionOffset, std::string(1, '\x04'));
    // Registered after the table is created and patched. From here on version 4 goes through
    // Convert instead of raising VARNOK_OLDVERSION, and the reader is handed exactly one header
    // block.
    FakeOldHeaderReader reader;
    Header header{};
    std::string password;
    Closed("Old")->GetDataHeader(header, password);
    EXPECT_EQ(header[L::VersionOffset], 4);
    EXPECT_EQ(reader.ImageSize, size_t(L::HeaderSize));
    EXPECT_EQ(password, "");

    // The password an old header stores must be one the session knows.
    reader.Password = "oldword";
    PasswordAnswer answer;
    InstallPasswordHook(answer);
    // The default answer adds nothing and returns false, so the call fails after one question.
    EXPECT_EQ(ErrorCode([&] { Closed("Old")->GetDataHeader(header, password); }), VARNOK_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(answer.Asked, 1);
    answer.Password = "oldword";
    answer.Retry = true;
    Closed("Old")->GetDataHeader(header, password);
    EXPECT_EQ(password, "oldword");
    // The second call asks once more: the hook adds "oldword" and returns true, and the next look
    // finds it. One question from the refusal and one here make 2.
    EXPECT_EQ(answer.Asked, 2);
}

TEST_F(TableMaintenanceTest, AnEncryptedTableGivesItsHeaderAndDeletesOnlyWithItsPassword) {
    Create("Secret", true);
    TDataSession& session = Program.Directory->GetSession();
    // Makes the session forget what it knows, so that access depends on the hook alone.
    session.RemoveAllPasswords();
    PasswordAnswer answer;
    InstallPasswordHook(answer);

    // Declined: nothing is deleted.
    EXPECT_EQ(ErrorCode([&] { Closed("Secret")->DeleteTable(); }), VARNOK_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(answer.Asked, 1);
    EXPECT_TRUE(Program.Folder.Exists("Secret.dat"));

    // The hook is asked again for as long as it says to look again.
    int rounds = 0;
    // This hook never adds a password. It returns true on calls 1 and 2 and false on call 3, so
    // the table stays locked and the count ends at 3.
    session.SetPasswordHook(&rounds, [](void* context) {
        int& n = *static_cast<int*>(context);
        ++n;
        return n < 3;
    });
    EXPECT_EQ(ErrorCode([&] { Closed("Secret")->DeleteTable(); }), VARNOK_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(rounds, 3);

    InstallPasswordHook(answer);
    answer.Password = "secret";
    answer.Retry = true;
    Header header{};
    std::string password;
    Closed("Secret")->GetDataHeader(header, password);
    EXPECT_EQ(password, "secret");
    EXPECT_NE(header[L::EncryptedOffset], 0);

    auto open = Program.Open("Secret");
    // Emptied so that the password seen next must come from the open cursor, not from the earlier
    // call on the closed one.
    password.clear();
    open->GetDataHeader(header, password);
    EXPECT_EQ(password, "secret");
    // Deletion is refused while a cursor has the table open, so this one must be closed first.
    open->CloseCursor();

    Closed("Secret")->DeleteTable();
    EXPECT_FALSE(Program.Folder.Exists("Secret.dat"));
}

TEST_F(TableMaintenanceTest, RenamingMovesEveryFileAndTheRecordsGoAlong) {
    Create("Notes", false, true);
    {
        // The inner block ends the cursor before the rename, which would otherwise be refused
        // because the table is in use.
        auto cursor = Program.Open("Notes", true);
        std::vector<uint8_t> buffer(size_t(cursor->GetRecordSize()), 0);
        cursor->PutField(1, buffer.data(), "Odd");
        cursor->AppendRecord(buffer.data());
    }
    Closed("Notes")->RenameTable("Memo");
    for (const char* file : {"Notes.dat", "Notes.idx", "Notes.blb"}) EXPECT_FALSE(Program.Folder.Exists(file)) << file;
    for (const char* file : {"Memo.dat", "Memo.idx", "Memo.blb"}) EXPECT_TRUE(Program.Folder.Exists(file)) << file;
    auto cursor = Program.Open("Memo");
    EXPECT_EQ(cursor->GetTableRecordCount(), 1);
}

TEST_F(TableMaintenanceTest, RenamingIsRefusedForAnOpenCursorATableInUseATakenNameAndAMissingTable) {
    Create("EvenOdd");
    Create("Taken");
    auto open = Program.Open("EvenOdd");
    EXPECT_EQ(ErrorCode([&] { open->RenameTable("New"); }), VARNOK_TABLEOPEN);
    EXPECT_EQ(ErrorCode([&] { Closed()->RenameTable("New"); }), VARNOK_OSEACCES);
    open->CloseCursor();
    // A taken target name gives the same code as a table in use. The open cursor was closed just
    // before, so the code here can only come from the name.
    EXPECT_EQ(ErrorCode([&] { Closed()->RenameTable("Taken"); }), VARNOK_OSEACCES);
    EXPECT_EQ(ErrorCode([&] { Closed("Missing")->RenameTable("New"); }), VARNOK_OSENOENT);
    for (const char* file : {"EvenOdd.dat", "EvenOdd.idx", "Taken.dat", "Taken.idx"})
        EXPECT_TRUE(Program.Folder.Exists(file)) << file;
    EXPECT_FALSE(Program.Folder.Exists("New.dat"));
}

// The data file moves, the next one cannot: the data file comes back.
TEST_F(TableMaintenanceTest, ARenameThatFailsHalfwayPutsBackTheFilesAlreadyMoved) {
    // Both cases break at the index file, after the data file has moved: one while taking a new
    // name, the other while moving the files to backup names under the same table name.
    struct Case {
        const char* What;
        const char* Blocker;  // a folder that stops the index file
        std::function<void()> Rename;
    } cases[] = {
        {"new name", "New.idx", [this] { Closed("Notes")->RenameTable("New"); }},
        {"backup names", "Notes.ibk", [this] { Program.Directory->RenameTable("Notes", nullptr, true, "Notes"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Create("Notes", false, true);
        const std::string data = Program.Folder.ReadFile("Notes.dat");
        // The folder inside keeps the blocker from being empty, so a plain remove cannot clear it
        // out of the way.
        std::filesystem::create_directories(Program.Folder.OsPath(c.Blocker) + "/inside");
        // Checks that an engine error is raised without fixing which one.
        EXPECT_NE(ErrorCode(c.Rename), 0);
        std::filesystem::remove_all(Program.Folder.OsPath(c.Blocker));
        EXPECT_EQ(Program.Folder.ReadFile("Notes.dat"), data);
        for (const char* file : {"Notes.idx", "Notes.blb"}) EXPECT_TRUE(Program.Folder.Exists(file)) << file;
        // Covers the targets of both cases. New.idx and Notes.ibk are left out because those names
        // belonged to the blocking folders.
        for (const char* file : {"New.dat", "New.blb", "Notes.dbk", "Notes.bbk"})
            EXPECT_FALSE(Program.Folder.Exists(file)) << file;
        // Clears the name for the next case, and shows that the restored table still passes the
        // checks made before a deletion.
        Closed("Notes")->DeleteTable();
    }
}

TEST_F(TableMaintenanceTest, AnEncryptedTableIsRenamedOnlyWithItsPassword) {
    Create("Secret", true);
    Program.Directory->GetSession().RemoveAllPasswords();
    PasswordAnswer answer;
    InstallPasswordHook(answer);
    // The password is asked for before a file moves: after the refusal the old name is still there
    // and the new one is not.
    EXPECT_EQ(ErrorCode([&] { Closed("Secret")->RenameTable("Open"); }), VARNOK_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(answer.Asked, 1);
    EXPECT_TRUE(Program.Folder.Exists("Secret.dat"));
    EXPECT_FALSE(Program.Folder.Exists("Open.dat"));

    answer.Password = "secret";
    answer.Retry = true;
    Closed("Secret")->RenameTable("Open");
    EXPECT_TRUE(Program.Folder.Exists("Open.dat"));
    EXPECT_FALSE(Program.Folder.Exists("Secret.dat"));
}

// "Stock": Name (string 10), Notes (memo), Code (auto-increment); ByName on
// Name, the full-text index over Notes with the stop word "zz".
TEST_F(TableMaintenanceTest, EmptyingStartsTheTableAgainAndKeepsItsFullTextParameters) {
    TTableDefinition definition;
    definition.Fields = {MakeField(1, "Name", dtString, 10), MakeField(2, "Notes", dtBlob, 0, dstMemo),
                         MakeField(3, "Code", dtInteger, 0, dstAutoInc)};
    // Counts ByName alone, in slot 1. The full-text index has its own slot, TextIndexSlot, and is
    // defined by giving it field 2.
    definition.IndexCount = 1;
    definition.Indexes[1] = IndexOn("ByName", {1}, false);
    definition.Indexes[TextIndexSlot].SetFieldNumber(0, 2);
    definition.TextIndexStopWords = std::vector<std::string>{"zz"};
    {
        auto creator = Closed("Stock");
        creator->Exclusive = true;
        creator->CreateTable(definition);
    }
    auto cursor = Program.Open("Stock", true);
    // Captures the cursor variable by reference, so it also works after the variable is given
    // another cursor, provided that one is open.
    auto append = [&](const char* name, const std::string& notes) {
        std::vector<uint8_t> buffer(size_t(cursor->GetRecordSize()), 0);
        cursor->InitRecordBuffer(buffer.data());
        cursor->PutField(1, buffer.data(), name);
        int32_t size = 0;
        // The blob is opened on the record buffer before its text is put there, and the blobs are
        // freed only after the record has been appended.
        cursor->OpenBlob(2, buffer.data(), bomReadWrite, false, false, size);
        cursor->PutBlob(2, buffer.data(), false, int32_t(notes.size()), reinterpret_cast<const uint8_t*>(notes.data()), 0);
        cursor->AppendRecord(buffer.data());
        cursor->FreeAllBlobs(true);
    };
    // Each note is 2011 bytes long, 2000 letters and 11 more, so there is blob data to discard.
    // The names arrive out of order, so ByName differs from the order of entry.
    for (const char* name : {"b", "a", "c"}) append(name, std::string(2000, 'w') + " words here");

    cursor->EmptyTable();
    EXPECT_EQ(cursor->GetTableRecordCount(), 0);
    EXPECT_EQ(cursor->GetRecordCount(), 0);
    EXPECT_EQ(cursor->GetPhysicalRecordCount(), 0);
    // Record ids and auto-increment values go back to 0, not just the counts, so the next record
    // gets id 1, as checked below.
    EXPECT_EQ(cursor->GetLastRecordId(), 0);
    EXPECT_EQ(cursor->GetLastAutoIncValue(), 0);
    EXPECT_EQ(cursor->GetBlobBlockCount(), 0);
    for (int32_t slot : {0, 1, TextIndexSlot}) EXPECT_EQ(IndexKeyCount(*cursor, slot), 0) << slot;
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()), 0);
    EXPECT_EQ(cursor->GetNextRecord(record.data()), VARNOK_EOF);

    // The table works on from an empty start.
    append("d", "fresh words");
    EXPECT_EQ(cursor->GetLastRecordId(), 1);
    // Closing comes first because the old cursor would otherwise still hold the table while the
    // new one opens it. The reopened table shows that the new state reached the files.
    cursor->CloseCursor();
    cursor = Program.Open("Stock", true);
    EXPECT_EQ(cursor->GetTableRecordCount(), 1);
    EXPECT_EQ(IndexKeyCount(*cursor, 1), 1);
    // "fresh words" gives two keys, one per word. Neither is the stop word "zz", and nothing is
    // left of the words indexed before emptying.
    EXPECT_EQ(IndexKeyCount(*cursor, TextIndexSlot), 2);
    const TLocaleStringList& stopWords = cursor->GetTextIndexStopWords();
    ASSERT_EQ(stopWords.Count(), 1);
    EXPECT_EQ(stopWords[0], "zz");
}

TEST_F(TableMaintenanceTest, EmptyingNeedsAnOpenExclusiveWritableCursor) {
    Create("EvenOdd");
    auto shared = Program.Open("EvenOdd");
    EXPECT_EQ(ErrorCode([&] { shared->EmptyTable(); }), VARNOK_NEEDEXCLACCESS);
    // The shared cursor must let go before the next one can open the table exclusively.
    shared->CloseCursor();
    auto readOnly = Closed();
    readOnly->Exclusive = true;
    // Exclusive access alone is not enough: with it granted, the read-only setting is what leads
    // to VARNOK_OSEACCES.
    readOnly->ReadOnly = true;
    readOnly->OpenCursor();
    EXPECT_EQ(ErrorCode([&] { readOnly->EmptyTable(); }), VARNOK_OSEACCES);
    readOnly->CloseCursor();
    auto closed = Closed();
    closed->Exclusive = true;
    // Accepts an exception of whatever type, so this pins down that a closed cursor is refused but
    // not how it is reported.
    EXPECT_ANY_THROW(closed->EmptyTable());
}

TEST_F(TableMaintenanceTest, TheIndexAndBlobHeadersAreCopiesOfTheOpenTablesFileHeaders) {
    Create("Notes", false, true);
    Header untouched;
    // A fill that is not zero separates "left alone" from "cleared": on a closed cursor both calls
    // must leave the buffers as they were.
    untouched.fill(0xAB);
    Header index = untouched, blob = untouched;
    auto cursor = Closed("Notes");
    cursor->GetIndexHeader(index);
    cursor->GetBlobHeader(blob);
    EXPECT_EQ(index, untouched);
    EXPECT_EQ(blob, untouched);
    // What the open table holds is what its close writes, but for the
    // modified flag, which only a write sets.
    cursor->OpenCursor();
    cursor->GetIndexHeader(index);
    cursor->GetBlobHeader(blob);
    // Closing comes before the files are read, so that the comparison sees what the close has
    // written.
    cursor->CloseCursor();
    std::string indexFile = Program.Folder.ReadFile("Notes.idx").substr(0, 512);
    std::string blobFile = Program.Folder.ReadFile("Notes.blb").substr(0, 512);
    // The flag is cleared in the file's copy, and the remaining bytes of the 512-byte block must
    // match the header taken while the table was open.
    indexFile[TIndexFileHeader::OffsetModified] = 0;
    blobFile[TBlobFileLayout::ModifiedOffset] = 0;
    EXPECT_EQ(std::string(index.begin(), index.end()), indexFile);
    EXPECT_EQ(std::string(blob.begin(), blob.end()), blobFile);
}

}  // namespace
}  // namespace varnok4_test

// Alter table: which of the three ways a change takes, how values are carried
// and what is asked on the way, and that an answer to stop, or a failure,
// leaves the table's records and index file exactly as they were. The index
// builds of open tables share the last two promises.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gen4/engine/cursor/cursor_core_test_support.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_test_support.h"
#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/support/locale_string_list.h"
#include "gen4/support/os.h"

namespace varnok4_test {
namespace {

using namespace varnok4;
namespace fs = std::filesystem;

// One row of a table: its RecordID and each field as "name=value".
std::string RowText(TDataCursor& cursor, const uint8_t* record) {
    // The text starts with the RecordID, so a row that was rewritten under another id compares
    // unequal even when its fields agree. Record 5 of the fixture reads "5 Id=null Name=alpha
    // Code=56 Notes=null".
    std::string row = std::to_string(TDataCursor::GetRecordID(record));
    for (int32_t n = 1; n <= cursor.GetFieldCount(); ++n) {
        const TFieldDescriptor& field = *cursor.GetFieldDescriptorAt(n);
        row += " " + field.Name() + "=";
        bool isNull = true;
        // A first call without a buffer asks for the null flag alone; the value is fetched below,
        // once the field's type has told which kind of buffer it needs.
        cursor.GetField(n, record, nullptr, isNull);
        if (isNull) {
            row += "null";
        } else if (field.Type() == dtString) {
            // One byte more than the field's physical size, all zero, so that a text filling the
            // whole field still ends in a NUL when it is appended as a C string.
            std::vector<char> text(size_t(field.PhysicalSize()) + 1, 0);
            cursor.GetField(n, record, text.data(), isNull);
            row += text.data();
        } else if (field.Type() == dtInteger) {
            int32_t value = 0;
            cursor.GetField(n, record, &value, isNull);
            row += std::to_string(value);
        } else if (field.Type() == dtBlob) {
            // The BLOB calls work on a copy of the record, because the caller's record is const
            // and may be the cursor's own current record. Open, get and free must all be given
            // this same copy.
            std::vector<uint8_t> copy(record, record + cursor.GetRecordSize());
            int32_t size = 0;
            cursor.OpenBlob(n, copy.data(), bomRead, false, true, size);
            std::string text(size_t(size), '\0');
            cursor.GetBlob(n, copy.data(), false, size, reinterpret_cast<uint8_t*>(text.data()), 0);
            // The BLOB opened above is released before the copy it was opened through goes out of
            // scope.
            cursor.FreeBlob(n, copy.data(), false);
            row += "'" + text + "'";
        } else {
            // Other types show up as "?" when they hold a value, so rows with such fields are
            // compared by null or not null and no further.
            row += "?";
        }
    }
    return row;
}

// A value of a row to append; nullopt is NULL.
struct Row {
    // Id is the one field that can be appended as NULL through nullopt; Append then skips PutField
    // and leaves the field as InitRecordBuffer set it.
    std::optional<int32_t> Id;
    std::string Name;
    std::string Code;
    // An empty text means that no BLOB is opened, and the field reads back as null. Name and Code
    // are put even when they are empty.
    std::string Notes;
};

// Each test gets a new "parts" table, changes it through Alter or a cursor of its own, and then
// reads the result back through fresh cursors or straight from the files. The cursors ask for
// exclusive use, so one has to be closed or destroyed before the next helper opens the table.
// Rows, Take, IndexPages and DataRecords give the before and after values that the tests compare.
class AlterTableTest : public ::testing::Test {
protected:
    // "parts": Id (integer), Name (string 10), Code (string 6), Notes (memo),
    // the default primary index and ByName (non-unique) on Name; five records
    // of which the fourth was deleted again, so the data file has a free slot.
    void SetUp() override {
        auto cursor = NewCursor("parts");
        TTableDefinition definition = Original();
        cursor->CreateTable(definition);
        cursor->OpenCursor();
        // The values are chosen for the tests below: "alpha" stands in records 1 and 5 and breaks
        // a unique index on Name, "n7" does not convert to an integer, records 2 and 5 have no
        // Notes, and record 5 has no Id. The Code values are all different, so a unique index on
        // Code can be built.
        for (const Row& row : {Row{1, "alpha", "12", "first"}, Row{2, "beta", "n7", ""},
                               Row{3, "gamma", "34", "third"}, Row{9, "gone", "1", ""},
                               Row{std::nullopt, "alpha", "56", ""}}) {
            Append(*cursor, row);
        }
        // The fourth record goes: its slot stays free in the data file.
        cursor->SwitchToIndex(PrimaryIndexSlot);
        cursor->SetToBegin();
        std::vector<uint8_t> record(size_t(cursor->GetRecordSize()), 0);
        // Four steps along the primary index reach the record that was appended fourth, the one
        // named "gone". The buffer then holds that record for DeleteRecord. A failed step leaves
        // SetUp before anything is deleted.
        for (int i = 0; i < 4; ++i) ASSERT_EQ(cursor->GetNextRecord(record.data()), FetchOk);
        cursor->DeleteRecord(record.data());
        cursor->CloseCursor();
    }

    // Returns a new definition on each call, so a test can change one thing and leave the rest
    // equal to the table on disk. It is static, which lets the captureless lambdas of the case
    // tables call it.
    static TTableDefinition Original() {
        TTableDefinition definition;
        definition.Fields = {MakeField(1, "Id", dtInteger), MakeField(2, "Name", dtString, 10),
                             MakeField(3, "Code", dtString, 6), MakeField(4, "Notes", dtBlob, 0, dstMemo)};
        definition.IndexCount = 1;
        // Slot 1 is the first secondary index, and slot 0, the primary index, keeps its default.
        // The {2} is a field number and not a name, so renaming the field does not touch the
        // index.
        definition.Indexes[1] = IndexOn("ByName", {2}, false);
        definition.Description = "parts list";
        return definition;
    }

    // The cursor comes back closed, as CreateTable and AlterTable are called on it before any
    // open. Without a directory it uses that of the fixture; one that is passed in has to outlive
    // the cursor.
    std::unique_ptr<TDataCursor> NewCursor(const std::string& name, TDataDirectory* directory = nullptr) {
        auto cursor = std::make_unique<TDataCursor>(directory != nullptr ? *directory : *Program.Directory);
        cursor->SetTableName(name);
        cursor->Exclusive = true;
        return cursor;
    }

    void Append(TDataCursor& cursor, const Row& row) {
        std::vector<uint8_t> buffer(size_t(cursor.GetRecordSize()), 0);
        // The buffer is initialised before any field is put, so fields that are skipped below stay
        // NULL.
        cursor.InitRecordBuffer(buffer.data());
        if (row.Id) cursor.PutField(1, buffer.data(), &*row.Id);
        cursor.PutField(2, buffer.data(), row.Name.c_str());
        cursor.PutField(3, buffer.data(), row.Code.c_str());
        if (!row.Notes.empty()) {
            // The BLOB is opened for writing in the same buffer that is appended afterwards, so
            // this has to come before AppendRecord. The cursor's BLOBs are freed once the record
            // is stored.
            int32_t size = 0;
            cursor.OpenBlob(4, buffer.data(), bomReadWrite, false, false, size);
            cursor.PutBlob(4, buffer.data(), false, int32_t(row.Notes.size()),
                           reinterpret_cast<const uint8_t*>(row.Notes.data()), 0);
        }
        cursor.AppendRecord(buffer.data());
        cursor.FreeAllBlobs(true);
    }

    // The live rows in physical order.
    std::vector<std::string> Rows(const std::string& name = "parts", TDataDirectory* directory = nullptr) {
        auto cursor = NewCursor(name, directory);
        cursor->OpenCursor();
        std::vector<std::string> rows;
        // Walks the slots of the data file, counted from 1, and not an index, so the result does
        // not depend on the indexes under test. Right after SetUp there are five slots, and the
        // deleted one is passed over, which gives four rows.
        for (int32_t n = 1; n <= cursor->GetPhysicalRecordCount(); ++n) {
            cursor->ReadPhysicalRecord(n);
            if (TDataCursor::GetRecordStatus(cursor->CurrentRecord.data()) == TDataFileLayout::StatusDeleted) continue;
            rows.push_back(RowText(*cursor, cursor->CurrentRecord.data()));
        }
        return rows;
    }

    // Extensions carry their own dot, as they are joined directly to the table's name here and in
    // Take.
    std::string FileName(const std::string& extension) const { return Program.Folder.Os + "/parts" + extension; }
    const TDataEngine& Engine() const { return Program.Program.Engine; }

    // What an alteration that was called off must leave untouched: the data
    // file after its header (descriptors and records) and the whole index file.
    struct Snapshot {
        std::string Records;
        std::string Index;
        // Two snapshots are equal when both strings match byte for byte, so a page of the index
        // file with the same keys in another layout counts as a difference.
        bool operator==(const Snapshot&) const = default;
    };
    Snapshot Take(const std::string& name = "parts") {
        Snapshot shot;
        const std::string data = Program.Folder.ReadFile(name + Engine().TableDataExtension());
        // The fixed-size header is cut off, so a header field that differs does not make two
        // snapshots unequal. The index file is taken whole, its header included.
        shot.Records = data.substr(TDataFileLayout::HeaderSize);
        shot.Index = Program.Folder.ReadFile(name + Engine().TableIndexExtension());
        return shot;
    }

    // The index pages: the tail of the index file after header and descriptors.
    std::string IndexPages() {
        auto cursor = NewCursor("parts");
        cursor->OpenCursor();
        // The pages are measured back from the end of the file, since the part before them may
        // change its length when descriptors are rewritten. The cursor is closed before the file
        // is read, which frees the table for the next exclusive open.
        const int64_t bytes = int64_t(cursor->GetIndexPageCount()) * cursor->GetIndexPageSize();
        cursor->CloseCursor();
        const std::string index = Program.Folder.ReadFile("parts" + Engine().TableIndexExtension());
        return index.substr(index.size() - size_t(bytes));
    }

    // The record slots: the tail of the data file.
    std::string DataRecords() {
        auto cursor = NewCursor("parts");
        cursor->OpenCursor();
        // Slots of deleted records count too, so the length is the physical record count times the
        // record size: five slots after SetUp, not four.
        const int64_t bytes = int64_t(cursor->GetPhysicalRecordCount()) * cursor->GetRecordSize();
        cursor->CloseCursor();
        const std::string data = Program.Folder.ReadFile("parts" + Engine().TableDataExtension());
        return data.substr(data.size() - size_t(bytes));
    }

    bool BackupsExist() {
        // One backup file of any of the three kinds is enough for true. Tests that expect certain
        // backups and not others check the files by name instead.
        for (const std::string* extension : {&Engine().TableDataBackupExtension(),
                                             &Engine().TableIndexBackupExtension(),
                                             &Engine().TableBlobBackupExtension()}) {
            if (fs::exists(FileName(*extension))) return true;
        }
        return false;
    }

    // Table files in a folder: work tables left in the private folder (its
    // database's lock file does not count).
    size_t TableFiles(const std::string& folder) {
        size_t count = 0;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string extension = entry.path().extension().string();
            // Matching is by extension alone, whatever the file is called, because the name of a
            // work table is not known to the tests. Backup files are counted as well.
            for (const std::string* kind :
                 {&Engine().TableDataExtension(), &Engine().TableIndexExtension(), &Engine().TableBlobExtension(),
                  &Engine().TableDataBackupExtension(), &Engine().TableIndexBackupExtension(),
                  &Engine().TableBlobBackupExtension()}) {
                if (extension == *kind) ++count;
            }
        }
        return count;
    }
    // The session gives its private folder as an engine path, which has to be turned into a path
    // of the operating system before it can be listed.
    size_t WorkFiles() { return TableFiles(OsPathFromEnginePath(Program.Program.Session->GetPrivateDir())); }

    // Alters "parts" through a fresh closed cursor; `prepare` installs callbacks.
    void Alter(TTableDefinition& definition, bool noBackup = false,
               const std::function<void(TDataCursor&)>& prepare = {}) {
        // The cursor lives for this one call. Callbacks therefore have to be installed through
        // `prepare`, and after the return the table is free for the next exclusive cursor. An
        // exception from AlterTable passes through to the test.
        auto cursor = NewCursor("parts");
        if (prepare) prepare(*cursor);
        cursor->AlterTable(definition, noBackup);
    }

    CursorProgram Program;
};

// The answers a data-lost callback gives, and the questions it was asked.
struct DataLost {
    struct Question {
        TDataLossCause Cause;
        std::string Context;
    };
    // Questions in the order they came. The list grows before an answer is given, so its size is
    // also the number of the current question, which the two counters below are compared with.
    std::vector<Question> Asked;
    // The answer to each question past the first GoFirst ones: true lets the alteration lose the
    // data and continue, false calls it off.
    bool Go = true;
    size_t StopAskingAt = 0;  // 0: never
    size_t GoFirst = 0;       // questions answered with go before `Go` counts
    // When set, the callback raises after it has recorded the question, so a test can still see
    // that it was asked.
    bool Throw = false;

    void Install(TDataCursor& cursor) {
        // The callback is a plain function with a context pointer, and the context is this object.
        // It has to stay in place for as long as the cursor can ask, so tests declare it in the
        // scope that runs the alteration.
        cursor.SetDataLostCallback(this, [](void* c, TDataLossCause cause, const std::string& context, bool& go,
                                            bool& stopAsking) {
            auto* self = static_cast<DataLost*>(c);
            self->Asked.push_back({cause, context});
            if (self->Throw) throw std::runtime_error("callback failed");
            // With GoFirst = 1 and Go = false, the first question finds a size of 1 and is
            // answered with go; the second finds 2, falls through to Go and stops the run.
            go = self->Asked.size() <= self->GoFirst ? true : self->Go;
            // `stopAsking` is set together with the answer to question number StopAskingAt: a
            // value of 2 lets two questions through and silences the rest.
            if (self->StopAskingAt != 0 && self->Asked.size() >= self->StopAskingAt) stopAsking = true;
        });
    }
};

// The table as SetUp leaves it, in physical order. The ids jump from 3 to 5 where the fourth
// record was deleted, and a test that expects an untouched table compares with this whole list.
const std::vector<std::string> OriginalRows = {"1 Id=1 Name=alpha Code=12 Notes='first'",
                                               "2 Id=2 Name=beta Code=n7 Notes=null",
                                               "3 Id=3 Name=gamma Code=34 Notes='third'",
                                               "5 Id=null Name=alpha Code=56 Notes=null"};

// The cases run on one table, one after the other, and each starts from Original. The second case
// thus also renames Title back to Name, and the later ones undo the change before them in the same
// way. All of that has to go through without touching a record or an index page.
TEST_F(AlterTableTest, NamesDescriptionsAndVersionsOnlyRewriteDescriptorsAndHeader) {
    struct Case {
        const char* What;
        std::function<void(TTableDefinition&)> Change;
        std::function<void(TDataCursor&)> Check;
    } cases[] = {
        {"field renamed", [](TTableDefinition& d) { d.Fields[1].SetName("Title"); },
         [](TDataCursor& c) { EXPECT_EQ(c.GetFieldDescriptorAt(2)->Name(), "Title"); }},
        {"index renamed", [](TTableDefinition& d) { d.Indexes[1].SetName("ByTitle"); },
         [](TDataCursor& c) { EXPECT_EQ(c.GetIndexDescriptor(1).Name(), "ByTitle"); }},
        {"description", [](TTableDefinition& d) { d.Description = "all the parts"; },
         [](TDataCursor& c) { EXPECT_EQ(c.GetDescription(), "all the parts"); }},
        {"user version", [](TTableDefinition& d) { d.UserMajorVersion = 3; d.UserMinorVersion = 7; },
         [](TDataCursor& c) {
             EXPECT_EQ(c.GetUserMajorVersion(), 3);
             EXPECT_EQ(c.GetUserMinorVersion(), 7);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const std::string pages = IndexPages();
        const std::string records = DataRecords();
        TTableDefinition definition = Original();
        c.Change(definition);
        int reports = 0;
        Alter(definition, false, [&](TDataCursor& cursor) {
            // Counts the progress reports. A pass over the records would report progress, so a
            // count of zero shows that none was made.
            cursor.SetProgressCallback(&reports, [](void* r, uint16_t) { ++*static_cast<int*>(r); });
        });
        EXPECT_EQ(reports, 0);  // no pass over the records
        EXPECT_EQ(IndexPages(), pages);
        EXPECT_EQ(DataRecords(), records);
        EXPECT_FALSE(BackupsExist());
        EXPECT_EQ(WorkFiles(), 0u);
        EXPECT_EQ(Rows().size(), 4u);
        // The change is checked through a newly opened cursor, so it is read from the table's
        // files and not from the state of the cursor that made it.
        auto cursor = NewCursor("parts");
        cursor->OpenCursor();
        c.Check(*cursor);
    }
}

// The name "alpha" of record 5 repeats that of record 1, so the build asks once, naming the index,
// and no callback answer stops it. Record 5 then leaves the table and also the indexes that were
// there before: each of the three slots has to hold three keys.
TEST_F(AlterTableTest, ANewUniqueIndexIsBuiltAloneAndItsViolatorsLeaveTheTable) {
    TTableDefinition definition = Original();
    definition.IndexCount = 2;
    definition.Indexes[2] = IndexOn("UniqueName", {2}, true);
    DataLost lost;
    Alter(definition, false, [&](TDataCursor& cursor) { lost.Install(cursor); });
    ASSERT_EQ(lost.Asked.size(), 1u);
    EXPECT_EQ(lost.Asked[0].Cause, dlKeyViolation);
    EXPECT_EQ(lost.Asked[0].Context, "UniqueName");
    // The expected rows are the original ones without the last, since the later of the two equal
    // names is the one that goes.
    std::vector<std::string> expected(OriginalRows.begin(), OriginalRows.end() - 1);
    EXPECT_EQ(Rows(), expected);
    auto cursor = NewCursor("parts");
    cursor->OpenCursor();
    EXPECT_EQ(cursor->GetIndexCount(), 2);
    for (int32_t slot : {0, 1, 2}) EXPECT_EQ(IndexKeyCount(*cursor, slot), 3) << slot;
    EXPECT_EQ(cursor->GetTableRecordCount(), 3);
    cursor->CloseCursor();
    // Only the index file was copied aside, and the copy stays beside the table.
    EXPECT_TRUE(fs::exists(FileName(Engine().TableIndexBackupExtension())));
    EXPECT_FALSE(fs::exists(FileName(Engine().TableDataBackupExtension())));
    EXPECT_EQ(WorkFiles(), 0u);
}

// The codes 12, n7, 34 and 56 are all different, so the unique ByCode is built without a question.
// Going back to one index must leave ByName at the same root page, which would be expected to move
// if the index were built again.
TEST_F(AlterTableTest, FewerIndexesDropTheHighestAndKeepTheOthersPages) {
    TTableDefinition two = Original();
    two.IndexCount = 2;
    two.Indexes[2] = IndexOn("ByCode", {3}, true);
    Alter(two, true);
    auto cursor = NewCursor("parts");
    cursor->OpenCursor();
    const int32_t byNameRoot = cursor->GetTable()->GetIndexRoot(1);
    cursor->CloseCursor();
    TTableDefinition one = Original();
    Alter(one, true);
    // The same cursor object is opened a second time. It was closed before Alter ran, because
    // Alter works through an exclusive cursor of its own.
    cursor->OpenCursor();
    EXPECT_EQ(cursor->GetIndexCount(), 1);
    EXPECT_EQ(cursor->GetIndexDescriptor(1).Name(), "ByName");
    EXPECT_EQ(cursor->GetTable()->GetIndexRoot(1), byNameRoot);
    EXPECT_EQ(IndexKeyCount(*cursor, 1), 4);
    EXPECT_NE(cursor->GetFreeIndexPage(), 0);  // ByCode's page went to the free list
    cursor->CloseCursor();
    EXPECT_FALSE(fs::exists(FileName(Engine().TableIndexBackupExtension())));
}

TEST_F(AlterTableTest, ADroppedFieldIsAskedAboutPerRecordUntilTheAnswerIsNotToAskAgain) {
    TTableDefinition definition = Original();
    // Erasing the field leaves Notes at position 3 with its old number 4. Those numbers tell which
    // old field fills which new one, so they must not be renumbered by hand before the call.
    definition.Fields.erase(definition.Fields.begin() + 2);  // Code
    DataLost lost;
    lost.StopAskingAt = 2;
    Alter(definition, false, [&](TDataCursor& cursor) { lost.Install(cursor); });
    // Four records lose their Code, but the second answer also says not to ask again, so two
    // questions are recorded and the last two records are carried over in silence.
    ASSERT_EQ(lost.Asked.size(), 2u);
    for (const auto& question : lost.Asked) {
        EXPECT_EQ(question.Cause, dlFieldDeletion);
        EXPECT_EQ(question.Context, "Code");
    }
    // The records keep their ids 1, 2, 3 and 5 although the table is written anew and the gap of
    // the deleted record is not filled.
    EXPECT_EQ(Rows(), (std::vector<std::string>{"1 Id=1 Name=alpha Notes='first'", "2 Id=2 Name=beta Notes=null",
                                                "3 Id=3 Name=gamma Notes='third'", "5 Id=null Name=alpha Notes=null"}));
    auto cursor = NewCursor("parts");
    cursor->OpenCursor();
    // Fields numbered by position again, and the index follows Name to its place.
    for (int32_t n = 1; n <= 3; ++n) EXPECT_EQ(cursor->GetFieldDescriptorAt(n)->Number(), n);
    EXPECT_EQ(cursor->GetIndexDescriptor(1).FieldNumber(0), 2);
    EXPECT_EQ(IndexKeyCount(*cursor, 1), 4);
    EXPECT_EQ(cursor->GetLastRecordId(), 5);  // the deleted record's id stays used
    EXPECT_EQ(cursor->GetDescription(), "parts list");
    cursor->CloseCursor();
    EXPECT_TRUE(fs::exists(FileName(Engine().TableDataBackupExtension())));
    EXPECT_TRUE(fs::exists(FileName(Engine().TableBlobBackupExtension())));
    EXPECT_EQ(WorkFiles(), 0u);
}

TEST_F(AlterTableTest, AFieldDroppedBeforeAMemoKeepsTheMemoAndItsIndexFollowsTheNewPositions) {
    // Name goes: the memo moves from position 4 to 3 while the work table still
    // addresses it by its old number 4.
    TTableDefinition definition = Original();
    definition.Fields.erase(definition.Fields.begin() + 1);
    // Slot 1 cannot stay on field 2, which is no longer among the fields. The new index names Code
    // by its old number 3; once the table is rewritten, Code is the second field and the
    // descriptor has to say 2.
    definition.Indexes[1] = IndexOn("ByCode", {3}, false);
    Alter(definition);
    EXPECT_EQ(Rows(), (std::vector<std::string>{"1 Id=1 Code=12 Notes='first'", "2 Id=2 Code=n7 Notes=null",
                                                "3 Id=3 Code=34 Notes='third'", "5 Id=null Code=56 Notes=null"}));
    auto cursor = NewCursor("parts");
    cursor->OpenCursor();
    EXPECT_EQ(cursor->GetIndexDescriptor(1).FieldNumber(0), 2);
    EXPECT_EQ(IndexKeyCount(*cursor, 1), 4);
}

TEST_F(AlterTableTest, ValuesAreConvertedByFieldNumberAndWhatDoesNotConvertIsAskedAbout) {
    TTableDefinition definition = Original();
    // The field keeps number 3 and changes its type, so each old text is converted: "12", "34" and
    // "56" become integers and "n7" does not. That one value is asked about, and with the answer
    // to go on the record stays and its Code becomes null.
    definition.Fields[2] = MakeField(3, "Code", dtInteger);
    DataLost lost;
    Alter(definition, false, [&](TDataCursor& cursor) { lost.Install(cursor); });
    ASSERT_EQ(lost.Asked.size(), 1u);
    EXPECT_EQ(lost.Asked[0].Cause, dlFieldConversion);
    EXPECT_EQ(lost.Asked[0].Context, "Code");
    EXPECT_EQ(Rows(), (std::vector<std::string>{"1 Id=1 Name=alpha Code=12 Notes='first'",
                                                "2 Id=2 Name=beta Code=null Notes=null",
                                                "3 Id=3 Name=gamma Code=34 Notes='third'",
                                                "5 Id=null Name=alpha Code=56 Notes=null"}));
}

TEST_F(AlterTableTest, AnIntegerTurnedAutoIncrementNumbersTheRecordsWithoutAValue) {
    TTableDefinition definition = Original();
    definition.Fields[0].SetSubtype(dstAutoInc);
    // The counter starts at 20, so the one record without an Id gets 21, while records 1 to 3 keep
    // the values they have. The counter stored in the table then has to be 21 as well.
    definition.LastAutoIncValue = 20;
    Alter(definition);
    EXPECT_EQ(Rows().back(), "5 Id=21 Name=alpha Code=56 Notes=null");
    EXPECT_EQ(Rows().front(), OriginalRows.front());
    auto cursor = NewCursor("parts");
    cursor->OpenCursor();
    EXPECT_EQ(cursor->GetLastAutoIncValue(), 21);
    cursor->CloseCursor();
    // -1 keeps the counter through a header-only change.
    definition.LastAutoIncValue = -1;
    definition.Description = "numbered";
    Alter(definition);
    cursor->OpenCursor();
    EXPECT_EQ(cursor->GetLastAutoIncValue(), 21);
    EXPECT_EQ(cursor->GetDescription(), "numbered");
}

TEST_F(AlterTableTest, RecordsTheNewTableRefusesAreAskedAboutByIndexOrFieldName) {
    struct Case {
        const char* What;
        std::function<void(TTableDefinition&)> Change;
        TDataLossCause Cause;
        std::string Context;
        size_t Rows;
    } cases[] = {
        {"unique index with a restructure",
         [](TTableDefinition& d) {
             // Widening Code from 6 to 8 makes this a restructure, so the repeated name is met
             // while records are written to the new table and not in an index build of its own.
             // Record 5 is refused and three rows remain.
             d.Fields[2] = MakeField(3, "Code", dtString, 8);
             d.Indexes[1] = IndexOn("ByName", {2}, true);
         },
         dlKeyViolation, "ByName", 3},
        {"required field", [](TTableDefinition& d) { d.Fields[3].SetRequired(true); }, dlValidityCheckFail,
         "Notes", 2},
        {"minimum", [](TTableDefinition& d) { d.Fields[0].SetMinimumText("2"); }, dlValidityCheckFail, "Id", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // Each case takes records out of the table, so the table is deleted and built again before
        // the next one. DeleteTable has to come before SetUp, which creates a table of the same
        // name.
        TearDown();
        Program.Directory->DeleteTable("parts");
        SetUp();
        TTableDefinition definition = Original();
        c.Change(definition);
        DataLost lost;
        Alter(definition, true, [&](TDataCursor& cursor) { lost.Install(cursor); });
        // A fatal check, because the lines below read the first question and there must be one.
        ASSERT_FALSE(lost.Asked.empty());
        EXPECT_EQ(lost.Asked[0].Cause, c.Cause);
        EXPECT_EQ(lost.Asked[0].Context, c.Context);
        EXPECT_EQ(Rows().size(), c.Rows);
        EXPECT_FALSE(BackupsExist());
    }
}

// Every way an alteration or an index build can be called off: the records and
// the whole index file are as before, and nothing is left behind.
TEST_F(AlterTableTest, AnAnswerToStopLeavesRecordsAndIndexFileAsTheyWere) {
    // Each Run gets a closed cursor with the callback already installed. The cases share one table
    // without rebuilding it, which works because each of them has to leave it exactly as it found
    // it.
    struct Case {
        const char* What;
        std::function<void(TDataCursor&, DataLost&)> Run;
    } cases[] = {
        {"rewrite", [](TDataCursor& cursor, DataLost&) {
             TTableDefinition definition = Original();
             definition.Fields.erase(definition.Fields.begin() + 2);
             cursor.AlterTable(definition, false);
         }},
        {"rewrite stopped late", [](TDataCursor& cursor, DataLost&) {
             // The answer comes at the third record, after two were written.
             TTableDefinition definition = Original();
             // "alpha" and "beta" lie within a maximum of "beta" and are written; "gamma" lies
             // above it and raises the question. Two rows are in the work table by then and have
             // to disappear with it.
             definition.Fields[1].SetMaximumText("beta");
             cursor.AlterTable(definition, false);
         }},
        {"in-place rebuild", [](TDataCursor& cursor, DataLost&) {
             TTableDefinition definition = Original();
             definition.IndexCount = 2;
             // Slot 1 gets other fields and slot 2 is new, so a stop at the repeated "alpha" has
             // to bring back the old ByName as well as take away UniqueName.
             definition.Indexes[1] = IndexOn("ByName", {2, 3}, false);
             definition.Indexes[2] = IndexOn("UniqueName", {2}, true);
             cursor.AlterTable(definition, false);
         }},
        {"in-place rebuild of the primary index", [](TDataCursor& cursor, DataLost&) {
             TTableDefinition definition = Original();
             // Slot 0 is the primary index. Unique on Name, it meets "alpha" twice, so this stop
             // comes while the index that orders the table itself is being replaced.
             definition.Indexes[0] = IndexOn("", {2}, true);
             cursor.AlterTable(definition, false);
         }},
        {"secondary index build", [](TDataCursor& cursor, DataLost&) {
             cursor.OpenCursor();
             TIndexDescriptor index = IndexOn("UniqueName", {2}, true);
             // A stop is not an error: the call returns normally, and the cursor can still be
             // closed in the next line.
             cursor.AddSecondaryIndex(index, false);
             cursor.CloseCursor();
         }},
        {"primary index build", [](TDataCursor& cursor, DataLost&) {
             cursor.OpenCursor();
             TIndexDescriptor index = IndexOn("", {2}, true);
             cursor.AddPrimaryIndex(index, false);
             cursor.CloseCursor();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const Snapshot before = Take();
        DataLost lost;
        lost.Go = false;
        auto cursor = NewCursor("parts");
        lost.Install(*cursor);
        c.Run(*cursor, lost);
        // The cursor goes before the files are read again, so the comparison sees what it leaves
        // behind and Rows can open the table exclusively.
        cursor.reset();
        EXPECT_FALSE(lost.Asked.empty());
        EXPECT_TRUE(Take() == before);
        EXPECT_EQ(Rows(), OriginalRows);
        EXPECT_FALSE(BackupsExist());
        EXPECT_EQ(WorkFiles(), 0u);
    }
}

// A record that breaks the new index is only removed once the build completed:
// going on at the first violation and stopping at the second keeps both.
TEST_F(AlterTableTest, AStopAfterAnAnswerToGoOnKeepsTheRecordsAlreadyAnsweredFor) {
    {
        auto cursor = NewCursor("parts");
        cursor->OpenCursor();
        // A second "beta" beside the two "alpha" gives a unique index on Name two violations, as
        // many as this test needs: one to go on from and one to stop at.
        Append(*cursor, {6, "beta", "78", ""});
    }
    // The rows are read from the table instead of being written out, so the test does not depend
    // on which slot the new record was given.
    const std::vector<std::string> rows = Rows();
    for (bool alter : {true, false}) {
        SCOPED_TRACE(alter ? "in-place rebuild" : "secondary index build");
        const Snapshot before = Take();
        DataLost lost;
        lost.GoFirst = 1;
        lost.Go = false;
        auto cursor = NewCursor("parts");
        lost.Install(*cursor);
        if (alter) {
            TTableDefinition definition = Original();
            definition.IndexCount = 2;
            definition.Indexes[2] = IndexOn("UniqueName", {2}, true);
            cursor->AlterTable(definition, false);
        } else {
            cursor->OpenCursor();
            TIndexDescriptor index = IndexOn("UniqueName", {2}, true);
            cursor->AddSecondaryIndex(index, false);
        }
        cursor.reset();
        // Two questions show that the first answer did let the build continue. Both records it
        // asked about must still be in the table, including the one already given up.
        EXPECT_EQ(lost.Asked.size(), 2u);
        EXPECT_TRUE(Take() == before);
        EXPECT_EQ(Rows(), rows);
    }
}

// A failure in the middle (here the application's own callback raising) takes
// the work table or the half-built index with it.
TEST_F(AlterTableTest, AFailureLeavesTheTableAsItWasAndNoWorkTable) {
    struct Case {
        const char* What;
        std::function<void(TDataCursor&)> Run;
    } cases[] = {
        {"rewrite", [](TDataCursor& cursor) {
             TTableDefinition definition = Original();
             definition.Fields.erase(definition.Fields.begin() + 2);
             cursor.AlterTable(definition, false);
         }},
        {"in-place rebuild", [](TDataCursor& cursor) {
             TTableDefinition definition = Original();
             definition.IndexCount = 2;
             definition.Indexes[2] = IndexOn("UniqueName", {2}, true);
             cursor.AlterTable(definition, false);
         }},
        {"secondary index build", [](TDataCursor& cursor) {
             cursor.OpenCursor();
             TIndexDescriptor index = IndexOn("UniqueName", {2}, true);
             try {
                 cursor.AddSecondaryIndex(index, false);
             } catch (...) {
                 // The definitions are those of the restored file.
                 EXPECT_EQ(cursor.GetIndexCount(), 1);
                 EXPECT_FALSE(cursor.IndexExists("UniqueName"));
                 // Raised again so that the EXPECT_THROW around Run sees it; the checks above have
                 // to run while the cursor is still open.
                 throw;
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const Snapshot before = Take();
        DataLost lost;
        lost.Throw = true;
        auto cursor = NewCursor("parts");
        lost.Install(*cursor);
        // The callback's own exception type has to arrive here, so the engine may clean up on the
        // way but must not turn it into an engine error.
        EXPECT_THROW(c.Run(*cursor), std::runtime_error);
        cursor.reset();
        EXPECT_TRUE(Take() == before);
        EXPECT_EQ(Rows(), OriginalRows);
        EXPECT_EQ(WorkFiles(), 0u);
    }
}

// A folder with the name of the table's BLOB file lets the new table's data
// and index files move in and stops its BLOB file: what moved goes back, and
// the old files take their names again.
TEST_F(AlterTableTest, AMoveThatFailsHalfwayPutsTheOldFilesBack) {
    // Without a BLOB field the table needs no BLOB file, so that file's name is free for the
    // folder created below. Adding a memo is what makes the new table bring a BLOB file to move
    // in.
    TTableDefinition plain;
    plain.Fields = {MakeField(1, "Id", dtInteger), MakeField(2, "Name", dtString, 10)};
    {
        auto cursor = NewCursor("plain");
        cursor->CreateTable(plain);
        cursor->OpenCursor();
        std::vector<uint8_t> buffer(size_t(cursor->GetRecordSize()), 0);
        const int32_t id = 7;
        cursor->PutField(1, buffer.data(), &id);
        cursor->PutField(2, buffer.data(), "seven");
        cursor->AppendRecord(buffer.data());
    }
    const std::string blocker = Program.Folder.Os + "/plain" + Engine().TableBlobExtension();
    fs::create_directory(blocker);
    // Taken after the folder is in place and before the alteration, so it holds the old files that
    // have to be back under their names afterwards.
    const Snapshot before = Take("plain");
    TTableDefinition definition = plain;
    definition.Fields.push_back(MakeField(3, "Notes", dtBlob, 0, dstMemo));
    auto cursor = NewCursor("plain");
    EXPECT_THROW(cursor->AlterTable(definition, false), EVARNOKEngineError);
    cursor.reset();
    EXPECT_TRUE(Take("plain") == before);
    EXPECT_EQ(Rows("plain"), (std::vector<std::string>{"1 Id=7 Name=seven"}));
    // The folder was there before the alteration, so putting things back must not remove it
    // either.
    EXPECT_TRUE(fs::is_directory(blocker));
    for (const std::string* extension : {&Engine().TableDataBackupExtension(), &Engine().TableIndexBackupExtension()})
        EXPECT_FALSE(fs::exists(Program.Folder.Os + "/plain" + *extension)) << *extension;
    EXPECT_EQ(WorkFiles(), 0u);
}

TEST_F(AlterTableTest, NoBackupKeepsNoOldFilesAndTheRunsPasswordLeavesTheSession) {
    TTableDefinition definition = Original();
    definition.Encrypted = true;
    definition.Password = "s3cret";
    Alter(definition, true);
    EXPECT_FALSE(BackupsExist());
    TDataSession& session = *Program.Program.Session;
    // The password served the alteration and must not stay with the session. The table is
    // encrypted from here on, so the test adds the password itself before Rows opens it.
    EXPECT_FALSE(session.PasswordExists("s3cret"));
    session.AddPassword("s3cret");
    EXPECT_EQ(Rows(), OriginalRows);
    auto cursor = NewCursor("parts");
    cursor->OpenCursor();
    EXPECT_TRUE(cursor->IsEncrypted());
}

TEST_F(AlterTableTest, ATableOfTheInMemoryDatabaseKeepsNoBackups) {
    // Declared ahead of the cursors that refer to it, so it is destroyed after them.
    TDataDirectory memory(*Program.Program.Session, MemoryDatabaseName, "");
    {
        auto cursor = NewCursor("mem", &memory);
        TTableDefinition definition = Original();
        cursor->CreateTable(definition);
        cursor->OpenCursor();
        Append(*cursor, {1, "alpha", "12", "first"});
    }
    TTableDefinition definition = Original();
    definition.Fields[2] = MakeField(3, "Code", dtInteger);
    auto cursor = NewCursor("mem", &memory);
    // Backups are not declined here, and still none may exist afterwards. The change of Code to an
    // integer forces a rewrite, the way that would otherwise keep them.
    cursor->AlterTable(definition, false);
    EXPECT_EQ(Rows("mem", &memory), (std::vector<std::string>{"1 Id=1 Name=alpha Code=12 Notes='first'"}));
    for (const std::string* extension : {&Engine().TableDataBackupExtension(), &Engine().TableIndexBackupExtension(),
                                         &Engine().TableBlobBackupExtension()}) {
        EXPECT_FALSE(Program.Program.Engine.FileExists(std::string("mem") + *extension, true)) << *extension;
    }
}

TEST_F(AlterTableTest, AWorkTableOnAnotherFileSystemIsMovedIn) {
    struct stat shm {};
    struct stat here {};
    // Different device numbers mean different file systems. If the two are the same, or one cannot
    // be read, a plain rename would do and there is nothing to test.
    if (stat("/dev/shm", &shm) != 0 || stat(Program.Folder.Os.c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
        GTEST_SKIP() << "no second file system";
    }
    // The process id keeps test processes that run at the same time out of each other's folder.
    const std::string shmFolder = "/dev/shm/varnok_alter_" + std::to_string(getpid());
    fs::create_directory(shmFolder);
    // Work tables are made in the private folder, so pointing it at the other file system means
    // the finished files cannot simply be renamed into the table's folder and their contents have
    // to be carried over.
    Program.Program.Session->SetPrivateDir(EnginePathFromOsPath(shmFolder));
    TTableDefinition definition = Original();
    definition.Fields[2] = MakeField(3, "Code", dtInteger);
    Alter(definition, true);
    EXPECT_EQ(Rows().front(), OriginalRows.front());
    EXPECT_EQ(TableFiles(shmFolder), 0u);
    fs::remove_all(shmFolder);
}

TEST_F(AlterTableTest, AnIndexFieldMissingFromTheNewFieldsIsOutOfRange) {
    auto cursor = NewCursor("parts");
    cursor->OpenCursor();
    TTableDefinition definition = Original();
    // Field 2 exists and 7 does not. The check is called directly, without an alteration, and the
    // error carries the number as text, since a missing field has no name to report.
    TIndexDescriptor index = IndexOn("ByName", {2, 7}, false);
    auto error = ExpectEngineError(VARNOK_OUTOFRANGE, [&] {
        cursor->IndexDefinitionChanged(cursor->GetIndexDescriptor(1), index, definition.Fields);
    });
    EXPECT_EQ(error.FieldName, "7");
}

// New stop words or character sets rebuild the full-text slot and nothing else.
TEST_F(AlterTableTest, NewStopWordsRebuildOnlyTheFullTextSlot) {
    TTableDefinition definition = Original();
    definition.Indexes[TextIndexSlot] = IndexOn("", {2}, false);
    // An empty list is set on purpose, so the table starts with no stop words and the later change
    // to one word is a real difference.
    definition.TextIndexStopWords = std::vector<std::string>{};
    Alter(definition);
    {
        auto cursor = NewCursor("parts");
        cursor->OpenCursor();
        EXPECT_EQ(cursor->GetTextIndexStopWords().Count(), 0);
    }
    // Holds the root page of ByName, not a number of pages. The lambda's cursor ends with it, so
    // the table is free again when Alter runs.
    const int32_t pagesBefore = [&] {
        auto cursor = NewCursor("parts");
        cursor->OpenCursor();
        return cursor->GetTable()->GetIndexRoot(1);
    }();
    definition.TextIndexStopWords = std::vector<std::string>{"alpha"};
    Alter(definition);
    auto cursor = NewCursor("parts");
    cursor->OpenCursor();
    // The same root shows that ByName was left alone while the stop words changed; its four keys
    // below show that it is still complete.
    EXPECT_EQ(cursor->GetTable()->GetIndexRoot(1), pagesBefore);
    ASSERT_EQ(cursor->GetTextIndexStopWords().Count(), 1);
    EXPECT_EQ(cursor->GetTextIndexStopWords()[0], "alpha");
    EXPECT_EQ(cursor->GetIndexDescriptor(TextIndexSlot).FieldNumber(0), 2);
    EXPECT_EQ(IndexKeyCount(*cursor, 1), 4);
    cursor->CloseCursor();
    EXPECT_EQ(Rows(), OriginalRows);
}

}  // namespace
}  // namespace varnok4_test

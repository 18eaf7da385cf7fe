// Copying a cursor's records into another table and optimizing a table: what
// the new table holds (records, RecordIDs, hashes, counters, BLOBs, words and
// indexes), where it goes, the order of its records, the progress reports,
// and what a refusal or a failure leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "gen4/engine/cursor/cursor_core_test_support.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/core/engine_test_support.h"
#include "gen4/engine/cursor/filters/filter.h"
#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/support/locale_string_list.h"

namespace varnok4_test {
namespace {

using namespace varnok4;
namespace fs = std::filesystem;
using L = TDataFileLayout;

// One live record: RecordID, Id, Name, Notes ("-" for NULL), and its hash.
struct Row {
    int32_t RecordId = 0;
    std::string Text;
    TMD5Digest Hash{};
    // Two rows match just when the hash matches as well as RecordID and text, so comparing whole
    // vectors also notices a rewrite that kept the values but changed a stored hash.
    bool operator==(const Row& other) const {
        return RecordId == other.RecordId && Text == other.Text && Hash == other.Hash;
    }
};

// Lets gtest print a row in a failed comparison. The hash is left out, so two rows that print
// alike but compare unequal differ in their hash.
std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.RecordId << ' ' << row.Text; }

// The values of fields 1..count of a record image, separated by blanks.
std::string ValuesText(TDataCursor& cursor, const uint8_t* image) {
    // The field and BLOB calls below get this private copy, so the caller's image, which may be
    // the cursor's own CurrentRecord, is not passed to them for writing.
    std::vector<uint8_t> record(image, image + cursor.GetRecordSize());
    std::string text;
    for (int32_t n = 1; n <= cursor.GetFieldCount(); ++n) {
        const TFieldDescriptor& field = *cursor.GetFieldDescriptorAt(n);
        // The blank goes between values and NULL counts as a value: a record with no Id and no
        // Notes reads "- erin 15 -". Tests that cut the text at its first or last blank rely on
        // this.
        if (n > 1) text += ' ';
        bool isNull = true;
        // With no value buffer this call is used just for the NULL flag; the branches below fetch
        // the value into a buffer of the right type.
        cursor.GetField(n, record.data(), nullptr, isNull);
        if (isNull) {
            text += "-";
        } else if (field.Type() == dtInteger) {
            int32_t value = 0;
            cursor.GetField(n, record.data(), &value, isNull);
            text += std::to_string(value);
        } else if (field.Type() == dtString) {
            // One zeroed byte beyond the field's physical size keeps the text terminated even when
            // the string fills the whole field.
            std::vector<char> value(size_t(field.PhysicalSize()) + 1, 0);
            cursor.GetField(n, record.data(), value.data(), isNull);
            text += value.data();
        } else if (field.Type() == dtBlob) {
            int32_t size = 0;
            // OpenBlob must come first, because it delivers the size by which the buffer is made.
            // GetBlob then copies that many bytes from offset 0, and FreeBlob releases what was
            // opened for this record copy.
            cursor.OpenBlob(n, record.data(), bomRead, false, true, size);
            std::string value(size_t(size), '\0');
            cursor.GetBlob(n, record.data(), false, size, reinterpret_cast<uint8_t*>(value.data()), 0);
            cursor.FreeBlob(n, record.data(), false);
            text += value;
        }
    }
    return text;
}

// The live records in physical order.
std::vector<Row> PhysicalRows(TDataCursor& cursor) {
    std::vector<Row> rows;
    // Physical record numbers start at 1 and the count includes free slots, so it can be higher
    // than the number of rows returned.
    for (int32_t n = 1; n <= cursor.GetPhysicalRecordCount(); ++n) {
        cursor.ReadPhysicalRecord(n);
        const uint8_t* image = cursor.CurrentRecord.data();
        if (TDataCursor::GetRecordStatus(image) == L::StatusDeleted) continue;
        // The image points into CurrentRecord, which the next ReadPhysicalRecord overwrites. The
        // row therefore takes its own copies of RecordID, text and hash now.
        rows.push_back({TDataCursor::GetRecordID(image), ValuesText(cursor, image), TDataCursor::GetRecordHash(image)});
    }
    return rows;
}

// The records of the view in its order.
std::vector<Row> ViewRows(TDataCursor& cursor) {
    std::vector<Row> rows;
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()), 0);
    // SetToBegin stands before the first record, so the first GetNextRecord delivers it. The
    // active index and filter of the cursor decide which records come and in what order.
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == FetchOk) {
        rows.push_back(
            {TDataCursor::GetRecordID(record.data()), ValuesText(cursor, record.data()), TDataCursor::GetRecordHash(record.data())});
    }
    return rows;
}

// Collects the progress reports of a cursor.
struct Progress {
    std::vector<uint16_t> Reports;
    void Install(TDataCursor& cursor) {
        // The lambda captures nothing and finds its object through the context pointer, so a
        // Progress must stay at its address for as long as the cursor may report.
        cursor.SetProgressCallback(this, [](void* context, uint16_t percent) {
            static_cast<Progress*>(context)->Reports.push_back(percent);
        });
    }
    // Each report at least a step above the last one, and 100 exactly once, last.
    void ExpectSteps(uint16_t step) const {
        // Calling back() on an empty vector would be undefined, so this stops the check early. An
        // ASSERT leaves just this method, not the test that called it.
        ASSERT_FALSE(Reports.empty());
        EXPECT_EQ(Reports.back(), 100);
        EXPECT_EQ(std::count(Reports.begin(), Reports.end(), uint16_t(100)), 1);
        uint16_t last = 0;
        // The final 100 is left out of the step rule because it may follow closely: with 3 steps
        // the step is 33, and 33, 66, 99, 100 is a valid series. The first report is measured
        // against 0.
        for (size_t i = 0; i + 1 < Reports.size(); ++i) {
            EXPECT_GE(Reports[i], last + step) << "after " << last;
            last = Reports[i];
        }
    }
};

// gtest builds a new fixture object for each test and runs SetUp on it, so a test may change or
// replace "src" without affecting the others.
class TableRewriteTest : public ::testing::Test {
protected:
    // "src": Id (integer), Name (string 10), Code (integer), Notes (memo); the
    // RecordID primary index, ByName (non-unique) and ByCode (unique); the
    // full-text index over Name and Notes with the stop word "the". Six
    // records appended out of name order; "carol" is deleted again, so the
    // data file has a free slot.
    void SetUp() override {
        TTableDefinition definition;
        definition.Fields = {MakeField(1, "Id", dtInteger), MakeField(2, "Name", dtString, 10),
                             MakeField(3, "Code", dtInteger), MakeField(4, "Notes", dtBlob, 0, dstMemo)};
        // IndexCount covers the secondary indexes in slots 1 and 2. The primary index in slot 0
        // and the full-text index in TextIndexSlot are not part of it.
        definition.IndexCount = 2;
        definition.Indexes[1] = IndexOn("ByName", {2}, false);
        definition.Indexes[2] = IndexOn("ByCode", {3}, true);
        definition.Indexes[TextIndexSlot].SetFieldNumber(0, 2);
        definition.Indexes[TextIndexSlot].SetFieldNumber(1, 4);
        definition.TextIndexStopWords = std::vector<std::string>{"the"};
        // Far above the number of records appended, so a rewritten table that counted its own
        // records instead of taking the counter over would show a different value. The 77 set as
        // last RecordID below works the same way.
        definition.LastAutoIncValue = 40;
        definition.Description = "source";
        auto cursor = NewCursor("src");
        cursor->CreateTable(definition);
        cursor->OpenCursor();
        Append(*cursor, 1, "dave", 14, "the red fox");
        Append(*cursor, 2, "alice", 11, "");
        Append(*cursor, 3, "carol", 13, "gone soon");
        Append(*cursor, 4, "bob", 12, "blue whale");
        // No Id is given, so the field stays NULL and shows as "-". The empty notes likewise leave
        // the BLOB field NULL.
        Append(*cursor, std::nullopt, "erin", 15, "");
        // A second "alice" gives ByName a duplicate key, while the Code values stay distinct as
        // the unique ByCode demands.
        Append(*cursor, 6, "alice", 16, "green frog");
        cursor->SetIndexName("ByCode");
        std::vector<uint8_t> record(size_t(cursor->GetRecordSize()), 0);
        cursor->SetToBegin();
        // In ByCode order the codes come as 11, 12, 13, so the third read leaves carol's record in
        // the buffer for DeleteRecord. Adding a record with a lower code would make this delete a
        // different one.
        for (int i = 0; i < 3; ++i) ASSERT_EQ(cursor->GetNextRecord(record.data()), FetchOk);
        cursor->DeleteRecord(record.data());
        cursor->SetLastRecordId(77);
    }

    // Returns a closed cursor set to exclusive access, the state OptimizeTable requires. Without a
    // directory it works in the fixture's own database.
    std::unique_ptr<TDataCursor> NewCursor(const std::string& name, TDataDirectory* directory = nullptr) {
        auto cursor = std::make_unique<TDataCursor>(directory != nullptr ? *directory : *Program.Directory);
        cursor->SetTableName(name);
        cursor->Exclusive = true;
        return cursor;
    }
    // The returned cursor holds the table exclusively. Tests put it in a block of its own or close
    // it before another cursor works on the same table.
    std::unique_ptr<TDataCursor> OpenCursor(const std::string& name, TDataDirectory* directory = nullptr) {
        auto cursor = NewCursor(name, directory);
        cursor->OpenCursor();
        return cursor;
    }

    static void Append(TDataCursor& cursor, std::optional<int32_t> id, const std::string& name, int32_t code,
                       const std::string& notes) {
        std::vector<uint8_t> buffer(size_t(cursor.GetRecordSize()), 0);
        // The buffer has to be initialized before any field is put, since fields that are skipped
        // below must read as NULL.
        cursor.InitRecordBuffer(buffer.data());
        if (id) cursor.PutField(1, buffer.data(), &*id);
        cursor.PutField(2, buffer.data(), name.c_str());
        cursor.PutField(3, buffer.data(), &code);
        if (!notes.empty()) {
            int32_t size = 0;
            // The BLOB is opened for writing on this buffer before PutBlob, and has to stay open
            // until AppendRecord has stored the record. FreeAllBlobs releases it after that.
            cursor.OpenBlob(4, buffer.data(), bomReadWrite, false, false, size);
            cursor.PutBlob(4, buffer.data(), false, int32_t(notes.size()), reinterpret_cast<const uint8_t*>(notes.data()),
                           0);
        }
        cursor.AppendRecord(buffer.data());
        cursor.FreeAllBlobs(true);
    }

    // The words of the full-text index: how many keys it holds.
    static int64_t WordKeys(TDataCursor& cursor) { return IndexKeyCount(cursor, TextIndexSlot); }

    // The files of tables in the folder (the database's lock file aside).
    std::set<std::string> TableFiles() {
        std::set<std::string> files;
        for (const auto& entry : fs::directory_iterator(Program.Folder.Os)) {
            const std::string name = entry.path().filename().string();
            // The extension is taken from the first dot on, so "src.dat" is judged by ".dat".
            // Names without a dot are skipped, but folders with one are listed like files.
            if (name.find('.') != std::string::npos && name.substr(name.find('.')) != ".lck") files.insert(name);
        }
        return files;
    }

    const TDataEngine& Engine() const { return Program.Program.Engine; }

    CursorProgram Program;
};

// ---------------------------------------------------------------------------
// Optimize

TEST_F(TableRewriteTest, OptimizingRewritesInIndexOrderAndKeepsWhatTheRecordsCarry) {
    std::vector<Row> before;
    int64_t words = 0;
    {
        // The block ends this exclusive cursor before the table is optimized. The rows and word
        // count are taken after carol's deletion, so they describe the five live records.
        auto cursor = OpenCursor("src");
        before = PhysicalRows(*cursor);
        words = WordKeys(*cursor);
    }
    auto cursor = NewCursor("src");
    Progress progress;
    progress.Install(*cursor);
    // The result is the number of records written. The false keeps the old files as backups, which
    // the end of this test looks for.
    EXPECT_EQ(cursor->OptimizeTable("ByName", false), 5);
    EXPECT_FALSE(cursor->Active);

    cursor->OpenCursor();
    const std::vector<Row> after = PhysicalRows(*cursor);
    std::vector<std::string> texts;
    for (const Row& row : after) texts.push_back(row.Text);
    // Name order, with the two alices in the order they were appended. Carol's slot is not carried
    // over.
    EXPECT_EQ(texts, (std::vector<std::string>{"2 alice 11 -", "6 alice 16 green frog", "4 bob 12 blue whale",
                                               "1 dave 14 the red fox", "- erin 15 -"}));
    // The same records with their RecordIDs and hashes, only in a new order.
    std::vector<Row> sortedBefore = before, sortedAfter = after;
    // Both lists are sorted by RecordID to take the physical order out of the comparison; text and
    // hash must then agree row by row.
    auto byId = [](const Row& a, const Row& b) { return a.RecordId < b.RecordId; };
    std::sort(sortedBefore.begin(), sortedBefore.end(), byId);
    std::sort(sortedAfter.begin(), sortedAfter.end(), byId);
    EXPECT_EQ(sortedAfter, sortedBefore);
    EXPECT_EQ(cursor->GetLastRecordId(), 77);
    EXPECT_EQ(cursor->GetLastAutoIncValue(), 40);
    EXPECT_EQ(cursor->GetPhysicalRecordCount(), 5);  // no free slot any more
    EXPECT_EQ(cursor->GetDescription(), "source");
    EXPECT_EQ(cursor->GetIndexCount(), 2);
    // Slot 0 is the primary index, 1 is ByName and 2 is ByCode. One key per live record means none
    // was lost and none of carol's remained.
    for (int32_t slot : {0, 1, 2}) EXPECT_EQ(IndexKeyCount(*cursor, slot), 5) << slot;
    EXPECT_EQ(WordKeys(*cursor), words);
    ASSERT_EQ(cursor->GetTextIndexStopWords().Count(), 1);
    EXPECT_EQ(cursor->GetTextIndexStopWords()[0], "the");
    cursor->SetIndexName("ByCode");
    // Reads through a secondary index, which shows that its keys lead to records at their new
    // positions and not just that the key count is right.
    EXPECT_EQ(ViewRows(*cursor).size(), 5u);
    cursor->CloseCursor();

    // The old files stay under the backup extensions; no work table is left.
    for (const std::string* extension : {&Engine().TableDataBackupExtension(), &Engine().TableIndexBackupExtension(),
                                         &Engine().TableBlobBackupExtension()})
        EXPECT_TRUE(Program.Folder.Exists("src" + *extension)) << *extension;
    // Three current files plus three backups make six; a work table left behind would raise the
    // number.
    EXPECT_EQ(TableFiles().size(), 6u);
    ASSERT_FALSE(progress.Reports.empty());
    EXPECT_EQ(progress.Reports.back(), 100);
}

TEST_F(TableRewriteTest, ProgressComesOncePerStepAndOneHundredOnce) {
    // Integer division gives steps of 100, 33, 25 and 5 percent. With one step the sole report
    // allowed is the final 100. With 20 steps and five records the percentage moves by more than a
    // step at a time, hence the "at least" in ExpectSteps.
    for (uint16_t steps : {1, 3, 4, 20}) {
        SCOPED_TRACE(steps);
        Program.Program.Session->SetProgressSteps(steps);
        auto cursor = NewCursor("src");
        Progress optimize;
        optimize.Install(*cursor);
        cursor->OptimizeTable("", true);
        optimize.ExpectSteps(uint16_t(100 / steps));

        // OptimizeTable leaves the cursor closed and CopyTable needs it open. From the second
        // round on, "copy" already exists and is replaced.
        cursor->OpenCursor();
        Progress copy;
        copy.Install(*cursor);
        cursor->CopyTable("", "copy", false);
        copy.ExpectSteps(uint16_t(100 / steps));
        cursor->CloseCursor();
    }
}

TEST_F(TableRewriteTest, OptimizingAnEmptyTableReportsOneHundredOnceAndStillReplacesTheFiles) {
    {
        auto cursor = OpenCursor("src");
        cursor->EmptyTable();
    }
    auto cursor = NewCursor("src");
    Progress progress;
    progress.Install(*cursor);
    EXPECT_EQ(cursor->OptimizeTable("ByName", false), 0);
    // With no records there is nothing to report along the way, so the list must be exactly one
    // 100.
    EXPECT_EQ(progress.Reports, std::vector<uint16_t>{100});
    // The backup shows that the files were exchanged even though no record was written.
    EXPECT_TRUE(Program.Folder.Exists("src" + Engine().TableDataBackupExtension()));
    cursor->OpenCursor();
    EXPECT_EQ(cursor->GetTableRecordCount(), 0);
}

TEST_F(TableRewriteTest, AnUnknownIndexIsRefusedBeforeAnyFileIsMade) {
    const std::set<std::string> files = TableFiles();
    auto cursor = NewCursor("src");
    ExpectEngineError(VARNOK_INVALIDINDEXNAME, [&] { cursor->OptimizeTable("ByNothing", true); });
    EXPECT_FALSE(cursor->Active);
    EXPECT_EQ(TableFiles(), files);
}

TEST_F(TableRewriteTest, OptimizingNeedsAClosedExclusiveWritableCursor) {
    auto open = OpenCursor("src");
    ExpectEngineError(VARNOK_TABLEOPEN, [&] { open->OptimizeTable("", true); });
    // Ends the exclusive hold on the table, so the next two refusals come from the setting of the
    // cursor under test. Each of those cursors differs from a valid one in one property.
    open->CloseCursor();
    auto shared = NewCursor("src");
    shared->Exclusive = false;
    ExpectEngineError(VARNOK_NEEDEXCLACCESS, [&] { shared->OptimizeTable("", true); });
    auto readOnly = NewCursor("src");
    readOnly->ReadOnly = true;
    ExpectEngineError(VARNOK_OSEACCES, [&] { readOnly->OptimizeTable("", true); });
}

// A failure while the records are written, and one while the old files are
// put aside, both leave the table as it was and no work table behind.
TEST_F(TableRewriteTest, AFailedOptimizeLeavesTheTableAndNoWorkTable) {
    const std::string data = Program.Folder.ReadFile("src.dat");
    const std::string index = Program.Folder.ReadFile("src.idx");
    const std::set<std::string> files = TableFiles();
    {
        auto cursor = NewCursor("src");
        // The exception is thrown out of the progress callback, in the middle of the engine's
        // work. It must reach the caller with its own type and not as an engine error.
        cursor->SetProgressCallback(nullptr, [](void*, uint16_t) { throw std::runtime_error("stop"); });
        EXPECT_THROW(cursor->OptimizeTable("ByName", true), std::runtime_error);
        EXPECT_FALSE(cursor->Active);
    }
    EXPECT_EQ(TableFiles(), files);
    EXPECT_EQ(Program.Folder.ReadFile("src.dat"), data);
    EXPECT_EQ(Program.Folder.ReadFile("src.idx"), index);

    // A folder at the index file's backup name stops the files being put
    // aside after the data file went: it comes back.
    const std::string blocker = Program.Folder.OsPath("src" + Engine().TableIndexBackupExtension());
    fs::create_directory(blocker);
    // A folder that has something in it cannot be removed or replaced like an empty one, so the
    // backup name stays blocked.
    fs::create_directory(blocker + "/inside");
    {
        auto cursor = NewCursor("src");
        EXPECT_THROW(cursor->OptimizeTable("ByName", true), EVARNOKEngineError);
    }
    // TableFiles lists folders too, so the blocker must go before the file sets are compared.
    // Equal sets also mean that the data file's backup name is free again.
    fs::remove_all(blocker);
    EXPECT_EQ(TableFiles(), files);
    EXPECT_EQ(Program.Folder.ReadFile("src.dat"), data);
    auto cursor = OpenCursor("src");
    EXPECT_EQ(PhysicalRows(*cursor).size(), 5u);
}

TEST_F(TableRewriteTest, NoBackupLeavesNoOldFiles) {
    auto cursor = NewCursor("src");
    EXPECT_EQ(cursor->OptimizeTable("ByCode", true), 5);
    // The exact set rules out backups and work tables alike.
    EXPECT_EQ(TableFiles(), (std::set<std::string>{"src.blb", "src.dat", "src.idx"}));
}

TEST_F(TableRewriteTest, ATableOfTheInMemoryDatabaseIsOptimizedThere) {
    TDataDirectory memory(*Program.Program.Session, MemoryDatabaseName, "");
    {
        auto source = OpenCursor("src");
        // The true copies the indexes as well; without them "mem" would have no ByName to be
        // optimized by.
        source->CopyTable(MemoryDatabaseName, "mem", true);
    }
    auto cursor = NewCursor("mem", &memory);
    EXPECT_EQ(cursor->OptimizeTable("ByName", true), 5);
    cursor->OpenCursor();
    EXPECT_EQ(PhysicalRows(*cursor).front().Text, "2 alice 11 -");
    EXPECT_FALSE(Program.Program.Engine.FileExists(std::string("mem") + Engine().TableDataBackupExtension(), true));
}

// ---------------------------------------------------------------------------
// Copy

TEST_F(TableRewriteTest, ACopyHoldsTheVisibleRecordsInTheCursorsOrder) {
    auto source = OpenCursor("src");
    source->SetIndexName("ByName");
    // Of the codes 14, 11, 12, 15 and 16 this drops the 11, leaving four records, in name order
    // alice, bob, dave, erin.
    TFilter* filter = source->AddFilter(nullptr, "Code > 11", nullptr, false, nullptr, false, false, false, false);
    source->ActivateFilter(filter);
    const std::vector<Row> visible = ViewRows(*source);
    ASSERT_EQ(visible.size(), 4u);
    source->CopyTable("", "copy", false);

    auto copy = OpenCursor("copy");
    // Same fields and layout: the hashes come out as they were.
    EXPECT_EQ(PhysicalRows(*copy), visible);
    EXPECT_EQ(copy->GetLastRecordId(), 77);
    EXPECT_EQ(copy->GetLastAutoIncValue(), 40);
    EXPECT_EQ(copy->GetDescription(), "source");
    // Without CopyIndexes: the primary index on RecordID, nothing else.
    EXPECT_EQ(copy->GetIndexCount(), 0);
    EXPECT_TRUE(copy->HasNoPrimaryKey());
    EXPECT_EQ(copy->GetIndexDescriptor(TextIndexSlot).FieldCount(), 0);
}

TEST_F(TableRewriteTest, CopiedIndexesKeepTheFieldsThatCameAlong) {
    // The cursor hides Id: ByCode and ByName keep their fields under new
    // numbers, and the words their Name and Notes.
    auto source = OpenCursor("src");
    // Descriptors count from 0 and field numbers from 1, so this is field 1, Id. In the copy Name
    // moves from 2 to 1, Code from 3 to 2 and Notes from 4 to 3, which the index checks below
    // expect.
    source->FieldDescriptors[0].SetHidden(true);
    source->CopyTable("", "copy", true);
    auto copy = OpenCursor("copy");
    ASSERT_EQ(copy->GetFieldCount(), 3);
    EXPECT_EQ(copy->GetFieldDescriptorAt(1)->Name(), "Name");
    // The primary index of the source is on RecordID, not on the Id field, so hiding Id does not
    // touch it.
    EXPECT_TRUE(copy->HasNoPrimaryKey());
    EXPECT_EQ(copy->GetIndexCount(), 2);
    EXPECT_EQ(copy->GetIndexDescriptor(1).Name(), "ByName");
    EXPECT_EQ(copy->GetIndexDescriptor(1).FieldNumber(0), 1);
    EXPECT_EQ(copy->GetIndexDescriptor(2).FieldNumber(0), 2);
    EXPECT_EQ(copy->GetIndexDescriptor(TextIndexSlot).FieldNumber(0), 1);
    EXPECT_EQ(copy->GetIndexDescriptor(TextIndexSlot).FieldNumber(1), 3);
    for (int32_t slot : {0, 1, 2}) EXPECT_EQ(IndexKeyCount(*copy, slot), 5) << slot;
    EXPECT_EQ(WordKeys(*copy), WordKeys(*source));
    // A new layout gives new hashes, each the one the copied record computes to.
    for (int32_t n = 1; n <= copy->GetPhysicalRecordCount(); ++n) {
        copy->ReadPhysicalRecord(n);
        EXPECT_EQ(TDataCursor::GetRecordHash(copy->CurrentRecord.data()),
                  copy->ComputeRecordHash(copy->CurrentRecord.data()))
            << n;
    }
    copy->SetIndexName("ByName");
    std::vector<std::string> names;
    // Id is gone, so each text starts with Name and the part before the first blank is the name.
    for (const Row& row : ViewRows(*copy)) names.push_back(row.Text.substr(0, row.Text.find(' ')));
    EXPECT_EQ(names, (std::vector<std::string>{"alice", "alice", "bob", "dave", "erin"}));
}

TEST_F(TableRewriteTest, WhenThePrimaryIndexNamesAFieldNotCopiedTheFirstSecondaryOneTakesItsPlace) {
    // A table whose primary index is on Code, copied from a cursor that
    // hides Code: ByName would follow, but it names Code too; ById is next.
    TTableDefinition definition;
    definition.Fields = {MakeField(1, "Id", dtInteger), MakeField(2, "Name", dtString, 10),
                         MakeField(3, "Code", dtInteger)};
    definition.Indexes[0] = IndexOn("", {3}, true);
    definition.IndexCount = 2;
    definition.Indexes[1] = IndexOn("ByNameCode", {2, 3}, false);
    definition.Indexes[2] = IndexOn("ById", {1}, true);
    auto keyed = NewCursor("keyed");
    keyed->CreateTable(definition);
    keyed->OpenCursor();
    for (int32_t i = 1; i <= 3; ++i) {
        std::vector<uint8_t> buffer(size_t(keyed->GetRecordSize()), 0);
        // Codes 9, 8 and 7 fall while Id rises, so the primary index on Code and ById order the
        // records in opposite ways.
        const int32_t code = 10 - i;
        keyed->PutField(1, buffer.data(), &i);
        keyed->PutField(2, buffer.data(), "n");
        keyed->PutField(3, buffer.data(), &code);
        keyed->AppendRecord(buffer.data());
    }
    keyed->FieldDescriptors[2].SetHidden(true);
    keyed->CopyTable("", "copy", true);
    auto copy = OpenCursor("copy");
    EXPECT_FALSE(copy->HasNoPrimaryKey());
    // ByNameCode is dropped because it names Code, and ById has moved to slot 0, so no secondary
    // index remains. Its field keeps number 1, since the hidden field came after it.
    EXPECT_EQ(copy->GetIndexCount(), 0);
    EXPECT_EQ(copy->GetIndexDescriptor(0).FieldNumber(0), 1);
    EXPECT_EQ(IndexKeyCount(*copy, 0), 3);
}

TEST_F(TableRewriteTest, ComputedFieldsBecomeStoredOnes) {
    auto source = OpenCursor("src");
    // A result cursor's copy of Code, computed after the stored record.
    TFieldDescriptor computed = *source->GetFieldDescriptorAt(3);
    computed.SetNumber(5);
    computed.SetName("CodeCopy");
    computed.SetComputed(true);
    // The new field starts where the stored record ended. Its NULL byte comes first, which is why
    // the record grows by the physical size plus one.
    computed.SetNullOffset(uint16_t(source->RecordSize));
    source->RecordSize += computed.PhysicalSize() + 1;
    for (std::vector<uint8_t>* buffer :
         {&source->CurrentRecord, &source->EditRecord, &source->NewRecord, &source->HashRecord})
        buffer->resize(size_t(source->RecordSize));
    source->FieldDescriptors.push_back(computed);
    source->FieldCount = 5;
    // The expression is a single token naming column 3, so field 5 yields the value of Code for
    // each record. The cursor takes ownership of it.
    TExpressionPtr column(TExpToken::Create());
    column->TokenClass = tcColumnName;
    column->ColumnNumber = 3;
    column->DataType = dtInteger;
    source->SetComputedFieldExpression(5, std::move(column));

    source->CopyTable("", "copy", false);
    auto copy = OpenCursor("copy");
    ASSERT_EQ(copy->GetFieldCount(), 5);
    EXPECT_FALSE(copy->GetFieldDescriptorAt(5)->Computed());
    std::vector<std::string> codes;
    // The text after the last blank is field 5. The values follow the order of appending without
    // carol's 13.
    for (const Row& row : PhysicalRows(*copy)) codes.push_back(row.Text.substr(row.Text.rfind(' ') + 1));
    EXPECT_EQ(codes, (std::vector<std::string>{"14", "11", "12", "15", "16"}));
}

TEST_F(TableRewriteTest, TheDestinationIsThisDatabaseTheInMemoryOneOrAFolder) {
    TempFolder other;
    TDataDirectory memory(*Program.Program.Session, MemoryDatabaseName, "");
    TDataDirectory folder(*Program.Program.Session, "Other", other.Engine());
    // An older table of that name in the folder is replaced.
    {
        TTableDefinition definition;
        definition.Fields = EvenOddFields();
        auto old = NewCursor("copy", &folder);
        // The old table has no records, so finding the rows of "src" under its name proves that it
        // was replaced.
        old->CreateTable(definition);
    }
    struct Case {
        const char* What;
        std::string DatabaseName;
        // Not owned; the directory through which the copy is opened again, to prove that it landed
        // where the database name pointed.
        TDataDirectory* Directory;
    } cases[] = {
        {"own database", "", Program.Directory.get()},
        {"in-memory database", "Memory", &memory},
        {"folder", other.Engine(), &folder},
        {"folder with trailing separators", other.Engine() + "\\\\", &folder},
    };
    auto source = OpenCursor("src");
    const std::vector<Row> rows = PhysicalRows(*source);
    // The source stays open across all copies. The last two cases name the same folder, so the
    // second of them also replaces the copy made by the first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        source->CopyTable(c.DatabaseName, "copy", true);
        auto copy = OpenCursor("copy", c.Directory);
        EXPECT_EQ(PhysicalRows(*copy), rows);
        EXPECT_EQ(copy->GetIndexCount(), 2);
    }
}

TEST_F(TableRewriteTest, ACopyOntoTheSourceItselfIsRefusedAndChangesNothing) {
    const std::string data = Program.Folder.ReadFile("src.dat");
    auto source = OpenCursor("src");
    ExpectEngineError(VARNOK_OSEACCES, [&] { source->CopyTable("", "src", true); });
    // The refused copy must leave the cursor open and usable, not just the files intact.
    EXPECT_EQ(PhysicalRows(*source).size(), 5u);
    // The exclusive cursor is closed first, so the comparison sees the file in its final state,
    // including anything written on closing.
    source->CloseCursor();
    EXPECT_EQ(Program.Folder.ReadFile("src.dat"), data);
}

}  // namespace
}  // namespace varnok4_test

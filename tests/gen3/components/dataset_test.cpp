/*
 * Runs a dataset against a small table created afresh in a temporary folder and checks field
 * definitions, navigation, editing, bookmarks, BLOB access, block reads and read-ahead. The
 * fixture starts the components, creates the table through a separate cursor and gives the dataset
 * the same directory; the dataset opens its own cursor through CreateHandle once Open is called.
 * Rows are added through the dataset and read back through fields, streams or the cursor beneath.
 * The BLOB fixture reuses this setup with one more column and opens the dataset at once. A
 * table-driven test at the end checks the mapping between platform and engine field types without
 * any table.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gen3/components/database_component.h"
#include "gen3/components/dataset.h"
#include "gen3/engine/cursor/cursor_fixture.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/support/engine_exception.h"
#include "platform/data_source.h"
#include "platform/exceptions.h"
#include "platform/stream.h"

namespace varnok3 {
namespace {

using platform::ComponentPtr;
using platform::CreateComponent;
using platform::TField;
using varnok4::testing::TempFolder;

// A dataset over one table of a directory: what the table component will do
// with its own options.
class TableDataSet : public TVARNOKDataSet {
public:
    using TVARNOKDataSet::TVARNOKDataSet;
    // The unique_ptr frees the cursor if opening throws; on success ownership passes to the
    // caller. Directory has to be set before Open because it is dereferenced here.
    TDataCursor* CreateHandle() override {
        auto cursor = std::make_unique<TDataCursor>(*Directory);
        cursor->SetTableName(TableName);
        cursor->OpenCursor();
        return cursor.release();
    }
    using TVARNOKDataSet::AddFieldDesc;

    // Borrowed from the database that the fixture opens, so the dataset must not outlive the
    // components.
    TDataDirectory* Directory = nullptr;
    std::string TableName = "People";
};

// People: ID, N, NAME in record order, and with `notes` a BLOB field NOTES (4).
class DataSetTest : public ::testing::Test {
protected:
    // The derived BLOB fixture overrides this and calls MakePeople(true) instead, so the
    // components are started and the table is created once for each test.
    void SetUp() override { MakePeople(false); }
    void MakePeople(bool notes) {
        ComponentsStartup();
        TVARNOKDatabase* database = DefaultSessionComponent()->OpenDatabase(Folder.Name(""));
        Directory = database->DataDirectory();
        TDataCursor creator(*Directory);
        creator.SetTableName("People");
        creator.SetExclusive(true);
        TCreateTableParams params = testing::ThreeFields();
        params.IndexDefs[0] = TIndexDescriptor{};  // record order
        if (notes) params.FieldDefs.push_back(testing::Def(4, "NOTES", ftBlob, 0, 23));
        creator.CreateTable(params);
        DataSet = CreateComponent<TableDataSet>();
        // The dataset is left closed, so a test can decide when to open it or create a different
        // dataset over the same directory.
        DataSet->Directory = Directory;
    }
    void TearDown() override {
        // The dataset is released while the session and its directory still exist.
        DataSet.reset();
        ComponentsShutdown();
    }

    // Needs an open dataset. N follows the position, so in record order record k holds k times 10;
    // the block read test calculates its expected values from this.
    void AppendPeople(const std::vector<std::string>& names) {
        int n = 0;
        for (const std::string& name : names) {
            DataSet->Append();
            DataSet->FieldByName("N")->SetAsInteger(++n * 10);
            DataSet->FieldByName("NAME")->SetAsString(name);
            DataSet->Post();
        }
    }
    std::string Name() { return DataSet->FieldByName("NAME")->AsString(); }

    TempFolder Folder;
    TDataDirectory* Directory = nullptr;
    ComponentPtr<TableDataSet> DataSet;
};

TEST_F(DataSetTest, FieldDefinitionsComeFromTheCursor) {
    DataSet->Open();
    ASSERT_EQ(DataSet->FieldDefs().Count(), 3);
    EXPECT_EQ(DataSet->FieldDefs().Items(0)->DataType(), platform::ftAutoInc);
    EXPECT_EQ(DataSet->FieldDefs().Items(1)->DataType(), platform::ftInteger);
    EXPECT_EQ(DataSet->FieldDefs().Items(2)->DataType(), platform::ftString);
    EXPECT_EQ(DataSet->FieldDefs().Items(2)->Size(), 10);
    EXPECT_EQ(DataSet->FieldDefs().Items(2)->FieldNo(), 3);
    EXPECT_TRUE(DataSet->IsEmpty());
    EXPECT_EQ(DataSet->RecordCount(), 0);
    DataSet->Close();

    // A name the definitions hold already is numbered.
    TFieldDescriptor name;
    name.Name = "NAME";
    name.Type = ftString;
    name.Length = 5;
    // Starting from an empty list makes the first NAME free. The next two collide and become
    // NAME_1 and NAME_2.
    DataSet->FieldDefs().Clear();
    DataSet->AddFieldDesc(name, false, 1);
    DataSet->AddFieldDesc(name, false, 2);
    DataSet->AddFieldDesc(name, false, 3);
    name.Type = 14;  // no platform type
    // A type without a platform counterpart adds no definition and raises nothing, so the count
    // below stays at three.
    DataSet->AddFieldDesc(name, false, 4);
    ASSERT_EQ(DataSet->FieldDefs().Count(), 3);
    EXPECT_EQ(DataSet->FieldDefs().Items(1)->Name(), "NAME_1");
    EXPECT_EQ(DataSet->FieldDefs().Items(2)->Name(), "NAME_2");
}

TEST_F(DataSetTest, NavigationRecordNumbersAndCounts) {
    DataSet->Open();
    AppendPeople({"ANN", "BOB", "CAT", "DAN"});
    EXPECT_EQ(DataSet->RecordCount(), 4);
    DataSet->First();
    EXPECT_EQ(DataSet->RecNo(), 1);
    EXPECT_EQ(Name(), "ANN");
    DataSet->Next();
    EXPECT_EQ(DataSet->RecNo(), 2);
    EXPECT_EQ(DataSet->FieldByName("N")->AsInteger(), 20);
    DataSet->Last();
    EXPECT_EQ(DataSet->RecNo(), 4);
    EXPECT_EQ(Name(), "DAN");
    DataSet->Next();  // past the end: EOF, no exception
    EXPECT_TRUE(DataSet->Eof());
    // Setting a record number works from the end-of-file state as well and makes record 3 current
    // again.
    DataSet->SetRecNo(3);
    EXPECT_EQ(Name(), "CAT");
    DataSet->Prior();
    EXPECT_EQ(Name(), "BOB");
    DataSet->First();
    DataSet->Prior();
    EXPECT_TRUE(DataSet->Bof());
    // Record numbers are expected to be usable for sequencing unless the cursor is filtered.
    EXPECT_TRUE(DataSet->IsSequenced() || DataSet->Cursor()->IsFiltered());

    // A second program view: reopening reads what was posted.
    DataSet->Close();
    DataSet->Open();
    EXPECT_EQ(DataSet->RecordCount(), 4);
    EXPECT_EQ(Name(), "ANN");
}

TEST_F(DataSetTest, EditingPostsCancelsAndDeletes) {
    DataSet->Open();
    AppendPeople({"ANN", "BOB"});
    DataSet->Append();
    // An appended record has no number until it is posted, and Cancel then leaves the count at
    // two.
    EXPECT_EQ(DataSet->RecNo(), -1);  // not yet posted
    DataSet->Cancel();
    EXPECT_EQ(DataSet->RecordCount(), 2);

    DataSet->First();
    DataSet->Edit();
    DataSet->FieldByName("NAME")->SetAsString("AMY");
    DataSet->Post();
    DataSet->Edit();
    DataSet->FieldByName("NAME")->SetAsString("ZOE");
    DataSet->Cancel();
    // Rereads the record, so the name checked next comes from the table and not from a buffer left
    // over from the cancelled edit.
    DataSet->Refresh();
    EXPECT_EQ(Name(), "AMY");

    // Deleting the first record makes its successor current: BOB moves up and is now record 1.
    DataSet->Delete();
    EXPECT_EQ(DataSet->RecordCount(), 1);
    EXPECT_EQ(Name(), "BOB");
    EXPECT_EQ(DataSet->RecNo(), 1);
}

TEST_F(DataSetTest, BookmarksFindTheirRecordAgain) {
    DataSet->Open();
    AppendPeople({"ANN", "BOB", "CAT"});
    DataSet->SetRecNo(2);
    const platform::TBookmark bob = DataSet->GetBookmark();
    DataSet->First();
    // Two bookmarks in a known order, record 1 and record 2, are needed for the comparisons below.
    const platform::TBookmark ann = DataSet->GetBookmark();
    DataSet->GotoBookmark(bob);
    EXPECT_EQ(Name(), "BOB");
    EXPECT_TRUE(DataSet->BookmarkValid(ann));
    EXPECT_EQ(DataSet->CompareBookmarks(ann, bob), -1);
    EXPECT_EQ(DataSet->CompareBookmarks(bob, ann), 1);
    EXPECT_EQ(DataSet->CompareBookmarks(bob, bob), 0);
    // Two empty bookmarks are equal, and an empty one sorts after any real one: 1 when it stands
    // on the left, -1 when it stands on the right.
    EXPECT_EQ(DataSet->CompareBookmarks({}, {}), 0);
    EXPECT_EQ(DataSet->CompareBookmarks({}, bob), 1);
    EXPECT_EQ(DataSet->CompareBookmarks(bob, {}), -1);
    // Two arbitrary bytes do not form a bookmark of this table; the answer is false rather than an
    // exception.
    EXPECT_FALSE(DataSet->BookmarkValid({1, 2}));
}

TEST_F(DataSetTest, ADatasetWithoutCursorCannotOpen) {
    // The base class is used directly, without an override of CreateHandle, so Open gets no cursor
    // and has to report that.
    ComponentPtr<TVARNOKDataSet> plain = CreateComponent<TVARNOKDataSet>();
    try {
        plain->Open();
        FAIL() << "opened";
    } catch (const platform::EDatabaseError& e) {
        EXPECT_EQ(e.Message, "Error creating table handle.");
    }
    // The failed Open must leave the dataset closed.
    EXPECT_FALSE(plain->Active());
    char text[] = "Straße";
    char copy[16] = {};
    // The text is copied unchanged and the result is its length in bytes, which is why it is
    // compared with strlen and not with a number of characters.
    EXPECT_EQ(plain->Translate(text, copy, true), int(std::strlen(text)));
    EXPECT_STREQ(copy, text);
}

}  // namespace
}  // namespace varnok3

namespace varnok3 {
namespace {

class BlobDataSetTest : public DataSetTest {
protected:
    void SetUp() override {
        MakePeople(true);
        DataSet->Open();
    }
    // Appends a record whose NOTES holds the text (none when empty).
    void AppendNotes(const std::string& text) {
        DataSet->Append();
        DataSet->FieldByName("NAME")->SetAsString("X");
        // For an empty text the BLOB is not touched at all, so the record is posted without a
        // value in NOTES.
        if (!text.empty()) {
            int32_t size = 0;
            TDataCursor& cursor = *DataSet->Cursor();
            // The BLOB is opened on the active buffer of the record being inserted, then written,
            // and Post comes last so that the stored record refers to it. A failing ASSERT leaves
            // just this helper, not the calling test.
            ASSERT_EQ(cursor.OpenBlob(4, DataSet->ActiveBuffer(), bmReadWrite, false, false, size), 0);
            ASSERT_EQ(cursor.PutBlob(4, DataSet->ActiveBuffer(), 0, reinterpret_cast<const uint8_t*>(text.data()),
                                     int32_t(text.size()), false),
                      0);
        }
        DataSet->Post();
    }
};

TEST_F(BlobDataSetTest, BlobFieldDataReadsTheWholeValue) {
    AppendNotes("first notes");
    AppendNotes("");
    DataSet->First();
    std::vector<uint8_t> bytes;
    // The result is the length of the value, 11 for "first notes". The vector may be larger than
    // that, so the text is cut by the returned length and not by bytes.size().
    ASSERT_EQ(DataSet->GetBlobFieldData(4, bytes), 11);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 11), "first notes");
    EXPECT_GE(bytes.size(), 11u);
    DataSet->Next();
    // A record without notes gives length 0 and no error, even though the vector was used for
    // another value before.
    EXPECT_EQ(DataSet->GetBlobFieldData(4, bytes), 0);
}

TEST_F(BlobDataSetTest, AChangedRecordIsRefreshedOnceThenReported) {
    AppendNotes("first notes");
    DataSet->First();
    // The record's BLOB stops matching what the buffer names, after every
    // refresh too, up to three times.
    int spoiled = 0;
    // The counter limits the damage: calls that find it at 0, 1 or 2 put a wrong BLOB id into the
    // active buffer, later ones leave the buffer alone.
    auto spoil = [&] {
        if (spoiled++ < 3) DataSet->Cursor()->SetBlobId(4, DataSet->ActiveBuffer(), false, 999);
    };
    // The first call spoils the buffer before the read. The read fails, refreshes once, and
    // AfterRefresh spoils it again, so the second attempt fails too and the error is raised after
    // exactly one refresh.
    spoil();
    int refreshes = 0;
    DataSet->AfterRefresh = [&](platform::TDataSet&) {
        ++refreshes;
        spoil();
    };
    std::vector<uint8_t> bytes;
    try {
        DataSet->GetBlobFieldData(4, bytes);
        FAIL() << "read a changed BLOB";
    } catch (const EVARNOKEngineError& e) {
        EXPECT_EQ(e.ErrorCode, VARNOK_KEYORRECDELETED);
        EXPECT_EQ(e.FieldName, "NOTES");
    }
    EXPECT_EQ(refreshes, 1);
    // Once the record holds still, the read succeeds after one refresh.
    spoiled = 2;
    spoil();
    refreshes = 0;
    EXPECT_EQ(DataSet->GetBlobFieldData(4, bytes), 11);
    EXPECT_EQ(refreshes, 1);
}

}  // namespace
}  // namespace varnok3

namespace varnok3 {
namespace {

// Makes a single Read from the current position into 64 bytes and cuts the string to the count
// returned, which is 0 at the end. A longer value would come back incomplete, so the texts in
// these tests stay short.
std::string ReadAll(platform::TStream& stream) {
    std::string text(64, '\0');
    const int32_t n = stream.Read(text.data(), int32_t(text.size()));
    text.resize(size_t(n));
    return text;
}

TEST_F(BlobDataSetTest, BlobStreamsReadAndWriteTheActiveRecordsValue) {
    AppendNotes("first notes");
    DataSet->First();
    TField* notes = DataSet->FieldByName("NOTES");
    try {
        // Writing needs an edit or insert state; in browse state the stream is refused when it is
        // created, not at the first write.
        DataSet->CreateBlobStream(notes, platform::bmWrite);
        FAIL() << "wrote in browse state";
    } catch (const platform::EDatabaseError& e) {
        EXPECT_EQ(e.Message, "Table is not in edit or insert mode.");
    }
    {
        std::unique_ptr<platform::TStream> reader = DataSet->CreateBlobStream(notes, platform::bmRead);
        // Seek returns the new position, so seeking to the end gives the size of the value.
        EXPECT_EQ(reader->Seek(0, platform::soEnd), 11);
        EXPECT_EQ(ReadAll(*reader), "");  // at the end: nothing, no error
        reader->Seek(100, platform::soBeginning);
        EXPECT_EQ(ReadAll(*reader), "");  // beyond the end: nothing, no error
        // Position 6 is just past "first ", so the rest of the value is "notes".
        reader->Seek(6, platform::soBeginning);
        EXPECT_EQ(ReadAll(*reader), "notes");
        // A negative position is refused and the old one kept.
        reader->Seek(2, platform::soBeginning);
        // From position 2 a step of -5 would lead to -3. Seek raises before it changes anything,
        // so Position() still gives 2.
        EXPECT_THROW(reader->Seek(-5, platform::soCurrent), platform::EStreamError);
        EXPECT_EQ(reader->Position(), 2);
    }

    DataSet->Edit();
    {
        // bmReadWrite starts at position 0 with the old value still present, whereas bmWrite below
        // starts with an empty value of size 0.
        std::unique_ptr<platform::TStream> keeper = DataSet->CreateBlobStream(notes, platform::bmReadWrite);
        EXPECT_EQ(keeper->Position(), 0);
        EXPECT_EQ(ReadAll(*keeper), "first notes");
    }
    {
        // The inner block ends the life of the writer before the field is asked whether it was
        // modified and before another stream is opened on it.
        std::unique_ptr<platform::TStream> writer = DataSet->CreateBlobStream(notes, platform::bmWrite);
        EXPECT_EQ(writer->Size(), 0);
        writer->WriteBuffer("second", 6);
    }
    EXPECT_TRUE(dynamic_cast<platform::TBlobField*>(notes)->Modified());
    {
        // A second stream on the value changed in this edit sees the change.
        std::unique_ptr<platform::TStream> again = DataSet->CreateBlobStream(notes, platform::bmRead);
        EXPECT_EQ(ReadAll(*again), "second");
    }
    DataSet->Post();
    // Closing and opening again makes sure that the value is read from the table and not from
    // anything the dataset held during the edit.
    DataSet->Close();
    DataSet->Open();
    EXPECT_EQ(DataSet->FieldByName("NOTES")->AsString(), "second");

    // Through the field, as a control writes it.
    DataSet->Edit();
    DataSet->FieldByName("NOTES")->SetAsString("third notes");
    DataSet->Post();
    DataSet->Refresh();
    EXPECT_EQ(DataSet->FieldByName("NOTES")->AsString(), "third notes");
}

}  // namespace
}  // namespace varnok3

namespace varnok3 {
namespace {

TEST_F(DataSetTest, BlockReadsReadEveryRecordFromTheCurrentOne) {
    DataSet->Open();
    std::vector<std::string> names;
    for (int i = 0; i < 25; ++i) names.push_back("P" + std::to_string(i));
    AppendPeople(names);
    // Neither 10 nor 5 divides the 23 records to be read, so the last block is a partial one, and
    // 1000 is more than the table holds.
    for (const int blockSize : {10, 5, 1000}) {
        // Starts at record 3 to show that the block read begins at the current record and not at
        // the first: 25 records less the 2 before it make 23.
        DataSet->SetRecNo(3);
        DataSet->SetBlockReadSize(blockSize);
        ASSERT_EQ(DataSet->State(), platform::dsBlockRead);
        std::vector<int32_t> seen;
        while (!DataSet->Eof()) {
            seen.push_back(DataSet->FieldByName("N")->AsInteger());
            DataSet->Next();
        }
        // Size 0 ends the block read and returns the dataset to browse state, which the next round
        // needs before it can position again.
        DataSet->SetBlockReadSize(0);
        EXPECT_EQ(DataSet->State(), platform::dsBrowse);
        ASSERT_EQ(seen.size(), 23u) << blockSize;
        // seen[0] belongs to record 3 and must be 30, and seen[22] belongs to record 25 and must
        // be 250. A record skipped or repeated at a block boundary would shift the values.
        for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], int32_t(i + 3) * 10);
    }
    // At the end there is nothing to read in blocks.
    DataSet->Last();
    // Last alone still stands on a record; the additional Next sets Eof, and the request for block
    // reads then leaves the state as it was.
    DataSet->Next();
    DataSet->SetBlockReadSize(10);
    EXPECT_EQ(DataSet->State(), platform::dsBrowse);
}


// Notes the cursor's read-ahead count at every record the platform asks for.
class ReadAheadDataSet : public TableDataSet {
public:
    using TableDataSet::TableDataSet;
    // One entry for each GetRecord call, in call order.
    std::vector<uint32_t> Seen;

protected:
    platform::TGetResult GetRecord(platform::TRecordBuffer Buffer, platform::TGetMode GetMode, bool DoCheck) override {
        // The count is taken before the base class runs, so it is the value in force when the
        // platform asks for the record.
        Seen.push_back(Cursor()->GetRecordsPerBlock());
        return TableDataSet::GetRecord(Buffer, GetMode, DoCheck);
    }
};

TEST_F(DataSetTest, TheCursorReadsAWindowAheadOnlyWhileThePlatformFillsItsBuffers) {
    DataSet->Open();
    AppendPeople({"ANN", "BOB", "CAT", "DAN", "EVE", "FAY"});
    DataSet->Close();
    ComponentPtr<ReadAheadDataSet> grid = CreateComponent<ReadAheadDataSet>();
    grid->Directory = Directory;
    ComponentPtr<platform::TDataSource> source = CreateComponent<platform::TDataSource>();
    source->SetDataSet(grid.get());
    platform::TDataLink link;
    // The link asks for four buffers. The table has six records, so filling the window from the
    // end does not reach the first record.
    link.SetBufferCount(4);
    link.SetDataSource(source.get());
    grid->Open();
    EXPECT_EQ(grid->ReadAheadRecords(), 1);
    EXPECT_EQ(grid->Cursor()->GetRecordsPerBlock(), 1u);  // the dataset's own count outside a fill
    grid->Last();  // the window is filled backwards from the end
    ASSERT_FALSE(grid->Seen.empty());
    // The records of the window fills; the single current-record reads take
    // the dataset's count.
    int windowReads = 0;
    for (const uint32_t count : grid->Seen) {
        EXPECT_TRUE(count == 4u || count == 1u) << count;
        windowReads += count == 4u ? 1 : 0;
    }
    // Filling a window of four takes at least four reads with the larger count. More are allowed,
    // since Open has filled the window once already.
    EXPECT_GE(windowReads, 4);
    EXPECT_EQ(grid->Cursor()->GetRecordsPerBlock(), 1u);
    // The link is detached while the source and the dataset both still exist.
    link.SetDataSource(nullptr);
}

// Both directions between platform and engine types, where several platform
// kinds share one engine type or have none.
TEST(FieldTypeMapTest, PlatformAndEngineTypesMapByTheStoredType) {
    // The expected engine type is a pair of type and subtype. The rows with {0, 0} are platform
    // kinds for which the engine has no type.
    const struct {
        platform::TFieldType platformType;
        TEngineFieldType engine;
    } toEngine[] = {
        {platform::ftGuid, {1, 0}},         {platform::ftWideString, {1, 32}}, {platform::ftFixedChar, {1, 31}},
        {platform::ftCursor, {17, 0}},      {platform::ftParadoxOle, {3, 0}},  {platform::ftDBaseOle, {3, 0}},
        {platform::ftOraBlob, {3, 0}},      {platform::ftOraClob, {3, 0}},     {platform::ftTypedBinary, {3, 28}},
        {platform::ftFmtMemo, {3, 24}},     {platform::ftGraphic, {3, 26}},    {platform::ftMemo, {3, 22}},
        {platform::ftAutoInc, {6, 29}},     {platform::ftCurrency, {7, 21}},   {platform::ftLargeint, {18, 0}},
        {platform::ftVariant, {0, 0}},      {platform::ftInterface, {0, 0}},   {platform::ftIDispatch, {0, 0}},
        {platform::ftTimeStamp, {0, 0}},    {platform::ftFMTBcd, {0, 0}},      {platform::ftUnknown, {0, 0}},
    };
    for (const auto& c : toEngine) {
        const TEngineFieldType engine = EngineFieldType(c.platformType);
        EXPECT_EQ(engine, c.engine) << int(c.platformType) << " -> " << int(engine.Type) << "," << int(engine.Subtype);
    }
    // This direction is not the reverse of the first. Several kinds above map to {3, 0}, which
    // comes back as ftBlob; ftWideString gives {1, 32}, which comes back as ftString; and {17, 0}
    // comes back as ftUnknown although ftCursor leads to it.
    const struct {
        uint8_t type, subtype;
        platform::TFieldType platformType;
    } toPlatform[] = {
        {1, 0, platform::ftString},    {1, 31, platform::ftFixedChar}, {1, 32, platform::ftString},
        {3, 0, platform::ftBlob},      {3, 23, platform::ftBlob},      {3, 25, platform::ftBlob},
        {3, 27, platform::ftBlob},     {3, 28, platform::ftTypedBinary}, {17, 0, platform::ftUnknown},
        {13, 0, platform::ftInteger},  {19, 0, platform::ftLargeint},  {14, 0, platform::ftUnknown},
        {24, 0, platform::ftUnknown},
    };
    for (const auto& c : toPlatform)
        EXPECT_EQ(PlatformFieldType(c.type, c.subtype), c.platformType) << int(c.type) << "," << int(c.subtype);
}

}  // namespace
}  // namespace varnok3

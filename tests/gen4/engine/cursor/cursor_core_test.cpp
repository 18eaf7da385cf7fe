// The cursor core: names, open and close, change detection, field access,
// record headers, storage calls, callbacks, errors and the services the shared
// tables ask of a cursor.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "cursor_core_test_support.h"
#include "gen4/engine/btree/btree_pages.h"
#include "gen4/engine/formats/index_page.h"
#include "gen4/support/expr_tree.h"

namespace varnok4_test {
namespace {

using varnok4::TDataCursor;

// Every test gets a fresh program whose directory already holds the items table, so a test can
// write records or change session settings without affecting the next one. Cursors are not part of
// the fixture: each test makes its own, either through Program.Open or by hand when the closed
// state matters.
class CursorCoreTest : public ::testing::Test {
protected:
    void SetUp() override { Program.MakeTable("items", Definition); }

    // A record image of the cursor with every byte zero.
    std::vector<uint8_t> Image(TDataCursor& cursor) { return std::vector<uint8_t>(size_t(cursor.GetRecordSize())); }

    CursorProgram Program;
    // ItemFields numbers the fields Name 1, Code 2 and Flag 3, and the tests pass these numbers
    // directly to PutField and GetField.
    CursorTableDefinition Definition{ItemFields()};
};

TEST_F(CursorCoreTest, TableNamesAreBareBaseNamesOfAtMostSixtyCharacters) {
    TDataCursor cursor(*Program.Directory);
    // The folder part and the extension are both dropped, while the case of the letters is kept.
    cursor.SetTableName("\\data\\shop\\Items.dat");
    EXPECT_EQ(cursor.GetTableName(), "Items");
    cursor.SetTableName(std::string(70, 'x'));
    EXPECT_EQ(cursor.GetTableName(), std::string(60, 'x'));
    // No display name has been set yet, so the cursor answers with the table name, after the same
    // cut from 70 to 60 characters.
    EXPECT_EQ(cursor.GetDisplayName(), std::string(60, 'x'));
    cursor.SetDisplayName("Shown.dat");
    EXPECT_EQ(cursor.GetDisplayName(), "Shown");
    EXPECT_EQ(cursor.GetDatabaseName(), Program.Directory->GetDisplayName());
}

// The name is read again after the error because the refusal must come before the assignment; a
// cursor that already took the new name would no longer match the table it has open.
TEST_F(CursorCoreTest, RenamingAnOpenCursorIsRefusedAndKeepsTheName) {
    auto cursor = Program.Open("items");
    ExpectEngineError(varnok4::VARNOK_TABLEOPEN, [&] { cursor->SetTableName("other"); });
    EXPECT_EQ(cursor->GetTableName(), "items");
}

TEST_F(CursorCoreTest, OpenAndCloseEachHappenOnceAndTheCursorOpensAgain) {
    TDataCursor cursor(*Program.Directory);
    cursor.SetTableName("items");
    cursor.CloseCursor();  // closed: nothing happens
    cursor.OpenCursor();
    varnok4::TDataTable* table = cursor.GetTable();
    ASSERT_NE(table, nullptr);
    cursor.OpenCursor();  // open: nothing happens
    EXPECT_EQ(cursor.GetTable(), table);
    // The second OpenCursor must not count as another use of the shared table. With a count of 2,
    // the single CloseCursor below would not be enough to empty the directory's table list.
    EXPECT_EQ(table->OpenCount, 1);
    EXPECT_EQ(cursor.GetFieldCount(), 3);
    EXPECT_EQ(cursor.GetRecordSize(), table->GetRecordSize());
    // CurrentRecord is the cursor's own buffer and is sized by the open, so it always has to match
    // the record size the cursor reports.
    EXPECT_EQ(int32_t(cursor.CurrentRecord.size()), cursor.GetRecordSize());
    EXPECT_EQ(cursor.GetIndexNumber(), varnok4::PrimaryIndexSlot);
    EXPECT_GT(cursor.GetTableSize(), 0);

    // An empty callback is enough here: it gives CloseCursor something to remove. Callbacks do not
    // survive a close, so a caller that reopens the cursor has to install its log callback again.
    cursor.SetLogCallback(this, [](void*, const std::string&) {});
    cursor.CloseCursor();
    EXPECT_FALSE(cursor.Active);
    EXPECT_EQ(cursor.GetTable(), nullptr);
    EXPECT_EQ(cursor.GetFieldCount(), 0);
    EXPECT_EQ(cursor.GetTableSize(), 0);
    EXPECT_FALSE(cursor.Callbacks.LogMessage.Installed());
    // This cursor was the table's last user, so closing it also takes the table out of the
    // directory.
    EXPECT_TRUE(Program.Directory->GetTables().empty());

    cursor.OpenCursor();
    EXPECT_TRUE(cursor.Active);
    EXPECT_EQ(cursor.GetFieldCount(), 3);
}

TEST_F(CursorCoreTest, AFailedOpenLeavesTheCursorClosedAndReady) {
    TDataCursor cursor(*Program.Directory);
    cursor.SetTableName("missing");
    ExpectEngineError(varnok4::VARNOK_OSENOENT, [&] { cursor.OpenCursor(); });
    EXPECT_FALSE(cursor.Active);
    EXPECT_EQ(cursor.GetTable(), nullptr);
    // Renaming works only on a closed cursor, so this call also proves that the failed open left
    // nothing half open. The same object then opens normally, without a CloseCursor in between.
    cursor.SetTableName("items");
    cursor.OpenCursor();
    EXPECT_TRUE(cursor.Active);
}

TEST_F(CursorCoreTest, AQuerySourceOpensInNaturalOrder) {
    TDataCursor cursor(*Program.Directory);
    cursor.SetTableName("items");
    // Set while the cursor is still closed, because the order and the filtered position checked
    // below are already in place once OpenCursor returns.
    cursor.QuerySource = true;
    cursor.OpenCursor();
    EXPECT_TRUE(cursor.IsNaturalOrder());
    EXPECT_TRUE(cursor.Position.Filtered);
    // In natural order a bookmark is a four-byte record number, not an index key; on the primary
    // index of this table the size is 5.
    EXPECT_EQ(cursor.GetBookmarkSize(), 4);
}

TEST_F(CursorCoreTest, TheCursorsFieldCopiesCarryTheirSourceAndTheTablesFlags) {
    std::vector<varnok4::TFieldDescriptor> fields = ItemFields();
    // Each changed field raises one cursor flag: the subtype on Code gives HasAutoInc, the default
    // text on Flag gives HasDefaults and the required Name gives HasConstraints. No field is
    // computed, so HasComputedFields stays false.
    fields[1].SetSubtype(varnok4::dstAutoInc);
    fields[2].SetDefaultText("False");
    fields[0].SetRequired(true);
    CursorTableDefinition flagged(fields);
    Program.MakeTable("flagged", flagged);
    auto cursor = Program.Open("flagged");
    EXPECT_TRUE(cursor->HasAutoInc);
    EXPECT_TRUE(cursor->HasDefaults);
    EXPECT_TRUE(cursor->HasConstraints);
    EXPECT_FALSE(cursor->HasComputedFields);

    const varnok4::TFieldDescriptor& code = *cursor->GetFieldDescriptorAt(2);
    using F = varnok4::TFieldDescriptor;
    // The text is stored counted: its first byte is the length and the characters follow. For
    // flagged.Code the length byte is 7 + 1 + 4 = 12.
    const std::string qualified(reinterpret_cast<const char*>(&code.Bytes[F::OffsetQualifiedName + 1]),
                                code.Bytes[F::OffsetQualifiedName]);
    EXPECT_EQ(qualified, "flagged.Code");
    EXPECT_EQ(code.Bytes[F::OffsetSourceNumber], 2);
    const std::string database(reinterpret_cast<const char*>(&code.Bytes[F::OffsetSourceDatabase + 1]),
                               code.Bytes[F::OffsetSourceDatabase]);
    EXPECT_EQ(database, Program.Directory->GetPath());
    // The pointers are compared, not the contents: this lookup ignores case and hands out the
    // table's own descriptor, whereas GetFieldDescriptorAt gives the cursor's copy.
    EXPECT_EQ(cursor->FindPhysicalFieldDescriptor("CODE"), cursor->GetTable()->GetFieldDescriptor(2));

    // Every copy is the stored descriptor up to the memory-only part, and its
    // qualified name "table.field" is cut to 100 characters: a table name of
    // 60 and field names of 0 to 60 characters.
    const std::string longTable(60, 't');
    std::vector<varnok4::TFieldDescriptor> named = ItemFields();
    // The three names lie around the limit of 100 characters. With the table name of 60 and the
    // dot, 60 more make 121 and are cut, 39 make exactly 100 and just fit, and 1 makes 62 and
    // leaves unused bytes to check.
    named[0].SetName(std::string(60, 'n'));
    named[1].SetName(std::string(39, 'c'));
    named[2].SetName("F");
    Program.MakeTable(longTable, CursorTableDefinition(named));
    auto longCursor = Program.Open(longTable);
    for (int32_t n = 1; n <= longCursor->GetFieldCount(); ++n) {
        const F& copy = *longCursor->GetFieldDescriptorAt(n);
        const F& stored = *longCursor->GetTable()->GetFieldDescriptor(n);
        // The bytes from OffsetMemoryOnly on are left out of the comparison because the cursor
        // fills them in itself, with the qualified name and the source of the field.
        EXPECT_TRUE(std::equal(copy.Bytes.begin(), copy.Bytes.begin() + F::OffsetMemoryOnly, stored.Bytes.begin())) << n;
        EXPECT_EQ(copy.QualifiedName(), (longTable + "." + stored.Name()).substr(0, 100)) << n;
        // The counted text's unused bytes are zeros.
        const size_t used = copy.Bytes[F::OffsetQualifiedName];
        // This has to stop the test, since the count is used as an offset just below: with a count
        // above MaxTextLength the start of the checked range would lie behind its end.
        ASSERT_LE(used, F::MaxTextLength) << n;
        EXPECT_TRUE(std::all_of(copy.Bytes.begin() + F::OffsetQualifiedName + 1 + used,
                                copy.Bytes.begin() + F::OffsetQualifiedName + 1 + F::MaxTextLength,
                                [](uint8_t b) { return b == 0; }))
            << n;
        EXPECT_EQ(copy.SourceFieldNumber(), stored.Number()) << n;
        EXPECT_EQ(copy.SourceDatabase(), Program.Directory->GetPath().substr(0, 100)) << n;
    }
}

TEST_F(CursorCoreTest, FieldLookupsAnswerOrRaiseOutOfRange) {
    auto cursor = Program.Open("items");
    EXPECT_EQ(cursor->FindFieldByName("code")->Name(), "Code");
    EXPECT_TRUE(cursor->FieldExists("FLAG"));
    EXPECT_FALSE(cursor->FieldExists("Price"));
    // The engine's own fields have negative numbers, -1 for RecordID and -2 for RecordHash, so
    // they can be looked up without being counted among the three fields of the table.
    EXPECT_EQ(cursor->FindFieldDescriptor(-1)->Name(), "RecordID");
    EXPECT_EQ(cursor->GetTableFieldNumber("RecordHash"), -2);
    // This lookup answers an unknown name with a null pointer, while FindFieldByName raises an
    // error for the same name below. Callers have to know which of the two they use.
    EXPECT_EQ(cursor->FindTableFieldByName("Price"), nullptr);

    // Number 4 is the first one past the three fields. This method reports the number as the
    // message text, while FindFieldDescriptor reports it as the field name.
    EXPECT_EQ(ExpectEngineError(varnok4::VARNOK_OUTOFRANGE, [&] { cursor->GetFieldDescriptorAt(4); }).MessageText,
              "4");
    EXPECT_EQ(ExpectEngineError(varnok4::VARNOK_OUTOFRANGE, [&] { cursor->FindFieldDescriptor(9); }).FieldName, "9");
    EXPECT_EQ(ExpectEngineError(varnok4::VARNOK_OUTOFRANGE, [&] { cursor->FindFieldByName("Price"); }).FieldName,
              "Price");
    std::vector<uint8_t> image = Image(*cursor);
    bool isNull = false;
    // Number 0 lies between the ordinary fields, which start at 1, and the engine's fields, which
    // start at -1, so it belongs to neither and is refused.
    ExpectEngineError(varnok4::VARNOK_OUTOFRANGE, [&] { cursor->GetField(0, image.data(), nullptr, isNull); });
}

// How a value written into a field reads back.
struct StringCase {
    const char* Written;
    uint8_t Subtype;
    // 1 stores the text in lower case, 2 in upper case and 0 as it was written.
    uint8_t CharCase;
    const char* Stored;  // nullptr: NULL
};

// Trimming comes before the test for empty text, so three blanks become NULL just like an empty
// string. A fixed-length field keeps its trailing blanks, and a text of 22 characters is cut to
// the field's 10.
TEST_F(CursorCoreTest, StringsAreCutTrimmedCasedAndEmptyOnesAreNull) {
    const StringCase cases[] = {
        {"bolt", 0, 0, "bolt"},
        {"bolt   ", 0, 0, "bolt"},
        {"bolt   ", varnok4::dstFixedChar, 0, "bolt   "},
        {"", 0, 0, nullptr},
        {"   ", 0, 0, nullptr},
        {"Bolt", 0, 2, "BOLT"},
        {"Bolt", 0, 1, "bolt"},
        {"a long name for a part", 0, 0, "a long nam"},
    };
    auto cursor = Program.Open("items");
    // A copy of the descriptor, so that the subtype and case set for each row never reach the open
    // cursor's own descriptor.
    varnok4::TFieldDescriptor field = *cursor->GetFieldDescriptorAt(1);
    for (const StringCase& c : cases) {
        SCOPED_TRACE(c.Written);
        field.SetSubtype(c.Subtype);
        field.SetCharCase(c.CharCase);
        std::vector<uint8_t> image = Image(*cursor);
        // The null flag byte at NullOffset stays zero and the value bytes behind it are filled
        // with z. A put that did not end or clear a short value would read back as bolt followed
        // by a run of z.
        std::memset(image.data() + field.NullOffset() + 1, 'z', field.PhysicalSize());
        cursor->PutFieldValue(field, image.data(), c.Written, false, false);
        char text[32] = {};
        bool isNull = false;
        cursor->GetFieldValue(field, image.data(), text, isNull);
        EXPECT_EQ(isNull, c.Stored == nullptr);
        EXPECT_STREQ(text, c.Stored == nullptr ? "" : c.Stored);
    }
}

TEST_F(CursorCoreTest, OtherValuesNullsBooleansAndFieldsNeverWritten) {
    auto cursor = Program.Open("items");
    std::vector<uint8_t> image = Image(*cursor);
    bool isNull = true;

    int32_t code = 42;
    cursor->PutField(2, image.data(), &code);
    int32_t read = 0;
    cursor->GetField(2, image.data(), &read, isNull);
    EXPECT_FALSE(isNull);
    EXPECT_EQ(read, 42);
    cursor->PutField(2, image.data(), nullptr);
    cursor->GetField(2, image.data(), &read, isNull);
    EXPECT_TRUE(isNull);
    // The variable still held 42 from the read above, so 0 shows that GetField clears the caller's
    // value when the field is NULL.
    EXPECT_EQ(read, 0);

    // Booleans travel as 16-bit values, and any of these non-zero ones is stored as 1. The low
    // byte of 256 is zero and the lowest bit of -2 is zero, so testing only a part of the value
    // would wrongly give false.
    for (int16_t flag : {int16_t(1), int16_t(-2), int16_t(256)}) {
        cursor->PutField(3, image.data(), &flag);
        int16_t stored = 0;
        cursor->GetField(3, image.data(), &stored, isNull);
        EXPECT_EQ(stored, 1) << flag;
    }

    // RecordID and RecordHash are the engine's; a computed field is written
    // only while computing.
    TDataCursor::SetRecordID(image.data(), 7);
    const int32_t other = 9;
    // The put is ignored without an error, and RecordID keeps the 7 set through the header
    // accessor.
    cursor->PutField(-1, image.data(), &other);
    int32_t id = 0;
    cursor->GetField(-1, image.data(), &id, isNull);
    EXPECT_EQ(id, 7);
    EXPECT_FALSE(isNull);
    varnok4::TFieldDescriptor computed = *cursor->GetFieldDescriptorAt(2);
    computed.SetComputed(true);
    // The fourth argument says whether the cursor is computing. Field 2 is still NULL from the put
    // of nullptr above, so a NULL read back shows that this write was dropped; the same call with
    // true stores the 9.
    cursor->PutFieldValue(computed, image.data(), &other, false, false);
    cursor->GetFieldValue(computed, image.data(), &read, isNull);
    EXPECT_TRUE(isNull);
    cursor->PutFieldValue(computed, image.data(), &other, true, false);
    cursor->GetFieldValue(computed, image.data(), &read, isNull);
    EXPECT_EQ(read, 9);
}

TEST_F(CursorCoreTest, BlobFieldsTakeTheirReferenceOrHandle) {
    CursorTableDefinition withNotes(
        {MakeField(1, "Name", varnok4::dtString, 10), MakeField(2, "Notes", varnok4::dtBlob, 0, varnok4::dstMemo)});
    Program.MakeTable("notes", withNotes);
    auto cursor = Program.Open("notes");
    std::vector<uint8_t> image = Image(*cursor);
    const varnok4::TFieldDescriptor& notes = *cursor->GetFieldDescriptorAt(2);
    TDataCursor::SetBlobStamp(image.data() + notes.NullOffset() + 1, 77);
    // NULL follows from the value and the empty mark together: 0 is NULL, 12 is not, and -3 is
    // NULL only when it is marked empty. The number itself reads back unchanged in all four cases,
    // even when the field is NULL.
    struct {
        int32_t Value;
        bool Empty;
        bool Null;
    } cases[] = {{12, false, false}, {0, false, true}, {-3, false, false}, {-3, true, true}};
    for (const auto& c : cases) {
        cursor->PutField(2, image.data(), &c.Value, false, c.Empty);
        int32_t read = 0;
        bool isNull = false;
        cursor->GetField(2, image.data(), &read, isNull);
        EXPECT_EQ(read, c.Value);
        EXPECT_EQ(isNull, c.Null) << c.Value;
    }
    // Only the first four bytes belong to the reference: the stamp stays.
    EXPECT_EQ(TDataCursor::GetBlobStamp(image.data() + notes.NullOffset() + 1), 77);
}

// The header starts with the status in byte 0, followed by the position in bytes 1 to 4 and the
// RecordID in bytes 5 to 8, both with the low byte first, and the 16-byte hash in bytes 9 to 24.
// The accessors are static and work on plain bytes, so no cursor is opened.
TEST_F(CursorCoreTest, RecordHeaderAccessorsUseTheHeaderBytes) {
    std::vector<uint8_t> image(64, 0);
    TDataCursor::SetRecordStatus(image.data(), 1);
    TDataCursor::SetRecordPosition(image.data(), 0x01020304);
    TDataCursor::SetRecordID(image.data(), 0x0a0b0c0d);
    varnok4::TMD5Digest hash{};
    // Sixteen rising values make a shifted or reversed copy visible: the first, 0x40, must land in
    // byte 9 and the last, 0x4f, in byte 24.
    for (size_t i = 0; i < hash.size(); ++i) hash[i] = uint8_t(0x40 + i);
    TDataCursor::SetRecordHash(image.data(), hash);
    EXPECT_EQ(image[0], 1);
    EXPECT_EQ(image[1], 0x04);
    EXPECT_EQ(image[4], 0x01);
    EXPECT_EQ(image[5], 0x0d);
    EXPECT_EQ(image[9], 0x40);
    EXPECT_EQ(image[24], 0x4f);
    EXPECT_EQ(TDataCursor::GetRecordStatus(image.data()), 1);
    EXPECT_EQ(TDataCursor::GetRecordPosition(image.data()), 0x01020304);
    EXPECT_EQ(TDataCursor::GetRecordID(image.data()), 0x0a0b0c0d);
    EXPECT_EQ(TDataCursor::GetRecordHash(image.data()), hash);
}

TEST_F(CursorCoreTest, ComputedFieldsAreEvaluatedAfterEveryWriteOfAStoredField) {
    auto cursor = Program.Open("items");
    // A result cursor's copy of Name, computed after the stored record.
    varnok4::TFieldDescriptor copy = *cursor->GetFieldDescriptorAt(1);
    copy.SetNumber(4);
    copy.SetName("NameCopy");
    copy.SetComputed(true);
    // The new field begins where the stored record ends, so its offset has to be taken before
    // RecordSize grows on the next line.
    copy.SetNullOffset(uint16_t(cursor->RecordSize));
    // One extra byte is for the null flag that precedes the value.
    cursor->RecordSize += copy.PhysicalSize() + 1;
    cursor->FieldDescriptors.push_back(copy);
    // The count is kept apart from the descriptor list, so it has to be raised by hand to match
    // the entry just added.
    cursor->FieldCount = 4;
    varnok4::TExpressionPtr column(varnok4::TExpToken::Create());
    column->TokenClass = varnok4::tcColumnName;
    column->ColumnNumber = 1;
    column->DataType = varnok4::dtString;
    // The cursor takes over the expression tree, and column is empty afterwards. The expression
    // only reads column 1, so field 4 must follow every put into Name.
    cursor->SetComputedFieldExpression(4, std::move(column));
    ASSERT_TRUE(cursor->HasComputedFields);

    // Allocated only now, after RecordSize has grown; an image of the old size would have no room
    // for field 4.
    std::vector<uint8_t> image(size_t(cursor->RecordSize));
    cursor->PutField(1, image.data(), "washer");
    char text[16] = {};
    bool isNull = true;
    cursor->GetField(4, image.data(), text, isNull);
    EXPECT_FALSE(isNull);
    EXPECT_STREQ(text, "washer");
    cursor->PutField(1, image.data(), nullptr);
    // Without a target buffer GetField still reports the null flag. Field 4 became NULL because
    // the column it reads was just set to NULL.
    cursor->GetField(4, image.data(), nullptr, isNull);
    EXPECT_TRUE(isNull);
    // The mark that lets computed fields be written must be down again after each evaluation,
    // otherwise later ordinary puts into them would no longer be dropped.
    EXPECT_FALSE(cursor->ComputingFields);
}

TEST_F(CursorCoreTest, RecordSlotsComeFromTheFreeListBeforeTheEndOfTheFile) {
    auto cursor = Program.Open("items", true);
    for (const char* name : {"a", "b", "c"}) WriteRecord(*cursor, name, 1);
    EXPECT_EQ(cursor->GetPhysicalRecordCount(), 3);

    // A freed slot becomes the head of the list, so freeing 1 and then 3 makes them come back as 3
    // and then 1. Only when both are used up does the file grow, to slot 4.
    for (int32_t n : {1, 3}) {
        varnok4::TRecord* record = nullptr;
        ASSERT_TRUE(cursor->ReadRecord(n, record));
        cursor->FreeRecordSlot(record);
        // Freeing the slot does not give up the buffer that ReadRecord handed out; that takes a
        // call of its own.
        cursor->ReleaseRecordBuffer(record);
    }
    EXPECT_EQ(cursor->GetFreeRecord(), 3);
    // The list is 3, then 1, then the end of the file.
    for (int32_t expected : {3, 1, 4}) {
        varnok4::TRecord* record = nullptr;
        ASSERT_TRUE(cursor->AllocRecordSlot(record));
        EXPECT_EQ(record->Number, expected);
        // The slot number is written into the record's header as well as kept in the buffer, and
        // both have to agree.
        EXPECT_EQ(TDataCursor::GetRecordPosition(record->Bytes()), expected);
        record->SetStatus(varnok4::TDataFileLayout::StatusLive);
        cursor->ReleaseRecordBuffer(record);
    }
    EXPECT_EQ(cursor->GetPhysicalRecordCount(), 4);
}

// The head is checked before it is handed out. Accepting a live record would let the next posting
// overwrite it, and accepting number 9 in a file of one record would reach beyond the end.
TEST_F(CursorCoreTest, AFreeListHeadThatIsNoFreeSlotIsCorruption) {
    auto cursor = Program.Open("items", true);
    WriteRecord(*cursor, "a", 1);
    cursor->SetFreeRecord(1);  // a live record
    varnok4::TRecord* record = nullptr;
    ExpectEngineError(varnok4::VARNOK_FILECORRUPT, [&] { cursor->AllocRecordSlot(record); });
    cursor->SetFreeRecord(9);  // beyond the file
    ExpectEngineError(varnok4::VARNOK_FILECORRUPT, [&] { cursor->AllocRecordSlot(record); });
    // Zero means an empty free list, so the cursor closes with a head that is valid again.
    cursor->SetFreeRecord(0);
}

TEST_F(CursorCoreTest, RootPagesAreReadOnlyWhenTheyAreRootsWithKeys) {
    auto cursor = Program.Open("items", true);
    varnok4::TPage* page = nullptr;
    bool changed = true;
    EXPECT_FALSE(cursor->ReadRootPage(page, changed));  // empty index
    EXPECT_FALSE(changed);
    EXPECT_EQ(page, nullptr);

    WriteRecord(*cursor, "a", 1);
    ASSERT_TRUE(cursor->ReadRootPage(page, changed));
    EXPECT_EQ(page->GetPageType(), varnok4::ptRootLeaf);
    EXPECT_EQ(page->GetKeyCount(), 1);
    // The type is changed in the buffer before the page is given back, so the next ReadRootPage
    // finds a page at the root's number that is no longer a root and must raise an error instead
    // of returning it.
    page->SetPageType(varnok4::ptLeaf);
    cursor->ReleasePage(page);
    ExpectEngineError(varnok4::VARNOK_INDEXCORRUPT, [&] { cursor->ReadRootPage(page, changed); });

    EXPECT_FALSE(cursor->ReadTextIndexDataRoot(page));  // no full-text parameters
}

TEST_F(CursorCoreTest, TableValuesComeFromTheOpenTable) {
    auto cursor = Program.Open("items", true);
    EXPECT_EQ(cursor->GetIndexPageSize(), 4096);
    EXPECT_EQ(cursor->GetIndexPageDataSize(), 4096 - 13);
    EXPECT_EQ(cursor->GetBlobBlockSize(), 512);
    // Of each 512-byte block 494 bytes hold data. This is where the sizes below come from: 494
    // bytes fill one block exactly and 495 need a second one.
    EXPECT_EQ(cursor->GetBlobBlockDataSize(), 512 - 18);
    EXPECT_EQ(cursor->BlocksForSize(0), 0);
    EXPECT_EQ(cursor->BlocksForSize(494), 1);
    EXPECT_EQ(cursor->BlocksForSize(495), 2);
    EXPECT_EQ(cursor->NextRecordId(), 1);
    // NextRecordId advances the table's counter, while GetLastRecordId only reads it, so both give
    // 1 here.
    EXPECT_EQ(cursor->GetLastRecordId(), 1);
    EXPECT_EQ(cursor->GetIndexDescriptor(0).FieldNumber(0), varnok4::RecordIdFieldNumber);
    EXPECT_FALSE(cursor->IsEncrypted());
    EXPECT_EQ(cursor->GetTablePassword(), "");
    ExpectEngineError(varnok4::VARNOK_OUTOFRANGE, [&] { cursor->GetIndexDescriptor(32); });
    cursor->CloseCursor();
    EXPECT_EQ(cursor->GetIndexPageSize(), 0);  // a closed table's values are not read here
}

TEST_F(CursorCoreTest, BookmarksAreKeysInIndexOrderAndRecordNumbersInNaturalOrder) {
    auto cursor = Program.Open("items", true);
    for (const char* name : {"a", "b", "c"}) WriteRecord(*cursor, name, 1);
    // The records were written straight through the storage calls, so the view state is brought up
    // to date before the cursor moves over them.
    cursor->UpdateViewState();
    cursor->SetToBegin();
    std::vector<uint8_t> image = Image(*cursor);
    ASSERT_EQ(cursor->GetNextRecord(image.data()), varnok4::FetchOk);
    ASSERT_EQ(cursor->GetNextRecord(image.data()), varnok4::FetchOk);
    ASSERT_EQ(cursor->GetBookmarkSize(), 5);
    varnok4::TKeyBuffer second{};
    cursor->GetBookmark(second.data());
    ASSERT_EQ(cursor->GetNextRecord(image.data()), varnok4::FetchOk);
    varnok4::TKeyBuffer third{};
    cursor->GetBookmark(third.data());
    // A key bookmark can be compared without moving the cursor: -1 means the first comes earlier
    // in index order, 0 that both are the same and 1 that it comes later.
    EXPECT_EQ(cursor->CompareBookmarks(second.data(), third.data()), -1);
    EXPECT_EQ(cursor->CompareBookmarks(third.data(), third.data()), 0);

    cursor->SetToBegin();
    EXPECT_TRUE(cursor->SetToBookmark(second.data(), false));
    EXPECT_EQ(cursor->GetRecNo(), 2);
    // The 25 header bytes are followed by the null flag of Name at offset 25, so its first
    // character is at 26.
    EXPECT_EQ(cursor->CurrentRecord[26], 'b');
    // The key of a record that is gone: found only with `nearest`.
    varnok4::TKeyBuffer gone = second;
    // Index 4 is the last of the five key bytes; raising it by 7 gives a key that none of the
    // three records has.
    gone[4] = uint8_t(gone[4] + 7);
    EXPECT_FALSE(cursor->SetToBookmark(gone.data(), false));
    EXPECT_TRUE(cursor->SetToBookmark(gone.data(), true));

    // A server cursor out of step with its client moves to the client's key.
    cursor->InSync = false;
    cursor->RestoreClientPosition(second.data(), false, false);
    EXPECT_TRUE(cursor->InSync);
    EXPECT_EQ(cursor->GetRecNo(), 2);
    cursor->RestoreClientPosition(third.data(), false, false);  // in step: stays
    EXPECT_EQ(cursor->GetRecNo(), 2);

    cursor->SetIndexNumber(varnok4::NaturalOrderIndex);
    cursor->UpdateViewState();
    // Record number 3 as a natural-order bookmark, four bytes with the low byte first.
    uint8_t physical[4] = {3, 0, 0, 0};
    EXPECT_TRUE(cursor->SetToBookmark(physical, false));
    uint8_t bookmark[4] = {};
    cursor->GetBookmark(bookmark);
    EXPECT_EQ(std::vector<uint8_t>(bookmark, bookmark + 4), std::vector<uint8_t>(physical, physical + 4));
    uint8_t first[4] = {1, 0, 0, 0};
    EXPECT_EQ(cursor->CompareBookmarks(bookmark, first), 1);
    cursor->ClearBookmark(bookmark);
    EXPECT_EQ(bookmark[0], 0);
}

// Each cursor remembers the table's change counters as it last saw them, and TableChanged compares
// the two. Only saving them brings a cursor up to date; the write itself leaves the reader's copy
// alone.
TEST_F(CursorCoreTest, CountersOfAnotherCursorsWritesAreSeenUnlessExclusiveOrSuppressed) {
    auto reader = Program.Open("items");
    auto writer = Program.Open("items");
    EXPECT_FALSE(reader->TableChanged());
    WriteRecord(*writer, "a", 1, true);
    EXPECT_TRUE(reader->TableChanged());
    reader->SuppressRefresh = true;
    reader->RefreshIfChanged();  // suppressed: the counters stay as they were
    EXPECT_TRUE(reader->TableChanged());
    reader->SaveChangeCounters();
    EXPECT_FALSE(reader->TableChanged());
    reader->Exclusive = true;
    WriteRecord(*writer, "b", 2, true);
    // The second write did move the counters, but a cursor marked exclusive expects no other
    // writers and answers false.
    EXPECT_FALSE(reader->TableChanged());
}

// The read lock is not counted. Two BeginRead calls take it once and the first EndRead gives it
// up, so code that nests reads under this setting loses its protection as soon as the inner one
// ends.
TEST_F(CursorCoreTest, TheReadLockOfStrictChangeDetectionIsAFlagReleasedByTheFirstEndRead) {
    Program.Program.Session->SetStrictChangeDetection(true);
    auto cursor = Program.Open("items");
    const std::string folder = Program.Folder.Engine();
    // Another program can write the table only while no read lock is held.
    auto otherCanWrite = [&] {
        return RunInChild([&] {
            TableProgram other;
            auto directory = OpenDirectory(*other.Session, folder);
            auto table = NewTable(*directory, "items");
            table->Open(false, true);
            // Only the locking is inside the try, so a table that fails to open is not mistaken
            // for a refused lock. The child answers 1 for refused and 0 for granted.
            try {
                table->WriteLock();
            } catch (const varnok4::EVARNOKEngineError&) {
                return 1;
            }
            table->WriteUnlock();
            table->Close(false, false);
            return 0;
        });
    };
    cursor->BeginRead();
    cursor->BeginRead();
    EXPECT_EQ(otherCanWrite(), 1);
    cursor->EndRead();
    EXPECT_EQ(otherCanWrite(), 0);
    cursor->EndRead();
}

TEST_F(CursorCoreTest, AnotherProgramsWriteIsNoticedUnderTheReadLock) {
    auto cursor = Program.Open("items");
    const std::string folder = Program.Folder.Engine();
    ASSERT_EQ(RunInChild([&] {
                  TableProgram other;
                  auto directory = OpenDirectory(*other.Session, folder);
                  auto table = NewTable(*directory, "items");
                  table->Open(false, true);
                  AppendRecord(*table, 5);
                  table->Close(false, false);
                  return 0;
              }),
              0);
    EXPECT_TRUE(cursor->ReadLockTable());
    cursor->EndRead();
    // Taking the read lock notices the write but does not save the counters, so the change is
    // still reported after EndRead.
    EXPECT_TRUE(cursor->TableChanged());
    EXPECT_EQ(cursor->GetPhysicalRecordCount(), 1);
}

TEST_F(CursorCoreTest, CallbacksAreCalledWhenSetAndFollowTheServerThread) {
    auto cursor = Program.Open("items");
    struct Seen {
        std::vector<uint16_t> Percents;
        std::vector<std::string> Lines;
        void* LastContext = nullptr;
    } seen;
    // Both variables start with the opposite of what is expected, so the check fails unless
    // DoDataLost sets them even without a callback.
    bool answer = false;
    bool stop = true;
    cursor->DoDataLost(varnok4::dlKeyViolation, "x", answer, stop);  // no callback: continue
    EXPECT_TRUE(answer);
    EXPECT_FALSE(stop);

    cursor->SetProgressCallback(&seen, [](void* c, uint16_t p) {
        static_cast<Seen*>(c)->Percents.push_back(p);
        static_cast<Seen*>(c)->LastContext = c;
    });
    cursor->SetLogCallback(&seen, [](void* c, const std::string& t) { static_cast<Seen*>(c)->Lines.push_back(t); });
    // The handler refuses to go on after a key violation and asks to stop when the info text is
    // never, so the call below must turn both answers around.
    cursor->SetDataLostCallback(&seen, [](void*, varnok4::TDataLossCause cause, const std::string& info,
                                          bool& go, bool& never) {
        go = cause != varnok4::dlKeyViolation;
        never = info == "never";
    });
    cursor->DoProgress(40);
    cursor->DoDataLost(varnok4::dlKeyViolation, "never", answer, stop);
    EXPECT_FALSE(answer);
    EXPECT_TRUE(stop);
    // The shared table's verify lines reach the cursor's log callback.
    varnok4::InstallCursorServices();
    cursor->GetTable()->LogMessage(cursor.get(), "line");
    EXPECT_EQ(seen.Lines, std::vector<std::string>{"line"});
    EXPECT_EQ(seen.Percents, std::vector<uint16_t>{40});

    cursor->SetRecordErrorCallback(&seen, [](void*, int32_t, const uint8_t*, const uint8_t*, int32_t,
                                             varnok4::TStreamUpdateKind, bool, const std::exception&, int32_t&) {});
    Seen thread;
    // Binding replaces the context of the callbacks that are set and keeps their functions, which
    // is why the next progress value of 60 arrives in thread and not in seen.
    cursor->BindCallbacksToThread(&thread);
    EXPECT_EQ(cursor->Callbacks.Progress.Context, &thread);
    EXPECT_EQ(cursor->Callbacks.DataLost.Context, &thread);
    EXPECT_EQ(cursor->RecordErrorCallback.Context, &thread);
    EXPECT_EQ(cursor->Callbacks.SteppedProgress.Context, nullptr);  // not set
    cursor->DoProgress(60);
    EXPECT_EQ(thread.Percents, std::vector<uint16_t>{60});
}

TEST_F(CursorCoreTest, TheProgressStepFollowsTheSession) {
    auto cursor = Program.Open("items");
    // The step is 100 divided by the number of steps, so 20 steps report every 5 percent. Zero
    // cannot be divided by and gives a single step of 100.
    for (auto [steps, step] : {std::pair<uint16_t, uint16_t>{0, 100}, {20, 5}}) {
        Program.Program.Session->SetProgressSteps(steps);
        EXPECT_EQ(cursor->GetProgressStep(), step) << steps;
    }
}

TEST_F(CursorCoreTest, ErrorsCarryTheCursorsNames) {
    auto cursor = Program.Open("items");
    cursor->SetDisplayName("Stock items");
    // Code 0 stands for no error, so this call has to return without raising anything.
    cursor->RaiseErrorWithText(0, "nothing");
    auto error = ExpectEngineError(varnok4::VARNOK_INVALIDFILTER,
                                   [&] { cursor->RaiseErrorWithText(varnok4::VARNOK_INVALIDFILTER, "bad"); });
    // Errors show the display name, which can be changed while the cursor is open, unlike the
    // table name.
    EXPECT_EQ(error.TableName, "Stock items");
    EXPECT_EQ(error.DatabaseName, Program.Directory->GetDisplayName());
    EXPECT_EQ(error.MessageText, "bad");
}

TEST_F(CursorCoreTest, TheDatabaseFreesTheCursorsStillRegisteredWithIt) {
    // A plain pointer on purpose: the directory frees this cursor, and an owner here would free it
    // a second time.
    auto* cursor = new TDataCursor(*Program.Directory);
    cursor->SetTableName("items");
    cursor->OpenCursor();
    EXPECT_EQ(Program.Directory->GetCursors().size(), 1u);
    Program.Directory.reset();  // frees the cursor, which closes its table first
}

}  // namespace
}  // namespace varnok4_test

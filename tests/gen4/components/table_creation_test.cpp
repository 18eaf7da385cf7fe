// Creating, deleting and testing the existence of a table through the table
// component: the test program's table, the primary index's place, the header
// values the engine checks, the descriptors made from definitions, and the
// database held only for the duration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "table_test_support.h"

namespace varnok4_test {
namespace {

using TableCreationTest = TableComponents;

// Creates the table with values that pass the engine's header checks: not encrypted, no password
// or description, index page size 4096, blob block size 512, and neither text index fields nor
// stop words.
void CreateDefault(TVARNOKTable& table) {
    table.CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, "", nullptr, "", "");
}

// Follows one table from absent to created to deleted, and checks after successes and failures
// alike that the component has let go of its database.
TEST_F(TableCreationTest, TheTestProgramsTableIsCreatedExistsAndIsDeleted) {
    TVARNOKTable* table = NewTable();
    EXPECT_FALSE(table->Exists());
    DefineEvenOdd(*table);
    CreateDefault(*table);

    EXPECT_TRUE(FileExists("varnok4table.dat"));
    EXPECT_TRUE(FileExists("varnok4table.idx"));
    EXPECT_FALSE(FileExists("varnok4table.blb"));
    EXPECT_TRUE(table->Exists());
    // The database is held only while the operation runs.
    EXPECT_EQ(table->InUse(), 0);
    EXPECT_EQ(table->Database(), nullptr);

    // Creating over an existing table is an error and not a replacement. The zero use count
    // afterwards shows that the database is released on the failing path as well.
    EXPECT_EQ(EngineErrorOf([&] { CreateDefault(*table); }), VARNOK_TABLEEXISTS);
    EXPECT_EQ(table->InUse(), 0);

    table->DeleteTable();
    EXPECT_FALSE(FileExists("varnok4table.dat"));
    EXPECT_FALSE(FileExists("varnok4table.idx"));
    EXPECT_FALSE(table->Exists());
    // Deleting is not silent about a missing table: the second call raises the file-not-found
    // code.
    EXPECT_EQ(EngineErrorOf([&] { table->DeleteTable(); }), VARNOK_OSENOENT);
    EXPECT_EQ(table->InUse(), 0);
}

// Asking whether the table exists is allowed while it is open; creating and deleting are refused
// by the component before the engine is involved.
TEST_F(TableCreationTest, CreatingAndDeletingNeedAClosedTable) {
    TVARNOKTable* table = EvenOddTable(2);
    table->Open();
    EXPECT_TRUE(table->Exists());
    EXPECT_EQ(ErrorOf([&] { CreateDefault(*table); }), "Cannot perform this operation on an open dataset");
    EXPECT_EQ(ErrorOf([&] { table->DeleteTable(); }), "Cannot perform this operation on an open dataset");
    table->Close();

    // A second component with the table open keeps its files.
    TVARNOKTable* other = NewTable();
    // Here the deleting component is itself closed, so the open-dataset check lets it pass. The
    // refusal comes from the engine, as an access error, because the files are in use elsewhere.
    table->Open();
    EXPECT_EQ(EngineErrorOf([&] { other->DeleteTable(); }), VARNOK_OSEACCES);
    EXPECT_TRUE(FileExists("varnok4table.dat"));
}

TEST_F(TableCreationTest, AnEmptyTableNameExistsNowhereAndIsNeitherCreatedNorDeleted) {
    // Made directly instead of through NewTable, so that it has a folder but no table name.
    auto* table = CreateOwned<TVARNOKTable>(*form);
    table->SetDatabaseName(EngineFolder());
    // Exists must answer without touching anything: no database is added to the default session
    // and the session is not activated.
    const int databases = defaultSession->DatabaseCount();
    EXPECT_FALSE(table->Exists());
    EXPECT_EQ(defaultSession->DatabaseCount(), databases);
    EXPECT_FALSE(defaultSession->Active());

    // Nor is a nameless table made or deleted: it would be the folder's bare ".dat".
    DefineEvenOdd(*table);
    EXPECT_EQ(ErrorOf([&] { CreateDefault(*table); }), "Missing table name");
    EXPECT_EQ(ErrorOf([&] { table->DeleteTable(); }), "Missing table name");
    EXPECT_FALSE(FileExists(".dat"));
    EXPECT_EQ(table->InUse(), 0);
}

// The primary index is defined second on purpose. Creation has to move it to the front, both in
// the component's own definitions and in the table.
TEST_F(TableCreationTest, ThePrimaryIndexGoesFirstAndOnlyOneIsAllowed) {
    TVARNOKTable* table = NewTable("Parts");
    table->TableFieldDefs().Add("Id", ftInteger);
    table->TableFieldDefs().Add("Name", ftString, 20);
    table->IndexDefs().Add("ByName", "Name", {ixCaseInsensitive});
    table->IndexDefs().Add("", "Id", {ixPrimary, ixUnique});
    CreateDefault(*table);
    ASSERT_EQ(table->IndexDefs().Count(), 2);
    EXPECT_TRUE(table->IndexDefs().Items(0)->Options().Contains(ixPrimary));

    // Marks the definitions as out of date so that UpdateIndexDefs reads them from the created
    // table. Otherwise the checks could be looking at what was added above.
    table->IndexDefs().SetUpdated(false);
    table->UpdateIndexDefs();
    ASSERT_EQ(table->IndexDefs().Count(), 2);
    EXPECT_EQ(table->IndexDefs().Items(0)->Fields(), "Id");
    EXPECT_EQ(table->IndexDefs().Items(0)->Options(), TIndexOptions({ixPrimary, ixUnique}));
    EXPECT_EQ(table->IndexDefs().Items(1)->Name(), "ByName");
    EXPECT_EQ(table->IndexDefs().Items(1)->Options(), TIndexOptions({ixCaseInsensitive}));

    TVARNOKTable* twice = NewTable("Twice");
    twice->TableFieldDefs().Add("Id", ftInteger);
    twice->IndexDefs().Add("", "Id", {ixPrimary, ixUnique});
    // The second ixPrimary is refused before a file is made, and the database is let go again.
    twice->IndexDefs().Add("Second", "Id", {ixPrimary});
    EXPECT_EQ(ErrorOf([&] { CreateDefault(*twice); }), "Only one primary index allowed per table");
    EXPECT_FALSE(FileExists("Twice.dat"));
    EXPECT_EQ(twice->InUse(), 0);
}

// A table always gets a primary index: with none defined, a unique one on the RecordID
// pseudo-field is supplied.
TEST_F(TableCreationTest, WithoutIndexDefinitionsThePrimaryIndexIsOnRecordID) {
    TVARNOKTable* table = NewTable("Bare");
    table->TableFieldDefs().Add("Text", ftString, 10);
    CreateDefault(*table);
    table->UpdateIndexDefs();
    ASSERT_EQ(table->IndexDefs().Count(), 1);
    EXPECT_EQ(table->IndexDefs().Items(0)->Fields(), "RecordID");
    EXPECT_EQ(table->IndexDefs().Items(0)->Options(), TIndexOptions({ixPrimary, ixUnique}));
}

TEST_F(TableCreationTest, TheEngineChecksTheHeaderValues) {
    // Code is the expected engine error, with 0 for a creation that succeeds.
    struct Case {
        const char* What;
        int32_t IndexPageSize;
        int32_t BlobBlockSize;
        bool Encrypted;
        std::string Password;
        int Code;
    };
    // The sizes come in pairs around each limit. They fit rounding up to a multiple of 8 before
    // the check: 1020 becomes 1024 and passes, while 1016 is already a multiple and stays too
    // small. Likewise 60 becomes 64, but 56 does not. Passwords may have up to 128 characters and
    // must not be all blanks.
    const std::vector<Case> cases = {
        {"page size raised to 1024", 1020, 512, false, "", 0},
        {"page size below 1024", 1016, 512, false, "", VARNOK_INDEXLIMIT},
        {"block size raised to 64", 4096, 60, false, "", 0},
        {"block size below 64", 4096, 56, false, "", VARNOK_BLOBLIMIT},
        {"password of 129 characters", 4096, 512, true, std::string(129, 'p'), VARNOK_INVALIDPASSWORD},
        {"password of blanks", 4096, 512, true, "   ", VARNOK_INVALIDPASSWORD},
        {"password of 128 characters", 4096, 512, true, std::string(128, 'p'), 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets a table of its own, T1 to T7, so no case can fail because an earlier one
        // left its files.
        TVARNOKTable* table = NewTable("T" + std::to_string(++n));
        DefineEvenOdd(*table);
        const int code = EngineErrorOf([&] {
            table->CreateTable(0, 1, 0, c.Encrypted, c.Password, "", c.IndexPageSize, c.BlobBlockSize, 0, "",
                               nullptr, "", "");
        });
        EXPECT_EQ(code, c.Code) << c.What;
        // The data file must be there exactly when creation succeeded; a refused header leaves
        // none behind.
        EXPECT_EQ(FileExists(table->TableName() + ".dat"), c.Code == 0) << c.What;
        EXPECT_EQ(table->InUse(), 0) << c.What;
    }

    // A table without fields is turned down by the engine, under the code for its field limit.
    TVARNOKTable* noFields = NewTable("NoFields");
    EXPECT_EQ(EngineErrorOf([&] { CreateDefault(*noFields); }), VARNOK_FLDLIMIT);
}

// Index definitions name their fields, and the names are looked up in the field definitions. A
// name that is not there stops creation before any file is written.
TEST_F(TableCreationTest, AnIndexOnAFieldWithoutDefinitionIsRefused) {
    TVARNOKTable* table = NewTable("Parts");
    table->TableFieldDefs().Add("Id", ftInteger);
    table->IndexDefs().Add("ByName", "Name", {});
    EXPECT_EQ(ErrorOf([&] { CreateDefault(*table); }), "Field 'Name' not found");
    EXPECT_FALSE(FileExists("Parts.dat"));
    EXPECT_EQ(table->InUse(), 0);
}

TEST_F(TableCreationTest, DefinitionsBecomeDescriptors) {
    struct Case {
        TFieldType Type;
        int Size;
        uint16_t DeclaredSize;
        uint8_t Decimals;
    };
    // Size means different things by type. Strings and byte fields keep it as the declared size, a
    // GUID given 0 is declared as 38, and for BCD the 4 becomes the decimals while the declared
    // size stays 0.
    const std::vector<Case> cases = {
        {ftString, 30, 30, 0}, {ftBytes, 8, 8, 0},     {ftVarBytes, 16, 16, 0}, {ftFixedChar, 5, 5, 0},
        {ftGuid, 0, 38, 0},    {ftBCD, 4, 0, 4},       {ftInteger, 0, 0, 0},   {ftMemo, 0, 0, 0},
    };
    for (const Case& c : cases) {
        TFieldDescriptor descriptor;
        // Filled with a pattern so that leftovers would show. EncodeFieldDef has to clear the
        // descriptor itself, which the two zero checks at the end of the loop rely on.
        descriptor.Bytes.fill(0xAA);
        TVARNOKTable::EncodeFieldDef(descriptor, "Field", c.Type, c.Size, true, "d", "lo", "hi", "About",
                                     fcUpperCase, 6, 7);
        // The framework's field type maps to an engine type plus a subtype, and both must be set.
        const TEngineFieldType type = EngineFieldType(c.Type);
        EXPECT_EQ(descriptor.Type(), type.DataType) << FieldTypeName(c.Type);
        EXPECT_EQ(descriptor.Subtype(), type.SubType) << FieldTypeName(c.Type);
        EXPECT_EQ(descriptor.DeclaredSize(), c.DeclaredSize) << FieldTypeName(c.Type);
        EXPECT_EQ(descriptor.Decimals(), c.Decimals) << FieldTypeName(c.Type);
        EXPECT_EQ(descriptor.Number(), 7);
        EXPECT_EQ(descriptor.Name(), "Field");
        EXPECT_TRUE(descriptor.Required());
        EXPECT_EQ(descriptor.DefaultText(), "d");
        EXPECT_EQ(descriptor.MinimumText(), "lo");
        EXPECT_EQ(descriptor.MaximumText(), "hi");
        EXPECT_EQ(descriptor.Description(), "About");
        EXPECT_EQ(descriptor.CharCase(), fcUpperCase);
        EXPECT_EQ(descriptor.CompressionLevel(), 6);
        // Everything else starts from zero.
        EXPECT_EQ(descriptor.PhysicalSize(), 0);
        EXPECT_EQ(descriptor.Bytes[TFieldDescriptor::OffsetMemoryOnly], 0);
    }

    TVARNOKTable* table = NewTable("Keys");
    table->TableFieldDefs().Add("A", ftString, 10);
    table->TableFieldDefs().Add("B", ftInteger);
    // This table is never created, so the field numbers are given by hand; EncodeIndexDesc turns
    // names into these numbers.
    table->TableFieldDefs().Items(0)->SetFieldNo(1);
    table->TableFieldDefs().Items(1)->SetFieldNo(2);
    TIndexDescriptor index;
    // Names are matched without case and with blanks trimmed, and their order is kept: "b;
    // recordid ;A;RecordHash" gives field 2, the record id, field 1, the record hash. The list
    // "A;B" picks the descending fields by name and not by position, so places 0 and 2 descend.
    table->EncodeIndexDesc(index, "Mixed", "b; recordid ;A;RecordHash", {ixUnique, ixCaseInsensitive}, "A;B", 2,
                           false);
    EXPECT_EQ(index.Name(), "Mixed");
    ASSERT_EQ(index.FieldCount(), 4);
    EXPECT_EQ(index.FieldNumber(0), 2);
    EXPECT_EQ(index.FieldNumber(1), RecordIdFieldNumber);
    EXPECT_EQ(index.FieldNumber(2), 1);
    EXPECT_EQ(index.FieldNumber(3), RecordHashFieldNumber);
    EXPECT_TRUE(index.FieldDescending(0));
    EXPECT_FALSE(index.FieldDescending(1));
    EXPECT_TRUE(index.FieldDescending(2));
    EXPECT_TRUE(index.Unique());
    EXPECT_TRUE(index.CaseInsensitive());
    // Descending single fields do not make the index as a whole descending.
    EXPECT_FALSE(index.Descending());
    EXPECT_EQ(index.Compression(), 2);
    EXPECT_EQ(ErrorOf([&] { table->EncodeIndexDesc(index, "X", "C", {}, "", 0, false); }), "Field 'C' not found");
}

// A table component has two sets of field definitions. Its own come first, and the framework's are
// used only when its own are empty.
TEST_F(TableCreationTest, WithoutTheirOwnDefinitionsTheFieldsDefineTheTable) {
    // The framework's definitions stand in when the table has none of its own.
    TVARNOKTable* table = NewTable("FromDefs");
    table->FieldDefs().Add("Name", ftString, 12);
    table->FieldDefs().Add("Count", ftInteger);
    CreateDefault(*table);
    // Creation has filled the component's own definitions from the framework's.
    ASSERT_EQ(table->TableFieldDefs().Count(), 2);

    // A second component on the same table has nothing in memory, so what it reports must have
    // been read from the created files.
    TVARNOKTable* reader = NewTable("FromDefs");
    reader->TableFieldDefs().Update();
    ASSERT_EQ(reader->TableFieldDefs().Count(), 2);
    EXPECT_EQ(reader->TableFieldDefs().Items(0)->Name(), "Name");
    EXPECT_EQ(reader->TableFieldDefs().Items(0)->DataType(), ftString);
    EXPECT_EQ(reader->TableFieldDefs().Items(0)->Size(), 12);
    EXPECT_EQ(reader->TableFieldDefs().Items(1)->DataType(), ftInteger);
}

TEST_F(TableCreationTest, StopWordsAndCharacterSetsReachTheTable) {
    TVARNOKTable* table = NewTable("Words");
    DefineEvenOdd(*table);
    const std::vector<std::string> stopWords = {"the", "a"};
    // The text index covers EvenOrOdd. The stop words go in by address, with the two character
    // sets after them.
    table->CreateTable(0, 1, 0, false, "", "Described", 4096, 512, 0, "EvenOrOdd", &stopWords, " ,", "xyz");
    table->Open();
    // The cursor belongs to the open table, so it is used here without closing the table in
    // between.
    TDataCursor& cursor = *table->Cursor();
    EXPECT_EQ(cursor.GetDescription(), "Described");
    // The text index has a slot of its own, separate from the defined indexes. It is made by the
    // engine under a fixed name, on field 1, without key counts and fully compressed.
    const TIndexDescriptor& text = cursor.GetIndexDescriptor(TextIndexSlot);
    EXPECT_EQ(text.Name(), "Sys Text");
    ASSERT_EQ(text.FieldCount(), 1);
    EXPECT_EQ(text.FieldNumber(0), 1);
    EXPECT_TRUE(text.NoKeyCounts());
    EXPECT_EQ(text.Compression(), IndexCompressionFull);
}

TEST_F(TableCreationTest, AtRunTimeAnInMemoryTableIsNeitherMadeNorDroppedByOpening) {
    // Design time is never on here: opening a table of the in-memory database
    // that does not exist fails as any missing table does.
    auto* table = CreateOwned<TVARNOKTable>(*form);
    table->SetDatabaseName("Memory");
    table->SetTableName("Preview");
    DefineEvenOdd(*table);
    // Having field definitions is not enough to bring the table into being: opening reports it as
    // missing and leaves it so.
    EXPECT_EQ(EngineErrorOf([&] { table->Open(); }), VARNOK_OSENOENT);
    EXPECT_FALSE(table->Exists());

    CreateDefault(*table);
    table->Open();
    table->Close();
    // Closing does not drop the table either; it stays in the in-memory database for other
    // components to open.
    EXPECT_TRUE(table->Exists());

    // Without field definitions it opens what exists.
    auto* bare = CreateOwned<TVARNOKTable>(*form);
    bare->SetDatabaseName("Memory");
    bare->SetTableName("Preview");
    bare->Open();
    // The one field comes from the stored table, since this component was given no definitions.
    EXPECT_EQ(bare->Fields().Count(), 1);
}

}  // namespace
}  // namespace varnok4_test

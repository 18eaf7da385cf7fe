// Table creation through a cursor: the definition checks with their codes and
// names, what creation writes and fills in place, the full-text parameters a
// new table starts with, the page size chosen for results, and the field lists
// of result cursors.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gen4/engine/cursor/cursor_test_support.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_test_support.h"
#include "gen4/support/locale_string_list.h"

namespace varnok4_test {
namespace {

using namespace varnok4;

// Creates tables from definitions and checks the result twice: in the definition, which creation
// fills in place, and in the files once they are opened again. The helpers build valid
// definitions, with index key positions counted from 0, and the tests change them to reach one
// rule at a time. In the fixture `Creator` makes a closed exclusive cursor, `Create` uses one up
// for a single creation, and `OpenedTable` holds the finished table while a test reads it. Because
// creation changes its argument and refuses an existing name, loops build a new definition for
// each case and use a new table name wherever a table is really made.
TIndexDescriptor MakeIndex(const std::string& name, std::initializer_list<int16_t> numbers, bool unique = true) {
    TIndexDescriptor index;
    index.SetName(name);
    index.SetUnique(unique);
    int32_t position = 0;
    for (int16_t number : numbers) index.SetFieldNumber(position++, number);
    return index;
}

// Id, Name, Notes (memo) and Price (BCD), an index on Name and full-text words
// of Name and Notes: what a component hands over before creation.
TTableDefinition PartsDefinition() {
    TTableDefinition definition;
    definition.Fields = {MakeField(1, "Id", dtInteger), MakeField(2, "Name", dtString, 20),
                         MakeField(3, "Notes", dtBlob, 0, dstMemo), MakeField(4, "Price", dtBCD)};
    // The vector counts from 0, so this is field number 4, Price.
    definition.Fields[3].SetDecimals(2);
    definition.IndexCount = 1;
    // Slot 0 belongs to the primary index and is left unset here, so creation puts in its default.
    definition.Indexes[1] = MakeIndex("ByName", {2});
    // The full-text index has a slot of its own and is not part of `IndexCount`.
    definition.Indexes[TextIndexSlot] = MakeIndex("", {2, 3});
    return definition;
}

// A definition with string fields of the given sizes (numbers 1..n) and one
// index over all of them.
TTableDefinition KeyDefinition(std::vector<uint16_t> sizes, bool unique, int32_t pageSize) {
    TTableDefinition definition;
    definition.IndexPageSize = pageSize;
    // Starts without fields; the loop adds each one at the key position that matches its place in
    // `sizes`.
    TIndexDescriptor index = MakeIndex("Key", {}, unique);
    for (size_t i = 0; i < sizes.size(); ++i) {
        definition.Fields.push_back(MakeField(int16_t(i + 1), "F" + std::to_string(i + 1), dtString, sizes[i]));
        index.SetFieldNumber(int32_t(i), int16_t(i + 1));
    }
    definition.IndexCount = 1;
    definition.Indexes[1] = index;
    return definition;
}

// GoogleTest makes a new fixture for each test, so each starts with its own `Program` and sees no
// tables of another test.
class TableCreationTest : public ::testing::Test {
protected:
    // The cursor comes back closed, and nothing looks up the name yet. It is exclusive because
    // creation refuses a shared cursor; tests that want another state change it afterwards.
    std::unique_ptr<TDataCursor> Creator(const std::string& name = "Parts") {
        auto cursor = std::make_unique<TDataCursor>(*Program.Directory);
        cursor->SetTableName(name);
        cursor->Exclusive = true;
        return cursor;
    }
    // The cursor is a temporary and is gone when the statement ends, so the table can be opened
    // again right after the call.
    void Create(TTableDefinition& definition, const std::string& name = "Parts") {
        Creator(name)->CreateTable(definition);
    }
    bool Exists(const std::string& name = "Parts") { return Program.Directory->TableExists(name, false, false); }

    // The created table's files, opened the way a cursor opens them.
    class OpenedTable {
    public:
        // Opens through the directory and not through a cursor, so the checks read what the table
        // itself holds. The cast is not checked at run time.
        OpenedTable(TDataDirectory& directory, const std::string& name)
            : Directory(directory),
              Table(static_cast<TDataTable*>(directory.OpenTable(name, "", false, false, false, false, false, true))) {}
        // Gives the table back at the end of the scope. A table still held could not be replaced
        // by a later creation in the same test.
        ~OpenedTable() { Directory.CloseTable(Table, false, false, false, false); }
        // A copy would close the same table a second time.
        OpenedTable(const OpenedTable&) = delete;
        OpenedTable& operator=(const OpenedTable&) = delete;
        TDataTable* operator->() const { return Table; }

    private:
        TDataDirectory& Directory;
        TDataTable* Table;
    };

    CursorProgram Program;
};

// Hands over a definition with untidy values in many places, then checks the cursor, the
// definition and the opened table in turn.
TEST_F(TableCreationTest, CreatesTheFilesAndFillsTheDefinitionInPlace) {
    TTableDefinition definition = PartsDefinition();
    definition.Fields[1].SetName("  Name ");
    definition.Fields[0].SetDecimals(3);      // only BCD keeps a scale
    definition.Fields[0].SetDeclaredSize(9);  // fixed-size types get size 0
    definition.LocaleId = 0;
    definition.UserMajorVersion = 3;
    definition.UserMinorVersion = 7;
    definition.Description = "Parts in stock";
    // Neither this size nor the BLOB block size is a multiple of 8; the opened table below shows
    // 1024 and 256.
    definition.IndexPageSize = 1020;
    definition.BlobBlockSize = 250;
    // A negative last value reads back as 0 from the created table.
    definition.LastAutoIncValue = -1;
    auto cursor = Creator();
    cursor->CreateTable(definition);

    // The cursor is closed again and the table released.
    EXPECT_FALSE(cursor->Active);
    EXPECT_EQ(cursor->GetTable(), nullptr);
    int32_t slot;
    // The directory may or may not still list the table. If it does, nobody may hold it open, and
    // `slot` is read only in that case.
    if (Program.Directory->FindTable("Parts", slot)) {
        EXPECT_EQ(Program.Directory->GetTables()[size_t(slot)]->OpenCount, 0);
    }

    // Fields: trimmed names, sizes and scales settled, NULL bytes laid out from 25.
    const auto& fields = definition.Fields;
    EXPECT_EQ(fields[1].Name(), "Name");
    EXPECT_EQ(fields[0].DeclaredSize(), 0);
    EXPECT_EQ(fields[0].Decimals(), 0);
    EXPECT_EQ(fields[3].Decimals(), 2);
    EXPECT_EQ(fields[3].PhysicalDecimals(), 2);
    // Each offset is the one before plus the stored width with its NULL byte: Id takes 1 + 4, Name
    // 1 + 20 + 1 and Notes 1 + 8, which gives 30, 52 and 61.
    const uint16_t offsets[] = {25, 30, 52, 61};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(fields[i].NullOffset(), offsets[i]) << i;

    // Indexes: the primary default, the secondary key size, the full-text slot.
    const auto& indexes = definition.Indexes;
    // The definition left the primary index empty, so it becomes a key on RecordID alone, with 1 +
    // 4 = 5 bytes.
    EXPECT_EQ(indexes[0].FieldCount(), 1);
    EXPECT_EQ(indexes[0].FieldNumber(0), RecordIdFieldNumber);
    EXPECT_EQ(indexes[0].KeySize(), 5);
    EXPECT_TRUE(indexes[0].Unique());
    // Name takes 1 + 20 + 1 bytes in the key as it does in the record. The index is unique, so
    // nothing is added to that.
    EXPECT_EQ(indexes[1].KeySize(), 22);
    EXPECT_EQ(indexes[1].FieldCount(), 1);
    // The slot was handed over without a name and gets the fixed one.
    EXPECT_EQ(indexes[TextIndexSlot].Name(), TextIndexName);
    EXPECT_EQ(indexes[TextIndexSlot].KeySize(), TextIndexKeySize);
    EXPECT_EQ(indexes[TextIndexSlot].Compression(), IndexCompressionFull);
    EXPECT_TRUE(indexes[TextIndexSlot].NoKeyCounts());
    EXPECT_EQ(indexes[TextIndexSlot].FieldCount(), 2);

    // What the files hold.
    OpenedTable table(*Program.Directory, "Parts");
    EXPECT_EQ(table->GetFieldCount(), 4);
    // The table takes field numbers, which count from 1, so 2 is the field at index 1 of the
    // definition.
    EXPECT_EQ(table->GetFieldDescriptor(2)->Name(), "Name");
    EXPECT_EQ(table->GetFieldDescriptor(4)->NullOffset(), 61);
    // Neither the primary nor the full-text index is counted.
    EXPECT_EQ(table->GetIndexCount(), 1);
    EXPECT_EQ(table->GetIndexDescriptor(1).Name(), "ByName");
    EXPECT_EQ(table->GetIndexDescriptor(1).KeySize(), 22);
    EXPECT_EQ(table->GetIndexDescriptor(0).KeySize(), 5);
    EXPECT_EQ(table->GetIndexDescriptor(TextIndexSlot).FieldCount(), 2);
    EXPECT_EQ(table->GetIndexPageSize(), 1024);
    EXPECT_EQ(table->GetBlobBlockSize(), 256);
    EXPECT_EQ(table->GetLastAutoIncValue(), 0);
    EXPECT_EQ(table->GetUserMajorVersion(), 3);
    EXPECT_EQ(table->GetUserMinorVersion(), 7);
    EXPECT_EQ(table->GetDescription(), "Parts in stock");
    EXPECT_FALSE(table->IsEncrypted());
    EXPECT_NE(table->GetTableFile(tfBlob), nullptr);  // the table has a BLOB field
}

// The only field is a string, so no BLOB file may appear, and the table is encrypted at the same
// time.
TEST_F(TableCreationTest, TableWithoutBlobFieldsGetsNoBlobFileAndAnEncryptedOneItsPassword) {
    TTableDefinition definition;
    definition.Fields = {MakeField(1, "EvenOrOdd", dtString, 4)};
    definition.Encrypted = true;
    // Blanks around a password are accepted; one of blanks only is among the refusals below.
    definition.Password = "  secret ";
    definition.LastAutoIncValue = 41;
    // The description is cut and not refused: 100 of the 120 characters read back.
    definition.Description = std::string(120, 'd');
    Create(definition, "varnok4table");

    // Looks for the file on disk itself, at the path the table's BLOB file would have.
    const std::string blobFile = Program.Folder.Os + "/varnok4table" + Program.Program.Engine.TableBlobExtension();
    EXPECT_FALSE(std::filesystem::exists(blobFile));
    OpenedTable table(*Program.Directory, "varnok4table");
    EXPECT_TRUE(table->IsEncrypted());
    EXPECT_EQ(table->GetLastAutoIncValue(), 41);
    EXPECT_EQ(table->GetDescription(), std::string(100, 'd'));
}

// Every refusal of a definition, with the names it carries; nothing is made.
TEST_F(TableCreationTest, RefusesDefinitionsBeforeTouchingAnyFile) {
    // `Change` spoils a valid definition and `Code` is the error expected. A name left empty is
    // compared too, so such a case also demands that the error carries no name there.
    struct Case {
        const char* Title;
        std::function<void(TTableDefinition&)> Change;
        uint16_t Code;
        std::string FieldName = {};
        std::string IndexName = {};
    };
    // With 71 characters, this name and the one with an added y differ only behind position 60, so
    // they become equal once cut.
    const std::string longName = "N" + std::string(70, 'x');
    // Where one change would break a second rule, the case removes that cause: without fields the
    // indexes go as well, so that they cannot be what is refused. Sizes are tried just outside
    // their limits. A page of 16385 is refused because it rounds to 16392, and a BLOB block of 56
    // is already a multiple of 8 and stays below 64.
    const Case cases[] = {
        {"blank password", [](auto& d) { d.Encrypted = true; d.Password = "   "; }, VARNOK_INVALIDPASSWORD},
        {"password of 129", [](auto& d) { d.Encrypted = true; d.Password = std::string(129, 'p'); },
         VARNOK_INVALIDPASSWORD},
        {"unknown locale", [](auto& d) { d.LocaleId = 0x7ABC; }, VARNOK_CANNOTLOADLDDRV},
        {"no fields", [](auto& d) { d.Fields.clear(); d.IndexCount = 0; d.Indexes = {}; }, VARNOK_FLDLIMIT},
        {"1025 fields",
         [](auto& d) {
             // One more than the 1024 fields allowed, with names and numbers all different, so
             // only the count can be wrong.
             d.Fields.clear();
             for (int16_t i = 1; i <= 1025; ++i) d.Fields.push_back(MakeField(i, "F" + std::to_string(i), dtInteger));
             d.IndexCount = 0;
             d.Indexes = {};
         },
         VARNOK_FLDLIMIT},
        {"page size 16385 rounds to 16392", [](auto& d) { d.IndexPageSize = 16385; }, VARNOK_INDEXLIMIT},
        {"page size 1016", [](auto& d) { d.IndexPageSize = 1016; }, VARNOK_INDEXLIMIT},
        {"31 secondary indexes", [](auto& d) { d.IndexCount = 31; }, VARNOK_INDEXLIMIT},
        {"BLOB block 56", [](auto& d) { d.BlobBlockSize = 56; }, VARNOK_BLOBLIMIT},
        {"BLOB block 65537", [](auto& d) { d.BlobBlockSize = 65537; }, VARNOK_BLOBLIMIT},
        {"empty field name", [](auto& d) { d.Fields[1].SetName("  "); }, VARNOK_INVALIDFIELDNAME},
        {"field named recordid", [](auto& d) { d.Fields[1].SetName("recordid"); }, VARNOK_INVALIDFIELDNAME,
         "recordid"},
        {"field named RECORDHASH", [](auto& d) { d.Fields[1].SetName("RECORDHASH"); }, VARNOK_INVALIDFIELDNAME,
         "RECORDHASH"},
        {"field name starting with a digit", [](auto& d) { d.Fields[1].SetName("2nd"); }, VARNOK_INVALIDFIELDNAME,
         "2nd"},
        {"same name in other case",
         [](auto& d) { d.Fields[0].SetName(" Name "); d.Fields[1].SetName("name"); }, VARNOK_INVALIDFIELDNAME,
         "Name"},
        {"names equal once cut to 60",
         [&](auto& d) { d.Fields[0].SetName(longName); d.Fields[1].SetName(longName + "y"); },
         VARNOK_INVALIDFIELDNAME, longName.substr(0, 60)},
        {"same field number", [](auto& d) { d.Fields[3].SetNumber(1); }, VARNOK_INVALIDFLDTYPE, "Id"},
        {"type 0", [](auto& d) { d.Fields[0].SetType(dtNull); }, VARNOK_INVALIDFLDTYPE, "Id"},
        {"string of size 0", [](auto& d) { d.Fields[1].SetDeclaredSize(0); }, VARNOK_INVALIDFLDTYPE, "Name"},
        {"string of size 513", [](auto& d) { d.Fields[1].SetDeclaredSize(513); }, VARNOK_INVALIDFLDTYPE, "Name"},
        {"wide string of size 257",
         [](auto& d) { d.Fields[1].SetSubtype(dstWideChar); d.Fields[1].SetDeclaredSize(257); },
         VARNOK_INVALIDFLDTYPE, "Name"},
        {"bytes of size 0",
         [](auto& d) { d.Fields.push_back(MakeField(5, "Raw", dtBytes, 0)); }, VARNOK_INVALIDFLDTYPE, "Raw"},
        {"integer default that is no number", [](auto& d) { d.Fields[0].SetDefaultText("ten"); },
         VARNOK_INVALIDVCHKSTRUCT, "Id"},
        {"BCD maximum that is no number", [](auto& d) { d.Fields[3].SetMaximumText("1,5"); },
         VARNOK_INVALIDVCHKSTRUCT, "Price"},
        {"compressed integer", [](auto& d) { d.Fields[0].SetCompressionLevel(1); }, VARNOK_INVALIDFLDTYPE, "Id"},
        {"BLOB compression 10", [](auto& d) { d.Fields[2].SetCompressionLevel(10); }, VARNOK_INVALIDFLDTYPE,
         "Notes"},
        {"computed field", [](auto& d) { d.Fields[3].SetComputed(true); }, VARNOK_INVALIDFLDTYPE, "Price"},
        {"secondary index without name", [](auto& d) { d.Indexes[1].SetName(" "); }, VARNOK_INVALIDINDEXNAME},
        {"index name starting with a digit", [](auto& d) { d.Indexes[1].SetName("1st"); }, VARNOK_INVALIDINDEXNAME,
         "", "1st"},
        {"two secondary indexes of one name",
         [](auto& d) { d.IndexCount = 2; d.Indexes[2] = MakeIndex(" byname", {1}); }, VARNOK_INDEXEXISTS, "",
         "ByName"},
        {"index on an unknown field", [](auto& d) { d.Indexes[1].SetFieldNumber(0, 77); }, VARNOK_INVALIDIDXDESC,
         "77", "ByName"},
        {"index on a BLOB", [](auto& d) { d.Indexes[1].SetFieldNumber(1, 3); }, VARNOK_SEARCHCOLREQD, "Notes",
         "ByName"},
        {"gap in the key fields", [](auto& d) { d.Indexes[1].SetFieldNumber(2, 1); }, VARNOK_INVALIDIDXDESC, "",
         "ByName"},
        {"primary index on a BLOB", [](auto& d) { d.Indexes[0] = MakeIndex("", {3}); }, VARNOK_SEARCHCOLREQD,
         "Notes", "Primary"},
        {"secondary index without fields", [](auto& d) { d.Indexes[1] = MakeIndex("Empty", {}); },
         VARNOK_INVALIDKEY, "", "Empty"},
        {"full text over an integer", [](auto& d) { d.Indexes[TextIndexSlot].SetFieldNumber(0, 1); },
         VARNOK_SEARCHCOLREQD, "Id", TextIndexName},
        {"full text over an unknown field", [](auto& d) { d.Indexes[TextIndexSlot].SetFieldNumber(1, 9); },
         VARNOK_INVALIDIDXDESC, "9", TextIndexName},
        {"full text over RecordID", [](auto& d) { d.Indexes[TextIndexSlot].SetFieldNumber(0, -1); },
         VARNOK_INVALIDIDXDESC, "-1", TextIndexName},
        {"full text over a graphic BLOB",
         [](auto& d) { d.Fields[2].SetSubtype(dstGraphic); }, VARNOK_SEARCHCOLREQD, "Notes", TextIndexName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Title);
        // Made anew for each case, since creation writes into the definition and each change
        // expects the plain Parts fields and indexes.
        TTableDefinition definition = PartsDefinition();
        c.Change(definition);
        const EVARNOKEngineError error = ExpectEngineError(c.Code, [&] { Create(definition); });
        EXPECT_EQ(error.FieldName, c.FieldName);
        EXPECT_EQ(error.IndexName, c.IndexName);
        EXPECT_EQ(error.TableName, "Parts");
        // Also protects the next case: all of them use the name Parts, and a table left behind
        // could be refused for existing instead.
        EXPECT_FALSE(Exists());
    }
}

TEST_F(TableCreationTest, PageAndBlockSizesAreRoundedUpToEight) {
    struct Case {
        int32_t PageSize, BlockSize, StoredPageSize, StoredBlockSize;
    };
    // 1020 and 1017 both go up to 1024, 57 to 64, 4090 to 4096 and 510 to 512. The first and third
    // cases also cover sizes that are multiples of 8 already, which stay as they are, up to the
    // largest allowed.
    const Case cases[] = {{1020, 64, 1024, 64}, {1017, 57, 1024, 64}, {16384, 65536, 16384, 65536},
                          {4090, 510, 4096, 512}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.PageSize);
        // `Overwrite` is not set, so each case needs a table name of its own.
        const std::string name = "Sizes" + std::to_string(++n);
        TTableDefinition definition = PartsDefinition();
        definition.IndexPageSize = c.PageSize;
        definition.BlobBlockSize = c.BlockSize;
        Create(definition, name);
        OpenedTable table(*Program.Directory, name);
        EXPECT_EQ(table->GetIndexPageSize(), c.StoredPageSize);
        EXPECT_EQ(table->GetBlobBlockSize(), c.StoredBlockSize);
    }
}

// A key must fit a third of a page's data area once stored: with 1024-byte pages
// that is (1024 - 13) div 3 = 337 bytes, the 4 bytes of a non-unique key included.
TEST_F(TableCreationTest, KeySizesAtTheirLimits) {
    // A string field takes its size + 2 bytes in the key, and a key that is not unique 4 more. So
    // 335 unique gives 337 and fits, 331 not unique gives 333 + 4 = 337 and fits, and one
    // character more in either case makes 338 and is refused.
    struct Case {
        const char* Title;
        std::vector<uint16_t> Sizes;
        bool Unique;
        int32_t PageSize;
        int32_t StoredKeySize;  // 0: refused with 10026
    };
    // Seven fields of 512 and one of 506 are 4090 characters, and 2 more bytes for each of the
    // eight fields make 4106.
    const std::vector<uint16_t> sum4106 = {512, 512, 512, 512, 512, 512, 512, 506};
    // One byte more is refused although a third of a page would allow (16384 - 13) / 3 = 5457
    // bytes, so the fields have a limit of their own. The 4 bytes of a non-unique key do not count
    // towards it: the case above stores 4110.
    const std::vector<uint16_t> sum4107 = {512, 512, 512, 512, 512, 512, 512, 507};
    const Case cases[] = {
        {"unique, exactly a third", {335}, true, 1024, 337},
        {"unique, one byte more", {336}, true, 1024, 0},
        {"non-unique, exactly a third stored", {331}, false, 1024, 337},
        {"non-unique, one byte more stored", {332}, false, 1024, 0},
        {"non-unique fields of 4106 bytes on 16384-byte pages", sum4106, false, 16384, 4110},
        {"fields of 4107 bytes", sum4107, true, 16384, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Title);
        const std::string name = "Keys" + std::to_string(++n);
        TTableDefinition definition = KeyDefinition(c.Sizes, c.Unique, c.PageSize);
        // A refusal must name the index and leave no table behind.
        if (c.StoredKeySize == 0) {
            const EVARNOKEngineError error = ExpectEngineError(VARNOK_INVALIDKEY, [&] { Create(definition, name); });
            EXPECT_EQ(error.IndexName, "Key");
            EXPECT_FALSE(Exists(name));
            continue;
        }
        Create(definition, name);
        // The size is checked in the definition first and then in the file, where creation must
        // have written the same one.
        EXPECT_EQ(definition.Indexes[1].KeySize(), c.StoredKeySize);
        EXPECT_EQ(definition.Indexes[1].FieldCount(), c.Sizes.size());
        OpenedTable table(*Program.Directory, name);
        EXPECT_EQ(table->GetIndexDescriptor(1).KeySize(), c.StoredKeySize);
    }
}

TEST_F(TableCreationTest, ExistingTablesAreReplacedOnlyWhenAsked) {
    TTableDefinition first = PartsDefinition();
    Create(first);
    TTableDefinition second = PartsDefinition();
    // Without Price the second table has three fields, so the field count tells which table is
    // there. The indexes use only fields 2 and 3 and stay valid.
    second.Fields.pop_back();
    const EVARNOKEngineError error = ExpectEngineError(VARNOK_TABLEEXISTS, [&] { Create(second); });
    EXPECT_EQ(error.TableName, "Parts");
    {
        // The block closes the table before the replacement below, which would be refused while it
        // is open.
        OpenedTable table(*Program.Directory, "Parts");
        EXPECT_EQ(table->GetFieldCount(), 4);
    }
    // The same definition is refused above and accepted here; only this flag differs.
    second.Overwrite = true;
    Create(second);
    OpenedTable table(*Program.Directory, "Parts");
    EXPECT_EQ(table->GetFieldCount(), 3);
}

// Each refusal has its own cause: a cursor that is not exclusive, one that is read-only, a table
// in use elsewhere, and a cursor that already has a table.
TEST_F(TableCreationTest, PreconditionsOfCreation) {
    TTableDefinition definition = PartsDefinition();
    auto shared = Creator();
    shared->Exclusive = false;
    ExpectEngineError(VARNOK_NEEDEXCLACCESS, [&] { shared->CreateTable(definition); });
    auto readOnly = Creator();
    readOnly->ReadOnly = true;
    ExpectEngineError(VARNOK_OSEACCES, [&] { readOnly->CreateTable(definition); });
    EXPECT_FALSE(Exists());

    // A table another cursor holds open cannot be replaced.
    Create(definition);
    // Stays open to the end of the test and serves both refusals below.
    auto user = Program.Open("Parts", true);
    definition.Overwrite = true;
    // Refused although `Overwrite` is set: the flag allows replacing an existing table, not one in
    // use.
    ExpectEngineError(VARNOK_OSEACCES, [&] { Create(definition); });
    // Nor can a cursor create while it holds a table of its own.
    ExpectEngineError(VARNOK_TABLEOPEN, [&] { user->CreateTable(definition); });
    // The refused creation must leave the table the cursor already had open.
    EXPECT_TRUE(user->Active);
}

TEST_F(TableCreationTest, CreationCommitsTheOpenTransaction) {
    TTableDefinition definition = PartsDefinition();
    // Made before the transaction starts, because creating a table would end it.
    Create(definition, "Other");
    Program.Directory->StartTransaction();
    ASSERT_TRUE(Program.Directory->InTransaction);

    // A live result that is not a source table stays in the statement's transaction.
    auto result = Creator();
    result->LiveResult = true;
    // Calls the commit step directly, without creating anything, to show that it does nothing for
    // such a cursor.
    result->CommitDatabaseTransaction();
    EXPECT_TRUE(Program.Directory->InTransaction);

    // An ordinary creating cursor takes the other way: the transaction still open at this point is
    // committed on the way.
    Create(definition);
    EXPECT_FALSE(Program.Directory->InTransaction);
}

TEST_F(TableCreationTest, FullTextParametersOfANewTable) {
    TLocaleStringList defaults;
    TCharSet defaultSpace, defaultInclude;
    // The defaults are asked from the engine and not written out here, so the test still holds
    // when they change.
    TDataEngine::GetDefaultTextIndexParams(defaults, defaultSpace, defaultInclude);
    // With an empty default list the first two cases below would expect the same words and prove
    // nothing.
    ASSERT_GT(defaults.Count(), 0);
    TCharSet digits;
    for (char c = '0'; c <= '9'; ++c) digits.set(uint8_t(c));

    struct Case {
        const char* Title;
        // No list and an empty list are different requests: the first takes the default words, the
        // second asks for none.
        std::optional<std::vector<std::string>> StopWords;
        TCharSet Space;
        TCharSet Include;
        std::vector<std::string> ExpectedWords;
        TCharSet ExpectedSpace;
        TCharSet ExpectedInclude;
    };
    std::vector<std::string> defaultWords;
    for (int i = 0; i < defaults.Count(); ++i) defaultWords.push_back(defaults[i]);
    // A character set left empty takes the default, unlike an empty word list. In the third case
    // zebra, Apple, apple become Apple, zebra: sorted, with words that differ only in case kept
    // once, in the form that came first.
    const Case cases[] = {
        {"no list: the default words", std::nullopt, {}, {}, defaultWords, defaultSpace, defaultInclude},
        {"an empty list: no words", std::vector<std::string>{}, {}, {}, {}, defaultSpace, defaultInclude},
        {"own words, sorted once each", std::vector<std::string>{"zebra", "Apple", "apple"}, {}, digits,
         {"Apple", "zebra"}, defaultSpace, digits},
        {"own space characters", std::nullopt, digits, {}, defaultWords, digits, defaultInclude},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Title);
        TTableDefinition definition = PartsDefinition();
        definition.TextIndexStopWords = c.StopWords;
        definition.TextIndexSpaceChars = c.Space;
        definition.TextIndexIncludeChars = c.Include;
        const std::string name = "Text" + std::to_string(++n);
        Create(definition, name);
        // Written when the creating cursor closed: a new cursor reads them back.
        auto cursor = Creator(name);
        cursor->OpenCursor();
        // The parameters are stored in every case, even when the list of words is empty.
        EXPECT_NE(cursor->GetTextIndexDataRoot(), 0);
        const TLocaleStringList& stopWords = cursor->GetTextIndexStopWords();
        std::vector<std::string> words;
        for (int i = 0; i < stopWords.Count(); ++i) words.push_back(stopWords[i]);
        EXPECT_EQ(words, c.ExpectedWords);
        EXPECT_EQ(cursor->GetTextIndexSpaceChars(), c.ExpectedSpace);
        EXPECT_EQ(cursor->GetTextIndexIncludeChars(), c.ExpectedInclude);
    }
}

// The largest key decides: up to 256 bytes give pages of 4096, up to 512 give 8192, and anything
// longer 16384.
TEST_F(TableCreationTest, PageSizeChosenForResultTables) {
    struct Case {
        const char* Title;
        uint16_t Size;  // one string field of this size; 0: no index
        bool Unique;
        int32_t PageSize;
    };
    // The key is the string size + 2, and + 4 when not unique. So 254 unique and 250 not unique
    // both make 256 and stay at 4096, while one character more makes 257 and goes to 8192. In the
    // same way 510 makes 512, and 511 makes 513.
    const Case cases[] = {
        {"only the primary default", 0, true, 4096},
        {"256 key bytes", 254, true, 4096},
        {"257 key bytes", 255, true, 8192},
        {"252 key bytes and a RecordID", 250, false, 4096},
        {"253 key bytes and a RecordID", 251, false, 8192},
        {"512 key bytes", 510, true, 8192},
        {"513 key bytes", 511, true, 16384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Title);
        // Sizes as the SQL engine hands them over: declared only.
        TFieldDescriptor field;
        field.SetNumber(1);
        field.SetName("Title");
        field.SetType(dtString);
        // Without an index the field still needs a valid size, so it gets 10, which plays no part
        // in the result.
        field.SetDeclaredSize(c.Size == 0 ? 10 : c.Size);
        std::vector<TFieldDescriptor> fields = {field};
        std::array<TIndexDescriptor, IndexSlotCount> indexes{};
        int32_t count = 0;
        if (c.Size != 0) {
            indexes[1] = MakeIndex("ByTitle", {1}, c.Unique);
            count = 1;
        }
        auto cursor = Creator();
        // The cursor is never opened and no table is made. The call also fills slot 0 with the
        // primary default, which the next two checks look at.
        EXPECT_EQ(cursor->ChooseIndexPageSize(fields, count, indexes), c.PageSize);
        EXPECT_EQ(indexes[0].FieldNumber(0), RecordIdFieldNumber);
        EXPECT_EQ(indexes[0].KeySize(), 5);
    }

    // Entries creation would refuse are summed without reading past the list.
    std::vector<TFieldDescriptor> fields = {MakeField(1, "Title", dtString, 300)};
    std::array<TIndexDescriptor, IndexSlotCount> indexes{};
    // Field 1 takes 300 + 2 = 302 bytes. The result of 8192 means it was counted exactly once: the
    // unknown 42 adds nothing, and the 1 behind the 0 is not reached, since 604 bytes would give
    // 16384.
    indexes[1] = MakeIndex("Odd", {42, 1, 0, 1});
    // Fills every key position, so no 0 ends the list and the sum has to stop at the last position
    // by itself.
    for (int32_t i = 0; i < MaxIndexKeyFields; ++i) indexes[2].SetFieldNumber(i, 1);
    indexes[2].SetName("Full");
    indexes[2].SetUnique(true);
    // With both indexes the full one decides. The next call passes a count of 1, which leaves it
    // out although its slot is still filled.
    EXPECT_EQ(Creator()->ChooseIndexPageSize(fields, 2, indexes), 16384);
    EXPECT_EQ(Creator()->ChooseIndexPageSize(fields, 1, indexes), 8192);
}

TEST_F(TableCreationTest, FieldListsOfResultCursors) {
    std::vector<TFieldDescriptor> fields = {MakeField(1, " Id", dtInteger), MakeField(2, "Total", dtFloat),
                                            MakeField(3, "Label", dtString, 10)};
    fields[0].SetNullOffset(25);
    // The only field without an offset of its own; it gets one behind the stored record.
    fields[1].SetComputed(true);
    fields[2].SetNullOffset(30);
    auto cursor = Creator("Orders");
    cursor->RecordSize = 48;  // the stored record of the result
    cursor->SetCursorFieldDescriptors(fields);

    EXPECT_EQ(fields[0].Name(), "Id");  // checked in place
    ASSERT_EQ(cursor->FieldCount, 3);
    EXPECT_EQ(cursor->FieldDescriptors[0].NullOffset(), 25);  // stored offsets are kept
    EXPECT_EQ(cursor->FieldDescriptors[2].NullOffset(), 30);
    EXPECT_EQ(cursor->FieldDescriptors[1].NullOffset(), 48);  // computed values follow the record
    // The computed float adds its NULL byte and 8 bytes of value: 48 + 9 = 57.
    EXPECT_EQ(cursor->RecordSize, 57);
    EXPECT_TRUE(cursor->HasComputedFields);

    // Places the computed value anew behind the record as it is now, so the offset moves to 57 and
    // the record grows to 57 + 9 = 66.
    cursor->QualifyResultFields();
    EXPECT_EQ(cursor->FieldDescriptors[1].NullOffset(), 57);
    EXPECT_EQ(cursor->RecordSize, 66);
    // Reads a text stored in the raw descriptor as a length byte followed by its characters.
    auto counted = [](const TFieldDescriptor& field, size_t offset) {
        return std::string(reinterpret_cast<const char*>(&field.Bytes[offset + 1]), field.Bytes[offset]);
    };
    const TFieldDescriptor& label = cursor->FieldDescriptors[2];
    EXPECT_EQ(counted(label, TFieldDescriptor::OffsetQualifiedName), "Orders.Label");
    EXPECT_EQ(label.Bytes[TFieldDescriptor::OffsetSourceNumber], 3);
    EXPECT_EQ(counted(label, TFieldDescriptor::OffsetSourceDatabase), Program.Directory->GetPath());

    // Two fields with the same number are refused here with the same code as in creation.
    std::vector<TFieldDescriptor> bad = {MakeField(1, "Id", dtInteger), MakeField(1, "Other", dtInteger)};
    ExpectEngineError(VARNOK_INVALIDFLDTYPE, [&] { cursor->SetCursorFieldDescriptors(bad); });
}

// A cursor makes its edit, new and hash images at their first use. Fields
// that grow the record (computed ones) grow an image made before them, and
// an image first used after them has the grown size; each starts zeroed.
TEST_F(TableCreationTest, RecordImagesHaveTheRecordSizeOfTheirFirstUse) {
    TTableDefinition definition = PartsDefinition();
    Create(definition);
    auto cursor = Creator();
    cursor->Exclusive = false;
    cursor->OpenCursor();
    const size_t stored = size_t(cursor->RecordSize);
    ASSERT_GT(stored, 0u);
    // Looks at the bytes from `from` up to but not including `to`.
    const auto zeroed = [](const uint8_t* image, size_t from, size_t to) {
        return std::all_of(image + from, image + to, [](uint8_t b) { return b == 0; });
    };
    uint8_t* edit = cursor->EditImage();
    EXPECT_TRUE(zeroed(edit, 0, stored));
    // A pattern that is not zero, so that it shows whether growing keeps the old content.
    std::memset(edit, 0x5A, stored);

    // Starts from the cursor's own list, so the stored fields keep their offsets and only the
    // computed one adds to the record.
    std::vector<TFieldDescriptor> fields(cursor->FieldDescriptors);
    TFieldDescriptor twice = MakeField(int16_t(fields.size() + 1), "Twice", dtFloat);
    twice.SetComputed(true);
    fields.push_back(twice);
    cursor->SetCursorFieldDescriptors(fields);
    const size_t grown = size_t(cursor->RecordSize);
    // Without growth the check of the added bytes below would look at an empty range and pass for
    // nothing.
    ASSERT_GT(grown, stored);

    // Asked for again, because growing can move the image and leave the earlier pointer invalid.
    edit = cursor->EditImage();
    EXPECT_EQ(edit[0], 0x5A);  // what was written stays
    EXPECT_TRUE(zeroed(edit, stored, grown));
    // The new and hash images are used here for the first time, after the growth, so they must be
    // zero over the whole grown size. The edit image is left out of that check, as it still holds
    // the pattern.
    for (uint8_t* image : {edit, cursor->NewImage(), cursor->HashImage()}) {
        if (image != edit) {
            EXPECT_TRUE(zeroed(image, 0, grown));
        }
        // The whole grown record fits (the sanitizer build sees any overrun).
        std::memset(image, 0x33, grown);
    }
    cursor->CloseCursor();
    // Opened again, the images start afresh.
    cursor->OpenCursor();
    // Nothing of the 0x33 bytes written before closing may show.
    EXPECT_TRUE(zeroed(cursor->EditImage(), 0, stored));
}

// A temporary table stores full-text parameters when it has a full-text
// index (of any of its key fields), and none when it has none.
TEST_F(TableCreationTest, ATemporaryTableStoresFullTextParametersOnlyForAFullTextIndex) {
    // The first has no fields and stands for a table without full text; the others cover two text
    // fields and a single one.
    const TIndexDescriptor textIndexes[] = {TIndexDescriptor{}, MakeIndex("", {2, 3}), MakeIndex("", {3})};
    for (size_t i = 0; i < std::size(textIndexes); ++i) {
        SCOPED_TRACE(i);
        TTableDefinition definition = PartsDefinition();
        definition.Indexes[TextIndexSlot] = textIndexes[i];
        auto cursor = Creator("Temp" + std::to_string(i));
        cursor->Temporary = true;
        // Leaves the cursor open on the new table, so the place of the parameters can be read from
        // it directly.
        cursor->CreateOpenTable(definition);
        EXPECT_EQ(cursor->GetTextIndexDataRoot() != 0, i > 0);
        cursor->CloseCursor();
    }
}

// A definition's index slots are zeroed when first written, not when it is
// made or copied: one whose unwritten slots still hold another definition's
// bytes must make the same table, byte for byte in its index definitions, as
// one whose every slot was cleared first; so must a copy of it.
TEST_F(TableCreationTest, UnwrittenDefinitionSlotsMakeWhatZeroedOnesMake) {
    TIndexDescriptor stale;
    // A pattern no valid slot holds, so a slot read without being cleared first shows up in the
    // comparisons.
    stale.Bytes.fill(0xA5);
    std::array<TIndexDescriptor, IndexSlotCount> staleSlots;
    staleSlots.fill(stale);

    const TTableDefinition parts = PartsDefinition();
    // Every slot cleared, then the used ones written: a whole array's worth.
    TTableDefinition zeroed = parts;
    // Each slot is zeroed here and the whole array is then assigned, so in this definition every
    // slot counts as written. It is the pattern for the other two.
    std::array<TIndexDescriptor, IndexSlotCount> cleared{};
    cleared[1] = parts.Indexes[1];
    cleared[TextIndexSlot] = parts.Indexes[TextIndexSlot];
    zeroed.Indexes = cleared;
    // Storage that held stale bytes in every slot, cleared, then the used ones
    // written (the primary slot never is).
    TTableDefinition unwritten = parts;
    unwritten.Indexes = staleSlots;
    // The clearing must come after the stale bytes were put in and before the used slots are
    // written: slots not written afterwards have to read as zero whatever their storage held.
    unwritten.Indexes.Clear();
    unwritten.Indexes[1] = parts.Indexes[1];
    unwritten.Indexes[TextIndexSlot] = parts.Indexes[TextIndexSlot];
    // A copy into a definition whose every slot held stale bytes.
    TTableDefinition copied = parts;
    copied.Indexes = staleSlots;
    // The target held stale bytes in all its slots, so a copy that passed over the unwritten ones
    // would leave them visible.
    copied = unwritten;

    std::string expected;
    // `zeroed` has to come first: its file gives the block the others are compared with, and its
    // filled slots are the measure for theirs.
    for (TTableDefinition* definition : {&zeroed, &unwritten, &copied}) {
        const std::string name = definition == &zeroed ? "Zeroed" : (definition == &unwritten ? "Unwritten" : "Copied");
        SCOPED_TRACE(name);
        Create(*definition, name);
        // The block of definitions as the file holds it.
        const std::string bytes = Program.Folder.ReadFile(name + Program.Program.Engine.TableIndexExtension());
        // Must stop the test when it fails, as the part taken out next would be too short or out
        // of range.
        ASSERT_GE(bytes.size(), size_t(IndexDescriptorsOffset + IndexDescriptorsSize));
        const std::string block = bytes.substr(size_t(IndexDescriptorsOffset), size_t(IndexDescriptorsSize));
        // Set in the first round only, because the block is not empty from then on.
        if (expected.empty()) expected = block;
        EXPECT_EQ(block, expected);
        // The definition as creation filled it in, every slot.
        const TTableDefinition& filled = *definition;
        // Compares the definitions in memory as well, so a stale slot is found even where the file
        // does not show it.
        for (size_t slot = 0; slot < size_t(IndexSlotCount); ++slot)
            EXPECT_EQ(filled.Indexes[slot].Bytes, zeroed.Indexes[slot].Bytes) << "slot " << slot;
        // The longest key is Name with 22 bytes, far below 256, so stale bytes taken for key
        // fields could show as a larger page.
        EXPECT_EQ(Creator()->ChooseIndexPageSize(definition->Fields, definition->IndexCount,
                                                 definition->Indexes.InUse(definition->IndexCount)),
                  4096);
    }
    // Equal bytes alone do not prove a usable table, so the copied one is opened and its index
    // read.
    OpenedTable table(*Program.Directory, "Copied");
    EXPECT_EQ(table->GetIndexCount(), 1);
    EXPECT_EQ(table->GetIndexDescriptor(1).Name(), "ByName");
}

}  // namespace
}  // namespace varnok4_test

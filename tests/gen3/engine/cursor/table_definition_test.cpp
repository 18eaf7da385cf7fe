// Table definitions: every rule with its code and context, the sizes and
// offsets validation completes, and create, delete, rename and the header of
// a closed table on real files.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "cursor_fixture.h"
#include "gen3/engine/cursor/table_definition.h"
#include "gen3/support/engine_errors.h"

namespace varnok3::testing {
namespace {

// The names validation is given for its errors; the rule test expects both back in whatever it
// raises.
const TDefinitionContext Context{"PARTS", "DB"};

// One row of the rule test: `Change` adjusts or spoils a valid definition, and `Code` is the error
// expected from it, 0 meaning that validation must pass. `Field` and `Index` are compared only
// when an error is raised.
struct TRuleCase {
    const char* Rule;
    std::function<void(TCreateTableParams&)> Change;
    uint16_t Code;
    const char* Field;  // the field (or index) context the error carries
    const char* Index;
};

std::vector<TFieldDescriptor> ManyFields(int count, uint8_t type, uint8_t length) {
    std::vector<TFieldDescriptor> fields;
    for (int i = 1; i <= count; ++i) fields.push_back(Def(int16_t(i), "F" + std::to_string(i), type, length));
    return fields;
}

// Thirty secondary indexes I1..I30 over N.
void ThirtyIndexes(TCreateTableParams& p) {
    // Slot 0 stays as it is for the primary index; the secondary ones fill slots 1 to 30.
    p.IndexCount = 30;
    for (int s = 1; s <= 30; ++s) p.IndexDefs[size_t(s)] = IndexDef("I" + std::to_string(s), {2});
}

TEST(TableDefinitionTest, EveryRuleRaisesItsCodeWithItsContext) {
    // Several limits are tested from both sides: a password of 15 characters passes and 16 fails,
    // a block size of 64 passes and 63 fails, a string of 250 passes and 251 fails, 30 secondary
    // indexes pass and 31 fail. Rows that require a primary index must set `AllowNoPrimaryIndex`
    // to false, as the base definition lets it be missing.
    const TRuleCase cases[] = {
        {"valid", [](auto&) {}, 0, "", ""},
        {"password empty", [](auto& p) { p.Encrypted = true; }, VARNOK_INVALIDPASSWORD, "", ""},
        {"password blanks", [](auto& p) { p.Encrypted = true, p.Password = "   "; }, VARNOK_INVALIDPASSWORD, "", ""},
        {"password 16", [](auto& p) { p.Encrypted = true, p.Password = std::string(16, 'x'); }, VARNOK_INVALIDPASSWORD, "", ""},
        {"password 15", [](auto& p) { p.Encrypted = true, p.Password = std::string(15, 'x'); }, 0, "", ""},
        {"locale missing", [](auto& p) { p.LanguageId = 0x3FF; }, VARNOK_CANNOTLOADLDDRV, "", ""},
        {"1025 fields", [](auto& p) { p.FieldDefs = ManyFields(1025, ftInteger, 0); }, VARNOK_FLDLIMIT, "", ""},
        {"index count 33", [](auto& p) { p.IndexCount = 33; }, VARNOK_INDEXLIMIT, "", ""},
        {"index count 31", [](auto& p) { p.IndexCount = 31; }, VARNOK_INDEXLIMIT, "", ""},
        {"index count 30", ThirtyIndexes, 0, "", ""},
        {"block 63", [](auto& p) { p.BlobBlockSize = 63; }, VARNOK_BLOBLIMIT, "", ""},
        {"block 64", [](auto& p) { p.BlobBlockSize = 64; }, 0, "", ""},
        {"name digit", [](auto& p) { p.FieldDefs[1].Name = "2N"; }, VARNOK_INVALIDFIELDNAME, "2N", ""},
        {"name underscore", [](auto& p) { p.FieldDefs[1].Name = "_N"; }, 0, "", ""},
        {"name empty", [](auto& p) { p.FieldDefs[1].Name = "  "; }, VARNOK_INVALIDFIELDNAME, "", ""},
        {"name case twin", [](auto& p) { p.FieldDefs[2].Name = " n "; }, VARNOK_INVALIDFIELDNAME, "N", ""},
        {"number twice", [](auto& p) { p.FieldDefs[2].FieldNumber = 2; }, VARNOK_INVALIDFLDTYPE, "N", ""},
        {"type 0", [](auto& p) { p.FieldDefs[1].Type = 0; }, VARNOK_INVALIDFLDTYPE, "N", ""},
        {"string 251", [](auto& p) { p.FieldDefs[2].Length = 251; }, VARNOK_INVALIDFLDTYPE, "NAME", ""},
        {"string 0", [](auto& p) { p.FieldDefs[2].Length = 0; }, VARNOK_INVALIDFLDTYPE, "NAME", ""},
        {"string 250", [](auto& p) { p.FieldDefs[2].Length = 250; }, 0, "", ""},
        {"bad default", [](auto& p) { p.FieldDefs[1].DefaultValue = "five"; }, VARNOK_INVALIDVCHKSTRUCT, "N", ""},
        {"bad maximum", [](auto& p) { p.FieldDefs[1].MaxValue = "1.5"; }, VARNOK_INVALIDVCHKSTRUCT, "N", ""},
        {"calculated", [](auto& p) { p.FieldDefs[1].Calculated = true; }, VARNOK_INVALIDFLDTYPE, "N", ""},
        {"list 3,0,2", [](auto& p) { p.IndexCount = 1, p.IndexDefs[1] = IndexDef("BYX", {3, 0, 2}); },
         VARNOK_INVALIDIDXDESC, "0", "BYX"},
        {"list 3,0,0,2", [](auto& p) { p.IndexCount = 1, p.IndexDefs[1] = IndexDef("BYX", {3, 0, 0, 2}); },
         VARNOK_INVALIDIDXDESC, "0", "BYX"},
        {"unknown field", [](auto& p) { p.IndexCount = 1, p.IndexDefs[1] = IndexDef("BYX", {9}); },
         VARNOK_INVALIDIDXDESC, "9", "BYX"},
        {"primary unknown", [](auto& p) { p.AllowNoPrimaryIndex = false, p.IndexDefs[0] = IndexDef("", {9}); },
         VARNOK_INVALIDIDXDESC, "9", "Primary"},
        {"primary empty", [](auto& p) { p.AllowNoPrimaryIndex = false, p.IndexDefs[0] = {}; }, VARNOK_INVALIDKEY, "",
         "Primary"},
        {"primary empty allowed", [](auto& p) { p.IndexDefs[0] = {}; }, 0, "", ""},
        {"blob key",
         [](auto& p) {
             p.FieldDefs.push_back(Def(4, "M", ftBlob, 0, 22));
             p.IndexCount = 1, p.IndexDefs[1] = IndexDef("BYM", {4});
         },
         VARNOK_SEARCHCOLREQD, "M", "BYM"},
        {"index name digit", [](auto& p) { p.IndexCount = 1, p.IndexDefs[1] = IndexDef("1X", {2}); },
         VARNOK_INVALIDINDEXNAME, "", "1X"},
        {"index name empty", [](auto& p) { p.IndexCount = 1, p.IndexDefs[1] = IndexDef(" ", {2}); },
         VARNOK_INVALIDINDEXNAME, "", ""},
        {"index twins",
         [](auto& p) { p.IndexCount = 2, p.IndexDefs[1] = IndexDef("BYN", {2}), p.IndexDefs[2] = IndexDef("byn ", {3}); },
         VARNOK_INDEXEXISTS, "", "BYN"},
        {"index names alike in 30",
         [](auto& p) {
             // The two names differ only in case and in character 31. They count as the same
             // because 30 characters are compared, and the expected index context is 30 letters
             // long as well.
             p.IndexCount = 2, p.IndexDefs[1] = IndexDef(std::string(30, 'K') + "1", {2});
             p.IndexDefs[2] = IndexDef(std::string(30, 'k') + "2", {3});
         },
         VARNOK_INDEXEXISTS, "", "KKKKKKKKKKKKKKKKKKKKKKKKKKKKKK"},
        {"secondary without fields", [](auto& p) { p.IndexCount = 1, p.IndexDefs[1] = IndexDef("E", {}); },
         VARNOK_INVALIDKEY, "", "E"},
        {"text on integer", [](auto& p) { p.IndexDefs[TextIndexSlot] = IndexDef("T", {2}); }, VARNOK_SEARCHCOLREQD,
         "N", "T"},
        {"text gap", [](auto& p) { p.IndexDefs[TextIndexSlot] = IndexDef("T", {0, 3}); }, VARNOK_INVALIDIDXDESC,
         "0", "T"},
        // Beyond what the data file can hold: refused before anything is made.
        {"record too big", [](auto& p) { p.FieldDefs = ManyFields(262, ftString, 250); }, VARNOK_RECTOOBIG, "", ""},
        {"129 BLOB fields", [](auto& p) { p.FieldDefs = ManyFields(129, ftBlob, 0), p.IndexDefs[0] = {}; },
         VARNOK_BLOBLIMIT, "", ""},
    };
    for (const TRuleCase& c : cases) {
        SCOPED_TRACE(c.Rule);
        // Every row starts from a fresh definition, because validation writes into the one it
        // gets.
        TCreateTableParams params = ThreeFields();
        c.Change(params);
        try {
            ValidateTableDefinition(Context, params, 0, false);
            // Reached only when nothing was raised, so a row that expects an error fails here. The
            // other way round, an unexpected error fails on the comparison with code 0 below.
            EXPECT_EQ(c.Code, 0);
        } catch (const EVARNOKEngineError& error) {
            EXPECT_EQ(error.ErrorCode, c.Code);
            EXPECT_EQ(error.TableName, "PARTS");
            EXPECT_EQ(error.DatabaseName, "DB");
            EXPECT_EQ(error.FieldName, c.Field);
            EXPECT_EQ(error.IndexName, c.Index);
        }
    }
}

TEST(TableDefinitionTest, MessagesNameFieldIndexAndTable) {
    TCreateTableParams params = ThreeFields();
    params.IndexCount = 1;
    // A 0 between field numbers is a gap and an error, while zeros at the end just close the list,
    // as {3, 4, 0, 0} does in the next test.
    params.IndexDefs[1] = IndexDef("BYX", {3, 0, 2});
    try {
        ValidateTableDefinition(Context, params, 0, false);
        FAIL();
    } catch (const EVARNOKEngineError& error) {
        EXPECT_STREQ(error.what(),
                     "VARNOK Engine Error # 10023 Invalid field number '0' specified in the index 'BYX' for the "
                     "table 'PARTS'");
    }
    // The index fault is still in `params`, yet the limit error is expected: the check of the
    // third argument, here -2, comes before the checks of the index fields.
    EXPECT_EQ(ErrorOf([&] { ValidateTableDefinition(Context, params, -2, false); }), VARNOK_FLDLIMIT);
}

TEST(TableDefinitionTest, ValidationCompletesSizesOffsetsAndKeys) {
    TCreateTableParams params;
    // The integer lengths 7 and 9 and the blanks around ID are there to be corrected: validation
    // sets both lengths to 0 and trims the name. The 3 decimals of N are cleared too, while the 2
    // of the BCD field are kept.
    params.FieldDefs = {Def(1, " ID ", ftInteger, 7, fstAutoInc), Def(2, "N", ftInteger, 9), Def(3, "S", ftString, 10),
                        Def(4, "C", ftBCD, 0), Def(5, "M", ftBlob, 0, 22)};
    params.FieldDefs[3].Decimals = 2;
    params.FieldDefs[1].Decimals = 3;
    params.IndexDefs[0] = IndexDef("", {2}, true);
    params.IndexCount = 3;
    params.IndexDefs[1] = IndexDef("BYN", {2});               // not unique: + RecordID
    params.IndexDefs[2] = IndexDef("BYSC", {3, 4, 0, 0}, true);  // ends after two
    params.IndexDefs[3] = IndexDef("WIDE", {3});
    // Validation resets these page numbers; all three start at 7 so that the sum of 0 below shows
    // that it did.
    params.IndexDefs[3].RootPage = params.IndexDefs[3].FreePage = params.IndexDefs[3].DataRootPage = 7;
    params.IndexDefs[TextIndexSlot] = IndexDef("T", {3, 5});
    ValidateTableDefinition(Context, params, 0, false);

    const auto& f = params.FieldDefs;
    EXPECT_EQ(f[0].Name, "ID");
    EXPECT_EQ(f[0].Length, 0);
    EXPECT_EQ(f[1].Length, 0);
    EXPECT_EQ(f[1].Decimals, 0);
    // The autoinc field is the RecordID; the others follow the record header.
    EXPECT_EQ(f[0].RecordOffset, 5);
    // Each of these fields takes a flag byte and its stored size. N starts at 9 and needs 1 + 4,
    // so S starts at 14; S needs 1 + 11, so C starts at 26; C needs 1 + 34, so M starts at 61.
    EXPECT_EQ(f[1].RecordOffset, 9);
    EXPECT_EQ(f[2].RecordOffset, 14);
    EXPECT_EQ(f[2].StoredSize, 11);
    EXPECT_EQ(f[3].RecordOffset, 26);
    EXPECT_EQ(f[3].StoredSize, 34);
    EXPECT_EQ(f[3].StoredDecimals, 2);
    EXPECT_EQ(f[4].RecordOffset, 61);
    EXPECT_EQ(f[4].StoredSize, 8);

    const auto& x = params.IndexDefs;
    // A key holds a flag byte and the value of each field: 1 + 4 = 5 for the unique index on N.
    // The index on N that is not unique adds the 4-byte RecordID and has 9.
    EXPECT_EQ(x[0].KeySize, 5);
    EXPECT_EQ(x[1].KeySize, 9);
    // The string part is 1 + 11 = 12 and the currency part 1 + 8 = 9, together 21; the index is
    // unique, so no RecordID is added.
    EXPECT_EQ(x[2].KeySize, 12 + 9);  // BCD keys compare as 8-byte currency
    EXPECT_EQ(x[2].FieldCount, 2);
    EXPECT_EQ(x[3].RootPage + x[3].FreePage + x[3].DataRootPage, 0);
    EXPECT_EQ(x[TextIndexSlot].KeySize, TextIndexKeySize);
    EXPECT_EQ(x[TextIndexSlot].FieldCount, 2);
}

TEST(TableDefinitionTest, KeyOf522BytesIsTheLargest) {
    // Two strings of 250 (251 + 1 each) and one of 16 (17 + 1): 522 bytes.
    TCreateTableParams params;
    params.FieldDefs = {Def(1, "A", ftString, 250), Def(2, "B", ftString, 250), Def(3, "C", ftString, 16)};
    params.IndexCount = 1;
    params.IndexDefs[1] = IndexDef("ABC", {1, 2, 3});
    ValidateTableDefinition(Context, params, 0, false);
    // The index is not unique, so 4 bytes of RecordID follow the 522 and the key reaches 526.
    EXPECT_EQ(params.IndexDefs[1].KeySize, MaxKeySize);  // with the RecordID: every key buffer's size
    // One more character makes the fields 523 bytes, the first size over the limit.
    params.FieldDefs[2].Length = 17;
    EXPECT_EQ(ErrorOf([&] { ValidateTableDefinition(Context, params, 0, false); }), VARNOK_INVALIDKEY);
}

// ---- Operations on real files ----------------------------------------------------------------

class TTableOperationsTest : public TCursorTest {};

TEST_F(TTableOperationsTest, CreatedTableReadsBackAndOpensThroughItsFiles) {
    TCreateTableParams params = ThreeFields();
    params.MajorVersion = 3;
    params.MinorVersion = 7;
    params.Description = "Parts list";
    params.IndexCount = 1;
    params.IndexDefs[1] = IndexDef("BYNAME", {3});
    CreateTable(Target("PARTS"), params);
    EXPECT_TRUE(Folder.Has("PARTS.DAT"));
    EXPECT_TRUE(Folder.Has("PARTS.IDX"));
    EXPECT_FALSE(Folder.Has("PARTS.BLB"));  // no BLOB field

    const TDataHeaderImage header = GetDataHeader(Target("PARTS"));
    EXPECT_EQ(header[DataHeader::Version], 5);
    // The record header of 9 bytes, the integer with 1 + 4 and the string of 10 with 1 + 11 give
    // 26.
    EXPECT_EQ(GetUInt16(&header[DataHeader::RecordSize]), 9 + 5 + 12);
    EXPECT_EQ(GetUInt16(&header[DataHeader::FieldCount]), 3);
    EXPECT_EQ(GetInt16(&header[DataHeader::UserMajorVersion]), 3);
    EXPECT_EQ(GetInt16(&header[DataHeader::UserMinorVersion]), 7);
    EXPECT_EQ(GetInt32(&header[DataHeader::NextRecord]), 1);
    EXPECT_EQ(GetShortString(&header[DataHeader::Description], 50), "Parts list");
    EXPECT_EQ(header[DataHeader::Encrypted], 0);

    // The bytes on disk: the first field descriptor follows the header.
    const std::string bytes = Folder.Get("PARTS.DAT");
    // Stops the test if the file is too short, because the lines below read the descriptor through
    // a raw pointer.
    ASSERT_GE(bytes.size(), size_t(DataHeaderSize + 3 * FieldDescriptorSize));
    const auto* second = reinterpret_cast<const uint8_t*>(bytes.data()) + DataHeaderSize + FieldDescriptorSize;
    EXPECT_EQ(GetShortString(second + FieldLayout::Name, 30), "N");
    EXPECT_EQ(GetUInt16(second + FieldLayout::RecordOffset), 9);

    TDataTable& table = Open(*Dir, "PARTS");
    EXPECT_EQ(table.DataFile().GetFieldDescriptor(3).RecordOffset, 14);
    EXPECT_EQ(table.IndexFile().GetIndexCount(), 1);
    EXPECT_FALSE(table.IndexFile().HasNoPrimaryKey());
    EXPECT_EQ(table.IndexFile().GetIndexDescriptor(0).KeySize, 5);
    EXPECT_EQ(table.IndexFile().GetIndexDescriptor(1).KeySize, 11 + 1 + 4);
    EXPECT_EQ(table.IndexFile().GetIndexDescriptor(1).Name, "BYNAME");
    EXPECT_EQ(GetUInt16(&GetDataHeader(table)[DataHeader::FieldCount]), 3);  // the open table's
    ASSERT_EQ(Dir->CloseTable(&table, false, false, false), 0);
}

TEST_F(TTableOperationsTest, PrimaryListEndingAtAnUnknownFieldOpens) {
    TCreateTableParams params = ThreeFields();
    // The base definition lets the primary index be missing. The list is then cut at the unknown
    // field 9 instead of being refused, and field 3 behind it is lost too, so one field remains;
    // the rule test shows the refusal when a primary index is required.
    params.IndexDefs[0] = IndexDef("", {2, 9, 3});
    CreateTable(Target("T"), params);
    TDataTable& table = Open(*Dir, "T");
    table.VerifyHeaders();
    const TIndexDescriptor primary = table.IndexFile().GetIndexDescriptor(0);
    EXPECT_EQ(primary.FieldCount, 1);
    EXPECT_EQ(primary.FieldNumbers[1], 0);
    ASSERT_EQ(Dir->CloseTable(&table, false, false, false), 0);
}

TEST_F(TTableOperationsTest, CreateRefusesWhatTheCursorMayNotDo) {
    TCreateTableParams params = ThreeFields();
    TCursorTarget shared = Target("T", false);
    EXPECT_EQ(ErrorOf([&] { CreateTable(shared, params); }), VARNOK_NEEDEXCLACCESS);
    TCursorTarget readOnly = Target("T");
    readOnly.ReadOnly = true;
    EXPECT_EQ(ErrorOf([&] { CreateTable(readOnly, params); }), VARNOK_OSEACCES);
    TCursorTarget open = Target("T");
    open.IsOpen = true;
    EXPECT_EQ(ErrorOf([&] { CreateTable(open, params); }), VARNOK_TABLEOPEN);
    EXPECT_EQ(ErrorOf([&] { DeleteTable(open); }), VARNOK_TABLEOPEN);
    EXPECT_EQ(ErrorOf([&] { RenameTable(open, "U"); }), VARNOK_TABLEOPEN);
    // Field numbers other than the positions: the table would never open.
    params.FieldDefs[2].FieldNumber = 4;
    EXPECT_EQ(ErrorOf([&] { CreateTable(Target("T"), params); }), VARNOK_INVALIDFLDTYPE);
    // The refusal comes before a data file is made, so the failed create leaves none behind.
    EXPECT_FALSE(Folder.Has("T.DAT"));
}

TEST_F(TTableOperationsTest, ExistingTableNeedsOverwrite) {
    TCreateTableParams params = ThreeFields();
    CreateTable(Target("T"), params);
    TCreateTableParams again = ThreeFields();
    try {
        // The lower-case name finds the table made as T, and the message repeats the name as the
        // caller wrote it.
        CreateTable(Target("t"), again);
        FAIL();
    } catch (const EVARNOKEngineError& error) {
        EXPECT_EQ(error.ErrorCode, VARNOK_TABLEEXISTS);
        EXPECT_STREQ(error.what(), "VARNOK Engine Error # 13060 The table 't' already exists");
    }
    TCreateTableParams twoFields = ThreeFields();
    twoFields.FieldDefs.pop_back();
    twoFields.Overwrite = true;
    CreateTable(Target("T"), twoFields);
    // Two fields instead of three prove that the table was replaced and not just left alone.
    EXPECT_EQ(GetUInt16(&GetDataHeader(Target("T"))[DataHeader::FieldCount]), 2);

    // Open in the database: neither replaced, deleted nor renamed.
    TDataTable& table = Open(*Dir, "T");
    // These targets are not marked open themselves; the table is held open in the database through
    // `table`. The refusal is therefore VARNOK_OSEACCES, not the VARNOK_TABLEOPEN that a target
    // with `IsOpen` gets.
    EXPECT_EQ(ErrorOf([&] { CreateTable(Target("T"), twoFields); }), VARNOK_OSEACCES);
    EXPECT_EQ(ErrorOf([&] { DeleteTable(Target("T")); }), VARNOK_OSEACCES);
    EXPECT_EQ(ErrorOf([&] { RenameTable(Target("T"), "U"); }), VARNOK_OSEACCES);
    ASSERT_EQ(Dir->CloseTable(&table, false, false, false), 0);
    EXPECT_TRUE(Folder.Has("T.DAT"));
}

TEST_F(TTableOperationsTest, OverwriteWithADefinitionTheFilesRefuseKeepsTheOldTable) {
    TCreateTableParams params = ThreeFields();
    CreateTable(Target("T"), params);
    TCreateTableParams huge;
    // 262 strings of 250 need 252 bytes each, with the 9-byte record header 66033 in all. That is
    // more than the 16-bit record size in the data header can hold.
    huge.FieldDefs = ManyFields(262, ftString, 250);
    huge.Overwrite = true;
    EXPECT_EQ(ErrorOf([&] { CreateTable(Target("T"), huge); }), VARNOK_RECTOOBIG);
    // Overwrite must not touch the old files until the new definition has passed: the old header
    // still has its three fields.
    EXPECT_EQ(GetUInt16(&GetDataHeader(Target("T"))[DataHeader::FieldCount]), 3);
    EXPECT_TRUE(Folder.Has("T.IDX"));
}

TEST_F(TTableOperationsTest, DeleteAndRenameMoveEveryFile) {
    TCreateTableParams params = ThreeFields();
    // The BLOB field gives the table its third file, so that rename and delete are tested on all
    // three.
    params.FieldDefs.push_back(Def(4, "NOTES", ftBlob, 0, 22));
    CreateTable(Target("T"), params);
    ASSERT_TRUE(Folder.Has("T.BLB"));
    RenameTable(Target("T"), "U");
    for (const char* file : {"T.DAT", "T.IDX", "T.BLB"}) EXPECT_FALSE(Folder.Has(file)) << file;
    for (const char* file : {"U.DAT", "U.IDX", "U.BLB"}) EXPECT_TRUE(Folder.Has(file)) << file;
    DeleteTable(Target("U"));
    for (const char* file : {"U.DAT", "U.IDX", "U.BLB"}) EXPECT_FALSE(Folder.Has(file)) << file;
    try {
        DeleteTable(Target("U"));
        FAIL();
    } catch (const EVARNOKEngineError& error) {
        EXPECT_EQ(error.ErrorCode, VARNOK_OSENOENT);
        EXPECT_EQ(error.TableName, "U");
        EXPECT_EQ(error.DatabaseName, Dir->GetDisplayName());
    }
}

TEST_F(TTableOperationsTest, InMemoryTablesLiveInTheMemoryFiles) {
    TCreateTableParams params = ThreeFields();
    TCursorTarget target = Target("M");
    target.InMemory = true;
    CreateTable(target, params);
    EXPECT_FALSE(Folder.Has("M.DAT"));
    EXPECT_EQ(GetDataHeader(target)[DataHeader::Version], 5);
    // The same name without the in-memory flag is looked up on disk and not found, so the two
    // places are kept apart.
    EXPECT_EQ(ErrorOf([&] { GetDataHeader(Target("M")); }), VARNOK_OSENOENT);
    DeleteTable(target);
    EXPECT_EQ(ErrorOf([&] { GetDataHeader(target); }), VARNOK_OSENOENT);
}

TEST_F(TTableOperationsTest, HeaderOfAnotherVersionIsZeroButItsVersion) {
    TCreateTableParams params = ThreeFields();
    CreateTable(Target("T"), params);
    std::string bytes = Folder.Get("T.DAT");
    // Only the version byte of the real file changes. The rest of the header is still filled on
    // disk, yet nothing but the version may be reported.
    bytes[DataHeader::Version] = 4;
    Folder.Put("T.DAT", bytes);
    const TDataHeaderImage header = GetDataHeader(Target("T"));
    TDataHeaderImage expected{};
    expected[DataHeader::Version] = 4;
    EXPECT_EQ(header, expected);
}

TEST_F(TTableOperationsTest, EncryptedTableNeedsItsPasswordInTheSession) {
    TCreateTableParams params = ThreeFields();
    params.Encrypted = true;
    // The blanks around the password do not count, since Secret without them opens the table
    // below; the case does, since secret fails.
    params.Password = " Secret ";
    CreateTable(Target("T"), params);

    // No hook, or a hook that says no: refused without asking again.
    EXPECT_EQ(ErrorOf([&] { GetDataHeader(Target("T")); }), VARNOK_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(ErrorOf([&] { DeleteTable(Target("T")); }), VARNOK_NOTSUFFTABLERIGHTS);
    int asked = 0;
    TCursorTarget target = Target("T");
    // The comparison with 0 is false at each call: the hook counts the question and says no.
    target.Password = [&] { return ++asked < 0; };
    EXPECT_EQ(ErrorOf([&] { GetDataHeader(target); }), VARNOK_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(asked, 1);

    // "Try again" without a new password is taken as no, not asked for ever.
    asked = 0;
    // This hook says yes without adding a password. The header call must stop after one question;
    // the bound of 1000 makes the hook say no in the end, so the test would finish even if the
    // call kept asking.
    target.Password = [&] { return ++asked < 1000; };
    EXPECT_EQ(ErrorOf([&] { GetDataHeader(target); }), VARNOK_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(asked, 1);

    // A wrong password, then the right one: asked twice. Compared exactly.
    asked = 0;
    // Each yes comes with another password, and that is what earns another try: secret fails,
    // Secret is accepted after the second question.
    target.Password = [&] {
        Session->AddPassword(++asked == 1 ? "secret" : "Secret");
        return true;
    };
    EXPECT_EQ(GetDataHeader(target)[DataHeader::Encrypted], 1);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(GetDataHeader(Target("T"))[DataHeader::Encrypted], 1);  // held now
    // Deleting works without a hook as well, because the session keeps the password that was
    // added; the same call was refused at the start of the test.
    DeleteTable(Target("T"));
    EXPECT_FALSE(Folder.Has("T.DAT"));
}

}  // namespace
}  // namespace varnok3::testing

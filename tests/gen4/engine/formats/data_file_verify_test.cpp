// VerifyHeader and VerifyAndRepair of the data file: damaged descriptors and
// header values, the log lines word for word, and repairs that hold.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/formats/data_file.h"
#include "gen4/engine/formats/table_file_test_support.h"

using namespace varnok4;
using varnok4_test::ExpectEngineError;
using varnok4_test::FakeTable;
using varnok4_test::FileBytes;
using varnok4_test::InstalledEngine;
using varnok4_test::LayOut;
using varnok4_test::MakeField;
using varnok4_test::PutFileBytes;

namespace {

using Strings = std::vector<std::string>;

// Every kind of field a table may have, with valid texts.
std::vector<TFieldDescriptor> SoundFields() {
    // The vector is zero-based while field numbers start at 1, so fields[4] below is field number
    // 5, Price, and fields[7] is number 8, Qty. Tests that ask GetFieldDescriptor for a field use
    // the number, not the index.
    std::vector<TFieldDescriptor> fields = {
        MakeField(1, "Name", dtString, 20),
        MakeField(2, "Wide", dtString, 256, dstWideChar),
        MakeField(3, "Raw", dtBytes, 512),
        MakeField(4, "Var", dtVarBytes, 10),
        MakeField(5, "Price", dtBCD),
        MakeField(6, "Born", dtDate),
        MakeField(7, "Photo", dtBlob),
        MakeField(8, "Qty", dtInteger),
    };
    // Price needs its decimals before SetFieldPhysicalScale is called on the descriptor, and both
    // come before LayOut, which returns the finished set. The three texts that follow are valid
    // for their types: a date default, and integer bounds 0 and 100.
    fields[4].SetDecimals(2);
    SetFieldPhysicalScale(fields[4]);
    fields[5].SetDefaultText("CURRENT_DATE");
    fields[7].SetMinimumText("0");
    fields[7].SetMaximumText("100");
    return LayOut(fields);
}

// Tests here build a table with Create, harm it in memory through its descriptors or on disk
// through PatchHeader, and then call VerifyHeader, which throws at a fault, or VerifyAndRepair,
// which writes its findings to the table's Log.
class DataFileVerifyTest : public ::testing::Test {
public:
    DataFileVerifyTest() { Installed.Engine.Activate("varnok.lck"); }

    // A table in memory with these descriptors, header and descriptors written.
    void Create(const std::vector<TFieldDescriptor>& fields) {
        // Assigning the new table destroys the one before it, so a test may call Create in a loop
        // and start from undamaged descriptors each time. The counter gives the tables of one test
        // different names: T1, T2 and so on.
        Table = std::make_unique<FakeTable>();
        Table->Name("T" + std::to_string(++Tables), true);
        Table->Data.CreateFile();
        Table->Data.SetFieldDescriptors(fields);
        Table->Data.WriteHeader(true);
        Table->Data.WriteFieldDescriptors();
    }

    // Writes `bytes` into the header on disk and opens the table again.
    void PatchHeader(int32_t offset, std::vector<uint8_t> bytes) {
        PutFileBytes(Table->Data, offset, bytes);
        // The data file works from a header it holds in memory, so the patched bytes count only
        // after a close and a reopen. Changes to the header or descriptors that were not written
        // before this point are not on disk to be read back.
        Table->Data.Close();
        Table->Data.Open();
    }

    // Gives the four bytes in the order the header stores them, lowest first: 5 becomes 05 00 00
    // 00, and -1 becomes four bytes of FF.
    static std::vector<uint8_t> Int32(int32_t v) {
        std::vector<uint8_t> b(4);
        PutInt32LE(b.data(), v);
        return b;
    }

    // Declared before Table, so it is destroyed after it: a table still finds its engine while it
    // is being torn down.
    InstalledEngine Installed;
    std::unique_ptr<FakeTable> Table;
    int Tables = 0;
};

// The undamaged table passes both checks first, with an empty log. That shows that the error in
// each later case comes from its one damage and not from the fields of SoundFields.
TEST_F(DataFileVerifyTest, EachDamageRaisesHeaderCorrupt) {
    Create(SoundFields());
    Table->Data.VerifyHeader();
    EXPECT_TRUE(Table->Data.VerifyAndRepair(nullptr, true));
    EXPECT_TRUE(Table->Log.empty());

    using Damage = std::function<void(DataFileVerifyTest&, TFieldDescriptor&)>;
    // A damage receives the fixture and the descriptor of field 1, and uses whichever it needs.
    // Changes to a descriptor stay in memory, while PatchHeader and PutFileBytes go through the
    // file.
    struct Case {
        const char* what;
        Damage damage;
    };
    // Header values are little-endian: {0, 2} at 45 is a record size of 512, less than Wide and
    // Raw need together. The value at 29 is one more than the record count, so 2 claims one record
    // in an empty file. Field 1 renamed to QTY collides with Qty of field 8, since case does not
    // count. Number 8 repeats Qty's, while 9 is free but does not match position 1. The table has
    // one BLOB field, Photo, so both 0 and 2 are wrong at 49.
    const Case cases[] = {
        {"blank name", [](auto&, auto& f) { f.SetName(""); }},
        {"name begins with a digit", [](auto&, auto& f) { f.SetName("1st"); }},
        {"name of 61 characters",
         [](auto&, auto& f) {
             // Sixty letters fill the name, and the length byte is then raised to 61 by hand,
             // giving a length that the stored characters cannot back.
             f.SetName(std::string(60, 'n'));
             f.Bytes[TFieldDescriptor::OffsetName] = 61;
         }},
        {"name repeats another trimmed name", [](auto&, auto& f) { f.SetName("QTY"); }},
        {"number repeats another", [](auto&, auto& f) { f.SetNumber(8); }},
        {"number differs from the position", [](auto&, auto& f) { f.SetNumber(9); }},
        {"unknown type", [](auto&, auto& f) { f.SetType(dtNull); }},
        {"string longer than 512", [](auto&, auto& f) { f.SetDeclaredSize(513); }},
        {"integer with a size", [](auto& t, auto&) { t.Table->Data.GetFieldDescriptor(8)->SetDeclaredSize(4); }},
        {"invalid default", [](auto& t, auto&) { t.Table->Data.GetFieldDescriptor(8)->SetDefaultText("ten"); }},
        {"invalid minimum", [](auto& t, auto&) { t.Table->Data.GetFieldDescriptor(8)->SetMinimumText("1.5"); }},
        {"invalid maximum", [](auto& t, auto&) { t.Table->Data.GetFieldDescriptor(6)->SetMaximumText("May"); }},
        {"decimals outside BCD", [](auto& t, auto&) { t.Table->Data.GetFieldDescriptor(8)->SetDecimals(1); }},
        {"NULL-byte offset", [](auto& t, auto&) { t.Table->Data.GetFieldDescriptor(3)->SetNullOffset(30); }},
        {"record size", [](auto& t, auto&) { t.PatchHeader(45, {0, 2}); }},
        {"trailing partial record",
         [](auto& t, auto&) { PutFileBytes(t.Table->Data, t.Table->Data.GetDataOffset(), {1, 2, 3}); }},
        {"physical record count", [](auto& t, auto&) { t.PatchHeader(29, Int32(2)); }},
        {"free-record head past the records", [](auto& t, auto&) { t.PatchHeader(25, Int32(1)); }},
        {"negative free-record head", [](auto& t, auto&) { t.PatchHeader(25, Int32(-1)); }},
        // Counts the file cannot hold, or that would hide the table's memos.
        {"record count above the records in the file", [](auto& t, auto&) { t.PatchHeader(41, Int32(1)); }},
        {"no BLOB field counted", [](auto& t, auto&) { t.PatchHeader(49, {0, 0}); }},
        {"two BLOB fields counted", [](auto& t, auto&) { t.PatchHeader(49, {2, 0}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh table for each case keeps the damages apart; otherwise a later case could pass
        // because of an earlier fault.
        Create(SoundFields());
        c.damage(*this, *Table->Data.GetFieldDescriptor(1));
        auto e = ExpectEngineError(VARNOK_HEADERCORRUPT, [&] { Table->Data.VerifyHeader(); });
        EXPECT_EQ(e.TableName, "Parts");
        EXPECT_EQ(e.DatabaseName, "Stock");
    }
}

TEST_F(DataFileVerifyTest, SizeLimitsOfStringsAndBytes) {
    struct Case {
        TFieldDescriptor field;
        bool sound;
    };
    // The limit is 512 bytes, not characters: 256 wide characters take 512 bytes and pass, 257
    // take 514 and fail. The last two cases are about names: an underscore or a character above
    // 127 may come first, unlike a digit.
    const Case cases[] = {
        {MakeField(1, "S", dtString, 512), true},
        {MakeField(1, "S", dtString, 513), false},
        {MakeField(1, "W", dtString, 256, dstWideChar), true},
        {MakeField(1, "W", dtString, 257, dstWideChar), false},
        {MakeField(1, "B", dtBytes, 513), false},
        {MakeField(1, "V", dtVarBytes, 512), true},
        {MakeField(1, "_underscore", dtInteger), true},
        {MakeField(1, "\xC9t\xE9", dtInteger), true},  // a first character above 127
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field.Name() + " " + std::to_string(c.field.DeclaredSize()));
        // LayOut places the single field properly whatever its size, so offsets and record size
        // agree and the declared size is left as the one possible fault.
        Create(LayOut({c.field}));
        if (c.sound) {
            Table->Data.VerifyHeader();
        } else {
            ExpectEngineError(VARNOK_HEADERCORRUPT, [&] { Table->Data.VerifyHeader(); });
        }
    }
}

TEST_F(DataFileVerifyTest, ALocaleThatIsNotInstalledIsItsOwnError) {
    Create(SoundFields());
    // The descriptors stay sound and just the header information is replaced, with 0xFFFF as its
    // first value. The error must be VARNOK_CANNOTLOADLDDRV, which a caller can tell from a
    // corrupt header.
    Table->Data.SetHeaderInfo(0xFFFF, 0, 0, false, {}, "", 4096, 512, 0);
    ExpectEngineError(VARNOK_CANNOTLOADLDDRV, [&] { Table->Data.VerifyHeader(); });
}

// One table with a fault of every field kind: the verify lines, then the repair
// lines, then what a repair cannot mend.
TEST_F(DataFileVerifyTest, FieldFaultsAreLoggedAndMended) {
    // Most entries carry one fault, named by the expected lines below. QTY has two, a repeated
    // name and a size on an integer, and When gets three bad texts. The entry numbered 99 stands
    // at position 11, which is how it is fetched after the repair.
    std::vector<TFieldDescriptor> fields = {
        MakeField(1, "", dtInteger),
        MakeField(2, "9lives", dtInteger),
        MakeField(3, "Long", dtInteger),
        MakeField(4, "Qty", dtInteger),
        MakeField(5, "QTY", dtInteger, 4),
        MakeField(6, "Empty", dtString, 0),
        MakeField(7, "Odd", dtNull),
        MakeField(8, "When", dtDate),
        MakeField(9, "Count", dtInteger),
        MakeField(10, "Shifted", dtInteger),
        MakeField(99, "Numbered", dtInteger),
        MakeField(12, "Descr", dtString, 600),
    };
    fields[2].SetName(std::string(60, 'L'));
    fields[2].Bytes[TFieldDescriptor::OffsetName] = 61;
    fields[7].SetDefaultText("yesterday");
    fields[7].SetMinimumText("x");
    fields[7].SetMaximumText("y");
    fields[8].SetDecimals(2);
    fields = LayOut(fields);
    // Done after LayOut, which sets the offsets and would overwrite the shift of one byte.
    fields[9].SetNullOffset(uint16_t(fields[9].NullOffset() + 1));
    Create(fields);
    // The header claims BLOB fields the table does not have.
    PatchHeader(49, {3, 0});

    const std::string L60(60, 'L');
    // Lines come field by field in table order, with the name faults of a field before its length,
    // and the BLOB count of the header last.
    const Strings found = {
        "Invalid field name (blank) for field # 1 in table header",
        "Invalid field name (first character) for field 9lives in table header",
        "Invalid field name (too long) for field " + L60 + " in table header",
        "Invalid field name (duplicate) for field Qty in table header",
        // Verifying renames nothing, so the second of the pair is reported too.
        "Invalid field name (duplicate) for field QTY in table header",
        "Invalid field length for field QTY in table header",
        "Invalid field length for field Empty in table header (0)",
        "Invalid field data type (Unknown) for field Odd in table header",
        "Invalid default value for field When in table header",
        "Invalid minimum value for field When in table header",
        "Invalid maximum value for field When in table header",
        "Invalid field decimals for field Count in table header",
        "Invalid field offset for field Shifted in table header",
        "Invalid field number for field Numbered in table header",
        "Invalid field length for field Descr in table header (600)",
        "Invalid BLOB field count in table header",
    };
    EXPECT_FALSE(Table->Data.VerifyAndRepair(nullptr, true));
    EXPECT_EQ(Table->Log, found);
    EXPECT_FALSE(Table->Data.HeaderModified()) << "verifying changes nothing";

    Table->Log.clear();
    // False means that something was found, not that mending failed: the test of the trailing
    // partial record gets false too, although its faults are mended.
    EXPECT_FALSE(Table->Data.VerifyAndRepair(nullptr, false));
    // Qty is renamed before QTY is looked at, so the pair no longer collides and one duplicate
    // line is missing here. The record length line is new: it was right for the old sizes and
    // stops matching when Descr shrinks.
    const Strings mended = {
        "Invalid field name (blank) for field # 1 in table header, error fixed",
        "Invalid field name (first character) for field 9lives in table header, error fixed",
        "Invalid field name (too long) for field " + L60 + " in table header, error fixed",
        "Invalid field name (duplicate) for field Qty in table header, error fixed",
        "Invalid field length for field QTY in table header, error fixed",
        "Invalid field length for field Empty in table header (0), error cannot be fixed",
        "Invalid field data type (Unknown) for field Odd in table header, error cannot be fixed",
        "Invalid default value for field When in table header, error fixed",
        "Invalid minimum value for field When in table header, error fixed",
        "Invalid maximum value for field When in table header, error fixed",
        "Invalid field decimals for field Count in table header, error fixed",
        "Invalid field offset for field Shifted in table header, error fixed",
        "Invalid field number for field Numbered in table header, error fixed",
        "Invalid field length for field Descr in table header (600), error fixed",
        // Descr shrank from 601 to 513 bytes.
        "Invalid physical record length in table header, error fixed",
        "Invalid BLOB field count in table header, error fixed",
    };
    EXPECT_EQ(Table->Log, mended);
    EXPECT_TRUE(Table->Data.HeaderModified());
    EXPECT_TRUE(Table->Data.DescriptorsModified());
    TDataFile& data = Table->Data;
    EXPECT_EQ(data.GetFieldDescriptor(1)->Name(), "Repaired_Fld1");
    EXPECT_EQ(data.GetFieldDescriptor(2)->Name(), "_9lives");
    EXPECT_EQ(data.GetFieldDescriptor(3)->Bytes[TFieldDescriptor::OffsetName], 60);
    // The repair puts an underscore and the field number before the old name, so the result
    // differs from QTY and still has a valid first character; 4Qty would break the digit rule.
    EXPECT_EQ(data.GetFieldDescriptor(4)->Name(), "_4Qty") << "a valid name, not one that begins with a digit";
    EXPECT_EQ(data.GetFieldDescriptor(5)->DeclaredSize(), 0);
    EXPECT_EQ(data.GetFieldDescriptor(8)->DefaultText(), "");
    EXPECT_EQ(data.GetFieldDescriptor(9)->Decimals(), 0);
    EXPECT_EQ(data.GetFieldDescriptor(11)->Number(), 11);
    EXPECT_EQ(data.GetFieldDescriptor(12)->DeclaredSize(), 512);
    // One byte more than the declared size, for the NULL byte that precedes the text: 512 + 1.
    EXPECT_EQ(data.GetFieldDescriptor(12)->PhysicalSize(), 513);
    EXPECT_EQ(data.GetBlobFieldCount(), 0);

    // The mended header survives a write and a reopen; only what cannot be
    // mended is still reported.
    data.WriteHeader(false);
    data.WriteFieldDescriptors();
    // The repair changed the header and descriptors in memory and set their modified flags; they
    // are written, and the reopen makes the last check read what reached the disk.
    data.Close();
    data.Open();
    Table->Log.clear();
    EXPECT_FALSE(data.VerifyAndRepair(nullptr, true));
    EXPECT_EQ(Table->Log, (Strings{"Invalid field length for field Empty in table header (0)",
                                   "Invalid field data type (Unknown) for field Odd in table header"}));
}

TEST_F(DataFileVerifyTest, TrailingPartialRecordIsCutAndCountedInOneRun) {
    Create(SoundFields());
    TDataFile& data = Table->Data;
    const int64_t recordSize = data.GetRecordSize();
    const int64_t dataOffset = data.GetDataOffset();
    // Two whole records and 10 stray bytes; the header counts four, and its free
    // list starts at record 9.
    PutFileBytes(data, dataOffset, std::vector<uint8_t>(size_t(2 * recordSize + 10), 0));
    // The header stores the next record number, so 5 stands for four counted records while the
    // file holds two whole ones.
    PatchHeader(29, Int32(5));
    PatchHeader(25, Int32(9));

    EXPECT_FALSE(data.VerifyAndRepair(nullptr, true));
    EXPECT_EQ(Table->Log, (Strings{"Physical records not aligned on even record size boundaries",
                                   "Physical record count of 4 larger than the file of 2 records",
                                   "Physical record count not correct", "Invalid next free record pointer"}));
    EXPECT_EQ(data.GetSize(), dataOffset + 2 * recordSize + 10);

    Table->Log.clear();
    Table->ForceFlush = true;
    EXPECT_FALSE(data.VerifyAndRepair(nullptr, false));
    // The cut record is number 3, the one after the two whole records. The line comparing 4 with 2
    // records gives detail and has no "error fixed" ending; the line after it reports the mending.
    EXPECT_EQ(Table->Log, (Strings{"Physical records not aligned on even record size boundaries, error fixed",
                                   "Incomplete physical record # 3 removed from the end of the file, its data is lost",
                                   "Physical record count of 4 larger than the file of 2 records",
                                   "Physical record count not correct, error fixed",
                                   "Invalid next free record pointer, error fixed"}));
    // Exactly the 10 stray bytes are gone; the two whole records keep their place and length.
    EXPECT_EQ(data.GetSize(), dataOffset + 2 * recordSize);
    EXPECT_EQ(data.GetBufferCount(), 2);
    EXPECT_EQ(data.Header().FreeRecord, 0);
    data.WriteHeader(false);
    data.VerifyHeader();
}

TEST_F(DataFileVerifyTest, RepairEndsWithVersionSixAndAnEmptyFreeList) {
    Create(SoundFields());
    TDataFile& data = Table->Data;
    // Three whole records match a next number of 4, and a free list starting at record 2 lies
    // within them, so VerifyHeader accepts the table before the repair.
    PutFileBytes(data, data.GetDataOffset(), std::vector<uint8_t>(size_t(3 * data.GetRecordSize()), 0));
    PatchHeader(29, Int32(4));
    PatchHeader(25, Int32(2));
    data.VerifyHeader();
    EXPECT_TRUE(data.VerifyAndRepair(nullptr, false)) << "nothing was wrong";
    EXPECT_TRUE(Table->Log.empty());
    // A repair resets the free list head from 2 to 0 even when it found no fault, which is why the
    // header counts as modified although the log is empty.
    EXPECT_EQ(data.Header().FreeRecord, 0) << "the table repair rebuilds the free list";
    EXPECT_EQ(data.Header().Version, 6);
    EXPECT_TRUE(data.HeaderModified());
}

}  // namespace

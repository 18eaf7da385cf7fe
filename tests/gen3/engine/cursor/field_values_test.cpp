// Field values over record images: the accessors, new-record defaults, the
// required, minimum and maximum checks, and the descriptor and count accessors,
// on a table made and opened through the table files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cursor_fixture.h"
#include "gen3/engine/cursor/field_values.h"
#include "gen3/support/value_types.h"
#include "gen4/support/bcd.h"
#include "gen4/support/values.h"

namespace varnok3::testing {
namespace {

// The cases below show the two values in use: 2 stores text in upper case and 1 in lower case.
TFieldDescriptor WithCase(TFieldDescriptor field, uint8_t charCase) {
    field.CharCase = charCase;
    return field;
}

// Limits are given as text and read according to the field's type. An empty text means that there
// is no limit on that side.
TFieldDescriptor WithLimits(TFieldDescriptor field, const char* min, const char* max, bool required = false) {
    field.MinValue = min;
    field.MaxValue = max;
    field.Required = required;
    return field;
}

TFieldDescriptor WithDefault(TFieldDescriptor field, const char* text) {
    field.DefaultValue = text;
    return field;
}

// 2024-03-05 13:14:15.500, the clock of the defaults.
const platform::TDateTime FixedNow = platform::EncodeDate(2024, 3, 5) + platform::EncodeTime(13, 14, 15, 500);
// The first number is the day number of 1899-12-30, day zero of the platform's date type, and the
// second counts the days from there to the date.
constexpr int32_t FixedDay = 693594 + 45356;  // 2024-03-05
// Milliseconds since midnight: 13 hours are 46800000, 14 minutes 840000 and 15.5 seconds 15500,
// together 47655500.
constexpr int32_t FixedMs = 47655500;

// The tests work on one raw record image through TFieldValues, with no cursor in between.
// OpenTable has to run first, since it sets up the table, the field list and the size of the
// image.
class TFieldValuesTest : public TCursorTest {
public:
    // Makes the table, opens it exclusively and loads its fields.
    void OpenTable(const std::string& name, std::vector<TFieldDescriptor> fields) {
        TCreateTableParams params;
        params.FieldDefs = std::move(fields);
        // The primary index is on field 1, so every list of fields passed in has to begin with a
        // field that can be the key.
        params.IndexDefs[0] = IndexDef("", {1}, true);
        CreateTable(Target(name), params);
        Table = &Open(*Dir, name, true);
        Values.LoadFieldDescriptors(*Table, name);
        // A fixed clock makes defaults and limits such as CURRENT_DATE give the same values at
        // every run.
        Values.Clock = [] { return FixedNow; };
        // The record size is known only once the descriptors are loaded, so the image is sized
        // last.
        Image.assign(size_t(Values.RecordSize()), 0);
    }
    void TearDown() override {
        // The values work on the table, so they let go of their descriptors before it is closed.
        // The null check covers a test that failed before the table was opened.
        Values.FreeFieldDescriptors();
        if (Table) Dir->CloseTable(Table, false, false, false);
        TCursorTest::TearDown();
    }
    // The main table: one field of each kind the accessors treat apart.
    void OpenParts() {
        OpenTable("PARTS", {Def(1, "ID", ftInteger, 0, fstAutoInc), WithCase(Def(2, "UP", ftString, 10), 2),
                            WithCase(Def(3, "LO", ftString, 10), 1), Def(4, "B", ftBoolean),
                            WithLimits(Def(5, "I", ftInteger), "5", "100", true), Def(6, "W", ftWord),
                            WithLimits(Def(7, "G", ftLargeInt), "3000000000", ""), Def(8, "M", ftBlob, 0, 22),
                            WithLimits(Def(9, "R", ftString, 5), "", "", true)});
    }
    // The buffer starts zeroed, so the text ends properly even when only its characters are
    // copied. NULL gets a marker of its own to keep it apart from an empty text.
    std::string Text(int32_t n) {
        bool isNull = true;
        char value[256] = {};
        Values.GetField(n, Image.data(), isNull, reinterpret_cast<uint8_t*>(value));
        return isNull ? "<null>" : std::string(value);
    }
    void PutText(int32_t n, const std::string& text) {
        Values.PutField(n, Image.data(), false, false, reinterpret_cast<const uint8_t*>(text.c_str()));
    }
    template <typename T>
    void Put(int32_t n, T value) {
        // No size is passed along, so T must have exactly the width of the field's value; a
        // narrower type would let PutField read past it.
        Values.PutField(n, Image.data(), false, false, reinterpret_cast<const uint8_t*>(&value));
    }
    uint16_t Check() {
        return ErrorOf([&] { Values.ValidateRecord(Image.data()); });
    }

    TDataTable* Table = nullptr;
    TFieldValues Values;
    std::vector<uint8_t> Image;
};

TEST_F(TFieldValuesTest, StringsAreTrimmedCaseConvertedAndBlankIsNull) {
    OpenParts();
    // Trailing blanks go and leading ones stay, so "  ab  " becomes "  AB". Text of blanks only
    // counts as NULL, and 13 letters are cut to the 10 declared.
    const struct {
        int32_t Field;
        const char* Put;
        const char* Stored;
    } cases[] = {
        {2, "abc", "ABC"},       {2, "  ab  ", "  AB"},       {2, "   ", "<null>"}, {2, "", "<null>"},
        {2, "abcdefghijklm", "ABCDEFGHIJ"},  // at most the declared length
        {3, "AbC", "abc"},       {9, "xy z ", "xy z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Put);
        PutText(c.Field, c.Put);
        EXPECT_EQ(Text(c.Field), c.Stored);
    }
    // The bytes after the text are zero, whatever was there before.
    PutText(2, "abcdefghij");
    // A short text over a full one: without clearing, the letters b to j would remain behind the
    // new value.
    PutText(2, "a");
    const TFieldDescriptor& up = Values.GetFieldDescriptor(2);
    // The twelve bytes are the presence byte 1, ten characters and a closing zero. The length is
    // passed explicitly because the literal itself contains zeros.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&Image[up.RecordOffset]), 12), std::string("\1A\0\0\0\0\0\0\0\0\0\0", 12));
}

TEST_F(TFieldValuesTest, EachKindOfFieldKeepsItsBytes) {
    OpenParts();
    bool isNull = true;
    uint8_t value[8] = {};

    Put<int16_t>(4, 5);  // booleans are 0 or 1
    Values.GetField(4, Image.data(), isNull, value);
    EXPECT_FALSE(isNull);
    EXPECT_EQ(ReadValue<int16_t>(value), 1);

    // The autoinc field is the RecordID: no presence byte, never NULL, kept on NULL.
    Put<int32_t>(1, 42);
    EXPECT_EQ(ReadValue<int32_t>(&Image[RecordLayout::RecordId]), 42);
    Values.PutField(1, Image.data(), false, false, nullptr);
    Values.GetField(1, Image.data(), isNull, value);
    EXPECT_FALSE(isNull);
    EXPECT_EQ(ReadValue<int32_t>(value), 42);

    // NULL clears the presence byte and the value.
    const TFieldDescriptor& w = Values.GetFieldDescriptor(6);
    // All bits of the value are set first, so that the zero bytes found after the NULL can only
    // come from clearing.
    Put<uint16_t>(6, 65535);
    Values.PutField(6, Image.data(), false, false, nullptr);
    EXPECT_EQ(Image[w.RecordOffset], 0);
    EXPECT_EQ(ReadValue<uint16_t>(&Image[w.RecordOffset + 1]), 0);

    // BLOB references: positive is a value, 0 NULL, a handle a value unless empty.
    const struct {
        int32_t Reference;
        bool EmptyBlob;
        bool Null;
    } blobs[] = {{7, false, false}, {0, false, true}, {-3, false, false}, {-3, true, true}};
    for (const auto& c : blobs) {
        SCOPED_TRACE(c.Reference);
        Values.PutField(8, Image.data(), c.EmptyBlob, false, reinterpret_cast<const uint8_t*>(&c.Reference));
        // The buffer is filled with a marker so that byte 4 shows whether GetField wrote more than
        // the four bytes of the reference.
        std::memset(value, 0xEE, sizeof value);
        Values.GetField(8, Image.data(), isNull, value);
        EXPECT_EQ(isNull, c.Null);
        // The reference is handed out even when the field counts as NULL: the empty BLOB gives
        // back -3 together with the NULL flag.
        EXPECT_EQ(ReadValue<int32_t>(value), c.Reference);
        EXPECT_EQ(value[4], 0xEE);  // 4 bytes only
    }
}

TEST_F(TFieldValuesTest, DefaultsFillAFreshBuffer) {
    // The keywords are written in three different cases on purpose, as case must not matter. Field
    // 5 gives a timestamp the date keyword, which must mean midnight of that day.
    OpenTable("DEFAULTS",
              {Def(1, "ID", ftInteger, 0, fstAutoInc), WithDefault(Def(2, "D", ftDate), "current_date"),
               WithDefault(Def(3, "T", ftTime), "CURRENT_TIME"), WithDefault(Def(4, "TS", ftTimeStamp), "Current_Timestamp"),
               WithDefault(Def(5, "TD", ftTimeStamp), "CURRENT_DATE"), WithDefault(Def(6, "DD", ftDate), "2020-02-29"),
               WithDefault(Def(7, "B", ftBoolean), "true"), WithDefault(Def(8, "SI", ftSmallInt), "-5"),
               WithDefault(Def(9, "W", ftWord), "65535"), WithDefault(Def(10, "G", ftLargeInt), "3000000000"),
               WithDefault(Def(11, "F", ftFloat), "1.5"), WithDefault(Def(12, "S", ftString, 10), "  hi  "),
               Def(13, "N", ftInteger)});
    // The image is filled with garbage first, so the NULL in N and the zero record ID below prove
    // that InitRecordBuffer clears what has no default.
    std::memset(Image.data(), 0xAB, Image.size());
    Values.InitRecordBuffer(Image.data());
    auto value = [&](int32_t n) {
        bool isNull = true;
        // The buffer is static so that the returned pointer outlives the call. Each call
        // overwrites it, so a value has to be read before the next one is fetched.
        static uint8_t bytes[256];
        std::memset(bytes, 0, sizeof bytes);
        Values.GetField(n, Image.data(), isNull, bytes);
        EXPECT_FALSE(isNull) << n;
        return bytes;
    };
    EXPECT_EQ(ReadValue<int32_t>(value(2)), FixedDay);
    EXPECT_EQ(ReadValue<int32_t>(value(3)), FixedMs);
    // A timestamp is one double of milliseconds: the day number times 86400000, plus the time of
    // day.
    EXPECT_EQ(ReadValue<double>(value(4)), double(FixedDay) * 86400000.0 + FixedMs);
    EXPECT_EQ(ReadValue<double>(value(5)), double(FixedDay) * 86400000.0);
    EXPECT_EQ(ReadValue<int32_t>(value(6)), varnok4::ParseCanonicalDayNumber("2020-02-29"));
    EXPECT_EQ(ReadValue<int16_t>(value(7)), 1);
    EXPECT_EQ(ReadValue<int16_t>(value(8)), -5);
    EXPECT_EQ(ReadValue<uint16_t>(value(9)), 65535);
    EXPECT_EQ(ReadValue<int64_t>(value(10)), 3000000000LL);
    EXPECT_EQ(ReadValue<double>(value(11)), 1.5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(value(12))), "  hi");
    EXPECT_EQ(Text(13), "<null>");
    EXPECT_EQ(ReadValue<int32_t>(&Image[RecordLayout::RecordId]), 0);  // the buffer was zeroed
}

TEST_F(TFieldValuesTest, BcdDefaultTakesTheFieldsDecimals) {
    TFieldDescriptor money = WithDefault(Def(2, "C", ftBCD), "12.345");
    // With two decimals 12.345 is rounded to 12.35. The currency form counts ten-thousandths, so
    // the expected value is 123500.
    money.Decimals = 2;
    OpenTable("MONEY", {Def(1, "ID", ftInteger, 0, fstAutoInc), money});
    Values.InitRecordBuffer(Image.data());
    bool isNull = true;
    uint8_t bytes[varnok4::BcdValueSize] = {};
    Values.GetField(2, Image.data(), isNull, bytes);
    EXPECT_EQ(varnok4::BCDToCurrency(varnok4::ReadBcd(bytes)), 123500);
}

TEST_F(TFieldValuesTest, RequiredMinimumAndMaximumInFieldOrder) {
    OpenParts();
    // Each case starts from a record that passes every check, so the one change it makes is the
    // only possible cause of an error.
    auto valid = [&] {
        Values.InitRecordBuffer(Image.data());
        Put<int32_t>(5, 10);
        Put<int64_t>(7, 3000000000LL);
        PutText(9, "x");
    };
    const struct {
        const char* Case;
        std::function<void()> Change;
        uint16_t Code;
        const char* Field;
    } cases[] = {
        {"valid", [] {}, 0, ""},
        {"required first", [&] { Values.PutField(5, Image.data(), false, false, nullptr); }, VARNOK_REQDERR, "I"},
        {"below", [&] { Put<int32_t>(5, 4); }, VARNOK_MINVALERR, "I"},
        {"above", [&] { Put<int32_t>(5, 101); }, VARNOK_MAXVALERR, "I"},
        {"at the maximum", [&] { Put<int32_t>(5, 100); }, 0, ""},
        // A NULL is compared by its zero bytes; a limit beyond 32 bits stays whole.
        {"NULL below", [&] { Values.PutField(7, Image.data(), false, false, nullptr); }, VARNOK_MINVALERR, "G"},
        {"64-bit limit", [&] { Put<int64_t>(7, 2999999999LL); }, VARNOK_MINVALERR, "G"},
        {"blank required", [&] { PutText(9, "  "); }, VARNOK_REQDERR, "R"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Case);
        valid();
        c.Change();
        try {
            Values.ValidateRecord(Image.data());
            // Reaching this line means that nothing was raised, which is right only for the cases
            // with code 0.
            EXPECT_EQ(c.Code, 0);
        } catch (const EVARNOKEngineError& error) {
            EXPECT_EQ(error.ErrorCode, c.Code);
            EXPECT_EQ(error.FieldName, c.Field);
            EXPECT_EQ(error.TableName, "PARTS");
        }
    }
}

TEST_F(TFieldValuesTest, LimitsCompareByType) {
    OpenParts();
    TFieldDescriptor field;
    // The value is passed by its address, so it must hold its own bytes. That is why text comes in
    // a small struct: a char pointer would be compared by the bytes of the pointer.
    auto check = [&](uint8_t type, const std::string& limit, TFieldLimit which, auto value) {
        field.Type = type;
        return Values.CheckFieldLimit(limit, which, field, reinterpret_cast<const uint8_t*>(&value));
    };
    struct TText {
        char Bytes[8];
    };
    EXPECT_TRUE(check(ftString, "a", flMinimum, TText{"b"}));
    EXPECT_FALSE(check(ftString, "a", flMinimum, TText{"B"}));  // case counts
    EXPECT_TRUE(check(ftString, "b", flMaximum, TText{"b"}));
    EXPECT_TRUE(check(ftWord, "65535", flMinimum, uint16_t(65535)));  // unsigned
    EXPECT_FALSE(check(ftFloat, "1.5", flMaximum, 1.6));
    EXPECT_FALSE(check(ftSmallInt, "-3", flMinimum, int16_t(-4)));
    uint8_t bcd[varnok4::BcdValueSize];
    // Here 123500 ten-thousandths are 12.35, which is above the limit 12.34 and exactly at the
    // limit 12.35. The buffer is an array, so it goes to CheckFieldLimit directly and not through
    // the lambda.
    varnok4::WriteBcd(varnok4::CurrencyToBCD(123500, {2}), bcd);
    field.Type = ftBCD;
    EXPECT_FALSE(Values.CheckFieldLimit("12.34", flMaximum, field, bcd));
    EXPECT_TRUE(Values.CheckFieldLimit("12.35", flMaximum, field, bcd));
    EXPECT_TRUE(check(ftBytes, "zzz", flMinimum, int32_t(0)));  // no comparison for other types
    // The keywords a definition accepts in limits mean the clock's day and time.
    EXPECT_FALSE(check(ftDate, "CURRENT_DATE", flMinimum, int32_t(FixedDay - 1)));
    EXPECT_TRUE(check(ftDate, "current_date", flMinimum, int32_t(FixedDay)));
    EXPECT_TRUE(check(ftTime, "CURRENT_TIME", flMaximum, int32_t(FixedMs)));
    // Times of days before 1899-12-30 keep their order.
    const double evening = 693593.0 * 86400000.0 + 18 * 3600000.0;
    EXPECT_TRUE(check(ftTimeStamp, "1899-12-29 12:00", flMinimum, evening));
    EXPECT_FALSE(check(ftTimeStamp, "1899-12-29 12:00", flMaximum, evening));
}

TEST_F(TFieldValuesTest, CalculatedFieldsAreWrittenOnlyWhenForced) {
    OpenParts();
    std::vector<TFieldDescriptor> fields;
    for (int32_t n = 1; n <= Values.FieldCount(); ++n) fields.push_back(Values.GetFieldDescriptor(n));
    TFieldDescriptor calculated = Def(10, "X", ftInteger);
    calculated.Calculated = true;
    fields.push_back(calculated);
    const int32_t tableSize = Values.GetRecordSize();
    Values.SetFieldDescriptors(fields);
    EXPECT_TRUE(Values.HasCalcFields());
    // Calculated fields lie directly behind the table's own record, and this one adds a presence
    // byte and 4 value bytes.
    EXPECT_EQ(Values.GetFieldDescriptor(10).RecordOffset, tableSize);
    EXPECT_EQ(Values.RecordSize(), tableSize + 5);
    int recalculated = 0;
    Values.CalculateFields = [&](uint8_t*) { ++recalculated; };
    // The image has to grow with the record, or writing field 10 would run past its end.
    Image.assign(size_t(Values.RecordSize()), 0);

    Put<int32_t>(10, 7);
    EXPECT_EQ(Text(10), "<null>");
    // The fourth argument forces the write, as the calculation itself must do. The four bytes are
    // the number 7 with its lowest byte first.
    Values.PutField(10, Image.data(), false, true, reinterpret_cast<const uint8_t*>("\7\0\0\0"));
    bool isNull = true;
    int32_t value = 0;
    Values.GetField(10, Image.data(), isNull, reinterpret_cast<uint8_t*>(&value));
    EXPECT_EQ(value, 7);
    // Neither the ignored write nor the forced one may start a calculation; otherwise a
    // calculation that stores its result would start itself again.
    EXPECT_EQ(recalculated, 0);
    Put<int32_t>(5, 1);  // a stored field: the calculated ones follow
    EXPECT_EQ(recalculated, 1);

    // A stored field placed outside the table's record is refused.
    for (uint16_t offset : {uint16_t(2), uint16_t(tableSize - 4)}) {
        // Offset 2 lies inside the 9-byte record header. At tableSize - 4 the integer, which needs
        // 5 bytes, would end one byte beyond the table's record.
        fields[4].RecordOffset = offset;
        EXPECT_EQ(ErrorOf([&] { Values.SetFieldDescriptors(fields); }), VARNOK_INVALIDFLDTYPE) << offset;
    }
}

TEST_F(TFieldValuesTest, LookupsRaiseOutOfRangeWithWhatWasAsked) {
    OpenParts();
    // The table has nine fields counted from 1, so 0 and 10 are the nearest positions that miss.
    // What was asked for comes back as text in FieldName, numbers included.
    const struct {
        const char* Case;
        std::function<void()> Lookup;
        const char* Field;
    } misses[] = {
        {"position 0", [&] { Values.GetFieldDescriptorAt(0); }, "0"},
        {"beyond", [&] { Values.GetFieldDescriptorAt(10); }, "10"},
        {"number", [&] { Values.FindFieldDescriptor(99); }, "99"},
        {"name", [&] { Values.FindFieldByName("NOPE"); }, "NOPE"},
        {"table name", [&] { Values.FindPhysicalFieldDescriptor("NOPE"); }, "NOPE"},
        {"table position", [&] { Values.GetPhysicalFieldDescriptorAt(10); }, "10"},
    };
    for (const auto& c : misses) {
        SCOPED_TRACE(c.Case);
        try {
            c.Lookup();
            ADD_FAILURE();
        } catch (const EVARNOKEngineError& error) {
            EXPECT_EQ(error.ErrorCode, VARNOK_OUTOFRANGE);
            EXPECT_EQ(error.FieldName, c.Field);
        }
    }
    // Names are found without regard to case, but the descriptor returned carries the name as it
    // was defined.
    EXPECT_EQ(Values.FindFieldByName("up").Name, "UP");
    EXPECT_EQ(Values.FindFieldByName("I").QualifiedName, "PARTS.I");
    TFieldDescriptor mapped;
    EXPECT_TRUE(Values.FindMappedFieldDescriptor("g", mapped));
    EXPECT_EQ(mapped.Name, "G");
    EXPECT_EQ(GetTableFieldNumber(*Table, "r"), 9);
}

TEST_F(TFieldValuesTest, FieldsMappedByNumberWhileRestructuring) {
    OpenParts();
    std::vector<TFieldDescriptor> fields;
    for (int32_t n = 1; n <= Values.FieldCount(); ++n) fields.push_back(Values.GetFieldDescriptor(n));
    // After the swap a field's position in the list and its number differ, so the two ways of
    // looking up field 5 give different fields.
    std::swap(fields[4], fields[5]);  // I at position 6, W at 5
    Values.SetFieldDescriptors(fields);
    EXPECT_EQ(Values.GetFieldDescriptor(5).Name, "W");
    // With mapping by number on, 5 means the field numbered 5, wherever it stands in the list, so
    // the answer changes from W to I.
    Values.SetMapByNumber(true);
    EXPECT_EQ(Values.GetFieldDescriptor(5).Name, "I");
    EXPECT_EQ(Values.GetPhysicalFieldDescriptor(5).Name, "I");
}

TEST_F(TFieldValuesTest, IndexDescriptorsAndCountsOfTheTable) {
    OpenParts();
    EXPECT_EQ(Values.GetIndexDescriptor(0).KeySize, 5);
    // Record order has no index, and asking for its descriptor gives an empty one and raises
    // nothing.
    EXPECT_EQ(Values.GetIndexDescriptor(255).KeySize, 0);
    EXPECT_EQ(Values.GetIndexDescriptor(255).FieldNumbers[0], 0);
    int16_t numbers[MaxKeyFields];
    Values.GetIndexFieldNumbers(0, numbers);
    EXPECT_EQ(numbers[0], 1);
    // A zero follows the last field number, so a reader of the list can stop there.
    EXPECT_EQ(numbers[1], 0);
    // The primary index is not counted here, so a table with no other index reports 0.
    EXPECT_EQ(Values.GetIndexCount(), 0);
    EXPECT_FALSE(Values.HasNoPrimaryKey());
    EXPECT_EQ(Values.GetFieldCount(), 9);
    EXPECT_EQ(Values.GetBlobFieldCount(), 1);
    EXPECT_EQ(Values.GetRecordSize(), Values.RecordSize());
    EXPECT_TRUE(Values.HasFieldChecks());
    EXPECT_TRUE(Values.HasAutoInc());
    // None of the fields of this table was given a default text.
    EXPECT_FALSE(Values.HasDefaults());
    Values.IncTableRecordCount();
    Values.IncTableRecordCount();
    Values.DecTableRecordCount();
    EXPECT_EQ(Values.GetTableRecordCount(), 1);
    // 512-byte blocks hold 494 data bytes each.
    EXPECT_EQ(Values.BlobBlocksFor(0), 0);
    EXPECT_EQ(Values.BlobBlocksFor(494), 1);
    // The block count is rounded up: 494 bytes just fill one block, and a single byte more needs a
    // second.
    EXPECT_EQ(Values.BlobBlocksFor(495), 2);
}

}  // namespace
}  // namespace varnok3::testing

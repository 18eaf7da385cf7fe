// Field value sizes, the key bytes of one field, and default-value checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gen4/support/field_descriptor.h"
#include "gen4/engine/core/field_values.h"
#include "gen4/support/bcd.h"

namespace varnok4 {
namespace {

// SetFieldPhysicalSize gets nothing but the descriptor, so type, subtype and declared size have to
// be in place before it runs. The decimals are left alone; a test that needs a scale sets it
// afterwards.
TFieldDescriptor Field(FieldTypeCode type, uint16_t size = 0, FieldSubtypeCode subtype = dstNone) {
    TFieldDescriptor field;
    field.SetType(type);
    field.SetSubtype(subtype);
    field.SetDeclaredSize(size);
    SetFieldPhysicalSize(field);
    return field;
}

// A plain string stores its declared length plus one terminator byte, 20 giving 21, and a wide one
// stores 2 x 20 + 1 = 41. The largest size ignores the declared length: strings of 20 and byte
// fields of 16 both answer 513. A BCD field takes 34 bytes in the record but compares in 8,
// because its key is the currency value. Type code 13 takes its declared size as it stands and has
// 0 as its largest size.
TEST(FieldValueSizes, PhysicalLargestAndCompareSizes) {
    struct Case {
        FieldTypeCode type;
        FieldSubtypeCode subtype;
        uint16_t declared, physical, largest, compare;
    } cases[] = {
        {dtString, dstNone, 20, 21, 513, 21},
        {dtString, dstWideChar, 20, 41, 256, 41},
        {dtString, dstGuid, 38, 39, 39, 39},
        {dtDate, dstNone, 0, 4, 4, 4},
        {dtInteger, dstNone, 0, 4, 4, 4},
        {dtTime, dstNone, 0, 4, 4, 4},
        {dtBlob, dstMemo, 0, 8, 513, 8},
        {dtBoolean, dstNone, 0, 2, 2, 2},
        {dtSmallInt, dstNone, 0, 2, 2, 2},
        {dtWord, dstNone, 0, 2, 2, 2},
        {dtFloat, dstMoney, 0, 8, 8, 8},
        {dtTimestamp, dstNone, 0, 8, 8, 8},
        {dtLargeInt, dstNone, 0, 8, 8, 8},
        {dtBCD, dstNone, 0, 34, 34, 8},
        {dtBytes, dstNone, 16, 16, 513, 16},
        {dtVarBytes, dstNone, 100, 100, 513, 100},
        {FieldTypeCode(13), dstNone, 6, 6, 0, 6},
    };
    for (const Case& c : cases) {
        // The trace gives the type code alone, so the three dtString rows are told apart only by
        // the sizes in the failure message.
        SCOPED_TRACE(int(c.type));
        const TFieldDescriptor field = Field(c.type, c.declared, c.subtype);
        EXPECT_EQ(field.PhysicalSize(), c.physical);
        EXPECT_EQ(MaxFieldValueSize(c.type, c.subtype), c.largest);
        EXPECT_EQ(GetFieldCompareSize(field), c.compare);
    }
}

TEST(FieldValueSizes, SizesBeyondSixteenBitsDoNotWrapAround) {
    // 2 x 40000 + 1 would wrap to a small size that a record could hold.
    EXPECT_EQ(Field(dtString, 40000, dstWideChar).PhysicalSize(), 65535);
    // Here the terminator alone overflows: 65535 + 1 would wrap to 0 in sixteen bits, so the size
    // is held at 65535.
    EXPECT_EQ(Field(dtString, 65535).PhysicalSize(), 65535);
}

// The scale is a separate step from the size: Field has already run the size calculation, and the
// decimals reach the physical side only through SetFieldPhysicalScale.
TEST(FieldValueSizes, PhysicalScaleCopiesTheDecimals) {
    TFieldDescriptor field = Field(dtBCD);
    field.SetDecimals(3);
    SetFieldPhysicalScale(field);
    EXPECT_EQ(field.PhysicalDecimals(), 3);
}

// A key is one leading byte, 1 in the keys expected below, followed by as many bytes as
// GetFieldCompareSize reports. The value is taken by non-const reference because encoding without
// regard to case also rewrites the value.
std::vector<uint8_t> Key(const TFieldDescriptor& field, std::vector<uint8_t>& value, TextCase textCase,
                         uint32_t localeId = 0) {
    // The 0xEE filling shows up in the comparison wherever the encoder leaves a byte unwritten,
    // such as the zero padding after a short string.
    std::vector<uint8_t> key(1 + GetFieldCompareSize(field), 0xEE);  // stale bytes
    EncodeFieldKey(field, value, key, textCase, localeId);
    return key;
}

template <typename T>
std::vector<uint8_t> Bytes(T value) {
    // The bytes come out in the machine's own order, the way a record holds them, so the number
    // tests also cover the reordering done for the key.
    std::vector<uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

TEST(EncodeFieldKey, CaseInsensitiveStringIsUpperCasedInTheKeyAndInTheValue) {
    const TFieldDescriptor field = Field(dtString, 6);
    std::vector<uint8_t> value = {'a', 'b', 0xE9, 'c', 0, 0, 0};
    EXPECT_EQ(Key(field, value, TextCase::Insensitive), (std::vector<uint8_t>{1, 'A', 'B', 0xC9, 'C', 0, 0, 0}));
    EXPECT_EQ(value, (std::vector<uint8_t>{'A', 'B', 0xC9, 'C', 0, 0, 0}));

    // What follows the terminator must not reach the key: the three 'z' bytes become zeros, so
    // equal strings give equal keys whatever an earlier, longer value left behind.
    std::vector<uint8_t> kept = {'a', 'b', 0, 'z', 'z', 'z', 0};
    EXPECT_EQ(Key(field, kept, TextCase::Sensitive), (std::vector<uint8_t>{1, 'a', 'b', 0, 0, 0, 0, 0}));
    EXPECT_EQ(kept[0], 'a');

    // A locale's own case rules: Turkish upper-cases "i" to a dotted capital I.
    std::vector<uint8_t> turkish = {'i', 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Key(field, turkish, TextCase::Insensitive, 1055)[1], 0xDD);
}

TEST(EncodeFieldKey, UnterminatedStringStaysInsideItsField) {
    const TFieldDescriptor field = Field(dtString, 3);
    // Declared size 3 gives four stored bytes, the last one meant for the terminator. The key
    // takes three characters and ends in 0, and the 'd' in the terminator's place is neither
    // copied nor upper-cased.
    std::vector<uint8_t> value = {'a', 'b', 'c', 'd'};  // no terminator where one belongs
    EXPECT_EQ(Key(field, value, TextCase::Insensitive), (std::vector<uint8_t>{1, 'A', 'B', 'C', 0}));
    EXPECT_EQ(value[3], 'd');
}

// Keys have to sort correctly when compared byte by byte, so the high byte goes first and signed
// integers have their sign bit flipped: -1 becomes 7F FF FF FF, just below 0 at 80 00 00 00. Words
// and booleans are only reordered. A positive double has its sign bit flipped, 3F F0 becoming BF
// F0, while a negative one has all its bits inverted, BF F0 00 becoming 40 0F FF, so that larger
// magnitudes sort lower.
TEST(EncodeFieldKey, NumbersUseTheOrderPreservingForms) {
    struct Case {
        FieldTypeCode type;
        std::vector<uint8_t> value, key;
    } cases[] = {
        {dtInteger, Bytes<int32_t>(-1), {1, 0x7F, 0xFF, 0xFF, 0xFF}},
        {dtDate, Bytes<int32_t>(693594), {1, 0x80, 0x0A, 0x95, 0x5A}},
        {dtTime, Bytes<int32_t>(0), {1, 0x80, 0, 0, 0}},
        {dtSmallInt, Bytes<int16_t>(-1), {1, 0x7F, 0xFF}},
        {dtWord, Bytes<uint16_t>(1), {1, 0x00, 0x01}},
        {dtBoolean, Bytes<int16_t>(-1), {1, 0xFF, 0xFF}},
        {dtFloat, Bytes<double>(1.0), {1, 0xBF, 0xF0, 0, 0, 0, 0, 0, 0}},
        {dtTimestamp, Bytes<double>(-1.0), {1, 0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {dtLargeInt, Bytes<int64_t>(1), {1, 0x80, 0, 0, 0, 0, 0, 0, 1}},
    };
    // The loop variable is not const because Key needs a value it may modify.
    for (Case& c : cases) {
        SCOPED_TRACE(int(c.type));
        EXPECT_EQ(Key(Field(c.type), c.value, TextCase::Sensitive), c.key);
    }
}

TEST(EncodeFieldKey, DecimalsKeyAsTheirCurrencyValue) {
    const TFieldDescriptor field = Field(dtBCD);
    // Currency counts in ten-thousandths, so 1.50 is 15000, or 0x3A98. It is keyed like a signed
    // 64-bit integer, which accounts for the leading 0x80.
    const TBcd bcd = CurrencyToBCD(15000, {2});  // 1.50
    std::vector<uint8_t> value(bcd.Bytes.begin(), bcd.Bytes.end());
    EXPECT_EQ(Key(field, value, TextCase::Sensitive), (std::vector<uint8_t>{1, 0x80, 0, 0, 0, 0, 0, 0x3A, 0x98}));
}

TEST(EncodeFieldKey, OtherTypesCopyTheirStoredBytes) {
    const TFieldDescriptor field = Field(dtBytes, 4);
    std::vector<uint8_t> value = {0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(Key(field, value, TextCase::Insensitive), (std::vector<uint8_t>{1, 0xDE, 0xAD, 0xBE, 0xEF}));
}

// An empty text passes even for a blob, which refuses any other text shown here. Keywords match in
// any letter case but are tied to the type: a date takes CURRENT_DATE and not CURRENT_TIME, while
// a timestamp takes both. Numbers are checked against the exact range, so 32768 fails as a small
// integer by one, and a date has to exist in the calendar, which rules out 2007-02-30.
TEST(IsValidDefaultValue, KeywordsAndCanonicalTextsPerType) {
    struct Case {
        const char* text;
        FieldTypeCode type;
        bool valid;
    } cases[] = {
        {"", dtBlob, true},          {"", dtInteger, true},        {"x", dtBlob, false},
        {"anything", dtString, true}, {"\x01\x02", dtBytes, true},  {"zz", dtVarBytes, true},
        {"current_date", dtDate, true}, {"CURRENT_TIME", dtDate, false}, {"2007-02-28", dtDate, true},
        {"2007-02-30", dtDate, false}, {"Current_Time", dtTime, true}, {"13:45", dtTime, true},
        {"current_timestamp", dtTimestamp, true}, {"CURRENT_DATE", dtTimestamp, true},
        {"current_time", dtTimestamp, true},      {"2007-02-28 13:45", dtTimestamp, true},
        {"2007-02-28", dtTimestamp, true},        {"13:45", dtTimestamp, true},
        {"CURRENT_DAY", dtTimestamp, false},      {"CURRENT_DATE", dtInteger, false},
        {"True", dtBoolean, true},   {"yes", dtBoolean, false},
        {"-32768", dtSmallInt, true}, {"32768", dtSmallInt, false},
        {"2147483647", dtInteger, true}, {"1.5", dtInteger, false},
        {"1.5E-7", dtFloat, true},   {"1,5", dtFloat, false},
        {"12.3456", dtBCD, true},    {"abc", dtBCD, false},
        {"65535", dtWord, true},     {"-1", dtWord, false},
        {"-9223372036854775808", dtLargeInt, true}, {"9223372036854775808", dtLargeInt, false},
        {"whatever", FieldTypeCode(13), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " as " + std::to_string(int(c.type)));
        EXPECT_EQ(IsValidDefaultValue(c.text, c.type), c.valid);
    }
}

}  // namespace
}  // namespace varnok4

/*
 * Checks how stored field values change type and which types and texts are accepted.
 * ConvertFieldValue rewrites a value in its own buffer and says only whether it could, while
 * CoerceOperandValue writes to a separate target and also reports exactness and range. The
 * remaining tests cover the yes-or-no checks for casts, default values and temporal texts, the
 * last of which also stores the parsed value. The builders at the top make each value as a shape
 * plus raw bytes, so results are compared byte for byte.
 */
#include "gen3/support/value_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "gen4/support/bcd.h"
#include "platform/datetime.h"

using namespace varnok3;

namespace {

// A double, so that a day number is multiplied in floating point: 693594 * 86400000 is about
// 6.0e13, far beyond int32_t. A timestamp is this product plus the milliseconds of the day.
constexpr double MsPerDay = 86400000.0;
constexpr int32_t Day0 = 693594;  // 1899-12-30

// A value with its shape and stored bytes.
struct TestValue {
    // Type, size in bytes and scale, in that order; of the value builders, only Bcd sets a scale
    // other than 0.
    TValueShape Shape;
    // Holds the value without padding: a string comes without its terminating zero, and a bare
    // target shape leaves this empty.
    std::vector<uint8_t> Bytes;
};

// Stores the value as it lies in memory, with sizeof(T) as its size. The parameter types of the
// wrappers below therefore set the stored width: Bool takes an int16_t and gives 2 bytes, Stamp
// takes a double and gives 8.
template <class T>
TestValue Fixed(FieldTypeCode type, T value, uint8_t scale = 0) {
    TestValue v{{type, uint8_t(sizeof(T)), scale}, std::vector<uint8_t>(sizeof(T))};
    std::memcpy(v.Bytes.data(), &value, sizeof value);
    return v;
}
// The sizes given for texts usually count one byte more than the characters: 1899-12-30 has 10
// characters and gets size 11.
TestValue Str(const std::string& text, uint8_t size = 251) {
    TestValue v{{dtString, size, 0}, std::vector<uint8_t>(text.begin(), text.end())};
    return v;
}
// Bytes that contain a zero must come as a std::string with an explicit length, as in the boolean
// varbytes case; a plain literal would end at the zero.
TestValue Raw(FieldTypeCode type, const std::string& bytes, uint8_t size) {
    return TestValue{{type, size, 0}, std::vector<uint8_t>(bytes.begin(), bytes.end())};
}
TestValue I16(int16_t v) { return Fixed(dtSmallInt, v); }
TestValue U16(uint16_t v) { return Fixed(dtWord, v); }
TestValue I32(int32_t v) { return Fixed(dtInteger, v); }
TestValue I64(int64_t v) { return Fixed(dtLargeInt, v); }
TestValue F64(double v) { return Fixed(dtFloat, v); }
// Takes a number and not a bool, so that tests can store unusual truth values: 5 converts to the
// text True and -1 to the smallint 1.
TestValue Bool(int16_t v) { return Fixed(dtBoolean, v); }
TestValue Date(int32_t day) { return Fixed(dtDate, day); }
TestValue Time(int32_t ms) { return Fixed(dtTime, ms); }
TestValue Stamp(double ms) { return Fixed(dtTimestamp, ms); }
// The currency counts ten-thousandths whatever the scale, so 123456 stands for 12.3456. The stored
// form always fills 34 bytes.
TestValue Bcd(varnok4::TCurrency currency, uint8_t scale) {
    TestValue v{{dtBCD, 34, scale}, std::vector<uint8_t>(34)};
    varnok4::WriteBcd(varnok4::CurrencyToBCD(currency, varnok4::TDecimalScale{scale}), v.Bytes.data());
    return v;
}
// A target shape without a value: the expected result of a failed conversion.
TestValue Shape(FieldTypeCode type, uint8_t size, uint8_t scale = 0) { return TestValue{{type, size, scale}, {}}; }

// A date that does not exist fails the test here, so a mistyped expectation is not mistaken for a
// conversion error.
int32_t DayOf(int year, int month, int day) {
    int32_t number = 0;
    EXPECT_TRUE(platform::TryEncodeDayNumber(year, month, day, number));
    return number;
}

struct Outcome {
    bool Converted;
    // The whole buffer after the call, not just the target's bytes, so that tests can see what
    // lies past the result.
    std::vector<uint8_t> Buffer;
};

// Conversion happens in place: the source bytes go to the start of a zeroed buffer and the result
// replaces them there. The zeros also end a string source, whose bytes come without a terminator.
Outcome Convert(const TestValue& from, const TValueShape& to) {
    std::vector<uint8_t> buffer(ValueBufferSize, 0);
    std::memcpy(buffer.data(), from.Bytes.data(), from.Bytes.size());
    const bool converted = ConvertFieldValue({.From = from.Shape, .To = to}, buffer);
    return {converted, buffer};
}

struct ConvertCase {
    const char* Name;
    TestValue From;
    TestValue To;  // the expected value, or a bare shape when the conversion fails
    bool Converted;
};

}  // namespace

// A number or date whose text does not fit the target size fails, as 123456 does for size 4. A
// string converted to a shorter string is cut instead.
TEST(Gen3ConvertFieldValue, TableOfPairs) {
    // 3 hours, 4 minutes and 5 seconds are 10800000 + 240000 + 5000 = 11045000 ms, the value the
    // "timestamp time" row expects back.
    const double stamp = double(DayOf(2020, 1, 2)) * MsPerDay + 3 * 3600000.0 + 4 * 60000 + 5000;
    // Smaller integer targets keep the low bits: 70000 - 65536 = 4464, and -1 as a word is 65535.
    // A float is truncated first, so -2.7 gives -2, and 1e20 keeps its low 64 bits, 1e20 - 5 *
    // 2^64 = 7766279631452241920. Text for a 32-bit integer is stricter: 3000000000 fails instead
    // of wrapping. 13:30 is 48600000 ms after midnight, and a time without a date lands on Day0. A
    // timestamp is rounded before it is split, so 0.4 ms before midnight already gives the next
    // day.
    const ConvertCase cases[] = {
        // From string: the canonical parsers and the integer texts.
        {"string date", Str("2020-02-29"), Date(DayOf(2020, 2, 29)), true},
        {"string date not a day", Str("2019-02-29"), Shape(dtDate, 4), false},
        {"string boolean", Str("tRuE"), Bool(1), true},
        {"string boolean false", Str("FALSE"), Bool(0), true},
        {"string boolean bad", Str("yes"), Shape(dtBoolean, 2), false},
        {"string smallint", Str("12"), I16(12), true},
        {"string smallint low bits", Str("70000"), I16(4464), true},
        {"string word low bits", Str("70000"), U16(4464), true},
        {"string integer", Str("-5"), I32(-5), true},
        {"string integer letters", Str("abc"), Shape(dtInteger, 4), false},
        {"string integer beyond int32", Str("3000000000"), Shape(dtInteger, 4), false},
        {"string largeint", Str("9223372036854775807"), I64(INT64_MAX), true},
        {"string float", Str("1.5"), F64(1.5), true},
        {"string bcd", Str("12.345"), Bcd(123450, 2), true},
        {"string bytes", Str("abcdef", 7), Raw(dtBytes, "abc", 3), true},
        {"string varbytes", Str("ab", 3), Raw(dtVarBytes, "ab", 10), true},
        {"string time", Str("13:30"), Time(48600000), true},
        {"string time 12 AM", Str("12:00 AM"), Time(0), true},
        {"string timestamp", Str("2020-01-02 03:04:05"), Stamp(stamp), true},
        {"string timestamp time alone", Str("13:30"), Stamp(Day0 * MsPerDay + 48600000), true},
        {"string blob", Str("x"), Shape(dtBlob, 8), false},
        // From date.
        {"date string", Date(Day0), Str("1899-12-30", 11), true},
        {"date bytes", Date(0x01020304), Raw(dtBytes, "\x04\x03\x02\x01", 4), true},
        {"date timestamp", Date(Day0 + 1), Stamp((Day0 + 1) * MsPerDay), true},
        {"date integer", Date(Day0), Shape(dtInteger, 4), false},
        {"date time", Date(Day0), Shape(dtTime, 4), false},
        // From boolean.
        {"boolean string", Bool(5), Str("True", 6), true},
        {"boolean string false", Bool(0), Str("False", 6), true},
        {"boolean smallint", Bool(-1), I16(1), true},
        {"boolean integer", Bool(1), I32(1), true},
        {"boolean word", Bool(0), U16(0), true},
        {"boolean largeint", Bool(1), I64(1), true},
        {"boolean bcd", Bool(1), Bcd(10000, 2), true},
        {"boolean varbytes", Bool(1), Raw(dtVarBytes, std::string("\x01\x00", 2), 2), true},
        {"boolean float", Bool(1), Shape(dtFloat, 8), false},
        {"boolean date", Bool(1), Shape(dtDate, 4), false},
        {"boolean time", Bool(1), Shape(dtTime, 4), false},
        {"boolean timestamp", Bool(1), Shape(dtTimestamp, 8), false},
        // From smallint and word: the only integers that convert to boolean.
        {"smallint string", I16(-5), Str("-5", 3), true},
        {"smallint boolean", I16(-5), Bool(1), true},
        {"smallint boolean zero", I16(0), Bool(0), true},
        {"smallint integer", I16(-5), I32(-5), true},
        {"smallint largeint", I16(-5), I64(-5), true},
        {"smallint word", I16(-5), U16(65531), true},
        {"smallint float", I16(-5), F64(-5), true},
        {"smallint bcd", I16(-5), Bcd(-50000, 0), true},
        {"smallint bytes", I16(0x0102), Raw(dtBytes, "\x02\x01", 2), true},
        {"smallint date", I16(1), Shape(dtDate, 4), false},
        {"word string", U16(65535), Str("65535", 6), true},
        {"word boolean", U16(2), Bool(1), true},
        {"word smallint", U16(65535), I16(-1), true},
        {"word integer", U16(65535), I32(65535), true},
        {"word largeint", U16(65535), I64(65535), true},
        {"word float", U16(7), F64(7), true},
        {"word bcd", U16(7), Bcd(70000, 1), true},
        {"word time", U16(7), Shape(dtTime, 4), false},
        // From integer and largeint.
        {"integer string", I32(70000), Str("70000", 6), true},
        {"integer smallint", I32(70000), I16(4464), true},
        {"integer word", I32(-1), U16(65535), true},
        {"integer largeint", I32(-7), I64(-7), true},
        {"integer float", I32(-7), F64(-7), true},
        {"integer bcd", I32(123), Bcd(1230000, 2), true},
        {"integer boolean", I32(1), Shape(dtBoolean, 2), false},
        {"integer timestamp", I32(1), Shape(dtTimestamp, 8), false},
        {"largeint string", I64(-9000000000LL), Str("-9000000000", 12), true},
        {"largeint smallint", I64((1LL << 40) + 5), I16(5), true},
        {"largeint integer", I64((1LL << 40) + 5), I32(5), true},
        {"largeint word", I64(-2), U16(65534), true},
        {"largeint float", I64(1LL << 40), F64(double(1LL << 40)), true},
        {"largeint bcd", I64(5), Bcd(50000, 0), true},
        {"largeint bcd beyond currency", I64(1LL << 62), Shape(dtBCD, 34), false},
        {"largeint boolean", I64(1), Shape(dtBoolean, 2), false},
        // From float: truncated, low bits, defined for every value.
        {"float string", F64(2.5), Str("2.5", 4), true},
        {"float integer", F64(-2.7), I32(-2), true},
        {"float smallint low bits", F64(70000.9), I16(4464), true},
        {"float word", F64(-1.5), U16(65535), true},
        {"float largeint", F64(-2.7), I64(-2), true},
        {"float largeint wraps", F64(1e20), I64(7766279631452241920LL), true},
        {"float integer wraps", F64(1e20), I32(int32_t(uint32_t(7766279631452241920ULL))), true},
        {"float integer NaN", F64(std::nan("")), Shape(dtInteger, 4), false},
        {"float integer infinity", F64(INFINITY), Shape(dtInteger, 4), false},
        {"float bcd", F64(2.5), Bcd(25000, 2), true},
        {"float bcd beyond currency", F64(1e300), Shape(dtBCD, 34), false},
        {"float boolean", F64(1), Shape(dtBoolean, 2), false},
        {"float date", F64(1), Shape(dtDate, 4), false},
        // From BCD: through its currency value.
        {"bcd string", Bcd(123456, 4), Str("12.3456", 8), true},
        {"bcd integer", Bcd(129000, 1), I32(12), true},
        {"bcd smallint", Bcd(-129000, 1), I16(-12), true},
        {"bcd word", Bcd(700000000, 0), U16(4464), true},
        {"bcd largeint", Bcd(-129000, 1), I64(-12), true},
        {"bcd float", Bcd(123456, 4), F64(12.3456), true},
        {"bcd boolean", Bcd(10000, 0), Shape(dtBoolean, 2), false},
        // From time and timestamp.
        {"time string", Time(48600000), Str("13:30", 6), true},
        {"time string seconds", Time(48605007), Str("13:30:05.7", 11), true},
        {"time timestamp", Time(48600000), Stamp(Day0 * MsPerDay + 48600000), true},
        {"time bytes", Time(1), Raw(dtBytes, std::string("\x01\x00\x00\x00", 4), 4), true},
        {"time date", Time(1), Shape(dtDate, 4), false},
        {"timestamp string", Stamp(stamp), Str("2020-01-02 03:04:05", 20), true},
        {"timestamp date", Stamp(stamp), Date(DayOf(2020, 1, 2)), true},
        {"timestamp date rounds first", Stamp((Day0 + 1) * MsPerDay - 0.4), Date(Day0 + 1), true},
        {"timestamp time", Stamp(stamp), Time(11045000), true},
        {"timestamp negative", Stamp(-5), Shape(dtDate, 4), false},
        {"timestamp integer", Stamp(stamp), Shape(dtInteger, 4), false},
        // From bytes: raw bytes to every target but a BLOB.
        {"bytes integer", Raw(dtBytes, "\x01\x02\x03", 3), I32(0x030201), true},
        {"varbytes string", Raw(dtVarBytes, "abc", 3), Str("abc", 10), true},
        {"bytes date", Raw(dtBytes, "\x01\x02\x03\x04\x05", 5), Date(0x04030201), true},
        // The same type: texts and bytes keep the shorter size, others stay.
        {"string cut", Str("abcdefghijklmnopqrst", 21), Raw(dtString, "abcdefghijk", 11), true},
        {"string shorter than target", Str("ab", 3), Str("ab", 11), true},
        {"bytes cut", Raw(dtBytes, "abcde", 5), Raw(dtBytes, "ab", 2), true},
        {"integer same", I32(-9), I32(-9), true},
        // A text result that does not fit is no result: a cut number is another number.
        {"integer string too long", I32(123456), Shape(dtString, 4), false},
        {"date string too long", Date(Day0), Shape(dtString, 5), false},
    };
    for (const ConvertCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const Outcome outcome = Convert(c.From, c.To.Shape);
        EXPECT_EQ(outcome.Converted, c.Converted);
        // The expectation stays all zeros for a failing row, since a failed conversion here must
        // clear the source. Comparing the full buffer also catches source bytes left behind a
        // shorter result, such as a float's 8 bytes turned into a 2-byte smallint.
        std::vector<uint8_t> expected(ValueBufferSize, 0);
        if (c.Converted) std::memcpy(expected.data(), c.To.Bytes.data(), c.To.Bytes.size());
        EXPECT_EQ(outcome.Buffer, expected);
    }
}

// Crosses ten source types with sixteen targets, so a pair that starts or stops converting shows
// up even without a row in the table above. String is not among the sources because no single text
// parses as every target; the bytes types appear in the table above and the test below.
TEST(Gen3ConvertFieldValue, UnlistedPairsFailWithAZeroedBufferAndListedOnesConvert) {
    // One sample per source that every listed target accepts.
    const TestValue samples[] = {Date(Day0), Bool(1), I16(1), I32(1), F64(1), Bcd(10000, 0), Time(1000),
                                 Stamp(Day0 * MsPerDay), U16(1), I64(1)};
    // Source first, target second. The set states the rules independently of ConvertFieldValue, so
    // a new or dropped conversion has to be entered here as well.
    const std::set<std::pair<int, int>> listed = {
        {dtDate, dtString},       {dtDate, dtBytes},        {dtDate, dtVarBytes},       {dtDate, dtTimestamp},
        {dtBoolean, dtString},    {dtBoolean, dtSmallInt},  {dtBoolean, dtInteger},     {dtBoolean, dtWord},
        {dtBoolean, dtLargeInt},  {dtBoolean, dtBCD},       {dtBoolean, dtBytes},       {dtBoolean, dtVarBytes},
        {dtSmallInt, dtString},   {dtSmallInt, dtBoolean},  {dtSmallInt, dtInteger},    {dtSmallInt, dtLargeInt},
        {dtSmallInt, dtFloat},    {dtSmallInt, dtBCD},      {dtSmallInt, dtBytes},      {dtSmallInt, dtVarBytes},
        {dtSmallInt, dtWord},     {dtInteger, dtString},    {dtInteger, dtSmallInt},    {dtInteger, dtWord},
        {dtInteger, dtFloat},     {dtInteger, dtBCD},       {dtInteger, dtBytes},       {dtInteger, dtVarBytes},
        {dtInteger, dtLargeInt},  {dtFloat, dtString},      {dtFloat, dtSmallInt},      {dtFloat, dtWord},
        {dtFloat, dtInteger},     {dtFloat, dtLargeInt},    {dtFloat, dtBCD},           {dtFloat, dtBytes},
        {dtFloat, dtVarBytes},    {dtBCD, dtString},        {dtBCD, dtSmallInt},        {dtBCD, dtWord},
        {dtBCD, dtInteger},       {dtBCD, dtLargeInt},      {dtBCD, dtFloat},           {dtBCD, dtBytes},
        {dtBCD, dtVarBytes},      {dtTime, dtString},       {dtTime, dtBytes},          {dtTime, dtVarBytes},
        {dtTime, dtTimestamp},    {dtTimestamp, dtString},  {dtTimestamp, dtDate},      {dtTimestamp, dtTime},
        {dtTimestamp, dtBytes},   {dtTimestamp, dtVarBytes}, {dtWord, dtString},        {dtWord, dtBoolean},
        {dtWord, dtSmallInt},     {dtWord, dtInteger},      {dtWord, dtLargeInt},       {dtWord, dtFloat},
        {dtWord, dtBCD},          {dtWord, dtBytes},        {dtWord, dtVarBytes},       {dtLargeInt, dtString},
        {dtLargeInt, dtSmallInt}, {dtLargeInt, dtWord},     {dtLargeInt, dtInteger},    {dtLargeInt, dtFloat},
        {dtLargeInt, dtBCD},      {dtLargeInt, dtBytes},    {dtLargeInt, dtVarBytes},
    };
    // Codes 13 and 14 are in no listed pair, so converting to them must fail for each source.
    const FieldTypeCode targets[] = {dtString, dtDate, dtBlob, dtBoolean, dtSmallInt, dtInteger, dtFloat, dtBCD,
                                     dtBytes, dtTime, dtTimestamp, dtWord, dtVarBytes, dtLargeInt,
                                     FieldTypeCode(13), FieldTypeCode(14)};
    for (const TestValue& sample : samples) {
        for (FieldTypeCode target : targets) {
            // A value already of the target type is in no listed pair either, yet it converts, so
            // it would fail the check below.
            if (target == sample.Shape.Type) continue;
            SCOPED_TRACE(std::to_string(sample.Shape.Type) + " -> " + std::to_string(target));
            // One shape serves all targets: 34 bytes are what a BCD value takes, and they also
            // hold the text of each sample.
            const Outcome outcome = Convert(sample, {target, 34, 2});
            const bool isListed = listed.count({sample.Shape.Type, target}) != 0;
            EXPECT_EQ(outcome.Converted, isListed);
            if (!isListed) {
                EXPECT_EQ(outcome.Buffer, std::vector<uint8_t>(ValueBufferSize, 0));
            }
        }
    }
}

TEST(Gen3ConvertFieldValue, SourcesWithoutRulesAreLeftAlone) {
    // True means here that there was nothing to do: the buffer still holds the source bytes. A
    // caller must not take it as proof that they now form a value of the target type.
    for (FieldTypeCode source : {dtNull, dtBlob, FieldTypeCode(13), FieldTypeCode(200)}) {
        const Outcome outcome = Convert(Raw(source, "\x07\x08", 8), {dtInteger, 4, 0});
        EXPECT_TRUE(outcome.Converted);
        EXPECT_EQ(outcome.Buffer[0], 7);
        EXPECT_EQ(outcome.Buffer[1], 8);
    }
    // This failure keeps the source bytes, unlike the unlisted pairs in the test before, which
    // leave a zeroed buffer.
    for (FieldTypeCode source : {dtBytes, dtVarBytes}) {
        const Outcome outcome = Convert(Raw(source, "\x07\x08", 2), {dtBlob, 8, 0});
        EXPECT_FALSE(outcome.Converted);
        EXPECT_EQ(outcome.Buffer[0], 7);
    }
    std::vector<uint8_t> small(100, 1);
    // Integer to string converts in a buffer of ValueBufferSize bytes; one of 100 bytes is refused
    // before the first write, as its unchanged content shows.
    EXPECT_FALSE(ConvertFieldValue({.From = {dtInteger, 4, 0}, .To = {dtString, 20, 0}}, small));
    EXPECT_EQ(small, std::vector<uint8_t>(100, 1));
}

// CoerceOperandValue stores a result even when it is inexact or out of range, and the flags tell
// the caller which. 2.9 to integer gives 2, inexact but in range; 70000 to smallint gives 4464,
// out of range. NaN and infinity give 0 and count as out of range.
TEST(Gen3CoerceOperandValue, ConvertsAndReportsExactnessAndRange) {
    struct Case {
        const char* Name;
        TestValue From;
        TestValue To;  // its bytes are the expected value
        // Exact means that the target holds the very value of the source, so no out-of-range row
        // in this table is exact.
        bool Exact, OutOfRange;
    } cases[] = {
        {"float to integer", F64(2.9), I32(2), false, false},
        {"float whole to integer", F64(-3.0), I32(-3), true, false},
        {"integer to smallint", I32(70000), I16(4464), false, true},
        {"smallint to word", I16(-1), U16(65535), false, true},
        {"word to integer", U16(65535), I32(65535), true, false},
        {"largeint to integer", I64(1LL << 32), I32(0), false, true},
        {"integer to largeint", I32(-8), I64(-8), true, false},
        {"float NaN to integer", F64(std::nan("")), I32(0), false, true},
        {"float infinity to largeint", F64(-INFINITY), I64(0), false, true},
        {"float beyond int64 wraps", F64(1e20), I64(7766279631452241920LL), false, true},
        {"bcd to smallint", Bcd(125000, 1), I16(12), false, false},
        {"bcd to float", Bcd(125000, 1), F64(12.5), true, false},
        {"bcd whole part taken exactly", Bcd(12345678901239999LL, 4), I64(1234567890123LL), false, false},
        {"bcd whole to integer", Bcd(-70000, 0), I32(-7), true, false},
        {"largeint to float", I64((1LL << 53) + 1), F64(double(1LL << 53)), false, false},
        {"integer to float", I32(7), F64(7), true, false},
        {"largeint to bcd", I64(5), Bcd(50000, 2), true, false},
        {"float to bcd rounds at the scale", F64(1.006), Bcd(10100, 2), false, false},
        {"largeint beyond currency to bcd", I64(1LL << 62), Bcd(0, 2), false, true},
        {"date to timestamp", Date(Day0 + 2), Stamp((Day0 + 2) * MsPerDay), true, false},
        {"timestamp at midnight to date", Stamp((Day0 + 2) * MsPerDay), Date(Day0 + 2), true, false},
        {"timestamp with a time to date", Stamp((Day0 + 2) * MsPerDay + 5), Date(Day0 + 2), false, false},
    };
    // The BCD row "taken exactly" rules out a detour through double: doubles near 1234567890123
    // are 1/4096 apart, so 1234567890123.9999 would become 1234567890124 before the fraction is
    // cut. Likewise 2^53 + 1 has no double of its own, reaches float as 2^53 and is reported
    // inexact. 1.006 is rounded at scale 2 to 1.01, while 2^62 is beyond the currency range and
    // leaves a BCD zero.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A nonzero filler shows which bytes the call wrote; in a zeroed target, a missing write
        // would pass for a result of 0.
        std::vector<uint8_t> target(ValueBufferSize, 0xEE);
        // Source and target are separate memory here, unlike ConvertFieldValue's single buffer. No
        // sizes are passed, so the types alone decide how many bytes are read and written.
        const TCoercion result = CoerceOperandValue(FieldTypeCode(c.From.Shape.Type), c.From.Bytes.data(),
                                                    FieldTypeCode(c.To.Shape.Type), c.To.Shape.Scale, target.data());
        EXPECT_TRUE(result.Converted);
        EXPECT_EQ(result.Exact, c.Exact);
        EXPECT_EQ(result.OutOfRange, c.OutOfRange);
        // Compares only the width of the target type; the filler behind it is not checked.
        EXPECT_EQ(std::vector<uint8_t>(target.begin(), target.begin() + c.To.Bytes.size()), c.To.Bytes);
    }
    // Pairs outside the table write nothing.
    for (auto [from, to] : {std::pair{Date(1), dtInteger}, std::pair{I32(1), dtDate}, std::pair{I32(1), dtInteger},
                            std::pair{Bcd(1, 0), dtBCD}, std::pair{Str("1"), dtInteger}, std::pair{I32(1), dtString}}) {
        // Equal types are refused as well, integer and BCD among them, although ConvertFieldValue
        // accepts integer to integer. A caller has to deal with them before the call.
        std::vector<uint8_t> target(ValueBufferSize, 0xEE);
        EXPECT_FALSE(CoerceOperandValue(FieldTypeCode(from.Shape.Type), from.Bytes.data(), to, 0, target.data()).Converted);
        EXPECT_EQ(target, std::vector<uint8_t>(ValueBufferSize, 0xEE));
    }
}

// The target comes first and the source second, the reverse of CoerceOperandValue:
// CastAllowed(dtTime, dtTimestamp) asks whether a timestamp may be cast to a time.
TEST(Gen3CastAllowed, Table) {
    EXPECT_FALSE(CastAllowed(dtBoolean, dtFloat));
    EXPECT_FALSE(CastAllowed(dtTime, dtDate));
    EXPECT_TRUE(CastAllowed(dtTime, dtTimestamp));
    EXPECT_TRUE(CastAllowed(dtBoolean, dtInteger));  // accepted; the conversion gives NULL
    // Casting and converting follow separate rules: a boolean may not be cast to integer, although
    // ConvertFieldValue turns one into 1. A cast to smallint is allowed.
    EXPECT_FALSE(CastAllowed(dtInteger, dtBoolean));
    EXPECT_TRUE(CastAllowed(dtSmallInt, dtBoolean));
    EXPECT_FALSE(CastAllowed(dtDate, dtTime));
    EXPECT_TRUE(CastAllowed(dtTimestamp, dtDate));
    EXPECT_TRUE(CastAllowed(dtDate, dtNull));
    EXPECT_FALSE(CastAllowed(dtFloat, dtDate));
    EXPECT_FALSE(CastAllowed(FieldTypeCode(13), dtString));
    // For these four targets the source does not matter, not even a code such as 13, which is
    // itself refused as a target above.
    for (int source = 0; source < 20; ++source) {
        for (FieldTypeCode target : {dtString, dtBlob, dtBytes, dtVarBytes})
            EXPECT_TRUE(CastAllowed(target, FieldTypeCode(source)));
    }
}

TEST(Gen3IsValidDefaultValue, Table) {
    struct Case {
        const char* Text;
        // A plain byte, so that rows can also hold bare codes such as 13.
        uint8_t Type;
        bool Valid;
    } cases[] = {
        {"current_date", dtDate, true},      {"current_date", dtTimestamp, true}, {"CURRENT_TIME", dtDate, false},
        {"Current_Time", dtTime, true},      {"CURRENT_TIMESTAMP", dtTime, false}, {"current_timestamp", dtTimestamp, true},
        {"2020-01-31", dtDate, true},        {"2020-02-30", dtDate, false},       {"13:30", dtTimestamp, true},
        {"2020-01-31 13:30", dtTimestamp, true}, {"13:30", dtTime, true},         {"25:00", dtTime, false},
        {"anything", dtString, true},        {"anything", dtBytes, true},         {"anything", dtVarBytes, true},
        {"", dtInteger, true},               {"", dtDate, true},                  {"true", dtBoolean, true},
        {"1", dtBoolean, false},             {"-32768", dtSmallInt, true},        {"32768", dtSmallInt, false},
        {"65535", dtWord, true},             {"-1", dtWord, false},               {"2147483648", dtInteger, false},
        {"9223372036854775807", dtLargeInt, true}, {"1.5", dtFloat, true},       {"1,5", dtFloat, false},
        {"12.3456", dtBCD, true},            {"x", dtBCD, false},                 {"x", dtBlob, true},
        {"x", 13, true},                     {"x", 0, true},
    };
    // Range checks are stricter than in converting: 32768 is no smallint default, while
    // ConvertFieldValue cuts the text 70000 to 4464. The current_ words match in any letter case
    // but only for a fitting type, so CURRENT_TIME is refused for a date. An empty text is valid
    // even for integer and date, and a boolean takes true but not 1.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Text) + " as " + std::to_string(c.Type));
        EXPECT_EQ(IsValidDefaultValue(c.Text, c.Type), c.Valid);
    }
}

TEST(Gen3IsValidTemporalText, StoresTheValueOrDateTimeZero) {
    // The buffer is input and output at once: it holds the text on entry and the stored value on
    // return.
    auto run = [](const std::string& text, FieldTypeCode type, bool valid, const TestValue& stored) {
        SCOPED_TRACE(text);
        // The zeros behind the copied text end it, since the call is given no text length.
        std::vector<uint8_t> buffer(ValueBufferSize, 0);
        std::memcpy(buffer.data(), text.data(), text.size());
        EXPECT_EQ(IsValidTemporalText(buffer, type), valid);
        EXPECT_TRUE(std::equal(stored.Bytes.begin(), stored.Bytes.end(), buffer.begin()));
    };
    // A text that does not parse still leaves a defined value: day 693594 for a date, 0 for a
    // time, and midnight of that day for a timestamp. The bytes alone do not reveal the failure,
    // as 12:00 AM stores 0 too; only the returned flag does.
    run("2019-02-29", dtDate, false, Date(Day0));
    run("2020-02-29", dtDate, true, Date(DayOf(2020, 2, 29)));
    run("12:00 PM", dtTime, true, Time(43200000));
    run("12:00 AM", dtTime, true, Time(0));
    run("nonsense", dtTime, false, Time(0));
    run("13:30", dtTimestamp, true, Stamp(Day0 * MsPerDay + 48600000));
    // The date at the front would parse, but the trailing x spoils the whole text and no part of
    // it is kept.
    run("2020-02-29 x", dtTimestamp, false, Stamp(Day0 * MsPerDay));
    // A string needs no parsing, so the text counts as valid and stays in the buffer unchanged.
    run("whatever", dtString, true, Raw(dtString, "whatever", 9));
    // A text without its zero is read to 255 characters at most.
    std::vector<uint8_t> unterminated(300, '1');
    EXPECT_FALSE(IsValidTemporalText(unterminated, dtDate));
}

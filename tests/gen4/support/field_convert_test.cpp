/*
 * Checks the conversion of a single field value from one column type to another, in place in one
 * buffer. A test loads the source value into a ValueBuffer, names the source and target shapes,
 * converts, and reads the same bytes back as the target type. Both the returned flag and the bytes
 * left behind matter, since a failed conversion still has a defined content, such as zeros or the
 * day of date-time 0. The fixture saves and restores the global format settings, because one test
 * changes the decimal separator.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "gen4/support/values.h"
#include "platform/datetime.h"
#include "platform/format_settings.h"

using namespace varnok4;

namespace {

// The size counts the terminator: Text(5) holds four characters.
constexpr TValueShape Text(uint16_t size) { return {dtString, size, 0}; }
// The byte size is the same for every scale; the scale alone sets how many decimals are kept.
constexpr TValueShape Bcd(uint8_t scale) { return {dtBCD, BcdValueSize, scale}; }
constexpr TValueShape Date{dtDate, 4, 0};
constexpr TValueShape Time{dtTime, 4, 0};
constexpr TValueShape Stamp{dtTimestamp, 8, 0};
constexpr TValueShape Bool{dtBoolean, 2, 0};
constexpr TValueShape Small{dtSmallInt, 2, 0};
constexpr TValueShape Int{dtInteger, 4, 0};
constexpr TValueShape Word{dtWord, 2, 0};
constexpr TValueShape Large{dtLargeInt, 8, 0};
constexpr TValueShape Float{dtFloat, 8, 0};

// A value buffer, filled with 0xEE so that untouched bytes show.
struct ValueBuffer {
    // The value must fit these 64 bytes, because the constructors and As copy without a bounds
    // check.
    std::array<uint8_t, 64> Bytes;
    ValueBuffer() { Bytes.fill(0xEE); }

    // Copies the raw bytes of the value, so the argument's type decides the width. That is why the
    // tests spell out int16_t{5} or int64_t{0} instead of passing a bare literal.
    template <class T>
    explicit ValueBuffer(T value) : ValueBuffer() { std::memcpy(Bytes.data(), &value, sizeof value); }
    // As a non-template it wins over the template for string literals; otherwise the pointer
    // itself would be copied. The + 1 brings the terminator along.
    explicit ValueBuffer(const char* text) : ValueBuffer() { std::memcpy(Bytes.data(), text, std::strlen(text) + 1); }

    // Copies instead of casting the pointer, which avoids alignment and aliasing trouble.
    template <class T>
    T As() const {
        T value;
        std::memcpy(&value, Bytes.data(), sizeof value);
        return value;
    }
    std::string Text() const { return reinterpret_cast<const char*>(Bytes.data()); }
    // The result counts ten-thousandths: 12.35 comes back as 123500.
    TCurrency Currency() const { return BCDToCurrency(ReadBcd(Bytes.data())); }
    bool Zero(size_t count) const {
        for (size_t k = 0; k < count; ++k)
            if (Bytes[k] != 0) return false;
        return true;
    }
    // Source and target share the buffer, so a second call converts the result of the first, and a
    // test that needs the source again must build a new buffer.
    bool Convert(const TValueShape& from, const TValueShape& to) {
        return ConvertFieldValue({.From = from, .To = to}, Bytes);
    }
};

// The success flag of the encoding is dropped, so pass real dates.
int32_t Day(int y, int m, int d) {
    int32_t n = 0;
    platform::TryEncodeDayNumber(y, m, d, n);
    return n;
}

// The day is widened to double before multiplying, as 25 days of milliseconds already exceed
// int32_t.
double StampMs(int32_t day, int32_t ms) {
    return static_cast<double>(day) * MSecsPerDay + ms;
}

class ConvertFieldValueTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = platform::FormatSettings; }
    // Runs after failed expectations too, so a changed separator does not reach the next test.
    void TearDown() override { platform::FormatSettings = saved_; }

private:
    platform::TFormatSettings saved_;
};

}  // namespace

TEST_F(ConvertFieldValueTest, SameTypeCutsOnlyStrings) {
    ValueBuffer text("abcdefghij");
    // Between strings a value that is too long is cut and still succeeds: ten characters become
    // four plus the terminator. Numbers written as text fail instead, see TextTargetTooSmallFails.
    EXPECT_TRUE(text.Convert(Text(20), Text(5)));
    EXPECT_EQ(text.Text(), "abcd");
    ValueBuffer number(int32_t{70000});
    EXPECT_TRUE(number.Convert(Int, Int));
    EXPECT_EQ(number.As<int32_t>(), 70000);
}

TEST_F(ConvertFieldValueTest, FromText) {
    struct IntCase {
        const char* Text;
        TValueShape To;
        bool Ok;
        int64_t Value;
    };
    // 16-bit targets keep the low 16 bits, so 70000 becomes 70000 - 65536 = 4464 and -1 read as a
    // Word is 65535. A 32-bit target refuses 2147483648, one above its maximum. A $ marks
    // hexadecimal. Text gives a true boolean the value 1, while numbers give -1.
    const IntCase ints[] = {
        {"70000", Small, true, 4464},
        {"70000", Word, true, 4464},
        {"-1", Word, true, 65535},
        {"$FF", Int, true, 255},
        {"2147483648", Int, false, 0},
        {"9223372036854775807", Large, true, INT64_MAX},
        {"abc", Int, false, 0},
        {"true", Bool, true, 1},
        {"FALSE", Bool, true, 0},
        {"yes", Bool, false, 0},
    };
    for (const IntCase& c : ints) {
        ValueBuffer b(c.Text);
        EXPECT_EQ(b.Convert(Text(24), c.To), c.Ok) << c.Text;
        // Reads exactly the target's width, as a wider read would take in the 0xEE filling. Word
        // is read unsigned, otherwise 65535 would show as -1.
        const int64_t value = c.To.Size == 2   ? (c.To.Type == dtWord ? b.As<uint16_t>() : b.As<int16_t>())
                              : c.To.Size == 4 ? b.As<int32_t>()
                                               : b.As<int64_t>();
        EXPECT_EQ(value, c.Value) << c.Text;
    }

    ValueBuffer date("2007-03-05");
    EXPECT_TRUE(date.Convert(Text(11), Date));
    EXPECT_EQ(date.As<int32_t>(), Day(2007, 3, 5));
    // February 30 has the right form but does not exist. The failed date target holds DateDelta,
    // not zero bytes.
    ValueBuffer badDate("2007-02-30");
    EXPECT_FALSE(badDate.Convert(Text(11), Date));
    EXPECT_EQ(badDate.As<int32_t>(), DateDelta);  // date-time 0

    // The part after the point is a count of milliseconds, not a fraction: 3600000 + 120000 + 3000
    // + 4 = 3723004, so .4 means 4 ms and not 400.
    ValueBuffer time("1:2:3.4");
    EXPECT_TRUE(time.Convert(Text(8), Time));
    EXPECT_EQ(time.As<int32_t>(), 3723004);

    ValueBuffer stamp("2007-03-05 10:00");
    EXPECT_TRUE(stamp.Convert(Text(17), Stamp));
    EXPECT_EQ(stamp.As<double>(), StampMs(Day(2007, 3, 5), 36000000));
    // Also before the day of date-time 0 the time of day counts forward from midnight: 6 hours add
    // 21600000 ms.
    ValueBuffer early("1800-01-01 06:00");
    EXPECT_TRUE(early.Convert(Text(17), Stamp));
    EXPECT_EQ(early.As<double>(), StampMs(Day(1800, 1, 1), 21600000));
    // Text without a date lands on the day of date-time 0, whereas a value of type Time becomes a
    // timestamp of today.
    ValueBuffer timeOnly("10:00");
    EXPECT_TRUE(timeOnly.Convert(Text(6), Stamp));
    EXPECT_EQ(timeOnly.As<double>(), StampMs(DateDelta, 36000000));
    // The suffix makes the whole text invalid, and the 10:00 before it leaves no trace in the
    // result.
    ValueBuffer badStamp("10:00 PM");
    EXPECT_FALSE(badStamp.Convert(Text(9), Stamp));
    EXPECT_EQ(badStamp.As<double>(), StampMs(DateDelta, 0));

    ValueBuffer real("1.5E-7");
    EXPECT_TRUE(real.Convert(Text(7), Float));
    EXPECT_EQ(real.As<double>(), 1.5e-7);
}

TEST_F(ConvertFieldValueTest, TextAndPackedDecimalsFollowTheLocaleSeparator) {
    ValueBuffer dotted("12.345");
    EXPECT_TRUE(dotted.Convert(Text(7), Bcd(2)));
    EXPECT_EQ(dotted.Currency(), 123500);  // 12.35 at scale 2
    // Converts the packed value left by the previous step, so the text shows the rounded 12.35 and
    // not the original digits.
    EXPECT_TRUE(dotted.Convert(Bcd(2), Text(10)));
    EXPECT_EQ(dotted.Text(), "12.35");

    // From here on packed decimals are both read and written with a comma.
    platform::FormatSettings.DecimalSeparator = ',';
    ValueBuffer comma("12,5");
    EXPECT_TRUE(comma.Convert(Text(5), Bcd(1)));
    EXPECT_EQ(comma.Currency(), 125000);
    EXPECT_TRUE(comma.Convert(Bcd(1), Text(10)));
    EXPECT_EQ(comma.Text(), "12,5");
    // Floats stay canonical whatever the locale.
    ValueBuffer real("1.5");
    EXPECT_TRUE(real.Convert(Text(4), Float));
    EXPECT_EQ(real.As<double>(), 1.5);
    EXPECT_TRUE(real.Convert(Float, Text(10)));
    EXPECT_EQ(real.Text(), "1.5");
}

TEST_F(ConvertFieldValueTest, TextToBytesCopiesTheZeroFilledWorkArea) {
    ValueBuffer b("ab");
    // Index 2 holds the terminator, so this byte lies within the 6 source bytes but outside the
    // text. The zeros expected below show that it is not carried over.
    b.Bytes[3] = 'X';  // behind the terminator, inside the source
    EXPECT_TRUE(b.Convert(Text(6), {dtBytes, 6, 0}));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.Bytes.data()), 6), std::string("ab\0\0\0\0", 6));
    // The first byte behind the 6-byte target keeps its filling.
    EXPECT_EQ(b.Bytes[6], 0xEE);

    ValueBuffer blob("ab");
    EXPECT_FALSE(blob.Convert(Text(6), {dtBlob, 8, 0}));
    EXPECT_TRUE(blob.Zero(8));
}

TEST_F(ConvertFieldValueTest, FromDatesTimesAndTimestamps) {
    ValueBuffer date(Day(2007, 3, 5));
    EXPECT_TRUE(date.Convert(Date, Stamp));
    EXPECT_EQ(date.As<double>(), StampMs(Day(2007, 3, 5), 0));

    ValueBuffer dateText(Day(2007, 3, 5));
    EXPECT_TRUE(dateText.Convert(Date, Text(11)));
    EXPECT_EQ(dateText.Text(), "2007-03-05");

    // There is no rule from a date to a float: the call fails and clears the 8 bytes of the
    // target.
    ValueBuffer noRule(Day(2007, 3, 5));
    EXPECT_FALSE(noRule.Convert(Date, Float));
    EXPECT_TRUE(noRule.Zero(8));

    // Seconds are left out of the text when they and the milliseconds are zero.
    ValueBuffer time(int32_t{13 * 3600000 + 5 * 60000});
    EXPECT_TRUE(time.Convert(Time, Text(9)));
    EXPECT_EQ(time.Text(), "13:05");

    // A time becomes a timestamp of today.
    const int32_t before = platform::DateTimeToTimeStamp(platform::Date()).Date;
    ValueBuffer today(int32_t{3723004});
    EXPECT_TRUE(today.Convert(Time, Stamp));
    const int32_t after = platform::DateTimeToTimeStamp(platform::Date()).Date;
    const double ms = today.As<double>();
    EXPECT_TRUE(ms == StampMs(before, 3723004) || ms == StampMs(after, 3723004)) << ms;

    // One past the last valid time of day, which is MSecsPerDay - 1.
    ValueBuffer badTime(int32_t{MSecsPerDay});
    EXPECT_FALSE(badTime.Convert(Time, Text(13)));
    EXPECT_EQ(badTime.Text(), "");

    // 06:00:01.500 on a day before date-time 0. Three buffers are needed because each conversion
    // overwrites its source.
    const double stampValue = StampMs(Day(1800, 1, 1), 21600000 + 1500);
    ValueBuffer s1(stampValue), s2(stampValue), s3(stampValue);
    EXPECT_TRUE(s1.Convert(Stamp, Date));
    EXPECT_EQ(s1.As<int32_t>(), Day(1800, 1, 1));
    EXPECT_TRUE(s2.Convert(Stamp, Time));
    EXPECT_EQ(s2.As<int32_t>(), 21601500);
    // The text has 23 characters, so with its terminator it exactly fills the 24 bytes.
    EXPECT_TRUE(s3.Convert(Stamp, Text(24)));
    EXPECT_EQ(s3.Text(), "1800-01-01 06:00:01.500");

    ValueBuffer garbage(std::numeric_limits<double>::quiet_NaN());
    EXPECT_FALSE(garbage.Convert(Stamp, Date));
    EXPECT_EQ(garbage.As<int32_t>(), DateDelta);
}

// A canonical text that does not fit its target fails instead of being cut.
TEST_F(ConvertFieldValueTest, TextTargetTooSmallFails) {
    // Six digits and the terminator need 7 bytes: a target of 4 fails and is cleared, a target of
    // 7 just fits.
    ValueBuffer number(int32_t{123456});
    EXPECT_FALSE(number.Convert(Int, Text(4)));
    EXPECT_TRUE(number.Zero(4));
    ValueBuffer fits(int32_t{123456});
    EXPECT_TRUE(fits.Convert(Int, Text(7)));
    EXPECT_EQ(fits.Text(), "123456");
}

TEST_F(ConvertFieldValueTest, FromBooleans) {
    // Whatever is not zero counts as true. Converted to a number, true becomes 1 whatever was
    // stored, so the 5 in t2 ends as 1.
    ValueBuffer t1(int16_t{-1}), t2(int16_t{5}), t3(int16_t{1}), t4(int16_t{1}), f(int16_t{0});
    EXPECT_TRUE(t1.Convert(Bool, Text(6)));
    EXPECT_EQ(t1.Text(), "True");
    EXPECT_TRUE(f.Convert(Bool, Text(6)));
    EXPECT_EQ(f.Text(), "False");
    EXPECT_TRUE(t2.Convert(Bool, Large));
    EXPECT_EQ(t2.As<int64_t>(), 1);
    EXPECT_TRUE(t3.Convert(Bool, Bcd(2)));
    EXPECT_EQ(t3.Currency(), 10000);
    EXPECT_FALSE(t4.Convert(Bool, Date));
    EXPECT_TRUE(t4.Zero(4));
}

TEST_F(ConvertFieldValueTest, BetweenIntegerTypes) {
    struct Case {
        TValueShape From;
        int64_t Value;
        TValueShape To;
        int64_t Expected;
    };
    // Narrowing keeps the low bits and still succeeds: -5 as a Word is 65536 - 5 = 65531, -70000
    // is -70000 + 2 * 65536 = 61072, and 2^40 + 1 cut to 32 bits is 1. Widening keeps the sign of
    // Small and treats Word as unsigned.
    const Case cases[] = {
        {Small, -5, Int, -5},            {Small, -5, Large, -5},        {Small, -5, Word, 65531},
        {Word, 65535, Int, 65535},       {Word, 65535, Large, 65535},   {Word, 65535, Small, -1},
        {Int, 70000, Small, 4464},       {Int, -70000, Word, 61072},    {Int, -7, Large, -7},
        {Large, (int64_t{1} << 40) + 1, Int, 1},                        {Large, -1, Word, 65535},
    };
    for (const Case& c : cases) {
        ValueBuffer b;
        // Takes the low bytes of the 64-bit value, which come first on a little-endian machine.
        std::memcpy(b.Bytes.data(), &c.Value, c.From.Size);
        EXPECT_TRUE(b.Convert(c.From, c.To)) << c.Value;
        int64_t got = 0;
        switch (c.To.Type) {
            case dtSmallInt: got = b.As<int16_t>(); break;
            case dtWord: got = b.As<uint16_t>(); break;
            case dtInteger: got = b.As<int32_t>(); break;
            default: got = b.As<int64_t>(); break;
        }
        EXPECT_EQ(got, c.Expected) << c.Value;
    }
}

TEST_F(ConvertFieldValueTest, NumbersToTextBooleanFloatAndBcd) {
    ValueBuffer text(int16_t{-5});
    EXPECT_TRUE(text.Convert(Small, Text(8)));
    EXPECT_EQ(text.Text(), "-5");

    // Booleans written from numbers are -1.
    ValueBuffer fromInt(int32_t{7}), fromFloat(0.5), fromBcd, zero(int64_t{0});
    // One ten-thousandth, the smallest amount that scale 4 can hold, still counts as true.
    WriteBcd(CurrencyToBCD(1, TDecimalScale{4}), fromBcd.Bytes.data());
    EXPECT_TRUE(fromInt.Convert(Int, Bool));
    EXPECT_EQ(fromInt.As<int16_t>(), -1);
    EXPECT_TRUE(fromFloat.Convert(Float, Bool));
    EXPECT_EQ(fromFloat.As<int16_t>(), -1);
    EXPECT_TRUE(fromBcd.Convert(Bcd(4), Bool));
    EXPECT_EQ(fromBcd.As<int16_t>(), -1);
    EXPECT_TRUE(zero.Convert(Large, Bool));
    EXPECT_EQ(zero.As<int16_t>(), 0);

    // 2^53 + 1 has no exact double. It becomes 2^53, and the loss is not reported as a failure.
    ValueBuffer real(int64_t{(int64_t{1} << 53) + 1});
    EXPECT_TRUE(real.Convert(Large, Float));
    EXPECT_EQ(real.As<double>(), 9007199254740992.0);

    ValueBuffer money(int32_t{-12});
    EXPECT_TRUE(money.Convert(Int, Bcd(2)));
    EXPECT_EQ(money.Currency(), -120000);
    // Times 10000 this is 9223372036854780000, just above the int64_t maximum of
    // 9223372036854775807.
    ValueBuffer bigMoney(int64_t{922337203685478});  // beyond the currency range
    EXPECT_FALSE(bigMoney.Convert(Large, Bcd(2)));
    EXPECT_TRUE(bigMoney.Zero(BcdValueSize));
}

TEST_F(ConvertFieldValueTest, FromFloat) {
    struct Case {
        double Value;
        TValueShape To;
        bool Ok;
        int64_t Expected;
    };
    // Fractions are cut toward zero, so -2.9 gives -2. 70000.7 is first cut to 70000 and then
    // wraps to 4464. Values outside the integer range and NaN fail and leave 0.
    const Case cases[] = {
        {2.9, Int, true, 2},
        {-2.9, Int, true, -2},
        {70000.7, Small, true, 4464},
        {1e30, Int, false, 0},
        {std::numeric_limits<double>::quiet_NaN(), Large, false, 0},
        {-9.2e18, Large, true, -9200000000000000000},
    };
    for (const Case& c : cases) {
        ValueBuffer b(c.Value);
        EXPECT_EQ(b.Convert(Float, c.To), c.Ok) << c.Value;
        const int64_t got = c.To.Type == dtSmallInt ? b.As<int16_t>() : c.To.Type == dtInteger ? b.As<int32_t>() : b.As<int64_t>();
        EXPECT_EQ(got, c.Expected) << c.Value;
    }
    // Packed decimals round where integers truncate: 1.23456 at scale 4 becomes 1.2346.
    ValueBuffer money(1.23456);
    EXPECT_TRUE(money.Convert(Float, Bcd(4)));
    EXPECT_EQ(money.Currency(), 12346);
    // The sum is stored as 0.30000000000000004; the text is rounded to fewer digits, which hides
    // the binary error.
    ValueBuffer text(0.1 + 0.2);
    EXPECT_TRUE(text.Convert(Float, Text(20)));
    EXPECT_EQ(text.Text(), "0.3");
    ValueBuffer huge(1e20);
    EXPECT_FALSE(huge.Convert(Float, Bcd(2)));
}

TEST_F(ConvertFieldValueTest, FromBcd) {
    // Builds a buffer holding a packed value from an amount in ten-thousandths, so 123450 with
    // scale 3 is 12.345.
    auto bcd = [](TCurrency c, uint8_t scale) {
        ValueBuffer b;
        WriteBcd(CurrencyToBCD(c, TDecimalScale{scale}), b.Bytes.data());
        return b;
    };
    // -12.9 is cut toward zero to -12, not rounded to -13.
    ValueBuffer truncated = bcd(-129000, 1);
    EXPECT_TRUE(truncated.Convert(Bcd(1), Int));
    EXPECT_EQ(truncated.As<int32_t>(), -12);
    ValueBuffer real = bcd(123450, 3);
    EXPECT_TRUE(real.Convert(Bcd(3), Float));
    EXPECT_EQ(real.As<double>(), 12.345);
    ValueBuffer noRule = bcd(10000, 2);
    EXPECT_FALSE(noRule.Convert(Bcd(2), Time));
    EXPECT_TRUE(noRule.Zero(4));
}

TEST_F(ConvertFieldValueTest, BytesAndUnconvertibleSources) {
    ValueBuffer bytes;
    for (uint8_t k = 0; k < 8; ++k) bytes.Bytes[k] = static_cast<uint8_t>(0x41 + k);
    // The source bytes stay as they are except for the last byte of the 4-byte target, which is
    // set to zero. Byte 4 lies behind the target and is untouched.
    EXPECT_TRUE(bytes.Convert({dtBytes, 8, 0}, Int));
    EXPECT_EQ(bytes.Bytes[2], 0x43);
    EXPECT_EQ(bytes.Bytes[3], 0);  // the byte at to size - 1
    EXPECT_EQ(bytes.Bytes[4], 0x45);

    ValueBuffer toBlob(int64_t{-1});
    EXPECT_FALSE(toBlob.Convert({dtVarBytes, 8, 0}, {dtBlob, 8, 0}));
    EXPECT_TRUE(toBlob.Zero(8));

    // Raw targets keep the source bytes.
    ValueBuffer raw(int32_t{0x01020304});
    // Although the target size is 2, all four source bytes remain, and the call succeeds.
    EXPECT_TRUE(raw.Convert(Int, {dtVarBytes, 2, 0}));
    EXPECT_EQ(raw.As<int32_t>(), 0x01020304);

    // For these source types the call reports success without touching the buffer, so a true
    // result does not prove that a conversion took place.
    for (auto type : {dtBlob, dtNull, static_cast<FieldTypeCode>(13)}) {
        ValueBuffer untouched(int64_t{0x1122334455667788});
        EXPECT_TRUE(untouched.Convert({type, 8, 0}, Int)) << int{type};
        EXPECT_EQ(untouched.As<int64_t>(), 0x1122334455667788);
    }
}

TEST_F(ConvertFieldValueTest, RefusesABufferTooSmallForTheShapes) {
    // Both the source and the target must fit the buffer. In the first call the 8-byte target is
    // too large, in the second the 8-byte source. The refusal comes before any write, so the '1'
    // survives.
    std::array<uint8_t, 4> small{'1', '2', 0, 0};
    EXPECT_FALSE(ConvertFieldValue({.From = Text(4), .To = Large}, small));
    EXPECT_EQ(small[0], '1');
    EXPECT_FALSE(ConvertFieldValue({.From = Large, .To = Int}, small));
}

/*
 * Checks the conversion of values to and from a fixed canonical text that does not follow the
 * locale, along with the validity tests built around such text. Expected date-times are built from
 * a day number and milliseconds, the split form that also keeps dates before 1899-12-30 exact.
 * Refusals are compared by their message, which quotes the offending text. Tests that change the
 * global format settings must restore them, since other tests read the same settings.
 */
#include "gen4/support/values.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/datetime.h"
#include "platform/exceptions.h"
#include "platform/format_settings.h"

using namespace varnok4;

namespace {

// Goes through the split form, time first and day second, rather than adding a fraction to a day.
// That addition would give wrong times for dates before 1899-12-30. The time parts are not range
// checked.
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    int32_t day = 0;
    EXPECT_TRUE(platform::TryEncodeDayNumber(y, mo, d, day));
    return platform::TimeStampToDateTime({((h * 60 + mi) * 60 + s) * 1000 + ms, day});
}

// Comparing whole milliseconds avoids comparing day fractions, which a double cannot always hold
// exactly.
int32_t MSecsOf(TDateTime value) {
    return platform::DateTimeToTimeStamp(value).Time;
}

// Returns the error's message, or "(no error)" when nothing was thrown, so a text that is wrongly
// accepted shows up as a readable mismatch. Other exception types pass through.
template <class F>
std::string ConvertMessage(F&& parse) {
    try {
        parse();
    } catch (const platform::EConvertError& e) {
        return e.Message;
    }
    return "(no error)";
}

// Swaps in a comma decimal separator for one test.
class CommaLocale : public ::testing::Test {
protected:
    // The thousand separator becomes the dot, so code that wrongly used the locale would not find
    // its decimal point in "1.5".
    void SetUp() override {
        saved_ = platform::FormatSettings;
        platform::FormatSettings.DecimalSeparator = ',';
        platform::FormatSettings.ThousandSeparator = '.';
    }
    // The framework calls this even after a fatal assertion in the test body.
    void TearDown() override { platform::FormatSettings = saved_; }

private:
    platform::TFormatSettings saved_;
};

}  // namespace

TEST(CanonicalText, Dates) {
    EXPECT_EQ(FormatCanonicalDate(At(2007, 3, 5)), "2007-03-05");
    EXPECT_EQ(FormatCanonicalDate(At(33, 1, 1)), "0033-01-01");
    // The time of day must not shift the date: neither 18:00 on a day before 1899-12-30, where the
    // date-time is negative, nor the last millisecond of 9999. One day later the year would need
    // five digits, which is an error.
    EXPECT_EQ(FormatCanonicalDate(At(1800, 6, 1, 18)), "1800-06-01");
    EXPECT_EQ(FormatCanonicalDate(At(9999, 12, 31, 23, 59, 59, 999)), "9999-12-31");
    EXPECT_THROW(FormatCanonicalDate(At(9999, 12, 31) + 1), platform::EConvertError);
}

TEST(CanonicalText, Times) {
    struct Case {
        int H, M, S, Ms;
        TClockMode Clock;
        const char* Text;
    };
    // Zero seconds are left out, and any milliseconds go with them, so 09:05:00.250 is written
    // "09:05". Milliseconds are written as a plain count without padding: 5 ms is ".5", not half a
    // second.
    const Case cases[] = {
        {9, 5, 0, 0, TClockMode::cm24Hour, "09:05"},
        {9, 5, 7, 0, TClockMode::cm24Hour, "09:05:07"},
        {9, 5, 7, 5, TClockMode::cm24Hour, "09:05:07.5"},
        {9, 5, 7, 250, TClockMode::cm24Hour, "09:05:07.250"},
        {9, 5, 0, 250, TClockMode::cm24Hour, "09:05"},
        {0, 30, 0, 0, TClockMode::cm12Hour, "12:30 AM"},
        {12, 0, 0, 0, TClockMode::cm12Hour, "12:00 PM"},
        {13, 0, 0, 0, TClockMode::cm12Hour, "01:00 PM"},
        {23, 59, 59, 999, TClockMode::cm12Hour, "11:59:59.999 PM"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatCanonicalTime(c.Clock, At(2000, 1, 1, c.H, c.M, c.S, c.Ms)), c.Text) << c.Text;
    EXPECT_EQ(FormatCanonicalTimestamp(TClockMode::cm24Hour, At(2007, 3, 5, 10)), "2007-03-05 10:00");
    EXPECT_EQ(FormatCanonicalTimestamp(TClockMode::cm12Hour, At(1800, 1, 1, 6, 0, 1)), "1800-01-01 06:00:01 AM");
}

TEST(CanonicalText, ParseDate) {
    EXPECT_EQ(ParseCanonicalDate("2007-03-05"), At(2007, 3, 5));
    EXPECT_EQ(ParseCanonicalDate("2007-3-5"), At(2007, 3, 5));
    EXPECT_EQ(ParseCanonicalDate("0001-01-01"), At(1, 1, 1));
    // Refused are impossible days, missing or extra parts, years outside 1 to 9999 and a trailing
    // blank. Leading zeros are optional, as "2007-3-5" above shows.
    for (const char* bad : {"2007-02-30", "2007-03", "20070305", "0-1-1", "10000-01-01", "2007-03-05 ",
                            "2007-03-05-01", "a-b-c", ""})
        EXPECT_EQ(ConvertMessage([&] { ParseCanonicalDate(bad); }), "'" + std::string(bad) + "' is not a valid date");
}

TEST(CanonicalText, ParseTime) {
    struct Case {
        const char* Text;
        int32_t MSecs;
    };
    // The marker may come before or after the time, in either case and without a blank, and outer
    // blanks are ignored. The number after the dot counts milliseconds: "09:05:07.5" is 32707
    // seconds and 5 ms, 32707005.
    const Case cases[] = {
        {"12:00 AM", 0},
        {"12:00 pm", 43200000},
        {"1:2:3.4", 3723004},
        {"10:30PM", 81000000},
        {"am 9:15", 33300000},
        {" 23:59:59.999 ", 86399999},
        {"09:05:07.5", 32707005},
    };
    for (const Case& c : cases) EXPECT_EQ(MSecsOf(ParseCanonicalTime(c.Text)), c.MSecs) << c.Text;
    EXPECT_LT(ParseCanonicalTime("23:59:59.999"), 1.0);  // a time alone is date-time 0 plus the time
    // Minutes are required, milliseconds need seconds before them and stop at 999, and an hour
    // above 12 cannot take a marker.
    for (const char* bad : {"24:00", "10", "10:60", "10:00:60", "10:00:00.1000", "13:00 PM", "a:b", "10:20.5", ""})
        EXPECT_EQ(ConvertMessage([&] { ParseCanonicalTime(bad); }), "'" + std::string(bad) + "' is not a valid time");
}

TEST(CanonicalText, ParseTimestamp) {
    EXPECT_EQ(ParseCanonicalTimestamp("2007-03-05 10:00"), At(2007, 3, 5, 10));
    EXPECT_EQ(ParseCanonicalTimestamp("2007-03-05"), At(2007, 3, 5));
    // A time without a date falls on DateDelta, the day number of date-time 0, so the joined value
    // is only the fraction 10/24.
    const platform::TTimeStamp timeOnly = ParseCanonicalTimestampParts("10:00");
    EXPECT_EQ(timeOnly.Date, DateDelta);
    EXPECT_EQ(timeOnly.Time, 36000000);
    EXPECT_EQ(ParseCanonicalTimestamp("10:00"), 10.0 / 24);
    // "10:00 PM" is refused here although a time alone may carry a marker after a blank. A leading
    // blank is refused too, unlike in ParseCanonicalTime.
    for (const char* bad : {"10:00 PM", "2007-02-30 10:00", "2007-03-05 25:00", " 2007-03-05 10:00", "x"})
        EXPECT_EQ(ConvertMessage([&] { ParseCanonicalTimestamp(bad); }),
                  "'" + std::string(bad) + "' is not a valid date and time");
}

// Date and time join in the split form: a date before 1899-12-30 keeps its time
// (added as a fraction, 06:00 would come out as 18:00 of the next day).
TEST(CanonicalText, TimestampBeforeDayZeroKeepsItsTime) {
    // 1800-01-01 is day -36522, and 06:00 makes it -36522.25, because the fraction counts away
    // from zero. Plain addition would give -36521.75.
    const TDateTime value = ParseCanonicalTimestamp("1800-01-01 06:00");
    EXPECT_LT(value, 0);
    int y, mo, d, h, mi, s, ms;
    platform::DecodeDate(value, y, mo, d);
    platform::DecodeTime(value, h, mi, s, ms);
    // Packs the date into one number so a single check covers year, month and day.
    EXPECT_EQ(y * 10000 + mo * 100 + d, 18000101);
    EXPECT_EQ(h, 6);
    EXPECT_EQ(FormatCanonicalTimestamp(TClockMode::cm24Hour, value), "1800-01-01 06:00");
    const platform::TTimeStamp parts = ParseCanonicalTimestampParts("1899-12-29 06:00");
    EXPECT_EQ(parts.Date, DateDelta - 1);
    EXPECT_EQ(parts.Time, 21600000);
}

TEST(CanonicalText, Booleans) {
    EXPECT_EQ(FormatCanonicalBoolean(true), "True");
    EXPECT_EQ(FormatCanonicalBoolean(false), "False");
    // Letter case is ignored but blanks are not, as the last check shows.
    EXPECT_TRUE(ParseCanonicalBoolean("true"));
    EXPECT_TRUE(ParseCanonicalBoolean("TRUE"));
    EXPECT_FALSE(ParseCanonicalBoolean("fAlSe"));
    EXPECT_EQ(ConvertMessage([] { ParseCanonicalBoolean("yes"); }), "'yes' is not a valid boolean");
    EXPECT_FALSE(IsValidCanonicalBoolean(" true"));
}

TEST_F(CommaLocale, CanonicalNumbersIgnoreTheLocale) {
    EXPECT_EQ(FormatCanonicalFloat(1.5), "1.5");
    EXPECT_EQ(FormatCanonicalFloat(1e20), "1E20");
    EXPECT_EQ(FormatCanonicalFloat(1.5e-7), "1.5E-7");
    // Currency is held in ten-thousandths, so 12345 is 1.2345, and -5000 is -0.5 with trailing
    // zeros dropped.
    EXPECT_EQ(FormatCanonicalCurrency(12345), "1.2345");
    EXPECT_EQ(FormatCanonicalCurrency(-5000), "-0.5");
    EXPECT_EQ(ParseCanonicalFloat("1.5"), 1.5);
    EXPECT_EQ(ParseCanonicalCurrency("1.5"), 15000);
    EXPECT_THROW(ParseCanonicalFloat("1,5"), platform::EConvertError);
    EXPECT_THROW(ParseCanonicalCurrency("x"), platform::EConvertError);
}

TEST(Validity, TextTests) {
    struct Case {
        const char* Text;
        bool Integer, SmallInt, Word, LargeInt, Float, Currency;
    };
    // The rows sit on the limits: -32768 is the lowest SmallInt, 65535 the highest Word, and
    // 2147483648 is one above the 32-bit range. "$FFFF" is hexadecimal, which the integer tests
    // accept and the float and currency tests do not. 1e300 fits a double but not currency.
    const Case cases[] = {
        {"42", true, true, true, true, true, true},
        {"-32768", true, true, false, true, true, true},
        {"-32769", true, false, false, true, true, true},
        {"65535", true, false, true, true, true, true},
        {"65536", true, false, false, true, true, true},
        {"$FFFF", true, false, true, true, false, false},
        {"2147483648", false, false, false, true, true, true},
        {"1.5", false, false, false, false, true, true},
        {"1e300", false, false, false, false, true, false},
        {"abc", false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsValidIntegerText(c.Text), c.Integer) << c.Text;
        EXPECT_EQ(IsValidSmallIntText(c.Text), c.SmallInt) << c.Text;
        EXPECT_EQ(IsValidWordText(c.Text), c.Word) << c.Text;
        EXPECT_EQ(IsValidLargeIntText(c.Text), c.LargeInt) << c.Text;
        EXPECT_EQ(IsValidCanonicalFloat(c.Text), c.Float) << c.Text;
        EXPECT_EQ(IsValidCanonicalCurrency(c.Text), c.Currency) << c.Text;
    }
    EXPECT_TRUE(IsValidCanonicalDate("2008-02-29"));
    EXPECT_FALSE(IsValidCanonicalDate("2007-02-29"));
    EXPECT_TRUE(IsValidCanonicalTime("12:00 pm"));
    EXPECT_FALSE(IsValidCanonicalTime("12"));
    EXPECT_TRUE(IsValidCanonicalTimestamp("2007-03-05 10:00"));
    EXPECT_FALSE(IsValidCanonicalTimestamp("10:00 PM"));
}

TEST(Validity, LocaleTextsFollowTheSettings) {
    // The settings are restored by hand on the last line, so the checks here must stay EXPECT: an
    // ASSERT that failed would return first and leave the changed formats to later tests.
    const platform::TFormatSettings saved = platform::FormatSettings;
    EXPECT_TRUE(IsValidLocaleDate("3/5/2007"));
    EXPECT_FALSE(IsValidLocaleDate("2007-03-05"));
    EXPECT_TRUE(IsValidLocaleTime("10:30 PM"));
    EXPECT_TRUE(IsValidLocaleDateTime("3/5/2007 10:30"));
    platform::FormatSettings.ShortDateFormat = "yyyy-MM-dd";
    platform::FormatSettings.DateSeparator = '-';
    EXPECT_TRUE(IsValidLocaleDate("2007-03-05"));
    EXPECT_FALSE(IsValidLocaleDate("3/5/2007"));
    platform::FormatSettings = saved;
}

TEST(Validity, TemporalTextBecomesItsBinaryForm) {
    uint8_t buffer[32];
    // Fills the buffer with 0x7F before copying the text and its zero, so bytes that the
    // conversion fails to write show up as a wrong value. The text may have at most 31 characters.
    auto load = [&](const char* text) {
        std::memset(buffer, 0x7F, sizeof buffer);
        std::memcpy(buffer, text, std::strlen(text) + 1);
    };
    int32_t i32 = 0;
    double f64 = 0;

    load("2007-03-05");
    EXPECT_TRUE(IsValidTemporalText(buffer, dtDate));
    std::memcpy(&i32, buffer, 4);
    EXPECT_EQ(i32, 732740);

    load("2007-02-30");
    // A refused text still overwrites the buffer with date-time 0: DateDelta for a date, 0 for a
    // time, and DateDelta times MSecsPerDay for a timestamp.
    EXPECT_FALSE(IsValidTemporalText(buffer, dtDate));
    std::memcpy(&i32, buffer, 4);
    EXPECT_EQ(i32, DateDelta);

    load("1:2:3.4");
    EXPECT_TRUE(IsValidTemporalText(buffer, dtTime));
    std::memcpy(&i32, buffer, 4);
    EXPECT_EQ(i32, 3723004);

    load("25:00");
    EXPECT_FALSE(IsValidTemporalText(buffer, dtTime));
    std::memcpy(&i32, buffer, 4);
    EXPECT_EQ(i32, 0);

    load("2007-03-05 10:00");
    EXPECT_TRUE(IsValidTemporalText(buffer, dtTimestamp));
    std::memcpy(&f64, buffer, 8);
    // The timestamp is a double in milliseconds: day 732740 times MSecsPerDay plus ten hours,
    // 36000000.
    EXPECT_EQ(f64, 732740.0 * MSecsPerDay + 36000000);

    load("10:00");  // a time alone lands on day 693594
    EXPECT_TRUE(IsValidTemporalText(buffer, dtTimestamp));
    std::memcpy(&f64, buffer, 8);
    EXPECT_EQ(f64, 693594.0 * MSecsPerDay + 36000000);

    load("nonsense");
    EXPECT_FALSE(IsValidTemporalText(buffer, dtTimestamp));
    std::memcpy(&f64, buffer, 8);
    EXPECT_EQ(f64, 693594.0 * MSecsPerDay);

    load("nonsense");
    EXPECT_TRUE(IsValidTemporalText(buffer, dtInteger));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer)), "nonsense");

    // Three bytes cannot hold the 4-byte day number, so the call must answer false without
    // writing.
    uint8_t small[3] = {'x', 0, 0};
    EXPECT_FALSE(IsValidTemporalText(small, dtDate));
    EXPECT_EQ(small[0], 'x');
}

TEST(Values, NormalizeBoolean) {
    // Every non-zero value becomes 1, including -1 and both ends of the 16-bit range.
    const int16_t cases[][2] = {{0, 0}, {1, 1}, {-1, 1}, {2, 1}, {-32768, 1}, {32767, 1}};
    for (const auto& c : cases) EXPECT_EQ(NormalizeBoolean(c[0]), c[1]) << c[0];
}

TEST(Values, LargeIntToCurrency) {
    struct Case {
        int64_t Value;
        TCurrency Currency;
    };
    // The last decimal digit gives the number of decimals of the digits before it. 251 is 25 with
    // one decimal, 2.5, stored as 25000; 723 is 72 with three, 0.072, stored as 720. The sign
    // applies to the whole, and a single digit leaves nothing before it, so the result is 0.
    const Case cases[] = {
        {251, 25000},
        {452, 4500},
        {723, 720},
        {-251, -25000},
        {10, 10000},
        {0, 0},
        {5, 0},
        {-7, 0},
        // Sixteen digits read exactly: 1234567890123.45
        {1234567890123452, 12345678901234500},
    };
    for (const Case& c : cases) EXPECT_EQ(LargeIntToCurrency(c.Value), c.Currency) << c.Value;
    // The last digit 0 means no decimals, and times 10000 the amount no longer fits 64 bits, which
    // must raise an error rather than wrap.
    EXPECT_THROW(LargeIntToCurrency(9223372036854775800), platform::EConvertError);  // 922337203685477580 units
}

TEST(Values, RaiseConvertErrorFillsTheArgument) {
    EXPECT_EQ(ConvertMessage([] { RaiseConvertError("'%s' is not a valid date", "x-y"); }), "'x-y' is not a valid date");
}

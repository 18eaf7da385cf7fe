/*
 * Checks the reading and writing of dates, times, timestamps and numbers whose text layout is
 * given by a caller's format or separator. The parsers that return a value report bad text by
 * EConvertError, which two small wrappers turn into an empty optional for the case tables. The
 * buffer functions convert in place: one 64-byte array carries text in and binary out, or the
 * reverse, and failure is a false result with a defined fallback content. Tests that change the
 * global format settings hold a guard, so the tests stay independent.
 */
#include "gen4/support/user_formats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "gen4/support/dates.h"
#include "platform/datetime.h"
#include "platform/exceptions.h"
#include "platform/format_settings.h"

using namespace varnok4;

namespace {

// Keeps the process's format settings and restores them.
class FormatSettingsGuard {
public:
    // Takes a full copy, so a test may change several settings. The destructor puts them back even
    // when an ASSERT returns early or an exception leaves the test.
    FormatSettingsGuard() : Saved(platform::FormatSettings) {}
    ~FormatSettingsGuard() { platform::FormatSettings = Saved; }

private:
    platform::TFormatSettings Saved;
};

// Uses EXPECT because ASSERT needs a function returning void, so a bad date in a case table marks
// the test as failed but lets it go on.
int32_t Day(int year, int month, int day) {
    int32_t n = 0;
    EXPECT_TRUE(platform::TryEncodeDayNumber(year, month, day, n));
    return n;
}

// 13:02:03.004 gives ((13 * 60 + 2) * 60 + 3) * 1000 + 4 = 46923004. Nothing is range checked.
int32_t Msecs(int h, int m, int s, int ms) { return ((h * 60 + m) * 60 + s) * 1000 + ms; }

// Turns a refusal into nullopt so that good and bad texts share one table. The message is checked
// on the way, and an exception of another type still escapes and fails the test.
std::optional<int32_t> DateOf(const std::string& text, const std::string& format) {
    try {
        return ParseDateByFormat(text, format);
    } catch (const platform::EConvertError& e) {
        EXPECT_EQ(std::string(e.what()), "'" + text + "' is not a valid date");
        return std::nullopt;
    }
}

std::optional<int32_t> TimeOf(const std::string& text, const std::string& format) {
    try {
        return ParseTimeByFormat(text, format);
    } catch (const platform::EConvertError& e) {
        EXPECT_EQ(std::string(e.what()), "'" + text + "' is not a valid time");
        return std::nullopt;
    }
}

using Buffer = std::array<uint8_t, 64>;

// The array starts as zeros, so a text shorter than 64 bytes is zero-terminated. The copy has no
// length check; longer text must not be passed.
Buffer TextBuffer(const std::string& text) {
    Buffer b{};
    std::memcpy(b.data(), text.data(), text.size());
    return b;
}

// The argument's type sets the width that is written: 4 bytes for int32_t, 8 for double. Callers
// therefore cast literals where the type matters.
template <class T>
Buffer ValueBuffer(T value) {
    Buffer b{};
    std::memcpy(b.data(), &value, sizeof value);
    return b;
}

// Copies the bytes out instead of casting the pointer, as the byte array promises no alignment for
// T.
template <class T>
T ValueOf(const Buffer& b) {
    T value;
    std::memcpy(&value, b.data(), sizeof value);
    return value;
}

// Reads up to the first zero byte, so the buffer must contain a terminator.
std::string TextOf(const Buffer& b) { return reinterpret_cast<const char*>(b.data()); }

}  // namespace

TEST(UserFormats, DatesInAnyOrderWithTheTwoDigitWindow) {
    FormatSettingsGuard guard;
    // The window starts in 1976 whatever the year is now.
    platform::FormatSettings.TwoDigitYearCenturyWindow = uint16_t(CurrentYear() - 1976);
    struct Case {
        std::string Format, Text;
        std::optional<int32_t> Expected;
    };
    // With a window starting in 1976, 76 stays 1976, while 75 and 07 lie before it and move on a
    // century, to 2075 and 2007.
    const Case cases[] = {
        {"dd/mm/yy", "05/03/07", Day(2007, 3, 5)},
        {"dd/mm/yy", "05/03/75", Day(2075, 3, 5)},
        {"dd/mm/yy", "05/03/76", Day(1976, 3, 5)},
        {"DD/MM/YYYY", "05/03/0033", Day(33, 3, 5)},  // four characters: no window
        {"yyyy-mm-dd", "2007-03-05", Day(2007, 3, 5)},
        {"m.d.yyyy", "3.5.2007", Day(2007, 3, 5)},
        {"yyyy mm-dd", "2007-03-05", Day(2007, 3, 5)},  // blanks in the format are no separator
        {"dd/mm/yyyy", "30/02/2007", std::nullopt},
        {"dd/mm/yyyy", "05-03-2007", std::nullopt},
        {"dd/mm/yyyy", "05/03/", std::nullopt},
        {"dd/mm/yyyy", "xx/03/2007", std::nullopt},
        {"dd/mm", "05/03", std::nullopt},  // no year part: year 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Format + " " + c.Text);
        EXPECT_EQ(DateOf(c.Text, c.Format), c.Expected);
    }
    // Window 0 reads two digits in the current century.
    platform::FormatSettings.TwoDigitYearCenturyWindow = 0;
    // Integer division drops the last two digits: for 2024 this is 2024 / 100 * 100 + 99 = 2099.
    EXPECT_EQ(DateOf("01/01/99", "dd/mm/yy"), Day(CurrentYear() / 100 * 100 + 99, 1, 1));
}

TEST(UserFormats, TimesIn24And12HourForm) {
    struct Case {
        std::string Format, Text;
        std::optional<int32_t> Expected;
    };
    // Parts that the format does not name count as zero, but parts that it names must be in the
    // text. In the 12-hour form 12 AM is hour 0 and 12 PM is hour 12; other PM hours gain 12.
    const Case cases[] = {
        {"hh:mm:ss.zzz ampm", "01:02:03.004 PM", Msecs(13, 2, 3, 4)},
        {"hh:mm:ss.zzz ampm", "12:00:00.000 AM", 0},
        {"hh:mm:ss.zzz ampm", "12:30:00.000 pm", Msecs(12, 30, 0, 0)},
        {"hh:mm:ss.zzz ampm", "12:30:00.000", Msecs(0, 30, 0, 0)},  // 12-hour reading, no marker
        {"h:m AM/PM", "11:59 PM", Msecs(23, 59, 0, 0)},
        {"hh:mm:ss.zzz", "23:59:59.999", Msecs(23, 59, 59, 999)},
        {"hh:mm:ss.zzz", "1:2:3.4", Msecs(1, 2, 3, 4)},
        {"ss-mm-hh", "03-02-01", Msecs(1, 2, 3, 0)},
        {"hh:mm", "24:00", std::nullopt},
        {"hh:mm:ss", "10:60:00", std::nullopt},
        {"hh:mm:ss.zzz", "10:00", std::nullopt},  // parts missing
        {"hh:mm", "10:x", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Format + " " + c.Text);
        EXPECT_EQ(TimeOf(c.Text, c.Format), c.Expected);
    }
}

TEST(UserFormats, Timestamps) {
    // A timestamp is a double counting milliseconds: day number times 86400000 plus the time.
    // Values up to year 9999 stay far below 2^53, so exact comparison works.
    EXPECT_EQ(ParseTimestampByFormat("2007-03-05 01:02:03.004 PM", "yyyy-mm-dd", "hh:mm:ss.zzz ampm"),
              double(Day(2007, 3, 5)) * 86400000.0 + Msecs(13, 2, 3, 4));
    // The text lacks its time part, then the date format is empty, then the time format is. The
    // error quotes the whole text, not just the part that failed.
    for (const auto& [text, date, time] : {std::tuple{"2007-03-05", "yyyy-mm-dd", "hh:mm"},
                                           std::tuple{"2007-03-05 10:00", "", "hh:mm"},
                                           std::tuple{"2007-03-05 10:00", "yyyy-mm-dd", ""}}) {
        try {
            ParseTimestampByFormat(text, date, time);
            ADD_FAILURE() << text;
        } catch (const platform::EConvertError& e) {
            EXPECT_EQ(std::string(e.what()), "'" + std::string(text) + "' is not a valid date and time");
        }
    }
}

TEST(UserFormats, FormattedValuesRoundTrip) {
    const std::string dateFormat = "yyyy-mm-dd", timeFormat = "hh:mm:ss.zzz ampm";
    struct Case {
        FieldTypeCode Type;
        Buffer Binary;
        std::string Text;
    };
    const Case cases[] = {
        {dtDate, ValueBuffer(Day(33, 1, 1)), "0033-01-01"},
        {dtDate, ValueBuffer(Day(9999, 12, 31)), "9999-12-31"},
        {dtTime, ValueBuffer(Msecs(13, 2, 3, 4)), "01:02:03.004 PM"},
        {dtTime, ValueBuffer(0), "12:00:00.000 AM"},
        {dtTimestamp, ValueBuffer(double(Day(1850, 6, 1)) * 86400000.0 + Msecs(6, 0, 0, 1)),
         "1850-06-01 06:00:00.001 AM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        Buffer b = c.Binary;
        // The same buffer is formatted and then parsed back. ASSERT stops here because the later
        // checks mean nothing after a failed conversion.
        ASSERT_TRUE(FormatFormattedValue(b, c.Type, dateFormat, timeFormat));
        EXPECT_EQ(TextOf(b), c.Text);
        ASSERT_TRUE(ParseFormattedValue(b, c.Type, dateFormat, timeFormat));
        // Only the bytes of the value are compared, 8 for a timestamp and 4 for a date or time;
        // whatever follows them in the buffer is left out.
        const size_t width = c.Type == dtTimestamp ? 8 : 4;
        EXPECT_TRUE(std::equal(b.begin(), b.begin() + width, c.Binary.begin()));
    }
    // Failures answer false: date-time 0 when reading, the empty text when writing.
    Buffer b = TextBuffer("2007-02-30");
    EXPECT_FALSE(ParseFormattedValue(b, dtDate, dateFormat, timeFormat));
    EXPECT_EQ(ValueOf<int32_t>(b), platform::DateDelta);
    b = TextBuffer("soon");
    EXPECT_FALSE(ParseFormattedValue(b, dtTimestamp, dateFormat, timeFormat));
    EXPECT_EQ(ValueOf<double>(b), double(platform::DateDelta) * 86400000.0);
    // Each value is just outside its range: day 0, a time one past 86399999 (23:59:59.999), and a
    // negative timestamp.
    for (const auto& [type, binary] : {std::pair{dtDate, ValueBuffer(int32_t(0))},
                                      std::pair{dtTime, ValueBuffer(int32_t(86400000))},
                                      std::pair{dtTimestamp, ValueBuffer(-1.0)}}) {
        b = binary;
        EXPECT_FALSE(FormatFormattedValue(b, type, dateFormat, timeFormat));
        EXPECT_EQ(TextOf(b), "");
    }
    // A text longer than the buffer is a failure, not a cut value.
    std::array<uint8_t, 8> small{};
    const int32_t day = Day(2007, 3, 5);
    std::memcpy(small.data(), &day, 4);
    // "2007-03-05" takes ten characters before any terminator, which eight bytes cannot hold.
    EXPECT_FALSE(FormatFormattedValue(small, dtDate, dateFormat, timeFormat));
    // Other types are left alone.
    b = TextBuffer("abc");
    EXPECT_TRUE(ParseFormattedValue(b, dtString, dateFormat, timeFormat));
    EXPECT_TRUE(FormatFormattedValue(b, dtInteger, dateFormat, timeFormat));
    EXPECT_EQ(TextOf(b), "abc");
}

TEST(UserFormats, NumbersWithTheirSeparator) {
    FormatSettingsGuard guard;
    // The separator argument must win over the global one, so each check runs with both settings,
    // one of which differs from the argument.
    for (const char locale : {'.', ','}) {
        SCOPED_TRACE(locale);
        platform::FormatSettings.DecimalSeparator = locale;
        EXPECT_EQ(ParseFloatWithSeparator("1,5", ','), 1.5);
        EXPECT_EQ(ParseFloatWithSeparator("-2;25E2", ';'), -225.0);
        // Currency is an integer in ten-thousandths: 12.3456 is 123456.
        EXPECT_EQ(ParseCurrencyWithSeparator("12,3456", ','), 123456);
        EXPECT_EQ(FormatFloatWithSeparator(',', 1.5), "1,5");
        EXPECT_EQ(FormatCurrencyWithSeparator(';', 123456), "12;3456");
        EXPECT_THROW(ParseFloatWithSeparator("1,5x", ','), platform::EConvertError);

        Buffer b = TextBuffer("12,345");
        // Scale 2 rounds 12.345 to 12.35, which is 123500 as currency. The buffer then holds the
        // BCD value that the next steps read and format.
        EXPECT_TRUE(ParseNumberText(b, dtBCD, TDecimalScale{2}, ','));
        EXPECT_EQ(BCDToCurrency(ReadBcd(b.data())), 123500);
        EXPECT_TRUE(FormatNumberValue(b, dtBCD, ','));
        EXPECT_EQ(TextOf(b), "12,35");
        b = TextBuffer("0,25");
        EXPECT_TRUE(ParseNumberText(b, dtFloat, {}, ','));
        EXPECT_EQ(ValueOf<double>(b), 0.25);
        EXPECT_TRUE(FormatNumberValue(b, dtFloat, ','));
        EXPECT_EQ(TextOf(b), "0,25");
    }
    // Unreadable numbers leave a binary zero in the buffer, and a NaN, which has no text here,
    // leaves the empty text. Both answer false.
    Buffer b = TextBuffer("1.2.3");
    EXPECT_FALSE(ParseNumberText(b, dtFloat, {}, '.'));
    EXPECT_EQ(ValueOf<double>(b), 0.0);
    b = TextBuffer("x");
    EXPECT_FALSE(ParseNumberText(b, dtBCD, TDecimalScale{2}, '.'));
    EXPECT_EQ(BCDToCurrency(ReadBcd(b.data())), 0);
    b = ValueBuffer(std::numeric_limits<double>::quiet_NaN());
    EXPECT_FALSE(FormatNumberValue(b, dtFloat, '.'));
    EXPECT_EQ(TextOf(b), "");
    b = TextBuffer("abc");
    // Types that these functions do not convert answer true and keep their bytes.
    EXPECT_TRUE(ParseNumberText(b, dtInteger, {}, ','));
    EXPECT_TRUE(FormatNumberValue(b, dtString, ','));
    EXPECT_EQ(TextOf(b), "abc");
}

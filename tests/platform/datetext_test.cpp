/*
 * Checks how text is turned into dates, times and both together under given format settings.
 * Parsed values are not compared as floating-point numbers: small helpers split them into a day
 * number and milliseconds since midnight, and expected days are encoded from year, month and day.
 * Expectations that depend on the current year are computed when the test runs.
 */
#include "platform/datetext.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace platform;

namespace {

int32_t DayOf(TDateTime value) {
    return DateTimeToTimeStamp(value).Date;
}

int32_t MSecsOf(TDateTime value) {
    return DateTimeToTimeStamp(value).Time;
}

// The result of the encoding is not checked: a date that does not exist would leave n at 0, so
// callers pass real dates only.
int32_t Day(int y, int m, int d) {
    int32_t n = 0;
    TryEncodeDayNumber(y, m, d, n);
    return n;
}

int ThisYear() {
    int y, m, d;
    DecodeDate(Date(), y, m, d);
    return y;
}

}  // namespace

TEST(LocaleDate, FollowsTheSettingsOrderAndSeparator) {
    const TFormatSettings us;
    TDateTime value = 0;
    ASSERT_TRUE(TryStrToDate("3/5/2007", value, us));
    EXPECT_EQ(DayOf(value), Day(2007, 3, 5));
    // Blanks around the text are ignored, and a missing year means the current one.
    ASSERT_TRUE(TryStrToDate(" 3/5 ", value, us));
    EXPECT_EQ(DayOf(value), Day(ThisYear(), 3, 5));
    EXPECT_FALSE(TryStrToDate("2/30/2007", value, us));
    EXPECT_FALSE(TryStrToDate("2007-03-05", value, us));
    EXPECT_FALSE(TryStrToDate("3/5/2007/1", value, us));
    EXPECT_FALSE(TryStrToDate("3", value, us));

    TFormatSettings german;
    german.ShortDateFormat = "dd.MM.yyyy";
    german.DateSeparator = '.';
    ASSERT_TRUE(TryStrToDate("5.3.2007", value, german));
    EXPECT_EQ(DayOf(value), Day(2007, 3, 5));
    EXPECT_FALSE(TryStrToDate("3/5/2007", value, german));
}

TEST(LocaleDate, TwoDigitYearsFallInTheCenturyWindow) {
    TFormatSettings settings;
    settings.TwoDigitYearCenturyWindow = 50;
    // The window starts 50 years back. If the current year were 2030, base would be 1980: "80"
    // gives 1980, while "79" falls just below the start and gives 2079.
    const int base = ThisYear() - 50;
    TDateTime value = 0;
    // The year just below the window's start moves a century on.
    const int below = (base - 1) % 100;
    char text[16];
    std::snprintf(text, sizeof text, "1/1/%02d", below);
    ASSERT_TRUE(TryStrToDate(text, value, settings));
    EXPECT_EQ(DayOf(value), Day(base - 1 + 100, 1, 1));
    std::snprintf(text, sizeof text, "1/1/%02d", base % 100);
    ASSERT_TRUE(TryStrToDate(text, value, settings));
    EXPECT_EQ(DayOf(value), Day(base, 1, 1));
    // Four digits are taken as they stand.
    ASSERT_TRUE(TryStrToDate("1/1/0033", value, settings));
    EXPECT_EQ(DayOf(value), Day(33, 1, 1));
}

TEST(LocaleTime, HoursMinutesSecondsAndMarkers) {
    const TFormatSettings us;
    struct Case {
        const char* Text;
        bool Valid;
        int32_t MSecs;
    };
    // Expected times are milliseconds since midnight: 1:02:03.004 PM is 13 * 3600000 + 2 * 60000 +
    // 3 * 1000 + 4 = 46923004. An hour alone is valid only with a marker, and a marker may not go
    // with hour 13.
    const Case cases[] = {
        {"10:30", true, 37800000},
        {"1:02:03.004 PM", true, 46923004},
        {"12:00 AM", true, 0},
        {"12:00 pm", true, 43200000},
        {"PM 1:00", true, 46800000},
        {"3 PM", true, 54000000},
        {"23:59:59", true, 86399000},
        {"13:00 PM", false, 0},
        {"24:00", false, 0},
        {"10:60", false, 0},
        {"10", false, 0},
        {"10:30:00:00", false, 0},
        {"a:b", false, 0},
    };
    for (const Case& c : cases) {
        TDateTime value = 0;
        EXPECT_EQ(TryStrToTime(c.Text, value, us), c.Valid) << c.Text;
        if (c.Valid) { EXPECT_EQ(MSecsOf(value), c.MSecs) << c.Text; }
    }
}

TEST(LocaleDateTime, DateTimeOrBoth) {
    const TFormatSettings us;
    TDateTime value = 0;
    ASSERT_TRUE(TryStrToDateTime("3/5/2007 10:30 PM", value, us));
    EXPECT_EQ(DayOf(value), Day(2007, 3, 5));
    EXPECT_EQ(MSecsOf(value), 81000000);
    ASSERT_TRUE(TryStrToDateTime("3/5/1800 06:00", value, us));  // before day 0: time kept
    EXPECT_EQ(DayOf(value), Day(1800, 3, 5));
    EXPECT_EQ(MSecsOf(value), 21600000);
    // A time without a date falls on day 0 of the date-time scale, whose day number is DateDelta.
    ASSERT_TRUE(TryStrToDateTime("10:30", value, us));
    EXPECT_EQ(DayOf(value), DateDelta);
    EXPECT_FALSE(TryStrToDateTime("3/5/2007 x", value, us));
    EXPECT_FALSE(TryStrToDateTime("", value, us));
}

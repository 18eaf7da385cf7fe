#include "platform/datetime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/exceptions.h"

using namespace platform;

TEST(DayNumber, KnownDates) {
    struct Case {
        int Year, Month, Day;
        int32_t Expected;
    };
    const Case cases[] = {
        {1, 1, 1, 1},
        {1, 12, 31, 365},
        {1899, 12, 30, 693594},
        {1900, 3, 1, 693655},
        {2000, 2, 29, 730179},
        {9999, 12, 31, 3652059},
    };
    for (const Case& c : cases) {
        int32_t day = 0;
        ASSERT_TRUE(TryEncodeDayNumber(c.Year, c.Month, c.Day, day)) << c.Year << "-" << c.Month;
        EXPECT_EQ(day, c.Expected) << c.Year << "-" << c.Month << "-" << c.Day;
    }
}

TEST(DayNumber, RejectsDatesThatDoNotExist) {
    const int cases[][3] = {{1900, 2, 29}, {2007, 2, 30}, {2007, 4, 31}, {2007, 13, 1},
                            {2007, 0, 1},  {2007, 1, 0},  {0, 1, 1},     {10000, 1, 1}};
    for (const auto& c : cases) {
        int32_t day = 0;
        EXPECT_FALSE(TryEncodeDayNumber(c[0], c[1], c[2], day)) << c[0] << "-" << c[1] << "-" << c[2];
    }
    EXPECT_THROW(EncodeDate(2007, 2, 30), EConvertError);
    EXPECT_THROW(EncodeTime(24, 0, 0, 0), EConvertError);
    EXPECT_THROW(EncodeTime(0, 0, 0, 1000), EConvertError);
}

// Every day of the calendar decodes to a date that encodes back to it, and
// consecutive days are consecutive dates.
TEST(DayNumber, EveryDayRoundTrips) {
    int prevYear = 0, prevMonth = 12, prevDay = 31;
    for (int32_t n = MinDayNumber; n <= MaxDayNumber; ++n) {
        int y = 0, m = 0, d = 0;
        ASSERT_TRUE(TryDecodeDayNumber(n, y, m, d)) << n;
        int32_t back = 0;
        ASSERT_TRUE(TryEncodeDayNumber(y, m, d, back)) << n;
        ASSERT_EQ(back, n);
        const bool next = (y == prevYear && m == prevMonth && d == prevDay + 1) ||
                          (y == prevYear && m == prevMonth + 1 && d == 1) || (y == prevYear + 1 && m == 1 && d == 1);
        ASSERT_TRUE(next) << n;
        prevYear = y, prevMonth = m, prevDay = d;
    }
    int y, m, d;
    EXPECT_FALSE(TryDecodeDayNumber(0, y, m, d));
    EXPECT_FALSE(TryDecodeDayNumber(MaxDayNumber + 1, y, m, d));
}

TEST(DateTime, EncodeDecodeAroundDayZero) {
    EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
    EXPECT_EQ(EncodeDate(1899, 12, 29), -1.0);
    EXPECT_EQ(EncodeTime(6, 0, 0, 0), 0.25);

    // Before day 0 the fraction still counts forward from midnight.
    int y, mo, d, h, mi, s, ms;
    DecodeDate(-1.25, y, mo, d);
    DecodeTime(-1.25, h, mi, s, ms);
    EXPECT_EQ(y * 10000 + mo * 100 + d, 18991229);
    EXPECT_EQ(h, 6);
    EXPECT_EQ(DayOfWeek(0), 7);          // 1899-12-30 was a Saturday
    EXPECT_EQ(DayOfWeek(EncodeDate(2010, 1, 1)), 6);  // Friday
}

TEST(TimeStamp, SplitAndJoinKeepTheCalendarMeaning) {
    const TTimeStamp early = DateTimeToTimeStamp(-1.25);
    EXPECT_EQ(early.Date, DateDelta - 1);
    EXPECT_EQ(early.Time, 6 * 3600000);
    EXPECT_EQ(TimeStampToDateTime(early), -1.25);
    EXPECT_EQ(TimeStampToDateTime({6 * 3600000, DateDelta + 1}), 1.25);

    // A time that rounds to 24:00 moves to the next day, on both sides of day 0.
    EXPECT_EQ(DateTimeToTimeStamp(0.9999999999).Date, DateDelta + 1);
    EXPECT_EQ(DateTimeToTimeStamp(0.9999999999).Time, 0);
    EXPECT_EQ(DateTimeToTimeStamp(-1.9999999999).Date, DateDelta);
    EXPECT_EQ(DateTimeToTimeStamp(-1.9999999999).Time, 0);

    const TTimeStamp stamp{45296789, 733105};
    EXPECT_EQ(TimeStampToMSecs(stamp), 733105.0 * MSecsPerDay + 45296789);
    const TTimeStamp back = MSecsToTimeStamp(TimeStampToMSecs(stamp));
    EXPECT_EQ(back.Date, stamp.Date);
    EXPECT_EQ(back.Time, stamp.Time);
}

TEST(TimeStamp, RejectsValuesThatHoldNoDateTime) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(DateTimeToTimeStamp(nan), EConvertError);
    EXPECT_THROW(DateTimeToTimeStamp(1e300), EConvertError);
    EXPECT_THROW(MSecsToTimeStamp(-1), EConvertError);
    EXPECT_THROW(MSecsToTimeStamp(nan), EConvertError);
    EXPECT_THROW(TimeStampToDateTime({MSecsPerDay, DateDelta}), EConvertError);
    int y, m, d;
    EXPECT_THROW(DecodeDate(EncodeDate(9999, 12, 31) + 1, y, m, d), EConvertError);
}

TEST(Clock, NowDateAndTimeAgree) {
    const TDateTime now = Now();
    const TDateTime today = Date();
    EXPECT_EQ(today, std::trunc(today));
    EXPECT_GE(now, today - 1);  // allows for midnight passing between the calls
    EXPECT_LE(now, today + 1);
    const TDateTime time = Time();
    EXPECT_GE(time, 0);
    EXPECT_LT(time, 1);
    int y, m, d;
    DecodeDate(now, y, m, d);
    EXPECT_GE(y, 2024);
}

/*
 * Checks the calendar helpers: signed differences between two moments, weekdays and ISO weeks, the
 * nth weekday of a month, and the split of a millisecond count into units. At builds the moments
 * from calendar parts through the platform's encoder, so no test holds a raw TDateTime value.
 * Expected results are fixed numbers, except in the long scan that compares ISOWeekNumber with a
 * second rule and in the check of CurrentYear against the platform clock.
 */
#include "gen4/support/dates.h"

#include <gtest/gtest.h>

#include "platform/datetime.h"

using namespace varnok4;

namespace {

// The time of day becomes one millisecond count, the date a day number, and the platform call
// joins the two. A date that cannot be encoded fails the running test, but the helper still goes
// on and returns a value.
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    int32_t day = 0;
    EXPECT_TRUE(platform::TryEncodeDayNumber(y, mo, d, day));
    return platform::TimeStampToDateTime({((h * 60 + mi) * 60 + s) * 1000 + ms, day});
}

}  // namespace

TEST(DateTimeDiff, SignedFinishMinusStart) {
    const TDateTime early = At(2010, 3, 1, 10, 30);
    const TDateTime late = At(2010, 3, 1, 12, 29);
    // The span is 119 minutes. Both directions drop the fraction toward zero, giving 1 and -1,
    // where rounding down would give -2.
    EXPECT_EQ(DateTimeDiffHours({.Start = early, .Finish = late}), 1);
    EXPECT_EQ(DateTimeDiffHours({.Start = late, .Finish = early}), -1);
    EXPECT_EQ(DateTimeDiffSeconds({.Start = early, .Finish = late}), 7140);
    EXPECT_EQ(DateTimeDiffSeconds({.Start = late, .Finish = early}), -7140);
    EXPECT_EQ(DateTimeDiffDays({.Start = At(2010, 3, 1), .Finish = At(2010, 3, 31, 23)}), 30);
    EXPECT_EQ(DateTimeDiffWeeks({.Start = At(2010, 3, 1), .Finish = At(2010, 3, 15)}), 2);
}

// Spans beyond 68 years: the seconds do not overflow.
TEST(DateTimeDiff, LongSpansCountInSixtyFourBits) {
    // The century has 100 * 365 + 24 days, because 1900 is not a leap year. That makes 3155673600
    // seconds, more than a signed 32-bit count can hold.
    EXPECT_EQ(DateTimeDiffSeconds({.Start = At(1900, 1, 1), .Finish = At(2000, 1, 1)}), int64_t{36524} * 86400);
    EXPECT_EQ(DateTimeDiffSeconds({.Start = At(9999, 12, 31), .Finish = At(1, 1, 1)}), -int64_t{3652058} * 86400);
}

// When the clock time runs backwards across midnight, the whole span is what counts.
TEST(DateTimeDiff, WholeUnitsOfTheWholeSpan) {
    EXPECT_EQ(DateTimeDiffHours({.Start = At(2010, 3, 1, 12, 29), .Finish = At(2010, 3, 2, 10, 30)}), 22);
    EXPECT_EQ(DateTimeDiffDays({.Start = At(2010, 3, 1, 23), .Finish = At(2010, 3, 2, 0, 30)}), 0);
    // One millisecond short of seven days is still no week. In the same way the 86399.4 seconds
    // below count as 86399.
    EXPECT_EQ(DateTimeDiffWeeks({.Start = At(2010, 3, 1, 12), .Finish = At(2010, 3, 8, 11, 59, 59, 999)}), 0);
    EXPECT_EQ(DateTimeDiffSeconds({.Start = At(2010, 3, 1, 0, 0, 0, 600), .Finish = At(2010, 3, 2)}), 86399);
    // Before 1899-12-30 too: one whole day between two mornings.
    EXPECT_EQ(DateTimeDiffHours({.Start = At(1899, 12, 28, 6), .Finish = At(1899, 12, 29, 6)}), 24);
    EXPECT_EQ(DateTimeDiffHours({.Start = At(1899, 12, 29, 6), .Finish = At(1899, 12, 30, 6)}), 24);
}

TEST(Calendar, WeekdaysAndDaysOfYear) {
    EXPECT_EQ(DayOfWeekMondayFirst(At(2010, 1, 1)), 5);  // Friday
    EXPECT_EQ(DayOfWeekMondayFirst(At(2010, 1, 3)), 7);  // Sunday
    EXPECT_EQ(DayOfWeekMondayFirst(At(2010, 1, 4)), 1);  // Monday
    // This date and the one in 1800 lie before 1899-12-30 and carry a time of day, which must not
    // shift them to a neighbouring day.
    EXPECT_EQ(DayOfWeekMondayFirst(At(1899, 12, 25, 18)), 1);
    EXPECT_EQ(DayOfYear(At(2008, 12, 31)), 366);
    EXPECT_EQ(DayOfYear(At(2007, 3, 1)), 60);
    EXPECT_EQ(DayOfYear(At(1800, 1, 1, 12)), 1);
    EXPECT_EQ(DayOfYear(At(1, 1, 1)), 1);
}

TEST(Calendar, ISOWeeks) {
    EXPECT_EQ(ISOWeekNumber(At(2010, 1, 1)), 53);
    EXPECT_EQ(ISOWeekNumber(At(2010, 1, 4)), 1);
    // This Wednesday shares its week with Thursday 1 January 2009, so it already belongs to week 1
    // of the next year.
    EXPECT_EQ(ISOWeekNumber(At(2008, 12, 31)), 1);
    EXPECT_EQ(ISOWeekNumber(At(2009, 12, 31, 23, 59)), 53);
    EXPECT_EQ(ISOWeekNumber(At(2005, 1, 2)), 53);
    EXPECT_EQ(ISOWeekNumber(At(2006, 1, 1)), 52);
    EXPECT_EQ(ISOWeekOneStart(2010), At(2010, 1, 4));
    EXPECT_EQ(ISOWeekOneStart(2009), At(2008, 12, 29));
    EXPECT_EQ(ISOWeekOneStart(2015), At(2014, 12, 29));
    EXPECT_EQ(ISOWeekNumber(At(1, 1, 1)), 1);
    EXPECT_EQ(ISOWeekNumber(At(9999, 12, 31)), 52);
}

// Reference: the ISO week of a day is the week of its Thursday, counted from
// the first Thursday of that Thursday's year.
TEST(Calendar, ISOWeeksAgreeWithTheThursdayRule) {
    for (TDateTime d = At(1890, 1, 1); d <= At(2110, 12, 31); d += 1) {
        // Friday 2010-01-01 has weekday 5, so its Thursday is 2009-12-31, day 365, and (365 - 1) /
        // 7 + 1 gives week 53.
        const TDateTime thursday = d - DayOfWeekMondayFirst(d) + 4;
        const int expected = (DayOfYear(thursday) - 1) / 7 + 1;
        ASSERT_EQ(ISOWeekNumber(d), expected) << d;
    }
}

TEST(Calendar, MonthHasWeekdayOccurrence) {
    // Weekday counts from Sunday as 1 to Saturday as 7, unlike DayOfWeekMondayFirst.
    struct Case {
        int Selector, Weekday;
        TDateTime Date;
        bool Expected;
    };
    const Case cases[] = {
        {32, 2, At(2010, 3, 1), true},     // first Monday
        {33, 2, At(2010, 3, 8), true},     // second Monday
        {35, 2, At(2010, 3, 22), true},    // fourth Monday
        {35, 2, At(2010, 3, 29), false},   // the 29th is the fifth Monday
        {36, 2, At(2010, 3, 29), true},    // ... and the last
        {36, 7, At(2010, 3, 27), true},    // last Saturday
        {36, 7, At(2010, 3, 20), false},
        {36, 1, At(2010, 2, 28), true},    // last Sunday of February
        {36, 2, At(2008, 12, 29), true},   // December: last day from the next January
        {32, 6, At(2010, 1, 1, 15), true}, // time of day ignored
        {31, 6, At(2010, 1, 1), false},    // no such selector
        {37, 6, At(2010, 1, 1), false},
        {32, 8, At(2010, 1, 1), false},    // no such weekday
    };
    for (const Case& c : cases)
        EXPECT_EQ(MonthHasWeekdayOccurrence(c.Selector, c.Weekday, c.Date), c.Expected)
            << c.Selector << " " << c.Weekday << " " << c.Date;
}

TEST(Calendar, CurrentYear) {
    int y, m, d;
    platform::DecodeDate(platform::Date(), y, m, d);
    EXPECT_EQ(CurrentYear(), y);
}

TEST(MsecsSplit, Parts) {
    // A year here is a fixed 365 days, 365 * 86400000 milliseconds. Each function returns what is
    // left after the larger units are taken out, so the same count has 0 days.
    EXPECT_EQ(YearsFromMsecs(31536000000), 1);
    EXPECT_EQ(DaysFromMsecs(31536000000), 0);
    const int64_t ms = 31536000000 * 3 + 86400000 * 2 + 3600000 * 4 + 60000 * 5 + 1000 * 6 + 7;
    EXPECT_EQ(YearsFromMsecs(ms), 3);
    EXPECT_EQ(DaysFromMsecs(ms), 2);
    EXPECT_EQ(HoursFromMsecs(ms), 4);
    EXPECT_EQ(MinutesFromMsecs(ms), 5);
    EXPECT_EQ(SecondsFromMsecs(ms), 6);
    EXPECT_EQ(MsecsFromMsecs(ms), 7);
    // Negative counts split toward zero, and both parts keep the sign: -1 second and -500
    // milliseconds.
    EXPECT_EQ(SecondsFromMsecs(-1500), -1);
    EXPECT_EQ(MsecsFromMsecs(-1500), -500);
}

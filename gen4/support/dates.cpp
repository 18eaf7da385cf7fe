/*
 * Measures spans between two moments, places dates in weeks and years, and splits millisecond
 * counts into parts. Spans go through whole milliseconds and weekday and week arithmetic through
 * integer day numbers, so floating-point dates are converted before anything is divided. Week
 * numbers rest on the Monday that opens week 1 of a year, derived from the day number of its 1
 * January.
 */
#include "gen4/support/dates.h"

#include "platform/datetime.h"

namespace varnok4 {

namespace {

constexpr int64_t MSecsPerHour = 3600000;
constexpr int64_t MSecsPerWeek = int64_t{7} * MSecsPerDay;
constexpr int64_t MSecsPerYear = int64_t{365} * MSecsPerDay;

// Negative when Finish precedes Start. The callers' integer division then drops the partial unit
// toward zero: 36 hours is 1 day, and -36 hours is -1 day.
int64_t ElapsedMSecs(const TDateTimeSpan& span) {
    const platform::TTimeStamp start = platform::DateTimeToTimeStamp(span.Start);
    const platform::TTimeStamp finish = platform::DateTimeToTimeStamp(span.Finish);
    return (int64_t{finish.Date} - start.Date) * MSecsPerDay + (int64_t{finish.Time} - start.Time);
}

// Rounds toward negative infinity, where plain division would round toward zero. JanuaryFirst
// needs this for year 0, where `before` is -1 and each leap-day term must count -1, giving day
// -365.
int64_t FloorDiv(int64_t a, int64_t b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}

// Day number of 1 January of any year, also outside 1..9999, so that the
// neighbouring years of the calendar's ends still have a week 1.
int64_t JanuaryFirst(int64_t year) {
    const int64_t before = year - 1;
    return before * 365 + FloorDiv(before, 4) - FloorDiv(before, 100) + FloorDiv(before, 400) + 1;
}

// 1 Monday .. 7 Sunday of a day number; day 1 was a Monday.
int WeekdayMondayFirst(int64_t dayNumber) {
    return static_cast<int>(((dayNumber - 1) % 7 + 7) % 7) + 1;
}

int64_t WeekOneStart(int64_t year) {
    const int64_t first = JanuaryFirst(year);
    // First Monday on or after 1 January. A Friday start gives (8 - 5) % 7 = 3, so week 1 opens on
    // 4 January; a Thursday start gives 5 January, which the next line moves back to 29 December.
    int64_t monday = first + (8 - WeekdayMondayFirst(first)) % 7;
    if (monday - first > 3) monday -= 7;  // after 4 January
    return monday;
}

int64_t DayNumberOf(TDateTime date) {
    return platform::DateTimeToTimeStamp(date).Date;
}

int YearOf(TDateTime date) {
    int year = 0, month = 0, day = 0;
    platform::DecodeDate(date, year, month, day);
    return year;
}

}  // namespace

int64_t DateTimeDiffSeconds(const TDateTimeSpan& span) {
    return ElapsedMSecs(span) / 1000;
}

int64_t DateTimeDiffHours(const TDateTimeSpan& span) {
    return ElapsedMSecs(span) / MSecsPerHour;
}

int64_t DateTimeDiffDays(const TDateTimeSpan& span) {
    return ElapsedMSecs(span) / MSecsPerDay;
}

int64_t DateTimeDiffWeeks(const TDateTimeSpan& span) {
    return ElapsedMSecs(span) / MSecsPerWeek;
}

int DayOfWeekMondayFirst(TDateTime date) {
    return WeekdayMondayFirst(DayNumberOf(date));
}

int DayOfYear(TDateTime date) {
    return static_cast<int>(DayNumberOf(date) - JanuaryFirst(YearOf(date)) + 1);
}

TDateTime ISOWeekOneStart(int year) {
    return static_cast<double>(WeekOneStart(year) - DateDelta);
}

int ISOWeekNumber(TDateTime date) {
    const int64_t day = DayNumberOf(date);
    const int year = YearOf(date);
    const int64_t thisStart = WeekOneStart(year);
    const int64_t nextStart = WeekOneStart(year + 1);
    // The next year is tested first because a late December day in its week 1 also passes the test
    // for this year. 1 January 2021 precedes its own year's week 1, so it counts from 30 December
    // 2019: n = 369, week 53.
    const int64_t base = day >= nextStart ? nextStart : day >= thisStart ? thisStart : WeekOneStart(year - 1);
    const int64_t n = day - base + 1;
    return static_cast<int>((n + 6) / 7);
}

int CurrentYear() {
    return YearOf(platform::Date());
}

bool MonthHasWeekdayOccurrence(int selector, int weekday, TDateTime date) {
    if (selector < FirstWeekdaySelector || selector > LastWeekdaySelector) return false;
    int year = 0, month = 0, day = 0;
    platform::DecodeDate(date, year, month, day);
    const int lastDay = platform::DaysInMonth(year, month);
    const int64_t firstOfMonth = DayNumberOf(date) - (day - 1);
    // 1 Sunday .. 7 Saturday of a day of this month.
    auto weekdayOf = [&](int d) { return WeekdayMondayFirst(firstOfMonth + d - 1) % 7 + 1; };

    int occurrence = 0;
    if (selector == LastWeekdaySelector) {
        for (int d = lastDay; d >= 1 && occurrence == 0; --d)
            if (weekdayOf(d) == weekday) occurrence = d;
    } else {
        // Turns the selector into a countdown that drops only on matching weekdays. A month
        // without a fifth such weekday leaves `occurrence` at 0, and the answer is false.
        int wanted = selector - (FirstWeekdaySelector - 1);
        for (int d = 1; d <= lastDay && occurrence == 0; ++d)
            if (weekdayOf(d) == weekday && --wanted == 0) occurrence = d;
    }
    return occurrence != 0 && occurrence == day;
}

// Years here are a fixed 365 days, so 366 days split into 1 year and 1 day. A negative count gives
// parts that are negative or zero.
int64_t YearsFromMsecs(int64_t msecs) {
    return msecs / MSecsPerYear;
}

int64_t DaysFromMsecs(int64_t msecs) {
    return (msecs - YearsFromMsecs(msecs) * MSecsPerYear) / MSecsPerDay;
}

int64_t HoursFromMsecs(int64_t msecs) {
    return (msecs % MSecsPerYear % MSecsPerDay) / MSecsPerHour;
}

int64_t MinutesFromMsecs(int64_t msecs) {
    return (msecs % MSecsPerYear % MSecsPerDay % MSecsPerHour) / 60000;
}

int64_t SecondsFromMsecs(int64_t msecs) {
    return (msecs % MSecsPerYear % MSecsPerDay % MSecsPerHour % 60000) / 1000;
}

int64_t MsecsFromMsecs(int64_t msecs) {
    return msecs % MSecsPerYear % MSecsPerDay % MSecsPerHour % 60000 % 1000;
}

}  // namespace varnok4

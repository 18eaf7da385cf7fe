// Date arithmetic on run-time date-times.
//
// Every routine splits its date-times into day number and milliseconds first
// (platform::DateTimeToTimeStamp), so values before 1899-12-30, whose fraction
// counts forward from a negative day, are read as the calendar means them.
// Weekdays come in two numberings: `DayOfWeekMondayFirst` gives 1 Monday ..
// 7 Sunday, `MonthHasWeekdayOccurrence` takes 1 Sunday .. 7 Saturday.
#pragma once

#include <cstdint>

#include "gen4/support/field_types.h"

namespace varnok4 {

// Two ends of an elapsed time. Callers name them, `{.Start = a, .Finish = b}`.
struct TDateTimeSpan {
    TDateTime Start = 0;
    TDateTime Finish = 0;
};

// Whole seconds, hours, days and weeks from Start to Finish, truncated toward
// zero, negative when Finish lies before Start. The whole difference is taken
// in milliseconds (64-bit) before it is divided, so spans of any length and
// spans whose time of day runs backwards across midnight count exactly.
int64_t DateTimeDiffSeconds(const TDateTimeSpan& span);
int64_t DateTimeDiffHours(const TDateTimeSpan& span);
int64_t DateTimeDiffDays(const TDateTimeSpan& span);
int64_t DateTimeDiffWeeks(const TDateTimeSpan& span);

// 1 Monday .. 7 Sunday.
int DayOfWeekMondayFirst(TDateTime date);
// 1 for 1 January.
int DayOfYear(TDateTime date);
// The Monday that starts ISO week 1 of the year (the Monday on or before 4 January).
TDateTime ISOWeekOneStart(int year);
// ISO week 1..53; early January may belong to the last week of the year before,
// late December to week 1 of the next.
int ISOWeekNumber(TDateTime date);
// The year of today's local date.
int CurrentYear();

// Selectors of `MonthHasWeekdayOccurrence`: the first .. fourth and the last
// occurrence of a weekday in its month.
constexpr int FirstWeekdaySelector = 32;
constexpr int LastWeekdaySelector = 36;

// True when `date` is the selected occurrence (32 first, 33 second, 34 third,
// 35 fourth, 36 last) of `weekday` (1 Sunday .. 7 Saturday) in its month;
// false for any other selector or weekday.
bool MonthHasWeekdayOccurrence(int selector, int weekday, TDateTime date);

// A signed millisecond count split into years of 365 days, days, hours,
// minutes, seconds and milliseconds, each part by truncating division of what
// the larger parts leave.
int64_t YearsFromMsecs(int64_t msecs);
int64_t DaysFromMsecs(int64_t msecs);
int64_t HoursFromMsecs(int64_t msecs);
int64_t MinutesFromMsecs(int64_t msecs);
int64_t SecondsFromMsecs(int64_t msecs);
int64_t MsecsFromMsecs(int64_t msecs);

}  // namespace varnok4

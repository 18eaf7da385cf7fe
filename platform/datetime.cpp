/*
 * Converts between calendar dates, clock times, TDateTime doubles and the split TTimeStamp form.
 * Calendar work is done on integer day numbers, and the doubles are taken apart in
 * DateTimeToTimeStamp, on which DecodeDate, DecodeTime and DayOfWeek rest, so they agree on
 * rounding near midnight. The Try functions answer false and leave their outputs alone, while
 * EncodeDate and EncodeTime wrap them and throw EConvertError. The one state kept between calls is
 * the per-thread clock in Now.
 */
#include "platform/datetime.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/exceptions.h"
#include "platform/local_clock.h"

namespace platform {

namespace {

// Days in the 400-, 100-, 4- and 1-year cycles of the Gregorian calendar.
constexpr int32_t DaysPer400Years = 146097;
// The cycles do not divide evenly: 4 x 36524 + 1 = 146097, 25 x 1461 - 1 = 36524 and 4 x 365 + 1 =
// 1461. The odd days are why TryDecodeDayNumber has to cap two of its quotients.
constexpr int32_t DaysPer100Years = 36524;
constexpr int32_t DaysPer4Years = 1461;
constexpr int32_t DaysPerYear = 365;

constexpr int MonthLengths[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

[[noreturn]] void RaiseInvalid(const char* what, double value) {
    char text[96];
    std::snprintf(text, sizeof text, "Invalid %s: %.17g", what, value);
    throw EConvertError(text);
}

}  // namespace

bool IsLeapYear(int year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// The 0 for a bad month makes each day fail the test in TryEncodeDayNumber, which keeps its month
// loop inside the table.
int DaysInMonth(int year, int month) {
    if (month < 1 || month > 12) return 0;
    return MonthLengths[IsLeapYear(year) ? 1 : 0][month - 1];
}

bool TryEncodeDayNumber(int year, int month, int day, int32_t& dayNumber) {
    if (year < 1 || year > 9999 || day < 1 || day > DaysInMonth(year, month)) return false;
    const int leap = IsLeapYear(year) ? 1 : 0;
    int32_t days = day;
    for (int m = 1; m < month; ++m) days += MonthLengths[leap][m - 1];
    const int32_t before = year - 1;  // whole years before this one
    // For 1899-12-30, before is 1898 and days is 364: 692770 + 474 - 18 + 4 + 364 = 693594, which
    // is DateDelta.
    dayNumber = before * DaysPerYear + before / 4 - before / 100 + before / 400 + days;
    return true;
}

// Peels off ever shorter cycles. Day 146097 leaves rest 146096, where both the century and the
// year quotient come out as 4 and are capped at 3, giving 31 December 400 instead of a day in year
// 401.
bool TryDecodeDayNumber(int32_t dayNumber, int& year, int& month, int& day) {
    if (dayNumber < MinDayNumber || dayNumber > MaxDayNumber) return false;
    int32_t rest = dayNumber - 1;  // days since 0001-01-01
    int y = 1;
    y += 400 * (rest / DaysPer400Years);
    rest %= DaysPer400Years;
    int32_t centuries = rest / DaysPer100Years;
    if (centuries == 4) centuries = 3;  // the last day of a 400-year cycle
    rest -= centuries * DaysPer100Years;
    y += 100 * centuries;
    y += 4 * (rest / DaysPer4Years);
    rest %= DaysPer4Years;
    int32_t years = rest / DaysPerYear;
    if (years == 4) years = 3;  // the last day of a leap cycle
    rest -= years * DaysPerYear;
    y += years;

    const int leap = IsLeapYear(y) ? 1 : 0;
    int m = 1;
    // rest is now the zero-based day within the year and less than the year's length, so the loop
    // ends by December.
    while (rest >= MonthLengths[leap][m - 1]) {
        rest -= MonthLengths[leap][m - 1];
        ++m;
    }
    year = y;
    month = m;
    day = rest + 1;
    return true;
}

bool TryEncodeDate(int year, int month, int day, TDateTime& value) {
    int32_t dayNumber = 0;
    if (!TryEncodeDayNumber(year, month, day, dayNumber)) return false;
    value = static_cast<double>(dayNumber - DateDelta);
    return true;
}

TDateTime EncodeDate(int year, int month, int day) {
    TDateTime value = 0;
    if (!TryEncodeDate(year, month, day, value)) {
        char text[96];
        std::snprintf(text, sizeof text, "Invalid date: year %d, month %d, day %d", year, month, day);
        throw EConvertError(text);
    }
    return value;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& value) {
    if (hour < 0 || hour >= HoursPerDay || minute < 0 || minute >= MinsPerHour || second < 0 ||
        second >= SecsPerMin || msec < 0 || msec >= MSecsPerSec)
        return false;
    const int32_t ms = ((hour * MinsPerHour + minute) * SecsPerMin + second) * MSecsPerSec + msec;
    value = static_cast<double>(ms) / MSecsPerDay;
    return true;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
    TDateTime value = 0;
    if (!TryEncodeTime(hour, minute, second, msec, value)) {
        char text[112];
        std::snprintf(text, sizeof text,
                      "Invalid time: hour %d, minute %d, second %d, millisecond %d", hour, minute,
                      second, msec);
        throw EConvertError(text);
    }
    return value;
}

TTimeStamp DateTimeToTimeStamp(TDateTime value) {
    // Must come first: NaN compares false with both limits below and would slip through to the
    // integer cast.
    if (!std::isfinite(value)) RaiseInvalid("date-time", value);
    // Truncates toward zero, not down: -1.25 gives whole -1 and fraction 0.25, hence day 693593 at
    // 06:00.
    const double whole = std::trunc(value);
    // The day must fit an int32 after adding DateDelta and a carry.
    if (whole < -2147483648.0 + DateDelta || whole > 2147483647.0 - DateDelta - 1)
        RaiseInvalid("date-time", value);
    // The fraction counts forward from midnight on both sides of day 0.
    const double fraction = std::fabs(value - whole);
    auto ms = static_cast<int64_t>(std::llround(fraction * MSecsPerDay));
    int32_t day = static_cast<int32_t>(whole) + DateDelta;
    if (ms >= MSecsPerDay) {  // rounded up to the next midnight
        ms -= MSecsPerDay;
        ++day;
    }
    return TTimeStamp{static_cast<int32_t>(ms), day};
}

TDateTime TimeStampToDateTime(const TTimeStamp& stamp) {
    if (stamp.Time < 0 || stamp.Time >= MSecsPerDay) {
        char text[64];
        std::snprintf(text, sizeof text, "Invalid time stamp: day %d, millisecond %d", stamp.Date,
                      stamp.Time);
        throw EConvertError(text);
    }
    // Widened to 64 bits because subtracting DateDelta from a very low day number would overflow
    // an int32.
    const double day = static_cast<double>(static_cast<int64_t>(stamp.Date) - DateDelta);
    const double fraction = static_cast<double>(stamp.Time) / MSecsPerDay;
    // Reverses DateTimeToTimeStamp: day -1 with 06:00 becomes -1.25, whereas adding would give
    // -0.75, a time on another day.
    return day < 0 ? day - fraction : day + fraction;
}

double TimeStampToMSecs(const TTimeStamp& stamp) {
    // The cast makes the product a double; in int32 it would overflow from day 25 on.
    return static_cast<double>(stamp.Date) * MSecsPerDay + stamp.Time;
}

TTimeStamp MSecsToTimeStamp(double msecs) {
    constexpr double Limit = 9007199254740992.0;  // 2^53: every count below is exact
    if (!std::isfinite(msecs) || msecs < 0 || msecs > Limit) RaiseInvalid("time stamp", msecs);
    const auto ms = static_cast<int64_t>(std::llround(msecs));
    // The limit of 2^53 ms is about 104 million days, so the quotient fits an int32.
    return TTimeStamp{static_cast<int32_t>(ms % MSecsPerDay), static_cast<int32_t>(ms / MSecsPerDay)};
}

void DecodeDate(TDateTime value, int& year, int& month, int& day) {
    const TTimeStamp stamp = DateTimeToTimeStamp(value);
    if (!TryDecodeDayNumber(stamp.Date, year, month, day)) RaiseInvalid("date", value);
}

void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec) {
    // Splits off the smallest unit first: 21,661,005 ms gives 5 ms, then 1 second, 1 minute and 6
    // hours.
    int32_t ms = DateTimeToTimeStamp(value).Time;
    msec = ms % MSecsPerSec;
    ms /= MSecsPerSec;
    second = ms % SecsPerMin;
    ms /= SecsPerMin;
    minute = ms % MinsPerHour;
    hour = ms / MinsPerHour;
}

int DayOfWeek(TDateTime value) {
    // Day 1 (0001-01-01) was a Monday, weekday 2.
    const int32_t day = DateTimeToTimeStamp(value).Date;
    // Adding 7 before the second remainder keeps days before year 1 in range: day -1 gives 6, then
    // weekday 7.
    return (day % 7 + 7) % 7 + 1;
}

TDateTime Now() {
    // One clock per thread, kept across calls, so threads calling Now do not share it.
    thread_local TLocalClock localClock;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return localClock.At(now.tv_sec, static_cast<int32_t>(now.tv_nsec));
}

TDateTime Date() {
    return std::trunc(Now());
}

TDateTime Time() {
    // One reading serves both terms; two calls to Now could fall on either side of midnight. For
    // the same reason, a caller needing date and time together should take Now, not Date plus
    // Time.
    const TDateTime now = Now();
    return now - std::trunc(now);
}

}  // namespace platform

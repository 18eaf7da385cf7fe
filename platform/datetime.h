// Date-time values of the run time.
//
// A date-time (`TDateTime`) is a double counting days since 1899-12-30, local
// time, with the time of day as the fraction. Before 1899-12-30 the integral
// part is negative and the fraction still counts forward from midnight:
// -1.25 is 1899-12-29 06:00. Adding a time fraction to such a date therefore
// moves it the wrong way; code that combines a date and a time goes through
// the split form instead.
//
// The split form (`TTimeStamp`) holds a day number (1 January of year 1 is
// day 1, 1899-12-30 is day `DateDelta`) and milliseconds since midnight. Its
// millisecond form is day x 86,400,000 + ms, which is exact in a double.
//
// Calendar dates are proleptic Gregorian, years 1 to 9999. Every routine here
// answers for those years; outside them encoding and decoding raise
// EConvertError rather than produce a value that would not read back.
#pragma once

#include <cstdint>

namespace platform {

using TDateTime = double;

constexpr int32_t HoursPerDay = 24;
constexpr int32_t MinsPerHour = 60;
constexpr int32_t SecsPerMin = 60;
constexpr int32_t MSecsPerSec = 1000;
constexpr int32_t SecsPerDay = 86400;
constexpr int32_t MSecsPerDay = 86400000;

// Day number of 1899-12-30, the zero of TDateTime.
constexpr int32_t DateDelta = 693594;
// Day numbers of 0001-01-01 and 9999-12-31, the calendar's range.
constexpr int32_t MinDayNumber = 1;
constexpr int32_t MaxDayNumber = 3652059;

struct TTimeStamp {
    int32_t Time = 0;  // milliseconds since midnight, 0..86,399,999
    int32_t Date = 0;  // day number, 0001-01-01 is 1
};

bool IsLeapYear(int year);
// Days of the month (1..12) in that year; 0 for a month outside 1..12.
int DaysInMonth(int year, int month);

// Day number of a calendar date; false for a date that does not exist or lies
// outside years 1..9999.
bool TryEncodeDayNumber(int year, int month, int day, int32_t& dayNumber);
// Calendar date of a day number in MinDayNumber..MaxDayNumber; false outside.
bool TryDecodeDayNumber(int32_t dayNumber, int& year, int& month, int& day);

bool TryEncodeDate(int year, int month, int day, TDateTime& value);
TDateTime EncodeDate(int year, int month, int day);  // EConvertError when invalid
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& value);
TDateTime EncodeTime(int hour, int minute, int second, int msec);  // EConvertError

// Raise EConvertError for a value outside years 1..9999 (or not finite).
void DecodeDate(TDateTime value, int& year, int& month, int& day);
void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec);

// Weekday 1 (Sunday) .. 7 (Saturday).
int DayOfWeek(TDateTime value);

// Split form, rounded to the nearest millisecond (a time that rounds up to
// midnight moves to the next day). EConvertError when the value is not finite
// or its day lies outside the int32 range.
TTimeStamp DateTimeToTimeStamp(TDateTime value);
// EConvertError when Time is outside 0..86,399,999.
TDateTime TimeStampToDateTime(const TTimeStamp& stamp);
double TimeStampToMSecs(const TTimeStamp& stamp);
// EConvertError when the count is not finite, negative or beyond 2^53.
TTimeStamp MSecsToTimeStamp(double msecs);

// The current local date-time, today's date (midnight) and the time of day.
TDateTime Now();
TDateTime Date();
TDateTime Time();

}  // namespace platform

// Field values: canonical texts and conversion between field types.
//
// Values travel in fixed binary forms, one per field type code (little-endian):
//   dtString     zero-terminated text; the size counts the terminator
//   dtDate       int32 day number, 1 January of year 1 is day 1 (1899-12-30 is 693594)
//   dtTime       int32 milliseconds since midnight
//   dtTimestamp  double: day number x 86,400,000 + milliseconds since midnight
//   dtBoolean    int16, 0 false; written as 1 from text and as -1 from numbers
//   dtSmallInt / dtInteger / dtLargeInt  int16 / int32 / int64;  dtWord uint16
//   dtFloat      IEEE double
//   dtBCD        the 34-byte packed decimal of gen4/support/bcd.h
//   dtBytes / dtVarBytes  raw bytes;  dtBlob  a handle, never converted
//
// Values become text in one form that ignores the user's locale: dates
// "yyyy-mm-dd", times "hh:mm" with ":ss" only when the seconds are not 0 and
// then ".z" only when the milliseconds are not 0, timestamps date, blank, time,
// booleans "True"/"False", numbers with "." as decimal separator. Only
// conversions between text and packed decimals follow the user's decimal
// separator (platform::FormatSettings).
//
// A date and a time always combine in the split form (day number and
// milliseconds), so dates before 1899-12-30 keep their time of day.
//
// The parsers raise platform::EConvertError; the validity tests and
// `ConvertFieldValue` never raise.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "gen4/support/bcd.h"
#include "gen4/support/field_types.h"
#include "platform/datetime.h"

namespace varnok4 {

// How a time of day is written: 24-hour, or 12-hour with " AM" / " PM".
enum class TClockMode : uint8_t { cm12Hour = 0, cm24Hour = 1 };

// Raises platform::EConvertError with `format`, its "%s" replaced by `argument`.
[[noreturn]] void RaiseConvertError(std::string_view format, std::string_view argument);

std::string FormatCanonicalDate(TDateTime value);
std::string FormatCanonicalTime(TClockMode clock, TDateTime value);
std::string FormatCanonicalTimestamp(TClockMode clock, TDateTime value);
std::string FormatCanonicalBoolean(bool value);
std::string FormatCanonicalFloat(double value);
std::string FormatCanonicalCurrency(TCurrency value);

// "'<text>' is not a valid date" / "... time" / "... date and time" /
// "... boolean"; the float and currency parsers raise the run time's
// conversion error.
TDateTime ParseCanonicalDate(std::string_view text);
TDateTime ParseCanonicalTime(std::string_view text);
// Date, blank, time; a text without a blank is a time when it holds ":",
// else a date. A time alone lands on 1899-12-30 (date-time 0).
TDateTime ParseCanonicalTimestamp(std::string_view text);
bool ParseCanonicalBoolean(std::string_view text);
double ParseCanonicalFloat(std::string_view text);
TCurrency ParseCanonicalCurrency(std::string_view text);

// The same texts on the binary forms of dates (day number), times
// (milliseconds since midnight) and timestamps (split form), with the same
// messages; the date-time routines above go through these.
std::string FormatCanonicalDayNumber(int32_t dayNumber);
std::string FormatCanonicalTimeOfDay(TClockMode clock, int32_t msecs);
int32_t ParseCanonicalDayNumber(std::string_view text);
int32_t ParseCanonicalTimeOfDay(std::string_view text);
platform::TTimeStamp ParseCanonicalTimestampParts(std::string_view text);

bool IsValidCanonicalDate(std::string_view text);
bool IsValidCanonicalTime(std::string_view text);
bool IsValidCanonicalTimestamp(std::string_view text);
bool IsValidCanonicalBoolean(std::string_view text);
bool IsValidCanonicalFloat(std::string_view text);
bool IsValidCanonicalCurrency(std::string_view text);

// Integer texts as the run time reads them (platform/numtext.h).
bool IsValidIntegerText(std::string_view text);   // int32
bool IsValidSmallIntText(std::string_view text);  // -32768..32767
bool IsValidWordText(std::string_view text);      // 0..65535
bool IsValidLargeIntText(std::string_view text);  // int64

// Texts in the user's locale form (platform/datetext.h); used when old tables
// are upgraded.
bool IsValidLocaleDate(std::string_view text);
bool IsValidLocaleTime(std::string_view text);
bool IsValidLocaleDateTime(std::string_view text);

// For dtDate, dtTime and dtTimestamp: parses the zero-terminated canonical text
// in the buffer and overwrites it with the binary form; on failure writes the
// binary form of date-time 0 (day 693594, time 0) and answers false. A buffer
// too small for the binary form is left alone (false). Other types: true,
// buffer untouched.
bool IsValidTemporalText(std::span<uint8_t> buffer, FieldTypeCode type);

// 0 and 1 stay; every other value becomes 1.
int16_t NormalizeBoolean(int16_t value);

// Currency of an integer whose last decimal digit counts the decimals of the
// digits before it (251 is 2.5, 452 is 0.45, 723 is 0.072), as older tables
// stored money. Raises EConvertError when the value is beyond the currency range.
TCurrency LargeIntToCurrency(int64_t value);

// The type, byte size and decimals of a value in a buffer.
struct TValueShape {
    FieldTypeCode Type = dtNull;
    uint16_t Size = 0;  // bytes; for a string the terminator included
    uint8_t Scale = 0;  // decimals of a dtBCD value
};

// One conversion: from which shape to which. Callers name both sides,
// `{.From = {...}, .To = {...}}`, so the two cannot be exchanged by accident.
struct TFieldConversion {
    TValueShape From;
    TValueShape To;
};

// Converts the value in `buffer` in place and answers whether it converted.
// The buffer holds at least max(From.Size, To.Size) bytes (and the source's
// binary form); a smaller one is left alone and the answer is false. A failed
// conversion leaves a zero value of the target type; it never raises.
bool ConvertFieldValue(const TFieldConversion& conversion, std::span<uint8_t> buffer);

}  // namespace varnok4

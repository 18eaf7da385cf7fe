// Values as text in the formats a user chooses for import and export.
//
// Delimited text files carry dates, times and numbers in the user's own form:
// a date format ("dd/mm/yy"), a time format ("hh:mm:ss.zzz ampm") and a
// decimal separator. Reading goes through the format's letters only (their
// order and the first other character as separator); writing goes through the
// run time's date-time formatting (platform/datefmt.h), so every text these
// routines write with a format of those letters reads back with it.
//
// The buffer routines take the value buffer of one field: a zero-terminated
// text on the text side, the binary form of values.h on the other. They answer
// false instead of raising; the parse routines raise EConvertError with
// "'<text>' is not a valid date" / "... time" / "... date and time", or the
// run time's number conversion error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "gen4/support/bcd.h"
#include "gen4/support/field_types.h"

namespace varnok4 {

// Day number (1899-12-30 is 693594). Day, month and year in the order of the
// letters D, M and Y of the format, cut at its first other character; a year
// of at most two characters falls in the two-digit-year window of
// platform::FormatSettings.
int32_t ParseDateByFormat(std::string_view text, std::string_view dateFormat);
// Milliseconds since midnight. Hours, minutes, seconds and milliseconds in the
// order of the letters H, M, S and Z; "am"/"pm" in the format reads 12-hour
// times; a "." also ends the part before the last one.
int32_t ParseTimeByFormat(std::string_view text, std::string_view timeFormat);
// Timestamp milliseconds: the date before the first blank, the time after it.
double ParseTimestampByFormat(std::string_view text, std::string_view dateFormat, std::string_view timeFormat);

// dtDate, dtTime, dtTimestamp: the text in the buffer becomes the binary value;
// on failure the binary form of date-time 0 and false. Other types: true,
// buffer untouched.
bool ParseFormattedValue(std::span<uint8_t> buffer, FieldTypeCode type, std::string_view dateFormat,
                         std::string_view timeFormat);
// The reverse: the timestamp with the date format, a blank and the time format.
// On failure (a value outside the calendar, a text longer than the buffer) the
// empty text and false. Other types: true, buffer untouched.
bool FormatFormattedValue(std::span<uint8_t> buffer, FieldTypeCode type, std::string_view dateFormat,
                          std::string_view timeFormat);
// dtFloat and dtBCD (at `scale`) from the text with `decimalSeparator`; on
// failure a zero value and false. Other types: true.
bool ParseNumberText(std::span<uint8_t> buffer, FieldTypeCode type, TDecimalScale scale, char decimalSeparator);
// dtFloat and dtBCD as text with `decimalSeparator`; on failure the empty text
// and false. Other types: true.
bool FormatNumberValue(std::span<uint8_t> buffer, FieldTypeCode type, char decimalSeparator);

// Every `separator` read as the decimal separator; EConvertError on bad text.
double ParseFloatWithSeparator(std::string_view text, char separator);
TCurrency ParseCurrencyWithSeparator(std::string_view text, char separator);
// The general float / currency text with `separator` as decimal separator.
std::string FormatFloatWithSeparator(char separator, double value);
std::string FormatCurrencyWithSeparator(char separator, TCurrency value);

}  // namespace varnok4

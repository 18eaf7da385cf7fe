// Dates and times as text in the user's locale form.
//
// The engine's own texts are canonical (see gen4/support/values.h); these
// readers serve the few places that must accept the user's locale form, such as
// checking values of tables written by older versions. They read the separators,
// the order of day, month and year (from ShortDateFormat) and the AM/PM strings
// from the settings they are given, never from the environment.
//
// Date: two or three numbers joined by DateSeparator in the settings' order; with
// two numbers the year is the current one; a year of one or two digits falls in
// the TwoDigitYearCenturyWindow. Time: hour and minute, optionally seconds and
// "." milliseconds, joined by TimeSeparator, with an optional AM/PM marker
// (the settings' strings or "AM"/"PM", any case) before or after; a lone hour is
// read only with a marker. Date and time: a date, a time, or a date, a blank and
// a time.
#pragma once

#include <string_view>

#include "platform/datetime.h"
#include "platform/format_settings.h"

namespace platform {

bool TryStrToDate(std::string_view text, TDateTime& value, const TFormatSettings& settings);
bool TryStrToTime(std::string_view text, TDateTime& value, const TFormatSettings& settings);
bool TryStrToDateTime(std::string_view text, TDateTime& value, const TFormatSettings& settings);

}  // namespace platform

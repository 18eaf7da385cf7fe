// Date-times as text in the user's locale form, for display.
//
// A format is read without regard to case: d, dd (day), ddd, dddd (day names),
// ddddd, dddddd (short and long date format), m, mm (month, or minutes right
// after an hour), mmm, mmmm (month names), n, nn (minutes), yy, yyyy (year),
// h, hh (hour), s, ss (seconds), z, zzz (milliseconds), t, tt (short and long
// time format), c (short date, then the long time when there is one), ampm,
// am/pm, a/p (markers that switch the hours to 1..12), "/" and ":" (the date
// and time separators), and 'quoted' or "quoted" literal text. Anything else is
// copied.
#pragma once

#include <string>
#include <string_view>

#include "platform/datetime.h"
#include "platform/format_settings.h"

namespace platform {

std::string FormatDateTime(std::string_view format, TDateTime value,
                           const TFormatSettings& settings = FormatSettings);
std::string DateToStr(TDateTime value, const TFormatSettings& settings = FormatSettings);
std::string TimeToStr(TDateTime value, const TFormatSettings& settings = FormatSettings);
std::string DateTimeToStr(TDateTime value, const TFormatSettings& settings = FormatSettings);

}  // namespace platform

// Number and date-time format settings of the run time.
//
// The engine writes and reads values in one locale-free canonical form; these
// settings matter only where the design reads or writes text in the user's
// locale form (upgrading old tables, the per-locale format data of the engine's
// locale list). `FormatSettings` is the process-wide set; code that swaps it
// holds the engine's format-settings lock while it does.
#pragma once

#include <array>
#include <string>

namespace platform {

struct TFormatSettings {
    std::string CurrencyString = "$";
    unsigned char CurrencyFormat = 0;   // position of the currency symbol, 0..3
    unsigned char NegCurrFormat = 0;    // layout of negative amounts, 0..15
    char ThousandSeparator = ',';
    char DecimalSeparator = '.';
    unsigned char CurrencyDecimals = 2;
    char DateSeparator = '/';
    std::string ShortDateFormat = "M/d/yyyy";
    std::string LongDateFormat = "dddd, MMMM d, yyyy";
    char TimeSeparator = ':';
    std::string TimeAMString = "AM";
    std::string TimePMString = "PM";
    std::string ShortTimeFormat = "h:mm AMPM";
    std::string LongTimeFormat = "h:mm:ss AMPM";
    // Two-digit years read in a date fall in the century window that starts this
    // many years before the current year; 0 reads them in the current century.
    unsigned short TwoDigitYearCenturyWindow = 50;
    std::array<std::string, 12> ShortMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::array<std::string, 12> LongMonthNames{"January", "February", "March",     "April",
                                               "May",     "June",     "July",      "August",
                                               "September", "October", "November", "December"};
    std::array<std::string, 7> ShortDayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    std::array<std::string, 7> LongDayNames{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                            "Thursday", "Friday", "Saturday"};
};

// The process-wide settings (the user's defaults: US English until changed).
extern TFormatSettings FormatSettings;

}  // namespace platform

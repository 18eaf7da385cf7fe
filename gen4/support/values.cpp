/*
 * Converts dates, times, booleans and numbers to and from one fixed text form, with '-' in dates,
 * ':' in times and '.' for decimals, whatever the user's locale. Two internal readers turn text
 * into a day number and into milliseconds since midnight and report failure as false. The parse
 * routines built on them turn that into an `EConvertError`, while the validity checks return it as
 * their answer. Day and time meet in a `TTimeStamp`, from which date-times and timestamp buffers
 * are made. The locale checks are the exception and follow `platform::FormatSettings`.
 */
#include "gen4/support/values.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "platform/datetext.h"
#include "platform/exceptions.h"
#include "platform/format_settings.h"
#include "platform/numtext.h"

namespace varnok4 {

// `Put` copies values in the machine's own byte order, so the buffer layout holds only on such a
// machine.
static_assert(std::endian::native == std::endian::little, "value buffers are little-endian");
// Stamps built here with the local constants are handed to platform routines that count with their
// own.
static_assert(DateDelta == platform::DateDelta && MSecsPerDay == platform::MSecsPerDay);

namespace {

constexpr const char* InvalidDate = "'%s' is not a valid date";
constexpr const char* InvalidTime = "'%s' is not a valid time";
constexpr const char* InvalidTimestamp = "'%s' is not a valid date and time";
constexpr const char* InvalidBoolean = "'%s' is not a valid boolean";

char AsciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Only a to z are folded; other bytes must match exactly.
bool SameTextAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
    return true;
}

size_t FindNoCase(std::string_view text, std::string_view word) {
    // Returns early when the word cannot fit. The loop adds to `i` instead of subtracting sizes,
    // which are unsigned and could wrap.
    if (word.size() > text.size()) return std::string_view::npos;
    for (size_t i = 0; i + word.size() <= text.size(); ++i)
        if (SameTextAscii(text.substr(i, word.size()), word)) return i;
    return std::string_view::npos;
}

// Removes control characters such as tabs as well as blanks. The cast keeps bytes above 127 from
// counting as negative and being trimmed.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
    return text;
}

// Cuts at the first two '-': "2024-01-15" gives 2024, 1 and 15. The year is taken as written, with
// no two-digit window, so "24-01-15" means year 24. The calendar check is left to
// `TryEncodeDayNumber`.
bool ReadDayNumber(std::string_view text, int32_t& dayNumber) {
    const size_t first = text.find('-');
    if (first == std::string_view::npos) return false;
    const size_t second = text.find('-', first + 1);
    if (second == std::string_view::npos) return false;
    int32_t year = 0, month = 0, day = 0;
    return platform::TryStrToInt(text.substr(0, first), year) &&
           platform::TryStrToInt(text.substr(first + 1, second - first - 1), month) &&
           platform::TryStrToInt(text.substr(second + 1), day) &&
           platform::TryEncodeDayNumber(year, month, day, dayNumber);
}

bool ReadTimeOfDay(std::string_view original, int32_t& msecs) {
    // An AM or PM marker anywhere switches to 12-hour reading; AM is looked for first.
    std::string work(original);
    // Only the first marker found is removed; a second one stays in the text and makes a number
    // conversion fail.
    bool am = false, pm = false;
    if (const size_t at = FindNoCase(work, "AM"); at != std::string::npos) {
        work.erase(at, 2);
        am = true;
    } else if (const size_t at = FindNoCase(work, "PM"); at != std::string::npos) {
        work.erase(at, 2);
        pm = true;
    }
    const std::string_view text = Trim(work);

    // Hours and minutes are required; seconds and milliseconds may be left out.
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    int32_t hour = 0, minute = 0, second = 0, msec = 0;
    if (!platform::TryStrToInt(text.substr(0, colon), hour)) return false;
    const std::string_view rest = text.substr(colon + 1);
    const size_t secondColon = rest.find(':');
    // A fraction is accepted only after seconds: in "10:30.5" the minutes would be "30.5", which
    // is no integer.
    if (secondColon == std::string_view::npos) {
        if (!platform::TryStrToInt(rest, minute)) return false;
    } else {
        if (!platform::TryStrToInt(rest.substr(0, secondColon), minute)) return false;
        std::string_view seconds = rest.substr(secondColon + 1);
        if (const size_t point = seconds.find('.'); point != std::string_view::npos) {
            // The digits are a count of milliseconds, not a decimal fraction: ".5" and ".005" both
            // mean 5. `FormatCanonicalTimeOfDay` writes them the same way, without padding.
            if (!platform::TryStrToInt(seconds.substr(point + 1), msec)) return false;
            seconds = seconds.substr(0, point);
        }
        if (!platform::TryStrToInt(seconds, second)) return false;
    }
    // 12 AM becomes hour 0, 12 PM stays 12 and 1 PM becomes 13. Without a marker the hour is taken
    // as a 24-hour one.
    if (am && hour == 12) hour = 0;
    if (pm && hour != 12) hour += 12;

    // The call serves as the range check only; the result is computed in integers below, so
    // 23:59:59.999 gives exactly 86399999.
    platform::TDateTime unused = 0;
    if (!platform::TryEncodeTime(hour, minute, second, msec, unused)) return false;
    msecs = ((hour * 60 + minute) * 60 + second) * 1000 + msec;
    return true;
}

// Does not check the size: the caller must make sure that the buffer holds a T.
template <class T>
void Put(std::span<uint8_t> buffer, T value) {
    std::memcpy(buffer.data(), &value, sizeof value);
}

}  // namespace

void RaiseConvertError(std::string_view format, std::string_view argument) {
    std::string message(format);
    // Only the first "%s" is replaced, and the inserted argument is not searched again, so a "%s"
    // in the user's text appears as typed.
    if (const size_t at = message.find("%s"); at != std::string::npos) message.replace(at, 2, argument);
    throw platform::EConvertError(message);
}

// Day 693594 gives "1899-12-30"; year, month and day are padded with zeros to four, two and two
// digits.
std::string FormatCanonicalDayNumber(int32_t dayNumber) {
    int year = 0, month = 0, day = 0;
    if (!platform::TryDecodeDayNumber(dayNumber, year, month, day))
        RaiseConvertError("Day number %s lies outside the calendar", std::to_string(dayNumber));
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    return text;
}

std::string FormatCanonicalTimeOfDay(TClockMode clock, int32_t msecs) {
    // The end of the day is excluded: a full day of milliseconds is refused, not shown as 24:00.
    if (msecs < 0 || msecs >= MSecsPerDay)
        RaiseConvertError("%s milliseconds is not a time of day", std::to_string(msecs));
    const int msec = msecs % 1000;
    const int second = msecs / 1000 % 60;
    const int minute = msecs / 60000 % 60;
    const int hour = msecs / 3600000;
    // On the 12-hour clock, hours 0 and 12 both show as 12, and 13 shows as 1.
    const int shown = clock == TClockMode::cm24Hour ? hour : (hour % 12 == 0 ? 12 : hour % 12);

    char text[32];
    int length = std::snprintf(text, sizeof text, "%02d:%02d", shown, minute);
    // Zero seconds end the text after the minutes: 48600000 gives "13:30", 48615000 gives
    // "13:30:15" and 48615050 gives "13:30:15.50", which reads back as 50 milliseconds.
    if (second != 0) {
        length += std::snprintf(text + length, sizeof text - length, ":%02d", second);
        if (msec != 0) length += std::snprintf(text + length, sizeof text - length, ".%d", msec);
    }
    std::string result(text, static_cast<size_t>(length));
    // Uses the 24-hour value, since the shown hour no longer tells morning from afternoon.
    if (clock != TClockMode::cm24Hour) result += hour >= 12 ? " PM" : " AM";
    return result;
}

int32_t ParseCanonicalDayNumber(std::string_view text) {
    int32_t dayNumber = 0;
    if (!ReadDayNumber(text, dayNumber)) RaiseConvertError(InvalidDate, text);
    return dayNumber;
}

int32_t ParseCanonicalTimeOfDay(std::string_view text) {
    int32_t msecs = 0;
    if (!ReadTimeOfDay(text, msecs)) RaiseConvertError(InvalidTime, text);
    return msecs;
}

platform::TTimeStamp ParseCanonicalTimestampParts(std::string_view text) {
    // The half that the text leaves out keeps its default: midnight, or the day of date-time 0.
    platform::TTimeStamp stamp{0, DateDelta};
    bool valid = false;
    if (const size_t blank = text.find(' '); blank != std::string_view::npos) {
        // With a blank in the text both halves must read; a valid date does not make up for a bad
        // time.
        valid = ReadDayNumber(text.substr(0, blank), stamp.Date) &&
                ReadTimeOfDay(text.substr(blank + 1), stamp.Time);
    } else if (text.find(':') != std::string_view::npos) {
        // Without a blank, a ':' marks a time alone; anything else is tried as a date.
        valid = ReadTimeOfDay(text, stamp.Time);
    } else {
        valid = ReadDayNumber(text, stamp.Date);
    }
    if (!valid) RaiseConvertError(InvalidTimestamp, text);
    return stamp;
}

std::string FormatCanonicalDate(TDateTime value) {
    return FormatCanonicalDayNumber(platform::DateTimeToTimeStamp(value).Date);
}

std::string FormatCanonicalTime(TClockMode clock, TDateTime value) {
    return FormatCanonicalTimeOfDay(clock, platform::DateTimeToTimeStamp(value).Time);
}

// Both halves come from one conversion, so day and time belong to the same stamp.
std::string FormatCanonicalTimestamp(TClockMode clock, TDateTime value) {
    const platform::TTimeStamp stamp = platform::DateTimeToTimeStamp(value);
    return FormatCanonicalDayNumber(stamp.Date) + " " + FormatCanonicalTimeOfDay(clock, stamp.Time);
}

std::string FormatCanonicalBoolean(bool value) {
    return value ? "True" : "False";
}

std::string FormatCanonicalFloat(double value) {
    return platform::FloatToText(value, '.');
}

std::string FormatCanonicalCurrency(TCurrency value) {
    return platform::CurrencyToText(value, '.');
}

TDateTime ParseCanonicalDate(std::string_view text) {
    return platform::TimeStampToDateTime({0, ParseCanonicalDayNumber(text)});
}

// On the day `DateDelta` the result is the time's fraction of a day, with no date in it.
TDateTime ParseCanonicalTime(std::string_view text) {
    return platform::TimeStampToDateTime({ParseCanonicalTimeOfDay(text), DateDelta});
}

TDateTime ParseCanonicalTimestamp(std::string_view text) {
    return platform::TimeStampToDateTime(ParseCanonicalTimestampParts(text));
}

bool ParseCanonicalBoolean(std::string_view text) {
    // Case is ignored, so the "True" and "False" of `FormatCanonicalBoolean` read back.
    if (SameTextAscii(text, "TRUE")) return true;
    if (SameTextAscii(text, "FALSE")) return false;
    // Does not return, so no value is needed after it.
    RaiseConvertError(InvalidBoolean, text);
}

double ParseCanonicalFloat(std::string_view text) {
    return platform::StrToFloat(text, '.');
}

TCurrency ParseCanonicalCurrency(std::string_view text) {
    return platform::StrToCurrency(text, '.');
}

bool IsValidCanonicalDate(std::string_view text) {
    int32_t dayNumber = 0;
    return ReadDayNumber(text, dayNumber);
}

bool IsValidCanonicalTime(std::string_view text) {
    int32_t msecs = 0;
    return ReadTimeOfDay(text, msecs);
}

bool IsValidCanonicalTimestamp(std::string_view text) {
    // The timestamp reader reports failure only by raising, so its exception is turned into the
    // answer here.
    try {
        ParseCanonicalTimestampParts(text);
        return true;
    } catch (const platform::EConvertError&) {
        return false;
    }
}

bool IsValidCanonicalBoolean(std::string_view text) {
    return SameTextAscii(text, "TRUE") || SameTextAscii(text, "FALSE");
}

bool IsValidCanonicalFloat(std::string_view text) {
    double value = 0;
    return platform::TryTextToFloat(text, value, '.');
}

bool IsValidCanonicalCurrency(std::string_view text) {
    int64_t value = 0;
    return platform::TryTextToCurrency(text, value, '.');
}

bool IsValidIntegerText(std::string_view text) {
    int32_t value = 0;
    return platform::TryStrToInt(text, value);
}

bool IsValidSmallIntText(std::string_view text) {
    int32_t value = 0;
    // Read as 32 bits first, then held to the 16-bit signed range: "32768" converts but is
    // refused.
    return platform::TryStrToInt(text, value) && value >= -32768 && value <= 32767;
}

bool IsValidWordText(std::string_view text) {
    int32_t value = 0;
    return platform::TryStrToInt(text, value) && value >= 0 && value <= 65535;
}

bool IsValidLargeIntText(std::string_view text) {
    int64_t value = 0;
    return platform::TryStrToInt64(text, value);
}

// Goes by the formats in `platform::FormatSettings`, so its answer can differ from that of
// `IsValidCanonicalDate` for the same text.
bool IsValidLocaleDate(std::string_view text) {
    platform::TDateTime value = 0;
    return platform::TryStrToDate(text, value, platform::FormatSettings);
}

bool IsValidLocaleTime(std::string_view text) {
    platform::TDateTime value = 0;
    return platform::TryStrToTime(text, value, platform::FormatSettings);
}

bool IsValidLocaleDateTime(std::string_view text) {
    platform::TDateTime value = 0;
    return platform::TryStrToDateTime(text, value, platform::FormatSettings);
}

// More than a check: for the three temporal types the text in the buffer is replaced by its binary
// value, so a second call would read that value as text. Other types answer true with the buffer
// untouched.
bool IsValidTemporalText(std::span<uint8_t> buffer, FieldTypeCode type) {
    size_t width = 0;
    switch (type) {
        case dtDate:
        case dtTime: width = 4; break;
        case dtTimestamp: width = 8; break;
        default: return true;
    }
    // Guards the writes below, which do not check the size; the text is left in place when this
    // fails.
    if (buffer.size() < width) return false;
    const auto* bytes = reinterpret_cast<const char*>(buffer.data());
    const std::string text(bytes, strnlen(bytes, buffer.size()));

    platform::TTimeStamp stamp{0, DateDelta};  // date-time 0 unless the text reads
    bool valid = false;
    try {
        switch (type) {
            case dtDate: stamp.Date = ParseCanonicalDayNumber(text); break;
            case dtTime: stamp.Time = ParseCanonicalTimeOfDay(text); break;
            default: stamp = ParseCanonicalTimestampParts(text); break;
        }
        valid = true;
    } catch (const platform::EConvertError&) {
        stamp = platform::TTimeStamp{0, DateDelta};
    }
    // Written on failure too: a text that does not read leaves the binary form of date-time 0 and
    // the answer false.
    switch (type) {
        case dtDate: Put<int32_t>(buffer, stamp.Date); break;
        case dtTime: Put<int32_t>(buffer, stamp.Time); break;
        default: Put<double>(buffer, platform::TimeStampToMSecs(stamp)); break;
    }
    return valid;
}

int16_t NormalizeBoolean(int16_t value) {
    return value == 0 ? 0 : 1;
}

// The last decimal digit of the number gives the count of decimals and the digits before it are
// the amount: 12342 is 12.34, and -12342 is -12.34. Working on the text avoids negating the
// smallest 64-bit value, which would overflow.
TCurrency LargeIntToCurrency(int64_t value) {
    std::string digits = std::to_string(value);
    const bool negative = digits[0] == '-';
    if (negative) digits.erase(0, 1);
    const auto decimals = static_cast<size_t>(digits.back() - '0');
    digits.pop_back();
    // Pads so that the point has a place: 53 means 5 with three decimals, which becomes "005",
    // then ".005" and finally "0.005".
    if (digits.size() < decimals) digits.insert(0, decimals - digits.size(), '0');
    if (decimals > 0) digits.insert(digits.size() - decimals, 1, '.');
    // The digits are empty when the value was a single digit 0, which then reads as "0".
    if (digits.empty() || digits[0] == '.') digits.insert(0, 1, '0');
    // The sign goes back last, so that the padding and the point are placed among digits alone.
    if (negative) digits.insert(0, 1, '-');
    return platform::StrToCurrency(digits, '.');
}

}  // namespace varnok4

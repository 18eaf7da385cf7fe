// Dates, times and numbers in the user's import and export formats.
#include "gen4/support/user_formats.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "gen4/support/dates.h"
#include "gen4/support/values.h"
#include "platform/datefmt.h"
#include "platform/datetime.h"
#include "platform/exceptions.h"
#include "platform/format_settings.h"
#include "platform/numtext.h"

namespace varnok4 {

namespace {

// Each message is filled in by `RaiseConvertError`, which puts the rejected text in place of the
// `%s`.
constexpr const char* InvalidDateMessage = "'%s' is not a valid date";
constexpr const char* InvalidTimeMessage = "'%s' is not a valid time";
constexpr const char* InvalidTimestampMessage = "'%s' is not a valid date and time";

// ASCII only, so the result does not depend on the C locale and bytes above 127 stay as they are.
char Upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// The letters of a format in order (each run of one letter once, at most
// `Capacity`) and its separator, the first character that is no letter of the
// format and no blank.
template <size_t Capacity>
struct TFormatOrder {
    std::array<char, Capacity> Letters{};
    // Number of letters in use; parts of a text beyond this count are cut off but not read.
    size_t Count = 0;
    // Stays 0 when the format has no such character.
    char Separator = 0;
    bool TwelveHour = false;
};

// "dd/mm/yy" with the letters "DMY" gives D, M, Y and '/'. "hh:mm:ss.zzz ampm" with the letters
// "HMSZ" and `markers` set gives H, M, S, Z, the separator ':' and the 12-hour flag. `letters`
// must be upper case, since it is searched with the upper-cased character.
template <size_t Capacity>
TFormatOrder<Capacity> ReadFormatOrder(std::string_view format, std::string_view letters, bool markers) {
    TFormatOrder<Capacity> order;
    bool separatorSeen = false;
    char run = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        const char u = Upper(format[i]);
        if (markers && (u == 'A' || u == 'P') && i + 1 < format.size() && Upper(format[i + 1]) == 'M') {
            // "am" / "pm": 12-hour reading; that M is no minutes letter.
            order.TwelveHour = true;
            // Skips the M of the marker; otherwise "hh:mm ampm" would record further minutes
            // letters after the real one.
            ++i;
            run = 0;
            continue;
        }
        if (letters.find(u) != letters.npos) {
            // Only a change of letter starts a new entry, so "yyyy" counts once. A letter that
            // comes back after another character is recorded again, and letters beyond `Capacity`
            // are dropped.
            if (u != run && order.Count < Capacity) order.Letters[order.Count++] = u;
            run = u;
            continue;
        }
        run = 0;
        if (u == ' ') continue;
        if (!separatorSeen) {
            // Only the first such character is kept: "hh:mm:ss.zzz" yields ':', and the '.' before
            // the milliseconds is left to `CutPart`.
            order.Separator = format[i];
            separatorSeen = true;
        }
    }
    return order;
}

// The part before the first separator; `rest` keeps what follows it. Without
// a separator the whole rest, or for times (`dotEnds`) the part before a ".".
std::string_view CutPart(std::string_view& rest, char separator, bool dotEnds) {
    // With ':' and `dotEnds`, "12:30:45.250" comes apart as "12", "30", "45" and "250". The dot is
    // tried only once no separator is left, so it cannot cut ahead of one.
    size_t at = rest.find(separator);
    if (at == rest.npos && dotEnds) at = rest.find('.');
    if (at == rest.npos) {
        const std::string_view part = rest;
        // Later calls then return an empty part, which lets the callers loop a fixed number of
        // times.
        rest = {};
        return part;
    }
    const std::string_view part = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    return part;
}

bool ReadInteger(std::string_view text, int32_t& value) { return platform::TryStrToInt(text, value); }

// Removes "AM" or "PM" (without case) from the part and trims it; the hour
// offset of the marker, or -1 when there is none.
int32_t TakeMarker(std::string& part) {
    // "00 PM" becomes "00" with offset 12. AM is looked for first, and PM only when there is no
    // AM; only the first occurrence is removed.
    int32_t offset = -1;
    for (const auto& [marker, hours] : {std::pair{"AM", 0}, std::pair{"PM", 12}}) {
        // Written as `i + 1 < size` because `size - 1` would wrap around for an empty part.
        for (size_t i = 0; i + 1 < part.size(); ++i) {
            if (Upper(part[i]) == marker[0] && Upper(part[i + 1]) == marker[1]) {
                part.erase(i, 2);
                offset = hours;
                break;
            }
        }
        if (offset >= 0) break;
    }
    // The blank between number and marker has to go as well, so that only the number is left to
    // convert; a part of blanks alone becomes empty.
    const size_t first = part.find_first_not_of(' ');
    const size_t last = part.find_last_not_of(' ');
    part = first == part.npos ? std::string() : part.substr(first, last - first + 1);
    return offset;
}

// A text that fills the buffer without a terminator ends at the buffer's end. The view points into
// the buffer, so it must be used up before a value is written there.
std::string_view BufferText(std::span<const uint8_t> buffer) {
    const char* text = reinterpret_cast<const char*>(buffer.data());
    return std::string_view(text, strnlen(text, buffer.size()));
}

// Writes the text with its terminator; false (and the empty text) when it does
// not fit.
bool WriteText(std::span<uint8_t> buffer, std::string_view text) {
    if (buffer.empty()) return false;
    // The terminator needs a byte of its own: a text of 10 characters takes a buffer of at least
    // 11.
    if (text.size() + 1 > buffer.size()) {
        buffer[0] = 0;
        return false;
    }
    if (!text.empty()) std::memcpy(buffer.data(), text.data(), text.size());
    buffer[text.size()] = 0;
    return true;
}

// A buffer that is too small is left untouched. The copy goes through `memcpy` because the buffer
// need not be aligned for T.
template <class T>
bool WriteValue(std::span<uint8_t> buffer, T value) {
    if (buffer.size() < sizeof value) return false;
    std::memcpy(buffer.data(), &value, sizeof value);
    return true;
}

// A buffer shorter than T supplies the first bytes and the rest stay zero, so nothing is read past
// its end.
template <class T>
T ReadValue(std::span<const uint8_t> buffer) {
    T value{};
    std::memcpy(&value, buffer.data(), std::min(sizeof value, buffer.size()));
    return value;
}

// A double, so that day times milliseconds is not computed in 32 bits: day 693594 alone gives
// about 6e13.
constexpr double MSecsPerDayDouble = double(platform::MSecsPerDay);

// The text with every `separator` turned into the locale's decimal separator,
// in `work` when it had to change.
std::string_view WithLocaleSeparator(std::string_view text, char separator, std::string& work) {
    // The result may point into `work`, so the caller must keep `work` alive as long as it uses
    // the view. A text without the separator is returned as it came, without a copy.
    const char locale = platform::FormatSettings.DecimalSeparator;
    if (separator == locale || text.find(separator) == text.npos) return text;
    work.assign(text);
    std::replace(work.begin(), work.end(), separator, locale);
    return work;
}

}  // namespace

// The letters decide which number is which: "15/01/2024" under "dd/mm/yyyy" sets day 15, month 1
// and year 2024. A letter missing from the format leaves its value at 0 for the final calendar
// check.
int32_t ParseDateByFormat(std::string_view text, std::string_view dateFormat) {
    const auto order = ReadFormatOrder<3>(dateFormat, "DMY", false);
    int32_t day = 0, month = 0, year = 0;
    std::string_view rest = text;
    for (size_t i = 0; i < 3; ++i) {
        const std::string_view part = CutPart(rest, order.Separator, false);
        if (i >= order.Count) continue;
        int32_t value = 0;
        if (!ReadInteger(part, value)) RaiseConvertError(InvalidDateMessage, text);
        switch (order.Letters[i]) {
            case 'D': day = value; break;
            case 'M': month = value; break;
            default:
                year = value;
                // The length of the text decides, not the value: "24" goes through the window,
                // "0024" stays year 24.
                if (part.size() <= 2) {
                    const int window = platform::FormatSettings.TwoDigitYearCenturyWindow;
                    const int base = CurrentYear() - window;
                    // With the current year 2024 and a window of 50 the base is 1974. "80" becomes
                    // 1980 and stays; "24" becomes 1924, lies before the base and moves to 2024. A
                    // window of 0 keeps the current century.
                    year = base / 100 * 100 + value;
                    if (window != 0 && year < base) year += 100;
                }
        }
    }
    int32_t dayNumber = 0;
    if (!platform::TryEncodeDayNumber(year, month, day, dayNumber)) RaiseConvertError(InvalidDateMessage, text);
    return dayNumber;
}

// Letters absent from the format leave their value at 0, so "hh:mm" yields whole minutes.
int32_t ParseTimeByFormat(std::string_view text, std::string_view timeFormat) {
    const auto order = ReadFormatOrder<4>(timeFormat, "HMSZ", true);
    int32_t hour = 0, minute = 0, second = 0, msec = 0;
    int32_t offset = 0;
    std::string_view rest = text;
    for (size_t i = 0; i < 4; ++i) {
        std::string part(CutPart(rest, order.Separator, true));
        if (i >= order.Count) continue;
        if (order.TwelveHour) {
            // The marker must be removed before the number is read. It is looked for in each part
            // the format covers, and the last one found counts. Without "am" or "pm" in the format
            // it stays in the part and the conversion fails.
            const int32_t marker = TakeMarker(part);
            if (marker >= 0) offset = marker;
        }
        int32_t value = 0;
        if (!ReadInteger(part, value)) RaiseConvertError(InvalidTimeMessage, text);
        switch (order.Letters[i]) {
            case 'H': hour = value; break;
            case 'M': minute = value; break;
            case 'S': second = value; break;
            default: msec = value;
        }
    }
    // "1:30 PM" gives hour 13. A text without a marker keeps offset 0 and reads as AM, so "12:30"
    // is then half past midnight.
    if (order.TwelveHour) {
        if (hour != 12)
            hour += offset;
        else if (offset == 0)
            hour = 0;  // 12 AM is midnight; 12 PM stays noon
    }
    // Checked after the 12-hour shift, so "13:00 PM" arrives here as hour 25 and is refused.
    if (hour < 0 || hour >= 24 || minute < 0 || minute >= 60 || second < 0 || second >= 60 || msec < 0 ||
        msec >= 1000)
        RaiseConvertError(InvalidTimeMessage, text);
    // 13:30:15.250 gives 48615250.
    return ((hour * 60 + minute) * 60 + second) * 1000 + msec;
}

double ParseTimestampByFormat(std::string_view text, std::string_view dateFormat, std::string_view timeFormat) {
    // Only the first blank divides the text, so the blank before "PM" in "15/01/24 01:30 PM" stays
    // in the time part.
    const size_t blank = text.find(' ');
    const std::string_view datePart = text.substr(0, blank);
    const std::string_view timePart = blank == text.npos ? std::string_view() : text.substr(blank + 1);
    // This message covers a missing half or an empty format. A half that is present but wrong
    // raises the date or time message, naming that half alone.
    if (datePart.empty() || timePart.empty() || dateFormat.empty() || timeFormat.empty())
        RaiseConvertError(InvalidTimestampMessage, text);
    return double(ParseDateByFormat(datePart, dateFormat)) * MSecsPerDayDouble +
           ParseTimeByFormat(timePart, timeFormat);
}

// Text and value share the buffer. One too small for the value returns false with the text still
// in it, as `WriteValue` does not raise.
bool ParseFormattedValue(std::span<uint8_t> buffer, FieldTypeCode type, std::string_view dateFormat,
                         std::string_view timeFormat) {
    if (type != dtDate && type != dtTime && type != dtTimestamp) return true;
    const std::string text(BufferText(buffer));
    try {
        switch (type) {
            case dtDate: return WriteValue(buffer, ParseDateByFormat(text, dateFormat));
            case dtTime: return WriteValue(buffer, ParseTimeByFormat(text, timeFormat));
            default: return WriteValue(buffer, ParseTimestampByFormat(text, dateFormat, timeFormat));
        }
    } catch (const platform::EConvertError&) {
    }
    // Reached only after a conversion error. The field then holds a defined value instead of
    // leftover text bytes.
    switch (type) {
        case dtDate: WriteValue(buffer, platform::DateDelta); break;
        case dtTime: WriteValue(buffer, int32_t(0)); break;
        default: WriteValue(buffer, double(platform::DateDelta) * MSecsPerDayDouble);
    }
    return false;
}

bool FormatFormattedValue(std::span<uint8_t> buffer, FieldTypeCode type, std::string_view dateFormat,
                          std::string_view timeFormat) {
    if (type != dtDate && type != dtTime && type != dtTimestamp) return true;
    std::string text;
    try {
        switch (type) {
            case dtDate: {
                const auto day = ReadValue<int32_t>(buffer);
                text = platform::FormatDateTime(dateFormat, platform::TimeStampToDateTime({.Time = 0, .Date = day}));
                break;
            }
            case dtTime: {
                const auto msecs = ReadValue<int32_t>(buffer);
                // The day `DateDelta` is day 0 of a date-time, so the value formatted is the time
                // of day alone.
                text = platform::FormatDateTime(
                    timeFormat, platform::TimeStampToDateTime({.Time = msecs, .Date = platform::DateDelta}));
                break;
            }
            default: {
                const TDateTime value = platform::TimeStampToDateTime(platform::MSecsToTimeStamp(ReadValue<double>(buffer)));
                std::string format;
                format.reserve(dateFormat.size() + 1 + timeFormat.size());
                // The single blank matches the one at which `ParseTimestampByFormat` divides the
                // text.
                format.append(dateFormat).append(1, ' ').append(timeFormat);
                text = platform::FormatDateTime(format, value);
            }
        }
    } catch (const platform::EConvertError&) {
        // Replaces the binary value, whose bytes would otherwise be read as text.
        WriteText(buffer, {});
        return false;
    }
    return WriteText(buffer, text);
}

bool ParseNumberText(std::span<uint8_t> buffer, FieldTypeCode type, TDecimalScale scale, char decimalSeparator) {
    if (type != dtFloat && type != dtBCD) return true;
    std::string work;
    // `text` may point into the buffer or into `work`; both number conversions finish before the
    // buffer is overwritten.
    const std::string_view text = WithLocaleSeparator(BufferText(buffer), decimalSeparator, work);
    const char locale = platform::FormatSettings.DecimalSeparator;
    if (type == dtFloat) {
        double value = 0;
        const bool parsed = platform::TryTextToFloat(text, value, locale);
        if (!WriteValue(buffer, parsed ? value : 0.0)) return false;
        return parsed;
    }
    TCurrency value = 0;
    const bool parsed = platform::TryTextToCurrency(text, value, locale);
    // `WriteBcd` gets a bare pointer, so the size has to be checked here.
    if (buffer.size() < BcdValueSize) return false;
    WriteBcd(CurrencyToBCD(parsed ? value : 0, scale), buffer.data());
    return parsed;
}

bool FormatNumberValue(std::span<uint8_t> buffer, FieldTypeCode type, char decimalSeparator) {
    if (type != dtFloat && type != dtBCD) return true;
    if (type == dtFloat) {
        const auto value = ReadValue<double>(buffer);
        // NaN and the infinities are answered with the empty text and false.
        if (!std::isfinite(value)) {
            WriteText(buffer, {});
            return false;
        }
        return WriteText(buffer, FormatFloatWithSeparator(decimalSeparator, value));
    }
    // `ReadBcd` gets a bare pointer too; unlike the float branch, which zero-fills a short value,
    // this one refuses it.
    if (buffer.size() < BcdValueSize) {
        WriteText(buffer, {});
        return false;
    }
    return WriteText(buffer, FormatCurrencyWithSeparator(decimalSeparator, BCDToCurrency(ReadBcd(buffer.data()))));
}

// The separator is first turned into the locale's, and the conversion is told to expect that one.
// `work` outlives the call that reads it.
double ParseFloatWithSeparator(std::string_view text, char separator) {
    std::string work;
    return platform::StrToFloat(WithLocaleSeparator(text, separator, work), platform::FormatSettings.DecimalSeparator);
}

TCurrency ParseCurrencyWithSeparator(std::string_view text, char separator) {
    std::string work;
    return platform::StrToCurrency(WithLocaleSeparator(text, separator, work),
                                   platform::FormatSettings.DecimalSeparator);
}

// The separator is passed along directly, so the shared `FormatSettings` need not be changed.
std::string FormatFloatWithSeparator(char separator, double value) { return platform::FloatToText(value, separator); }

std::string FormatCurrencyWithSeparator(char separator, TCurrency value) {
    return platform::CurrencyToText(value, separator);
}

}  // namespace varnok4

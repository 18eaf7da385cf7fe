/*
 * Turns text in locale form into date-time values. The readers trim the text, cut it at the
 * settings' separators into views of the caller's memory, and build a day number and a millisecond
 * count as integers. Where a date is involved these pass through TTimeStamp, so that dates before
 * 1899-12-30 get their time fraction on the right side. Text that does not fit gives false and
 * leaves the caller's value as it was.
 */
#include "platform/datetext.h"

#include <cmath>
#include <string>
#include <vector>

namespace platform {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameTextAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

// Gives at least one part: empty text yields a single empty part, and "1//2" an empty middle part,
// which ReadNumber then refuses.
std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    // The extra round at i == text.size() closes the last part; the size test comes first so that
    // text[i] is not read there.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == separator) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// Unsigned decimal of 1 to 9 digits.
bool ReadNumber(std::string_view text, int& value) {
    // Nine digits reach at most 999,999,999, which fits an int, so the loop needs no overflow
    // check.
    if (text.empty() || text.size() > 9) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

// Order of year, month and day as the short date format names them ("mdy").
std::string DateOrder(const std::string& format) {
    std::string order;
    for (char c : format) {
        const char letter = AsciiLower(c);
        // A letter counts where it first occurs, so "dd/mm/yyyy" gives "dmy".
        if ((letter == 'y' || letter == 'm' || letter == 'd') && order.find(letter) == std::string::npos)
            order.push_back(letter);
    }
    return order.size() == 3 ? order : "mdy";
}

int CurrentYear() {
    int year = 0, month = 0, day = 0;
    DecodeDate(Date(), year, month, day);
    return year;
}

// Places the year in the hundred years that start at the current year minus the window. In 2024
// with a window of 50, base is 1974: 74 becomes 1974, while 73 first gives 1973, lies below base
// and becomes 2073. A window of 0 keeps the current century.
int ApplyCenturyWindow(int year, const TFormatSettings& settings) {
    const int window = settings.TwoDigitYearCenturyWindow;
    const int base = CurrentYear() - window;
    int full = base / 100 * 100 + year;
    if (window > 0 && full < base) full += 100;
    return full;
}

bool ReadDate(std::string_view text, int32_t& dayNumber, const TFormatSettings& settings) {
    const std::vector<std::string_view> parts = Split(Trim(text), settings.DateSeparator);
    if (parts.size() != 2 && parts.size() != 3) return false;
    std::string order = DateOrder(settings.ShortDateFormat);
    // Without a year the other two keep their order, so "ymd" becomes "md". DateOrder returns all
    // three letters, so find succeeds.
    if (parts.size() == 2) order.erase(order.find('y'), 1);

    int year = 0, month = 0, day = 0;
    bool shortYear = false;
    for (size_t k = 0; k < parts.size(); ++k) {
        int number = 0;
        if (!ReadNumber(Trim(parts[k]), number)) return false;
        switch (order[k]) {
            case 'y':
                year = number;
                // The count of digits decides, not the value: "05" goes through the century
                // window, "0005" is year 5.
                shortYear = Trim(parts[k]).size() <= 2;
                break;
            case 'm': month = number; break;
            default: day = number; break;
        }
    }
    if (parts.size() == 2) year = CurrentYear();
    else if (shortYear) year = ApplyCenturyWindow(year, settings);
    return TryEncodeDayNumber(year, month, day, dayNumber);
}

// Removes an AM/PM marker at either end; `pm` tells which one it was.
bool TakeMarker(std::string_view& text, bool& pm, const TFormatSettings& settings) {
    // AM markers stand at even places and PM markers at odd ones; the k % 2 test below depends on
    // this.
    const std::string_view candidates[] = {settings.TimeAMString, settings.TimePMString, "AM", "PM"};
    for (int k = 0; k < 4; ++k) {
        const std::string_view marker = candidates[k];
        // An empty marker would match any text and report a marker that is not there.
        if (marker.empty() || marker.size() > text.size()) continue;
        if (SameTextAscii(text.substr(text.size() - marker.size()), marker)) {
            text = Trim(text.substr(0, text.size() - marker.size()));
        } else if (SameTextAscii(text.substr(0, marker.size()), marker)) {
            text = Trim(text.substr(marker.size()));
        } else {
            continue;
        }
        pm = k % 2 == 1;
        return true;
    }
    return false;
}

bool ReadTime(std::string_view text, int32_t& msecs, const TFormatSettings& settings) {
    text = Trim(text);
    bool pm = false;
    const bool marked = TakeMarker(text, pm, settings);
    const std::vector<std::string_view> parts = Split(text, settings.TimeSeparator);
    // A lone number is ambiguous: "7" is refused, "7 PM" is 19:00.
    if (parts.size() > 3 || (parts.size() == 1 && !marked)) return false;

    int hour = 0, minute = 0, second = 0, msec = 0;
    if (!ReadNumber(Trim(parts[0]), hour)) return false;
    if (parts.size() >= 2 && !ReadNumber(Trim(parts[1]), minute)) return false;
    if (parts.size() == 3) {
        std::string_view seconds = Trim(parts[2]);
        const size_t point = seconds.find('.');
        if (point != std::string_view::npos) {
            if (!ReadNumber(seconds.substr(point + 1), msec)) return false;
            seconds = seconds.substr(0, point);
        }
        if (!ReadNumber(seconds, second)) return false;
    }
    if (marked) {
        if (hour > 12) return false;
        // 12 AM is hour 0 and 12 PM is hour 12, so 12 drops to 0 before the PM shift.
        if (hour == 12) hour = 0;
        if (pm) hour += 12;
    }
    TDateTime value = 0;
    // Used for its range check; value is discarded. It must precede the product below, which an
    // hour of up to nine digits would overflow.
    if (!TryEncodeTime(hour, minute, second, msec, value)) return false;
    msecs = ((hour * MinsPerHour + minute) * SecsPerMin + second) * MSecsPerSec + msec;
    return true;
}

}  // namespace

bool TryStrToDate(std::string_view text, TDateTime& value, const TFormatSettings& settings) {
    int32_t day = 0;
    if (!ReadDate(text, day, settings)) return false;
    value = TimeStampToDateTime(TTimeStamp{0, day});
    return true;
}

bool TryStrToTime(std::string_view text, TDateTime& value, const TFormatSettings& settings) {
    int32_t ms = 0;
    if (!ReadTime(text, ms, settings)) return false;
    value = static_cast<double>(ms) / MSecsPerDay;
    return true;
}

bool TryStrToDateTime(std::string_view text, TDateTime& value, const TFormatSettings& settings) {
    text = Trim(text);
    // The whole text is tried first because a time such as "7:30 PM" contains a blank itself and
    // must not be cut there.
    if (TryStrToDate(text, value, settings) || TryStrToTime(text, value, settings)) return true;
    size_t blank = 0;
    while (blank < text.size() && !IsBlank(text[blank])) ++blank;
    int32_t day = 0, ms = 0;
    if (blank == text.size() || !ReadDate(text.substr(0, blank), day, settings) ||
        !ReadTime(text.substr(blank), ms, settings))
        return false;
    value = TimeStampToDateTime(TTimeStamp{ms, day});
    return true;
}

}  // namespace platform

/*
 * Turns a date-time into text by walking a format string once from left to right. FormatDateTime
 * splits the value into calendar and clock parts, and a Formatter appends the text for each run of
 * equal letters to one output string. Letters that stand for a whole format from the settings run
 * that format through the same code, into the same output, with a depth limit. The Formatter only
 * refers to the parts and settings, so both must outlive it. The other public functions just
 * choose the format.
 */
#include "platform/datefmt.h"

#include <cctype>

namespace platform {

namespace {

// WeekDay and Month count from 1; the name tables are indexed with one less.
struct Parts {
    int Year, Month, Day, Hour, Minute, Second, MSec, WeekDay;
};

// Format letters are ASCII; other characters are copied as they stand.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// pos must not exceed the text's length, or the unsigned subtraction would wrap and the loop read
// past the end.
bool StartsWithNoCase(std::string_view text, size_t pos, std::string_view word) {
    if (text.size() - pos < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (Lower(text[pos + i]) != Lower(word[i])) return false;
    return true;
}

// The decimal digits of `value`, zero-padded after any sign to `width`.
std::string Number(int value, int width) {
    char digits[12];
    int count = 0;
    // Negating as unsigned also works for the lowest int, whose magnitude does not fit in an int.
    unsigned magnitude = value < 0 ? 0u - unsigned(value) : unsigned(value);
    // The body runs at least once, so 0 yields the digit "0".
    do {
        digits[count++] = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    std::string text;
    if (value < 0) text.push_back('-');
    // The sign takes up part of the width: -5 at width 3 gives "-05". A longer number is not cut,
    // so 123 at width 2 stays "123".
    const int zeros = width - count - (value < 0 ? 1 : 0);
    if (zeros > 0) text.append(size_t(zeros), '0');
    while (count > 0) text.push_back(digits[--count]);
    return text;
}

// Whether the format holds an AM/PM marker, which makes hours run 1..12.
bool HasMarker(std::string_view f) {
    // Quoted text is skipped, so a marker inside a literal does not change the hours. An unclosed
    // quote hides the rest of the format.
    char quote = 0;
    for (size_t i = 0; i < f.size(); ++i) {
        if (quote) {
            if (f[i] == quote) quote = 0;
            continue;
        }
        if (f[i] == '\'' || f[i] == '"') {
            quote = f[i];
            continue;
        }
        if (StartsWithNoCase(f, i, "am/pm") || StartsWithNoCase(f, i, "a/p") ||
            StartsWithNoCase(f, i, "ampm"))
            return true;
    }
    return false;
}

class Formatter {
public:
    Formatter(const Parts& p, const TFormatSettings& s) : P(p), S(s) {}

    void Run(std::string_view f, int depth) {
        // Decided for each format separately, so a nested time format with a marker uses 12 hours
        // whatever the outer format holds.
        const bool twelve = HasMarker(f);
        bool afterHour = false;
        size_t i = 0;
        while (i < f.size()) {
            const char c = f[i];
            const char lc = Lower(c);
            size_t run = 1;
            while (i + run < f.size() && Lower(f[i + run]) == lc) ++run;
            if (c == '\'' || c == '"') {
                size_t end = f.find(c, i + 1);
                // An unclosed quote takes everything to the end; i then lies past the end and the
                // loop stops.
                if (end == std::string_view::npos) end = f.size();
                Out.append(f.substr(i + 1, end - i - 1));
                i = end + 1;
                continue;
            }
            // Markers are tested before the switch, or the "m" in them would be read as a month or
            // minute. The case of the first letter sets the case of the output.
            if (StartsWithNoCase(f, i, "am/pm")) {
                Out += P.Hour < 12 ? "am" : "pm";
                if (std::isupper(static_cast<unsigned char>(c))) Out = Upper(Out, 2);
                i += 5;
                continue;
            }
            if (StartsWithNoCase(f, i, "a/p")) {
                Out += P.Hour < 12 ? (std::isupper(static_cast<unsigned char>(c)) ? "A" : "a")
                                   : (std::isupper(static_cast<unsigned char>(c)) ? "P" : "p");
                i += 3;
                continue;
            }
            if (StartsWithNoCase(f, i, "ampm")) {
                Out += P.Hour < 12 ? S.TimeAMString : S.TimePMString;
                i += 4;
                continue;
            }
            switch (lc) {
                case 'c':
                    Nested(S.ShortDateFormat, depth);
                    // At exactly midnight only the date is written.
                    if (P.Hour || P.Minute || P.Second || P.MSec) {
                        Out += ' ';
                        Nested(S.LongTimeFormat, depth);
                    }
                    run = 1;
                    break;
                case 'd':
                    if (run == 1 || run == 2) Out += Number(P.Day, static_cast<int>(run));
                    else if (run == 3) Out += S.ShortDayNames[P.WeekDay - 1];
                    else if (run == 4) Out += S.LongDayNames[P.WeekDay - 1];
                    else if (run == 5) Nested(S.ShortDateFormat, depth);
                    else Nested(S.LongDateFormat, depth);
                    break;
                case 'm':
                    // In "hh:mm" the run is minutes, in "mm/dd" the month. Three or more letters
                    // give a month name even after an hour.
                    if (afterHour && run <= 2) {
                        Out += Number(P.Minute, static_cast<int>(run));
                    } else if (run <= 2) {
                        Out += Number(P.Month, static_cast<int>(run));
                    } else if (run == 3) {
                        Out += S.ShortMonthNames[P.Month - 1];
                    } else {
                        Out += S.LongMonthNames[P.Month - 1];
                    }
                    break;
                case 'n':
                    Out += Number(P.Minute, run >= 2 ? 2 : 1);
                    break;
                case 'y':
                    // 2005 gives "05" for one or two letters and "2005" for more.
                    Out += run <= 2 ? Number(P.Year % 100, 2) : Number(P.Year, 4);
                    break;
                case 'h': {
                    int h = P.Hour;
                    // Hour 0 becomes 12, 12 stays 12 and 13 becomes 1.
                    if (twelve) h = h % 12 == 0 ? 12 : h % 12;
                    Out += Number(h, run >= 2 ? 2 : 1);
                    break;
                }
                case 's':
                    Out += Number(P.Second, run >= 2 ? 2 : 1);
                    break;
                case 'z':
                    // 5 milliseconds give "5" for z or zz and "005" from three letters on.
                    Out += Number(P.MSec, run >= 3 ? 3 : 1);
                    break;
                case 't':
                    Nested(run == 1 ? S.ShortTimeFormat : S.LongTimeFormat, depth);
                    // At most two letters are consumed, so "ttt" writes the long time and then the
                    // short one.
                    run = run >= 2 ? 2 : 1;
                    break;
                case '/':
                    Out.append(run, S.DateSeparator);
                    break;
                case ':':
                    Out.append(run, S.TimeSeparator);
                    break;
                default:
                    Out.append(f.substr(i, run));
                    break;
            }
            // "m" reads as minutes right after an hour, with only separators between.
            if (lc == 'h') afterHour = true;
            else if (std::isalpha(static_cast<unsigned char>(c))) afterHour = false;
            i += run;
        }
    }

    std::string Out;

private:
    // The caller's format runs at depth 0 and nested ones at 1 and 2. A request from depth 2 adds
    // nothing, which ends a setting that refers to itself.
    void Nested(const std::string& format, int depth) {
        if (depth < 2) Run(format, depth + 1);  // settings cannot recurse forever
    }
    // lastN must not exceed the length; the caller has just appended the two letters it converts.
    static std::string Upper(std::string s, size_t lastN) {
        for (size_t k = s.size() - lastN; k < s.size(); ++k)
            s[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[k])));
        return s;
    }

    const Parts& P;
    const TFormatSettings& S;
};

// stamp.Time is used as milliseconds since midnight: 49530250 gives 13 hours, 45 minutes, 30
// seconds and 250 milliseconds.
Parts Split(TDateTime value) {
    const TTimeStamp stamp = DateTimeToTimeStamp(value);
    Parts p{};
    DecodeDate(value, p.Year, p.Month, p.Day);
    p.Hour = stamp.Time / 3600000;
    p.Minute = stamp.Time / 60000 % 60;
    p.Second = stamp.Time / 1000 % 60;
    p.MSec = stamp.Time % 1000;
    p.WeekDay = DayOfWeek(value);
    return p;
}

}  // namespace

std::string FormatDateTime(std::string_view format, TDateTime value, const TFormatSettings& settings) {
    const Parts p = Split(value);
    Formatter f(p, settings);
    // An empty format is read as "c", the short date followed by any time.
    f.Run(format.empty() ? std::string_view("c") : format, 0);
    return f.Out;
}

std::string DateToStr(TDateTime value, const TFormatSettings& settings) {
    return FormatDateTime(settings.ShortDateFormat, value, settings);
}

std::string TimeToStr(TDateTime value, const TFormatSettings& settings) {
    return FormatDateTime(settings.LongTimeFormat, value, settings);
}

std::string DateTimeToStr(TDateTime value, const TFormatSettings& settings) {
    return FormatDateTime("c", value, settings);
}

}  // namespace platform

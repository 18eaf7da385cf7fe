/*
 * Builds the list of locales on offer, gives each entry a one-byte collation table on demand, and
 * turns a locale id into number, date and time format settings. LoadLocales filters a fixed id
 * table through ICU, sorts the entries by name and puts the "ANSI Standard" entry in front; the
 * lookups then scan that list from the start. Format settings do not use the list: they go from
 * the id to an ICU locale name, to ICU patterns and symbols, and through small pattern readers to
 * pictures and layout codes. An empty string means "no value" along that whole path, and the last
 * step swaps it for a default. Code that switches the process-wide settings must take the format
 * lock, save, restore another set, work, restore the saved set and unlock, in that order.
 */
#include "gen4/engine/core/locales.h"

#include "gen4/engine/core/engine_services.h"
#include "gen4/support/collation.h"
#include "gen4/support/sync.h"
#include "platform/format_settings.h"

#include <unicode/uchar.h>
#include <unicode/udat.h>
#include <unicode/uloc.h>
#include <unicode/unum.h>

#include <algorithm>
#include <cassert>
#include <numeric>
#include <optional>

namespace varnok4 {
namespace {

// Longer names are cut by substr, not refused, both here in DisplayName and in the TDataLocale
// constructor.
constexpr size_t kMaxNameLength = 255;

// The Windows locale ids the system offers (default sorts), with their
// abbreviated language names. Only those ICU knows make it into the list.
struct TSystemLocale {
    // The language sits in the low 16 bits and a sort id above them; the ids in the table below
    // all fit in 16 bits, so their sort id is 0.
    uint32_t LocaleId;
    const char* ShortName;
};

// The order here does not reach callers, since LoadLocales sorts the list by display name. The
// German entry 1031 also brings in the phone book locale, so removing it removes both.
constexpr TSystemLocale kSystemLocales[] = {
    {1025, "ARA"}, {1026, "BGR"}, {1027, "CAT"}, {1028, "CHT"}, {1029, "CSY"}, {1030, "DAN"},
    {1031, "DEU"}, {1032, "ELL"}, {1033, "ENU"}, {1034, "ESP"}, {1035, "FIN"}, {1036, "FRA"},
    {1037, "HEB"}, {1038, "HUN"}, {1039, "ISL"}, {1040, "ITA"}, {1041, "JPN"}, {1042, "KOR"},
    {1043, "NLD"}, {1044, "NOR"}, {1045, "PLK"}, {1046, "PTB"}, {1048, "ROM"}, {1049, "RUS"},
    {1050, "HRV"}, {1051, "SKY"}, {1053, "SVE"}, {1054, "THA"}, {1055, "TRK"}, {1057, "IND"},
    {1058, "UKR"}, {1060, "SLV"}, {1061, "ETI"}, {1062, "LVI"}, {1063, "LTH"}, {1065, "FAR"},
    {1066, "VIT"}, {1071, "MKI"}, {1086, "MSL"}, {1089, "SWK"}, {2052, "CHS"}, {2055, "DES"},
    {2057, "ENG"}, {2058, "ESM"}, {2060, "FRB"}, {2064, "ITS"}, {2067, "NLB"}, {2070, "PTG"},
    {3079, "DEA"}, {3081, "ENA"}, {3082, "ESN"}, {3084, "FRC"}, {4105, "ENC"}, {4108, "FRS"},
    {5129, "ENZ"}, {6153, "ENI"},
};

// 66567 is 65536 + 1031: sort id 1 in the bits above the low 16, and the language id of German
// (Germany) below.
constexpr uint32_t kGermanPhoneBook = 66567;  // German (Germany) with sort id 1

// Evaluated at compile time, so the table below exists before any code runs and needs no locking.
constexpr TCollationTable IdentityTable() {
    TCollationTable table{};
    for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(i);
    return table;
}

// Has static lifetime, so the reference GetCollationTable returns for an empty list stays valid.
constexpr TCollationTable kIdentityTable = IdentityTable();

// Dropping these marks also matters to CharacterOr, which takes a value of exactly one character:
// a separator that comes with a direction mark passes there because the mark is gone.
std::u16string WithoutFormatCharacters(std::u16string text) {
    // Bidirectional marks and the like only steer display; they have no place in
    // single-byte names and patterns.
    text.erase(std::remove_if(text.begin(), text.end(),
                              [](char16_t c) { return u_charType(c) == U_FORMAT_CHAR; }),
               text.end());
    return text;
}

// Runs one ICU call that writes into a buffer and returns a length. Failure, a result too long for
// the buffer and an empty result all come back as an empty string, which callers read as "no
// value".
template <typename Fill>
std::u16string IcuText(Fill fill) {
    UChar buffer[512];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = fill(buffer, static_cast<int32_t>(std::size(buffer)), &status);
    // A text of exactly 512 units fills the buffer without a terminator; ICU reports that as a
    // warning, which U_FAILURE does not catch, so it is tested by name.
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || n <= 0) return {};
    return WithoutFormatCharacters(std::u16string(buffer, static_cast<size_t>(n)));
}

// The name is asked for in English whatever the locale, then encoded as Windows-1252 and cut to
// the length limit. An empty result makes LoadLocales leave the locale out.
std::string DisplayName(uint32_t localeId) {
    const std::string icuName = IcuLocaleName(localeId);
    const std::u16string name = IcuText([&](UChar* out, int32_t capacity, UErrorCode* status) {
        return uloc_getDisplayName(icuName.c_str(), "en", out, capacity, status);
    });
    return EncodeSingleByte(1252, name).substr(0, kMaxNameLength);
}

// ---------------------------------------------------------------------------
// Format settings read from ICU's locale data.

// ICU declares both format handles as void*, so each needs its own closer type.
struct TNumberFormatCloser {
    void operator()(UNumberFormat* format) const { unum_close(format); }
};
struct TDateFormatCloser {
    void operator()(UDateFormat* format) const { udat_close(format); }
};
using TNumberFormatPtr = std::unique_ptr<UNumberFormat, TNumberFormatCloser>;
using TDateFormatPtr = std::unique_ptr<UDateFormat, TDateFormatCloser>;

// The handle goes into its owner before the status is tested, so it is closed on the failure path
// too. A null result is allowed: the readers below answer it with an empty string.
TNumberFormatPtr OpenNumberFormat(const std::string& icuName, UNumberFormatStyle style) {
    UErrorCode status = U_ZERO_ERROR;
    TNumberFormatPtr format(unum_open(style, nullptr, 0, icuName.c_str(), nullptr, &status));
    return U_SUCCESS(status) ? std::move(format) : nullptr;
}

// ICU takes the time style before the date style, and UDAT_NONE leaves that half out of the
// pattern. The default time zone is used, which has no effect here because just patterns and
// symbols are read.
TDateFormatPtr OpenDateFormat(const std::string& icuName, UDateFormatStyle time, UDateFormatStyle date) {
    UErrorCode status = U_ZERO_ERROR;
    TDateFormatPtr format(udat_open(time, date, icuName.c_str(), nullptr, 0, nullptr, 0, &status));
    return U_SUCCESS(status) ? std::move(format) : nullptr;
}

std::u16string NumberSymbol(const UNumberFormat* format, UNumberFormatSymbol symbol) {
    if (format == nullptr) return {};
    return IcuText([&](UChar* out, int32_t capacity, UErrorCode* status) {
        return unum_getSymbol(format, symbol, out, capacity, status);
    });
}

// Passing false asks for the unlocalized pattern, so digits and separators appear as the standard
// 0 # , . characters that ShapeOf looks for.
std::u16string NumberPattern(const UNumberFormat* format) {
    if (format == nullptr) return {};
    return IcuText([&](UChar* out, int32_t capacity, UErrorCode* status) {
        return unum_toPattern(format, false, out, capacity, status);
    });
}

// Also unlocalized: the field letters are the standard ones that DatePicture, PatternSeparator and
// HourStyle test.
std::u16string DatePattern(const UDateFormat* format) {
    if (format == nullptr) return {};
    return IcuText([&](UChar* out, int32_t capacity, UErrorCode* status) {
        return udat_toPattern(format, false, out, capacity, status);
    });
}

// The index base depends on the symbol type: months and the AM/PM pair count from 0, weekdays from
// 1.
std::u16string DateSymbol(const UDateFormat* format, UDateFormatSymbolType type, int32_t index) {
    if (format == nullptr) return {};
    return IcuText([&](UChar* out, int32_t capacity, UErrorCode* status) {
        return udat_getSymbols(format, type, index, out, capacity, status);
    });
}

// A text setting: the locale's value, or the default when it has none.
std::string TextOr(uint16_t codePage, const std::u16string& value, const char* fallback) {
    // The fallback is returned as it stands, without encoding, so defaults must be plain ASCII to
    // suit any code page.
    return value.empty() ? std::string(fallback) : EncodeSingleByte(codePage, value);
}

// A one-character setting: the locale's value when it is one character the code
// page holds, else the default.
char CharacterOr(uint16_t codePage, const std::u16string& value, char fallback) {
    // The size counts UTF-16 units, so a character stored as a surrogate pair gets the fallback as
    // well.
    if (value.size() != 1) return fallback;
    const std::string encoded = EncodeSingleByte(codePage, value);
    // A "?" from the encoder marks a character the code page lacks, unless the value was a
    // question mark to begin with.
    if (encoded == "?" && value != u"?") return fallback;
    return encoded[0];
}

// ASCII letters alone are fields in an ICU pattern. Letters of other scripts are literal text, so
// DatePicture copies them and PatternSeparator may return one.
bool IsPatternLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// Gives at least 1 while `at` lies inside the pattern, so loops that advance by the result make
// progress.
size_t RunLength(const std::u16string& pattern, size_t at) {
    size_t end = at;
    while (end < pattern.size() && pattern[end] == pattern[at]) ++end;
    return end - at;
}

// Index just past a quoted literal that starts at `at`.
size_t SkipQuoted(const std::u16string& pattern, size_t at) {
    // A doubled apostrophe ends at once and yields at + 2, and an unclosed literal yields the
    // pattern's size. In 'o''clock' the two halves are read as two literals in a row, which still
    // covers the whole text.
    size_t i = at + 1;
    while (i < pattern.size() && pattern[i] != u'\'') ++i;
    return std::min(i + 1, pattern.size());
}

// Turns an ICU date pattern into a date picture of the run time's kind:
// d dd ddd dddd, M MM MMM MMMM, yyyy, gg, quoted literals kept.
std::u16string DatePicture(const std::u16string& pattern) {
    // Each run of one letter is a field and is mapped by its length; everything else is copied.
    // "EEEE, MMMM d, y" becomes "dddd, MMMM d, yyyy", and "dd.MM.yy" becomes "dd.MM.yyyy".
    std::u16string picture;
    size_t i = 0;
    while (i < pattern.size()) {
        const char16_t c = pattern[i];
        if (c == u'\'') {
            const size_t end = SkipQuoted(pattern, i);
            // The quotes are copied along with the text, so letters inside a literal are not taken
            // for fields later.
            picture.append(pattern, i, end - i);
            i = end;
            continue;
        }
        if (!IsPatternLetter(c)) {
            picture.push_back(c);
            ++i;
            continue;
        }
        const size_t run = RunLength(pattern, i);
        switch (c) {
            case u'd': picture += run >= 2 ? u"dd" : u"d"; break;
            case u'M':
            // L is ICU's standalone month and is treated like M. Runs of four or more, including
            // the five-letter narrow form, give the full name.
            case u'L': picture += run == 1 ? u"M" : run == 2 ? u"MM" : run == 3 ? u"MMM" : u"MMMM"; break;
            // Years are always written with four digits: ICU's short forms use two,
            // and a two-digit year would make old texts guess their century.
            case u'y':
            case u'Y':
            case u'u':
            case u'r': picture += u"yyyy"; break;
            case u'E':
            case u'c':
            // One to three letters give the short weekday name, longer runs the full one.
            case u'e': picture += run <= 3 ? u"ddd" : u"dddd"; break;
            case u'G': picture += u"gg"; break;
            // Letters without a counterpart in the picture pass through unchanged at their full
            // length.
            default: picture.append(pattern, i, run); break;
        }
        // Steps over the whole run, so one field adds one item to the picture.
        i += run;
    }
    return picture;
}

// The first separator character after the first field of a pattern.
std::u16string PatternSeparator(const std::u16string& pattern, size_t from) {
    // Nothing counts until a field has been passed, so leading text is ignored. "M/d/yy" gives
    // "/", and in "d. M. y" the dot is found first; blanks between fields are skipped.
    bool afterField = false;
    size_t i = from;
    while (i < pattern.size()) {
        const char16_t c = pattern[i];
        if (c == u'\'') {
            // A literal after the field answers with its first character; an empty pair of quotes
            // is stepped over.
            if (afterField && i + 1 < pattern.size() && pattern[i + 1] != u'\'')
                return std::u16string(1, pattern[i + 1]);
            i = SkipQuoted(pattern, i);
        } else if (IsPatternLetter(c)) {
            afterField = true;
            i += RunLength(pattern, i);
        } else if (afterField && !u_isspace(c)) {
            return std::u16string(1, c);
        } else {
            ++i;
        }
    }
    // Reached when the pattern is empty or has no separator after a field; CharacterOr then
    // supplies the default.
    return {};
}

// The positive and negative layouts of currency amounts, read from an ICU
// currency pattern ("¤#,##0.00", "#,##0.00 ¤", "¤ -#,##0.00" ...).
struct TCurrencyLayout {
    // Either member stays empty when its part of the pattern has an order with no code;
    // LocaleSettings then uses 0.
    std::optional<int32_t> Positive;
    std::optional<int32_t> Negative;
};

struct TCurrencyShape {
    std::string Order;    // S sign, C currency symbol, N number, in pattern order
    bool Space = false;   // a blank stands next to the currency symbol
    bool Parentheses = false;
};

// Reduces one half of a currency pattern to the order of its parts. "¤ -#,##0.00" gives Order
// "CSN" with Space set.
TCurrencyShape ShapeOf(const std::u16string& subpattern) {
    TCurrencyShape shape;
    bool pendingSpace = false;
    auto add = [&](char token) {
        // Each token is recorded at its first appearance, so the many characters of "#,##0.00"
        // make a single N.
        if (shape.Order.find(token) != std::string::npos) return;
        // A blank counts when the currency symbol is on one side of it. Between sign and number it
        // is forgotten, because the layout codes do not tell that case apart.
        if (pendingSpace && !shape.Order.empty() && (token == 'C' || shape.Order.back() == 'C'))
            shape.Space = true;
        pendingSpace = false;
        shape.Order.push_back(token);
    };
    for (size_t i = 0; i < subpattern.size(); ++i) {
        const char16_t c = subpattern[i];
        if (c == u'\'') {
            // SkipQuoted points past the literal and the loop adds one again, hence the -1.
            i = SkipQuoted(subpattern, i) - 1;
        } else if (c == u'\u00A4') {
            add('C');
        } else if (c == u'#' || c == u',' || c == u'.' || (c >= u'0' && c <= u'9')) {
            add('N');
        } else if (c == u'-') {
            add('S');
        } else if (c == u'(') {
            // The opening parenthesis is enough to mark the layout; the closing one matches no
            // branch and is ignored.
            shape.Parentheses = true;
        } else if (u_isspace(c) || u_charType(c) == U_SPACE_SEPARATOR) {
            pendingSpace = true;
        }
    }
    return shape;
}

// For "#,##0.00 ¤" the positive half is "NC" with a blank, code 3. With no second half the
// negative becomes "-#,##0.00 ¤", which is "SNC" with a blank, code 8.
TCurrencyLayout CurrencyLayout(const std::u16string& pattern) {
    TCurrencyLayout layout;
    if (pattern.empty()) return layout;
    size_t split = std::u16string::npos;
    for (size_t i = 0; i < pattern.size(); ++i) {
        // A semicolon inside quotes is literal text, so literals are skipped before the split is
        // looked for.
        if (pattern[i] == u'\'') i = SkipQuoted(pattern, i) - 1;
        else if (pattern[i] == u';') { split = i; break; }
    }
    const std::u16string positive = pattern.substr(0, split);
    // no comment
    const std::u16string negative =
        split == std::u16string::npos ? u"-" + positive : pattern.substr(split + 1);

    const TCurrencyShape p = ShapeOf(positive);
    if (p.Order == "CN") layout.Positive = p.Space ? 2 : 0;
    if (p.Order == "NC") layout.Positive = p.Space ? 3 : 1;

    const TCurrencyShape n = ShapeOf(negative);
    // Parentheses take the place of the sign, so these orders have no S: 0 is "($1)", 4 "(1$)", 14
    // "($ 1)" and 15 "(1 $)".
    if (n.Parentheses) {
        if (n.Order == "CN") layout.Negative = n.Space ? 14 : 0;
        if (n.Order == "NC") layout.Negative = n.Space ? 15 : 4;
        return layout;
    }
    // Pairs one order of sign, symbol and number with its two layout codes.
    struct TNegative {
        const char* Order;
        int32_t Tight;   // no blank next to the symbol
        int32_t Spaced;  // a blank next to the symbol
    };
    // Covers all six orders of the three tokens. For example "SCN" is 1 for "-$1" and 9 for "-$
    // 1".
    static constexpr TNegative kNegatives[] = {
        {"SCN", 1, 9}, {"CSN", 2, 12}, {"CNS", 3, 11}, {"SNC", 5, 8}, {"NSC", 6, 13}, {"NCS", 7, 10},
    };
    for (const TNegative& entry : kNegatives)
        if (n.Order == entry.Order) layout.Negative = n.Space ? entry.Spaced : entry.Tight;
    return layout;
}

// Hour field of a time pattern: leading zero and 24-hour clock.
struct THourStyle {
    bool LeadingZero = false;
    bool TwentyFourHour = false;
    size_t End = 0;  // index after the hour field
    // While this is false the other members hold their initial values and describe no hour field.
    bool Found = false;
};

// Stops at the first hour letter outside quotes. "HH:mm" gives a leading zero, the 24-hour clock
// and End 2; "h:mm a" gives neither, and End 1.
THourStyle HourStyle(const std::u16string& pattern) {
    THourStyle style;
    for (size_t i = 0; i < pattern.size();) {
        const char16_t c = pattern[i];
        if (c == u'\'') {
            i = SkipQuoted(pattern, i);
            continue;
        }
        if (c == u'h' || c == u'H' || c == u'k' || c == u'K') {
            const size_t run = RunLength(pattern, i);
            style.LeadingZero = run >= 2;
            // H and k are ICU's 24-hour letters, h and K its 12-hour ones.
            style.TwentyFourHour = c == u'H' || c == u'k';
            style.End = i + run;
            style.Found = true;
            return style;
        }
        ++i;
    }
    return style;
}

// Sets every member of the record without asking ICU, so locale 0 gives the same values on any
// system and nothing from an earlier use of the record remains.
void AnsiStandardSettings(TLocaleFormatSettings& s) {
    s.CurrencyString.clear();
    s.CurrencyFormat = 0;
    // Layout 0 puts negative amounts in parentheses; with the empty currency string no symbol
    // appears.
    s.NegCurrFormat = 0;
    s.ThousandSeparator = ',';
    s.DecimalSeparator = '.';
    s.CurrencyDecimals = 2;
    s.DateSeparator = '-';
    s.ShortDateFormat = "yyyy-mm-dd";
    s.LongDateFormat = "dddd, mmmm dd, yyyy";
    s.TimeSeparator = ':';
    s.TimeAMString = "AM";
    s.TimePMString = "PM";
    s.ShortTimeFormat = "hh:mm";
    s.LongTimeFormat = "hh:mm:ss";
    s.ShortMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    s.LongMonthNames = {"January", "February", "March",     "April",   "May",      "June",
                        "July",    "August",   "September", "October", "November", "December"};
    s.ShortDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    s.LongDayNames = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
}

// Each value falls back on its own, so a locale with partial data gets a mix of its own values and
// defaults. Texts are encoded in the locale's code page.
void LocaleSettings(uint32_t localeId, TLocaleFormatSettings& s) {
    const std::string icuName = IcuLocaleName(localeId);  // empty: every value takes its default
    const uint16_t codePage = LocaleCodePage(localeId);

    TNumberFormatPtr currency, decimal;
    TDateFormatPtr shortDate, longDate, shortTime;
    // ICU takes an empty name for its root locale, so the formats are left null instead and the
    // defaults apply.
    if (!icuName.empty()) {
        currency = OpenNumberFormat(icuName, UNUM_CURRENCY);
        decimal = OpenNumberFormat(icuName, UNUM_DECIMAL);
        shortDate = OpenDateFormat(icuName, UDAT_NONE, UDAT_SHORT);
        longDate = OpenDateFormat(icuName, UDAT_NONE, UDAT_FULL);
        shortTime = OpenDateFormat(icuName, UDAT_SHORT, UDAT_NONE);
    }

    s.CurrencyString = TextOr(codePage, NumberSymbol(currency.get(), UNUM_CURRENCY_SYMBOL), "$");
    const TCurrencyLayout layout = CurrencyLayout(NumberPattern(currency.get()));
    s.CurrencyFormat = layout.Positive.value_or(0);
    s.NegCurrFormat = layout.Negative.value_or(0);
    s.ThousandSeparator =
        CharacterOr(codePage, NumberSymbol(decimal.get(), UNUM_GROUPING_SEPARATOR_SYMBOL), ',');
    s.DecimalSeparator =
        CharacterOr(codePage, NumberSymbol(decimal.get(), UNUM_DECIMAL_SEPARATOR_SYMBOL), '.');
    // Without a currency format, or with a negative answer, the amount gets no decimals.
    const int32_t digits = currency ? unum_getAttribute(currency.get(), UNUM_FRACTION_DIGITS) : -1;
    s.CurrencyDecimals = digits >= 0 ? digits : 0;

    // One pattern feeds both the separator and the picture, so the two agree: "dd.MM.yy" gives '.'
    // and "dd.MM.yyyy".
    const std::u16string shortPattern = DatePattern(shortDate.get());
    s.DateSeparator = CharacterOr(codePage, PatternSeparator(shortPattern, 0), '/');
    s.ShortDateFormat = TextOr(codePage, DatePicture(shortPattern), "M/d/yyyy");
    s.LongDateFormat = TextOr(codePage, DatePicture(DatePattern(longDate.get())), "dddd, MMMM dd, yyyy");

    const std::u16string timePattern = DatePattern(shortTime.get());
    const THourStyle hour = HourStyle(timePattern);
    // The scan starts on the last letter of the hour field, so that field counts as passed and the
    // next separator is the one after the hour. In "h:mm a" it starts at 0 and finds ':'.
    s.TimeSeparator =
        CharacterOr(codePage, hour.Found ? PatternSeparator(timePattern, hour.End - 1) : u"", ':');
    s.TimeAMString = TextOr(codePage, DateSymbol(shortTime.get(), UDAT_AM_PMS, 0), "AM");
    s.TimePMString = TextOr(codePage, DateSymbol(shortTime.get(), UDAT_AM_PMS, 1), "PM");
    // Both time formats are assembled here instead of converted from the pattern. "HH:mm" yields
    // "hh:mm" and "hh:mm:ss"; "h:mm a" yields "h:mm AMPM" and "h:mm:ss AMPM". The hour letter
    // stays a small h, so the missing suffix is what marks a 24-hour clock.
    const std::string hourPart = hour.Found && hour.LeadingZero ? "hh" : "h";
    const std::string suffix = hour.Found && hour.TwentyFourHour ? "" : " AMPM";
    s.ShortTimeFormat = hourPart + ":mm" + suffix;
    s.LongTimeFormat = hourPart + ":mm:ss" + suffix;

    static constexpr const char* kShortMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    static constexpr const char* kLongMonths[12] = {
        "January", "February", "March",     "April",   "May",      "June",
        "July",    "August",   "September", "October", "November", "December"};
    static constexpr const char* kShortDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kLongDays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                 "Thursday", "Friday", "Saturday"};
    // The standalone forms are the names as used by themselves; some languages inflect a month
    // name inside a full date.
    for (int m = 0; m < 12; ++m) {
        s.ShortMonthNames[m] =
            TextOr(codePage, DateSymbol(longDate.get(), UDAT_STANDALONE_SHORT_MONTHS, m), kShortMonths[m]);
        s.LongMonthNames[m] =
            TextOr(codePage, DateSymbol(longDate.get(), UDAT_STANDALONE_MONTHS, m), kLongMonths[m]);
    }
    // ICU numbers the weekdays from 1 = Sunday.
    for (int d = 0; d < 7; ++d) {
        s.ShortDayNames[d] =
            TextOr(codePage, DateSymbol(longDate.get(), UDAT_STANDALONE_SHORT_WEEKDAYS, d + 1), kShortDays[d]);
        s.LongDayNames[d] =
            TextOr(codePage, DateSymbol(longDate.get(), UDAT_STANDALONE_WEEKDAYS, d + 1), kLongDays[d]);
    }
}

}  // namespace

// ---------------------------------------------------------------------------

TDataLocale::TDataLocale(uint32_t localeId, std::string name, std::string shortName)
    : LocaleId(localeId),
      Name(name.substr(0, kMaxNameLength)),
      ShortName(shortName.substr(0, kMaxNameLength)) {}

// The first caller builds the table while others arriving at that moment wait in call_once. If the
// build throws, the flag stays unset and the next call tries again. The reference lives as long as
// this locale object.
const TCollationTable& TDataLocale::GetCollationTable() {
    std::call_once(CollationBuilt, [this] {
        // Fills positions 0 to 30 with their own values; they take no part in the sort.
        std::iota(CollationTable.begin(), CollationTable.begin() + 31, 0);
        std::vector<uint8_t> characters(225);
        std::iota(characters.begin(), characters.end(), 31);
        // A locale without collation data would answer every compare with "less",
        // which is no order to sort by; its characters keep byte order.
        if (LocaleId != 0 && IsLocaleInstalled(LocaleId)) {
            // The characters start in ascending order and the sort is stable, so those that
            // compare equal keep byte order.
            std::stable_sort(characters.begin(), characters.end(), [this](uint8_t a, uint8_t b) {
                return CompareCollationEntries({LocaleId, a}, {LocaleId, b}) < 0;
            });
        }
        // 31 fixed entries and 225 sorted ones fill the 256 places exactly.
        std::copy(characters.begin(), characters.end(), CollationTable.begin() + 31);
    });
    return CollationTable;
}

// The lock is borrowed, not owned: it must outlive this object, and the destructor leaves it
// alone.
TDataLocales::TDataLocales(TCriticalSection* formatSettingsLock) : FormatSettingsLock(formatSettingsLock) {
    assert(FormatSettingsLock != nullptr);
}

TDataLocales::~TDataLocales() { FreeLocales(); }

// Reloading destroys the old entries first, so references from Items or GetCollationTable must not
// be kept across a call.
void TDataLocales::LoadLocales() {
    FreeLocales();
    for (const TSystemLocale& system : kSystemLocales) {
        if (!IsLocaleInstalled(system.LocaleId)) continue;
        std::string name = DisplayName(system.LocaleId);
        if (name.empty()) continue;
        Locales.push_back(std::make_unique<TDataLocale>(system.LocaleId, std::move(name), system.ShortName));
        const uint16_t language = static_cast<uint16_t>(system.LocaleId & 0xFFFF);
        // Of the ids in the system table just 1031 matches: primary language 7 and sublanguage 1,
        // as 1024 + 7. The other German entries, 2055 and 3079, have sublanguages 2 and 3.
        if (PrimaryLanguageId(language) == 7 && SubLanguageId(language) == 1)
            Locales.push_back(
                std::make_unique<TDataLocale>(kGermanPhoneBook, "German (German Phone Book)", "DEP"));
    }
    // Sorting comes before the insertion below, so "ANSI Standard" stays at index 0 wherever its
    // name would sort. GetCollationTable relies on that for its fallback.
    std::stable_sort(Locales.begin(), Locales.end(),
                     [](const auto& a, const auto& b) { return CompareLocaleNames(*a, *b) < 0; });
    Locales.insert(Locales.begin(), std::make_unique<TDataLocale>(0, "ANSI Standard", "ANSI"));
}

void TDataLocales::FreeLocales() {
    while (!Locales.empty()) Locales.pop_back();
}

// Asks the system, not the list, so it works before LoadLocales and may accept an id that has no
// entry.
bool TDataLocales::IsValidLocaleId(uint32_t localeId) const {
    return localeId == 0 || IsLocaleInstalled(localeId);
}

bool TDataLocales::LocaleNameExists(std::string_view name) const {
    return std::any_of(Locales.begin(), Locales.end(),
                       [&](const auto& locale) { return CompareNamesNoCase(locale->Name, name) == 0; });
}

// 0 is also the id of "ANSI Standard", so a caller that must tell an unknown name from that entry
// uses LocaleNameExists as well.
uint32_t TDataLocales::GetLocaleId(std::string_view name) const {
    for (const auto& locale : Locales)
        if (CompareNamesNoCase(locale->Name, name) == 0) return locale->LocaleId;
    return 0;
}

// A linear scan by id. Although const, a call may build the found locale's table on first use.
const TCollationTable& TDataLocales::GetCollationTable(uint32_t localeId) const {
    for (const auto& locale : Locales)
        if (locale->LocaleId == localeId) return locale->GetCollationTable();
    if (Locales.empty()) return kIdentityTable;  // not loaded: byte order
    // The front entry has id 0, which skips the sort, so an unknown id gets byte order.
    return Locales.front()->GetCollationTable();
}

void TDataLocales::GetLocaleFormatSettings(uint32_t localeId, TLocaleFormatSettings& settings) const {
    if (localeId == 0)
        AnsiStandardSettings(settings);
    else
        LocaleSettings(localeId, settings);
}

// Takes no lock itself: the caller holds LockFormatSettings from before this call until the saved
// values are restored, or another thread could switch the set in between.
void TDataLocales::SaveFormatSettings(TLocaleFormatSettings& s) const {
    const platform::TFormatSettings& g = platform::FormatSettings;
    s.CurrencyString = g.CurrencyString;
    s.CurrencyFormat = g.CurrencyFormat;
    s.NegCurrFormat = g.NegCurrFormat;
    s.ThousandSeparator = g.ThousandSeparator;
    s.DecimalSeparator = g.DecimalSeparator;
    s.CurrencyDecimals = g.CurrencyDecimals;
    s.DateSeparator = g.DateSeparator;
    s.ShortDateFormat = g.ShortDateFormat;
    s.LongDateFormat = g.LongDateFormat;
    s.TimeSeparator = g.TimeSeparator;
    s.TimeAMString = g.TimeAMString;
    s.TimePMString = g.TimePMString;
    s.ShortTimeFormat = g.ShortTimeFormat;
    s.LongTimeFormat = g.LongTimeFormat;
    s.ShortMonthNames = g.ShortMonthNames;
    s.LongMonthNames = g.LongMonthNames;
    s.ShortDayNames = g.ShortDayNames;
    s.LongDayNames = g.LongDayNames;
}

// Overwrites the listed members and leaves any others of the target alone. The three counts narrow
// to one byte; the layout codes made here run from 0 to 15 and fit.
void ApplyLocaleFormatSettings(const TLocaleFormatSettings& s, platform::TFormatSettings& g) {
    g.CurrencyString = s.CurrencyString;
    g.CurrencyFormat = static_cast<unsigned char>(s.CurrencyFormat);
    g.NegCurrFormat = static_cast<unsigned char>(s.NegCurrFormat);
    g.ThousandSeparator = s.ThousandSeparator;
    g.DecimalSeparator = s.DecimalSeparator;
    g.CurrencyDecimals = static_cast<unsigned char>(s.CurrencyDecimals);
    g.DateSeparator = s.DateSeparator;
    g.ShortDateFormat = s.ShortDateFormat;
    g.LongDateFormat = s.LongDateFormat;
    g.TimeSeparator = s.TimeSeparator;
    g.TimeAMString = s.TimeAMString;
    g.TimePMString = s.TimePMString;
    g.ShortTimeFormat = s.ShortTimeFormat;
    g.LongTimeFormat = s.LongTimeFormat;
    g.ShortMonthNames = s.ShortMonthNames;
    g.LongMonthNames = s.LongMonthNames;
    g.ShortDayNames = s.ShortDayNames;
    g.LongDayNames = s.LongDayNames;
}

// Writes whatever record it is given, so it serves both to switch to a locale's settings and to
// put the saved ones back.
void TDataLocales::RestoreFormatSettings(const TLocaleFormatSettings& s) const {
    ApplyLocaleFormatSettings(s, platform::FormatSettings);
}

// Each call needs a matching UnlockFormatSettings on every path out, including the one taken by an
// exception.
void TDataLocales::LockFormatSettings() const { CriticalSectionEnter(FormatSettingsLock); }

void TDataLocales::UnlockFormatSettings() const { CriticalSectionLeave(FormatSettingsLock); }

}  // namespace varnok4

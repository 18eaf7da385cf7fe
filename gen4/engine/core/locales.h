// The engine's list of locales.
//
// Every table carries a Windows-style locale id that decides how its strings
// compare and sort (gen4/support/collation.h). The engine keeps the list of the
// locales the system offers, so that callers can check a locale id or name and
// translate between them, and so that each cursor can fetch its locale's
// collation table. The list also switches the process-wide number and date
// format settings to a table's locale while old text values are converted.
//
// The system's locales are the Windows locale ids that ICU maps to a locale of
// its own (and back to the same id); names are ICU's English display names as
// Windows-1252 text. The list is filled once, right after the engine object is
// created, and does not change until it is freed, so it is read without a lock.
//
// Invariants: entry 0 is "ANSI Standard" with id 0; the entries after it are
// sorted by name. A collation table maps a sort position to a character: entries
// 0 to 30 hold the characters 0 to 30, entries 31 to 255 the characters 31 to
// 255 in the locale's one-character order, characters that compare equal in
// byte order. Each table is built at most once, even when threads ask for it at
// the same moment.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
struct TFormatSettings;
}

namespace varnok4 {

struct TCriticalSection;

// Sort position -> character, lowest first.
using TCollationTable = std::array<uint8_t, 256>;

// The number, date and time format settings of a locale, in the shape of the
// run time's process-wide set (platform::FormatSettings).
struct TLocaleFormatSettings {
    std::string CurrencyString;
    int32_t CurrencyFormat = 0;  // 0 "$1", 1 "1$", 2 "$ 1", 3 "1 $"
    int32_t NegCurrFormat = 0;   // layout of negative amounts, 0..15
    char ThousandSeparator = ',';
    char DecimalSeparator = '.';
    int32_t CurrencyDecimals = 2;
    char DateSeparator = '/';
    std::string ShortDateFormat;
    std::string LongDateFormat;
    char TimeSeparator = ':';
    std::string TimeAMString;
    std::string TimePMString;
    std::string ShortTimeFormat;
    std::string LongTimeFormat;
    std::array<std::string, 12> ShortMonthNames;  // January first
    std::array<std::string, 12> LongMonthNames;
    std::array<std::string, 7> ShortDayNames;  // Sunday first
    std::array<std::string, 7> LongDayNames;
};

// Writes the locale's settings over those of `target` (its century window
// stays): texts of a locale are read through the result without switching the
// process-wide set.
void ApplyLocaleFormatSettings(const TLocaleFormatSettings& settings, platform::TFormatSettings& target);

// One listed locale.
class TDataLocale {
public:
    TDataLocale(uint32_t localeId, std::string name, std::string shortName);
    TDataLocale(const TDataLocale&) = delete;
    TDataLocale& operator=(const TDataLocale&) = delete;

    // The table of the locale's characters in collation order, built on first use.
    const TCollationTable& GetCollationTable();

    const uint32_t LocaleId;        // 0 for "ANSI Standard"
    const std::string Name;         // language name, at most 255 characters
    const std::string ShortName;    // abbreviated language name, at most 255 characters

private:
    std::once_flag CollationBuilt;  // set once CollationTable holds the built table
    TCollationTable CollationTable{};
};

// The locale list of the engine object. The engine owns one and forwards its
// locale operations here; the format-settings lock is the engine's.
class TDataLocales {
public:
    explicit TDataLocales(TCriticalSection* formatSettingsLock);
    ~TDataLocales();
    TDataLocales(const TDataLocales&) = delete;
    TDataLocales& operator=(const TDataLocales&) = delete;

    // Fills the list (a list already filled is freed first).
    void LoadLocales();
    // Frees every locale, last first.
    void FreeLocales();

    int Count() const { return static_cast<int>(Locales.size()); }
    // The locale at an index (0-based); std::out_of_range outside 0..Count-1.
    TDataLocale& Items(int index) const { return *Locales.at(index); }

    // True for 0 and for any id of an installed locale.
    bool IsValidLocaleId(uint32_t localeId) const;
    // True when a listed locale has that name, compared without regard to case.
    bool LocaleNameExists(std::string_view name) const;
    // The id of the first listed locale with that name (without regard to case);
    // 0 when none has it.
    uint32_t GetLocaleId(std::string_view name) const;
    // The collation table of the first locale with that id; the identity table
    // of "ANSI Standard" when none has it.
    const TCollationTable& GetCollationTable(uint32_t localeId) const;

    // The format settings of a locale: fixed values for locale 0, the locale's
    // own values otherwise (each missing one replaced by its default).
    void GetLocaleFormatSettings(uint32_t localeId, TLocaleFormatSettings& settings) const;
    // Copy the process-wide settings into the record, and back.
    void SaveFormatSettings(TLocaleFormatSettings& settings) const;
    void RestoreFormatSettings(const TLocaleFormatSettings& settings) const;
    // Held for the whole time the process-wide settings are switched.
    void LockFormatSettings() const;
    void UnlockFormatSettings() const;

private:
    TCriticalSection* FormatSettingsLock;  // the engine's; outlives this list
    std::vector<std::unique_ptr<TDataLocale>> Locales;
};

}  // namespace varnok4

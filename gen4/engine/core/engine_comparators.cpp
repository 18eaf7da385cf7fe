// Comparators handed to sorted lists and binary searches.
#include "gen4/engine/core/engine_services.h"

#include "gen4/engine/core/locales.h"
#include "gen4/support/collation.h"

namespace varnok4 {

namespace {

// The engine's fixed user locale, English (United States), orders locale names.
constexpr uint32_t LocaleNameOrderLocale = 1033;

int Sign(int result) { return result < 0 ? -1 : (result > 0 ? 1 : 0); }

}  // namespace

int CompareCollationEntries(const TCollationEntry& entry1, const TCollationEntry& entry2) {
    return Sign(CollateCompareCharacter(entry1.LocaleId, char(entry1.Character), char(entry2.Character)));
}

int CompareLocaleNames(const TDataLocale& locale1, const TDataLocale& locale2) {
    return Sign(CollateCompare(LocaleNameOrderLocale, locale1.Name.c_str(), locale2.Name.c_str(), 0,
                               TextCase::Sensitive));
}

int CompareInteger(int32_t value1, int32_t value2) { return value1 < value2 ? -1 : (value1 > value2 ? 1 : 0); }

}  // namespace varnok4

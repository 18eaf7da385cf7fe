// The locale list of generation 3: the languages a table may name.
//
// A fixed list of 99 locale names, each with its 16-bit Windows language id
// (primary language in the low 10 bits, sublanguage from bit 10). Entry 0 is
// "ANSI Standard", language 0, whose collation is byte order. Every locale sorts in
// "Default Order" (sort id 0); the five German locales, at positions 48 to 52, also
// in "German Phone Book Order" (sort id 1). The SQL options LANGUAGE and SORT of
// CREATE TABLE are checked and translated here.
//
// The list is constant data: it needs no start, and is read without a lock. Names
// compare without regard to case (gen4/support's name compare).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnok3 {

struct TLocaleEntry {
    const char* Name;
    uint16_t LanguageId;
};

// The 99 entries in their fixed order.
std::span<const TLocaleEntry> LocaleList();

// True when the list holds the name (without regard to case).
bool LocaleNameExists(std::string_view name);
// The language id of that name; 0 when the list does not hold it.
uint16_t LocaleIdOfName(std::string_view name);
// The position of the first entry with that language id; -1 when none has it.
int32_t LocaleIndexOfId(uint16_t languageId);

// Clears the list and adds the sort-order names of the locale at that position:
// "Default Order", and for the German locales also "German Phone Book Order".
void GetSortNames(int32_t position, std::vector<std::string>& names);
// True when the name (without regard to case) is a sort order of the locale with
// that language id; a language id not in the list has the default sort names.
bool SortNameExists(uint16_t languageId, std::string_view name);
// The sort id of that name for the locale (0 "Default Order", 1 "German Phone Book
// Order"); 0 when absent.
uint16_t SortIdOfName(uint16_t languageId, std::string_view name);

}  // namespace varnok3

// The locale list of generation 3.
#include "gen3/engine/tables/locale_list.h"

#include <iterator>

#include "gen4/support/collation.h"

namespace varnok3 {

namespace {

// Answers lookups between locale names, language ids and sort-order names by scanning one constant
// table in order. A locale's position in the table is its working key: a name or an id is first
// turned into a position, and the position decides how many sort names apply. The private helpers
// return -1 for a miss; the public functions turn that into false or 0, except the position
// lookup, which passes it on. Nothing here is modified after compilation, so the calls need no
// order.
constexpr TLocaleEntry Locales[] = {
    {"ANSI Standard", 0x0000},
    {"Afrikaans", 0x0436},
    {"Albanian", 0x041C},
    {"Arabic (Saudi Arabia)", 0x0401},
    {"Arabic (Iraq)", 0x0801},
    {"Arabic (Egypt)", 0x0C01},
    {"Arabic (Libya)", 0x1001},
    {"Arabic (Algeria)", 0x1401},
    {"Arabic (Morocco)", 0x1801},
    {"Arabic (Tunisia)", 0x1C01},
    {"Arabic (Oman)", 0x2001},
    {"Arabic (Yemen)", 0x2401},
    {"Arabic (Syria)", 0x2801},
    {"Arabic (Jordan)", 0x2C01},
    {"Arabic (Lebanon)", 0x3001},
    {"Arabic (Kuwait)", 0x3401},
    {"Arabic (U.A.E)", 0x3801},
    {"Arabic (Bahrain)", 0x3C01},
    {"Arabic (Qatar)", 0x4001},
    {"Basque", 0x042D},
    {"Belarusian", 0x0423},
    {"Bulgarian", 0x0402},
    {"Catalan", 0x0403},
    {"Croatian", 0x041A},
    {"Czech", 0x0405},
    {"Danish", 0x0406},
    {"Dutch (Standard)", 0x0413},
    {"Dutch (Belgian)", 0x0813},
    {"English (USA)", 0x0409},
    {"English (UK)", 0x0809},
    {"English (Australian)", 0x0C09},
    {"English (Canadian)", 0x1009},
    {"English (New Zealand)", 0x1409},
    {"English (Irish)", 0x1809},
    {"English (South Africa)", 0x1C09},
    {"English (Jamaica)", 0x2009},
    {"English (Caribbean)", 0x2409},
    {"English (Belize)", 0x2809},
    {"English (Trinidad)", 0x2C09},
    {"Estonian", 0x0425},
    {"Faeroese", 0x0438},
    {"Farsi", 0x0429},
    {"Finnish", 0x040B},
    {"French (Standard)", 0x040C},
    {"French (Belgian)", 0x080C},
    {"French (Canadian)", 0x0C0C},
    {"French (Swiss)", 0x100C},
    {"French (Luxembourg)", 0x140C},
    {"German (Standard)", 0x0407},
    {"German (Swiss)", 0x0807},
    {"German (Austrian)", 0x0C07},
    {"German (Luxembourg)", 0x1007},
    {"German (Liechtenstein)", 0x1407},
    {"Greek", 0x0408},
    {"Hebrew", 0x040D},
    {"Hungarian", 0x040E},
    {"Icelandic", 0x040F},
    {"Indonesian", 0x0421},
    {"Italian (Standard)", 0x0410},
    {"Italian (Swiss)", 0x0810},
    {"Latvian", 0x0426},
    {"Lithuanian", 0x0427},
    {"Norwegian (Bokmal)", 0x0414},
    {"Norwegian (Nynorsk)", 0x0814},
    {"Polish", 0x0415},
    {"Portuguese (Standard)", 0x0816},
    {"Portuguese (Brazilian)", 0x0416},
    {"Romanian", 0x0418},
    {"Russian", 0x0419},
    {"Serbian (Latin)", 0x081A},
    {"Serbian (Cyrillic)", 0x0C1A},
    {"Slovak", 0x041B},
    {"Slovenian", 0x0424},
    {"Spanish (Castilian)", 0x040A},
    {"Spanish (Mexican)", 0x080A},
    {"Spanish (Modern)", 0x0C0A},
    {"Spanish (Guatemala)", 0x100A},
    {"Spanish (Costa Rica)", 0x140A},
    {"Spanish (Panama)", 0x180A},
    {"Spanish (Dominican Republic)", 0x1C0A},
    {"Spanish (Venezuela)", 0x200A},
    {"Spanish (Colombia)", 0x240A},
    {"Spanish (Peru)", 0x280A},
    {"Spanish (Argentina)", 0x2C0A},
    {"Spanish (Ecuador)", 0x300A},
    {"Spanish (Chile)", 0x340A},
    {"Spanish (Uruguay)", 0x380A},
    {"Spanish (Paraguay)", 0x3C0A},
    {"Spanish (Bolivia)", 0x400A},
    {"Spanish (El Salvador)", 0x440A},
    {"Spanish (Honduras)", 0x480A},
    {"Spanish (Nicaragua)", 0x4C0A},
    {"Spanish (Puerto Rico)", 0x500A},
    {"Swedish (Standard)", 0x041D},
    {"Swedish (Finland)", 0x081D},
    {"Thai", 0x041E},
    {"Turkish", 0x041F},
    {"Ukranian", 0x0422},
    {"Vietnamese", 0x042A},
};

// The German locales, which also sort in phone-book order.
constexpr int32_t FirstGermanLocale = 48;
// Both bounds are positions in the table above, not language ids, and both are included. Adding,
// removing or moving an entry before the German block shifts it, so these two numbers must change
// with it.
constexpr int32_t LastGermanLocale = 52;

// The position in this array is the sort id itself, so the order is fixed. The default comes first
// because every locale has it and a count of 1 then leaves just that name.
const char* const SortNames[] = {"Default Order", "German Phone Book Order"};

bool SameName(std::string_view a, std::string_view b) { return varnok4::CompareNamesNoCase(a, b) == 0; }

int32_t LocaleIndexOfName(std::string_view name) {
    // Names are compared whole, without regard to case, so "greek" finds "Greek" but "German"
    // alone finds nothing.
    for (size_t i = 0; i < std::size(Locales); ++i)
        if (SameName(Locales[i].Name, name)) return int32_t(i);
    return -1;
}

// How many sort names the locale at that position has.
int32_t SortNameCount(int32_t position) {
    // Any position outside 48 to 52, including the -1 of an unknown language, gets one name.
    // Position 50 gets two.
    return position >= FirstGermanLocale && position <= LastGermanLocale ? 2 : 1;
}

// The sort id of a name for the locale with that language id; -1 when absent.
int32_t SortIndexOfName(uint16_t languageId, std::string_view name) {
    // An id that is not in the table yields position -1 and so a count of 1: the default order is
    // still found for it.
    const int32_t count = SortNameCount(LocaleIndexOfId(languageId));
    // For language 0x0407 (position 48) the loop tries ids 0 and 1; for 0x0409 (position 28) it
    // tries only 0, so the phone-book name gives -1 there.
    for (int32_t id = 0; id < count; ++id)
        if (SameName(SortNames[id], name)) return id;
    return -1;
}

}  // namespace

std::span<const TLocaleEntry> LocaleList() { return Locales; }

bool LocaleNameExists(std::string_view name) { return LocaleIndexOfName(name) >= 0; }

uint16_t LocaleIdOfName(std::string_view name) {
    const int32_t index = LocaleIndexOfName(name);
    // The 0 for a missing name is also the id of "ANSI Standard"; only LocaleNameExists tells the
    // two apart.
    return index < 0 ? 0 : Locales[index].LanguageId;
}

int32_t LocaleIndexOfId(uint16_t languageId) {
    for (size_t i = 0; i < std::size(Locales); ++i)
        if (Locales[i].LanguageId == languageId) return int32_t(i);
    return -1;
}

void GetSortNames(int32_t position, std::vector<std::string>& names) {
    names.clear();
    // Names are added in sort-id order, so an entry's index in the filled list is its sort id.
    for (int32_t id = 0; id < SortNameCount(position); ++id) names.emplace_back(SortNames[id]);
}

bool SortNameExists(uint16_t languageId, std::string_view name) { return SortIndexOfName(languageId, name) >= 0; }

uint16_t SortIdOfName(uint16_t languageId, std::string_view name) {
    const int32_t id = SortIndexOfName(languageId, name);
    // A missing name and "Default Order" both give 0, so a caller that must reject unknown names
    // asks SortNameExists first.
    return id < 0 ? 0 : uint16_t(id);
}

}  // namespace varnok3

/*
 * Gives generation 3 its language-dependent text handling. Comparisons, case changes and LIKE
 * matches turn a language and sort pair into one locale id and pass it to the generation 4
 * routines. On top of the single-character compare, a process-wide list builds a character order
 * for each pair when it is first asked for and keeps it for later calls. The string lists use the
 * text compare, ignoring case, both to sort and to search, so a binary search relies on the items
 * having been ordered under the same language and sort id.
 */
#include "gen3/support/collation.h"

#include <algorithm>
#include <memory>
#include <numeric>

#include "gen4/support/text_utils.h"
#include "platform/exceptions.h"

namespace varnok3 {

// Language 0 gives locale id 0 whatever the sort id is, so the sort id counts only together with a
// language.
uint32_t CollationLocaleId(uint16_t languageId, uint16_t sortId) {
    return languageId == 0 ? 0 : varnok4::MakeLocaleId(languageId, sortId);
}

int CollateCompare(uint16_t languageId, uint16_t sortId, const char* text1, const char* text2, size_t length,
                   TextCase textCase) {
    return varnok4::CollateCompare(CollationLocaleId(languageId, sortId), text1, text2, length, textCase);
}

int CollateCompareCharacter(uint16_t languageId, uint16_t sortId, char character1, char character2) {
    return varnok4::CollateCompareCharacter(CollationLocaleId(languageId, sortId), character1, character2);
}

int CollateCompareChar(uint16_t languageId, uint16_t sortId, char character1, char character2) {
    return CollateCompareCharacter(languageId, sortId, character1, character2);
}

void LocaleUpperCase(uint16_t languageId, uint16_t sortId, char* text) {
    varnok4::LocaleUpperCase(CollationLocaleId(languageId, sortId), text);
}

void LocaleLowerCase(uint16_t languageId, uint16_t sortId, char* text) {
    varnok4::LocaleLowerCase(CollationLocaleId(languageId, sortId), text);
}

bool MatchLike(uint16_t languageId, uint16_t sortId, const char* text, const char* pattern) {
    return varnok4::MatchLike(CollationLocaleId(languageId, sortId), text, pattern, '\0');
}

// ---------------------------------------------------------------------------
// Character maps

TLanguageCharMapsList::TLanguageCharMapsList() { Entries.reserve(256); }

TLanguageCharMapsList::~TLanguageCharMapsList() { Clear(); }

// Entries are owned through raw pointers, so each is deleted before its slot is dropped.
void TLanguageCharMapsList::Clear() {
    std::lock_guard guard(Section);
    while (!Entries.empty()) {
        delete Entries.back();
        Entries.pop_back();
    }
}

size_t TLanguageCharMapsList::Count() {
    std::lock_guard guard(Section);
    return Entries.size();
}

// Position r of the finished map holds the character code that sorts at rank r, not the rank of
// code r. Where 'a' (97) sorts before 'B' (66), 97 stands ahead of 66. Language 0 keeps plain code
// order.
void TLanguageCharMapsList::BuildCharMap(uint16_t languageId, uint16_t sortId, TCharMap& map) {
    std::iota(map.begin(), map.end(), uint8_t(0));
    if (languageId == 0) return;
    // Equal characters keep their code order: the sort is stable over code order.
    // Only -1 is "less": a pair that names no locale answers -2 for every compare,
    // which would be no order at all, and leaves the identity.
    std::stable_sort(map.begin(), map.end(), [&](uint8_t a, uint8_t b) {
        return CollateCompareCharacter(languageId, sortId, char(a), char(b)) == -1;
    });
}

// The lock is held from the search to the insertion, so two threads asking for a new pair cannot
// both add it. The caller gets the map by assignment, not a pointer into the list.
void TLanguageCharMapsList::GetCharMap(uint16_t languageId, uint16_t sortId, TCharMap& map) {
    std::lock_guard guard(Section);
    for (const TEntry* entry : Entries) {
        if (entry->LanguageId == languageId && entry->SortId == sortId) {
            map = entry->Map;
            return;
        }
    }
    auto entry = std::make_unique<TEntry>();
    entry->LanguageId = languageId;
    entry->SortId = sortId;
    BuildCharMap(languageId, sortId, entry->Map);
    // The unique_ptr keeps ownership until push_back has succeeded; if growing the list throws,
    // the entry is still freed.
    Entries.push_back(entry.get());
    map = entry.release()->Map;
}

TLanguageCharMapsList& LanguageCharMaps() {
    static TLanguageCharMapsList maps;
    return maps;
}

void GetLanguageCharMap(uint16_t languageId, uint16_t sortId, TCharMap& map) {
    LanguageCharMaps().GetCharMap(languageId, sortId, map);
}

// ---------------------------------------------------------------------------
// Sorted string lists

void TLanguageStringList::SetSorted(bool sorted) {
    // Sorting happens only on the change from unsorted to sorted; switching it off leaves the
    // items in their present order.
    if (sorted && !IsSorted) Sort();
    IsSorted = sorted;
}

// An unsorted list appends. A sorted one inserts where Find left the index: "b" into "a", "c" goes
// to 1. With dupAccept, a new equal item lands before the existing ones. With dupIgnore, the
// existing index is returned and the new object is not stored.
int TLanguageStringList::AddObject(const std::string& text, int64_t object) {
    int index = Count();
    if (IsSorted && Find(text, index)) {
        if (Duplicates == TDuplicates::dupIgnore) return index;
        if (Duplicates == TDuplicates::dupError) throw platform::Exception("String list does not allow duplicates");
    }
    Items.insert(Items.begin() + index, TItem{text, object});
    return index;
}

void TLanguageStringList::Delete(int index) {
    Items.at(index);  // range check
    Items.erase(Items.begin() + index);
}

void TLanguageStringList::SetCapacity(int capacity) {
    if (capacity > 0) Items.reserve(static_cast<size_t>(capacity));
}

bool TLanguageStringList::Find(const std::string& text, int& index) const {
    index = 0;
    return Search(text, index, 0);
}

int TLanguageStringList::IndexOf(const std::string& text) const {
    if (IsSorted) {
        int index = 0;
        return Find(text, index) ? index : -1;
    }
    for (int i = 0; i < Count(); ++i) {
        if (CollateCompare(LanguageId, SortId, Items[size_t(i)].Text.c_str(), text.c_str(), 0, TextCase::Insensitive) == 0)
            return i;
    }
    return -1;
}

bool TLanguageStringList::FindPrefix(const std::string& text, int& index, size_t n) const {
    return Search(text, index, n);
}

// On entry, index is the first position to look at; on return it is the hit or the insertion
// point. A start of 9 in a list of 3 is clamped to 3, so the loop is skipped and the answer is
// false. With dupAccept, the search goes on to the left after a hit and ends at the first equal
// item.
bool TLanguageStringList::Search(const std::string& text, int& index, size_t length) const {
    int low = std::clamp(index, 0, Count());
    int high = Count() - 1;
    bool found = false;
    while (low <= high) {
        const int middle = low + (high - low) / 2;
        const int c = CollateCompare(LanguageId, SortId, Items[middle].Text.c_str(), text.c_str(), length,
                                     TextCase::Insensitive);
        if (c < 0) {
            low = middle + 1;
        } else {
            high = middle - 1;
            if (c == 0) {
                found = true;
                // Without duplicates the first hit is the one item that matches.
                if (Duplicates != TDuplicates::dupAccept) low = middle;
            }
        }
    }
    index = low;
    return found;
}

void TLanguageStringList::Sort() {
    std::stable_sort(Items.begin(), Items.end(), [this](const TItem& a, const TItem& b) {
        // As for character maps, only -1 is "less".
        return CollateCompare(LanguageId, SortId, a.Text.c_str(), b.Text.c_str(), 0, TextCase::Insensitive) == -1;
    });
}

int LanguageStringListCompare(const TLanguageStringList& list, int index1, int index2) {
    return CollateCompare(list.LanguageId, list.SortId, list.Strings(index1).c_str(), list.Strings(index2).c_str(),
                          0, TextCase::Insensitive);
}

}  // namespace varnok3

/*
 * Keeps texts sorted by collation so that lookup, insertion and the refusal of duplicates all rest
 * on one binary search. The Find methods choose a mode and a starting index, and Search does the
 * work. Its answer holds only while the items are in order under the current locale, so a change
 * of locale sorts them again.
 */
#include "gen4/support/locale_string_list.h"

#include "gen4/support/collation.h"

#include <algorithm>

namespace varnok4 {

int TLocaleStringList::Compare(const std::string& a, const std::string& b) const {
    return CollateCompare(LocaleId, a.c_str(), b.c_str(), 0, TextCase::Insensitive);
}

void TLocaleStringList::SetLocaleId(uint32_t localeId) {
    if (localeId == LocaleId) return;
    LocaleId = localeId;
    if (Items.empty()) return;
    // Sorting must come first, since std::unique compares neighbours only. The sort is stable, so
    // of several equal items the one that stood first survives, with its number.
    Sort();
    // Items that differ only in a way the new locale ignores are now duplicates.
    Items.erase(std::unique(Items.begin(), Items.end(),
                            [this](const TItem& x, const TItem& y) { return Compare(x.Text, y.Text) == 0; }),
                Items.end());
}

int TLocaleStringList::AddObject(const std::string& text, int64_t object) {
    int index = 0;
    // On a miss, Find leaves the insertion place in the index, which keeps the list sorted without
    // another sort. On a hit the item's old number stays and the one passed in is ignored.
    if (Find(text, index)) return index;
    Items.insert(Items.begin() + index, TItem{text, object});
    return index;
}

void TLocaleStringList::Delete(int index) {
    // A negative index turns into a huge unsigned one and throws here too.
    Items.at(index);  // range check
    Items.erase(Items.begin() + index);
}

void TLocaleStringList::SetCapacity(int capacity) {
    if (capacity > 0) Items.reserve(static_cast<size_t>(capacity));
}

bool TLocaleStringList::Find(const std::string& text, int& index) const {
    index = 0;
    return Search(text, index, SearchMode::Whole, 0);
}

bool TLocaleStringList::FindWildcard(const std::string& text, int& index) const {
    index = 0;
    return Search(text, index, SearchMode::Wildcard, 0);
}

// The index is input as well as output: items before it are not searched.
bool TLocaleStringList::FindPrefix(const std::string& text, int& index, size_t n) const {
    return Search(text, index, SearchMode::Prefix, n);
}

bool TLocaleStringList::Search(const std::string& text, int& index, SearchMode mode, size_t n) const {
    // A start equal to Count is allowed; the loop is then skipped and the answer is a miss at
    // Count.
    int low = std::clamp(index, 0, Count());
    int high = Count() - 1;
    bool found = false;
    while (low <= high) {
        const int middle = low + (high - low) / 2;
        const std::string& item = Items[middle].Text;
        size_t length = 0;
        if (mode == SearchMode::Prefix) {
            length = n;
        } else if (mode == SearchMode::Wildcard && !item.empty() && item.back() == '*') {
            // For the item "ab*" the length is 2, so only "ab" is compared with the text.
            length = item.size() - 1;
        }
        const int c = CollateCompare(LocaleId, item.c_str(), text.c_str(), length, TextCase::Insensitive);
        if (c < 0) {
            low = middle + 1;
        } else {
            // Keep looking to the left on a hit: a prefix or a wildcard can match
            // several neighbouring items, and callers walk on from the first one.
            high = middle - 1;
            if (c == 0) found = true;
        }
    }
    // Both outcomes end at the first item not below the text. Searching "d" in a, c, e moves low
    // to 2 and then high to 1, so the index is 2.
    index = low;
    return found;
}

void TLocaleStringList::Sort() {
    std::stable_sort(Items.begin(), Items.end(),
                     [this](const TItem& x, const TItem& y) { return Compare(x.Text, y.Text) < 0; });
}

bool SameLocaleStringLists(uint32_t localeId, const TLocaleStringList* listA,
                           const TLocaleStringList* listB) {
    // With at least one pointer null, they are equal only if both are.
    if (listA == nullptr || listB == nullptr) return listA == listB;
    if (listA->Count() != listB->Count()) return false;
    for (int i = 0; i < listA->Count(); ++i)
        if (CollateCompare(localeId, listA->Strings(i).c_str(), listB->Strings(i).c_str(), 0,
                           TextCase::Insensitive) != 0)
            return false;
    return true;
}

}  // namespace varnok4

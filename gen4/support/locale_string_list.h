// A sorted string list ordered and searched by collation.
//
// `TLocaleStringList` holds texts in ascending order under its locale, compared
// without regard to case (`CollateCompare`), and never two items that compare
// equal: adding a text equal to an item adds nothing and answers that item's
// index. The full-text index keeps its stop words and the words of a text in
// such lists; each item carries one number (a word's count or position).
//
// Invariant: for every i, CollateCompare(locale, item[i], item[i + 1], 0,
// case-insensitive) < 0. Changing the locale re-sorts the items and drops those
// that have become equal to an earlier one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace varnok4 {

class TLocaleStringList {
public:
    // Sorted, duplicates ignored, locale 0; the creator sets the locale before
    // adding items.
    TLocaleStringList() = default;

    uint32_t GetLocaleId() const { return LocaleId; }
    void SetLocaleId(uint32_t localeId);

    int Count() const { return static_cast<int>(Items.size()); }
    // The item at an index (0-based); std::out_of_range outside 0..Count-1.
    const std::string& Strings(int index) const { return Items.at(index).Text; }
    const std::string& operator[](int index) const { return Strings(index); }
    // The number attached to an item.
    int64_t Objects(int index) const { return Items.at(index).Object; }
    void SetObject(int index, int64_t value) { Items.at(index).Object = value; }

    // Inserts the text at its place and answers its index; a text equal to an
    // item is not added and the index of that item is answered.
    int Add(const std::string& text) { return AddObject(text, 0); }
    int AddObject(const std::string& text, int64_t object);
    void Delete(int index);
    void Clear() { Items.clear(); }
    void SetCapacity(int capacity);

    // Binary search over whole texts. On a hit `index` is the (first) matching
    // item, on a miss the place where the text would be inserted.
    bool Find(const std::string& text, int& index) const;
    // As Find, but an item ending in "*" matches every text that begins with the
    // characters before the "*".
    bool FindWildcard(const std::string& text, int& index) const;
    // As Find, comparing only the first n characters, and searching from the
    // index passed in.
    bool FindPrefix(const std::string& text, int& index, size_t n) const;

    // Re-establishes the order of the items under the list's locale.
    void Sort();

private:
    enum class SearchMode { Whole, Wildcard, Prefix };

    struct TItem {
        std::string Text;
        int64_t Object = 0;
    };

    bool Search(const std::string& text, int& index, SearchMode mode, size_t n) const;
    int Compare(const std::string& a, const std::string& b) const;

    std::vector<TItem> Items;
    uint32_t LocaleId = 0;
};

// True when both lists hold the same number of items and the items at each
// index compare equal under the locale without regard to case; an absent list
// (nullptr) equals only another absent list.
bool SameLocaleStringLists(uint32_t localeId, const TLocaleStringList* listA,
                           const TLocaleStringList* listB);

}  // namespace varnok4

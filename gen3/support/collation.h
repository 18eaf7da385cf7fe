// Collation of generation 3: text compares, case mapping, LIKE, character maps
// and sorted string lists under a (language id, sort id) pair, as the tables
// carry it in their headers.
//
// Language id 0 is byte order (upper-cased through the fixed Windows-1252 table
// when case is ignored) whatever the sort id; any other pair is the locale
// MakeLocaleId(language id, sort id) and compares linguistically. The work is
// generation 4's collation (one cached collator per locale id and case flag):
// this layer only turns the pair into a locale id.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "gen4/support/collation.h"

namespace varnok3 {

using varnok4::TextCase;

// The locale id of a pair: 0 for language id 0, else MakeLocaleId(language, sort).
uint32_t CollationLocaleId(uint16_t languageId, uint16_t sortId);

// Compares two zero-terminated texts: -1, 0 or 1 (-2 under a pair that names no
// locale). A length of 0 compares the whole texts, so a proper prefix sorts
// first; n > 0 compares exactly the first n characters of each.
int CollateCompare(uint16_t languageId, uint16_t sortId, const char* text1, const char* text2, size_t length,
                   TextCase textCase);

// One character against another, case-sensitively; language id 0 compares bytes.
int CollateCompareCharacter(uint16_t languageId, uint16_t sortId, char character1, char character2);
int CollateCompareChar(uint16_t languageId, uint16_t sortId, char character1, char character2);

// Upper- or lower-cases a zero-terminated text in place, one character for one.
void LocaleUpperCase(uint16_t languageId, uint16_t sortId, char* text);
void LocaleLowerCase(uint16_t languageId, uint16_t sortId, char* text);

// SQL LIKE without an escape character: "%" any run, "_" one character, every
// other character equal under the pair with case. A rest of only "%" matches an
// exhausted text.
bool MatchLike(uint16_t languageId, uint16_t sortId, const char* text, const char* pattern);

// Entry i is the byte that stands i-th in ascending collation order; characters
// that compare equal are ordered by byte code. The identity for language id 0.
using TCharMap = std::array<uint8_t, 256>;

// The process's cache of character maps: one map per pair, built once, kept
// until the cache is cleared. Safe to ask from several threads at once.
class TLanguageCharMapsList {
public:
    TLanguageCharMapsList();
    ~TLanguageCharMapsList();
    TLanguageCharMapsList(const TLanguageCharMapsList&) = delete;
    TLanguageCharMapsList& operator=(const TLanguageCharMapsList&) = delete;

    // Frees every cached map.
    void Clear();
    void Lock() { Section.lock(); }
    void Unlock() { Section.unlock(); }
    // The cached map of the pair, built under the lock on first use.
    void GetCharMap(uint16_t languageId, uint16_t sortId, TCharMap& map);
    // Builds one map without caching it.
    static void BuildCharMap(uint16_t languageId, uint16_t sortId, TCharMap& map);
    // The number of cached maps.
    size_t Count();

private:
    struct TEntry {
        uint16_t LanguageId;
        uint16_t SortId;
        TCharMap Map;
    };
    std::recursive_mutex Section;
    std::vector<TEntry*> Entries;
};

// The process's cache (it lives as long as the process; shutting the library
// down clears it).
TLanguageCharMapsList& LanguageCharMaps();
// GetCharMap on the process's cache.
void GetLanguageCharMap(uint16_t languageId, uint16_t sortId, TCharMap& map);

// How a sorted list treats an item equal to one it holds.
enum class TDuplicates : uint8_t { dupIgnore, dupAccept, dupError };

// A string list whose sorting and searching follow a collation pair, always
// without case. Each item carries one number (a word's count, for instance).
// The owner sets the pair right after creating the list, before adding items.
class TLanguageStringList {
public:
    uint16_t LanguageId = 0;
    uint16_t SortId = 0;

    int Count() const { return static_cast<int>(Items.size()); }
    // std::out_of_range outside 0..Count-1.
    const std::string& Strings(int index) const { return Items.at(index).Text; }
    const std::string& operator[](int index) const { return Strings(index); }
    int64_t Objects(int index) const { return Items.at(index).Object; }
    void SetObject(int index, int64_t value) { Items.at(index).Object = value; }

    bool Sorted() const { return IsSorted; }
    // Sorting a list puts its items in collation order at once.
    void SetSorted(bool sorted);
    TDuplicates Duplicates = TDuplicates::dupIgnore;

    // An unsorted list appends. A sorted one inserts at the item's place; an
    // item equal to a held one is then not added (dupIgnore, answering the held
    // item's index), added before it (dupAccept), or refused with
    // platform::Exception "String list does not allow duplicates" (dupError).
    int Add(const std::string& text) { return AddObject(text, 0); }
    int AddObject(const std::string& text, int64_t object);
    void Delete(int index);
    void Clear() { Items.clear(); }
    void SetCapacity(int capacity);

    // Binary search over the whole texts: true when an item equals the text; the
    // index of the item found (the first of equal ones when the list accepts
    // duplicates), or the place where the text would be inserted.
    bool Find(const std::string& text, int& index) const;
    // The index of the (first) item equal to the text, -1 when none: a binary
    // search in a sorted list, a walk in an unsorted one.
    int IndexOf(const std::string& text) const;
    // As Find from the index passed in, comparing only the first n characters.
    bool FindPrefix(const std::string& text, int& index, size_t n) const;
    // Orders the items under the pair (equal items keep their order).
    void Sort();

private:
    struct TItem {
        std::string Text;
        int64_t Object = 0;
    };
    bool Search(const std::string& text, int& index, size_t length) const;

    std::vector<TItem> Items;
    bool IsSorted = false;
};

// The two items compared under the list's pair, whole texts, without case.
int LanguageStringListCompare(const TLanguageStringList& list, int index1, int index2);

}  // namespace varnok3

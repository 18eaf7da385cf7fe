// The B-tree of one index of a generation-3 table, seen from a position in it.
//
// `TIndexPosition` is what a table cursor embeds to work on its current index:
// the index's description (slot, key size and flags, key fields), the table's
// collation pair and character map, and the path of the last descent (up to 64
// levels of page number, parent page and entry). On it stand:
// - keys: their comparison, low and high fills, lowest and highest keys, the
//   next and previous key value with carries through the character map, and the
//   keys of the deleted-records index (index_keys.cpp);
// - the in-page searches with their landing slots and ordinals (page_search.cpp);
// - insertion and deletion with splits, new roots, separator updates, merges,
//   redistribution and root collapse (btree_update.cpp);
// - the tree operations of a cursor: search, insert, delete, replace, counting
//   and marking a key range (index_tree.cpp).
// Pages come from a `TIndexPageSource` (the index file's cache of the slot).
//
// Invariants after every insert and delete: an internal entry's key is the
// lowest key of its child's subtree and its count (when the index keeps counts)
// the number of leaf entries below it, so the root's counts add up to the keys;
// the pages of one level are chained in key order; the root has type 0 or 3 and
// every other page type 1 or 2. Every walk is bounded: a descent by 64 levels,
// a walk along a level's links by the file's page count (8965 beyond either).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gen3/engine/formats/data_file_format.h"
#include "gen3/engine/formats/index_file_format.h"
#include "gen3/engine/formats/index_page.h"
#include "gen3/support/collation.h"

namespace varnok3 {

class TDataCursor;
class TIndexPageSource;
class TRecordsBitmap;
class TPageHold;

// Every key buffer holds the largest key: 522 key bytes and a record ID.
using TKeyBuffer = std::array<uint8_t, MaxKeySize>;

// One key field as keys lay it out: a presence byte and compare size bytes.
struct TKeyField {
    uint8_t Type = 0;          // field type code
    int16_t CompareSize = 0;   // 8 for BCD, else the stored size
    bool Descending = false;   // this field sorts descending
};

// The current index as the key routines need it.
struct TIndexDescription {
    uint8_t Slot = 0;
    uint16_t KeySize = 0;
    bool Descending = false;   // the whole index
    bool CaseInsensitive = false;
    bool Unique = false;
    bool NoKeyCounts = false;
    uint8_t Packing = kpNone;
    uint8_t FieldCount = 0;
    TKeyField Fields[MaxKeyFields];
    // The data file's descriptors of the key fields (the table owns them).
    const TFieldDescriptor* FieldDescriptors[MaxKeyFields] = {};
    std::string Name;          // for key violations
};

// The description of the index of a slot, its key fields taken from the data
// file's descriptors (8965 for a field number the table does not have).
TIndexDescription DescribeIndex(uint8_t slot, const TIndexDescriptor& descriptor,
                                const std::vector<TFieldDescriptor>& fields);

class TIndexPosition {
public:
    static constexpr int32_t MaxLevels = 64;

    TIndexPosition() = default;
    TIndexPosition(const TIndexPosition&) = delete;
    TIndexPosition& operator=(const TIndexPosition&) = delete;

    // ---- Set-up ------------------------------------------------------------------
    // Selects the index and the table's collation (the character map is taken
    // from the process's cache). The key size must suit the slot: 5 and more for
    // the deleted-records index, 68 for the full-text index, 1 to 526 otherwise
    // (8965 else, as a damaged descriptor would give).
    void SelectIndex(TIndexPageSource* pages, const TIndexDescription& index, uint16_t languageId, uint16_t sortId);
    TPageKeyDescription PageKey() const;

    TIndexPageSource* Pages = nullptr;
    TDataCursor* Cursor = nullptr;  // passed to the page source on reads
    TIndexDescription Index;
    uint16_t LanguageId = 0;
    uint16_t SortId = 0;
    TCharMap CharMap{};

    // ---- The path ------------------------------------------------------------------
    struct TPathLevel {
        int32_t Slot = 0;        // the entry concerned in this level's page
        int32_t ParentPage = 0;  // page of the level above (0 at level 1)
        int32_t Page = 0;        // this level's page
    };
    int32_t Level = 0;  // 1 = root
    TPathLevel Path[MaxLevels + 1];
    void ClearPath() { Level = 0; }
    int32_t GetPathSlot() const { return Path[Level].Slot; }
    void SetPathSlot(int32_t slot) { Path[Level].Slot = slot; }
    int32_t GetPathPage() const { return Path[Level].ParentPage; }
    void PopPathLevel() {
        if (Level > 1) --Level;
    }

    // ---- Keys (index_keys.cpp) ---------------------------------------------------
    // -1, 0 or 1 over the first n bytes.
    int CompareKeys(const uint8_t* a, const uint8_t* b, int32_t n) const;
    void FillKeyLow(uint8_t* key, int32_t p) const;
    void FillKeyHigh(uint8_t* key, int32_t p) const;
    void LowestKey(uint8_t* key) const;
    void HighestKey(uint8_t* key) const;
    // The next / previous key value above / below the key's first c bytes.
    void IncrementKey(uint8_t* key, int32_t c) const;
    void DecrementKey(uint8_t* key, int32_t c) const;
    uint8_t KeyByteType(int32_t p) const;
    bool IsLowestCharacter(uint8_t ch) const;
    bool IsHighestCharacter(uint8_t ch) const;
    uint8_t NextCharacter(uint8_t ch) const;
    uint8_t PriorCharacter(uint8_t ch) const;
    int32_t CharacterOrderIndex(uint8_t ch) const { return CharOrder[ch]; }
    // The key of a record image (zero-filled first): per key field a presence
    // byte and its key form, then for an index that is not unique the record ID
    // of `idSource` in the last 4 bytes. Slot 31 builds the deleted-records key.
    void BuildKey(const uint8_t* record, uint8_t* key, const uint8_t* idSource) const;
    // The deleted-records key of a record image: status byte, then the record ID
    // (image bytes 5-8) of `idSource`, the rest zero.
    void BuildDeletedIndexKey(const uint8_t* record, uint8_t* key, const uint8_t* idSource) const;

    // ---- Page searches (page_search.cpp) -----------------------------------------
    // Landing slots as the page-search table gives them; the counting forms add
    // the counts before the landing slot to `ordinal`. 8965 on an empty page for
    // all but FindKeyCounting and FindKeyUpperCounting, which land on slot 1.
    bool SearchKey(const TPage& page, const uint8_t* key, int32_t& slot) const;
    void FindInsertSlot(const TPage& page, const uint8_t* key, int32_t& slot) const;
    void FindEntry(const TPage& page, const uint8_t* key, int32_t& slot) const;
    bool SearchKeyCounting(const TPage& page, const uint8_t* key, bool firstNotBelow, int32_t& slot,
                           int32_t& ordinal) const;
    void FindKeyCounting(const TPage& page, int32_t& ordinal, const uint8_t* key, int32_t& slot) const;
    void FindKeyUpperCounting(const TPage& page, int32_t& ordinal, const uint8_t* key, int32_t& slot) const;
    bool ScanKeyCounting(const TPage& page, const uint8_t* key, bool stopAbove, int32_t& slot, int32_t& ordinal,
                         const uint8_t* limitKey) const;
    void FirstSlot(int32_t& slot, int32_t& ordinal) const { slot = ordinal = 1; }
    void LastSlotCounting(const TPage& page, int32_t& ordinal, int32_t& slot) const;
    int32_t CountConsecutiveReferences(const TPage& page, int32_t limit, int32_t direction, int32_t slot) const;
    bool MarkReferencesUpTo(const TPage& page, const uint8_t* highKey, int32_t& slot, TRecordsBitmap& bitmap) const;

    // ---- Insertion and deletion in pages (btree_update.cpp) ---------------------
    // On the page of the path's current level, at its path slot.
    void InsertEntry(TPage& page, const uint8_t* key, int32_t reference, int32_t count);
    void DeleteEntry(TPage& page);
    void UpdateParentKey(const uint8_t* key);

    // ---- The tree (index_tree.cpp) ------------------------------------------------
    bool SearchKey(const uint8_t* key);
    bool UniqueKeyExists(const uint8_t* key);
    [[noreturn]] void RaiseKeyViolation();
    void InsertKey(const uint8_t* key, int32_t recordNumber);
    void DeleteKey(const uint8_t* key);
    void ReplaceKey(const uint8_t* oldKey, const uint8_t* newKey, int32_t recordNumber);
    int32_t CountKeysInRange(const uint8_t* low, const uint8_t* high, bool& restart);
    void MarkKeyRangeInBitmap(const uint8_t* low, const uint8_t* high, bool& restart, TRecordsBitmap& bitmap);

    // Raises 8965 naming the table.
    [[noreturn]] void RaiseIndexCorrupt() const;

private:
    bool StringByte(int32_t p) const;
    void FillKey(uint8_t* key, int32_t p, bool high) const;
    void ExtremeKey(uint8_t* key, bool high) const;
    void StepKey(uint8_t* key, int32_t c, bool up) const;
    // The last compare of a binary search: found, hi (last below) and lo.
    struct TBinary {
        bool Found;
        int32_t Slot;  // the equal entry when found
        int32_t Hi;    // last entry below the key, 0 when none
        int32_t Lo;    // first entry above the key, count + 1 when none
    };
    TBinary Binary(const TPage& page, const uint8_t* key) const;
    void RequireEntries(const TPage& page) const;
    void RequireTreePage(const TPage& page) const;
    // Tree helpers.
    TPage* ReadPage(int32_t n, bool& changed);
    TPage* MustReadPage(int32_t n);
    void DeleteDescent(const uint8_t* key);
    // Descends from the root to the leaf for the key, recording the path and
    // adding `delta` to the count of every internal entry passed; the leaf is
    // returned pinned.
    TPage* DescendForUpdate(const uint8_t* key, int32_t root, int32_t delta);
    void RebalanceUnderfull(TPage& page);
    void CollapseRoot(TPage& page);
    // Clears the page's links and puts it on the index's free list.
    void FreeUnlinked(TPage& page);
    void RequireSibling(const TPage& page, const TPage& sibling) const;

    // ---- Giving back a failed insert or delete (index_tree.cpp) ----------------
    // The descent's count changes (page, entry, delta) and, once the step works
    // on its leaf, the pages as it first read them. A failure puts those pages
    // back, takes the counts back and restores the root, so that the tree is as
    // it was. Page objects are kept for the next change.
    struct TCountChange {
        int32_t Page;
        int32_t Entry;
        int32_t Delta;
    };
    std::vector<TCountChange> CountChanges;
    std::vector<std::unique_ptr<TPage>> UndoPages;
    size_t UndoPageCount = 0;
    bool KeepingPages = false;
    void KeepPage(const TPage& page);
    // The leaf an insert adds its entry to is not copied first (a copy of a
    // whole leaf for every key would cost more than the insert): a failure
    // takes the entry out again, from the leaf's image when a split made one.
    int32_t InsertLeaf = 0;               // its page; 0: none
    int32_t InsertSlot = 0;               // the entry's slot once it is in
    const uint8_t* InsertedKey = nullptr;  // the entry's key
    // Runs the leaf step of a descent; on failure gives back what the descent
    // and the step changed, then raises the failure. `insertedKey`: the step
    // inserts this key into the leaf and changes nothing else of it before a
    // split (the leaf is then not copied first).
    template <class Step>
    void UndoOnFailure(TPage& leaf, int32_t root, Step&& step, const uint8_t* insertedKey = nullptr);
    void GiveBack(int32_t root);
    void Split(TPage& page, TPage& right);
    void MergeIntoLeft(TPage& page, TPage& left);
    void MergeIntoRight(TPage& page, TPage& right);
    void RedistributeFromLeft(TPage& page, TPage& left);
    void RedistributeFromRight(TPage& page, TPage& right);
    // Descends to the leaf of the first key not below `low` (or the last not
    // above it, `upper`); false when the index is empty or the table changed.
    bool DescendCounting(const uint8_t* key, bool upper, int32_t& ordinal, int32_t& slot, TPage*& leaf,
                         bool& restart);
    // Gives the held leaf back, then holds page n; false with `restart` when the
    // table changed first.
    bool ReadLinkedLeaf(TPageHold& leaf, int32_t n, bool& restart);

    uint8_t CharOrder[256] = {};  // inverse of CharMap
    bool CharMapReady = false;    // CharMap and CharOrder hold LanguageId and SortId's map
};

// A pinned page that is released when the holder leaves its scope.
class TPageHold {
public:
    TPageHold(TIndexPageSource* pages, TPage* page) : Pages(pages), Held(page) {}
    ~TPageHold();
    TPageHold(const TPageHold&) = delete;
    TPageHold& operator=(const TPageHold&) = delete;
    TPage* operator->() const { return Held; }
    TPage& operator*() const { return *Held; }
    TPage* get() const { return Held; }
    void Reset(TPage* page);
    // Gives the page up without releasing it.
    TPage* Detach() {
        TPage* page = Held;
        Held = nullptr;
        return page;
    }

private:
    TIndexPageSource* Pages;
    TPage* Held;
};

}  // namespace varnok3

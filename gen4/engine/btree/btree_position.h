// Where a cursor stands in the view of its current index.
//
// The B-tree walks (btree.h) read and move a `TBTreePosition`: the current
// index's key description, a private copy of the leaf page that holds the
// current key with the slot in it and the key's ordinal, the BOF and EOF flags,
// the descent path used while inserting and deleting, the range with its keys
// and ordinals, and the filter state (bitmap of visible records, filtered count,
// sorted key list). The table cursor embeds one and keeps it across calls; the
// walks never hold pages of the cache between calls, only this copy.
//
// Meaning of the fields:
// - `Ordinal` is 1 + the number of keys of the whole index before the current
//   key, visible or not; 0 in natural order or when the cursor stands nowhere.
//   A record number (`GetRecNo`) is the ordinal relative to the range's first
//   ordinal, so filters leave gaps in the numbers but never renumber.
// - `Bof` and `Eof` both set with `Ordinal` 0 mean the view is empty.
// - Without a range the range ordinals are 1 and the table's record count.
// - Natural order (`IndexNumber` 255) has no keys: the position is
//   `PhysicalRecNo` and the view is the set bits of `FilterBitmap`.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "gen4/engine/formats/index_file_format.h"
#include "gen4/support/records_bitmap.h"

namespace varnok4 {

class TPage;

// Index numbers of the cursor that are not index slots.
constexpr int32_t NaturalOrderIndex = 255;  // physical order, no index
constexpr int32_t NoIndexLoaded = 128;      // no index selected yet

// The page and slot of each level of a descent, the root at level 1.
struct TCursorPath {
    static constexpr int32_t MaxLevels = 64;

    int32_t Level = 1;
    std::array<int32_t, MaxLevels> Pages{};
    std::array<int32_t, MaxLevels> Slots{};

    int32_t GetPathSlot() const { return Slots[size_t(Level - 1)]; }
    void SetPathSlot(int32_t slot) { Slots[size_t(Level - 1)] = slot; }
    void ClearPathSlots() { Slots.fill(0); }
    int32_t GetPathPage() const { return Pages[size_t(Level - 1)]; }
    void SetPathPage(int32_t page) { Pages[size_t(Level - 1)] = page; }
    void ClearPathPages() { Pages.fill(0); }
    // One level deeper; false when the path holds `MaxLevels` levels already.
    bool PushPathLevel();
    // One level up, never above level 1.
    void PopPathLevel();
    // Page and slot of a given level (1-based).
    int32_t PageAt(int32_t level) const { return Pages[size_t(level - 1)]; }
    int32_t SlotAt(int32_t level) const { return Slots[size_t(level - 1)]; }
    // Back to level 1 with no pages and slots.
    void Reset();
};

// The keys of exactly the visible records, sorted by the index they were built
// for; each entry holds one key of that index's key size.
//
// The list can be owed: an activation decides that the view is small enough
// for a list but leaves reading one record per match to the first operation
// that needs the list order. While it is owed the entries are empty and
// `FilterBitmap` alone says what is visible; the bitmap is kept current record
// by record, and a change by another program rebuilds the whole view, so a
// list built later from the bitmap holds the keys an immediate build would
// hold by then. The non-const accessors settle an owed list first (through
// the builder the cursor registers); the const ones expect a settled list.
class TFilteredKeyList {
public:
    using TEntry = std::vector<uint8_t>;
    using TEntries = std::vector<TEntry>;

    TFilteredKeyList() = default;
    TFilteredKeyList& operator=(TEntries entries) {
        Entries = std::move(entries);
        OwedFlag = false;
        return *this;
    }
    TFilteredKeyList(const TFilteredKeyList&) = delete;
    TFilteredKeyList& operator=(const TFilteredKeyList&) = delete;

    // What settles an owed list: fills `Held()` and places the cursor in it.
    void SetBuilder(std::function<void()> builder) { Builder = std::move(builder); }
    // The entries are to be built before their next use.
    void Owe() {
        Entries.clear();
        OwedFlag = Builder != nullptr;
    }
    bool Owed() const { return OwedFlag; }
    // Builds an owed list; nothing when it is settled.
    void Settle() {
        if (!OwedFlag) return;
        OwedFlag = false;
        Builder();
    }
    // The entries as they stand, without settling (the builder fills these).
    TEntries& Held() { return Entries; }
    const TEntries& Held() const { return Entries; }

    size_t size() { return Settled().size(); }
    size_t size() const { return Checked().size(); }
    bool empty() { return Settled().empty(); }
    bool empty() const { return Checked().empty(); }
    TEntry& operator[](size_t i) { return Settled()[i]; }
    const TEntry& operator[](size_t i) const { return Checked()[i]; }
    TEntries::iterator begin() { return Settled().begin(); }
    TEntries::iterator end() { return Settled().end(); }
    TEntries::const_iterator begin() const { return Checked().begin(); }
    TEntries::const_iterator end() const { return Checked().end(); }
    TEntries::iterator erase(TEntries::const_iterator at) { return Settled().erase(at); }
    template <class... Args>
    TEntries::iterator emplace(TEntries::const_iterator at, Args&&... args) {
        return Settled().emplace(at, std::forward<Args>(args)...);
    }
    // Empties the list; an owed list is no longer owed.
    void clear() {
        Entries.clear();
        OwedFlag = false;
    }

private:
    TEntries& Settled() {
        Settle();
        return Entries;
    }
    const TEntries& Checked() const {
        assert(!OwedFlag && "an owed key list is settled before it is read");
        return Entries;
    }

    TEntries Entries;
    bool OwedFlag = false;
    std::function<void()> Builder;
};

// A key buffer: the longest key the engine accepts.
using TKeyBuffer = std::array<uint8_t, MaxKeyBufferSize>;

class TBTreePosition {
public:
    TBTreePosition();
    ~TBTreePosition();
    TBTreePosition(const TBTreePosition&) = delete;
    TBTreePosition& operator=(const TBTreePosition&) = delete;

    // --- The current index --------------------------------------------------
    int32_t IndexNumber = NoIndexLoaded;  // 0..31, 255 natural order, 128 none
    int32_t KeySize = 0;                  // bytes of a key; 4 in natural order
    bool IndexUnique = false;             // keys carry no record id suffix
    bool NoKeyCounts = false;             // branch entries carry no subtree counts

    // --- Position -------------------------------------------------------------
    int32_t Ordinal = 0;
    std::unique_ptr<TPage> WorkPage;  // copy of the leaf holding the current key
    int32_t WorkSlot = 0;             // 1-based slot of the current key in `WorkPage`
    TCursorPath Path;                 // filled by inserts and deletes
    int32_t PhysicalRecNo = 0;        // natural order: the current record
    bool Bof = false;                 // before the first visible record
    bool Eof = false;                 // after the last visible record

    // --- A position set aside -------------------------------------------------
    // Key upkeep selects each index of the table in turn, and selecting an index
    // empties `WorkPage`. A write sets the position aside before it selects
    // another index (`SetAside`: the leaf copy moves to `AsidePage`, a spare
    // page takes its place) and, when the current index's keys are as they
    // were, takes it back (`TakeBack`) instead of descending to its key again.
    // The spare may be null: selecting an index makes one.
    void SetAside();
    void TakeBack();

    std::unique_ptr<TPage> AsidePage;
    struct TAside {
        int32_t Ordinal = 0;
        int32_t WorkSlot = 0;
        int32_t PhysicalRecNo = 0;
        int32_t KeyListPosition = 0;
        bool Bof = false;
        bool Eof = false;
    } Aside;

    // --- Range ------------------------------------------------------------------
    bool RangeActive = false;
    // Both ends are read only while `RangeActive`, and written before it is set
    // (the whole buffer locally, the key's size for a remote cursor, which
    // compares that size only), so they are left uncleared.
    TKeyBuffer RangeStartKey;  // padded low; both ends are inclusive
    TKeyBuffer RangeEndKey;    // padded high
    int32_t RangeFirstOrdinal = 0;  // ordinal of the first key in the range
    int32_t RangeLastOrdinal = 0;   // ordinal of the last key in the range

    // --- Filters ------------------------------------------------------------------
    bool Filtered = false;          // a filter is active, or natural order
    TRecordsBitmap FilterBitmap;    // visible physical records when `Filtered`
    int32_t FilteredCount = 0;      // records that pass range and filters
    TFilteredKeyList FilteredKeyList;
    int32_t KeyListIndex = -1;      // the index `FilteredKeyList` was built (or is owed) for
    int32_t KeyListPosition = 0;    // 0-based position of the current key in it
    // Steps with every change of what the view holds or how it is ordered
    // (index, range, filters, their bitmaps, counts and key list); a reader
    // that saw a value can tell whether the view changed since.
    uint64_t ViewChanges = 0;

    // --- Remote cursors -----------------------------------------------------------
    // A remote cursor keeps what the server last reported: its ordinal and
    // physical position in the fields above and its record count here.
    bool Remote = false;
    int32_t RemoteRecordCount = 0;

    // --- Counts ---------------------------------------------------------------------
    // Remote: the count reported; filtered: `FilteredCount`; else the keys between
    // the range ordinals (0 unless both are positive).
    int32_t GetRecordCount() const;
    // Remote: the ordinal reported; 0 when the view is empty or there is no
    // ordinal; else the ordinal counted from the range's first key.
    int32_t GetRecNo() const;
    // 0 when the view is empty; natural order: `PhysicalRecNo`; else the record
    // number stored with the current key.
    int32_t GetPhysicalRecNo() const;

    // Stands nowhere: ordinals, range ordinals, filtered count, physical position
    // and key-list position 0, `Bof` and `Eof` set, `WorkPage` emptied for the
    // current index.
    void ClearPosition();

    bool IsNaturalOrder() const { return IndexNumber == NaturalOrderIndex; }
    // The key list holds (or, owed, is to hold) the visible keys of the current
    // index. Operations that use the list settle it first: only a settled list
    // that came out empty leaves the cursor to the index walk.
    bool UsesKeyList() const {
        return Filtered && KeyListIndex == IndexNumber &&
               (FilteredKeyList.Owed() || !FilteredKeyList.Held().empty());
    }
    // The key list is owed for the current index.
    bool OwesKeyList() const { return FilteredKeyList.Owed() && KeyListIndex == IndexNumber; }
    // The record of a key is in the view as far as the filters know.
    bool IsVisible(int32_t record) const { return !Filtered || FilterBitmap.GetBit(record); }
};

}  // namespace varnok4

// The B-tree of an index: searching, positioning, stepping and maintenance over
// the pages of the index file, with the number of keys below every branch entry.
//
// Every index of a table is a B+-tree of index pages (index_page.h). Leaves hold
// the keys with their physical record numbers in ascending key order; branch
// entries hold the first key of a child page, the child's page number and the
// number of keys in the child's subtree. Each level is a doubly linked list of
// pages. A root that is a leaf has type 3, a root branch type 0; the others are
// branches (1) and leaves (2). Because every branch entry knows the size of its
// subtree, the ordinal of a key (1 + the keys before it), the key at an ordinal
// and the number of keys between two keys each take one descent.
//
// `TBTree` works on the current index of one cursor: its position
// (btree_position.h) and the index's pages (btree_pages.h); what only the cursor
// knows (its names, the table's record counts, its moves over visible records) it
// asks through `TBTreeOwner`.
//
// Invariants (`VerifyIndexSubtree` checks the first three and the shape every
// walk relies on; the tests check all of them after every insert and delete):
// - The subtree count of a branch entry equals the keys in the child's subtree,
//   so the counts of a branch page sum to the keys below it. An index with the
//   no-key-counts flag (the full-text index) keeps no counts at all.
// - A branch entry's key is the first key of its child; child i holds the keys
//   from its entry's key up to, not including, the next entry's key.
// - No page of the tree is empty, and the tree is at most 64 levels deep.
// - Leaves are never merged or redistributed: an emptied leaf is freed, a partly
//   filled one stays. A branch below half its capacity is merged with, or takes
//   entries from, a sibling under the same parent. A root branch left with one
//   entry hands the root to its child, so the tree shrinks only at the root, as
//   it grows only there (a root split).
//
// Every page a walk reads is pinned only while it is looked at; the position
// keeps a private copy of its leaf. The one exception is the path a unique check
// found for a missing key (`KeyExistsForInsert`): it stays pinned until the
// insert of that key, which the append makes under the same write lock, takes
// it, or until `ReleaseHeldPaths`, so an append descends once per index. When the cache reports that another program
// changed the table, the walk starts again from the root. A walk along page links
// visits at most as many pages as the file holds, so damaged links that form a
// loop are reported as a corrupt index (8965) rather than followed for ever.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "gen4/engine/btree/btree_position.h"
#include "gen4/engine/btree/key_compare.h"

namespace varnok4 {

class TIndexPages;
class TPage;
class TPathPins;
class TPinnedPage;

// What the B-tree asks of the cursor whose position it moves.
class TBTreeOwner {
public:
    virtual ~TBTreeOwner() = default;

    // The names every error of the walks carries.
    virtual std::string GetDisplayName() = 0;
    virtual std::string GetDatabaseName() = 0;
    // Live records of the table, from the data-file header.
    virtual int32_t GetTableRecordCount() = 0;
    virtual void SetTableRecordCount(int32_t count) = 0;
    // Record slots of the data file, free ones included.
    virtual int32_t GetPhysicalRecordCount() = 0;
    // The table takes part in an active transaction.
    virtual bool InTransaction() = 0;
    // The cursor's move by n visible records (positive forwards), with which a
    // search tells whether the cursor is still at an edge of the view.
    virtual void MoveBy(int32_t n) = 0;
    // Builds the sorted list of visible keys again after the table changed.
    virtual void RebuildFilteredKeyList() = 0;
    // Builds an owed key list now (btree_position.h), under the caller's read
    // frame, placing the position in it.
    virtual void EnsureFilteredKeyList() {}
};

// The outcome of one step of a walk.
struct TStepResult {
    bool Found = false;  // the walk stands on a key that satisfies the step
    bool Moved = false;  // the walk left the key it stood on
    bool Retry = false;  // the table changed: the caller starts its operation again
};

class TBTree {
public:
    TBTree(TBTreeOwner& owner, TIndexPages& pages, TBTreePosition& position);
    ~TBTree();
    TBTree(const TBTree&) = delete;
    TBTree& operator=(const TBTree&) = delete;

    // Makes index `indexNumber` current: a slot 0..31 takes its key description
    // from the index file and compares keys with `comparator` (plain bytes when
    // nullptr); 255 is natural order. The position's page copy is emptied. Every
    // walk needs a current index.
    void SelectIndex(int32_t indexNumber, const TKeyComparator* comparator);
    // -1, 0 or 1 over the first `length` bytes, by the current index's rules.
    int CompareKeys(const uint8_t* a, const uint8_t* b, int32_t length) const;
    // The key size of the current index; 4 in natural order.
    int32_t GetCurrentKeySize() const;

    // --- Page searches --------------------------------------------------------
    // Each raises 8965 on a page without entries and answers a 1-based slot. The
    // counting ones add the subtree counts of the entries before that slot to
    // `ordinal`.
    //
    // Branch: the last entry not above the key (entry 1 when all are above);
    // leaf: the equal entry, else the last entry below (entry 1 when all are
    // above). `found` only on an equal leaf entry.
    int32_t SearchPage(const TPage& page, const uint8_t* key, int32_t length, bool& found) const;
    // As `SearchPage` over the key size; on a leaf with `nearest` the first entry
    // not below the key when the page holds one.
    int32_t SearchPageCounting(const TPage& page, const uint8_t* key, bool nearest, int32_t& ordinal,
                               bool& found) const;
    // Branch: the last entry not above the key; leaf: the first entry not below
    // it (the last entry when all are below).
    int32_t SearchPageLower(const TPage& page, const uint8_t* key) const;
    int32_t SearchPageLowerCounting(const TPage& page, const uint8_t* key, int32_t& ordinal) const;
    int32_t SearchPageRangeStart(const TPage& page, const uint8_t* key, int32_t& ordinal) const;
    // The last entry not above the key (entry 1 when all are above).
    int32_t SearchPageUpper(const TPage& page, const uint8_t* key) const;
    int32_t SearchPageUpperCounting(const TPage& page, const uint8_t* key, int32_t& ordinal) const;
    int32_t SearchPageRangeEnd(const TPage& page, const uint8_t* key, int32_t& ordinal) const;
    // The number of entries below the key (0 when it is below all); an equal
    // entry gives its own slot.
    int32_t SearchPageForInsert(const TPage& page, const uint8_t* key) const;
    // The equal entry, else as `SearchPageUpper`.
    int32_t SearchPageForDelete(const TPage& page, const uint8_t* key) const;
    int32_t SearchPageFirst(const TPage& page, int32_t& ordinal) const;
    int32_t SearchPageLast(const TPage& page, int32_t& ordinal) const;
    // Scans from entry 1 past the entries that are below the key and not above
    // `rangeEnd`. An equal entry stops the scan (`found` on a leaf). Otherwise a
    // branch, or a leaf without `nearest`, steps back to the last entry passed;
    // a leaf with `nearest` stays on the first entry above the key, or on its
    // last entry when every entry was passed.
    int32_t SearchPageInRange(const TPage& page, const uint8_t* key, bool nearest, const uint8_t* rangeEnd,
                              int32_t& ordinal, bool& found) const;
    // From entry 1 with the running ordinal, the entry whose record number
    // (ordinal counted from the range's first key) is `n`, or on a branch the
    // entry whose subtree holds it. `pastLast`: a leaf entry beyond the range's
    // last ordinal was met.
    int32_t SeekOrdinalInPage(const TPage& page, int32_t n, int32_t& ordinal, bool& found,
                              bool& pastLast) const;

    // --- Search and position ----------------------------------------------------
    // Positions on `key`; true when found. With `nearest` a missing key lands on
    // the first visible key above it, or on the last visible key with EOF set.
    // With `keepEdges` BOF and EOF stay set where the cursor is still at that
    // edge of the view.
    bool GotoKey(const uint8_t* key, bool nearest, bool keepEdges);
    // Descends comparing the whole key (unique index) or the key without its
    // record id; a leaf holding it becomes the position (BOF and EOF cleared),
    // the ordinal is left as it was.
    bool GotoKeyExact(const uint8_t* key);
    // Descends to the whole key counting its ordinal; found: page, slot and
    // ordinal taken, BOF and EOF cleared. An empty view clears the position.
    bool GotoKeyCounting(const uint8_t* key);
    // Moves to record number `n` of the view; beyond either end the first or last
    // visible key with BOF or EOF set.
    void GotoOrdinal(int32_t n);
    // Natural order only, `n` not 0: record `n` clamped to the record slots.
    void GotoPhysicalPosition(int32_t n);
    // The first or last visible key of the view, BOF and EOF cleared; false (and
    // the position cleared) when the view is empty.
    bool GotoFirstKey();
    bool GotoLastKey();
    // A leaf holds the whole key.
    bool SearchKey(const uint8_t* key);
    // Copies the index's greatest key (the key size of bytes) into `key`
    // without moving the position; false for an empty index.
    bool GreatestKey(uint8_t* key);
    // As `SearchKey`; a key above the last key of the index's right edge (the
    // common append) is told without a search.
    bool KeyExists(const uint8_t* key);
    // As `KeyExists`, for a unique check an insert of the same key follows: when
    // the key is missing, the path the insert takes stays pinned, and the next
    // `InsertKey` of that key into this index goes down it instead of searching
    // again, if none of its pages changed in between. `ReleaseHeldPaths` gives
    // up what no insert took; the caller owes it before the pages may go.
    bool KeyExistsForInsert(const uint8_t* key);
    void ReleaseHeldPaths();
    // A leaf holds the key with that record number, and every branch entry on the
    // way down equals the first key of the child it points to.
    bool KeyReferenceExists(const uint8_t* key, int32_t record);
    // The same answer for keys asked in ascending order, with `finger` (a page
    // buffer of `NewPageBuffer`) keeping the leaf last met: a key within it, or
    // within the leaf after it, is looked up there without a descent. The
    // branch entries are not compared (the verify walk of the tree does that).
    bool KeyReferenceExistsNear(const uint8_t* key, int32_t record, TPage& finger);
    // Unique flag of index `n`'s definition.
    bool IsIndexUnique(int32_t n) const;
    // The key at the position; nullptr when the cursor stands on no key.
    const uint8_t* GetCurrentKey() const;
    // Sets the record of every key from `slot` of leaf `page` on, up to and
    // including `highKey`, following the leaf chain. False when the table changed
    // underneath; 8965 on an empty page.
    bool MarkKeyRangeInBitmap(const TPage& page, int32_t slot, const uint8_t* highKey,
                              TRecordsBitmap& bitmap);
    // Entries from `slot` on (backwards when not `forward`) whose record numbers
    // run on one by one, at most `limit`; 8965 on an empty page.
    int32_t CountSequentialRecords(const TPage& page, int32_t limit, int32_t slot, bool forward) const;
    // The binary search of the sorted key list: true when found; `position` is
    // the key's 0-based position, or where it would be inserted.
    bool SearchFilterKeys(const uint8_t* key, int32_t& position) const;

    // --- Steps --------------------------------------------------------------------
    // One key forwards (backwards) from `slot` of the leaf copy `page`, following
    // the leaf chain; `ordinal` counts every key passed. The range variants fail,
    // after moving, on a key beyond the range end (before the range start); the
    // filtered variants go on to a key whose record is visible.
    TStepResult NextKey(TPage& page, int32_t& slot, int32_t& ordinal);
    TStepResult PriorKey(TPage& page, int32_t& slot, int32_t& ordinal);
    TStepResult NextKeyInRange(TPage& page, int32_t& slot, int32_t& ordinal);
    TStepResult PriorKeyInRange(TPage& page, int32_t& slot, int32_t& ordinal);
    TStepResult NextFilteredKey(TPage& page, int32_t& slot, int32_t& ordinal);
    TStepResult PriorFilteredKey(TPage& page, int32_t& slot, int32_t& ordinal);
    TStepResult NextFilteredKeyInRange(TPage& page, int32_t& slot, int32_t& ordinal);
    TStepResult PriorFilteredKeyInRange(TPage& page, int32_t& slot, int32_t& ordinal);
    // The variant that matches the position's range and filter.
    TStepResult NextMatchingKey(TPage& page, int32_t& slot, int32_t& ordinal);
    TStepResult PriorMatchingKey(TPage& page, int32_t& slot, int32_t& ordinal);

    // --- Ranges -------------------------------------------------------------------
    // Zero the key buffer and copy the current key size of bytes.
    void SetRangeStartKey(const uint8_t* key);
    void SetRangeEndKey(const uint8_t* key);
    void ActivateRange() { Position.RangeActive = true; }
    // Ordinals 1 and the table's record count, range inactive; the end keys stay
    // as they are until the next range writes them.
    void ClearRange();
    // The ordinals of the first and last key inside the range (0 and 0 for an
    // empty range); 1 and the table's record count in natural order, without a
    // range or with a filter.
    void UpdateRangeOrdinals();

    // --- Maintenance --------------------------------------------------------------
    // Adds a key with its record number.
    void InsertKey(const uint8_t* key, int32_t record);
    // Removes a key; 8965 when the index does not hold it.
    void DeleteKey(const uint8_t* key);
    // Removes `count` keys of the key size, laid one after the other in
    // ascending order: one descent per leaf they fall in, the keys of a leaf
    // removed from its pinned path. The index's pages end as `DeleteKey` of
    // each key in that order leaves them, and a missing key raises 8965 after
    // the keys before it went, as it does there.
    void DeleteKeys(const uint8_t* keys, size_t count);
    // Removes `oldKey` (8965 when missing) and adds `newKey` with `record`.
    void ReplaceKey(const uint8_t* oldKey, const uint8_t* newKey, int32_t record);
    // 9729 naming the current index ("Primary" for the primary index).
    [[noreturn]] void RaiseKeyViolation();
    // True when page `page` and its subtree are sound: readable, not empty, the
    // first key equal to `parentKey` (when given), leaf records within the data
    // file's record slots, and `expectedCount` keys in it (the counts of an
    // index without key counts are not compared). Every page is checked as the
    // readers check it where they meet it (`PageFitsPlace`). Without a parent
    // key `page` is the index's root and the whole tree's shape is checked as
    // well: every leaf on one level, and each level a list linked both ways in
    // key order, from a first page without a prior page to a last one without a
    // next page, as the readers' steps along the links find it.
    bool VerifyIndexSubtree(int32_t page, const uint8_t* parentKey, int64_t expectedCount);

    // --- Counts ---------------------------------------------------------------------
    void IncTableRecordCount();
    void DecTableRecordCount();

    TBTreeOwner& Owner;
    TIndexPages& Pages;
    TBTreePosition& Position;

private:
    // Writes whole trees through the walks' page handling (bulk_build.h).
    friend class TBulkIndexBuild;

    // A key position during a walk: a leaf copy, a slot in it, the key's ordinal.
    struct TWalk {
        TPage* Page = nullptr;
        int32_t Slot = 0;
        int32_t Ordinal = 0;
    };
    // Thrown by a page read the cache refused; the operation starts again.
    struct TWalkRetry {};
    // A path a unique check left pinned for an insert (btree_internal.h).
    struct TInsertPath;
    enum class TStepKind { Plain, Range, Filter, FilterRange };

    // Templates of btree_internal.h.
    template <class Choose>
    bool Descend(TWalk& walk, Choose&& choose, bool copyLeaf);
    template <class Operation, class OnRetry>
    auto Retrying(Operation&& operation, OnRetry&& onRetry);
    template <class Operation>
    auto Retrying(Operation&& operation);

    [[noreturn]] void RaiseError(uint16_t code);
    [[noreturn]] void RaiseCorrupt();
    void CheckEntries(const TPage& page) const;
    // Bisects the page: the equal entry (`equal`), else the last entry below the
    // key (0 when none).
    int32_t Bisect(const TPage& page, const uint8_t* key, int32_t length, bool& equal) const;
    // Over the whole key size.
    int Compare(const uint8_t* a, const uint8_t* b) const;
    int32_t SearchCounting(const TPage& page, const uint8_t* key, bool nearest, int64_t& ordinal,
                           bool& found) const;
    int32_t LowerSlot(const TPage& page, const uint8_t* key) const;
    int32_t UpperSlot(const TPage& page, const uint8_t* key) const;

    // Where a walk meets a page: as the index's root, as the child of a branch
    // entry, or through the level link of a neighbour.
    enum class TPagePlace { Root, Child, Neighbour };
    // What every walk requires of a page at its place: the type the place gives
    // it (for a neighbour, `neighbourType`) and at least one entry. The readers
    // raise 8965 where it fails, the verify walk answers the index unsound: one
    // check for both, so that a verify finds what a read refuses.
    static bool PageFitsPlace(const TPage& page, TPagePlace place, uint8_t neighbourType = 0);
    // A page reached through the next (`forward`) or prior link of page `from`
    // links back to it.
    static bool LinksBack(int32_t from, const TPage& to, bool forward);

    // Pins page `number` into `holder`; a refused read throws `TWalkRetry`.
    void PinPage(int32_t number, TPinnedPage& holder);
    // The root, checked to be a root page with keys; false for an empty index.
    bool PinRoot(TPinnedPage& holder);
    // A child of a branch: a non-root page with keys.
    void PinChild(int32_t number, TPinnedPage& holder);
    // A page reached through a level link: of `type`, with keys; counts a hop.
    void PinSibling(int32_t number, uint8_t type, TPinnedPage& holder);
    // The leaf after (before) the leaf `from`, which must link back to it.
    void PinLinked(const TPage& from, bool forward, TPinnedPage& holder);
    // A walk along links may visit as many pages as the file holds.
    void BeginHops();
    void CountHop();

    bool Step(TWalk& walk, bool forward);
    // Steps of one kind until a key satisfies it; `moved` when any step was made.
    bool StepKind(TWalk& walk, bool forward, TStepKind kind, bool& moved);
    TStepKind MatchingKind() const;
    TStepResult PublicStep(TPage& page, int32_t& slot, int32_t& ordinal, bool forward, TStepKind kind);
    bool IsVisibleAt(const TWalk& walk) const;
    bool InsideRange(const uint8_t* key) const;
    int32_t RecNoOf(int32_t ordinal) const;
    // The walk becomes the position.
    void Commit(TWalk& walk);

    bool GotoKeyWalk(const uint8_t* key, bool nearest, bool keepEdges);
    // The landing of `GotoKeyWalk` found by descending and stepping over hidden
    // keys; false when the cursor was not placed.
    bool WalkToKey(const uint8_t* key, bool nearest, bool& found);
    // `walk` with at most a budget of hidden keys passed over (fewer when
    // the visible keys of a large index are few); false
    // (nothing placed) when it would pass over more.
    template <class Walk>
    bool WalkWithinBudget(Walk&& walk);
    bool GotoKeyInList(const uint8_t* key, bool nearest, bool& found);
    bool GotoKeyCountingWalk(const uint8_t* key);
    bool GotoEdgeWalk(bool first);
    // A landing key that is not the one sought: on to the next visible key, else
    // back to the last one with EOF set; `before` says the landing key lies
    // before the target. False (position cleared) when the view holds none.
    bool SettleNearest(TWalk& walk, bool before);
    void KeepEdges(bool wasBof, bool wasEof);
    void GotoOrdinalInList(int32_t n);
    void GotoOrdinalWalk(int32_t n);
    int32_t RangeFirstOrdinalWalk();
    int32_t RangeLastOrdinalWalk();

    // Maintenance (btree_update.cpp); the pages of the path stay pinned in `pins`.
    //
    // Pins the path from the root to the leaf slot after which `key` goes into
    // `pins` and records it in `path`: along the remembered right edge when the
    // key lies above it, else by a search. `rightEdge`: every level followed its
    // last entry. True when the leaf holds the key.
    bool DescendForInsert(TPathPins& pins, TCursorPath& path, const uint8_t* key, bool& rightEdge);
    // The held path of the current index when it was made for `key` and is
    // still valid, no longer counted as held (its pins are the caller's to
    // release); nullptr otherwise, a held path then released.
    TInsertPath* TakeHeldPath(const uint8_t* key);
    void InsertKeyWalk(const uint8_t* key, int32_t record);
    void DeleteKeyWalk(const uint8_t* key);
    // Pins the path to the leaf slot of `key` (equal, else the last below) into
    // `pins` and records it in the position's path.
    void DescendForDelete(TPathPins& pins, const uint8_t* key);
    // Removes `key` from the path `DescendForDelete` left (8965 when the leaf
    // slot does not hold it), counts and rebalancing included.
    void DeleteAtPath(TPathPins& pins, const uint8_t* key);
    // Deletes keys[next] and the keys after it in the same leaf, advancing
    // `next` past each one removed, so that a retry goes on from there.
    void DeleteLeafKeysWalk(const uint8_t* keys, size_t count, size_t& next);
    void InsertKeyIntoPage(TPathPins& pins, const uint8_t* key, int64_t count, int32_t reference);
    void UpdateParentKey(TPathPins& pins, int32_t level, const uint8_t* key);
    void SplitPage(TPage& full, TPage& fresh);
    void RebalanceAfterDelete(TPathPins& pins);
    void RebalanceBranch(TPathPins& pins);
    void RemoveEmptyPage(TPathPins& pins);
    void MergeIntoPriorPage(TPage& page, TPage& prior);
    void MergeIntoNextPage(TPage& page, TPage& next);
    void RedistributeWithPriorPage(TPage& page, TPage& prior);
    void RedistributeWithNextPage(TPage& page, TPage& next);
    void UnlinkPage(TPage& page);
    void AllocPage(TPinnedPage& holder);
    // What a verify walk has seen so far (btree_update.cpp).
    struct TVerifyState;
    bool VerifyWalk(int32_t page, const uint8_t* parentKey, int64_t expectedCount, int32_t depth,
                    TVerifyState& state);

    // The pages from the root along the last entries to the rightmost leaf of
    // one index, as an insert last left them: numbers and cache versions. While
    // every one of them keeps its version the path is still the right edge, so
    // a key above the leaf's last key (ascending keys, the common append) needs
    // no search: it is not in the index, and it goes after that last key.
    struct TRightEdge {
        static constexpr int32_t MaxLevels = 8;  // deeper trees are searched
        int32_t Levels = 0;                      // 0: nothing known
        std::array<int32_t, MaxLevels> Pages{};
        std::array<uint64_t, MaxLevels> Versions{};
    };
    TRightEdge* RightEdgeOfIndex();
    // Forgets the right edge and the held insert path of the current index,
    // whose pages a bulk build replaces.
    void ForgetRightEdge();
    // Pins the remembered right edge into `pins` levels 1..n and sets `path`
    // (when given) to the last entry of each, when every page is unchanged and
    // `key` lies above the leaf's last key; false (the edge forgotten when it
    // changed) otherwise. Pins and path levels left behind are the caller's to
    // replace.
    bool PinRightEdge(TPathPins& pins, const uint8_t* key, TCursorPath* path);
    // The key lies above every key of the index by the remembered right edge;
    // false when that cannot be told without a search.
    bool AboveRightEdge(const uint8_t* key);
    // Remembers the path held in `pins` (levels 1..levels) as the right edge.
    void RememberRightEdge(const TPathPins& pins, int32_t levels);

    TKeyComparator PlainComparator;
    const TKeyComparator* Comparator = &PlainComparator;
    std::unique_ptr<TPage> WalkPage;  // the leaf copy a positioning walk moves on
    int64_t HopsLeft = 0;             // pages a walk may still visit
    int64_t HiddenStepsLeft = 0;      // hidden keys a bounded walk may still pass; 0 unbounded, < 0 spent
    int64_t Splits = 0;               // page splits made, to tell that a path changed shape
    std::unique_ptr<std::array<TRightEdge, IndexSlotCount>> RightEdges;  // by index slot, once an insert ran
    std::array<std::unique_ptr<TInsertPath>, IndexSlotCount> InsertPaths;  // by index slot, once checked
    uint32_t HeldPaths = 0;  // bit n: slot n's insert path holds a path
};

}  // namespace varnok4

// Insertion and deletion inside the pages of a path.
//
// The descent has already changed the subtree count of every internal entry it
// passed by one; what is left here is the page itself: place or remove the
// entry, keep the separators on the leftmost path equal to the lowest key below
// them, split an overfull page (a new root when the root splits), and rebalance
// an underfull internal page or unpacked leaf with a sibling of the same parent.
// Packed leaves are never merged: they lose entries until they are empty, and
// are then unlinked and freed. Counts are set only on entries whose pages had
// entries moved, always to the receiving page's total.
#include <cstring>
#include <vector>

#include "gen3/engine/btree/index_position.h"
#include "gen3/engine/formats/index_page_source.h"
#include "gen3/support/engine_errors.h"

namespace varnok3 {

namespace {

// Restores the path level when a recursion into a parent ends, also on errors.
class TLevelGuard {
public:
    // Carries an insertion or deletion from the page at the current path level up towards the
    // root. InsertEntry and DeleteEntry work on the slot stored in the path and call themselves on
    // the parent when a split or merge adds or removes a page, so one change can climb several
    // levels. Going up means reading the parent while Level still names the child, then lowering
    // Level under a TLevelGuard. TPageHold releases the pages when each step ends.
    explicit TLevelGuard(int32_t& level) : Level(level), Saved(level) {}
    ~TLevelGuard() { Level = Saved; }
    TLevelGuard(const TLevelGuard&) = delete;
    TLevelGuard& operator=(const TLevelGuard&) = delete;

private:
    // A reference, so the destructor writes back into the position's own level.
    int32_t& Level;
    int32_t Saved;
};

// Both pages had entries moved: marked modified, packed lengths recomputed.
void Touched(TPage& a, TPage& b) {
    a.Modified = b.Modified = true;
    // Split compares the packed lengths with the page size right after this, so they must match
    // the moved entries.
    a.ComputePackedSize();
    b.ComputePackedSize();
}

}  // namespace

// An empty hold, or one without a page source, releases nothing.
TPageHold::~TPageHold() {
    if (Held != nullptr && Pages != nullptr) Pages->ReleasePage(Held);
}

// Releases the old page before taking over the new one. No hold is acquired here, so the new page
// must arrive already held; null leaves the object empty.
void TPageHold::Reset(TPage* page) {
    if (Held != nullptr && Pages != nullptr) Pages->ReleasePage(Held);
    Held = page;
}

// A failed GetPage is reported through changed, and the returned page is then not to be used. A
// successful call that yields no page counts as a corrupt index.
TPage* TIndexPosition::ReadPage(int32_t n, bool& changed) {
    TPage* page = nullptr;
    changed = !Pages->GetPage(Cursor, Index.Slot, n, page);
    if (!changed && page == nullptr) RaiseIndexCorrupt();
    return page;
}

TPage* TIndexPosition::MustReadPage(int32_t n) {
    // Writers hold the table's write lock: a change under them is damage.
    bool changed = false;
    TPage* page = ReadPage(n, changed);
    if (changed) RaiseIndexCorrupt();
    // The page is kept as it was read, before the caller changes it.
    if (KeepingPages) KeepPage(*page);
    return page;
}

// A parent entry holds the lowest key of its child, so only a change at slot 1 matters above. If a
// leaf's first key goes from 20 to 10 and the leaf hangs under parent slot 3, that slot becomes 10
// and the climb stops, because 3 is not 1. ParentPage 0 marks the root.
void TIndexPosition::UpdateParentKey(const uint8_t* key) {
    if (Path[Level].ParentPage == 0 || Path[Level].Slot != 1) return;
    TPageHold parent(Pages, MustReadPage(Path[Level].ParentPage));
    TLevelGuard guard(Level);
    --Level;
    // Slot 0 stands for a place before the first entry; the child then hangs under entry 1.
    if (Path[Level].Slot == 0) Path[Level].Slot = 1;
    if (Path[Level].Slot > parent->KeyCount) RaiseIndexCorrupt();
    parent->SetKey(Path[Level].Slot, key);
    UpdateParentKey(parent->GetKey(Path[Level].Slot));
}

// Places the entry after the path's slot, where 0 means before the first entry. InsertEntryAt
// returns the slot actually used in n. When the page overflows it is split, and the new right page
// is entered into the parent by the same method.
void TIndexPosition::InsertEntry(TPage& page, const uint8_t* key, int32_t reference, int32_t count) {
    int32_t n = GetPathSlot();
    if (n < 0 || n > page.KeyCount) RaiseIndexCorrupt();
    page.InsertEntryAt(key, n);
    // Recorded once and only for the leaf of the insert, so the recursive calls on parents do not
    // overwrite it.
    if (int32_t(page.PageNumber) == InsertLeaf && InsertSlot == 0) InsertSlot = n;
    SetPathSlot(n);
    page.SetKeyReference(n, reference);
    page.SetSubtreeCount(n, count);
    // Needs the new slot in the path, so it must follow SetPathSlot.
    UpdateParentKey(page.GetKey(n));
    if (!page.IsOverfull()) return;

    // The leaf of an insert, not copied before: its image with the new entry.
    if (KeepingPages) KeepPage(page);
    TPageHold right(Pages, Pages->NewPage(Cursor, Index.Slot));
    // Split turns both halves into plain pages, so the root test below needs the type saved from
    // before.
    const uint8_t type = page.PageType;
    Split(page, *right);
    if (IsRootPageType(type)) {
        // A root split is accepted only at path level 1; at another level it is reported as a full
        // table.
        if (Level != 1) RaiseEngineError(VARNOK_TABLEFULL, {.DatabaseName = Pages->GetDatabaseName(),
                                                            .TableName = Pages->GetTableName()});
        TPageHold root(Pages, Pages->NewPage(Cursor, Index.Slot));
        root->SetPageType(ptRootInternal);
        Pages->SetIndexRoot(Index.Slot, int32_t(root->PageNumber));
        // InsertEntryAt moves at to the slot it filled: 0 becomes 1 for the left page, and the
        // next insert after slot 1 gives 2 for the right page.
        int32_t at = 0;
        root->InsertEntryAt(page.GetKey(1), at);
        root->SetKeyReference(at, int32_t(page.PageNumber));
        root->SetSubtreeCount(at, page.GetTotalCount());
        root->InsertEntryAt(right->GetKey(1), at);
        root->SetKeyReference(at, int32_t(right->PageNumber));
        root->SetSubtreeCount(at, right->GetTotalCount());
        return;
    }
    if (GetPathPage() == 0) RaiseIndexCorrupt();
    TPageHold parent(Pages, MustReadPage(GetPathPage()));
    TLevelGuard guard(Level);
    --Level;
    const int32_t slot = GetPathSlot() < 1 ? 1 : GetPathSlot();
    if (slot > parent->KeyCount) RaiseIndexCorrupt();
    // The descent counted the new entry already. A child of 11 entries split into 6 and 5 has its
    // count lowered from 11 to 6 while the new entry brings 5, so the totals further up still
    // hold.
    parent->SetSubtreeCount(slot, page.GetTotalCount());
    // The right page's entry is inserted after this slot, directly behind the page it was split
    // from.
    SetPathSlot(slot);
    InsertEntry(*parent, right->GetKey(1), int32_t(right->PageNumber), right->GetTotalCount());
}

// Moves the upper half by count. With 11 entries, 5 move: entries 7 to 11 go to the right page and
// 6 stay. Entry counts from 1, while InsertSlots and RemoveSlots take positions from 0.
void TIndexPosition::Split(TPage& page, TPage& right) {
    const int32_t c = page.KeyCount;
    const int32_t moved = c / 2;
    right.InsertSlots(0, page.Entry(c - moved + 1), moved);
    page.RemoveSlots(c - moved, moved);
    const uint8_t type = page.IsInternal() ? ptInternal : ptLeaf;
    page.SetPageType(type);
    right.SetPageType(type);
    // The old next page is relinked before page.NextPage is overwritten, giving the chain page,
    // right, next.
    if (page.NextPage != 0) {
        TPageHold next(Pages, MustReadPage(page.NextPage));
        next->SetPriorPage(right.PageNumber);
        right.SetNextPage(int32_t(next->PageNumber));
    }
    page.SetNextPage(int32_t(right.PageNumber));
    right.SetPriorPage(page.PageNumber);
    Touched(page, right);
    if (!page.IsPackedLeaf()) return;
    // Half the entries need not be half the bytes, since packing depends on the keys. Entries
    // therefore move singly from the overlong page to its neighbour, last to front, until the page
    // fits or one entry is left.
    if (page.PackedLength > PageDataSize) {
        while (page.PackedLength > PageDataSize && page.KeyCount > 1) {
            right.InsertSlots(0, page.Entry(page.KeyCount), 1);
            page.RemoveSlots(page.KeyCount - 1, 1);
            page.ComputePackedSize();
            right.ComputePackedSize();
        }
        // If one side still exceeds the page, no division at this boundary fits.
        if (right.PackedLength > PageDataSize || page.PackedLength > PageDataSize) RaiseIndexCorrupt();
    } else if (right.PackedLength > PageDataSize) {
        while (right.PackedLength > PageDataSize && right.KeyCount > 1) {
            // The opposite direction: the right page's first entry goes to the end of the left
            // page, which keeps the key order.
            page.InsertSlots(page.KeyCount, right.Entry(1), 1);
            right.RemoveSlots(0, 1);
            page.ComputePackedSize();
            right.ComputePackedSize();
        }
        if (page.PackedLength > PageDataSize || right.PackedLength > PageDataSize) RaiseIndexCorrupt();
    }
}

// Removes the entry at the path's slot, which must lie in 1 to KeyCount. The slot is written back
// before UpdateParentKey, which acts only when it is 1.
void TIndexPosition::DeleteEntry(TPage& page) {
    int32_t n = GetPathSlot();
    if (n < 1 || n > page.KeyCount) RaiseIndexCorrupt();
    page.DeleteEntryAt(n);
    SetPathSlot(n);
    if (page.KeyCount > 0) UpdateParentKey(page.GetKey(n));
    if (page.IsPackedLeaf()) {
        if (page.KeyCount > 0) return;
        if (GetPathPage() == 0) {
            CollapseRoot(page);
            return;
        }
        TPageHold parent(Pages, MustReadPage(GetPathPage()));
        TLevelGuard guard(Level);
        --Level;
        // The neighbours are joined to each other while this page still has its links;
        // FreeUnlinked clears them.
        if (page.NextPage != 0) {
            TPageHold next(Pages, MustReadPage(page.NextPage));
            next->SetPriorPage(page.PriorPage);
        }
        if (page.PriorPage != 0) {
            TPageHold prior(Pages, MustReadPage(int32_t(page.PriorPage)));
            prior->SetNextPage(page.NextPage);
        }
        FreeUnlinked(page);
        // Level already names the parent here, so this removes the entry of the freed page and may
        // in turn rebalance the parent.
        DeleteEntry(*parent);
        return;
    }
    // With a capacity of 10, a page is rebalanced once it falls to 4 entries; 5 are still enough.
    if (page.KeyCount < page.GetCapacity() / 2) RebalanceUnderfull(page);
}

void TIndexPosition::RequireSibling(const TPage& page, const TPage& sibling) const {
    // Entries move only between pages of one level and one layout.
    RequireTreePage(sibling);
    if (sibling.IsLeaf() != page.IsLeaf() || IsRootPageType(sibling.PageType)) RaiseIndexCorrupt();
}

// Clears only this page's own links, so the neighbours must have been joined beforehand.
void TIndexPosition::FreeUnlinked(TPage& page) {
    page.SetPriorPage(0);
    page.SetNextPage(0);
    Pages->FreePage(Index.Slot, &page);
}

// A leaf root stays until it is empty, and the index then has root 0. An internal root goes once a
// single child is left, and that child takes its place, making the tree one level lower.
void TIndexPosition::CollapseRoot(TPage& page) {
    if (page.IsLeaf()) {
        if (page.KeyCount > 0) return;
        FreeUnlinked(page);
        Pages->SetIndexRoot(Index.Slot, 0);
        return;
    }
    if (page.KeyCount != 1) return;
    // Read before the page is freed.
    const int32_t child = page.GetKeyReference(1);
    FreeUnlinked(page);
    Pages->SetIndexRoot(Index.Slot, child);
    TPageHold root(Pages, MustReadPage(child));
    // The new root takes the root type of its own kind and loses its sibling links, as a root has
    // no neighbours.
    root->SetPageType(root->IsInternal() ? ptRootInternal : ptRootLeaf);
    root->SetPriorPage(0);
    root->SetNextPage(0);
}

// Prefers the left sibling and turns to the right one for the first child. With capacity 10 and 4
// entries here, a sibling of 5 gives 9 and the pages merge; a sibling of 7 gives 11 and the
// entries are shared out.
void TIndexPosition::RebalanceUnderfull(TPage& page) {
    if (GetPathPage() == 0) {
        CollapseRoot(page);
        return;
    }
    TPageHold parent(Pages, MustReadPage(GetPathPage()));
    TLevelGuard guard(Level);
    --Level;
    const int32_t s = GetPathSlot();
    const int32_t count = parent->KeyCount;
    if (s < 1 || s > count) RaiseIndexCorrupt();
    // An only child has no sibling under its parent: it stays as it is (the
    // level's links would lead to a cousin under another parent).
    if (count == 1) return;
    const int32_t capacity = page.GetCapacity();
    if (s > 1) {
        // The parent's entry and the page's own link must name the same sibling; a mismatch means
        // a damaged tree.
        if (page.PriorPage == 0 || int32_t(page.PriorPage) != parent->GetKeyReference(s - 1)) RaiseIndexCorrupt();
        TPageHold left(Pages, MustReadPage(int32_t(page.PriorPage)));
        RequireSibling(page, *left);
        if (page.KeyCount + left->KeyCount < capacity) {
            MergeIntoLeft(page, *left);
            Pages->FreePage(Index.Slot, &page);
            parent->SetSubtreeCount(s - 1, left->GetTotalCount());
            // The path slot is still s, so this removes the entry of the page just freed.
            DeleteEntry(*parent);
        } else {
            RedistributeFromLeft(page, *left);
            // The page gained entries at its front, so its separator changes. The left page lost
            // entries at its end and needs only a new count.
            parent->SetKey(s, page.GetKey(1));
            parent->SetSubtreeCount(s, page.GetTotalCount());
            parent->SetSubtreeCount(s - 1, left->GetTotalCount());
        }
        return;
    }
    if (page.NextPage == 0 || page.NextPage != parent->GetKeyReference(s + 1)) RaiseIndexCorrupt();
    TPageHold right(Pages, MustReadPage(page.NextPage));
    RequireSibling(page, *right);
    if (page.KeyCount + right->KeyCount < capacity) {
        MergeIntoRight(page, *right);
        Pages->FreePage(Index.Slot, &page);
        // The right page now begins with this page's lowest key. It is stored before DeleteEntry,
        // after which that entry stands first and its key is passed on upwards.
        parent->SetKey(s + 1, right->GetKey(1));
        parent->SetSubtreeCount(s + 1, right->GetTotalCount());
        DeleteEntry(*parent);
    } else {
        RedistributeFromRight(page, *right);
        parent->SetSubtreeCount(s, page.GetTotalCount());
        // Here the right page lost its first entries, so its separator changes while this page's
        // stays.
        parent->SetKey(s + 1, right->GetKey(1));
        parent->SetSubtreeCount(s + 1, right->GetTotalCount());
    }
}

// Appends the entries to the left page, which keeps the key order, and takes the page out of the
// chain. The emptied page is freed by the caller.
void TIndexPosition::MergeIntoLeft(TPage& page, TPage& left) {
    left.InsertSlots(left.KeyCount, page.GetEntryData(), page.KeyCount);
    page.RemoveSlots(0, page.KeyCount);
    left.SetNextPage(page.NextPage);
    if (page.NextPage != 0) {
        TPageHold next(Pages, MustReadPage(page.NextPage));
        next->SetPriorPage(left.PageNumber);
    }
    page.SetPriorPage(0);
    page.SetNextPage(0);
    Touched(page, left);
}

// The mirror case: the entries go in front of the right page's own, so its lowest key changes and
// the caller must update the separator.
void TIndexPosition::MergeIntoRight(TPage& page, TPage& right) {
    right.InsertSlots(0, page.GetEntryData(), page.KeyCount);
    page.RemoveSlots(0, page.KeyCount);
    right.SetPriorPage(page.PriorPage);
    if (page.PriorPage != 0) {
        TPageHold prior(Pages, MustReadPage(int32_t(page.PriorPage)));
        prior->SetNextPage(int32_t(right.PageNumber));
    }
    page.SetPriorPage(0);
    page.SetNextPage(0);
    Touched(page, right);
}

// The left page keeps the larger half. With 7 on the left and 4 here the total is 11, keep is 6,
// and the left page's entry 7 moves to the front of this page, leaving 6 and 5.
void TIndexPosition::RedistributeFromLeft(TPage& page, TPage& left) {
    const int32_t total = left.KeyCount + page.KeyCount;
    const int32_t keep = (total + 1) / 2;
    const int32_t moved = left.KeyCount - keep;
    if (moved > 0) {
        page.InsertSlots(0, left.Entry(keep + 1), moved);
        left.RemoveSlots(keep, moved);
    }
    Touched(page, left);
}

// Fills this page up to half the total, rounded down. With 4 here and 7 on the right that is 5, so
// the right page's first entry moves to the end of this page, leaving 5 and 6.
void TIndexPosition::RedistributeFromRight(TPage& page, TPage& right) {
    const int32_t total = right.KeyCount + page.KeyCount;
    const int32_t moved = total / 2 - page.KeyCount;
    if (moved > 0) {
        page.InsertSlots(page.KeyCount, right.Entry(1), moved);
        right.RemoveSlots(0, moved);
    }
    Touched(page, right);
}

}  // namespace varnok3

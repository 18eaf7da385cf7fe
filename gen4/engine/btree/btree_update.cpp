// Inserting and deleting keys: splits, merges and redistribution with exact
// subtree counts, and the verification of a subtree.
//
// An insert or delete first descends from the root, recording the page and slot
// of every level in the position's path and keeping each page of the path
// pinned; only then does it change anything. The count of every branch entry on
// the path goes up (insert) or down (delete) by one, so no second pass over the
// tree is needed, and a split, merge or redistribution sets the counts of the
// entries it touches to the totals of their children.
//
// An append's unique check makes the insert's descent and leaves its path
// pinned; the insert of that key goes down the held path when none of its pages
// changed in between, so an appended key costs one descent (or one pin of the
// remembered right edge) rather than two.
#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "gen4/engine/btree/btree.h"
#include "gen4/engine/btree/btree_internal.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"

namespace varnok4 {

namespace {

size_t EntryBytes(const TPage& page) { return size_t(PageEntrySize(page.KeyInfo().KeySize)); }

// Gives entry n the compression counts it takes against its predecessor now.
void RefreshCounts(TPage& page, int32_t n) {
    const int32_t prefix = page.ComputePrefixCount(n);
    page.SetPrefixCount(n, prefix);
    page.SetSuffixCount(n, page.ComputeSuffixCount(n, prefix));
}

// Moves the last entry of `left` to the front of `right` (compressed leaves).
void MoveLastToFront(TPage& left, TPage& right) {
    TKeyBuffer key{};
    int32_t n = left.GetKeyCount();
    std::memcpy(key.data(), left.GetKey(n), size_t(left.KeyInfo().KeySize));
    const int32_t reference = left.GetKeyReference(n);
    left.UpdateCompression(n, false);
    left.DeleteKey(n);
    int32_t at = 0;
    right.InsertKey(at, key.data());
    right.SetKeyReference(at, reference);
    right.UpdateCompression(at, true);
    left.ComputePackedSize();
    right.ComputePackedSize();
}

// Moves the first entry of `right` to the end of `left` (compressed leaves).
void MoveFirstToEnd(TPage& right, TPage& left) {
    TKeyBuffer key{};
    std::memcpy(key.data(), right.GetKey(1), size_t(right.KeyInfo().KeySize));
    const int32_t reference = right.GetKeyReference(1);
    right.UpdateCompression(1, false);
    int32_t first = 1;
    right.DeleteKey(first);
    int32_t at = left.GetKeyCount();
    left.InsertKey(at, key.data());
    left.SetKeyReference(at, reference);
    left.UpdateCompression(at, true);
    left.ComputePackedSize();
    right.ComputePackedSize();
}

// In the test build: a branch entry's count is its child's total.
[[maybe_unused]] bool CountMatches(const TPage& parent, int32_t slot, const TPage& child) {
    return parent.KeyInfo().NoKeyCounts || parent.GetSubtreeCount(slot) == child.GetTotalCount();
}

}  // namespace

void TBTree::AllocPage(TPinnedPage& holder) {
    TPage* page = nullptr;
    if (!Pages.AllocIndexPage(page)) throw TWalkRetry{};
    holder.Reset(page);
}

// --- Insert -----------------------------------------------------------------------------

void TBTree::InsertKey(const uint8_t* key, int32_t record) {
    Retrying([&] { InsertKeyWalk(key, record); });
}

void TBTree::InsertKeyWalk(const uint8_t* key, int32_t record) {
    TCursorPath& path = Position.Path;
    TInsertPath* held = TakeHeldPath(key);
    // The held pins go with this insert, however it ends.
    struct TReleaseHeld {
        TInsertPath* Held;
        ~TReleaseHeld() {
            if (Held != nullptr) Held->Pins.ReleaseAll();
        }
    } const releaseHeld{held};
    if (Pages.GetRootPage() == 0) {
        path.Reset();
        TPinnedPage page(Pages);
        AllocPage(page);
        page->SetPageType(ptRootLeaf);
        int32_t slot = 0;
        page->InsertKey(slot, key);
        page->SetKeyReference(slot, record);
        page->UpdateCompression(slot, true);
        page->MarkModified();
        Pages.SetRootPage(page->Number);
        return;
    }
    // The path the unique check of this key left pinned, else a descent.
    std::optional<TPathPins> own;
    TPathPins* pins = nullptr;
    bool rightEdge = false;
    if (held != nullptr) {
        path.Level = held->Path.Level;
        std::copy_n(held->Path.Pages.begin(), path.Level, path.Pages.begin());
        std::copy_n(held->Path.Slots.begin(), path.Level, path.Slots.begin());
        pins = &held->Pins;
        rightEdge = held->RightEdge;
    } else {
        pins = &own.emplace(Pages);
        DescendForInsert(*pins, path, key, rightEdge);
    }
    for (int32_t level = 1; level < path.Level; ++level) {
        TPage& branch = pins->At(level);
        branch.IncSubtreeCount(path.SlotAt(level));
        branch.MarkModified();
    }
    const int32_t levels = path.Level;
    const int64_t splits = Splits;
    InsertKeyIntoPage(*pins, key, 0, record);
    // A split changed the edge's shape: the next insert searches and finds it.
    TRightEdge* edge = RightEdgeOfIndex();
    if (rightEdge && splits == Splits) {
        RememberRightEdge(*pins, levels);
    } else if (edge != nullptr) {
        edge->Levels = 0;
    }
}

bool TBTree::DescendForInsert(TPathPins& pins, TCursorPath& path, const uint8_t* key, bool& rightEdge) {
    // Along the last entries the path ends on the rightmost leaf.
    rightEdge = true;
    if (PinRightEdge(pins, key, &path)) return false;
    path.Reset();
    TPinnedPage page(Pages);
    PinRoot(page);
    for (;;) {
        CheckEntries(*page);
        path.SetPathPage(page->Number);
        const int32_t slot = SearchPageForInsert(*page, key);
        if (page->IsLeaf()) {
            // The slot to insert after; an equal entry answers its own slot.
            path.SetPathSlot(slot);
            const bool found = slot >= 1 && Compare(page->GetKey(slot), key) == 0;
            pins.Hold(path.Level, page.Detach());
            return found;
        }
        // A key below every entry goes into the first child.
        const int32_t entry = std::max(slot, 1);
        rightEdge = rightEdge && entry == page->GetKeyCount();
        path.SetPathSlot(entry);
        const int32_t child = page->GetKeyReference(entry);
        pins.Hold(path.Level, page.Detach());
        if (!path.PushPathLevel()) RaiseCorrupt();
        PinChild(child, page);
    }
}

bool TBTree::KeyExistsForInsert(const uint8_t* key) {
    static_assert(IndexSlotCount <= 32, "one bit of HeldPaths per index slot");
    const int32_t slot = Pages.GetIndexSlot();
    if (slot < 0 || slot >= IndexSlotCount || Position.IndexNumber != slot) return KeyExists(key);
    std::unique_ptr<TInsertPath>& held = InsertPaths[size_t(slot)];
    if (!held) held = std::make_unique<TInsertPath>(Pages);
    held->Pins.ReleaseAll();
    HeldPaths &= ~(1u << slot);
    if (Pages.GetRootPage() == 0) return false;
    bool found = false;
    try {
        found = Retrying([&] {
            held->Pins.ReleaseAll();
            return DescendForInsert(held->Pins, held->Path, key, held->RightEdge);
        });
    } catch (...) {
        held->Pins.ReleaseAll();
        throw;
    }
    if (found) {
        held->Pins.ReleaseAll();
        return true;
    }
    held->Root = Pages.GetRootPage();
    held->Key.assign(key, key + Position.KeySize);
    for (int32_t level = 1; level <= held->Path.Level; ++level) {
        held->Versions[size_t(level - 1)] = held->Pins.At(level).Version;
    }
    HeldPaths |= 1u << slot;
    return false;
}

TBTree::TInsertPath* TBTree::TakeHeldPath(const uint8_t* key) {
    const int32_t slot = Pages.GetIndexSlot();
    if (slot < 0 || slot >= IndexSlotCount || Position.IndexNumber != slot) return nullptr;
    if ((HeldPaths & (1u << slot)) == 0) return nullptr;
    HeldPaths &= ~(1u << slot);
    TInsertPath* held = InsertPaths[size_t(slot)].get();
    // The same key, and nothing on the path changed: not the tree's shape, nor
    // a page (its version), nor the cache's buffers (a refused read).
    bool valid = held->Pins.GetGeneration() == Pages.GetGeneration() && held->Root == Pages.GetRootPage() &&
                 int32_t(held->Key.size()) == Position.KeySize &&
                 std::memcmp(held->Key.data(), key, held->Key.size()) == 0;
    for (int32_t level = 1; valid && level <= held->Path.Level; ++level) {
        valid = held->Pins.At(level).Version == held->Versions[size_t(level - 1)];
    }
    if (valid) return held;
    held->Pins.ReleaseAll();
    return nullptr;
}

void TBTree::ReleaseHeldPaths() {
    while (HeldPaths != 0) {
        const int slot = std::countr_zero(HeldPaths);
        HeldPaths &= HeldPaths - 1;
        InsertPaths[size_t(slot)]->Pins.ReleaseAll();
    }
}

TBTree::TRightEdge* TBTree::RightEdgeOfIndex() {
    const int32_t slot = Pages.GetIndexSlot();
    if (slot < 0 || slot >= IndexSlotCount || Position.IndexNumber != slot) return nullptr;
    if (!RightEdges) RightEdges = std::make_unique<std::array<TRightEdge, IndexSlotCount>>();
    return &(*RightEdges)[size_t(slot)];
}

void TBTree::ForgetRightEdge() {
    if (TRightEdge* edge = RightEdges ? RightEdgeOfIndex() : nullptr) edge->Levels = 0;
    const int32_t slot = Pages.GetIndexSlot();
    if (slot < 0 || slot >= IndexSlotCount || (HeldPaths & (1u << slot)) == 0) return;
    HeldPaths &= ~(1u << slot);
    InsertPaths[size_t(slot)]->Pins.ReleaseAll();
}

void TBTree::RememberRightEdge(const TPathPins& pins, int32_t levels) {
    TRightEdge* edge = RightEdgeOfIndex();
    if (edge == nullptr) return;
    edge->Levels = 0;
    if (levels > TRightEdge::MaxLevels) return;
    for (int32_t level = 1; level <= levels; ++level) {
        const TPage& page = pins.At(level);
        edge->Pages[size_t(level - 1)] = page.Number;
        edge->Versions[size_t(level - 1)] = page.Version;
    }
    edge->Levels = levels;
}

bool TBTree::PinRightEdge(TPathPins& pins, const uint8_t* key, TCursorPath* path) {
    TRightEdge* edge = RightEdges ? RightEdgeOfIndex() : nullptr;
    if (edge == nullptr || edge->Levels == 0) return false;
    const int32_t pageCount = Pages.GetPageCount();
    if (Pages.GetRootPage() != edge->Pages[0]) {
        edge->Levels = 0;
        return false;
    }
    // Every level below is set on the way; deeper levels are never read.
    if (path != nullptr) path->Level = 1;
    for (int32_t level = 1; level <= edge->Levels; ++level) {
        const int32_t number = edge->Pages[size_t(level - 1)];
        TPinnedPage page(Pages);
        if (number > pageCount) {
            edge->Levels = 0;
            return false;
        }
        PinPage(number, page);
        // Unchanged since the edge was remembered: the same entries and links,
        // so the same last child, and the leaf is still the rightmost one.
        if (page->Version != edge->Versions[size_t(level - 1)]) {
            edge->Levels = 0;
            return false;
        }
        if (path != nullptr) {
            if (level > 1) path->PushPathLevel();
            path->SetPathPage(number);
            path->SetPathSlot(page->GetKeyCount());
        }
        pins.Hold(level, page.Detach());
    }
    const TPage& leaf = pins.At(edge->Levels);
    return leaf.IsLeaf() && leaf.GetKeyCount() > 0 && Compare(key, leaf.GetKey(leaf.GetKeyCount())) > 0;
}

bool TBTree::AboveRightEdge(const uint8_t* key) {
    if (!RightEdges) return false;
    TPathPins pins(Pages);
    return PinRightEdge(pins, key, nullptr);
}

void TBTree::InsertKeyIntoPage(TPathPins& pins, const uint8_t* key, int64_t count, int32_t reference) {
    TCursorPath& path = Position.Path;
    const int32_t level = path.Level;
    TPage& page = pins.At(level);
    int32_t slot = path.GetPathSlot();
    page.InsertKey(slot, key);
    page.SetKeyReference(slot, reference);
    page.SetSubtreeCount(slot, int32_t(count));
    page.UpdateCompression(slot, true);
    page.MarkModified();
    path.SetPathSlot(slot);
    if (slot == 1) UpdateParentKey(pins, level, key);
    if (!page.IsFull()) return;

    const bool root = page.GetPageType() == ptRootBranch || page.GetPageType() == ptRootLeaf;
    if (root && level != 1) RaiseError(VARNOK_TABLEFULL);
    if (!root && level == 1) RaiseCorrupt();
    TPinnedPage fresh(Pages);
    AllocPage(fresh);
    SplitPage(page, *fresh);
    if (root) {
        // The tree grows by one level: a new root over the two halves.
        TPinnedPage top(Pages);
        AllocPage(top);
        top->SetPageType(ptRootBranch);
        int32_t entry = 0;
        for (TPage* half : {&page, fresh.Get()}) {
            top->InsertKey(entry, half->GetKey(1));
            top->SetKeyReference(entry, half->Number);
            top->SetSubtreeCount(entry, int32_t(half->GetTotalCount()));
            top->UpdateCompression(entry, true);
        }
        top->MarkModified();
        Pages.SetRootPage(top->Number);
        return;
    }
    path.PopPathLevel();
    TPage& parent = pins.At(path.Level);
    parent.SetSubtreeCount(path.GetPathSlot(), int32_t(page.GetTotalCount()));
    parent.MarkModified();
    assert(CountMatches(parent, path.GetPathSlot(), page));
    TKeyBuffer first{};
    std::memcpy(first.data(), fresh->GetKey(1), size_t(Position.KeySize));
    InsertKeyIntoPage(pins, first.data(), fresh->GetTotalCount(), fresh->Number);
}

void TBTree::UpdateParentKey(TPathPins& pins, int32_t level, const uint8_t* key) {
    const TCursorPath& path = Position.Path;
    while (level > 1) {
        const int32_t parentLevel = level - 1;
        // A recorded slot of 0 stands for entry 1.
        const int32_t slot = std::max(path.SlotAt(parentLevel), 1);
        TPage& parent = pins.At(parentLevel);
        parent.SetKey(slot, key);
        parent.MarkModified();
        if (slot != 1) return;
        level = parentLevel;
    }
}

void TBTree::SplitPage(TPage& full, TPage& fresh) {
    const int32_t count = full.GetKeyCount();
    const int32_t keep = count - count / 2;
    const int32_t moved = count - keep;
    const uint8_t type = full.IsLeaf() ? ptLeaf : ptBranch;
    const int32_t next = full.GetNextPage();
    TPinnedPage after(Pages);
    if (next != 0) {
        BeginHops();
        PinSibling(next, type, after);
    }

    full.SetPageType(type);
    fresh.SetPageType(type);
    fresh.SetKeyCount(moved);
    std::memcpy(fresh.EntrySlots(1), full.EntrySlots(keep + 1), size_t(moved) * EntryBytes(full));
    full.SetKeyCount(keep);

    fresh.SetPriorPage(full.Number);
    fresh.SetNextPage(next);
    full.SetNextPage(fresh.Number);
    if (after) {
        after->SetPriorPage(fresh.Number);
        after->MarkModified();
    }

    if (IsCompressedLeaf(fresh.KeyInfo(), type)) {
        // The moved entries keep their counts, except that the new first entry
        // shares nothing with a predecessor and its successor is measured again.
        RefreshCounts(fresh, 1);
        if (moved > 1) RefreshCounts(fresh, 2);
        full.ComputePackedSize();
        fresh.ComputePackedSize();
        const int32_t room = full.GetDataSize();
        if (full.GetPackedSize() > room) {
            while (full.GetPackedSize() > room && full.GetKeyCount() > 1) MoveLastToFront(full, fresh);
        } else {
            while (fresh.GetPackedSize() > room && fresh.GetKeyCount() > 1) MoveFirstToEnd(fresh, full);
        }
        if (full.GetPackedSize() > room || fresh.GetPackedSize() > room) RaiseCorrupt();
    } else {
        full.ComputePackedSize();
        fresh.ComputePackedSize();
    }
    full.MarkModified();
    fresh.MarkModified();
    ++Splits;
}

// --- Delete -----------------------------------------------------------------------------

void TBTree::DeleteKey(const uint8_t* key) {
    Retrying([&] { DeleteKeyWalk(key); });
}

void TBTree::ReplaceKey(const uint8_t* oldKey, const uint8_t* newKey, int32_t record) {
    DeleteKey(oldKey);
    InsertKey(newKey, record);
}

void TBTree::DeleteKeys(const uint8_t* keys, size_t count) {
    size_t next = 0;
    while (next < count) Retrying([&] { DeleteLeafKeysWalk(keys, count, next); });
}

void TBTree::DescendForDelete(TPathPins& pins, const uint8_t* key) {
    TCursorPath& path = Position.Path;
    path.Reset();
    TPinnedPage page(Pages);
    if (!PinRoot(page)) RaiseCorrupt();
    for (;;) {
        CheckEntries(*page);
        path.SetPathPage(page->Number);
        const int32_t slot = SearchPageForDelete(*page, key);
        path.SetPathSlot(slot);
        if (page->IsLeaf()) {
            pins.Hold(path.Level, page.Detach());
            return;
        }
        const int32_t child = page->GetKeyReference(slot);
        pins.Hold(path.Level, page.Detach());
        if (!path.PushPathLevel()) RaiseCorrupt();
        PinChild(child, page);
    }
}

void TBTree::DeleteAtPath(TPathPins& pins, const uint8_t* key) {
    const TCursorPath& path = Position.Path;
    // The key must be in the index: every branch on the way chose the child
    // that would hold it.
    if (Compare(pins.At(path.Level).GetKey(path.GetPathSlot()), key) != 0) RaiseCorrupt();
    for (int32_t level = 1; level < path.Level; ++level) {
        TPage& branch = pins.At(level);
        branch.DecSubtreeCount(path.SlotAt(level));
        branch.MarkModified();
    }
    RebalanceAfterDelete(pins);
}

void TBTree::DeleteKeyWalk(const uint8_t* key) {
    TPathPins pins(Pages);
    DescendForDelete(pins, key);
    DeleteAtPath(pins, key);
}

void TBTree::DeleteLeafKeysWalk(const uint8_t* keys, size_t count, size_t& next) {
    const size_t size = size_t(Position.KeySize);
    TCursorPath& path = Position.Path;
    TPathPins pins(Pages);
    DescendForDelete(pins, keys + next * size);
    const int32_t leafLevel = path.Level;
    DeleteAtPath(pins, keys + next * size);
    ++next;
    // The keys after it that the same leaf holds go without a descent. While
    // the leaf keeps a key no page above it changes but for its counts and
    // first keys, so the path stays the one a descent would take, and each
    // delete leaves the bytes the delete of that key alone leaves. An emptied
    // leaf has left the tree, and its parents may have changed shape.
    while (next < count) {
        const TPage& leaf = pins.At(leafLevel);
        const int32_t held = leaf.GetKeyCount();
        const uint8_t* key = keys + next * size;
        if (held == 0 || Compare(key, leaf.GetKey(held)) > 0 || Compare(key, leaf.GetKey(1)) < 0) return;
        path.Level = leafLevel;
        path.SetPathSlot(SearchPageForDelete(leaf, key));
        DeleteAtPath(pins, key);
        ++next;
    }
}

void TBTree::RebalanceAfterDelete(TPathPins& pins) {
    TCursorPath& path = Position.Path;
    const int32_t level = path.Level;
    TPage& page = pins.At(level);
    int32_t slot = path.GetPathSlot();
    const bool removedFirst = slot == 1;
    page.UpdateCompression(slot, false);
    page.DeleteKey(slot);
    path.SetPathSlot(slot);
    page.MarkModified();
    if (removedFirst && page.GetKeyCount() > 0) UpdateParentKey(pins, level, page.GetKey(1));
    if (page.IsLeaf()) {
        // Leaves are never merged: only an emptied leaf leaves the tree.
        if (page.GetKeyCount() == 0) RemoveEmptyPage(pins);
        return;
    }
    RebalanceBranch(pins);
}

void TBTree::RemoveEmptyPage(TPathPins& pins) {
    TCursorPath& path = Position.Path;
    TPage& page = pins.At(path.Level);
    if (path.Level == 1) {
        // The root held the last key: the index is empty.
        page.SetPriorPage(0);
        page.SetNextPage(0);
        Pages.FreeIndexPage(&page);
        Pages.SetRootPage(0);
        return;
    }
    UnlinkPage(page);
    Pages.FreeIndexPage(&page);
    path.PopPathLevel();
    RebalanceAfterDelete(pins);
}

void TBTree::RebalanceBranch(TPathPins& pins) {
    TCursorPath& path = Position.Path;
    const int32_t level = path.Level;
    TPage& page = pins.At(level);
    const int32_t count = page.GetKeyCount();
    if (count == 0) {
        RemoveEmptyPage(pins);
        return;
    }
    if (level == 1) {
        // A root branch with one entry hands the root to its child, whatever the
        // page capacity, so no root is ever left without entries.
        if (count > 1) return;
        TPinnedPage child(Pages);
        PinChild(page.GetKeyReference(1), child);
        child->SetPageType(child->IsLeaf() ? ptRootLeaf : ptRootBranch);
        child->SetPriorPage(0);
        child->SetNextPage(0);
        child->MarkModified();
        Pages.SetRootPage(child->Number);
        page.SetPriorPage(0);
        page.SetNextPage(0);
        Pages.FreeIndexPage(&page);
        return;
    }
    const int32_t capacity = page.GetCapacity();
    if (count >= capacity / 2) return;

    TPage& parent = pins.At(level - 1);
    const int32_t s = path.SlotAt(level - 1);
    // Siblings are taken under the same parent only, so that the counts above the
    // parent stay right; a parent with a single entry leaves the page as it is.
    if (parent.GetKeyCount() < 2) return;
    const bool useNext = s == 1;
    const int32_t siblingSlot = useNext ? s + 1 : s - 1;
    const int32_t number = useNext ? page.GetNextPage() : page.GetPriorPage();
    if (number == 0 || parent.GetKeyReference(siblingSlot) != number) RaiseCorrupt();
    BeginHops();
    TPinnedPage sibling(Pages);
    PinSibling(number, ptBranch, sibling);

    if (count + sibling->GetKeyCount() < capacity) {
        if (useNext) {
            MergeIntoNextPage(page, *sibling);
            parent.SetKey(siblingSlot, sibling->GetKey(1));
        } else {
            MergeIntoPriorPage(page, *sibling);
        }
        parent.SetSubtreeCount(siblingSlot, int32_t(sibling->GetTotalCount()));
        parent.MarkModified();
        assert(CountMatches(parent, siblingSlot, *sibling));
        UnlinkPage(page);
        Pages.FreeIndexPage(&page);
        path.PopPathLevel();
        RebalanceAfterDelete(pins);
        return;
    }
    if (useNext) {
        RedistributeWithNextPage(page, *sibling);
        parent.SetKey(siblingSlot, sibling->GetKey(1));
    } else {
        RedistributeWithPriorPage(page, *sibling);
        parent.SetKey(s, page.GetKey(1));
    }
    parent.SetSubtreeCount(s, int32_t(page.GetTotalCount()));
    parent.SetSubtreeCount(siblingSlot, int32_t(sibling->GetTotalCount()));
    parent.MarkModified();
    assert(CountMatches(parent, s, page) && CountMatches(parent, siblingSlot, *sibling));
}

void TBTree::MergeIntoPriorPage(TPage& page, TPage& prior) {
    const int32_t had = prior.GetKeyCount();
    const int32_t added = page.GetKeyCount();
    if (added > 0) {
        prior.SetKeyCount(had + added);
        std::memcpy(prior.EntrySlots(had + 1), page.EntrySlots(1), size_t(added) * EntryBytes(page));
    }
    prior.ComputePackedSize();
    prior.MarkModified();
}

void TBTree::MergeIntoNextPage(TPage& page, TPage& next) {
    const int32_t had = next.GetKeyCount();
    const int32_t added = page.GetKeyCount();
    if (added > 0) {
        next.SetKeyCount(had + added);
        const size_t bytes = EntryBytes(page);
        std::memmove(next.EntrySlots(added + 1), next.EntrySlots(1), size_t(had) * bytes);
        std::memcpy(next.EntrySlots(1), page.EntrySlots(1), size_t(added) * bytes);
    }
    next.ComputePackedSize();
    next.MarkModified();
}

namespace {

// Lays the entries of `left` and then `right` out again with `leftCount` of them
// in `left`, through a scratch copy.
void Redistribute(TPage& left, TPage& right, int32_t leftCount) {
    const size_t bytes = EntryBytes(left);
    const int32_t had = left.GetKeyCount();
    const int32_t total = had + right.GetKeyCount();
    std::vector<uint8_t> scratch(size_t(total) * bytes);
    if (had > 0) std::memcpy(scratch.data(), left.EntrySlots(1), size_t(had) * bytes);
    if (total > had) std::memcpy(scratch.data() + size_t(had) * bytes, right.EntrySlots(1), size_t(total - had) * bytes);
    left.SetKeyCount(leftCount);
    right.SetKeyCount(total - leftCount);
    if (leftCount > 0) std::memcpy(left.EntrySlots(1), scratch.data(), size_t(leftCount) * bytes);
    if (total > leftCount) {
        std::memcpy(right.EntrySlots(1), scratch.data() + size_t(leftCount) * bytes, size_t(total - leftCount) * bytes);
    }
    left.ComputePackedSize();
    right.ComputePackedSize();
    left.MarkModified();
    right.MarkModified();
}

}  // namespace

void TBTree::RedistributeWithPriorPage(TPage& page, TPage& prior) {
    const int32_t total = page.GetKeyCount() + prior.GetKeyCount();
    Redistribute(prior, page, total - total / 2);
}

void TBTree::RedistributeWithNextPage(TPage& page, TPage& next) {
    const int32_t total = page.GetKeyCount() + next.GetKeyCount();
    Redistribute(page, next, total / 2);
}

void TBTree::UnlinkPage(TPage& page) {
    const int32_t prior = page.GetPriorPage();
    const int32_t next = page.GetNextPage();
    const uint8_t type = page.IsLeaf() ? ptLeaf : ptBranch;
    BeginHops();
    if (next != 0) {
        TPinnedPage held(Pages);
        PinSibling(next, type, held);
        held->SetPriorPage(prior);
        held->MarkModified();
    }
    if (prior != 0) {
        TPinnedPage held(Pages);
        PinSibling(prior, type, held);
        held->SetNextPage(next);
        held->MarkModified();
    }
    page.SetPriorPage(0);
    page.SetNextPage(0);
    page.MarkModified();
}

// --- Verification ---------------------------------------------------------------------------

// The pages a verify walk has met: it visits each level from left to right,
// so each page of a level must be the one its left neighbour links to.
struct TBTree::TVerifyState {
    int64_t Visits = 0;
    bool WholeTree = false;  // from the root: the levels' links are checked
    int32_t LeafLevel = 0;   // the level of the leaves, once one was met
    int32_t Deepest = 0;     // levels met
    // Per level (1-based): the last page met and its next link, 0 before any.
    std::array<int32_t, TCursorPath::MaxLevels + 1> Last{};
    std::array<int32_t, TCursorPath::MaxLevels + 1> LastNext{};
};

bool TBTree::VerifyIndexSubtree(int32_t page, const uint8_t* parentKey, int64_t expectedCount) {
    TVerifyState state;
    state.WholeTree = parentKey == nullptr;
    try {
        if (!VerifyWalk(page, parentKey, expectedCount, 1, state)) return false;
    } catch (const TWalkRetry&) {
        return false;
    }
    if (!state.WholeTree) return true;
    // The last page of every level ends its list.
    for (int32_t level = 1; level <= state.Deepest; ++level)
        if (state.LastNext[size_t(level)] != 0) return false;
    return true;
}

bool TBTree::VerifyWalk(int32_t number, const uint8_t* parentKey, int64_t expectedCount, int32_t depth,
                        TVerifyState& state) {
    const int32_t pages = Pages.GetPageCount();
    // A tree visits each page once; more visits mean the references run in a circle.
    if (number < 1 || number > pages || depth > TCursorPath::MaxLevels || ++state.Visits > pages) return false;
    TPinnedPage page(Pages);
    try {
        PinPage(number, page);
    } catch (const EVARNOKEngineError& e) {
        if (e.ErrorCode != VARNOK_INDEXCORRUPT) throw;
        return false;
    }
    const bool root = state.WholeTree && depth == 1;
    if (!PageFitsPlace(*page, root ? TPagePlace::Root : TPagePlace::Child)) return false;
    // Leaves all lie on one level, below every branch.
    if (page->IsLeaf()) {
        if (state.LeafLevel == 0) state.LeafLevel = depth;
        if (depth != state.LeafLevel) return false;
    } else if (state.LeafLevel != 0 && depth >= state.LeafLevel) {
        return false;
    }
    if (state.WholeTree) {
        // The page the left neighbour's next link names, linking back to it;
        // the first page of a level has no prior page.
        const int32_t left = state.Last[size_t(depth)];
        if (left != 0 && state.LastNext[size_t(depth)] != number) return false;
        if (!LinksBack(left, *page, true)) return false;
        state.Last[size_t(depth)] = number;
        state.LastNext[size_t(depth)] = page->GetNextPage();
        state.Deepest = std::max(state.Deepest, depth);
    }
    const int32_t count = page->GetKeyCount();
    if (parentKey != nullptr && Compare(page->GetKey(1), parentKey) != 0) return false;
    int64_t total = 0;
    if (page->IsLeaf()) {
        const int32_t records = Owner.GetPhysicalRecordCount();
        for (int32_t s = 1; s <= count; ++s) {
            const int32_t record = page->GetKeyReference(s);
            if (record < 1 || record > records) return false;
        }
        total = count;
    } else {
        for (int32_t s = 1; s <= count; ++s) {
            const int64_t below = page->GetSubtreeCount(s);
            if (!VerifyWalk(page->GetKeyReference(s), page->GetKey(s), below, depth + 1, state)) return false;
            total += below;
        }
    }
    return page->KeyInfo().NoKeyCounts || total == expectedCount;
}

}  // namespace varnok4

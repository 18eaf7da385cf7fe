// The tree operations of a cursor on its current index: descents for search,
// insert and delete (which keep the subtree counts on the way down), and the
// counting and marking of the keys between two bounds.
#include <algorithm>

#include "gen3/engine/btree/index_position.h"
#include "gen3/engine/formats/index_page_source.h"
#include "gen3/support/engine_errors.h"
#include "gen3/support/records_bitmap.h"

namespace varnok3 {

// Walks from the root to a leaf. On an internal page the page search picks the last entry not
// above the key, or entry 1 when the key is below them all, and that entry names the next page. An
// index without a root holds no keys, so the answer is false.
bool TIndexPosition::SearchKey(const uint8_t* key) {
    int32_t n = Pages->GetIndexRoot(Index.Slot);
    if (n == 0) return false;
    for (int32_t level = 1;; ++level) {
        // Page references come from the file. The cap ends a descent whose references lead back to
        // a page already passed, which would otherwise never reach a leaf.
        if (level > MaxLevels) RaiseIndexCorrupt();
        TPageHold page(Pages, MustReadPage(n));
        int32_t slot = 0;
        // An equal key on an internal page still gives false here, because the page search reports
        // a match on leaves alone. Its slot is the matching one, so the descent goes on through
        // it.
        const bool found = SearchKey(*page, key, slot);
        if (page->IsLeaf()) return found;
        if (!page->IsInternal()) RaiseIndexCorrupt();
        n = page->GetKeyReference(slot);
    }
}

bool TIndexPosition::UniqueKeyExists(const uint8_t* key) {
    const bool unique = Index.Unique || Index.Slot == DeletedIndexSlot || Index.Slot == TextIndexSlot;
    // For an index that allows duplicates the left side is false and no page is read.
    return unique && SearchKey(key);
}

void TIndexPosition::RaiseKeyViolation() {
    RaiseEngineError(VARNOK_KEYVIOL, {.DatabaseName = Pages->GetDatabaseName(), .TableName = Pages->GetTableName(),
                                      .IndexName = Index.Name});
}

void TIndexPosition::InsertKey(const uint8_t* key, int32_t recordNumber) {
    int32_t n = Pages->GetIndexRoot(Index.Slot);
    if (n == 0) {
        TPageHold page(Pages, Pages->NewPage(Cursor, Index.Slot));
        page->SetPageType(ptRootLeaf);
        int32_t at = 0;
        page->InsertEntryAt(key, at);
        page->SetKeyReference(at, recordNumber);
        page->ComputePackedSize();
        // The root is set after the page has its entry and reference, so the index does not name a
        // half-filled root.
        Pages->SetIndexRoot(Index.Slot, int32_t(page->PageNumber));
        return;
    }
    TPageHold leaf(Pages, DescendForUpdate(key, n, +1));
    UndoOnFailure(*leaf, n, [&] { InsertEntry(*leaf, key, recordNumber, 0); }, key);
}

void TIndexPosition::KeepPage(const TPage& page) {
    for (size_t i = 0; i < UndoPageCount; ++i) {
        if (UndoPages[i]->PageNumber == page.PageNumber) return;  // the first image counts
    }
    // UndoPageCount, not the vector's size, tells how many images are in use. Page buffers from
    // earlier operations stay in the vector and are filled again.
    if (UndoPageCount == UndoPages.size()) UndoPages.push_back(std::make_unique<TPage>(page.Owner));
    UndoPages[UndoPageCount++]->Assign(page);
}

// Runs step with page images being kept, and on an exception restores the tree and passes the same
// exception on. A delete copies its leaf at once. An insert notes only the leaf and key, since
// taking the one entry out again undoes it.
template <class Step>
void TIndexPosition::UndoOnFailure(TPage& leaf, int32_t root, Step&& step, const uint8_t* insertedKey) {
    UndoPageCount = 0;
    KeepingPages = true;
    InsertLeaf = insertedKey != nullptr ? int32_t(leaf.PageNumber) : 0;
    InsertSlot = 0;
    InsertedKey = insertedKey;
    try {
        if (insertedKey == nullptr) KeepPage(leaf);
        step();
    } catch (...) {
        KeepingPages = false;
        GiveBack(root);
        InsertLeaf = 0;
        throw;
    }
    KeepingPages = false;
    InsertLeaf = 0;
}

void TIndexPosition::GiveBack(int32_t root) {
    // Best effort: the failure that brought us here is the one raised.
    try {
        // Images go back before the counts are corrected. They were taken after the descent had
        // changed the counts, so they hold the changed numbers: a count of 40 became 41 on the way
        // down, the image brings back 41, and subtracting the delta of 1 gives 40. The other order
        // would leave 41.
        for (size_t i = 0; i < UndoPageCount; ++i) {
            bool changed = false;
            TPageHold page(Pages, ReadPage(int32_t(UndoPages[i]->PageNumber), changed));
            if (changed || page.get() == nullptr) continue;
            page->Assign(*UndoPages[i]);
            page->Modified = true;
            page->Touch();
        }
        for (auto change = CountChanges.rbegin(); change != CountChanges.rend(); ++change) {
            bool changed = false;
            TPageHold page(Pages, ReadPage(change->Page, changed));
            if (changed || page.get() == nullptr || change->Entry > page->KeyCount) continue;
            page->SetSubtreeCount(change->Entry, page->GetSubtreeCount(change->Entry) - change->Delta);
        }
        if (Pages->GetIndexRoot(Index.Slot) != root) Pages->SetIndexRoot(Index.Slot, root);
        if (InsertLeaf != 0 && InsertSlot > 0) {
            bool changed = false;
            TPageHold leaf(Pages, ReadPage(InsertLeaf, changed));
            // The slot is emptied only if it still holds the inserted key; after the steps above
            // another entry may stand there.
            if (!changed && leaf.get() != nullptr && InsertSlot <= leaf->KeyCount &&
                CompareKeys(leaf->GetKey(InsertSlot), InsertedKey, Index.KeySize) == 0) {
                int32_t at = InsertSlot;
                leaf->DeleteEntryAt(at);
            }
        }
    } catch (...) {
        // Nothing more can be given back.
    }
    UndoPageCount = 0;
    CountChanges.clear();
}

// Goes down to the leaf for the key, notes the path, and adds delta to the count of each entry it
// follows. The leaf comes back still pinned and the caller must hold it. Counts change before the
// leaf is seen, so a delete has to know beforehand that the key exists.
TPage* TIndexPosition::DescendForUpdate(const uint8_t* key, int32_t root, int32_t delta) {
    ClearPath();
    CountChanges.clear();
    int32_t parent = 0;
    int32_t n = root;
    for (;;) {
        if (++Level > MaxLevels) RaiseIndexCorrupt();
        TPageHold page(Pages, MustReadPage(n));
        Path[Level] = {0, parent, n};
        // An insert goes after the last entry below the key (0: before all);
        // a delete follows the entry that holds the key.
        int32_t slot = 0;
        if (delta > 0) {
            FindInsertSlot(*page, key, slot);
        } else {
            FindEntry(*page, key, slot);
        }
        SetPathSlot(slot);
        if (page->IsLeaf()) return page.Detach();
        if (!page->IsInternal()) RaiseIndexCorrupt();
        // An insert below the first key gives slot 0. With keys 10 and 20, key 5 leaves slot 0 in
        // the path but counts and descends through entry 1.
        const int32_t entry = std::max(slot, 1);
        page->SetSubtreeCount(entry, page->GetSubtreeCount(entry) + delta);
        CountChanges.push_back({n, entry, delta});
        parent = n;
        n = page->GetKeyReference(entry);
    }
}

void TIndexPosition::DeleteDescent(const uint8_t* key) {
    const int32_t root = Pages->GetIndexRoot(Index.Slot);
    if (root == 0) RaiseIndexCorrupt();
    TPageHold leaf(Pages, DescendForUpdate(key, root, -1));
    UndoOnFailure(*leaf, root, [&] {
        // The descent settles for the nearest entry, so the match is proved here. The test stands
        // inside the undo step so that a mismatch also gives the lowered counts back.
        if (CompareKeys(leaf->GetKey(GetPathSlot()), key, Index.KeySize) != 0) RaiseIndexCorrupt();
        DeleteEntry(*leaf);
    });
}

void TIndexPosition::DeleteKey(const uint8_t* key) {
    // A missing key is refused before the delete's descent touches a count.
    if (!SearchKey(key)) RaiseIndexCorrupt();
    DeleteDescent(key);
}

void TIndexPosition::ReplaceKey(const uint8_t* oldKey, const uint8_t* newKey, int32_t recordNumber) {
    if (!SearchKey(oldKey)) RaiseIndexCorrupt();
    DeleteDescent(oldKey);
    InsertKey(newKey, recordNumber);
}

bool TIndexPosition::ReadLinkedLeaf(TPageHold& leaf, int32_t n, bool& restart) {
    // A read that finds the table changed drops the cached pages, pinned ones
    // too: the held leaf goes back first.
    leaf.Reset(nullptr);
    bool changed = false;
    TPage* page = ReadPage(n, changed);
    if (changed) {
        restart = true;
        return false;
    }
    leaf.Reset(page);
    return true;
}

// Sums the keys before the chosen entry on each level. The caller starts ordinal at 1: with 40
// keys under root entry 1, slot 3 of the second leaf has ordinal 1 + 40 + 2 = 43. False means no
// keys, or a changed table when restart is set.
bool TIndexPosition::DescendCounting(const uint8_t* key, bool upper, int32_t& ordinal, int32_t& slot, TPage*& leaf,
                                     bool& restart) {
    leaf = nullptr;
    int32_t n = Pages->GetIndexRoot(Index.Slot);
    if (n == 0) return false;
    for (int32_t level = 1;; ++level) {
        if (level > MaxLevels) RaiseIndexCorrupt();
        bool changed = false;
        TPageHold page(Pages, ReadPage(n, changed));
        if (changed) {
            restart = true;
            return false;
        }
        // The two searches differ only on a leaf: the lower one lands on the first key not below
        // the bound, the upper one on the last key not above it. Both stay within the page's slots
        // when no such key is there.
        if (upper) {
            FindKeyUpperCounting(*page, ordinal, key, slot);
        } else {
            FindKeyCounting(*page, ordinal, key, slot);
        }
        if (page->IsLeaf()) {
            // The page search gives slot 1 for an empty page, where callers would read a key that
            // does not exist.
            if (page->KeyCount == 0) return false;
            leaf = page.Detach();  // the caller holds it now
            return true;
        }
        if (!page->IsInternal()) RaiseIndexCorrupt();
        RequireEntries(*page);
        n = page->GetKeyReference(slot);
    }
}

// Takes the ordinal of the first key in range from that of the last. For keys 10, 20, 30, 40 and
// bounds 15 to 35 these are 2 and 3, which gives 2. A result of 0 means nothing when restart is
// set.
int32_t TIndexPosition::CountKeysInRange(const uint8_t* low, const uint8_t* high, bool& restart) {
    restart = false;
    const int32_t k = Index.KeySize;
    if (CompareKeys(low, high, k) > 0) return 0;
    int32_t first = 1;
    int32_t slot = 0;
    TPage* found = nullptr;
    if (!DescendCounting(low, false, first, slot, found, restart)) return 0;
    {
        TPageHold leaf(Pages, found);
        // Still below the bound means the whole leaf is. The first candidate is then the next
        // leaf's first key, one ordinal further on; the upper bound below mirrors this with the
        // prior leaf.
        if (CompareKeys(leaf->GetKey(slot), low, k) < 0) {
            const int32_t next = leaf->NextPage;
            if (next == 0) {
                first = 0;
            } else {
                if (!ReadLinkedLeaf(leaf, next, restart)) return 0;
                RequireEntries(*leaf);
                first = CompareKeys(leaf->GetKey(1), low, k) < 0 ? 0 : first + 1;
            }
        }
    }
    int32_t last = 1;
    if (!DescendCounting(high, true, last, slot, found, restart)) return 0;
    {
        TPageHold leaf(Pages, found);
        if (CompareKeys(leaf->GetKey(slot), high, k) > 0) {
            const int32_t prior = int32_t(leaf->PriorPage);
            if (prior == 0) {
                last = 0;
            } else {
                if (!ReadLinkedLeaf(leaf, prior, restart)) return 0;
                RequireEntries(*leaf);
                last = CompareKeys(leaf->GetKey(leaf->KeyCount), high, k) > 0 ? 0 : last - 1;
            }
        }
    }
    if (first <= 0 || last <= 0) return 0;
    // Bounds that fall between two neighbours cross over: for keys 10 and 20 and bounds 12 to 15,
    // first is 2 and last is 1, which gives 0.
    return std::max(last - first + 1, 0);
}

void TIndexPosition::MarkKeyRangeInBitmap(const uint8_t* low, const uint8_t* high, bool& restart,
                                          TRecordsBitmap& bitmap) {
    restart = false;
    bitmap.ClearAll();
    const int32_t k = Index.KeySize;
    if (CompareKeys(low, high, k) > 0) return;
    int32_t ordinal = 1;
    int32_t slot = 0;
    TPage* found = nullptr;
    if (!DescendCounting(low, false, ordinal, slot, found, restart)) return;
    TPageHold leaf(Pages, found);
    // Caps the walk along the leaf chain at the index's page count, so a chain that closes on
    // itself raises an error.
    const int32_t limit = Pages->GetPageCount(Index.Slot);
    int32_t steps = 0;
    // False stands for the end of the chain as well as for a changed table. In the second case
    // restart is set and the marks made so far are dropped, since they describe the old contents.
    auto stepToNext = [&]() {
        const int32_t next = leaf->NextPage;
        if (next == 0) return false;
        if (++steps > limit) RaiseIndexCorrupt();
        if (!ReadLinkedLeaf(leaf, next, restart)) {
            bitmap.ClearAll();
            return false;
        }
        slot = 1;
        return true;
    };
    if (CompareKeys(leaf->GetKey(slot), low, k) < 0) {
        if (!stepToNext()) return;
        RequireEntries(*leaf);
        if (CompareKeys(leaf->GetKey(1), low, k) < 0) return;
    }
    if (CompareKeys(leaf->GetKey(slot), high, k) > 0) return;
    while (MarkReferencesUpTo(*leaf, high, slot, bitmap)) {
        if (!stepToNext()) return;
    }
}

}  // namespace varnok3

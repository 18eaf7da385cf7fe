// Searches inside one page. Pages are searched unpacked: entries have a fixed
// stride, so a binary search compares keys in place. Every search lands on an
// equal entry when there is one; otherwise the landing slot is the one the
// caller's walk needs (the child to descend into, the place to insert, the
// first key of a range), and the counting forms add the keys before it.
#include <cstring>

#include "gen3/engine/btree/index_position.h"
#include "gen3/support/records_bitmap.h"

namespace varnok3 {

TIndexPosition::TBinary TIndexPosition::Binary(const TPage& page, const uint8_t* key) const {
    RequireTreePage(page);
    const int32_t k = Index.KeySize;
    int32_t lo = 1;
    int32_t hi = page.KeyCount;
    while (lo <= hi) {
        const int32_t mid = (lo + hi) / 2;
        const int c = CompareKeys(page.GetKey(mid), key, k);
        if (c == 0) return {true, mid, mid - 1, mid + 1};
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return {false, 0, hi, lo};
}

void TIndexPosition::RequireEntries(const TPage& page) const {
    if (page.KeyCount == 0) RaiseIndexCorrupt();
}

void TIndexPosition::RequireTreePage(const TPage& page) const {
    // A parameter page (or any other type) holds no entries a search may read,
    // and a page of another key size would be read across its slots.
    if (!page.IsLeaf() && !page.IsInternal()) RaiseIndexCorrupt();
    if (page.Key.KeySize != Index.KeySize) RaiseIndexCorrupt();
}

bool TIndexPosition::SearchKey(const TPage& page, const uint8_t* key, int32_t& slot) const {
    RequireEntries(page);
    const TBinary b = Binary(page, key);
    if (b.Found) {
        slot = b.Slot;
        return page.IsLeaf();
    }
    slot = b.Hi < 1 ? 1 : b.Hi;
    return false;
}

void TIndexPosition::FindInsertSlot(const TPage& page, const uint8_t* key, int32_t& slot) const {
    RequireEntries(page);
    const TBinary b = Binary(page, key);
    slot = b.Found ? b.Slot : b.Hi;
}

void TIndexPosition::FindEntry(const TPage& page, const uint8_t* key, int32_t& slot) const {
    RequireEntries(page);
    const TBinary b = Binary(page, key);
    slot = b.Found ? b.Slot : (b.Hi < 1 ? 1 : b.Hi);
}

bool TIndexPosition::SearchKeyCounting(const TPage& page, const uint8_t* key, bool firstNotBelow, int32_t& slot,
                                       int32_t& ordinal) const {
    RequireEntries(page);
    const TBinary b = Binary(page, key);
    if (b.Found) {
        slot = b.Slot;
    } else if (page.IsLeaf() && firstNotBelow) {
        slot = b.Lo > page.KeyCount ? page.KeyCount : b.Lo;
    } else {
        slot = b.Hi < 1 ? 1 : b.Hi;
    }
    ordinal += page.CountBefore(slot);
    return b.Found;
}

void TIndexPosition::FindKeyCounting(const TPage& page, int32_t& ordinal, const uint8_t* key, int32_t& slot) const {
    if (page.KeyCount == 0) {
        slot = 1;
        return;
    }
    const TBinary b = Binary(page, key);
    if (b.Found) {
        slot = b.Slot;
    } else if (page.IsLeaf()) {
        slot = b.Lo > page.KeyCount ? page.KeyCount : b.Lo;
    } else {
        slot = b.Hi < 1 ? 1 : b.Hi;
    }
    ordinal += page.CountBefore(slot);
}

void TIndexPosition::FindKeyUpperCounting(const TPage& page, int32_t& ordinal, const uint8_t* key,
                                          int32_t& slot) const {
    if (page.KeyCount == 0) {
        slot = 1;
        return;
    }
    const TBinary b = Binary(page, key);
    slot = b.Found ? b.Slot : (b.Hi < 1 ? 1 : b.Hi);
    ordinal += page.CountBefore(slot);
}

bool TIndexPosition::ScanKeyCounting(const TPage& page, const uint8_t* key, bool stopAbove, int32_t& slot,
                                     int32_t& ordinal, const uint8_t* limitKey) const {
    RequireTreePage(page);
    const int32_t k = Index.KeySize;
    slot = 1;
    while (slot <= page.KeyCount && CompareKeys(page.GetKey(slot), limitKey, k) <= 0) {
        const int c = CompareKeys(page.GetKey(slot), key, k);
        if (c == 0) return page.IsLeaf();
        if (c > 0) {
            if (page.IsLeaf() && stopAbove) return false;
            break;
        }
        if (slot == page.KeyCount) return false;
        ordinal += page.GetSubtreeCount(slot);
        ++slot;
    }
    // The walk ended on an entry above the key or the limit: back to the one before.
    if (slot > 1) {
        --slot;
        ordinal -= page.GetSubtreeCount(slot);
    }
    return false;
}

void TIndexPosition::LastSlotCounting(const TPage& page, int32_t& ordinal, int32_t& slot) const {
    RequireTreePage(page);
    slot = page.KeyCount;
    ordinal += page.CountBefore(slot);
}

int32_t TIndexPosition::CountConsecutiveReferences(const TPage& page, int32_t limit, int32_t direction,
                                                   int32_t slot) const {
    RequireTreePage(page);
    RequireEntries(page);
    if (slot < 1 || slot > page.KeyCount || limit < 1) return 0;
    const int32_t step = direction == 1 ? 1 : -1;
    int32_t count = 1;
    int32_t reference = page.GetKeyReference(slot);
    for (int32_t n = slot + step; n >= 1 && n <= page.KeyCount && count < limit; n += step) {
        const int32_t next = page.GetKeyReference(n);
        if (next != int32_t(uint32_t(reference) + uint32_t(step))) break;
        reference = next;
        ++count;
    }
    return count;
}

bool TIndexPosition::MarkReferencesUpTo(const TPage& page, const uint8_t* highKey, int32_t& slot,
                                        TRecordsBitmap& bitmap) const {
    RequireTreePage(page);
    const int32_t k = Index.KeySize;
    if (slot < 1) slot = 1;
    if (page.KeyCount > 0 && CompareKeys(page.GetKey(page.KeyCount), highKey, k) > 0) {
        for (; slot <= page.KeyCount; ++slot) {
            if (CompareKeys(page.GetKey(slot), highKey, k) > 0) return false;
            bitmap.SetBit(page.GetKeyReference(slot));
        }
        return true;
    }
    for (; slot <= page.KeyCount; ++slot) bitmap.SetBit(page.GetKeyReference(slot));
    return true;
}

}  // namespace varnok3

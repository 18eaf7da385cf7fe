// Searching, positioning and stepping. Maintenance is in btree_update.cpp.
#include "gen4/engine/btree/btree.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "gen4/engine/btree/btree_internal.h"
#include "gen4/engine/btree/btree_pages.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/formats/index_file.h"
#include "gen4/engine/formats/index_page.h"

namespace varnok4 {

// Finds, counts and steps over the keys of a B-tree index, keeping the current place in a position
// object that the owner and this class share. SelectIndex has to run first, since it sets the
// comparator, the key size and the two page buffers that later calls use. A search picks a slot on
// each page by bisection inside Descend, gathers the result in a TWalk on the scratch page, and
// hands it to the position through Commit. From there, steps follow the links between leaves under
// range and filter limits. A page that cannot be read throws TWalkRetry, while damaged pages or
// links raise a corruption error.
TBTree::TBTree(TBTreeOwner& owner, TIndexPages& pages, TBTreePosition& position)
    : Owner(owner), Pages(pages), Position(position) {
    Pages.SetRecordOwner(&owner);
}

TBTree::~TBTree() = default;

// A number outside 0 to IndexSlotCount - 1 selects natural order, which reads no index descriptor
// and leaves the slot set in Pages as it was.
void TBTree::SelectIndex(int32_t indexNumber, const TKeyComparator* comparator) {
    TBTreePosition& p = Position;
    p.IndexNumber = indexNumber;
    // The comparator is kept by address, so one passed in must outlive its use here; null falls
    // back to the built-in plain one.
    Comparator = comparator != nullptr ? comparator : &PlainComparator;
    if (indexNumber >= 0 && indexNumber < IndexSlotCount) {
        const TIndexDescriptor& index = Pages.File.GetIndexDescriptor(indexNumber);
        Pages.SetIndexSlot(indexNumber);
        p.KeySize = index.KeySize();
        p.IndexUnique = index.Unique();
        p.NoKeyCounts = Pages.File.KeyInfoOf(indexNumber).NoKeyCounts;
    } else {
        // Natural order: a record's key is its 4-byte physical record number.
        p.KeySize = 4;
        p.IndexUnique = true;
        p.NoKeyCounts = false;
    }
    // The buffers are allocated once and reused by later selections. Clearing them keeps a page of
    // the previous index from being read as one of the new index, and WorkSlot 0 makes
    // GetCurrentKey answer null until a walk is committed.
    if (!p.WorkPage) p.WorkPage = Pages.NewPageBuffer();
    if (!WalkPage) WalkPage = Pages.NewPageBuffer();
    p.WorkPage->Clear(indexNumber);
    WalkPage->Clear(indexNumber);
    p.WorkSlot = 0;
}

int TBTree::CompareKeys(const uint8_t* a, const uint8_t* b, int32_t length) const {
    return Comparator->CompareKeys(a, b, length);
}

int32_t TBTree::GetCurrentKeySize() const { return Position.IsNaturalOrder() ? 4 : Position.KeySize; }

int32_t TBTree::Compare(const uint8_t* a, const uint8_t* b) const {
    return Comparator->CompareKeys(a, b, Position.KeySize);
}

// --- Errors ---------------------------------------------------------------------

void TBTree::RaiseError(uint16_t code) {
    TDataEngine* engine = GetDataEngine();
    // Without an engine the error carries its code alone; with one it also names the database and
    // the table.
    if (engine == nullptr) RaiseEngineException(code);
    engine->RaiseEngineError(code, {.DatabaseName = Owner.GetDatabaseName(), .TableName = Owner.GetDisplayName()});
}

void TBTree::RaiseCorrupt() { RaiseError(VARNOK_INDEXCORRUPT); }

void TBTree::RaiseKeyViolation() {
    const int32_t slot = Position.IndexNumber;
    std::string name = PrimaryIndexDisplayName;
    // Slot 0 and natural order keep the primary index's display name; slots from 1 up take the
    // name from their descriptor.
    if (slot > 0 && slot < IndexSlotCount) name = Pages.File.GetIndexDescriptor(slot).Name();
    TDataEngine* engine = GetDataEngine();
    if (engine == nullptr) RaiseEngineException(VARNOK_KEYVIOL);
    engine->RaiseEngineError(VARNOK_KEYVIOL, {.DatabaseName = Owner.GetDatabaseName(),
                                              .TableName = Owner.GetDisplayName(),
                                              .IndexName = name});
}

void TBTree::CheckEntries(const TPage& page) const {
    // The page searches raise a missed slot to 1 and then read that entry, so a page without
    // entries has to be stopped here. The const_cast is there because raising is a non-const
    // operation while the searches are const.
    if (page.GetKeyCount() < 1) const_cast<TBTree*>(this)->RaiseCorrupt();
}

// --- Page access ------------------------------------------------------------------

void TBTree::PinPage(int32_t number, TPinnedPage& holder) {
    TPage* page = nullptr;
    // The exception abandons the whole walk rather than this one read, because slots and counts
    // gathered on the pages above may no longer fit. The holder is filled after a successful read,
    // so it keeps its former page on failure.
    if (!Pages.ReadIndexPage(number, page)) throw TWalkRetry{};
    holder.Reset(page);
}

// Checks a page against the place it was reached from. A root must have one of the two root types,
// a child one of the two non-root types, and a neighbour exactly the type asked for. An empty page
// fits nowhere.
bool TBTree::PageFitsPlace(const TPage& page, TPagePlace place, uint8_t neighbourType) {
    if (page.GetKeyCount() < 1) return false;
    const uint8_t type = page.GetPageType();
    switch (place) {
    case TPagePlace::Root: return type == ptRootBranch || type == ptRootLeaf;
    case TPagePlace::Child: return type == ptBranch || type == ptLeaf;
    case TPagePlace::Neighbour: return type == neighbourType;
    }
    return false;
}

bool TBTree::LinksBack(int32_t from, const TPage& to, bool forward) {
    // Each level is a list linked both ways: a neighbour that does not link
    // back was reached by a damaged link (one that closes a circle, above all).
    return (forward ? to.GetPriorPage() : to.GetNextPage()) == from;
}

bool TBTree::PinRoot(TPinnedPage& holder) {
    const int32_t root = Pages.GetRootPage();
    // Root number 0 means the tree has no pages yet: the answer is false, not a corruption error.
    if (root == 0) return false;
    PinPage(root, holder);
    if (!PageFitsPlace(*holder, TPagePlace::Root)) RaiseCorrupt();
    return true;
}

void TBTree::PinChild(int32_t number, TPinnedPage& holder) {
    PinPage(number, holder);
    if (!PageFitsPlace(*holder, TPagePlace::Child)) RaiseCorrupt();
}

void TBTree::PinSibling(int32_t number, uint8_t type, TPinnedPage& holder) {
    // The hop is counted before the read, so a chain that runs in a circle ends even if each of
    // its pages looks valid.
    CountHop();
    PinPage(number, holder);
    if (!PageFitsPlace(*holder, TPagePlace::Neighbour, type)) RaiseCorrupt();
}

void TBTree::PinLinked(const TPage& from, bool forward, TPinnedPage& holder) {
    // Neighbours are asked for as ptLeaf, not ptRootLeaf: a leaf that is also the root has no
    // siblings.
    PinSibling(forward ? from.GetNextPage() : from.GetPriorPage(), ptLeaf, holder);
    if (!LinksBack(from.Number, *holder, forward)) RaiseCorrupt();
}

// Starts the allowance for one run along the links, and has to precede any PinSibling or PinLinked
// call of that run. With 10 pages it is set to 11, so 11 hops pass and the twelfth brings it to -1
// and raises.
void TBTree::BeginHops() { HopsLeft = int64_t(Pages.GetPageCount()) + 1; }

void TBTree::CountHop() {
    // More pages than the file holds: the links run in a circle.
    if (--HopsLeft < 0) RaiseCorrupt();
}

// --- Page searches -------------------------------------------------------------------

int32_t TBTree::Bisect(const TPage& page, const uint8_t* key, int32_t length, bool& equal) const {
    // Entries below lo are smaller than the key and entries above hi are greater. With keys 10,
    // 20, 30 and a search for 25, slot 2 moves lo to 3, slot 3 moves hi to 2, and the loop ends
    // with hi = 2, the last entry below the key.
    int32_t lo = 1;
    int32_t hi = page.GetKeyCount();
    while (lo <= hi) {
        const int32_t mid = (lo + hi) / 2;
        const int c = Comparator->CompareKeys(page.GetKey(mid), key, length);
        if (c < 0) {
            lo = mid + 1;
        } else if (c > 0) {
            hi = mid - 1;
        } else {
            // When length covers just part of the key, several entries may compare equal. The one
            // hit first is returned, which need not be the lowest of them.
            equal = true;
            return mid;
        }
    }
    // A miss gives the last smaller entry, or 0 when the key lies before the first entry. Callers
    // that need a real slot must raise the 0 themselves.
    equal = false;
    return hi;
}

int32_t TBTree::SearchPage(const TPage& page, const uint8_t* key, int32_t length, bool& found) const {
    CheckEntries(page);
    bool equal = false;
    const int32_t slot = Bisect(page, key, length, equal);
    // An equal entry on a branch merely names the child to descend into; a key counts as found on
    // a leaf alone.
    found = equal && page.IsLeaf();
    // A key below the first entry still has to descend somewhere, and the first child is where it
    // would belong.
    return std::max(slot, 1);
}

int32_t TBTree::SearchPageCounting(const TPage& page, const uint8_t* key, bool nearest, int32_t& ordinal,
                                   bool& found) const {
    // Carries the caller's 32-bit ordinal through the 64-bit counting search and back.
    int64_t running = ordinal;
    const int32_t slot = SearchCounting(page, key, nearest, running, found);
    ordinal = int32_t(running);
    return slot;
}

int32_t TBTree::SearchCounting(const TPage& page, const uint8_t* key, bool nearest, int64_t& ordinal,
                               bool& found) const {
    CheckEntries(page);
    bool equal = false;
    int32_t slot = Bisect(page, key, Position.KeySize, equal);
    found = equal && page.IsLeaf();
    if (!equal) {
        // On a leaf, nearest moves on to the first greater entry: 25 among 10, 20, 30 goes from
        // slot 2 to slot 3. On a branch the slot must stay on the entry at or below the key, whose
        // subtree covers it. Past the last entry of a leaf the slot stays there, and the caller
        // steps on.
        if (page.IsLeaf() && nearest && slot < page.GetKeyCount()) {
            ++slot;
        } else {
            slot = std::max(slot, 1);
        }
    }
    // Each level adds the keys that lie before the chosen slot, so at the leaf the sum has become
    // the ordinal of the entry itself.
    ordinal += page.CountBefore(slot);
    return slot;
}

// Seeks the first entry at or above the key. On a branch that means the last entry not above it,
// because the wanted key lies in that subtree or just after it.
int32_t TBTree::LowerSlot(const TPage& page, const uint8_t* key) const {
    CheckEntries(page);
    bool equal = false;
    const int32_t slot = Bisect(page, key, Position.KeySize, equal);
    if (equal) return slot;
    // The cap can leave the slot on an entry below the key: 25 on a leaf of 10 and 20 gives slot
    // 2. Range callers therefore compare the landing key and move one entry on.
    if (page.IsLeaf()) return std::min(slot + 1, page.GetKeyCount());
    return std::max(slot, 1);
}

int32_t TBTree::UpperSlot(const TPage& page, const uint8_t* key) const {
    CheckEntries(page);
    bool equal = false;
    // Seeks the last entry at or below the key. When all entries are greater the slot is raised to
    // 1, so 5 on a leaf of 10 and 20 lands on 10, and callers must compare the landing key before
    // trusting it.
    return std::max(Bisect(page, key, Position.KeySize, equal), 1);
}

int32_t TBTree::SearchPageLower(const TPage& page, const uint8_t* key) const { return LowerSlot(page, key); }

int32_t TBTree::SearchPageLowerCounting(const TPage& page, const uint8_t* key, int32_t& ordinal) const {
    const int32_t slot = LowerSlot(page, key);
    ordinal = int32_t(ordinal + page.CountBefore(slot));
    return slot;
}

int32_t TBTree::SearchPageRangeStart(const TPage& page, const uint8_t* key, int32_t& ordinal) const {
    return SearchPageLowerCounting(page, key, ordinal);
}

int32_t TBTree::SearchPageUpper(const TPage& page, const uint8_t* key) const { return UpperSlot(page, key); }

int32_t TBTree::SearchPageUpperCounting(const TPage& page, const uint8_t* key, int32_t& ordinal) const {
    const int32_t slot = UpperSlot(page, key);
    ordinal = int32_t(ordinal + page.CountBefore(slot));
    return slot;
}

int32_t TBTree::SearchPageRangeEnd(const TPage& page, const uint8_t* key, int32_t& ordinal) const {
    return SearchPageUpperCounting(page, key, ordinal);
}

int32_t TBTree::SearchPageForInsert(const TPage& page, const uint8_t* key) const {
    CheckEntries(page);
    bool equal = false;
    // Unlike the other searches this one lets 0 through: it means the new key goes before the
    // first entry.
    return Bisect(page, key, Position.KeySize, equal);
}

int32_t TBTree::SearchPageForDelete(const TPage& page, const uint8_t* key) const { return UpperSlot(page, key); }

int32_t TBTree::SearchPageFirst(const TPage& page, int32_t& ordinal) const {
    CheckEntries(page);
    // Nothing precedes the first entry, so the ordinal is left as it came.
    return 1;
}

int32_t TBTree::SearchPageLast(const TPage& page, int32_t& ordinal) const {
    CheckEntries(page);
    const int32_t slot = page.GetKeyCount();
    ordinal = int32_t(ordinal + page.CountBefore(slot));
    return slot;
}

int32_t TBTree::SearchPageInRange(const TPage& page, const uint8_t* key, bool nearest, const uint8_t* rangeEnd,
                                  int32_t& ordinal, bool& found) const {
    CheckEntries(page);
    const int32_t count = page.GetKeyCount();
    found = false;
    int32_t slot = 1;
    for (; slot <= count; ++slot) {
        const uint8_t* entry = page.GetKey(slot);
        // The scan ends at the first entry beyond the range or beyond the key, so slot then names
        // the first entry that is too great. With 10, 20, 30, key 25 and range end 28 it stops at
        // slot 3.
        if (Compare(entry, rangeEnd) > 0) break;
        const int c = Compare(entry, key);
        if (c == 0) {
            found = page.IsLeaf();
            ordinal = int32_t(ordinal + page.CountBefore(slot));
            return slot;
        }
        if (c > 0) break;
    }
    // A branch goes back one entry to reach the child that covers the key, and so does a leaf
    // search for an exact key. A nearest search on a leaf keeps the greater entry even if it lies
    // past the range end, a case SettleNearest looks for.
    if (page.IsBranch() || !nearest) {
        if (slot > 1) --slot;
    } else if (slot > count) {
        // Every entry lies below the key: the last one, from where the caller
        // steps on to the next leaf.
        slot = count;
    }
    ordinal = int32_t(ordinal + page.CountBefore(slot));
    return slot;
}

int32_t TBTree::SeekOrdinalInPage(const TPage& page, int32_t n, int32_t& ordinal, bool& found,
                                  bool& pastLast) const {
    CheckEntries(page);
    const int32_t count = page.GetKeyCount();
    const int64_t first = Position.RangeFirstOrdinal;
    const int64_t last = Position.RangeLastOrdinal;
    int64_t running = ordinal;
    int32_t slot = 1;
    // Skips whole subtrees while the record number at the slot is below n. With subtree counts 5,
    // 4, 6, ordinal 1 on entry, range first 1 and n = 7, running goes 1, 6, 10 and the slot
    // reaches 3.
    while (running - first + 1 < n && slot < count) {
        running += page.GetSubtreeCount(slot);
        ++slot;
    }
    const bool beyondLast = running > last;
    // The loop stops at or past n, so overshooting goes back one subtree. In the example 10 is
    // more than 7, so slot 2 with running 6 is chosen, and the next level looks for 7 from there.
    if ((running - first + 1 > n || beyondLast) && slot > 1) {
        --slot;
        running -= page.GetSubtreeCount(slot);
    }
    // Uses the test made before the slot went back, so the caller learns that the count ran past
    // the range even though the slot may now lie inside it.
    pastLast = page.IsLeaf() && beyondLast;
    found = page.IsLeaf() && running - first + 1 == n;
    ordinal = int32_t(running);
    return slot;
}

// --- Steps ---------------------------------------------------------------------------

bool TBTree::Step(TWalk& walk, bool forward) {
    // Moves one key along the leaves without regard to range or filter. At either end of the index
    // it returns false and leaves page, slot and ordinal untouched.
    TPage& page = *walk.Page;
    if (forward) {
        if (walk.Slot < page.GetKeyCount()) {
            ++walk.Slot;
            ++walk.Ordinal;
            return true;
        }
        if (page.GetNextPage() == 0) return false;
        TPinnedPage held(Pages);
        // The walk owns a copy of its page, so the neighbour is pinned just long enough to be
        // checked and copied. PinLinked may throw, and because it runs before Assign the walk then
        // still stands whole on its old leaf.
        PinLinked(page, true, held);
        page.Assign(*held);
        walk.Slot = 1;
        ++walk.Ordinal;
        return true;
    }
    if (walk.Slot > 1) {
        --walk.Slot;
        --walk.Ordinal;
        return true;
    }
    if (page.GetPriorPage() == 0) return false;
    TPinnedPage held(Pages);
    PinLinked(page, false, held);
    page.Assign(*held);
    walk.Slot = page.GetKeyCount();
    --walk.Ordinal;
    return true;
}

bool TBTree::StepKind(TWalk& walk, bool forward, TStepKind kind, bool& moved) {
    const TBTreePosition& p = Position;
    const bool ranged = kind == TStepKind::Range || kind == TStepKind::FilterRange;
    const bool filtered = kind == TStepKind::Filter || kind == TStepKind::FilterRange;
    // Each accepted step gets a fresh hop allowance, since with a filter one call may cross many
    // leaves.
    BeginHops();
    moved = false;
    for (;;) {
        if (!Step(walk, forward)) return false;
        // Callers need moved as well as the result: on false the walk may stand on a hidden key or
        // on the first key outside the range instead of where it began.
        moved = true;
        if (ranged) {
            const uint8_t* key = walk.Page->GetKey(walk.Slot);
            // Checking the end in the direction of travel is enough, as moving forward cannot fall
            // below the start nor moving back rise above the end.
            if (forward ? Compare(key, p.RangeEndKey.data()) > 0 : Compare(key, p.RangeStartKey.data()) < 0) {
                return false;
            }
        }
        if (!filtered || p.FilterBitmap.GetBit(walk.Page->GetKeyReference(walk.Slot))) return true;
        // A bounded walk that spent its budget stops here; its callers leave
        // the position as it was and the walk answers that it went too far.
        // (A return, not an exception: a point query re-placed on another key
        // spends it at every execution.)
        if (HiddenStepsLeft > 0 && --HiddenStepsLeft == 0) {
            HiddenStepsLeft = -1;
            return false;
        }
    }
}

TBTree::TStepKind TBTree::MatchingKind() const {
    if (Position.RangeActive) return Position.Filtered ? TStepKind::FilterRange : TStepKind::Range;
    return Position.Filtered ? TStepKind::Filter : TStepKind::Plain;
}

TStepResult TBTree::PublicStep(TPage& page, int32_t& slot, int32_t& ordinal, bool forward, TStepKind kind) {
    CheckEntries(page);
    // The caller's slot may be out of date, so it is brought within the page before the first step
    // reads it.
    TWalk walk{&page, std::clamp(slot, 1, page.GetKeyCount()), ordinal};
    TStepResult result;
    try {
        result.Found = StepKind(walk, forward, kind, result.Moved);
    } catch (const TWalkRetry&) {
        // A failed page read becomes a flag in the result, so outside callers do not see the
        // exception. Page, slot and ordinal still agree at that point, because a step changes them
        // after its read has succeeded.
        result.Retry = true;
    }
    slot = walk.Slot;
    ordinal = walk.Ordinal;
    return result;
}

// The named steps from here on fix a direction and a kind for PublicStep. They work on the
// caller's page, slot and ordinal and do not move the shared position.
TStepResult TBTree::NextKey(TPage& page, int32_t& slot, int32_t& ordinal) {
    return PublicStep(page, slot, ordinal, true, TStepKind::Plain);
}
TStepResult TBTree::PriorKey(TPage& page, int32_t& slot, int32_t& ordinal) {
    return PublicStep(page, slot, ordinal, false, TStepKind::Plain);
}
TStepResult TBTree::NextKeyInRange(TPage& page, int32_t& slot, int32_t& ordinal) {
    return PublicStep(page, slot, ordinal, true, TStepKind::Range);
}
TStepResult TBTree::PriorKeyInRange(TPage& page, int32_t& slot, int32_t& ordinal) {
    return PublicStep(page, slot, ordinal, false, TStepKind::Range);
}
TStepResult TBTree::NextFilteredKey(TPage& page, int32_t& slot, int32_t& ordinal) {
    return PublicStep(page, slot, ordinal, true, TStepKind::Filter);
}
TStepResult TBTree::PriorFilteredKey(TPage& page, int32_t& slot, int32_t& ordinal) {
    return PublicStep(page, slot, ordinal, false, TStepKind::Filter);
}
TStepResult TBTree::NextFilteredKeyInRange(TPage& page, int32_t& slot, int32_t& ordinal) {
    return PublicStep(page, slot, ordinal, true, TStepKind::FilterRange);
}
TStepResult TBTree::PriorFilteredKeyInRange(TPage& page, int32_t& slot, int32_t& ordinal) {
    return PublicStep(page, slot, ordinal, false, TStepKind::FilterRange);
}
// The matching steps choose the kind at call time from the position's range and filter state.
TStepResult TBTree::NextMatchingKey(TPage& page, int32_t& slot, int32_t& ordinal) {
    return PublicStep(page, slot, ordinal, true, MatchingKind());
}
TStepResult TBTree::PriorMatchingKey(TPage& page, int32_t& slot, int32_t& ordinal) {
    return PublicStep(page, slot, ordinal, false, MatchingKind());
}

// --- Positioning -------------------------------------------------------------------------

void TBTree::Commit(TWalk& walk) {
    // Makes the walk's landing place the current position. Bof and Eof are left to the caller, who
    // alone knows how the place was reached.
    TBTreePosition& p = Position;
    if (walk.Page != p.WorkPage.get()) {
        // The walk moved on the scratch copy: it becomes the position's page.
        assert(walk.Page == WalkPage.get());
        // Swapping the buffers saves a page copy and turns the old page into the scratch page. The
        // next walk overwrites that one, so a key pointer taken from the position before a commit
        // must not be kept.
        std::swap(p.WorkPage, WalkPage);
        walk.Page = p.WorkPage.get();
    }
    p.WorkSlot = walk.Slot;
    p.Ordinal = walk.Ordinal;
}

bool TBTree::IsVisibleAt(const TWalk& walk) const {
    return Position.IsVisible(walk.Page->GetKeyReference(walk.Slot));
}

bool TBTree::InsideRange(const uint8_t* key) const {
    const TBTreePosition& p = Position;
    // Both ends belong to the range, and without an active range each key is inside.
    return !p.RangeActive || (Compare(key, p.RangeStartKey.data()) >= 0 && Compare(key, p.RangeEndKey.data()) <= 0);
}

bool TBTree::SettleNearest(TWalk& walk, bool before) {
    // Looks for a visible key from the landing key on, then backward. The flag before says that
    // the landing key lies below the one sought, so it is not accepted at first. If key 25 lands
    // on a hidden 30 and 40 is visible, the position goes to 40 with both edge flags off.
    TBTreePosition& p = Position;
    const TStepKind kind = MatchingKind();
    // A landing key beyond the range end (the range holds nothing from the
    // search key on) goes straight back to the last key of the range.
    const bool beyondEnd = p.RangeActive && Compare(walk.Page->GetKey(walk.Slot), p.RangeEndKey.data()) > 0;
    if (!beyondEnd) {
        if (!before && IsVisibleAt(walk)) {
            Commit(walk);
            p.Bof = false;
            p.Eof = false;
            return true;
        }
        bool moved = false;
        if (StepKind(walk, true, kind, moved)) {
            Commit(walk);
            p.Bof = false;
            p.Eof = false;
            return true;
        }
        // A spent budget returns without clearing anything, so that GotoKeyWalk can build the key
        // list and search again from an intact position.
        if (HiddenStepsLeft < 0) return false;
        // No move means the landing key is the last key of the index. If it is visible it becomes
        // the answer at EOF: a search for 35 in 10, 20, 30 ends on 30 this way.
        if (!moved && IsVisibleAt(walk) && InsideRange(walk.Page->GetKey(walk.Slot))) {
            Commit(walk);
            p.Bof = false;
            p.Eof = true;
            return true;
        }
    }
    bool moved = false;
    // Starts from wherever the forward walk stopped and takes the first visible key going back. If
    // there is none either, nothing in view is visible and the position is cleared.
    if (!StepKind(walk, false, kind, moved)) {
        if (HiddenStepsLeft < 0) return false;
        p.ClearPosition();
        return false;
    }
    Commit(walk);
    p.Bof = false;
    p.Eof = true;
    return true;
}

void TBTree::KeepEdges(bool wasBof, bool wasEof) {
    // Restores an edge flag only if it still holds at the new place. Trying to move past the edge
    // shows this: if Bof is not set after going back one, a record precedes this one, and the
    // opposite move returns to it. EOF is treated the same way.
    TBTreePosition& p = Position;
    if (wasBof) {
        Owner.MoveBy(-1);
        if (!p.Bof) Owner.MoveBy(1);
    } else {
        p.Bof = false;
    }
    if (wasEof) {
        Owner.MoveBy(1);
        if (!p.Eof) Owner.MoveBy(-1);
    } else {
        p.Eof = false;
    }
}

bool TBTree::GotoKeyCountingWalk(const uint8_t* key) {
    TBTreePosition& p = Position;
    // Runs without a retry of its own, so that walks already inside Retrying can use it;
    // GotoKeyCounting is the wrapped form. An empty view or tree clears the position, while a key
    // that is missing leaves it as it was.
    if (p.GetRecordCount() == 0) {
        p.ClearPosition();
        return false;
    }
    TWalk walk{WalkPage.get(), 0, 0};
    bool found = false;
    const bool descended = Descend(
        walk, [&](const TPage& page, int64_t& ordinal) { return SearchCounting(page, key, false, ordinal, found); },
        true);
    if (!descended) {
        p.ClearPosition();
        return false;
    }
    if (!found) return false;
    Commit(walk);
    p.Bof = false;
    p.Eof = false;
    return true;
}

bool TBTree::GotoKeyCounting(const uint8_t* key) {
    return Retrying([&] { return GotoKeyCountingWalk(key); });
}

bool TBTree::GotoKeyExact(const uint8_t* key) {
    TBTreePosition& p = Position;
    // For a non-unique index the last 4 bytes of the key are left out of the comparison, so a
    // KeySize of 24 compares 20 bytes. Where several entries agree on those bytes, any of them may
    // be the one reached.
    const int32_t length = p.IndexUnique ? p.KeySize : p.KeySize - 4;
    return Retrying([&] {
        TWalk walk{WalkPage.get(), 0, 0};
        bool found = false;
        const bool descended = Descend(
            walk, [&](const TPage& page, int64_t&) { return SearchPage(page, key, length, found); }, true);
        if (!descended || !found) return false;
        // This descent counts nothing, so Commit would write a meaningless ordinal. The old one is
        // saved and put back, and callers that need the true ordinal must use GotoKeyCounting.
        const int32_t ordinal = p.Ordinal;
        Commit(walk);
        p.Ordinal = ordinal;
        p.Bof = false;
        p.Eof = false;
        return true;
    });
}

bool TBTree::GotoKeyInList(const uint8_t* key, bool nearest, bool& found) {
    TBTreePosition& p = Position;
    int32_t position = 0;
    // On a miss, position is the first listed key above the one sought. In a list of 10, 20, 30,
    // key 25 gives index 2, while 40 gives 3, which is past the end and becomes index 2 at EOF.
    found = SearchFilterKeys(key, position);
    if (!found && !nearest) return false;
    const int32_t size = int32_t(p.FilteredKeyList.size());
    const bool past = position >= size;
    if (past) position = size - 1;
    // The list holds keys, not places, so the index is searched for the chosen key. If that fails,
    // list and index disagree and the position is cleared.
    if (!GotoKeyCountingWalk(p.FilteredKeyList[size_t(position)].data())) {
        p.ClearPosition();
        return false;
    }
    p.KeyListPosition = position;
    p.Bof = false;
    p.Eof = !found && past;
    return true;
}

namespace {

// Hidden keys a walk may pass over while the key list is owed before building
// the list is the cheaper way: a filtered share spread over the index shows a
// visible key long before that, one bunched far away does not.
constexpr int64_t HiddenKeyBudget = 4096;

// Roughly what listing one visible key (a record read) costs in hidden keys
// passed over on index pages.
constexpr int64_t HiddenKeysPerListedKey = 64;

// The budget of a walk on `p`. Where the index holds more keys than the
// budget and few of them are visible, the list is cheap and a walk from a key
// far from them (a filter on one key re-placed on another) would pass the
// whole budget before building it anyway: the walk then gets only as many
// hidden keys as the list would cost.
int64_t WalkBudget(const TBTreePosition& p) {
    if (p.FilterBitmap.GetSize() <= HiddenKeyBudget) return HiddenKeyBudget;
    // With a bitmap above 4096, 10 visible records give 640 steps, and 100 give 6400, cut to 4096.
    // The lower bound of 64 also matters when none is visible, because a budget of 0 would mean
    // unbounded to StepKind.
    return std::clamp(int64_t(p.FilteredCount) * HiddenKeysPerListedKey, HiddenKeysPerListedKey, HiddenKeyBudget);
}

}  // namespace

template <class Walk>
bool TBTree::WalkWithinBudget(Walk&& walk) {
    // The result says whether the budget held, not whether the walk found its key; the walk passes
    // that out through its own captures.
    HiddenStepsLeft = WalkBudget(Position);
    try {
        walk();
    } catch (...) {
        // The counter outlives this call, so it must return to 0 on each way out, or a later
        // unbounded walk would stop early.
        HiddenStepsLeft = 0;
        throw;
    }
    const bool within = HiddenStepsLeft >= 0;
    HiddenStepsLeft = 0;
    return within;
}

bool TBTree::WalkToKey(const uint8_t* key, bool nearest, bool& found) {
    TBTreePosition& p = Position;
    found = false;
    // A key outside the range needs no descent. In a range of 20 to 40, a nearest search for 10
    // goes to the first key, and one for 50 goes to the last key and sets Eof. Without nearest
    // both answer false.
    if (p.RangeActive && Compare(key, p.RangeStartKey.data()) < 0) return nearest && GotoEdgeWalk(true);
    if (p.RangeActive && Compare(key, p.RangeEndKey.data()) > 0) {
        if (!nearest || !GotoEdgeWalk(false)) return false;
        p.Eof = true;
        return true;
    }
    TWalk walk{WalkPage.get(), 0, 0};
    bool descended = false;
    if (p.RangeActive) {
        descended = Descend(
            walk,
            [&](const TPage& page, int64_t& ordinal) {
                int32_t running = int32_t(ordinal);
                const int32_t slot = SearchPageInRange(page, key, nearest, p.RangeEndKey.data(), running, found);
                ordinal = running;
                return slot;
            },
            true);
    } else {
        descended = Descend(
            walk,
            [&](const TPage& page, int64_t& ordinal) { return SearchCounting(page, key, nearest, ordinal, found); },
            true);
    }
    if (!descended) {
        p.ClearPosition();
        return false;
    }
    // An exact match that the filter hides is treated as not found.
    if (found && IsVisibleAt(walk)) {
        Commit(walk);
        p.Bof = false;
        p.Eof = false;
        return true;
    }
    found = false;
    // The comparison tells SettleNearest whether the landing key is still short of the one sought.
    // For a hidden exact match it is equal, so before is false and the visibility test makes the
    // walk step on.
    return nearest && SettleNearest(walk, Compare(walk.Page->GetKey(walk.Slot), key) < 0);
}

bool TBTree::GotoKeyWalk(const uint8_t* key, bool nearest, bool keepEdges) {
    TBTreePosition& p = Position;
    if (p.GetRecordCount() == 0) {
        p.ClearPosition();
        return false;
    }
    // The walk overwrites both flags, so they have to be read before it starts.
    const bool wasBof = p.Bof;
    const bool wasEof = p.Eof;
    bool found = false;
    bool placed = false;
    if (p.OwesKeyList()) {
        // The walk lands where the list would: on the key when it is visible,
        // else on the next visible key, else on the last one with EOF. It
        // needs no list unless the visible keys lie far from the key.
        if (!WalkWithinBudget([&] { placed = WalkToKey(key, nearest, found); })) {
            Owner.EnsureFilteredKeyList();
            // Building the list does not guarantee that the position uses it, so this is asked
            // again. The second WalkToKey runs without a budget and therefore finishes.
            placed = p.UsesKeyList() ? GotoKeyInList(key, nearest, found) : WalkToKey(key, nearest, found);
        }
    } else if (p.UsesKeyList()) {
        placed = GotoKeyInList(key, nearest, found);
    } else {
        placed = WalkToKey(key, nearest, found);
    }
    if (!placed) return false;
    if (keepEdges) KeepEdges(wasBof, wasEof);
    // A nearest search can move the position and still answer false: the result tells whether the
    // key itself was found, not whether a record was reached.
    return found;
}

bool TBTree::GotoKey(const uint8_t* key, bool nearest, bool keepEdges) {
    return Retrying([&] { return GotoKeyWalk(key, nearest, keepEdges); });
}

bool TBTree::GotoEdgeWalk(bool first) {
    TBTreePosition& p = Position;
    Owner.EnsureFilteredKeyList();
    if (p.IsNaturalOrder()) {
        if (p.GetRecordCount() == 0) {
            p.ClearPosition();
            return false;
        }
        // Starts one place outside the bitmap so that the first or last record can itself be the
        // answer.
        int32_t record = first ? 0 : p.FilterBitmap.GetSize() + 1;
        const bool any = first ? p.FilterBitmap.FindNext(record, 1) : p.FilterBitmap.FindPrior(record, 1);
        if (!any) {
            p.ClearPosition();
            return false;
        }
        p.Bof = false;
        p.Eof = false;
        p.Ordinal = 0;
        p.PhysicalRecNo = record;
        return true;
    }
    if (p.UsesKeyList()) {
        // The listed keys are in index order and all visible, so the ends of the list are the
        // edges of the view and no hidden keys need passing.
        const int32_t position = first ? 0 : int32_t(p.FilteredKeyList.size()) - 1;
        if (p.GetRecordCount() == 0 || !GotoKeyCountingWalk(p.FilteredKeyList[size_t(position)].data())) {
            p.ClearPosition();
            return false;
        }
        p.KeyListPosition = position;
        p.Bof = false;
        p.Eof = false;
        return true;
    }
    if (p.GetRecordCount() == 0) {
        p.ClearPosition();
        return false;
    }
    TWalk walk{WalkPage.get(), 0, 0};
    bool descended = false;
    if (p.RangeActive) {
        const uint8_t* bound = first ? p.RangeStartKey.data() : p.RangeEndKey.data();
        descended = Descend(
            walk,
            [&](const TPage& page, int64_t& ordinal) {
                // The first edge seeks the lowest key at or above the range start, the last edge
                // the highest key at or below the range end.
                const int32_t slot = first ? LowerSlot(page, bound) : UpperSlot(page, bound);
                ordinal += page.CountBefore(slot);
                return slot;
            },
            true);
        if (descended) {
            // The descent may end at a leaf boundary, one key short of the range.
            const int c = Compare(walk.Page->GetKey(walk.Slot), bound);
            if ((first ? c < 0 : c > 0)) {
                BeginHops();
                // With leaves 10, 20 and 30, 40 and a range of 25 to 35, the descent for the first
                // edge ends on 20, and one step reaches 30.
                if (!Step(walk, first)) descended = false;
            }
            // Catches a range that falls between two keys. For 22 to 28 the step also reaches 30,
            // which lies past the end, so there is no edge to go to.
            if (descended && !InsideRange(walk.Page->GetKey(walk.Slot))) descended = false;
        }
    } else {
        descended = Descend(
            walk,
            [&](const TPage& page, int64_t& ordinal) {
                CheckEntries(page);
                const int32_t slot = first ? 1 : page.GetKeyCount();
                ordinal += page.CountBefore(slot);
                return slot;
            },
            true);
    }
    if (descended && p.Filtered && !IsVisibleAt(walk)) {
        bool moved = false;
        // The edge key is hidden, so the walk goes inward, forward from the first key or back from
        // the last, until a visible key turns up or the range ends.
        descended = StepKind(walk, first, MatchingKind(), moved);
        // Spent budget, not an empty view: the position must stay as it is.
        if (HiddenStepsLeft < 0) return false;
    }
    if (!descended) {
        p.ClearPosition();
        return false;
    }
    Commit(walk);
    p.Bof = false;
    p.Eof = false;
    return true;
}

bool TBTree::GotoFirstKey() {
    Owner.EnsureFilteredKeyList();
    // Read once the list is up to date and before the first try, so a retry rebuilds the list if
    // this call relies on one and does no needless work otherwise.
    const bool list = Position.UsesKeyList();
    return Retrying([&] { return GotoEdgeWalk(true); },
                    [&] {
                        if (list) Owner.RebuildFilteredKeyList();
                    });
}

bool TBTree::GotoLastKey() {
    Owner.EnsureFilteredKeyList();
    const bool list = Position.UsesKeyList();
    return Retrying([&] { return GotoEdgeWalk(false); },
                    [&] {
                        if (list) Owner.RebuildFilteredKeyList();
                    });
}

// Turns an ordinal within the whole index into a record number within the range: with a range
// starting at ordinal 6, ordinal 8 is record 3.
int32_t TBTree::RecNoOf(int32_t ordinal) const { return ordinal - Position.RangeFirstOrdinal + 1; }

void TBTree::GotoOrdinalInList(int32_t n) {
    TBTreePosition& p = Position;
    const int32_t size = int32_t(p.FilteredKeyList.size());
    // The list stores no ordinals, so each probe searches the index for its key to learn the
    // record number. A list of 1000 keys takes about 10 such searches.
    int32_t lo = 0;
    int32_t hi = size - 1;
    while (lo <= hi) {
        const int32_t mid = (lo + hi) / 2;
        // Each probe moves the real position, so a search that ends without a hit must place it
        // again below.
        if (!GotoKeyCountingWalk(p.FilteredKeyList[size_t(mid)].data())) {
            p.ClearPosition();
            return;
        }
        const int32_t recNo = RecNoOf(p.Ordinal);
        if (recNo == n) {
            p.KeyListPosition = mid;
            p.Bof = false;
            p.Eof = false;
            return;
        }
        if (recNo < n) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    // No visible key has that number: the first one after it, or an edge.
    const bool past = lo >= size;
    // With visible record numbers 3 and 8, n = 5 ends with lo at 1 and goes to record 8 with no
    // flag. For n = 1 it goes to record 3 at BOF, and for n = 9 lo reaches the size and it goes to
    // record 8 at EOF.
    const int32_t position = past ? size - 1 : lo;
    if (!GotoKeyCountingWalk(p.FilteredKeyList[size_t(position)].data())) {
        p.ClearPosition();
        return;
    }
    p.KeyListPosition = position;
    p.Bof = !past && position == 0;
    p.Eof = past;
}

void TBTree::GotoOrdinalWalk(int32_t n) {
    TBTreePosition& p = Position;
    // Both edges are visited first, because their committed ordinals bound the numbers that can be
    // reached. If they are 3 and 50, n = 2 stays on the first at BOF and n = 51 on the last at
    // EOF, without a descent by count.
    if (!GotoEdgeWalk(true)) return;
    if (n < RecNoOf(p.Ordinal)) {
        p.Bof = true;
        p.Eof = false;
        return;
    }
    if (!GotoEdgeWalk(false)) return;
    if (n > RecNoOf(p.Ordinal)) {
        p.Bof = false;
        p.Eof = true;
        return;
    }
    TWalk walk{WalkPage.get(), 0, 0};
    bool found = false;
    bool pastLast = false;
    const bool descended = Descend(
        walk,
        [&](const TPage& page, int64_t& ordinal) {
            // SeekOrdinalInPage counts in 32 bits, so the ordinal is copied in and out around the
            // call.
            int32_t running = int32_t(ordinal);
            const int32_t slot = SeekOrdinalInPage(page, n, running, found, pastLast);
            ordinal = running;
            return slot;
        },
        true);
    if (!descended) {
        p.ClearPosition();
        return;
    }
    if (found && IsVisibleAt(walk)) {
        Commit(walk);
        p.Bof = false;
        p.Eof = false;
        return;
    }
    // Record numbers are compared with record numbers, so a range that starts
    // above the first key of the index lands right as well.
    if (!SettleNearest(walk, RecNoOf(walk.Ordinal) < n)) return;
    // Set after SettleNearest, which may have cleared Eof on finding a key further on.
    if (pastLast) p.Eof = true;
}

void TBTree::GotoOrdinal(int32_t n) {
    TBTreePosition& p = Position;
    if (p.IsNaturalOrder()) {
        if (p.GetRecordCount() == 0) {
            p.ClearPosition();
            return;
        }
        p.Bof = false;
        p.Eof = false;
        p.Ordinal = 0;
        int32_t record = 0;
        if (n < 1) {
            // Before the first record: the first visible one, at BOF.
            if (p.FilterBitmap.FindNext(record, 1)) {
                // Natural order has no key ordinals, so the place is the physical record number
                // and Ordinal stays 0.
                p.PhysicalRecNo = record;
                p.Bof = true;
            } else {
                p.ClearPosition();
            }
            return;
        }
        // Starting from 0, this counts n visible records: with records 2, 5 and 9 visible, n = 2
        // gives record 5.
        if (p.FilterBitmap.FindNext(record, n)) {
            p.PhysicalRecNo = record;
        } else {
            p.Eof = true;
        }
        return;
    }
    Owner.EnsureFilteredKeyList();
    if (p.UsesKeyList()) {
        // The list is rebuilt on a retry because the keys it holds may no longer match the index.
        Retrying([&] { GotoOrdinalInList(n); }, [&] { Owner.RebuildFilteredKeyList(); });
        return;
    }
    Retrying([&] { GotoOrdinalWalk(n); });
}

void TBTree::GotoPhysicalPosition(int32_t n) {
    TBTreePosition& p = Position;
    // Has an effect in natural order alone, and 0 asks for no move.
    if (!p.IsNaturalOrder() || n == 0) return;
    p.Bof = false;
    p.Eof = false;
    p.Ordinal = 0;
    // Numbers outside the table are brought to its ends: with 500 physical records, -3 becomes 1
    // and 900 becomes 500. The filter is not consulted.
    p.PhysicalRecNo = std::min(std::max(n, 1), Owner.GetPhysicalRecordCount());
}

// --- Lookups ----------------------------------------------------------------------------

bool TBTree::SearchKey(const uint8_t* key) {
    return Retrying([&] {
        // A walk without a page of its own touches neither the position nor the scratch page, so
        // lookups like this can run while the caller stays on its record.
        TWalk walk{nullptr, 0, 0};
        bool found = false;
        Descend(walk, [&](const TPage& page, int64_t&) { return SearchPage(page, key, Position.KeySize, found); },
                false);
        return found;
    });
}

bool TBTree::GreatestKey(uint8_t* key) {
    return Retrying([&] {
        TWalk walk{nullptr, 0, 0};
        bool copied = false;
        Descend(walk,
                [&](const TPage& page, int64_t&) {
                    const int32_t last = page.GetKeyCount();
                    if (page.IsLeaf()) {
                        // The buffer must hold KeySize bytes. It is written at the leaf alone, so
                        // when the result is false its contents are not meaningful.
                        std::memcpy(key, page.GetKey(last), size_t(Position.KeySize));
                        copied = true;
                    }
                    return last;
                },
                false);
        return copied;
    });
}

bool TBTree::KeyExists(const uint8_t* key) {
    // A key above the right edge cannot be in the index, which saves the full search when keys
    // arrive in rising order.
    if (Retrying([&] { return AboveRightEdge(key); })) return false;
    return SearchKey(key);
}

bool TBTree::KeyReferenceExists(const uint8_t* key, int32_t record) {
    return Retrying([&] {
        TWalk walk{nullptr, 0, 0};
        bool found = false;
        bool consistent = true;
        int32_t reference = 0;
        TKeyBuffer entryKey{};
        bool haveEntryKey = false;
        Descend(
            walk,
            [&](const TPage& page, int64_t&) {
                // A branch entry should carry the first key of its child. The key followed from
                // the level above is compared with the first key here, and a mismatch makes the
                // final answer false even if the key is found.
                if (haveEntryKey && Compare(page.GetKey(1), entryKey.data()) != 0) consistent = false;
                const int32_t slot = SearchPage(page, key, Position.KeySize, found);
                if (page.IsBranch()) {
                    // Copied rather than pointed to, because the branch page need not stay
                    // available while the next level is read.
                    std::memcpy(entryKey.data(), page.GetKey(slot), size_t(Position.KeySize));
                    haveEntryKey = true;
                } else {
                    reference = page.GetKeyReference(slot);
                }
                return slot;
            },
            false);
        return found && consistent && reference == record;
    });
}

bool TBTree::KeyReferenceExistsNear(const uint8_t* key, int32_t record, TPage& finger) {
    // The caller keeps finger between calls as a copy of the last leaf reached, so a run of rising
    // keys is mostly answered without a descent. It is read as it stands, and must therefore still
    // match the index.
    const auto inLeaf = [&](const TPage& leaf) {
        bool found = false;
        const int32_t slot = SearchPage(leaf, key, Position.KeySize, found);
        return found && leaf.GetKeyReference(slot) == record;
    };
    return Retrying([&] {
        const int32_t count = finger.GetKeyCount();
        // An empty page, a branch or a leaf of another index cannot serve, and a key below the
        // first entry may lie on any earlier leaf. Those cases go on to the full descent.
        if (count > 0 && finger.IsLeaf() && finger.GetIndexNumber() == Pages.GetIndexSlot() &&
            Compare(key, finger.GetKey(1)) >= 0) {
            // Between the first and last entry the key is on this leaf or nowhere, so a miss here
            // is final.
            if (Compare(key, finger.GetKey(count)) <= 0) return inLeaf(finger);
            if (finger.GetNextPage() != 0) {
                TPinnedPage next(Pages);
                BeginHops();
                PinSibling(finger.GetNextPage(), ptLeaf, next);
                // The key is already known to be above the old leaf's last entry, so if it is not
                // above this leaf's last one, no other leaf can hold it. Finger moves here, ready
                // for the next key.
                if (Compare(key, next->GetKey(next->GetKeyCount())) <= 0) {
                    finger.Assign(*next);
                    return inLeaf(finger);
                }
            }
        }
        // The descent works directly on finger, which leaves it on the leaf for this key even when
        // the key or the record does not match.
        TWalk walk{&finger, 0, 0};
        bool found = false;
        if (!Descend(walk, [&](const TPage& page, int64_t&) { return SearchPage(page, key, Position.KeySize, found); },
                     true)) {
            return false;
        }
        return found && finger.GetKeyReference(walk.Slot) == record;
    });
}

bool TBTree::IsIndexUnique(int32_t n) const {
    if (n < 0 || n >= IndexSlotCount) return false;
    return Pages.File.GetIndexDescriptor(n).Unique();
}

const uint8_t* TBTree::GetCurrentKey() const {
    const TBTreePosition& p = Position;
    // Null means no current key, as after SelectIndex. Otherwise the pointer leads into the work
    // page and holds until the position changes.
    if (!p.WorkPage || p.WorkSlot < 1 || p.WorkSlot > p.WorkPage->GetKeyCount()) return nullptr;
    return p.WorkPage->GetKey(p.WorkSlot);
}

bool TBTree::MarkKeyRangeInBitmap(const TPage& page, int32_t slot, const uint8_t* highKey,
                                  TRecordsBitmap& bitmap) {
    CheckEntries(page);
    try {
        BeginHops();
        TPinnedPage held(Pages);
        const TPage* current = &page;
        // The first leaf starts at the given slot and each later one at 1. Both the starting entry
        // and an entry equal to highKey are marked.
        for (int32_t s = std::max(slot, 1);; s = 1) {
            for (; s <= current->GetKeyCount(); ++s) {
                if (Compare(current->GetKey(s), highKey) > 0) return true;
                bitmap.SetBit(current->GetKeyReference(s));
            }
            if (current->GetNextPage() == 0) return true;
            TPinnedPage following(Pages);
            PinLinked(*current, true, following);
            // Ownership of the pin moves from following to held, which releases the leaf just
            // finished. The current leaf has to stay pinned until its successor has been read and
            // checked against it.
            held.Reset(following.Detach());
            current = held.Get();
        }
    } catch (const TWalkRetry&) {
        // False asks the caller to start again. Bits set so far stay set, and marking them a
        // second time changes nothing.
        return false;
    }
}

int32_t TBTree::CountSequentialRecords(const TPage& page, int32_t limit, int32_t slot, bool forward) const {
    CheckEntries(page);
    if (limit < 1 || slot < 1 || slot > page.GetKeyCount()) return 0;
    const int32_t step = forward ? 1 : -1;
    // Widened to 64 bits so that the expected number cannot overflow near the top of the 32-bit
    // range.
    const int64_t first = page.GetKeyReference(slot);
    int32_t count = 1;
    // Counts neighbours whose record numbers run on without a gap in the direction of travel, on
    // this page alone. References 7, 8, 9, 12 from slot 1 forward give 3, and so does going back
    // from slot 3.
    for (int32_t s = slot + step; count < limit && s >= 1 && s <= page.GetKeyCount(); s += step) {
        if (page.GetKeyReference(s) != first + int64_t(step) * count) break;
        ++count;
    }
    return count;
}

bool TBTree::SearchFilterKeys(const uint8_t* key, int32_t& position) const {
    const TFilteredKeyList& list = Position.FilteredKeyList;
    int32_t lo = 0;
    int32_t hi = int32_t(list.size()) - 1;
    while (lo <= hi) {
        const int32_t mid = (lo + hi) / 2;
        const int c = Compare(list[size_t(mid)].data(), key);
        if (c < 0) {
            lo = mid + 1;
        } else if (c > 0) {
            hi = mid - 1;
        } else {
            position = mid;
            return true;
        }
    }
    // On a miss this is where the key would be inserted: 0 before all listed keys, the list size
    // after them.
    position = lo;
    return false;
}

// --- Ranges -------------------------------------------------------------------------------

void TBTree::SetRangeStartKey(const uint8_t* key) {
    ++Position.ViewChanges;
    // The buffer is larger than most keys; zeroing it first leaves no bytes of a longer earlier
    // key behind the new one. The key passed in must supply the full current key size.
    Position.RangeStartKey.fill(0);
    std::memcpy(Position.RangeStartKey.data(), key, size_t(GetCurrentKeySize()));
}

void TBTree::SetRangeEndKey(const uint8_t* key) {
    ++Position.ViewChanges;
    Position.RangeEndKey.fill(0);
    std::memcpy(Position.RangeEndKey.data(), key, size_t(GetCurrentKeySize()));
}

void TBTree::ClearRange() {
    // The end keys are read only while a range is active, and setting a range
    // writes them whole first: clearing them here would only cost time.
    TBTreePosition& p = Position;
    ++p.ViewChanges;
    // These ordinals make RecNoOf return the plain ordinal, so record numbers cover the whole
    // table again.
    p.RangeFirstOrdinal = 1;
    p.RangeLastOrdinal = Owner.GetTableRecordCount();
    p.RangeActive = false;
}

int32_t TBTree::RangeFirstOrdinalWalk() {
    const uint8_t* start = Position.RangeStartKey.data();
    TWalk walk{WalkPage.get(), 0, 0};
    const bool descended = Descend(
        walk,
        [&](const TPage& page, int64_t& ordinal) {
            const int32_t slot = LowerSlot(page, start);
            ordinal += page.CountBefore(slot);
            return slot;
        },
        true);
    if (!descended) return 0;
    // LowerSlot can stop one leaf early. With leaves 10, 20 and 30, 40 and start 25, the descent
    // ends on 20 at ordinal 2, so the next leaf has to be looked at.
    if (Compare(walk.Page->GetKey(walk.Slot), start) >= 0) return walk.Ordinal;
    // Every key of the leaf lies below the start: the range begins on the next leaf.
    if (walk.Page->GetNextPage() == 0) return 0;
    BeginHops();
    TPinnedPage held(Pages);
    PinLinked(*walk.Page, true, held);
    if (Compare(held->GetKey(1), start) < 0) return 0;
    // The next leaf's first key directly follows the last key of this one, so in the example 30
    // has ordinal 3. A result of 0 stands for no such key.
    return walk.Ordinal + 1;
}

int32_t TBTree::RangeLastOrdinalWalk() {
    const uint8_t* end = Position.RangeEndKey.data();
    TWalk walk{WalkPage.get(), 0, 0};
    const bool descended = Descend(
        walk,
        [&](const TPage& page, int64_t& ordinal) {
            const int32_t slot = UpperSlot(page, end);
            ordinal += page.CountBefore(slot);
            return slot;
        },
        true);
    if (!descended) return 0;
    // Mirrors the start: with the same leaves an end of 25 lands on 20, and ordinal 2 is the
    // answer. An end of 5 lands on 10, which is above it, and with no prior leaf the result is 0.
    if (Compare(walk.Page->GetKey(walk.Slot), end) <= 0) return walk.Ordinal;
    // Every key of the leaf lies above the end: the range ends on the prior leaf.
    if (walk.Page->GetPriorPage() == 0) return 0;
    BeginHops();
    TPinnedPage held(Pages);
    PinLinked(*walk.Page, false, held);
    if (Compare(held->GetKey(held->GetKeyCount()), end) > 0) return 0;
    return walk.Ordinal - 1;
}

void TBTree::UpdateRangeOrdinals() {
    TBTreePosition& p = Position;
    // With a filter or in natural order the ordinals span the whole table even when a range is
    // active, so record numbers there are not relative to the range start.
    if (p.IsNaturalOrder() || !p.RangeActive || p.Filtered) {
        p.RangeFirstOrdinal = 1;
        p.RangeLastOrdinal = Owner.GetTableRecordCount();
        return;
    }
    // A start above the end describes an empty range; both ordinals become 0 without a walk.
    if (Compare(p.RangeStartKey.data(), p.RangeEndKey.data()) > 0) {
        p.RangeFirstOrdinal = 0;
        p.RangeLastOrdinal = 0;
        return;
    }
    // Both ends are found within one attempt, so a retry works them out together and does not pair
    // an old first ordinal with a new last one.
    Retrying([&] {
        p.RangeFirstOrdinal = RangeFirstOrdinalWalk();
        p.RangeLastOrdinal = RangeLastOrdinalWalk();
    });
}

// --- Counts ---------------------------------------------------------------------------------

void TBTree::IncTableRecordCount() { Owner.SetTableRecordCount(Owner.GetTableRecordCount() + 1); }

void TBTree::DecTableRecordCount() { Owner.SetTableRecordCount(Owner.GetTableRecordCount() - 1); }

}  // namespace varnok4

// Navigation of the table cursor: index selection, first and last, moves by n,
// seeks, ranges and their ordinals, record numbers and counts, bookmarks and
// positioning on another cursor's record.
//
// Two orders. In key order the position is the current key's leaf, slot and
// entry (`CurrentLeaf`, `CurrentSlot`, `CurrentKey`; a private copy of the leaf,
// `CurrentPage`, once a step stays in it) and the key's ordinal among all keys of
// the index; internal entries carry the number of keys below them, so every
// descent counts the ordinal on its way down and record numbers never read a
// record. In record order the position is `PhysicalRecNo` and its rank among
// the set bits of `VisibleBitmap`.
//
// Work in key order happens on a `TKeySpot`: a leaf pinned in the index file's
// cache, an entry and its ordinal. Steps move the spot; only a finished
// operation copies it into the position. A page read that finds the table
// changed by another program (the read's refresh has already brought the
// cursor's range, bitmaps and position up to date) makes the operation start
// again from the top, from the refreshed position; nothing half-moved is kept.
//
// Flags: a positioned cursor has neither `Bof` nor `Eof`; at BOF (EOF) it stands
// on the first (last) visible record, before (after) it for the next read; both
// set mean no current record.
#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>

#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/tables/remote_message.h"
#include "gen3/engine/formats/data_file.h"
#include "gen3/engine/formats/index_file.h"
#include "gen3/engine/formats/index_page.h"
#include "gen3/engine/tables/data_table.h"
#include "gen4/support/text_utils.h"

namespace varnok3 {

namespace {

const TKeyBuffer ZeroKey{};

// Runs `operation` between `begin` and the cursor's `EndRead`; the frame is left
// also when the operation raises.
template <class Begin, class Operation>
auto InFrame(TDataCursor& cursor, Begin&& begin, Operation&& operation) -> decltype(operation()) {
    begin();
    if constexpr (std::is_void_v<decltype(operation())>) {
        try {
            operation();
        } catch (...) {
            cursor.EndRead();
            throw;
        }
        cursor.EndRead();
    } else {
        try {
            auto result = operation();
            cursor.EndRead();
            return result;
        } catch (...) {
            cursor.EndRead();
            throw;
        }
    }
}

template <class Operation>
auto InReadFrame(TDataCursor& cursor, Operation&& operation) {
    return InFrame(cursor, [&] { cursor.BeginRead(); }, std::forward<Operation>(operation));
}

// Gives a spot's pinned page back when a walk ends, normally or by an error.
class TSpotHold {
public:
    TSpotHold(TDataCursor& cursor, TKeySpot& spot) : Cursor(cursor), Spot(spot) {}
    ~TSpotHold() {
        if (Spot.Page != nullptr) Cursor.ReleasePage(Spot.Page);
    }
    TSpotHold(const TSpotHold&) = delete;
    TSpotHold& operator=(const TSpotHold&) = delete;

private:
    TDataCursor& Cursor;
    TKeySpot& Spot;
};

const uint8_t* SpotKey(const TKeySpot& spot) { return spot.Page->GetKey(spot.Slot); }

int64_t Magnitude(int32_t n) { return n < 0 ? -int64_t(n) : int64_t(n); }

}  // namespace

// ---- Index selection ------------------------------------------------------------------

void TDataCursor::FreeIndexFieldDescriptors() {
    for (auto& field : Position.Index.FieldDescriptors) field = nullptr;
    for (auto& loaded : LoadedIndexes) loaded.reset();
}

namespace {

// The bytes of a slot's descriptor its index description depends on: all but
// the root, free-list and parameter pages, which change as the index grows.
bool SameDefinition(const uint8_t* a, const uint8_t* b) {
    return std::memcmp(a, b, DescRootPageOffset) == 0 &&
           std::memcmp(a + DescNoKeyCountsOffset, b + DescNoKeyCountsOffset,
                       IndexDescriptorSize - DescNoKeyCountsOffset) == 0;
}

}  // namespace

void TDataCursor::LoadIndexDescription() {
    if (Table == nullptr || ActiveIndex > TextIndexSlot) {
        FreeIndexFieldDescriptors();
        return;
    }
    TIndexFile& indexFile = Table->IndexFile();
    TDataFile& data = Table->DataFile();
    const uint8_t* image = indexFile.HeaderData() + DescriptorOffset(ActiveIndex);
    std::unique_ptr<TLoadedIndex>& loaded = LoadedIndexes[ActiveIndex];
    if (!loaded || loaded->FieldsStamp != data.GetFieldsStamp() || !SameDefinition(loaded->Descriptor.data(), image)) {
        auto made = std::make_unique<TLoadedIndex>();
        std::memcpy(made->Descriptor.data(), image, IndexDescriptorSize);
        made->FieldsStamp = data.GetFieldsStamp();
        const TIndexDescriptor descriptor = indexFile.GetIndexDescriptor(ActiveIndex);
        // Slot 0 of a table without a primary index has no key: the cursor is
        // then in record order and keeps only the name.
        made->Keyed = descriptor.KeySize > 0 && (ActiveIndex >= DeletedIndexSlot || descriptor.FieldNumbers[0] != 0);
        if (made->Keyed) {
            std::vector<TFieldDescriptor> fields;
            fields.reserve(size_t(data.GetFieldCount()));
            for (int32_t i = 1; i <= data.GetFieldCount(); ++i) fields.push_back(data.GetFieldDescriptor(i));
            made->Description = DescribeIndex(ActiveIndex, descriptor, fields);
            // The description points at the cursor's own copies of its key fields.
            TIndexDescription& description = made->Description;
            made->KeyFields.reserve(description.FieldCount);
            for (int i = 0; i < description.FieldCount; ++i) made->KeyFields.push_back(*description.FieldDescriptors[i]);
            for (int i = 0; i < description.FieldCount; ++i) description.FieldDescriptors[i] = &made->KeyFields[size_t(i)];
        } else {
            made->Description.Slot = ActiveIndex;
            made->Description.Name = descriptor.Name;
        }
        // The description in use may point into the entry replaced here: it is
        // replaced below too.
        loaded = std::move(made);
    }
    IndexName = loaded->Description.Name;
    if (!loaded->Keyed) {
        Position.Index = loaded->Description;
        return;
    }
    Position.SelectIndex(&indexFile, loaded->Description, LanguageId, SortId);
    Position.Cursor = this;
}

void TDataCursor::SetIndexNumber(uint8_t index) {
    ActiveIndex = index;
    if (IsNaturalOrder()) Filtered = true;
    if (index != 255) LoadIndexDescription();
}

void TDataCursor::SelectIndexAndReposition(uint8_t index) {
    // Record order stands on a physical record; key order finds the record again
    // by the key of the record buffer.
    const int32_t physical = GetPhysicalRecNo();
    ActiveIndex = index;
    if (IsNaturalOrder()) {
        Filtered = true;
        if (index != 255) LoadIndexDescription();
        PhysicalRecNo = physical;
    } else {
        LoadIndexDescription();
        UpdateFilterState();
    }
    UpdateRangeAndFilters();
    Reposition();
}

void TDataCursor::SetIndexName(const std::string& name) {
    if (!IsOpen) return;
    if (IsRemote()) return SetIndexNameRemote(name);
    // Record order (255) keeps the name of the index it came from: that name
    // selects the index again.
    if (ActiveIndex != 255 && varnok4::CompareNamesNoCase(name, IndexName) == 0) return;
    InFrame(*this, [&] { LockReadAndRefresh(); }, [&] {
        ClearRange();
        const int32_t highest = std::min<int32_t>(Table->IndexFile().GetIndexCount(), DeletedIndexSlot - 1);
        for (int32_t slot = 0; slot <= highest; ++slot) {
            if (varnok4::CompareNamesNoCase(Table->IndexFile().GetIndexDescriptor(uint8_t(slot)).Name, name) == 0) {
                SelectIndexAndReposition(uint8_t(slot));
                return;
            }
        }
        RaiseError(VARNOK_INVALIDINDEXNAME, {}, name);
    });
}

void TDataCursor::SwitchToIndex(uint8_t index) {
    if (!IsOpen || index == ActiveIndex) return;
    if (IsRemote()) return SwitchToIndexRemote(index);
    // Slot 0 is the primary index or record order; a secondary slot must hold
    // an index.
    const bool defined = index == 0 || index == 255 || index == DeletedIndexSlot || index == TextIndexSlot ||
                         (index < DeletedIndexSlot && index <= Table->IndexFile().GetIndexCount() &&
                          Table->IndexFile().GetIndexDescriptor(index).KeySize > 0);
    if (!defined) RaiseError(VARNOK_INVALIDINDEXNAME, {}, std::to_string(index));
    InFrame(*this, [&] { LockReadAndRefresh(); }, [&] {
        ClearRange();
        SelectIndexAndReposition(index);
    });
}

// ---- Position state ---------------------------------------------------------------------

void TDataCursor::ClearPosition() {
    Ordinal = 0;
    Bof = true;
    Eof = true;
    CurrentLeaf = 0;
    CurrentLeafKeys = 0;
    CurrentReference = 0;
    LeafCopied = false;
    CurrentSlot = 0;
    PhysicalRecNo = 0;
}

void TDataCursor::StorePosition(const TKeySpot& spot) {
    // Only copies outlive the spot's pin. A jump to another leaf (a seek, a
    // record number) copies the entry alone; a step within the leaf copies the
    // leaf unless the copy is current: the stamp changes with every change,
    // load or reuse of the cached page, so an equal stamp means equal contents.
    const TPage& page = *spot.Page;
    if (page.PageNumber != CurrentLeaf) {
        LeafCopied = false;
    } else if (!LeafCopied || CurrentPage->Stamp != page.Stamp) {
        CurrentPage->Assign(page);
        LeafCopied = true;
    }
    CurrentLeaf = page.PageNumber;
    CurrentLeafKeys = page.KeyCount;
    if (spot.Slot >= 1 && spot.Slot <= page.KeyCount) {
        std::memcpy(CurrentKey.data(), page.GetKey(spot.Slot), size_t(page.Key.KeySize));
        CurrentReference = page.GetKeyReference(spot.Slot);
    } else {
        CurrentReference = 0;
    }
    CurrentSlot = spot.Slot;
    Ordinal = spot.Ordinal;
}

void TDataCursor::ReleaseSpot(TKeySpot& spot) {
    if (spot.Page != nullptr) ReleasePage(spot.Page);
    spot = {};
}

bool TDataCursor::LoadCurrentSpot(TKeySpot& spot, bool& restart) {
    restart = false;
    if (CurrentLeaf == 0 || CurrentSlot < 1 || !HasPosition()) return false;
    TPage* page = nullptr;
    if (!ReadIndexPage(int32_t(CurrentLeaf), page)) {
        restart = true;
        return false;
    }
    spot.Page = page;
    if (!page->IsLeaf() || page->KeyCount == 0 || page->Key.KeySize != Position.Index.KeySize) {
        // The page left the tree (emptied and freed by a change the cursor has
        // not seen): the position is found again by its key.
        TKeyBuffer key{};
        std::memcpy(key.data(), GetCurrentKey(), Position.Index.KeySize);
        ReleaseSpot(spot);
        SeekKey(key.data(), true);
        restart = HasPosition();
        return false;
    }
    spot.Slot = std::min<int32_t>(CurrentSlot, page->KeyCount);
    spot.Ordinal = Ordinal - (CurrentSlot - spot.Slot);
    return true;
}

bool TDataCursor::SpotVisible(const TKeySpot& spot) const {
    return !Filtered || VisibleBitmap->GetBit(spot.Page->GetKeyReference(spot.Slot));
}

bool TDataCursor::AboveRangeEnd(const uint8_t* key) const {
    return RangeActive && CompareKeys(key, RangeEndKey.data(), Position.Index.KeySize) > 0;
}

bool TDataCursor::BelowRangeStart(const uint8_t* key) const {
    return RangeActive && CompareKeys(key, RangeStartKey.data(), Position.Index.KeySize) < 0;
}

// ---- Descents ---------------------------------------------------------------------------

bool TDataCursor::DescendToKey(const uint8_t* key, bool upper, TKeySpot& spot, bool& restart) {
    restart = false;
    TPage* page = nullptr;
    if (!ReadRootPage(page, restart)) return false;
    int32_t ordinal = 1;
    for (int32_t level = 1;; ++level) {
        if (level > TIndexPosition::MaxLevels || page->KeyCount == 0) {
            ReleasePage(page);
            Position.RaiseIndexCorrupt();
        }
        int32_t slot = 1;
        if (key == nullptr) {
            if (upper) Position.LastSlotCounting(*page, ordinal, slot);
        } else if (upper) {
            Position.FindKeyUpperCounting(*page, ordinal, key, slot);
        } else {
            Position.FindKeyCounting(*page, ordinal, key, slot);
        }
        if (page->IsLeaf()) {
            spot = {page, slot, ordinal};
            return true;
        }
        const bool internal = page->IsInternal();
        const int32_t child = page->GetKeyReference(slot);
        ReleasePage(page);
        if (!internal) Position.RaiseIndexCorrupt();
        if (!ReadIndexPage(child, page)) {
            restart = true;
            return false;
        }
    }
}

bool TDataCursor::DescendToOrdinal(int32_t target, TKeySpot& spot, bool& beyond, bool& restart) {
    restart = false;
    beyond = false;
    TPage* page = nullptr;
    if (!ReadRootPage(page, restart)) return false;
    int32_t first = 1;  // ordinal of the page's first key
    for (int32_t level = 1;; ++level) {
        if (level > TIndexPosition::MaxLevels || page->KeyCount == 0) {
            ReleasePage(page);
            Position.RaiseIndexCorrupt();
        }
        if (page->IsLeaf()) break;
        if (!page->IsInternal()) {
            ReleasePage(page);
            Position.RaiseIndexCorrupt();
        }
        int32_t slot = 1;
        while (slot < page->KeyCount && first + page->GetSubtreeCount(slot) <= target) {
            first += page->GetSubtreeCount(slot);
            ++slot;
        }
        const int32_t child = page->GetKeyReference(slot);
        ReleasePage(page);
        if (!ReadIndexPage(child, page)) {
            restart = true;
            return false;
        }
    }
    // Counts that disagree with the leaves (an index kept without counts) end
    // in a later leaf: the chain is followed, never beyond the file's pages.
    const int32_t limit = Position.Pages->GetPageCount(ActiveIndex);
    spot = {page, 1, first};
    for (int32_t crossed = 0; target - spot.Ordinal + 1 > spot.Page->KeyCount; ++crossed) {
        if (crossed > limit) Position.RaiseIndexCorrupt();
        spot.Ordinal += spot.Page->KeyCount - 1;
        spot.Slot = spot.Page->KeyCount;
        if (!StepLeaf(spot, true, restart)) {
            beyond = !restart;  // the leaves end: the last key stands for the target
            return !restart;
        }
    }
    const int32_t slot = std::max(target - spot.Ordinal + 1, 1);
    spot.Slot = slot;
    spot.Ordinal += slot - 1;
    return true;
}

// ---- Leaf chain and steps ----------------------------------------------------------------

bool TDataCursor::StepLeaf(TKeySpot& spot, bool forward, bool& restart) {
    restart = false;
    const int32_t linked = forward ? spot.Page->NextPage : int32_t(spot.Page->PriorPage);
    if (linked == 0) return false;
    // The leaf is given back before the read: a read that finds the table
    // changed drops the cached pages, and the walk then starts again.
    const int32_t ordinal = forward ? spot.Ordinal + spot.Page->KeyCount - spot.Slot + 1 : spot.Ordinal - spot.Slot;
    ReleaseSpot(spot);
    TPage* page = nullptr;
    if (!ReadIndexPage(linked, page)) {
        restart = true;
        return false;
    }
    if (!page->IsLeaf() || page->KeyCount == 0) {
        ReleasePage(page);
        Position.RaiseIndexCorrupt();
    }
    spot = {page, forward ? 1 : int32_t(page->KeyCount), ordinal};
    return true;
}

bool TDataCursor::NextLeafPage(TKeySpot& spot, bool& restart) { return StepLeaf(spot, true, restart); }

bool TDataCursor::PriorLeafPage(TKeySpot& spot, bool& restart) { return StepLeaf(spot, false, restart); }

bool TDataCursor::NextKey(TKeySpot& spot, bool& moved, bool& restart) {
    moved = false;
    restart = false;
    if (spot.Slot < spot.Page->KeyCount) {
        ++spot.Slot;
        ++spot.Ordinal;
    } else if (!NextLeafPage(spot, restart)) {
        return false;
    }
    moved = true;
    return true;
}

bool TDataCursor::PriorKey(TKeySpot& spot, bool& moved, bool& restart) {
    moved = false;
    restart = false;
    if (spot.Slot > 1) {
        --spot.Slot;
        --spot.Ordinal;
    } else if (!PriorLeafPage(spot, restart)) {
        return false;
    }
    moved = true;
    return true;
}

bool TDataCursor::NextKeyInRange(TKeySpot& spot, bool& moved, bool& restart) {
    return NextKey(spot, moved, restart) && !AboveRangeEnd(SpotKey(spot));
}

bool TDataCursor::PriorKeyInRange(TKeySpot& spot, bool& moved, bool& restart) {
    return PriorKey(spot, moved, restart) && !BelowRangeStart(SpotKey(spot));
}

bool TDataCursor::FilteredStep(TKeySpot& spot, bool forward, bool inRange, bool& moved, bool& restart) {
    moved = false;
    for (;;) {
        bool step = false;
        if (!(forward ? NextKey(spot, step, restart) : PriorKey(spot, step, restart))) return false;
        moved = true;
        // Past the range's end no later key can be in it.
        if (inRange && (forward ? AboveRangeEnd(SpotKey(spot)) : BelowRangeStart(SpotKey(spot)))) return false;
        if (SpotVisible(spot)) return true;
    }
}

bool TDataCursor::NextFilteredKey(TKeySpot& spot, bool& moved, bool& restart) {
    return FilteredStep(spot, true, false, moved, restart);
}

bool TDataCursor::PriorFilteredKey(TKeySpot& spot, bool& moved, bool& restart) {
    return FilteredStep(spot, false, false, moved, restart);
}

bool TDataCursor::NextFilteredKeyInRange(TKeySpot& spot, bool& moved, bool& restart) {
    return FilteredStep(spot, true, true, moved, restart);
}

bool TDataCursor::PriorFilteredKeyInRange(TKeySpot& spot, bool& moved, bool& restart) {
    return FilteredStep(spot, false, true, moved, restart);
}

bool TDataCursor::StepForward(TKeySpot& spot, bool& moved, bool& restart) {
    if (RangeActive) {
        return Filtered ? NextFilteredKeyInRange(spot, moved, restart) : NextKeyInRange(spot, moved, restart);
    }
    return Filtered ? NextFilteredKey(spot, moved, restart) : NextKey(spot, moved, restart);
}

bool TDataCursor::StepBackward(TKeySpot& spot, bool& moved, bool& restart) {
    if (RangeActive) {
        return Filtered ? PriorFilteredKeyInRange(spot, moved, restart) : PriorKeyInRange(spot, moved, restart);
    }
    return Filtered ? PriorFilteredKey(spot, moved, restart) : PriorKey(spot, moved, restart);
}

bool TDataCursor::Settle(TKeySpot& spot, bool forward, bool& restart) {
    restart = false;
    for (;;) {
        const uint8_t* key = SpotKey(spot);
        if (forward ? AboveRangeEnd(key) : BelowRangeStart(key)) return false;
        if (!BelowRangeStart(key) && !AboveRangeEnd(key) && SpotVisible(spot)) return true;
        bool moved = false;
        if (!(forward ? NextKey(spot, moved, restart) : PriorKey(spot, moved, restart))) return false;
    }
}

bool TDataCursor::ClampToRangeEdge(TKeySpot& spot, bool fromEnd, bool& restart) {
    restart = false;
    const int32_t k = Position.Index.KeySize;
    const uint8_t* edge = fromEnd ? RangeEndKey.data() : RangeStartKey.data();
    const uint8_t* other = fromEnd ? RangeStartKey.data() : RangeEndKey.data();
    const int outside = fromEnd ? 1 : -1;  // the side of the edge the landing key must not lie on
    if (CompareKeys(SpotKey(spot), edge, k) == outside) {
        // The descent ends on the last (first) key of a leaf when every key
        // there lies outside: the range goes on in the linked leaf, if anywhere.
        if (!StepLeaf(spot, !fromEnd, restart)) return false;
        if (CompareKeys(SpotKey(spot), edge, k) == outside) return false;
    }
    return CompareKeys(SpotKey(spot), other, k) != -outside;
}

bool TDataCursor::ClampToRange(TKeySpot& spot, bool& restart) { return ClampToRangeEdge(spot, false, restart); }

// ---- First, last and moves ---------------------------------------------------------------

void TDataCursor::GotoEdgeKey(bool last) {
    if (IsNaturalOrder()) {
        int32_t position = last ? VisibleBitmap->GetSize() + 1 : 0;
        int32_t counter = last ? VisibleCount + 1 : 0;
        const bool found = VisibleCount > 0 && (last ? VisibleBitmap->FindPrior(position, 1, counter)
                                                     : VisibleBitmap->FindNext(position, 1, counter));
        if (!found) {
            ClearPosition();
            return;
        }
        PhysicalRecNo = position;
        Ordinal = counter;
        Bof = Eof = false;
        return;
    }
    if (GetRecordCount() == 0) {
        ClearPosition();
        return;
    }
    for (;;) {
        TKeySpot spot;
        TSpotHold hold(*this, spot);
        bool restart = false;
        const uint8_t* edge = !RangeActive ? nullptr : (last ? RangeEndKey.data() : RangeStartKey.data());
        bool found = DescendToKey(edge, last, spot, restart) && (!RangeActive || ClampToRangeEdge(spot, last, restart));
        if (found && !SpotVisible(spot)) found = Settle(spot, !last, restart);
        if (restart) continue;
        if (!found) {
            ClearPosition();
            return;
        }
        StorePosition(spot);
        Bof = Eof = false;
        return;
    }
}

void TDataCursor::GotoFirstKey() { GotoEdgeKey(false); }

void TDataCursor::GotoLastKey() { GotoEdgeKey(true); }

void TDataCursor::MoveBy(int32_t n) {
    if (n == 0) return;
    // Another cursor of this program may have changed the table since this one
    // stood still: its cached leaf then holds other keys at the cursor's slot
    // (and its bitmaps other records), and a step from the slot would start at
    // a record the cursor never stood on. The move starts from the current key
    // (record) found again. Inside a read frame the counters are current and
    // this is three comparisons.
    RefreshIfChanged();
    if (GetRecordCount() == 0) {
        ClearPosition();
        return;
    }
    if (!IsNaturalOrder()) {
        MoveInKeyOrder(n);
        return;
    }
    if (PhysicalRecNo == 0) {
        // No current record (the view was empty): the move starts from an end.
        if (n > 0) {
            GotoFirstKey();
            if (n > 1) MoveBy(n - 1);
        } else {
            GotoLastKey();
            if (n < -1) MoveBy(n + 1);
        }
        return;
    }
    int32_t position = PhysicalRecNo;
    int32_t counter = Ordinal;
    const int32_t count = int32_t(std::min<int64_t>(Magnitude(n), INT32_MAX));
    const bool found =
        n > 0 ? VisibleBitmap->FindNext(position, count, counter) : VisibleBitmap->FindPrior(position, count, counter);
    PhysicalRecNo = position;
    Ordinal = counter;
    if (found) {
        Bof = Eof = false;
    } else {
        Eof = n > 0;
        Bof = n < 0;
    }
}

void TDataCursor::MoveInKeyOrder(int32_t n) {
    const bool forward = n > 0;
    for (;;) {
        TKeySpot spot;
        TSpotHold hold(*this, spot);
        bool restart = false;
        if (!LoadCurrentSpot(spot, restart)) {
            if (restart) continue;  // refreshed, or found again by its key
            // No current key (the view was empty): the move starts from an end.
            if (forward) {
                GotoFirstKey();
                if (n > 1 && HasPosition()) MoveInKeyOrder(n - 1);
            } else {
                GotoLastKey();
                if (n < -1 && HasPosition()) MoveInKeyOrder(n + 1);
            }
            return;
        }
        bool atEnd = false;
        for (int64_t i = Magnitude(n); i > 0 && !restart; --i) {
            bool moved = false;
            if (forward ? StepForward(spot, moved, restart) : StepBackward(spot, moved, restart)) continue;
            if (restart) break;
            bool stays = true;
            if (!Filtered) {
                // A step onto a key outside the range is taken back.
                if (moved) {
                    bool back = false;
                    stays = forward ? PriorKey(spot, back, restart) : NextKey(spot, back, restart);
                }
            } else if (moved || !SpotVisible(spot)) {
                bool back = false;
                stays = forward ? (RangeActive ? PriorFilteredKeyInRange(spot, back, restart)
                                               : PriorFilteredKey(spot, back, restart))
                                : (RangeActive ? NextFilteredKeyInRange(spot, back, restart)
                                               : NextFilteredKey(spot, back, restart));
            }
            if (restart) break;
            if (!stays) {
                ClearPosition();
                return;
            }
            atEnd = true;
            break;
        }
        if (restart) continue;
        StorePosition(spot);
        Bof = atEnd && !forward;
        Eof = atEnd && forward;
        return;
    }
}

void TDataCursor::SetToBegin() {
    if (!IsOpen) return;
    if (IsRemote()) return MoveToEndRemote(REQUEST_SETTOBEGIN);
    InReadFrame(*this, [&] {
        GotoFirstKey();
        MoveBy(-1);
        ReadCurrentRecord(1);
    });
}

void TDataCursor::SetToEnd() {
    if (!IsOpen) return;
    if (IsRemote()) return MoveToEndRemote(REQUEST_SETTOEND);
    InReadFrame(*this, [&] {
        GotoLastKey();
        MoveBy(1);
        ReadCurrentRecord(2);
    });
}

// ---- Seeks --------------------------------------------------------------------------------

bool TDataCursor::SeekKey(const uint8_t* key, bool nearest) {
    for (;;) {
        TKeySpot spot;
        TSpotHold hold(*this, spot);
        bool restart = false;
        if (!DescendToKey(key, false, spot, restart)) {
            if (restart) continue;
            ClearPosition();
            return false;
        }
        const int c = CompareKeys(SpotKey(spot), key, Position.Index.KeySize);
        if (c == 0 && SpotVisible(spot)) {
            StorePosition(spot);
            Bof = Eof = false;
            return true;
        }
        if (!nearest) return false;
        // The landing key is the first not below the key, or the last of its
        // leaf when every key there is below.
        bool found = true;
        if (c < 0) {
            bool moved = false;
            found = NextKey(spot, moved, restart);
        }
        if (found && !restart) found = Settle(spot, true, restart);
        bool eof = false;
        if (!found && !restart) {
            found = Settle(spot, false, restart);
            eof = true;
        }
        if (restart) continue;
        if (!found) {
            ClearPosition();
            return false;
        }
        StorePosition(spot);
        Bof = false;
        Eof = eof;
        return false;
    }
}

void TDataCursor::KeepFlagsAfterSeek(bool bofBefore, bool eofBefore) {
    if (!HasPosition()) return;
    if (bofBefore) {
        // BOF stays only when the record found is still the first.
        MoveBy(-1);
        if (!Bof) MoveBy(1);
    } else if (eofBefore) {
        MoveBy(1);
        if (!Eof) MoveBy(-1);
    } else {
        Bof = Eof = false;
    }
}

bool TDataCursor::GotoKey(const uint8_t* key, bool nearest, bool keepFlags) {
    if (GetRecordCount() == 0) {
        ClearPosition();
        return false;
    }
    const bool bofBefore = Bof;
    const bool eofBefore = Eof;
    bool found = false;
    if (BelowRangeStart(key) || AboveRangeEnd(key)) {
        // Outside the range only a nearest seek moves, to the range's nearer end.
        if (!nearest) return false;
        if (BelowRangeStart(key)) {
            GotoFirstKey();
        } else {
            GotoLastKey();
        }
    } else {
        found = SeekKey(key, nearest);
        if (!found && !nearest) return false;
    }
    if (keepFlags) KeepFlagsAfterSeek(bofBefore, eofBefore);
    return found;
}

int32_t TDataCursor::KeyPrefixLength(int32_t fields, int32_t partial) const {
    int32_t length = partial > 0 ? partial + 1 : 0;
    const TIndexDescription& index = Position.Index;
    for (int32_t i = 0; i < std::min<int32_t>(fields, index.FieldCount); ++i) length += index.Fields[i].CompareSize + 1;
    return std::min<int32_t>(length, index.KeySize);
}

void TDataCursor::MakeKey(bool keyIsBuilt, const uint8_t* keyOrRecord, uint8_t* key) const {
    std::memset(key, 0, MaxKeySize);
    if (keyOrRecord == nullptr) return;
    if (keyIsBuilt) {
        std::memcpy(key, keyOrRecord, Position.Index.KeySize);
    } else {
        BuildKey(keyOrRecord, key, keyOrRecord);
    }
}

bool TDataCursor::Find(bool keyIsBuilt, const uint8_t* keyOrRecord, int32_t fieldCount, bool nearest,
                       int32_t partialLength, uint8_t* output) {
    if (!IsOpen || IsNaturalOrder()) return false;
    if (IsRemote()) return FindRemote(keyIsBuilt, keyOrRecord, fieldCount, nearest, partialLength, output);
    return InReadFrame(*this, [&] {
        TKeyBuffer key{};
        MakeKey(keyIsBuilt, keyOrRecord, key.data());
        const TIndexDescription& index = Position.Index;
        const bool partial = (fieldCount > 0 && fieldCount < index.FieldCount) || !index.Unique ||
                             (fieldCount == 0 && partialLength > 0);
        bool found = false;
        if (partial) {
            // A non-unique key ends with the RecordID: a complete key finds the
            // first of its equal keys.
            if (!index.Unique && fieldCount == 0 && partialLength == 0) fieldCount = index.FieldCount;
            const int32_t length = KeyPrefixLength(fieldCount, partialLength);
            if (index.Descending) {
                FillKeyHigh(key.data(), length);
            } else {
                FillKeyLow(key.data(), length);
            }
            GotoKey(key.data(), true, false);
            found = GetRecordCount() > 0 && HasPosition() && CompareKeys(GetCurrentKey(), key.data(), length) == 0;
        } else {
            found = GotoKey(key.data(), nearest, false);
        }
        if (Eof) GotoLastKey();
        ReadCurrentRecord(1);
        if (output != nullptr) std::memcpy(output, CurrentRecord->GetData(), size_t(GetRecordSize()));
        return found;
    });
}

// ---- Ranges --------------------------------------------------------------------------------

void TDataCursor::SetRangeStartKey(const uint8_t* key) {
    if (!IsNaturalOrder()) std::memcpy(RangeStartKey.data(), key, RangeStartKey.size());
}

void TDataCursor::SetRangeEndKey(const uint8_t* key) {
    if (!IsNaturalOrder()) std::memcpy(RangeEndKey.data(), key, RangeEndKey.size());
}

void TDataCursor::ActivateRange() {
    if (!IsNaturalOrder()) RangeActive = true;
}

void TDataCursor::ClearRange() {
    RangeStartKey.fill(0x00);
    RangeEndKey.fill(0xFF);
    RangeFirst = 1;
    RangeLast = Table != nullptr ? GetTableRecordCount() : 0;
    RangeActive = false;
}

void TDataCursor::SetRange(bool keyIsBuilt, const uint8_t* start, int32_t startFieldCount, const uint8_t* end,
                           int32_t endFieldCount) {
    if (!IsOpen || IsNaturalOrder()) return;
    if (IsRemote()) return SetRangeRemote(keyIsBuilt, start, startFieldCount, end, endFieldCount);
    InReadFrame(*this, [&] {
        const TIndexDescription& index = Position.Index;
        // A nil end is a key of zeros, as the remote form sends it.
        auto bound = [&](const uint8_t* given, int32_t fields, bool high, uint8_t* key) {
            MakeKey(keyIsBuilt, given, key);
            if ((fields > 0 && fields < index.FieldCount) || !index.Unique) {
                if (fields == 0) fields = index.FieldCount;
                const int32_t length = KeyPrefixLength(fields, 0);
                if (high != index.Descending) {
                    FillKeyHigh(key, length);
                } else {
                    FillKeyLow(key, length);
                }
            }
        };
        TKeyBuffer low{};
        TKeyBuffer high{};
        bound(start, startFieldCount, false, low.data());
        bound(end, endFieldCount, true, high.data());
        SetRangeStartKey(low.data());
        SetRangeEndKey(high.data());
        ActivateRange();
        UpdateRangeAndFilters();
        Reposition();
    });
}

void TDataCursor::ResetRange() {
    if (!IsOpen || IsNaturalOrder()) return;
    if (IsRemote()) return ResetRangeRemote();
    InReadFrame(*this, [&] {
        ClearRange();
        UpdateRangeAndFilters();
        Reposition();
    });
}

void TDataCursor::UpdateRangeOrdinals() {
    if (ComputingRange) return;
    ComputingRange = true;
    struct TGuard {
        bool& Flag;
        ~TGuard() { Flag = false; }
    } guard{ComputingRange};
    if (IsNaturalOrder() || !RangeActive) {
        RangeFirst = 1;
        RangeLast = GetTableRecordCount();
        return;
    }
    const int32_t k = Position.Index.KeySize;
    if (CompareKeys(RangeStartKey.data(), RangeEndKey.data(), k) > 0) {
        RangeFirst = RangeLast = 0;
        return;
    }
    for (;;) {
        bool restart = false;
        const int32_t first = RangeEdgeOrdinal(false, restart);
        const int32_t last = restart ? 0 : RangeEdgeOrdinal(true, restart);
        if (restart) continue;
        RangeFirst = first;
        RangeLast = last;
        return;
    }
}

int32_t TDataCursor::RangeEdgeOrdinal(bool end, bool& restart) {
    const int32_t k = Position.Index.KeySize;
    const uint8_t* edge = end ? RangeEndKey.data() : RangeStartKey.data();
    const int outside = end ? 1 : -1;
    TKeySpot spot;
    TSpotHold hold(*this, spot);
    if (!DescendToKey(edge, end, spot, restart)) return 0;
    if (CompareKeys(SpotKey(spot), edge, k) != outside) return spot.Ordinal;
    // Every key of the landing leaf lies outside: the edge key is in the linked leaf.
    if (!StepLeaf(spot, !end, restart)) return 0;
    return CompareKeys(SpotKey(spot), edge, k) == outside ? 0 : spot.Ordinal;
}

// ---- Record numbers ---------------------------------------------------------------------------

int32_t TDataCursor::GetRecNo() {
    if (IsNaturalOrder() || IsRemote()) return Ordinal;
    return Ordinal <= 0 ? 0 : Ordinal - RangeFirst + 1;
}

void TDataCursor::CatchUpViewCounts() {
    if (ViewCountsOutdated && !IsRemote()) UpdateRangeAndFilters();
}

int32_t TDataCursor::GetRecordCount() {
    if (IsRemote()) return RemoteRecordCount;
    CatchUpViewCounts();
    if (Filtered) return VisibleCount;
    if (RangeFirst <= 0 || RangeLast <= 0) return 0;
    return std::max(RangeLast - RangeFirst + 1, 0);
}

void TDataCursor::GotoOrdinal(int32_t n) {
    if (GetRecordCount() == 0) {
        ClearPosition();
        return;
    }
    if (!IsNaturalOrder()) {
        GotoOrdinalInKeyOrder(n);
        return;
    }
    if (n < 1) {
        GotoFirstKey();
        if (HasPosition()) Bof = true;
        return;
    }
    Bof = Eof = false;
    int32_t position = 0;
    int32_t counter = 0;
    const bool found = VisibleBitmap->FindNext(position, n, counter);
    PhysicalRecNo = position;
    Ordinal = counter;
    if (!found) Eof = true;
}

void TDataCursor::GotoOrdinalInKeyOrder(int32_t n) {
    // Record numbers count every key of the range, visible or not: without a
    // filter the first is 1 and the last the record count, so the bounds need
    // no descent.
    int32_t lowest = 1;
    int32_t highest = GetRecordCount();
    if (Filtered) {
        GotoFirstKey();
        if (!HasPosition()) return;
        lowest = GetRecNo();
        if (n < lowest) {
            Bof = true;
            Eof = false;
            return;
        }
        GotoLastKey();
        if (!HasPosition()) return;
        highest = GetRecNo();
    } else if (n < lowest) {
        GotoFirstKey();
        if (HasPosition()) Bof = true;
        return;
    }
    if (n > highest) {
        if (!Filtered) GotoLastKey();
        if (HasPosition()) {
            Eof = true;
            Bof = false;
        }
        return;
    }
    for (;;) {
        TKeySpot spot;
        TSpotHold hold(*this, spot);
        bool restart = false;
        bool beyond = false;
        bool found = DescendToOrdinal(n + RangeFirst - 1, spot, beyond, restart);
        if (found && !SpotVisible(spot)) {
            found = Settle(spot, true, restart);
            if (!found && !restart) {
                found = Settle(spot, false, restart);
                beyond = true;
            }
        }
        if (restart) continue;
        if (!found) {
            ClearPosition();
            return;
        }
        StorePosition(spot);
        Bof = false;
        Eof = beyond;
        return;
    }
}

bool TDataCursor::SetToRecNo(int32_t n) {
    if (!IsOpen) return false;
    if (IsRemote()) return SetToRecNoRemote(n);
    return InReadFrame(*this, [&] {
        GotoOrdinal(n);
        ReadCurrentRecord(1);
        return GetRecNo() == n;
    });
}

void TDataCursor::SnapToVisibleRecord() {
    if (GetRecordCount() == 0) {
        ClearPosition();
        return;
    }
    int32_t position = PhysicalRecNo > 0 ? PhysicalRecNo - 1 : 0;
    int32_t counter = 0;
    if (!VisibleBitmap->FindNext(position, 1, counter)) {
        position = PhysicalRecNo + 1;
        if (!VisibleBitmap->FindPrior(position, 1, counter)) {
            ClearPosition();
            return;
        }
    }
    PhysicalRecNo = position;
}

void TDataCursor::GotoPhysicalPosition(int32_t n) {
    if (n == 0) {
        // A bookmark of no record: before the first visible record.
        GotoFirstKey();
        if (HasPosition()) Bof = true;
        return;
    }
    Bof = Eof = false;
    PhysicalRecNo = std::clamp(n, 1, std::max(GetPhysicalRecordCount(), 1));
    SnapToVisibleRecord();
    if (HasPosition()) Ordinal = VisibleBitmap->CountBitsBefore(PhysicalRecNo) + 1;
}

void TDataCursor::Reposition() {
    if (IsNaturalOrder()) {
        // The flags follow the key-order rule: BOF (EOF) stays only while the
        // record is still the first (last).
        const bool bofBefore = Bof;
        const bool eofBefore = Eof;
        SnapToVisibleRecord();
        if (HasPosition()) {
            Ordinal = VisibleBitmap->CountBitsBefore(PhysicalRecNo) + 1;
            KeepFlagsAfterSeek(bofBefore, eofBefore);
        }
    } else {
        TKeyBuffer key{};
        BuildKey(CurrentRecord->GetData(), key.data(), CurrentRecord->GetData());
        GotoKey(key.data(), true, true);
    }
    ReadCurrentRecord(1);
}

void TDataCursor::ReadCurrentRecord(int32_t direction) {
    uint8_t* image = CurrentRecord->GetData();
    const size_t size = size_t(CurrentRecord->DataSize());
    bool read = false;
    // A read that finds the table changed has refreshed the cursor: the record
    // it stands on is asked for once more.
    for (int attempt = 0; attempt < 2 && !read; ++attempt) {
        const int32_t n = HasPosition() ? GetPhysicalRecNo() : 0;
        if (n <= 0) break;
        TRecord* record = nullptr;
        if (!ReadRecord(n, record, true, direction)) continue;
        std::memset(image, 0, size);
        std::memcpy(image, record->GetData(), std::min(size, size_t(record->DataSize())));
        ReleaseRecord(record);
        read = true;
    }
    if (!read) std::memset(image, 0, size);
    CalculateFields(image);
}

// ---- Bookmarks and other cursors ---------------------------------------------------------

int32_t TDataCursor::GetCurrentKeySize() const { return IsNaturalOrder() ? 4 : Position.Index.KeySize; }

const uint8_t* TDataCursor::GetCurrentKey() const {
    if (IsRemote()) return RemoteKey.data();
    if (CurrentLeaf == 0 || CurrentSlot < 1 || CurrentSlot > CurrentLeafKeys) return ZeroKey.data();
    return CurrentKey.data();
}

int32_t TDataCursor::GetPhysicalRecNo() const {
    if (IsNaturalOrder() || IsRemote()) return PhysicalRecNo;
    if (CurrentLeaf == 0 || CurrentSlot < 1 || CurrentSlot > CurrentLeafKeys) return 0;
    return CurrentReference;
}

void TDataCursor::GetBookmark(uint8_t* destination) {
    if (IsRemote()) {
        std::memcpy(destination, RemoteKey.data(), size_t(GetCurrentKeySize()));
    } else if (IsNaturalOrder()) {
        PutInt32(destination, PhysicalRecNo);
    } else {
        std::memcpy(destination, GetCurrentKey(), Position.Index.KeySize);
    }
}

int TDataCursor::CompareBookmarks(const uint8_t* a, const uint8_t* b) const {
    if (!IsNaturalOrder()) return CompareKeys(a, b, Position.Index.KeySize);
    const int32_t x = GetInt32(a);
    const int32_t y = GetInt32(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

bool TDataCursor::SetToBookmark(const uint8_t* bookmark, bool keepFlags, bool noLock) {
    if (!IsOpen || bookmark == nullptr) return false;
    if (IsRemote()) return SetToBookmarkRemote(bookmark, keepFlags, noLock);
    auto operation = [&] {
        if (IsNaturalOrder()) {
            // Flags kept here too: a cursor at BOF that lost it would pass
            // over its first record at the next read.
            const bool bofBefore = Bof;
            const bool eofBefore = Eof;
            GotoPhysicalPosition(GetInt32(bookmark));
            if (keepFlags) KeepFlagsAfterSeek(bofBefore, eofBefore);
        } else {
            GotoKey(bookmark, true, keepFlags);
        }
        ReadCurrentRecord(1);
        if (keepFlags) return true;
        TKeyBuffer now{};
        GetBookmark(now.data());
        return HasPosition() && CompareBookmarks(now.data(), bookmark) == 0;
    };
    if (noLock) return operation();
    return InReadFrame(*this, operation);
}

int16_t TDataCursor::SetToCursor(TDataCursor& other) {
    if (IsOpen && IsRemote()) return SetToCursorRemote(other);
    // A record image of another table would be read with this table's layout.
    if (!IsOpen || !other.IsOpen || other.Table != Table) return VARNOK_RECNOTFOUND;
    return InReadFrame(*this, [&]() -> int16_t {
        int16_t result = 0;
        if (IsNaturalOrder()) {
            const int32_t target = other.GetPhysicalRecNo();
            GotoPhysicalPosition(target);
            if (target == 0 || !HasPosition() || PhysicalRecNo != target) result = VARNOK_RECNOTFOUND;
        } else {
            TKeyBuffer key{};
            if (other.CurrentRecord && other.HasPosition()) {
                BuildKey(other.CurrentRecord->GetData(), key.data(), other.CurrentRecord->GetData());
                if (!GotoKey(key.data(), false, false)) result = VARNOK_RECNOTFOUND;
            } else {
                result = VARNOK_RECNOTFOUND;
            }
        }
        ReadCurrentRecord(1);
        return result;
    });
}

}  // namespace varnok3

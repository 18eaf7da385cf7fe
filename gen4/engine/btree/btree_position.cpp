/*
 * Derives record counts and numbers from a cursor's stored state, letting remote cursors answer
 * from what the server reported, and sets aside, restores or clears that state.
 */
#include "gen4/engine/btree/btree_position.h"

#include "gen4/engine/formats/index_page.h"

namespace varnok4 {

bool TCursorPath::PushPathLevel() {
    // At level 64 the path stays unchanged, since a deeper level would index past both arrays.
    if (Level >= MaxLevels) return false;
    ++Level;
    return true;
}

void TCursorPath::PopPathLevel() {
    if (Level > 1) --Level;
}

void TCursorPath::Reset() {
    Level = 1;
    ClearPathPages();
    ClearPathSlots();
}

TBTreePosition::TBTreePosition() = default;
// Defined here because destroying the `unique_ptr` members needs the complete `TPage`, which the
// header only declares.
TBTreePosition::~TBTreePosition() = default;

int32_t TBTreePosition::GetRecordCount() const {
    if (Remote) return RemoteRecordCount;
    if (Filtered) return FilteredCount;
    if (RangeFirstOrdinal <= 0 || RangeLastOrdinal <= 0) return 0;
    return RangeLastOrdinal - RangeFirstOrdinal + 1;
}

int32_t TBTreePosition::GetRecNo() const {
    if (Remote) return Ordinal;
    if (GetRecordCount() == 0 || Ordinal <= 0) return 0;
    // With a range starting at ordinal 5, ordinal 7 gives record number 3, filtered or not.
    return Ordinal - RangeFirstOrdinal + 1;
}

int32_t TBTreePosition::GetPhysicalRecNo() const {
    if (Remote) return PhysicalRecNo;
    if (GetRecordCount() == 0) return 0;
    if (IsNaturalOrder()) return PhysicalRecNo;
    if (!WorkPage || WorkSlot < 1 || WorkSlot > WorkPage->GetKeyCount()) return 0;
    return WorkPage->GetKeyReference(WorkSlot);
}

void TBTreePosition::SetAside() {
    // Only pointers move, so the leaf copy survives intact; `WorkSlot` has meaning only in that
    // page and is saved with it.
    std::swap(WorkPage, AsidePage);
    Aside = {.Ordinal = Ordinal,
             .WorkSlot = WorkSlot,
             .PhysicalRecNo = PhysicalRecNo,
             .KeyListPosition = KeyListPosition,
             .Bof = Bof,
             .Eof = Eof};
}

void TBTreePosition::TakeBack() {
    std::swap(WorkPage, AsidePage);
    Ordinal = Aside.Ordinal;
    WorkSlot = Aside.WorkSlot;
    PhysicalRecNo = Aside.PhysicalRecNo;
    KeyListPosition = Aside.KeyListPosition;
    Bof = Aside.Bof;
    Eof = Aside.Eof;
}

void TBTreePosition::ClearPosition() {
    Ordinal = 0;
    RangeFirstOrdinal = 0;
    RangeLastOrdinal = 0;
    FilteredCount = 0;
    PhysicalRecNo = 0;
    KeyListPosition = 0;
    Bof = true;
    Eof = true;
    WorkSlot = 0;
    // The buffer is kept for reuse; a new position has none yet.
    if (WorkPage) WorkPage->Clear(IndexNumber);
}

}  // namespace varnok4

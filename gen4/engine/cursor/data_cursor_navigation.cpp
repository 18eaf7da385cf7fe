// Navigation of a table cursor: first, last, next, prior, by n, to a record
// number and to another cursor's record; record numbers and counts; reading the
// current record; repositioning after a change; read-ahead sizes; and the
// record blocks the server fills for its clients.
//
// The cursor moves in one of three modes, chosen by its state:
// - natural order (index 255): the view is the set bits of `FilterBitmap`, the
//   position `PhysicalRecNo`; moves are bitmap searches and read no pages;
// - key list (`UsesKeyList`): a small filtered share of the table whose visible
//   keys are listed in index order; a move picks the list entry and descends to
//   its key, which also gives the ordinal. The activation only owes the list:
//   placing the cursor, record numbers and counts need none, and the first
//   operation that needs the list order builds it (`EnsureFilteredKeyList`);
// - index walk: the position is a private copy of a leaf (`WorkPage`,
//   `WorkSlot`, `Ordinal`); moves step key by key with the B-tree's variant for
//   the cursor's range and filter.
//
// Every move ends in one of three states: on a visible record with both flags
// off; on the first (last) visible record with `Bof` (`Eof`) after an attempt to
// move beyond it; or nowhere, both flags on, when the view is empty. Reaching an
// end is reported (8705, 8706, 8709), never raised.
//
// The bitmaps, counts and key list were built at some moment; another program
// may have changed the table since. Three things keep the view honest:
// - the record a move lands on is tested again (`SkipToVisibleRecord`), so a
//   record deleted or changed by another user drops out of the view at once;
// - a page or record read that finds the shared table reloaded makes the step
//   start again from the current key, found afresh in the reloaded index
//   (`RepositionByKey`), with the view brought up to date first; in key-list
//   mode also when the descent to a list entry met the reload and found the
//   entry again;
// - a refresh at the start of an operation that finds the record the cursor
//   stood on gone (or hidden) leaves the cursor on its neighbour; a next or
//   prior move takes that neighbour as its first step when it lies in the
//   move's direction (`RepositionShift`).
//
// An append, modify or delete without Reposition (the bulk edits of the SQL
// engine and the table operations) leaves the view's counts as they were and
// marks them outdated. The record count and number readers, moves by record
// number, the short-cuts for an empty view, and a walk from either end of a
// natural-order view bring them up to date first (`CatchUpViewCounts`); a
// move over a view with records pays nothing. A view under an active filter
// that still has records keeps its bitmaps, count and record numbers until
// the next refresh: the records a move lands on are tested again, records
// appended since stay out of it.
//
// Natural order shows live records only: a deleted slot is never counted or
// visited, so the record test refuses deleted records there as well.
//
// Public operations run inside one read frame each. The frame is a flag, not a
// count: the first `EndRead` releases the table's read lock, so the operations
// here never call a framed operation from inside another; they share unframed
// bodies instead.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <type_traits>

#include "gen4/engine/btree/btree.h"
#include "gen4/engine/btree/btree_pages.h"
#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/uncached_records.h"
#include "gen4/engine/core/request_codes.h"
#include "gen4/engine/formats/data_file.h"
#include "gen4/engine/formats/data_file_format.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/formats/index_page.h"
#include "gen4/engine/tables/session.h"

namespace varnok4 {

namespace {

using L = TDataFileLayout;

// Runs `operation` inside the cursor's read frame; the frame is left also when
// the operation raises.
template <class Operation>
auto InReadFrame(TDataCursor& cursor, Operation&& operation) -> decltype(operation()) {
    if constexpr (std::is_void_v<decltype(operation())>) {
        try {
            cursor.BeginRead();
            operation();
        } catch (...) {
            cursor.EndRead();
            throw;
        }
        cursor.EndRead();
    } else {
        try {
            cursor.BeginRead();
            auto result = operation();
            cursor.EndRead();
            return result;
        } catch (...) {
            cursor.EndRead();
            throw;
        }
    }
}

// Runs a move that goes on from the position (next, prior and their record
// blocks) inside the read frame. The refresh at the start of the frame may
// have found the record the cursor stood on gone, or no longer visible, and
// moved the cursor onto the nearest record of the view as it is now; when that
// record lies in the move's direction (`forward`), it already is the move's
// first step, and `move` is told so that it passes over nothing.
template <class Move>
auto InContinuingFrame(TDataCursor& cursor, bool forward, Move&& move) {
    cursor.RepositionShift = 0;
    return InReadFrame(cursor, [&] { return move(cursor.RepositionShift == (forward ? 1 : -1)); });
}

void ZeroRecord(const TDataCursor& cursor, uint8_t* buffer) {
    if (buffer != nullptr && cursor.RecordSize > 0) std::memset(buffer, 0, size_t(cursor.RecordSize));
}

void CopyCurrentRecord(const TDataCursor& cursor, uint8_t* buffer) {
    if (buffer != nullptr && cursor.RecordSize > 0) {
        std::memcpy(buffer, cursor.CurrentRecord.data(), size_t(cursor.RecordSize));
    }
}

// The number of steps of a move, without overflow for the smallest int32.
int64_t Steps(int32_t n) { return n < 0 ? -int64_t(n) : int64_t(n); }

// A natural-order key or bookmark: the 4-byte physical record number.
int32_t PhysicalNumberOf(const uint8_t* key) { return GetInt32LE(key); }

// --- Moves ---------------------------------------------------------------------

// Another program changed the table since the view was built, and the cursor
// may follow (the SQL engine keeps some cursors on the view they started with).
bool ViewCanCatchUp(TDataCursor& cursor) { return !cursor.SuppressRefresh && cursor.TableChanged(); }

// What a move of one mode did: finished; met a reloaded table or an emptied
// page and must start again from the current key; or dropped a stale entry of
// the key list and must simply be made again.
enum class TMoveOutcome { Done, Restart, Again };

TMoveOutcome MoveNatural(TDataCursor& cursor, int32_t n) {
    TBTreePosition& p = cursor.Position;
    p.Ordinal = 0;
    int32_t record = p.PhysicalRecNo;
    const int32_t count = int32_t(std::min<int64_t>(Steps(n), INT32_MAX));
    const bool moved = n > 0 ? p.FilterBitmap.FindNext(record, count) : p.FilterBitmap.FindPrior(record, count);
    if (moved) {
        // A successful move keeps the flags as they were.
        p.PhysicalRecNo = record;
        return TMoveOutcome::Done;
    }
    // Fewer visible records than asked: the move stops on the last (first) one,
    // as in index order, so that a later step counts from the end of the view.
    record = n > 0 ? p.FilterBitmap.GetSize() + 1 : 0;
    if (n > 0 ? p.FilterBitmap.FindPrior(record, 1) : p.FilterBitmap.FindNext(record, 1)) p.PhysicalRecNo = record;
    p.Bof = n < 0;
    p.Eof = n > 0;
    return TMoveOutcome::Done;
}

TMoveOutcome MoveInKeyList(TDataCursor& cursor, int32_t n) {
    TBTreePosition& p = cursor.Position;
    const int64_t last = int64_t(p.FilteredKeyList.size()) - 1;
    int64_t target = int64_t(p.KeyListPosition) + n;
    bool bof = false;
    bool eof = false;
    if (n > 0 && target > last) {
        target = last;
        eof = true;
    } else if (n < 0 && target < 0) {
        target = 0;
        bof = true;
    }
    target = std::clamp<int64_t>(target, 0, last);
    const bool found = cursor.GotoKeyCounting(p.FilteredKeyList[size_t(target)].data());
    // A page read that found the table reloaded made the descent start again
    // in the index as it is now, but the list and the bitmaps still show the
    // table as it was: the view is built again and the move starts over.
    if (ViewCanCatchUp(cursor)) return TMoveOutcome::Restart;
    if (!found) {
        if (p.GetRecordCount() == 0) return TMoveOutcome::Done;
        // The entry's record is gone from the index: it leaves the list and
        // the move is made without it.
        p.FilteredKeyList.erase(p.FilteredKeyList.begin() + std::ptrdiff_t(target));
        if (target <= p.KeyListPosition && p.KeyListPosition > 0) --p.KeyListPosition;
        return TMoveOutcome::Again;
    }
    p.KeyListPosition = int32_t(target);
    p.Bof = bof;
    p.Eof = eof;
    return TMoveOutcome::Done;
}

TMoveOutcome MoveInIndex(TDataCursor& cursor, int32_t n) {
    TBTreePosition& p = cursor.Position;
    TBTree& tree = cursor.GetTree();
    TIndexPages& pages = cursor.GetPages();
    if (!p.WorkPage || p.WorkPage->Number < 1 || p.WorkSlot < 1) return TMoveOutcome::Restart;

    // The copy may be older than the page: other cursors of this program share
    // the cache and may have changed it. The page's version tells: an unchanged
    // page is not copied again.
    {
        TPage* cached = nullptr;
        if (!pages.ReadIndexPage(p.WorkPage->Number, cached)) return TMoveOutcome::Restart;
        TPinnedPage pin(pages, cached);
        if (!cached->IsLeaf() || cached->GetKeyCount() < 1) return TMoveOutcome::Restart;
        if (!p.WorkPage->IsCopyOf(*cached)) {
            p.WorkPage->Assign(*cached);
        } else {
            assert(p.WorkPage->SameContents(*cached));
        }
    }
    TPage& page = *p.WorkPage;
    int32_t slot = std::clamp(p.WorkSlot, 1, page.GetKeyCount());
    int32_t ordinal = p.Ordinal;
    const bool forward = n > 0;
    bool atEnd = false;
    for (int64_t step = Steps(n); step > 0; --step) {
        const TStepResult result =
            forward ? tree.NextMatchingKey(page, slot, ordinal) : tree.PriorMatchingKey(page, slot, ordinal);
        if (result.Retry) return TMoveOutcome::Restart;
        if (result.Found) continue;
        if (result.Moved) {
            // The failed step left the last valid key (past the range end, or
            // onto keys whose records are hidden): back to the last visible one.
            const TStepResult back =
                forward ? tree.PriorMatchingKey(page, slot, ordinal) : tree.NextMatchingKey(page, slot, ordinal);
            if (back.Retry) return TMoveOutcome::Restart;
            if (!back.Found) {
                cursor.ClearPosition();
                return TMoveOutcome::Done;
            }
        }
        atEnd = true;
        break;
    }
    p.WorkSlot = slot;
    p.Ordinal = ordinal;
    p.Bof = atEnd && !forward;
    p.Eof = atEnd && forward;
    return TMoveOutcome::Done;
}

// The key at the position (index order), copied; false when there is none.
bool CopyPositionKey(TDataCursor& cursor, TKeyBuffer& key) {
    const uint8_t* current = cursor.GetTree().GetCurrentKey();
    if (current == nullptr) return false;
    // Keys are compared over the key size: the rest of the buffer is never read.
    std::memcpy(key.data(), current, size_t(cursor.Position.KeySize));
    return true;
}

// Brings the view up to date when another program changed the table, then
// stands on `key` (or the nearest visible key; the first one without a key).
void RepositionOnKey(TDataCursor& cursor, const uint8_t* key) {
    if (ViewCanCatchUp(cursor)) {
        cursor.SaveChangeCounters();
        cursor.UpdateViewState();
    }
    if (cursor.Position.IsNaturalOrder()) return;
    if (key == nullptr) {
        cursor.GotoFirstKey();
        return;
    }
    cursor.GotoKey(key, true);
}

// After a move met a reloaded table and the cursor found its key again, the
// steps still to take: landing on the key after a vanished one is already one
// step forwards, landing on the key before it one step backwards.
int32_t RemainingSteps(TDataCursor& cursor, int32_t n, const uint8_t* startKey) {
    TBTreePosition& p = cursor.Position;
    const uint8_t* landed = cursor.GetTree().GetCurrentKey();
    if (landed == nullptr || p.GetRecordCount() == 0) return n;
    if (startKey == nullptr) return n > 0 ? n - 1 : n;
    const int c = cursor.GetTree().CompareKeys(landed, startKey, p.KeySize);
    if (c > 0 && n > 0) return n - 1;
    if (c < 0 && n < 0) return n + 1;
    return n;
}

// --- Reading and skipping -------------------------------------------------------

bool CurrentRecordPasses(TDataCursor& cursor) {
    const int32_t number = cursor.GetPhysicalRecNo();
    if (number < 1) return false;
    const uint8_t* record = cursor.CurrentRecord.data();
    if (cursor.Position.IsNaturalOrder() && TDataCursor::GetRecordStatus(record) == L::StatusDeleted) {
        // Natural order shows live records only.
        ++cursor.Position.ViewChanges;
        cursor.Position.FilterBitmap.ClearBit(number);
        return false;
    }
    return cursor.RecordMatchesFilters(number, record);
}

// A record that failed its test leaves the view: the count is taken again and
// its key leaves the key list. `nextForward` is the direction of the move that
// follows: when the current entry of the list goes, the entries behind it move
// down by one, and the position is set so that the move lands on the entry
// that came after (before) it.
void DropCurrentFromView(TDataCursor& cursor, bool nextForward) {
    TBTreePosition& p = cursor.Position;
    cursor.CountFilteredRecords();
    // A list built only now comes from the bitmap, which the record has left
    // already: the cursor stands just before the entry its key would take.
    const bool builtWithout = p.OwesKeyList();
    cursor.EnsureFilteredKeyList();
    if (!p.UsesKeyList()) {
        cursor.RemoveFilteredKey(cursor.CurrentRecord.data());
        return;
    }
    TKeyBuffer key{};
    cursor.BuildKey(cursor.CurrentRecord.data(), key.data());
    int32_t at = 0;
    const bool listed = cursor.GetTree().SearchFilterKeys(key.data(), at);
    if (builtWithout && !listed) {
        // As if its entry had stood at `at` and just left the list.
        p.KeyListPosition = nextForward ? at - 1 : at;
        return;
    }
    const size_t before = p.FilteredKeyList.size();
    cursor.RemoveFilteredKey(cursor.CurrentRecord.data());
    if (listed && p.FilteredKeyList.size() < before) {
        if (at < p.KeyListPosition || (at == p.KeyListPosition && nextForward)) --p.KeyListPosition;
    }
}

// --- Bodies of the framed operations ----------------------------------------------

// The place a walk to the first key lands on.
struct TKeyLanding {
    int32_t Ordinal = 0;
    int32_t WorkPageNumber = 0;
    uint64_t WorkPageVersion = 0;
    int32_t WorkSlot = 0;
    int32_t PhysicalRecNo = 0;
    int32_t KeyListPosition = 0;

    explicit TKeyLanding(const TBTreePosition& p)
        : Ordinal(p.Ordinal),
          WorkPageNumber(p.WorkPage ? p.WorkPage->Number : 0),
          WorkPageVersion(p.WorkPage ? p.WorkPage->Version : 0),
          WorkSlot(p.WorkSlot),
          PhysicalRecNo(p.PhysicalRecNo),
          KeyListPosition(p.KeyListPosition) {}
    bool operator==(const TKeyLanding&) const = default;
};

// True when the cursor ends before the first record on the very place the
// walk to the first key landed: a fetch forward from there may start on it
// without walking again, as long as nothing changed. Not for a filtered
// view, whose walk depends on what it skipped before.
bool BeginAtFirst(TDataCursor& cursor) {
    cursor.GotoFirstKey();
    const TBTreePosition& p = cursor.Position;
    const bool landed = !p.Bof && !p.Eof && !p.Filtered;
    const TKeyLanding landing(p);
    cursor.ReadCurrentRecord(rdForward);
    cursor.SkipToVisibleRecord(rdForward);
    // An index view without filters whose first key's record shows: no key
    // of the view comes before it, so the step back below would fail on it
    // and read the same record again. Before it is where it ends.
    if (landed && !p.IsNaturalOrder() && !p.Bof && !p.Eof && TKeyLanding(p) == landing) {
        cursor.Position.Bof = true;
        return true;
    }
    // Fails on the first visible record and sets `Bof` there.
    cursor.MoveBy(-1);
    cursor.ReadCurrentRecord(rdBackward);
    cursor.SkipToVisibleRecord(rdBackward);
    return landed && p.Bof && !p.Eof && TKeyLanding(p) == landing;
}

void EndAtLast(TDataCursor& cursor) {
    cursor.GotoLastKey();
    cursor.ReadCurrentRecord(rdBackward);
    cursor.SkipToVisibleRecord(rdBackward);
    cursor.MoveBy(1);
    cursor.ReadCurrentRecord(rdForward);
    cursor.SkipToVisibleRecord(rdForward);
}

// After a forward step whose mark vouches for the view (an exclusive table
// with records, no range, no filters), the record at the position shows
// when it is live: what `SkipToVisibleRecord` would find.
bool LiveAfterMarkedStep(TDataCursor& cursor) {
    const TBTreePosition& p = cursor.Position;
    const TDataCursor::TLeafMark& m = cursor.LeafMark;
    return m.Valid && m.Records > 0 && p.WorkSlot == m.WorkSlot && p.Ordinal == m.Ordinal && !p.Bof && !p.Eof &&
           TDataCursor::GetRecordStatus(cursor.CurrentRecord.data()) == L::StatusLive;
}

uint16_t FetchNext(TDataCursor& cursor, uint8_t* buffer, bool stepMade) {
    bool stepped = false;
    if (cursor.Position.Bof) {
        // Still where SetToBegin left it, before the first record on that
        // record's own place: the walk would land there again.
        // The record SetToBegin read there is the one held, and it showed
        // then: nothing changed since, so reading it again would only copy
        // the same bytes. Computed fields are worked out at every read.
        if (cursor.BeginMark.FirstInPlace && !cursor.Position.Eof && cursor.StillAtBegin()) {
            cursor.Position.Bof = false;
            if (!cursor.HasComputedFields) {
                CopyCurrentRecord(cursor, buffer);
                return FetchOk;
            }
        } else {
            cursor.GotoFirstKey();
        }
    } else if (!stepMade) {
        cursor.MoveBy(1);
        stepped = true;
    }
    cursor.ReadCurrentRecord(rdForward);
    // The step just made left its mark (`MoveBy`), which tells the view.
    if (!stepped || !LiveAfterMarkedStep(cursor)) cursor.SkipToVisibleRecord(rdForward);
    if (cursor.Position.Eof) {
        ZeroRecord(cursor, buffer);
        return VARNOK_EOF;
    }
    CopyCurrentRecord(cursor, buffer);
    return FetchOk;
}

uint16_t FetchPrior(TDataCursor& cursor, uint8_t* buffer, bool stepMade) {
    if (cursor.Position.Eof) {
        cursor.GotoLastKey();
    } else if (!stepMade) {
        cursor.MoveBy(-1);
    }
    cursor.ReadCurrentRecord(rdBackward);
    cursor.SkipToVisibleRecord(rdBackward);
    if (cursor.Position.Bof) {
        ZeroRecord(cursor, buffer);
        return VARNOK_BOF;
    }
    CopyCurrentRecord(cursor, buffer);
    return FetchOk;
}

// The result of the record at the position as it stands: 8709 nowhere, 8705 and
// 8706 at an end (buffer zeroed), else 0 with the record copied.
uint16_t ReportCurrent(TDataCursor& cursor, uint8_t* buffer) {
    const TBTreePosition& p = cursor.Position;
    uint16_t result = FetchOk;
    if (p.Bof && p.Eof) {
        result = VARNOK_NOCURRREC;
    } else if (p.Bof) {
        result = VARNOK_BOF;
    } else if (p.Eof) {
        result = VARNOK_EOF;
    }
    if (result != FetchOk) {
        ZeroRecord(cursor, buffer);
    } else {
        CopyCurrentRecord(cursor, buffer);
    }
    return result;
}

uint16_t FetchCurrent(TDataCursor& cursor, uint8_t* buffer) {
    cursor.ReadCurrentRecord(rdNone);
    cursor.SkipToVisibleRecord(rdNone);
    return ReportCurrent(cursor, buffer);
}

void GoToRecNo(TDataCursor& cursor, int32_t n) {
    cursor.GotoOrdinal(n);
    TBTreePosition& p = cursor.Position;
    if (p.IsNaturalOrder() && p.Eof && !p.Bof) {
        // Beyond the last visible record: stand on it, at the end.
        cursor.GotoLastKey();
        if (p.GetRecordCount() > 0) p.Eof = true;
    }
    cursor.ReadLandedRecord();
}

bool GoToBookmark(TDataCursor& cursor, const uint8_t* bookmark) {
    return cursor.SetToBookmark(bookmark, false, true);
}

}  // namespace

// ======================= Record numbers and counts ================================

int32_t TDataCursor::GetRecNo() {
    CatchUpViewCounts();
    return Position.GetRecNo();
}

int32_t TDataCursor::GetRecordCount() {
    CatchUpViewCounts();
    return Position.GetRecordCount();
}

int32_t TDataCursor::GetPhysicalRecNo() const { return Position.GetPhysicalRecNo(); }

int32_t TDataCursor::GetTableRecordCount() { return Table != nullptr ? Table->GetRecordCount() : 0; }

void TDataCursor::SetTableRecordCount(int32_t count) {
    if (Table != nullptr) Table->SetRecordCount(count);
}

bool TDataCursor::InTransaction() { return Table != nullptr && Table->InTransaction(); }

// ======================= Positioning on the B-tree =================================

void TDataCursor::CatchUpAtViewEdge() {
    if (ViewCountsOutdated && (Position.IsNaturalOrder() || Position.GetRecordCount() == 0)) CatchUpViewCounts();
}

bool TDataCursor::GotoFirstKey() {
    CatchUpAtViewEdge();
    return GetTree().GotoFirstKey();
}

bool TDataCursor::GotoLastKey() {
    CatchUpAtViewEdge();
    return GetTree().GotoLastKey();
}

bool TDataCursor::GotoKey(const uint8_t* key, bool nearest) {
    CatchUpIfViewEmpty();
    TBTreePosition& p = Position;
    if (!p.IsNaturalOrder()) return GetTree().GotoKey(key, nearest, false);
    if (p.GetRecordCount() == 0) {
        ClearPosition();
        return false;
    }
    const int32_t number = PhysicalNumberOf(key);
    if (p.FilterBitmap.GetBit(number)) {
        p.PhysicalRecNo = number;
        p.Ordinal = 0;
        p.Bof = false;
        p.Eof = false;
        return true;
    }
    if (!nearest) return false;
    // The first visible record after it, else the last one with EOF set.
    int32_t record = std::clamp(number, 0, p.FilterBitmap.GetSize());
    if (p.FilterBitmap.FindNext(record, 1)) {
        p.PhysicalRecNo = record;
        p.Bof = false;
        p.Eof = false;
    } else if (GotoLastKey()) {
        p.Eof = true;
    }
    p.Ordinal = 0;
    return false;
}

bool TDataCursor::GotoKeyCounting(const uint8_t* key) {
    CatchUpIfViewEmpty();
    return GetTree().GotoKeyCounting(key);
}

bool TDataCursor::GotoKeyExact(const uint8_t* key) {
    CatchUpIfViewEmpty();
    return GetTree().GotoKeyExact(key);
}

void TDataCursor::GotoOrdinal(int32_t n) {
    // Record numbers count from the range's first ordinal.
    CatchUpViewCounts();
    GetTree().GotoOrdinal(n);
}

void TDataCursor::GotoPhysicalPosition(int32_t n) { GetTree().GotoPhysicalPosition(n); }

void TDataCursor::UpdateRangeOrdinals() {
    TBTreePosition& p = Position;
    ++p.ViewChanges;
    // An unfiltered view's counts are its range ordinals alone.
    if (!p.Filtered) ViewCountsOutdated = false;
    if (!p.Filtered || !p.RangeActive || p.IsNaturalOrder()) {
        GetTree().UpdateRangeOrdinals();
        return;
    }
    // Record numbers count the keys of the range also while filters are active
    // (the filters only leave gaps), so a filtered cursor needs the range's
    // ordinals too; its count still comes from the filters.
    p.Filtered = false;
    try {
        GetTree().UpdateRangeOrdinals();
    } catch (...) {
        p.Filtered = true;
        throw;
    }
    p.Filtered = true;
}

void TDataCursor::CatchUpViewCounts() {
    if (!ViewCountsOutdated) return;
    TBTreePosition& p = Position;
    if (!p.Filtered) {
        UpdateRangeOrdinals();
        return;
    }
    const bool filterActive = AnyFilterActive();
    if (p.IsNaturalOrder() && !filterActive && !p.RangeActive) {
        // The view is every live record: counting them again gives the new
        // records their bits and leaves the position alone.
        UpdateRangeOrdinals();
        CountFilteredRecords();
        ViewCountsOutdated = false;
        return;
    }
    // The filters' bitmaps are evaluated again only for a view that claims to
    // be empty, where the cursor stands nowhere and a new key list cannot
    // disagree with its position. A view with records keeps its bitmaps (each
    // record a move lands on is tested again) until the next refresh.
    if (p.GetRecordCount() == 0) UpdateViewState();
}

void TDataCursor::ClearPosition() { Position.ClearPosition(); }

// ======================= Moves ========================================================

void TDataCursor::MoveBy(int32_t n) {
    if (n == 1 && StepWithinLeaf()) return;
    // Only a forward step of one leaves a mark for the next one.
    LeafMark.Valid = false;
    MoveSteps(n);
    if (n == 1 && !Position.IsNaturalOrder()) LeafMark = MarkOfLeaf();
}

void TDataCursor::MoveSteps(int32_t n) {
    TBTreePosition& p = Position;
    if (n != 0) CatchUpIfViewEmpty();
    while (n != 0) {
        if (p.GetRecordCount() == 0) {
            ClearPosition();
            return;
        }
        if (p.IsNaturalOrder()) {
            MoveNatural(*this, n);
            return;
        }
        // The key the move begins on: a move that has to start again finds it
        // afresh in the index as it is now. Only its key size of bytes is
        // filled (every step makes one).
        TKeyBuffer start;
        const bool hasKey = CopyPositionKey(*this, start);
        // Moves by the list once it is built; an owed one is built now.
        EnsureFilteredKeyList();
        const TMoveOutcome outcome = p.UsesKeyList() ? MoveInKeyList(*this, n) : MoveInIndex(*this, n);
        if (outcome == TMoveOutcome::Done) return;
        if (outcome == TMoveOutcome::Again) continue;
        RepositionOnKey(*this, hasKey ? start.data() : nullptr);
        n = RemainingSteps(*this, n, hasKey ? start.data() : nullptr);
        if (n == 0 && p.GetRecordCount() > 0) {
            p.Bof = false;
            p.Eof = false;
        }
    }
}

TDataCursor::TLeafMark TDataCursor::MarkOfLeaf() {
    const TBTreePosition& p = Position;
    TLeafMark m;
    // Another program may change a shared table between two calls; a range
    // or filters make a step test the keys it passes.
    if (p.IsNaturalOrder() || p.Filtered || p.RangeActive || p.Bof || p.Eof || !p.WorkPage || p.WorkSlot < 1 ||
        p.WorkSlot > p.WorkPage->GetKeyCount() || Table == nullptr || !Exclusive || IsRemote())
        return m;
    m.Valid = true;
    m.Table = Table;
    m.IndexVersion = Table->IndexFile->LastBufferVersion();
    m.IndexChanges = Table->GetIndexChangeCount();
    m.Records = Table->GetRecordFileCount();
    m.CountGeneration = Table->GetRecordsCountGeneration();
    m.ReloadGeneration = Table->GetRecordsReloadGeneration();
    m.ViewChanges = p.ViewChanges;
    m.IndexNumber = p.IndexNumber;
    m.WorkPageNumber = p.WorkPage->Number;
    m.WorkPageVersion = p.WorkPage->Version;
    m.WorkSlot = p.WorkSlot;
    m.Ordinal = p.Ordinal;
    return m;
}

bool TDataCursor::StepWithinLeaf() {
    if (!LeafMark.Valid) return false;
    TBTreePosition& p = Position;
    if (p.WorkSlot != LeafMark.WorkSlot || !p.WorkPage || p.WorkSlot >= p.WorkPage->GetKeyCount() ||
        MarkOfLeaf() != LeafMark)
        return false;
    // The walk's own step to the next key of its leaf.
    ++p.WorkSlot;
    ++p.Ordinal;
    LeafMark.WorkSlot = p.WorkSlot;
    LeafMark.Ordinal = p.Ordinal;
    return true;
}

TDataCursor::TRecordsMark TDataCursor::RecordsMark() {
    if (Table == nullptr) return {};
    return {Table, GetTableStamp(), Table->GetRecordsCountGeneration(), Table->GetRecordsReloadGeneration()};
}

void TDataCursor::MarkRecordsInKeyOrder() {
    KeyOrder = {Table != nullptr && !Position.IsNaturalOrder(), Position.IndexNumber, RecordsMark()};
}

bool TDataCursor::RecordsInKeyOrder() {
    if (!KeyOrder.Valid) return false;
    // Any change of the records or indexes ends it for good.
    KeyOrder.Valid = KeyOrder.Table == RecordsMark();
    return KeyOrder.Valid && KeyOrder.IndexNumber == Position.IndexNumber;
}

void TDataCursor::RepositionByKey() {
    TKeyBuffer key{};
    const bool hasKey = !Position.IsNaturalOrder() && CopyPositionKey(*this, key);
    RepositionOnKey(*this, hasKey ? key.data() : nullptr);
}

// ======================= Reading and skipping =======================================

void TDataCursor::ReadCurrentRecord(TReadDirection direction) {
    for (;;) {
        const int32_t number = GetPhysicalRecNo();
        if (number < 1) {
            ClearRecordBuffer(CurrentRecord.data());
            break;
        }
        if (direction == rdForward && (ForwardWindows == nullptr || ForwardRun.Windows)) FollowForwardRun(number);
        if (direction == rdForward && ForwardWindows != nullptr) {
            const uint8_t* image = ForwardWindows->Image(
                number, [&] { return GetReadAheadCount(ForwardWindows->WindowRecords(), rdForward); });
            if (image != nullptr) {
                std::memcpy(CurrentRecord.data(), image, size_t(RecordSize));
                break;
            }
        }
        TRecord* record = nullptr;
        if (ReadRecord(number, record, direction != rdNone, direction)) {
            std::memcpy(CurrentRecord.data(), record->Bytes(), size_t(RecordSize));
            ReleaseRecordBuffer(record);
            break;
        }
        // The table was reloaded: the position may name another record now.
        RepositionByKey();
    }
    ComputeFields(CurrentRecord.data());
}

// Records read forward one after another arrive in the file's order, so a
// window read past the cache is used whole, where the cache would recycle a
// buffer for every record. A run takes windows once it is
// `ForwardRunBeforeWindows` records long (a short run or a jump reads through
// the cache as before), and only on an exclusive table, which no other
// program changes. A window holds the records as the file had them; the
// cache's own copies still win. It goes as soon as any buffer of the data
// file is made, loaded, changed or dropped, or the file's record count moves
// (a write through any cursor of the table, a commit that frees the cache, a
// rollback, an emptied table): the run then starts counting again.
void TDataCursor::FollowForwardRun(int32_t number) {
    TForwardRun& run = ForwardRun;
    const bool next = number == run.Last + 1;
    run.Last = number;
    if (run.Windows) {
        const TDataFile& file = *Table->DataFile;
        if (next && file.LastBufferVersion() == run.Clock && file.BufferCount() == run.Buffers &&
            Table->GetRecordFileCount() == run.Units)
            return;
        ForwardWindows.reset();
        run.Windows = false;
        run.Length = 0;
        return;
    }
    run.Length = next ? run.Length + 1 : 0;
    if (run.Length != ForwardRunBeforeWindows || !Exclusive || IsRemote() || Table == nullptr) return;
    ReadForwardPastCache(GetPhysicalRecordCount() - number + 1);
    run.Last = number;
    if (ForwardWindows == nullptr) return;
    run.Windows = true;
    run.Clock = Table->DataFile->LastBufferVersion();
    run.Buffers = Table->DataFile->BufferCount();
    run.Units = Table->GetRecordFileCount();
}

void TDataCursor::ReadForwardPastCache(int32_t visits) {
    ForwardWindows.reset();
    ForwardRun = {};
    if (visits <= 0 || !Active || IsRemote() || Table == nullptr) return;
    // A pass whose records the cache mostly holds already reads them there:
    // a window would only be asked, record by record, to leave them to it.
    if (Table->DataFile->BufferCount() >= visits / 2) return;
    ForwardWindows = std::make_unique<TUncachedRecords>(*this, visits);
    if (!ForwardWindows->Active()) ForwardWindows.reset();
}

void TDataCursor::ReadLandedRecord() {
    ReadCurrentRecord(rdNone);
    SkipToVisibleRecord(rdForward);
}

void TDataCursor::ReadPhysicalRecord(int32_t n, const uint8_t* image) {
    TBTreePosition& p = Position;
    p.PhysicalRecNo = n;
    p.Bof = false;
    p.Eof = false;
    if (n < 1 || n > GetPhysicalRecordCount()) {
        ClearRecordBuffer(CurrentRecord.data());
    } else if (image != nullptr) {
        std::memcpy(CurrentRecord.data(), image, size_t(RecordSize));
    } else {
        TRecord* record = nullptr;
        // A record keeps its number across a reload: the read is simply done again.
        while (!ReadRecord(n, record)) {
        }
        std::memcpy(CurrentRecord.data(), record->Bytes(), size_t(RecordSize));
        ReleaseRecordBuffer(record);
    }
    ComputeFields(CurrentRecord.data());
}

void TDataCursor::SkipToVisibleRecord(TReadDirection direction) {
    TBTreePosition& p = Position;
    const bool backwardsFirst = direction == rdBackward;
    // First the preferred direction up to its end of the view...
    while (backwardsFirst ? !p.Bof : !p.Eof) {
        if (CurrentRecordPasses(*this)) return;
        DropCurrentFromView(*this, !backwardsFirst);
        MoveBy(backwardsFirst ? -1 : 1);
        ReadCurrentRecord(backwardsFirst ? rdBackward : rdForward);
    }
    // ...then back from there: a record found this way stands at that end.
    while (backwardsFirst ? !p.Eof : !p.Bof) {
        if (CurrentRecordPasses(*this)) {
            if (backwardsFirst) {
                p.Bof = true;
            } else {
                p.Eof = true;
            }
            return;
        }
        DropCurrentFromView(*this, backwardsFirst);
        MoveBy(backwardsFirst ? 1 : -1);
        ReadCurrentRecord(backwardsFirst ? rdForward : rdBackward);
    }
    p.Bof = true;
    p.Eof = true;
}

// ======================= Navigation ===================================================

void TDataCursor::SetToBegin() {
    if (IsRemote()) return RemoteSetToBegin();
    InReadFrame(*this, [&] {
        // The frame's refresh has brought in what others changed: a cursor
        // still where the last SetToBegin left it, over the same table and
        // view, would only find the same place again.
        if (StillAtBegin()) return;
        BeginMark.Valid = false;
        const bool firstInPlace = BeginAtFirst(*this);
        MarkAtBegin();
        BeginMark.FirstInPlace = BeginMark.Valid && firstInPlace;
    });
}

void TDataCursor::MarkAtBegin() {
    TBeginMark& m = BeginMark;
    m.Valid = false;
    m.FirstInPlace = false;
    if (Table == nullptr || ViewCountsOutdated) return;
    const TBTreePosition& p = Position;
    m.Table = Table;
    m.DataVersion = Table->DataFile->LastBufferVersion();
    m.IndexVersion = Table->IndexFile->LastBufferVersion();
    m.BlobVersion = Table->BlobFile->LastBufferVersion();
    m.Counts = GetTableStamp();
    m.CountGeneration = Table->GetRecordsCountGeneration();
    m.ReloadGeneration = Table->GetRecordsReloadGeneration();
    m.ViewChanges = p.ViewChanges;
    m.IndexNumber = p.IndexNumber;
    m.Ordinal = p.Ordinal;
    m.WorkPageNumber = p.WorkPage ? p.WorkPage->Number : 0;
    m.WorkPageVersion = p.WorkPage ? p.WorkPage->Version : 0;
    m.WorkSlot = p.WorkSlot;
    m.PhysicalRecNo = p.PhysicalRecNo;
    m.FilteredCount = p.FilteredCount;
    m.KeyListPosition = p.KeyListPosition;
    m.KeyListSize = p.FilteredKeyList.size();
    m.RangeFirstOrdinal = p.RangeFirstOrdinal;
    m.RangeLastOrdinal = p.RangeLastOrdinal;
    m.Bof = p.Bof;
    m.Eof = p.Eof;
    m.RangeActive = p.RangeActive;
    m.Filtered = p.Filtered;
    m.Current.assign(CurrentRecord.begin(), CurrentRecord.end());
    m.Valid = true;
}

bool TDataCursor::StillAtBegin() {
    const TBeginMark& m = BeginMark;
    if (!m.Valid || Table == nullptr || m.Table != Table || ViewCountsOutdated) return false;
    const TBTreePosition& p = Position;
    return m.ViewChanges == p.ViewChanges && m.DataVersion == Table->DataFile->LastBufferVersion() &&
           m.IndexVersion == Table->IndexFile->LastBufferVersion() &&
           m.BlobVersion == Table->BlobFile->LastBufferVersion() && m.IndexNumber == p.IndexNumber &&
           m.Ordinal == p.Ordinal && m.WorkPageNumber == (p.WorkPage ? p.WorkPage->Number : 0) &&
           m.WorkPageVersion == (p.WorkPage ? p.WorkPage->Version : 0) && m.WorkSlot == p.WorkSlot &&
           m.PhysicalRecNo == p.PhysicalRecNo && m.FilteredCount == p.FilteredCount &&
           m.KeyListPosition == p.KeyListPosition && m.KeyListSize == p.FilteredKeyList.size() &&
           m.RangeFirstOrdinal == p.RangeFirstOrdinal && m.RangeLastOrdinal == p.RangeLastOrdinal &&
           m.Bof == p.Bof && m.Eof == p.Eof && m.RangeActive == p.RangeActive && m.Filtered == p.Filtered &&
           m.Counts == GetTableStamp() && m.CountGeneration == Table->GetRecordsCountGeneration() &&
           m.ReloadGeneration == Table->GetRecordsReloadGeneration() && m.Current == CurrentRecord;
}

void TDataCursor::SetToEnd() {
    if (IsRemote()) return RemotePositionRequest(REQUEST_SETTOEND, false);
    InReadFrame(*this, [&] { EndAtLast(*this); });
}

uint16_t TDataCursor::GetNextRecord(uint8_t* buffer) {
    if (IsRemote()) return RemoteFetch(REQUEST_GETNEXTRECORD, buffer);
    return InContinuingFrame(*this, true, [&](bool stepMade) { return FetchNext(*this, buffer, stepMade); });
}

uint16_t TDataCursor::GetPriorRecord(uint8_t* buffer) {
    if (IsRemote()) return RemoteFetch(REQUEST_GETPRIORRECORD, buffer);
    return InContinuingFrame(*this, false, [&](bool stepMade) { return FetchPrior(*this, buffer, stepMade); });
}

uint16_t TDataCursor::GetCurRecord(uint8_t* buffer, bool lock) {
    if (IsRemote()) return RemoteGetCurRecord(buffer, lock);
    // The Lock form begins an edit (the editing's own steps), in this read frame.
    return InReadFrame(*this, [&] { return lock ? BeginEdit(buffer) : FetchCurrent(*this, buffer); });
}

void TDataCursor::SetToRecNo(int32_t n) {
    if (IsRemote()) return RemoteSetToRecNo(n);
    InReadFrame(*this, [&] { GoToRecNo(*this, n); });
}

void TDataCursor::SetToCursor(TDataCursor& other) {
    if (IsRemote()) return RemoteSetToCursor(other);
    InReadFrame(*this, [&] {
        TBTreePosition& p = Position;
        bool found = false;
        if (p.IsNaturalOrder()) {
            const int32_t number = other.GetPhysicalRecNo();
            if (number > 0 && p.FilterBitmap.GetBit(number)) {
                GotoPhysicalPosition(number);
                found = true;
            }
            ReadLandedRecord();
            found = found && !(p.Bof && p.Eof) && GetPhysicalRecNo() == number;
        } else {
            TKeyBuffer key{};
            BuildKey(other.CurrentRecord.data(), key.data());
            found = GotoKey(key.data(), false);
            ReadLandedRecord();
            if (found && !(p.Bof && p.Eof)) {
                TKeyBuffer current{};
                BuildKey(CurrentRecord.data(), current.data());
                found = CompareKeys(current.data(), key.data(), p.KeySize) == 0;
            } else {
                found = false;
            }
        }
        if (!found) RaiseError(VARNOK_RECNOTFOUND);
    });
}

// ======================= After a change ================================================

void TDataCursor::UpdateViewState() {
    ++Position.ViewChanges;
    UpdateRangeOrdinals();
    if (Position.Filtered) {
        EvaluateAllFilters();
        CountFilteredRecords();
        BuildFilteredKeyList();
    }
    ViewCountsOutdated = false;
}

void TDataCursor::Reposition() {
    TBTreePosition& p = Position;
    // A refresh finds the record the cursor stands on again. When the cursor was
    // before the first or after the last record it stays there, so that the
    // next fetch still goes to the first (last) record of the view as it is
    // now, instead of passing over it.
    const int32_t standing = GetPhysicalRecNo();
    const bool refresh = standing > 0 && GetRecordPosition(CurrentRecord.data()) == standing;
    const bool keepBof = refresh && p.Bof && !p.Eof;
    const bool keepEof = refresh && p.Eof && !p.Bof;
    RepositionShift = 0;
    // Read only after `BuildKey` filled it to the key size; left uninitialised
    // because zeroing the whole buffer cost more than the rest of a natural-order
    // reposition, which every appended record makes.
    TKeyBuffer standingKey;
    // An empty view stands nowhere and compares with no key: an index switch
    // on a result just emptied builds none.
    const bool empty = p.GetRecordCount() == 0;
    if (!empty && !p.IsNaturalOrder()) BuildKey(CurrentRecord.data(), standingKey.data());
    if (empty) {
        ClearPosition();
    } else if (p.IsNaturalOrder()) {
        p.Ordinal = 0;
        // The record the cursor holds knows its slot (the position of an index
        // the cursor just left does not).
        int32_t from = p.PhysicalRecNo;
        const uint8_t* current = CurrentRecord.data();
        if (GetRecordStatus(current) == TDataFileLayout::StatusLive && GetRecordPosition(current) > 0) {
            from = GetRecordPosition(current);
        }
        int32_t record = std::clamp(from - 1, 0, p.FilterBitmap.GetSize());
        if (p.FilterBitmap.FindNext(record, 1)) {
            p.PhysicalRecNo = record;
            p.Bof = false;
            p.Eof = false;
        } else {
            record = std::clamp(from, 0, p.FilterBitmap.GetSize() + 1);
            if (p.FilterBitmap.FindPrior(record, 1)) {
                p.PhysicalRecNo = record;
                p.Bof = false;
                p.Eof = false;
            } else {
                ClearPosition();
            }
        }
    } else {
        GotoKey(standingKey.data(), true);
    }
    if (!(p.Bof && p.Eof)) {
        if (keepBof) p.Bof = true;
        if (keepEof) p.Eof = true;
    }
    ReadCurrentRecord(rdForward);
    SkipToVisibleRecord(rdForward);
    if (!refresh || p.Bof || p.Eof) return;
    // Where the cursor stands now against the record it stood on.
    int c = 0;
    if (p.IsNaturalOrder()) {
        c = p.PhysicalRecNo < standing ? -1 : (p.PhysicalRecNo > standing ? 1 : 0);
    } else {
        TKeyBuffer landed{};
        BuildKey(CurrentRecord.data(), landed.data());
        c = CompareKeys(landed.data(), standingKey.data(), p.KeySize);
    }
    RepositionShift = int8_t(c < 0 ? -1 : (c > 0 ? 1 : 0));
}

// ======================= Read-ahead =====================================================

namespace {

// From `from`, the records set in `bitmap` that follow one another in the
// direction, counting `from` itself, at most `count`; a gap of unset records
// is passed over when it is at most count div 4 + 2 long.
int32_t CountSequentialBits(const TRecordsBitmap& bitmap, int32_t from, int32_t count,
                            TReadDirection direction) {
    if (from < 1 || direction == rdNone) return 1;
    const int32_t longestGap = count / 4 + 2;
    int32_t counted = 1;
    int32_t at = from;
    while (counted < count) {
        int32_t next = at;
        const bool any = direction == rdForward ? bitmap.FindNext(next, 1) : bitmap.FindPrior(next, 1);
        if (!any) break;
        const int32_t gap = (direction == rdForward ? next - at : at - next) - 1;
        if (gap > longestGap) break;
        ++counted;
        at = next;
    }
    return counted;
}

}  // namespace

int32_t TDataCursor::GetReadAheadCount(int32_t count, TReadDirection direction) {
    if (count <= 1 || direction == rdNone) return 1;
    if (ScanBitmap != nullptr) return CountSequentialBits(*ScanBitmap, ScanRecord, count, direction);
    if (Position.IsNaturalOrder()) return CountSequentialVisible(count, direction);
    const TBTreePosition& p = Position;
    if (!p.WorkPage || p.WorkSlot < 1 || p.WorkSlot > p.WorkPage->GetKeyCount()) return 1;
    const int32_t inLeaf =
        std::max(GetTree().CountSequentialRecords(*p.WorkPage, count, p.WorkSlot, direction == rdForward), 1);
    // Records appended in key order go on past the leaf's last key: the
    // next leaf's keys name the records that follow. Only for the windows
    // read past the cache: a cache that holds the records takes a leaf's
    // worth at a time, as before.
    if (direction == rdForward && ForwardWindows != nullptr && inLeaf < count &&
        inLeaf == p.WorkPage->GetKeyCount() - p.WorkSlot + 1 && RecordsInKeyOrder()) {
        const int32_t number = p.WorkPage->GetKeyReference(p.WorkSlot);
        return std::clamp(GetPhysicalRecordCount() - number + 1, inLeaf, count);
    }
    return inLeaf;
}

int32_t TDataCursor::CountSequentialVisible(int32_t count, TReadDirection direction) {
    return CountSequentialBits(Position.FilterBitmap, Position.PhysicalRecNo, count, direction);
}

// ======================= Record blocks ==================================================

uint16_t TDataCursor::FillRecordBlockForward(int32_t count, uint8_t* records, uint8_t* bookmarks,
                                             int32_t& filled, bool firstStepMade) {
    TBTreePosition& p = Position;
    const size_t recordSize = size_t(RecordSize);
    const size_t bookmarkSize = size_t(GetBookmarkSize());
    filled = 0;
    uint16_t result = FetchOk;
    for (int32_t i = 0; i < count; ++i) {
        if (p.Bof) {
            GotoFirstKey();
        } else if (!p.Eof && !(i == 0 && firstStepMade)) {
            MoveBy(1);
        }
        ReadCurrentRecord(rdForward);
        SkipToVisibleRecord(rdForward);
        uint8_t* record = records + size_t(i) * recordSize;
        uint8_t* bookmark = bookmarks + size_t(i) * bookmarkSize;
        if (p.Eof) {
            std::memset(record, 0, recordSize);
            std::memset(bookmark, 0, bookmarkSize);
            result = VARNOK_EOF;
            break;
        }
        std::memcpy(record, CurrentRecord.data(), recordSize);
        GetBookmark(bookmark);
        filled = i + 1;
    }
    return result;
}

uint16_t TDataCursor::FillRecordBlockBackward(int32_t count, uint8_t* records, uint8_t* bookmarks,
                                              int32_t& filled, bool firstStepMade) {
    TBTreePosition& p = Position;
    const size_t recordSize = size_t(RecordSize);
    const size_t bookmarkSize = size_t(GetBookmarkSize());
    filled = 0;
    uint16_t result = FetchOk;
    // From the last entry downwards, so that the entries stand in view order.
    for (int32_t i = count - 1; i >= 0; --i) {
        if (p.Eof) {
            GotoLastKey();
        } else if (!p.Bof && !(i == count - 1 && firstStepMade)) {
            MoveBy(-1);
        }
        ReadCurrentRecord(rdBackward);
        SkipToVisibleRecord(rdBackward);
        uint8_t* record = records + size_t(i) * recordSize;
        uint8_t* bookmark = bookmarks + size_t(i) * bookmarkSize;
        if (p.Bof) {
            std::memset(record, 0, recordSize);
            std::memset(bookmark, 0, bookmarkSize);
            result = VARNOK_BOF;
            break;
        }
        std::memcpy(record, CurrentRecord.data(), recordSize);
        GetBookmark(bookmark);
        ++filled;
    }
    if (filled < count && filled > 0) {
        // Fewer than asked: the entries found go to the front, the rest is zero.
        const size_t first = size_t(count - filled);
        std::memmove(records, records + first * recordSize, size_t(filled) * recordSize);
        std::memmove(bookmarks, bookmarks + first * bookmarkSize, size_t(filled) * bookmarkSize);
        std::memset(records + size_t(filled) * recordSize, 0, first * recordSize);
        std::memset(bookmarks + size_t(filled) * bookmarkSize, 0, first * bookmarkSize);
    }
    return result;
}

uint16_t TDataCursor::ReadFirstRecordBlock(int32_t count, uint8_t* records, uint8_t* bookmarks,
                                           int32_t& filled) {
    return InReadFrame(*this, [&] {
        GotoFirstKey();
        MoveBy(-1);
        return FillRecordBlockForward(count, records, bookmarks, filled);
    });
}

uint16_t TDataCursor::ReadNextRecordBlock(int32_t count, uint8_t* records, uint8_t* bookmarks,
                                          int32_t& filled) {
    return InContinuingFrame(*this, true, [&](bool stepMade) {
        return FillRecordBlockForward(count, records, bookmarks, filled, stepMade);
    });
}

uint16_t TDataCursor::ReadPriorRecordBlock(int32_t count, uint8_t* records, uint8_t* bookmarks,
                                           int32_t& filled) {
    return InContinuingFrame(*this, false, [&](bool stepMade) {
        return FillRecordBlockBackward(count, records, bookmarks, filled, stepMade);
    });
}

uint16_t TDataCursor::ReadLastRecordBlock(int32_t count, uint8_t* records, uint8_t* bookmarks,
                                          int32_t& filled) {
    return InReadFrame(*this, [&] {
        GotoLastKey();
        MoveBy(1);
        return FillRecordBlockBackward(count, records, bookmarks, filled);
    });
}

uint16_t TDataCursor::ReadAbsoluteRecordBlock(int32_t n, int32_t count, uint8_t* records, uint8_t* bookmarks,
                                              int32_t& filled) {
    return InReadFrame(*this, [&] {
        if (LiveResult && QuerySource) {
            // A live result has no record numbers: count from the nearer end.
            const int32_t total = GetRecordCount();
            if (n > total / 2) {
                GotoLastKey();
                MoveBy(int32_t(std::clamp<int64_t>(int64_t(n) - total, INT32_MIN, INT32_MAX)));
            } else {
                GotoFirstKey();
                MoveBy(int32_t(std::clamp<int64_t>(int64_t(n) - 1, INT32_MIN, INT32_MAX)));
            }
        } else {
            GoToRecNo(*this, n);
        }
        return FillRecordBlockForward(count, records, bookmarks, filled);
    });
}

uint16_t TDataCursor::ReadBookmarkRecordBlock(int32_t offset, const uint8_t* bookmark, bool restore,
                                              int32_t count, uint8_t* records, uint8_t* bookmarks,
                                              int32_t& filled) {
    return InReadFrame(*this, [&]() -> uint16_t {
        filled = 0;
        if (!GoToBookmark(*this, bookmark)) return VARNOK_EOF;
        MoveBy(int32_t(std::clamp<int64_t>(int64_t(offset) - 1, INT32_MIN, INT32_MAX)));
        Position.Eof = false;
        const uint16_t result = FillRecordBlockForward(count, records, bookmarks, filled);
        if (restore) GoToBookmark(*this, bookmark);
        return result;
    });
}

void TDataCursor::RefreshRecordBlock(int32_t count, uint8_t* records, uint8_t* bookmarks) {
    if (!GetSession().StrictChangeDetection()) Refresh();
    const size_t recordSize = size_t(RecordSize);
    const size_t bookmarkSize = size_t(GetBookmarkSize());
    InReadFrame(*this, [&] {
        for (int32_t i = 0; i < count; ++i) {
            uint8_t* record = records + size_t(i) * recordSize;
            uint8_t* bookmark = bookmarks + size_t(i) * bookmarkSize;
            uint16_t code = 0;
            uint8_t status = brsDone;
            try {
                if (!GoToBookmark(*this, bookmark)) {
                    status = brsGone;
                    code = VARNOK_KEYORRECDELETED;
                } else {
                    code = FetchCurrent(*this, record);
                    if (code != FetchOk) status = brsFailed;
                }
            } catch (const EVARNOKEngineError& error) {
                status = brsFailed;
                code = error.ErrorCode;
            }
            if (status == brsDone) {
                record[0] = brsDone;
                GetBookmark(bookmark);
            } else {
                std::memset(record, 0, recordSize);
                record[0] = status;
                PutUInt32LE(record + 1, code);
            }
        }
    });
}

}  // namespace varnok4

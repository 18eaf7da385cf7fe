// The table cursor's record bitmaps: live records, the records of the range and
// the visible records, and their upkeep when one record changes.
//
// A record is visible when it is live, its key lies in the range (with one) and
// every active filter keeps it. The bitmaps are built only while the cursor is filtered
// (always in record order); a build that meets a table changed by another writer
// (a page or record read that reports it) starts again from the sizing, and
// the read lock the refresh took keeps the next attempt stable.
#include <algorithm>

#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/cursor/filters/filter.h"
#include "gen3/engine/tables/data_table.h"

namespace varnok3 {

namespace {

// Clears a build guard when the build ends, also by an error.
class TGuard {
public:
    explicit TGuard(bool& flag) : Flag(flag) { Flag = true; }
    ~TGuard() { Flag = false; }
    TGuard(const TGuard&) = delete;
    TGuard& operator=(const TGuard&) = delete;

private:
    bool& Flag;
};

// Sizes the visible bitmap to the table's record slots; with none the other
// two are emptied as well and the answer is false.
bool SizeToRecordSlots(int32_t records, TRecordsBitmap& visible, TRecordsBitmap& range, TRecordsBitmap& live) {
    visible.SetSize(records);
    if (records > 0) return true;
    range.SetSize(0);
    live.SetSize(0);
    return false;
}

}  // namespace

void TDataCursor::UpdateFilterState() {
    Filtered = IsNaturalOrder() || std::any_of(Filters.begin(), Filters.end(), [](TFilter* f) { return f->Active; });
    if (!Filtered && !IsRemote()) {
        VisibleBitmap->SetSize(0);
        RangeBitmap->SetSize(0);
        LiveBitmap->SetSize(0);
    }
}

void TDataCursor::UpdateRangeAndFilters() {
    ViewCountsOutdated = false;
    UpdateRangeOrdinals();
    if (!Filtered && !IsNaturalOrder()) return;
    EvaluateAllFilters();
    CombineFilterBitmaps();
}

void TDataCursor::EvaluateAllFilters() {
    if (BuildingBitmaps || !Filtered || IsRemote()) return;
    TGuard guard(BuildingBitmaps);
    for (bool restart = true; restart;) {
        restart = false;
        if (!SizeToRecordSlots(GetPhysicalRecordCount(), *VisibleBitmap, *RangeBitmap, *LiveBitmap)) return;
        BuildRangeBitmap(restart);
        if (!restart) BuildLiveRecordsBitmap(restart);
        if (!restart) EvaluateActiveFilters(restart);
    }
}

void TDataCursor::CombineFilterBitmaps() {
    if (BuildingBitmaps || ComputingRange || !Filtered || IsRemote()) return;
    if (VisibleBitmap->GetSize() == 0) {
        VisibleCount = 0;
        return;
    }
    if (RangeActive) {
        VisibleBitmap->Assign(*RangeBitmap);
        VisibleBitmap->AndBitmap(*LiveBitmap);
    } else {
        VisibleBitmap->Assign(*LiveBitmap);
        if (std::none_of(Filters.begin(), Filters.end(), [](TFilter* f) { return f->Active; })) {
            VisibleCount = GetTableRecordCount();
            return;
        }
    }
    for (TFilter* filter : Filters) {
        if (filter->Active && filter->Bitmap != nullptr) VisibleBitmap->AndBitmap(*filter->Bitmap);
    }
    VisibleCount = VisibleBitmap->CountBits();
}

void TDataCursor::BuildRangeBitmap(bool& restart) {
    restart = false;
    if (!RangeActive) {
        RangeBitmap->SetSize(0);
        return;
    }
    RangeBitmap->SetSize(VisibleBitmap->GetSize());
    const int32_t inRange = RangeFirst > 0 && RangeLast > 0 ? RangeLast - RangeFirst + 1 : 0;
    if (LanguageId != 0 || inRange <= GetTableRecordCount() / 2) {
        MarkKeyRangeInBitmap(RangeStartKey.data(), RangeEndKey.data(), restart, *RangeBitmap);
        return;
    }
    // Most keys lie in the range: mark the two ends outside it, so that at most
    // half of the keys are visited, and invert.
    const int32_t k = Position.Index.KeySize;
    const bool descending = Position.Index.Descending;
    TKeyBuffer first{}, belowStart{}, aboveEnd{}, last{};
    if (descending) {
        HighestKey(first.data());
        LowestKey(last.data());
    } else {
        LowestKey(first.data());
        HighestKey(last.data());
    }
    belowStart = RangeStartKey;
    aboveEnd = RangeEndKey;
    if (descending) {
        IncrementKey(belowStart.data(), k);
        DecrementKey(aboveEnd.data(), k);
    } else {
        DecrementKey(belowStart.data(), k);
        IncrementKey(aboveEnd.data(), k);
    }
    MarkKeyRangeInBitmap(first.data(), belowStart.data(), restart, *RangeBitmap);
    if (restart) return;
    TRecordsBitmap* outside = AcquireRecordsBitmap();
    try {
        outside->SetSize(RangeBitmap->GetSize());
        MarkKeyRangeInBitmap(aboveEnd.data(), last.data(), restart, *outside);
        RangeBitmap->OrBitmap(*outside);
    } catch (...) {
        ReleaseRecordsBitmap(outside);
        throw;
    }
    ReleaseRecordsBitmap(outside);
    RangeBitmap->Invert();
}

void TDataCursor::BuildLiveRecordsBitmap(bool& restart) {
    restart = false;
    LiveBitmap->SetSize(VisibleBitmap->GetSize());
    if (GetTableRecordCount() == GetPhysicalRecordCount()) {
        LiveBitmap->SetAll();
        return;
    }
    // The deleted slots are the keys of status 1 in the deleted-records index.
    TKeyBuffer low{}, high{};
    low[0] = RecordDeleted;
    high[0] = RecordDeleted;
    for (int i = 1; i <= 4; ++i) high[size_t(i)] = 0xFF;
    const uint8_t index = ActiveIndex;
    try {
        SetIndexNumber(DeletedIndexSlot);
        MarkKeyRangeInBitmap(low.data(), high.data(), restart, *LiveBitmap);
    } catch (...) {
        SetIndexNumber(index);
        throw;
    }
    SetIndexNumber(index);
    LiveBitmap->Invert();
}

void TDataCursor::IncludeRecordInFilters(int32_t n, const uint8_t* image) {
    const int32_t records = GetPhysicalRecordCount();
    if (!SizeToRecordSlots(records, *VisibleBitmap, *RangeBitmap, *LiveBitmap)) return;
    if (RangeActive) {
        RangeBitmap->SetSize(records);
        TKeyBuffer key{};
        BuildKey(image, key.data(), image);
        const int32_t k = Position.Index.KeySize;
        if (CompareKeys(key.data(), RangeStartKey.data(), k) >= 0 && CompareKeys(key.data(), RangeEndKey.data(), k) <= 0)
            RangeBitmap->SetBit(n);
        else
            RangeBitmap->ClearBit(n);
    } else {
        RangeBitmap->SetSize(0);
    }
    LiveBitmap->SetSize(records);
    LiveBitmap->SetBit(n);
    for (TFilter* filter : Filters) {
        if (filter->Active) filter->IncludeRecord(n, image);
    }
}

void TDataCursor::ExcludeRecordFromFilters(int32_t n) {
    if (VisibleBitmap->GetSize() == 0) return;
    if (RangeActive) RangeBitmap->ClearBit(n);
    LiveBitmap->ClearBit(n);
    for (TFilter* filter : Filters) {
        if (filter->Active) filter->ExcludeRecord(n);
    }
    if (VisibleCount > 0) --VisibleCount;
}

void TDataCursor::UpdateFiltersForRecord(int32_t n, const uint8_t* image) {
    UpdateRangeOrdinals();
    if (IsRemote() || (!Filtered && !IsNaturalOrder())) return;
    IncludeRecordInFilters(n, image);
    CombineFilterBitmaps();
}

void TDataCursor::RemoveRecordFromFilters(int32_t n) {
    UpdateRangeOrdinals();
    if (IsRemote() || (!Filtered && !IsNaturalOrder())) return;
    ExcludeRecordFromFilters(n);
    CombineFilterBitmaps();
}

}  // namespace varnok3

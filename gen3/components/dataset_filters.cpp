// The dataset's filters and FindRecord.
//
// Filter with FilterOptions becomes the cursor's expression filter and
// OnFilterRecord its callback filter; the dataset keeps their handles (the
// cursor owns them). A filter turns into a record bitmap when it is switched
// on, so whatever it is built from changes, it is replaced whole, and a
// filtered dataset starts again from its first record.
#include <exception>

#include "gen3/components/dataset.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/cursor/filters/filter.h"
#include "platform/application.h"

namespace varnok3 {

using platform::TDataSetState;
using platform::TFilterOptions;

namespace {

// Restores a temporary state (and the filter record) however the work under it ends.
class TTempStateGuard {
public:
    TTempStateGuard(TDataSetState saved, std::function<void(TDataSetState)> restore)
        : Saved(saved), Restore(std::move(restore)) {}
    ~TTempStateGuard() { Restore(Saved); }
    TTempStateGuard(const TTempStateGuard&) = delete;
    TTempStateGuard& operator=(const TTempStateGuard&) = delete;

private:
    TDataSetState Saved;
    std::function<void(TDataSetState)> Restore;
};

}  // namespace

// ---------------------------------------------------------------- making filters

TFilter* TVARNOKDataSet::CreateExpressionFilter(const std::string& Text, TFilterOptions Options) {
    if (FCursor == nullptr) return nullptr;
    return FCursor->AddFilter(this, Text.c_str(), nullptr, false, {}, false, true, true,
                              Options.Contains(platform::foCaseInsensitive),
                              Options.Contains(platform::foNoPartialCompare));
}

TFilter* TVARNOKDataSet::CreateCallbackFilter() {
    if (FCursor == nullptr) return nullptr;
    auto callback = [](void* owner, TDataCursor&, const uint8_t* image, int32_t) {
        return static_cast<TVARNOKDataSet*>(owner)->FilterRecord(image);
    };
    return FCursor->AddFilter(this, nullptr, nullptr, false, callback, true, true, true, false, false);
}

bool TVARNOKDataSet::FilterRecord(const uint8_t* Image) {
    platform::TRecordBuffer saved = FFilterBuffer;
    const TDataSetState state = SetTempState(platform::dsFilter);
    TTempStateGuard guard(state, [this, saved](TDataSetState s) {
        FFilterBuffer = saved;
        RestoreState(s);
    });
    // The handler only reads the record through the fields.
    FFilterBuffer = const_cast<uint8_t*>(Image);
    bool accept = true;
    try {
        if (OnFilterRecord()) OnFilterRecord()(*this, accept);
    } catch (...) {
        // The handler's failure is shown; the record keeps the verdict it had.
        platform::Application().HandleException(this);
    }
    return accept;
}

void TVARNOKDataSet::ActivateFilters() {
    if (FCursor == nullptr) return;
    if (FExprFilter != nullptr) FCursor->ActivateFilter(FExprFilter);
    if (FCallbackFilter != nullptr) FCursor->ActivateFilter(FCallbackFilter);
}

void TVARNOKDataSet::DeactivateFilters() {
    if (FCursor == nullptr) return;
    if (FCallbackFilter != nullptr) FCursor->DeactivateFilter(FCallbackFilter);
    if (FExprFilter != nullptr) FCursor->DeactivateFilter(FExprFilter);
}

void TVARNOKDataSet::ReplaceFilter(TFilter*& Slot, TFilter* Filter) {
    if (FCursor == nullptr) {
        Slot = Filter;
        return;
    }
    if (Filtered()) {
        CursorPosChanged();
        FreeLookupCursor();
    }
    TFilter* old = Slot;
    Slot = nullptr;
    if (old != nullptr) FCursor->DropFilter(old);
    Slot = Filter;
    if (Filtered() && Filter != nullptr) FCursor->ActivateFilter(Filter);
}

// ---------------------------------------------------------------- the properties

void TVARNOKDataSet::UpdateExpressionFilter(const std::string& Text, TFilterOptions Options) {
    if (Active()) {
        CheckBrowseMode();
        if (Text != Filter() || Options != FilterOptions()) {
            // A text the cursor refuses raises here, before anything is
            // stored: the filter in force stays in force.
            TFilter* replacement = Text.empty() ? nullptr : CreateExpressionFilter(Text, Options);
            ReplaceFilter(FExprFilter, replacement);
        }
    }
    TDataSet::SetFilterText(Text);
    TDataSet::SetFilterOptions(Options);
    if (Active() && Filtered()) First();
}

void TVARNOKDataSet::SetFilterText(const std::string& Value) { UpdateExpressionFilter(Value, FilterOptions()); }

void TVARNOKDataSet::SetFilterOptions(TFilterOptions Value) { UpdateExpressionFilter(Filter(), Value); }

void TVARNOKDataSet::SetFiltered(bool Value) {
    if (!Active()) {
        TDataSet::SetFiltered(Value);
        return;
    }
    CheckBrowseMode();
    if (Value != Filtered()) {
        FreeLookupCursor();
        if (Value) ActivateFilters();
        else DeactivateFilters();
        TDataSet::SetFiltered(Value);
    }
    // Also when nothing changed: the view starts from its first record.
    First();
}

void TVARNOKDataSet::SetOnFilterRecord(const platform::TFilterRecordEvent& Value) {
    if (!Active()) {
        TDataSet::SetOnFilterRecord(Value);
        return;
    }
    CheckBrowseMode();
    TDataSet::SetOnFilterRecord(Value);
    ReplaceFilter(FCallbackFilter, Value ? CreateCallbackFilter() : nullptr);
    if (Filtered()) First();
}

// ---------------------------------------------------------------- opening and closing

void TVARNOKDataSet::AllocKeyBuffers() {
    for (std::vector<uint8_t>& buffer : FKeyBuffers) {
        buffer.assign(KeyHeaderSize + size_t(FRecordSize), 0);
        InitKeyBuffer(buffer.data());
    }
    FKeyIndex = -1;
}

void TVARNOKDataSet::OpenFilters() {
    if (FCursor == nullptr) return;
    if (!Filter().empty()) FExprFilter = CreateExpressionFilter(Filter(), FilterOptions());
    if (OnFilterRecord()) FCallbackFilter = CreateCallbackFilter();
    if (Filtered()) ActivateFilters();
}

void TVARNOKDataSet::CloseFiltersAndKeys() {
    // The cursor frees its filters when it closes.
    FExprFilter = nullptr;
    FCallbackFilter = nullptr;
    for (std::vector<uint8_t>& buffer : FKeyBuffers) std::vector<uint8_t>().swap(buffer);
    FKeyIndex = -1;
    FIndexFieldCount = 0;
    FKeySize = 0;
    FIndexCaseInsensitive = false;
}

// ---------------------------------------------------------------- FindRecord

bool TVARNOKDataSet::FindRecord(bool Restart, bool GoForward) {
    CheckBrowseMode();
    DoBeforeScroll();
    SetFound(false);
    UpdateCursorPos();
    CursorPosChanged();
    int16_t code = 0;
    if (FCursor != nullptr) {
        // The search sees what the filters accept, whether the view does or not.
        const bool force = !Filtered();
        if (force) ActivateFilters();
        try {
            if (GoForward) {
                if (Restart) FCursor->SetToBegin();
                code = FCursor->GetNextRecord(nullptr);
            } else {
                if (Restart) FCursor->SetToEnd();
                code = FCursor->GetPriorRecord(nullptr);
            }
        } catch (...) {
            if (force) DeactivateFilters();
            throw;
        }
        if (force) DeactivateFilters();
    }
    if (code == 0) {
        Resync({platform::rmExact, platform::rmCenter});
        SetFound(true);
    }
    if (Found()) DoAfterScroll();
    return Found();
}

}  // namespace varnok3

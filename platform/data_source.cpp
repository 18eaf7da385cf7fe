/*
 * Carries a dataset's state and data events to the links that follow it, and passes edit and
 * window requests back. A TDataSource mirrors the dataset's state in FState and fans events out;
 * each TDataLink derives its active and editing flags from that state and keeps a window around
 * the current record. TMasterDataLink turns the same events into calls that make a detail dataset
 * follow. The setters that attach or detach update both sides, let an open dataset recount its
 * buffers and end in UpdateState.
 */
#include "platform/data_source.h"

#include <algorithm>

#include "platform/dataset.h"

namespace platform {

// ================================================================ TDataSource

TDataSource::TDataSource(TComponent* AOwner) : TComponent(AOwner) {}

TDataSource::~TDataSource() {
    while (!FDataLinks.empty()) FDataLinks.back()->SetDataSource(nullptr);
    SetDataSet(nullptr);
}

void TDataSource::BeforeDestruction() {
    TComponent::BeforeDestruction();
    while (!FDataLinks.empty()) FDataLinks.back()->SetDataSource(nullptr);
    SetDataSet(nullptr);
}

void TDataSource::SetDataSet(TDataSet* Value) {
    if (Value == FDataSet) return;
    // Checked before the old dataset is released, so a refused assignment leaves the source as it
    // was.
    if (Value != nullptr && IsLinkedTo(Value)) DatabaseError("Circular data links are not allowed", this);
    if (FDataSet != nullptr) {
        TDataSet* old = FDataSet;
        auto& sources = old->FDataSources;
        sources.erase(std::remove(sources.begin(), sources.end(), this), sources.end());
        FDataSet = nullptr;
        if (old->Active()) old->UpdateBufferCount();
    }
    FDataSet = Value;
    if (Value != nullptr) {
        Value->FDataSources.push_back(this);
        if (Value->Active()) Value->UpdateBufferCount();
    }
    UpdateState();
}

void TDataSource::SetEnabled(bool Value) {
    FEnabled = Value;
    UpdateState();
}

void TDataSource::UpdateState() {
    const TDataSetState state = FEnabled && FDataSet != nullptr ? FDataSet->State() : dsInactive;
    const bool changed = state != FState;
    // Stored before the links run, because they read State() to work out their own flags. Links
    // are updated even when the state is unchanged, but OnStateChange is raised only on a change.
    FState = state;
    const std::vector<TDataLink*> links = FDataLinks;
    for (TDataLink* link : links) link->UpdateState();
    if (changed && OnStateChange) OnStateChange(this);
}

void TDataSource::Edit() {
    if (FAutoEdit && FState == dsBrowse && FDataSet != nullptr) FDataSet->Edit();
}

bool TDataSource::IsLinkedTo(const TDataSet* DataSet) const {
    // Climbs from detail to master: if the dataset takes its master from this source, the first
    // step already answers true. The guard ends the walk with false if the chain loops without
    // passing through this source.
    for (int guard = 0; DataSet != nullptr && guard < 10000; ++guard) {
        const TDataSource* source = DataSet->GetDataSource();
        if (source == nullptr) return false;
        if (source == this) return true;
        DataSet = source->DataSet();
    }
    return false;
}

void TDataSource::DataEvent(TDataEvent Event, TDataEventInfo Info) {
    if (Event == deUpdateState) {
        UpdateState();
        return;
    }
    if (FState == dsInactive) return;
    // Details first, so a detail follows its master before controls redraw.
    const std::vector<TDataLink*> links = FDataLinks;
    for (TDataLink* link : links)
        if (link->GetDetailDataSet() != nullptr) link->DataEvent(Event, Info);
    for (TDataLink* link : links)
        if (link->GetDetailDataSet() == nullptr) link->DataEvent(Event, Info);
    switch (Event) {
        case deFieldChange:
        case deRecordChange:
        case deDataSetChange:
        case deDataSetScroll:
        case deLayoutChange:
            if (OnDataChange) OnDataChange(this, Event == deFieldChange || Event == deRecordChange ? Info.Field : nullptr);
            break;
        case deUpdateRecord:
            if (OnUpdateData) OnUpdateData(this);
            break;
        default:
            break;
    }
}

// ================================================================ TDataLink

TDataLink::~TDataLink() {
    // Detaches without SetDataSource, so no ActiveChanged or EditingChanged is raised from a link
    // that is being destroyed.
    if (FDataSource != nullptr) {
        auto& links = FDataSource->FDataLinks;
        links.erase(std::remove(links.begin(), links.end(), this), links.end());
        if (FDataSource->FDataSet != nullptr && FDataSource->FDataSet->Active())
            FDataSource->FDataSet->UpdateBufferCount();
    }
}

TDataSet* TDataLink::DataSet() const { return FDataSource != nullptr ? FDataSource->DataSet() : nullptr; }

void TDataLink::SetDataSource(TDataSource* Value) {
    if (Value == FDataSource) return;
    if (FDataSource != nullptr) {
        auto& links = FDataSource->FDataLinks;
        links.erase(std::remove(links.begin(), links.end(), this), links.end());
        TDataSet* old = FDataSource->FDataSet;
        FDataSource = nullptr;
        if (old != nullptr && old->Active()) old->UpdateBufferCount();
    }
    FDataSource = Value;
    if (Value != nullptr) {
        Value->FDataLinks.push_back(this);
        if (Value->FDataSet != nullptr && Value->FDataSet->Active()) Value->FDataSet->UpdateBufferCount();
    }
    UpdateState();
}

void TDataLink::SetReadOnly(bool Value) {
    if (Value == FReadOnly) return;
    FReadOnly = Value;
    UpdateState();
}

void TDataLink::UpdateState() {
    const bool active = FDataSource != nullptr && FDataSource->State() != dsInactive;
    if (active != FActive) {
        FActive = active;
        if (active) {
            FFirstRecord = 0;
            UpdateRange();
        }
        ActiveChanged();
    }
    // The source is read again because ActiveChanged may have moved the link to another source or
    // to none.
    const TDataSetState s = FDataSource != nullptr ? FDataSource->State() : dsInactive;
    const bool editing = (s == dsEdit || s == dsInsert || s == dsSetKey) && !FReadOnly;
    if (editing != FEditing) {
        FEditing = editing;
        EditingChanged();
    }
}

void TDataLink::UpdateRange() {
    TDataSet* ds = DataSet();
    if (ds == nullptr) return;
    // With 5 buffers, current record 7 and 10 records, low is 3 and high is 5: a first record of 0
    // becomes 3, one of 6 becomes 5, and 4 stays.
    const int low = std::max(0, ds->FActiveRecord - FBufferCount + 1);
    const int high = std::min(ds->FActiveRecord, std::max(0, ds->FRecordCount - FBufferCount));
    if (FFirstRecord < low) FFirstRecord = low;
    if (FFirstRecord > high) FFirstRecord = high;
}

void TDataLink::SetBufferCount(int Value) {
    if (Value < 1) Value = 1;
    if (Value == FBufferCount) return;
    FBufferCount = Value;
    if (FActive) {
        UpdateRange();
        DataSet()->UpdateBufferCount();
        // Fitted again to the record count and current record as the dataset leaves them after
        // updating its buffers.
        UpdateRange();
    }
}

// With a window starting at 3, dataset record 7 is row 4 here, and SetActiveRecord(2) selects
// dataset record 5.
int TDataLink::ActiveRecord() const { return FActive ? DataSet()->FActiveRecord - FFirstRecord : 0; }

void TDataLink::SetActiveRecord(int Value) {
    if (FActive) DataSet()->SetActiveRecord(Value + FFirstRecord);
}

int TDataLink::RecordCount() const {
    if (!FActive) return 0;
    return std::max(0, std::min(FBufferCount, DataSet()->FRecordCount - FFirstRecord));
}

bool TDataLink::Bof() const { return FActive && DataSet()->Bof(); }
bool TDataLink::Eof() const { return FActive && DataSet()->Eof(); }

bool TDataLink::Edit() {
    if (!FReadOnly && FDataSource != nullptr) FDataSource->Edit();
    return FEditing;
}

void TDataLink::UpdateRecord() {
    // While this is set, DataEvent drops field and record changes, so a control writing its value
    // is not told to reload halfway. The flag is cleared on an exception too, or the link would
    // ignore such changes from then on.
    FUpdating = true;
    try {
        UpdateData();
    } catch (...) {
        FUpdating = false;
        throw;
    }
    FUpdating = false;
}

int TDataLink::MoveBy(int Distance) { return FActive ? DataSet()->MoveBy(Distance) : 0; }

void TDataLink::DataEvent(TDataEvent Event, TDataEventInfo Info) {
    switch (Event) {
        case deFieldChange:
        case deRecordChange:
            if (!FUpdating) RecordChanged(Info.Field);
            break;
        case deDataSetChange:
        case deDataSetScroll:
        case deLayoutChange: {
            const int first = FFirstRecord;
            UpdateRange();
            // The distance is the move of the window, not of the cursor: with 10 records and 5
            // rows starting at 3, going from record 7 to 8 reports 1, while going from 5 to 6
            // reports 0.
            if (Event == deDataSetScroll) DataSetScrolled(FFirstRecord - first);
            else if (Event == deLayoutChange) LayoutChanged();
            else DataSetChanged();
            break;
        }
        case deUpdateRecord:
            UpdateRecord();
            break;
        case deCheckBrowseMode:
            CheckBrowseMode();
            break;
        case deFocusControl:
            FocusControl(Info.Field);
            break;
        default:
            break;
    }
}

// ================================================================ TMasterDataLink

void TMasterDataLink::SetFieldNames(const std::string& Value) {
    if (Value == FFieldNames) return;
    FFieldNames = Value;
    ActiveChanged();
}

void TMasterDataLink::ActiveChanged() {
    FFields.clear();
    if (Active()) {
        try {
            DataSet()->GetFieldList(FFields, FFieldNames);
        } catch (...) {
            // A failed lookup may have filled part of the list; once emptied, it makes
            // RecordChanged ignore the master.
            FFields.clear();
            throw;
        }
    }
    // A closed or dying detail is not told. When the master is inactive or no fields are resolved,
    // an open detail gets OnMasterDisable instead of OnMasterChange.
    if (FDataSet->Active() && !FDataSet->ComponentState().Contains(csDestroying)) {
        if (Active() && !FFields.empty()) {
            if (OnMasterChange) OnMasterChange(this);
        } else if (OnMasterDisable) {
            OnMasterDisable(this);
        }
    }
}

void TMasterDataLink::CheckBrowseMode() {
    if (FDataSet->Active()) FDataSet->CheckBrowseMode();
}

void TMasterDataLink::LayoutChanged() { ActiveChanged(); }

void TMasterDataLink::RecordChanged(TField* Field) {
    // Scrolls and whole-dataset changes arrive here too, through the inherited DataSetScrolled and
    // DataSetChanged, with Field null, which counts as a change of the whole record. A single
    // field matters only when it is in FFields.
    if (DataSource()->State() == dsSetKey || !FDataSet->Active() || FFields.empty()) return;
    if (Field != nullptr && std::find(FFields.begin(), FFields.end(), Field) == FFields.end()) return;
    if (OnMasterChange) OnMasterChange(this);
}

}  // namespace platform

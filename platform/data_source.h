// Data sources and data links: how controls and detail datasets follow a dataset.
//
// A `TDataSource` connects one dataset to any number of `TDataLink`s. The
// dataset sends its data events to its sources; a source passes them to its
// links (detail links first) and raises its own OnStateChange, OnDataChange
// and OnUpdateData.
//
// A link sees a window of `BufferCount` records of the dataset's buffer window,
// starting at its first record; the dataset keeps at least as many buffers as
// its largest link asks for. `ActiveRecord` is the dataset's current record
// within the link's window; setting it makes another record of the window the
// active one for a moment (a grid reads each row that way) without moving the
// dataset's cursor. The window follows the current record: after each change
// or scroll the link moves its first record just enough to keep the current one
// inside, and `DataSetScrolled(Distance)` tells by how many rows it moved
// (positive toward later records).
//
// `TMasterDataLink` is the link through which a detail dataset follows a master:
// it resolves `FieldNames` on the master and calls OnMasterChange when the
// master's record (or one of those fields) changes, OnMasterDisable when the
// master closes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/component.h"
#include "platform/db_types.h"

namespace platform {

class TDataSet;
class TDataLink;
class TField;

using TDataChangeEvent = std::function<void(TObject* Sender, TField* Field)>;

class TDataSource : public TComponent {
public:
    explicit TDataSource(TComponent* AOwner);
    ~TDataSource() override;
    void BeforeDestruction() override;

    TDataSet* DataSet() const { return FDataSet; }
    // "Circular data links are not allowed" when the dataset already follows this source.
    void SetDataSet(TDataSet* Value);
    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool Value);
    bool AutoEdit() const { return FAutoEdit; }
    void SetAutoEdit(bool Value) { FAutoEdit = Value; }
    // The dataset's state, or dsInactive when there is none or the source is disabled.
    TDataSetState State() const { return FState; }
    // Puts the dataset into edit state when AutoEdit allows it.
    void Edit();
    // Whether DataSet is this source's dataset or follows it through master sources.
    bool IsLinkedTo(const TDataSet* DataSet) const;
    int DataLinkCount() const { return static_cast<int>(FDataLinks.size()); }

    TNotifyEvent OnStateChange;
    TDataChangeEvent OnDataChange;
    TNotifyEvent OnUpdateData;

private:
    friend class TDataSet;
    friend class TDataLink;
    void DataEvent(TDataEvent Event, TDataEventInfo Info);
    void UpdateState();

    TDataSet* FDataSet = nullptr;
    std::vector<TDataLink*> FDataLinks;
    TDataSetState FState = dsInactive;
    bool FEnabled = true;
    bool FAutoEdit = true;
};

class TDataLink : public TPersistent {
public:
    TDataLink() = default;
    ~TDataLink() override;

    TDataSource* DataSource() const { return FDataSource; }
    void SetDataSource(TDataSource* Value);
    TDataSet* DataSet() const;
    // The source has an open dataset.
    bool Active() const { return FActive; }
    // The dataset is in an editing state and the link is not read-only.
    bool Editing() const { return FEditing; }
    bool ReadOnly() const { return FReadOnly; }
    void SetReadOnly(bool Value);
    int BufferCount() const { return FBufferCount; }
    void SetBufferCount(int Value);
    int ActiveRecord() const;
    void SetActiveRecord(int Value);
    // Records in the link's window (at most BufferCount).
    int RecordCount() const;
    bool Bof() const;
    bool Eof() const;
    // Starts editing through the source (AutoEdit); answers whether the link is editing.
    bool Edit();
    // Asks the control to write its pending value (UpdateData).
    void UpdateRecord();
    int MoveBy(int Distance);

protected:
    virtual void ActiveChanged() {}
    virtual void CheckBrowseMode() {}
    virtual void DataSetChanged() { RecordChanged(nullptr); }
    virtual void DataSetScrolled(int Distance) { DataSetChanged(); }
    virtual void EditingChanged() {}
    virtual void FocusControl(TField* Field) {}
    virtual void LayoutChanged() { DataSetChanged(); }
    virtual void RecordChanged(TField* Field) {}
    virtual void UpdateData() {}
    virtual TDataSet* GetDetailDataSet() const { return nullptr; }

private:
    friend class TDataSource;
    friend class TDataSet;
    void DataEvent(TDataEvent Event, TDataEventInfo Info);
    void UpdateState();
    // Moves the window just enough to hold the dataset's current record.
    void UpdateRange();

    TDataSource* FDataSource = nullptr;
    int FFirstRecord = 0;  // buffer index of the window's first record
    int FBufferCount = 1;
    bool FActive = false;
    bool FEditing = false;
    bool FReadOnly = false;
    bool FUpdating = false;
};

// A link whose dataset is a detail of the source's dataset.
class TDetailDataLink : public TDataLink {
public:
    TDataSet* DetailDataSet() const { return GetDetailDataSet(); }
};

class TMasterDataLink : public TDetailDataLink {
public:
    explicit TMasterDataLink(TDataSet* DataSet) : FDataSet(DataSet) {}

    const std::string& FieldNames() const { return FFieldNames; }
    void SetFieldNames(const std::string& Value);
    // The master's fields named by FieldNames (empty while the link is inactive).
    const std::vector<TField*>& Fields() const { return FFields; }

    TNotifyEvent OnMasterChange;
    TNotifyEvent OnMasterDisable;

protected:
    void ActiveChanged() override;
    void CheckBrowseMode() override;
    void LayoutChanged() override;
    void RecordChanged(TField* Field) override;
    TDataSet* GetDetailDataSet() const override { return FDataSet; }

private:
    TDataSet* FDataSet;
    std::string FFieldNames;
    std::vector<TField*> FFields;
};

}  // namespace platform

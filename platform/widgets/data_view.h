// What the data-aware controls (the data grid and the navigator) use of a
// dataset.
//
// Each control owns one `TDataView`: its own link to a data source. A link sees
// the dataset through a window of buffered records around the current record:
// the control sets how many records it wants buffered (a grid: the rows it can
// show; a navigator: one), and reads the texts of the records in the window.
// The link tells its control of every change of the dataset's state, data or
// position through `TDataViewClient::DataChanged`; the control then reads what it
// shows again.
//
// The dataset framework binds this interface to its data source and data link;
// tests bind it to a small table in memory.
#pragma once

#include <string>

namespace platform {

// A visible field of the dataset, as a grid column shows it.
struct TDataViewField {
    std::string Title;          // the field's display label
    int DisplayWidth = 10;      // width in characters
    bool RightAligned = false;  // numbers align to the right
};

class TDataViewClient {
public:
    virtual ~TDataViewClient() = default;
    // The dataset's state, data, position or fields changed.
    virtual void DataChanged() = 0;
};

class TDataView {
public:
    virtual ~TDataView() = default;

    // The control told of changes; null stops the notices.
    virtual void SetClient(TDataViewClient* client) = 0;

    // State of the dataset. Without an active dataset nothing else is asked.
    virtual bool Active() const = 0;
    virtual bool Editing() const = 0;  // in edit or insert state
    virtual bool CanModify() const = 0;
    virtual bool Bof() const = 0;
    virtual bool Eof() const = 0;
    // The current record's number and the record count of the current view;
    // exact only when IsSequenced.
    virtual int RecNo() const = 0;
    virtual int RecordCount() const = 0;
    virtual bool IsSequenced() const = 0;

    // The visible fields.
    virtual int FieldCount() const = 0;
    virtual TDataViewField Field(int index) const = 0;

    // The window of buffered records: how many the control wants, how many it
    // holds, which one is current, and a field's display text in one of them.
    virtual void SetBufferCount(int count) = 0;
    virtual int BufferRecordCount() const = 0;
    virtual int ActiveRecord() const = 0;
    virtual std::string DisplayText(int record, int field) const = 0;

    // Moving and editing, as the dataset does them.
    virtual void First() = 0;
    virtual void Prior() = 0;
    virtual void Next() = 0;
    virtual void Last() = 0;
    virtual void MoveBy(int distance) = 0;
    virtual void SetRecNo(int value) = 0;
    virtual void Insert() = 0;
    virtual void Delete() = 0;
    virtual void Edit() = 0;
    virtual void Post() = 0;
    virtual void Cancel() = 0;
    virtual void Refresh() = 0;
};

}  // namespace platform

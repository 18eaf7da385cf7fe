// The abstract dataset: a window of record buffers over a cursor that a
// subclass supplies.
//
// A subclass implements the record contract (allocating record buffers,
// `GetRecord` in the three modes, bookmarks and their flags, the internal
// first/last/goto/post/delete/add operations, field data). `TDataSet` does the
// rest: states, opening and closing, navigation, editing, scroll events, data
// events to the data sources and their links, calculated and lookup fields.
//
// Buffers. `FBuffers` holds `BufferCount` + 1 record buffers. The first
// `FRecordCount` of them hold consecutive records of the view, `FActiveRecord`
// indexes the current one, and the buffer after the last record is the
// temporary buffer that fetches read into. `FCurrentRecord` is the buffer whose
// record the subclass's cursor stands on (-1: unknown); `UpdateCursorPos` puts
// the cursor back on the active record before every operation that needs it.
// BufferCount is the largest `BufferCount` of the links (a grid shows many rows),
// at least 1.
//
// Invariants (checked in the test build):
//   0 <= FRecordCount <= FBufferCount, FBuffers.size() == FBufferCount + 1 while open;
//   FActiveRecord < FRecordCount, or FActiveRecord == 0 when FRecordCount == 0.
//
// Scroll events. BeforeScroll/AfterScroll surround every move: Open of a
// non-empty dataset (AfterScroll only), First, Last, Next, Prior, MoveBy (when
// it can move), GotoBookmark, Insert, Append, Delete and Cancel of an insert.
// Post, Edit, Refresh and Resync fire none.
//
// Data events reach the links only while controls are enabled, no temporary
// state is in force and the dataset is not block reading; `EnableControls`
// then reports what was missed as one deDataSetChange (or deLayoutChange).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/component.h"
#include "platform/db_types.h"
#include "platform/exceptions.h"
#include "platform/field_defs.h"
#include "platform/fields.h"
#include "platform/variant.h"

namespace platform {

class TDataSet;
class TDataSource;
class TDataLink;
class TParams;
class TStream;

// An error of one provider update; carries the codes of the failure.
class EUpdateError : public EDatabaseError {
public:
    EUpdateError(std::string Message, std::string Context, int ErrorCode, int PreviousError,
                 std::exception_ptr OriginalException)
        : EDatabaseError(std::move(Message)),
          Context(std::move(Context)),
          ErrorCode(ErrorCode),
          PreviousError(PreviousError),
          OriginalException(std::move(OriginalException)) {}
    std::string Context;
    int ErrorCode;
    int PreviousError;
    std::exception_ptr OriginalException;
};

using TDataSetNotifyEvent = std::function<void(TDataSet& DataSet)>;
using TFilterRecordEvent = std::function<void(TDataSet& DataSet, bool& Accept)>;
using TDataSetErrorEvent = std::function<void(TDataSet& DataSet, EDatabaseError& E, TDataAction& Action)>;

class TDataSet : public TComponent {
public:
    explicit TDataSet(TComponent* AOwner);
    ~TDataSet() override;
    void BeforeDestruction() override;
    void Loaded() override;

    // ---------------------------------------------------------------- state
    bool Active() const { return FState != dsInactive && FState != dsOpening; }
    void SetActive(bool Value);
    void Open() { SetActive(true); }
    void Close() { SetActive(false); }
    TDataSetState State() const { return FState; }
    bool Bof() const { return FBOF; }
    bool Eof() const { return FEOF; }
    bool IsEmpty() const { return FActiveRecord >= FRecordCount; }
    bool Modified() const { return FModified; }
    bool Found() const { return FFound; }
    bool CanModify() { return GetCanModify(); }
    // Fields were made from the definitions at open (and go at close).
    bool DefaultFields() const { return FDefaultFields; }
    int RecordSize() { return GetRecordSize(); }
    void CheckActive() const;    // "Cannot perform this operation on a closed dataset"
    void CheckInactive() const;  // "Cannot perform this operation on an open dataset"
    // Leaves an editing state: posts a modified record, cancels an unmodified one.
    void CheckBrowseMode();

    // ---------------------------------------------------------------- navigation
    void First();
    void Last();
    // While block reading, Next asks the subclass for the next record of its block.
    void Next() {
        if (FState == dsBlockRead) BlockReadNext();
        else MoveBy(1);
    }
    void Prior() { MoveBy(-1); }
    // Moves up to Distance records and returns how far it moved (negative backwards).
    int MoveBy(int Distance);
    void Refresh();
    // Reloads the buffer window around the cursor's record.
    void Resync(TResyncMode Mode);
    int RecNo() { return GetRecNo(); }
    virtual void SetRecNo(int Value) {}
    int RecordCount() { return GetRecordCount(); }
    virtual bool IsSequenced() { return true; }
    virtual bool GetCurrentRecord(TRecordBuffer Buffer) { return false; }

    // ---------------------------------------------------------------- editing
    void Edit();
    void Insert();
    void Append();
    virtual void Post();
    virtual void Cancel();
    void Delete();
    // A new record with these values (Empty leaves a field at its default), posted at once.
    void InsertRecord(const std::vector<Variant>& Values) { AddRecord(Values, false); }
    void AppendRecord(const std::vector<Variant>& Values) { AddRecord(Values, true); }
    // Lets the controls write pending edits ("Dataset not in edit or insert mode" outside editing).
    void UpdateRecord();

    // ---------------------------------------------------------------- bookmarks
    bool BookmarkAvailable();
    TBookmark GetBookmark();
    void GotoBookmark(const TBookmark& Bookmark);
    virtual bool BookmarkValid(const TBookmark& Bookmark) { return false; }
    // -1, 0 or 1; an empty bookmark stands for none.
    virtual int CompareBookmarks(const TBookmark& Bookmark1, const TBookmark& Bookmark2) { return 0; }

    // ---------------------------------------------------------------- fields
    TFields& Fields() const { return *FFields; }
    TFieldDefs& FieldDefs() const { return *FFieldDefs; }
    TField* FindField(const std::string& FieldName) const { return FFields->FindField(FieldName); }
    TField* FieldByName(const std::string& FieldName) const { return FFields->FieldByName(FieldName); }
    TField* FieldByNumber(int FieldNo) const { return FFields->FieldByNumber(FieldNo); }
    // The fields named in a ";"-separated list, in order (each must exist).
    void GetFieldList(std::vector<TField*>& List, const std::string& FieldNames) const;
    // The value of one field, or a Variant array for several.
    Variant GetFieldValue(const std::string& FieldNames) const;
    void SetFieldValue(const std::string& FieldName, const Variant& Value);
    void CreateFields();
    void DestroyFields();
    // Fills FieldDefs from the source (opening the cursor for it when it is closed).
    virtual void InitFieldDefs();
    virtual void DefChanged(TObject* Sender) {}
    virtual void UpdateIndexDefs() {}
    virtual TFieldClass GetFieldClass(TFieldType FieldType) { return DefaultFieldClass(FieldType); }
    virtual bool GetIsIndexField(TField* Field) { return false; }
    bool AutoCalcFields() const { return FAutoCalcFields; }
    void SetAutoCalcFields(bool Value) { FAutoCalcFields = Value; }

    // Field data in the native form (see fields.h); false when the value is null.
    virtual bool GetFieldData(TField* Field, void* Buffer) = 0;
    virtual bool GetFieldData(int FieldNo, void* Buffer) { return false; }
    virtual bool GetFieldData(TField* Field, void* Buffer, bool NativeFormat);
    virtual void SetFieldData(TField* Field, const void* Buffer) = 0;
    virtual void SetFieldData(TField* Field, const void* Buffer, bool NativeFormat);
    // Native <-> external forms of dates, times and BCD values; other types are copied.
    virtual void DataConvert(TField* Field, const void* Source, void* Dest, bool ToNative);
    virtual Variant GetStateFieldValue(TDataSetState State, TField* Field);
    virtual void SetStateFieldValue(TDataSetState State, TField* Field, const Variant& Value);
    virtual std::unique_ptr<TStream> CreateBlobStream(TField* Field, TBlobStreamMode Mode);
    // Reads a BLOB value whole into Buffer (grown, never shrunk); returns its size.
    virtual int GetBlobFieldData(int FieldNo, std::vector<uint8_t>& Buffer);
    virtual void CloseBlob(TField* Field) {}

    // ---------------------------------------------------------------- filters
    const std::string& Filter() const { return FFilterText; }
    void SetFilter(const std::string& Value) { SetFilterText(Value); }
    bool Filtered() const { return FFiltered; }
    virtual void SetFiltered(bool Value) { FFiltered = Value; }
    TFilterOptions FilterOptions() const { return FFilterOptions; }
    virtual void SetFilterOptions(TFilterOptions Value) { FFilterOptions = Value; }
    const TFilterRecordEvent& OnFilterRecord() const { return FOnFilterRecord; }
    virtual void SetOnFilterRecord(const TFilterRecordEvent& Value) { FOnFilterRecord = Value; }

    // ---------------------------------------------------------------- searching
    virtual bool FindRecord(bool Restart, bool GoForward) { return false; }
    bool FindFirst() { return FindRecord(true, true); }
    bool FindLast() { return FindRecord(true, false); }
    bool FindNext() { return FindRecord(false, true); }
    bool FindPrior() { return FindRecord(false, false); }
    virtual bool Locate(const std::string& KeyFields, const Variant& KeyValues, TLocateOptions Options) {
        return false;
    }
    virtual Variant Lookup(const std::string& KeyFields, const Variant& KeyValues,
                           const std::string& ResultFields) {
        return Variant::Null();
    }

    // ---------------------------------------------------------------- links
    void DisableControls();
    void EnableControls();
    bool ControlsDisabled() const { return FDisableCount != 0; }
    // The master data source of a detail dataset.
    virtual TDataSource* GetDataSource() const { return nullptr; }
    // Whether following DataSource's dataset and its masters leads back to this dataset.
    bool IsLinkedTo(const TDataSource* DataSource) const;
    virtual void GetDetailLinkFields(std::vector<TField*>& MasterFields, std::vector<TField*>& DetailFields);
    virtual void DataEvent(TDataEvent Event, TDataEventInfo Info = {});

    // ---------------------------------------------------------------- block reading
    int BlockReadSize() const { return FBlockReadSize; }
    // A positive size while open moves to dsBlockRead (no data events to links); 0 ends it.
    virtual void SetBlockReadSize(int Value);
    // The next record while block reading; a subclass with blocks of its own
    // overrides it.
    virtual void BlockReadNext() { MoveBy(1); }

    // ---------------------------------------------------------------- buffers
    TRecordBuffer ActiveBuffer() const { return FBuffers.empty() ? nullptr : FBuffers[FActiveRecord]; }
    TRecordBuffer CalcBuffer() const { return FCalcBuffer; }
    TRecordBuffer TempBuffer() const { return FBuffers.empty() ? nullptr : FBuffers[FRecordCount]; }
    int BufferCount() const { return FBufferCount; }
    int CalcFieldsSize() const { return FCalcFieldsSize; }
    int BookmarkSize() const { return FBookmarkSize; }
    // The cursor no longer stands on a known buffer.
    void CursorPosChanged() { FCurrentRecord = -1; }
    // Puts the cursor on the active record.
    void UpdateCursorPos();

    // ---------------------------------------------------------------- provider support
    virtual std::unique_ptr<EUpdateError> PSGetUpdateException(std::exception_ptr E, const EUpdateError* Prev);
    virtual bool PSIsSQLSupported() { return false; }
    virtual bool PSIsSQLBased() { return false; }
    virtual std::string PSGetQuoteChar() { return std::string(); }
    virtual bool PSInTransaction() { return false; }
    virtual void PSStartTransaction() {}
    virtual void PSEndTransaction(bool Commit) {}
    virtual void PSReset();
    virtual bool PSUpdateRecord(TUpdateKind UpdateKind, TDataSet* Delta) { return false; }
    // Runs a statement; ResultSet, when given, receives a dataset with its result.
    virtual int PSExecuteStatement(const std::string& SQL, TParams* Params, ComponentPtr<TDataSet>* ResultSet);
    virtual void PSExecute();
    virtual std::string PSGetTableName() { return std::string(); }
    virtual void PSSetCommandText(const std::string& CommandText) {}
    virtual void PSSetParams(TParams* Params) {}
    virtual TParams* PSGetParams() { return nullptr; }
    // The fields marked pfInKey, joined by ";".
    virtual std::string PSGetKeyFields();
    virtual std::unique_ptr<TIndexDef> PSGetDefaultOrder() { return nullptr; }
    virtual std::unique_ptr<TIndexDefs> PSGetIndexDefs(TIndexOptions IndexTypes) { return nullptr; }

    // ---------------------------------------------------------------- events
    TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
    TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
    TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
    TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
    TDataSetNotifyEvent BeforeRefresh, AfterRefresh, OnCalcFields, OnNewRecord;
    TDataSetErrorEvent OnEditError, OnPostError, OnDeleteError;

protected:
    // ---------------------------------------------------------------- the record contract
    virtual TRecordBuffer AllocRecordBuffer() = 0;
    virtual void FreeRecordBuffer(TRecordBuffer& Buffer) = 0;
    virtual void GetBookmarkData(TRecordBuffer Buffer, uint8_t* Data) = 0;
    virtual void SetBookmarkData(TRecordBuffer Buffer, const uint8_t* Data) = 0;
    virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer Buffer) = 0;
    virtual void SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) = 0;
    virtual TGetResult GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck) = 0;
    virtual int GetRecordSize() { return 0; }
    virtual void InternalAddRecord(TRecordBuffer Buffer, bool Append) = 0;
    virtual void InternalClose() = 0;
    virtual void InternalDelete() = 0;
    virtual void InternalFirst() = 0;
    virtual void InternalGotoBookmark(const uint8_t* Bookmark) = 0;
    virtual void InternalHandleException() = 0;
    virtual void InternalInitFieldDefs() = 0;
    virtual void InternalInitRecord(TRecordBuffer Buffer) = 0;
    virtual void InternalLast() = 0;
    virtual void InternalOpen() = 0;
    virtual void InternalPost() = 0;
    virtual void InternalSetToRecord(TRecordBuffer Buffer) = 0;
    virtual bool IsCursorOpen() = 0;
    virtual void InternalEdit() {}
    virtual void InternalInsert() {}
    virtual void InternalCancel() {}
    virtual void InternalRefresh() {}

    virtual void InitRecord(TRecordBuffer Buffer);
    virtual void ClearCalcFields(TRecordBuffer Buffer) {}
    virtual bool GetCanModify() { return true; }
    virtual int GetRecNo() { return -1; }
    virtual int GetRecordCount() { return -1; }
    virtual void SetFilterText(const std::string& Value) { FFilterText = Value; }
    // Opens the subclass's cursor: for field definitions only (InfoQuery), or for records.
    virtual void OpenCursor(bool InfoQuery);
    virtual void CloseCursor();
    virtual int GetNextRecords();
    virtual int GetPriorRecords();
    bool GetNextRecord();
    bool GetPriorRecord();

    virtual void DoBeforeOpen() { Fire(BeforeOpen); }
    virtual void DoAfterOpen() { Fire(AfterOpen); }
    virtual void DoBeforeClose() { Fire(BeforeClose); }
    virtual void DoAfterClose() { Fire(AfterClose); }
    virtual void DoBeforeInsert() { Fire(BeforeInsert); }
    virtual void DoAfterInsert() { Fire(AfterInsert); }
    virtual void DoBeforeEdit() { Fire(BeforeEdit); }
    virtual void DoAfterEdit() { Fire(AfterEdit); }
    virtual void DoBeforePost() { Fire(BeforePost); }
    virtual void DoAfterPost() { Fire(AfterPost); }
    virtual void DoBeforeCancel() { Fire(BeforeCancel); }
    virtual void DoAfterCancel() { Fire(AfterCancel); }
    virtual void DoBeforeDelete() { Fire(BeforeDelete); }
    virtual void DoAfterDelete() { Fire(AfterDelete); }
    virtual void DoBeforeScroll() { Fire(BeforeScroll); }
    virtual void DoAfterScroll() { Fire(AfterScroll); }
    virtual void DoBeforeRefresh() { Fire(BeforeRefresh); }
    virtual void DoAfterRefresh() { Fire(AfterRefresh); }
    virtual void DoOnCalcFields() { Fire(OnCalcFields); }
    virtual void DoOnNewRecord() { Fire(OnNewRecord); }

    void SetState(TDataSetState Value);
    // A state for an internal step (filtering, calculating, key editing) that links do not see.
    TDataSetState SetTempState(TDataSetState Value);
    void RestoreState(TDataSetState Value);
    // Resizes the buffer list to Value buffers (the window plus the temporary buffer).
    void SetBufListSize(int Value);
    void SetBookmarkSize(int Value) { FBookmarkSize = Value; }
    // Binds the fields to the definitions and lays out the calculated-field area.
    void BindFields(bool Binding);
    void GetCalcFields(TRecordBuffer Buffer);
    void CalculateFields(TRecordBuffer Buffer);
    void CheckRequiredFields();
    void FreeFieldBuffers();
    void SetFound(bool Value) { FFound = Value; }
    void SetModified(bool Value) { FModified = Value; }
    bool InternalCalcFields() const { return FInternalCalcFields; }
    // Runs Operation with the cursor on the active record, asking ErrorEvent whether to
    // fail, abort or retry when it raises a database error.
    void CheckOperation(const std::function<void()>& Operation, const TDataSetErrorEvent& ErrorEvent);
    void CheckCanModify();

private:
    friend class TDataSource;
    friend class TDataLink;
    friend class TField;
    friend class TFields;

    void Fire(const TDataSetNotifyEvent& Event) {
        if (Event) Event(*this);
    }
    void DoInternalOpen();
    void ClearBuffers();
    void ActivateBuffers();
    void MoveBuffer(int From, int To);
    void SetCurrentRecord(int Index);
    void SetActiveRecord(int Index);
    void UpdateBufferCount();
    void SetBufferCount(int Value);
    void BeginInsertAppend();
    void EndInsertAppend();
    void AddRecord(const std::vector<Variant>& Values, bool Append);
    void CalcLookupFields();
    void ShiftLinks(int Distance);
    void CheckInvariants() const;

    TDataSetState FState = dsInactive;
    std::unique_ptr<TFields> FFields;
    std::unique_ptr<TFieldDefs> FFieldDefs;
    std::vector<TDataSource*> FDataSources;

    std::vector<TRecordBuffer> FBuffers;  // the window, then the temporary buffer
    int FBufferCount = 0;
    int FRecordCount = 0;
    int FActiveRecord = 0;
    int FCurrentRecord = -1;
    bool FBOF = true;
    bool FEOF = true;
    TRecordBuffer FCalcBuffer = nullptr;  // the buffer being calculated (dsCalcFields)
    int FCalcFieldsSize = 0;
    int FBookmarkSize = 0;
    bool FInternalCalcFields = false;

    bool FModified = false;
    bool FFound = false;
    bool FDefaultFields = false;
    bool FStreamedActive = false;
    bool FInternalOpenComplete = false;
    bool FAutoCalcFields = true;
    int FBlockReadSize = 0;

    int FDisableCount = 0;                      // DisableControls depth
    TDataSetState FDisableState = dsInactive;   // the state when controls were disabled
    TDataEvent FEnableEvent = deDataSetChange;  // what EnableControls reports
    int FTempStateDepth = 0;
    std::vector<bool> FTempModified;  // the modified flag under each temporary state

    std::string FFilterText;
    bool FFiltered = false;
    TFilterOptions FFilterOptions;
    TFilterRecordEvent FOnFilterRecord;
};

}  // namespace platform

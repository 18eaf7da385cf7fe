// The datasets of the engine: the framework's abstract dataset bound to one
// table cursor.
//
// `TVARNOKBaseDataSet` holds the cursor. `TVARNOKRecordDataSet` shows exactly
// one record buffer of a cursor (what trigger and error events see, through
// `TVARNOKRecord`). `TVARNOKDataSet` is the dataset of grids, navigators and
// controls: it lays out the framework's record buffers around the cursor's
// record image, fetches and navigates through the cursor, reads and writes
// field values through the cursor's field routines, and turns `Filter`,
// `OnFilterRecord` and ranges into the cursor's filters and ranges.
//
// Record buffer of `TVARNOKDataSet`, one per framework buffer slot:
//   [0, RecordSize)                      the cursor's record image
//   [RecordSize, RecInfoOffset)          calculated-field area (CalcFieldsSize)
//   [RecInfoOffset, +4)                  record number the cursor reported
//   [RecInfoOffset + 4]                  bookmark flag (TBookmarkFlag)
//   [BookmarkOffset, +BookmarkSize)      the cursor's bookmark (index key, or
//                                        the physical record number in natural order)
// The bookmark is the current index's key, so the layout changes with the index.
//
// Record numbers and counts are the cursor's: a record number is the ordinal of
// the record's key in the range (filters leave gaps), the count the filtered
// count. The dataset computes none of its own.
//
// The operations are spread over files by subject:
//   base_dataset.cpp       TVARNOKBaseDataSet, TVARNOKRecordDataSet, TVARNOKRecord
//   dataset.cpp            opening, closing, buffers, fetching, navigation, bookmarks
//   dataset_editing.cpp    field data, editing, posting, provider updates
//   dataset_filters.cpp    filters, key buffers, ranges, index information, searching
//   dataset_transfer.cpp   text import and export, table streams, report events
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gen4/components/component_events.h"
#include "platform/dataset.h"
#include "platform/fields.h"

namespace platform {
class TStream;
class TStrings;
}

namespace varnok4 {

class TDataCursor;
class TFilter;
class TVARNOKRecord;
class TVARNOKBlobStream;

// ============================================================================
// Base dataset
// ============================================================================
class TVARNOKBaseDataSet : public platform::TDataSet {
public:
    explicit TVARNOKBaseDataSet(platform::TComponent* AOwner) : TDataSet(AOwner) {}

    TDataCursor* Cursor() const { return FCursor; }
    // The record buffer field values are read from and written to in the
    // current state; false when there is none.
    virtual bool GetActiveRecordBuffer(platform::TRecordBuffer& Buffer) = 0;
    // Adds one framework field definition (nothing for ftUnknown).
    virtual void AddFieldDesc(int FieldNo, const std::string& Name, platform::TFieldType DataType, int Size,
                              bool Required, const std::string& DefaultValue, const std::string& MinValue,
                              const std::string& MaxValue, const std::string& Description, uint8_t CharCase,
                              uint8_t Compression);

    // BCD destinations are zeroed before the framework converts into them.
    void DataConvert(platform::TField* Field, const void* Source, void* Dest, bool ToNative) override;

protected:
    // The BLOB stream hands failures of its closing notification to the dataset.
    friend class TVARNOKBlobStream;

    TDataCursor* FCursor = nullptr;
};

// ============================================================================
// One-record dataset of trigger and error events
// ============================================================================
class TVARNOKRecordDataSet : public TVARNOKBaseDataSet {
public:
    explicit TVARNOKRecordDataSet(platform::TComponent* AOwner) : TVARNOKBaseDataSet(AOwner) {}

    // The values of a binding (see TVARNOKRecord::BindRecord).
    void Bind(TDataCursor* Cursor, int RecordNumber, uint8_t* CurrentBuffer, uint8_t* OldBuffer,
              bool Physical);
    virtual void ClearFieldDefs();
    // Fields are read and written through the table's own descriptors.
    bool Physical() const { return FPhysical; }

    bool GetActiveRecordBuffer(platform::TRecordBuffer& Buffer) override;
    bool GetFieldData(platform::TField* Field, void* Buffer) override;
    using TDataSet::GetFieldData;
    void SetFieldData(platform::TField* Field, const void* Buffer) override;
    using TDataSet::SetFieldData;
    int GetBlobFieldData(int FieldNo, std::vector<uint8_t>& Buffer) override;
    std::unique_ptr<platform::TStream> CreateBlobStream(platform::TField* Field,
                                                        platform::TBlobStreamMode Mode) override;
    void CloseBlob(platform::TField* Field) override;
    bool GetIsIndexField(platform::TField* Field) override;
    void SetStateFieldValue(platform::TDataSetState State, platform::TField* Field,
                            const platform::Variant& Value) override;

protected:
    platform::TRecordBuffer AllocRecordBuffer() override;
    void FreeRecordBuffer(platform::TRecordBuffer& Buffer) override;
    void GetBookmarkData(platform::TRecordBuffer Buffer, uint8_t* Data) override {}
    void SetBookmarkData(platform::TRecordBuffer Buffer, const uint8_t* Data) override {}
    platform::TBookmarkFlag GetBookmarkFlag(platform::TRecordBuffer Buffer) override;
    void SetBookmarkFlag(platform::TRecordBuffer Buffer, platform::TBookmarkFlag Value) override {}
    platform::TGetResult GetRecord(platform::TRecordBuffer Buffer, platform::TGetMode GetMode,
                                   bool DoCheck) override;
    int GetRecordSize() override;
    void InternalAddRecord(platform::TRecordBuffer Buffer, bool Append) override {}
    void InternalClose() override;
    void InternalDelete() override {}
    // Before and after the one record: First and Last then find it again.
    void InternalFirst() override;
    void InternalGotoBookmark(const uint8_t* Bookmark) override {}
    void InternalHandleException() override;
    void InternalInitFieldDefs() override;
    void InternalInitRecord(platform::TRecordBuffer Buffer) override {}
    void InternalLast() override;
    void InternalOpen() override;
    void InternalPost() override {}
    void InternalSetToRecord(platform::TRecordBuffer Buffer) override {}
    bool IsCursorOpen() override { return FCursor != nullptr; }
    bool GetCanModify() override { return true; }
    int GetRecNo() override { return FRecordNumber; }
    int GetRecordCount() override { return 1; }

private:
    bool FPhysical = false;
    int FPosition = 0;  // one-record navigation: 0 before, 1 on, 2 after the record
    std::array<int16_t, 128> FIndexFields{};
    bool FIndexCaseInsensitive = false;
    int FIndexKeySize = 0;
    int FRecordNumber = 0;
    uint8_t* FCurrentBuffer = nullptr;  // owned by the cursor
    uint8_t* FOldBuffer = nullptr;      // owned by the cursor
    int FIndexFieldCount = 0;
};

// What trigger and error events receive: one record dataset over the buffers of
// the moment.
class TVARNOKRecord : public platform::TObject {
public:
    TVARNOKRecord();
    ~TVARNOKRecord() override;
    TVARNOKRecord(const TVARNOKRecord&) = delete;
    TVARNOKRecord& operator=(const TVARNOKRecord&) = delete;

    // Binds the dataset and refreshes it (opens it the first time).
    void BindRecord(TDataCursor* Cursor, int RecordNumber, uint8_t* CurrentBuffer, uint8_t* OldBuffer,
                    bool Physical);
    void BeginEdit();
    // Posts a modified record, cancels an unmodified one; only while editing.
    void EndEdit();
    bool IsEditing() const;
    // The record's fields are read and written through this dataset.
    TVARNOKRecordDataSet& DataSet() const { return *FDataSet; }

private:
    platform::ComponentPtr<TVARNOKRecordDataSet> FDataSet;
};

// ============================================================================
// Update objects of provider updates
// ============================================================================
class TVARNOKDataSet;

class TVARNOKDataSetUpdateObject : public platform::TComponent {
public:
    explicit TVARNOKDataSetUpdateObject(platform::TComponent* AOwner) : TComponent(AOwner) {}
    virtual TVARNOKDataSet* GetDataSet() const = 0;
    virtual void SetDataSet(TVARNOKDataSet* Value) = 0;
    virtual void Apply(platform::TUpdateKind UpdateKind) = 0;
    // The statement text for an update kind; an object that cannot run SQL
    // answers empty.
    virtual std::string GetSQL(platform::TUpdateKind UpdateKind) { return std::string(); }
};

using TUpdateRecordEvent = std::function<void(platform::TDataSet& DataSet, platform::TUpdateKind UpdateKind,
                                              platform::TUpdateAction& UpdateAction)>;
using TCachedUpdateErrorEvent =
    std::function<void(platform::TObject* Sender, TVARNOKRecord& CurrentRecord, std::exception& E,
                       platform::TUpdateType UpdateType, platform::TUpdateAction& Action)>;

// ============================================================================
// The dataset of tables and queries
// ============================================================================
class TVARNOKDataSet : public TVARNOKBaseDataSet {
public:
    // Key buffers: 8-byte header (modified flag, field count) then a record image.
    enum TKeyIndex { kiLookup = 0, kiRangeStart, kiRangeEnd, kiCurRangeStart, kiCurRangeEnd, kiSave };
    static constexpr int KeyBufferCount = 6;
    static constexpr int KeyHeaderSize = 8;
    static constexpr int RecInfoSize = 8;

    explicit TVARNOKDataSet(platform::TComponent* AOwner);
    ~TVARNOKDataSet() override;

    // ---- Core: opening, buffers, fetching, navigation, bookmarks (dataset.cpp)
    virtual TDataCursor* CreateHandle();
    virtual void DestroyHandle();
    virtual int GetCursorRecordCount();
    virtual void ClearFieldDefs();
    virtual void PrepareCursor() {}
    virtual void SetDisplayLabels();
    virtual void SetFieldOrigins();

    bool GetActiveRecordBuffer(platform::TRecordBuffer& Buffer) override;
    void SetBufferLayout(bool Recompute);
    bool AutoDisplayLabels() const { return FAutoDisplayLabels; }
    void SetAutoDisplayLabels(bool Value);
    int ReadAheadCount() const { return FReadAheadCount; }
    void SetReadAheadCount(int Value);
    void SetBlockReadSize(int Value) override;
    bool IsSequenced() override;
    void SetRecNo(int Value) override;
    bool GetCurrentRecord(platform::TRecordBuffer Buffer) override;
    bool BookmarkValid(const platform::TBookmark& Bookmark) override;
    int CompareBookmarks(const platform::TBookmark& Bookmark1, const platform::TBookmark& Bookmark2) override;
    void PSReset() override;

    // ---- Field data and editing (dataset_editing.cpp)
    bool GetFieldData(platform::TField* Field, void* Buffer) override;
    bool GetFieldData(int FieldNo, void* Buffer) override;
    using TDataSet::GetFieldData;
    void SetFieldData(platform::TField* Field, const void* Buffer) override;
    using TDataSet::SetFieldData;
    int GetBlobFieldData(int FieldNo, std::vector<uint8_t>& Buffer) override;
    std::unique_ptr<platform::TStream> CreateBlobStream(platform::TField* Field,
                                                        platform::TBlobStreamMode Mode) override;
    void CloseBlob(platform::TField* Field) override;
    void SetStateFieldValue(platform::TDataSetState State, platform::TField* Field,
                            const platform::Variant& Value) override;
    void Post() override;
    void Cancel() override;
    bool CopyOnAppend() const { return FCopyOnAppend; }
    void SetCopyOnAppend(bool Value) { FCopyOnAppend = Value; }
    TVARNOKDataSetUpdateObject* UpdateObject() const { return FUpdateObject; }
    void SetUpdateObject(TVARNOKDataSetUpdateObject* Value);
    // An update object that is freed leaves the dataset it served.
    void Notification(platform::TComponent* AComponent, platform::TOperation Operation) override;
    bool PSUpdateRecord(platform::TUpdateKind UpdateKind, platform::TDataSet* Delta) override;
    std::unique_ptr<platform::EUpdateError> PSGetUpdateException(std::exception_ptr E,
                                                                 const platform::EUpdateError* Prev) override;
    bool PSIsSQLSupported() override { return true; }
    TUpdateRecordEvent OnUpdateRecord;
    TCachedUpdateErrorEvent OnCachedUpdateError;

    // ---- Filters, key buffers, ranges, searching (dataset_filters.cpp)
    virtual void SaveAndClearFilters();
    virtual bool ClearFilters();
    virtual bool RestoreFilters();
    void SetFiltered(bool Value) override;
    void SetFilterOptions(platform::TFilterOptions Value) override;
    void SetOnFilterRecord(const platform::TFilterRecordEvent& Value) override;
    bool FindRecord(bool Restart, bool GoForward) override;
    bool Locate(const std::string& KeyFields, const platform::Variant& KeyValues,
                platform::TLocateOptions Options) override;
    platform::Variant Lookup(const std::string& KeyFields, const platform::Variant& KeyValues,
                             const std::string& ResultFields) override;
    bool GetIsIndexField(platform::TField* Field) override;
    int GetIndexInfo();
    void SwitchToIndex(const std::string& Name);
    platform::TField* GetIndexField(int Index);
    void AssignIndexField(int Index, platform::TField* Source);
    void SetKeyBuffer(TKeyIndex KeyIndex, bool Clear);
    void PostKeyBuffer(bool Commit);
    void SetKeyFields(const std::vector<platform::TField*>& Fields);
    // True when the range reached the cursor (ApplyRange) or was removed (ResetRange).
    bool ApplyRange();
    bool ResetRange();
    void ActivateFilters();
    void DeactivateFilters();
    void SetFiltersActive(bool Value);
    TFilter* CreateExpressionFilter(const std::string& Text, platform::TFilterOptions Options);
    TFilter* CreateCallbackFilter();
    void ReplaceFilter(TFilter*& Handle, TFilter* NewFilter);
    void UpdateExpressionFilter(const std::string& Text, platform::TFilterOptions Options);
    // The cursor's callback for `OnFilterRecord` (data: the dataset).
    static bool FilterRecordCallback(void* DataSet, int32_t RecordSize, const uint8_t* RecordBuffer,
                                     int32_t PhysicalRecNo);
    bool LocateRecord(const std::string& KeyFields, const platform::Variant& KeyValues,
                      platform::TLocateOptions Options);

    // ---- Transfer and report events (dataset_transfer.cpp)
    // The four transfers on a given cursor (the dataset's own or another on the
    // same table). An active dataset leaves browse mode first and takes its
    // position from the cursor again afterwards, after a failure too. `Fields`
    // names the columns (nullptr: every field in field order); on import a
    // name the cursor lacks leaves its column unused, on export it raises 9985;
    // with `ReadHeaders` the file's header line names the columns.
    void ImportFromCursor(TDataCursor& Cursor, const std::string& FileName, char Delimiter, bool ReadHeaders,
                          const std::vector<std::string>* Fields, const std::string& DateFormat,
                          const std::string& TimeFormat, char DecimalSeparator);
    void ExportFromCursor(TDataCursor& Cursor, const std::string& FileName, char Delimiter, bool WriteHeaders,
                          const std::vector<std::string>* Fields, const std::string& DateFormat,
                          const std::string& TimeFormat, char DecimalSeparator);
    // The stream's whole content from position 0, appended as new records.
    void LoadFromStreamCursor(TDataCursor& Cursor, platform::TStream& Stream);
    // Replaces the stream's content by the records the cursor shows.
    void SaveToStreamCursor(TDataCursor& Cursor, platform::TStream& Stream);

    // The events, in the order they are published. `OnCopyProgress` is kept
    // for the table copy and has no bridge.
    TSteppedProgressEvent OnVerifyProgress;
    TLogEvent OnVerifyLog;
    TSteppedProgressEvent OnRepairProgress;
    TLogEvent OnRepairLog;
    TSteppedProgressEvent OnUpgradeProgress;
    TLogEvent OnUpgradeLog;
    TProgressEvent OnIndexProgress;
    TProgressEvent OnCopyProgress;
    TProgressEvent OnOptimizeProgress;
    TProgressEvent OnAlterProgress;
    TDataLostEvent OnDataLost;
    TProgressEvent OnImportProgress;
    TProgressEvent OnExportProgress;
    TProgressEvent OnLoadFromStreamProgress;
    TProgressEvent OnSaveToStreamProgress;

    // The bridges: cursor and statement callbacks (context: the dataset) that
    // call their event, when assigned, with the dataset as Sender.
    static void VerifyProgressBridge(void* DataSet, const std::string& Step, uint16_t PercentDone);
    static void RepairProgressBridge(void* DataSet, const std::string& Step, uint16_t PercentDone);
    static void UpgradeProgressBridge(void* DataSet, const std::string& Step, uint16_t PercentDone);
    static void VerifyLogBridge(void* DataSet, const std::string& LogMessage);
    static void RepairLogBridge(void* DataSet, const std::string& LogMessage);
    static void UpgradeLogBridge(void* DataSet, const std::string& LogMessage);
    static void IndexProgressBridge(void* DataSet, uint16_t PercentDone);
    static void OptimizeProgressBridge(void* DataSet, uint16_t PercentDone);
    static void AlterProgressBridge(void* DataSet, uint16_t PercentDone);
    static void DataLostBridge(void* DataSet, TDataLossCause Cause, const std::string& ContextInfo,
                               bool& Continue, bool& StopAsking);
    static void ImportProgressBridge(void* DataSet, uint16_t PercentDone);
    static void ExportProgressBridge(void* DataSet, uint16_t PercentDone);
    static void LoadFromStreamProgressBridge(void* DataSet, uint16_t PercentDone);
    static void SaveToStreamProgressBridge(void* DataSet, uint16_t PercentDone);

protected:
    // ---- Core (dataset.cpp)
    void OpenCursor(bool InfoQuery) override;
    void CloseCursor() override;
    void DoBeforeClose() override;
    bool GetCanModify() override { return FCanModify; }
    int GetNextRecords() override;
    int GetPriorRecords() override;
    int GetRecordCount() override;
    int GetRecNo() override;
    void InitRecord(platform::TRecordBuffer Buffer) override;
    void ClearCalcFields(platform::TRecordBuffer Buffer) override;
    void InternalRefresh() override;
    platform::TRecordBuffer AllocRecordBuffer() override;
    void FreeRecordBuffer(platform::TRecordBuffer& Buffer) override;
    void GetBookmarkData(platform::TRecordBuffer Buffer, uint8_t* Data) override;
    void SetBookmarkData(platform::TRecordBuffer Buffer, const uint8_t* Data) override;
    platform::TBookmarkFlag GetBookmarkFlag(platform::TRecordBuffer Buffer) override;
    void SetBookmarkFlag(platform::TRecordBuffer Buffer, platform::TBookmarkFlag Value) override;
    platform::TGetResult GetRecord(platform::TRecordBuffer Buffer, platform::TGetMode GetMode,
                                   bool DoCheck) override;
    int GetRecordSize() override { return FRecordSize; }
    void InternalClose() override;
    void InternalFirst() override;
    void InternalGotoBookmark(const uint8_t* Bookmark) override;
    void InternalHandleException() override;
    void InternalInitFieldDefs() override;
    void InternalInitRecord(platform::TRecordBuffer Buffer) override;
    void InternalLast() override;
    void InternalOpen() override;
    void InternalSetToRecord(platform::TRecordBuffer Buffer) override;
    bool IsCursorOpen() override { return FCursor != nullptr; }
    // ---- Editing (dataset_editing.cpp)
    void InternalAddRecord(platform::TRecordBuffer Buffer, bool Append) override;
    void InternalCancel() override;
    void InternalDelete() override;
    void InternalEdit() override;
    void InternalPost() override;
    void DoOnNewRecord() override;
    // ---- Filters (dataset_filters.cpp)
    void SetFilterText(const std::string& Value) override;

    // Record number of a record buffer (the record-info area need not be aligned).
    int32_t BufferRecNo(platform::TRecordBuffer Buffer) const;
    void SetBufferRecNo(platform::TRecordBuffer Buffer, int32_t Value) const;
    uint8_t* KeyBuffer(int Index) const;
    uint8_t* KeyRecord(int Index) const { return KeyBuffer(Index) + KeyHeaderSize; }
    void AllocKeyBuffers();
    void FreeKeyBuffers();
    void InitKeyBuffer(uint8_t* Buffer);

    // ---- State
    uint16_t FRecordSize = 0;
    // A record image, calculated fields and an index key together may pass 64 KiB.
    uint32_t FRecInfoOffset = 0;
    uint32_t FBookmarkOffset = 0;
    uint32_t FRecordBufferSize = 0;
    bool FCanModify = false;
    bool FAutoDisplayLabels = false;
    bool FCopyOnAppend = false;
    int FReadAheadCount = 1;
    TVARNOKDataSetUpdateObject* FUpdateObject = nullptr;
    std::vector<uint8_t> FOldValues;  // the old-values buffer, FRecordBufferSize bytes
    // Index information of the current index.
    int32_t FIndexFieldCount = 0;
    std::array<int16_t, 128> FIndexFields{};
    uint16_t FIndexKeySize = 0;
    bool FIndexCaseInsensitive = false;
    // Key buffers and their saved copies, KeyHeaderSize + FRecordSize bytes each.
    std::array<std::vector<uint8_t>, KeyBufferCount> FKeyBuffers;
    std::array<std::vector<uint8_t>, KeyBufferCount> FSavedKeyBuffers;
    int FKeyBufferIndex = -1;  // the key buffer edited in dsSetKey
    // Filters.
    TFilter* FExprFilter = nullptr;
    TFilter* FFuncFilter = nullptr;
    bool FFiltersForced = false;
    platform::TRecordBuffer FFilterBuffer = nullptr;
    struct TSavedFilters {
        bool Filtered = false;
        bool Forced = false;
        std::string Filter;
        platform::TFilterOptions Options;
        TFilter* ExprFilter = nullptr;
        TFilter* FuncFilter = nullptr;
    } FSavedFilters;
    std::string FLastFetchMessage;  // message text of the last failed fetch
};

}  // namespace varnok4

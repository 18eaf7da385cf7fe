// Generation 3's dataset component: `TVARNOKDataSet` puts one engine table
// cursor (`TDataCursor`) under the platform's dataset contract: record buffers,
// navigation, record numbers and counts, bookmarks, field definitions, field
// values and editing.
//
// The cursor is made by `CreateHandle`, which the table component overrides;
// this class makes none. Each record buffer holds, in this order:
//   record image      the cursor's record (header and stored fields)
//   calculated fields for each calculated or lookup field at its offset: a
//                     null-flag byte (0 = no value) and the value
//   record info       the record number (int32, -1 for a new record) and the
//                     bookmark flag (u8)
//   bookmark          the cursor's bookmark of the record
// so a buffer answers RecNo and finds its record again without asking the
// cursor. The cursor owns the truth about numbers and counts: ranges and
// filters are already in what it reports.
//
// Invariants: `Cursor()` is set exactly while the dataset's cursor is open;
// the old-values buffer holds record-buffer-size bytes while open.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/dataset.h"

namespace varnok3 {

class TDataCursor;
class TExpToken;
class TFilter;
struct TFieldDescriptor;

// The engine's type and subtype of a field; type 0 for none.
struct TEngineFieldType {
    uint8_t Type = 0;
    uint8_t Subtype = 0;
    bool operator==(const TEngineFieldType&) const = default;
};

// The two directions between platform field types and the engine's stored
// types. They are not inverses: the platform has several kinds for one engine
// type (every OLE and server BLOB kind is a plain BLOB, a GUID is a string),
// and engine types without a platform kind make no field (ftUnknown).
// Table creation, restructuring and the locate filter use EngineFieldType;
// the field definitions read from a cursor use PlatformFieldType.
TEngineFieldType EngineFieldType(platform::TFieldType Type);
platform::TFieldType PlatformFieldType(uint8_t Type, uint8_t Subtype);

class TVARNOKDataSet : public platform::TDataSet {
public:
    explicit TVARNOKDataSet(platform::TComponent* AOwner);
    ~TVARNOKDataSet() override;
    TVARNOKDataSet(const TVARNOKDataSet&) = delete;
    TVARNOKDataSet& operator=(const TVARNOKDataSet&) = delete;

    // The cursor while open; nullptr while closed.
    TDataCursor* Cursor() const { return FCursor; }

    bool AutoDisplayLabels() const { return FAutoDisplayLabels; }
    void SetAutoDisplayLabels(bool Value);
    // A new record starts as a copy of the current one (with copies of its BLOBs).
    bool CopyOnAppend() const { return FCopyOnAppend; }
    void SetCopyOnAppend(bool Value) { FCopyOnAppend = Value; }

    // The record buffer the current state works on; false when there is none.
    bool GetActiveRecordBuffer(platform::TRecordBuffer& Buffer);
    // The record number a buffer holds.
    int32_t BufferRecNo(platform::TRecordBuffer Buffer) const;

    // ---- The platform's dataset contract ----------------------------------------------
    bool BookmarkValid(const platform::TBookmark& Bookmark) override;
    int CompareBookmarks(const platform::TBookmark& Bookmark1, const platform::TBookmark& Bookmark2) override;
    bool GetCurrentRecord(platform::TRecordBuffer Buffer) override;
    bool GetFieldData(platform::TField* Field, void* Buffer) override;
    bool GetFieldData(int FieldNo, void* Buffer) override;
    using platform::TDataSet::GetFieldData;
    void SetFieldData(platform::TField* Field, const void* Buffer) override;
    using platform::TDataSet::SetFieldData;
    void SetStateFieldValue(platform::TDataSetState State, platform::TField* Field,
                            const platform::Variant& Value) override;
    void CloseBlob(platform::TField* Field) override;
    // The whole BLOB of the active record; its size. A record changed or deleted
    // meanwhile (8708) refreshes the dataset and tries once more.
    int GetBlobFieldData(int FieldNo, std::vector<uint8_t>& Buffer) override;
    // A `TVARNOKBlobStream` on the field, which must be a BLOB field.
    std::unique_ptr<platform::TStream> CreateBlobStream(platform::TField* Field,
                                                        platform::TBlobStreamMode Mode) override;
    bool IsSequenced() override;
    // Block reads: a positive size reads the records from the current one on in
    // blocks of that many (65536 bytes for the largest integer); 0 ends it.
    // Nothing while several record buffers are in use (a grid) or at the end.
    void SetBlockReadSize(int Value) override;
    void BlockReadNext() override;
    void SetRecNo(int Value) override;
    // Copies the zero-terminated text unchanged; its length.
    int Translate(const char* Source, char* Destination, bool ToOem);

    // ---- Filters, key buffers, ranges and searching (dataset_filters.cpp, dataset_keys.cpp)
    // Filter with FilterOptions is the cursor's expression filter, OnFilterRecord
    // its callback filter. A filter is evaluated once when it is switched on, so
    // every change rebuilds it and, while Filtered, moves to the first record.
    void SetFiltered(bool Value) override;
    void SetFilterOptions(platform::TFilterOptions Value) override;
    void SetOnFilterRecord(const platform::TFilterRecordEvent& Value) override;
    // The next or prior record the filters accept, also while Filtered is off.
    bool FindRecord(bool Restart, bool GoForward) override;
    bool GetIsIndexField(platform::TField* Field) override;
    // Searches through the current index when it covers the fields, through an
    // index of a lookup cursor, or through a temporary filter. The number of
    // values must be the number of fields.
    bool Locate(const std::string& KeyFields, const platform::Variant& KeyValues,
                platform::TLocateOptions Options) override;
    platform::Variant Lookup(const std::string& KeyFields, const platform::Variant& KeyValues,
                             const std::string& ResultFields) override;
    // A key edit still under way when these run ends with them.
    void Post() override;
    void Cancel() override;
    // Reads the current index's fields, case flag and key size; the key size.
    int GetIndexInfo();
    int IndexFieldCount() const { return FIndexFieldCount; }
    int KeySize() const { return FKeySize; }
    bool IndexCaseInsensitive() const { return FIndexCaseInsensitive; }
    // The records a cursor reads ahead outside the platform's buffer fills; it
    // reaches the cursor when the dataset opens.
    int32_t ReadAheadRecords() const { return FReadAheadRecords; }

protected:
    // ---- Own operations ------------------------------------------------------------------
    // Makes and opens the cursor; none here (the table component makes one).
    virtual TDataCursor* CreateHandle();
    // Closes (discard allowed) and frees a cursor that is not an SQL result cursor.
    virtual void DestroyHandle();
    virtual void PrepareCursor() {}
    virtual void SetDisplayLabels();
    virtual void SetFieldOrigins();
    void SetBufferLayout(bool Refresh);
    // One field definition from a cursor field; types without a platform type
    // make none.
    void AddFieldDesc(const TFieldDescriptor& Descriptor, bool Required, int FieldNo);

    // ---- The record contract ---------------------------------------------------------
    platform::TRecordBuffer AllocRecordBuffer() override;
    void FreeRecordBuffer(platform::TRecordBuffer& Buffer) override;
    void GetBookmarkData(platform::TRecordBuffer Buffer, uint8_t* Data) override;
    void SetBookmarkData(platform::TRecordBuffer Buffer, const uint8_t* Data) override;
    platform::TBookmarkFlag GetBookmarkFlag(platform::TRecordBuffer Buffer) override;
    void SetBookmarkFlag(platform::TRecordBuffer Buffer, platform::TBookmarkFlag Value) override;
    platform::TGetResult GetRecord(platform::TRecordBuffer Buffer, platform::TGetMode GetMode, bool DoCheck) override;
    int GetRecordSize() override { return FRecordSize; }
    void InternalAddRecord(platform::TRecordBuffer Buffer, bool Append) override;
    void InternalClose() override;
    void InternalDelete() override;
    void InternalFirst() override;
    void InternalGotoBookmark(const uint8_t* Bookmark) override;
    void InternalHandleException() override;
    void InternalInitFieldDefs() override;
    void InternalInitRecord(platform::TRecordBuffer Buffer) override;
    void InternalLast() override;
    void InternalOpen() override;
    void InternalPost() override;
    void InternalSetToRecord(platform::TRecordBuffer Buffer) override;
    bool IsCursorOpen() override { return FCursor != nullptr; }
    void InternalEdit() override;
    void InternalCancel() override;
    void InternalRefresh() override;
    void InitRecord(platform::TRecordBuffer Buffer) override;
    void ClearCalcFields(platform::TRecordBuffer Buffer) override;
    bool GetCanModify() override { return FCanModify; }
    int GetRecNo() override;
    int GetRecordCount() override;
    // The platform fills its record buffers: the cursor reads as many records
    // ahead as there are buffers, then goes back to its own count.
    int GetNextRecords() override;
    int GetPriorRecords() override;
    void OpenCursor(bool InfoQuery) override;
    void CloseCursor() override;
    void DoBeforeClose() override;
    void DoOnNewRecord() override;

    // ---- Filters, key buffers, ranges and searching (dataset_filters.cpp, dataset_keys.cpp)
    // The six key buffers: each a header (set flag u8, key field count int32)
    // and a record image whose index fields hold the key.
    enum TKeyIndex { kiLookup, kiRangeStart, kiRangeEnd, kiCurRangeStart, kiCurRangeEnd, kiSave };
    static constexpr int KeyBufferCount = 6;
    static constexpr size_t KeyHeaderSize = 5;

    // A cursor of the same table on an index covering the fields, for Locate and
    // Lookup when the current index does not cover them; none here (the table
    // component keeps one). FreeLookupCursor lets it go whenever the records a
    // search may see change.
    virtual TDataCursor* GetLookupCursor(const std::string& KeyFields, bool CaseInsensitive);
    virtual void FreeLookupCursor() {}

    TFilter* CreateExpressionFilter(const std::string& Text, platform::TFilterOptions Options);
    TFilter* CreateCallbackFilter();
    void ActivateFilters();
    void DeactivateFilters();
    void ReplaceFilter(TFilter*& Slot, TFilter* Filter);
    void UpdateExpressionFilter(const std::string& Text, platform::TFilterOptions Options);
    void SetFilterText(const std::string& Value) override;

    // Opening: the key buffers (before the subclass prepares its cursor, which
    // may apply a range), then the filters the properties ask for. Closing
    // lets both go with the index information.
    void AllocKeyBuffers();
    void OpenFilters();
    void CloseFiltersAndKeys();

    // Makes the named index current (the range goes) and lays the buffers out
    // for its bookmarks.
    void SwitchToIndex(const std::string& IndexName);
    // The field of index field I: "Field index out of range.", "Cannot access index field %s.".
    platform::TField* GetIndexField(int I);
    void SetIndexFieldValue(int I, platform::TField* Source);
    bool IndexMatchesFields(const std::vector<platform::TField*>& Fields, bool CaseInsensitive);
    // The range start and end become the source fields' values (master-detail).
    void SetKeyFields(const std::vector<platform::TField*>& Sources);
    // The edited range goes to the cursor unless it is the one applied; whether it did.
    bool ApplyRange();
    // Whether a range was applied and is now gone.
    bool ResetRange();
    void EndKeyEdit(bool Keep);
    uint8_t* KeyBuffer(TKeyIndex Index) { return FKeyBuffers[size_t(Index)].data(); }
    void InitKeyBuffer(uint8_t* Buffer);
    // Makes a key buffer the one set-key field values go to.
    void SetCurrentKeyBuffer(TKeyIndex Index) { FKeyIndex = Index; }

    bool LocateRecord(const std::string& KeyFields, const platform::Variant& KeyValues,
                      platform::TLocateOptions Options, bool Move);
    // An inactive filter of the cursor holding "field = value" for every field, ANDed.
    TFilter* CreateLocateFilter(const std::vector<platform::TField*>& Fields, const platform::Variant& Values,
                                platform::TLocateOptions Options);
    void SetTokenValue(TExpToken& Compare, TExpToken& Constant, const platform::Variant& Value, bool Partial);

    TDataCursor* FCursor = nullptr;  // owned unless an SQL result cursor
    platform::TRecordBuffer FFilterBuffer = nullptr;  // the record a filter callback works on

private:
    void SetBufferRecNo(platform::TRecordBuffer Buffer, int32_t Value) const;

    // ---- Filters, key buffers, ranges and searching
    // The cursor asks the callback filter about one record.
    bool FilterRecord(const uint8_t* Image);
    TFilter* FExprFilter = nullptr;      // owned by the cursor
    TFilter* FCallbackFilter = nullptr;  // owned by the cursor
    std::array<std::vector<uint8_t>, KeyBufferCount> FKeyBuffers;
    int FKeyIndex = -1;  // the current key buffer; -1 none
    std::array<uint16_t, 16> FIndexFieldNumbers{};
    int32_t FIndexFieldCount = 0;
    uint16_t FKeySize = 0;
    bool FIndexCaseInsensitive = false;

    std::vector<uint8_t> FOldValues;  // the record as it was when editing began
    std::vector<uint8_t> FBlockBuffer;  // the records of the current block
    int32_t FBlockCapacity = 0;  // records the block buffer holds
    int32_t FBlockPosition = 0;  // the current record within the block
    int32_t FBlockCount = 0;     // records in the block
    int32_t FBlockTotal = 0;     // records read in blocks so far
    uint16_t FRecordSize = 0;
    uint32_t FRecInfoOffset = 0;
    uint32_t FBookmarkOffset = 0;
    uint32_t FRecordBufferSize = 0;
    bool FCanModify = false;
    bool FAutoDisplayLabels = false;
    bool FCopyOnAppend = false;
    int32_t FReadAheadRecords = 1;
};

}  // namespace varnok3

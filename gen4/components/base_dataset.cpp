// The base of every dataset of the engine, and the one-record dataset through
// which trigger and error events show the record the engine is writing.
//
// The one-record dataset owns none of its buffers: every framework buffer slot
// is the engine's current record buffer itself, and field writes go straight
// into it, so the engine sees a handler's change as soon as the handler
// returns. Its navigation is a counter that stands before (0), on (1) or after
// (2) the one record.
#include <algorithm>
#include <cstring>

#include "gen4/components/blob_stream.h"
#include "gen4/components/dataset.h"
#include "gen4/components/field_type_map.h"
#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/data_table.h"
#include "platform/application.h"
#include "platform/bcd.h"

namespace varnok4 {

using namespace platform;

namespace {

// GetRecord steps by one, clamps with min and max and compares with >, so the three values must
// stay consecutive and in this order.
constexpr int PositionBefore = 0;
constexpr int PositionOn = 1;
constexpr int PositionAfter = 2;

}  // namespace

// ============================================================================
// Base dataset
// ============================================================================

void TVARNOKBaseDataSet::AddFieldDesc(int FieldNo, const std::string& Name, TFieldType DataType, int Size,
                                      bool Required, const std::string& DefaultValue, const std::string& MinValue,
                                      const std::string& MaxValue, const std::string& Description,
                                      uint8_t CharCase, uint8_t Compression) {
    // A type without a framework counterpart yields no definition at all, so the list can be
    // shorter than the engine's field list.
    if (DataType == ftUnknown) return;
    TFieldDefs& defs = FieldDefs();
    // The update bracket must be closed on both paths; an exception from adding the definition
    // would otherwise leave the list in its updating state.
    defs.BeginUpdate();
    try {
        // An auto-increment value is assigned by the engine; nobody has to give one.
        TFieldDef* def = defs.Add(Name, DataType, Size, DataType != ftAutoInc && Required);
        // The number is stored explicitly because list positions close up over skipped fields:
        // with field 2 of 3 hidden, the third field is second in the list. GetFieldData and
        // SetFieldData hand this number to the cursor.
        def->SetFieldNo(FieldNo);
    } catch (...) {
        defs.EndUpdate();
        throw;
    }
    defs.EndUpdate();
}

void TVARNOKBaseDataSet::DataConvert(TField* Field, const void* Source, void* Dest, bool ToNative) {
    // The framework fills only the digits it needs; the engine compares all 34 bytes.
    if (ToNative && Field->DataType() == ftBCD) std::memset(Dest, 0, sizeof(TBcd::Bytes));
    // Clearing has to come before this call, which fills Dest. Dest must therefore have room for
    // the whole BCD value, however few digits it holds.
    TDataSet::DataConvert(Field, Source, Dest, ToNative);
}

// ============================================================================
// One-record dataset
// ============================================================================

void TVARNOKRecordDataSet::Bind(TDataCursor* Cursor, int RecordNumber, uint8_t* CurrentBuffer,
                                uint8_t* OldBuffer, bool Physical) {
    // Only pointers are kept, so the cursor and both buffers must stay valid until the next
    // binding. An open dataset is not told of the change here; BindRecord does that afterwards.
    FCursor = Cursor;
    FRecordNumber = RecordNumber;
    FCurrentBuffer = CurrentBuffer;
    FOldBuffer = OldBuffer;
    FPhysical = Physical;
}

void TVARNOKRecordDataSet::ClearFieldDefs() { FieldDefs().Clear(); }

void TVARNOKRecordDataSet::InternalInitFieldDefs() {
    ClearFieldDefs();
    if (FCursor == nullptr) return;
    // Physical binding numbers fields by the table, the other by the cursor. Field access below
    // branches on the same flag, so definitions and access agree on what a number means.
    const int32_t count = FPhysical ? FCursor->GetTable()->GetFieldCount() : FCursor->GetFieldCount();
    for (int32_t n = 1; n <= count; ++n) {
        const TFieldDescriptor* descriptor =
            FPhysical ? FCursor->GetPhysicalFieldDescriptor(n) : FCursor->GetFieldDescriptor(n);
        if (descriptor == nullptr || descriptor->Hidden()) continue;
        const TFieldDefValues v = DescriptorToFieldDef(*descriptor);
        AddFieldDesc(v.FieldNo, v.Name, v.DataType, v.Size, v.Required, v.DefaultValue, v.MinValue, v.MaxValue,
                     v.Description, v.CharCase, v.Compression);
    }
}

void TVARNOKRecordDataSet::InternalOpen() {
    if (FCursor == nullptr) return;
    // Dropping the updated mark first makes Update build the definitions again from the cursor
    // bound now, instead of keeping an earlier list.
    FieldDefs().SetUpdated(false);
    FieldDefs().Update();
    int32_t index = FCursor->GetIndexNumber();
    // Natural order (or no index yet) has no key fields; the primary index stands in.
    if (index < 0 || index >= TextIndexSlot) index = 0;
    const TIndexDescriptor& descriptor = FCursor->GetIndexDescriptor(index);
    // An index with more fields than the array holds is cut to the array's size; GetIsIndexField
    // then knows only those leading fields.
    FIndexFieldCount = std::min<int>(descriptor.FieldCount(), int(FIndexFields.size()));
    for (int i = 0; i < FIndexFieldCount; ++i) FIndexFields[size_t(i)] = descriptor.FieldNumber(i);
    FIndexCaseInsensitive = descriptor.CaseInsensitive();
    FIndexKeySize = descriptor.KeySize();
    // Fields are created from the definitions refreshed above and must exist before they are
    // bound. Without default fields, the ones already present are bound.
    if (DefaultFields()) CreateFields();
    BindFields(true);
    // Opening stands before the record, so the first gmNext moves from 0 to 1 and finds it.
    FPosition = PositionBefore;
}

// Undoes InternalOpen in reverse: fields are unbound before they are destroyed. With the count
// back at 0, GetIsIndexField answers false for every field.
void TVARNOKRecordDataSet::InternalClose() {
    BindFields(false);
    if (DefaultFields()) DestroyFields();
    FIndexFieldCount = 0;
    FIndexFields.fill(0);
    FIndexCaseInsensitive = false;
    FIndexKeySize = 0;
}

void TVARNOKRecordDataSet::InternalHandleException() { Application().HandleException(this); }

// The buffer argument is ignored because the slot already is the engine's record. From 0, gmNext
// gives 1 and grOK, a second gives 2 and grEOF, a third stays at 2, and gmPrior then returns to 1
// with grOK.
TGetResult TVARNOKRecordDataSet::GetRecord(TRecordBuffer, TGetMode GetMode, bool) {
    if (FCursor == nullptr) return grError;
    switch (GetMode) {
        case gmCurrent:
            if (FPosition == PositionOn) return grOK;
            return FPosition > PositionOn ? grEOF : grBOF;
        case gmNext:
            // The counter stays within before/on/after, so a step back from
            // after the record always lands on it again.
            FPosition = std::min(FPosition + 1, PositionAfter);
            return FPosition == PositionOn ? grOK : grEOF;
        case gmPrior:
            FPosition = std::max(FPosition - 1, PositionBefore);
            return FPosition == PositionOn ? grOK : grBOF;
    }
    return grError;
}

void TVARNOKRecordDataSet::InternalFirst() { FPosition = PositionBefore; }

void TVARNOKRecordDataSet::InternalLast() { FPosition = PositionAfter; }

int TVARNOKRecordDataSet::GetRecordSize() { return FCursor != nullptr ? FCursor->GetRecordSize() : 0; }

TRecordBuffer TVARNOKRecordDataSet::AllocRecordBuffer() { return FCurrentBuffer; }

// The slot is borrowed from the engine, so only the caller's pointer is cleared; releasing the
// memory here would free the record being written.
void TVARNOKRecordDataSet::FreeRecordBuffer(TRecordBuffer& Buffer) { Buffer = nullptr; }

TBookmarkFlag TVARNOKRecordDataSet::GetBookmarkFlag(TRecordBuffer) { return bfCurrent; }

// Field and BLOB access goes through this choice, which is how reading in state dsOldValue reaches
// the old record. The answer is true even when the pointer is null, so the callers below test the
// pointer too.
bool TVARNOKRecordDataSet::GetActiveRecordBuffer(TRecordBuffer& Buffer) {
    Buffer = State() == dsOldValue ? FOldBuffer : FCurrentBuffer;
    return true;
}

bool TVARNOKRecordDataSet::GetFieldData(TField* Field, void* Buffer) {
    TRecordBuffer record = nullptr;
    GetActiveRecordBuffer(record);
    if (FCursor == nullptr || record == nullptr) return false;
    bool isNull = true;
    if (FPhysical) FCursor->GetPhysicalField(Field->FieldNo(), record, Buffer, isNull);
    else FCursor->GetField(Field->FieldNo(), record, Buffer, isNull);
    return !isNull;
}

void TVARNOKRecordDataSet::SetFieldData(TField* Field, const void* Buffer) {
    const TDataSetState state = State();
    // In any other state, dsOldValue included, the value is dropped silently and no change event
    // is sent.
    if (state != dsEdit && state != dsInsert && state != dsSetKey) return;
    TRecordBuffer record = nullptr;
    GetActiveRecordBuffer(record);
    // A field numbered 0 or below has no place in the record; nothing is stored for it, but the
    // change event still goes out.
    if (FCursor != nullptr && record != nullptr && Field->FieldNo() > 0) {
        if (FPhysical) FCursor->PutPhysicalField(Field->FieldNo(), record, Buffer);
        else FCursor->PutField(Field->FieldNo(), record, Buffer);
    }
    DataEvent(deFieldChange, Field);
}

int TVARNOKRecordDataSet::GetBlobFieldData(int FieldNo, std::vector<uint8_t>& Buffer) {
    TRecordBuffer record = nullptr;
    GetActiveRecordBuffer(record);
    if (FCursor == nullptr || record == nullptr) return 0;
    int32_t size = 0;
    FCursor->OpenBlob(FieldNo, record, bomRead, FPhysical, false, size);
    try {
        // The buffer only grows. A 40-byte BLOB read into a 100-byte buffer leaves its size at 100
        // and returns 40, so callers must use the result as the length.
        if (Buffer.size() < size_t(size)) Buffer.resize(size_t(size));
        if (size > 0) size = FCursor->GetBlob(FieldNo, record, FPhysical, size, Buffer.data(), 0);
    } catch (...) {
        // The value opened above must be released on both paths, with the same record and flag it
        // was opened with.
        FCursor->FreeBlob(FieldNo, record, FPhysical);
        throw;
    }
    FCursor->FreeBlob(FieldNo, record, FPhysical);
    return size;
}

std::unique_ptr<TStream> TVARNOKRecordDataSet::CreateBlobStream(TField* Field, TBlobStreamMode Mode) {
    // The cast is unchecked: Field must be a BLOB field. The caller owns the returned stream.
    return std::make_unique<TVARNOKBlobStream>(static_cast<TBlobField*>(Field), Mode);
}

void TVARNOKRecordDataSet::CloseBlob(TField* Field) {
    TRecordBuffer record = nullptr;
    GetActiveRecordBuffer(record);
    if (FCursor == nullptr || record == nullptr) return;
    FCursor->FreeBlob(Field->FieldNo(), record, FPhysical);
}

bool TVARNOKRecordDataSet::GetIsIndexField(TField* Field) {
    const int n = Field->FieldNo();
    if (n <= 0) return false;
    // Entries past the count are not part of the key. For an index on fields 3 and 1, field 1 is
    // found and field 2 is not.
    const auto end = FIndexFields.begin() + FIndexFieldCount;
    return std::find(FIndexFields.begin(), end, int16_t(n)) != end;
}

void TVARNOKRecordDataSet::SetStateFieldValue(TDataSetState State, TField* Field, const Variant& Value) {
    // The old record is the engine's: a handler reads it but never changes it.
    if (State == dsOldValue) return;
    TDataSet::SetStateFieldValue(State, Field, Value);
}

// ============================================================================
// Trigger and error-event record
// ============================================================================

TVARNOKRecord::TVARNOKRecord() : FDataSet(CreateComponent<TVARNOKRecordDataSet>()) {}

TVARNOKRecord::~TVARNOKRecord() = default;

void TVARNOKRecord::BindRecord(TDataCursor* Cursor, int RecordNumber, uint8_t* CurrentBuffer, uint8_t* OldBuffer,
                               bool Physical) {
    // Binding comes first because opening reads the cursor. The first call opens the dataset;
    // later calls find it active and only refresh it for the next record.
    FDataSet->Bind(Cursor, RecordNumber, CurrentBuffer, OldBuffer, Physical);
    if (FDataSet->Active()) FDataSet->Refresh();
    else FDataSet->Open();
}

// Needed before a handler assigns fields, since SetFieldData ignores writes outside an editing
// state.
void TVARNOKRecord::BeginEdit() { FDataSet->Edit(); }

void TVARNOKRecord::EndEdit() {
    // An edit that was already ended, or never begun, is left alone. Otherwise only a modified
    // record is posted; an untouched one leaves the edit state through Cancel.
    if (FDataSet->State() != dsEdit) return;
    if (FDataSet->Modified()) FDataSet->Post();
    else FDataSet->Cancel();
}

bool TVARNOKRecord::IsEditing() const { return FDataSet->State() == dsEdit; }

}  // namespace varnok4

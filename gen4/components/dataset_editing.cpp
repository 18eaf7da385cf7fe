// Field data and editing of the dataset of tables and queries.
//
// The record image at the front of every record buffer is exactly the cursor's
// record buffer, so a field value is read and written through the cursor's
// field routines, and edit, post, cancel and delete become the cursor's record
// operations on the active buffer. The cursor checks, locks, runs the triggers
// and updates the indexes; the dataset only decides which buffer a field of
// the current state lives in (`GetActiveRecordBuffer`).
//
// Calculated and lookup fields live in the calculated-field area after the
// record image: one slot per field at the field's offset, a null byte (non-zero:
// the field has a value) followed by the value.
//
// The old-values buffer holds the record image as it was when the current edit
// began (or the record an insert copied), which is what `OldValue` reads.
#include <cstring>
#include <exception>

#include "gen4/components/blob_stream.h"
#include "gen4/components/dataset.h"
#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/support/field_descriptor.h"
#include "platform/component.h"
#include "platform/exceptions.h"

namespace varnok4 {

using namespace platform;

namespace {

constexpr const char* NotInEditMode = "Table is not in edit or insert mode";

std::string CannotModify(const TField& field) { return "Field '" + field.DisplayName() + "' cannot be modified"; }

// The states in which a field value may be written into a record buffer.
bool IsWritableState(TDataSetState state) {
    switch (state) {
        case dsEdit: case dsInsert: case dsSetKey: case dsCalcFields: case dsFilter: case dsNewValue:
        case dsInternalCalc:
            return true;
        default:
            return false;
    }
}

// The states in which the calculated-field area of the active buffer is valid.
bool ShowsCalcFields(TDataSetState state) {
    switch (state) {
        case dsBrowse: case dsEdit: case dsInsert: case dsCalcFields: case dsBlockRead:
            return true;
        default:
            return false;
    }
}

}  // namespace

// ---------------------------------------------------------------- field data

bool TVARNOKDataSet::GetFieldData(TField* Field, void* Buffer) {
    if (Field->FieldNo() > 0) return GetFieldData(Field->FieldNo(), Buffer);
    TRecordBuffer record = nullptr;
    if (!GetActiveRecordBuffer(record)) return false;
    // Outside these states the calculated-field area belongs to no record the
    // field could show: the field reads as null.
    if (!ShowsCalcFields(State())) return false;
    const uint8_t* slot = record + FRecordSize + Field->Offset();
    const bool hasValue = slot[0] != 0;
    if (hasValue && Buffer != nullptr) std::memcpy(Buffer, slot + 1, static_cast<size_t>(Field->DataSize()));
    return hasValue;
}

bool TVARNOKDataSet::GetFieldData(int FieldNo, void* Buffer) {
    TRecordBuffer record = nullptr;
    if (!GetActiveRecordBuffer(record) || FCursor == nullptr) return false;
    bool isNull = true;
    FCursor->GetField(FieldNo, record, Buffer, isNull);
    return !isNull;
}

void TVARNOKDataSet::SetFieldData(TField* Field, const void* Buffer) {
    const TDataSetState state = State();
    if (!IsWritableState(state)) DatabaseError(NotInEditMode, this);
    if (state == dsSetKey && (Field->FieldNo() < 0 || (FIndexFieldCount > 0 && !GetIsIndexField(Field))))
        DatabaseError("Field '" + Field->DisplayName() + "' is not in the current index", this);
    TRecordBuffer record = nullptr;
    // A state without a record buffer (an internal calculation) has nowhere to
    // put the value; writing through a missing buffer would corrupt memory.
    if (!GetActiveRecordBuffer(record)) DatabaseError(NotInEditMode, this);

    if (Field->FieldNo() < 1) {
        uint8_t* slot = record + FRecordSize + Field->Offset();
        slot[0] = Buffer != nullptr ? 1 : 0;
        if (Buffer != nullptr) std::memcpy(slot + 1, Buffer, static_cast<size_t>(Field->DataSize()));
    } else {
        if (state == dsCalcFields) DatabaseError(NotInEditMode, this);
        if (Field->ReadOnly() && state != dsSetKey && state != dsFilter) DatabaseError(CannotModify(*Field), this);
        Field->Validate(Buffer);
        if (Field->FieldKind() != fkInternalCalc && FCursor != nullptr)
            FCursor->PutField(Field->FieldNo(), record, Buffer);
    }

    if (state == dsCalcFields || state == dsFilter || state == dsNewValue) return;
    DataEvent(deFieldChange, Field);
    // Computed columns of a live result change with the fields they are computed
    // from: the controls that show them must repaint too.
    if (Field->FieldKind() != fkData || FCursor == nullptr || !FCursor->HasComputedFields) return;
    for (int i = 0; i < Fields().Count(); ++i) {
        TField* field = Fields()[i];
        const TFieldKind kind = field->FieldKind();
        if ((kind != fkData && kind != fkInternalCalc && kind != fkAggregate) || field->FieldNo() < 1) continue;
        const TFieldDescriptor* descriptor = FCursor->GetFieldDescriptor(field->FieldNo());
        if (descriptor != nullptr && descriptor->Computed()) DataEvent(deFieldChange, field);
    }
}

void TVARNOKDataSet::SetStateFieldValue(TDataSetState State, TField* Field, const Variant& Value) {
    if (State == dsOldValue) DatabaseError(CannotModify(*Field), this);
    TDataSet::SetStateFieldValue(State, Field, Value);
}

// ---------------------------------------------------------------- BLOBs

int TVARNOKDataSet::GetBlobFieldData(int FieldNo, std::vector<uint8_t>& Buffer) {
    TRecordBuffer record = nullptr;
    if (!GetActiveRecordBuffer(record) || FCursor == nullptr) return 0;
    int32_t size = 0;
    FCursor->OpenBlob(FieldNo, record, bomRead, false, false, size);
    int count = 0;
    try {
        if (size > 0) {
            if (Buffer.size() < static_cast<size_t>(size)) Buffer.resize(static_cast<size_t>(size));
            count = FCursor->GetBlob(FieldNo, record, false, size, Buffer.data(), 0);
        }
    } catch (...) {
        FCursor->FreeBlob(FieldNo, record, false);
        throw;
    }
    FCursor->FreeBlob(FieldNo, record, false);
    return count;
}

std::unique_ptr<TStream> TVARNOKDataSet::CreateBlobStream(TField* Field, TBlobStreamMode Mode) {
    auto* blob = dynamic_cast<TBlobField*>(Field);
    if (blob == nullptr) throw EInvalidCast();
    return std::make_unique<TVARNOKBlobStream>(blob, Mode);
}

void TVARNOKDataSet::CloseBlob(TField* Field) {
    TRecordBuffer record = nullptr;
    if (FCursor == nullptr || !GetActiveRecordBuffer(record)) return;
    FCursor->FreeBlob(Field->FieldNo(), record, false);
}

// ---------------------------------------------------------------- editing

void TVARNOKDataSet::InternalEdit() {
    if (FCursor == nullptr) return;
    TRecordBuffer record = ActiveBuffer();
    const uint16_t code = FCursor->GetCurRecord(record, true);
    // The old values are taken even when the read failed: they are what the
    // buffer shows now.
    if (FOldValues.size() >= FRecordSize) std::memcpy(FOldValues.data(), record, FRecordSize);
    FCursor->RaiseErrorWithText(code, std::string());
}

void TVARNOKDataSet::InternalPost() {
    CheckRequiredFields();
    if (FCursor == nullptr) return;
    TRecordBuffer record = ActiveBuffer();
    if (State() == dsEdit) {
        FCursor->ModifyRecord(record, true, true, false);
    } else if (State() == dsInsert) {
        FCursor->AppendRecord(record, true, true, false, false, false);
    } else {
        return;
    }
    // The post saved the values the record held open, but the cursor keeps them
    // open: closed here, or every post of a BLOB would hold one of the cursor's
    // limited open values until it closes.
    FCursor->CloseUnmodifiedBlobs(record);
}

void TVARNOKDataSet::InternalCancel() {
    if (FCursor == nullptr) return;
    if (State() == dsEdit) FCursor->CancelRecord();
    // Every BLOB still open in the buffer was opened for this edit (a written
    // value, or one an insert copied): release each completely, or it would stay
    // among the cursor's open values until the cursor closes.
    TRecordBuffer record = ActiveBuffer();
    if (record == nullptr) return;
    for (int32_t n = 1; n <= FCursor->GetFieldCount(); ++n) {
        const TFieldDescriptor* descriptor = FCursor->GetFieldDescriptor(n);
        if (descriptor == nullptr || descriptor->Type() != dtBlob) continue;
        for (int32_t opens = 0; opens < MaxOpenBlobs; ++opens) {
            int32_t reference = 0;
            bool isNull = true;
            FCursor->GetField(n, record, &reference, isNull);
            // A negative reference is an open value's handle; anything else is
            // the stored value's first block.
            if (reference >= 0) break;
            FCursor->FreeBlob(n, record, false);
        }
    }
}

void TVARNOKDataSet::InternalDelete() {
    if (FCursor == nullptr) return;
    InternalCancel();
    FreeFieldBuffers();
    FCursor->DeleteRecord(ActiveBuffer(), true);
}

void TVARNOKDataSet::InternalAddRecord(TRecordBuffer Buffer, bool Append) {
    // The index gives the record its place: appending and inserting are one.
    if (FCursor != nullptr) FCursor->AppendRecord(Buffer, true, true, false, false, false);
}

void TVARNOKDataSet::DoOnNewRecord() {
    TRecordBuffer record = nullptr;
    // An empty view has no record to copy: the new record keeps its defaults.
    if (FCopyOnAppend && FCursor != nullptr && FCursor->GetRecordCount() > 0) {
        UpdateCursorPos();
        if (GetActiveRecordBuffer(record)) {
            FCursor->CloneCurRecord(record);
            if (FOldValues.size() >= FRecordSize) std::memcpy(FOldValues.data(), record, FRecordSize);
            TDataSet::DoOnNewRecord();
        }
        return;
    }
    if (FCursor != nullptr && FOldValues.size() >= FRecordSize) FCursor->ClearRecordBuffer(FOldValues.data());
    TDataSet::DoOnNewRecord();
}

void TVARNOKDataSet::Post() {
    TDataSet::Post();
    if (State() == dsSetKey) PostKeyBuffer(true);
}

void TVARNOKDataSet::Cancel() {
    TDataSet::Cancel();
    if (State() == dsSetKey) PostKeyBuffer(false);
}

// ---------------------------------------------------------------- provider updates

void TVARNOKDataSet::SetUpdateObject(TVARNOKDataSetUpdateObject* Value) {
    if (Value == FUpdateObject) return;
    if (FUpdateObject != nullptr) {
        if (FUpdateObject->GetDataSet() == this) FUpdateObject->SetDataSet(nullptr);
        FUpdateObject->RemoveFreeNotification(this);
    }
    FUpdateObject = Value;
    if (Value == nullptr) return;
    // An update object serves one dataset: it leaves the one it served.
    TVARNOKDataSet* previous = Value->GetDataSet();
    if (previous != nullptr && previous != this) previous->SetUpdateObject(nullptr);
    Value->SetDataSet(this);
    // The update object may be freed first (an owner frees the newest component
    // first): the dataset must not keep its address.
    Value->FreeNotification(this);
}

void TVARNOKDataSet::Notification(TComponent* AComponent, TOperation Operation) {
    TVARNOKBaseDataSet::Notification(AComponent, Operation);
    if (Operation == opRemove && AComponent != nullptr && AComponent == FUpdateObject) FUpdateObject = nullptr;
}

bool TVARNOKDataSet::PSUpdateRecord(TUpdateKind UpdateKind, TDataSet* Delta) {
    if (!OnUpdateRecord || Delta == nullptr) return false;
    TUpdateAction action = uaFail;
    OnUpdateRecord(*Delta, UpdateKind, action);
    return action == uaApplied;
}

std::unique_ptr<EUpdateError> TVARNOKDataSet::PSGetUpdateException(std::exception_ptr E, const EUpdateError* Prev) {
    try {
        std::rethrow_exception(E);
    } catch (const EVARNOKEngineError& error) {
        return std::make_unique<EUpdateError>(error.Message, std::string(), error.ErrorCode,
                                              Prev != nullptr ? Prev->ErrorCode : 0, E);
    } catch (...) {
    }
    return TDataSet::PSGetUpdateException(E, Prev);
}

}  // namespace varnok4

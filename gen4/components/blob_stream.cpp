// The stream of one BLOB field of the active record.
//
// Opening a stream opens the field's value in the cursor (which loads it into
// memory and puts the value's handle into the record buffer), unless the field
// is already marked modified: then the value was opened for writing earlier in
// this edit and the stream works on the same handle. A stream that wrote leaves
// the value open when it goes, so that posting the record saves it and
// cancelling releases it; any other stream closes what it opened.
//
// Positions are 32-bit and never negative: a seek outside that range raises the
// stream error and keeps the position, so no later read or write lands
// somewhere the caller did not ask for.
#include "gen4/components/blob_stream.h"

#include <cstdint>
#include <limits>
#include <string>

#include "gen4/components/dataset.h"
#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "platform/component.h"
#include "platform/fields.h"

namespace varnok4 {

using namespace platform;

namespace {

constexpr int64_t MaxPosition = std::numeric_limits<int32_t>::max();

bool IsEditingState(TDataSetState state) { return state == dsEdit || state == dsInsert || state == dsSetKey; }

}  // namespace

TVARNOKBlobStream::TVARNOKBlobStream(TBlobField* Field, TBlobStreamMode Mode) : FField(Field), FDataSet(nullptr) {
    FDataSet = dynamic_cast<TVARNOKBaseDataSet*>(Field->DataSet());
    if (FDataSet == nullptr) throw EInvalidCast();
    FFieldNo = static_cast<int16_t>(Field->FieldNo());
    TRecordBuffer record = nullptr;
    // No record to show: the stream stays closed, reading and writing nothing.
    if (!FDataSet->GetActiveRecordBuffer(record)) return;
    FRecordBuffer = record;

    const TDataSetState state = FDataSet->State();
    TDataCursor* cursor = FDataSet->Cursor();
    bool openedHere = false;
    // A field marked modified holds the value this edit opened for writing.
    FWritable = true;
    if (state == dsFilter || state == dsOldValue || !FField->Modified()) {
        uint8_t openMode = bomRead;
        if (Mode == bmWrite || Mode == bmReadWrite) {
            if (FField->ReadOnly())
                DatabaseError("Field '" + FField->DisplayName() + "' cannot be modified", FDataSet);
            openMode = bomReadWrite;
            if (!IsEditingState(state)) {
                if (dynamic_cast<TVARNOKDataSet*>(FDataSet) != nullptr)
                    DatabaseError("Table is not in edit or insert mode", FDataSet);
                openMode = bomRead;
                Mode = bmRead;
            }
        }
        FWritable = openMode == bomReadWrite;
        if (cursor != nullptr) {
            int32_t size = 0;
            cursor->OpenBlob(FFieldNo, FRecordBuffer, openMode, false, false, size);
            openedHere = true;
        }
    }
    FOpened = true;
    if (Mode != bmWrite) return;
    try {
        Truncate();
    } catch (...) {
        // The destructor does not run for a stream that failed to construct.
        if (openedHere) cursor->FreeBlob(FFieldNo, FRecordBuffer, false);
        throw;
    }
}

TVARNOKBlobStream::~TVARNOKBlobStream() {
    try {
        if (FOpened) {
            if (FModified) FField->SetModified(true);
            const TDataSetState state = FDataSet->State();
            TDataCursor* cursor = FDataSet->Cursor();
            if (cursor != nullptr && (state == dsFilter || state == dsOldValue || !FField->Modified()))
                cursor->FreeBlob(FFieldNo, FRecordBuffer, false);
        }
        if (FModified) FDataSet->DataEvent(deFieldChange, FField);
    } catch (...) {
        // A destructor cannot raise: the application shows the failure.
        try {
            FDataSet->InternalHandleException();
        } catch (...) {
        }
    }
}

int32_t TVARNOKBlobStream::Read(void* Buffer, int32_t Count) {
    TDataCursor* cursor = FOpened ? FDataSet->Cursor() : nullptr;
    if (cursor == nullptr) return 0;
    const int32_t read =
        cursor->GetBlob(FFieldNo, FRecordBuffer, false, Count, static_cast<uint8_t*>(Buffer), FPosition);
    FPosition += read;
    return read;
}

int32_t TVARNOKBlobStream::Write(const void* Buffer, int32_t Count) {
    TDataCursor* cursor = FOpened ? FDataSet->Cursor() : nullptr;
    // A value opened for reading takes no bytes: report none written rather
    // than bytes the cursor dropped.
    if (cursor == nullptr || !FWritable) return 0;
    cursor->PutBlob(FFieldNo, FRecordBuffer, false, Count, static_cast<const uint8_t*>(Buffer), FPosition);
    FPosition += Count;
    FModified = true;
    return Count;
}

int64_t TVARNOKBlobStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    int64_t base = 0;
    switch (Origin) {
        case soBeginning: base = 0; break;
        case soCurrent: base = FPosition; break;
        case soEnd: base = GetBlobSize(); break;
        default: return FPosition;
    }
    // The base lies in [0, MaxPosition]; an offset beyond that span cannot give
    // a valid position, and checking it first keeps the sum from overflowing.
    if (Offset < -MaxPosition - 1 || Offset > MaxPosition || base + Offset < 0 || base + Offset > MaxPosition)
        throw EStreamError("Invalid stream position");
    FPosition = static_cast<int32_t>(base + Offset);
    return FPosition;
}

void TVARNOKBlobStream::SetSize(int64_t NewSize) {
    TDataCursor* cursor = FOpened ? FDataSet->Cursor() : nullptr;
    if (cursor == nullptr) return;
    if (NewSize < 0 || NewSize > MaxPosition) throw EStreamError("Invalid stream size");
    if (NewSize == GetBlobSize() || !FWritable) return;
    if (NewSize > GetBlobSize()) {
        // Writing nothing at the new end grows the value with zero bytes.
        cursor->PutBlob(FFieldNo, FRecordBuffer, false, 0, nullptr, static_cast<int32_t>(NewSize));
    } else {
        cursor->TruncateBlob(FFieldNo, FRecordBuffer, false, static_cast<int32_t>(NewSize));
    }
    FModified = true;
}

void TVARNOKBlobStream::Truncate() {
    TDataCursor* cursor = FOpened ? FDataSet->Cursor() : nullptr;
    if (cursor == nullptr || !FWritable) return;
    cursor->TruncateBlob(FFieldNo, FRecordBuffer, false, FPosition);
    FModified = true;
}

int32_t TVARNOKBlobStream::GetBlobSize() {
    TDataCursor* cursor = FOpened ? FDataSet->Cursor() : nullptr;
    if (cursor == nullptr) return 0;
    return cursor->GetBlobSize(FFieldNo, FRecordBuffer, false);
}

}  // namespace varnok4

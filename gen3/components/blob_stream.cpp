// The BLOB stream of the dataset component.
#include "gen3/components/blob_stream.h"

#include <algorithm>
#include <limits>
#include <string>

#include "gen3/components/dataset.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/support/engine_exception.h"
#include "platform/application.h"
#include "platform/fields.h"

namespace varnok3 {

using platform::TDataSetState;

namespace {

// Positions are held as int32_t, so 2147483647 is the largest one that Seek and SetSize accept.
constexpr int64_t MaxPosition = std::numeric_limits<int32_t>::max();
constexpr int16_t BlobEnd = 8711;          // a read reached the end of the value
constexpr int16_t BlobOffsetBeyond = 9998;  // a read started beyond the end

// In these two states the stream opens and frees the value itself, even when the field is marked
// modified.
bool KeepsValueOpen(TDataSetState state) { return state == platform::dsFilter || state == platform::dsOldValue; }

// The engine code of a caught exception of the platform's class.
template <class Operation>
int16_t CodeOf(Operation operation) {
    // A failure returned as a code and one thrown as a platform exception reach the caller alike.
    // Other exception types pass through.
    try {
        return operation();
    } catch (const platform::Exception& e) {
        // A code above 32767 turns negative here: 40000 becomes -25536, and the uint16_t cast in
        // Read turns it back into 40000.
        return int16_t(GetErrorCode(e));
    }
}

}  // namespace

TVARNOKBlobStream::TVARNOKBlobStream(platform::TBlobField* Field, platform::TBlobStreamMode Mode)
    : FField(Field), FDataSet(dynamic_cast<TVARNOKDataSet*>(Field->DataSet())) {
    if (FDataSet == nullptr) throw platform::EInvalidCast();
    FFieldNo = Field->FieldNo();
    // Runs at most twice: the second pass has refreshed set, so a record that is still deleted
    // raises its error instead of looping.
    for (bool refreshed = false;; refreshed = true) {
        uint8_t* record = nullptr;
        // Without an active record the constructor ends before FOpened is set; Read and Write then
        // return 0 and the destructor does nothing.
        if (!FDataSet->GetActiveRecordBuffer(record)) return;
        FRecordBuffer = record;
        const TDataSetState state = FDataSet->State();
        // The destructor leaves a modified field's value open in the record buffer, so a later
        // stream uses it without calling OpenBlob again.
        if (!KeepsValueOpen(state) && FField->Modified()) break;
        uint8_t openMode = bmRead;
        if (Mode != platform::bmRead) {
            if (FField->ReadOnly()) platform::DatabaseError("Field " + FField->DisplayName() + " cannot be modified.");
            if (state != platform::dsEdit && state != platform::dsInsert)
                platform::DatabaseError("Table is not in edit or insert mode.");
            openMode = bmReadWrite;
        }
        TDataCursor* cursor = FDataSet->Cursor();
        if (cursor == nullptr) break;
        int32_t size = 0;
        const int16_t code =
            CodeOf([&] { return cursor->OpenBlob(FFieldNo, FRecordBuffer, openMode, false, false, size); });
        // Only a reading stream retries. The refresh can change the active record, so buffer and
        // state are fetched anew.
        if (code == VARNOK_KEYORRECDELETED && Mode == platform::bmRead && !refreshed) {
            FDataSet->Refresh();
            continue;
        }
        if (code != 0) cursor->RaiseErrorWithField(code, FField->FieldName());
        break;
    }
    FOpened = true;
    // Truncating before anything is written marks the stream modified, so opening for write and
    // writing nothing still counts as a change.
    if (Mode == platform::bmWrite) Truncate();
}

TVARNOKBlobStream::~TVARNOKBlobStream() {
    if (!FOpened) return;
    try {
        // Must come before the test below, which reads Modified() to decide whether the value is
        // freed or stays open for later streams.
        if (FModified) FField->SetModified(true);
        TDataCursor* cursor = FDataSet->Cursor();
        if (cursor != nullptr && (KeepsValueOpen(FDataSet->State()) || !FField->Modified()))
            cursor->FreeBlob(FFieldNo, FRecordBuffer, false, false);
        if (FModified) FDataSet->DataEvent(platform::deFieldChange, FField);
    } catch (...) {
        // A destructor cannot raise: the application shows the failure.
        try {
            platform::Application().HandleException(FDataSet);
        } catch (...) {
        }
    }
}

int32_t TVARNOKBlobStream::Read(void* Buffer, int32_t Count) {
    TDataCursor* cursor = FOpened ? FDataSet->Cursor() : nullptr;
    if (cursor == nullptr) return 0;
    int32_t read = 0;
    const int16_t code = CodeOf(
        [&] { return cursor->GetBlob(FFieldNo, FRecordBuffer, FPosition, static_cast<uint8_t*>(Buffer), Count, read, false); });
    // Starting beyond the end is an ordinary empty read; the position stays where it was.
    if (code == BlobOffsetBeyond) return 0;
    // Reaching the end is a short read, not an error: with 10 bytes, position 8 and Count 5, a
    // read of 2 moves the position to 10.
    if (code != 0 && code != BlobEnd) RaiseEngineException(uint16_t(code));
    FPosition += read;
    return read;
}

int32_t TVARNOKBlobStream::Write(const void* Buffer, int32_t Count) {
    TDataCursor* cursor = FOpened ? FDataSet->Cursor() : nullptr;
    if (!FOpened) return 0;
    if (cursor != nullptr) {
        const int16_t code = CodeOf([&] {
            return cursor->PutBlob(FFieldNo, FRecordBuffer, FPosition, static_cast<const uint8_t*>(Buffer), Count,
                                   false);
        });
        if (code != 0) cursor->RaiseErrorWithField(code, FField->FieldName());
    }
    // A failed PutBlob has raised by now, so the position moves by the whole Count.
    FPosition += Count;
    FModified = true;
    return Count;
}

int64_t TVARNOKBlobStream::Seek(int64_t Offset, platform::TSeekOrigin Origin) {
    int64_t base = 0;
    switch (Origin) {
        case platform::soBeginning: base = 0; break;
        case platform::soCurrent: base = FPosition; break;
        // The offset is added to the size: for 100 bytes, -4 gives position 96.
        case platform::soEnd: base = GetBlobSize(); break;
        default: return FPosition;
    }
    // Checking the offset first keeps the sum from overflowing.
    if (Offset < -MaxPosition - 1 || Offset > MaxPosition || base + Offset < 0 || base + Offset > MaxPosition)
        throw platform::EStreamError("Invalid stream position");
    FPosition = int32_t(base + Offset);
    return FPosition;
}

void TVARNOKBlobStream::SetSize(int64_t NewSize) {
    if (NewSize < 0 || NewSize > MaxPosition) throw platform::EStreamError("Invalid stream size");
    // The stream can only shrink this way; an equal or larger size changes nothing.
    if (NewSize >= GetBlobSize()) return;
    const int32_t saved = FPosition;
    // Truncate cuts at FPosition, so the new size is put there first. Afterwards, with a new size
    // of 50, an old position of 80 becomes 50 and one of 20 stays 20.
    FPosition = int32_t(NewSize);
    Truncate();
    FPosition = std::min(saved, FPosition);
}

void TVARNOKBlobStream::Truncate() {
    if (!FOpened) return;
    if (TDataCursor* cursor = FDataSet->Cursor()) {
        const int16_t code = CodeOf([&] { return cursor->TruncateBlob(FFieldNo, FRecordBuffer, FPosition, false); });
        if (code != 0) cursor->RaiseErrorWithField(code, FField->FieldName());
    }
    FModified = true;
}

int32_t TVARNOKBlobStream::GetBlobSize() {
    TDataCursor* cursor = FOpened ? FDataSet->Cursor() : nullptr;
    // With size 0 here, SetSize returns early and a seek from the end counts from zero.
    if (cursor == nullptr) return 0;
    int32_t size = 0;
    const int16_t code = CodeOf([&] { return cursor->GetBlobSize(FFieldNo, FRecordBuffer, size, false); });
    if (code != 0) cursor->RaiseErrorWithField(code, FField->FieldName());
    return size;
}

}  // namespace varnok3

// The remote half of search, ranges, record editing, locks, flushes and the
// data header.
#include <algorithm>
#include <cstring>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/request_codes.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/remote/data_cursor_remote.h"
#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/tables/data_table.h"

namespace varnok4 {

namespace {

// The longest table password a data header reply may carry.
constexpr size_t MaxRemotePasswordText = 255;

// The found flag, the state, and with `outRecord` the record of the position.
bool ReadFoundReply(TDataCursor& cursor, TCursorRequest& request, uint8_t* outRecord) {
    const bool found = ReadBoolField(request);
    // The state is taken over whether or not a record was found, so the client stands where the
    // server's search ended in both cases.
    request.ReadState();
    // Runs after a failed search as well: the caller's buffer is then overwritten too, so the flag
    // returned, not the buffer, tells whether the record is a match.
    if (outRecord != nullptr) ReadExactField(request, {outRecord, size_t(cursor.GetRecordSize())});
    return found;
}

}  // namespace

// ---- Search and ranges ------------------------------------------------------------

bool TDataCursor::RemoteFind(const uint8_t* key, int32_t fieldCount, bool nearest, int32_t partialLength,
                             uint8_t* outRecord) {
    TCursorRequest request(*this, REQUEST_FIND, true);
    // The key goes out at the full key width of the current order, even when fieldCount names
    // fewer fields, so the caller must supply that many bytes.
    request.WriteField({key, size_t(GetCurrentKeySize())});
    WriteI32Field(request, fieldCount);
    WriteBoolField(request, nearest);
    // Clamping comes before the narrowing: -1 goes out as 0 and 70000 as 65535, where a bare cast
    // would wrap 70000 to 4464.
    WriteU16Field(request, uint16_t(std::clamp<int32_t>(partialLength, 0, UINT16_MAX)));
    // Must agree with the outRecord test in ReadFoundReply, which expects a record in the reply
    // exactly when one was asked for here.
    WriteBoolField(request, outRecord != nullptr);
    request.Run();
    return ReadFoundReply(*this, request, outRecord);
}

bool TDataCursor::RemoteLocate(int32_t fieldCount, const int16_t* fieldNumbers, const uint8_t* valueRecord,
                               bool caseInsensitive, int32_t partialLength, uint8_t* outRecord) {
    // Filled and checked before the TCursorRequest exists, so a field count that does not fit
    // raises before any request is begun.
    TWireLocateRequest locate;
    // The request has room for as many fields as an index descriptor.
    if (size_t(fieldCount) > locate.FieldNumbers.size())
        GetSession().Engine().RaiseEngineError(VARNOK_REMOTEINVREQUEST,
                                               {.RemoteAddress = GetSession().GetServerAddress(),
                                                .DatabaseName = GetDatabaseName(),
                                                .TableName = GetDisplayName()});
    // A negative count does not get this far: as a size_t, -1 becomes the largest value and fails
    // the check above, which also keeps the copy below within FieldNumbers.
    locate.FieldCount = uint16_t(fieldCount);
    std::copy_n(fieldNumbers, fieldCount, locate.FieldNumbers.begin());
    // The values travel as a whole record image, so valueRecord must span RecordSize bytes however
    // few fields are searched.
    locate.Values.assign(valueRecord, valueRecord + RecordSize);
    locate.CaseInsensitive = caseInsensitive;
    locate.PartialLength = uint16_t(std::clamp<int32_t>(partialLength, 0, UINT16_MAX));
    locate.WantRecord = outRecord != nullptr;
    TCursorRequest request(*this, REQUEST_LOCATE, true);
    WriteLocateRequest(request, locate);
    request.Run();
    return ReadFoundReply(*this, request, outRecord);
}

void TDataCursor::RemoteSetRange(const uint8_t* startKey, int32_t startFieldCount, const uint8_t* endKey,
                                 int32_t endFieldCount) {
    const size_t keySize = size_t(GetCurrentKeySize());
    TCursorRequest request(*this, REQUEST_SETRANGE, true);
    request.WriteField({startKey, keySize});
    WriteI32Field(request, startFieldCount);
    request.WriteField({endKey, keySize});
    WriteI32Field(request, endFieldCount);
    request.Run();
    request.ReadState();
    // The client notes the range only once the reply and its state have been read. If the request
    // raises, the range keys and RangeActive stay as they were.
    std::memcpy(Position.RangeStartKey.data(), startKey, keySize);
    std::memcpy(Position.RangeEndKey.data(), endKey, keySize);
    Position.RangeActive = true;
}

// ---- Records ------------------------------------------------------------------------

void TDataCursor::WriteModifiedBlobs(TWireFieldWriter& request) {
    // Values opened for triggers are never stored.
    std::vector<TWireModifiedBlobRef> blobs;
    for (const std::unique_ptr<TBlobBuffer>& buffer : BlobBuffers) {
        if (!buffer->Modified || buffer->OpenMode == bomTriggerView) continue;
        // The server names its buffers by their negated handles, as records hold them.
        blobs.push_back({.BlobHandle = uint32_t(-buffer->ServerHandle),
                         .BufferFlag = uint8_t(buffer->Temporary ? 1 : 0),
                         .Data = buffer->Data});
    }
    WriteModifiedBlobList(request, blobs);
}

// Called only after the reply has been read. An append or modify that raises keeps its buffers
// marked, so WriteModifiedBlobs picks them up again on the next attempt. The open mode test
// matches the one there, leaving the flag of trigger values alone.
void TDataCursor::MarkSentBlobsSaved() {
    for (const std::unique_ptr<TBlobBuffer>& buffer : BlobBuffers) {
        if (buffer->OpenMode != bomTriggerView) buffer->Modified = false;
    }
}

void TDataCursor::RemoteAppend(uint8_t* buffer, bool reposition) {
    TCursorRequest request(*this, REQUEST_APPENDRECORD, true);
    request.WriteField({buffer, size_t(RecordSize)});
    WriteBoolField(request, reposition);
    WriteModifiedBlobs(request);
    request.Run();
    request.ReadState();
    MarkSentBlobsSaved();
}

void TDataCursor::RemoteModify(uint8_t* buffer, bool unlock, bool reposition) {
    // Taken before the request, because ReadState may leave the cursor on another record while the
    // lock belongs to the one being modified.
    const int32_t number = GetPhysicalRecNo();
    TCursorRequest request(*this, REQUEST_MODIFYRECORD, true);
    request.WriteField({buffer, size_t(RecordSize)});
    WriteBoolField(request, unlock);
    WriteBoolField(request, reposition);
    WriteModifiedBlobs(request);
    request.Run();
    request.ReadState();
    MarkSentBlobsSaved();
    // Without the unlock option the table keeps its note of the lock, ready for further changes to
    // the same record.
    if (unlock && number > 0 && Table->IsRecordLocked(number)) Table->UnlockRecord(number);
}

void TDataCursor::RemoteDelete(uint8_t* buffer, bool reposition) {
    // As in RemoteModify, the number must be read before the reply's state moves the cursor off
    // the deleted record.
    const int32_t number = GetPhysicalRecNo();
    TCursorRequest request(*this, REQUEST_DELETERECORD, true);
    request.WriteField({buffer, size_t(RecordSize)});
    WriteBoolField(request, reposition);
    request.Run();
    request.ReadState();
    // There is no option to keep the lock here: once the delete has succeeded, the table's note of
    // it goes whenever there is one.
    if (number > 0 && Table->IsRecordLocked(number)) Table->UnlockRecord(number);
}

void TDataCursor::RemoteCancel() {
    const int32_t number = GetPhysicalRecNo();
    TCursorRequest request(*this, REQUEST_CANCELRECORD);
    request.Run();
    if (number > 0 && Table->IsRecordLocked(number)) Table->UnlockRecord(number);
    // Reached only when the server accepted the cancel; after an error the edit image still holds
    // its contents.
    ClearRecordBuffer(EditImage());
}

// ---- Locks, flushes and the data header ------------------------------------------------

void TDataCursor::RemoteLockTable() {
    TCursorRequest request(*this, REQUEST_LOCKTABLE);
    request.Run();
    // The cursor takes over the position sent with the lock's reply, whereas RemoteUnlockTable
    // leaves the position as it is.
    request.ReadState();
}

void TDataCursor::RemoteUnlockTable() {
    TCursorRequest request(*this, REQUEST_UNLOCKTABLE);
    request.Run();
}

// Unlike RemoteModify and RemoteDelete, this does not touch the table's own note of the lock.
void TDataCursor::RemoteUnlockRecord(int32_t n) {
    TCursorRequest request(*this, REQUEST_UNLOCKRECORD, true);
    WriteI32Field(request, n);
    request.Run();
}

// One shape serves several operations: whichever code is passed must take a single 32-bit number
// and answer with a boolean.
bool TDataCursor::RemoteSemaphore(uint16_t code, int32_t n) {
    TCursorRequest request(*this, code);
    WriteI32Field(request, n);
    request.Run();
    return ReadBoolField(request);
}

void TDataCursor::RemoteFlush(bool force, bool trim, bool dataChanged, bool indexChanged, bool blobChanged) {
    TCursorRequest request(*this, REQUEST_FLUSHBUFFERS);
    // The order in the braces is the order on the wire. All five fields are booleans, so swapping
    // two would still make a well-formed request, but with another meaning.
    for (bool option : {force, trim, dataChanged, indexChanged, blobChanged}) WriteBoolField(request, option);
    request.Run();
}

void TDataCursor::RemoteFlushOs() {
    TCursorRequest request(*this, REQUEST_FLUSHOSBUFFERS);
    request.Run();
}

void TDataCursor::RemoteGetDataHeader(std::span<uint8_t> header, std::string& password) {
    TCursorRequest request(*this, REQUEST_GETDATAHEADER);
    WriteTextField(request, TableName);
    request.Run();
    // The caller's span sets the width of the header field. The password follows it in the reply,
    // so it is assigned only after the header was read, and an earlier error leaves the caller's
    // string unchanged.
    ReadExactField(request, header);
    password = ReadTextField(request, MaxRemotePasswordText);
}

}  // namespace varnok4

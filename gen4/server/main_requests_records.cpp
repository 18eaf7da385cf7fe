// The main server's record requests: reading records one by one and in
// blocks, changing them (with the BLOB values the client sends), the cached-
// update blocks, and the BLOB requests.
//
// A record image from a client is the client's claim, not the server's data:
// its BLOB fields are checked (`CheckRecordBlobs`) so that no client can make a
// record share, overwrite or free another record's block chain.
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/core/request_codes.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/formats/blob_file_format.h"
#include "gen4/engine/formats/data_file.h"
#include "gen4/engine/formats/data_file_format.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/server/cursor_fields.h"
#include "gen4/server/main_thread.h"

namespace varnok4 {

namespace {

// The bytes of a BLOB field after its NULL byte: reference and stamp.
constexpr size_t BlobValueSize = TBlobFieldLayout::Size;
// A cached-update value entry of a BLOB field: present, Size, and 4 bytes.
constexpr size_t BlobItemSize = WireBlobValueHeaderSize;
// Records a read block may hold beyond the table's record count, for the ones
// other programs append while it reads.
constexpr int64_t ReadBlockAppendSlack = 4096;

// What a client's record image is for: a new record, a change of the cursor's
// current record, or opening one of its BLOB values.
enum class TRecordUse { Append, Modify, Open };

// The client's record image, of exactly the cursor's record buffer size.
std::vector<uint8_t> ReadRecord(TWireFieldReader& in, TDataCursor& cursor) {
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    ReadExactField(in, record);
    return record;
}

// True when the live record stored at the image's own position is the image's
// record and holds exactly these BLOB field bytes (NULL byte, reference, stamp).
bool StoredRecordHolds(TDataCursor& cursor, const uint8_t* record, size_t at) {
    const int32_t number = TDataCursor::GetRecordPosition(record);
    if (number < 1 || number > cursor.GetPhysicalRecordCount()) return false;
    bool same = false;
    cursor.BeginRead();
    try {
        TRecord* stored = nullptr;
        // A refused read reloaded the table's headers; the next one reads the file.
        while (!cursor.ReadRecord(number, stored)) {
        }
        const uint8_t* image = stored->Bytes();
        same = TDataCursor::GetRecordStatus(image) != TDataFileLayout::StatusDeleted &&
               TDataCursor::GetRecordID(image) == TDataCursor::GetRecordID(record) &&
               std::memcmp(image + at, record + at, 1 + BlobValueSize) == 0;
        cursor.ReleaseRecordBuffer(stored);
    } catch (...) {
        cursor.EndRead();
        throw;
    }
    cursor.EndRead();
    return same;
}

// Refuses (10030) a BLOB field of a client's record image that could make a
// record share, overwrite or free another record's block chain. Allowed: an
// empty value; NULL (its reference bytes are cleared); an open buffer of this
// cursor that has no chain yet, or (modify) is the current record's own, or
// (open) any; a stored reference only as the file holds it for the image's own
// record, which for a modify must be the current record.
void CheckRecordBlobs(TDataCursor& cursor, uint8_t* record, TRecordUse use) {
    const int32_t count = cursor.GetFieldCount();
    for (int32_t n = 1; n <= count; ++n) {
        const TFieldDescriptor& field = *cursor.GetFieldDescriptor(n);
        if (field.Type() != dtBlob) continue;
        const size_t at = field.NullOffset();
        uint8_t* value = record + at + 1;
        const int32_t reference = GetInt32LE(value + TBlobFieldLayout::FirstBlockOffset);
        bool allowed = true;
        if (reference < 0) {
            const TBlobBuffer* buffer = cursor.GetBlobBuffer(reference);  // 10030 unless one of this cursor's
            if (use == TRecordUse::Append) allowed = buffer->FirstBlock == 0;
            if (use == TRecordUse::Modify)
                allowed = buffer->FirstBlock == 0 || buffer->PhysicalRecord == cursor.GetPhysicalRecNo();
        } else if (record[at] == 0) {
            std::memset(value, 0, BlobValueSize);
        } else if (reference > 0) {
            allowed = use != TRecordUse::Append &&
                      (use == TRecordUse::Open ||
                       TDataCursor::GetRecordPosition(record) == cursor.GetPhysicalRecNo()) &&
                      StoredRecordHolds(cursor, record, at);
        }
        if (!allowed) cursor.RaiseError(VARNOK_INVALIDBLOBHANDLE, {.FieldName = field.Name()});
    }
}

// Stores the client's changed BLOB values in their buffers and points the
// record's fields at them.
void ApplyModifiedBlobs(TWireFieldReader& in, TDataCursor& cursor, uint8_t* record,
                        const std::function<void()>& refuse) {
    std::vector<TWireModifiedBlob> blobs = ReadModifiedBlobList(in);
    for (TWireModifiedBlob& blob : blobs) {
        const int32_t handle = int32_t(blob.BlobHandle);
        TBlobBuffer* buffer = handle < 0 ? TBlobBuffer::FromBlobHandle(handle) : nullptr;
        int32_t position = 0;
        if (buffer == nullptr || buffer->Cursor != &cursor || !cursor.FindBlobBuffer(buffer, position)) refuse();
        buffer->Temporary = blob.BufferFlag != 0;
        buffer->SetSize(0);
        if (blob.Size > 0) buffer->Data = std::move(blob.Data);
        buffer->Modified = true;
        const size_t at = buffer->Field.NullOffset();
        if (at + 1 + BlobValueSize > size_t(cursor.GetRecordSize())) refuse();
        record[at] = buffer->GetSize() > 0 ? 1 : 0;
        PutInt32LE(record + at + 1 + TBlobFieldLayout::FirstBlockOffset, buffer->GetBlobHandle());
    }
}

}  // namespace

TServerThread::THandler TServerThread::RouteOfRecordRequest(uint16_t code) {
    switch (code) {
        case REQUEST_GETCURRECORD: return &TServerThread::HandleGetCurRecord;
        case REQUEST_CLONECURRECORD: return &TServerThread::HandleCloneCurRecord;
        case REQUEST_GETNEXTRECORD: return &TServerThread::HandleGetNextRecord;
        case REQUEST_GETPRIORRECORD: return &TServerThread::HandleGetPriorRecord;
        case REQUEST_APPENDRECORD: return &TServerThread::HandleAppendRecord;
        case REQUEST_MODIFYRECORD: return &TServerThread::HandleModifyRecord;
        case REQUEST_DELETERECORD: return &TServerThread::HandleDeleteRecord;
        case REQUEST_CANCELRECORD: return &TServerThread::HandleCancelRecord;
        case REQUEST_FLUSHBUFFERS: return &TServerThread::HandleFlushBuffers;
        case REQUEST_FLUSHOSBUFFERS: return &TServerThread::HandleFlushOSBuffers;
        case REQUEST_READFIRSTRECORDBLOCK:
        case REQUEST_READNEXTRECORDBLOCK:
        case REQUEST_READPRIORRECORDBLOCK:
        case REQUEST_READLASTRECORDBLOCK:
        case REQUEST_READABSOLUTERECORDBLOCK:
        case REQUEST_READBOOKMARKRECORDBLOCK: return &TServerThread::HandleReadRecordBlock;
        case REQUEST_REFRESHRECORDBLOCK: return &TServerThread::HandleRefreshRecordBlock;
        case REQUEST_ADDRECORDBLOCK: return &TServerThread::HandleAddRecordBlock;
        case REQUEST_UPDATERECORDBLOCK: return &TServerThread::HandleUpdateRecordBlock;
        case REQUEST_DELETERECORDBLOCK: return &TServerThread::HandleDeleteRecordBlock;
        case REQUEST_OPENBLOB: return &TServerThread::HandleOpenBlob;
        case REQUEST_FREEBLOB: return &TServerThread::HandleFreeBlob;
        case REQUEST_FREEALLBLOBS: return &TServerThread::HandleFreeAllBlobs;
        case REQUEST_GETBLOB: return &TServerThread::HandleGetBlob;
        case REQUEST_PUTBLOB: return &TServerThread::HandlePutBlob;
        case REQUEST_TRUNCATEBLOB: return &TServerThread::HandleTruncateBlob;
        case REQUEST_GETBLOBSIZE: return &TServerThread::HandleGetBlobSize;
        default: return RouteOfTableRequest(code);
    }
}

// ---- Reading -----------------------------------------------------------------------------

void TServerThread::HandleGetCurRecord() {
    TDataCursor& cursor = ReadCursorHandle();
    TRequestFields in(Request());
    RestoreClientPosition(in, cursor);
    std::vector<uint8_t> record = ReadRecord(in, cursor);
    const bool lock = ReadBoolField(in);
    const uint16_t result = cursor.GetCurRecord(record.data(), lock);
    BeginReply(0);
    TReplyFields out(Reply());
    WriteU16Field(out, result);
    WriteCursorStateOf(out, cursor);
    WriteRecordImage(out, cursor, record.data());
    FinishReply();
}

void TServerThread::HandleCloneCurRecord() {
    TDataCursor& cursor = ReadCursorHandle();
    TRequestFields in(Request());
    RestoreClientPosition(in, cursor);
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    uint16_t result = 0;
    try {
        cursor.CloneCurRecord(record.data());
    } catch (const EVARNOKEngineError& e) {
        // The record reads' outcomes travel as results, not as errors.
        if (e.ErrorCode != VARNOK_BOF && e.ErrorCode != VARNOK_EOF && e.ErrorCode != VARNOK_NOCURRREC) throw;
        result = e.ErrorCode;
    }
    BeginReply(0);
    TReplyFields out(Reply());
    WriteU16Field(out, result);
    WriteCursorStateOf(out, cursor);
    WriteRecordImage(out, cursor, record.data());
    for (const auto& buffer : cursor.BlobBuffers) {
        WriteI32Field(out, buffer->GetSize());
        if (buffer->GetSize() > 0) out.WriteField(buffer->Data);
    }
    FinishReply();
}

void TServerThread::HandleGetNextRecord() { ServeRecordSteps(true); }
void TServerThread::HandleGetPriorRecord() { ServeRecordSteps(false); }

void TServerThread::ServeRecordSteps(bool forward) {
    TDataCursor& cursor = ReadCursorHandle();
    TRequestFields in(Request());
    RestoreClientPosition(in, cursor);
    // The reply must fit in a frame the client takes: each entry is a record,
    // a key and the rest of a state.
    const size_t entry = size_t(cursor.GetRecordSize()) + size_t(cursor.GetBookmarkSize()) + 128;
    const int32_t count = std::min<int32_t>(ReadI32Field(in), int32_t(MaxFrameAfterLogin / entry));
    // The server cursor ends ahead of the record the client shows.
    if (count > 1) cursor.InSync = false;
    TSpareRecord record(size_t(cursor.GetRecordSize()));
    BeginReply(0);
    TReplyFields out(Reply());
    for (int32_t i = 0; i < count; ++i) {
        const uint16_t result = forward ? cursor.GetNextRecord(record.Data()) : cursor.GetPriorRecord(record.Data());
        WriteU16Field(out, result);
        WriteCursorStateOf(out, cursor);
        WriteRecordImage(out, cursor, record.Data());
        if (result != 0) break;
    }
    FinishReply();
}

// ---- Changing ---------------------------------------------------------------------------------

void TServerThread::HandleAppendRecord() { ServeRecordChange(false); }
void TServerThread::HandleModifyRecord() { ServeRecordChange(true); }

void TServerThread::ServeRecordChange(bool modify) {
    TDataCursor& cursor = ReadCursorHandle();
    CheckRight(cursor.Directory, modify ? drUpdate : drInsert);
    TRequestFields in(Request());
    RestoreClientPosition(in, cursor);
    std::vector<uint8_t> record = ReadRecord(in, cursor);
    const bool unlock = modify && ReadBoolField(in);
    const bool reposition = ReadBoolField(in);
    ApplyModifiedBlobs(in, cursor, record.data(), [this] { RefuseHandle(); });
    CheckRecordBlobs(cursor, record.data(), modify ? TRecordUse::Modify : TRecordUse::Append);
    if (modify) {
        cursor.ModifyRecord(record.data(), unlock, reposition);
    } else {
        cursor.AppendRecord(record.data(), reposition);
    }
    ReplyState(cursor);
}

void TServerThread::HandleDeleteRecord() {
    TDataCursor& cursor = ReadCursorHandle();
    CheckRight(cursor.Directory, drDelete);
    TRequestFields in(Request());
    RestoreClientPosition(in, cursor);
    std::vector<uint8_t> record = ReadRecord(in, cursor);
    const bool reposition = ReadBoolField(in);
    cursor.DeleteRecord(record.data(), reposition);
    ReplyState(cursor);
}

void TServerThread::HandleCancelRecord() {
    ReadCursorHandle().CancelRecord();
    ReplyResult(0);
}

void TServerThread::HandleFlushBuffers() {
    TDataCursor& cursor = ReadCursorHandle();
    TRequestFields in(Request());
    bool options[5] = {};
    for (bool& option : options) option = ReadBoolField(in);
    cursor.FlushBuffers(options[0], options[1], options[2], options[3], options[4]);
    ReplyResult(0);
}

void TServerThread::HandleFlushOSBuffers() {
    ReadCursorHandle().FlushOSBuffers();
    ReplyResult(0);
}

// ---- Record blocks -------------------------------------------------------------------------------

void TServerThread::HandleReadRecordBlock() {
    const uint16_t code = Request().Code();
    TDataCursor& cursor = ReadCursorHandle();
    TRequestFields in(Request());
    const size_t recordSize = size_t(cursor.GetRecordSize());
    const size_t keySize = size_t(cursor.GetBookmarkSize());
    int32_t recNo = 0;
    int32_t offset = 0;
    bool returnToBookmark = false;
    std::vector<uint8_t> bookmark;
    if (code == REQUEST_READABSOLUTERECORDBLOCK) recNo = ReadI32Field(in);
    if (code == REQUEST_READBOOKMARKRECORDBLOCK) {
        offset = ReadI32Field(in);
        bookmark.resize(keySize);
        ReadExactField(in, bookmark);
        returnToBookmark = ReadBoolField(in);
    }
    // The reply holds every record it asks for: the frame ceiling bounds the count.
    int32_t count =
        std::clamp<int32_t>(ReadI32Field(in), 0, int32_t(MaxFrameAfterLogin / (recordSize + keySize + 1)));
    // Nor can a block hold more records than the table has: a count far beyond
    // that would size the buffers by the asking alone. The slack covers records
    // other programs append before the read looks again.
    count = int32_t(std::min<int64_t>(count, int64_t(std::max(cursor.GetPhysicalRecordCount(), 0)) +
                                                 ReadBlockAppendSlack));
    std::vector<uint8_t> records(size_t(count) * recordSize);
    std::vector<uint8_t> keys(size_t(count) * keySize);
    int32_t filled = 0;
    uint16_t result = 0;
    switch (code) {
        case REQUEST_READFIRSTRECORDBLOCK:
            result = cursor.ReadFirstRecordBlock(count, records.data(), keys.data(), filled);
            break;
        case REQUEST_READNEXTRECORDBLOCK:
            result = cursor.ReadNextRecordBlock(count, records.data(), keys.data(), filled);
            break;
        case REQUEST_READPRIORRECORDBLOCK:
            result = cursor.ReadPriorRecordBlock(count, records.data(), keys.data(), filled);
            break;
        case REQUEST_READLASTRECORDBLOCK:
            result = cursor.ReadLastRecordBlock(count, records.data(), keys.data(), filled);
            break;
        case REQUEST_READABSOLUTERECORDBLOCK:
            result = cursor.ReadAbsoluteRecordBlock(recNo, count, records.data(), keys.data(), filled);
            break;
        default:
            result = cursor.ReadBookmarkRecordBlock(offset, bookmark.data(), returnToBookmark, count, records.data(),
                                                    keys.data(), filled);
            break;
    }
    filled = std::clamp(filled, 0, count);
    BeginReply(0);
    TReplyFields out(Reply());
    WriteU16Field(out, result);
    WriteCursorStateOf(out, cursor);
    WriteI32Field(out, filled);
    WriteRecordBlock(out, std::span(records).first(size_t(filled) * recordSize),
                     std::span(keys).first(size_t(filled) * keySize));
    FinishReply();
}

void TServerThread::HandleRefreshRecordBlock() {
    TDataCursor& cursor = ReadCursorHandle();
    TRequestFields in(Request());
    const uint32_t recordSize = uint32_t(cursor.GetRecordSize());
    const uint32_t keySize = uint32_t(cursor.GetBookmarkSize());
    const int32_t count = CheckWireCount(in, ReadI32Field(in), recordSize + keySize);
    std::vector<uint8_t> records;
    std::vector<uint8_t> keys;
    ReadRecordBlock(in, count, recordSize, keySize, records, keys);
    cursor.RefreshRecordBlock(count, records.data(), keys.data());
    BeginReply(0);
    TReplyFields out(Reply());
    WriteCursorStateOf(out, cursor);
    WriteRecordBlock(out, records, keys);
    FinishReply();
}

void TServerThread::ServeRecordBlockChange(bool add) {
    TDataCursor& cursor = ReadCursorHandle();
    CheckRight(cursor.Directory, add ? drInsert : drUpdate);
    TRequestFields in(Request());
    std::vector<uint8_t> record = ReadRecord(in, cursor);
    std::vector<uint8_t> key(size_t(cursor.GetBookmarkSize()));
    ReadExactField(in, key);
    std::vector<TWireFieldShape> shapes;
    const int32_t fieldCount = cursor.GetFieldCount();
    for (int32_t n = 1; n <= fieldCount; ++n) {
        const TFieldDescriptor& field = *cursor.GetFieldDescriptor(n);
        shapes.push_back({field.Type() == dtBlob, field.PhysicalSize()});
    }
    const std::vector<TWireFieldValue> values = ReadFieldValueList(in, shapes);
    // The cursor's own layout of the list: BLOB entries name their values by order.
    std::vector<uint8_t> items;
    std::vector<std::vector<uint8_t>> blobs;
    for (size_t i = 0; i < shapes.size(); ++i) {
        if (shapes[i].Blob) {
            uint8_t entry[BlobItemSize] = {uint8_t(values[i].Present ? 1 : 0)};
            PutInt32LE(entry + 1, int32_t(values[i].Value.size()));
            items.insert(items.end(), entry, entry + BlobItemSize);
            blobs.push_back(values[i].Value);
        } else {
            items.push_back(values[i].Present ? 1 : 0);
            std::vector<uint8_t> value = values[i].Value;
            value.resize(shapes[i].PhysicalSize);
            items.insert(items.end(), value.begin(), value.end());
        }
    }
    // A new record starts from no stored BLOB values: its fields get their own.
    if (add) {
        for (int32_t n = 1; n <= fieldCount; ++n) {
            const TFieldDescriptor& field = *cursor.GetFieldDescriptor(n);
            if (field.Type() == dtBlob) std::memset(record.data() + field.NullOffset(), 0, 1 + BlobValueSize);
        }
        cursor.AddRecordBlock(record.data(), key.data(), items, blobs);
    } else {
        cursor.UpdateRecordBlock(record.data(), key.data(), items, blobs);
    }
    BeginReply(0);
    TReplyFields out(Reply());
    WriteCursorStateOf(out, cursor);
    WriteI32Field(out, TDataCursor::GetRecordStatus(record.data()) == brsDone ? 1 : 0);
    WriteRecordImage(out, cursor, record.data());
    out.WriteField(key);
    FinishReply();
}

void TServerThread::HandleAddRecordBlock() { ServeRecordBlockChange(true); }
void TServerThread::HandleUpdateRecordBlock() { ServeRecordBlockChange(false); }

void TServerThread::HandleDeleteRecordBlock() {
    TDataCursor& cursor = ReadCursorHandle();
    CheckRight(cursor.Directory, drDelete);
    TRequestFields in(Request());
    const uint32_t recordSize = uint32_t(cursor.GetRecordSize());
    const uint32_t keySize = uint32_t(cursor.GetBookmarkSize());
    const int32_t count = CheckWireCount(in, ReadI32Field(in), recordSize + keySize);
    std::vector<uint8_t> records;
    std::vector<uint8_t> keys;
    ReadRecordBlock(in, count, recordSize, keySize, records, keys);
    const int32_t deleted = cursor.DeleteRecordBlock(count, records.data(), keys.data());
    BeginReply(0);
    TReplyFields out(Reply());
    WriteCursorStateOf(out, cursor);
    WriteI32Field(out, deleted);
    out.WriteField(records);
    FinishReply();
}

// ---- BLOBs -----------------------------------------------------------------------------------------

void TServerThread::ReplyRecord(TDataCursor& cursor, const uint8_t* record) {
    BeginReply(0);
    TReplyFields out(Reply());
    WriteRecordImage(out, cursor, record);
    FinishReply();
}

namespace {

// The field number and record image at the head of every BLOB request.
struct TBlobTarget {
    int32_t Field = 0;
    std::vector<uint8_t> Record;
};

TBlobTarget ReadBlobTarget(TWireFieldReader& in, TDataCursor& cursor) {
    TBlobTarget target;
    target.Field = ReadU16Field(in);
    target.Record = ReadRecord(in, cursor);
    return target;
}

}  // namespace

void TServerThread::HandleOpenBlob() {
    TDataCursor& cursor = ReadCursorHandle();
    TRequestFields in(Request());
    TBlobTarget target = ReadBlobTarget(in, cursor);
    const uint8_t mode = ReadU8Field(in);
    const bool physical = ReadBoolField(in);
    if (mode < bomRead || mode > bomTriggerView) cursor.RaiseError(VARNOK_INVALIDBLOBHANDLE);
    CheckRecordBlobs(cursor, target.Record.data(), TRecordUse::Open);
    int32_t size = 0;
    cursor.OpenBlob(target.Field, target.Record.data(), mode, physical, false, size);
    const TFieldDescriptor& field =
        physical ? *cursor.GetPhysicalFieldDescriptorAt(target.Field) : *cursor.GetFieldDescriptorAt(target.Field);
    const int32_t handle = GetInt32LE(target.Record.data() + field.NullOffset() + 1);
    TBlobBuffer* buffer = cursor.GetBlobBuffer(handle);
    buffer->Temporary = false;
    BeginReply(0);
    TReplyFields out(Reply());
    WriteRecordImage(out, cursor, target.Record.data());
    WriteI32Field(out, buffer->GetSize());
    out.WriteField(buffer->Data);
    FinishReply();
}

void TServerThread::HandleFreeBlob() {
    TDataCursor& cursor = ReadCursorHandle();
    TRequestFields in(Request());
    TBlobTarget target = ReadBlobTarget(in, cursor);
    const bool physical = ReadBoolField(in);
    cursor.FreeBlob(target.Field, target.Record.data(), physical);
    ReplyResult(0);
}

void TServerThread::HandleFreeAllBlobs() {
    TDataCursor& cursor = ReadCursorHandle();
    TRequestFields in(Request());
    cursor.FreeAllBlobs(ReadBoolField(in));
    ReplyResult(0);
}

void TServerThread::HandleGetBlob() {
    TDataCursor& cursor = ReadCursorHandle();
    TRequestFields in(Request());
    TBlobTarget target = ReadBlobTarget(in, cursor);
    const int32_t offset = ReadI32Field(in);
    const int32_t count = ReadI32Field(in);
    const bool physical = ReadBoolField(in);
    // Never more than the value holds: the count is the client's.
    const int32_t size = cursor.GetBlobSize(target.Field, target.Record.data(), physical);
    std::vector<uint8_t> data(size_t(std::clamp(count, 0, size)));
    const int32_t read =
        cursor.GetBlob(target.Field, target.Record.data(), physical, int32_t(data.size()), data.data(), offset);
    BeginReply(0);
    TReplyFields out(Reply());
    WriteI32Field(out, read);
    out.WriteField(std::span(data).first(size_t(std::clamp(read, 0, int32_t(data.size())))));
    FinishReply();
}

void TServerThread::HandlePutBlob() {
    TDataCursor& cursor = ReadCursorHandle();
    TRequestFields in(Request());
    TBlobTarget target = ReadBlobTarget(in, cursor);
    const int32_t offset = ReadI32Field(in);
    const int32_t count = CheckWireCount(in, ReadI32Field(in), 1);
    std::vector<uint8_t> data(static_cast<size_t>(count));
    ReadExactField(in, data);
    const bool physical = ReadBoolField(in);
    cursor.PutBlob(target.Field, target.Record.data(), physical, count, data.data(), offset);
    ReplyRecord(cursor, target.Record.data());
}

void TServerThread::HandleTruncateBlob() {
    TDataCursor& cursor = ReadCursorHandle();
    TRequestFields in(Request());
    TBlobTarget target = ReadBlobTarget(in, cursor);
    const int32_t size = ReadI32Field(in);
    const bool physical = ReadBoolField(in);
    cursor.TruncateBlob(target.Field, target.Record.data(), physical, size);
    ReplyRecord(cursor, target.Record.data());
}

void TServerThread::HandleGetBlobSize() {
    TDataCursor& cursor = ReadCursorHandle();
    TRequestFields in(Request());
    TBlobTarget target = ReadBlobTarget(in, cursor);
    const bool physical = ReadBoolField(in);
    const int32_t size = cursor.GetBlobSize(target.Field, target.Record.data(), physical);
    BeginReply(0);
    Reply().WriteI32(size);
    FinishReply();
}

}  // namespace varnok4

// BLOB access of a cursor.
//
// A cursor never hands out block numbers. Opening a BLOB field of a record buffer
// loads the whole value into a `TBlobBuffer` and puts the buffer's handle into the
// field's first four value bytes; reads, writes and truncation then work on the
// buffer in memory. Posting a record gives every modified value a new BLOB stamp
// (`StampModifiedBlobs`), writes it back as a block chain (`SaveModifiedBlobs`) and
// replaces the handles in the stored image by first block numbers
// (`PutBlobHandles`). A new value always takes new blocks: the old chain is
// freed by the post's flush after the record is written (`FlushBuffers`), so
// that a writer killed in between leaves the old record with its old value
// (inside a transaction the commit frees them, after it wrote the records). The
// chains themselves are read, written and freed by the table's BLOB file
// (blob_file.h), which trusts no link it reads.
//
// A value found rewritten when it is opened (a block carries another stamp than
// the record buffer) is reloaded from the record as it now stands in the file:
// the record buffer is older than the value, and the stamp is what tells.
//
// Invariants:
// - every buffer in `BlobBuffers` belongs to this cursor and is open at least
//   once; a buffer leaves the list when its last open is closed or when the
//   cursor frees its buffers;
// - a handle is trusted only after the handle table named a live buffer for it
//   and that buffer was found in `BlobBuffers`: anything else is 10030 (9998 when
//   an open meets it);
// - at most `MaxOpenBlobs` buffers are open at once.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/formats/blob_file.h"
#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/formats/data_file.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/engine/core/engine_error_codes.h"

namespace varnok4 {

namespace {

using FieldLayout = TBlobFieldLayout;

// The value bytes of a field: they follow its NULL byte.
uint8_t* FieldValue(const TFieldDescriptor& field, uint8_t* record) {
    return record + field.NullOffset() + 1;
}
const uint8_t* FieldValue(const TFieldDescriptor& field, const uint8_t* record) {
    return record + field.NullOffset() + 1;
}

// The first block number, or an open value's (negative) handle.
int32_t FieldReference(const TFieldDescriptor& field, const uint8_t* record) {
    return GetInt32LE(FieldValue(field, record) + FieldLayout::FirstBlockOffset);
}

int32_t FieldStamp(const TFieldDescriptor& field, const uint8_t* record) {
    return GetInt32LE(FieldValue(field, record) + FieldLayout::StampOffset);
}

TFieldDescriptor* FieldAt(TDataCursor& cursor, int32_t n, bool physical) {
    return physical ? cursor.GetPhysicalFieldDescriptor(n) : cursor.GetFieldDescriptor(n);
}

// The number of fields in the physical or the cursor's field list.
int32_t FieldListCount(TDataCursor& cursor, bool physical) {
    return physical ? cursor.Table->GetFieldCount() : cursor.GetFieldCount();
}

// Field `n` of a list, which must be a BLOB field: its value is eight bytes, and
// reading them from any other field would run past it.
const TFieldDescriptor& BlobFieldAt(TDataCursor& cursor, int32_t n, bool physical) {
    const TFieldDescriptor* field = FieldAt(cursor, n, physical);
    if (field == nullptr) cursor.RaiseError(VARNOK_OUTOFRANGE, {.MessageText = std::to_string(n)});
    if (field->Type() != dtBlob) cursor.RaiseError(VARNOK_NOTABLOB, {.FieldName = field->Name()});
    return *field;
}

// Writes a handle or a first block number into the field. A handle's NULL byte
// follows the value's size (an empty value is NULL); a block number's follows
// the number (0 is NULL).
void PutBlobReference(TDataCursor& cursor, int32_t n, uint8_t* record, bool physical, int32_t reference,
                      bool empty) {
    if (physical) {
        cursor.PutPhysicalField(n, record, &reference, false, empty);
    } else {
        cursor.PutField(n, record, &reference, false, empty);
    }
}

// The buffer of this cursor that a field value names; nullptr for a block
// number and for a handle the cursor does not hold.
TBlobBuffer* CursorBuffer(const TDataCursor& cursor, int32_t reference) {
    if (reference >= 0) return nullptr;
    TBlobBuffer* buffer = TBlobBuffer::FromBlobHandle(reference);
    int32_t position = 0;
    if (buffer == nullptr || buffer->Cursor != &cursor || !cursor.FindBlobBuffer(buffer, position)) {
        return nullptr;
    }
    return buffer;
}

// Calls `visit(n, field)` for every BLOB field of the list.
template <typename Visit>
void ForEachBlobField(TDataCursor& cursor, bool physical, Visit visit) {
    const int32_t count = FieldListCount(cursor, physical);
    // A cursor that addresses fields by number walks its list by position and
    // names each field by its number, which need not follow the positions.
    const bool byNumber = cursor.AlterOpen && !cursor.IsRemote();
    for (int32_t n = 1; n <= count; ++n) {
        const TFieldDescriptor* field = FieldAt(cursor, n, physical);
        if (byNumber) {
            field = physical ? cursor.Table->GetFieldDescriptor(n)
                             : (n <= int32_t(cursor.FieldDescriptors.size()) ? &cursor.FieldDescriptors[size_t(n - 1)]
                                                                            : nullptr);
        }
        if (field != nullptr && field->Type() == dtBlob) visit(byNumber ? int32_t(field->Number()) : n, *field);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The list of open values

bool TDataCursor::FindBlobBuffer(const TBlobBuffer* buffer, int32_t& position) const {
    for (size_t i = 0; i < BlobBuffers.size(); ++i) {
        if (BlobBuffers[i].get() == buffer) {
            position = int32_t(i);
            return true;
        }
    }
    position = -1;
    return false;
}

TBlobBuffer* TDataCursor::GetBlobBuffer(int32_t handle) {
    TBlobBuffer* buffer = CursorBuffer(*this, handle);
    if (buffer == nullptr) RaiseError(VARNOK_INVALIDBLOBHANDLE);
    return buffer;
}

// ---------------------------------------------------------------------------
// Open and close

namespace {

// The value was rewritten since the record buffer was read: the buffer takes the
// reference the record has in the file now, when it is still the same record.
void TakeStoredReference(TDataCursor& cursor, const TFieldDescriptor& field, uint8_t* record,
                         TBlobBuffer& buffer) {
    const int32_t number = buffer.PhysicalRecord;
    if (number < 1 || number > cursor.GetPhysicalRecordCount()) cursor.RaiseError(VARNOK_KEYORRECDELETED);
    TRecord* stored = nullptr;
    // A refused read reloaded the table's headers; the next one reads the file.
    while (!cursor.ReadRecord(number, stored)) {
    }
    const uint8_t* image = stored->Bytes();
    const bool same = TDataCursor::GetRecordStatus(image) != TDataFileLayout::StatusDeleted &&
                      TDataCursor::GetRecordID(image) == TDataCursor::GetRecordID(record);
    if (same) std::memcpy(record + field.NullOffset(), image + field.NullOffset(), 1 + FieldLayout::Size);
    cursor.ReleaseRecordBuffer(stored);
    if (!same) cursor.RaiseError(VARNOK_KEYORRECDELETED);
    buffer.FirstBlock = FieldReference(field, record);
    buffer.BlobStamp = FieldStamp(field, record);
}

void OpenValue(TDataCursor& cursor, int32_t n, uint8_t* record, uint8_t mode, bool physical, bool temporary,
               int32_t& size, bool localOnly) {
    const bool remote = cursor.IsRemote();
    const TFieldDescriptor& field = BlobFieldAt(cursor, n, physical);
    const int32_t reference = FieldReference(field, record);
    if (TBlobBuffer* open = CursorBuffer(cursor, reference)) {
        if (mode == bomReadWrite && open->Temporary && !temporary) {
            open->Temporary = false;
        } else {
            open->IncOpenCount();
        }
        size = open->GetSize();
        return;
    }
    if (reference < 0 && !(remote && localOnly)) cursor.RaiseError(VARNOK_INVALIDBLOBOFFSET);
    if (int32_t(cursor.BlobBuffers.size()) >= MaxOpenBlobs) cursor.RaiseError(VARNOK_OPENBLOBLIMIT);

    // Until it is listed, the buffer is freed with any failure.
    auto buffer = std::make_unique<TBlobBuffer>(&cursor);
    if (remote && !localOnly) {
        // The server opens the value and sends it whole; its record names the
        // server's buffer, which the client's buffer keeps for later requests.
        cursor.RemoteOpenBlob(n, record, mode, physical, temporary, buffer->Data);
        const int32_t serverReference = FieldReference(field, record);
        if (serverReference >= 0) cursor.RemoteMalformedReply();
        buffer->Field = field;
        // The stored reference goes back into the record when the value is
        // freed: a record sent later must still name its stored value.
        buffer->FirstBlock = reference;
        buffer->OpenMode = BlobOpenMode(mode);
        buffer->Temporary = temporary;
        buffer->ServerHandle = -serverReference;
        buffer->IncOpenCount();
        size = buffer->GetSize();
        const int32_t handle = buffer->GetBlobHandle();
        cursor.BlobBuffers.push_back(std::move(buffer));
        PutBlobReference(cursor, n, record, physical, handle, size == 0);
        return;
    }
    buffer->Field = field;
    buffer->FirstBlock = reference;
    buffer->PhysicalRecord = TDataCursor::GetRecordPosition(record);
    buffer->OpenMode = BlobOpenMode(mode);
    buffer->Temporary = temporary;
    buffer->BlobStamp = FieldStamp(field, record);
    if (remote) buffer->ServerHandle = -reference;

    bool changed = false;
    cursor.LoadBlob(*buffer, changed);
    if (changed) {
        TakeStoredReference(cursor, field, record, *buffer);
        cursor.LoadBlob(*buffer, changed);
        if (changed) cursor.RaiseError(VARNOK_MEMOCORRUPT);
    }

    buffer->IncOpenCount();
    size = buffer->GetSize();
    if (!remote && cursor.IsTextIndexField(field.Number())) buffer->SaveCopy();
    const int32_t handle = buffer->GetBlobHandle();
    cursor.BlobBuffers.push_back(std::move(buffer));
    PutBlobReference(cursor, n, record, physical, handle, size == 0);
}

}  // namespace

void TDataCursor::OpenBlob(int32_t n, uint8_t* record, uint8_t mode, bool physical, bool temporary,
                           int32_t& size, bool localOnly) {
    size = 0;
    const bool local = !IsRemote();
    if (local) BeginRead();
    try {
        OpenValue(*this, n, record, mode, physical, temporary, size, localOnly);
    } catch (...) {
        if (local) EndRead();
        throw;
    }
    if (local) EndRead();
}

void TDataCursor::FreeBlob(int32_t n, uint8_t* record, bool physical, bool flag) {
    const TFieldDescriptor& field = BlobFieldAt(*this, n, physical);
    TBlobBuffer* buffer = GetBlobBuffer(FieldReference(field, record));
    if (buffer->OpenCount <= 1 && IsRemote() && buffer->ServerHandle != 0) {
        // The server finds its buffer by the handle in the record it is sent.
        std::vector<uint8_t> image(record, record + RecordSize);
        PutBlobReference(*this, n, image.data(), physical, -buffer->ServerHandle, false);
        RemoteFreeBlob(n, image.data(), physical, flag);
    }
    buffer->DecOpenCount();
    if (buffer->OpenCount > 0) {
        PutBlobReference(*this, n, record, physical, buffer->GetBlobHandle(), buffer->GetSize() == 0);
        return;
    }
    const int32_t firstBlock = buffer->FirstBlock;
    int32_t position = 0;
    FindBlobBuffer(buffer, position);
    BlobBuffers.erase(BlobBuffers.begin() + position);
    PutBlobReference(*this, n, record, physical, firstBlock, firstBlock == 0);
}

void TDataCursor::FreeAllBlobs(bool all, bool localOnly) {
    if (IsRemote() && !localOnly) RemoteFreeAllBlobs(all);
    for (size_t i = BlobBuffers.size(); i-- > 0;) {
        if (all || BlobBuffers[i]->Temporary) BlobBuffers.erase(BlobBuffers.begin() + ptrdiff_t(i));
    }
}

// ---------------------------------------------------------------------------
// Reading and changing an open value

int32_t TDataCursor::GetBlob(int32_t n, const uint8_t* record, bool physical, int32_t length,
                             uint8_t* destination, int32_t offset) {
    const TFieldDescriptor& field = BlobFieldAt(*this, n, physical);
    const TBlobBuffer* buffer = GetBlobBuffer(FieldReference(field, record));
    if (offset < 0) RaiseError(VARNOK_INVALIDBLOBOFFSET);
    const int32_t count = std::min(length, buffer->GetSize() - std::min(offset, buffer->GetSize()));
    if (count <= 0) return 0;
    std::memcpy(destination, buffer->Data.data() + offset, size_t(count));
    return count;
}

void TDataCursor::PutBlob(int32_t n, uint8_t* record, bool physical, int32_t length, const uint8_t* source,
                          int32_t offset) {
    const TFieldDescriptor& field = BlobFieldAt(*this, n, physical);
    TBlobBuffer* buffer = GetBlobBuffer(FieldReference(field, record));
    if (buffer->OpenMode != bomReadWrite) return;
    if (offset < 0) RaiseError(VARNOK_INVALIDBLOBOFFSET);
    // A value's size is a 32-bit count: the end of the write must be one.
    if (length < 0 || int64_t(offset) + length > INT32_MAX) RaiseError(VARNOK_INVALIDBLOBLEN);
    buffer->Modified = true;
    if (offset + length > buffer->GetSize()) buffer->SetSize(offset + length);
    if (length > 0) std::memcpy(buffer->Data.data() + offset, source, size_t(length));
    PutBlobReference(*this, n, record, physical, buffer->GetBlobHandle(), buffer->GetSize() == 0);
}

void TDataCursor::TruncateBlob(int32_t n, uint8_t* record, bool physical, int32_t newSize) {
    const TFieldDescriptor& field = BlobFieldAt(*this, n, physical);
    TBlobBuffer* buffer = GetBlobBuffer(FieldReference(field, record));
    if (buffer->OpenMode != bomReadWrite) return;
    buffer->Modified = true;
    buffer->SetSize(newSize);
    PutBlobReference(*this, n, record, physical, buffer->GetBlobHandle(), buffer->GetSize() == 0);
}

int32_t TDataCursor::GetBlobSize(int32_t n, const uint8_t* record, bool physical) {
    const TFieldDescriptor& field = BlobFieldAt(*this, n, physical);
    return GetBlobBuffer(FieldReference(field, record))->GetSize();
}

// ---------------------------------------------------------------------------
// Chains

void TDataCursor::LoadBlob(TBlobBuffer& buffer, bool& changed) {
    changed = false;
    if (buffer.FirstBlock == 0) {
        buffer.Data.clear();
        buffer.Modified = false;
        return;
    }
    if (IsRemote()) RequireRemoteCursor();
    if (!Table->BlobFile->ReadChain(this, buffer)) {
        // Either the cache found the table changed, or a block carries another
        // stamp; the read lock drops the blocks of a table another program
        // rewrote, so that the next read sees the file.
        ReadLockTable();
        changed = true;
    }
}

void TDataCursor::SaveBlob(TBlobBuffer& buffer) {
    if (IsRemote()) RequireRemoteCursor();
    Table->BlobFile->WriteChain(this, buffer);
}

void TDataCursor::FreeBlobChain(TBlobBuffer& buffer) {
    if (IsRemote()) RequireRemoteCursor();
    Table->BlobFile->FreeChain(this, buffer);
}

void TDataCursor::FreeBlobBlocks(TBlobBuffer& buffer, int32_t block, int32_t readAhead) {
    Table->BlobFile->FreeChainFrom(this, block, buffer.BlobStamp, readAhead);
}

// ---------------------------------------------------------------------------
// Posting

void TDataCursor::StampModifiedBlobs(uint8_t* record, bool physical) {
    for (const auto& buffer : BlobBuffers) {
        if (!buffer->Modified || buffer->OpenMode == bomTriggerView) continue;
        buffer->BlobStamp = NextBlobStamp();
        // The record's field is the one that names the buffer.
        ForEachBlobField(*this, physical, [&](int32_t, const TFieldDescriptor& field) {
            if (FieldReference(field, record) == buffer->GetBlobHandle()) {
                PutInt32LE(FieldValue(field, record) + FieldLayout::StampOffset, buffer->BlobStamp);
            }
        });
    }
}

bool TDataCursor::SaveModifiedBlobs() {
    if (IsRemote()) RequireRemoteCursor();
    std::vector<TBlobBuffer*> modified;
    for (const auto& buffer : BlobBuffers) {
        if (buffer->Modified && buffer->OpenMode != bomTriggerView) modified.push_back(buffer.get());
    }
    // Values of one record are saved together; checking them all first keeps a
    // mixed set from writing anything.
    for (const TBlobBuffer* buffer : modified) {
        if (buffer->PhysicalRecord != modified.front()->PhysicalRecord) RaiseError(VARNOK_MEMOCORRUPT);
    }
    // Chains an earlier save retired without a flush since are free by now: the
    // cached records name the values that replaced them.
    Table->BlobFile->ReleaseRetiredChains(this);
    // Inside a transaction the chains of earlier posts wait for the commit.
    const size_t retiredBefore = Table->BlobFile->RetiredCount();
    try {
        for (TBlobBuffer* buffer : modified) {
            // The old value keeps its blocks until the record is written; the
            // new one takes new blocks.
            Table->BlobFile->RetireChain(this, *buffer);
            if (buffer->GetSize() <= 0) {
                buffer->Modified = false;
            } else {
                SaveBlob(*buffer);
            }
        }
    } catch (...) {
        // The record still names the values retired so far.
        Table->BlobFile->ForgetRetiredChains(retiredBefore);
        throw;
    }
    return !modified.empty();
}

void TDataCursor::PutBlobHandles(uint8_t* record, bool physical) {
    ForEachBlobField(*this, physical, [&](int32_t n, const TFieldDescriptor& field) {
        const TBlobBuffer* buffer = CursorBuffer(*this, FieldReference(field, record));
        if (buffer == nullptr || buffer->OpenMode == bomTriggerView) return;
        PutBlobReference(*this, n, record, physical, buffer->FirstBlock, buffer->FirstBlock == 0);
    });
}

void TDataCursor::EmptyRecordBlobs(uint8_t* record) {
    ForEachBlobField(*this, true, [&](int32_t n, const TFieldDescriptor&) {
        int32_t size = 0;
        OpenBlob(n, record, bomReadWrite, true, true, size);
        TruncateBlob(n, record, true, 0);
    });
}

void TDataCursor::CloseUnmodifiedBlobs(uint8_t* record) {
    ForEachBlobField(*this, false, [&](int32_t n, const TFieldDescriptor& field) {
        const TBlobBuffer* buffer = CursorBuffer(*this, FieldReference(field, record));
        if (buffer != nullptr && (!buffer->Modified || buffer->Temporary)) FreeBlob(n, record, false);
    });
}

void TDataCursor::OpenRecordBlobsForTrigger(uint8_t* record, bool physical) {
    ForEachBlobField(*this, physical, [&](int32_t n, const TFieldDescriptor&) {
        int32_t size = 0;
        OpenBlob(n, record, bomTriggerView, physical, false, size, true);
    });
}

void TDataCursor::CloseRecordBlobs(uint8_t* record, bool physical) {
    ForEachBlobField(*this, physical, [&](int32_t n, const TFieldDescriptor& field) {
        if (CursorBuffer(*this, FieldReference(field, record)) != nullptr) FreeBlob(n, record, physical);
    });
}

}  // namespace varnok4

// BLOB values of the table cursor: the six operations on a record buffer's BLOB
// field, the handle table behind the handles the record buffers hold, and the
// steps that record editing runs when a record is posted or deleted.
//
// A handle is never an address: it is the negated id of an entry of this cursor's
// handle table, and every operation looks it up. An entry's id carries a
// generation drawn from a counter of the process, so the handle of a value that
// was freed, or of another cursor's value, finds no live entry (10030).
//
// Changes stay in the buffers until the record is posted. Posting gives every
// modified value a new BLOB id before anything is written, so that each block
// written or freed carries it: a freed chain is restamped with the new id, and
// another program still holding the old record learns that the value changed.
//
// A remote cursor whose server keeps the values sends every operation instead
// (remote/data_cursor_remote_blobs.cpp).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/formats/blob_file.h"
#include "gen3/engine/formats/data_file_format.h"
#include "gen3/engine/formats/index_file.h"
#include "gen3/engine/tables/data_session.h"
#include "gen3/engine/tables/data_table.h"
#include "gen3/support/engine_error_codes.h"
#include "gen3/support/engine_exception.h"
#include "gen3/support/first_error.h"

namespace varnok3 {

namespace {

// Handle ids: generation x 128 + slot, the generation in 1..2^24 - 1, so that
// every id is positive and its negation a valid int32.
constexpr uint32_t HandleSlotBits = 7;
constexpr uint32_t MaxHandleGeneration = (1u << 24) - 1;
static_assert(TDataCursor::MaxOpenBlobs == 1 << HandleSlotBits);
std::atomic<uint32_t> HandleGenerations{0};

uint32_t NextHandleGeneration() { return HandleGenerations.fetch_add(1, std::memory_order_relaxed) % MaxHandleGeneration + 1; }

int32_t ReferenceOf(const TFieldDescriptor& field, const uint8_t* record) {
    return GetInt32(record + field.RecordOffset + 1);
}

// The BLOB id lies in the last four bytes of the field's value.
void PutBlobIdOf(const TFieldDescriptor& field, uint8_t* record, int32_t id) {
    PutInt32(record + field.RecordOffset + 1 + field.StoredSize - 4, id);
}

bool ExceedsBlobLimit(int32_t offset, int32_t count) {
    return int64_t(offset) + int64_t(count) > int64_t(std::numeric_limits<int32_t>::max());
}

}  // namespace

// ---- Handle table ------------------------------------------------------------------------------

TBlobBuffer* TDataCursor::FindOpenBlob(int32_t reference) const {
    if (reference >= 0 || reference == std::numeric_limits<int32_t>::min()) return nullptr;
    const uint32_t id = uint32_t(-reference);
    const TBlobHandleEntry& entry = BlobHandles[id & (MaxOpenBlobs - 1)];
    if (entry.Buffer == nullptr || entry.Generation != id >> HandleSlotBits) return nullptr;
    return entry.Buffer;
}

void TDataCursor::ReleaseBlobBuffer(TBlobBuffer* buffer) {
    BlobHandles[uint32_t(buffer->Handle) & (MaxOpenBlobs - 1)] = TBlobHandleEntry{};
    const auto listed = std::find_if(BlobList.begin(), BlobList.end(),
                                     [&](const std::unique_ptr<TBlobBuffer>& held) { return held.get() == buffer; });
    if (listed != BlobList.end()) BlobList.erase(listed);
}

// ---- Fields ----------------------------------------------------------------------------------

const TFieldDescriptor* TDataCursor::BlobField(int32_t n, bool physical) const {
    const TFieldDescriptor* field = nullptr;
    if (!IsOpen || RemoteBlobsOnServer()) return nullptr;
    if (physical) {
        try {
            field = &FieldList.GetPhysicalFieldDescriptor(n);
        } catch (const EVARNOKEngineError&) {
            return nullptr;  // no such field: not a BLOB field either
        }
    } else {
        if (n < 1 || n > GetFieldCount()) return nullptr;
        field = &FieldList.GetFieldDescriptor(n);
    }
    return field->Type == ftBlob && !field->Calculated ? field : nullptr;
}

const TFieldDescriptor* TDataCursor::BufferField(const TBlobBuffer& buffer, bool physical) const {
    if (physical) return BlobField(buffer.FieldNumber, true);
    for (int32_t n = 1; n <= GetFieldCount(); ++n) {
        const TFieldDescriptor& field = FieldList.GetFieldDescriptor(n);
        if (field.FieldNumber == buffer.FieldNumber && field.Type == ftBlob && !field.Calculated) return &field;
    }
    return nullptr;
}

int16_t TDataCursor::OpenBlobOf(int32_t n, const uint8_t* record, bool physical, TBlobBuffer*& buffer) const {
    const TFieldDescriptor* field = BlobField(n, physical);
    if (field == nullptr) return VARNOK_NOTABLOB;
    buffer = FindOpenBlob(ReferenceOf(*field, record));
    return buffer == nullptr ? int16_t(VARNOK_INVALIDBLOBHANDLE) : int16_t(0);
}

void TDataCursor::PutBlobReference(const TFieldDescriptor& field, uint8_t* record, int32_t reference,
                                   bool empty) const {
    uint8_t value[4];
    PutInt32(value, reference);
    FieldList.PutFieldValue(field, record, empty, true, value);
}

// ---- The six operations ------------------------------------------------------------------------

int16_t TDataCursor::OpenBlob(int32_t n, uint8_t* record, uint8_t mode, bool physical, bool autoFree, int32_t& size,
                              bool attachRemote) {
    size = 0;
    if (RemoteBlobsOnServer()) return OpenBlobOnServer(n, record, mode, physical, autoFree);
    // A remote cursor holds no table files to read.
    if (IsRemote()) return OpenBlobInFrame(n, record, mode, physical, autoFree, size, attachRemote);
    BeginRead();
    TFirstError frame;
    int16_t result = 0;
    frame.Run([&] { result = OpenBlobInFrame(n, record, mode, physical, autoFree, size); });
    frame.Run([&] { EndRead(); });
    frame.Rethrow();
    return result;
}

int16_t TDataCursor::OpenBlobInFrame(int32_t n, uint8_t* record, uint8_t mode, bool physical, bool autoFree,
                                     int32_t& size, bool attachRemote) {
    size = 0;
    const TFieldDescriptor* field = BlobField(n, physical);
    if (field == nullptr) return VARNOK_NOTABLOB;
    const int32_t reference = ReferenceOf(*field, record);
    if (TBlobBuffer* open = FindOpenBlob(reference)) {
        if (mode != bmReadWrite || autoFree == open->AutoFree) {
            open->IncOpenCount();
        } else {
            open->AutoFree = autoFree;
            if (autoFree) open->IncOpenCount();
        }
        size = open->GetSize();
        return 0;
    }
    const bool attach = attachRemote && IsRemote();
    if (reference < 0 && !attach) return VARNOK_INVALIDBLOBOFFSET;
    if (BlobList.size() >= size_t(MaxOpenBlobs)) return VARNOK_OPENBLOBLIMIT;
    // The server opens its side first; its reply carries the value.
    if (IsRemote() && !attach) {
        if (const int16_t code = RequestBlobOpen(n, record, mode, physical, autoFree)) return code;
    }

    auto buffer = std::make_unique<TBlobBuffer>(*this);
    buffer->FieldNumber = uint16_t(field->FieldNumber);
    buffer->FirstBlock = reference;
    buffer->OpenMode = mode;
    buffer->AutoFree = autoFree;
    buffer->BlobId = GetInt32(record + field->RecordOffset + 1 + field->StoredSize - 4);
    buffer->RecordNumber = GetRecordPosition(record);
    if (IsRemote()) {
        buffer->RemoteHandle = uint32_t(-int64_t(ReferenceOf(*field, record)));
        buffer->RemotePhysical = physical;
    }
    if (reference != 0) buffer->LoadValue();
    buffer->IncOpenCount();
    // The full-text index removes the old words of a value from this copy.
    const TIndexDescriptor text =
        IsRemote() ? TIndexDescriptor{} : Table->IndexFile().GetIndexDescriptor(TextIndexSlot);
    for (int32_t i = 0; i < text.FieldCount && i < MaxKeyFields; ++i) {
        if (text.FieldNumbers[i] == field->FieldNumber) buffer->SaveCopy();
    }

    int32_t slot = 0;
    while (BlobHandles[size_t(slot)].Buffer != nullptr) ++slot;
    const uint32_t generation = NextHandleGeneration();
    buffer->Handle = int32_t((generation << HandleSlotBits) | uint32_t(slot));
    BlobHandles[size_t(slot)] = TBlobHandleEntry{generation, buffer.get()};
    TBlobBuffer* opened = buffer.get();
    BlobList.push_back(std::move(buffer));
    size = opened->GetSize();
    PutBlobReference(*field, record, opened->GetBlobHandle(), size == 0);
    return 0;
}

int16_t TDataCursor::FreeBlob(int32_t n, uint8_t* record, bool physical, bool autoFree) {
    if (RemoteBlobsOnServer()) return FreeBlobOnServer(n, record, physical, autoFree);
    TBlobBuffer* buffer = nullptr;
    if (const int16_t code = OpenBlobOf(n, record, physical, buffer)) return code;
    buffer->DecOpenCount();
    if (buffer->OpenCount > 0) return 0;
    if (IsRemote()) {
        PutBlobReference(*BlobField(n, physical), record, -int32_t(buffer->RemoteHandle), false);
        if (const int16_t code = RequestBlobFree(n, record, physical, autoFree)) return code;
    }
    const int32_t first = buffer->FirstBlock;
    ReleaseBlobBuffer(buffer);
    PutBlobReference(*BlobField(n, physical), record, first, false);
    return 0;
}

int16_t TDataCursor::GetBlob(int32_t n, uint8_t* record, int32_t offset, uint8_t* destination, int32_t count,
                             int32_t& countRead, bool physical) {
    countRead = 0;
    if (RemoteBlobsOnServer()) return GetBlobOnServer(n, record, offset, destination, count, countRead, physical);
    TBlobBuffer* buffer = nullptr;
    if (const int16_t code = OpenBlobOf(n, record, physical, buffer)) return code;
    if (offset < 0) return VARNOK_INVALIDBLOBOFFSET;
    if (count < 0 || ExceedsBlobLimit(offset, count)) return VARNOK_INVALIDBLOBLEN;
    const int32_t length = buffer->GetSize();
    const bool beyond = int64_t(offset) + count > length;
    const int32_t available = beyond ? std::max(length - offset, 0) : count;
    if (available > 0 && destination == nullptr) return VARNOK_INVALIDBLOBLEN;
    if (available > 0) std::memcpy(destination, buffer->GetData() + offset, size_t(available));
    countRead = available;
    return beyond ? int16_t(VARNOK_ENDOFBLOB) : int16_t(0);
}

int16_t TDataCursor::PutBlob(int32_t n, uint8_t* record, int32_t offset, const uint8_t* source, int32_t count,
                             bool physical) {
    if (RemoteBlobsOnServer()) return PutBlobOnServer(n, record, offset, source, count, physical);
    TBlobBuffer* buffer = nullptr;
    if (const int16_t code = OpenBlobOf(n, record, physical, buffer)) return code;
    if (offset < 0) return VARNOK_INVALIDBLOBOFFSET;
    if (count < 0 || ExceedsBlobLimit(offset, count) || (count > 0 && source == nullptr)) return VARNOK_INVALIDBLOBLEN;
    if (offset + count > buffer->GetSize()) buffer->SetSize(offset + count);
    if (count > 0) std::memmove(buffer->GetData() + offset, source, size_t(count));
    buffer->Modified = true;
    PutBlobReference(*BlobField(n, physical), record, buffer->GetBlobHandle(), buffer->GetSize() == 0);
    return 0;
}

int16_t TDataCursor::TruncateBlob(int32_t n, uint8_t* record, int32_t newSize, bool physical) {
    if (RemoteBlobsOnServer()) return TruncateBlobOnServer(n, record, newSize, physical);
    TBlobBuffer* buffer = nullptr;
    if (const int16_t code = OpenBlobOf(n, record, physical, buffer)) return code;
    if (newSize < 0) return VARNOK_INVALIDBLOBLEN;
    buffer->SetSize(newSize);
    PutBlobReference(*BlobField(n, physical), record, buffer->GetBlobHandle(), buffer->GetSize() == 0);
    return 0;
}

int16_t TDataCursor::GetBlobSize(int32_t n, uint8_t* record, int32_t& size, bool physical) {
    size = 0;
    if (RemoteBlobsOnServer()) return GetBlobSizeOnServer(n, record, size, physical);
    TBlobBuffer* buffer = nullptr;
    if (const int16_t code = OpenBlobOf(n, record, physical, buffer)) return code;
    size = buffer->GetSize();
    return 0;
}

// ---- Record-level steps -----------------------------------------------------------------------

void TDataCursor::AssignBlobIds(uint8_t* image, bool physical) {
    for (const std::unique_ptr<TBlobBuffer>& buffer : BlobList) {
        if (!buffer->Modified || buffer->LeftOut) continue;
        buffer->BlobId = NextBlobId();
        const TFieldDescriptor* field = BufferField(*buffer, physical);
        if (field != nullptr && ReferenceOf(*field, image) == buffer->GetBlobHandle())
            PutBlobIdOf(*field, image, buffer->BlobId);
    }
}

bool TDataCursor::SaveBlobs() {
    // A remote cursor's values travel in the record's request, counted first.
    if (IsRemote()) {
        const auto modified =
            std::count_if(BlobList.begin(), BlobList.end(), [](const std::unique_ptr<TBlobBuffer>& buffer) {
                return buffer->Modified && !buffer->LeftOut;
            });
        RemoteSession().WriteRequestValue<int32_t>(int32_t(modified));
    }
    // Values of one record only: checked before anything is written.
    const TBlobBuffer* first = nullptr;
    for (const std::unique_ptr<TBlobBuffer>& buffer : BlobList) {
        if (!buffer->Modified || buffer->LeftOut) continue;
        if (first == nullptr) first = buffer.get();
        if (buffer->RecordNumber != first->RecordNumber) RaiseError(VARNOK_MEMOCORRUPT);
    }
    if (first == nullptr) return false;
    if (IsRemote()) {
        // The server keeps the chains: each value goes into the request as it stands.
        for (const std::unique_ptr<TBlobBuffer>& buffer : BlobList) {
            if (!buffer->Modified || buffer->LeftOut) continue;
            if (buffer->GetSize() == 0) {
                buffer->FreeValue();
                buffer->Modified = false;
            } else {
                buffer->SaveValue();
            }
        }
        return true;
    }
    for (const std::unique_ptr<TBlobBuffer>& buffer : BlobList) {
        if (!buffer->Modified || buffer->LeftOut) continue;
        // Never over the stored chain: the stored record names it until the
        // new one is written, so a post that fails on the way leaves the old
        // value readable. The chain the record gives up is freed once it is
        // written (`CommitBlobPost`); an empty value needs none.
        buffer->FirstBlock = 0;
        if (buffer->GetSize() == 0) {
            buffer->Modified = false;
            continue;
        }
        try {
            buffer->SaveValue();
        } catch (...) {
            if (buffer->FirstBlock != 0) BlobPostWritten.push_back({buffer->FirstBlock, buffer->BlobId});
            throw;
        }
        BlobPostWritten.push_back({buffer->FirstBlock, buffer->BlobId});
    }
    return true;
}

void TDataCursor::StoreBlobReferences(uint8_t* image, bool physical) {
    for (const std::unique_ptr<TBlobBuffer>& buffer : BlobList) {
        const TFieldDescriptor* field = BufferField(*buffer, physical);
        if (field == nullptr || ReferenceOf(*field, image) != buffer->GetBlobHandle()) continue;
        PutBlobReference(*field, image, buffer->FirstBlock, false);
        // The id of the chain as it now stands, also for a value left unchanged
        // whose record buffer came from before an earlier post.
        PutBlobIdOf(*field, image, buffer->BlobId);
    }
}

void TDataCursor::EmptyRecordBlobs(uint8_t* image) {
    const int32_t count = FieldList.GetFieldCount();
    for (int32_t n = 1; n <= count; ++n) {
        const TFieldDescriptor* field = BlobField(n, true);
        if (field == nullptr) continue;
        int32_t size = 0;
        RaiseErrorWithField(OpenBlobInFrame(n, image, bmReadWrite, true, true, size), field->Name);
        RaiseErrorWithField(TruncateBlob(n, image, 0, true), field->Name);
    }
}

void TDataCursor::FreeRecordBlobs(uint8_t* image) {
    for (int32_t n = 1; n <= GetFieldCount(); ++n) {
        const TFieldDescriptor* field = BlobField(n, false);
        if (field == nullptr || !IsOpenBlob(ReferenceOf(*field, image))) continue;
        RaiseErrorWithField(FreeBlob(n, image, false, true), field->Name);
    }
}

void TDataCursor::FreeAllBlobs(bool all, bool noRequest) {
    // A server that keeps the values is told after every record operation; at
    // close (all, no request) the close request has freed them already.
    if (RemoteBlobsOnServer() ? !(all && noRequest) : IsRemote() && !noRequest) FreeAllBlobsOnServer(all);
    for (size_t i = BlobList.size(); i > 0; --i) {
        TBlobBuffer* buffer = BlobList[i - 1].get();
        if (all || buffer->AutoFree) ReleaseBlobBuffer(buffer);
    }
}

void TDataCursor::CopyRecordBlobs(const uint8_t* current, uint8_t* record) {
    std::vector<uint8_t> source(current, current + GetRecordSize());
    for (int32_t n = 1; n <= GetFieldCount(); ++n) {
        const TFieldDescriptor* field = BlobField(n, false);
        if (field == nullptr || ReferenceOf(*field, current) == 0) continue;
        int32_t size = 0;
        RaiseErrorWithField(OpenBlobInFrame(n, source.data(), bmRead, false, true, size), field->Name);
        TBlobBuffer* from = FindOpenBlob(ReferenceOf(*field, source.data()));
        // The copy starts as a new value of the caller's record.
        PutBlobReference(*field, record, 0, false);
        int32_t copySize = 0;
        RaiseErrorWithField(OpenBlobInFrame(n, record, bmReadWrite, false, false, copySize), field->Name);
        RaiseErrorWithField(PutBlob(n, record, 0, from->GetData(), size, false), field->Name);
        RaiseErrorWithField(FreeBlob(n, source.data(), false, true), field->Name);
    }
}

// ---- A post as one change -------------------------------------------------------------------

void TDataCursor::BeginBlobPost(const uint8_t* stored, uint8_t* image, int32_t record) {
    BlobPostSaved.clear();
    BlobPostWritten.clear();
    for (const std::unique_ptr<TBlobBuffer>& buffer : BlobList) {
        buffer->LeftOut = false;
        BlobPostSaved.push_back(
            {buffer->Handle, buffer->FirstBlock, buffer->BlobId, buffer->RecordNumber, buffer->Modified});
    }
    // A new record's values are posted with the record's other changed values.
    int32_t owner = record;
    if (stored == nullptr) {
        owner = GetRecordPosition(image);
        for (const std::unique_ptr<TBlobBuffer>& buffer : BlobList) {
            if (buffer->Modified) {
                owner = buffer->RecordNumber;
                break;
            }
        }
    }
    const int32_t count = FieldList.GetFieldCount();
    for (int32_t n = 1; n <= count; ++n) {
        const TFieldDescriptor* field = BlobField(n, true);
        if (field == nullptr) continue;
        const int32_t reference = ReferenceOf(*field, image);
        const int32_t own = stored == nullptr ? 0 : ReferenceOf(*field, stored);
        TBlobBuffer* value = nullptr;
        if (reference > 0) {
            if (reference == own) continue;
            // A chain another record names (the caller copied its record): the
            // value is copied into a chain of this record's own.
            int32_t size = 0;
            RaiseErrorWithField(OpenBlobInFrame(n, image, bmReadWrite, true, true, size), field->Name);
            value = FindOpenBlob(ReferenceOf(*field, image));
        } else if (reference < 0) {
            value = FindOpenBlob(reference);
            // An open value of this record's own chain, or a new one: as it is.
            if (value == nullptr || value->FirstBlock == 0 || value->FirstBlock == own) continue;
        } else {
            continue;
        }
        value->Modified = true;
        value->RecordNumber = owner;
    }
    // The record's changed values that the image no longer holds (a field set
    // to NULL while its value was open) are not part of the record any more.
    for (const std::unique_ptr<TBlobBuffer>& buffer : BlobList) {
        if (!buffer->Modified || buffer->RecordNumber != owner) continue;
        const TFieldDescriptor* field = BufferField(*buffer, true);
        buffer->LeftOut = field == nullptr || ReferenceOf(*field, image) != buffer->GetBlobHandle();
    }
}

bool TDataCursor::CommitBlobPost(const uint8_t* stored, const uint8_t* image) {
    bool freed = false;
    const int32_t count = stored == nullptr ? 0 : FieldList.GetFieldCount();
    for (int32_t n = 1; n <= count; ++n) {
        const TFieldDescriptor* field = BlobField(n, true);
        if (field == nullptr) continue;
        const int32_t old = ReferenceOf(*field, stored);
        if (old <= 0 || ReferenceOf(*field, image) == old) continue;
        // An open value that still names the chain keeps only its bytes: it is
        // written as a new value if it is posted again.
        for (const std::unique_ptr<TBlobBuffer>& buffer : BlobList) {
            if (buffer->FirstBlock != old) continue;
            buffer->FirstBlock = 0;
            buffer->Modified = true;
        }
        // Freed under a new id, so that another program holding the old record
        // learns that the value went. A chain that cannot be freed (a damaged
        // file) stays allocated: the record is written already, and failing the
        // change now would leave its keys undone against it.
        int32_t first = old;
        try {
            freed = FreeBlobBlocks(first, NextBlobId(), true, GetRecordPosition(stored)) || freed;
        } catch (const EVARNOKEngineError&) {
        }
    }
    for (const std::unique_ptr<TBlobBuffer>& buffer : BlobList) buffer->LeftOut = false;
    BlobPostSaved.clear();
    BlobPostWritten.clear();
    return freed;
}

void TDataCursor::RollbackBlobPost() {
    for (const TBlobPostState& saved : BlobPostSaved) {
        TBlobBuffer* buffer = FindOpenBlob(-saved.Handle);
        if (buffer == nullptr) continue;
        buffer->FirstBlock = saved.FirstBlock;
        buffer->BlobId = saved.BlobId;
        buffer->RecordNumber = saved.RecordNumber;
        buffer->Modified = saved.Modified;
    }
    for (const std::unique_ptr<TBlobBuffer>& buffer : BlobList) buffer->LeftOut = false;
    BlobPostSaved.clear();
    std::vector<TBlobPostChain> written;
    written.swap(BlobPostWritten);
    for (const TBlobPostChain& chain : written) {
        int32_t first = chain.FirstBlock;
        if (!FreeBlobBlocks(first, chain.BlobId, true, 0)) RaiseError(VARNOK_MEMOCORRUPT);
    }
}

// ---- The BLOB file -------------------------------------------------------------------------------

bool TDataCursor::FreeBlobBlocks(int32_t& first, int32_t blobId, bool restamp, int32_t recordNumber) {
    return Table->FreeChain(this, first, restamp, recordNumber, blobId);
}

bool TDataCursor::FreeBlobBlockChain(TBlock* block, bool restamp, int32_t recordNumber, int32_t blobId,
                                     int32_t count) {
    return Table->FreeChainFrom(this, block, restamp, recordNumber, blobId, count);
}

int32_t TDataCursor::GetBlobFileBlockCount() { return Table->BlobFile().GetBlockFileCount(); }

int32_t TDataCursor::GetBlobFileDataSize() { return Table->BlobFile().GetBlockDataSize(); }

}  // namespace varnok3

// A cursor's in-memory copy of one BLOB value.
//
// A cursor loads a whole value into a `TBlobBuffer` when it opens a BLOB field,
// works on it in memory, and writes it back as a block chain when the record is
// posted (blob_file.h does the chain work). While the value is open, the first
// four value bytes of the field in the cursor's record buffer hold the buffer's
// BLOB handle: the negated id the handle table gave the buffer, never an address,
// so a handle that comes back is checked by lookup (`TSafeObject`).
#pragma once

#include <cstdint>
#include <vector>

#include "gen4/support/field_descriptor.h"
#include "gen4/support/safe_object.h"

namespace varnok4 {

class TDataCursor;

enum BlobOpenMode : uint8_t {
    bomRead = 1,
    bomReadWrite = 2,     // the only mode that accepts writes and truncation
    bomTriggerView = 3,   // opened for triggers; never stamped, saved or written back
};

class TBlobBuffer : public TSafeObject {
public:
    // Not modified, size 0, open count 0.
    explicit TBlobBuffer(TDataCursor* cursor);
    ~TBlobBuffer() override;

    // The value in a record buffer's field while it is open: always negative.
    int32_t GetBlobHandle() const { return -GetHandle(); }
    // The open buffer a record buffer's field names, or nullptr.
    static TBlobBuffer* FromBlobHandle(int32_t handle);

    // A new size marks the value modified; growth is zero-filled, shrinking gives
    // memory back. A negative size counts as 0.
    void SetSize(int32_t size);
    int32_t GetSize() const { return int32_t(Data.size()); }
    void IncOpenCount();
    // Not below 0.
    void DecOpenCount();
    // Keeps the value as it is now (for full-text maintenance).
    void SaveCopy();
    // At a compression level above 0 a non-empty value is replaced by its
    // compressed image (before it is written), or by the decompressed value
    // (after it was read).
    void Compress();
    void Decompress();

    TDataCursor* const Cursor;      // owning cursor
    bool Modified = false;
    int32_t BlobStamp = 0;
    TFieldDescriptor Field;         // the BLOB field (gives the compression level)
    int32_t FirstBlock = 0;         // 0 = no chain yet
    int32_t PhysicalRecord = 0;     // the owning record's physical number
    std::vector<uint8_t> Data;      // the value; its size is the value's size
    std::vector<uint8_t> SavedCopy; // the value as opened
    BlobOpenMode OpenMode = bomRead;
    uint16_t OpenCount = 0;
    bool Temporary = false;         // opened by the engine itself
    int32_t ServerHandle = 0;       // remote sessions: the server's handle of the value
};

}  // namespace varnok4

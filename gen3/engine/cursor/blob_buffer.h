// A cursor's working copy of one BLOB value.
//
// The cursor creates a `TBlobBuffer` when it opens a BLOB field of a record
// buffer and keeps it in its `BlobList` (data_cursor_blobs.cpp). The buffer loads
// the whole value from the value's block chain in the table's BLOB file, holds
// every change in memory, and writes the value into a chain when the record is
// posted: over an existing chain its blocks are reused in order, new blocks come
// from the free list (or the end of the file), and what is left of a longer old
// chain goes back to the free list. The cursor's post hands every value a new
// chain, so that the stored one stays whole until the record names the new
// one. Every block of a chain carries the value's
// BLOB id; reading a block of another id means another program replaced the
// value (8708).
//
// Invariants: `Value.size()` is the value's length; `FirstBlock` is 0 exactly
// when no chain has been written for the value; a block got from the file is
// released on every path, also when an error passes.
#pragma once

#include <cstdint>
#include <vector>

namespace varnok3 {

class TDataCursor;

// Open modes of a BLOB value.
enum TBlobOpenMode : uint8_t {
    bmRead = 1,
    bmReadWrite = 2,
};

class TBlobBuffer {
public:
    // Empty value and copy, not modified.
    explicit TBlobBuffer(TDataCursor& cursor) : Cursor(cursor) {}
    TBlobBuffer(const TBlobBuffer&) = delete;
    TBlobBuffer& operator=(const TBlobBuffer&) = delete;

    // A new length marks the value modified; growth is zero-filled, a length
    // below 1 empties the value.
    void SetSize(int32_t n);
    int32_t GetSize() const { return int32_t(Value.size()); }
    void IncOpenCount() { ++OpenCount; }
    // Not below 0.
    void DecOpenCount() {
        if (OpenCount > 0) --OpenCount;
    }
    uint8_t* GetData() { return Value.data(); }
    const uint8_t* GetData() const { return Value.data(); }
    const uint8_t* GetSavedCopy() const { return SavedCopy.data(); }
    int32_t GetSavedCopySize() const { return int32_t(SavedCopy.size()); }
    // The copy becomes the value as it is now (same length and bytes).
    void SaveCopy() { SavedCopy = Value; }

    // Loads the value from its chain (nothing without one): 8708 when a block
    // carries another BLOB id, 8711 when the chain ends before the length, 8963
    // for a broken chain or a length the file cannot hold. Not modified after.
    void LoadValue();
    // Writes the value into its chain (a new one without a first block); the
    // rest of a longer old chain is freed. Not modified after. Nothing for an
    // empty value.
    void SaveValue();
    // Gives the chain back to the free list (restamped with the buffer's BLOB
    // id); the first block becomes 0.
    void FreeValue();

    // The value as the record buffer names it while it is open: the negated id
    // of the buffer's entry in its cursor's handle table.
    int32_t GetBlobHandle() const { return -Handle; }

    TDataCursor& Cursor;        // owning cursor
    bool Modified = false;      // the value differs from the stored one
    int32_t BlobId = 0;         // carried by every block of the chain
    int32_t RecordNumber = 0;   // the record the value belongs to (0: a new record)
    uint16_t FieldNumber = 0;   // the table's field number
    int32_t FirstBlock = 0;     // first block of the chain; 0 = none
    std::vector<uint8_t> Value;
    std::vector<uint8_t> SavedCopy;  // the value as opened, for the full-text index
    uint8_t OpenMode = bmRead;
    int16_t OpenCount = 0;
    bool AutoFree = false;       // freed at the end of the next record operation
    uint32_t RemoteHandle = 0;   // the server's handle (remote sessions)
    bool RemotePhysical = false; // opened by physical field number; sent with each change
    int32_t Handle = 0;          // id in the cursor's handle table; > 0 while listed
    bool LeftOut = false;        // no longer in the record being posted: not written
};

}  // namespace varnok3

// Rows appended to a result a batch at a time, past the data cache.
//
// A result filled from empty with its index keys deferred takes rows that
// need nothing of an append but their place: no trigger, auto-increment,
// constraint, BLOB or free slot. Such rows are laid out here as the appends
// would lay them (live, their slot number in the link bytes, their RecordID
// and RecordHash) in a batch of whole unit images, which goes to the end of
// the data file in one write. Only then are the batch's records counted and
// their keys (and words) given to the deferred builds, so a failed write
// leaves the result as it was before the batch: every record counted has
// its keys, and none is counted that the file does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace varnok4 {

class TDataCursor;

class TRecordBatchAppend {
public:
    // True when `cursor`'s appends may go through a batch.
    static bool Possible(TDataCursor& cursor);

    // `keySize`: bytes of a primary index key.
    TRecordBatchAppend(TDataCursor& cursor, size_t keySize);
    TRecordBatchAppend(const TRecordBatchAppend&) = delete;
    TRecordBatchAppend& operator=(const TRecordBatchAppend&) = delete;

    // Takes `row` (a record of the cursor with its RecordID when the cursor
    // keeps them) and its primary index key as the cursor builds it.
    void Add(const uint8_t* row, const uint8_t* primaryKey);
    // Writes the rows taken and not yet written; the cursor's current record
    // is then the last one appended, as after an append that does not
    // reposition.
    void Finish();

private:
    // Writes the batch and counts its records.
    void WriteBatch();
    // Counts the batch's first `written` records, which the file holds, and
    // gives their keys and words.
    void CountWritten(size_t written, int32_t first);

    TDataCursor& Cursor;
    size_t UnitSize;
    size_t KeySize;
    size_t Capacity;             // records a batch holds
    size_t Count = 0;            // records in the batch
    std::vector<uint8_t> Units;  // the batch's unit images
    std::vector<uint8_t> Keys;   // their primary keys
};

}  // namespace varnok4

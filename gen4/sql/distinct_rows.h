// The distinct rows a DISTINCT generator has met, in memory.
//
// Two rows are duplicates when their bytes after the record header are equal
// (result columns hold each value in one form: a float zero as +0.0). A row
// is found by a 64-bit hash of those bytes and its equals are compared byte
// by byte, so that a collision of hashes never merges two rows. The set keeps
// one copy of each distinct row's bytes; a row can be forgotten again (a TOP
// that drops it from the result), after which an equal row counts as new.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gen4/support/row_hash.h"

namespace varnok4 {

class TDistinctRows {
public:
    // Rows of `recordSize` bytes whose first `headerSize` bytes do not count.
    TDistinctRows(size_t recordSize, size_t headerSize);
    TDistinctRows(const TDistinctRows&) = delete;
    TDistinctRows& operator=(const TDistinctRows&) = delete;

    // True when an equal row is held; otherwise the row is added and false
    // is the answer.
    bool Seen(const uint8_t* record);
    bool Contains(const uint8_t* record) const;
    // An equal row held is dropped (nothing happens when there is none).
    void Forget(const uint8_t* record);
    // Bytes the rows take, the forgotten ones included.
    size_t Bytes() const { return Rows.size(); }
    // Rows forgotten and not met again.
    size_t ForgottenCount() const { return Forgotten; }
    void Clear();

private:
    // The slot of the row equal to `data` with hash `hash`, or of the empty
    // slot where it would go.
    size_t Find(const uint8_t* data, uint64_t hash) const;
    void Grow();

    size_t Offset;
    size_t Size;
    // Open addressing: per slot the hash and the held row's number + 1 (0 empty).
    std::vector<uint64_t> Hashes;
    std::vector<uint32_t> Entries;
    std::vector<uint8_t> Rows;   // the held rows' bytes, one after the other
    std::vector<bool> Dropped;   // per held row: forgotten
    size_t Count = 0;            // slots in use
    size_t Forgotten = 0;
};

}  // namespace varnok4

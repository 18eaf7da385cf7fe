// Cheap hashes of record bytes for checks that stay inside the process.
//
// A stored table keeps each record's MD5 because other programs and later
// runs compare it. Rows that live only as long as the process that made them
// (the rows of a DISTINCT in memory, a canned result's temporary table) need
// only tell unequal rows apart, which a multiply-and-shift hash does at a
// fraction of MD5's cost. The 16-byte form is seeded afresh in each process,
// so rows cannot be chosen ahead of time to give equal hashes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gen4/support/md5.h"

namespace varnok4 {

// A 64-bit hash of `size` bytes; `seed` selects one of a family of hashes.
uint64_t HashRowBytes(const uint8_t* bytes, size_t size, uint64_t seed = 0);

// A 16-byte hash of `size` bytes in the place a record's MD5 takes: two
// 64-bit hashes under seeds drawn once per process. Equal bytes give equal
// digests within the process, never between processes.
TMD5Digest ProcessRowDigest(const uint8_t* bytes, size_t size);

// Keys of one size, each with a 32-bit value, found by `HashRowBytes` in an
// open-addressed table and compared byte by byte, so equal hashes of unequal
// keys never meet. The caller hashes a key once and hands the hash to both
// the lookup and the addition.
class TByteKeyTable {
public:
    // Forgets every key; keys from now on have `keySize` bytes.
    void Reset(size_t keySize);
    size_t KeySize() const { return Size; }
    // The value of `key` (whose hash is `hash`), null when it was not added.
    const int32_t* Find(const uint8_t* key, uint64_t hash) const;
    // Adds `key`, which is not in the table, with `value`.
    void Add(const uint8_t* key, uint64_t hash, int32_t value);
    // Bytes the keys, values and slots take.
    size_t Bytes() const;

private:
    void Place(uint64_t hash, uint32_t number);
    void Grow();

    size_t Size = 0;
    std::vector<uint8_t> Keys;     // the keys added, one after the other
    std::vector<int32_t> Values;   // the value of each
    std::vector<uint32_t> Slots;   // a key's number from 1; 0 for an empty slot
};

}  // namespace varnok4

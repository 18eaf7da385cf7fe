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

#include "gen4/support/md5.h"

namespace varnok4 {

// A 64-bit hash of `size` bytes; `seed` selects one of a family of hashes.
uint64_t HashRowBytes(const uint8_t* bytes, size_t size, uint64_t seed = 0);

// A 16-byte hash of `size` bytes in the place a record's MD5 takes: two
// 64-bit hashes under seeds drawn once per process. Equal bytes give equal
// digests within the process, never between processes.
TMD5Digest ProcessRowDigest(const uint8_t* bytes, size_t size);

}  // namespace varnok4

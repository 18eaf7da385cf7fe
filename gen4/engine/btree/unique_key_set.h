// The keys of a unique index whose tree is not written yet, for its checks.
//
// A load into an empty table gives its keys to a bulk build (bulk_build.h)
// and writes each tree after the last record; a unique index must still refuse
// the record that repeats a key as it comes, with the error an insert gives.
// This set answers whether a key was taken before. It holds the keys' bytes,
// so it serves only an index whose equal keys are equal bytes (no collated
// text): a hash of the bytes finds them, an exact compare decides.
//
// Open addressing with linear probing; each slot holds 32 bits of the key's
// hash beside the key's number, so that most probes touch no key. The hash is
// seeded per set: keys cannot be chosen ahead of time to collide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace varnok4 {

class TUniqueKeySet {
public:
    explicit TUniqueKeySet(int32_t keySize);
    TUniqueKeySet(const TUniqueKeySet&) = delete;
    TUniqueKeySet& operator=(const TUniqueKeySet&) = delete;

    bool Contains(const uint8_t* key) const;
    // Adds a key; one the set holds already is not added again.
    void Insert(const uint8_t* key);
    // Takes back the last key added when it is `key` (an append that failed
    // after its keys were taken).
    void EraseLast(const uint8_t* key);
    // Bytes the keys and slots take.
    int64_t MemoryBytes() const;

private:
    uint64_t HashOf(const uint8_t* key) const;
    // The slot holding `key`, or the empty slot where it would go.
    size_t Find(const uint8_t* key, uint64_t hash) const;
    void Grow();

    const int32_t KeySize;
    const uint64_t Seed;
    // The key `Contains` missed last and where it would go: the insert of a
    // key just checked probes no second time.
    mutable std::vector<uint8_t> Missed;
    mutable uint64_t MissedHash = 0;
    mutable size_t MissedSlot = SIZE_MAX;
    std::vector<uint8_t> Keys;   // the keys added, in order
    std::vector<uint64_t> Slots; // 0 empty, else hash tag << 32 | key number + 1
    size_t Count = 0;
};

}  // namespace varnok4

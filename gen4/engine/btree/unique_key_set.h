// The keys of a unique index whose tree is not written yet, for its checks.
//
// A load into an empty table gives its keys to a bulk build (bulk_build.h)
// and writes each tree after the last record; a unique index must still refuse
// the record that repeats a key as it comes, with the error an insert gives.
// This set answers whether a key was taken before. It holds the keys' bytes,
// so it serves only an index whose equal keys are equal bytes (no collated
// text): a hash of the bytes finds them, an exact compare decides.
//
// Keys that come in ascending order (a counter, the usual primary key) are
// not hashed: a key above the greatest key so far is new without a probe, and
// goes to the end of a sorted run of such keys, searched by halving when a
// later key falls below the greatest. The other keys go to a hash table: open
// addressing with linear probing; each slot holds 32 bits of the key's hash
// beside the key's number, so that most probes touch no key. The hash is
// seeded per set: keys cannot be chosen ahead of time to collide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gen4/engine/btree/key_compare.h"

namespace varnok4 {

class TUniqueKeySet {
public:
    // Keys of `keySize` bytes in the order of `comparator` (copied), whose
    // equal keys are equal bytes.
    TUniqueKeySet(int32_t keySize, const TKeyComparator& comparator = TKeyComparator());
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
    // Keys held.
    size_t Size() const { return Count + RunCount; }
    const TKeyComparator& KeyOrder() const { return Comparator; }

private:
    // `key` lies above every key of the run (the set's greatest).
    bool AboveRun(const uint8_t* key) const;
    bool InRun(const uint8_t* key) const;
    uint64_t HashOf(const uint8_t* key) const;
    // The slot holding `key`, or the empty slot where it would go.
    size_t Find(const uint8_t* key, uint64_t hash) const;
    void Grow();

    const int32_t KeySize;
    const TKeyComparator Comparator;
    const uint64_t Seed;
    // The key `Contains` missed last and where it would go: the insert of a
    // key just checked probes no second time.
    mutable std::vector<uint8_t> Missed;
    mutable uint64_t MissedHash = 0;
    mutable size_t MissedSlot = SIZE_MAX;
    std::vector<uint8_t> Run;    // the keys added above all before them, ascending
    size_t RunCount = 0;
    std::vector<bool> AddedToRun;  // per key added, in order: it went to the run
    std::vector<uint8_t> Keys;   // the other keys added, in order
    std::vector<uint64_t> Slots; // 0 empty, else hash tag << 32 | key number + 1
    size_t Count = 0;
};

}  // namespace varnok4

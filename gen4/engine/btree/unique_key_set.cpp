// The unique checks of an index not written yet (unique_key_set.h).
#include "gen4/engine/btree/unique_key_set.h"

#include <cstdint>
#include <cstring>
#include <random>

#include "gen4/support/row_hash.h"

namespace varnok4 {

namespace {

constexpr size_t FirstSlots = 1024;  // a power of two

uint64_t DrawSeed() {
    std::random_device source;
    return (uint64_t(source()) << 32) ^ uint64_t(source());
}

uint32_t TagOf(uint64_t hash) { return uint32_t(hash >> 32); }

}  // namespace

TUniqueKeySet::TUniqueKeySet(int32_t keySize, const TKeyComparator& comparator)
    : KeySize(keySize), Comparator(comparator), Seed(DrawSeed()), Slots(FirstSlots, 0) {}

bool TUniqueKeySet::AboveRun(const uint8_t* key) const {
    return RunCount == 0 || Comparator.CompareKeys(key, Run.data() + (RunCount - 1) * size_t(KeySize), KeySize) > 0;
}

bool TUniqueKeySet::InRun(const uint8_t* key) const {
    size_t low = 0;
    size_t high = RunCount;
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        const int c = Comparator.CompareKeys(Run.data() + middle * size_t(KeySize), key, KeySize);
        if (c == 0) return true;
        if (c < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return false;
}

uint64_t TUniqueKeySet::HashOf(const uint8_t* key) const { return HashRowBytes(key, size_t(KeySize), Seed); }

size_t TUniqueKeySet::Find(const uint8_t* key, uint64_t hash) const {
    const size_t mask = Slots.size() - 1;
    const uint32_t tag = TagOf(hash);
    for (size_t at = size_t(hash) & mask;; at = (at + 1) & mask) {
        const uint64_t slot = Slots[at];
        if (slot == 0) return at;
        if (uint32_t(slot >> 32) != tag) continue;
        const size_t number = size_t(uint32_t(slot)) - 1;
        if (std::memcmp(Keys.data() + number * size_t(KeySize), key, size_t(KeySize)) == 0) return at;
    }
}

bool TUniqueKeySet::Contains(const uint8_t* key) const {
    // A hashed key went in below the run's last key of its time, and the run
    // only grows: a key above the run is above every key held.
    if (AboveRun(key)) return false;
    if (InRun(key)) return true;
    const uint64_t hash = HashOf(key);
    const size_t at = Find(key, hash);
    if (Slots[at] != 0) return true;
    Missed.assign(key, key + KeySize);
    MissedHash = hash;
    MissedSlot = at;
    return false;
}

void TUniqueKeySet::Insert(const uint8_t* key) {
    if (AboveRun(key)) {
        Run.insert(Run.end(), key, key + KeySize);
        ++RunCount;
        AddedToRun.push_back(true);
        return;
    }
    if (InRun(key)) return;
    // At most half the slots are taken, so probes stay short.
    if ((Count + 1) * 2 > Slots.size()) Grow();
    const bool checked = MissedSlot != SIZE_MAX && std::memcmp(Missed.data(), key, size_t(KeySize)) == 0;
    const uint64_t hash = checked ? MissedHash : HashOf(key);
    const size_t at = checked ? MissedSlot : Find(key, hash);
    MissedSlot = SIZE_MAX;
    if (Slots[at] != 0) return;
    Keys.insert(Keys.end(), key, key + KeySize);
    ++Count;
    Slots[at] = uint64_t(TagOf(hash)) << 32 | uint64_t(Count);
    AddedToRun.push_back(false);
}

void TUniqueKeySet::EraseLast(const uint8_t* key) {
    if (AddedToRun.empty()) return;
    if (AddedToRun.back()) {
        // The run's last key goes: the run's end is again where it was before
        // it, above every key hashed meanwhile.
        const uint8_t* last = Run.data() + (RunCount - 1) * size_t(KeySize);
        if (std::memcmp(last, key, size_t(KeySize)) != 0) return;
        Run.resize(Run.size() - size_t(KeySize));
        --RunCount;
        AddedToRun.pop_back();
        return;
    }
    const uint8_t* last = Keys.data() + (Count - 1) * size_t(KeySize);
    if (std::memcmp(last, key, size_t(KeySize)) != 0) return;
    MissedSlot = SIZE_MAX;
    AddedToRun.pop_back();
    // The last key took a slot that was empty, after any growth, and no key
    // probed past it since: emptying the slot gives the table as it was.
    Slots[Find(key, HashOf(key))] = 0;
    Keys.resize(Keys.size() - size_t(KeySize));
    --Count;
}

void TUniqueKeySet::Grow() {
    MissedSlot = SIZE_MAX;
    std::vector<uint64_t> old(Slots.size() * 2, 0);
    old.swap(Slots);
    const size_t mask = Slots.size() - 1;
    for (const uint64_t slot : old) {
        if (slot == 0) continue;
        const size_t number = size_t(uint32_t(slot)) - 1;
        size_t at = size_t(HashOf(Keys.data() + number * size_t(KeySize))) & mask;
        while (Slots[at] != 0) at = (at + 1) & mask;
        Slots[at] = slot;
    }
}

int64_t TUniqueKeySet::MemoryBytes() const {
    return int64_t(Run.capacity()) + int64_t(Keys.capacity()) + int64_t(Slots.size() * sizeof(uint64_t));
}

}  // namespace varnok4

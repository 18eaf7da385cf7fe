// The distinct rows of a DISTINCT generator (distinct_rows.h).
#include "gen4/sql/distinct_rows.h"

#include <cstring>

namespace varnok4 {

namespace {

// Must be a power of two, because slot numbers are taken with size - 1 as a bit mask; Grow only
// doubles, which keeps it one.
constexpr size_t InitialSlots = 64;

}  // namespace

TDistinctRows::TDistinctRows(size_t recordSize, size_t headerSize)
    : Offset(headerSize), Size(recordSize > headerSize ? recordSize - headerSize : 0),
      Hashes(InitialSlots, 0), Entries(InitialSlots, 0) {}

// Probes linearly from the hash's home slot, wrapping at the end, and gives the slot of an equal
// row or the empty one where it would go. The loop has no other exit, so an empty slot must always
// remain.
size_t TDistinctRows::Find(const uint8_t* data, uint64_t hash) const {
    const size_t mask = Entries.size() - 1;
    for (size_t slot = size_t(hash) & mask;; slot = (slot + 1) & mask) {
        const uint32_t entry = Entries[slot];
        if (entry == 0) return slot;
        if (Hashes[slot] == hash && std::memcmp(&Rows[size_t(entry - 1) * Size], data, Size) == 0) return slot;
    }
}

// The stored hashes place the entries again without reading the rows. The 33rd row makes 33 * 2 >
// 64, so 64 slots become 128.
void TDistinctRows::Grow() {
    std::vector<uint64_t> hashes(Hashes.size() * 2, 0);
    std::vector<uint32_t> entries(Entries.size() * 2, 0);
    const size_t mask = entries.size() - 1;
    for (size_t i = 0; i < Entries.size(); ++i) {
        if (Entries[i] == 0) continue;
        size_t slot = size_t(Hashes[i]) & mask;
        while (entries[slot] != 0) slot = (slot + 1) & mask;
        hashes[slot] = Hashes[i];
        entries[slot] = Entries[i];
    }
    Hashes.swap(hashes);
    Entries.swap(entries);
}

bool TDistinctRows::Contains(const uint8_t* record) const {
    const uint8_t* data = record + Offset;
    const uint32_t entry = Entries[Find(data, HashRowBytes(data, Size))];
    return entry != 0 && !Dropped[entry - 1];
}

bool TDistinctRows::Seen(const uint8_t* record) {
    const uint8_t* data = record + Offset;
    const uint64_t hash = HashRowBytes(data, Size);
    const size_t slot = Find(data, hash);
    // A forgotten row counts as new once more: its mark is cleared, its bytes and slot are reused,
    // and Count stays.
    if (const uint32_t entry = Entries[slot]; entry != 0) {
        if (!Dropped[entry - 1]) return true;
        Dropped[entry - 1] = false;
        --Forgotten;
        return false;
    }
    const size_t held = Dropped.size();
    Rows.insert(Rows.end(), data, data + Size);
    Dropped.push_back(false);
    Hashes[slot] = hash;
    // Entries are row numbers plus one, as 0 marks an empty slot: the first row gets entry 1.
    Entries[slot] = uint32_t(held + 1);
    // At most half full: probes stay short.
    if (++Count * 2 > Entries.size()) Grow();
    return false;
}

void TDistinctRows::Forget(const uint8_t* record) {
    const uint8_t* data = record + Offset;
    const size_t slot = Find(data, HashRowBytes(data, Size));
    const uint32_t entry = Entries[slot];
    if (entry == 0 || Dropped[entry - 1]) return;
    // The slot stays taken: emptied, it would end the probe for rows placed beyond it.
    Dropped[entry - 1] = true;
    ++Forgotten;
}

void TDistinctRows::Clear() {
    Hashes.assign(InitialSlots, 0);
    Entries.assign(InitialSlots, 0);
    Rows.clear();
    Rows.shrink_to_fit();
    Dropped.clear();
    Count = 0;
    Forgotten = 0;
}

}  // namespace varnok4

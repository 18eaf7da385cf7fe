// Cheap hashes of record bytes (row_hash.h).
#include "gen4/support/row_hash.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>

namespace varnok4 {

namespace {

// All three multipliers are odd, so multiplying by one modulo 2^64 loses no information.
constexpr uint64_t Multiplier1 = 0x9E3779B97F4A7C15ull;
constexpr uint64_t Multiplier2 = 0xBF58476D1CE4E5B9ull;
constexpr uint64_t Multiplier3 = 0x94D049BB133111EBull;

// Each step can be undone, so unequal inputs give unequal results; 0 stays 0.
uint64_t Mix(uint64_t x) {
    x ^= x >> 30;
    x *= Multiplier2;
    x ^= x >> 27;
    x *= Multiplier3;
    x ^= x >> 31;
    return x;
}

uint64_t RandomWord(std::random_device& source) { return (uint64_t(source()) << 32) ^ uint64_t(source()); }

// Drawn on the first call and then kept, since digests are comparable only under the same seeds.
const std::array<uint64_t, 2>& ProcessSeeds() {
    static const std::array<uint64_t, 2> seeds = [] {
        std::random_device source;
        std::array<uint64_t, 2> drawn{RandomWord(source), RandomWord(source)};
        // Two equal lanes would halve the digest.
        if (drawn[0] == drawn[1]) drawn[1] = ~drawn[0];
        return drawn;
    }();
    return seeds;
}

}  // namespace

uint64_t HashRowBytes(const uint8_t* bytes, size_t size, uint64_t seed) {
    // The size goes in because the tail is padded with zeros: bytes 1 2 3 and 1 2 3 0 load the
    // same word and differ only here.
    uint64_t hash = Multiplier1 ^ size ^ seed;
    size_t at = 0;
    for (; at + 8 <= size; at += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + at, 8);
        hash = Mix(hash ^ word) * Multiplier1;
    }
    if (at < size) {
        uint64_t word = 0;
        std::memcpy(&word, bytes + at, size - at);
        hash = Mix(hash ^ word) * Multiplier1;
    }
    return Mix(hash);
}

TMD5Digest ProcessRowDigest(const uint8_t* bytes, size_t size) {
    const std::array<uint64_t, 2>& seeds = ProcessSeeds();
    const uint64_t first = HashRowBytes(bytes, size, seeds[0]);
    const uint64_t second = HashRowBytes(bytes, size, seeds[1]);
    TMD5Digest digest;
    std::memcpy(digest.data(), &first, 8);
    std::memcpy(digest.data() + 8, &second, 8);
    return digest;
}

void TByteKeyTable::Reset(size_t keySize) {
    Size = keySize;
    Keys.clear();
    Values.clear();
    Slots.clear();
}

// Probing ends at an empty slot, which Add guarantees by keeping at least half of them free. The
// pointer leads into Values, so a later Add or Reset may invalidate it.
const int32_t* TByteKeyTable::Find(const uint8_t* key, uint64_t hash) const {
    if (Slots.empty()) return nullptr;
    const size_t mask = Slots.size() - 1;
    for (size_t slot = size_t(hash) & mask; Slots[slot] != 0; slot = (slot + 1) & mask) {
        const size_t entry = Slots[slot] - 1;
        if (std::memcmp(Keys.data() + entry * Size, key, Size) == 0) return &Values[entry];
    }
    return nullptr;
}

// `hash` must be HashRowBytes of the key with seed 0: Grow recomputes it that way, and a key
// placed under another hash would be lost.
void TByteKeyTable::Add(const uint8_t* key, uint64_t hash, int32_t value) {
    // The first key makes 64 slots; the 33rd (66 > 64) doubles them to 128. The mask needs a power
    // of two.
    if ((Values.size() + 1) * 2 > Slots.size()) Grow();
    Keys.insert(Keys.end(), key, key + Size);
    Values.push_back(value);
    Place(hash, uint32_t(Values.size()));
}

size_t TByteKeyTable::Bytes() const {
    return Keys.size() + Values.size() * sizeof(int32_t) + Slots.size() * sizeof(uint32_t);
}

void TByteKeyTable::Place(uint64_t hash, uint32_t number) {
    const size_t mask = Slots.size() - 1;
    size_t slot = size_t(hash) & mask;
    while (Slots[slot] != 0) slot = (slot + 1) & mask;
    Slots[slot] = number;
}

// Hashes are not stored, so every key is hashed again. The key being added is not in Values yet;
// Add places it afterwards.
void TByteKeyTable::Grow() {
    Slots.assign(std::max<size_t>(Slots.size() * 2, 64), 0);
    for (uint32_t number = 1; number <= uint32_t(Values.size()); ++number)
        Place(HashRowBytes(Keys.data() + (number - 1) * Size, Size), number);
}

}  // namespace varnok4

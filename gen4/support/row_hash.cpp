// Cheap hashes of record bytes (row_hash.h).
#include "gen4/support/row_hash.h"

#include <array>
#include <cstring>
#include <random>

namespace varnok4 {

namespace {

constexpr uint64_t Multiplier1 = 0x9E3779B97F4A7C15ull;
constexpr uint64_t Multiplier2 = 0xBF58476D1CE4E5B9ull;
constexpr uint64_t Multiplier3 = 0x94D049BB133111EBull;

uint64_t Mix(uint64_t x) {
    x ^= x >> 30;
    x *= Multiplier2;
    x ^= x >> 27;
    x *= Multiplier3;
    x ^= x >> 31;
    return x;
}

uint64_t RandomWord(std::random_device& source) { return (uint64_t(source()) << 32) ^ uint64_t(source()); }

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

}  // namespace varnok4

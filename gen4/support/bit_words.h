// Word stepping over record bitmaps: the pieces every bitmap of the engine uses
// to count and search its 32-bit words a word at a time.
//
// Positions are 1-based: position n is bit (n - 1) mod 32 of word (n - 1) div 32,
// bit 0 being the least significant.
#pragma once

#include <bit>
#include <cstdint>

namespace varnok4::bit_words {

constexpr uint32_t AllOnes = 0xFFFFFFFFu;

// The word and bit of a 1-based position.
inline int32_t WordOf(int64_t position) { return int32_t((position - 1) >> 5); }
inline int BitOf(int64_t position) { return int((position - 1) & 31); }

// The set bits of a 64-bit value by halving sums. The build targets processors
// without a population-count instruction, where std::popcount is a library
// call per word; this stays inline.
inline int32_t CountSet(uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return int32_t((x * 0x0101010101010101ULL) >> 56);
}

// The set bits of `words` 32-bit words, through the processor's population-count
// instruction where it has one (chosen at run time).
int32_t CountWords(const uint32_t* bits, int32_t words);
// The same count without that instruction (the reference of the test build).
int32_t CountWordsPortable(const uint32_t* bits, int32_t words);

// Clears the lowest / highest `k` set bits of `word`.
inline uint32_t DropLowest(uint32_t word, int32_t k) {
    while (k-- > 0) word &= word - 1;
    return word;
}
inline uint32_t DropHighest(uint32_t word, int32_t k) {
    while (k-- > 0) word &= ~(0x80000000u >> std::countl_zero(word));
    return word;
}

// The bit index of the n-th lowest / highest set bit of `word` (1 <= n <= its
// set bits).
inline int NthLowestSetBit(uint32_t word, int32_t n) { return std::countr_zero(DropLowest(word, n - 1)); }
inline int NthHighestSetBit(uint32_t word, int32_t n) { return 31 - std::countl_zero(DropHighest(word, n - 1)); }

// The bits of word `w` whose positions lie at or below `last`.
inline uint32_t BitsUpTo(int32_t w, int64_t last) {
    const int64_t inWord = last - int64_t(w) * 32;
    if (inWord <= 0) return 0;
    return inWord >= 32 ? AllOnes : (1u << inWord) - 1;
}

// The bits of word `w` whose positions lie in `from`..`to`.
inline uint32_t BitsBetween(int32_t w, int64_t from, int64_t to) { return BitsUpTo(w, to) & ~BitsUpTo(w, from - 1); }

}  // namespace varnok4::bit_words

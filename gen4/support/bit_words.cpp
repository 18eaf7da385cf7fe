#include "gen4/support/bit_words.h"

#include <cstring>

namespace varnok4::bit_words {

namespace {

// Pairs of words as one 64-bit value, the odd last word alone. `Count` counts
// one 64-bit value.
template <class Count>
inline int32_t CountWordsWith(const uint32_t* bits, int32_t words, Count&& count) {
    int64_t total = 0;
    int32_t w = 0;
    for (; w + 1 < words; w += 2) {
        uint64_t pair;
        std::memcpy(&pair, bits + w, sizeof pair);
        total += count(pair);
    }
    if (w < words) total += count(uint64_t(bits[w]));
    return int32_t(total);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Compiled for the population-count instruction alone, as the build targets
// plain x86-64.
__attribute__((target("popcnt"))) int32_t CountWordsPopcnt(const uint32_t* bits, int32_t words) {
    return CountWordsWith(bits, words, [](uint64_t x) { return int32_t(__builtin_popcountll(x)); });
}
#endif

}  // namespace

int32_t CountWordsPortable(const uint32_t* bits, int32_t words) {
    return CountWordsWith(bits, words, [](uint64_t x) { return CountSet(x); });
}

int32_t CountWords(const uint32_t* bits, int32_t words) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    static const bool hasPopcnt = __builtin_cpu_supports("popcnt");
    return hasPopcnt ? CountWordsPopcnt(bits, words) : CountWordsPortable(bits, words);
#else
    return CountWordsPortable(bits, words);
#endif
}

}  // namespace varnok4::bit_words

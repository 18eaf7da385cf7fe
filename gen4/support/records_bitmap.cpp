#include "gen4/support/records_bitmap.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <climits>
#include <cstdint>
#include <cstring>

#include "gen4/support/memory.h"

namespace varnok4 {

namespace {

constexpr uint32_t AllOnes = 0xFFFFFFFFu;
// The words of the largest bitmap, N = 2^31 - 1 positions.
constexpr int64_t MaxBitmapBytes = (int64_t(INT32_MAX) / 32 + 1) * 4;

// The word and bit of a 1-based position.
inline int32_t WordOf(int64_t position) { return int32_t((position - 1) >> 5); }
inline int BitOf(int64_t position) { return int((position - 1) & 31); }

// The set bits of a 64-bit value by halving sums. The build targets processors
// without a population-count instruction, where std::popcount is a library
// call per word; this stays inline and counts two words at a time.
inline int32_t CountSet(uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return int32_t((x * 0x0101010101010101ULL) >> 56);
}

// The set bits of `words` 32-bit words: pairs of words as one 64-bit value, the
// odd last word alone. `Count` counts one 64-bit value.
template <class Count>
inline int32_t CountWords(const uint32_t* bits, int32_t words, Count&& count) {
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

int32_t CountWordsPortable(const uint32_t* bits, int32_t words) {
    return CountWords(bits, words, [](uint64_t x) { return CountSet(x); });
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same count through the processor's population-count instruction, compiled
// for it alone and chosen at run time, as the build targets plain x86-64.
__attribute__((target("popcnt"))) int32_t CountWordsPopcnt(const uint32_t* bits, int32_t words) {
    return CountWords(bits, words, [](uint64_t x) { return int32_t(__builtin_popcountll(x)); });
}

int32_t CountWordsFast(const uint32_t* bits, int32_t words) {
    static const bool hasPopcnt = __builtin_cpu_supports("popcnt");
    return hasPopcnt ? CountWordsPopcnt(bits, words) : CountWordsPortable(bits, words);
}
#else
int32_t CountWordsFast(const uint32_t* bits, int32_t words) { return CountWordsPortable(bits, words); }
#endif

// Clears the lowest `k` set bits of `word`.
inline uint32_t DropLowest(uint32_t word, int32_t k) {
    while (k-- > 0) word &= word - 1;
    return word;
}

// Clears the highest `k` set bits of `word`.
inline uint32_t DropHighest(uint32_t word, int32_t k) {
    while (k-- > 0) word &= ~(0x80000000u >> std::countl_zero(word));
    return word;
}

}  // namespace

TRecordsBitmap::~TRecordsBitmap() { SetBufferSize(0); }

void TRecordsBitmap::SetBufferSize(int32_t bytes) {
    void* buffer = Bits;
    ResizeBuffer(bytes, buffer, AllocatedBytes, false);
    Bits = static_cast<uint32_t*>(buffer);
    // Growth adds clear bytes; a freed buffer holds nothing.
    if (bytes == 0) {
        KeptCount = 0;
        CountKnown = true;
    }
}

uint32_t TRecordsBitmap::LastWordMask() const {
    return LastWordBits == 0 ? AllOnes : (1u << LastWordBits) - 1;
}

void TRecordsBitmap::CheckClearAboveSize() const {
#ifndef NDEBUG
    const int32_t allocatedWords = AllocatedBytes / 4;
    if (WordCount > 0) assert((Bits[WordCount - 1] & ~LastWordMask()) == 0);
    for (int32_t w = WordCount; w < allocatedWords; ++w) assert(Bits[w] == 0);
#endif
}

void TRecordsBitmap::SetSize(int32_t n) {
    // A negative count of records is no count at all.
    if (n < 0) n = 0;
    if (n == Size) return;
    // Positions a shrink drops may have been set.
    if (n < Size && KeptCount != 0) CountKnown = false;
    const int32_t oldWordCount = WordCount;
    Size = n;
    LastWordBits = n % 32;
    BitCapacity = LastWordBits != 0 ? int64_t(n / 32) * 32 + 32 : int64_t(n);
    const int32_t newWordCount = int32_t(BitCapacity / 32);

    if (newWordCount <= oldWordCount && Bits != nullptr) {
        // Shrinking: the buffer stays, so the positions above the new N are cleared
        // before the size 0 case may free it.
        std::memset(Bits + newWordCount, 0, size_t(oldWordCount - newWordCount) * 4);
        if (newWordCount > 0) Bits[newWordCount - 1] &= LastWordMask();
    }
    // Growing zero-fills the new bytes; the retained bytes above the old N are clear.
    // A view grows by one record at each append, so a buffer that must grow takes
    // half as much again: growing word by word copied the whole buffer every 32
    // records.
    int32_t bytes = newWordCount * 4;
    if (bytes > AllocatedBytes && AllocatedBytes > 0) {
        bytes = int32_t(std::min<int64_t>(std::max<int64_t>(bytes, int64_t(AllocatedBytes) * 3 / 2 / 4 * 4),
                                          MaxBitmapBytes));
    }
    SetBufferSize(bytes);
    WordCount = newWordCount;
#ifndef NDEBUG
    // Words above both counts were clear before and growth adds clear ones; the
    // whole slack is checked by the other operations. Checking it here would make
    // record-by-record growth quadratic in the test build.
    if (WordCount > 0) assert((Bits[WordCount - 1] & ~LastWordMask()) == 0);
    for (int32_t w = WordCount; w < std::min(oldWordCount, AllocatedBytes / 4); ++w) assert(Bits[w] == 0);
#endif
}

bool TRecordsBitmap::GetBit(int32_t n) const {
    if (n < 1 || n > Size) return false;
    return (Bits[WordOf(n)] >> BitOf(n)) & 1u;
}

void TRecordsBitmap::SetBit(int32_t n) {
    if (n < 1 || n > Size) return;
    uint32_t& word = Bits[WordOf(n)];
    const uint32_t bit = 1u << BitOf(n);
    KeptCount += uint32_t((word & bit) == 0);
    word |= bit;
}

void TRecordsBitmap::ClearBit(int32_t n) {
    if (n < 1 || n > Size) return;
    uint32_t& word = Bits[WordOf(n)];
    const uint32_t bit = 1u << BitOf(n);
    KeptCount -= uint32_t((word & bit) != 0);
    word &= ~bit;
}

int32_t TRecordsBitmap::CountByPass() const { return CountWordsFast(Bits, WordCount); }

int32_t TRecordsBitmap::CountBits() const {
    assert(!CountKnown || int32_t(KeptCount) == CountWordsPortable(Bits, WordCount));
    assert(CountWordsFast(Bits, WordCount) == CountWordsPortable(Bits, WordCount));
    if (!CountKnown) {
        KeptCount = uint32_t(CountByPass());
        CountKnown = true;
    }
    return int32_t(KeptCount);
}

bool TRecordsBitmap::FindNext(int32_t& position, int32_t count) const {
    if (count < 1) return false;
    // Positions below 1 are never set, so a search from below 0 starts at position 1.
    const int64_t candidate = std::max<int64_t>(int64_t(position) + 1, 1);
    if (candidate > Size) return false;

    int32_t w = WordOf(candidate);
    uint32_t word = Bits[w] & (AllOnes << BitOf(candidate));
    if (count == 1) {
        // The common step to the next set position: the first non-zero word.
        while (word == 0) {
            if (++w >= WordCount) return false;
            word = Bits[w];
        }
        position = w * 32 + std::countr_zero(word) + 1;
        assert(position <= Size);
        return true;
    }
    int32_t remaining = count;
    for (;;) {
        const int set = std::popcount(word);
        if (set >= remaining) {
            const int bit = std::countr_zero(DropLowest(word, remaining - 1));
            position = w * 32 + bit + 1;
            assert(position <= Size);
            return true;
        }
        remaining -= set;
        if (++w >= WordCount) return false;
        word = Bits[w];
    }
}

bool TRecordsBitmap::FindPrior(int32_t& position, int32_t count) const {
    if (count < 1) return false;
    // Positions above N are never set, so a search from beyond N + 1 starts at N.
    const int64_t candidate = std::min<int64_t>(int64_t(position) - 1, Size);
    if (candidate <= 0) return false;

    int32_t w = WordOf(candidate);
    const int top = BitOf(candidate);
    uint32_t word = Bits[w] & (top == 31 ? AllOnes : (1u << (top + 1)) - 1);
    if (count == 1) {
        while (word == 0) {
            if (w-- == 0) return false;
            word = Bits[w];
        }
        position = w * 32 + (31 - std::countl_zero(word)) + 1;
        return true;
    }
    int32_t remaining = count;
    for (;;) {
        const int set = std::popcount(word);
        if (set >= remaining) {
            const int bit = 31 - std::countl_zero(DropHighest(word, remaining - 1));
            position = w * 32 + bit + 1;
            return true;
        }
        remaining -= set;
        if (w-- == 0) return false;
        word = Bits[w];
    }
}

void TRecordsBitmap::AndBitmap(const TRecordsBitmap& other) {
    const int32_t shared = std::min(WordCount, other.WordCount);
    for (int32_t w = 0; w < shared; ++w) Bits[w] &= other.Bits[w];
    for (int32_t w = shared; w < WordCount; ++w) Bits[w] = 0;
    // An AND only drops positions: an empty bitmap stays empty.
    if (KeptCount != 0) CountKnown = false;
    CheckClearAboveSize();
}

void TRecordsBitmap::OrBitmap(const TRecordsBitmap& other) {
    const int32_t shared = std::min(WordCount, other.WordCount);
    for (int32_t w = 0; w < shared; ++w) Bits[w] |= other.Bits[w];
    // The other bitmap may be larger: its positions above this N stay out.
    if (shared == WordCount && WordCount > 0) Bits[WordCount - 1] &= LastWordMask();
    if (!(other.CountKnown && other.KeptCount == 0)) CountKnown = false;
    CheckClearAboveSize();
}

void TRecordsBitmap::Invert() {
    for (int32_t w = 0; w < WordCount; ++w) Bits[w] = ~Bits[w];
    if (WordCount > 0) Bits[WordCount - 1] &= LastWordMask();
    KeptCount = uint32_t(Size) - KeptCount;
    CheckClearAboveSize();
}

void TRecordsBitmap::ClearAll() {
    if (CountKnown && KeptCount == 0) return;
    if (WordCount > 0) std::memset(Bits, 0, size_t(WordCount) * 4);
    KeptCount = 0;
    CountKnown = true;
}

void TRecordsBitmap::SetAll() {
    for (int32_t w = 0; w < WordCount; ++w) Bits[w] = AllOnes;
    if (WordCount > 0) Bits[WordCount - 1] &= LastWordMask();
    KeptCount = uint32_t(Size);
    CountKnown = true;
    CheckClearAboveSize();
}

void TRecordsBitmap::Assign(const TRecordsBitmap& other) {
    if (&other == this) return;
    SetSize(other.Size);
    // Both buffers are clear above their N and the sizes now match, so copying the
    // used words leaves no stray bit.
    if (WordCount > 0) std::memcpy(Bits, other.Bits, size_t(WordCount) * 4);
    KeptCount = other.KeptCount;
    CountKnown = other.CountKnown;
    CheckClearAboveSize();
}

}  // namespace varnok4

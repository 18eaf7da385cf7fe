#include "gen4/support/records_bitmap.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <climits>
#include <cstdint>
#include <cstring>

#include "gen4/support/bit_words.h"
#include "gen4/support/memory.h"

namespace varnok4 {

namespace {

using namespace bit_words;

// The words of the largest bitmap, N = 2^31 - 1 positions.
constexpr int64_t MaxBitmapBytes = (int64_t(INT32_MAX) / 32 + 1) * 4;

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
        FullTo = 0;
        SetNoWords();
    }
}

uint32_t TRecordsBitmap::LastWordMask() const {
    return LastWordBits == 0 ? AllOnes : (1u << LastWordBits) - 1;
}

void TRecordsBitmap::CheckInvariants() const {
#ifndef NDEBUG
    const int32_t allocatedWords = AllocatedBytes / 4;
    assert(FullTo >= 0 && FullTo <= Size);
    if (WordCount > 0) assert((Bits[WordCount - 1] & ~LastWordMask()) == 0);
    if (HasWords()) assert(LowWord >= 0 && HighWord < WordCount);
    for (int32_t w = 0; w < allocatedWords; ++w) {
        if (w < LowWord || w > HighWord || w >= WordCount) assert(Bits[w] == 0);
        assert((Bits[w] & BitsUpTo(w, FullTo)) == 0);
    }
#endif
}

void TRecordsBitmap::ZeroWords() {
    if (HasWords()) std::memset(Bits + LowWord, 0, size_t(HighWord - LowWord + 1) * 4);
    SetNoWords();
}

void TRecordsBitmap::FillWords(int64_t from, int64_t to) const {
    const int32_t first = WordOf(from), last = WordOf(to);
    if (first == last) {
        Bits[first] |= BitsBetween(first, from, to);
    } else {
        Bits[first] |= AllOnes << BitOf(from);
        if (last > first + 1) std::memset(Bits + first + 1, 0xFF, size_t(last - first - 1) * 4);
        Bits[last] |= AllOnes >> (31 - BitOf(to));
    }
    Widen(first, last);
}

void TRecordsBitmap::ClearWords(int64_t from, int64_t to) {
    const int32_t first = std::max(WordOf(from), LowWord), last = std::min(WordOf(to), HighWord);
    for (int32_t w = first; w <= last; ++w) Bits[w] &= ~BitsBetween(w, from, to);
}

void TRecordsBitmap::SetSize(int32_t n) {
    // A negative count of records is no count at all.
    if (n < 0) n = 0;
    if (n == Size) return;
    if (n < Size) {
        // Positions a shrink drops may have been set.
        if (KeptCount != 0) CountKnown = false;
        FullTo = std::min(FullTo, n);
    }
    const int32_t oldWordCount = WordCount;
    Size = n;
    LastWordBits = n % 32;
    BitCapacity = LastWordBits != 0 ? int64_t(n / 32) * 32 + 32 : int64_t(n);
    const int32_t newWordCount = int32_t(BitCapacity / 32);

    if (newWordCount <= oldWordCount && Bits != nullptr && HasWords()) {
        // Shrinking: the buffer stays, so the positions above the new N are cleared
        // before the size 0 case may free it. Only words inside the bounds hold bits.
        const int32_t from = std::max(newWordCount, LowWord);
        if (from <= HighWord) std::memset(Bits + from, 0, size_t(HighWord - from + 1) * 4);
        if (newWordCount > 0 && newWordCount - 1 >= LowWord && newWordCount - 1 <= HighWord)
            Bits[newWordCount - 1] &= LastWordMask();
        HighWord = std::min(HighWord, newWordCount - 1);
        if (!HasWords()) SetNoWords();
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
    assert(!HasWords() || HighWord < WordCount);
#endif
}

bool TRecordsBitmap::GetBit(int32_t n) const {
    if (n < 1 || n > Size) return false;
    return n <= FullTo || ((Bits[WordOf(n)] >> BitOf(n)) & 1u) != 0;
}

void TRecordsBitmap::SetBit(int32_t n) {
    if (n < 1 || n > Size || n <= FullTo) return;
    const int32_t w = WordOf(n);
    uint32_t& word = Bits[w];
    const uint32_t bit = 1u << BitOf(n);
    if ((word & bit) != 0) return;
    ++KeptCount;
    // The position right after the run lengthens it; its bit stays clear.
    if (n == FullTo + 1) {
        FullTo = n;
        return;
    }
    word |= bit;
    Widen(w, w);
}

void TRecordsBitmap::ClearBit(int32_t n) {
    if (n < 1 || n > Size) return;
    if (n <= FullTo) {
        // The run ends below n; its positions above n go into the words.
        --KeptCount;
        if (n < FullTo) FillWords(int64_t(n) + 1, FullTo);
        FullTo = n - 1;
        return;
    }
    const int32_t w = WordOf(n);
    uint32_t& word = Bits[w];
    const uint32_t bit = 1u << BitOf(n);
    if ((word & bit) == 0) return;
    --KeptCount;
    word &= ~bit;
    // An emptied word at an edge narrows the bounds by one.
    if (word != 0) return;
    if (LowWord == HighWord) {
        SetNoWords();
    } else if (w == LowWord) {
        ++LowWord;
    } else if (w == HighWord) {
        --HighWord;
    }
}

int32_t TRecordsBitmap::CountByPass() const {
    return FullTo + (HasWords() ? CountWords(Bits + LowWord, HighWord - LowWord + 1) : 0);
}

int32_t TRecordsBitmap::CountBits() const {
    assert(!CountKnown || int32_t(KeptCount) == FullTo + CountWordsPortable(Bits, WordCount));
    assert(CountWords(Bits, WordCount) == CountWordsPortable(Bits, WordCount));
    if (!CountKnown) {
        KeptCount = uint32_t(CountByPass());
        CountKnown = true;
    }
    return int32_t(KeptCount);
}

bool TRecordsBitmap::FindNext(int32_t& position, int32_t count) const {
    if (count < 1) return false;
    // Positions below 1 are never set, so a search from below 0 starts at position 1.
    int64_t candidate = std::max<int64_t>(int64_t(position) + 1, 1);
    if (candidate > Size) return false;
    int32_t remaining = count;
    if (candidate <= FullTo) {
        const int64_t inRun = int64_t(FullTo) - candidate + 1;
        if (remaining <= inRun) {
            position = int32_t(candidate + remaining - 1);
            return true;
        }
        remaining -= int32_t(inRun);
        candidate = int64_t(FullTo) + 1;
        if (candidate > Size) return false;
    }
    // The words hold no bit below the run: the search goes on in them.
    int32_t w = WordOf(candidate);
    if (w > HighWord) return false;
    uint32_t word;
    if (w < LowWord) {
        w = LowWord;
        word = Bits[w];
    } else {
        word = Bits[w] & (AllOnes << BitOf(candidate));
    }
    if (remaining == 1) {
        // The common step to the next set position: the first non-zero word.
        while (word == 0) {
            if (++w > HighWord) return false;
            word = Bits[w];
        }
        position = w * 32 + std::countr_zero(word) + 1;
        assert(position <= Size);
        return true;
    }
    for (;;) {
        const int set = std::popcount(word);
        if (set >= remaining) {
            const int bit = NthLowestSetBit(word, remaining);
            position = w * 32 + bit + 1;
            assert(position <= Size);
            return true;
        }
        remaining -= set;
        if (++w > HighWord) return false;
        word = Bits[w];
    }
}

bool TRecordsBitmap::FindPrior(int32_t& position, int32_t count) const {
    if (count < 1) return false;
    // Positions above N are never set, so a search from beyond N + 1 starts at N.
    int64_t candidate = std::min<int64_t>(int64_t(position) - 1, Size);
    if (candidate <= 0) return false;
    int32_t remaining = count;
    if (candidate > FullTo && HasWords() && WordOf(candidate) >= LowWord) {
        // First the words, down to the run: they hold no bit inside it.
        int32_t w = WordOf(candidate);
        uint32_t word;
        if (w > HighWord) {
            w = HighWord;
            word = Bits[w];
        } else {
            const int top = BitOf(candidate);
            word = Bits[w] & (top == 31 ? AllOnes : (1u << (top + 1)) - 1);
        }
        for (;;) {
            const int set = std::popcount(word);
            if (set >= remaining) {
                const int bit = NthHighestSetBit(word, remaining);
                position = w * 32 + bit + 1;
                return true;
            }
            remaining -= set;
            if (--w < LowWord) break;
            word = Bits[w];
        }
    }
    // Then the run: every position of it below the candidate is set.
    candidate = std::min<int64_t>(candidate, FullTo);
    if (remaining > candidate) return false;
    position = int32_t(candidate - remaining + 1);
    return true;
}

void TRecordsBitmap::AndBitmap(const TRecordsBitmap& other) {
    if (&other == this) return;
    // A run of the other that covers every position keeps them all.
    if (other.FullTo >= Size) return;
    int32_t low = INT32_MAX, high = -1;  // the words left holding bits
    auto keep = [&](int32_t w) {
        if (Bits[w] == 0) return;
        low = std::min(low, w);
        high = std::max(high, w);
    };
    // Above the run, the bits stay where the other has its position: in its run
    // or in its words (zero outside its bounds and above its N).
    for (int32_t w = LowWord; w <= HighWord; ++w) {
        uint32_t theirs = BitsUpTo(w, other.FullTo);
        if (w >= other.LowWord && w <= other.HighWord) theirs |= other.Bits[w];
        Bits[w] &= theirs;
        keep(w);
    }
    if (FullTo > other.FullTo) {
        // Inside the run but above the other's, the result is the other's bits;
        // the words hold nothing there yet.
        const int64_t from = int64_t(other.FullTo) + 1;
        const int32_t first = std::max(WordOf(from), other.LowWord);
        const int32_t last = std::min(WordOf(FullTo), other.HighWord);
        for (int32_t w = first; w <= last; ++w) {
            Bits[w] |= other.Bits[w] & BitsBetween(w, from, FullTo);
            keep(w);
        }
        FullTo = other.FullTo;
    }
    LowWord = low;
    HighWord = high;
    if (!HasWords()) SetNoWords();
    // An AND only drops positions: an empty bitmap stays empty.
    if (KeptCount != 0) CountKnown = false;
    CheckInvariants();
}

void TRecordsBitmap::OrBitmap(const TRecordsBitmap& other) {
    if (&other == this) return;
    // The other bitmap may be larger: its positions above this N stay out.
    const int32_t theirRun = std::min(other.FullTo, Size);
    if (theirRun > FullTo) {
        // Its run reaches further: the positions it adds leave the words.
        ClearWords(int64_t(FullTo) + 1, theirRun);
        FullTo = theirRun;
    }
    if (other.HasWords() && FullTo < Size) {
        const int32_t first = std::max(other.LowWord, WordOf(int64_t(FullTo) + 1));
        const int32_t last = std::min(other.HighWord, WordCount - 1);
        for (int32_t w = first; w <= last; ++w) {
            uint32_t theirs = other.Bits[w] & ~BitsUpTo(w, FullTo);
            if (w == WordCount - 1) theirs &= LastWordMask();
            if (theirs == 0) continue;
            Bits[w] |= theirs;
            Widen(w, w);
        }
    }
    if (!(other.CountKnown && other.KeptCount == 0)) CountKnown = false;
    CheckInvariants();
}

void TRecordsBitmap::Invert() {
    if (FullTo == Size || (FullTo == 0 && !HasWords())) {
        // Every position set or none: the words hold nothing, and the run becomes
        // all or nothing.
        FullTo = FullTo == 0 ? Size : 0;
        SetNoWords();
        KeptCount = uint32_t(FullTo);
        CountKnown = true;
        CheckInvariants();
        return;
    }
    // The run's words become clear; every later word flips.
    int32_t low = INT32_MAX, high = -1;
    for (int32_t w = WordOf(int64_t(FullTo) + 1); w < WordCount; ++w) {
        Bits[w] = ~(Bits[w] | BitsUpTo(w, FullTo));
        if (w == WordCount - 1) Bits[w] &= LastWordMask();
        if (Bits[w] == 0) continue;
        low = std::min(low, w);
        high = std::max(high, w);
    }
    FullTo = 0;
    LowWord = low;
    HighWord = high;
    KeptCount = uint32_t(Size) - KeptCount;
    CheckInvariants();
}

void TRecordsBitmap::ClearAll() {
    ZeroWords();
    FullTo = 0;
    KeptCount = 0;
    CountKnown = true;
}

void TRecordsBitmap::SetAll() {
    ZeroWords();
    FullTo = Size;
    KeptCount = uint32_t(Size);
    CountKnown = true;
    CheckInvariants();
}

void TRecordsBitmap::Assign(const TRecordsBitmap& other) {
    if (&other == this) return;
    SetSize(other.Size);
    // Both bitmaps are zero outside their bounds and the sizes now match, so
    // copying the other's bounded words leaves no stray bit.
    ZeroWords();
    if (other.HasWords()) {
        std::memcpy(Bits + other.LowWord, other.Bits + other.LowWord,
                    size_t(other.HighWord - other.LowWord + 1) * 4);
        LowWord = other.LowWord;
        HighWord = other.HighWord;
    }
    FullTo = other.FullTo;
    KeptCount = other.KeptCount;
    CountKnown = other.CountKnown;
    CheckInvariants();
}

const uint32_t* TRecordsBitmap::GetBits() const {
    if (FullTo > 0) {
        FillWords(1, FullTo);
        FullTo = 0;
    }
    return Bits;
}

}  // namespace varnok4

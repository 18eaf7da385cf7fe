#include "gen4/support/records_bitmap.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gen4/support/bit_words.h"
#include "gen4/support/memory.h"
#include "platform/exceptions.h"

namespace varnok4 {

namespace {

using namespace bit_words;

// The words of the largest bitmap, N = 2^31 - 1 positions.
constexpr int64_t MaxBitmapBytes = (int64_t(INT32_MAX) / 32 + 1) * 4;

}  // namespace

TRecordsBitmap::~TRecordsBitmap() { SetBufferSize(0); }

void TRecordsBitmap::SetBufferSize(int32_t bytes) {
    if (bytes > 0) {
        if (bytes / 4 > 0) CoverWords(0, bytes / 4 - 1);
        return;
    }
    // A freed buffer holds nothing.
    std::free(Storage);
    Storage = nullptr;
    Bits = nullptr;
    WindowLow = WindowEnd = 0;
    AllocatedBytes = 0;
    KeptCount = 0;
    CountKnown = true;
    FullTo = 0;
    SetNoWords();
}

void TRecordsBitmap::CoverWords(int32_t low, int32_t high) const {
    const bool empty = WindowEnd == WindowLow;
    if (!empty && low >= WindowLow && high < WindowEnd) return;
    int64_t newLow = empty ? low : std::min(low, WindowLow);
    int64_t newEnd = empty ? int64_t(high) + 1 : std::max<int64_t>(int64_t(high) + 1, WindowEnd);
    if (!empty) {
        // Half as much again on the side that grows: a view that grows a record
        // at a time, or an index walk that marks records in their order,
        // reallocates a few times, not once a word.
        const int64_t half = (int64_t(WindowEnd) - WindowLow) / 2;
        if (newEnd > WindowEnd) newEnd = std::max<int64_t>(newEnd, int64_t(WindowEnd) + half);
        if (newLow < WindowLow) newLow = std::min<int64_t>(newLow, int64_t(WindowLow) - half);
    }
    // Nothing below word 0 or above the largest bitmap's words.
    newLow = std::max<int64_t>(newLow, 0);
    newEnd = std::min<int64_t>(newEnd, MaxBitmapBytes / 4);
    const size_t words = size_t(newEnd - newLow);
    auto* grown = static_cast<uint32_t*>(std::calloc(words, 4));
    if (grown == nullptr) throw platform::EOutOfMemory();
    if (!empty) std::memcpy(grown + (WindowLow - newLow), Storage, size_t(WindowEnd - WindowLow) * 4);
    std::free(Storage);
    Storage = grown;
    WindowLow = int32_t(newLow);
    WindowEnd = int32_t(newEnd);
    AllocatedBytes = int32_t(words * 4);
    // Word w lives at Storage[w - WindowLow]; Bits addresses it as Bits[w]. The
    // address is formed as an integer: the shifted pointer lies outside the buffer.
    Bits = reinterpret_cast<uint32_t*>(reinterpret_cast<uintptr_t>(Storage) - uintptr_t(WindowLow) * 4);
}

uint32_t TRecordsBitmap::LastWordMask() const {
    return LastWordBits == 0 ? AllOnes : (1u << LastWordBits) - 1;
}

void TRecordsBitmap::CheckInvariants() const {
#ifndef NDEBUG
    assert(FullTo >= 0 && FullTo <= Size);
    if (WordCount > 0 && WordCount - 1 >= WindowLow && WordCount - 1 < WindowEnd)
        assert((Bits[WordCount - 1] & ~LastWordMask()) == 0);
    if (HasWords()) assert(LowWord >= 0 && HighWord < WordCount && LowWord >= WindowLow && HighWord < WindowEnd);
    for (int32_t w = WindowLow; w < WindowEnd; ++w) {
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
    CoverWords(first, last);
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
    // Growing allocates nothing: the window of words grows with the positions
    // marked, and its words above the old N are clear. Size 0 frees the words.
    if (newWordCount == 0) SetBufferSize(0);
    WordCount = newWordCount;
#ifndef NDEBUG
    // Words above both counts were clear before; the whole slack is checked by
    // the other operations. Checking it here would make record-by-record growth
    // quadratic in the test build.
    if (WordCount > 0 && WordCount - 1 >= WindowLow && WordCount - 1 < WindowEnd)
        assert((Bits[WordCount - 1] & ~LastWordMask()) == 0);
    for (int32_t w = std::max(WordCount, WindowLow); w < std::min(oldWordCount, WindowEnd); ++w) assert(Bits[w] == 0);
    assert(!HasWords() || HighWord < WordCount);
#endif
}

void TRecordsBitmap::LengthenRun() {
    while (FullTo < Size) {
        const int32_t w = WordOf(int64_t(FullTo) + 1);
        if (w < LowWord || w > HighWord) return;
        // The bits of the word from the run's end on, and how many of them
        // follow it without a gap.
        const int shift = BitOf(int64_t(FullTo) + 1);
        const int joining = std::min(std::countr_one(Bits[w] >> shift), 32 - shift);
        if (joining == 0) return;
        Bits[w] &= ~BitsBetween(w, int64_t(FullTo) + 1, int64_t(FullTo) + joining);
        FullTo += joining;
        if (Bits[w] == 0 && w == LowWord) {
            if (LowWord == HighWord) {
                SetNoWords();
            } else {
                ++LowWord;
            }
        }
        if (shift + joining < 32) return;
    }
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
    // Words outside the bounds hold nothing (and may not be allocated).
    if (w < LowWord || w > HighWord) return;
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
#ifndef NDEBUG
    if (HasWords()) {
        const uint32_t* words = Bits + LowWord;
        const int32_t count = HighWord - LowWord + 1;
        assert(!CountKnown || int32_t(KeptCount) == FullTo + CountWordsPortable(words, count));
        assert(CountWords(words, count) == CountWordsPortable(words, count));
    } else {
        assert(!CountKnown || int32_t(KeptCount) == FullTo);
    }
#endif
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
        if (first <= last) CoverWords(first, last);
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
        if (first <= last) CoverWords(first, last);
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
    CoverWords(WordOf(int64_t(FullTo) + 1), WordCount - 1);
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
    // Both bitmaps are zero outside their bounds and the sizes now match: the
    // other's bounded words are copied, and this one's words outside them zeroed.
    if (!other.HasWords()) {
        ZeroWords();
    } else {
        if (HasWords()) {
            const int32_t below = std::min(HighWord, other.LowWord - 1);
            if (LowWord <= below) std::memset(Bits + LowWord, 0, size_t(below - LowWord + 1) * 4);
            const int32_t above = std::max(LowWord, other.HighWord + 1);
            if (above <= HighWord) std::memset(Bits + above, 0, size_t(HighWord - above + 1) * 4);
        }
        CoverWords(other.LowWord, other.HighWord);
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
    if (WordCount > 0) CoverWords(0, WordCount - 1);
    if (FullTo > 0) {
        FillWords(1, FullTo);
        FullTo = 0;
    }
    return Bits;
}

}  // namespace varnok4

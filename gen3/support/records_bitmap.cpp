/*
 * Keeps one bit per record in 32-bit words and answers counts, ranks and n-th-record searches a
 * whole word at a time, masking only where a range begins or ends inside a word. Operations that
 * could set a bit above the record count finish with MaskLastWord, because counts and searches
 * read the last word without masking it themselves. The pool at the end lends bitmaps out and
 * takes them back under its mutex. A borrowed bitmap still has the size its last user gave it, so
 * the borrower must call SetSize before relying on its range.
 */
#include "gen3/support/records_bitmap.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "gen4/support/bit_words.h"
#include "gen4/support/memory.h"

namespace varnok3 {

using namespace varnok4::bit_words;

namespace {

constexpr int32_t BufferGranule = 256;

inline int32_t CountWord(uint32_t word) { return CountSet(word); }

// The counter moves by whole words: it is a running figure of the caller's and
// wraps rather than overflow.
inline void MoveCounter(int32_t& counter, int32_t by) { counter = int32_t(uint32_t(counter) + uint32_t(by)); }

}  // namespace

TRecordsBitmap::~TRecordsBitmap() { SetBufferSize(0); }

void TRecordsBitmap::SetBufferSize(int32_t bytes) {
    // The resize works on a void* copy of Bits, so the pointer must be written back before the
    // members are used again. A request for 257 bytes asks for 512.
    void* buffer = Bits;
    varnok4::ResizeBuffer(bytes > 0 ? varnok4::RoundUpToMultiple(bytes, BufferGranule) : 0, buffer, AllocatedSize,
                          false);
    Bits = static_cast<uint32_t*>(buffer);
    // Without a buffer the bitmap covers no record.
    if (Bits == nullptr) {
        RecordCount = 0;
        BitCount = 0;
        WordCount = 0;
    }
}

void TRecordsBitmap::MaskLastWord() {
    if (WordCount > 0) Bits[WordCount - 1] &= BitsUpTo(WordCount - 1, RecordCount);
}

void TRecordsBitmap::SetSize(int32_t n) {
    if (n < 0) n = 0;
    if (n == RecordCount) return;
    const int32_t oldWordCount = WordCount;
    RecordCount = n;
    // The sum is widened to 64 bits because n + 31 can pass the 32-bit limit. For n = 40 this
    // gives 64 bits and 2 words.
    BitCount = (int64_t(n) + 31) / 32 * 32;
    WordCount = int32_t(BitCount / 32);
    if (WordCount < oldWordCount) {
        // Records a shrink drops are cleared, so that growing again shows none of them.
        std::memset(Bits + WordCount, 0, size_t(oldWordCount - WordCount) * 4);
        MaskLastWord();
    } else if (WordCount == oldWordCount) {
        MaskLastWord();
    } else {
        // Growth needs no mask: the old last word already holds zeros above the old count, and the
        // words after it are zero too.
        SetBufferSize(WordCount * 4);
    }
}

bool TRecordsBitmap::GetBit(int32_t n) const {
    if (n < 1 || n > RecordCount) return false;
    return ((Bits[WordOf(n)] >> BitOf(n)) & 1u) != 0;
}

void TRecordsBitmap::SetBit(int32_t n) {
    if (n < 1 || n > RecordCount) return;
    Bits[WordOf(n)] |= 1u << BitOf(n);
}

void TRecordsBitmap::ClearBit(int32_t n) {
    if (n < 1 || n > RecordCount) return;
    Bits[WordOf(n)] &= ~(1u << BitOf(n));
}

int32_t TRecordsBitmap::CountBits() const { return CountWords(Bits, WordCount); }

int32_t TRecordsBitmap::CountBitsBefore(int32_t n) const {
    if (n < 2 || RecordCount == 0) return 0;
    // Clamping lets n lie past the end, where the rank is the full count. For n = 40, last is 39:
    // word 0 is counted whole, then bits 0 to 6 of word 1.
    const int64_t last = std::min<int64_t>(int64_t(n) - 1, RecordCount);
    const int32_t w = WordOf(last);
    return CountWords(Bits, w) + CountWord(Bits[w] & BitsUpTo(w, last));
}

bool TRecordsBitmap::FindNext(int32_t& position, int32_t count, int32_t& counter) const {
    if (count < 1) return false;
    const int64_t candidate = std::max<int64_t>(int64_t(position) + 1, 1);
    if (candidate > RecordCount) return false;
    int32_t w = WordOf(candidate);
    // Drops the records up to and including the starting position, so a search from a set record
    // does not find that record again.
    uint32_t word = Bits[w] & ~BitsUpTo(w, candidate - 1);
    int32_t remaining = count;
    for (;;) {
        if (word != 0) {
            const int32_t set = CountWord(word);
            // With records 5 and 40 set, position 3 and count 2, word 0 holds only one, so
            // position becomes 5 and one remains; word 1 then gives 32 + 7 + 1 = 40.
            if (set >= remaining) {
                position = w * 32 + NthLowestSetBit(word, remaining) + 1;
                MoveCounter(counter, remaining);
                return true;
            }
            // Passed whole: the position follows to its last set record.
            position = w * 32 + (31 - std::countl_zero(word)) + 1;
            MoveCounter(counter, set);
            remaining -= set;
        }
        if (++w >= WordCount) return false;
        word = Bits[w];
    }
}

bool TRecordsBitmap::FindPrior(int32_t& position, int32_t count, int32_t& counter) const {
    if (count < 1) return false;
    // The clamp allows a start anywhere past the end; the subtraction is 64-bit so that the lowest
    // position cannot overflow.
    const int64_t candidate = std::min<int64_t>(int64_t(position) - 1, RecordCount);
    if (candidate < 1) return false;
    int32_t w = WordOf(candidate);
    uint32_t word = Bits[w] & BitsUpTo(w, candidate);
    int32_t remaining = count;
    for (;;) {
        if (word != 0) {
            const int32_t set = CountWord(word);
            if (set >= remaining) {
                position = w * 32 + NthHighestSetBit(word, remaining) + 1;
                MoveCounter(counter, -remaining);
                return true;
            }
            position = w * 32 + std::countr_zero(word) + 1;
            MoveCounter(counter, -set);
            remaining -= set;
        }
        if (--w < 0) return false;
        word = Bits[w];
    }
}

void TRecordsBitmap::AndBitmap(const TRecordsBitmap& other) {
    const int32_t shared = std::min(WordCount, other.WordCount);
    // AND can only clear bits, so the last word needs no mask afterwards.
    for (int32_t w = 0; w < shared; ++w) Bits[w] &= other.Bits[w];
    if (WordCount > shared) std::memset(Bits + shared, 0, size_t(WordCount - shared) * 4);
}

void TRecordsBitmap::OrBitmap(const TRecordsBitmap& other) {
    const int32_t shared = std::min(WordCount, other.WordCount);
    for (int32_t w = 0; w < shared; ++w) Bits[w] |= other.Bits[w];
    // The other bitmap may cover more records within the same word: with 10 records here and 20
    // there, bits 10 to 19 would otherwise stay set.
    MaskLastWord();
}

void TRecordsBitmap::Invert() {
    for (int32_t w = 0; w < WordCount; ++w) Bits[w] = ~Bits[w];
    MaskLastWord();
}

void TRecordsBitmap::ClearAll() {
    if (WordCount > 0) std::memset(Bits, 0, size_t(WordCount) * 4);
}

void TRecordsBitmap::SetAll() {
    if (WordCount == 0) return;
    std::memset(Bits, 0xFF, size_t(WordCount) * 4);
    MaskLastWord();
}

void TRecordsBitmap::Assign(const TRecordsBitmap& other) {
    if (&other == this) return;
    // Asks for at least 1 byte, since 0 would free the buffer when the other bitmap is empty.
    SetBufferSize(std::max(other.WordCount * 4, 1));
    // Uses the old word count, so the counts may be replaced only after the surplus words are
    // cleared.
    if (WordCount > other.WordCount) std::memset(Bits + other.WordCount, 0, size_t(WordCount - other.WordCount) * 4);
    if (other.WordCount > 0) std::memcpy(Bits, other.Bits, size_t(other.WordCount) * 4);
    RecordCount = other.RecordCount;
    BitCount = other.BitCount;
    WordCount = other.WordCount;
}

// ---------------------------------------------------------------------------
// Pool

TRecordsBitmapStack::~TRecordsBitmapStack() { Clear(); }

void TRecordsBitmapStack::Clear() {
    std::lock_guard guard(Section);
    while (!Pool.empty()) {
        delete Pool.back();
        Pool.pop_back();
    }
}

TRecordsBitmap* TRecordsBitmapStack::Acquire() {
    std::lock_guard guard(Section);
    if (Pool.empty()) return new TRecordsBitmap;
    TRecordsBitmap* bitmap = Pool.back();
    Pool.pop_back();
    bitmap->ClearAll();
    return bitmap;
}

void TRecordsBitmapStack::Release(TRecordsBitmap*& bitmap) {
    if (bitmap == nullptr) return;
    // Declared before the guard, so a bitmap that finds the pool full is deleted after the mutex
    // is released. Ownership passes to the pool only once push_back has succeeded.
    std::unique_ptr<TRecordsBitmap> owned(bitmap);
    bitmap = nullptr;
    std::lock_guard guard(Section);
    if (Pool.size() >= Capacity) return;
    Pool.push_back(owned.get());
    owned.release();
}

size_t TRecordsBitmapStack::Count() {
    std::lock_guard guard(Section);
    return Pool.size();
}

TRecordsBitmapStack& RecordsBitmapStack() {
    static TRecordsBitmapStack stack;
    return stack;
}

TRecordsBitmap* AcquireRecordsBitmap() { return RecordsBitmapStack().Acquire(); }

void ReleaseRecordsBitmap(TRecordsBitmap*& bitmap) { RecordsBitmapStack().Release(bitmap); }

}  // namespace varnok3

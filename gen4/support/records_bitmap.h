// The engine's set of record numbers.
//
// A filter evaluates into one bitmap, the cursor ANDs the active filters into its
// view, counts it for the record count and walks it to the n-th visible record
// forwards or backwards; the filter optimiser ORs and inverts index-range bitmaps,
// and a shared table keeps its locked records in one.
//
// Positions are 1-based: position n is bit (n - 1) mod 32 of 32-bit word
// (n - 1) div 32, bit 0 being the least significant.
//
// Counting and searching work a word at a time (population count and leading or
// trailing zero counts), so empty, full and mixed words each cost one step.
//
// A bitmap knows its extent, so that its cost follows what it holds rather than
// its size N:
// - A leading run of set positions 1..FullTo is kept as that number, not as bits:
//   "every record" (SetAll) is a state, set in one step, and the bits of those
//   positions stay clear in the words. Positions marked in bulk that continue
//   the run join it, so records marked in the order of their numbers make one
//   run; clearing a position inside the run writes the part of the run above it
//   into the words.
// - Every word outside LowWord..HighWord is zero. Searches start and stop at
//   these bounds, and clearing, copying and combining touch only the words
//   inside them, so a bitmap holding a few records of a large table is cleared,
//   copied, ANDed and walked in a few steps. The bounds may be wider than the
//   words that still hold bits (clearing single positions narrows them only at
//   the edges); an AND, an assignment and an inversion make them exact again.
// - Only a window of the words is allocated: the words from WindowLow up to
//   (not including) WindowEnd, which always takes in the bounds. A bitmap sized
//   to a large table that holds one record (the answer of a key equality) owns
//   a few words around that record, not a buffer of N bits to allocate and
//   zero; marking a position outside the window widens it. Operations that
//   visit every word (an inversion, GetBits) widen it to all of them.
//
// Invariants the code relies on (checked after every whole-bitmap operation in the
// test build):
// - Every bit of the allocated window above position N is clear. Counting therefore
//   needs no mask, searches never find a position above N, and growing a bitmap
//   never exposes stale bits.
// - No word holds the bit of a position at or below FullTo, and 0 <= FullTo <= N:
//   a position is set when it lies in the run or its bit is set, never both.
// - Every word outside LowWord..HighWord is zero, and the bounds lie inside the
//   used words and inside the window.
// - The window only grows while the object lives (except that a size of 0 frees it),
//   by half again at least, so a table that grows by a few records does not
//   reallocate each time.
//
// The bitmap keeps its count of set positions while every change it sees tells the
// count exactly (single positions, clear, set-all, invert, assign, growth); an AND,
// an OR or a shrink that drops set positions leaves it unknown until the next clear.
// CountBits answers a known count without a pass, and a pass counts only the words
// inside the bounds. Every write goes through this class, so the kept count cannot
// fall out of step with the bits (the test build compares it with a pass on each
// count).
//
// A bitmap has no lock: it belongs to one cursor, or is guarded by its owner's lock.
#pragma once

#include <climits>
#include <cstdint>

namespace varnok4 {

class TRecordsBitmap {
public:
    TRecordsBitmap() = default;
    ~TRecordsBitmap();
    TRecordsBitmap(const TRecordsBitmap&) = delete;
    TRecordsBitmap& operator=(const TRecordsBitmap&) = delete;

    // Widens the window to the first `bytes` / 4 words (zero-filled), frees the
    // buffer at 0, never shrinks it otherwise.
    void SetBufferSize(int32_t bytes);
    // Sets the number of positions; positions above a smaller N read clear
    // afterwards. Allocates nothing: words come with the positions marked.
    void SetSize(int32_t n);

    // Positions outside 1..N read as clear and are ignored by SetBit and ClearBit, so
    // no position can reach memory outside the buffer or a bit above N. Clearing a
    // position inside the leading run costs a write of the run above it.
    // Inline: an index range marks one position per key.
    bool GetBit(int32_t n) const {
        if (n < 1 || n > Size) return false;
        if (n <= FullTo) return true;
        // Words outside the bounds are clear (and may not be allocated).
        const int32_t w = (n - 1) >> 5;
        return w >= LowWord && w <= HighWord && ((Bits[w] >> ((n - 1) & 31)) & 1u) != 0;
    }
    void SetBit(int32_t n) {
        // A position inside the run is set already; FullTo >= 0 keeps n >= 1.
        if (n <= FullTo || n > Size) return;
        const int32_t w = (n - 1) >> 5;
        if (w < WindowLow || w >= WindowEnd) CoverWords(w, w);
        KeptCount += SetWordBit(Bits, n, LowWord, HighWord);
    }
    // SetBit of `positionOf(i)` for each i in 0..count-1, with the fields held
    // in locals for the run: a walk over index keys marks one position per key.
    // Set positions that continue the leading run join it afterwards, so that
    // records marked in the order of their numbers make one run.
    template <class PositionOf>
    void SetEach(int32_t count, PositionOf&& positionOf) {
        uint32_t* bits = Bits;
        const int32_t fullTo = FullTo, size = Size;
        int32_t low = LowWord, high = HighWord;
        int32_t windowLow = WindowLow, windowEnd = WindowEnd;
        uint32_t added = 0;
        for (int32_t i = 0; i < count; ++i) {
            const int32_t n = positionOf(i);
            if (n <= fullTo || n > size) continue;
            const int32_t w = (n - 1) >> 5;
            if (w < windowLow || w >= windowEnd) {
                // Widening the window moves the words; the bounds stay in the locals.
                CoverWords(w, w);
                bits = Bits;
                windowLow = WindowLow;
                windowEnd = WindowEnd;
            }
            added += SetWordBit(bits, n, low, high);
        }
        KeptCount += added;
        LowWord = low;
        HighWord = high;
        LengthenRun();
    }
    void ClearBit(int32_t n);

    // The number of set positions: the kept count when it is known, else a pass.
    int32_t CountBits() const;

    // Finds the count-th set position after (before) `position`. On success the
    // position is updated and the result is true; otherwise it is left unchanged.
    // FindPrior may start at N + 1 to find the last set position.
    bool FindNext(int32_t& position, int32_t count) const;
    bool FindPrior(int32_t& position, int32_t count) const;

    // Self := self AND / OR other, position by position up to N. Positions beyond the
    // other bitmap's words count as clear in it.
    void AndBitmap(const TRecordsBitmap& other);
    void OrBitmap(const TRecordsBitmap& other);
    // Flips positions 1..N: one step when every position or none is set, else a
    // pass over the words.
    void Invert();
    // Clears the words inside the bounds only.
    void ClearAll();
    // Sets positions 1..N as a run: clears the words inside the bounds only.
    void SetAll();
    // Takes the other's size and bits.
    void Assign(const TRecordsBitmap& other);

    int32_t GetSize() const { return Size; }
    int32_t GetWordCount() const { return WordCount; }
    // Bytes of the allocated window of words.
    int32_t GetAllocatedBytes() const { return AllocatedBytes; }
    int64_t GetBitCapacity() const { return BitCapacity; }
    int32_t GetLastWordBits() const { return LastWordBits; }
    // The bit words with every set position in them: the leading run is written
    // into the words first and every word is allocated (a pass; for inspection,
    // not for hot paths).
    const uint32_t* GetBits() const;

private:
    // Widens the window to take in words `low` to `high` (new words clear), by
    // half its width again at least; the words may move.
    void CoverWords(int32_t low, int32_t high) const;
    // Mask of the used bits of the last word.
    uint32_t LastWordMask() const;
    // Asserts (in the test build) the invariants of the header.
    void CheckInvariants() const;
    // The set positions counted word by word inside the bounds.
    int32_t CountByPass() const;
    bool HasWords() const { return LowWord <= HighWord; }
    // No word may hold a bit: the bounds say so.
    void SetNoWords() const {
        LowWord = INT32_MAX;
        HighWord = -1;
    }
    // The bounds take in words `low` to `high`.
    void Widen(int32_t low, int32_t high) const {
        LowWord = low < LowWord ? low : LowWord;
        HighWord = high > HighWord ? high : HighWord;
    }
    // Sets the word bit of position n (above the run, at most N) and widens the
    // bounds `low` and `high` to its word; 1 when the bit was clear, else 0.
    static uint32_t SetWordBit(uint32_t* bits, int32_t n, int32_t& low, int32_t& high) {
        const int32_t w = (n - 1) >> 5;
        const uint32_t old = bits[w];
        const uint32_t bit = 1u << ((n - 1) & 31);
        const uint32_t added = uint32_t((old & bit) == 0);
        bits[w] = old | bit;
        // A word that held a bit lies inside the bounds already.
        if (old == 0) {
            if (w < low) low = w;
            if (w > high) high = w;
        }
        return added;
    }
    // The set word bits that continue the leading run join it.
    void LengthenRun();
    // Zeroes the words inside the bounds; the bounds become empty.
    void ZeroWords();
    // Sets the word bits of positions `from`..`to` (1 <= from <= to <= N).
    void FillWords(int64_t from, int64_t to) const;
    // Clears the word bits of positions `from`..`to`.
    void ClearWords(int64_t from, int64_t to);

    // The allocated words WindowLow..WindowEnd - 1 (owned), and the same words
    // addressed by their number: word w of the window is Bits[w].
    mutable uint32_t* Storage = nullptr;
    mutable uint32_t* Bits = nullptr;
    mutable int32_t WindowLow = 0;
    mutable int32_t WindowEnd = 0;
    mutable int32_t AllocatedBytes = 0;  // (WindowEnd - WindowLow) * 4
    int32_t Size = 0;            // number of positions N (positions 1..N)
    // N rounded up to a multiple of 32; 64-bit because it exceeds int32 for N near
    // the largest record number.
    int64_t BitCapacity = 0;
    int32_t LastWordBits = 0;    // N mod 32: used bits of the last word, 0 when it is full
    int32_t WordCount = 0;       // BitCapacity / 32
    // Positions 1..FullTo are set and held by this count alone (their word bits are
    // clear). Mutable with the bounds because GetBits writes the run out.
    mutable int32_t FullTo = 0;
    // Every word outside LowWord..HighWord is zero; INT32_MAX and -1 when no word
    // holds a bit.
    mutable int32_t LowWord = INT32_MAX;
    mutable int32_t HighWord = -1;
    // Set positions; exact only while CountKnown. SetBit and ClearBit adjust it even
    // when it is unknown, which keeps them free of a test; unsigned, so an unknown
    // count may wrap without harm. A counting pass makes it known again, so a
    // bitmap is counted word by word at most once between ANDs and ORs.
    mutable uint32_t KeptCount = 0;
    mutable bool CountKnown = true;  // KeptCount is the number of set positions
};

}  // namespace varnok4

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
// Invariants the code relies on (checked after every whole-bitmap operation in the
// test build):
// - Every bit of the allocated buffer above position N is clear. Counting therefore
//   needs no mask, searches never find a position above N, and growing a bitmap
//   never exposes stale bits.
// - The buffer only grows while the object lives (except that a size of 0 frees it),
//   so a table that grows by a few records does not reallocate each time.
//
// Counting and searching work a word at a time (population count and leading or
// trailing zero counts), so empty, full and mixed words each cost one step.
//
// The bitmap keeps its count of set positions while every change it sees tells the
// count exactly (single positions, clear, set-all, invert, assign, growth); an AND,
// an OR or a shrink that drops set positions leaves it unknown until the next clear.
// CountBits answers a known count without a pass, and ClearAll skips a bitmap known
// to be empty, such as a freshly sized one. Every write goes through this class, so
// the kept count cannot fall out of step with the bits (the test build compares it
// with a pass on each count).
//
// A bitmap has no lock: it belongs to one cursor, or is guarded by its owner's lock.
#pragma once

#include <cstdint>

namespace varnok4 {

class TRecordsBitmap {
public:
    TRecordsBitmap() = default;
    ~TRecordsBitmap();
    TRecordsBitmap(const TRecordsBitmap&) = delete;
    TRecordsBitmap& operator=(const TRecordsBitmap&) = delete;

    // Grows the buffer to `bytes` (zero-filled), frees it at 0, never shrinks it otherwise.
    void SetBufferSize(int32_t bytes);
    // Sets the number of positions; positions above a smaller N read clear afterwards.
    void SetSize(int32_t n);

    // Positions outside 1..N read as clear and are ignored by SetBit and ClearBit, so
    // no position can reach memory outside the buffer or a bit above N.
    bool GetBit(int32_t n) const;
    void SetBit(int32_t n);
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
    // Flips positions 1..N.
    void Invert();
    // A bitmap known to be empty is left untouched.
    void ClearAll();
    // Sets positions 1..N.
    void SetAll();
    // Takes the other's size and bits.
    void Assign(const TRecordsBitmap& other);

    int32_t GetSize() const { return Size; }
    int32_t GetWordCount() const { return WordCount; }
    int32_t GetAllocatedBytes() const { return AllocatedBytes; }
    int64_t GetBitCapacity() const { return BitCapacity; }
    int32_t GetLastWordBits() const { return LastWordBits; }
    const uint32_t* GetBits() const { return Bits; }

private:
    // Mask of the used bits of the last word.
    uint32_t LastWordMask() const;
    // Asserts (in the test build) that no bit of the buffer above N is set.
    void CheckClearAboveSize() const;
    // The set positions counted word by word.
    int32_t CountByPass() const;

    uint32_t* Bits = nullptr;    // the bit words; owned, managed by ResizeBuffer
    int32_t AllocatedBytes = 0;  // bytes allocated for Bits
    int32_t Size = 0;            // number of positions N (positions 1..N)
    // N rounded up to a multiple of 32; 64-bit because it exceeds int32 for N near
    // the largest record number.
    int64_t BitCapacity = 0;
    int32_t LastWordBits = 0;    // N mod 32: used bits of the last word, 0 when it is full
    int32_t WordCount = 0;       // BitCapacity / 32
    // Set positions; exact only while CountKnown. SetBit and ClearBit adjust it even
    // when it is unknown, which keeps them free of a test; unsigned, so an unknown
    // count may wrap without harm. A counting pass makes it known again, so a
    // bitmap is counted word by word at most once between ANDs and ORs.
    mutable uint32_t KeptCount = 0;
    mutable bool CountKnown = true;  // KeptCount is the number of set positions
};

}  // namespace varnok4

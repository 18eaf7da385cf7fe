// Record bitmaps of generation 3 and the process's pool that recycles them.
//
// A filter becomes one bitmap over physical record numbers; the cursor counts
// it for the record count, ranks a record in it (CountBitsBefore) and walks it
// to the n-th visible record forwards or backwards with a running counter of
// the records passed; index pages mark key ranges in it and a shared table its
// locked records.
//
// Record n (1-based) is bit (n - 1) mod 32 of 32-bit word (n - 1) div 32. Counts
// and searches step over whole words (empty, full or mixed) in one step.
//
// Invariants: every bit above N is clear, so no count or search can report one
// and growing N never exposes an old bit; positions outside 1..N read as clear
// and are never written; the buffer grows in granules of 256 bytes and never
// shrinks while the object lives.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace varnok3 {

class TRecordsBitmap {
public:
    TRecordsBitmap() = default;
    ~TRecordsBitmap();
    TRecordsBitmap(const TRecordsBitmap&) = delete;
    TRecordsBitmap& operator=(const TRecordsBitmap&) = delete;

    // Grows the buffer to `bytes` rounded up to 256 (zero-filled); 0 frees it and
    // leaves the bitmap covering no record.
    void SetBufferSize(int32_t bytes);
    // Covers records 1..N. Records kept keep their bits.
    void SetSize(int32_t n);

    bool GetBit(int32_t n) const;
    void SetBit(int32_t n);
    void ClearBit(int32_t n);

    // Set records among 1..N.
    int32_t CountBits() const;
    // Set records among 1..n-1: the rank of record n (0 for n < 2).
    int32_t CountBitsBefore(int32_t n) const;

    // Finds the count-th set record after (before) `position`. Every set record
    // passed moves the position onto it and the counter up (down) by one, so a
    // failed search ends on the last set record passed, or where it began when
    // none was. FindPrior may start at N + 1. A count below 1 finds nothing.
    bool FindNext(int32_t& position, int32_t count, int32_t& counter) const;
    bool FindPrior(int32_t& position, int32_t count, int32_t& counter) const;

    // Self := self AND / OR other over records 1..N; records beyond the other's
    // N count as clear in it.
    void AndBitmap(const TRecordsBitmap& other);
    void OrBitmap(const TRecordsBitmap& other);
    // Flips records 1..N.
    void Invert();
    void ClearAll();
    // Sets records 1..N.
    void SetAll();
    // Takes the other's N and bits.
    void Assign(const TRecordsBitmap& other);

    int32_t GetSize() const { return RecordCount; }
    int32_t GetWordCount() const { return WordCount; }
    int32_t GetAllocatedSize() const { return AllocatedSize; }

private:
    // Clears the bits of the last word above N.
    void MaskLastWord();

    uint32_t* Bits = nullptr;   // owned, managed by ResizeBuffer
    int32_t AllocatedSize = 0;  // bytes allocated for Bits
    int32_t RecordCount = 0;    // N
    int64_t BitCount = 0;       // N rounded up to a multiple of 32
    int32_t WordCount = 0;      // BitCount / 32
};

// The pool: bitmaps given back are kept (at most 64) and handed out again
// cleared, with the N and buffer they had.
class TRecordsBitmapStack {
public:
    static constexpr size_t Capacity = 64;

    TRecordsBitmapStack() { Pool.reserve(Capacity); }
    ~TRecordsBitmapStack();
    TRecordsBitmapStack(const TRecordsBitmapStack&) = delete;
    TRecordsBitmapStack& operator=(const TRecordsBitmapStack&) = delete;

    // Frees every pooled bitmap, last first.
    void Clear();
    void Lock() { Section.lock(); }
    void Unlock() { Section.unlock(); }
    // A pooled bitmap with every bit clear, or a new one (N = 0).
    TRecordsBitmap* Acquire();
    // Takes the bitmap back (freed when the pool is full) and sets the variable
    // to nil; a nil variable does nothing.
    void Release(TRecordsBitmap*& bitmap);
    size_t Count();

private:
    std::recursive_mutex Section;
    std::vector<TRecordsBitmap*> Pool;
};

// The process's pool (it lives as long as the process; shutting the library
// down clears it).
TRecordsBitmapStack& RecordsBitmapStack();
TRecordsBitmap* AcquireRecordsBitmap();
void ReleaseRecordsBitmap(TRecordsBitmap*& bitmap);

}  // namespace varnok3

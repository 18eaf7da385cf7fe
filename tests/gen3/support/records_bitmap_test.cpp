/*
 * Checks the record bitmap and its pool, first with edge cases worked by hand and then with random
 * data compared against a plain array of booleans. Records are numbered from 1 to N, and a bitmap
 * is given its size before records are set. The searches take a position, a number of set records
 * to pass and a running counter; position and counter are changed in place, even when the search
 * fails. The pool test follows one bitmap through release and reuse, then fills the pool past its
 * limit.
 */
#include "gen3/support/records_bitmap.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace varnok3;

namespace {

// The plain model: record n is bits[n].
struct Model {
    std::vector<bool> bits;
    // One slot more than n is allocated so that a record number is its own index. Slot 0 stays
    // unused, and N() takes the extra slot off again.
    explicit Model(int n) : bits(size_t(n) + 1, false) {}
    int N() const { return int(bits.size()) - 1; }
    // Both ends are inclusive and clamped to 1..N. An empty range such as Count(1, -2) gives 0.
    int Count(int from, int to) const {
        int count = 0;
        for (int r = std::max(from, 1); r <= std::min(to, N()); ++r) count += bits[size_t(r)];
        return count;
    }
    // A bit-by-bit walk: every set record passed moves the position and the counter.
    bool Next(int& p, int k, int& c) const {
        int found = 0;
        // Starts just after p but never below record 1, so p = -1 and p = 0 search alike. When
        // fewer than k records remain, p is left on the last one passed and c has grown by the
        // number passed.
        for (int r = std::max(p + 1, 1); r <= N(); ++r) {
            if (!bits[size_t(r)]) continue;
            p = r;
            ++c;
            if (++found == k) return true;
        }
        return false;
    }
    // The mirror of Next: it walks down from p - 1, or from N if p lies beyond it, and lowers the
    // counter for each set record passed.
    bool Prior(int& p, int k, int& c) const {
        int found = 0;
        for (int r = std::min(p - 1, N()); r >= 1; --r) {
            if (!bits[size_t(r)]) continue;
            p = r;
            --c;
            if (++found == k) return true;
        }
        return false;
    }
};

// Returns its argument so that sizing and the first operation can be written as one expression.
TRecordsBitmap& Sized(TRecordsBitmap& bitmap, int32_t n) {
    bitmap.SetSize(n);
    return bitmap;
}

}  // namespace

TEST(Gen3RecordsBitmap, BitsAboveNAreNeverCountedOrFound) {
    TRecordsBitmap bitmap;
    // 40 is not a multiple of 32, so the last word has 24 bits that belong to no record. SetAll
    // and Invert must not let them show up in counts or searches.
    Sized(bitmap, 40).SetAll();
    EXPECT_EQ(bitmap.CountBits(), 40);
    EXPECT_EQ(bitmap.CountBitsBefore(41), 40);
    EXPECT_EQ(bitmap.CountBitsBefore(1), 0);
    int32_t p = 39, c = 0;
    // Only record 40 lies after 39, so the second one is missing. The search fails, yet it has
    // moved to 40 and counted 1.
    EXPECT_FALSE(bitmap.FindNext(p, 2, c));
    EXPECT_EQ(p, 40);
    EXPECT_EQ(c, 1);
    p = 40;
    EXPECT_FALSE(bitmap.FindNext(p, 1, c));  // false at once from N
    EXPECT_EQ(p, 40);
    p = 41;
    EXPECT_TRUE(bitmap.FindPrior(p, 1, c));  // from N + 1: the highest record
    EXPECT_EQ(p, 40);
    p = 1;
    EXPECT_FALSE(bitmap.FindPrior(p, 1, c));
    bitmap.Invert();
    EXPECT_EQ(bitmap.CountBits(), 0);
    // Positions outside 1..N read clear and are not written.
    bitmap.SetBit(0);
    bitmap.SetBit(41);
    bitmap.SetBit(-7);
    EXPECT_FALSE(bitmap.GetBit(41));
    EXPECT_EQ(bitmap.CountBits(), 0);
    // A shrink drops records for good: growing again shows none of them.
    bitmap.SetAll();
    // Records 11 to 40 are dropped here, so only the first 10 are left after growing to 64.
    bitmap.SetSize(10);
    bitmap.SetSize(64);
    EXPECT_EQ(bitmap.CountBits(), 10);
    // Freeing the buffer leaves no record to reach.
    bitmap.SetBufferSize(0);
    EXPECT_EQ(bitmap.GetSize(), 0);
    bitmap.SetBit(3);
    EXPECT_FALSE(bitmap.GetBit(3));
    EXPECT_EQ(bitmap.CountBits(), 0);
    // The bitmap is usable again once it has a size. The count of 1 below comes from this second
    // SetBit alone, as the one on the empty bitmap was ignored.
    bitmap.SetSize(3);
    bitmap.SetBit(3);
    EXPECT_EQ(bitmap.CountBitsBefore(4), 1);
}

TEST(Gen3RecordsBitmap, FailedSearchEndsOnTheLastRecordPassed) {
    // Records 1..64 all set (two full words) and nothing after: a search for the
    // 100th passes both words in two steps and must end on record 64.
    TRecordsBitmap bitmap;
    Sized(bitmap, 200);
    for (int r = 1; r <= 64; ++r) bitmap.SetBit(r);
    int32_t p = 0, c = 5;
    EXPECT_FALSE(bitmap.FindNext(p, 100, c));
    EXPECT_EQ(p, 64);
    // The counter starts at 5 and gains the 64 records passed.
    EXPECT_EQ(c, 69);
    p = 201;
    c = 0;
    // One more than the 64 set records is asked for, so the downward search passes them all, ends
    // on record 1 and takes 64 off the counter.
    EXPECT_FALSE(bitmap.FindPrior(p, 65, c));
    EXPECT_EQ(p, 1);
    EXPECT_EQ(c, -64);
    p = 0;
    // The 40th record lies in the second word: 32 are passed in the first and 8 more are needed.
    // The counter still holds -64 from the search above, so only the position is checked.
    EXPECT_TRUE(bitmap.FindNext(p, 40, c));
    EXPECT_EQ(p, 40);
    p = 150;
    c = 0;
    EXPECT_FALSE(bitmap.FindNext(p, 1, c));  // nothing passed: the position stays
    EXPECT_EQ(p, 150);
    EXPECT_EQ(c, 0);
    // Asking for zero records is a failed search, not an immediate success.
    EXPECT_FALSE(bitmap.FindNext(p, 0, c));
}

TEST(Gen3RecordsBitmap, AndOrWithAnotherSizeTreatsMissingWordsAsClear) {
    TRecordsBitmap big, small;
    Sized(big, 100).SetAll();
    Sized(small, 20).SetAll();
    big.AndBitmap(small);
    EXPECT_EQ(big.CountBits(), 20);
    big.SetAll();
    small.ClearAll();
    small.OrBitmap(big);  // the other's records above 20 do not enter
    EXPECT_EQ(small.CountBits(), 20);
    // Records 21 to 32 share the first word with 1 to 20. Growing would reveal them if OrBitmap
    // had copied that word whole.
    small.SetSize(100);
    EXPECT_EQ(small.CountBits(), 20);
    TRecordsBitmap copy;
    copy.Assign(big);
    EXPECT_EQ(copy.GetSize(), 100);
    EXPECT_EQ(copy.CountBits(), 100);
    Sized(copy, 300).SetAll();
    // The target held 300 set records before taking over a smaller bitmap. Growing it back to 300
    // shows that none of the old words survive.
    copy.Assign(small);
    EXPECT_EQ(copy.CountBits(), 20);
    copy.SetSize(300);
    EXPECT_EQ(copy.CountBits(), 20);
}

TEST(Gen3RecordsBitmap, AgreesWithAnArrayOfBooleans) {
    // The fixed seed repeats the same sequence on each run, so a failing round can be reproduced.
    std::mt19937 random(43);
    for (int round = 0; round < 60; ++round) {
        // Ranges from 0 to 299, so the empty bitmap is among the sizes that can be drawn.
        const int n = int(random() % 300);
        TRecordsBitmap bitmap, other;
        Model model(n), otherModel(n);
        Sized(bitmap, n);
        Sized(other, n);
        // Runs of full and empty words, and scattered records.
        const int density = int(random() % 4);
        for (int r = 1; r <= n; ++r) {
            // Density 0 sets about one record in eight, 1 about seven in eight and 3 about half.
            // Density 2 gives long runs: 1 to 31 set, 32 to 63 clear, and so on.
            const bool on = density == 0 ? random() % 8 == 0 : density == 1 ? random() % 8 != 0
                          : density == 2 ? (r / 32) % 2 == 0 : random() % 2 == 0;
            if (on) bitmap.SetBit(r), model.bits[size_t(r)] = true;
            if (random() % 3 == 0) other.SetBit(r), otherModel.bits[size_t(r)] = true;
        }
        // Each operation is applied to the bitmap and the model alike. Rounds with remainder 0
        // have no case and check the bitmap as it was filled.
        switch (round % 4) {
            case 1:
                bitmap.AndBitmap(other);
                for (int r = 1; r <= n; ++r) model.bits[size_t(r)] = model.bits[size_t(r)] && otherModel.bits[size_t(r)];
                break;
            case 2:
                bitmap.OrBitmap(other);
                for (int r = 1; r <= n; ++r) model.bits[size_t(r)] = model.bits[size_t(r)] || otherModel.bits[size_t(r)];
                break;
            case 3:
                bitmap.Invert();
                for (int r = 1; r <= n; ++r) model.bits[size_t(r)] = !model.bits[size_t(r)];
                break;
        }
        ASSERT_EQ(bitmap.CountBits(), model.Count(1, n));
        for (int r = -1; r <= n + 2; ++r) {
            // The range test comes first so that the model is not indexed outside its slots; r
            // runs past both ends on purpose.
            ASSERT_EQ(bitmap.GetBit(r), r >= 1 && r <= n && model.bits[size_t(r)]) << r;
            ASSERT_EQ(bitmap.CountBitsBefore(r), model.Count(1, r - 1)) << r;
        }
        for (int probe = 0; probe < 80; ++probe) {
            // Starts run from -1 to n + 1, one step beyond the ends on either side. With k up to
            // 70, a search may have to pass more than two full words of 32.
            const int start = int(random() % (n + 3)) - 1;
            const int k = 1 + int(random() % 70);
            // A counter that does not start at zero catches a search that overwrites it instead of
            // adjusting it.
            int32_t p = start, c = 7;
            int mp = start, mc = 7;
            ASSERT_EQ(bitmap.FindNext(p, k, c), model.Next(mp, k, mc)) << start << " " << k;
            ASSERT_EQ(p, mp);
            ASSERT_EQ(c, mc);
            p = mp = start;
            c = mc = 7;
            ASSERT_EQ(bitmap.FindPrior(p, k, c), model.Prior(mp, k, mc)) << start << " " << k;
            ASSERT_EQ(p, mp);
            ASSERT_EQ(c, mc);
        }
    }
}

TEST(Gen3RecordsBitmapStack, HandsOutClearedBitmapsAndKeepsAtMost64) {
    TRecordsBitmapStack pool;
    TRecordsBitmap* first = pool.Acquire();
    EXPECT_EQ(first->GetSize(), 0);
    Sized(*first, 500).SetAll();
    // Release sets the caller's pointer to null, so the address is saved to recognise the same
    // bitmap when it is handed out again.
    TRecordsBitmap* kept = first;
    pool.Release(first);
    EXPECT_EQ(first, nullptr);
    TRecordsBitmap* again = pool.Acquire();
    EXPECT_EQ(again, kept);
    EXPECT_EQ(again->GetSize(), 500);  // it keeps its size and buffer
    EXPECT_EQ(again->CountBits(), 0);
    pool.Release(again);

    std::vector<TRecordsBitmap*> many;
    for (int i = 0; i < 65; ++i) many.push_back(new TRecordsBitmap);
    // Iterating by reference lets Release null the entries in the vector itself, which leaves no
    // stale pointers to bitmaps the pool now owns or has freed.
    for (TRecordsBitmap*& bitmap : many) pool.Release(bitmap);  // the 65th is freed (ASan sees no leak)
    // The pool already held the bitmap released above, so these 65 go past the limit and the count
    // stops at 64.
    EXPECT_EQ(pool.Count(), 64u);
    TRecordsBitmap* none = nullptr;
    // Releasing a null pointer adds no entry, so the pool cannot later hand out null from it.
    pool.Release(none);
    EXPECT_EQ(pool.Count(), 64u);
    pool.Clear();
    EXPECT_EQ(pool.Count(), 0u);

    // The free functions follow the same contract: the pointer is null once it has been released.
    TRecordsBitmap* global = AcquireRecordsBitmap();
    ReleaseRecordsBitmap(global);
    EXPECT_EQ(global, nullptr);
}

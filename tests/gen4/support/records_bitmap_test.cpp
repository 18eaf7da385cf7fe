#include "gen4/support/records_bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <vector>

using namespace varnok4;

namespace {

void SetRange(TRecordsBitmap& b, int32_t from, int32_t to) {
    for (int32_t n = from; n <= to; ++n) b.SetBit(n);
}

// Fails when any bit of the allocated buffer above the size is set.
void ExpectClearAboveSize(const TRecordsBitmap& b) {
    const int32_t words = b.GetAllocatedBytes() / 4;
    for (int64_t p = int64_t(b.GetSize()) + 1; p <= int64_t(words) * 32; ++p) {
        const uint32_t word = b.GetBits()[(p - 1) / 32];
        ASSERT_EQ((word >> ((p - 1) % 32)) & 1u, 0u) << "stale bit at " << p;
    }
}

}  // namespace

TEST(RecordsBitmap, NewBitmapIsEmptyWithNoBuffer) {
    TRecordsBitmap b;
    EXPECT_EQ(b.GetSize(), 0);
    EXPECT_EQ(b.GetBits(), nullptr);
    EXPECT_EQ(b.GetAllocatedBytes(), 0);
    EXPECT_EQ(b.GetWordCount(), 0);
    EXPECT_EQ(b.GetBitCapacity(), 0);
    EXPECT_EQ(b.GetLastWordBits(), 0);
    EXPECT_EQ(b.CountBits(), 0);
    int32_t pos = 0;
    EXPECT_FALSE(b.FindNext(pos, 1));
    pos = 1;
    EXPECT_FALSE(b.FindPrior(pos, 1));
    EXPECT_EQ(pos, 1);
    b.SetAll();
    b.Invert();
    b.ClearAll();
    EXPECT_EQ(b.CountBits(), 0);
}

TEST(RecordsBitmap, SizeFieldsAndBufferGrowth) {
    struct Case {
        int32_t n, capacity, lastBits, words;
    };
    const Case cases[] = {{1, 32, 1, 1}, {32, 32, 0, 1}, {33, 64, 1, 2}, {64, 64, 0, 2}, {100, 128, 4, 4}};
    for (const Case& c : cases) {
        TRecordsBitmap b;
        b.SetSize(c.n);
        EXPECT_EQ(b.GetBitCapacity(), c.capacity) << c.n;
        EXPECT_EQ(b.GetLastWordBits(), c.lastBits) << c.n;
        EXPECT_EQ(b.GetWordCount(), c.words) << c.n;
        // Words come with the positions marked.
        EXPECT_EQ(b.GetAllocatedBytes(), 0) << c.n;
        b.SetBit(c.n);
        EXPECT_EQ(b.GetAllocatedBytes(), 4) << c.n;
        EXPECT_EQ(b.GetBits()[c.words - 1], 1u << ((c.n - 1) % 32)) << c.n;
        EXPECT_EQ(b.GetAllocatedBytes(), c.words * 4) << c.n;
    }

    // The buffer never shrinks while the size does; size 0 frees it.
    TRecordsBitmap b;
    b.SetSize(100);
    b.SetBit(1);
    b.SetBit(100);
    b.SetSize(10);
    EXPECT_EQ(b.GetAllocatedBytes(), 16);
    EXPECT_EQ(b.GetWordCount(), 1);
    b.SetSize(0);
    EXPECT_EQ(b.GetBits(), nullptr);
    EXPECT_EQ(b.GetAllocatedBytes(), 0);
    b.SetSize(-5);  // a negative count is no count
    EXPECT_EQ(b.GetSize(), 0);
}

// A view grows by one position per appended record: the buffer must grow in
// steps that shrink in number as it grows, not word by word (each step may copy
// the whole buffer), and stay clear above the size throughout.
TEST(RecordsBitmap, OneByOneGrowthTakesFewBufferSteps) {
    TRecordsBitmap b;
    int32_t steps = 0;
    int32_t allocated = 0;
    for (int32_t n = 1; n <= 1000000; ++n) {
        b.SetSize(n);
        b.SetBit(n);
        if (b.GetAllocatedBytes() != allocated) {
            ++steps;
            allocated = b.GetAllocatedBytes();
        }
    }
    EXPECT_LT(steps, 40);
    EXPECT_GE(b.GetAllocatedBytes(), b.GetWordCount() * 4);
    EXPECT_EQ(b.CountBits(), 1000000);
    b.SetSize(40);
    b.SetSize(5000);
    EXPECT_EQ(b.CountBits(), 40);
    ExpectClearAboveSize(b);
}

// A bitmap sized to a large table that holds the one record of a key equality
// owns a few words around it, whatever the record's number, and answers as a
// fully allocated bitmap does in every combination the filters make.
TEST(RecordsBitmap, FewRecordsOfALargeTableOwnFewWords) {
    constexpr int32_t N = 1000000;
    for (const int32_t record : {1, 31, 32, 33, 500000, N - 1, N}) {
        TRecordsBitmap filter, view, full;
        filter.SetSize(N);
        filter.SetBit(record);
        full.SetBufferSize((N + 31) / 32 * 4);
        full.SetSize(N);
        full.SetBit(record);
        EXPECT_EQ(filter.GetAllocatedBytes(), 4) << record;
        EXPECT_TRUE(filter.GetBit(record));
        EXPECT_FALSE(filter.GetBit(record == N ? 1 : record + 1));
        EXPECT_FALSE(filter.GetBit(N - record / 2));
        // The view starts as the filter and narrows by every record.
        view.Assign(filter);
        TRecordsBitmap every;
        every.SetSize(N);
        every.SetAll();
        view.AndBitmap(every);
        EXPECT_LE(view.GetAllocatedBytes(), 8) << record;
        EXPECT_EQ(view.CountBits(), 1);
        int32_t position = 0;
        ASSERT_TRUE(view.FindNext(position, 1));
        EXPECT_EQ(position, record);
        position = N + 1;
        ASSERT_TRUE(view.FindPrior(position, 1));
        EXPECT_EQ(position, record);
        // A second record far away widens the window; the answers stay those of
        // the full bitmap.
        const int32_t other = record > N / 2 ? 7 : N - 7;
        view.SetBit(other);
        full.SetBit(other);
        for (const int32_t p : {1, 7, record, other, N - 7, N}) EXPECT_EQ(view.GetBit(p), full.GetBit(p)) << p;
        EXPECT_EQ(view.CountBits(), full.CountBits());
        view.ClearBit(record);
        full.ClearBit(record);
        view.OrBitmap(filter);
        full.OrBitmap(filter);
        view.Invert();
        full.Invert();
        EXPECT_EQ(view.CountBits(), N - 2);
        EXPECT_EQ(full.CountBits(), N - 2);
        for (const int32_t p : {1, 7, record, other, N - 7, N}) EXPECT_EQ(view.GetBit(p), full.GetBit(p)) << p;
        // An index walk that marks a few records takes a word or two.
        TRecordsBitmap run;
        run.SetSize(N);
        run.SetEach(3, [&](int32_t i) { return record > N - 3 ? N - 2 + i : record + i; });
        EXPECT_EQ(run.CountBits(), 3);
        EXPECT_LE(run.GetAllocatedBytes(), 8) << record;
    }
}

TEST(RecordsBitmap, SetAllAndInvertStopAtSize) {
    TRecordsBitmap b;
    b.SetSize(33);
    b.SetAll();
    EXPECT_EQ(b.CountBits(), 33);
    EXPECT_EQ(b.GetBits()[0], 0xFFFFFFFFu);
    EXPECT_EQ(b.GetBits()[1], 1u);  // word 1 holds exactly position 33

    TRecordsBitmap c;
    c.SetSize(40);
    c.Invert();
    EXPECT_EQ(c.CountBits(), 40);
    EXPECT_FALSE(c.GetBit(41));
    ExpectClearAboveSize(c);
    c.Invert();
    EXPECT_EQ(c.CountBits(), 0);
}

TEST(RecordsBitmap, PositionsOutsideTheSizeAreClearAndIgnored) {
    TRecordsBitmap b;
    b.SetSize(40);
    b.SetAll();
    for (int32_t n : {0, -1, INT32_MIN, 41, 64, 1000000, INT32_MAX}) {
        EXPECT_FALSE(b.GetBit(n)) << n;
        b.SetBit(n);
        b.ClearBit(n);
    }
    EXPECT_EQ(b.CountBits(), 40);
    ExpectClearAboveSize(b);

    // After a shrink the buffer still holds the old words: they must stay clear.
    b.SetSize(10);
    b.SetBit(20);
    EXPECT_EQ(b.CountBits(), 10);
    b.SetSize(40);
    EXPECT_FALSE(b.GetBit(20));
}

TEST(RecordsBitmap, ShrinkAndGrowExposesNoStaleBits) {
    TRecordsBitmap b;
    b.SetSize(100);
    b.SetAll();
    b.SetSize(10);
    EXPECT_EQ(b.CountBits(), 10);
    b.SetSize(100);
    EXPECT_EQ(b.CountBits(), 10);
    for (int32_t n = 11; n <= 100; ++n) ASSERT_FALSE(b.GetBit(n)) << n;
    int32_t pos = 10;
    EXPECT_FALSE(b.FindNext(pos, 1));
}

TEST(RecordsBitmap, FindAcrossWordsAndLongRuns) {
    struct Case {
        const char* name;
        int32_t size, setFrom, setTo;  // the set positions
        bool forward;
        int32_t start, count;
        bool found;
        int32_t result;  // the position afterwards
    };
    const Case cases[] = {
        {"only 64, from 0", 100, 64, 64, true, 0, 1, true, 64},
        {"only 64, from 65 back", 100, 64, 64, false, 65, 1, true, 64},
        {"only 64, from 64 on", 100, 64, 64, true, 64, 1, false, 64},
        {"only 64, from 64 back", 100, 64, 64, false, 64, 1, false, 64},
        {"full run, 40th after 5", 100, 1, 100, true, 5, 40, true, 45},
        {"full run, 3rd before 101", 100, 1, 100, false, 101, 3, true, 98},
        {"full run, count too large", 100, 1, 100, true, 5, 96, false, 5},
        {"full run, last exactly", 100, 1, 100, true, 5, 95, true, 100},
        {"full run, first backwards", 100, 1, 100, false, 101, 100, true, 1},
        {"full run, past first", 100, 1, 100, false, 101, 101, false, 101},
        {"from far above N", 100, 1, 100, false, 5000, 1, true, 100},
        {"from below 0", 100, 1, 100, true, -7, 1, true, 1},
        {"count 0 finds nothing", 100, 1, 100, true, 5, 0, false, 5},
        {"word 31 to word 32", 96, 32, 33, true, 31, 2, true, 33},
        {"word 33 back to 32", 96, 32, 33, false, 34, 2, true, 32},
        {"empty words skipped", 5000, 4999, 5000, true, 1, 2, true, 5000},
        {"empty words skipped back", 5000, 1, 2, false, 5001, 2, true, 1},
        {"nothing set", 5000, 0, -1, true, 0, 1, false, 0},
        {"nothing set back", 5000, 0, -1, false, 5001, 1, false, 5001},
    };
    for (const Case& c : cases) {
        TRecordsBitmap b;
        b.SetSize(c.size);
        SetRange(b, c.setFrom, c.setTo);
        int32_t pos = c.start;
        const bool found = c.forward ? b.FindNext(pos, c.count) : b.FindPrior(pos, c.count);
        EXPECT_EQ(found, c.found) << c.name;
        EXPECT_EQ(pos, c.result) << c.name;
    }
}

TEST(RecordsBitmap, AndOrCombineUpToSize) {
    TRecordsBitmap a, b;
    a.SetSize(70);
    b.SetSize(70);
    SetRange(a, 1, 40);
    SetRange(b, 30, 70);
    TRecordsBitmap both;
    both.Assign(a);
    both.AndBitmap(b);
    EXPECT_EQ(both.CountBits(), 11);  // 30..40
    int32_t pos = 0;
    ASSERT_TRUE(both.FindNext(pos, 1));
    EXPECT_EQ(pos, 30);
    a.OrBitmap(b);
    EXPECT_EQ(a.CountBits(), 70);

    // A larger other bitmap brings nothing above this size; a smaller one counts as
    // clear beyond its words.
    TRecordsBitmap small, large;
    small.SetSize(40);
    large.SetSize(100);
    large.SetAll();
    small.OrBitmap(large);
    EXPECT_EQ(small.CountBits(), 40);
    ExpectClearAboveSize(small);
    TRecordsBitmap tiny;
    tiny.SetSize(10);
    tiny.SetAll();
    large.AndBitmap(tiny);
    EXPECT_EQ(large.CountBits(), 10);
    large.SetAll();
    large.OrBitmap(tiny);
    EXPECT_EQ(large.CountBits(), 100);
}

TEST(RecordsBitmap, AssignTakesSizeAndBitsWithoutStrays) {
    TRecordsBitmap small, large;
    small.SetSize(20);
    SetRange(small, 5, 7);
    large.SetSize(200);
    large.SetAll();
    large.Assign(small);
    EXPECT_EQ(large.GetSize(), 20);
    EXPECT_EQ(large.CountBits(), 3);
    ExpectClearAboveSize(large);
    large.SetSize(200);
    EXPECT_EQ(large.CountBits(), 3);

    // Into a smaller one, and onto itself.
    TRecordsBitmap target;
    target.SetSize(3);
    large.SetAll();
    target.Assign(large);
    EXPECT_EQ(target.GetSize(), 200);
    EXPECT_EQ(target.CountBits(), 200);
    target.Assign(target);
    EXPECT_EQ(target.CountBits(), 200);
}

TEST(RecordsBitmap, LargestRecordNumber) {
    // Capacity arithmetic must not overflow at the top of the int32 range.
    TRecordsBitmap b;
    b.SetSize(INT32_MAX);
    EXPECT_EQ(b.GetBitCapacity(), int64_t(INT32_MAX) + 1);
    EXPECT_EQ(b.GetWordCount(), 67108864);
    b.SetBit(INT32_MAX);
    b.SetBit(INT32_MAX - 40);
    EXPECT_TRUE(b.GetBit(INT32_MAX));
    int32_t pos = INT32_MAX - 100;
    ASSERT_TRUE(b.FindNext(pos, 2));
    EXPECT_EQ(pos, INT32_MAX);
    EXPECT_FALSE(b.FindNext(pos, 1));
    ASSERT_TRUE(b.FindPrior(pos, 1));
    EXPECT_EQ(pos, INT32_MAX - 40);
    b.SetSize(INT32_MAX - 1);
    EXPECT_FALSE(b.GetBit(INT32_MAX));
}

// Random operations against a plain vector of flags.
TEST(RecordsBitmap, MatchesSimpleModelUnderRandomOperations) {
    std::mt19937 rng(20240611);
    auto pick = [&](int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng); };

    TRecordsBitmap b, other;
    std::vector<bool> model, otherModel;
    auto resize = [](TRecordsBitmap& bm, std::vector<bool>& m, int32_t n) {
        bm.SetSize(n);
        m.resize(size_t(n), false);
    };
    auto count = [](const std::vector<bool>& m) {
        int32_t c = 0;
        for (bool v : m) c += v;
        return c;
    };

    for (int step = 0; step < 20000; ++step) {
        const int32_t n = int32_t(model.size());
        switch (pick(0, 11)) {
            case 0: {  // resize, mostly small changes, sometimes across many words
                const int32_t to = pick(0, 3) == 0 ? pick(0, 400) : std::max(0, n + pick(-40, 40));
                resize(b, model, to);
                break;
            }
            case 1:
            case 2:
                if (n > 0) {
                    const int32_t p = pick(1, n);
                    b.SetBit(p);
                    model[size_t(p - 1)] = true;
                }
                break;
            case 3:
                if (n > 0) {
                    const int32_t p = pick(1, n);
                    b.ClearBit(p);
                    model[size_t(p - 1)] = false;
                }
                break;
            case 4: {  // a run, so full words appear
                if (n == 0) break;
                const int32_t from = pick(1, n), to = std::min(n, from + pick(0, 100));
                const bool value = pick(0, 1) == 1;
                for (int32_t p = from; p <= to; ++p) {
                    value ? b.SetBit(p) : b.ClearBit(p);
                    model[size_t(p - 1)] = value;
                }
                break;
            }
            case 5:
                b.Invert();
                model.flip();
                break;
            case 6: {
                const int kind = pick(0, 1);
                kind ? b.SetAll() : b.ClearAll();
                model.assign(model.size(), kind == 1);
                break;
            }
            case 7:
            case 8: {  // combine with a bitmap of the same size and random content
                resize(other, otherModel, n);
                other.ClearAll();
                otherModel.assign(otherModel.size(), false);
                for (int32_t i = 0; i < n / 2; ++i) {
                    const int32_t p = pick(1, n);
                    other.SetBit(p);
                    otherModel[size_t(p - 1)] = true;
                }
                const bool isAnd = pick(0, 1) == 1;
                isAnd ? b.AndBitmap(other) : b.OrBitmap(other);
                for (size_t i = 0; i < model.size(); ++i)
                    model[i] = isAnd ? (model[i] && otherModel[i]) : (model[i] || otherModel[i]);
                break;
            }
            case 9: {  // assign through a copy of another size
                TRecordsBitmap copy;
                copy.SetSize(pick(0, 300));
                copy.SetAll();
                copy.Assign(b);
                b.Assign(copy);
                break;
            }
            default:
                break;  // searches only
        }

        ASSERT_EQ(b.GetSize(), int32_t(model.size())) << "step " << step;
        ASSERT_EQ(b.CountBits(), count(model)) << "step " << step;
        const int32_t size = b.GetSize();
        const int32_t start = pick(-1, size + 2), want = pick(1, 70);

        // Expected answers by a plain scan.
        int32_t expectNext = -1, seen = 0;
        for (int32_t p = std::max(start + 1, 1); p <= size; ++p)
            if (model[size_t(p - 1)] && ++seen == want) {
                expectNext = p;
                break;
            }
        int32_t expectPrior = -1;
        seen = 0;
        for (int32_t p = std::min(start - 1, size); p >= 1; --p)
            if (model[size_t(p - 1)] && ++seen == want) {
                expectPrior = p;
                break;
            }

        int32_t pos = start;
        ASSERT_EQ(b.FindNext(pos, want), expectNext != -1) << "step " << step;
        ASSERT_EQ(pos, expectNext != -1 ? expectNext : start) << "step " << step;
        pos = start;
        ASSERT_EQ(b.FindPrior(pos, want), expectPrior != -1) << "step " << step;
        ASSERT_EQ(pos, expectPrior != -1 ? expectPrior : start) << "step " << step;
        if (size > 0) {
            const int32_t p = pick(1, size);
            ASSERT_EQ(b.GetBit(p), bool(model[size_t(p - 1)])) << "step " << step;
        }
        if (step % 64 == 0) ExpectClearAboveSize(b);
    }
}

// The run of leading set positions and the bounds of the words that hold bits,
// against a plain vector of flags: random operations in the states where the
// two meet (every position set, a run followed by single bits, few bits far
// apart in a large bitmap), combined with bitmaps in every such state and of
// other sizes, and searched from both ends.
namespace {

class ModelledBitmap {
public:
    TRecordsBitmap Bits;
    std::vector<bool> Model;

    int32_t Size() const { return int32_t(Model.size()); }
    void Resize(int32_t n) {
        Bits.SetSize(n);
        Model.resize(size_t(std::max(n, 0)), false);
    }
    void Set(int32_t p) {
        Bits.SetBit(p);
        if (p >= 1 && p <= Size()) Model[size_t(p - 1)] = true;
    }
    void Clear(int32_t p) {
        Bits.ClearBit(p);
        if (p >= 1 && p <= Size()) Model[size_t(p - 1)] = false;
    }
    void All(bool value) {
        value ? Bits.SetAll() : Bits.ClearAll();
        Model.assign(Model.size(), value);
    }
    // The first clear position (size + 1 when every one is set).
    int32_t FirstClear() const {
        for (int32_t p = 1; p <= Size(); ++p)
            if (!Model[size_t(p - 1)]) return p;
        return Size() + 1;
    }
    bool At(int32_t p) const { return p >= 1 && p <= Size() && Model[size_t(p - 1)]; }
};

// The kinds of content a bitmap is given.
enum class TFill { Empty, Every, Run, RunAndBits, Sparse, Dense, Tail };

void Fill(ModelledBitmap& b, TFill fill, std::mt19937& rng) {
    auto pick = [&](int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng); };
    const int32_t n = b.Size();
    b.All(false);
    if (n == 0) return;
    switch (fill) {
        case TFill::Empty: break;
        case TFill::Every: b.All(true); break;
        case TFill::Run:
        case TFill::RunAndBits: {
            // Positions set in ascending order from 1 make the run.
            const int32_t run = pick(0, n);
            for (int32_t p = 1; p <= run; ++p) b.Set(p);
            if (fill == TFill::RunAndBits)
                for (int i = 0; i < 8; ++i) b.Set(pick(1, n));
            break;
        }
        case TFill::Sparse:
            for (int i = pick(1, 4); i > 0; --i) b.Set(pick(1, n));
            break;
        case TFill::Dense:
            for (int32_t i = 0; i < n / 2; ++i) b.Set(pick(1, n));
            break;
        case TFill::Tail:
            // Every position, then the lower part cleared: the rest leaves the run.
            b.All(true);
            for (int32_t p = pick(1, n); p >= 1; --p) b.Clear(p);
            break;
    }
}

// Compares every answer of the bitmap with the model's.
void ExpectMatches(const ModelledBitmap& b, std::mt19937& rng, int step) {
    auto pick = [&](int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng); };
    const TRecordsBitmap& bits = b.Bits;
    const int32_t size = b.Size();
    ASSERT_EQ(bits.GetSize(), size) << "step " << step;
    // The set positions in order answer every search by their index.
    std::vector<int32_t> set;
    for (int32_t p = 1; p <= size; ++p)
        if (b.At(p)) set.push_back(p);
    const int32_t count = int32_t(set.size());
    ASSERT_EQ(bits.CountBits(), count) << "step " << step;

    // Starts at and beyond both ends, at the edge of the leading run, and anywhere.
    const int32_t edge = b.FirstClear();
    const int32_t starts[] = {-1, 0, 1, size, size + 1, size + 2, edge - 1, edge, edge + 1, pick(-1, size + 2),
                              pick(-1, size + 2)};
    for (int32_t start : starts) {
        for (int32_t want : {1, 2, pick(1, 70), pick(1, count + 1)}) {
            const int64_t after = std::upper_bound(set.begin(), set.end(), start) - set.begin();
            const int64_t below = std::lower_bound(set.begin(), set.end(), start) - set.begin();
            const int64_t next = after + want - 1, prior = below - want;
            const bool nextFound = next < count, priorFound = prior >= 0;
            int32_t pos = start;
            ASSERT_EQ(bits.FindNext(pos, want), nextFound) << "step " << step << " from " << start;
            ASSERT_EQ(pos, nextFound ? set[size_t(next)] : start) << "step " << step << " from " << start;
            pos = start;
            ASSERT_EQ(bits.FindPrior(pos, want), priorFound) << "step " << step << " from " << start;
            ASSERT_EQ(pos, priorFound ? set[size_t(prior)] : start) << "step " << step << " from " << start;
        }
    }
    for (int i = 0; i < 8 && size > 0; ++i) {
        const int32_t p = pick(1, size);
        ASSERT_EQ(bits.GetBit(p), b.At(p)) << "step " << step << " position " << p;
    }
}

// Runs `steps` random operations on bitmaps of at most `maxSize` positions.
void RunAgainstModel(uint32_t seed, int32_t maxSize, int steps) {
    std::mt19937 rng(seed);
    auto pick = [&](int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng); };
    auto anyFill = [&] { return TFill(pick(0, 6)); };
    ModelledBitmap b;
    b.Resize(pick(0, maxSize));
    Fill(b, anyFill(), rng);

    for (int step = 0; step < steps; ++step) {
        const int32_t n = b.Size();
        switch (pick(0, 14)) {
            case 0: {  // resize: small changes, across many words, to nothing
                const int kind = pick(0, 5);
                b.Resize(kind == 0 ? 0 : kind == 1 ? pick(0, maxSize) : std::clamp(n + pick(-40, 40), 0, maxSize));
                break;
            }
            case 1:  // anywhere, or just after the leading run, or outside 1..N
                if (n > 0) b.Set(pick(0, 2) == 0 ? std::min(b.FirstClear(), n) : pick(1, n));
                b.Set(pick(0, 1) == 0 ? 0 : n + 1);
                break;
            case 2:  // inside the leading run, at its ends, or anywhere
                if (n > 0) {
                    const int32_t edge = b.FirstClear();
                    const int kind = pick(0, 3);
                    b.Clear(kind == 0 ? 1 : kind == 1 ? std::max(1, edge - 1) : kind == 2 ? pick(1, std::max(1, edge - 1))
                                                                                          : pick(1, n));
                }
                break;
            case 3: {  // a run of positions set or cleared, so full words appear
                if (n == 0) break;
                const int32_t from = pick(1, n), to = std::min(n, from + pick(0, 100));
                const bool value = pick(0, 1) == 1;
                for (int32_t p = from; p <= to; ++p) value ? b.Set(p) : b.Clear(p);
                break;
            }
            case 13: {  // many positions at once, some outside 1..N or in the run
                std::vector<int32_t> positions(size_t(pick(0, 300)));
                for (int32_t& p : positions) p = pick(-2, n + 2);
                b.Bits.SetEach(int32_t(positions.size()), [&](int32_t i) { return positions[size_t(i)]; });
                for (int32_t p : positions)
                    if (p >= 1 && p <= n) b.Model[size_t(p - 1)] = true;
                break;
            }
            case 4:
                b.Bits.Invert();
                b.Model.flip();
                break;
            case 5: b.All(pick(0, 1) == 1); break;
            case 6: Fill(b, anyFill(), rng); break;
            case 7:
            case 8:
            case 9: {  // combine with a bitmap in any state, mostly of the same size
                ModelledBitmap other;
                const int kind = pick(0, 5);
                other.Resize(kind == 0 ? pick(0, n) : kind == 1 ? std::min(maxSize, n + pick(1, 80)) : n);
                Fill(other, anyFill(), rng);
                const bool isAnd = pick(0, 1) == 1;
                isAnd ? b.Bits.AndBitmap(other.Bits) : b.Bits.OrBitmap(other.Bits);
                for (int32_t p = 1; p <= n; ++p) {
                    const bool theirs = other.At(p);
                    b.Model[size_t(p - 1)] = isAnd ? (b.At(p) && theirs) : (b.At(p) || theirs);
                }
                break;
            }
            case 10: {  // take the content of a bitmap of another size and state
                ModelledBitmap other;
                other.Resize(pick(0, maxSize));
                Fill(other, anyFill(), rng);
                b.Bits.Assign(other.Bits);
                b.Model = other.Model;
                break;
            }
            case 11: {  // with itself
                const bool isAnd = pick(0, 1) == 1;
                isAnd ? b.Bits.AndBitmap(b.Bits) : b.Bits.OrBitmap(b.Bits);
                b.Bits.Assign(b.Bits);
                break;
            }
            case 12: {  // the words show every set position, and only those
                const uint32_t* words = b.Bits.GetBits();
                for (int32_t p = 1; p <= n; ++p)
                    ASSERT_EQ(((words[(p - 1) / 32] >> ((p - 1) % 32)) & 1u) != 0, b.At(p)) << "step " << step;
                ExpectClearAboveSize(b.Bits);
                break;
            }
            default: break;  // searches only
        }
        ExpectMatches(b, rng, step);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace

TEST(RecordsBitmap, RunsAndBoundsMatchSimpleModel) {
    // Small bitmaps meet every word edge; large ones hold few bits far apart.
    RunAgainstModel(7, 300, 6000);
    RunAgainstModel(11, 20000, 1500);
}

// The states that cost nothing must give the same answers as bits would, at the
// ends of the run and of the bitmap.
TEST(RecordsBitmap, EveryPositionAsARun) {
    TRecordsBitmap b;
    b.SetSize(1000000);
    b.SetAll();
    EXPECT_EQ(b.CountBits(), 1000000);
    int32_t pos = 0;
    ASSERT_TRUE(b.FindNext(pos, 1000000));
    EXPECT_EQ(pos, 1000000);
    pos = 1000001;
    ASSERT_TRUE(b.FindPrior(pos, 1000000));
    EXPECT_EQ(pos, 1);

    // Growing adds clear positions; set again, every position is set.
    b.SetSize(1000005);
    EXPECT_EQ(b.CountBits(), 1000000);
    EXPECT_FALSE(b.GetBit(1000001));
    for (int32_t n = 1000001; n <= 1000005; ++n) b.SetBit(n);
    pos = 1000001;
    b.ClearBit(500000);  // splits the run
    EXPECT_EQ(b.CountBits(), 1000004);
    ASSERT_TRUE(b.FindPrior(pos, 500001));  // 1000000 down to 500001, then 499999
    EXPECT_EQ(pos, 499999);
    EXPECT_FALSE(b.GetBit(500000));

    // Inverting a bitmap with every position set, or none, and an AND with one point.
    b.SetAll();
    b.Invert();
    EXPECT_EQ(b.CountBits(), 0);
    pos = 0;
    EXPECT_FALSE(b.FindNext(pos, 1));
    b.Invert();
    EXPECT_EQ(b.CountBits(), 1000005);
    TRecordsBitmap point;
    point.SetSize(1000005);
    point.SetBit(765432);
    b.AndBitmap(point);
    EXPECT_EQ(b.CountBits(), 1);
    pos = 0;
    ASSERT_TRUE(b.FindNext(pos, 1));
    EXPECT_EQ(pos, 765432);
    pos = 1000006;
    ASSERT_TRUE(b.FindPrior(pos, 1));
    EXPECT_EQ(pos, 765432);
    EXPECT_FALSE(b.FindNext(pos, 1));
    EXPECT_FALSE(b.FindPrior(pos, 1));
}

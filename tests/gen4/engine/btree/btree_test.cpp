// The B-tree against a sorted reference: random inserts and deletes, with every
// invariant of the tree checked after each operation, and ordinals, record
// numbers and range counts compared with positions in the reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>

#include "gen4/engine/btree/btree_test_support.h"

using namespace varnok4;
using namespace varnok4_test;

namespace {

struct RandomCase {
    const char* Name;
    TreeOptions Options;
    int32_t Operations;
    uint32_t KeyRange;   // keys are drawn from 1..KeyRange
    int32_t MostKeys;    // inserts stop here, so that the tree also shrinks
};

void PrintTo(const RandomCase& c, std::ostream* out) { *out << c.Name; }

class BTreeRandomTest : public ::testing::TestWithParam<RandomCase> {};

// Ordinal of `key` in the reference (1-based), as the tree must count it.
template <class Reference>
int32_t OrdinalIn(const Reference& reference, const TKey& key) {
    return int32_t(std::distance(reference.begin(), reference.find(key))) + 1;
}

TEST_P(BTreeRandomTest, MatchesSortedReference) {
    const RandomCase& c = GetParam();
    TreeHarness h(c.Options);
    const bool counted = c.Options.Slot != TextIndexSlot;
    auto reference = h.NewReference();
    std::mt19937 random(20261214);
    auto draw = [&](uint32_t range) { return std::uniform_int_distribution<uint32_t>(1, range)(random); };

    for (int32_t op = 0; op < c.Operations; ++op) {
        // Grow through the first half, shrink through the second.
        const bool grow = op < c.Operations / 2 ? draw(10) <= 7 : draw(10) <= 3;
        if ((grow && int32_t(reference.size()) < c.MostKeys) || reference.empty()) {
            const uint32_t value = draw(c.KeyRange);
            const TKey key = h.Key(value, value);
            if (reference.count(key)) continue;
            h.Insert(value);
            reference.insert(key);
        } else {
            auto it = reference.begin();
            std::advance(it, draw(uint32_t(reference.size())) - 1);
            h.Delete(TreeHarness::ValueOf(it->data()));
            reference.erase(it);
        }
        ASSERT_EQ(h.CheckTree(reference), "") << "after operation " << op;
        if (!counted || reference.empty() || op % 7 != 0) continue;

        // Positions by key and by ordinal agree with the reference.
        h.ResetView();
        auto it = reference.begin();
        std::advance(it, draw(uint32_t(reference.size())) - 1);
        const int32_t ordinal = OrdinalIn(reference, *it);
        ASSERT_TRUE(h.Tree.GotoKeyCounting(it->data()));
        EXPECT_EQ(h.Position.Ordinal, ordinal);
        h.Tree.GotoOrdinal(ordinal);
        EXPECT_EQ(h.Compare(TKey(h.Tree.GetCurrentKey(), h.Tree.GetCurrentKey() + c.Options.KeySize), *it), 0);
        EXPECT_FALSE(h.Position.Bof || h.Position.Eof);

        // A range between two drawn numbers counts the keys between them.
        uint32_t low = draw(c.KeyRange);
        uint32_t high = draw(c.KeyRange);
        TKey start = h.Key(low, 0);
        TKey end = h.Key(high, 0xFFFFFFFF);
        h.Tree.SetRangeStartKey(start.data());
        h.Tree.SetRangeEndKey(end.data());
        h.Tree.ActivateRange();
        h.Tree.UpdateRangeOrdinals();
        const int64_t inRange =
            h.Compare(start, end) > 0
                ? 0
                : std::distance(reference.lower_bound(start), reference.upper_bound(end));
        EXPECT_EQ(h.Position.GetRecordCount(), inRange) << low << ".." << high;
        if (inRange > 0) {
            EXPECT_EQ(h.Position.RangeFirstOrdinal, OrdinalIn(reference, *reference.lower_bound(start)));
        }
    }

    // The tree as written to the file reads back the same.
    h.FlushAndReopen();
    ASSERT_EQ(h.CheckTree(reference), "");
    while (!reference.empty()) {
        h.Delete(TreeHarness::ValueOf(reference.begin()->data()));
        reference.erase(reference.begin());
        ASSERT_EQ(h.CheckTree(reference), "") << reference.size() << " keys left";
    }
    EXPECT_EQ(h.Pages.GetRootPage(), 0);
}

// Key sizes chosen for the fan-outs they give on 4096-byte pages: 450 and 575
// bytes hold 8 and 7 entries per page (merges and redistributions come often),
// 1361 bytes (the largest key such a page takes) 2 per branch, so branches of
// one entry occur.
INSTANTIATE_TEST_SUITE_P(
    Shapes, BTreeRandomTest,
    ::testing::Values(
        RandomCase{"SmallKeys", {.KeySize = 8}, 3000, 5000, 1200},
        RandomCase{"EightPerPage", {.KeySize = 450}, 3000, 3000, 500},
        RandomCase{"SevenPerPageTightCache", {.KeySize = 575, .SmallCache = true}, 1500, 2000, 300},
        RandomCase{"TwoPerBranch", {.KeySize = 1361}, 800, 1000, 120},
        RandomCase{"NonUniqueDescending", {.KeySize = 200, .Unique = false, .Descending = true}, 1500, 3000, 400},
        RandomCase{"CompressedLeaves", {.KeySize = 120, .Compression = IndexCompressionFull}, 2500, 100000, 900},
        RandomCase{"FullTextSlotKeepsNoCounts",
                   {.KeySize = TextIndexKeySize, .Compression = IndexCompressionFull, .Slot = TextIndexSlot},
                   4000, 100000, 1500}),
    [](const ::testing::TestParamInfo<RandomCase>& info) { return std::string(info.param.Name); });

// Appends in ascending order take the remembered right edge of the tree; a
// second walk over the same cache (another cursor of the program) that appends
// after them, deletes the last key or inserts below, and a reload of the table,
// must each send the next append back to a search. The keys the tree holds, and
// what `KeyExists` answers, follow the reference throughout.
struct RightEdgeCase {
    const char* Name;
    TreeOptions Options;
};

void PrintTo(const RightEdgeCase& c, std::ostream* out) { *out << c.Name; }

class BTreeRightEdgeTest : public ::testing::TestWithParam<RightEdgeCase> {
protected:
    BTreeRightEdgeTest() : h(GetParam().Options), other(h, h.Pages, otherPosition) {
        other.SelectIndex(h.Options.Slot, &h.Comparator);
    }

    TreeHarness h;
    // A second walk over the same cache: another cursor of the program.
    TBTreePosition otherPosition;
    TBTree other;
};

TEST_P(BTreeRightEdgeTest, AppendsFollowChangesMadeByOtherWalks) {
    auto reference = h.NewReference();
    uint32_t next = 10;  // ascending values step by 10; values in between go below
    for (int32_t op = 1; op <= 2500; ++op) {
        next += 10;
        const TKey key = h.Key(next, next);
        EXPECT_FALSE(h.Tree.KeyExists(key.data())) << next;
        if (op % 7 == 0) {
            other.InsertKey(key.data(), int32_t(next));
        } else {
            h.Insert(next);
        }
        reference.insert(key);
        EXPECT_TRUE(h.Tree.KeyExists(key.data())) << next;
        if (op % 11 == 0) {
            // The other walk takes the last key away; the next append reuses it.
            other.DeleteKey(key.data());
            reference.erase(key);
            EXPECT_FALSE(h.Tree.KeyExists(key.data())) << next;
            next -= 10;
        }
        if (op % 13 == 0) {
            const uint32_t below = next - 15;
            if (!reference.count(h.Key(below, below))) {
                h.Insert(below);
                reference.insert(h.Key(below, below));
                EXPECT_TRUE(h.Tree.KeyExists(h.Key(below, below).data()));
            }
        }
        if (op % 17 == 0) {
            // Another program changed the table: the cache is read afresh.
            h.File->FlushBuffers(false);
            h.File->FreeBuffers();
            h.Table.Refusals = 1;
        }
        if (op % 250 == 0) {
            ASSERT_EQ(h.CheckTree(reference), "") << "after operation " << op;
        }
    }
    ASSERT_EQ(h.CheckTree(reference), "");
    h.FlushAndReopen();
    ASSERT_EQ(h.CheckTree(reference), "");
}

// A unique check that finds its key missing leaves the path pinned for the
// insert of that key that follows. An insert of another key, a change of the
// path's pages by another walk, or a release in between send the insert back
// to a search; a check whose read is refused holds the path it found on its
// second descent; a key the index holds keeps nothing. The keys follow the
// reference, and no page stays pinned afterwards.
TEST_P(BTreeRightEdgeTest, UniqueCheckHandsItsPathToTheInsert) {
    auto reference = h.NewReference();
    auto insert = [&](TBTree& tree, uint32_t value) {
        const TKey key = h.Key(value, value);
        tree.InsertKey(key.data(), int32_t(value));
        reference.insert(key);
    };
    uint32_t next = 10;
    for (int32_t op = 1; op <= 1500; ++op) {
        next += 10;
        // Every fifth check is for a key below the right edge.
        const uint32_t value = op % 5 == 0 && next > 200 ? next - 105 - uint32_t(op % 7) * 10 : next;
        const TKey key = h.Key(value, value);
        if (op % 6 == 4) {
            // Another program changed the table: the check's first read is
            // refused and its descent starts again.
            h.File->FlushBuffers(false);
            h.File->FreeBuffers();
            h.Table.Refusals = 1;
        }
        const bool held = reference.count(key) != 0;
        ASSERT_EQ(h.Tree.KeyExistsForInsert(key.data()), held) << value;
        if (held) continue;
        switch (op % 6) {
            case 1:  // another walk inserts next to it
                insert(other, value + 1);
                break;
            case 2:  // this walk inserts another key first
                insert(h.Tree, value + 2);
                break;
            case 3:  // the check is given up
                h.Tree.ReleaseHeldPaths();
                break;
            case 4:
                ASSERT_EQ(h.Table.Refusals, 0);
                break;
            default:
                break;
        }
        insert(h.Tree, value);
        ASSERT_TRUE(h.Tree.KeyExists(key.data())) << value;
        if (op % 250 == 0) {
            ASSERT_EQ(h.CheckTree(reference), "") << "after operation " << op;
        }
    }
    h.Tree.ReleaseHeldPaths();
    ASSERT_EQ(h.CheckTree(reference), "");
    for (int32_t n = 1; n <= h.Pages.GetPageCount(); ++n) {
        TPage* page = nullptr;
        ASSERT_TRUE(h.Pages.ReadIndexPage(n, page));
        EXPECT_EQ(page->PinCount, 1u) << "page " << n;
        h.Pages.ReleasePage(page);
    }
    h.FlushAndReopen();
    ASSERT_EQ(h.CheckTree(reference), "");
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, BTreeRightEdgeTest,
    ::testing::Values(RightEdgeCase{"SmallKeys", {.KeySize = 8}},
                      RightEdgeCase{"TightCache", {.KeySize = 200, .SmallCache = true}},
                      RightEdgeCase{"NonUniqueCompressed",
                                    {.KeySize = 40, .Unique = false, .Compression = IndexCompressionFull}}),
    [](const ::testing::TestParamInfo<RightEdgeCase>& info) { return std::string(info.param.Name); });

}  // namespace

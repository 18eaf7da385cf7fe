// Positioning on the B-tree: by key, by record number, at the edges of the view,
// with ranges, filters and the sorted key list, and the steps along the leaves.
#include <gtest/gtest.h>

#include <initializer_list>

#include "gen4/engine/btree/btree_test_support.h"
#include "gen4/engine/core/engine_test_support.h"

using namespace varnok4;
using namespace varnok4_test;

namespace {

// Twenty keys 10, 20, ..., 200 (record numbers the same), eight keys a leaf so
// that the walks cross leaf pages.
class BTreeWalkTest : public ::testing::Test {
protected:
    BTreeWalkTest() : h({.KeySize = 506}) {
        for (uint32_t v = 10; v <= 200; v += 10) h.Insert(v);
        h.ResetView();
    }

    // Value and record number are the same, so K(70) is the seventh key, with ordinal 70 / 10 = 7.
    // A value that was not inserted, such as 75, gives a probe that falls between two keys.
    TKey K(uint32_t v) const { return h.Key(v, v); }
    // Both ends are in place before the range is activated. UpdateRangeOrdinals comes last because
    // the ordinals depend on the ends, and the record count of a ranged view is read from them.
    void SetRange(uint32_t low, uint32_t high) {
        h.Tree.SetRangeStartKey(K(low).data());
        h.Tree.SetRangeEndKey(K(high).data());
        h.Tree.ActivateRange();
        h.Tree.UpdateRangeOrdinals();
    }
    // Only these records are visible.
    void ShowOnly(std::initializer_list<uint32_t> records) {
        // The bits are record numbers, and ClearAll drops those of an earlier call in the same
        // test. FilteredCount takes the length of the list and knows nothing of a range, so a test
        // that combines both may have to correct it. The filter stays on until Filtered is
        // cleared.
        TBTreePosition& p = h.Position;
        p.Filtered = true;
        p.FilterBitmap.SetSize(1000);
        p.FilterBitmap.ClearAll();
        for (uint32_t r : records) p.FilterBitmap.SetBit(int32_t(r));
        p.FilteredCount = int32_t(records.size());
    }
    void StandOn(uint32_t v) {
        // A failed ASSERT returns from this helper only, so the test goes on from wherever the
        // cursor is. The counting search also sets Ordinal, which the step tests then count on
        // from.
        ASSERT_TRUE(h.Tree.GotoKeyCounting(K(v).data()));
    }

    // googletest makes a new fixture for each test, so a test may damage the tree or leave a range
    // behind without touching the others.
    TreeHarness h;
};

struct GotoKeyCase {
    const char* Name;
    uint32_t RangeLow, RangeHigh;  // 0, 0: no range
    uint32_t Key;
    bool Nearest;
    bool Found;
    // Also gives the expected ordinal, Lands / 10. A value of 10 in a case that finds nothing
    // means the cursor did not move.
    uint32_t Lands;  // the key the cursor stands on afterwards
    bool Eof;
};

TEST_F(BTreeWalkTest, GotoKeyLandsOnTheKeyOrTheNearestOne) {
    // With Nearest, a missing key leads to the next one above it: 75 gives 80. Where the view has
    // no key above the probe, the cursor takes the last key of the view and sets Eof: 205 gives
    // 200, and 121 in 50..125 gives 120 because 130 is past the end.
    const GotoKeyCase cases[] = {
        {"exact", 0, 0, 70, false, true, 70, false},
        {"missing stays put", 0, 0, 75, false, false, 10, false},
        {"missing nearest", 0, 0, 75, true, false, 80, false},
        {"below every key", 0, 0, 5, true, false, 10, false},
        {"above every key", 0, 0, 205, true, false, 200, true},
        {"in range", 50, 120, 120, false, true, 120, false},
        {"nearest in range", 50, 120, 75, true, false, 80, false},
        {"below the range", 50, 120, 30, true, false, 50, false},
        {"above the range", 50, 120, 150, true, false, 120, true},
        {"outside the range stays put", 50, 120, 150, false, false, 10, false},
        // The key after 121 lies beyond the range end: back to the range's last key.
        {"nothing after it in the range", 50, 125, 121, true, false, 120, true},
    };
    for (const GotoKeyCase& c : cases) {
        SCOPED_TRACE(c.Name);
        h.ResetView();
        // The start on 10 comes before the range is set because 10 lies outside 50..120. A search
        // that fails without Nearest therefore leaves the cursor on a key outside the range.
        StandOn(10);
        if (c.RangeLow != 0) SetRange(c.RangeLow, c.RangeHigh);
        EXPECT_EQ(h.Tree.GotoKey(K(c.Key).data(), c.Nearest, false), c.Found);
        EXPECT_EQ(h.CurrentValue(), c.Lands);
        // Ordinals count from the first key of the index even under a range: 120 is 12 here, not
        // 8.
        EXPECT_EQ(h.Position.Ordinal, int32_t(c.Lands / 10));
        EXPECT_EQ(h.Position.Eof, c.Eof);
        EXPECT_FALSE(h.Position.Bof);
    }
}

TEST_F(BTreeWalkTest, GotoKeyInAFilteredViewLandsOnVisibleKeysOnly) {
    // Nothing visible follows 100, so the search falls back to the last visible key, 30, and sets
    // Eof.
    ShowOnly({30});
    EXPECT_FALSE(h.Tree.GotoKey(K(100).data(), true, false));
    EXPECT_EQ(h.CurrentValue(), 30u);
    EXPECT_TRUE(h.Position.Eof);

    ShowOnly({10, 50, 90});
    // Key 40 is in the tree but hidden, so the result is false and the cursor goes on to 50, the
    // next visible key.
    EXPECT_FALSE(h.Tree.GotoKey(K(40).data(), true, false));
    EXPECT_EQ(h.CurrentValue(), 50u);
    EXPECT_FALSE(h.Tree.GotoKey(K(60).data(), false, false)) << "invisible keys are not found";
    EXPECT_TRUE(h.Tree.GotoKey(K(90).data(), false, false));
    EXPECT_EQ(h.Position.GetRecNo(), 9) << "filters do not renumber";
}

TEST_F(BTreeWalkTest, GotoKeyInAnEmptyViewClearsThePosition) {
    // No key lies between 10 and 20, so the range is active but empty. Both edges are then set at
    // once, and there is no ordinal and no current key.
    SetRange(15, 18);
    EXPECT_EQ(h.Position.GetRecordCount(), 0);
    EXPECT_FALSE(h.Tree.GotoKey(K(16).data(), true, false));
    EXPECT_TRUE(h.Position.Bof && h.Position.Eof);
    EXPECT_EQ(h.Position.Ordinal, 0);
    EXPECT_EQ(h.Tree.GetCurrentKey(), nullptr);
}

TEST_F(BTreeWalkTest, KeepEdgesKeepsAnEdgeOnlyWhereTheCursorStillIs) {
    StandOn(10);
    // The flag is set by hand, so the check after the search shows whether GotoKey kept or cleared
    // it. The last argument asks for it to be kept.
    h.Position.Bof = true;
    EXPECT_TRUE(h.Tree.GotoKey(K(10).data(), false, true));
    EXPECT_TRUE(h.Position.Bof) << "still on the first key";

    h.Position.Bof = true;
    EXPECT_TRUE(h.Tree.GotoKey(K(50).data(), false, true));
    EXPECT_FALSE(h.Position.Bof);
    EXPECT_EQ(h.CurrentValue(), 50u) << "the probe moves back";

    h.Position.Eof = true;
    EXPECT_FALSE(h.Tree.GotoKey(K(300).data(), true, true));
    EXPECT_TRUE(h.Position.Eof);
    EXPECT_EQ(h.CurrentValue(), 200u);
}

struct OrdinalCase {
    const char* Name;
    uint32_t RangeLow, RangeHigh;
    // The list does not own its values. They live as long as the array of cases it is initialized
    // in, so a copy of a case must not outlive that array.
    std::initializer_list<uint32_t> Visible;  // empty: no filter
    int32_t RecNo;
    uint32_t Lands;
    bool Bof, Eof;
};

TEST_F(BTreeWalkTest, GotoOrdinalMovesToARecordNumber) {
    // In a range, record r is ordinal first + r - 1: record 3 of 50..120 is 5 + 3 - 1 = 7, key 70.
    // Hidden keys keep their numbers, so record 5 is key 50 and, when hidden, gives way to 70. Bof
    // is set only if no visible key lies before the one asked for, which is why record 3 with {70,
    // 90} sets it and record 5 with {10, 70, 90} does not.
    const OrdinalCase cases[] = {
        {"inside", 0, 0, {}, 7, 70, false, false},
        {"zero", 0, 0, {}, 0, 10, true, false},
        {"beyond the count", 0, 0, {}, 25, 200, false, true},
        // Record numbers count from the range's first key (ordinal 5 here).
        {"range starting above the first key", 50, 120, {}, 3, 70, false, false},
        {"below the range", 50, 120, {}, 0, 50, true, false},
        {"beyond the range", 50, 120, {}, 9, 120, false, true},
        {"invisible key", 0, 0, {10, 70, 90}, 5, 70, false, false},
        {"before the first visible key", 0, 0, {70, 90}, 3, 70, true, false},
        {"after the last visible key", 0, 0, {70, 90}, 15, 90, false, true},
    };
    for (const OrdinalCase& c : cases) {
        SCOPED_TRACE(c.Name);
        h.ResetView();
        // ShowOnly in an earlier case leaves the filter on, and a case with an empty list must see
        // every key.
        h.Position.Filtered = false;
        if (c.RangeLow != 0) SetRange(c.RangeLow, c.RangeHigh);
        if (c.Visible.size() != 0) ShowOnly(c.Visible);
        h.Tree.GotoOrdinal(c.RecNo);
        EXPECT_EQ(h.CurrentValue(), c.Lands);
        EXPECT_EQ(h.Position.Bof, c.Bof);
        EXPECT_EQ(h.Position.Eof, c.Eof);
    }
}

TEST_F(BTreeWalkTest, RangeOrdinalsCountTheKeysBetweenTheEnds) {
    // First is the ordinal of the first key at or above Low, Last that of the last key at or below
    // High, and the count is Last - First + 1: 12 - 5 + 1 = 8. For 15..18 this gives 1 - 2 + 1 =
    // 0. For 205..1000 no key is at or above Low, so First is 0 and the view counts as empty
    // although Last is 20. Ends in reverse order give 0 for both.
    struct Case {
        uint32_t Low, High;
        int32_t First, Last, Count;
    } const cases[] = {
        {50, 120, 5, 12, 8}, {1, 1000, 1, 20, 20}, {15, 18, 2, 1, 0}, {120, 50, 0, 0, 0}, {205, 1000, 0, 20, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Low << ".." << c.High);
        SetRange(c.Low, c.High);
        EXPECT_EQ(h.Position.RangeFirstOrdinal, c.First);
        EXPECT_EQ(h.Position.RangeLastOrdinal, c.Last);
        EXPECT_EQ(h.Position.GetRecordCount(), c.Count);
    }
    h.Tree.ClearRange();
    EXPECT_FALSE(h.Position.RangeActive);
    EXPECT_EQ(h.Position.GetRecordCount(), 20);
}

TEST_F(BTreeWalkTest, FirstAndLastKeyOfTheView) {
    SetRange(45, 155);
    ShowOnly({30, 60, 70, 150, 160});
    // ShowOnly counted five records, but only 60, 70 and 150 lie within 45..155.
    h.Position.FilteredCount = 3;
    ASSERT_TRUE(h.Tree.GotoFirstKey());
    EXPECT_EQ(h.CurrentValue(), 60u);
    h.Tree.UpdateRangeOrdinals();
    // Counted from the range's first key, 50, this would be record 2; with the filter on it is 6.
    EXPECT_EQ(h.Position.GetRecNo(), 6) << "a filtered view numbers its keys from the first key of the index";
    ASSERT_TRUE(h.Tree.GotoLastKey());
    EXPECT_EQ(h.CurrentValue(), 150u);

    // FilteredCount is 2 here, so a count above zero does not mean that the range holds a visible
    // key.
    ShowOnly({30, 160});
    EXPECT_FALSE(h.Tree.GotoFirstKey()) << "nothing visible inside the range";
    EXPECT_TRUE(h.Position.Bof && h.Position.Eof);
}

TEST_F(BTreeWalkTest, SortedKeyListPositionsByBinarySearch) {
    ShowOnly({30, 90, 150});
    TBTreePosition& p = h.Position;
    // The list holds the same records as the bitmap, in key order, as a binary search needs.
    // KeyListPosition counts from 0, while Ordinal still counts all keys of the index, so 90 has
    // position 1 and ordinal 9.
    p.FilteredKeyList = {K(30), K(90), K(150)};
    p.KeyListIndex = 0;

    EXPECT_TRUE(h.Tree.GotoKey(K(90).data(), false, false));
    EXPECT_EQ(p.KeyListPosition, 1);
    EXPECT_EQ(p.Ordinal, 9);
    EXPECT_FALSE(h.Tree.GotoKey(K(100).data(), true, false));
    EXPECT_EQ(h.CurrentValue(), 150u);
    EXPECT_FALSE(p.Eof);
    EXPECT_FALSE(h.Tree.GotoKey(K(170).data(), true, false));
    EXPECT_EQ(h.CurrentValue(), 150u);
    EXPECT_TRUE(p.Eof);

    // Record 10 is the hidden key 100 and moves on to 150 without an edge. Record 1 lies before
    // the first listed key and record 16 after the last, so these set Bof and Eof.
    const struct {
        int32_t RecNo;
        uint32_t Lands;
        bool Bof, Eof;
    } ordinals[] = {{9, 90, false, false}, {10, 150, false, false}, {1, 30, true, false}, {16, 150, false, true}};
    for (const auto& c : ordinals) {
        SCOPED_TRACE(c.RecNo);
        h.Tree.GotoOrdinal(c.RecNo);
        EXPECT_EQ(h.CurrentValue(), c.Lands);
        EXPECT_EQ(p.Bof, c.Bof);
        EXPECT_EQ(p.Eof, c.Eof);
    }
    ASSERT_TRUE(h.Tree.GotoLastKey());
    EXPECT_EQ(p.KeyListPosition, 2);
}

TEST(BTreeNaturalOrder, RecordNumbersAreVisibleRecordSlots) {
    TreeHarness h;
    h.Tree.SelectIndex(NaturalOrderIndex, nullptr);
    TBTreePosition& p = h.Position;
    h.PhysicalRecords = 10;
    p.Filtered = true;
    p.FilterBitmap.SetSize(10);
    for (int32_t r : {2, 5, 7}) p.FilterBitmap.SetBit(r);
    p.FilteredCount = 3;

    // Without an index the ordinal counts set bits: the second of 2, 5 and 7 is slot 5.
    h.Tree.GotoOrdinal(2);
    EXPECT_EQ(p.GetPhysicalRecNo(), 5);
    EXPECT_EQ(p.GetRecNo(), 0) << "natural order has no record numbers";
    h.Tree.GotoOrdinal(0);
    EXPECT_EQ(p.PhysicalRecNo, 2);
    EXPECT_TRUE(p.Bof);
    // Only three records are visible. Asking for a fourth sets Eof but leaves the cursor on slot
    // 2, whereas an index order moves to its last key.
    h.Tree.GotoOrdinal(4);
    EXPECT_TRUE(p.Eof);
    EXPECT_EQ(p.PhysicalRecNo, 2);
    ASSERT_TRUE(h.Tree.GotoLastKey());
    EXPECT_EQ(p.PhysicalRecNo, 7);

    // Positions outside 1..10 are brought to the nearer end, and the filter is not consulted: slot
    // 4 is hidden and still reached. Zero is not raised to 1 as -3 is; it ends on 10, where 99 had
    // left the cursor.
    for (const auto& [asked, lands] : {std::pair{-3, 1}, {4, 4}, {99, 10}, {0, 10}}) {
        h.Tree.GotoPhysicalPosition(asked);
        EXPECT_EQ(p.PhysicalRecNo, lands) << asked;
    }
}

TEST_F(BTreeWalkTest, StepsFollowTheLeafChainAndCountOrdinals) {
    // A step on the position's own page copy, slot and ordinal.
    using TStep = TStepResult (TBTree::*)(TPage&, int32_t&, int32_t&);
    // The step gets the position's own fields by reference, so it moves the cursor itself, and a
    // failed step can leave it changed.
    auto step = [&](TStep kind) {
        TBTreePosition& p = h.Position;
        return (h.Tree.*kind)(*p.WorkPage, p.WorkSlot, p.Ordinal);
    };
    StandOn(10);
    for (uint32_t v = 20; v <= 200; v += 10) {
        ASSERT_TRUE(step(&TBTree::NextKey).Found);
        ASSERT_EQ(h.CurrentValue(), v);
        ASSERT_EQ(h.Position.Ordinal, int32_t(v / 10));
    }
    // At the end of the chain the step neither finds nor moves, so the ordinal stays 20 and the 19
    // steps back bring it to 1.
    TStepResult end = step(&TBTree::NextKey);
    EXPECT_FALSE(end.Found || end.Moved);
    for (uint32_t v = 190; v >= 10; v -= 10) ASSERT_TRUE(step(&TBTree::PriorKey).Found);
    EXPECT_FALSE(step(&TBTree::PriorKey).Found);
    EXPECT_EQ(h.Position.Ordinal, 1);

    SetRange(50, 70);
    StandOn(70);
    // The step moves first and checks the range afterwards, so a caller that must stay in the view
    // has to restore its position.
    TStepResult past = step(&TBTree::NextKeyInRange);
    EXPECT_FALSE(past.Found);
    EXPECT_TRUE(past.Moved) << "the step fails after it moved";
    EXPECT_EQ(h.CurrentValue(), 80u);
    h.Tree.ClearRange();

    ShowOnly({10, 200});
    StandOn(10);
    ASSERT_TRUE(step(&TBTree::NextFilteredKey).Found);
    EXPECT_EQ(h.CurrentValue(), 200u);
    EXPECT_EQ(h.Position.Ordinal, 20) << "every key passed counts";
    ASSERT_TRUE(step(&TBTree::PriorFilteredKey).Found);
    EXPECT_EQ(h.CurrentValue(), 10u);

    SetRange(50, 150);
    ShowOnly({30, 100});
    StandOn(100);
    EXPECT_FALSE(step(&TBTree::PriorFilteredKeyInRange).Found);
    EXPECT_LT(h.CurrentValue(), 50u);
    // The failed step left the cursor below the range, so it is put back before the other
    // direction is tried.
    StandOn(100);
    EXPECT_FALSE(step(&TBTree::NextFilteredKeyInRange).Found);
    EXPECT_GT(h.CurrentValue(), 150u);
}

TEST(BTreeLookups, ExactSearchOfANonUniqueIndexIgnoresTheRecordId) {
    TreeHarness h({.KeySize = 12, .Unique = false});
    for (uint32_t v = 1; v <= 50; ++v) h.Insert(v);
    h.ResetView();
    // An arbitrary mark: counting would have made it 40.
    h.Position.Ordinal = 3;
    ASSERT_TRUE(h.Tree.GotoKeyExact(h.Key(40, 999).data()));
    EXPECT_EQ(h.CurrentValue(), 40u);
    EXPECT_EQ(h.Position.Ordinal, 3) << "the ordinal is not counted";
    EXPECT_FALSE(h.Tree.GotoKeyExact(h.Key(51, 51).data()));
    EXPECT_FALSE(h.Tree.SearchKey(h.Key(40, 999).data())) << "a whole-key search needs the record id";
    EXPECT_TRUE(h.Tree.KeyExists(h.Key(40, 40).data()));
}

TEST_F(BTreeWalkTest, KeyReferenceExistsChecksRecordAndBranchKeys) {
    EXPECT_TRUE(h.Tree.KeyReferenceExists(K(70).data(), 70));
    EXPECT_FALSE(h.Tree.KeyReferenceExists(K(70).data(), 71));
    EXPECT_FALSE(h.Tree.KeyReferenceExists(K(75).data(), 75));

    // A branch key that no longer equals its child's first key.
    TPage* root = nullptr;
    ASSERT_TRUE(h.Pages.ReadIndexPage(h.Pages.GetRootPage(), root));
    ASSERT_TRUE(root->IsBranch());
    // The last entry leads to the leaf that holds 200. Lowering its key by 5 keeps it above every
    // key of the leaf before, as keys are 10 apart, so the search still reaches the right leaf and
    // only the comparison with the child's first key fails. Key 10 lies under another entry and is
    // not affected.
    const int32_t last = root->GetKeyCount();
    const uint32_t first = TreeHarness::ValueOf(root->GetKey(last));
    root->SetKey(last, K(first - 5).data());
    h.Pages.ReleasePage(root);
    EXPECT_FALSE(h.Tree.KeyReferenceExists(K(200).data(), 200));
    EXPECT_TRUE(h.Tree.KeyReferenceExists(K(10).data(), 10));
}

TEST_F(BTreeWalkTest, MarkKeyRangeInBitmapFollowsTheLeafChain) {
    StandOn(30);
    TRecordsBitmap bitmap;
    bitmap.SetSize(300);
    // The start slot counts too: 30 to 160 is (160 - 30) / 10 + 1 = 14 keys, more than the eight
    // of one leaf. The end key need not exist.
    ASSERT_TRUE(h.Tree.MarkKeyRangeInBitmap(*h.Position.WorkPage, h.Position.WorkSlot, K(165).data(), bitmap));
    EXPECT_EQ(bitmap.CountBits(), 14);
    EXPECT_TRUE(bitmap.GetBit(30) && bitmap.GetBit(160));
    EXPECT_FALSE(bitmap.GetBit(20) || bitmap.GetBit(170));
}

TEST(BTreeLookups, CountSequentialRecordsFollowsRunsOfRecordNumbers) {
    TreeHarness h({.KeySize = 8});
    for (uint32_t v : {1, 2, 3, 4, 5, 6, 8, 9}) h.Insert(v);
    h.ResetView();
    ASSERT_TRUE(h.Tree.GotoFirstKey());
    const TPage& page = *h.Position.WorkPage;
    // Slots 1 to 6 hold records 1 to 6, slots 7 and 8 hold 8 and 9. The start slot counts as one:
    // from slot 2 the run is 2 to 6, five records, and it breaks at the missing 7. Limit 3 cuts
    // the same run to three.
    const struct {
        int32_t Limit, Slot;
        bool Forward;
        int32_t Count;
    } cases[] = {{3, 2, true, 3}, {100, 2, true, 5}, {100, 7, true, 2}, {100, 4, false, 4}, {100, 8, false, 2},
                 {0, 1, true, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(h.Tree.CountSequentialRecords(page, c.Limit, c.Slot, c.Forward), c.Count)
            << c.Slot << (c.Forward ? " forwards" : " backwards") << " limit " << c.Limit;
    }
}

TEST(BTreeLookups, KeyViolationNamesTheIndex) {
    TreeHarness h;
    EVARNOKEngineError e = ExpectEngineError(VARNOK_KEYVIOL, [&] { h.Tree.RaiseKeyViolation(); });
    EXPECT_EQ(e.IndexName, "Primary");
    EXPECT_EQ(e.TableName, "Orders");
    EXPECT_EQ(e.DatabaseName, "Sales");
}

TEST_F(BTreeWalkTest, AWalkStartsAgainWhenTheTableChangedUnderneath) {
    // Flushing comes first so that the inserted pages are in the file. With the buffers freed, the
    // search has to read pages again, and a refusal can strike.
    h.File->FlushBuffers(false);
    h.File->FreeBuffers();
    h.Table.Refusals = 1;
    EXPECT_TRUE(h.Tree.GotoKey(K(130).data(), false, false));
    EXPECT_EQ(h.Table.Refused, 1);
    EXPECT_EQ(h.Position.Ordinal, 13);

    // A refused read in the middle of a descent, with the parent still pinned.
    h.File->FreeBuffers();
    TPage* root = nullptr;
    // Reading the root puts it back in the cache, so the descent gets past it and the refusal hits
    // the read of a page below.
    ASSERT_TRUE(h.Pages.ReadIndexPage(h.Pages.GetRootPage(), root));
    h.Pages.ReleasePage(root);
    h.Table.Refusals = 1;
    h.Tree.GotoOrdinal(17);
    EXPECT_EQ(h.Table.Refused, 2);
    EXPECT_EQ(h.CurrentValue(), 170u);

    // Steps report the retry to their caller.
    StandOn(80);
    h.File->FreeBuffers();
    h.Table.Refusals = 1;
    TBTreePosition& p = h.Position;
    while (p.WorkSlot < p.WorkPage->GetKeyCount()) h.Tree.NextKey(*p.WorkPage, p.WorkSlot, p.Ordinal);
    // The loop has reached the last slot of the leaf using only the position's page copy. This
    // step needs the next leaf, its read is refused, and the step returns Retry instead of
    // starting again as GotoKey does.
    EXPECT_TRUE(h.Tree.NextKey(*p.WorkPage, p.WorkSlot, p.Ordinal).Retry);
}

}  // namespace

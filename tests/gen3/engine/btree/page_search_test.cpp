/*
 * Checks where a search within one B-tree page lands and what the counting searches add to a
 * running ordinal. The fixture builds a three-entry page of the wanted type and selects an index
 * of the same key size on the position; the tests then pass keys on, between and outside the
 * entries. Results come back through reference arguments: a slot, counted from 1, and an ordinal,
 * which is added to and not set. Leaf and internal pages differ in what they count and in some
 * return values, so both types are tried.
 */
#include <gtest/gtest.h>

#include <vector>

#include "gen3/engine/btree/index_position.h"
#include "gen3/support/engine_exception.h"
#include "gen3/support/records_bitmap.h"
#include "memory_pages.h"

namespace varnok3 {
namespace {

using testing::TMemoryPages;
using Key = std::vector<uint8_t>;

// Five bytes, to match the KeySize of the descriptions below. Keys differ in the last byte alone.
Key K(uint8_t value) { return {1, 0, 0, 0, value}; }

// A page of keys 10, 20, 30 (references 7, 8, 9; internal subtree counts 5, 6, 7).
struct Fixture {
    explicit Fixture(uint8_t type) : Pages(Describe()) {
        TIndexDescription d;
        d.Slot = 1;
        d.KeySize = 5;
        d.Unique = true;
        Position.SelectIndex(&Pages, d, 0, 0);
        Page.Key = Describe();
        Page.SetPageType(type);
        for (int i = 0; i < 3; ++i) {
            // The insertion position is the number of entries in front of the new one, so it runs
            // 0, 1, 2, while search results count slots from 1.
            int32_t n = i;
            Page.InsertEntryAt(K(uint8_t(10 * (i + 1))).data(), n);
            Page.SetKeyReference(n, 7 + i);
            Page.SetSubtreeCount(n, 5 + i);
        }
    }
    static TPageKeyDescription Describe() {
        TPageKeyDescription d;
        d.KeySize = 5;
        d.IndexSlot = 1;
        d.Unique = true;
        return d;
    }
    TMemoryPages Pages;
    TIndexPosition Position;
    TPage Page;
};

struct SearchCase {
    uint8_t Key;
    // The last entry not above the key, or slot 1 when every entry is above it.
    int32_t SearchSlot;  // SearchKey / FindEntry
    // Like SearchSlot, but 0 for a key that belongs in front of the first entry.
    int32_t InsertSlot;  // FindInsertSlot
    // The first entry equal to or above the key, or the last entry when there is none.
    int32_t FirstNotBelowSlot;  // leaf SearchKeyCounting with first not below, and FindKeyCounting in leaves
};

TEST(PageSearch, LandingSlots) {
    const SearchCase cases[] = {
        {5, 1, 0, 1},   // below every entry
        {10, 1, 1, 1},  // equal entries always land on themselves
        {15, 1, 1, 2},
        {20, 2, 2, 2},
        {35, 3, 3, 3},  // above every entry: the last one
    };
    for (uint8_t type : {ptLeaf, ptInternal}) {
        Fixture f(type);
        const bool leaf = type == ptLeaf;
        for (const SearchCase& c : cases) {
            const Key key = K(c.Key);
            // True for 10 and 20 in this table. SearchKey reports such a match in a leaf alone,
            // while SearchKeyCounting reports it in both page types.
            const bool equal = c.Key % 10 == 0 && c.Key <= 30;
            int32_t slot = -1;
            EXPECT_EQ(f.Position.SearchKey(f.Page, key.data(), slot), equal && leaf) << int(c.Key);
            EXPECT_EQ(slot, c.SearchSlot) << int(c.Key);
            f.Position.FindEntry(f.Page, key.data(), slot);
            EXPECT_EQ(slot, c.SearchSlot);
            f.Position.FindInsertSlot(f.Page, key.data(), slot);
            EXPECT_EQ(slot, c.InsertSlot) << int(c.Key);

            // Counting forms add the counts before the landing slot.
            const int32_t before[] = {0, 0, 5, 11};  // internal: counts of entries before slot n
            // A leaf entry counts as one, an internal entry as its subtree count. Key 20 lands on
            // slot 2, which gives 100 + 1 = 101 in a leaf and 100 + 5 = 105 in an internal page.
            auto counted = [&](int32_t s) { return 100 + (leaf ? s - 1 : before[s]); };
            // Starting from 100 shows that the count is added to the caller's value. It has to be
            // set again before the next counting call, or the counts would pile up.
            int32_t ordinal = 100;
            EXPECT_EQ(f.Position.SearchKeyCounting(f.Page, key.data(), true, slot, ordinal), equal);
            // The first-not-below rule moves the landing in leaves alone: key 15 lands on slot 2
            // in a leaf but on slot 1 in an internal page.
            const int32_t firstNotBelow = leaf ? c.FirstNotBelowSlot : c.SearchSlot;
            EXPECT_EQ(slot, firstNotBelow) << int(c.Key);
            EXPECT_EQ(ordinal, counted(slot));
            ordinal = 100;
            f.Position.SearchKeyCounting(f.Page, key.data(), false, slot, ordinal);
            EXPECT_EQ(slot, c.SearchSlot);
            ordinal = 100;
            f.Position.FindKeyCounting(f.Page, ordinal, key.data(), slot);
            EXPECT_EQ(slot, firstNotBelow) << int(c.Key);
            EXPECT_EQ(ordinal, counted(slot));
            ordinal = 100;
            f.Position.FindKeyUpperCounting(f.Page, ordinal, key.data(), slot);
            EXPECT_EQ(slot, c.SearchSlot);
            EXPECT_EQ(ordinal, counted(slot));
        }
    }
}

TEST(PageSearch, EmptyPages) {
    Fixture f(ptLeaf);
    TPage empty;
    empty.Key = Fixture::Describe();
    empty.SetPageType(ptLeaf);
    const Key key = K(1);
    int32_t slot = 0;
    int32_t ordinal = 0;
    auto raises = [](auto&& work) {
        try {
            work();
        } catch (const EVARNOKEngineError& e) {
            return e.ErrorCode == VARNOK_INDEXCORRUPT;
        }
        return false;
    };
    EXPECT_TRUE(raises([&] { f.Position.SearchKey(empty, key.data(), slot); }));
    EXPECT_TRUE(raises([&] { f.Position.FindInsertSlot(empty, key.data(), slot); }));
    EXPECT_TRUE(raises([&] { f.Position.FindEntry(empty, key.data(), slot); }));
    EXPECT_TRUE(raises([&] { f.Position.SearchKeyCounting(empty, key.data(), true, slot, ordinal); }));
    EXPECT_TRUE(raises([&] { f.Position.CountConsecutiveReferences(empty, 10, 1, 1); }));
    // The two Find counting forms accept an empty page: they set the slot to 1 and leave the
    // ordinal alone. The slot goes back to 0 in between so that the second call has to set it too.
    f.Position.FindKeyCounting(empty, ordinal, key.data(), slot);
    EXPECT_EQ(slot, 1);
    slot = 0;
    f.Position.FindKeyUpperCounting(empty, ordinal, key.data(), slot);
    EXPECT_EQ(slot, 1);
    EXPECT_EQ(ordinal, 0);
}

TEST(PageSearch, ScanKeyCounting) {
    Fixture f(ptLeaf);
    struct Case {
        uint8_t Key, Limit;
        bool StopAbove;
        bool Result;
        int32_t Slot, Ordinal;
    };
    // With key 25 and limit 15, entry 10 is within the limit and 20 is beyond it, so the result is
    // slot 1 although 20 is still below the key.
    const Case cases[] = {
        {20, 30, false, true, 2, 1},    // equal entry in a leaf
        {15, 30, true, false, 2, 1},    // stops on the entry above
        {15, 30, false, false, 1, 0},   // walk ends: back one entry
        {25, 15, false, false, 1, 0},   // the limit ends the walk
        {40, 30, false, false, 3, 2},   // reaches the last entry
    };
    for (const Case& c : cases) {
        int32_t slot = 0;
        int32_t ordinal = 0;
        const Key key = K(c.Key);
        const Key limit = K(c.Limit);
        EXPECT_EQ(f.Position.ScanKeyCounting(f.Page, key.data(), c.StopAbove, slot, ordinal, limit.data()), c.Result)
            << int(c.Key);
        EXPECT_EQ(slot, c.Slot) << int(c.Key);
        EXPECT_EQ(ordinal, c.Ordinal) << int(c.Key);
    }
    // An equal entry of an internal page is found but reported false.
    Fixture g(ptInternal);
    // Slot 2 has one entry before it, whose subtree count is 5, hence the ordinal of 5.
    int32_t slot = 0;
    int32_t ordinal = 0;
    EXPECT_FALSE(g.Position.ScanKeyCounting(g.Page, K(20).data(), false, slot, ordinal, K(30).data()));
    EXPECT_EQ(slot, 2);
    EXPECT_EQ(ordinal, 5);
}

TEST(PageSearch, ConsecutiveReferencesAndMarks) {
    Fixture f(ptLeaf);
    int32_t at = 3;
    f.Page.InsertEntryAt(K(40).data(), at);
    f.Page.SetKeyReference(at, 11);
    // References 7, 8, 9, 11.
    EXPECT_EQ(f.Position.CountConsecutiveReferences(f.Page, 10, 1, 1), 3);
    // The arguments are the most entries to count, the step and the starting slot, which counts
    // itself. From slot 1 the run 7, 8, 9 breaks at 11; here the limit of 2 ends it sooner.
    EXPECT_EQ(f.Position.CountConsecutiveReferences(f.Page, 2, 1, 1), 2);
    EXPECT_EQ(f.Position.CountConsecutiveReferences(f.Page, 10, -1, 3), 3);
    EXPECT_EQ(f.Position.CountConsecutiveReferences(f.Page, 10, 1, 4), 1);

    TRecordsBitmap bitmap;
    bitmap.SetSize(20);
    // From slot 2 the entries 20 and 30 are marked, as the limit is inclusive, and the slot is
    // left on 4, the first entry beyond it.
    int32_t slot = 2;
    EXPECT_FALSE(f.Position.MarkReferencesUpTo(f.Page, K(30).data(), slot, bitmap));
    EXPECT_EQ(slot, 4);
    EXPECT_EQ(bitmap.CountBits(), 2);  // records 8 and 9
    bitmap.ClearAll();
    // The last call moved the slot, so it is set back. Key 50 is above every entry: the walk uses
    // up the page, returns true and marks 7, 8, 9 and 11.
    slot = 1;
    EXPECT_TRUE(f.Position.MarkReferencesUpTo(f.Page, K(50).data(), slot, bitmap));
    EXPECT_EQ(bitmap.CountBits(), 4);
}

}  // namespace
}  // namespace varnok3

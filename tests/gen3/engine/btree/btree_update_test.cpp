// Insertion and deletion against a sorted reference: after every step the tree's
// shape is checked (separators, counts, links, page types), and ordinals and
// range counts must equal the reference's.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "gen3/engine/btree/index_position.h"
#include "gen3/support/engine_exception.h"
#include "gen3/support/records_bitmap.h"
#include "memory_pages.h"

namespace varnok3 {
namespace {

using testing::TMemoryPages;
using Key = std::vector<uint8_t>;

// One way of building an index. Name becomes part of the test name in the parameterised runs and
// is left empty where a test builds its tree directly.
struct Config {
    const char* Name;
    uint16_t KeySize;
    uint8_t Packing;
    bool Unique;
    bool NoKeyCounts;
    bool Descending;
};

// Joins an index position to pages held in memory, so a test can change the tree through Position
// and then look at the pages it left behind.
class Tree {
public:
    // The settings go to both sides, the page store and the index position. They must agree,
    // because both work on the same page bytes.
    explicit Tree(const Config& c) : Pages(Describe(c)) {
        TIndexDescription d;
        d.Slot = 1;
        d.KeySize = c.KeySize;
        d.Packing = c.Packing;
        d.Unique = c.Unique;
        d.NoKeyCounts = c.NoKeyCounts;
        d.Descending = c.Descending;
        d.Name = "ByValue";
        Position.SelectIndex(&Pages, d, 0, 0);
    }
    // Static, so that a test can build another page store with the same settings before or without
    // using this tree's own.
    static TPageKeyDescription Describe(const Config& c) {
        TPageKeyDescription d;
        d.KeySize = c.KeySize;
        d.IndexSlot = 1;
        d.Packing = c.Packing;
        d.Unique = c.Unique;
        d.NoKeyCounts = c.NoKeyCounts;
        d.Descending = c.Descending;
        return d;
    }
    // Uses the index's own comparison, so a reference sorted by it follows the descending mode as
    // well.
    int Compare(const Key& a, const Key& b) const { return Position.CompareKeys(a.data(), b.data(), Size()); }
    int32_t Size() const { return Position.Index.KeySize; }

    // Walks the subtree of page n: returns its key count and checks every page,
    // collecting the leaves in order.
    int32_t Check(int32_t n, int depth, const Key* separator, std::vector<int32_t>& leaves) {
        TPage& page = Pages.Page(n);
        EXPECT_FALSE(page.Free) << n;
        // A page without keys must have been freed, never left in the tree. The return below keeps
        // GetKey(1) from reading an entry that is not there.
        EXPECT_GT(page.KeyCount, 0) << n;
        if (page.KeyCount == 0) return 0;
        if (separator != nullptr) {
            // A parent's entry repeats the first key of the page below it. If an insertion or
            // deletion at the front of a page forgot its parent, it shows here.
            EXPECT_EQ(Key(page.GetKey(1), page.GetKey(1) + Size()), *separator) << "separator of page " << n;
        }
        for (int32_t i = 2; i <= page.KeyCount; ++i) {
            // Strictly rising, so equal keys fail even in a non-unique index; there the keys
            // differ in their last four bytes.
            EXPECT_LT(Position.CompareKeys(page.GetKey(i - 1), page.GetKey(i), Size()), 0) << n;
        }
        const bool root = depth == 0;
        if (page.IsLeaf()) {
            // The type depends on the place as well as the level, so a root that has been split or
            // a page that became the root must have had its type changed.
            EXPECT_EQ(page.PageType, root ? ptRootLeaf : ptLeaf);
            leaves.push_back(n);
            return page.KeyCount;
        }
        EXPECT_EQ(page.PageType, root ? ptRootInternal : ptInternal);
        int32_t total = 0;
        for (int32_t i = 1; i <= page.KeyCount; ++i) {
            const Key sep(page.GetKey(i), page.GetKey(i) + Size());
            // Going through the entries from left to right collects the leaves in key order, which
            // the check of the leaf chain relies on.
            const int32_t below = Check(page.GetKeyReference(i), depth + 1, &sep, leaves);
            if (Pages.Key.KeepsCounts()) { EXPECT_EQ(page.GetSubtreeCount(i), below) << "count in page " << n; }
            // Adds up the keys really found below and not the stored counts, so a wrong count
            // cannot hide in the total.
            total += below;
        }
        return total;
    }

    // The ASSERT macros only leave this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well. The reference must be sorted in the order of the
    // tree.
    void CheckAgainst(const std::vector<Key>& reference) {
        // Checked first: each operation must give back the pages it pinned, also when it ended in
        // an error.
        ASSERT_EQ(Pages.Pinned, 0) << "a page was not released";
        if (reference.empty()) {
            // Root 0 stands for an index without pages, so there is nothing to walk.
            ASSERT_EQ(Pages.Root, 0);
            return;
        }
        std::vector<int32_t> leaves;
        ASSERT_EQ(Check(Pages.Root, 0, nullptr, leaves), int32_t(reference.size()));
        if (Pages.Key.KeepsCounts()) { ASSERT_EQ(Pages.Page(Pages.Root).GetTotalCount(), int32_t(reference.size())); }
        // The leaf chain runs through the leaves in order, both ways.
        for (size_t i = 0; i < leaves.size(); ++i) {
            TPage& leaf = Pages.Page(leaves[i]);
            // Page number 0 ends the chain at both sides.
            ASSERT_EQ(leaf.PriorPage, i == 0 ? 0u : uint32_t(leaves[i - 1]));
            ASSERT_EQ(leaf.NextPage, i + 1 == leaves.size() ? 0 : leaves[i + 1]);
        }
    }

    // Declared before Position, which keeps a pointer to it, so the pages are destroyed after
    // their user.
    TMemoryPages Pages;
    TIndexPosition Position;
};

// Builds a key of k bytes from a number below 5000, partly random middle bytes and, for a
// non-unique index, a record part in the last four bytes. The remaining bytes stay zero.
Key RandomKey(std::mt19937& random, int32_t k, bool unique) {
    Key key(k, 0);
    key[0] = 1;
    // Shared heads and zero tails, as field keys have.
    const uint32_t value = random() % 5000;
    // High byte first, so that comparing bytes compares numbers: 300 is stored as 1, 44.
    key[1] = uint8_t(value >> 8);
    key[2] = uint8_t(value);
    // Packed leaves hold many keys: random middles keep them from holding all.
    for (int i = 3; i < std::min(k - 4, 200); ++i) key[i] = uint8_t(random() % 3 ? random() : 0);
    if (!unique) {
        const uint32_t id = random();
        // Also high byte first: i = 0 shifts by 24 bits and i = 3 by none. This part keeps keys
        // with equal values apart.
        for (int i = 0; i < 4; ++i) key[k - 4 + i] = uint8_t(id >> (8 * (3 - i)));
    }
    return key;
}

class BTreeRandom : public ::testing::TestWithParam<Config> {};

TEST_P(BTreeRandom, MatchesSortedReference) {
    const Config c = GetParam();
    Tree tree(c);
    // Captures the tree by reference, so the set must not be used after the tree is gone.
    auto less = [&](const Key& a, const Key& b) { return tree.Compare(a, b) < 0; };
    std::set<Key, decltype(less)> reference(less);
    // A fixed seed makes every run take the same steps, so a step number in a failure message can
    // be reproduced.
    std::mt19937 random(11);
    for (int step = 0; step < 1500; ++step) {
        // Grow to a few levels, then shrink back to nothing.
        const bool insert = step < 900 ? random() % 4 != 0 : (reference.empty() ? false : random() % 4 == 0);
        if (insert || reference.empty()) {
            // An empty reference has nothing to delete, so early steps insert instead. Once the
            // shrinking phase has emptied the tree, the test is done.
            if (reference.empty() && step >= 900) break;
            Key key = RandomKey(random, c.KeySize, c.Unique);
            if (reference.count(key)) {
                // A key that is already there is not inserted again. In a unique index the tree
                // itself must also report it as existing.
                ASSERT_TRUE(tree.Position.UniqueKeyExists(key.data()) || !c.Unique);
                continue;
            }
            // The reference number is the step plus one, so it is never 0.
            tree.Position.InsertKey(key.data(), int32_t(step + 1));
            reference.insert(key);
        } else {
            auto at = reference.begin();
            std::advance(at, random() % reference.size());
            // The key's bytes belong to the set's element, so the tree deletes first and the
            // element is erased after it.
            tree.Position.DeleteKey(at->data());
            reference.erase(at);
        }
        // The check after each single step ties a broken page to the operation that broke it.
        std::vector<Key> sorted(reference.begin(), reference.end());
        ASSERT_NO_FATAL_FAILURE(tree.CheckAgainst(sorted)) << "step " << step;
        if (sorted.empty()) continue;
        if (c.NoKeyCounts) continue;  // without counts there are no ordinals
        // Ordinals: the count from the first key up to a key is its position.
        const size_t i = random() % sorted.size();
        bool restart = false;
        // Both ends belong to the range: up to sorted[2] there are three keys.
        ASSERT_EQ(tree.Position.CountKeysInRange(sorted.front().data(), sorted[i].data(), restart), int32_t(i + 1));
        // A range between two random bounds.
        Key a = RandomKey(random, c.KeySize, c.Unique);
        Key b = RandomKey(random, c.KeySize, c.Unique);
        // The bounds need not be stored keys. With 10, 20, 30 stored and the range 15 to 30, first
        // is position 1 and last is position 3, so two keys are expected. When a is above b the
        // answer must be 0.
        auto first = std::lower_bound(sorted.begin(), sorted.end(), a, less);
        auto last = std::upper_bound(sorted.begin(), sorted.end(), b, less);
        const int32_t expected = tree.Compare(a, b) > 0 ? 0 : int32_t(std::max<ptrdiff_t>(last - first, 0));
        ASSERT_EQ(tree.Position.CountKeysInRange(a.data(), b.data(), restart), expected) << "step " << step;
        ASSERT_FALSE(restart);
    }
    // Guards the test itself: a tree of few pages would pass without many splits having been
    // tried.
    EXPECT_GT(tree.Pages.NextPage, 10);  // the tree had several levels of pages
}

// Runs the suite's TEST_P bodies, the one below included, once for each mode. The three flags are
// Unique, NoKeyCounts and Descending. Long keys leave few entries to a page, so a few hundred keys
// already need several levels.
INSTANTIATE_TEST_SUITE_P(Modes, BTreeRandom,
                         ::testing::Values(Config{"Plain", 300, kpNone, true, false, false},
                                           Config{"NonUniquePrefixAndZeros", 200, kpBoth, false, false, false},
                                           Config{"TrailingZeros", 300, kpTrailingZeros, true, false, false},
                                           Config{"SharedPrefix", 300, kpSharedPrefix, false, false, false},
                                           Config{"NoKeyCounts", 120, kpNone, false, true, false},
                                           Config{"Descending", 120, kpNone, true, false, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_P(BTreeRandom, InsertsThatFailToSplitLeaveTheTreeAsItWas) {
    const Config c = GetParam();
    Tree tree(c);
    auto less = [&](const Key& a, const Key& b) { return tree.Compare(a, b) < 0; };
    std::set<Key, decltype(less)> reference(less);
    std::mt19937 random(23);
    int failed = 0;
    for (int step = 0; step < 600; ++step) {
        Key key = RandomKey(random, c.KeySize, c.Unique);
        if (reference.count(key)) continue;
        // Every third insert finds no page for a split it may need.
        tree.Pages.FailNewPage = step % 3 == 0;
        try {
            tree.Position.InsertKey(key.data(), int32_t(step + 1));
            // Reached only when InsertKey did not raise, so the reference never holds a key that
            // the tree refused.
            reference.insert(key);
            tree.Pages.FailNewPage = false;
            continue;
        } catch (const EVARNOKEngineError& error) {
            ASSERT_EQ(error.ErrorCode, VARNOK_TABLEFULL);
            ++failed;
        }
        // Switched off before the checks, and on the success path too, so that a failure stays
        // limited to the one insertion.
        tree.Pages.FailNewPage = false;
        std::vector<Key> sorted(reference.begin(), reference.end());
        ASSERT_NO_FATAL_FAILURE(tree.CheckAgainst(sorted)) << "step " << step;
        // The very first insertion already needs a page and fails at step 0. The tree is then
        // still empty and has no root to walk from.
        if (sorted.empty()) continue;
        // The leaves hold exactly the reference's keys.
        std::vector<int32_t> leaves;
        tree.Check(tree.Pages.Root, 0, nullptr, leaves);
        std::vector<Key> stored;
        for (int32_t n : leaves) {
            TPage& leaf = tree.Pages.Page(n);
            for (int32_t i = 1; i <= leaf.KeyCount; ++i) stored.emplace_back(leaf.GetKey(i), leaf.GetKey(i) + c.KeySize);
        }
        // CheckAgainst compares shape and counts; this compares the keys themselves, byte for byte
        // and in order, so a half-finished split cannot leave a key lost or doubled.
        ASSERT_EQ(stored, sorted) << "step " << step;
    }
    // Without enough failed splits the test would pass without having tested anything.
    EXPECT_GT(failed, 5);
}

// Makes the same key each time for the same value, so a test can rebuild a key to delete it or
// compare it. The value fills bytes 1 to 3, high byte first, so keys sort by number; it must stay
// below 2 to the power of 24.
Key Numbered(int32_t k, uint32_t value) {
    Key key(k, 0);
    key[0] = 1;
    key[1] = uint8_t(value >> 16);
    key[2] = uint8_t(value >> 8);
    key[3] = uint8_t(value);
    // Bytes that differ from key to key, so that packed entries stay long.
    std::mt19937 noise(value);
    for (int i = 4; i < std::min(k, 100); ++i) key[i] = uint8_t(noise());
    return key;
}

TEST(BTreeUpdate, FirstSplitMakesARootOfTwoLeaves) {
    Tree tree(Config{"", 200, kpNone, true, false, false});
    // An entry is the key of 200 bytes and a reference of 4.
    const int32_t capacity = PageDataSize / 204;  // 20 leaf entries
    // Steps of ten, 10 to 200, fill the root leaf exactly and leave room below for the key 5.
    for (int32_t i = 1; i <= capacity; ++i) tree.Position.InsertKey(Numbered(200, i * 10).data(), i);
    ASSERT_EQ(tree.Pages.Page(tree.Pages.Root).PageType, ptRootLeaf);
    tree.Position.InsertKey(Numbered(200, 5).data(), 99);
    TPage& root = tree.Pages.Page(tree.Pages.Root);
    ASSERT_EQ(root.PageType, ptRootInternal);
    ASSERT_EQ(root.KeyCount, 2);
    // The counts must include the key that caused the split: 21 in all.
    EXPECT_EQ(root.GetSubtreeCount(1) + root.GetSubtreeCount(2), capacity + 1);
    // The split page keeps c - c div 2 entries.
    EXPECT_EQ(root.GetSubtreeCount(1), (capacity + 1) - (capacity + 1) / 2);
    // The former root leaf must have lost its root type.
    EXPECT_EQ(tree.Pages.Page(root.GetKeyReference(1)).PageType, ptLeaf);
}

TEST(BTreeUpdate, LowestKeyBecomesEverySeparatorOnTheLeftmostPath) {
    Tree tree(Config{"", 300, kpNone, true, false, false});
    // The values 1001 to 1400 leave room below, so the key 1 becomes the first of the whole tree.
    for (int32_t i = 1; i <= 400; ++i) tree.Position.InsertKey(Numbered(300, 1000 + i).data(), i);
    const Key lowest = Numbered(300, 1);
    tree.Position.InsertKey(lowest.data(), 999);
    int32_t n = tree.Pages.Root;
    int levels = 0;
    // Follows the first reference of each level down to the leaf. The new lowest key must have
    // replaced the first separator in each page on the way.
    while (tree.Pages.Page(n).IsInternal()) {
        EXPECT_EQ(Key(tree.Pages.Page(n).GetKey(1), tree.Pages.Page(n).GetKey(1) + 300), lowest);
        n = tree.Pages.Page(n).GetKeyReference(1);
        ++levels;
    }
    // With only one internal level the test would not show that the change travels further up than
    // the leaf's parent.
    EXPECT_GE(levels, 2);
    EXPECT_EQ(Key(tree.Pages.Page(n).GetKey(1), tree.Pages.Page(n).GetKey(1) + 300), lowest);
}

TEST(BTreeUpdate, DeletingTheOnlyKeyEmptiesTheIndexAndTheFreedPageIsReused) {
    Tree tree(Config{"", 10, kpNone, true, false, false});
    const Key key = Numbered(10, 7);
    tree.Position.InsertKey(key.data(), 1);
    // Remembered, because the root is 0 once the only key is gone.
    const int32_t page = tree.Pages.Root;
    tree.Position.DeleteKey(key.data());
    EXPECT_EQ(tree.Pages.Root, 0);
    EXPECT_EQ(tree.Pages.FreeCount(), 1);
    tree.Position.InsertKey(key.data(), 1);
    // The new root must take the freed page before a new one is added.
    EXPECT_EQ(tree.Pages.Root, page);
    EXPECT_EQ(tree.Pages.NextPage, 2);  // the file did not grow
}

TEST(BTreeUpdate, PackedLeavesAreFreedOnlyWhenEmpty) {
    Tree tree(Config{"", 200, kpBoth, true, false, false});
    std::vector<Key> keys;
    // Rising values spread over the leaves in order, so each leaf holds an unbroken run of this
    // list.
    for (int32_t i = 1; i <= 300; ++i) keys.push_back(Numbered(200, i));
    for (size_t i = 0; i < keys.size(); ++i) tree.Position.InsertKey(keys[i].data(), int32_t(i + 1));
    std::vector<int32_t> leaves;
    tree.Check(tree.Pages.Root, 0, nullptr, leaves);
    // The second leaf needs a neighbour on both sides for the link checks at the end.
    ASSERT_GE(leaves.size(), 3u);
    const int32_t second = leaves[1];
    const int32_t count = tree.Pages.Page(second).KeyCount;
    // The index in keys of the second leaf's first key: if the first leaf holds 30 keys, they are
    // keys[0] to keys[29], and the second starts at keys[30].
    const int32_t firstIndex = tree.Pages.Page(leaves[0]).KeyCount;
    // Empty the second leaf but one entry: no merge happens.
    for (int32_t i = 0; i < count - 1; ++i) tree.Position.DeleteKey(keys[firstIndex + i].data());
    EXPECT_EQ(tree.Pages.Page(second).KeyCount, 1);
    EXPECT_FALSE(tree.Pages.Page(second).Free);
    tree.Position.DeleteKey(keys[firstIndex + count - 1].data());
    EXPECT_TRUE(tree.Pages.Page(second).Free);
    // The neighbours must now point at each other, past the freed page.
    EXPECT_EQ(tree.Pages.Page(leaves[0]).NextPage, leaves[2]);
    EXPECT_EQ(tree.Pages.Page(leaves[2]).PriorPage, uint32_t(leaves[0]));
}

TEST(BTreeUpdate, MissingKeysAndDamageRaiseIndexCorrupt) {
    Tree tree(Config{"", 10, kpNone, true, false, false});
    // Gives the engine's error code, or 0 when nothing was raised. Other exception types pass
    // through and fail the test.
    auto code = [](auto&& work) {
        try {
            work();
        } catch (const EVARNOKEngineError& e) {
            return int(e.ErrorCode);
        }
        return 0;
    };
    const Key key = Numbered(10, 3);
    // The index is still empty here, so even the first look for the key finds nothing.
    EXPECT_EQ(code([&] { tree.Position.DeleteKey(key.data()); }), VARNOK_INDEXCORRUPT);
    tree.Position.InsertKey(key.data(), 1);
    const Key other = Numbered(10, 4);
    // The key to be replaced, other, was never inserted; only key is in the index.
    EXPECT_EQ(code([&] { tree.Position.ReplaceKey(other.data(), key.data(), 1); }), VARNOK_INDEXCORRUPT);
    EXPECT_EQ(code([&] { tree.Position.RaiseKeyViolation(); }), VARNOK_KEYVIOL);
    // A root that names itself as its child: the descent stops at 64 levels.
    TPage& root = tree.Pages.Page(tree.Pages.Root);
    root.SetPageType(ptRootInternal);
    // From here on the pages are damaged by hand, directly in memory, and the order of the steps
    // matters because each one builds on the page left by the last.
    root.SetKeyReference(1, tree.Pages.Root);
    EXPECT_EQ(code([&] { tree.Position.SearchKey(other.data()); }), VARNOK_INDEXCORRUPT);
    EXPECT_EQ(code([&] { tree.Position.InsertKey(other.data(), 2); }), VARNOK_INDEXCORRUPT);
    // Each level of the failed descent must have released its page.
    EXPECT_EQ(tree.Pages.Pinned, 0);
    // A leaf chain that loops: marking a range ends instead of hanging.
    root.SetPageType(ptRootLeaf);
    root.SetNextPage(tree.Pages.Root);
    TKeyBuffer low{}, high{};
    // Bounds around everything keep the walk going past the last entry of the leaf, so it has to
    // follow the looping link.
    tree.Position.LowestKey(low.data());
    tree.Position.HighestKey(high.data());
    TRecordsBitmap bitmap;
    bitmap.SetSize(10);
    bool restart = false;
    EXPECT_EQ(code([&] { tree.Position.MarkKeyRangeInBitmap(low.data(), high.data(), restart, bitmap); }),
              VARNOK_INDEXCORRUPT);
    EXPECT_EQ(tree.Pages.Pinned, 0);
    // A parameter page where the tree expects entries is not searched: its
    // key count says nothing of the bytes it holds.
    uint8_t image[IndexPageSize] = {};
    image[PageTypeOffset] = ptParameter;
    PutInt16(image + PageKeyCountOffset, 60000);
    ASSERT_TRUE(root.LoadData(image, false));
    EXPECT_EQ(code([&] { tree.Position.SearchKey(other.data()); }), VARNOK_INDEXCORRUPT);
    bool counted = false;
    EXPECT_EQ(code([&] { tree.Position.CountKeysInRange(key.data(), other.data(), counted); }), VARNOK_INDEXCORRUPT);
    EXPECT_EQ(tree.Pages.Pinned, 0);
}

TEST(BTreeUpdate, MarkKeyRangeSetsTheRecordsOfTheRange) {
    Tree tree(Config{"", 200, kpNone, true, false, false});
    // Record i gets the value 2i, so odd numbers are bounds that lie between two keys.
    for (int32_t i = 1; i <= 100; ++i) tree.Position.InsertKey(Numbered(200, i * 2).data(), i);
    TRecordsBitmap bitmap;
    bitmap.SetSize(100);
    bool restart = false;
    // Keys 21..121 hold values 22..120: records 11..60.
    tree.Position.MarkKeyRangeInBitmap(Numbered(200, 21).data(), Numbered(200, 121).data(), restart, bitmap);
    EXPECT_EQ(bitmap.CountBits(), 50);
    EXPECT_TRUE(bitmap.GetBit(11));
    EXPECT_TRUE(bitmap.GetBit(60));
    EXPECT_FALSE(bitmap.GetBit(61));
    // Low above high marks nothing; the whole index marks every record.
    tree.Position.MarkKeyRangeInBitmap(Numbered(200, 50).data(), Numbered(200, 40).data(), restart, bitmap);
    // The 50 bits of the call before are gone, so marking starts from an empty bitmap and does not
    // add to it.
    EXPECT_EQ(bitmap.CountBits(), 0);
    TKeyBuffer low{}, high{};
    tree.Position.LowestKey(low.data());
    tree.Position.HighestKey(high.data());
    tree.Position.MarkKeyRangeInBitmap(low.data(), high.data(), restart, bitmap);
    EXPECT_EQ(bitmap.CountBits(), 100);
    EXPECT_EQ(tree.Position.CountKeysInRange(low.data(), high.data(), restart), 100);
}

// The index file drops its cached pages, pinned ones too, when a read finds the
// table changed: a walk must hold no page across a read.
class DroppingPages : public TMemoryPages {
public:
    using TMemoryPages::TMemoryPages;
    // Counts down to the chosen read, drops the pages and returns false, which tells the caller
    // that it must start over. The counter is then 0, so later reads go to the base class as
    // usual.
    bool GetPage(TDataCursor* cursor, uint8_t slot, int32_t n, TPage*& page) override {
        if (ChangeAtRead > 0 && --ChangeAtRead == 0) {
            // References to pages taken earlier are dead after this. A walk that still used one,
            // even only to release it, would touch freed memory.
            Pages.clear();
            return false;
        }
        return TMemoryPages::GetPage(cursor, slot, n, page);
    }
    int32_t ChangeAtRead = 0;  // the read (counted from 1) that finds the change
};

TEST(BTreeUpdate, RangeWalksHoldNoPageAcrossAReadThatFindsAChange) {
    const Config config{"", 200, kpNone, true, false, false};
    auto fill = [&](Tree& tree) {
        for (int32_t i = 1; i <= 100; ++i) tree.Position.InsertKey(Numbered(200, i * 2).data(), i);
    };
    // Two levels: the second read is the first leaf, the third its neighbour.
    for (bool counting : {false, true}) {
        SCOPED_TRACE(counting ? "count" : "mark");
        Tree tree(config);
        DroppingPages pages(Tree::Describe(config));
        // Redirects the position to the dropping store before the fill, so the tree's own pages
        // stay unused.
        tree.Position.Pages = &pages;
        fill(tree);
        // The read numbers below hold only for a root with leaves under it; a single leaf would
        // never need a third read.
        ASSERT_NE(pages.Page(pages.Root).PageType, ptRootLeaf);
        // A low key above every key of the first leaf lands on its last entry
        // and goes on to the next leaf.
        const TPage& first = pages.Page(pages.Page(pages.Root).GetKeyReference(1));
        // The first leaf holds the values 2 to 2n for n keys, so 2n + 1 lies above its last entry
        // and below the next leaf's first. With 11 keys: above 22 and below 24.
        const Key low = Numbered(200, first.KeyCount * 2 + 1);
        TKeyBuffer high{};
        tree.Position.HighestKey(high.data());
        // Set after the fill, whose own reads would otherwise use up the count.
        pages.ChangeAtRead = 3;
        bool restart = false;
        if (counting) {
            EXPECT_EQ(tree.Position.CountKeysInRange(low.data(), high.data(), restart), 0);
        } else {
            TRecordsBitmap bitmap;
            bitmap.SetSize(100);
            tree.Position.MarkKeyRangeInBitmap(low.data(), high.data(), restart, bitmap);
            EXPECT_EQ(bitmap.CountBits(), 0);
        }
        // An empty result alone would look like an empty range; restart tells the caller that the
        // walk was broken off and has to be repeated.
        EXPECT_TRUE(restart);
    }
}

}  // namespace
}  // namespace varnok3

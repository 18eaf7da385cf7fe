// The shape of the B-tree under inserts and deletes (splits, redistribution, the
// root's growth and hand-over), and damaged trees, which must be reported as a
// corrupt index rather than followed.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "gen4/engine/btree/btree_test_support.h"
#include "gen4/engine/core/engine_test_support.h"

using namespace varnok4;
using namespace varnok4_test;

namespace {

// Changes page `number` in the cache.
void Modify(TreeHarness& h, int32_t number, const std::function<void(TPage&)>& change) {
    TPage* page = nullptr;
    // A failed assertion returns from this helper alone; the calling test goes on with the page
    // unchanged.
    ASSERT_TRUE(h.Pages.ReadIndexPage(number, page));
    change(*page);
    // None of the callbacks passed in touches this mark, so it is set here, while the page is
    // still held.
    page->Modified = true;
    h.Pages.ReleasePage(page);
}

// Pages built by hand, for shapes that inserts reach only by long detours.
int32_t MakePage(TreeHarness& h, uint8_t type, const std::vector<TKey>& keys, const std::vector<int32_t>& references,
                 const std::vector<int64_t>& counts = {}) {
    // Answers the number of a new page that is neither linked to neighbours nor known as root;
    // Link and MakeRoot do that afterwards. The keys must come in index order, with one reference
    // each: a record number on a leaf, a child page on a branch. Counts are given for branches and
    // left out for leaves.
    TPage* page = nullptr;
    EXPECT_TRUE(h.Pages.AllocIndexPage(page));
    page->SetPageType(type);
    for (size_t i = 0; i < keys.size(); ++i) {
        // Slots are counted from 1, so the number of keys already on the page goes in, and the
        // calls that follow use slot as InsertKey leaves it.
        int32_t slot = int32_t(i);
        page->InsertKey(slot, keys[i].data());
        page->SetKeyReference(slot, references[i]);
        if (!counts.empty()) page->SetSubtreeCount(slot, int32_t(counts[i]));
        page->UpdateCompression(slot, true);
    }
    // The number is taken before the page is given back, since the pointer is not to be used after
    // that.
    const int32_t number = page->Number;
    h.Pages.ReleasePage(page);
    return number;
}

// Builds a leaf on which each value serves as key and as record number, the same pairing that
// h.Insert gives. Values must ascend.
int32_t Leaf(TreeHarness& h, const std::vector<uint32_t>& values) {
    std::vector<TKey> keys;
    std::vector<int32_t> records;
    for (uint32_t v : values) {
        keys.push_back(h.Key(v, v));
        records.push_back(int32_t(v));
    }
    return MakePage(h, ptLeaf, keys, records);
}

// Builds the level above finished pages: each entry repeats its child's first key and carries the
// number of keys below it. The children must therefore be filled first and must not be empty. Five
// leaves of one key each, 10 to 50, give the entries 10, 20, 30, 40 and 50 with a count of 1 each.
int32_t Branch(TreeHarness& h, const std::vector<int32_t>& children) {
    std::vector<TKey> keys;
    std::vector<int64_t> counts;
    for (int32_t child : children) {
        auto page = h.CopyPage(child);
        keys.emplace_back(page->GetKey(1), page->GetKey(1) + h.Options.KeySize);
        counts.push_back(page->GetTotalCount());
    }
    return MakePage(h, ptBranch, keys, children, counts);
}

// Chains the pages of one level from left to right, with 0 for no neighbour at either end. For
// {first, second}, first gets prior 0 and next second, second gets prior first and next 0.
void Link(TreeHarness& h, const std::vector<int32_t>& level) {
    for (size_t i = 0; i < level.size(); ++i) {
        Modify(h, level[i], [&](TPage& page) {
            page.SetPriorPage(i == 0 ? 0 : level[i - 1]);
            page.SetNextPage(i + 1 == level.size() ? 0 : level[i + 1]);
        });
    }
}

// A root carries a page type of its own, so setting the number alone is not enough: the damage
// cases below expect an insert to refuse a root of plain branch type.
void MakeRoot(TreeHarness& h, int32_t number) {
    Modify(h, number, [](TPage& page) { page.SetPageType(page.IsLeaf() ? ptRootLeaf : ptRootBranch); });
    h.Pages.SetRootPage(number);
}

TEST(BTreeShape, AnEmptyIndexGrowsARootLeafAndShrinksBackToNothing) {
    TreeHarness h;
    h.Insert(42);
    const int32_t root = h.Pages.GetRootPage();
    auto page = h.CopyPage(root);
    EXPECT_EQ(page->GetPageType(), ptRootLeaf);
    EXPECT_EQ(page->GetKeyCount(), 1);
    EXPECT_EQ(page->GetKeyReference(1), 42);

    h.Delete(42);
    EXPECT_EQ(h.Pages.GetRootPage(), 0);
    // The page of the last key is not lost: it becomes the head of the file's free list.
    EXPECT_EQ(h.File->GetHeader().FreePage, root);
    EXPECT_EQ(h.CheckTree(h.NewReference()), "");
    // Deleting from an index without a root counts as a missing key and raises; it is not passed
    // over.
    ExpectEngineError(VARNOK_INDEXCORRUPT, [&] { h.Tree.DeleteKey(h.Key(42).data()); });
}

TEST(BTreeShape, ReplaceKeyMovesAKeyToItsNewPlace) {
    // Twenty keys at eight a leaf need several leaves, so moving 30 to 205 takes a key from the
    // left end of the tree to behind its last key, 200.
    TreeHarness h({.KeySize = 506});
    auto reference = h.NewReference();
    for (uint32_t v = 10; v <= 200; v += 10) {
        h.Insert(v);
        reference.insert(h.Key(v, v));
    }
    h.Tree.ReplaceKey(h.Key(30).data(), h.Key(205).data(), 205);
    reference.erase(h.Key(30));
    reference.insert(h.Key(205));
    EXPECT_EQ(h.CheckTree(reference), "");
    // Key 30 went with the first replace, so this second one has nothing to remove. It must find
    // that out without leaving key 31 behind, or the index would hold an entry for a change that
    // failed.
    ExpectEngineError(VARNOK_INDEXCORRUPT, [&] { h.Tree.ReplaceKey(h.Key(30).data(), h.Key(31).data(), 31); });
    EXPECT_FALSE(h.Tree.KeyExists(h.Key(31).data())) << "nothing is added when the old key is missing";
}

TEST(BTreeShape, ALeafOfNineSplitsIntoFiveAndFour) {
    TreeHarness h({.KeySize = 506});  // eight keys a leaf
    for (uint32_t v = 1; v <= 9; ++v) h.Insert(v);
    auto root = h.CopyPage(h.Pages.GetRootPage());
    ASSERT_EQ(root->GetPageType(), ptRootBranch);
    ASSERT_EQ(root->GetKeyCount(), 2);
    // The ninth key does not fit. The left page keeps the extra one, 5 and 4, and the new root's
    // counts must add up to all nine.
    EXPECT_EQ(root->GetSubtreeCount(1), 5);
    EXPECT_EQ(root->GetSubtreeCount(2), 4);
    EXPECT_EQ(h.CopyPage(root->GetKeyReference(1))->GetKeyCount(), 5);
    // Only the new branch is typed as root; a page below it is an ordinary leaf.
    EXPECT_EQ(h.CopyPage(root->GetKeyReference(2))->GetPageType(), ptLeaf);
}

TEST(BTreeShape, AKeyBelowEveryKeyBecomesTheFirstKeyOnEveryLevel) {
    TreeHarness h({.KeySize = 575});
    auto reference = h.NewReference();
    // A hundred keys, 100 to 397, go in first. They are spread over enough pages that the smaller
    // key has to be carried up through a branch that is not the root.
    for (uint32_t v = 100; v < 400; v += 3) {
        h.Insert(v);
        reference.insert(h.Key(v, v));
    }
    h.Insert(7);
    reference.insert(h.Key(7, 7));
    int levels = 0;
    // Goes down the left edge, through slot 1 of each page. A leaf sets n to 0 and so ends the
    // walk, after its own level has been counted.
    for (int32_t n = h.Pages.GetRootPage(); n != 0; ++levels) {
        auto page = h.CopyPage(n);
        EXPECT_EQ(TreeHarness::ValueOf(page->GetKey(1)), 7u) << "level " << levels + 1;
        n = page->IsLeaf() ? 0 : page->GetKeyReference(1);
    }
    EXPECT_GE(levels, 3);
    EXPECT_EQ(h.CheckTree(reference), "");
}

struct RedistributeCase {
    const char* Name;
    bool SiblingFirst;        // the full sibling lies before the shrinking page
    uint32_t Deleted;
    // Entries of the left and the right branch after the delete, in tree order and not by which
    // one shrank. From 5 and 3, losing one on the right leaves seven, shared as 4 and 3; from 3
    // and 5, losing one on the left gives 3 and 4.
    int32_t FirstCount, SecondCount;
};

// A branch of three leaves next to one of five, seven entries a branch: deleting a
// key empties a leaf, the branch falls to two entries, below half its capacity,
// and the two branches share their seven entries.
TEST(BTreeShape, AnUnderfilledBranchTakesEntriesFromItsSibling) {
    const RedistributeCase cases[] = {
        {"with the prior page", true, 70, 4, 3},
        {"with the next page", false, 20, 3, 4},
    };
    for (const RedistributeCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TreeHarness h({.KeySize = 575});
        std::vector<int32_t> leaves;
        // One key a leaf, so that a single delete empties a leaf and takes an entry out of its
        // branch. Inserts alone would fill the leaves further.
        for (uint32_t v = 10; v <= 80; v += 10) leaves.push_back(Leaf(h, {v}));
        Link(h, leaves);
        const size_t split = c.SiblingFirst ? 5 : 3;
        const int32_t first = Branch(h, {leaves.begin(), leaves.begin() + long(split)});
        const int32_t second = Branch(h, {leaves.begin() + long(split), leaves.end()});
        Link(h, {first, second});
        MakeRoot(h, Branch(h, {first, second}));
        // The pages were made by hand and not through h.Insert, so the harness has to be told how
        // many records there are.
        h.TableRecords = 8;
        auto reference = h.NewReference();
        for (uint32_t v = 10; v <= 80; v += 10) reference.insert(h.Key(v, v));
        // The handmade tree must be sound before the delete, or a later complaint could come from
        // the way it was built.
        ASSERT_EQ(h.CheckTree(reference), "");

        h.Delete(c.Deleted);
        reference.erase(h.Key(c.Deleted, c.Deleted));
        EXPECT_EQ(h.CopyPage(first)->GetKeyCount(), c.FirstCount);
        EXPECT_EQ(h.CopyPage(second)->GetKeyCount(), c.SecondCount);
        auto root = h.CopyPage(h.Pages.GetRootPage());
        // With one key in each leaf a branch's key count equals its number of entries, so the root
        // must show the same figures. The shared-out entries have to be counted anew on the level
        // above.
        EXPECT_EQ(root->GetSubtreeCount(1), c.FirstCount);
        EXPECT_EQ(root->GetSubtreeCount(2), c.SecondCount);
        EXPECT_EQ(h.CheckTree(reference), "");
    }
}

TEST(BTreeShape, ARootBranchOfOneEntryHandsTheRootToItsChild) {
    // Two entries a branch: half the capacity is one, so only this rule keeps a
    // root with a single entry from being left behind.
    TreeHarness h({.KeySize = 1361});
    // Three keys of this size do not fit one leaf, which gives a root branch over two leaves; two
    // keys do fit, as the root leaf at the end shows.
    for (uint32_t v : {10, 20, 30}) h.Insert(v);
    const int32_t oldRoot = h.Pages.GetRootPage();
    ASSERT_EQ(h.CopyPage(oldRoot)->GetPageType(), ptRootBranch);
    h.Delete(30);
    auto root = h.CopyPage(h.Pages.GetRootPage());
    // The remaining leaf must take over the root's type as well as its place.
    EXPECT_EQ(root->GetPageType(), ptRootLeaf);
    EXPECT_EQ(root->GetKeyCount(), 2);
    auto reference = h.NewReference();
    for (uint32_t v : {10, 20}) reference.insert(h.Key(v, v));
    EXPECT_EQ(h.CheckTree(reference), "");
}

// Keys of 1361 bytes in a leaf that drops shared leading bytes and trailing
// zeros: "wide" keys differ early and carry no zeros (about 1363 packed bytes),
// "narrow" ones share 300 bytes with the key before and end in zeros (859 once
// they follow another narrow key).
TEST(BTreeShape, ASplitOfACompressedLeafMovesEntriesUntilBothHalvesFit) {
    for (const bool fits : {true, false}) {
        SCOPED_TRACE(fits ? "halves fit" : "halves overflow");
        TreeHarness h({.KeySize = 1361, .Compression = IndexCompressionFull});
        auto wide = [&](uint32_t v) {
            // The filler is not zero, so no trailing bytes can be dropped. The number follows the
            // first byte, so two wide keys part within their first five bytes.
            TKey key(1361, 0x5A);
            key[0] = 1;
            TreeHarness::PutBigEndian(&key[1], v);
            // With the high byte first, comparing bytes orders the keys as their numbers do.
            return key;
        };
        auto narrow = [&](uint32_t v) {
            TKey key(1361, 0);
            key[0] = 1;
            // Byte 1 is 0xFF here and 0 in the wide keys used, so the narrow keys sort behind them
            // and the list below is in index order.
            std::fill(key.begin() + 1, key.begin() + 300, 0xFF);
            TreeHarness::PutBigEndian(&key[300], v);
            return key;
        };
        // A page that already holds more than it should, as an older engine may
        // have left it.
        std::vector<TKey> keys = {wide(1), wide(2), wide(3), narrow(1)};
        // With this key the insert makes six entries. Three wide keys are too much for the left
        // half, and two leave the right half with one wide and three narrow keys, which is too
        // much as well. No cut is left, and the insert must report it.
        if (!fits) keys.push_back(narrow(2));
        MakeRoot(h, MakePage(h, ptLeaf, keys, std::vector<int32_t>(keys.size(), 1)));
        // The entries all refer to record 1, so one physical record is enough for verify, which
        // rejects references beyond the data file.
        h.PhysicalRecords = 1;
        const TKey added = narrow(9);
        if (!fits) {
            ExpectEngineError(VARNOK_INDEXCORRUPT, [&] { h.Tree.InsertKey(added.data(), 1); });
            continue;
        }
        h.Tree.InsertKey(added.data(), 1);
        auto root = h.CopyPage(h.Pages.GetRootPage());
        ASSERT_EQ(root->GetKeyCount(), 2);
        auto left = h.CopyPage(root->GetKeyReference(1));
        auto right = h.CopyPage(root->GetKeyReference(2));
        // Five entries would be cut 3 and 2 by count, but three wide keys overflow a page. One
        // more moves over, which leaves two wide keys on the left and one wide and two narrow keys
        // on the right.
        EXPECT_EQ(left->GetKeyCount(), 2) << "count halves would keep three wide keys";
        EXPECT_EQ(right->GetKeyCount(), 3);
        EXPECT_LE(left->GetPackedSize(), left->GetDataSize());
        EXPECT_LE(right->GetPackedSize(), right->GetDataSize());
        // The first entry of a page has no key before it to share bytes with. The key that became
        // first on the right page must be stored with its leading bytes again.
        EXPECT_EQ(right->GetPrefixCount(1), 0);
        EXPECT_TRUE(h.Tree.VerifyIndexSubtree(h.Pages.GetRootPage(), nullptr, 5));
        // The same check once more on what was written to the file, not just on the pages in the
        // cache.
        h.FlushAndReopen();
        EXPECT_TRUE(h.Tree.VerifyIndexSubtree(h.Pages.GetRootPage(), nullptr, 5));
    }
}

// --- Damaged trees ------------------------------------------------------------------

// Twenty keys 10..200 on four leaves under one root branch.
struct TwentyKeys {
    TwentyKeys() : h({.KeySize = 506}) {
        // Ascending inserts split the last leaf into five and four each time it overflows, which
        // ends with five keys a leaf: 10 to 50, 60 to 100, 110 to 150 and 160 to 200. The damage
        // cases choose their keys by this layout.
        for (uint32_t v = 10; v <= 200; v += 10) h.Insert(v);
        h.ResetView();
        root = h.Pages.GetRootPage();
        auto page = h.CopyPage(root);
        // The root's references are the leaves themselves because the tree has just two levels.
        for (int32_t s = 1; s <= page->GetKeyCount(); ++s) leaves.push_back(page->GetKeyReference(s));
    }
    TKey K(uint32_t v) const { return h.Key(v, v); }
    TIndexFile& File() { return *h.File; }

    TreeHarness h;
    int32_t root = 0;
    std::vector<int32_t> leaves;  // in key order
};

// Damage breaks a fresh tree and Walk then runs the operation that must notice it. The verify test
// leaves Walk empty and must not call it, since its check is the same for each case.
struct DamageCase {
    const char* Name;
    std::function<void(TwentyKeys&)> Damage;
    std::function<void(TwentyKeys&)> Walk;
};

TEST(BTreeDamage, DamagedPagesAndLinksAreReportedAsACorruptIndex) {
    auto circle = [](TwentyKeys& t) {
        // The last leaf leads back to the first, so a walk by next links alone finds no end.
        Modify(t.h, t.leaves.back(), [&](TPage& p) { p.SetNextPage(t.leaves.front()); });
    };
    const DamageCase cases[] = {
        {"leaf chain in a circle", circle,
         [](TwentyKeys& t) {
             ASSERT_TRUE(t.h.Tree.GotoKeyCounting(t.K(10).data()));
             TRecordsBitmap bitmap;
             bitmap.SetSize(1000);
             // The end key lies above all keys in the tree, so no key stops the walk; only
             // noticing the circle does.
             t.h.Tree.MarkKeyRangeInBitmap(*t.h.Position.WorkPage, 1, t.K(1000).data(), bitmap);
         }},
        {"filtered step around a circle", circle,
         [](TwentyKeys& t) {
             TBTreePosition& p = t.h.Position;
             ASSERT_TRUE(t.h.Tree.GotoKeyCounting(t.K(10).data()));
             p.Filtered = true;  // nothing visible, yet a count: the step searches on
             // The bitmap is given a size but no bit is set, so no key the step looks at can
             // satisfy it.
             p.FilterBitmap.SetSize(1000);
             p.FilteredCount = 1;
             t.h.Tree.NextFilteredKey(*p.WorkPage, p.WorkSlot, p.Ordinal);
         }},
        {"steps of one key each around a circle (each step a walk of its own)", circle,
         [](TwentyKeys& t) {
             TBTreePosition& p = t.h.Position;
             ASSERT_TRUE(t.h.Tree.GotoKeyCounting(t.K(10).data()));
             // A hundred steps over twenty keys would go round five times. A single call sees at
             // most one change of leaf, so a limit kept within one call would not notice the
             // circle.
             for (int32_t step = 0; step < 100; ++step) t.h.Tree.NextKey(*p.WorkPage, p.WorkSlot, p.Ordinal);
         }},
        {"leaf linked back past its neighbour",
         [](TwentyKeys& t) { Modify(t.h, t.leaves[2], [&](TPage& p) { p.SetPriorPage(t.leaves[0]); }); },
         [](TwentyKeys& t) {
             TBTreePosition& p = t.h.Position;
             ASSERT_TRUE(t.h.Tree.GotoKeyCounting(t.K(200).data()));
             // Nine steps lead from 200 to 110, the first key of the third leaf. The tenth follows
             // the bent link and would land on 50 instead of 100, leaving out the second leaf.
             for (int32_t step = 0; step < 20; ++step) t.h.Tree.PriorKey(*p.WorkPage, p.WorkSlot, p.Ordinal);
         }},
        {"child beyond the file",
         [](TwentyKeys& t) {
             // One past the last page is the smallest number that is out of range. Key 70 lies
             // under entry 2, so the search has to follow it.
             Modify(t.h, t.root, [&](TPage& p) { p.SetKeyReference(2, t.h.Pages.GetPageCount() + 1); });
         },
         [](TwentyKeys& t) { t.h.Tree.SearchKey(t.K(70).data()); }},
        {"branch pointing at itself",
         [](TwentyKeys& t) {
             // One more branch level, whose first entry leads back to its own page.
             Modify(t.h, t.root, [](TPage& p) { p.SetPageType(ptBranch); });
             // The old root is turned into a plain branch first and gets a new root above it with
             // one entry for its twenty keys, so that only the entry changed next is wrong.
             t.h.Pages.SetRootPage(MakePage(t.h, ptRootBranch, {t.K(10)}, {t.root}, {20}));
             // The search for 10 takes the first entry on each level and would come back to this
             // page without reaching a leaf.
             Modify(t.h, t.root, [&](TPage& p) { p.SetKeyReference(1, t.root); });
         },
         [](TwentyKeys& t) { t.h.Tree.SearchKey(t.K(10).data()); }},
        {"empty leaf", [](TwentyKeys& t) { Modify(t.h, t.leaves[1], [](TPage& p) { p.SetKeyCount(0); }); },
         [](TwentyKeys& t) { t.h.Tree.GotoKey(t.K(70).data(), true, false); }},
        {"root that is not a root page",
         [](TwentyKeys& t) { Modify(t.h, t.root, [](TPage& p) { p.SetPageType(ptBranch); }); },
         [](TwentyKeys& t) { t.h.Tree.InsertKey(t.K(15).data(), 15); }},
        {"leaf link to a branch",
         [](TwentyKeys& t) { Modify(t.h, t.leaves[0], [&](TPage& p) { p.SetNextPage(t.root); }); },
         [](TwentyKeys& t) {
             // Key 55 is not stored and lies behind 50, the last key of the first leaf. Finding
             // where the range starts therefore leads over that leaf's next link, which now names
             // the root branch.
             t.h.Tree.SetRangeStartKey(t.K(55).data());
             t.h.Tree.SetRangeEndKey(t.K(90).data());
             t.h.Tree.ActivateRange();
             t.h.Tree.UpdateRangeOrdinals();
         }},
        {"key to delete missing", [](TwentyKeys&) {}, [](TwentyKeys& t) { t.h.Tree.DeleteKey(t.K(75).data()); }},
        {"free list leading beyond the file",
         [](TwentyKeys& t) {
             // Deleting these five keys empties the fourth leaf and puts its page on the free
             // list, whose next link is then bent to a page far beyond the file.
             for (uint32_t v = 160; v <= 200; v += 10) t.h.Delete(v);
             Modify(t.h, t.File().GetHeader().FreePage, [](TPage& p) { p.SetNextPage(9999); });
         },
         [](TwentyKeys& t) {
             // Ninety-nine inserts need several new pages. The first can use the free page itself;
             // a later one has to follow its damaged link.
             for (uint32_t v = 201; v < 300; ++v) t.h.Insert(v);
         }},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new tree for each case, so that no damage carries over into the next.
        TwentyKeys t;
        // The cases name leaves by position and rely on the five-key layout, so a different shape
        // stops the test here instead of damaging the wrong page.
        ASSERT_EQ(t.leaves.size(), 4u);
        c.Damage(t);
        ExpectEngineError(VARNOK_INDEXCORRUPT, [&] { c.Walk(t); });
    }
}

TEST(BTreeDamage, VerifyIndexSubtreeFindsWhatDoesNotAddUp) {
    // The sound tree is the control: without it a verify that answered false for anything would
    // pass. In the others one thing contradicts the rest. A count of 6 for the second leaf makes
    // 21 keys, a branch key of 55 stands over a leaf starting with 60, and with 150 physical
    // records the references 160 to 200 lead beyond the data.
    const DamageCase cases[] = {
        {"sound", [](TwentyKeys&) {}, {}},
        {"count off by one", [](TwentyKeys& t) { Modify(t.h, t.root, [](TPage& p) { p.IncSubtreeCount(2); }); }, {}},
        {"branch key not the child's first key",
         [](TwentyKeys& t) { Modify(t.h, t.root, [&](TPage& p) { p.SetKey(2, t.K(55).data()); }); }, {}},
        {"record beyond the data file", [](TwentyKeys& t) { t.h.PhysicalRecords = 150; }, {}},
        {"child beyond the file",
         [](TwentyKeys& t) { Modify(t.h, t.root, [](TPage& p) { p.SetKeyReference(3, 999); }); }, {}},
        {"empty leaf", [](TwentyKeys& t) { Modify(t.h, t.leaves[2], [](TPage& p) { p.SetKeyCount(0); }); }, {}},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TwentyKeys t;
        c.Damage(t);
        // Verify answers false for a damaged tree and does not raise, even for a child beyond the
        // file, which makes a search raise. Twenty is the number of keys the subtree should hold.
        EXPECT_EQ(t.h.Tree.VerifyIndexSubtree(t.root, nullptr, 20), std::string(c.Name) == "sound");
    }
}

}  // namespace

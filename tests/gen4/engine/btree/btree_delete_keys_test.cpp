// Sorted keys deleted in one call (one descent per leaf) against the same keys
// deleted one by one in key order: two trees built alike must end with files
// of identical bytes, and the batch's tree must hold exactly the keys left.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "gen4/engine/btree/btree_test_support.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_test_support.h"

using namespace varnok4;
using namespace varnok4_test;

namespace {

// A key of the tree: its number and its record.
struct Entry {
    uint32_t Value;
    uint32_t Record;
};

struct DeleteCase {
    const char* Name;
    TreeOptions Options;
    int32_t Keys;  // entries 1..Keys, inserted in a shuffled order
    // Entry i (1-based) has this value; its record is i.
    std::function<uint32_t(uint32_t)> ValueOf;
    // Whether entry i goes; `edges` holds the records that are the first or
    // last key of a leaf before the deletes.
    std::function<bool(uint32_t, const std::vector<uint32_t>& edges)> Deleted;
};

void PrintTo(const DeleteCase& c, std::ostream* out) { *out << c.Name; }

std::vector<Entry> MakeEntries(const DeleteCase& c) {
    std::vector<Entry> entries;
    for (uint32_t i = 1; i <= uint32_t(c.Keys); ++i) entries.push_back({c.ValueOf(i), i});
    std::shuffle(entries.begin(), entries.end(), std::mt19937(20261217));
    return entries;
}

void Fill(TreeHarness& h, const std::vector<Entry>& entries) {
    for (const Entry& e : entries) {
        h.Tree.InsertKey(h.Key(e.Value, e.Record).data(), int32_t(e.Record));
        ++h.TableRecords;
    }
}

// The records of the first and last key of every leaf, from the leftmost leaf
// along the next links.
std::vector<uint32_t> LeafEdges(TreeHarness& h) {
    std::vector<uint32_t> edges;
    int32_t number = h.Pages.GetRootPage();
    while (number != 0 && !h.CopyPage(number)->IsLeaf()) number = h.CopyPage(number)->GetKeyReference(1);
    while (number != 0) {
        auto page = h.CopyPage(number);
        edges.push_back(uint32_t(page->GetKeyReference(1)));
        edges.push_back(uint32_t(page->GetKeyReference(page->GetKeyCount())));
        number = page->GetNextPage();
    }
    return edges;
}

std::string FileBytes(TreeHarness& h) {
    h.FlushAndReopen();
    std::ifstream in(h.File->FileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds the case's tree, deletes its keys one by one or in one call, checks
// the tree and answers the bytes of its file. One harness at a time: each is
// an engine of its own.
std::string DeleteAndRead(const DeleteCase& c, bool batch) {
    const std::vector<Entry> entries = MakeEntries(c);
    TreeHarness h(c.Options);
    Fill(h, entries);
    const std::vector<uint32_t> edges = LeafEdges(h);
    std::vector<TKey> gone;
    auto kept = h.NewReference();
    for (const Entry& e : entries) {
        if (c.Deleted(e.Record, edges)) {
            gone.push_back(h.Key(e.Value, e.Record));
        } else {
            kept.insert(h.Key(e.Value, e.Record));
        }
    }
    EXPECT_FALSE(gone.empty());
    std::sort(gone.begin(), gone.end(), TreeHarness::Less{&h});
    if (batch) {
        std::vector<uint8_t> keys;
        for (const TKey& key : gone) keys.insert(keys.end(), key.begin(), key.end());
        h.Tree.DeleteKeys(keys.data(), gone.size());
    } else {
        for (const TKey& key : gone) h.Tree.DeleteKey(key.data());
    }
    h.TableRecords = int32_t(kept.size());
    // Keys of equal values carry other records than the harness's own check
    // expects; the tree's own verify covers them.
    if (c.ValueOf(uint32_t(c.Keys)) == uint32_t(c.Keys)) {
        EXPECT_EQ(h.CheckTree(kept), "");
    }
    const int32_t root = h.Pages.GetRootPage();
    EXPECT_EQ(root == 0, kept.empty());
    if (root != 0) {
        EXPECT_TRUE(h.Tree.VerifyIndexSubtree(root, nullptr, int64_t(kept.size())));
    }
    return FileBytes(h);
}

class BTreeDeleteKeysTest : public ::testing::TestWithParam<DeleteCase> {};

TEST_P(BTreeDeleteKeysTest, LeavesTheBytesOfDeletesOneByOne) {
    const std::string one = DeleteAndRead(GetParam(), false);
    const std::string batch = DeleteAndRead(GetParam(), true);
    EXPECT_EQ(batch.size(), one.size());
    EXPECT_TRUE(batch == one) << "the index files differ";
}

const auto Same = [](uint32_t i) { return i; };

INSTANTIATE_TEST_SUITE_P(
    Shapes, BTreeDeleteKeysTest,
    ::testing::Values(
        DeleteCase{"FewKeysPerLeafAcrossManyLeaves", {.KeySize = 8}, 6000, Same,
                   [](uint32_t i, auto&) { return i % 97 == 3 || i % 101 == 0; }},
        // Whole leaves emptied: their branches merge and take entries from
        // siblings, and the keys after them need a descent of their own.
        DeleteCase{"LeavesAndBranchesEmptied", {.KeySize = 450}, 900, Same,
                   [](uint32_t i, auto&) { return (i >= 120 && i <= 700) || i % 9 == 0; }},
        DeleteCase{"FirstAndLastKeysOfEveryLeaf", {.KeySize = 120}, 1500, Same,
                   [](uint32_t i, const std::vector<uint32_t>& edges) {
                       return std::find(edges.begin(), edges.end(), i) != edges.end();
                   }},
        DeleteCase{"EveryKey", {.KeySize = 575}, 300, Same, [](uint32_t, auto&) { return true; }},
        DeleteCase{"DuplicateValuesDescending", {.KeySize = 200, .Unique = false, .Descending = true}, 900,
                   [](uint32_t i) { return i % 40; }, [](uint32_t i, auto&) { return i % 3 != 1 || i < 300; }},
        DeleteCase{"CompressedLeaves", {.KeySize = 120, .Compression = IndexCompressionFull}, 2500, Same,
                   [](uint32_t i, auto&) { return i % 5 < 2 || (i > 1000 && i < 1400); }},
        DeleteCase{"TightCache", {.KeySize = 575, .SmallCache = true}, 500, Same,
                   [](uint32_t i, auto&) { return i % 4 == 0 || i > 450; }}));

// A missing key fails as its delete alone fails, after the keys before it
// went; the keys after it stay. The same key twice is missing the second time.
TEST(BTreeDeleteKeys, AMissingKeyStopsTheDeletesWhereOneByOneStops) {
    const DeleteCase c{"", {.KeySize = 8}, 400, Same, {}};
    const std::vector<Entry> entries = MakeEntries(c);
    std::string bytes[2];
    for (bool batch : {false, true}) {
        TreeHarness h(c.Options);
        Fill(h, entries);
        if (batch) {
            std::vector<uint8_t> keys;
            for (uint32_t value : {10u, 11u, 12u, 9999u, 13u}) {
                const TKey key = h.Key(value, value);
                keys.insert(keys.end(), key.begin(), key.end());
            }
            ExpectEngineError(VARNOK_INDEXCORRUPT, [&] { h.Tree.DeleteKeys(keys.data(), 5); });
        } else {
            for (uint32_t value : {10u, 11u, 12u}) h.Tree.DeleteKey(h.Key(value, value).data());
        }
        auto kept = h.NewReference();
        for (uint32_t value = 1; value <= 400; ++value)
            if (value < 10 || value > 12) kept.insert(h.Key(value, value));
        h.TableRecords = int32_t(kept.size());
        EXPECT_EQ(h.CheckTree(kept), "");
        bytes[batch] = FileBytes(h);
        if (!batch) continue;
        const TKey twice = h.Key(20, 20);
        std::vector<uint8_t> again(twice.begin(), twice.end());
        again.insert(again.end(), twice.begin(), twice.end());
        ExpectEngineError(VARNOK_INDEXCORRUPT, [&] { h.Tree.DeleteKeys(again.data(), 2); });
    }
    EXPECT_TRUE(bytes[0] == bytes[1]) << "the index files differ";
}

}  // namespace

// The bulk build straight over a tree: keys that rise from the first to the
// last are written run after run without a merge, and a key that breaks the
// rise (also the first key of a run, against the last key of the run before)
// sends the build back to the merge, with the same tree and the same refused
// records as a build that merges every time.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gen4/engine/btree/btree_test_support.h"
#include "gen4/engine/btree/bulk_build.h"

namespace varnok4_test {
namespace {

// The least memory a build sorts in (1 MiB) over 8-byte unique keys: the entry
// (key and record number) and its place in the order, 16 bytes a key.
constexpr int32_t KeysPerRun = (1 << 20) / 16;
// Two runs and a few keys left in memory.
constexpr int32_t Count = 2 * KeysPerRun + 100;

struct RiseCase {
    const char* Name;
    int32_t At;      // the key that breaks the rise, 0 for none
    int32_t Value;   // its value; every other key i (from 1) holds 10 * i
};

// Every (key value, record number) of the tree, along its leaves.
std::vector<std::pair<uint32_t, int32_t>> LeafEntries(TreeHarness& h) {
    std::vector<std::pair<uint32_t, int32_t>> entries;
    int32_t n = h.Pages.GetRootPage();
    while (n != 0 && !h.CopyPage(n)->IsLeaf()) n = h.CopyPage(n)->GetKeyReference(1);
    while (n != 0) {
        const std::unique_ptr<varnok4::TPage> page = h.CopyPage(n);
        for (int32_t s = 1; s <= page->GetKeyCount(); ++s) {
            const uint8_t* key = page->GetKey(s);  // the NULL byte, then the value big-endian
            const uint32_t value = uint32_t(key[1]) << 24 | uint32_t(key[2]) << 16 | uint32_t(key[3]) << 8 | key[4];
            entries.emplace_back(value, page->GetKeyReference(s));
        }
        n = page->GetNextPage();
    }
    return entries;
}

class BulkBuildRiseTest : public ::testing::TestWithParam<RiseCase> {};

TEST_P(BulkBuildRiseTest, RisingRunsReadAsTheMergedOrder) {
    const RiseCase& c = GetParam();
    TreeHarness h;
    TempFolder runs;
    // The entries a unique index keeps: the first record of each key.
    std::vector<std::pair<uint32_t, int32_t>> expected;
    std::vector<int32_t> expectedDropped;
    std::set<uint32_t> taken;
    varnok4::TBulkIndexBuild build(h.Tree, 0, [&] { return runs.Engine(); });
    for (int32_t i = 1; i <= Count; ++i) {
        const uint32_t value = i == c.At ? uint32_t(c.Value) : uint32_t(10 * i);
        build.Add(h.Key(value).data(), i);
        if (taken.insert(value).second)
            expected.emplace_back(value, i);
        else
            expectedDropped.push_back(i);
    }
    ASSERT_EQ(build.GetRunCount(), 2);
    // The groups of equal keys, which decide the records several unique
    // indexes refuse together.
    std::vector<std::vector<int32_t>> expectedGroups;
    if (!expectedDropped.empty()) expectedGroups.push_back({c.At == Count - 1 ? Count - 2 : c.At - 1, c.At});
    EXPECT_EQ(build.EqualKeyGroups(), expectedGroups);
    EXPECT_EQ(build.Write(), expectedDropped);
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(LeafEntries(h) == expected);
    EXPECT_TRUE(h.Tree.VerifyIndexSubtree(h.Pages.GetRootPage(), nullptr, int64_t(expected.size())));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, BulkBuildRiseTest,
    ::testing::Values(RiseCase{"RisingThroughout", 0, 0},
                      // The first key of the second run against the last of the first.
                      RiseCase{"FirstOfARunEqualsTheLastOfTheRunBefore", KeysPerRun + 1, 10 * KeysPerRun},
                      RiseCase{"FirstOfARunBelowTheRunBefore", KeysPerRun + 1, 5},
                      RiseCase{"LastOfARunBelowItsPredecessor", KeysPerRun, 15},
                      RiseCase{"EqualKeysInsideTheLastRun", Count - 1, 10 * (Count - 2)},
                      RiseCase{"TheLastKeyInMemoryBelowEveryRun", 2 * KeysPerRun + 100, 1}),
    [](const ::testing::TestParamInfo<RiseCase>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace varnok4_test

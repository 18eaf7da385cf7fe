// The bulk build straight over a tree: keys that rise from the first to the
// last are written run after run without a merge, and a key that breaks the
// rise (also the first key of a run, against the last key of the run before)
// sends the build back to the merge, with the same tree and the same refused
// records as a build that merges every time.
//
// Keys that fit one leaf are written as the root leaf directly; the index file
// must be byte for byte the one the general writing (taken when progress is
// reported) leaves, for every key layout, around the most one leaf holds.
//
// A build told that its keys rise writes its leaves as they come: the file is
// byte for byte the one a build that writes after the last key leaves, also
// when each record's key is taken back and given again, when an early key
// breaks the rise (nothing was written yet) and through a cache of a few
// pages; a key that breaks the rise after leaves were written is refused.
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
#include "gen4/engine/core/engine_test_support.h"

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

// Room reserved for the keys to come (all of them at first, a few more part
// way, past the memory at the end) changes neither what goes to the run files
// nor the tree written: the keys held stay as they were.
TEST(BulkBuildReserve, KeepsTheRunsAndTheTree) {
    auto build = [](bool reserve) {
        TreeHarness h;
        TempFolder runs;
        varnok4::TBulkIndexBuild build(h.Tree, 0, [&] { return runs.Engine(); });
        if (reserve) build.Reserve(Count);
        for (int32_t i = 1; i <= Count; ++i) {
            // Mostly rising, a stretch of falling keys in the middle.
            const uint32_t value = i % 1000 < 10 ? uint32_t(3 * (5 * Count - i) + 1) : uint32_t(3 * i);
            build.Add(h.Key(value).data(), i);
            if (reserve && (i == 1000 || i == Count - 10)) build.Reserve(i == 1000 ? 50 : int64_t(Count) * 4);
        }
        const int32_t runCount = build.GetRunCount();
        build.Write();
        return std::pair{runCount, LeafEntries(h)};
    };
    const auto plain = build(false);
    const auto reserved = build(true);
    EXPECT_EQ(plain.first, 2);
    EXPECT_EQ(reserved.first, plain.first);
    EXPECT_EQ(reserved.second.size(), size_t(Count));
    EXPECT_TRUE(reserved.second == plain.second);
}

struct OneLeafCase {
    const char* Name;
    TreeOptions Options;
};

// What a build left.
struct Built {
    std::vector<int32_t> Dropped;  // the records refused
    int32_t Root = 0;
    uint8_t RootType = 0;
    std::string File;              // the index file, flushed
    bool Sound = false;            // the tree verifies, with the keys kept
};

// A build of `count` keys in a scrambled order, records ascending. `Thinned`:
// in a unique index every fifth key repeats the one before (the later record
// is refused), and every seventh record is skipped.
Built BuildScrambled(const TreeOptions& options, int32_t count, bool thinned, bool general) {
    TreeHarness h(options);
    TempFolder runs;
    varnok4::TBulkIndexBuild build(h.Tree, 0, [&] { return runs.Engine(); });
    std::vector<int32_t> skip;
    uint32_t value = 0;
    for (int32_t i = 1; i <= count; ++i) {
        if (!thinned || !options.Unique || i % 5 != 0) value = uint32_t(i) * 7919 % 100003;
        build.Add(h.Key(value, uint32_t(i)).data(), i);
        if (thinned && i % 7 == 0) skip.push_back(i);
    }
    Built built;
    // Progress reports keep the build on the general writing.
    built.Dropped = general ? build.Write(skip, [](int64_t, int64_t) {}) : build.Write(skip);
    h.FlushAndReopen();
    built.Root = h.Pages.GetRootPage();
    if (built.Root != 0) built.RootType = h.CopyPage(built.Root)->GetPageType();
    built.File = h.Folder.ReadFile("orders.idx");
    const int64_t kept = count - int64_t(skip.size()) - int64_t(built.Dropped.size());
    built.Sound = built.Root == 0 ? kept == 0 : h.Tree.VerifyIndexSubtree(built.Root, nullptr, kept);
    return built;
}

// Entries the leaf of a general build keeps, the most that stay on one page:
// found by building, as compressed leaves hold a count that depends on the keys.
int32_t OneLeafLimit(const TreeOptions& options, bool thinned) {
    int32_t low = 1;      // fits
    int32_t high = 16384; // does not
    while (high - low > 1) {
        const int32_t mid = (low + high) / 2;
        (BuildScrambled(options, mid, thinned, true).RootType == varnok4::ptRootLeaf ? low : high) = mid;
    }
    return low;
}

class BulkBuildOneLeafTest : public ::testing::TestWithParam<OneLeafCase> {};

TEST_P(BulkBuildOneLeafTest, WritesTheFileOfTheGeneralWriting) {
    const TreeOptions& options = GetParam().Options;
    for (const bool thinned : {false, true}) {
        const int32_t limit = OneLeafLimit(options, thinned);
        for (const int32_t count : {0, 1, 2, limit / 2, limit - 1, limit, limit + 1, 2 * limit}) {
            SCOPED_TRACE("keys " + std::to_string(count) + " of " + std::to_string(limit) +
                         (thinned ? ", thinned" : ""));
            const Built direct = BuildScrambled(options, count, thinned, false);
            const Built general = BuildScrambled(options, count, thinned, true);
            EXPECT_EQ(direct.Dropped, general.Dropped);
            EXPECT_EQ(direct.Root, general.Root);
            EXPECT_TRUE(direct.File == general.File);
            EXPECT_EQ(direct.Root == 0, count == 0);
            EXPECT_TRUE(direct.Sound);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, BulkBuildOneLeafTest,
    ::testing::Values(
        OneLeafCase{"Unique", {}},
        OneLeafCase{"NonUnique", {.KeySize = 12, .Unique = false}},
        OneLeafCase{"Descending", {.KeySize = 16, .Descending = true}},
        OneLeafCase{"PrefixCompressed", {.KeySize = 24, .Compression = varnok4::IndexCompressionPrefix}},
        OneLeafCase{"SuffixCompressed", {.KeySize = 24, .Compression = varnok4::IndexCompressionSuffix}},
        OneLeafCase{"FullyCompressedNonUnique",
                    {.KeySize = 40, .Unique = false, .Compression = varnok4::IndexCompressionFull}},
        OneLeafCase{"LargePages", {.PageSize = 16384, .KeySize = 20}}),
    [](const ::testing::TestParamInfo<OneLeafCase>& info) { return std::string(info.param.Name); });

struct LeavesCase {
    const char* Name;
    TreeOptions Options;
    int32_t Count;
    int32_t FallingAt;  // a record whose key falls below the one before, 0 for none
    bool TakenBack;     // each record's key is taken back once and given again (a failed append)
};

// A build of keys 3, 6, 9, ... for records 1, 2, 3, ..., its leaves written
// as the keys come or after the last; the file it leaves.
Built BuildRising(const LeavesCase& c, bool asTheyCome) {
    TreeHarness h(c.Options);
    TempFolder runs;
    varnok4::TBulkIndexBuild build(h.Tree, 0, [&] { return runs.Engine(); });
    if (asTheyCome) build.WriteLeavesAsKeysCome();
    for (int32_t i = 1; i <= c.Count; ++i) {
        const TKey key = h.Key(i == c.FallingAt ? 1 : uint32_t(3 * i));
        build.Add(key.data(), i);
        if (!c.TakenBack) continue;
        build.DropLast(i);
        build.Add(key.data(), i);
    }
    // Leaves written as the keys come leave nothing to a run.
    if (asTheyCome && c.FallingAt == 0) {
        EXPECT_EQ(build.GetRunCount(), 0);
    }
    Built built;
    built.Dropped = build.Write();
    h.FlushAndReopen();
    built.Root = h.Pages.GetRootPage();
    built.File = h.Folder.ReadFile("orders.idx");
    built.Sound = h.Tree.VerifyIndexSubtree(built.Root, nullptr, c.Count);
    return built;
}

class BulkBuildLeavesTest : public ::testing::TestWithParam<LeavesCase> {};

TEST_P(BulkBuildLeavesTest, WritesTheFileOfTheWritingAfterTheLastKey) {
    const Built after = BuildRising(GetParam(), false);
    const Built coming = BuildRising(GetParam(), true);
    EXPECT_TRUE(after.Sound);
    EXPECT_TRUE(coming.Sound);
    EXPECT_EQ(coming.Root, after.Root);
    EXPECT_TRUE(coming.File == after.File);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, BulkBuildLeavesTest,
    ::testing::Values(LeavesCase{"FewKeysWaitInMemory", {}, 100, 0, false},
                      LeavesCase{"ManyLeaves", {}, Count, 0, false},
                      LeavesCase{"ManyLeavesEachKeyTakenBack", {}, 20000, 0, true},
                      LeavesCase{"CompressedInASmallCache",
                                 {.Compression = varnok4::IndexCompressionFull, .SmallCache = true}, 20000, 0, false},
                      LeavesCase{"NonUnique", {.KeySize = 12, .Unique = false}, 20000, 0, false},
                      LeavesCase{"AnEarlyKeyFalls", {}, Count, 2, false}),
    [](const ::testing::TestParamInfo<LeavesCase>& info) { return std::string(info.param.Name); });

TEST(BulkBuildLeaves, RefuseAKeyBelowTheLeavesWritten) {
    TreeHarness h;
    TempFolder runs;
    varnok4::TBulkIndexBuild build(h.Tree, 0, [&] { return runs.Engine(); });
    build.WriteLeavesAsKeysCome();
    for (int32_t i = 1; i <= 20000; ++i) build.Add(h.Key(uint32_t(3 * i)).data(), i);
    ExpectEngineError(varnok4::VARNOK_INDEXCORRUPT, [&] { build.Add(h.Key(7).data(), 20001); });
}

}  // namespace
}  // namespace varnok4_test

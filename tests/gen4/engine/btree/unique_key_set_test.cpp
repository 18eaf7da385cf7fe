// The set behind the unique checks of deferred keys against a sorted set:
// random inserts, checks and takings back of the last key, through growth,
// with short keys so that probes run into one another, and with rising keys
// (the run kept without hashing) mixed with lower ones, in ascending and in
// descending key order.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "gen4/engine/btree/unique_key_set.h"

namespace {

using varnok4::TKeyComparator;
using varnok4::TUniqueKeySet;

// How the keys of a run of the test come.
enum class Keys { Random, MostlyRising };

void ExpectAnswersAsASortedSet(Keys kind, const TKeyComparator& comparator) {
    constexpr int32_t KeySize = 3;
    std::mt19937 random(38);
    TUniqueKeySet set(KeySize, comparator);
    std::set<std::string> model;
    std::vector<std::string> added;  // in order, the last one may be taken back
    uint32_t rising = 0;
    for (int32_t step = 0; step < 60000; ++step) {
        std::string key(KeySize, '\0');
        if (kind == Keys::Random || random() % 8 == 0) {
            // Few distinct first bytes and a narrow range: many equal keys.
            key[0] = char(random() % 4);
            key[1] = char(random() % 256);
            key[2] = char(random() % 64);
        } else {
            // A counter in key order, now and then repeating a recent value.
            rising += random() % 3;
            const uint32_t value = comparator.IsPlainBytes() ? rising : 0xFFFFFFu - rising;
            key[0] = char(value >> 16);
            key[1] = char(value >> 8);
            key[2] = char(value);
        }
        const auto* bytes = reinterpret_cast<const uint8_t*>(key.data());
        const bool held = model.count(key) > 0;
        ASSERT_EQ(set.Contains(bytes), held) << step;
        if (!held) {
            set.Insert(bytes);
            model.insert(key);
            added.push_back(key);
        }
        if (random() % 5 == 0 && !added.empty()) {
            // Taking back anything but the last key added changes nothing.
            const std::string& other = added[random() % added.size()];
            set.EraseLast(reinterpret_cast<const uint8_t*>(other.data()));
            if (other == added.back()) {
                model.erase(other);
                added.pop_back();
            }
        }
    }
    for (const std::string& key : model) EXPECT_TRUE(set.Contains(reinterpret_cast<const uint8_t*>(key.data())));
    EXPECT_EQ(set.Size(), model.size());
    EXPECT_GT(set.MemoryBytes(), int64_t(model.size()) * KeySize);
}

TEST(UniqueKeySet, AnswersAsASortedSetThroughGrowthAndTakingsBack) {
    // One descending field of 2 value bytes after its NULL byte.
    const TKeyComparator descending(0, {{.CompareSize = 2, .Descending = true}});
    for (const Keys kind : {Keys::Random, Keys::MostlyRising}) {
        SCOPED_TRACE(kind == Keys::Random ? "random" : "mostly rising");
        ExpectAnswersAsASortedSet(kind, TKeyComparator());
        SCOPED_TRACE("descending");
        ExpectAnswersAsASortedSet(kind, descending);
    }
}

TEST(UniqueKeySet, AKeyCheckedThenAnotherInsertedIsNotTakenForTheFirst) {
    TUniqueKeySet set(4);
    const uint8_t a[4] = {1, 2, 3, 4};
    const uint8_t b[4] = {4, 3, 2, 1};
    EXPECT_FALSE(set.Contains(a));
    set.Insert(b);
    set.Insert(a);
    EXPECT_TRUE(set.Contains(a));
    EXPECT_TRUE(set.Contains(b));
    set.Insert(a);  // held: nothing changes
    set.EraseLast(a);
    EXPECT_FALSE(set.Contains(a));
    EXPECT_TRUE(set.Contains(b));
}

}  // namespace

// The set behind the unique checks of deferred keys against a sorted set:
// random inserts, checks and takings back of the last key, through growth,
// with short keys so that probes run into one another.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "gen4/engine/btree/unique_key_set.h"

namespace {

using varnok4::TUniqueKeySet;

TEST(UniqueKeySet, AnswersAsASortedSetThroughGrowthAndTakingsBack) {
    constexpr int32_t KeySize = 3;
    std::mt19937 random(38);
    TUniqueKeySet set(KeySize);
    std::set<std::string> model;
    std::vector<std::string> added;  // in order, the last one may be taken back
    for (int32_t step = 0; step < 60000; ++step) {
        std::string key(KeySize, '\0');
        // Few distinct first bytes and a narrow range: many equal keys.
        key[0] = char(random() % 4);
        key[1] = char(random() % 256);
        key[2] = char(random() % 64);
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
    EXPECT_GT(set.MemoryBytes(), int64_t(model.size()) * KeySize);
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

/*
 * Checks a bit set that grows on demand and a pointer list shared by threads.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/lists.h"

using namespace platform;

TEST(Bits, OpenBitIsTheLowestClearBit) {
    TBits bits;
    EXPECT_EQ(bits.OpenBit(), 0);
    EXPECT_FALSE(bits.Bits(5));
    bits.SetBits(0, true);
    bits.SetBits(1, true);
    bits.SetBits(3, true);
    EXPECT_EQ(bits.OpenBit(), 2);
    // Bits 0 to 3 are now set, so the lowest clear one lies just past the end.
    bits.SetBits(2, true);
    EXPECT_EQ(bits.OpenBit(), 4);
    bits.SetBits(1, false);
    EXPECT_EQ(bits.OpenBit(), 1);
    EXPECT_FALSE(bits.Bits(-1));
    bits.SetBits(100, false);  // clearing past the end grows nothing
    EXPECT_EQ(bits.Size(), 4);
}

TEST(ThreadList, AddsOnceAndRemovesUnderItsLock) {
    TThreadList<int> list;
    std::vector<int> values(64);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Threads take disjoint indexes (0, 4, 8 and so on for the first) and add each pointer
            // twice; 64 remain.
            for (int i = t; i < 64; i += 4) {
                list.Add(&values[size_t(i)]);
                list.Add(&values[size_t(i)]);
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(list.Snapshot().size(), 64u);
    list.Remove(&values[0]);
    list.Remove(&values[0]);
    // Returns the list itself, still locked until UnlockList.
    std::vector<int*>& items = list.LockList();
    EXPECT_EQ(items.size(), 63u);
    list.UnlockList();
}

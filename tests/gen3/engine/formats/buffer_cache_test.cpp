// The cache machinery the three table files share, on a client that records
// what it is asked: order, victims, growth and the runs it writes.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "gen3/engine/formats/buffer_cache.h"

namespace varnok3 {
namespace {

constexpr int32_t ImageBytes = 10;

class TRecordingClient : public TBufferCacheClient {
public:
    bool Transaction = false;
    int32_t FailingWrite = -1;  // the index of the write that fails
    std::vector<std::pair<int64_t, int32_t>> Writes;  // offset and bytes of each write
    int32_t Live = 0;

    TCachedBuffer* AllocBufferObject() override {
        ++Live;
        return std::make_unique<TCachedBuffer>().release();
    }
    void FreeBufferObject(TCachedBuffer* buffer) override {
        --Live;
        std::unique_ptr<TCachedBuffer> freed(buffer);
    }
    void ClearBufferObject(TCachedBuffer*) override {}
    bool CacheInTransaction() override { return Transaction; }
    int32_t ImageSize() override { return ImageBytes; }
    int64_t ImageOffset(uint32_t number) override { return int64_t(number - 1) * ImageBytes; }
    void SaveImage(TCachedBuffer* buffer, uint8_t*) override { buffer->Modified = false; }
    void WriteImages(int64_t offset, const uint8_t*, int32_t bytes) override {
        if (int32_t(Writes.size()) == FailingWrite) throw std::runtime_error("write failed");
        Writes.push_back({offset, bytes});
    }
    void RaiseCacheCorrupt() override { throw std::logic_error("corrupt"); }
};

class Gen3BufferCache : public ::testing::Test {
protected:
    void TearDown() override {
        Cache.FreeAll();
        EXPECT_EQ(Client.Live, 0);
    }
    TCachedBuffer* Get(uint32_t number) {
        TCachedBuffer* buffer = Cache.Find(number);
        return buffer ? buffer : Cache.Acquire(number);
    }
    std::vector<uint32_t> Numbers() const {
        std::vector<uint32_t> numbers;
        for (const TCachedBuffer* buffer : Cache.InNumberOrder()) numbers.push_back(buffer->Number);
        return numbers;
    }

    TRecordingClient Client;
    TBufferCache Cache{Client, 8};
};

TEST(Gen3BufferNumbers, CompareByNumber) {
    TCachedBuffer a, b;
    a.Number = 3;
    b.Number = 7;
    EXPECT_EQ(CompareBufferNumber(&a, 7), -1);
    EXPECT_EQ(CompareBufferNumber(&b, 3), 1);
    EXPECT_EQ(CompareBufferNumber(&a, 3), 0);
    EXPECT_EQ(CompareBuffers(&a, &b), -1);
    EXPECT_EQ(CompareBuffers(&b, &a), 1);
    b.Number = 0xFFFFFFFF;  // numbers compare unsigned
    EXPECT_EQ(CompareBufferNumber(&b, 1), 1);
}

// Random inserts and removals against a map: removal must keep every member
// reachable from its home slot, also where probe runs wrap around the array.
TEST(Gen3NumberTable, AgreesWithAMapUnderRandomChanges) {
    TNumberTable<int> table;
    std::map<uint32_t, int*> model;
    std::vector<int> objects(64);
    std::mt19937 random(7);
    for (int step = 0; step < 20000; ++step) {
        // Few distinct numbers keep the table dense; some lie far apart.
        const uint32_t number = step % 3 ? random() % 48 : 0xFFFFFF00u + random() % 16;
        int* object = &objects[number % objects.size()];
        if (random() % 2) {
            EXPECT_EQ(table.Insert(number, object), model.emplace(number, object).second);
        } else {
            EXPECT_EQ(table.Erase(number), model.erase(number) == 1);
        }
        if (step % 97 == 0) {
            ASSERT_EQ(table.Size(), model.size());
            for (uint32_t n = 0; n < 48; ++n) ASSERT_EQ(table.Find(n), model.count(n) ? model[n] : nullptr) << n;
            for (const auto& [n, listed] : model) ASSERT_EQ(table.Find(n), listed) << n;
        }
    }
}

TEST_F(Gen3BufferCache, FindsObjectsAfterEvictionAndReuse) {
    Cache.SetCapacity(4);
    for (uint32_t n = 1; n <= 40; ++n) {
        TCachedBuffer* made = Get(n);
        EXPECT_EQ(made->Number, n);
        EXPECT_EQ(Cache.Find(n), made);
        if (n > 4) {
            EXPECT_EQ(Cache.Listed(n - 4), nullptr) << n;  // the reused object left its old number
        }
    }
    EXPECT_EQ(Numbers(), (std::vector<uint32_t>{37, 38, 39, 40}));
    // A number evicted and taken again is found, and only once.
    TCachedBuffer* again = Get(3);
    EXPECT_EQ(Cache.Find(3), again);
    EXPECT_EQ(Numbers(), (std::vector<uint32_t>{3, 38, 39, 40}));
    EXPECT_THROW(Cache.Acquire(3), std::logic_error);
    EXPECT_TRUE(Cache.Consistent());
    Cache.Discard(again);
    EXPECT_EQ(Cache.Find(3), nullptr);
    EXPECT_EQ(Cache.Count(), 3);
    EXPECT_TRUE(Cache.Consistent());
}

TEST_F(Gen3BufferCache, KeepsNumberOrderAndReusesTheLeastRecentCleanObject) {
    Cache.SetCapacity(3);
    for (uint32_t n : {5u, 1u, 9u}) Get(n);
    EXPECT_EQ(Numbers(), (std::vector<uint32_t>{1, 5, 9}));
    Get(5)->Modified = true;  // 5 is dirty, and the most recent
    Get(1);                   // 9 is now the least recent
    Get(3);
    EXPECT_EQ(Numbers(), (std::vector<uint32_t>{1, 3, 5}));
    EXPECT_EQ(Cache.Capacity(), 3);
    EXPECT_EQ(Cache.MostRecent()->Number, 3u);
    EXPECT_TRUE(Cache.Consistent());
}

TEST_F(Gen3BufferCache, GrowsByItsStepWhenNothingCanGo) {
    Cache.SetCapacity(2);
    Client.Transaction = true;
    Get(1)->Modified = true;
    Get(2)->Pin();
    Get(3);
    EXPECT_EQ(Cache.Capacity(), 2 + 8);
    EXPECT_TRUE(Client.Writes.empty());  // nothing is written inside a transaction
    // Outside one a flush makes room before the cache grows.
    Client.Transaction = false;
    Cache.SetCapacity(3);
    Get(3)->Modified = true;
    Get(4);
    EXPECT_EQ(Cache.Capacity(), 3);
    EXPECT_EQ(Client.Writes.size(), 2u);  // 1 and 3: not one run, 2 lies between
    EXPECT_EQ(Numbers(), (std::vector<uint32_t>{2, 3, 4}));
    Cache.Listed(2)->Unpin();
}

TEST_F(Gen3BufferCache, WritesRunsOutsideTheReadInProgress) {
    Cache.SetCapacity(20);
    for (uint32_t n : {3u, 4u, 5u, 7u, 8u, 12u}) Get(n)->Modified = true;
    Cache.BeginRead(ImageBytes * 6, ImageBytes * 2);  // images 7 and 8 are being read
    EXPECT_TRUE(Cache.Flush());
    EXPECT_EQ(Client.Writes, (std::vector<std::pair<int64_t, int32_t>>{{20, 30}, {110, 10}}));
    Cache.EndRead();
    Client.Writes.clear();
    EXPECT_TRUE(Cache.Flush());
    EXPECT_EQ(Client.Writes, (std::vector<std::pair<int64_t, int32_t>>{{60, 20}}));
    EXPECT_FALSE(Cache.Flush());
}

TEST_F(Gen3BufferCache, AFailedWriteLeavesWhatItDidNotWriteModified) {
    Cache.SetCapacity(20);
    for (uint32_t n : {1u, 2u, 6u, 9u}) Get(n)->Modified = true;
    Client.FailingWrite = 1;  // the run of 6
    EXPECT_THROW(Cache.Flush(), std::runtime_error);
    EXPECT_FALSE(Cache.Listed(1)->Modified);
    for (uint32_t n : {6u, 9u}) EXPECT_TRUE(Cache.Listed(n)->Modified) << n;
}

TEST_F(Gen3BufferCache, ALongRunGoesOutInBoundedConsecutiveWrites) {
    constexpr uint32_t count = 3 * TBufferCache::WriteAreaBytes / ImageBytes;
    Cache.SetCapacity(int32_t(count));
    for (uint32_t n = 1; n <= count; ++n) Get(n)->Modified = true;
    Client.FailingWrite = 2;
    EXPECT_THROW(Cache.Flush(), std::runtime_error);
    ASSERT_EQ(Client.Writes.size(), 2u);
    const uint32_t written = uint32_t(Client.Writes[0].second + Client.Writes[1].second) / ImageBytes;
    for (uint32_t n : {1u, written}) EXPECT_FALSE(Cache.Listed(n)->Modified) << n;
    for (uint32_t n : {written + 1, count}) EXPECT_TRUE(Cache.Listed(n)->Modified) << n;
    Client.FailingWrite = -1;
    EXPECT_TRUE(Cache.Flush());
    int64_t next = 0;
    for (const auto& [offset, bytes] : Client.Writes) {
        EXPECT_EQ(offset, next);
        EXPECT_LE(size_t(bytes), TBufferCache::WriteAreaBytes);
        next = offset + bytes;
    }
    EXPECT_EQ(next, int64_t(count) * ImageBytes);
}

TEST_F(Gen3BufferCache, EvictionAndTrimmingSpareDirtyAndPinnedObjects) {
    Cache.SetCapacity(10);
    for (uint32_t n = 1; n <= 6; ++n) Get(n);
    Get(2)->Pin();
    Get(4)->Modified = true;
    Client.Transaction = true;  // eviction flushes whatever the transaction says
    Cache.Trim(2);
    EXPECT_EQ(Numbers(), (std::vector<uint32_t>{2, 4}));
    EXPECT_EQ(Cache.Capacity(), 2);
    EXPECT_TRUE(Cache.EvictOne());  // 4 written, then evicted
    EXPECT_EQ(Client.Writes.size(), 1u);
    EXPECT_FALSE(Cache.EvictOne());  // only the pinned one is left
    Cache.Listed(2)->Unpin();
}

}  // namespace
}  // namespace varnok3

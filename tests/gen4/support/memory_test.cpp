#include "gen4/support/memory.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace varnok4;

TEST(ResizeBuffer, GrowsZeroFilledAndShrinksOnlyOnRequest) {
    void* buf = nullptr;
    int32_t size = 0;
    ResizeBuffer(0, buf, size, false);  // absent stays absent
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(size, 0);

    ResizeBuffer(10, buf, size, false);
    ASSERT_NE(buf, nullptr);
    std::memset(buf, 0xAB, 10);
    ResizeBuffer(20, buf, size, false);
    EXPECT_EQ(size, 20);
    auto* bytes = static_cast<unsigned char*>(buf);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(bytes[i], 0xAB) << i;
    for (int i = 10; i < 20; ++i) EXPECT_EQ(bytes[i], 0) << i;

    ResizeBuffer(10, buf, size, false);
    EXPECT_EQ(size, 20);
    ResizeBuffer(10, buf, size, true);
    EXPECT_EQ(size, 10);

    ResizeBuffer(-1, buf, size, false);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(size, 0);
}

// A new buffer is zero throughout, also where the block it gets held other
// bytes before: freed and asked for again at once, the allocator hands back
// the block just freed, of a small size and of a large one alike.
TEST(ResizeBuffer, ANewBufferIsZeroWhereAFreedOneWasWritten) {
    for (const int32_t n : {1, 24, 1000, 1024, 1025, 4096, 70000}) {
        for (int round = 0; round < 3; ++round) {
            void* buf = nullptr;
            int32_t size = 0;
            ResizeBuffer(n, buf, size, false);
            ASSERT_NE(buf, nullptr);
            const auto* bytes = static_cast<const unsigned char*>(buf);
            for (int32_t i = 0; i < n; ++i) ASSERT_EQ(bytes[i], 0) << n << " " << round << " " << i;
            std::memset(buf, 0x5A, size_t(n));
            ResizeBuffer(0, buf, size, false);
        }
    }
}

TEST(RoundUpToMultiple, Cases) {
    EXPECT_EQ(RoundUpToMultiple(17, 8), 24);
    EXPECT_EQ(RoundUpToMultiple(16, 8), 16);
    EXPECT_EQ(RoundUpToMultiple(0, 8), 0);
}

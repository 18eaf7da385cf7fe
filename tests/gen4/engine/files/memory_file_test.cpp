/*
 * Checks the in-memory file and its table of locked byte ranges, with nothing written to disk.
 * Each test builds its own TMemoryFile, so handle ids start at 1 and no lock carries over from
 * another test. The data tests go through handles: a seek sets the position, a read or write moves
 * it on, and the size and the allocated blocks are checked apart because they change by different
 * rules. The lock tests need no handle: they lock and unlock ranges directly and compare the
 * answers, and mostly a snapshot of the table too, with what should be held.
 */
#include "gen4/engine/files/os_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

using namespace varnok4;

namespace {

// Neighbouring bytes differ by 7 modulo 256, so data shifted by a few bytes does not compare
// equal. The sequence repeats after 256 bytes.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
    return v;
}

}  // namespace

TEST(MemoryFile, HandlesHaveOwnPositionsAndIdsAreNeverReused) {
    TMemoryFile f(nullptr);
    int32_t a = f.CreateHandle();
    int32_t b = f.OpenHandle();
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(f.HandleCount(), 2);

    auto data = Pattern(100, 1);
    EXPECT_EQ(f.Write(a, data.data(), 100), 100);
    // Seeking by 0 from the current place asks for the position without moving it.
    EXPECT_EQ(f.Seek(a, SeekFromCurrent, 0), 100);
    EXPECT_EQ(f.Seek(b, SeekFromCurrent, 0), 0);  // the other handle did not move
    std::vector<uint8_t> back(100);
    EXPECT_EQ(f.Read(b, back.data(), 100), 100);
    EXPECT_EQ(back, data);

    f.CloseHandle(a);
    f.CloseHandle(a);  // an unknown id is ignored
    EXPECT_EQ(f.HandleCount(), 1);
    EXPECT_EQ(f.FindHandle(a), -1);
    // The freed id 1 is not handed out again, so a holder of the stale id cannot reach a newer
    // handle.
    EXPECT_EQ(f.OpenHandle(), 3);

    // Every operation on an unknown handle is a no-op answering 0.
    EXPECT_EQ(f.Read(a, back.data(), 10), 0);
    EXPECT_EQ(f.Write(a, data.data(), 10), 0);
    EXPECT_EQ(f.Seek(a, SeekFromStart, 5), 0);
    // Still 100: the write through the closed handle changed nothing.
    EXPECT_EQ(f.GetSize(), 100);
}

TEST(MemoryFile, SeekOrigins) {
    TMemoryFile f(nullptr);
    int32_t h = f.CreateHandle();
    auto data = Pattern(1000, 3);
    f.Write(h, data.data(), 1000);
    struct Case { int32_t origin; int64_t offset; int64_t expected; };
    // The order matters, since each case starts where the one before left the handle: 10, then 10
    // + 5 = 15, then 15 - 15 = 0. Seeks from the end count from size 1000, so 24 gives 1024, past
    // the end.
    const Case cases[] = {
        {SeekFromStart, 10, 10},  {SeekFromCurrent, 5, 15},  {SeekFromCurrent, -15, 0},
        {SeekFromEnd, -10, 990},  {SeekFromEnd, 24, 1024},   {7, 99, 1024},  // unknown origin: unchanged
    };
    for (const Case& c : cases) {
        EXPECT_EQ(f.Seek(h, c.origin, c.offset), c.expected) << c.origin << " " << c.offset;
    }
    // A position before the start is refused and the handle keeps its place.
    EXPECT_EQ(f.Seek(h, SeekFromEnd, -1001), -1);
    // 1024 - 2000 would be -976, yet the answer is -1: a refusal has one fixed answer, not the
    // position computed.
    EXPECT_EQ(f.Seek(h, SeekFromCurrent, -2000), -1);
    EXPECT_EQ(f.Seek(h, SeekFromCurrent, 0), 1024);
}

TEST(MemoryFile, ReadsStopAtTheEnd) {
    TMemoryFile f(nullptr);
    int32_t h = f.CreateHandle();
    auto data = Pattern(100, 9);
    f.Write(h, data.data(), 100);
    // The filler shows which bytes a short read left untouched; buf[10] is checked for it below.
    std::vector<uint8_t> buf(512, 0xEE);

    f.Seek(h, SeekFromStart, 100);
    EXPECT_EQ(f.Read(h, buf.data(), 10), 0);  // at the end
    f.Seek(h, SeekFromStart, 150);
    EXPECT_EQ(f.Read(h, buf.data(), 10), 0);  // past the end
    EXPECT_EQ(f.Seek(h, SeekFromCurrent, 0), 150);
    f.Seek(h, SeekFromStart, 90);
    EXPECT_EQ(f.Read(h, buf.data(), 512), 10);  // across the end
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 10),
              std::vector<uint8_t>(data.begin() + 90, data.end()));
    EXPECT_EQ(buf[10], 0xEE);
    EXPECT_EQ(f.Seek(h, SeekFromCurrent, 0), 100);
}

TEST(MemoryFile, DataCrossesBlockBoundaries) {
    TMemoryFile f(nullptr);
    int32_t h = f.CreateHandle();
    // With blocks of 65536 bytes the write starts at 65436 and ends at 262044. It puts 100 bytes
    // in the first block, fills two and leaves the last 100 bytes of the fourth unused, hence four
    // blocks allocated.
    const int64_t start = TMemoryFile::BlockSize - 100;
    auto data = Pattern(3 * TMemoryFile::BlockSize, 5);
    f.Seek(h, SeekFromStart, start);
    ASSERT_EQ(f.Write(h, data.data(), int32_t(data.size())), int32_t(data.size()));
    EXPECT_EQ(f.GetSize(), start + int64_t(data.size()));
    EXPECT_EQ(f.AllocatedSize(), 4 * TMemoryFile::BlockSize);

    std::vector<uint8_t> back(data.size());
    f.Seek(h, SeekFromStart, start);
    ASSERT_EQ(f.Read(h, back.data(), int32_t(back.size())), int32_t(back.size()));
    EXPECT_EQ(back, data);
    // The gap before the first write reads as zeros.
    std::vector<uint8_t> gap(size_t(start), 0xFF);
    // The buffer was filled with 0xFF, so zeros found in it must have come from the read.
    f.Seek(h, SeekFromStart, 0);
    ASSERT_EQ(f.Read(h, gap.data(), int32_t(gap.size())), int32_t(gap.size()));
    EXPECT_TRUE(std::all_of(gap.begin(), gap.end(), [](uint8_t b) { return b == 0; }));
}

TEST(MemoryFile, ZeroByteWriteEndsTheFileButKeepsTheBlocks) {
    TMemoryFile f(nullptr);
    int32_t h = f.CreateHandle();
    // Three blocks hold 196608 bytes, so 200000 need a fourth.
    auto data = Pattern(200000, 11);
    f.Write(h, data.data(), int32_t(data.size()));
    EXPECT_EQ(f.AllocatedSize(), 4 * TMemoryFile::BlockSize);

    EXPECT_EQ(f.Seek(h, SeekFromEnd, -199900), 100);
    // A write of no bytes cuts the file at the handle's position, here 200000 - 199900 = 100; no
    // buffer is needed.
    EXPECT_EQ(f.Write(h, nullptr, 0), 0);
    EXPECT_EQ(f.GetSize(), 100);
    EXPECT_EQ(f.AllocatedSize(), 4 * TMemoryFile::BlockSize);

    // Growing again shows zeros where the old bytes were cut off, as on disk.
    f.Seek(h, SeekFromStart, 150000);
    uint8_t one = 0x5A;
    f.Write(h, &one, 1);
    std::vector<uint8_t> back(150001);
    f.Seek(h, SeekFromStart, 0);
    ASSERT_EQ(f.Read(h, back.data(), int32_t(back.size())), 150001);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 100, data.begin()));
    EXPECT_TRUE(std::all_of(back.begin() + 100, back.begin() + 150000, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(back[150000], 0x5A);

    // Ending the file at 0 frees every block; so does creating it anew.
    f.Seek(h, SeekFromStart, 0);
    f.Write(h, nullptr, 0);
    EXPECT_EQ(f.AllocatedSize(), 0);
    // Gives the file contents again, so that the create that follows has something to empty.
    f.Write(h, data.data(), 10);
    EXPECT_EQ(f.CreateHandle(), 2);
    EXPECT_EQ(f.GetSize(), 0);
    EXPECT_EQ(f.AllocatedSize(), 0);
}

TEST(MemoryFile, SetSizeGrowsInWholeBlocksAndShrinksOnlyToNothing) {
    TMemoryFile f(nullptr);
    struct Case { int64_t n; int64_t allocated; };
    // The cases run in order on one file: 65537 needs a second block, and 10 afterwards keeps
    // both. A negative size counts as nothing.
    const Case cases[] = {{1, 65536}, {65536, 65536}, {65537, 131072}, {10, 131072}, {0, 0}, {-5, 0}};
    for (const Case& c : cases) {
        f.SetSize(c.n);
        EXPECT_EQ(f.AllocatedSize(), c.allocated) << c.n;
    }
}

TEST(MemoryFile, WritesThatWouldEndBeyondTwoGigabytesAreRefused) {
    TMemoryFile f(nullptr);
    int32_t h = f.CreateHandle();
    uint8_t bytes[16] = {};
    EXPECT_EQ(f.Seek(h, SeekFromStart, TMemoryFile::MaxSize - 8), TMemoryFile::MaxSize - 8);
    // The write would end 8 bytes beyond MaxSize. It is refused whole: the 8 bytes that would fit
    // are not written either, and no block is allocated.
    EXPECT_EQ(f.Write(h, bytes, 16), 0);
    EXPECT_EQ(f.GetSize(), 0);
    EXPECT_EQ(f.AllocatedSize(), 0);
}

TEST(LockRanges, OverlapsFailAndUnlockFindsTheRangeByItsStart) {
    TMemoryFile f(nullptr);
    struct Step { bool lock; int64_t offset, length; bool expected; };
    // The steps share one table, so each answer depends on the locks and unlocks before it.
    const Step steps[] = {
        {true, 100, 10, true},   // [100, 109]
        {true, 100, 1, false},   // same start, any length
        {true, 100, 50, false},
        {true, 105, 2, false},   // inside
        {true, 90, 11, false},   // reaches 100 from below
        {true, 90, 10, true},    // [90, 99] touches without overlap
        {true, 110, 5, true},    // [110, 114]
        {true, 50, 100, false},  // covers several
        {false, 105, 10, false}, // not a start
        {false, 100, 999, true}, // the length is not compared
        {false, 100, 10, false}, // already released
        {true, 101, 9, true},    // the freed bytes are free again
    };
    for (const Step& s : steps) {
        // Both calls take the length first and the offset second, the reverse of the order in
        // Step.
        bool result = s.lock ? f.LockRange(s.length, s.offset) : f.UnlockRange(s.length, s.offset);
        EXPECT_EQ(result, s.expected) << (s.lock ? "lock " : "unlock ") << s.offset << "+" << s.length;
    }
    // Left are [90, 99], [101, 109] and [110, 114], sorted by start although 90 was locked after
    // 100; byte 100 is free.
    auto ranges = f.LockRangesSnapshot();
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_EQ(ranges[0].Start, 90);
    EXPECT_EQ(ranges[1].Start, 101);
    EXPECT_EQ(ranges[1].End, 109);
    EXPECT_EQ(ranges[2].Start, 110);
}

TEST(LockRanges, EmptyOrOverflowingRangesAreRefused) {
    TMemoryFile f(nullptr);
    const int64_t top = std::numeric_limits<int64_t>::max();
    EXPECT_FALSE(f.LockRange(0, 10));
    EXPECT_FALSE(f.LockRange(-1, 10));
    EXPECT_FALSE(f.LockRange(10, -5));
    // The last byte would be top + 1, which does not fit in 64 bits.
    EXPECT_FALSE(f.LockRange(2, top));
    EXPECT_TRUE(f.LockRange(1, top));  // the very last byte
    // Ends at 0x7FFFFFFFFFFFFFFE, one below the byte locked just before, so the two touch without
    // overlap.
    EXPECT_TRUE(f.LockRange(65535, 0x7FFFFFFFFFFF0000));
    EXPECT_TRUE(f.LockRangesSnapshot().size() == 2);
}

TEST(LockRanges, TableStaysSortedAgainstAReferenceModel) {
    // Random locks and unlocks against a plain byte map of what is held.
    TMemoryFile f(nullptr);
    std::vector<int> owner(2000, 0);  // 0 free, else the start + 1 of the range holding it
    std::vector<std::pair<int64_t, int64_t>> held;
    uint32_t seed = 12345;
    // The fixed seed makes every run repeat the same steps. Starts stay below 1900 and lengths
    // reach 40 at most, so the last byte is 1939 at the highest, inside the map.
    auto next = [&] { seed = seed * 1103515245u + 12345u; return (seed >> 8) % 1900; };
    for (int i = 0; i < 5000; ++i) {
        if (i % 3 == 2 && !held.empty()) {
            size_t k = next() % held.size();
            auto [start, length] = held[k];
            // The length 1 is deliberately not the one locked: the start alone finds the range,
            // and all its bytes become free.
            ASSERT_TRUE(f.UnlockRange(1, start));
            for (int64_t b = start; b < start + length; ++b) owner[size_t(b)] = 0;
            held.erase(held.begin() + long(k));
            continue;
        }
        int64_t start = next(), length = 1 + next() % 40;
        bool free = true;
        for (int64_t b = start; b < start + length; ++b) free = free && owner[size_t(b)] == 0;
        ASSERT_EQ(f.LockRange(length, start), free) << start << "+" << length;
        if (free) {
            for (int64_t b = start; b < start + length; ++b) owner[size_t(b)] = int(start) + 1;
            held.emplace_back(start, length);
        }
    }
    auto ranges = f.LockRangesSnapshot();
    ASSERT_EQ(ranges.size(), held.size());
    // End is the last byte held, so strictly less proves both the order and the absence of
    // overlap, while ranges that touch still pass.
    for (size_t i = 1; i < ranges.size(); ++i) EXPECT_LT(ranges[i - 1].End, ranges[i].Start);
}

TEST(LockRanges, TwoThreadsNeverHoldTheSameRange) {
    TMemoryFile f(nullptr);
    std::atomic<int> inside{0}, overlaps{0}, wins{0};
    auto worker = [&] {
        for (int i = 0; i < 2000; ++i) {
            if (f.LockRange(10, 1000)) {
                // fetch_add answers the count before it, so anything but 0 means the other thread
                // is inside as well.
                if (inside.fetch_add(1) != 0) overlaps++;
                wins++;
                // Must come before the unlock; otherwise the other thread could take the range,
                // still find 1 here and count an overlap that never happened.
                inside.fetch_sub(1);
                EXPECT_TRUE(f.UnlockRange(10, 1000));
            }
        }
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    EXPECT_EQ(overlaps.load(), 0);
    // Without a single successful lock the overlap check would pass without testing anything.
    EXPECT_GT(wins.load(), 0);
}

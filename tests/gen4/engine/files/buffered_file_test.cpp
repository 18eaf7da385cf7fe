#include "gen4/engine/files/buffered_file.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "gen4/engine/core/engine_test_support.h"
#include "gen4/engine/files/commit_journal.h"
#include "gen4/engine/files/file_test_support.h"
#include "gen4/engine/files/os_file.h"

using namespace varnok4;
using varnok4_test::ExpectEngineError;
using varnok4_test::InstalledEngine;
using varnok4_test::RunInChild;
using varnok4_test::TempFolder;

namespace {

// The table side of the cache: transaction and session flags, and change
// detection over the test file's header.
class FakeTable : public TBufferedFileOwner {
public:
    bool InTransaction() override { return Transaction; }
    bool TableChanged() override { return Changed; }
    void SetTableChanged() override { Changed = true; }
    bool StrictChangeDetection() override { return Strict; }
    bool ForceBufferFlush() override { return ForceFlush; }
    bool ConfirmTable(TDataCursor*) override;
    std::string GetTableName() override { return "Orders"; }
    std::string GetDatabaseName() override { return "Sales"; }

    bool Transaction = false;
    bool Changed = false;
    bool Strict = false;
    bool ForceFlush = false;
    bool Held = false;  // the table's lock is held: nothing to confirm
    int32_t Confirms = 0;
    TBufferedFile* File = nullptr;
};

// One transfer the cache made.
struct Transfer {
    char Kind;  // 'R' or 'W'
    int64_t Offset;
    int32_t Length;
    bool operator==(const Transfer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Transfer& t) {
    return out << t.Kind << "@" << t.Offset << "+" << t.Length;
}

// A file kind of 16-byte units after a 64-byte header whose first 8 bytes hold
// the change counter and the unit count. Every transfer is logged.
class TestFile : public TBufferedFile {
public:
    static constexpr int32_t UnitSize = 16;
    static constexpr int64_t HeaderSize = 64;

    explicit TestFile(FakeTable& table) : TBufferedFile(table) { table.File = this; }

    std::unique_ptr<TBuffer> NewBuffer() override;
    [[noreturn]] void RaiseBuffersCorrupt() override { RaiseTableError(VARNOK_FILECORRUPT); }
    void CheckFull() override {
        if (Count >= MaxUnits) RaiseTableError(VARNOK_TABLEFULL);
    }
    void IncBufferCount() override { ++Count; }
    int32_t GetMaxBufferCount() override { return MaxBuffers; }
    int32_t GetReadAheadLimit() override { return std::max(Capacity / 2, 1); }
    int32_t GetRecordSize() override { return UnitSize; }
    int32_t GetBufferSize() override { return UnitSize; }
    int64_t GetDataOffset() override { return HeaderSize; }
    int32_t GetBufferCount() override { return Count; }
    int32_t GetChangeCount() override { return ChangeCount; }
    int32_t GetProbeDepth() override { return 4; }
    int32_t GetGrowStep() override { return 8; }
    int32_t GetReadAheadCount(TDataCursor*, int32_t) override { return std::min(Ahead, ReadAheadLimit); }
    bool KeepsSpans() override { return Spans; }
    void ReadHeader() override {
        int32_t header[2];
        TEngineFileLock hold(*this);
        Seek(SeekFromStart, 0);
        TEngineFile::Read(header, sizeof header, false);
        ChangeCount = header[0];
        Count = header[1];
    }
    bool WriteHeader(bool force) override {
        int32_t header[2] = {++ChangeCount, Count};
        TEngineFileLock hold(*this);
        Seek(SeekFromStart, 0);
        TEngineFile::Write(header, sizeof header);
        return true;
    }
    void MarkHeaderModified() override { ++ChangeCount; }
    void VerifyHeader() override {}
    bool VerifyAndRepair(TDataCursor*, bool) override { return true; }
    bool HeaderChanged() override {
        int32_t before = ChangeCount;
        ReadHeader();
        return ChangeCount != before;
    }

    int32_t Read(void* buffer, int32_t count, bool allowPartial) override {
        Log.push_back({'R', Seek(SeekFromCurrent, 0), count});
        return TBufferedFile::Read(buffer, count, allowPartial);
    }
    int32_t ReadAt(int64_t offset, void* buffer, int32_t count, bool allowPartial) override {
        Log.push_back({'R', offset, count});
        return TBufferedFile::ReadAt(offset, buffer, count, allowPartial);
    }
    void Write(const void* buffer, int32_t count) override {
        Log.push_back({'W', Seek(SeekFromCurrent, 0), count});
        if (FailWrites) RaiseFileError(VARNOK_WRITEERR, GetTableName());
        TBufferedFile::Write(buffer, count);
    }

    // The cache's index holds its buffers in direct blocks alone.
    bool IndexInBlocksOnly() const { return Buffers.BlocksOnly(); }

    int32_t Count = 0;
    int32_t ChangeCount = 0;
    int32_t MaxUnits = 1000;
    int32_t MaxBuffers = 16;
    int32_t Ahead = 1;
    bool FailWrites = false;
    bool Spans = false;       // searches' misses may keep their spans in blocks
    bool FailMaking = false;  // a buffer's constructor raises
    std::vector<Transfer> Log;
};

// A buffer whose constructor raises after the base part was made.
class UnmakeableBuffer : public TBuffer {
public:
    explicit UnmakeableBuffer(TBufferedFile* owner) : TBuffer(owner) { throw std::runtime_error("no buffer"); }
};

std::unique_ptr<TBuffer> TestFile::NewBuffer() {
    if (FailMaking) return std::make_unique<UnmakeableBuffer>(this);
    return std::make_unique<TBuffer>(this);
}

bool FakeTable::ConfirmTable(TDataCursor*) {
    ++Confirms;
    if (Held || !File->HeaderChanged()) return false;
    File->FreeBuffers();
    return true;
}

// The byte every unit's image holds in the file: its number (mod 256).
uint8_t UnitByte(int32_t number) { return uint8_t(number); }

class BufferedFileTest : public ::testing::Test {
protected:
    // A file of `units` units, in memory unless a disk name is given, opened
    // and cached.
    void Make(int32_t units, int32_t maxBuffers = 16, const std::string& diskName = "") {
        File.reset();
        File = MakeFile(Table, units, maxBuffers, diskName);
    }

    // `Make` for a file of another table.
    static std::unique_ptr<TestFile> MakeFile(FakeTable& table, int32_t units, int32_t maxBuffers,
                                              const std::string& diskName) {
        auto file = std::make_unique<TestFile>(table);
        file->InMemory = diskName.empty();
        file->FileName = diskName.empty() ? "\\Memory\\orders.dat" : diskName;
        file->CreateFile();
        int32_t header[2] = {1, units};
        file->TEngineFile::Write(header, sizeof header);
        std::vector<uint8_t> image(size_t(TestFile::HeaderSize - sizeof header), 0);
        file->TEngineFile::Write(image.data(), int32_t(image.size()));
        for (int32_t n = 1; n <= units; ++n) {
            std::vector<uint8_t> unit(TestFile::UnitSize, UnitByte(n));
            file->TEngineFile::Write(unit.data(), TestFile::UnitSize);
        }
        file->ReadHeader();
        file->MaxBuffers = maxBuffers;
        file->ResetCache();
        return file;
    }

    TBuffer* Get(int32_t number, int32_t direction = TBufferedFile::NoDirection) {
        TBuffer* buffer = nullptr;
        bool readAhead = direction != TBufferedFile::NoDirection;
        EXPECT_TRUE(File->GetBuffer(nullptr, 0, number, readAhead, direction, buffer));
        return buffer;
    }

    // Gets, changes and releases a unit.
    void Modify(int32_t number, uint8_t value) {
        TBuffer* b = Get(number);
        std::vector<uint8_t> bytes(TestFile::UnitSize, value);
        b->PutData(bytes.data());
        File->ReleaseBuffer(b);
    }

    std::vector<uint8_t> FileUnit(int32_t number) {
        std::vector<uint8_t> bytes(TestFile::UnitSize);
        File->Seek(SeekFromStart, TestFile::HeaderSize + int64_t(number - 1) * TestFile::UnitSize);
        File->TEngineFile::Read(bytes.data(), TestFile::UnitSize, false);
        return bytes;
    }

    static std::vector<uint8_t> Filled(uint8_t value) {
        return std::vector<uint8_t>(TestFile::UnitSize, value);
    }

    std::vector<uint8_t> CachedBytes(int32_t number) {
        TBuffer* b = File->CachedBuffer(number);
        return b ? std::vector<uint8_t>(b->Bytes(), b->Bytes() + b->Size) : std::vector<uint8_t>();
    }

    static int64_t Offset(int32_t number) {
        return TestFile::HeaderSize + int64_t(number - 1) * TestFile::UnitSize;
    }

    InstalledEngine Installed;
    FakeTable Table;
    std::unique_ptr<TestFile> File;
};

}  // namespace

TEST_F(BufferedFileTest, AskingForCountPlusOneAppendsAClearedBufferWithoutReading) {
    Make(5);
    TBuffer* b = Get(6);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Number, 6);
    EXPECT_EQ(b->PinCount, 1u);
    EXPECT_FALSE(b->Modified);
    EXPECT_EQ(CachedBytes(6), Filled(0));
    EXPECT_EQ(File->Count, 6);
    EXPECT_TRUE(File->Log.empty());
    File->ReleaseBuffer(b);
    File->ReleaseBuffer(b);  // never below 0
    File->ReleaseBuffer(nullptr);
    EXPECT_EQ(b->PinCount, 0u);
}

TEST_F(BufferedFileTest, AFullFileRaises9479BeforeAppending) {
    Make(5);
    File->MaxUnits = 5;
    auto e = ExpectEngineError(VARNOK_TABLEFULL, [&] { Get(6); });
    EXPECT_EQ(e.Message,
              "VARNOK Engine Error # 9479 The table 'Orders' is full and cannot contain any more data");
    EXPECT_EQ(e.DatabaseName, "Sales");
    EXPECT_EQ(File->Count, 5);
    EXPECT_EQ(File->BufferCount(), 0);
}

TEST_F(BufferedFileTest, NumberZeroIsCorrupt) {
    Make(5);
    TBuffer* b = reinterpret_cast<TBuffer*>(1);
    auto e = ExpectEngineError(VARNOK_FILECORRUPT, [&] { File->GetBuffer(nullptr, 0, 0, false, 0, b); });
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(e.Message, "VARNOK Engine Error # 8962 Data record buffers corrupt in the table 'Orders'");
}

TEST_F(BufferedFileTest, HitsReadNothingAndMoveToTheHead) {
    Make(10);
    for (int32_t n : {1, 2, 3, 4, 5, 6}) File->ReleaseBuffer(Get(n));
    EXPECT_EQ(File->RecentNumbers(), (std::vector<int32_t>{6, 5, 4, 3, 2, 1}));
    File->Log.clear();
    File->ReleaseBuffer(Get(4));  // within the probe
    File->ReleaseBuffer(Get(1));  // found by the binary search
    EXPECT_TRUE(File->Log.empty());
    EXPECT_EQ(File->RecentNumbers(), (std::vector<int32_t>{1, 4, 6, 5, 3, 2}));
    EXPECT_EQ(CachedBytes(4), Filled(4));
    EXPECT_EQ(Table.Confirms, 6);  // one per miss, none per hit
}

TEST_F(BufferedFileTest, ReadAheadFetchesOneWindowInEitherDirection) {
    struct Case {
        const char* what;
        int32_t units;
        int32_t number;
        int32_t direction;
        int32_t ahead;
        int32_t first;  // first unit of the one read
        int32_t count;  // units it reads
    };
    const Case cases[] = {
        {"forwards from the first", 100, 1, TBufferedFile::Forwards, 8, 1, 8},
        {"backwards from the last", 100, 100, TBufferedFile::Backwards, 8, 100, 1},
        {"backwards from the middle", 100, 50, TBufferedFile::Backwards, 8, 43, 8},
        {"backwards near the start stops at unit 1", 100, 3, TBufferedFile::Backwards, 8, 1, 3},
        {"forwards near the end stops at the last", 100, 97, TBufferedFile::Forwards, 8, 97, 4},
        {"no direction reads one", 100, 20, TBufferedFile::NoDirection, 8, 20, 1},
        {"limited to half the cache", 100, 10, TBufferedFile::Forwards, 50, 10, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Make(c.units);
        File->Ahead = c.ahead;
        TBuffer* b = Get(c.number, c.direction);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->Number, c.number);
        EXPECT_EQ(File->Log, (std::vector<Transfer>{{'R', Offset(c.first), c.count * TestFile::UnitSize}}));
        EXPECT_EQ(File->BufferCount(), c.count);
        for (int32_t n = c.first; n < c.first + c.count; ++n) {
            EXPECT_EQ(CachedBytes(n), Filled(UnitByte(n))) << n;
        }
        // The asked unit is the most recent; the others are cached but unpinned.
        EXPECT_EQ(File->RecentNumbers().front(), c.number);
        for (int32_t n = c.first; n < c.first + c.count; ++n) {
            EXPECT_EQ(File->CachedBuffer(n)->PinCount, n == c.number ? 1u : 0u);
        }
        File->ReleaseBuffer(b);
    }
}

TEST_F(BufferedFileTest, ReadAheadKeepsModifiedAndPinnedUnitsAndRefreshesCleanOnes) {
    Make(20);
    Modify(3, 0xAA);
    TBuffer* pinned = Get(4);
    pinned->Data[0] = 0xBB;  // a user's change in progress
    File->ReleaseBuffer(Get(5));
    File->CachedBuffer(5)->Data[0] = 0xCC;  // stale clean copy: taken anew
    File->Ahead = 6;
    File->Log.clear();
    File->ReleaseBuffer(Get(1, TBufferedFile::Forwards));
    EXPECT_EQ(File->Log, (std::vector<Transfer>{{'R', Offset(1), 6 * TestFile::UnitSize}}));
    EXPECT_EQ(CachedBytes(3), Filled(0xAA));
    EXPECT_EQ(CachedBytes(4)[0], 0xBB);
    EXPECT_EQ(CachedBytes(5), Filled(5));
    EXPECT_EQ(CachedBytes(6), Filled(6));
    EXPECT_TRUE(File->CachedBuffer(3)->Modified);
    File->ReleaseBuffer(pinned);
}

// Units listed for reading next come into the cache with one read of their
// span: only the listed ones take buffers, a cached one keeps its buffer as it
// is, and each is then found without a read. A list whose span passes the
// bound is taken up to it; without room for every unit the span lacks,
// nothing is read and nothing replaced.
TEST_F(BufferedFileTest, ListedUnitsComeInWithOneReadOfTheirSpan) {
    constexpr int32_t SpanUnits = TBufferedFile::ListedSpanBytes / TestFile::UnitSize;
    struct Case {
        const char* what;
        int32_t maxBuffers;
        std::vector<int32_t> cachedBefore;  // read one by one first (12 then modified)
        std::vector<int32_t> listed;
        int32_t took;                        // what the call answers
        std::vector<Transfer> reads;         // the reads it makes
    };
    const auto span = [](int32_t first, int32_t last) {
        return Transfer{'R', Offset(first), (last - first + 1) * TestFile::UnitSize};
    };
    const Case cases[] = {
        {"scattered units", 16, {}, {10, 12, 17, 30}, 4, {span(10, 30)}},
        {"a modified unit among them keeps its change", 16, {12}, {10, 12, 17, 30}, 4, {span(10, 30)}},
        {"the read starts with the first unit missing", 16, {10}, {10, 13, 20}, 3, {span(13, 20)}},
        {"every unit cached reads nothing", 16, {10, 13}, {10, 13}, 2, {}},
        {"the span stops at its bound", 16, {}, {1, 2, SpanUnits + 1}, 2, {span(1, 2)}},
        {"no room for the span: nothing read", 4, {40, 50}, {10, 12, 17}, 0, {}},
        {"a first unit past the file's: nothing read", 16, {}, {SpanUnits + 10}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Make(SpanUnits + 5, c.maxBuffers);
        for (int32_t n : c.cachedBefore) File->ReleaseBuffer(Get(n));
        if (!c.cachedBefore.empty() && c.cachedBefore[0] == 12) Modify(12, 0xEE);
        const std::vector<int32_t> before = File->RecentNumbers();
        File->Log.clear();
        EXPECT_EQ(File->CacheListedUnits(nullptr, 0, c.listed.data(), int32_t(c.listed.size())), c.took);
        EXPECT_EQ(File->Log, c.reads);
        EXPECT_TRUE(File->CacheIsConsistent());
        if (c.took == 0) {
            EXPECT_EQ(File->RecentNumbers(), before);
            continue;
        }
        // Only the listed units joined the cache, the first of them the most recent.
        EXPECT_EQ(File->BufferCount(), int32_t(std::max(c.cachedBefore.size(), size_t(c.took))));
        if (c.cachedBefore.empty()) {
            EXPECT_EQ(File->RecentNumbers().front(), c.listed.front());
        }
        File->Log.clear();
        for (int32_t k = 0; k < c.took; ++k) {
            const int32_t n = c.listed[size_t(k)];
            TBuffer* b = Get(n);
            ASSERT_NE(b, nullptr);
            const bool changed = n == 12 && !c.cachedBefore.empty();
            EXPECT_EQ(std::vector<uint8_t>(b->Bytes(), b->Bytes() + b->Size), Filled(changed ? 0xEE : UnitByte(n)))
                << n;
            File->ReleaseBuffer(b);
        }
        EXPECT_TRUE(File->Log.empty());
    }
}

TEST_F(BufferedFileTest, ReplacementTakesTheLeastRecentlyUsedCleanUnpinnedBuffer) {
    Make(10, 4);
    Modify(1, 0x11);
    TBuffer* pinned = Get(2);
    File->ReleaseBuffer(Get(3));
    File->ReleaseBuffer(Get(4));
    File->ReleaseBuffer(Get(3));  // 4 is now the least recent clean one
    File->ReleaseBuffer(Get(5));
    EXPECT_EQ(File->BufferCount(), 4);
    EXPECT_EQ(File->CachedBuffer(4), nullptr);
    File->ReleaseBuffer(Get(6));
    EXPECT_EQ(File->CachedBuffer(3), nullptr);
    ASSERT_NE(File->CachedBuffer(1), nullptr);
    EXPECT_EQ(CachedBytes(1), Filled(0x11));
    EXPECT_NE(File->CachedBuffer(2), nullptr);
    EXPECT_EQ(File->BufferCapacity(), 4);
    EXPECT_TRUE(File->CacheIsConsistent());
    File->ReleaseBuffer(pinned);
}

// The buffer replaced may be the very one the new number goes before; the new
// buffer must still land in order and the old one leave the cache.
TEST_F(BufferedFileTest, AReplacedBufferNextToTheNewNumberLeavesTheCacheInOrder) {
    struct Case {
        const char* what;
        std::vector<int32_t> cached;  // read in this order: the first is the least recent
        int32_t asked;
        int32_t direction;
        std::vector<int32_t> after;
    };
    const Case cases[] = {
        {"the victim follows the asked unit", {6, 2, 8, 9}, 5, TBufferedFile::NoDirection, {2, 5, 8, 9}},
        {"the victim precedes the asked unit", {4, 2, 8, 9}, 5, TBufferedFile::NoDirection, {2, 5, 8, 9}},
        {"the victim is the first, the asked the last", {1, 2, 3, 4}, 9, TBufferedFile::NoDirection, {2, 3, 4, 9}},
        // Unit 3 takes the fresh bytes of the window but stays the least recent,
        // so unit 2 of the same window replaces it.
        {"the victim was refreshed by the same read", {3, 7, 8, 9}, 2, TBufferedFile::Forwards, {2, 7, 8, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Make(10, 4);
        File->Ahead = 2;
        for (int32_t n : c.cached) File->ReleaseBuffer(Get(n));
        TBuffer* b = Get(c.asked, c.direction);
        EXPECT_EQ(CachedBytes(c.asked), Filled(UnitByte(c.asked)));
        File->ReleaseBuffer(b);
        ASSERT_TRUE(File->CacheIsConsistent());
        std::vector<int32_t> after;
        for (int32_t n = 1; n <= 10; ++n) {
            if (File->CachedBuffer(n) != nullptr) after.push_back(n);
        }
        EXPECT_EQ(after, c.after);
    }
}

TEST_F(BufferedFileTest, AFlushWritesConsecutiveRunsInAscendingOrder) {
    Make(12);
    for (int32_t n : {9, 4, 3, 5}) Modify(n, uint8_t(0xA0 + n));
    Modify(7, 0xA7);
    File->CachedBuffer(7)->Modified = false;  // written meanwhile
    File->Log.clear();
    EXPECT_TRUE(File->FlushBuffers(false));
    EXPECT_EQ(File->Log, (std::vector<Transfer>{{'W', Offset(3), 3 * TestFile::UnitSize},
                                                {'W', Offset(9), TestFile::UnitSize}}));
    for (int32_t n : {3, 4, 5, 9}) {
        EXPECT_EQ(FileUnit(n), Filled(uint8_t(0xA0 + n))) << n;
        EXPECT_FALSE(File->CachedBuffer(n)->Modified);
    }
    EXPECT_EQ(FileUnit(7), Filled(7));
    EXPECT_TRUE(Table.Changed);
    EXPECT_EQ(File->BufferCount(), 5);  // the buffers stay cached
    File->Log.clear();
    EXPECT_FALSE(File->FlushBuffers(false));
    EXPECT_TRUE(File->Log.empty());
}

TEST_F(BufferedFileTest, AModifiedBufferStillPinnedIsCorruptUnlessMakingRoom) {
    Make(5);
    Modify(1, 0x11);
    TBuffer* b = Get(2);
    b->PutData(Filled(0x22).data());
    ExpectEngineError(VARNOK_FILECORRUPT, [&] { File->FlushBuffers(false); });
    File->Log.clear();
    EXPECT_TRUE(File->FlushBuffers(true));
    EXPECT_EQ(File->Log, (std::vector<Transfer>{{'W', Offset(1), TestFile::UnitSize}}));
    EXPECT_TRUE(b->Modified);
    File->ReleaseBuffer(b);
}

TEST_F(BufferedFileTest, AFullCacheOfChangesIsWrittenToMakeRoom) {
    Make(10, 4);
    for (int32_t n = 1; n <= 4; ++n) Modify(n, uint8_t(0x10 + n));
    File->Log.clear();
    File->ReleaseBuffer(Get(5));
    EXPECT_EQ(File->Log, (std::vector<Transfer>{{'R', Offset(5), TestFile::UnitSize},
                                                {'W', Offset(1), 4 * TestFile::UnitSize}}));
    EXPECT_EQ(File->BufferCapacity(), 4);
    EXPECT_EQ(File->CachedBuffer(1), nullptr);
    EXPECT_EQ(FileUnit(1), Filled(0x11));
}

TEST_F(BufferedFileTest, RoomMadeDuringAReadNeverWritesAUnitOfTheWindow) {
    Make(12, 6);  // reads ahead at most 3
    for (int32_t n : {3, 1, 7, 8, 9, 10}) Modify(n, uint8_t(0x11 * n));
    File->Ahead = 3;
    File->Log.clear();
    // Units 4 and 2 need room while the fresh bytes of unit 3 wait in the work
    // area: unit 3 must stay as changed, not be written and then overwritten.
    File->ReleaseBuffer(Get(2, TBufferedFile::Forwards));
    EXPECT_EQ(File->Log, (std::vector<Transfer>{{'R', Offset(2), 3 * TestFile::UnitSize},
                                                {'W', Offset(1), TestFile::UnitSize},
                                                {'W', Offset(7), 4 * TestFile::UnitSize}}));
    ASSERT_NE(File->CachedBuffer(3), nullptr);
    EXPECT_TRUE(File->CachedBuffer(3)->Modified);
    EXPECT_EQ(CachedBytes(3), Filled(0x33));
    EXPECT_EQ(FileUnit(3), Filled(3));
}

TEST_F(BufferedFileTest, InATransactionTheCacheGrowsInsteadOfWriting) {
    Make(10, 4);
    Table.Transaction = true;
    for (int32_t n = 1; n <= 4; ++n) Modify(n, 0x55);
    File->Log.clear();
    File->ReleaseBuffer(Get(5));
    EXPECT_EQ(File->Log, (std::vector<Transfer>{{'R', Offset(5), TestFile::UnitSize}}));
    EXPECT_EQ(File->BufferCapacity(), 4 + 8);
    EXPECT_EQ(File->BufferCount(), 5);
    // Trimming inside the transaction writes nothing either.
    Modify(5, 0x55);
    File->TrimBuffers();
    EXPECT_EQ(File->Log.size(), 1u);
    EXPECT_EQ(File->BufferCount(), 5);
    EXPECT_EQ(File->BufferCapacity(), 5);
    EXPECT_EQ(FileUnit(1), Filled(1));
}

// Clean and modified buffers lie in lists of their own, each from the most to
// the least recently used; a miss replaces the oldest clean unpinned buffer
// however many changes are older.
TEST_F(BufferedFileTest, CleanAndModifiedBuffersKeepTheirOwnRecentOrder) {
    Make(20, 8);
    File->ReleaseBuffer(Get(1));
    Modify(2, 0x22);
    File->ReleaseBuffer(Get(3));
    Modify(4, 0x44);
    File->ReleaseBuffer(Get(5));
    Modify(6, 0x66);
    EXPECT_EQ(File->RecentNumbers(), (std::vector<int32_t>{5, 3, 1}));
    EXPECT_EQ(File->RecentNumbers(true), (std::vector<int32_t>{6, 4, 2}));
    File->ReleaseBuffer(Get(2));  // a hit on a change moves it within its list
    File->ReleaseBuffer(Get(1));
    EXPECT_EQ(File->RecentNumbers(), (std::vector<int32_t>{1, 5, 3}));
    EXPECT_EQ(File->RecentNumbers(true), (std::vector<int32_t>{2, 6, 4}));
    TBuffer* pinned = Get(3);
    File->ReleaseBuffer(Get(7));
    File->ReleaseBuffer(Get(8));  // the cache is full
    File->Log.clear();
    File->ReleaseBuffer(Get(9));
    File->ReleaseBuffer(Get(10));
    EXPECT_EQ(File->CachedBuffer(5), nullptr);
    EXPECT_EQ(File->CachedBuffer(1), nullptr);
    EXPECT_EQ(File->RecentNumbers(), (std::vector<int32_t>{10, 9, 8, 7, 3}));
    EXPECT_EQ(File->RecentNumbers(true), (std::vector<int32_t>{2, 6, 4}));
    EXPECT_EQ(File->Log, (std::vector<Transfer>{{'R', Offset(9), TestFile::UnitSize},
                                                {'R', Offset(10), TestFile::UnitSize}}));
    EXPECT_EQ(File->BufferCapacity(), 8);
    EXPECT_TRUE(File->CacheIsConsistent());
    File->ReleaseBuffer(pinned);
}

// A buffer joins the modified list when its data changes, held or not, and
// leaves it when a flush writes it or the cache meets it clean again.
TEST_F(BufferedFileTest, ABufferMovesToTheListItsDataCallsFor) {
    Make(20, 16);
    for (int32_t n = 1; n <= 4; ++n) File->ReleaseBuffer(Get(n));
    TBuffer* held = Get(2);
    held->PutData(Filled(0x22).data());
    EXPECT_EQ(File->RecentNumbers(true), (std::vector<int32_t>{2}));
    File->ReleaseBuffer(held);
    EXPECT_EQ(File->RecentNumbers(true), (std::vector<int32_t>{2}));
    File->CachedBuffer(1)->PutData(Filled(0x11).data());  // never pinned
    EXPECT_EQ(File->RecentNumbers(true), (std::vector<int32_t>{1, 2}));
    File->MaxBuffers = 3;
    File->TrimBuffers();
    EXPECT_EQ(File->RecentNumbers(), (std::vector<int32_t>{4}));
    EXPECT_EQ(File->RecentNumbers(true), (std::vector<int32_t>{1, 2}));
    // A flush puts what it wrote at the recent end of the clean list in the
    // order it had; a change still held stays a change.
    File->MaxBuffers = 16;
    File->ResetCache();
    held = Get(4);
    held->PutData(Filled(0x44).data());
    File->ReleaseBuffer(Get(5));
    EXPECT_TRUE(File->FlushBuffers(true));
    EXPECT_EQ(File->RecentNumbers(), (std::vector<int32_t>{1, 2, 5}));
    EXPECT_EQ(File->RecentNumbers(true), (std::vector<int32_t>{4}));
    File->ReleaseBuffer(held);
    EXPECT_EQ(File->RecentNumbers(true), (std::vector<int32_t>{4}));
    // Made clean behind the cache's back: the next flush files it as written.
    File->CachedBuffer(4)->Modified = false;
    File->ReleaseBuffer(Get(3));
    Modify(3, 0x33);
    EXPECT_TRUE(File->FlushBuffers(false));
    EXPECT_EQ(File->RecentNumbers(), (std::vector<int32_t>{3, 4, 1, 2, 5}));
    EXPECT_TRUE(File->CacheIsConsistent());
    for (int32_t n : {1, 2, 3}) EXPECT_EQ(FileUnit(n), Filled(uint8_t(0x11 * n))) << n;
    EXPECT_EQ(FileUnit(4), Filled(4));
}

// A save costs what it writes: a flush looks at the changed buffers alone,
// never at the clean ones a large cache holds.
TEST_F(BufferedFileTest, AFlushLooksAtTheChangesAloneWhateverTheCacheHolds) {
    for (const int32_t cached : {16, 4096}) {
        Make(5000, cached);
        for (int32_t n = 1; n <= cached; ++n) File->ReleaseBuffer(Get(n));
        ASSERT_EQ(File->BufferCount(), cached);
        const int64_t before = File->FlushVisits();
        for (int32_t n : {9, 3, 7}) Modify(n, 0x77);
        File->Log.clear();
        EXPECT_TRUE(File->FlushBuffers(false));
        EXPECT_EQ(File->FlushVisits() - before, 3) << "cache of " << cached;
        EXPECT_EQ(File->Log, (std::vector<Transfer>{{'W', Offset(3), TestFile::UnitSize},
                                                    {'W', Offset(7), TestFile::UnitSize},
                                                    {'W', Offset(9), TestFile::UnitSize}}));
        EXPECT_FALSE(File->FlushBuffers(false));
        EXPECT_EQ(File->FlushVisits() - before, 3) << "nothing changed: nothing looked at";
        EXPECT_TRUE(File->CacheIsConsistent());
    }
}

// A transaction whose changes fill the cache reads ahead all the same: the
// window's units do not replace one another, the cache grows for them.
TEST_F(BufferedFileTest, InATransactionAReadNeverReplacesTheUnitsOfItsOwnWindow) {
    Make(100, 40);  // reads ahead at most 20
    Table.Transaction = true;
    for (int32_t n = 1; n <= 40; ++n) Modify(n, 0x55);
    File->Ahead = 20;
    File->Log.clear();
    for (int32_t n = 41; n <= 60; ++n) File->ReleaseBuffer(Get(n, TBufferedFile::Forwards));
    EXPECT_EQ(File->Log, (std::vector<Transfer>{{'R', Offset(41), 20 * TestFile::UnitSize}}));
    EXPECT_EQ(File->BufferCount(), 60);
    EXPECT_EQ(File->BufferCapacity(), 40 + 3 * 8);
    EXPECT_TRUE(File->CacheIsConsistent());
    EXPECT_EQ(FileUnit(1), Filled(1));
}

// A run of changes longer than one write takes is written in pieces, still in
// ascending order.
TEST_F(BufferedFileTest, ALongRunIsWrittenInPiecesOfTheLongestWrite) {
    constexpr int32_t piece = TBufferedFile::MaxWriteBytes / TestFile::UnitSize;
    const int32_t units = piece + 3;
    Make(units, units);
    Table.Transaction = true;
    for (int32_t n = 1; n <= units; ++n) Modify(n, uint8_t(n * 3));
    Table.Transaction = false;
    File->Log.clear();
    EXPECT_TRUE(File->FlushBuffers(false));
    EXPECT_EQ(File->Log, (std::vector<Transfer>{{'W', Offset(1), piece * TestFile::UnitSize},
                                                {'W', Offset(piece + 1), 3 * TestFile::UnitSize}}));
    for (int32_t n : {1, piece, piece + 1, units}) EXPECT_EQ(FileUnit(n), Filled(uint8_t(n * 3))) << n;
}

TEST_F(BufferedFileTest, AppendedUnitsNotYetWrittenMayBeReadShortOnlyByAnOwnerThatKeepsThem) {
    Make(4, 16);
    TBuffer* appended = Get(5);  // counted, cached, not in the file
    File->ReleaseBuffer(appended);
    File->Ahead = 4;
    File->Log.clear();
    Table.Held = true;  // as while a change is being made
    // A shared table: a window that runs past the file's end is an error, and
    // nothing of it is cached.
    ExpectEngineError(VARNOK_READERR, [&] {
        TBuffer* b = nullptr;
        File->GetBuffer(nullptr, 0, 2, true, TBufferedFile::Forwards, b);
    });
    EXPECT_EQ(File->BufferCount(), 1);
    // An exclusive table that changed may read short: the units read count.
    File->Exclusive = true;
    Table.Changed = true;
    TBuffer* b = Get(2, TBufferedFile::Forwards);
    EXPECT_EQ(CachedBytes(3), Filled(3));
    EXPECT_EQ(CachedBytes(4), Filled(4));
    EXPECT_EQ(CachedBytes(5), Filled(0));
    File->ReleaseBuffer(b);
    EXPECT_TRUE(File->CacheIsConsistent());
}

TEST_F(BufferedFileTest, AFailedWriteKeepsTheChanges) {
    Make(6);
    for (int32_t n : {1, 2, 5}) Modify(n, 0x77);
    File->FailWrites = true;
    ExpectEngineError(VARNOK_WRITEERR, [&] { File->FlushBuffers(false); });
    for (int32_t n : {1, 2, 5}) EXPECT_TRUE(File->CachedBuffer(n)->Modified) << n;
    File->FailWrites = false;
    EXPECT_TRUE(File->FlushBuffers(false));
    EXPECT_EQ(FileUnit(5), Filled(0x77));
}

TEST_F(BufferedFileTest, AChangeByAnotherProgramIsSeenAtTheNextMiss) {
    TempFolder dir;
    Make(4, 16, dir.Path("orders.dat"));
    for (int32_t n = 1; n <= 3; ++n) File->ReleaseBuffer(Get(n));
    const std::string path = dir.OsPath("orders.dat");
    ASSERT_EQ(RunInChild([&] {
                  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
                  int32_t header[2] = {7, 4};
                  f.write(reinterpret_cast<const char*>(header), sizeof header);
                  f.seekp(Offset(3));
                  std::vector<char> unit(TestFile::UnitSize, char(0x33));
                  f.write(unit.data(), TestFile::UnitSize);
                  return f.good() ? 0 : 1;
              }),
              0);

    File->ReleaseBuffer(Get(3));  // a hit asks nothing and sees the old copy
    EXPECT_EQ(CachedBytes(3), Filled(3));
    TBuffer* b = reinterpret_cast<TBuffer*>(1);
    EXPECT_FALSE(File->GetBuffer(nullptr, 0, 4, false, 0, b));
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(File->BufferCount(), 0);  // the caches were dropped
    EXPECT_EQ(File->ChangeCount, 7);
    b = Get(3);  // the caller starts again
    EXPECT_EQ(CachedBytes(3), Filled(0x33));
    File->ReleaseBuffer(b);

    // With strict change detection the cursor confirmed the table before the
    // operation: a miss asks nothing.
    Table.Strict = true;
    int32_t confirms = Table.Confirms;
    File->ReleaseBuffer(Get(4));
    EXPECT_EQ(Table.Confirms, confirms);
}

// Span blocks: the test file's span holds 256 units, and a block is charged
// as 52 buffers (4096 bytes over a 16-byte unit and a 64-byte object).
// Each test first misses units 1 to `PerSpan` - 1 alone: a span's worth of
// misses, after which a miss may read its span.
constexpr int32_t PerSpan = TBufferedFile::SpanBytes / TestFile::UnitSize;
constexpr int32_t SpanCharge = (TBufferedFile::SpanBytes + TestFile::UnitSize + 64 - 1) / (TestFile::UnitSize + 64);

// A search's miss reads its page-sized span into a block once the cache has
// lived through a span's worth of misses; a later miss in that span confirms
// the table and copies its unit from the block without a read. Another
// program's change is found by that confirmation and drops the blocks: the
// unit comes from the file as changed.
TEST_F(BufferedFileTest, ASearchMissKeepsItsSpanAndLaterMissesThereReadNothing) {
    TempFolder dir;
    Make(4 * PerSpan, 2000, dir.Path("orders.dat"));
    File->Spans = true;
    for (int32_t n = 1; n < PerSpan; ++n) File->ReleaseBuffer(Get(n));
    EXPECT_EQ(File->SpanBlockCount(), 0);
    File->Log.clear();
    const int32_t first = 2 * PerSpan + 1, asked = first + 7;
    File->ReleaseBuffer(Get(asked));
    EXPECT_EQ(File->Log, (std::vector<Transfer>{{'R', Offset(first), TBufferedFile::SpanBytes}}));
    EXPECT_EQ(File->SpanBlockCount(), 1);
    EXPECT_EQ(File->CachedBuffer(asked + 1), nullptr) << "a span makes no buffer for units nobody asked for";

    int32_t confirms = Table.Confirms;
    for (int32_t n : {first, asked + 1, first + PerSpan - 1}) {
        File->ReleaseBuffer(Get(n));
        ASSERT_EQ(CachedBytes(n), FileUnit(n)) << n;
    }
    EXPECT_EQ(Table.Confirms, confirms + 3) << "each miss confirms as a read would";
    File->Log.clear();
    File->ReleaseBuffer(Get(asked + 2));
    EXPECT_TRUE(File->Log.empty());
    EXPECT_TRUE(File->CacheIsConsistent());

    const std::string path = dir.OsPath("orders.dat");
    const int32_t changed = asked + 3;
    ASSERT_EQ(RunInChild([&] {
                  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
                  int32_t header[2] = {9, 4 * PerSpan};
                  f.write(reinterpret_cast<const char*>(header), sizeof header);
                  f.seekp(Offset(changed));
                  std::vector<char> unit(TestFile::UnitSize, char(0x5A));
                  f.write(unit.data(), TestFile::UnitSize);
                  return f.good() ? 0 : 1;
              }),
              0);
    TBuffer* b = nullptr;
    EXPECT_FALSE(File->GetBuffer(nullptr, 0, changed, false, TBufferedFile::NoDirection, b));
    EXPECT_EQ(File->BufferCount(), 0);
    EXPECT_EQ(File->SpanBlockCount(), 0);
    File->Log.clear();
    b = Get(changed);  // the caller starts again
    EXPECT_EQ(CachedBytes(changed), Filled(0x5A));
    File->ReleaseBuffer(b);
    EXPECT_EQ(File->Log, (std::vector<Transfer>{{'R', Offset(changed), TestFile::UnitSize}}));
}

// What this file writes is never handed out from a block made before: a
// flush forgets the blocks of the spans it writes (and only those), and
// ending the file forgets the blocks from the new end on.
TEST_F(BufferedFileTest, AWriteForgetsTheSpanBlocksItOverlaps) {
    TempFolder dir;
    Make(4 * PerSpan, 2000, dir.Path("orders.dat"));
    File->Spans = true;
    for (int32_t n = 1; n < PerSpan; ++n) File->ReleaseBuffer(Get(n));
    for (int32_t n : {PerSpan + 1, 2 * PerSpan + 1, 3 * PerSpan + 1}) File->ReleaseBuffer(Get(n));
    ASSERT_EQ(File->SpanBlockCount(), 3);

    Table.Held = true;  // nothing to confirm: the flush below changes no header
    const int32_t written = PerSpan + 9;
    Modify(written, 0x6B);
    ASSERT_TRUE(File->FlushBuffers(false));
    EXPECT_EQ(File->SpanBlockCount(), 2);
    // The written buffer goes; its unit's next miss reads the file.
    for (int32_t n = 1; n <= 4; ++n) File->ReleaseBuffer(Get(n));
    File->MaxBuffers = 4;
    File->TrimBuffers();
    ASSERT_EQ(File->CachedBuffer(written), nullptr);
    File->ReleaseBuffer(Get(written));
    EXPECT_EQ(CachedBytes(written), Filled(0x6B));

    File->CutAfterUnits(3 * PerSpan);
    EXPECT_EQ(File->SpanBlockCount(), 1);
    File->Truncate();
    EXPECT_EQ(File->SpanBlockCount(), 0);
    Table.Held = false;
}

// A span may reach past the units on disk: the block holds the whole units
// the read found, a unit appended in the cache stays as the cache holds it,
// and a unit the file does not hold whole fails as its own read fails.
TEST_F(BufferedFileTest, ASpanEndsWithTheUnitsOnDisk) {
    TempFolder dir;
    Make(PerSpan + 10, 2000, dir.Path("orders.dat"));
    File->Spans = true;
    for (int32_t n = 1; n < PerSpan; ++n) File->ReleaseBuffer(Get(n));
    Table.Held = true;  // as while a change is being made
    TBuffer* appended = Get(PerSpan + 11);
    std::vector<uint8_t> bytes = Filled(0x77);
    appended->PutData(bytes.data());
    File->ReleaseBuffer(appended);
    File->Log.clear();
    File->ReleaseBuffer(Get(PerSpan + 5));
    EXPECT_EQ(File->Log, (std::vector<Transfer>{{'R', Offset(PerSpan + 1), TBufferedFile::SpanBytes}}));
    for (int32_t n = PerSpan + 1; n <= PerSpan + 10; ++n) {
        File->ReleaseBuffer(Get(n));
        ASSERT_EQ(CachedBytes(n), Filled(UnitByte(n))) << n;
    }
    EXPECT_EQ(CachedBytes(PerSpan + 11), Filled(0x77));
    EXPECT_TRUE(File->CacheIsConsistent());
    Table.Held = false;

    // A header that counts more units than the file holds.
    Make(PerSpan + 10, 2000, dir.Path("short.dat"));
    File->Spans = true;
    for (int32_t n = 1; n < PerSpan; ++n) File->ReleaseBuffer(Get(n));
    Table.Held = true;
    File->Count = PerSpan + 20;
    TBuffer* b = nullptr;
    ExpectEngineError(VARNOK_READERR, [&] { File->GetBuffer(nullptr, 0, PerSpan + 15, false, 0, b); });
    EXPECT_EQ(File->CachedBuffer(PerSpan + 15), nullptr);
    File->ReleaseBuffer(Get(PerSpan + 10));
    EXPECT_EQ(CachedBytes(PerSpan + 10), Filled(UnitByte(PerSpan + 10)));
    Table.Held = false;
}

// Blocks are made only where they pay and only in room the buffers do not
// use: a miss reads its unit alone in a memory file, an exclusive one, a
// transaction, a file the budget could not hold as blocks, or a cache
// without room for a block. The buffers take the blocks' room back, a block
// at a time, as they need it.
TEST_F(BufferedFileTest, SpanBlocksNeedASharedDiskFileTheBudgetHoldsAndRoom) {
    struct Case {
        const char* what;
        bool onDisk;
        bool exclusive;
        bool transaction;
        int32_t spans;  // of the file
        int32_t maxBuffers;
        bool made;  // a block is made
    };
    const Case cases[] = {
        {"shared disk file", true, false, false, 4, 2000, true},
        {"memory file", false, false, false, 4, 2000, false},
        {"exclusive", true, true, false, 4, 2000, false},
        {"transaction", true, false, true, 4, 2000, false},
        {"file larger than the budget as blocks", true, false, false, 8, 8 * SpanCharge - 1, false},
        {"no room left for a block", true, false, false, 2, PerSpan + SpanCharge - 1, false},
        {"fewer misses than four for each span of the file", true, false, false, 65, 65 * SpanCharge, false},
        {"four misses for each span of the file", true, false, false, 64, 64 * SpanCharge, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder dir;
        Make(c.spans * PerSpan, c.maxBuffers, c.onDisk ? dir.Path("orders.dat") : "");
        File->Spans = true;
        File->Exclusive = c.exclusive;
        Table.Transaction = c.transaction;
        for (int32_t n = 1; n < PerSpan; ++n) File->ReleaseBuffer(Get(n));
        File->Log.clear();
        File->ReleaseBuffer(Get(PerSpan + 3));
        EXPECT_EQ(File->SpanBlockCount(), c.made ? 1 : 0);
        ASSERT_EQ(File->Log.size(), 1u);
        EXPECT_EQ(File->Log[0].Length, c.made ? TBufferedFile::SpanBytes : TestFile::UnitSize);
        Table.Transaction = false;
    }

    TempFolder dir;
    Make(3 * PerSpan, 700, dir.Path("orders.dat"));
    File->Spans = true;
    for (int32_t n = 1; n < PerSpan; ++n) File->ReleaseBuffer(Get(n));
    File->ReleaseBuffer(Get(PerSpan + 1));
    File->ReleaseBuffer(Get(2 * PerSpan + 1));
    ASSERT_EQ(File->SpanBlockCount(), 2);
    int32_t fewest = 2;
    for (int32_t n = PerSpan + 2; n <= 3 * PerSpan; ++n) {
        File->ReleaseBuffer(Get(n));
        ASSERT_EQ(CachedBytes(n), Filled(UnitByte(n))) << n;
        ASSERT_LE(File->BufferCount() + File->SpanBlockCount() * SpanCharge, File->BufferCapacity()) << n;
        fewest = std::min(fewest, File->SpanBlockCount());
    }
    EXPECT_EQ(fewest, 0);
    EXPECT_EQ(File->BufferCapacity(), 700) << "the cache did not grow";
    EXPECT_TRUE(File->CacheIsConsistent());
}

TEST_F(BufferedFileTest, TrimEvictsDownToTheBudgetAndKeepsWhatItCannotFree) {
    Make(20, 8);
    for (int32_t n = 1; n <= 8; ++n) File->ReleaseBuffer(Get(n));
    TBuffer* pinned = Get(1);
    File->MaxBuffers = 3;
    Table.Transaction = true;  // the changes below cannot be written
    Modify(2, 0x22);
    Modify(3, 0x33);
    Modify(4, 0x44);
    File->TrimBuffers();
    EXPECT_EQ(File->BufferCount(), 4);
    EXPECT_EQ(File->BufferCapacity(), 4);
    for (int32_t n : {1, 2, 3, 4}) EXPECT_NE(File->CachedBuffer(n), nullptr) << n;
    EXPECT_EQ(FileUnit(2), Filled(2));
    // Outside the transaction the changes are written to free a buffer.
    Table.Transaction = false;
    File->TrimBuffers();
    EXPECT_EQ(File->BufferCount(), 3);
    EXPECT_EQ(File->BufferCapacity(), 3);
    EXPECT_EQ(File->CachedBuffer(2), nullptr);
    for (int32_t n : {2, 3, 4}) EXPECT_EQ(FileUnit(n), Filled(uint8_t(0x11 * n))) << n;
    File->ReleaseBuffer(pinned);
}

TEST_F(BufferedFileTest, ResetCacheSizesTheCacheAndTheReadAheadLimit) {
    Make(10, 9);
    EXPECT_EQ(File->BufferCapacity(), 9);
    EXPECT_EQ(File->ReadAheadLimit, 4);
    File->MaxBuffers = 1;
    File->ResetCache();
    EXPECT_EQ(File->ReadAheadLimit, 1);
}

TEST(BufferedFileBudget, MaxBufferCountForAKind) {
    struct Case {
        int32_t bufferSize, objectSize, budget, limit, expected;
    };
    const Case cases[] = {
        {100, 28, 32768, 8192, 256},   // the byte budget decides
        {0, 28, 32768, 8192, 8192},    // no unit size: the count limit
        {4, 12, 1 << 30, 100, 100},    // capped at the count limit
        {65534, 64, 32768, 8192, 1},   // never below one buffer
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TBufferedFile::MaxBufferCountFor(c.bufferSize, c.objectSize, c.budget, c.limit),
                  c.expected);
    }
}

TEST_F(BufferedFileTest, TruncateEndsTheFileAfterItsHeader) {
    Make(10);
    File->Truncate();
    EXPECT_EQ(File->GetSize(), TestFile::HeaderSize);
    EXPECT_TRUE(Table.Changed);
}

TEST_F(BufferedFileTest, CloseDropsTheBuffersWithoutWriting) {
    Make(10);
    Modify(2, 0x22);
    File->Log.clear();
    File->Close();
    EXPECT_EQ(File->BufferCount(), 0);
    EXPECT_TRUE(File->Log.empty());
    File->Open();
    File->Open();  // open already: nothing happens
    EXPECT_EQ(FileUnit(2), Filled(2));
}

// Random reads, changes, appends, flushes and trims against a plain copy of
// the units: every read sees the latest change, and after a final flush the
// file holds exactly the copy.
TEST_F(BufferedFileTest, RandomUseMatchesAPlainCopy) {
    Make(40, 8);
    File->Exclusive = true;  // keeps appended units to itself until it flushes
    Table.Held = true;
    Table.Changed = true;
    std::vector<std::vector<uint8_t>> units(1);  // units[n] is unit n
    for (int32_t n = 1; n <= 40; ++n) units.push_back(Filled(UnitByte(n)));
    std::mt19937 random(20240611);
    auto pick = [&](int32_t low, int32_t high) {
        return std::uniform_int_distribution<int32_t>(low, high)(random);
    };
    for (int step = 0; step < 4000; ++step) {
        const int32_t count = int32_t(units.size()) - 1;
        switch (pick(0, 9)) {
            case 0: case 1: case 2: case 3: {
                int32_t n = pick(1, count);
                File->Ahead = pick(1, 8);
                TBuffer* b = Get(n, pick(0, 2));
                ASSERT_EQ(std::vector<uint8_t>(b->Bytes(), b->Bytes() + b->Size), units[size_t(n)]) << step;
                File->ReleaseBuffer(b);
                break;
            }
            case 4: case 5: {
                int32_t n = pick(1, count);
                units[size_t(n)] = Filled(uint8_t(pick(0, 255)));
                TBuffer* b = Get(n);
                b->PutData(units[size_t(n)].data());
                File->ReleaseBuffer(b);
                break;
            }
            case 6:
                units.push_back(Filled(uint8_t(pick(0, 255))));
                Modify(count + 1, units.back()[0]);
                break;
            case 7:
                File->FlushBuffers(false);
                break;
            case 8:
                File->MaxBuffers = pick(1, 12);
                File->TrimBuffers();
                break;
            case 9:
                Table.Transaction = !Table.Transaction;
                break;
        }
        ASSERT_TRUE(File->CacheIsConsistent()) << step;
    }
    Table.Transaction = false;
    File->FlushBuffers(false);
    ASSERT_EQ(File->GetSize(), TestFile::HeaderSize + int64_t(units.size() - 1) * TestFile::UnitSize);
    for (int32_t n = 1; n < int32_t(units.size()); ++n) ASSERT_EQ(FileUnit(n), units[size_t(n)]) << n;
}

// The index against a sorted map: dense and sparse numbers, grown to thousands
// (several levels of nodes) and emptied again, so that nodes split, borrow from
// their neighbours and merge; with the direct table off, on with room for
// every span, and on with room for a few spans of a wide range (the rest found
// through the tree), where spans get blocks, empty and get them again.
TEST_F(BufferedFileTest, TheBufferIndexAgreesWithASortedMap) {
    Make(1);
    struct Case {
        const char* what;
        int32_t highest;     // numbers are drawn from 1 to this
        int32_t directRoom;  // the cache size the direct table is sized for
        int32_t leastFlips;  // times the tree is let go or built again, at least
    };
    for (const Case& c : {Case{"dense", 3000, 0, 0}, Case{"sparse", std::numeric_limits<int32_t>::max(), 0, 0},
                          Case{"dense, direct", 3000, 2 * TBufferIndex::DirectLeast, 1},
                          Case{"wide, few direct blocks", 1000000, TBufferIndex::DirectAlways, 0},
                          Case{"wide, blocks only while dense", 1000000, TBufferIndex::DirectLeast, 0}}) {
        SCOPED_TRACE(c.what);
        TBufferIndex index;
        index.SetDirectRoom(c.directRoom);
        int32_t mostBlocks = 0, flips = 0;
        bool blocksOnly = false;
        std::map<int32_t, TBuffer*> model;
        std::mt19937 random(7);
        std::uniform_int_distribution<int32_t> numbers(1, c.highest);
        std::vector<int32_t> drawn;  // numbers inserted, for removals that hit
        auto expected = [&](int32_t n) {
            auto at = model.find(n);
            return at == model.end() ? nullptr : at->second;
        };
        for (int step = 0; step < 24000; ++step) {
            // Phases that grow the index to about 2,500 entries and empty it.
            const bool growing = (step / 6000) % 2 == 0;
            const int op = std::uniform_int_distribution<int>(0, 9)(random);
            const int32_t n = !drawn.empty() && op % 2 == 1
                                  ? drawn[size_t(std::uniform_int_distribution<size_t>(0, drawn.size() - 1)(random))]
                                  : numbers(random);
            if (op < (growing ? 6 : 2)) {
                std::unique_ptr<TBuffer> buffer = File->NewBuffer();
                buffer->Number = n;
                TBuffer* raw = buffer.get();
                const bool fresh = expected(n) == nullptr;
                ASSERT_EQ(index.Insert(buffer), fresh) << step;
                // A refused buffer stays with the caller.
                ASSERT_EQ(buffer.get(), fresh ? nullptr : raw) << step;
                if (fresh) {
                    model[n] = raw;
                    drawn.push_back(n);
                }
            } else if (op < 8) {
                TBuffer* before = expected(n);
                std::unique_ptr<TBuffer> taken = index.Remove(n);
                ASSERT_EQ(taken.get(), before) << step;
                model.erase(n);
            } else {
                ASSERT_EQ(index.Find(n), expected(n)) << step;
            }
            mostBlocks = std::max(mostBlocks, index.DirectBlocks());
            const bool flipped = index.BlocksOnly() != blocksOnly;
            flips += flipped ? 1 : 0;
            blocksOnly = index.BlocksOnly();
            if (step % 500 == 0 || model.size() < 40 || flipped) {
                ASSERT_TRUE(index.IsConsistent()) << step;
                ASSERT_EQ(index.Size(), int32_t(model.size()));
                ASSERT_EQ(index.Highest(), model.empty() ? 0 : model.rbegin()->first);
                std::vector<TBuffer*> walked, ordered;
                index.ForEach([&](TBuffer* b) { walked.push_back(b); });
                for (const auto& entry : model) ordered.push_back(entry.second);
                ASSERT_EQ(walked, ordered) << step;
            }
        }
        // The direct table took part where it was on, within its room.
        // A small cache's blocks never stand for scattered numbers.
        const bool scattered = c.highest > 100 * c.directRoom;
        EXPECT_EQ(mostBlocks > 0, c.directRoom > 0 && !(scattered && c.directRoom < TBufferIndex::DirectAlways));
        EXPECT_GE(flips, c.leastFlips);
        if (c.directRoom > 0) {
            EXPECT_LE(mostBlocks, c.directRoom / (TBufferIndex::DirectSpan / 2) + 1);
        }
        index.Clear();
        EXPECT_TRUE(index.IsConsistent());
        EXPECT_EQ(index.DirectBlocks(), 0);
        EXPECT_EQ(index.Find(drawn.front()), nullptr);
    }
}

// A cache of hundreds of buffers over thousands of units: read-ahead windows,
// replacement and write-back through an index several levels deep; and the
// same with a cache large enough to find its buffers through the direct table.
TEST_F(BufferedFileTest, ALargeCacheServesRandomWindowsAndWritesEveryChange) {
    for (const int32_t cacheSize : {300, 2 * TBufferIndex::DirectLeast}) {
        SCOPED_TRACE(cacheSize);
        Make(5000, cacheSize);
        std::vector<uint8_t> values(5001);
        for (int32_t n = 1; n <= 5000; ++n) values[size_t(n)] = UnitByte(n);
        std::mt19937 random(99);
        auto pick = [&](int32_t low, int32_t high) { return std::uniform_int_distribution<int32_t>(low, high)(random); };
        for (int step = 0; step < 6000; ++step) {
            const int32_t n = pick(1, 5000);
            File->Ahead = pick(1, 150);
            TBuffer* b = Get(n, pick(0, 2));
            ASSERT_EQ(b->Number, n);
            ASSERT_EQ(b->Bytes()[0], values[size_t(n)]) << step;
            if (step % 3 == 0) {
                values[size_t(n)] = uint8_t(pick(0, 255));
                b->PutData(Filled(values[size_t(n)]).data());
            }
            File->ReleaseBuffer(b);
            if (step % 1000 == 0) {
                ASSERT_TRUE(File->CacheIsConsistent()) << step;
            }
        }
        EXPECT_LE(File->BufferCount(), cacheSize);
        File->FlushBuffers(false);
        for (int32_t n = 1; n <= 5000; ++n) ASSERT_EQ(FileUnit(n), Filled(values[size_t(n)])) << n;
    }
}

TEST_F(BufferedFileTest, BuffersCopyAndCompareTheirBytes) {
    Make(2);
    auto a = File->NewBuffer();
    auto b = File->NewBuffer();
    EXPECT_EQ(a->Size, TestFile::UnitSize);
    a->PutData(Filled(0x42).data());
    a->SetNumber(7);
    EXPECT_TRUE(a->Modified);
    EXPECT_FALSE(b->SameBuffer(*a));
    b->Assign(*a);
    EXPECT_TRUE(b->Modified);
    EXPECT_EQ(b->Number, 7);
    EXPECT_TRUE(b->SameBuffer(*a));
    EXPECT_TRUE(b->SameData(Filled(0x42).data()));
    std::vector<uint8_t> out(TestFile::UnitSize);
    b->GetData(out.data());
    EXPECT_EQ(out, Filled(0x42));

    // A smaller buffer takes and compares only the bytes both hold.
    auto small = File->NewBuffer();
    small->SetSize(4);
    small->Assign(*a);
    EXPECT_TRUE(small->SameBuffer(*a));
    EXPECT_FALSE(a->SameBuffer(*small));
    small->Clear(0);
    EXPECT_FALSE(small->Modified);
    EXPECT_TRUE(small->SameData(Filled(0).data()));
}

// What a cache does to its index while read-ahead windows pass through it:
// runs of neighbouring numbers added downwards, the oldest run taken out
// upwards, neighbours looked up in turn, against a sorted map. The lookups
// start where the last one of their kind ended, so this is where a stale
// start would show. With the direct table on, the blocks soon hold every
// buffer and the tree is let go; a unit far past the directory's reach now
// and then builds it again, and it is let go again once that unit left.
TEST_F(BufferedFileTest, TheBufferIndexAgreesWithASortedMapForRunsOfNeighbours) {
    Make(1);
    for (const int32_t directRoom : {0, TBufferIndex::DirectLeast}) {
        SCOPED_TRACE(directRoom);
        TBufferIndex index;
        index.SetDirectRoom(directRoom);
        std::map<int32_t, TBuffer*> model;
        std::mt19937 random(11);
        int32_t next = 1;     // the first number of the next window
        int32_t oldest = 1;   // the lowest number still indexed
        int32_t far = 0;      // a far unit indexed, or 0
        int32_t flips = 0;
        bool blocksOnly = false;
        auto add = [&](int32_t n) {
            std::unique_ptr<TBuffer> buffer = File->NewBuffer();
            buffer->Number = n;
            model[n] = buffer.get();
            ASSERT_TRUE(index.Insert(buffer)) << n;
            // A number indexed already is refused.
            std::unique_ptr<TBuffer> again = File->NewBuffer();
            again->Number = n;
            ASSERT_FALSE(index.Insert(again)) << n;
        };
        for (int window = 0; window < 1200; ++window) {
            const int32_t length = std::uniform_int_distribution<int32_t>(1, 70)(random);
            // A window skips a few numbers now and then, as a window over
            // scattered records does.
            next += std::uniform_int_distribution<int32_t>(0, 3)(random) == 0 ? 5 : 0;
            for (int32_t n = next + length - 1; n >= next; --n) ASSERT_NO_FATAL_FAILURE(add(n));
            next += length;
            for (int32_t n = next - length; n < next; ++n) ASSERT_EQ(index.Find(n), model[n]) << n;
            if (far != 0) {
                ASSERT_EQ(index.Remove(far).get(), model[far]);
                model.erase(far);
                far = 0;
            } else if (window % 150 == 149) {
                far = 100000000 + window;
                ASSERT_NO_FATAL_FAILURE(add(far));
            }
            // Past a few hundred entries the oldest ones go, lowest first.
            while (int32_t(model.size()) > 1500) {
                const int32_t n = model.begin()->first;
                ASSERT_EQ(index.Find(oldest - 1), nullptr);
                std::unique_ptr<TBuffer> taken = index.Remove(n);
                ASSERT_EQ(taken.get(), model.begin()->second) << n;
                model.erase(model.begin());
                oldest = n + 1;
            }
            flips += index.BlocksOnly() != blocksOnly ? 1 : 0;
            blocksOnly = index.BlocksOnly();
            ASSERT_EQ(index.Find(next), nullptr);
            ASSERT_EQ(index.Remove(next + 1), nullptr);
            ASSERT_EQ(index.Highest(), model.rbegin()->first);
            ASSERT_EQ(index.AnyWithin(next, next + 300), false);
            const int32_t lowest = model.begin()->first;
            ASSERT_TRUE(index.AnyWithin(lowest - 300, lowest));
            ASSERT_FALSE(index.AnyWithin(lowest - 300, lowest - 1));
            if (window % 10 == 0 || far != 0) {
                ASSERT_TRUE(index.IsConsistent()) << window;
                std::vector<int32_t> walked, ordered;
                index.ForEach([&](TBuffer* b) { walked.push_back(b->Number); });
                for (const auto& entry : model) ordered.push_back(entry.first);
                ASSERT_EQ(walked, ordered) << window;
            }
            ASSERT_EQ(index.Size(), int32_t(model.size()));
        }
        for (const auto& [n, buffer] : model) ASSERT_EQ(index.Find(n), buffer) << n;
        // Let go, built again for each far unit and let go after it.
        if (directRoom > 0) {
            EXPECT_GE(flips, 10);
        } else {
            EXPECT_EQ(flips, 0);
        }
    }
}

// Scans through a file five times its cache: forwards and backwards whole,
// then walks of random lengths and directions from random units, with
// read-ahead windows of every length, a unit changed now and then, and a
// flush at the end. Every unit read holds what the file holds (its own number
// first, so a buffer filed under a neighbour's number shows), and the file
// ends up with every change. A cache of a few hundred buffers keeps its tree;
// a larger one holds its buffers in direct blocks alone while windows pass
// through it, and so replaces each by a store in a block.
TEST_F(BufferedFileTest, ScansThroughAFileSeveralTimesTheCacheReadEveryUnitAsTheFileHoldsIt) {
    for (const int32_t cacheSize : {300, 2 * TBufferIndex::DirectLeast}) {
        SCOPED_TRACE(cacheSize);
        const int32_t units = 5 * cacheSize;
        Make(units, cacheSize);
        File->MaxUnits = units;
        std::vector<std::vector<uint8_t>> expected(size_t(units) + 1);
        std::vector<uint8_t> image;
        for (int32_t n = 1; n <= units; ++n) {
            std::vector<uint8_t>& unit = expected[size_t(n)];
            unit.assign(TestFile::UnitSize, UnitByte(n));
            std::memcpy(unit.data(), &n, sizeof n);
            image.insert(image.end(), unit.begin(), unit.end());
        }
        File->Seek(SeekFromStart, TestFile::HeaderSize);
        File->TEngineFile::Write(image.data(), int32_t(image.size()));
        std::mt19937 random(31);
        auto pick = [&](int32_t low, int32_t high) { return std::uniform_int_distribution<int32_t>(low, high)(random); };
        int64_t visits = 0;
        bool blocksOnly = false;
        auto visit = [&](int32_t n, int32_t direction) {
            TBuffer* b = Get(n, direction);
            ASSERT_NE(b, nullptr);
            ASSERT_EQ(b->Number, n);
            ASSERT_EQ(std::vector<uint8_t>(b->Bytes(), b->Bytes() + b->Size), expected[size_t(n)]) << n;
            if (pick(0, 40) == 0) {
                expected[size_t(n)][5] = uint8_t(pick(0, 255));
                b->PutData(expected[size_t(n)].data());
            }
            File->ReleaseBuffer(b);
            blocksOnly = blocksOnly || File->IndexInBlocksOnly();
            if (++visits % 4000 == 0) {
                ASSERT_TRUE(File->CacheIsConsistent()) << n;
            }
        };
        File->Ahead = cacheSize / 2;
        for (int32_t n = 1; n <= units; ++n) ASSERT_NO_FATAL_FAILURE(visit(n, TBufferedFile::Forwards));
        for (int32_t n = units; n >= 1; --n) ASSERT_NO_FATAL_FAILURE(visit(n, TBufferedFile::Backwards));
        for (int jump = 0; jump < 60; ++jump) {
            const int32_t direction = pick(0, 2);
            const int32_t step = direction == TBufferedFile::Backwards ? -1 : 1;
            File->Ahead = pick(1, cacheSize);
            const int32_t length = pick(1, 2 * cacheSize);
            for (int32_t n = pick(1, units), k = 0; k < length && n >= 1 && n <= units; n += step, ++k)
                ASSERT_NO_FATAL_FAILURE(visit(n, direction));
        }
        ASSERT_TRUE(File->CacheIsConsistent());
        EXPECT_EQ(blocksOnly, cacheSize >= TBufferIndex::DirectLeast);
        EXPECT_LE(File->BufferCount(), cacheSize);
        File->FlushBuffers(false);
        for (int32_t n = 1; n <= units; ++n) ASSERT_EQ(FileUnit(n), expected[size_t(n)]) << n;
    }
}

// The bytes of the buffers a cache makes lie in slots of its slabs; any other
// buffer holds its own. Either way a buffer keeps its bytes as it is resized:
// growing keeps what it held and zeroes the rest, past its slot too.
TEST_F(BufferedFileTest, CachedBuffersTakeSlabSlotsAndResizeAlike) {
    Make(8, 4);
    auto Bytes = [](const TBuffer* b) { return std::vector<uint8_t>(b->Bytes(), b->Bytes() + b->Size); };
    TBuffer* cached = Get(2);
    EXPECT_TRUE(cached->InSlot());
    EXPECT_GE(cached->Capacity(), TestFile::UnitSize);
    EXPECT_EQ(Bytes(cached), Filled(UnitByte(2)));
    std::unique_ptr<TBuffer> own = File->NewBuffer();
    EXPECT_FALSE(own->InSlot());
    EXPECT_EQ(File->SlotsInUse(), 1);

    for (TBuffer* b : {cached, own.get()}) {
        SCOPED_TRACE(b == cached ? "cached" : "own");
        b->PutData(Filled(0x77).data());
        b->SetSize(4);
        b->SetSize(TestFile::UnitSize);
        std::vector<uint8_t> expected(4, 0x77);
        expected.resize(TestFile::UnitSize, 0);
        EXPECT_EQ(Bytes(b), expected) << "bytes dropped by a shrink come back as zeros";
        b->SetSize(3 * TestFile::UnitSize);
        EXPECT_FALSE(b->InSlot());
        EXPECT_EQ(b->Capacity(), 3 * TestFile::UnitSize);
        expected.resize(size_t(3 * TestFile::UnitSize), 0);
        EXPECT_EQ(Bytes(b), expected);
        b->SetSize(TestFile::UnitSize);
    }
    EXPECT_EQ(File->SlotsInUse(), 0) << "the outgrown slot went back";
    File->ReleaseBuffer(cached);
    // A recycled buffer keeps what it has, and new buffers take slots again.
    for (int32_t n = 3; n <= 8; ++n) File->ReleaseBuffer(Get(n));
    EXPECT_EQ(File->SlotsInUse(), 3);
    EXPECT_TRUE(File->CacheIsConsistent());
    File->FreeBuffers();
    EXPECT_EQ(File->SlotsInUse(), 0);
}

// A pool taken back whole hands its kept slabs out again, slot for slot in the
// order it first did, before it allocates; what it was not told to keep goes.
TEST(BufferSlabsTest, RecycleKeepsTheFirstSlabsForTheNextFill) {
    TBufferSlabs pool;
    pool.Reset(64, 4);
    std::vector<uint8_t*> first;
    for (int i = 0; i < 8; ++i) first.push_back(pool.Take());
    for (uint8_t* slot : first) pool.Give(slot);
    EXPECT_EQ(pool.InUse(), 0);

    pool.Recycle(2 * 4 * 64);
    for (int i = 0; i < 8; ++i) {
        uint8_t* slot = pool.Take();
        EXPECT_EQ(slot, first[size_t(i)]) << i;
        std::memset(slot, 0x5a, 64);  // a kept slot is whole, usable memory
    }
    EXPECT_EQ(pool.InUse(), 8);
    for (uint8_t* slot : first) pool.Forget(slot);

    // One slab kept: its four slots come back, the fifth is a new slab's.
    pool.Recycle(4 * 64);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pool.Take(), first[size_t(i)]) << i;
    uint8_t* fifth = pool.Take();
    EXPECT_TRUE(fifth < first[0] || fifth >= first[0] + 4 * 64);
    EXPECT_EQ(pool.InUse(), 5);
    pool.Give(fifth);
    for (int i = 0; i < 4; ++i) pool.Give(first[size_t(i)]);
    pool.Recycle(0);
}

// A pool for a large cache starts with a small slab and doubles each next one
// up to its bound: a few slots never take a large cache's memory.
TEST(BufferSlabsTest, SlabsStartSmallAndDoubleUpToTheBound) {
    TBufferSlabs pool;
    constexpr int32_t Room = 512;
    const int32_t bound = TBufferSlabs::MaxSlabBytes / Room;
    pool.Reset(Room, bound);
    std::vector<uint8_t*> slots{pool.Take()};
    EXPECT_EQ(pool.HeldBytes(), size_t(TBufferSlabs::FirstSlabBytes));
    size_t expected = TBufferSlabs::FirstSlabBytes, slab = TBufferSlabs::FirstSlabBytes;
    while (slab < size_t(TBufferSlabs::MaxSlabBytes) * 2) {
        // Filling what is held makes the next slab, twice the last up to the bound.
        while (slots.size() * Room < expected) slots.push_back(pool.Take());
        slots.push_back(pool.Take());
        slab = std::min(2 * slab, size_t(bound) * Room);
        expected += slab;
        ASSERT_EQ(pool.HeldBytes(), expected);
        if (slab == size_t(bound) * Room) break;
    }
    for (uint8_t* slot : slots) pool.Give(slot);
    pool.Recycle(0);
    EXPECT_EQ(pool.HeldBytes(), 0u);
}

// The objects of the buffers a cache makes lie in its object pool and go back
// to it however they go: evicted, freed with the cache, or unmade by a
// constructor that raised. A buffer made outside the cache is the heap's.
TEST_F(BufferedFileTest, CachedBufferObjectsComeFromThePoolAndGoBack) {
    Make(8, 4);
    File->ReleaseBuffer(Get(1));
    EXPECT_EQ(File->ObjectsInUse(), 1);

    File->FailMaking = true;
    EXPECT_THROW(Get(2), std::runtime_error);
    EXPECT_EQ(File->ObjectsInUse(), 1) << "the unmade buffer's object went back";
    EXPECT_EQ(File->SlotsInUse(), 1) << "and so did its bytes";
    EXPECT_TRUE(File->CacheIsConsistent());
    File->FailMaking = false;

    for (int32_t n = 2; n <= 4; ++n) File->ReleaseBuffer(Get(n));
    std::unique_ptr<TBuffer> own = File->NewBuffer();
    EXPECT_EQ(File->ObjectsInUse(), 4);
    own.reset();
    EXPECT_EQ(File->ObjectsInUse(), 4);

    File->MaxBuffers = 2;
    File->TrimBuffers();
    EXPECT_EQ(File->ObjectsInUse(), 2);
    // Slots given back are taken again, each buffer in a memory line of its own.
    File->MaxBuffers = 4;
    File->ResetCache();
    TBuffer* a = Get(7);
    TBuffer* b = Get(8);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(File->ObjectsInUse(), 4);
    File->ReleaseBuffer(a);
    File->ReleaseBuffer(b);
    EXPECT_TRUE(File->CacheIsConsistent());
    File->FreeBuffers();
    EXPECT_EQ(File->ObjectsInUse(), 0);
    EXPECT_EQ(File->SlotsInUse(), 0);
    // A cache filled again after that starts from fresh pools.
    File->ReleaseBuffer(Get(3));
    EXPECT_EQ(File->ObjectsInUse(), 1);
}

// A buffer that grows a little at a time past its room (an index page taking
// one key after another) moves its bytes a few times, not at every step, and
// keeps them.
TEST_F(BufferedFileTest, ABufferGrowingStepByStepMovesItsBytesAFewTimes) {
    Make(2);
    for (const bool cached : {true, false}) {
        SCOPED_TRACE(cached ? "cached" : "own");
        std::unique_ptr<TBuffer> own = File->NewBuffer();
        TBuffer* b = cached ? Get(1) : own.get();
        b->PutData(Filled(0x5A).data());
        int32_t moves = 0;
        for (int32_t size = TestFile::UnitSize + 1; size <= 40 * TestFile::UnitSize; ++size) {
            const uint8_t* before = b->Bytes();
            b->SetSize(size);
            moves += b->Bytes() != before;
            ASSERT_EQ(b->Size, size);
            ASSERT_EQ(b->Bytes()[size - 1], 0) << size;
        }
        EXPECT_LE(moves, 10);
        EXPECT_EQ(std::vector<uint8_t>(b->Bytes(), b->Bytes() + TestFile::UnitSize), Filled(0x5A));
        if (cached) File->ReleaseBuffer(b);
    }
}

// Whether a range of numbers holds an indexed one, against a sorted map:
// ranges within a leaf or a direct block, across them, before the first and
// past the last number, from the tree alone, from direct blocks that hold every
// buffer, and from blocks that ran out of room (spans without a block whose
// buffers only the tree holds), or whose room was withdrawn while they held
// buffers (later buffers of their spans still go into them).
TEST_F(BufferedFileTest, TheBufferIndexTellsWhetherARangeHoldsANumber) {
    Make(1);
    struct Case {
        const char* Name;
        int32_t Room;       // `SetDirectRoom`
        int32_t Step;       // between the numbers indexed
        bool RoomWithdrawn; // room set to 0 after half the numbers
    };
    for (const Case& c : {Case{"tree only", 0, 3, false}, Case{"all in blocks", TBufferIndex::DirectAlways, 3, false},
                          Case{"blocks ran out", TBufferIndex::DirectAlways, 97, false},
                          Case{"room withdrawn", TBufferIndex::DirectAlways, 3, true}}) {
        SCOPED_TRACE(c.Name);
        TBufferIndex index;
        index.SetDirectRoom(c.Room);
        std::map<int32_t, bool> model;
        const int32_t numbers = 3000;
        // Every other number first, then the rest: withdrawn room leaves
        // blocks behind whose spans still get buffers.
        for (int32_t pass = 0; pass < 2; ++pass) {
            if (pass == 1 && c.RoomWithdrawn) index.SetDirectRoom(0);
            for (int32_t k = pass; k < numbers; k += 2) {
                std::unique_ptr<TBuffer> buffer = File->NewBuffer();
                buffer->Number = 30 + k * c.Step;
                ASSERT_TRUE(index.Insert(buffer));
                model[30 + k * c.Step] = true;
            }
        }
        ASSERT_EQ(index.DirectBlocks() > 0, c.Room > 0);
        ASSERT_TRUE(index.IsConsistent());
        const int32_t highest = 30 + (numbers - 1) * c.Step;
        std::mt19937 random(5);
        for (int step = 0; step < 3000; ++step) {
            const int32_t low = std::uniform_int_distribution<int32_t>(1, highest + 100)(random);
            // Short ranges, and ranges about a direct block long.
            const int32_t width = step % 2 == 0 ? std::uniform_int_distribution<int32_t>(-1, 4)(random)
                                                : std::uniform_int_distribution<int32_t>(200, 300)(random);
            const int32_t high = low + width;
            auto at = model.lower_bound(low);
            const bool expected = at != model.end() && at->first <= high;
            ASSERT_EQ(index.AnyWithin(low, high), expected) << low << ".." << high;
            // Removals make leaves borrow and merge and empty direct blocks
            // as the test goes on.
            if (step % 5 == 0 && at != model.end()) {
                ASSERT_NE(index.Remove(at->first), nullptr);
                model.erase(at);
            }
        }
        ASSERT_TRUE(index.IsConsistent());
        for (const auto& [number, held] : model) ASSERT_NE(index.Find(number), nullptr) << number;
    }
    EXPECT_FALSE(TBufferIndex().AnyWithin(1, 100));
}

// A small index makes no direct blocks, whatever room it is given (a
// statement's result made and freed each time would make and free them);
// the index that reaches the threshold enters the tree's buffers at once, so
// its blocks hold every buffer, and from then on blocks come and go with
// their spans as before.
TEST_F(BufferedFileTest, DirectBlocksStartWhenTheIndexGrowsPastASmallTree) {
    Make(1);
    for (const int32_t step : {1, 5}) {
        SCOPED_TRACE(step);
        TBufferIndex index;
        index.SetDirectRoom(2 * TBufferIndex::DirectLeast);
        auto add = [&](int32_t number) {
            std::unique_ptr<TBuffer> buffer = File->NewBuffer();
            buffer->Number = number;
            ASSERT_TRUE(index.Insert(buffer));
        };
        // Descending, so the last number added lies in the first span and
        // every other span's buffers are in the tree alone until the start.
        const int32_t from = TBufferIndex::DirectFrom;
        for (int32_t k = from; k >= 2; --k) add(k * step);
        EXPECT_EQ(index.DirectBlocks(), 0);
        ASSERT_TRUE(index.IsConsistent());
        add(step);
        const int32_t spans = (from * step) / TBufferIndex::DirectSpan + 1;
        EXPECT_EQ(index.DirectBlocks(), spans);
        ASSERT_TRUE(index.IsConsistent());
        // Emptied below the threshold and grown again: spans get their blocks
        // as their numbers come.
        for (int32_t k = 1; k <= from; ++k) ASSERT_NE(index.Remove(k * step), nullptr);
        EXPECT_EQ(index.DirectBlocks(), 0);
        add(7 * step);
        EXPECT_EQ(index.DirectBlocks(), 1);
        ASSERT_TRUE(index.IsConsistent());
        EXPECT_NE(index.Find(7 * step), nullptr);
        EXPECT_FALSE(index.AnyWithin(8 * step, 8 * step + 100));
    }
}

// The cache finds what it holds by number after replacements, after units come
// back, and after a rolled-back transaction dropped every buffer: units read in
// two runs far apart swap places in a small cache again and again.
TEST_F(BufferedFileTest, CachedUnitsAreFoundAfterEvictionReReadingAndARollback) {
    Make(5000, 32);
    auto checkCache = [&](const char* when) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(File->CacheIsConsistent());
        int32_t found = 0;
        for (int32_t n = 1; n <= 5000; ++n) {
            const TBuffer* b = File->FindBuffer(n);
            if (b == nullptr) continue;
            ++found;
            ASSERT_EQ(b->Number, n);
            if (!b->Modified) {
                ASSERT_EQ(b->Bytes()[0], UnitByte(n)) << n;
            }
        }
        ASSERT_EQ(found, File->BufferCount());
    };
    for (int round = 0; round < 6; ++round) {
        const int32_t base = round % 2 == 0 ? 1 : 4097;
        for (int32_t n = base; n < base + 24; ++n) File->ReleaseBuffer(Get(n));
        ASSERT_NE(File->FindBuffer(base + 23), nullptr);
        checkCache("after a run");
    }
    // A transaction changes units of both runs, grows the cache, and rolls back.
    Table.Transaction = true;
    for (int32_t n = 1; n <= 40; ++n) Modify(n % 2 == 0 ? n : 4096 + n, 0xA5);
    checkCache("inside the transaction");
    EXPECT_EQ(CachedBytes(4097), Filled(0xA5));
    File->FreeBuffers();
    Table.Transaction = false;
    EXPECT_EQ(File->FindBuffer(4097), nullptr);
    checkCache("after the rollback");
    for (int32_t n = 4090; n <= 4110; ++n) File->ReleaseBuffer(Get(n));
    EXPECT_EQ(CachedBytes(4097), Filled(UnitByte(4097)));
    checkCache("read again");
}

// A buffer sized for a unit image about to be copied in whole is not cleared
// first, but bytes it grows into afterwards still read as zero, whatever an
// earlier, longer unit left in them.
TEST_F(BufferedFileTest, ABufferSizedForALoadStillGrowsIntoZeros) {
    Make(1);
    std::unique_ptr<TBuffer> buffer = File->NewBuffer();
    ASSERT_EQ(buffer->Size, TestFile::UnitSize);
    std::memset(buffer->Bytes(), 0xEE, size_t(buffer->Size));
    buffer->SetSizeToFill(4);
    EXPECT_EQ(buffer->Size, 4);
    std::memset(buffer->Bytes(), 0x11, 4);
    buffer->SetSize(TestFile::UnitSize);
    const std::vector<uint8_t> bytes(buffer->Bytes(), buffer->Bytes() + buffer->Size);
    std::vector<uint8_t> expected(size_t(TestFile::UnitSize), 0);
    std::fill(expected.begin(), expected.begin() + 4, uint8_t(0x11));
    EXPECT_EQ(bytes, expected);
    // Past its room it takes a larger block, as `SetSize` does.
    buffer->SetSizeToFill(TestFile::UnitSize * 4);
    EXPECT_EQ(buffer->Size, TestFile::UnitSize * 4);
    EXPECT_GE(buffer->Capacity(), TestFile::UnitSize * 4);
}

// The stretches where two images differ, those closer than the gap joined.
TEST(CommitJournalStretches, ChangedStretchesFindEveryDifferenceAndJoinNearOnes) {
    struct Case {
        const char* Name;
        std::vector<int> Changed;  // positions that differ
        int Length;
        std::vector<std::pair<int64_t, int64_t>> Expected;
    };
    const std::vector<Case> cases = {
        {"equal", {}, 40, {}},
        {"first byte", {0}, 40, {{0, 1}}},
        {"last byte", {39}, 40, {{39, 40}}},
        {"inside a word and across words", {5, 6, 7, 8, 9}, 40, {{5, 10}}},
        {"short tail past the last word", {18}, 19, {{18, 19}}},
        {"gap minus one apart: joined", {2, 2 + 1 + 3}, 40, {{2, 7}}},
        {"gap apart: two", {2, 2 + 1 + 4}, 40, {{2, 3}, {7, 8}}},
        {"every byte", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 11, {{0, 11}}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> before(size_t(c.Length)), after;
        for (int i = 0; i < c.Length; ++i) before[size_t(i)] = uint8_t(i * 7);
        after = before;
        for (int at : c.Changed) after[size_t(at)] ^= 0x40;
        std::vector<std::pair<int64_t, int64_t>> stretches;
        TCommitJournal::ChangedStretches(before.data(), after.data(), c.Length, 4, stretches);
        EXPECT_EQ(stretches, c.Expected) << c.Name;
    }
}

// The journal's check value is zlib's CRC-32: every length up to a few
// steps of eight bytes from every alignment, the empty run, runs of equal
// bytes, and long runs.
TEST(CommitJournalCrc, AgreesWithZlibForEveryLengthStartAndContent) {
    std::mt19937 random(62);
    std::vector<uint8_t> bytes(70000);
    for (uint8_t& byte : bytes) byte = uint8_t(random());
    const auto zlib = [](const uint8_t* at, size_t length) {
        return uint32_t(crc32(crc32(0L, Z_NULL, 0), at, uInt(length)));
    };
    for (size_t start = 0; start < 8; ++start)
        for (size_t length = 0; length <= 80; ++length)
            ASSERT_EQ(JournalCrc(bytes.data() + start, length), zlib(bytes.data() + start, length))
                << "start " << start << ", length " << length;
    for (const uint8_t fill : {uint8_t(0), uint8_t(0xFF), uint8_t(0x80)}) {
        const std::vector<uint8_t> same(300, fill);
        for (const size_t length : {size_t(1), size_t(8), size_t(9), size_t(300)})
            EXPECT_EQ(JournalCrc(same.data(), length), zlib(same.data(), length)) << "fill " << int(fill);
    }
    for (const size_t length : {size_t(1021), size_t(4096), bytes.size() - 3})
        EXPECT_EQ(JournalCrc(bytes.data() + 3, length), zlib(bytes.data() + 3, length)) << "length " << length;
    // The polynomial's published check value.
    const char* text = "123456789";
    EXPECT_EQ(JournalCrc(reinterpret_cast<const uint8_t*>(text), 9), 0xCBF43926u);
}

// Page-sized images that agree over whole blocks and differ at and around
// the block edges, at the ends and at random places: the stretches are those a
// byte-by-byte walk finds.
TEST(CommitJournalStretches, LongImagesGiveTheStretchesOfAByteByByteWalk) {
    const auto walk = [](const std::vector<uint8_t>& before, const std::vector<uint8_t>& after, int64_t gap) {
        std::vector<std::pair<int64_t, int64_t>> stretches;
        const int64_t length = int64_t(before.size());
        for (int64_t at = 0; at < length; ++at) {
            if (before[size_t(at)] == after[size_t(at)]) continue;
            if (!stretches.empty() && at - stretches.back().second < gap) {
                stretches.back().second = at + 1;
            } else {
                stretches.emplace_back(at, at + 1);
            }
        }
        return stretches;
    };
    const int64_t block = 256;  // equal bytes are skipped a block of this size at a time
    std::mt19937 random(62);
    for (const int64_t length : {block - 1, block, block + 1, 2 * block + 37, int64_t(4096), int64_t(16384)}) {
        std::vector<std::vector<int64_t>> changes = {
            {}, {0}, {length - 1}, {block - 1}, {block}, {block - 1, block}, {length / 2, length / 2 + 40}};
        for (int round = 0; round < 20; ++round) {
            std::vector<int64_t> places;
            const int count = int(random() % 6) + 1;
            for (int i = 0; i < count; ++i) places.push_back(int64_t(random() % uint64_t(length)));
            changes.push_back(places);
        }
        for (const std::vector<int64_t>& places : changes) {
            // Mostly an empty tail, as a packed page has, and text before it.
            std::vector<uint8_t> before(size_t(length), 0);
            for (int64_t i = 0; i < length / 3; ++i) before[size_t(i)] = uint8_t(random());
            std::vector<uint8_t> after = before;
            for (int64_t at : places)
                if (at >= 0 && at < length) after[size_t(at)] ^= uint8_t(1 + random() % 255);
            for (const int64_t gap : {int64_t(4), TCommitJournal::EqualGap}) {
                std::vector<std::pair<int64_t, int64_t>> stretches;
                TCommitJournal::ChangedStretches(before.data(), after.data(), length, gap, stretches);
                EXPECT_EQ(stretches, walk(before, after, gap)) << "length " << length << ", gap " << gap;
            }
        }
        // Entries moved along a page: from some place on, nearly every byte
        // differs, with equal ones and short equal runs scattered among them
        // (text of a few letters, and runs of a letter), up to the page's end
        // or an equal tail.
        for (int round = 0; round < 20; ++round) {
            std::vector<uint8_t> before(size_t(length), 0);
            for (int64_t i = 0; i < length * 2 / 3; ++i)
                before[size_t(i)] = round % 2 == 0 ? uint8_t('a' + random() % 3) : uint8_t('a' + (i / 13) % 2);
            std::vector<uint8_t> after = before;
            const int64_t from = int64_t(random() % uint64_t(length));
            const int64_t by = 1 + int64_t(random() % 9);
            for (int64_t i = from; i + by < length; ++i) after[size_t(i)] = before[size_t(i + by)];
            for (const int64_t gap : {int64_t(0), int64_t(1), int64_t(4), int64_t(7), int64_t(8), int64_t(9),
                                      TCommitJournal::EqualGap}) {
                std::vector<std::pair<int64_t, int64_t>> stretches;
                TCommitJournal::ChangedStretches(before.data(), after.data(), length, gap, stretches);
                EXPECT_EQ(stretches, walk(before, after, std::max<int64_t>(gap, 1)))
                    << "length " << length << ", moved by " << by << " from " << from << ", gap " << gap;
            }
        }
    }
}

// A commit's journal keeps only the stretches of old bytes its writes change.
// Played back, it still puts every changed byte back: bytes a first flush
// wrote unchanged and a second one changes (within a unit and between the
// runs of one flush), flushes of one run and of several, header writes, and
// units appended past the old end.
TEST_F(BufferedFileTest, AJournalThatKeepsOnlyChangedBytesPutsBackEveryChangedByte) {
    TempFolder dir;
    Make(40, 64, dir.Path("orders.dat"));
    const std::string path = dir.OsPath("orders.dat");
    const auto wholeFile = [&] {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    };
    const std::vector<uint8_t> before = wholeFile();
    // Unit `number` with the bytes at `positions` set to `value`.
    const auto change = [&](int32_t number, std::vector<int> positions, uint8_t value) {
        TBuffer* b = Get(number);
        std::vector<uint8_t> bytes(b->Bytes(), b->Bytes() + TestFile::UnitSize);
        for (int at : positions) bytes[size_t(at)] = value;
        b->PutData(bytes.data());
        File->ReleaseBuffer(b);
    };
    auto journal = std::make_unique<TCommitJournal>(dir.Engine(), "orders.jnl", false, 1000);
    journal->AddFile(*File, JournalFileName(dir.Engine(), File->FileName));
    const auto flush = [&] { ASSERT_TRUE(File->FlushBuffers(false)); };

    // One run: units 7 and 9 change at their ends, 8 is written as it was.
    change(7, {15}, 0xA1);
    change(8, {}, 0);
    change(9, {0, 1}, 0xA2);
    flush();
    // One run again: 8 changes now, and 7 where it did not before.
    change(8, {4}, 0xA3);
    flush();
    change(7, {0, 3}, 0xA4);
    flush();
    // Several runs: 20 to 22 with 21 as it was, 30, and a unit appended.
    change(20, {2}, 0xB1);
    change(21, {}, 0);
    change(22, {13}, 0xB2);
    change(30, {5, 6}, 0xB3);
    change(41, {1}, 0xB4);
    File->WriteHeader(true);
    flush();
    // Several runs again: the bytes of 21 and 30 the last flush left alone.
    change(21, {8, 9, 10}, 0xC1);
    change(30, {0, 15}, 0xC2);
    change(35, {7}, 0xC3);
    File->WriteHeader(true);
    flush();
    EXPECT_NE(wholeFile(), before);

    ASSERT_TRUE(journal->PlayBack());
    EXPECT_EQ(wholeFile(), before);
    journal.reset();
    ReleaseCommitJournal(dir.Engine(), "orders.jnl");
}

namespace {

std::vector<uint8_t> WholeFile(const std::string& osPath) {
    std::ifstream in(osPath, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// One entry of a journal: the old bytes it puts back.
struct JournalEntry {
    uint32_t File;
    int64_t Offset;
    std::vector<uint8_t> Bytes;
};

// The entries of a journal image, whose header and entries must be whole.
std::vector<JournalEntry> JournalEntries(const std::vector<uint8_t>& image) {
    const auto little = [&](size_t at, int count) {
        uint64_t value = 0;
        for (int i = 0; i < count; ++i) value |= uint64_t(image.at(at + size_t(i))) << (8 * i);
        return value;
    };
    const auto crc = [&](size_t from, size_t to) {
        return uint32_t(crc32(0L, image.data() + from, uInt(to - from)));
    };
    std::vector<JournalEntry> entries;
    if (image.size() < 12 || std::memcmp(image.data(), "VNKJNL01", 8) != 0) {
        ADD_FAILURE() << "no journal header";
        return entries;
    }
    size_t at = 12;
    for (uint64_t files = little(8, 4); files > 0; --files) at += 2 + little(at, 2) + 8;
    EXPECT_EQ(little(at, 4), crc(0, at)) << "header check";
    for (at += 4; at < image.size();) {
        const size_t length = little(at + 12, 4);
        if (image.size() - at < 16 + length + 4) {
            ADD_FAILURE() << "entry at " << at << " cut short";
            break;
        }
        EXPECT_EQ(little(at + 16 + length, 4), crc(at, at + 16 + length)) << "entry at " << at;
        entries.push_back({uint32_t(little(at, 4)), int64_t(little(at + 4, 8)),
                           std::vector<uint8_t>(image.begin() + std::ptrdiff_t(at + 16),
                                                image.begin() + std::ptrdiff_t(at + 16 + length))});
        at += 16 + length + 4;
    }
    return entries;
}

}  // namespace

// Whatever the order and shape of a commit's writes (nested, overlapping,
// touching, a flush's several ranges over bytes saved before, past the old
// end, the file cut), its journal holds every old byte they overwrite once and
// nothing else: compared with a map of the bytes the writes covered. Each
// write's bytes differ from the old ones everywhere, so it saves its range
// whole.
TEST_F(BufferedFileTest, CommitJournalSavedRangesHoldEveryOverwrittenByteOnce) {
    struct Op {
        char Kind;  // 'w' one write, 'f' the writes of one flush, 'e' the file ended at the first range's start
        std::vector<std::pair<int64_t, int64_t>> Ranges;  // [start, end)
    };
    struct Case {
        std::string Name;
        std::vector<Op> Ops;
    };
    // 40 units of 16 bytes after the 64-byte header: 704 bytes.
    std::vector<Case> cases = {
        {"nested", {{'w', {{100, 200}}}, {'w', {{120, 150}}}, {'w', {{50, 250}}}, {'w', {{100, 200}}}}},
        {"touching", {{'w', {{100, 150}}}, {'w', {{150, 200}}}, {'w', {{50, 100}}}, {'w', {{200, 201}}}}},
        {"overlapping", {{'w', {{100, 200}}}, {'w', {{150, 300}}}, {'w', {{40, 120}}}, {'w', {{0, 704}}}}},
        {"a flush over saved bytes",
         {{'w', {{100, 120}}}, {'w', {{300, 310}}}, {'f', {{90, 110}, {115, 130}, {200, 210}, {305, 400}}},
          {'f', {{0, 8}, {95, 96}, {120, 300}}}}},
        {"past the old end", {{'w', {{650, 800}}}, {'f', {{600, 660}, {700, 900}}}, {'e', {{500, 500}}}}},
        {"the file ended first", {{'e', {{300, 300}}}, {'w', {{200, 400}}}, {'f', {{100, 310}, {600, 704}}}}},
    };
    // Writes at random places, in random order, now and then a flush.
    std::mt19937 random(27);
    for (int n = 0; n < 4; ++n) {
        Case shuffled{"random " + std::to_string(n), {}};
        for (int i = 0; i < 120; ++i) {
            Op op{random() % 8 == 0 ? 'f' : 'w', {}};
            int64_t at = int64_t(random() % 700);
            for (uint32_t k = op.Kind == 'f' ? 1 + random() % 5 : 1; k > 0 && at < 800; --k) {
                const int64_t end = at + 1 + int64_t(random() % 48);
                op.Ranges.emplace_back(at, end);
                at = end + 1 + int64_t(random() % 40);
            }
            shuffled.Ops.push_back(op);
        }
        cases.push_back(shuffled);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TempFolder dir;
        Make(40, 64, dir.Path("orders.dat"));
        const std::vector<uint8_t> old = WholeFile(dir.OsPath("orders.dat"));
        const int64_t oldLength = int64_t(old.size());
        ASSERT_EQ(oldLength, 704);
        auto journal = std::make_unique<TCommitJournal>(dir.Engine(), "orders.jnl", false, 1000);
        journal->AddFile(*File, JournalFileName(dir.Engine(), File->FileName));
        std::vector<int> covered(old.size(), 0);
        for (const Op& op : c.Ops) {
            const int64_t first = op.Ranges.front().first;
            if (op.Kind == 'e') {
                journal->BeforeWrite(*File, first, nullptr, 0);
                for (int64_t at = first; at < oldLength; ++at) covered[size_t(at)] = 1;
                continue;
            }
            std::vector<uint8_t> images;
            std::vector<std::pair<int64_t, int64_t>> runs;  // offset, length
            for (const auto& [start, end] : op.Ranges) {
                for (int64_t at = start; at < end; ++at) {
                    images.push_back(at < oldLength ? uint8_t(~old[size_t(at)]) : 0xEE);
                    if (at < oldLength) covered[size_t(at)] = 1;
                }
                runs.emplace_back(start, end - start);
            }
            if (op.Kind == 'w') {
                journal->BeforeWrite(*File, first, images.data(), int64_t(images.size()));
            } else {
                journal->BeforeWrites(*File, runs, images.data());
            }
        }
        std::vector<int> saved(old.size(), 0);
        for (const JournalEntry& entry : JournalEntries(WholeFile(dir.OsPath("orders.jnl")))) {
            EXPECT_EQ(entry.File, 0u);
            ASSERT_GE(entry.Offset, 0);
            ASSERT_LE(entry.Offset + int64_t(entry.Bytes.size()), oldLength);
            for (size_t i = 0; i < entry.Bytes.size(); ++i) {
                const size_t at = size_t(entry.Offset) + i;
                ++saved[at];
                EXPECT_EQ(entry.Bytes[i], old[at]) << "byte " << at;
            }
        }
        const auto wrong = std::mismatch(saved.begin(), saved.end(), covered.begin());
        EXPECT_TRUE(wrong.first == saved.end())
            << "byte " << (wrong.first - saved.begin()) << " saved " << *wrong.first << " times, written "
            << *wrong.second << " times";
        journal->Finish();
        journal.reset();
        ReleaseCommitJournal(dir.Engine(), "orders.jnl");
    }
}

// A forked child inherits the journal file its parent keeps open between
// commits. The child's commit opens a journal file of its own, so that the
// lock it takes goes with it: a child that dies inside its commit leaves a
// journal another look plays back, although the parent still keeps its file.
TEST_F(BufferedFileTest, AForkedChildNeverLocksTheJournalFileItsParentKeeps) {
    TempFolder dir;
    Make(40, 64, dir.Path("orders.dat"));
    const std::string path = dir.OsPath("orders.dat");
    const std::string name = JournalFileName(dir.Engine(), File->FileName);
    auto journal = std::make_unique<TCommitJournal>(dir.Engine(), "orders.jnl", false, 1000);
    // One commit's write of unit `number`, not finished.
    const auto write = [&](int32_t number, uint8_t value) {
        journal->AddFile(*File, name);
        Modify(number, value);
        return File->FlushBuffers(false) && journal->Started();
    };
    // Two commits, renewed between as a database's are.
    ASSERT_TRUE(write(7, 0xA1));
    journal->Finish();
    journal->Renew(false, 1000);
    ASSERT_TRUE(write(6, 0xA2));
    journal->Finish();
    const std::vector<uint8_t> committed = WholeFile(path);

    const int code = RunInChild([&] {
        journal->Renew(false, 1000);
        return write(8, 0xB1) ? 0 : 1;  // ends with its journal hot
    });
    ASSERT_EQ(code, 0);
    ASSERT_NE(WholeFile(path), committed);
    EXPECT_EQ(CheckCommitJournal(dir.Engine(), "orders.jnl", {name}, 0), TJournalFound::PlayedBack);
    EXPECT_EQ(WholeFile(path), committed);

    // The parent's journal still guards its own next commit.
    File->FreeBuffers();
    journal->Renew(false, 1000);
    ASSERT_TRUE(write(9, 0xC1));
    ASSERT_TRUE(journal->PlayBack());
    EXPECT_EQ(WholeFile(path), committed);
    journal.reset();
    ReleaseCommitJournal(dir.Engine(), "orders.jnl");
    EXPECT_FALSE(std::filesystem::exists(dir.OsPath("orders.jnl")));
}

// A commit's first write saves ahead the old bytes of every unit the caches
// of its files will write, as they are then. A unit may change again before
// its own write (one of another file, one held through its file's first flush
// as a table's index roots are), in bytes the first image left as they were;
// a unit may be first changed after (written with one saved ahead); or none
// changes since (written as laid out ahead). A stop after any write of the
// commit leaves a journal that puts every byte of both files back, and the
// commit run whole writes every change.
TEST_F(BufferedFileTest, AUnitChangedAgainAfterItsImageWasSavedAheadIsPutBackAfterAStopAtAnyWrite) {
    TempFolder dir;
    FakeTable linesTable;
    std::unique_ptr<TestFile> lines;
    // Unit `number` of `file` with the bytes at `positions` set to `value`;
    // with `keep` the buffer stays held.
    const auto change = [](TestFile& file, int32_t number, std::vector<int> positions, uint8_t value,
                           bool keep = false) {
        TBuffer* b = nullptr;
        EXPECT_TRUE(file.GetBuffer(nullptr, 0, number, false, TBufferedFile::NoDirection, b));
        std::vector<uint8_t> bytes(b->Bytes(), b->Bytes() + TestFile::UnitSize);
        for (int at : positions) bytes[size_t(at)] = value;
        b->PutData(bytes.data());
        if (!keep) file.ReleaseBuffer(b);
        return b;
    };
    // The file's bytes with bytes of units (number, position, value) set.
    const auto with = [](std::vector<uint8_t> bytes, std::vector<std::tuple<int32_t, int, uint8_t>> changes) {
        for (const auto& [number, at, value] : changes) bytes[size_t(Offset(number) + at)] = value;
        return bytes;
    };
    int64_t writes = 0;
    for (;; ++writes) {
        SCOPED_TRACE("stopped after " + std::to_string(writes) + " writes");
        Make(40, 64, dir.Path("orders.dat"));
        lines.reset();
        lines = MakeFile(linesTable, 40, 64, dir.Path("lines.dat"));
        const std::vector<uint8_t> orders = WholeFile(dir.OsPath("orders.dat"));
        const std::vector<uint8_t> lineBytes = WholeFile(dir.OsPath("lines.dat"));
        const int code = RunInChild([&] {
            TCommitJournal journal(dir.Engine(), "orders.jnl", false, 1000);
            journal.AddFile(*File, JournalFileName(dir.Engine(), File->FileName));
            journal.AddFile(*lines, JournalFileName(dir.Engine(), lines->FileName));
            change(*lines, 5, {2}, 0xB1);
            change(*lines, 7, {3}, 0xB3);
            change(*File, 3, {1}, 0xA1);
            TBuffer* const held4 = change(*File, 4, {0}, 0xA2, true);
            TBuffer* const held6 = change(*File, 6, {9}, 0xA4, true);
            TCommitJournal::StopAfterWrites(writes);
            File->FlushBuffers(true);  // unit 3 alone: the first write
            change(*lines, 5, {12}, 0xB2);
            change(*lines, 8, {6}, 0xB4);
            change(*File, 4, {14}, 0xA3);
            File->ReleaseBuffer(held4);
            lines->FlushBuffers(false);  // 5, then 7 and 8 in one write
            File->FlushBuffers(true);    // 4
            File->ReleaseBuffer(held6);
            File->FlushBuffers(false);  // 6
            journal.Finish();
            return 1;
        });
        if (code == 1) {
            EXPECT_EQ(WholeFile(dir.OsPath("orders.dat")),
                      with(orders, {{3, 1, 0xA1}, {4, 0, 0xA2}, {4, 14, 0xA3}, {6, 9, 0xA4}}));
            EXPECT_EQ(WholeFile(dir.OsPath("lines.dat")),
                      with(lineBytes, {{5, 2, 0xB1}, {5, 12, 0xB2}, {7, 3, 0xB3}, {8, 6, 0xB4}}));
            break;
        }
        ASSERT_EQ(code, 0);
        EXPECT_EQ(CheckCommitJournal(dir.Engine(), "orders.jnl", {}, 0), TJournalFound::PlayedBack);
        EXPECT_EQ(WholeFile(dir.OsPath("orders.dat")), orders);
        EXPECT_EQ(WholeFile(dir.OsPath("lines.dat")), lineBytes);
    }
    EXPECT_EQ(writes, 6) << "stops after each of five writes and before the journal is emptied";
    lines.reset();
    ReleaseCommitJournal(dir.Engine(), "orders.jnl");
}

// The server's tables of one file share what their read locks confirmed: the
// unit images their misses read and the data header. Each session still sees
// every change, its own process's and another program's, at its next read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gen4/engine/files/shared_units.h"
#include "gen4/engine/tables/data_table_test_support.h"

using namespace varnok4;
using varnok4_test::AppendRecord;
using varnok4_test::ChildProgram;
using varnok4_test::CreateTable;
using varnok4_test::NewTable;
using varnok4_test::OpenDirectory;
using varnok4_test::OpenedTable;
using varnok4_test::PutRecord;
using varnok4_test::RecordMarker;
using varnok4_test::TableProgram;
using varnok4_test::TempFolder;

namespace {

// A session of the server process with its own database and table object on
// the shared folder.
struct ServerReader : OpenedTable {
    ServerReader(TableProgram& prog, const std::string& folder) : OpenedTable(*prog.NewSession(), folder) {}
    // Reads `number`'s marker under a read lock of its own, as a request does.
    int Read(int32_t number) {
        Table->ReadLock();
        const int marker = RecordMarker(*Table, number);
        Table->ReadUnlock();
        return marker;
    }
};

class SharedReadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        TSharedUnits::SetSharing(true);
        auto database = OpenDirectory(*Prog.Session, Folder.Engine());
        CreateTable(*database, "parts");
        auto table = NewTable(*database, "parts");
        table->Open(false, true);
        for (uint8_t marker = 1; marker <= Records; ++marker) AppendRecord(*table, marker);
        table->Close(false, false);
    }

    void TearDown() override { TSharedUnits::SetSharing(false); }

    TSharedUnits& Shared(ServerReader& reader) {
        TDataFile& file = *reader.Table->DataFile;
        TSharedUnits* units = file.File->SharedUnits(file.GetRecordSize(), file.GetMaxBufferCount());
        EXPECT_NE(units, nullptr);
        return *units;
    }

    static constexpr int32_t Records = 8;
    TempFolder Folder;
    TableProgram Prog;
};

TEST_F(SharedReadsTest, ARecordOneSessionReadServesTheNextWithoutARead) {
    ServerReader first(Prog, Folder.Engine()), second(Prog, Folder.Engine());
    ASSERT_EQ(first.Read(3), 3);
    const int64_t hits = Shared(first).Hits();
    const int64_t reads = second.Table->DataFile->ReadTransfers();
    EXPECT_EQ(second.Read(3), 3);
    EXPECT_EQ(second.Table->DataFile->ReadTransfers(), reads);
    EXPECT_GT(Shared(first).Hits(), hits);
}

// The images and the header were read under the counters before the change:
// every session finds the change at its next read lock, whoever made it.
TEST_F(SharedReadsTest, AChangeByThisProcessOrAnotherProgramIsSeenAtTheNextRead) {
    ServerReader reader(Prog, Folder.Engine()), other(Prog, Folder.Engine());
    ASSERT_EQ(reader.Read(2), 2);
    ASSERT_EQ(other.Read(2), 2);

    // Another program: nothing in this process hears of its writes.
    ChildProgram child([&](ChildProgram&) {
        TableProgram prog;
        auto database = OpenDirectory(*prog.Session, Folder.Engine());
        auto table = NewTable(*database, "parts");
        table->Open(false, true);
        table->WriteLock();
        PutRecord(*table, 2, 52);
        table->FlushBuffers(false, false, false, false, false);
        table->WriteUnlock();
        return 0;
    });
    ASSERT_EQ(child.Finish(), 0);
    EXPECT_EQ(reader.Read(2), 52);
    EXPECT_EQ(other.Read(2), 52);

    // A session of this process.
    ServerReader writer(Prog, Folder.Engine());
    writer.Table->WriteLock();
    PutRecord(*writer.Table, 2, 62);
    writer.Table->FlushBuffers(false, false, false, false, false);
    writer.Table->WriteUnlock();
    EXPECT_EQ(reader.Read(2), 62);
    EXPECT_EQ(other.Read(2), 62);
}

// While one session holds its read lock the next one copies the header it
// read; once every session let go, another program may have written, and the
// next lock reads the header again.
TEST_F(SharedReadsTest, TheHeaderIsSharedOnlyWhileAReadLockHeldOn) {
    ServerReader first(Prog, Folder.Engine()), second(Prog, Folder.Engine());
    first.Table->ReadLock();
    const int64_t hits = Shared(first).Hits();
    second.Table->ReadLock();
    EXPECT_EQ(Shared(first).Hits(), hits + 1);
    second.Table->ReadUnlock();
    first.Table->ReadUnlock();

    ChildProgram child([&](ChildProgram&) {
        TableProgram prog;
        auto database = OpenDirectory(*prog.Session, Folder.Engine());
        auto table = NewTable(*database, "parts");
        table->Open(false, true);
        AppendRecord(*table, 99);
        return 0;
    });
    ASSERT_EQ(child.Finish(), 0);
    EXPECT_TRUE(second.Table->ReadLock());
    EXPECT_EQ(second.Table->GetRecordCount(), Records + 1);
    EXPECT_EQ(RecordMarker(*second.Table, Records + 1), 99);
    second.Table->ReadUnlock();
}

// Readers race a writer that sets every record to the round's marker in one
// flush: a read lock must find all records of one round, never a round older
// than the last one finished before the lock was taken.
TEST_F(SharedReadsTest, ReadersRacingAWriterSeeWholeRoundsOnly) {
    constexpr int ReaderCount = 4;
    constexpr int Rounds = 60;
    std::vector<std::unique_ptr<ServerReader>> readers;
    for (int i = 0; i < ReaderCount; ++i) readers.push_back(std::make_unique<ServerReader>(Prog, Folder.Engine()));
    ServerReader writer(Prog, Folder.Engine());
    // Takes the write lock however long the readers keep it busy.
    auto writeRound = [&](int round) {
        for (;;) {
            try {
                writer.Table->WriteLock();
                break;
            } catch (const std::exception&) {
                std::this_thread::yield();
            }
        }
        for (int32_t number = 1; number <= Records; ++number) PutRecord(*writer.Table, number, uint8_t(100 + round));
        writer.Table->FlushBuffers(false, false, false, false, false);
        writer.Table->WriteUnlock();
    };
    writeRound(0);
    std::atomic<int> finished{0};
    std::atomic<bool> stop{false};
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (auto& reader : readers) {
        threads.emplace_back([&, table = reader->Table.get()] {
            while (!stop.load()) {
                const int before = finished.load();
                try {
                    table->ReadLock();
                } catch (const std::exception&) {
                    continue;  // the writer held on past the retries
                }
                int round = -2;
                for (int32_t number = 1; number <= Records; ++number) {
                    const int marker = RecordMarker(*table, number);
                    if (round == -2) round = marker;
                    if (marker != round || (marker >= 100 && marker - 100 < before)) ++faults;
                }
                table->ReadUnlock();
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }
    for (int round = 1; round <= Rounds; ++round) {
        writeRound(round);
        finished.store(round);
        std::this_thread::yield();
    }
    stop.store(true);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(faults.load(), 0);
    for (auto& reader : readers) EXPECT_EQ(reader->Read(1), 100 + Rounds);
}

}  // namespace

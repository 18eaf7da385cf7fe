// The data file's record cache: appends, read-ahead, write-behind in runs,
// eviction, growth, the free-record list and the bounds of what a file says.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data_file_fixture.h"

namespace varnok3 {
namespace {

using testing::CustomerFields;
using testing::CustomerRecordSize;
using testing::ErrorOf;

constexpr size_t RecordsStart = 127 + 3 * 768;

class Gen3RecordCache : public testing::TDataFileTest {
public:
    void SetUp() override {
        TDataFileTest::SetUp();
        CreateTable(CustomerFields());
    }

    std::unique_ptr<TDataFile> OpenFile(bool exclusive = false) {
        auto file = std::make_unique<TDataFile>(Owner);
        file->SetFileName(Name);
        file->SetExclusive(exclusive);
        file->Open();
        return file;
    }
    static void SetValues(TRecord& record, const std::string& name, int32_t n) {
        uint8_t* data = record.GetData();
        data[9] = 1;
        std::memset(data + 10, 0, 11);
        std::memcpy(data + 10, name.data(), std::min<size_t>(name.size(), 10));
        data[21] = 1;
        std::memcpy(data + 22, &n, 4);
        record.Modified = true;
    }
    static std::string NameOf(const TRecord& record) { return reinterpret_cast<const char*>(record.GetData() + 10); }
    static int32_t NOf(const TRecord& record) { return GetInt32(record.GetData() + 22); }
    // Appends records R1..Rcount (N = number) and writes them and the header.
    void Append(TDataFile& file, int32_t count) {
        for (int32_t i = 0; i < count; ++i) {
            TRecord* record = nullptr;
            ASSERT_TRUE(file.AllocateRecord(nullptr, record));
            record->SetRecordId(file.NextRecordId());
            SetValues(*record, "R" + std::to_string(record->Number), int32_t(record->Number));
            file.ReleaseRecord(record);
        }
        file.FlushRecords();
        file.WriteHeader(false);
    }
    TRecord* Get(TDataFile& file, int32_t number, bool readAhead = false, bool askCursor = false,
                 int32_t direction = 1) {
        TRecord* record = nullptr;
        EXPECT_TRUE(file.GetRecord(nullptr, number, readAhead, askCursor, direction, record));
        return record;
    }
    static bool Cached(const TDataFile& file, uint32_t number) {
        return file.RecordCache().Listed(number) != nullptr;
    }
};

TEST_F(Gen3RecordCache, AppendedRecordsLieAtTheirOffsetsAndReadBack) {
    auto file = OpenFile();
    Append(*file, 3);
    const std::string bytes = Bytes();
    ASSERT_EQ(bytes.size(), RecordsStart + 3 * CustomerRecordSize);
    const size_t second = RecordsStart + CustomerRecordSize;
    EXPECT_EQ(bytes[second], 0);                    // live
    EXPECT_EQ(Int32At(bytes, second + 1), 2);       // its own number
    EXPECT_EQ(Int32At(bytes, second + 5), 2);       // record id
    EXPECT_EQ(bytes[second + 9], 1);                // NAME present
    EXPECT_EQ(bytes.substr(second + 10, 3), std::string("R2\0", 3));
    EXPECT_EQ(Int32At(bytes, second + 22), 2);      // N
    EXPECT_EQ(Int32At(bytes, 13), 4);               // next record
    EXPECT_EQ(Int32At(bytes, 17), 3);               // last record id
    file->Close();

    file = OpenFile();
    TRecord* record = Get(*file, 2, true);
    EXPECT_EQ(NameOf(*record), "R2");
    EXPECT_EQ(record->GetRecordId(), 2);
    // Forward read-ahead without the cursor stops at the last record.
    EXPECT_EQ(file->RecordCache().Count(), 2);
    EXPECT_TRUE(Cached(*file, 3));
    file->ReleaseRecord(record);
}

TEST_F(Gen3RecordCache, ReadAheadFollowsTheCursorInEitherDirection) {
    auto file = OpenFile();
    Append(*file, 10);
    file->FreeRecords();
    Owner.Sequential = 4;
    file->ReleaseRecord(Get(*file, 6, true, true, -1));
    for (uint32_t n : {3u, 4u, 5u, 6u}) EXPECT_TRUE(Cached(*file, n)) << n;
    EXPECT_EQ(file->RecordCache().Count(), 4);
    // The most recently used is the one asked for, read last.
    EXPECT_EQ(file->RecordCache().MostRecent()->Number, 6u);
    // A window never reaches before record 1 or past the last record.
    Owner.Sequential = 50;
    file->ReleaseRecord(Get(*file, 2, true, true, -1));
    file->ReleaseRecord(Get(*file, 9, true, true, 1));
    EXPECT_EQ(file->RecordCache().Count(), 8);
    EXPECT_EQ(Owner.RefreshCalls, 3);  // one per miss
}

TEST_F(Gen3RecordCache, DirtyRecordsAreWrittenInRunsOutsideTransactions) {
    auto file = OpenFile();
    Append(*file, 10);
    for (int32_t n : {3, 4, 5, 9}) {
        TRecord* record = Get(*file, n);
        SetValues(*record, "X" + std::to_string(n), 100 + n);
        file->ReleaseRecord(record);
    }
    // A pinned dirty record waits.
    TRecord* pinned = Get(*file, 7);
    SetValues(*pinned, "P", 7);
    Owner.WrittenMarks = 0;
    EXPECT_TRUE(file->FlushRecords());
    EXPECT_EQ(Owner.WrittenMarks, 2);  // 3-5 and 9
    EXPECT_FALSE(file->FlushRecords());  // only the pinned one is left
    const std::string bytes = Bytes();
    EXPECT_EQ(Int32At(bytes, RecordsStart + 8 * CustomerRecordSize + 22), 109);
    EXPECT_EQ(bytes.substr(RecordsStart + 6 * CustomerRecordSize + 10, 2), "R7");
    file->ReleaseRecord(pinned);
    EXPECT_TRUE(file->FlushRecords());
    EXPECT_EQ(Bytes().substr(RecordsStart + 6 * CustomerRecordSize + 10, 2), std::string("P\0", 2));
}

TEST_F(Gen3RecordCache, AFullCacheOfDirtyRecordsGrowsBy64) {
    Owner.Settings.MaxDataBufferSize = 2 * CustomerRecordSize;  // room for two records
    for (const bool transaction : {true, false}) {
        SCOPED_TRACE(transaction);
        CreateTable(CustomerFields());
        auto file = OpenFile();
        EXPECT_EQ(file->RecordCache().Capacity(), 2);
        Owner.Transaction = transaction;
        for (int i = 0; i < 3; ++i) {
            TRecord* record = nullptr;
            ASSERT_TRUE(file->AllocateRecord(nullptr, record));
            SetValues(*record, "T", i);
            file->ReleaseRecord(record);
        }
        if (transaction) {
            // Nothing reaches the file inside a transaction: the cache grows instead.
            EXPECT_EQ(file->RecordCache().Capacity(), 2 + 64);
            EXPECT_EQ(file->RecordCache().Count(), 3);
            EXPECT_EQ(Bytes().size(), RecordsStart);
        } else {
            // Outside one the dirty records are written and one of them is reused.
            EXPECT_EQ(file->RecordCache().Capacity(), 2);
            EXPECT_EQ(Bytes().size(), RecordsStart + 2 * CustomerRecordSize);
        }
        Owner.Transaction = false;
    }
}

TEST_F(Gen3RecordCache, TheLeastRecentlyUsedCleanUnpinnedRecordMakesRoom) {
    {
        auto writer = OpenFile();
        Append(*writer, 6);
    }
    Owner.Settings.MaxDataBufferSize = 3 * CustomerRecordSize;
    auto file = OpenFile();
    TRecord* pinned = Get(*file, 1);  // stays pinned: never a victim
    file->ReleaseRecord(Get(*file, 2));
    TRecord* dirty = Get(*file, 3);
    SetValues(*dirty, "D", 3);
    file->ReleaseRecord(dirty);
    file->ReleaseRecord(Get(*file, 2));  // 2 is now more recent than 3
    Owner.Transaction = true;             // and no flush may help
    file->ReleaseRecord(Get(*file, 4));   // the victim: 2, the only clean unpinned one
    EXPECT_FALSE(Cached(*file, 2));
    EXPECT_TRUE(Cached(*file, 1));
    EXPECT_TRUE(Cached(*file, 3));
    EXPECT_EQ(file->RecordCache().Capacity(), 3);
    file->ReleaseRecord(Get(*file, 5));  // victim 4
    EXPECT_FALSE(Cached(*file, 4));
    EXPECT_TRUE(file->RecordCache().Consistent());
    Owner.Transaction = false;
    file->ReleaseRecord(pinned);
    // Trimming evicts clean records down to the limit; the dirty one waits.
    Owner.Settings.MaxDataBufferSize = CustomerRecordSize;
    file->TrimRecords();
    EXPECT_EQ(file->RecordCache().Count(), 1);
    EXPECT_TRUE(Cached(*file, 3));
    EXPECT_EQ(file->RecordCache().Capacity(), 1);
    EXPECT_TRUE(file->FlushRecords());
    EXPECT_EQ(Bytes().substr(RecordsStart + 2 * CustomerRecordSize + 10, 2), std::string("D\0", 2));
}

TEST_F(Gen3RecordCache, AMissOnAChangedTableDeliversNothing) {
    auto file = OpenFile();
    Append(*file, 3);
    file->FreeRecords();
    Owner.Changed = true;
    TRecord* record = reinterpret_cast<TRecord*>(1);
    EXPECT_FALSE(file->GetRecord(nullptr, 2, false, false, 1, record));
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(Owner.RefreshCalls, 1);
    // With strict change detection the table was refreshed before: no second ask.
    Owner.Settings.StrictChangeDetection = true;
    file->ReleaseRecord(Get(*file, 2));
    EXPECT_EQ(Owner.RefreshCalls, 1);
}

TEST_F(Gen3RecordCache, AReadWindowRefreshesCleanRecordsAndKeepsDirtyOnes) {
    auto file = OpenFile();
    Append(*file, 6);
    file->FreeRecords();
    file->ReleaseRecord(Get(*file, 1, true));  // 1..6 cached
    TRecord* dirty = Get(*file, 2);
    SetValues(*dirty, "MINE", 2);
    file->ReleaseRecord(dirty);
    {
        // Another table of the file rewrites records 1 and 2.
        auto other = OpenFile();
        for (int32_t n : {1, 2}) {
            TRecord* record = Get(*other, n);
            SetValues(*record, "THEIRS", n);
            other->ReleaseRecord(record);
        }
        other->FlushRecords();
    }
    // Record 1 was read last, then 2 used: 3 is the least recent clean record.
    EXPECT_TRUE(file->EvictOne());
    EXPECT_FALSE(Cached(*file, 3));
    Owner.Sequential = 3;
    file->ReleaseRecord(Get(*file, 3, true, true, -1));  // a miss whose window is 1..3
    EXPECT_EQ(NameOf(*Get(*file, 1)), "THEIRS");
    EXPECT_EQ(NameOf(*Get(*file, 2)), "MINE");
}

TEST_F(Gen3RecordCache, DeletedRecordsAreReusedOnlyWithAPrimaryIndex) {
    for (const bool primary : {true, false}) {
        SCOPED_TRACE(primary);
        CreateTable(CustomerFields());
        Owner.NoPrimaryKey = !primary;
        auto file = OpenFile();
        Append(*file, 10);
        for (int32_t n : {5, 9}) {
            TRecord* record = Get(*file, n);
            file->DeleteRecord(record);
            file->ReleaseRecord(record);
        }
        file->FlushRecords();
        file->WriteHeader(false);
        const std::string bytes = Bytes();
        EXPECT_EQ(Int32At(bytes, 9), 9);  // first free record
        EXPECT_EQ(bytes[RecordsStart + 8 * CustomerRecordSize], 1);
        EXPECT_EQ(Int32At(bytes, RecordsStart + 8 * CustomerRecordSize + 1), primary ? 5 : 0);
        std::vector<uint32_t> taken;
        for (int i = 0; i < 3; ++i) {
            TRecord* record = nullptr;
            ASSERT_TRUE(file->AllocateRecord(nullptr, record));
            taken.push_back(record->Number);
            file->ReleaseRecord(record);
        }
        const std::vector<uint32_t> expected = primary ? std::vector<uint32_t>{9, 5, 11} : std::vector<uint32_t>{11, 12, 13};
        EXPECT_EQ(taken, expected);
    }
}

TEST_F(Gen3RecordCache, WhatTheFileSaysIsBoundedBeforeUse) {
    auto file = OpenFile();
    Append(*file, 4);
    TRecord* record = nullptr;
    EXPECT_EQ(ErrorOf([&] { file->GetRecord(nullptr, 0, false, false, 1, record); }), VARNOK_FILECORRUPT);
    EXPECT_EQ(ErrorOf([&] { file->GetRecord(nullptr, -3, false, false, 1, record); }), VARNOK_FILECORRUPT);
    // A record past the slots the file holds is a short read.
    EXPECT_EQ(ErrorOf([&] { file->GetRecord(nullptr, 9, false, false, 1, record); }), VARNOK_READERR);
    file->Close();

    // A free list that leads to a live record would overwrite it.
    PatchInt32(9, 2);
    file = OpenFile();
    EXPECT_EQ(ErrorOf([&] { file->AllocateRecord(nullptr, record); }), VARNOK_FILECORRUPT);
    EXPECT_EQ(record, nullptr);
    file->Close();
    // ... and one whose link leaves the file, or loops on itself, leads astray.
    for (const int32_t link : {40, 2}) {
        SCOPED_TRACE(link);
        Patch(RecordsStart + CustomerRecordSize, std::string("\x01", 1));
        PatchInt32(RecordsStart + CustomerRecordSize + 1, link);
        file = OpenFile();
        EXPECT_EQ(ErrorOf([&] { file->AllocateRecord(nullptr, record); }), VARNOK_FILECORRUPT);
        file->Close();
    }

    // The largest table takes no further record: 200,000,000 records, or
    // 4,000,000,000 bytes (the definitions and 61,036 records of 65,535 bytes).
    PatchInt32(9, 0);
    PatchInt32(13, 200000001);
    file = OpenFile();
    EXPECT_EQ(ErrorOf([&] { file->GetRecord(nullptr, 200000001, false, false, 1, record); }), VARNOK_TABLEFULL);
    file->Close();
    Patch(21, std::string("\xFF\xFF", 2));
    PatchInt32(13, 61036);
    file = OpenFile();
    file->ReleaseRecord(Get(*file, 61036));  // ends at 3,999,996,691
    EXPECT_EQ(ErrorOf([&] { file->GetRecord(nullptr, 61037, false, false, 1, record); }), VARNOK_TABLEFULL);
    file->FreeRecords();  // nothing of this reaches the file
}

TEST_F(Gen3RecordCache, AShortReadIsAcceptedOnlyForATableThatWroteAlone) {
    {
        auto writer = OpenFile();
        Append(*writer, 4);
    }
    PatchInt32(13, 7);  // the header counts two records the file does not hold yet
    struct TCase {
        bool Written, Exclusive, Transaction;
        uint16_t Expected;
    };
    for (const TCase& c : {TCase{false, true, false, VARNOK_READERR}, TCase{true, false, false, VARNOK_READERR},
                           TCase{true, true, false, VARNOK_FILECORRUPT},
                           TCase{true, false, true, VARNOK_FILECORRUPT}}) {
        SCOPED_TRACE(std::to_string(c.Written) + std::to_string(c.Exclusive) + std::to_string(c.Transaction));
        Owner.Written = c.Written;
        Owner.Transaction = c.Transaction;
        auto file = OpenFile(c.Exclusive);
        TRecord* record = nullptr;
        // Accepted, the read still does not deliver record 6: the file is corrupt.
        EXPECT_EQ(ErrorOf([&] { file->GetRecord(nullptr, 6, false, false, 1, record); }), c.Expected);
        // Record 4 comes with a window that reaches past the end.
        Owner.Sequential = 3;
        if (c.Expected == VARNOK_FILECORRUPT) file->ReleaseRecord(Get(*file, 4, true, true, 1));
    }
}

TEST_F(Gen3RecordCache, RecordsKeepTheirHeaderAsTheyMove) {
    auto file = OpenFile();
    std::unique_ptr<TRecord> record = file->AllocRecordObject();
    record->Number = 4;
    record->Clear(true);
    EXPECT_EQ(record->GetRecordId(), 1);  // a new id from the header
    EXPECT_EQ(GetInt32(record->GetData() + 1), 4);
    EXPECT_EQ(record->GetNextFree(), 0);  // a live record has no free link
    record->SetPhysicalNumber(6);
    EXPECT_EQ(GetInt32(record->GetData() + 1), 6);
    EXPECT_FALSE(record->Modified);
    record->SetStatus(RecordDeleted);
    record->SetNextFree(2);
    record->SetPhysicalNumber(7);  // a deleted record keeps its link
    EXPECT_EQ(record->GetNextFree(), 2);

    std::unique_ptr<TRecord> copy = file->AllocRecordObject();
    copy->Assign(*record);
    EXPECT_TRUE(copy->SameData(record->GetData()));
    EXPECT_EQ(copy->Number, 7u);
    std::vector<uint8_t> image(CustomerRecordSize, 0x33);
    copy->Modified = false;
    copy->PutFieldData(image.data());  // the values only; the header stays
    EXPECT_TRUE(copy->Modified);
    EXPECT_EQ(copy->GetStatus(), RecordDeleted);
    EXPECT_EQ(copy->GetData()[CustomerRecordSize - 1], 0x33);
    EXPECT_FALSE(copy->SameData(record->GetData()));
    file->FreeRecordObject(std::move(record));
    file->FreeRecordObject(std::move(copy));
}

TEST_F(Gen3RecordCache, EncryptedRecordsAreScrambledInTheFile) {
    CreateTable(CustomerFields(), true, "pw");
    auto file = OpenFile();
    TRecord* record = nullptr;
    ASSERT_TRUE(file->AllocateRecord(nullptr, record));
    SetValues(*record, "SECRET", 42);
    file->ReleaseRecord(record);
    file->FlushRecords();
    file->WriteHeader(false);
    EXPECT_EQ(Bytes().find("SECRET"), std::string::npos);
    file = OpenFile();
    EXPECT_EQ(NameOf(*Get(*file, 1)), "SECRET");
    EXPECT_EQ(NOf(*Get(*file, 1)), 42);
}

}  // namespace
}  // namespace varnok3

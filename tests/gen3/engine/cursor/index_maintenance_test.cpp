// Index maintenance of the table cursor: the deleted-records index rebuilt from
// the data file when the index file was lost, and indexes dropped with their
// pages given back, also from a damaged tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gen3/engine/cursor/cursor_fixture.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/formats/index_file.h"
#include "gen3/engine/formats/index_page.h"
#include "gen3/engine/tables/data_table.h"

namespace varnok3::testing {
namespace {

constexpr int32_t NField = 2;

class TIndexMaintenanceTest : public TCursorTest {
public:
    // ID (autoinc, primary), N with a unique index "ByN", NAME; rows N = 1..count.
    void CreateTable(int32_t count) {
        TCreateTableParams params = ThreeFields();
        params.IndexCount = 1;
        params.IndexDefs[1] = IndexDef("ByN", {2}, true);
        TDataCursor creator(*Dir);
        creator.SetTableName("T");
        creator.SetExclusive(true);
        creator.CreateTable(params);
        auto cursor = Open(true);
        std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
        for (int32_t n = 1; n <= count; ++n) {
            cursor->InitRecordBuffer(record.data());
            cursor->PutField(NField, record.data(), false, false, reinterpret_cast<const uint8_t*>(&n));
            cursor->AppendRecord(record.data(), false);
        }
    }
    std::unique_ptr<TDataCursor> Open(bool exclusive, bool readOnly = false) {
        auto cursor = std::make_unique<TDataCursor>(*Dir);
        cursor->SetTableName("T");
        cursor->SetExclusive(exclusive);
        cursor->SetReadOnly(readOnly);
        cursor->OpenCursor();
        return cursor;
    }
    static std::vector<int32_t> Scan(TDataCursor& cursor) {
        std::vector<int32_t> values;
        std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
        cursor.SetToBegin();
        while (cursor.GetNextRecord(record.data()) == 0) {
            int32_t value = 0;
            bool isNull = true;
            cursor.GetField(NField, record.data(), isNull, reinterpret_cast<uint8_t*>(&value));
            values.push_back(value);
        }
        return values;
    }
    // Deletes the records with these N values.
    static void DeleteN(TDataCursor& cursor, std::initializer_list<int32_t> values) {
        cursor.SetIndexName("ByN");
        std::vector<uint8_t> key(size_t(cursor.GetRecordSize())), record(key.size());
        for (int32_t n : values) {
            cursor.InitRecordBuffer(key.data());
            cursor.PutField(NField, key.data(), false, false, reinterpret_cast<const uint8_t*>(&n));
            ASSERT_TRUE(cursor.Find(false, key.data(), 1, false, 0, record.data()));
            cursor.DeleteRecord(record.data(), true);
        }
    }
    // The deleted-records keys in index order, as (status, RecordID) pairs.
    static std::vector<std::pair<int, int32_t>> DeletedIndexKeys(TDataCursor& cursor) {
        cursor.SwitchToIndex(DeletedIndexSlot);
        std::vector<std::pair<int, int32_t>> keys;
        cursor.SetToBegin();
        std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
        while (cursor.GetNextRecord(record.data()) == 0) {
            const uint8_t* key = cursor.GetCurrentKey();
            keys.emplace_back(key[0], TDataCursor::GetRecordID(record.data()));
        }
        return keys;
    }
};

TEST_F(TIndexMaintenanceTest, LostIndexFileRebuildsTheDeletedRecordsIndexOnce) {
    CreateTable(6);
    {
        auto cursor = Open(false);
        DeleteN(*cursor, {2, 5});
    }
    std::string folder = Folder.Name("");
    std::replace(folder.begin(), folder.end(), '\\', '/');
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".IDX" || entry.path().extension() == ".idx")
            std::filesystem::remove(entry.path());
    }
    auto cursor = Open(false);
    // The new index file has no primary index: the cursor is in record order.
    EXPECT_TRUE(cursor->HasNoPrimaryKey());
    EXPECT_TRUE(cursor->IsNaturalOrder());
    EXPECT_EQ(cursor->GetRecordCount(), 4);
    EXPECT_EQ(Scan(*cursor), (std::vector<int32_t>{1, 3, 4, 6}));
    // Every slot has its key, the deleted ones last.
    EXPECT_EQ(DeletedIndexKeys(*cursor), (std::vector<std::pair<int, int32_t>>{
                                             {0, 1}, {0, 3}, {0, 4}, {0, 6}, {1, 2}, {1, 5}}));

    // A second cursor finds the index made: nothing is added twice.
    auto second = Open(false);
    EXPECT_EQ(second->GetTable()->GetRecordCount(), 4);
    EXPECT_EQ(DeletedIndexKeys(*second).size(), 6u);
}

TEST_F(TIndexMaintenanceTest, DropIndexNeedsAnExclusiveWritableCursor) {
    CreateTable(3);
    EXPECT_EQ(ErrorOf([&] { Open(false)->DropIndex(1, true); }), VARNOK_NEEDEXCLACCESS);
    EXPECT_EQ(ErrorOf([&] { Open(true, true)->DropIndex(1, true); }), VARNOK_OSEACCES);
    auto cursor = Open(true);
    cursor->SetIndexName("ByN");
    cursor->DropIndex(1, true);
    EXPECT_EQ(cursor->GetTable()->IndexFile().GetIndexCount(), 0);
    EXPECT_EQ(cursor->GetActiveIndex(), 255);
    cursor->CloseCursor();
    cursor->OpenCursor();
    EXPECT_EQ(ErrorOf([&] { cursor->SetIndexName("ByN"); }), VARNOK_INVALIDINDEXNAME);
    cursor->SwitchToIndex(0);
    EXPECT_EQ(Scan(*cursor), (std::vector<int32_t>{1, 2, 3}));
}

// The cursor keeps each slot's description between selections; a definition
// changed in the index header meanwhile is the one the next selection uses.
TEST_F(TIndexMaintenanceTest, ASelectionSeesTheSlotsDefinitionAsItIsNow) {
    CreateTable(3);
    auto cursor = Open(true);
    TIndexFile& index = cursor->GetTable()->IndexFile();
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    const int32_t n = 7;
    cursor->InitRecordBuffer(record.data());
    cursor->PutField(NField, record.data(), false, false, reinterpret_cast<const uint8_t*>(&n));
    auto keyOfSlot1 = [&] {
        cursor->SetIndexNumber(1);
        TKeyBuffer key{};
        cursor->BuildKey(record.data(), key.data(), record.data());
        cursor->SetIndexNumber(0);
        return key;
    };
    const TKeyBuffer ascending = keyOfSlot1();
    EXPECT_EQ(keyOfSlot1(), ascending);
    TIndexDescriptor descriptor = index.GetIndexDescriptor(1);
    descriptor.FieldDescending[0] = 1;
    index.SetIndexDescriptor(1, descriptor);
    const TKeyBuffer descending = keyOfSlot1();
    EXPECT_NE(descending, ascending);
    EXPECT_EQ(cursor->GetIndexName(), "");  // back on the primary index
    cursor->SetIndexNumber(1);
    EXPECT_EQ(cursor->GetIndexName(), "ByN");
}

// Every page of a tree of several levels goes to the slot's free list: the
// same keys inserted again take no new page from the file.
TEST_F(TIndexMaintenanceTest, DroppedIndexGivesEveryPageBack) {
    constexpr int32_t Rows = 1500;
    CreateTable(Rows);
    auto cursor = Open(true);
    TIndexFile& index = cursor->GetTable()->IndexFile();
    cursor->SetIndexNumber(1);
    TPage* root = nullptr;
    bool changed = false;
    ASSERT_TRUE(cursor->ReadRootPage(root, changed));
    EXPECT_TRUE(root->IsInternal());
    cursor->ReleasePage(root);
    cursor->SwitchToIndex(0);
    const int32_t pages = index.GetPageCount(1);

    cursor->DropIndex(1, false);
    EXPECT_EQ(index.GetIndexRoot(1), 0);
    EXPECT_NE(index.GetFreePage(1), 0);
    cursor->SetIndexNumber(1);
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    TKeyBuffer key{};
    for (int32_t n = 1; n <= Rows; ++n) {
        cursor->InitRecordBuffer(record.data());
        cursor->PutField(NField, record.data(), false, false, reinterpret_cast<const uint8_t*>(&n));
        cursor->BuildKey(record.data(), key.data(), record.data());
        cursor->InsertKey(key.data(), n);
    }
    EXPECT_EQ(index.GetPageCount(1), pages);
}

TEST_F(TIndexMaintenanceTest, DroppingADamagedTreeFailsInsteadOfLooping) {
    CreateTable(1500);
    auto cursor = Open(true);
    cursor->SetIndexNumber(1);
    TPage* root = nullptr;
    bool changed = false;
    ASSERT_TRUE(cursor->ReadRootPage(root, changed));
    ASSERT_TRUE(root->IsInternal());
    // The root's last child is the root itself.
    root->SetKeyReference(root->KeyCount, int32_t(root->PageNumber));
    root->Modified = true;
    cursor->ReleasePage(root);
    cursor->SwitchToIndex(0);
    EXPECT_EQ(ErrorOf([&] { cursor->DropIndex(1, false); }), VARNOK_INDEXCORRUPT);
    EXPECT_EQ(cursor->GetActiveIndex(), 0);
    EXPECT_EQ(cursor->GetTable()->IndexFile().PinnedPageCount(), 0);
}

}  // namespace
}  // namespace varnok3::testing

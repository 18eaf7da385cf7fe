// Record access and editing of the table cursor: reads at the ends, appends
// that reuse free slots, modify and delete with their key upkeep, both lock
// protocols between cursors, the failed append given back, and two programs
// editing one table.
#include <gtest/gtest.h>

#include <cstring>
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

// Exercises the table cursor through a small table of three fields, driving it as a caller would
// and checking returned codes, record counts, scan orders and index keys. The fixture builds the
// table and offers helpers that make a row, append it, find it by N and list the N values in the
// active index's order. Those helpers move the cursor and may change its active index, so the
// order of calls inside a test matters. Later tests put two cursors, and then two programs, on one
// table to check how locks and stale copies are reported.
constexpr int32_t IdField = 1;
constexpr int32_t NField = 2;
constexpr int32_t NameField = 3;

// Fixture with static helpers that take the cursor as an argument, so the same helper serves
// either of two cursors on one table.
class TRecordsTest : public TCursorTest {
public:
    // ID (autoinc, primary), N with a unique secondary index "ByN", NAME.
    void CreateTable(const std::string& name = "T", bool primary = true) {
        TCreateTableParams params = ThreeFields();
        // Clearing entry 0 leaves the table without a primary index. ByN stays in entry 1 either
        // way, so index number 1 means the same in both layouts.
        if (!primary) params.IndexDefs[0] = TIndexDescriptor{};
        params.IndexCount = 1;
        params.IndexDefs[1] = IndexDef("ByN", {2}, true);
        // The creating cursor is local and exclusive; it is gone when the method returns, so a
        // test can then open the table shared.
        TDataCursor creator(*Dir);
        creator.SetTableName(name);
        creator.SetExclusive(true);
        creator.CreateTable(params);
    }
    // The caller owns the returned cursor, and its destruction ends the use of the table. A null
    // directory means the fixture's own directory.
    std::unique_ptr<TDataCursor> Open(const std::string& name = "T", bool exclusive = false,
                                      TDataDirectory* directory = nullptr) {
        auto cursor = std::make_unique<TDataCursor>(directory ? *directory : *Dir);
        cursor->SetTableName(name);
        cursor->SetExclusive(exclusive);
        cursor->OpenCursor();
        return cursor;
    }
    // Builds a complete record buffer but leaves ID unset, because an append normally assigns it.
    // PutField receives the raw bytes of the value, so the number must be a four-byte integer.
    static std::vector<uint8_t> Row(TDataCursor& cursor, int32_t n, const char* name = "x") {
        std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
        cursor.InitRecordBuffer(record.data());
        cursor.PutField(NField, record.data(), false, false, reinterpret_cast<const uint8_t*>(&n));
        cursor.PutField(NameField, record.data(), false, false, reinterpret_cast<const uint8_t*>(name));
        return record;
    }
    // Null comes back as -1, so a test that wants to tell null from a value has to use numbers
    // other than -1.
    static int32_t Int(TDataCursor& cursor, const std::vector<uint8_t>& record, int32_t field) {
        int32_t value = 0;
        bool isNull = true;
        cursor.GetField(field, record.data(), isNull, reinterpret_cast<uint8_t*>(&value));
        return isNull ? -1 : value;
    }
    // The buffer is a temporary, so whatever the append stores in it, such as the new ID, is lost
    // to the caller. Tests that need the ID read the record back with FindN.
    static void Append(TDataCursor& cursor, int32_t n, bool reposition = true) {
        std::vector<uint8_t> record = Row(cursor, n);
        cursor.AppendRecord(record.data(), reposition);
    }
    // The N values in the cursor's order, read forwards.
    static std::vector<int32_t> Scan(TDataCursor& cursor) {
        std::vector<int32_t> values;
        std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
        // Rewinding first makes the result independent of where the cursor stood. Afterwards the
        // cursor stands past the last record, and tests rely on that to go on from the end.
        cursor.SetToBegin();
        while (cursor.GetNextRecord(record.data()) == 0) values.push_back(Int(cursor, record, NField));
        return values;
    }
    // Finds the record with N = n on the index "ByN" and reads it.
    static bool FindN(TDataCursor& cursor, int32_t n, std::vector<uint8_t>& record) {
        // ByN remains the active index after the call, so a following Scan runs in N order until
        // the test switches back. On a hit the cursor stands on the found record.
        cursor.SetIndexName("ByN");
        // The key is passed as a whole row, yet only N decides: a record whose NAME was changed to
        // "renamed" is still found with the default "x" in this buffer.
        std::vector<uint8_t> key = Row(cursor, n);
        // Sizing the buffer here lets callers pass an empty vector.
        record.assign(size_t(cursor.GetRecordSize()), 0);
        return cursor.Find(false, key.data(), 1, false, 0, record.data());
    }
    static std::string Text(TDataCursor& cursor, const std::vector<uint8_t>& record, int32_t field) {
        // Zero filling keeps the text terminated for values shorter than the array.
        char value[256] = {};
        bool isNull = true;
        cursor.GetField(field, record.data(), isNull, reinterpret_cast<uint8_t*>(value));
        return isNull ? "<null>" : value;
    }
    static bool AllZero(const std::vector<uint8_t>& bytes) {
        for (uint8_t byte : bytes) {
            if (byte != 0) return false;
        }
        return true;
    }
};

// ---- Reading -------------------------------------------------------------------------------

TEST_F(TRecordsTest, ReadsAtTheEndsReturnTheirCodesAndZeroTheBuffer) {
    CreateTable();
    auto cursor = Open();
    // The 0xAB filling is there to make zeroing visible: a buffer left untouched by a failed read
    // would fail the AllZero check.
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()), 0xAB);
    // With no records at all the code is "no current record"; once there are records, the same
    // call off either end gives EOF or BOF instead, as checked further down.
    EXPECT_EQ(cursor->GetCurRecord(record.data(), false), VARNOK_NOCURRREC);
    EXPECT_TRUE(AllZero(record));
    // A null buffer is accepted: the call then only moves the cursor or reports its code.
    EXPECT_EQ(cursor->GetNextRecord(nullptr), VARNOK_EOF);
    EXPECT_EQ(cursor->CloneCurRecord(nullptr), VARNOK_NOCURRREC);

    for (int32_t n : {30, 10, 20}) Append(*cursor, n);
    EXPECT_EQ(Scan(*cursor), (std::vector<int32_t>{30, 10, 20}));  // primary index: insertion order
    std::fill(record.begin(), record.end(), 0xAB);
    // Scan has already run past the last record, so one more step forward must report the end
    // again and clear the refilled buffer.
    EXPECT_EQ(cursor->GetNextRecord(record.data()), VARNOK_EOF);
    EXPECT_TRUE(AllZero(record));
    EXPECT_EQ(cursor->GetCurRecord(record.data(), false), VARNOK_EOF);

    // Starting past the end, the first step back lands on the last record, 20, not on the one
    // before it. The loop then ends in front of the first record.
    std::vector<int32_t> backwards;
    while (cursor->GetPriorRecord(record.data()) == 0) backwards.push_back(Int(*cursor, record, NField));
    EXPECT_EQ(backwards, (std::vector<int32_t>{20, 10, 30}));
    EXPECT_EQ(cursor->GetCurRecord(record.data(), false), VARNOK_BOF);

    // Changing the index changes the order only; Scan rewinds, so the position left by the
    // backward walk does not matter.
    cursor->SetIndexName("ByN");
    EXPECT_EQ(Scan(*cursor), (std::vector<int32_t>{10, 20, 30}));
}

TEST_F(TRecordsTest, RecordBlockStopsAtTheEndWithTheCountRead) {
    CreateTable();
    auto cursor = Open();
    for (int32_t n = 1; n <= 6; ++n) Append(*cursor, n);
    const size_t size = size_t(cursor->GetRecordSize());
    std::vector<uint8_t> block(10 * size, 0xAB);

    cursor->SetToBegin();
    // The count goes in as the number of records wanted and comes out as the number read.
    int32_t count = 2;
    EXPECT_EQ(cursor->ReadRecordBlock(count, block.data()), 0);
    EXPECT_EQ(count, 2);
    count = 10;  // three records remain after record 3
    // The block begins after the current record, not on it: from record 3 it delivers 4, 5 and 6,
    // hence the expected values 4 + i.
    ASSERT_TRUE(cursor->SetToRecNo(3));
    EXPECT_EQ(cursor->ReadRecordBlock(count, block.data()), VARNOK_EOF);
    EXPECT_EQ(count, 3);
    for (int32_t i = 0; i < 3; ++i) {
        std::vector<uint8_t> record(block.begin() + ptrdiff_t(i * size), block.begin() + ptrdiff_t((i + 1) * size));
        EXPECT_EQ(Int(*cursor, record, NField), 4 + i);
    }
    // The read that met the end cleared its own place in the block, which is the fourth one,
    // directly behind the three records delivered.
    EXPECT_TRUE(AllZero({block.begin() + ptrdiff_t(3 * size), block.begin() + ptrdiff_t(4 * size)}));
    // The cursor is already past the end, so the next block reads nothing and the count drops from
    // 4 to 0.
    count = 4;
    EXPECT_EQ(cursor->ReadRecordBlock(count, block.data()), VARNOK_EOF);
    EXPECT_EQ(count, 0);
}

TEST_F(TRecordsTest, CloneCopiesFieldsAndTheRecordIdOnlyWhenKept) {
    CreateTable();
    auto cursor = Open();
    Append(*cursor, 7);
    Append(*cursor, 8);
    std::vector<uint8_t> copy(size_t(cursor->GetRecordSize()), 0xAB);
    // The last append left the cursor on its record, so the clone is taken from N = 8.
    ASSERT_EQ(cursor->CloneCurRecord(copy.data()), 0);
    EXPECT_EQ(Int(*cursor, copy, NField), 8);
    EXPECT_EQ(Text(*cursor, copy, NameField), "x");
    // The record header comes back zeroed, so the copy does not carry the stored record's header
    // along.
    EXPECT_TRUE(AllZero({copy.begin(), copy.begin() + RecordHeaderSize}));

    // With automatic numbering suppressed the clone keeps the ID. The record with N = 8 was the
    // second append, so its ID is 2.
    cursor->SetSuppressAutoInc(true);
    ASSERT_EQ(cursor->CloneCurRecord(copy.data()), 0);
    EXPECT_EQ(Int(*cursor, copy, IdField), 2);
}

// ---- Append ------------------------------------------------------------------------------------

TEST_F(TRecordsTest, AppendReusesTheFreeSlotAndFlipsItsDeletedKey) {
    CreateTable();
    auto cursor = Open();
    for (int32_t n = 1; n <= 3; ++n) Append(*cursor, n);
    std::vector<uint8_t> record;
    ASSERT_TRUE(FindN(*cursor, 2, record));
    // Taken before the delete, while the cursor still stands on the record; it is the slot number
    // the next append is expected to reuse.
    const int32_t freed = cursor->GetPhysicalRecNo();
    cursor->DeleteRecord(record.data(), true);
    EXPECT_EQ(cursor->GetRecordCount(), 2);
    EXPECT_EQ(cursor->GetFreeRecord(), freed);

    Append(*cursor, 9);
    EXPECT_EQ(cursor->GetPhysicalRecNo(), freed);
    // Three slots were in use, one was freed and then filled again, so the file has not grown.
    EXPECT_EQ(cursor->GetPhysicalRecordCount(), 3);
    EXPECT_EQ(cursor->GetRecordCount(), 3);
    // The slot's deleted-records key is the live one now, with the new RecordID.
    ASSERT_TRUE(FindN(*cursor, 9, record));
    // The search below works on the active index, so the deleted-records index has to be selected
    // first.
    cursor->SetIndexNumber(DeletedIndexSlot);
    TKeyBuffer key{};
    // The first byte of this key is the record's status. Built from the live record it gives the
    // live key; overwriting that byte below gives the key the slot had while it was deleted, which
    // must no longer be found.
    cursor->BuildDeletedIndexKey(record.data(), key.data(), record.data());
    EXPECT_TRUE(cursor->SearchKey(key.data()));
    key[0] = RecordDeleted;
    EXPECT_FALSE(cursor->SearchKey(key.data()));
    cursor->SetIndexNumber(0);
    // IDs 1 to 3 were handed out before. The new record gets 4: reusing the slot of the deleted
    // record does not bring back its ID 2.
    EXPECT_EQ(Int(*cursor, record, IdField), 4);
}

TEST_F(TRecordsTest, AppendWithoutPrimaryIndexNeverReusesASlot) {
    CreateTable("T", false);
    auto cursor = Open();
    Append(*cursor, 1);
    Append(*cursor, 2);
    std::vector<uint8_t> record;
    ASSERT_TRUE(FindN(*cursor, 1, record));
    cursor->DeleteRecord(record.data(), true);
    Append(*cursor, 3);
    // One deleted slot and two live ones: the append went to the end although slot space was free.
    EXPECT_EQ(cursor->GetPhysicalRecordCount(), 3);
    // FindN left ByN active, so the test must switch back to see the records by their place in the
    // file.
    cursor->SwitchToIndex(0);  // record order
    EXPECT_EQ(Scan(*cursor), (std::vector<int32_t>{2, 3}));
}

TEST_F(TRecordsTest, AppendLeavesTheCursorOnTheNewRecord) {
    // Without a primary index (record order), and in key order.
    for (const bool primary : {false, true}) {
        // Both tables live in the same directory for the length of the test, so they need
        // different names.
        const std::string name = primary ? "P" : "R";
        CreateTable(name, primary);
        auto cursor = Open(name);
        std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
        for (int32_t n : {5, 6, 7}) {
            Append(*cursor, n);
            ASSERT_EQ(cursor->GetCurRecord(record.data(), false), 0) << name << n;
            EXPECT_EQ(Int(*cursor, record, NField), n);
            EXPECT_FALSE(cursor->IsBof() || cursor->IsEof());
            // The values start at 5, so n - 4 is the number of appends so far: 5 gives 1 and 7
            // gives 3.
            EXPECT_EQ(cursor->GetRecordCount(), n - 4);
        }
        // The values rise with each append, so record order and primary key order give the same
        // list.
        EXPECT_EQ(Scan(*cursor), (std::vector<int32_t>{5, 6, 7}));
    }
}

TEST_F(TRecordsTest, KeyViolationAndFailedChecksChangeNothing) {
    CreateTable();
    auto cursor = Open();
    Append(*cursor, 5);
    // Only N repeats. The append assigns a fresh ID, so the primary index accepts the record and
    // it is ByN that refuses it.
    std::vector<uint8_t> duplicate = Row(*cursor, 5);
    // Caught by hand because the name of the violated index is checked as well as the code.
    try {
        cursor->AppendRecord(duplicate.data(), true);
        ADD_FAILURE() << "no key violation";
    } catch (const EVARNOKEngineError& error) {
        EXPECT_EQ(error.ErrorCode, VARNOK_KEYVIOL);
        EXPECT_EQ(error.IndexName, "ByN");
    }
    EXPECT_EQ(cursor->GetRecordCount(), 1);
    EXPECT_EQ(cursor->GetPhysicalRecordCount(), 1);
    // The append has to visit ByN to insert its key; the failure must not leave the cursor on that
    // index.
    EXPECT_EQ(cursor->GetActiveIndex(), 0);
    // The primary key the failed append had inserted before the violation is gone.
    Append(*cursor, 16);
    EXPECT_EQ(Scan(*cursor), (std::vector<int32_t>{5, 16}));

    // A RecordID kept from the caller's buffer is unique too.
    cursor->SetSuppressAutoInc(true);
    std::vector<uint8_t> kept = Row(*cursor, 6);
    // ID 1 belongs to the first record. N = 6 is still free, so this violation comes from the ID
    // alone.
    TDataCursor::SetRecordID(kept.data(), 1);
    EXPECT_EQ(ErrorOf([&] { cursor->AppendRecord(kept.data(), true); }), VARNOK_KEYVIOL);
    TDataCursor::SetRecordID(kept.data(), 50);
    cursor->AppendRecord(kept.data(), true);
    // An ID supplied by the caller moves the table's last ID forward, so automatic numbering
    // continues at 51 and cannot run into 50 later.
    EXPECT_EQ(cursor->GetLastRecordId(), 50);
    cursor->SetSuppressAutoInc(false);
    Append(*cursor, 7);
    std::vector<uint8_t> record;
    ASSERT_TRUE(FindN(*cursor, 7, record));
    EXPECT_EQ(Int(*cursor, record, IdField), 51);

    cursor->CloseCursor();
    cursor->SetReadOnly(true);
    cursor->OpenCursor();
    // On a cursor opened read-only the append is refused with the access error.
    EXPECT_EQ(ErrorOf([&] { Append(*cursor, 8); }), VARNOK_OSEACCES);
}

// An append that fails after its slot is taken gives back the keys it
// inserted, the record count and the slot, so no index points at a record
// that was never written.
TEST_F(TRecordsTest, FailedAppendGivesBackKeysCountAndSlot) {
    CreateTable();
    auto cursor = Open("T", true);
    for (int32_t n = 1; n <= 3; ++n) Append(*cursor, n);
    std::vector<uint8_t> record;
    ASSERT_TRUE(FindN(*cursor, 2, record));
    const int32_t freed = cursor->GetPhysicalRecNo();
    cursor->DeleteRecord(record.data(), true);
    // Damage: the free slot loses its deleted-records key.
    cursor->SetIndexNumber(DeletedIndexSlot);
    TKeyBuffer key{};
    // The buffer still holds the record found before the delete, so the status byte has to be set
    // to deleted by hand to get the key the delete left in the index.
    cursor->BuildDeletedIndexKey(record.data(), key.data(), record.data());
    key[0] = RecordDeleted;
    cursor->DeleteKey(key.data());
    cursor->SetIndexNumber(0);

    // The failed append would have used the next number, 4 after the three appends. It is
    // remembered to look for that record's primary key afterwards.
    const int32_t lastId = cursor->GetLastRecordId();
    // The free list still offers the slot, so the append takes it and inserts its keys. It fails
    // only when it looks for the slot's deleted key to flip it.
    EXPECT_EQ(ErrorOf([&] { Append(*cursor, 9); }), VARNOK_INDEXCORRUPT);
    EXPECT_EQ(cursor->GetRecordCount(), 2);
    // The slot is back at the head of the free list, ready for the next append.
    EXPECT_EQ(cursor->GetFreeRecord(), freed);
    EXPECT_FALSE(FindN(*cursor, 9, record));
    cursor->SwitchToIndex(0);
    TKeyBuffer primary{};
    std::vector<uint8_t> probe = Row(*cursor, 9);
    // No record with this ID was stored, so its primary key is rebuilt from a probe row carrying
    // the ID the append would have assigned.
    TDataCursor::SetRecordID(probe.data(), lastId + 1);
    cursor->BuildKey(probe.data(), primary.data(), probe.data());
    EXPECT_FALSE(cursor->SearchKey(primary.data()));
    EXPECT_EQ(Scan(*cursor), (std::vector<int32_t>{1, 3}));
}

// Without a primary index the append takes a new slot at the end: when the
// deleted-records key cannot be inserted, the keys go and the slot stays in the
// file as a deleted one.
TEST_F(TRecordsTest, FailedAppendLeavesItsNewSlotDeleted) {
    CreateTable("T", false);
    auto cursor = Open("T", true);
    Append(*cursor, 1);
    cursor->SetIndexNumber(DeletedIndexSlot);
    // The root page is read and changed in place, then released. Its type is saved so that the
    // same page can be mended later in the test.
    TPage* root = nullptr;
    bool changed = false;
    ASSERT_TRUE(cursor->ReadRootPage(root, changed));
    const uint8_t type = root->PageType;
    root->SetPageType(7);  // no tree page
    cursor->ReleasePage(root);
    // Back to ByN before the append, so the damaged index is not the active one.
    cursor->SwitchToIndex(1);

    EXPECT_EQ(ErrorOf([&] { Append(*cursor, 2, false); }), VARNOK_INDEXCORRUPT);
    // The count is asked of the table itself here, as the append was made without repositioning
    // the cursor.
    EXPECT_EQ(cursor->GetTable()->GetRecordCount(), 1);
    // The live count fell back to 1 but the file keeps its second slot. The check below reads that
    // slot and expects it to be marked deleted.
    EXPECT_EQ(cursor->GetPhysicalRecordCount(), 2);
    TRecord* slot = nullptr;
    ASSERT_TRUE(cursor->ReadRecord(2, slot));
    EXPECT_EQ(slot->GetStatus(), RecordDeleted);
    cursor->ReleaseRecord(slot);
    std::vector<uint8_t> record;
    EXPECT_FALSE(FindN(*cursor, 2, record));
    // Mended, the index takes the next append.
    cursor->SetIndexNumber(DeletedIndexSlot);
    ASSERT_TRUE(cursor->ReadRootPage(root, changed));
    root->SetPageType(type);
    cursor->ReleasePage(root);
    cursor->SwitchToIndex(1);
    Append(*cursor, 3);
    EXPECT_TRUE(FindN(*cursor, 3, record));
}

// ---- Modify and delete ---------------------------------------------------------------------------

TEST_F(TRecordsTest, AnInsertThatFailsInItsLeafLeavesTheTreeAsItWas) {
    CreateTable();
    auto cursor = Open();
    TIndexFile& index = cursor->GetTable()->IndexFile();
    // Appends until the primary index has a root above its leaves.
    int32_t appended = 0;
    while (index.GetPageCount(0) < 3) Append(*cursor, ++appended);
    // A damaged free list: the next split of a leaf fails.
    const int32_t free = index.GetFreePage(0);
    // The list now starts at a page beyond the end of the index. Appends that fit into a leaf do
    // not need a page and go on working; a split asks for one and fails.
    index.SetFreePage(0, index.GetPageCount(0) + 50);
    uint16_t code = 0;
    // It is not known beforehand how many records still fit, so appends go on until one fails.
    // Only successful ones raise the counter, and the limit of 1000 keeps the loop from running on
    // if none does.
    for (int32_t i = 0; i < 1000 && code == 0; ++i) {
        code = ErrorOf([&] { Append(*cursor, appended + 1); });
        if (code == 0) ++appended;
    }
    ASSERT_EQ(code, VARNOK_INDEXCORRUPT);
    // The real list start is put back before the checks, so that the last append can split the
    // leaf.
    index.SetFreePage(0, free);
    EXPECT_EQ(cursor->GetRecordCount(), appended);
    std::vector<int32_t> expected;
    for (int32_t n = 1; n <= appended; ++n) expected.push_back(n);
    EXPECT_EQ(Scan(*cursor), expected);
    // The subtree counts give every record its number.
    for (int32_t n : {1, appended / 2, appended}) {
        ASSERT_TRUE(cursor->SetToRecNo(n));
        std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
        ASSERT_EQ(cursor->GetCurRecord(record.data(), false), 0);
        EXPECT_EQ(Int(*cursor, record, NField), n);
        EXPECT_EQ(cursor->GetRecNo(), n);
    }
    Append(*cursor, appended + 1);  // the split works with a sound free list
    EXPECT_EQ(cursor->GetRecordCount(), appended + 1);
}

TEST_F(TRecordsTest, ModifyReplacesOnlyTheKeysThatChange) {
    CreateTable();
    auto cursor = Open();
    for (int32_t n = 1; n <= 3; ++n) Append(*cursor, n);
    TDataTable& table = *cursor->GetTable();
    std::vector<uint8_t> record;

    ASSERT_TRUE(FindN(*cursor, 2, record));
    const int32_t id = Int(*cursor, record, IdField);
    const int32_t indexChanges = table.GetIndexChangeCount();
    // NAME belongs to no index, so this change must leave the index change counter where it was.
    cursor->PutField(NameField, record.data(), false, false, reinterpret_cast<const uint8_t*>("renamed"));
    // The null buffer matters: the lock is taken without reading the stored record over the edit
    // just made in the caller's buffer.
    ASSERT_EQ(cursor->GetCurRecord(nullptr, true), 0);
    cursor->ModifyRecord(record.data(), true, true);
    EXPECT_EQ(table.GetIndexChangeCount(), indexChanges);
    EXPECT_EQ(cursor->GetLockedRecord(), 0);

    // This time the stored record is read along with the lock, since the edit is made afterwards.
    ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0);
    const int32_t value = 20;
    cursor->PutField(NField, record.data(), false, false, reinterpret_cast<const uint8_t*>(&value));
    cursor->ModifyRecord(record.data(), true, true);
    EXPECT_GT(table.GetIndexChangeCount(), indexChanges);
    EXPECT_FALSE(FindN(*cursor, 2, record));
    ASSERT_TRUE(FindN(*cursor, 20, record));
    // The same ID shows that the record was changed in place and not deleted and appended anew.
    EXPECT_EQ(Int(*cursor, record, IdField), id);
    EXPECT_EQ(Text(*cursor, record, NameField), "renamed");
    // ByN is still active after FindN, so the changed record has moved from second place to the
    // last.
    EXPECT_EQ(Scan(*cursor), (std::vector<int32_t>{1, 3, 20}));

    // Onto another record's key: 9729, and the record keeps its keys.
    ASSERT_TRUE(FindN(*cursor, 20, record));
    ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0);
    const int32_t taken = 3;
    cursor->PutField(NField, record.data(), false, false, reinterpret_cast<const uint8_t*>(&taken));
    EXPECT_EQ(ErrorOf([&] { cursor->ModifyRecord(record.data(), true, true); }), VARNOK_KEYVIOL);
    // The modify failed, so the edit is ended explicitly before the cursor is used for another
    // search.
    cursor->CancelRecord();
    EXPECT_TRUE(FindN(*cursor, 20, record));
    EXPECT_EQ(cursor->GetRecordCount(), 3);
}

TEST_F(TRecordsTest, DeleteRemovesEveryKeyAndTheCount) {
    CreateTable();
    auto cursor = Open();
    for (int32_t n = 1; n <= 4; ++n) Append(*cursor, n);
    std::vector<uint8_t> record;
    ASSERT_TRUE(FindN(*cursor, 3, record));
    cursor->DeleteRecord(record.data(), true);
    EXPECT_EQ(cursor->GetRecordCount(), 3);
    EXPECT_FALSE(FindN(*cursor, 3, record));
    // FindN left ByN active, so this walk checks the secondary index; the one after the switch
    // checks the primary index.
    EXPECT_EQ(Scan(*cursor), (std::vector<int32_t>{1, 2, 4}));
    cursor->SwitchToIndex(0);
    EXPECT_EQ(Scan(*cursor), (std::vector<int32_t>{1, 2, 4}));
    EXPECT_EQ(cursor->GetTable()->GetRecordCount(), 3);
}

// Edits without Reposition leave the view's counts behind until they are read:
// an empty table that gets records this way must still count and show them.
TEST_F(TRecordsTest, EditsWithoutRepositionAreCountedAndWalked) {
    struct Case {
        const char* Name;
        bool Primary;  // false: no primary index, so index 0 is record order
        bool Exclusive;
    };
    const Case cases[] = {{"key order, shared", true, false},
                          {"key order, exclusive", true, true},
                          {"record order, shared", false, false},
                          {"record order, exclusive", false, true}};
    int32_t table = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Gives the tables E1 to E4, so the four cases do not meet in one file.
        const std::string name = "E" + std::to_string(++table);
        CreateTable(name, c.Primary);
        auto cursor = Open(name, c.Exclusive);
        // Reading the count of the empty table first gives the view a 0 that the appends make out
        // of date.
        ASSERT_EQ(cursor->GetRecordCount(), 0);
        for (int32_t n : {3, 1, 2}) Append(*cursor, n, false);
        EXPECT_EQ(cursor->GetRecordCount(), 3);
        // Index 0 gives 3, 1, 2 in both layouts: the IDs are assigned in the order of the appends,
        // so key order and record order agree.
        EXPECT_EQ(Scan(*cursor), (std::vector<int32_t>{3, 1, 2}));

        std::vector<uint8_t> record;
        ASSERT_TRUE(FindN(*cursor, 1, record));
        // The delete is made while ByN is active, and the count and the walk are then checked on
        // index 0, which was not the index in use.
        cursor->DeleteRecord(record.data(), false);
        cursor->SwitchToIndex(0);
        EXPECT_EQ(cursor->GetRecordCount(), 2);
        EXPECT_EQ(Scan(*cursor), (std::vector<int32_t>{3, 2}));
    }
}

// ---- Locks between cursors --------------------------------------------------------------------

TEST_F(TRecordsTest, PessimisticLockKeepsOtherCursorsOffUntilTheChange) {
    CreateTable();
    auto first = Open();
    auto second = Open();
    for (int32_t n = 1; n <= 2; ++n) Append(*first, n);
    std::vector<uint8_t> mine, theirs;
    ASSERT_TRUE(FindN(*first, 1, mine));
    ASSERT_TRUE(FindN(*second, 1, theirs));

    ASSERT_EQ(first->GetCurRecord(mine.data(), true), 0);
    // The lock is kept by physical record number, so it stays with the record whichever index is
    // active.
    EXPECT_EQ(first->GetLockedRecord(), first->GetPhysicalRecNo());
    ASSERT_EQ(first->GetCurRecord(mine.data(), true), 0);  // its own lock again
    // Both cursors belong to one program, so the lock has to tell cursors apart. Reading with a
    // lock, deleting and modifying are each refused while the first cursor holds the record.
    EXPECT_EQ(ErrorOf([&] { second->GetCurRecord(theirs.data(), true); }), VARNOK_RECLOCKFAILED);
    EXPECT_EQ(ErrorOf([&] { second->DeleteRecord(theirs.data(), true); }), VARNOK_RECLOCKFAILED);
    EXPECT_EQ(ErrorOf([&] { second->ModifyRecord(theirs.data(), true, true); }), VARNOK_RECLOCKFAILED);

    // The holder deletes its own locked record without locking it again.
    const int32_t locked = first->GetLockedRecord();
    first->DeleteRecord(mine.data(), true);
    EXPECT_EQ(first->GetLockedRecord(), 0);
    EXPECT_FALSE(first->GetTable()->IsRecordLocked(locked));
    ASSERT_TRUE(FindN(*second, 2, theirs));
    EXPECT_EQ(second->GetCurRecord(theirs.data(), true), 0);
    second->CancelRecord();
    EXPECT_EQ(second->GetLockedRecord(), 0);
}

TEST_F(TRecordsTest, LockingAStaleCopyOrAnEmptyCursorFails) {
    CreateTable();
    auto first = Open();
    auto second = Open();
    // On an empty cursor the lock is tried first: there is no record to lock.
    std::vector<uint8_t> record(size_t(first->GetRecordSize()));
    EXPECT_EQ(ErrorOf([&] { first->GetCurRecord(record.data(), true); }), VARNOK_RECLOCKFAILED);

    Append(*first, 1);
    std::vector<uint8_t> stale, fresh;
    // Both cursors read the record while N is 1. The second then changes it to 2, which makes the
    // first one's copy out of date.
    ASSERT_TRUE(FindN(*first, 1, stale));
    ASSERT_TRUE(FindN(*second, 1, fresh));
    ASSERT_EQ(second->GetCurRecord(fresh.data(), true), 0);
    const int32_t value = 2;
    second->PutField(NField, fresh.data(), false, false, reinterpret_cast<const uint8_t*>(&value));
    second->ModifyRecord(fresh.data(), true, true);

    // The lock itself is free here. It is refused because the record no longer matches the copy
    // the cursor read earlier.
    EXPECT_EQ(ErrorOf([&] { first->GetCurRecord(stale.data(), true); }), VARNOK_KEYORRECDELETED);
    EXPECT_EQ(first->GetLockedRecord(), 0);  // given back
    EXPECT_EQ(ErrorOf([&] { first->DeleteRecord(stale.data(), true); }), VARNOK_KEYORRECDELETED);
    // Reading without a lock renews the cursor's copy, and after that the same lock request
    // succeeds.
    ASSERT_EQ(first->GetCurRecord(stale.data(), false), 0);
    ASSERT_EQ(first->GetCurRecord(stale.data(), true), 0);
    first->CancelRecord();
}

TEST_F(TRecordsTest, OptimisticConflictStaysUntilCancel) {
    CreateTable();
    Session->SetLockProtocol(lpOptimistic);
    auto first = Open();
    auto second = Open();
    Append(*first, 1);
    std::vector<uint8_t> mine, theirs;
    ASSERT_TRUE(FindN(*first, 1, mine));
    ASSERT_TRUE(FindN(*second, 1, theirs));
    // No lock while editing: the other cursor changes the record meanwhile.
    ASSERT_EQ(first->GetCurRecord(mine.data(), true), 0);
    EXPECT_EQ(first->GetLockedRecord(), 0);
    const int32_t theirValue = 2;
    second->PutField(NField, theirs.data(), false, false, reinterpret_cast<const uint8_t*>(&theirValue));
    second->ModifyRecord(theirs.data(), true, true);

    const int32_t myValue = 3;
    first->PutField(NField, mine.data(), false, false, reinterpret_cast<const uint8_t*>(&myValue));
    EXPECT_EQ(ErrorOf([&] { first->ModifyRecord(mine.data(), true, true); }), VARNOK_KEYORRECDELETED);
    EXPECT_TRUE(first->HasEditConflict());
    // A fresh read is not enough to clear the conflict: the second modify still fails, and
    // CancelRecord has to end the edit first.
    ASSERT_EQ(first->GetCurRecord(mine.data(), false), 0);
    first->PutField(NField, mine.data(), false, false, reinterpret_cast<const uint8_t*>(&myValue));
    EXPECT_EQ(ErrorOf([&] { first->ModifyRecord(mine.data(), true, true); }), VARNOK_KEYORRECDELETED);
    first->CancelRecord();
    EXPECT_FALSE(first->HasEditConflict());
    first->ModifyRecord(mine.data(), true, true);
    EXPECT_EQ(first->GetLockedRecord(), 0);
    // Read through the second cursor, which shows that the value 3 reached the table and not just
    // the first cursor's buffer.
    EXPECT_TRUE(FindN(*second, 3, theirs));
}

// ---- Two programs -----------------------------------------------------------------------------

// Adds one to N of the only record, locking it for the edit; retries while the
// other program holds it or changed it first.
void Increment(TDataCursor& cursor) {
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    for (;;) {
        try {
            // Every attempt starts over with a new read, so after a conflict the addition is made
            // to the current value and not to the one read before.
            cursor.SetToBegin();
            if (cursor.GetNextRecord(record.data()) != 0) throw std::runtime_error("no record");
            // N is taken from the buffer filled by the locked read. Until the modify no other
            // program can change the record, so the sum rests on the stored value.
            if (cursor.GetCurRecord(record.data(), true) != 0) throw std::runtime_error("no current record");
            int32_t value = 0;
            bool isNull = true;
            cursor.GetField(NField, record.data(), isNull, reinterpret_cast<uint8_t*>(&value));
            ++value;
            cursor.PutField(NField, record.data(), false, false, reinterpret_cast<const uint8_t*>(&value));
            cursor.ModifyRecord(record.data(), true, false);
            return;
        } catch (const EVARNOKEngineError& error) {
            // These two codes mean that the other program was there first, and the loop tries
            // again without a limit. Other errors leave the loop and fail the test.
            if (error.ErrorCode != VARNOK_RECLOCKFAILED && error.ErrorCode != VARNOK_KEYORRECDELETED) throw;
        }
    }
}

TEST_F(TRecordsTest, PessimisticModifyWithoutALockedReadTakesTheLockForTheWrite) {
    CreateTable();
    {
        // The inner scope ends this cursor before the second program starts.
        auto cursor = Open();
        Append(*cursor, 1);
    }
    // Without retries the refused lock is reported quickly instead of being waited for while the
    // child holds it.
    Session->SetLockRetryCount(0);
    Session->SetLockWaitTime(1);
    // The child signals once it holds the lock and then waits. Exit code 1 means it could not find
    // or lock the record, 2 that the parent's signal did not come.
    ChildProgram child([&](ChildProgram& self) -> int {
        auto cursor = Open();
        std::vector<uint8_t> record;
        if (!FindN(*cursor, 1, record) || cursor->GetCurRecord(record.data(), true) != 0) return 1;
        self.Signal();
        return self.Wait() ? 0 : 2;  // holds the lock until told
    });
    ASSERT_TRUE(child.Wait());
    auto cursor = Open();
    std::vector<uint8_t> record;
    ASSERT_TRUE(FindN(*cursor, 1, record));
    std::vector<uint8_t> changed = Row(*cursor, 5);
    // No locked read came before, so the modify asks for the lock itself and meets the child's.
    EXPECT_EQ(ErrorOf([&] { cursor->ModifyRecord(changed.data(), false, true); }), VARNOK_RECLOCKFAILED);
    child.Signal();
    // Waiting for the child to end makes sure that its cursor, and the lock with it, is gone
    // before the next attempt.
    EXPECT_EQ(child.Finish(), 0);
    // The search also puts the cursor back on the record that the next modify writes.
    EXPECT_TRUE(FindN(*cursor, 1, record));  // unchanged
    cursor->ModifyRecord(changed.data(), false, true);
    EXPECT_EQ(cursor->GetLockedRecord(), 0);
    // The lock lasted only for the write: neither the cursor nor the table keeps one afterwards.
    EXPECT_FALSE(cursor->GetTable()->IsRecordLocked(cursor->GetPhysicalRecNo()));
    EXPECT_TRUE(FindN(*cursor, 5, record));
}

TEST_F(TRecordsTest, TwoProgramsEditingOneRecordLoseNoUpdate) {
    constexpr int Rounds = 60;
    CreateTable();
    {
        auto cursor = Open();
        Append(*cursor, 0);
    }
    // After a few short tries the engine reports the failed lock, and Increment turns that into
    // another round.
    Session->SetLockRetryCount(2);
    Session->SetLockWaitTime(1);
    ChildProgram child([&](ChildProgram& self) -> int {
        auto cursor = Open();
        // The child reports that its table is open and waits for the start, so that both loops run
        // at the same time.
        self.Signal();
        if (!self.Wait()) return 1;
        for (int i = 0; i < Rounds; ++i) Increment(*cursor);
        return 0;
    });
    ASSERT_TRUE(child.Wait());
    auto cursor = Open();
    child.Signal();
    for (int i = 0; i < Rounds; ++i) Increment(*cursor);
    EXPECT_EQ(child.Finish(), 0);
    std::vector<uint8_t> record;
    cursor->Refresh();  // the other program may have written last
    cursor->SetToBegin();
    ASSERT_EQ(cursor->GetNextRecord(nullptr), 0);
    record.assign(size_t(cursor->GetRecordSize()), 0);
    ASSERT_EQ(cursor->GetCurRecord(record.data(), false), 0);
    // Starting from 0, two programs with 60 rounds each must reach 120; a lost update would leave
    // a smaller number.
    EXPECT_EQ(Int(*cursor, record, NField), 2 * Rounds);
}

// A write by one program reaches the other: at once under strict change
// detection, where every read takes the read lock first; otherwise through the
// change counters at its next lock, which finds the copy it read out of date.
TEST_F(TRecordsTest, AnotherProgramsWriteIsSeenByTheOther) {
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict" : "change counters");
        const std::string name = strict ? "Strict" : "Counters";
        CreateTable(name);
        {
            auto cursor = Open(name);
            Append(*cursor, 1);
        }
        // Set before either program opens its cursor, so both work under the same detection mode.
        Session->SetStrictChangeDetection(strict);
        ChildProgram child([&](ChildProgram& self) -> int {
            auto cursor = Open(name);
            // The child changes nothing until told, which guarantees that the parent has already
            // read N = 1 and holds a copy that is about to become old.
            if (!self.Wait()) return 1;
            std::vector<uint8_t> record;
            if (!FindN(*cursor, 1, record) || cursor->GetCurRecord(record.data(), true) != 0) return 2;
            const int32_t value = 2;
            cursor->PutField(NField, record.data(), false, false, reinterpret_cast<const uint8_t*>(&value));
            cursor->ModifyRecord(record.data(), true, true);
            Append(*cursor, 3);
            self.Signal();
            return 0;
        });
        auto cursor = Open(name);
        std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
        cursor->SetToBegin();
        ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
        EXPECT_EQ(Int(*cursor, record, NField), 1);
        child.Signal();
        ASSERT_TRUE(child.Wait());
        EXPECT_EQ(child.Finish(), 0);
        if (!strict) {
            // Only tried without strict detection: the lock notices the changed counters and
            // refuses the old copy, and the unlocked read that follows gets the new value.
            EXPECT_EQ(ErrorOf([&] { cursor->GetCurRecord(record.data(), true); }), VARNOK_KEYORRECDELETED);
        }
        std::vector<uint8_t> current(record.size());
        ASSERT_EQ(cursor->GetCurRecord(current.data(), false), 0);
        EXPECT_EQ(Int(*cursor, current, NField), 2);
        // The walk follows the IDs: record 1 now holds 2, and the record the child appended
        // follows with 3.
        EXPECT_EQ(Scan(*cursor), (std::vector<int32_t>{2, 3}));
        cursor->CloseCursor();
    }
}

}  // namespace
}  // namespace varnok3::testing

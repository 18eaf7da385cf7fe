// BLOB values of the table cursor: the six operations and their codes, handles,
// open counts, values written with their records and read back, chains reused
// and freed block by block, and values replaced by another cursor.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gen3/engine/cursor/blob_buffer.h"
#include "gen3/engine/cursor/cursor_fixture.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/formats/blob_file.h"
#include "gen3/engine/formats/data_file_format.h"
#include "gen3/engine/tables/data_table.h"
#include "gen3/support/value_types.h"

namespace varnok3::testing {
namespace {

// These numbers must agree with the field definitions in Create, where ID takes number 1.
constexpr int32_t NField = 2;
constexpr int32_t MemoField = 3;
constexpr int32_t DataField = 4;
constexpr int32_t BlockSize = 64;
// Block counts in the tests follow from this: a value of 3 * Room bytes fills exactly three
// blocks, and one byte more would need a fourth.
constexpr int32_t Room = BlockSize - BlockHeaderSize;  // data bytes of a block

using Bytes = std::vector<uint8_t>;

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15 and so on. Patterns with different
// seeds differ at every position, which tells a stale or foreign value from the right one.
Bytes Pattern(int32_t size, uint8_t seed) {
    Bytes value(static_cast<size_t>(size));
    for (int32_t i = 0; i < size; ++i) value[size_t(i)] = uint8_t(seed + i * 7);
    return value;
}

// Gives each test a fresh table and helpers that work on raw record buffers. The BLOB field of a
// buffer holds one of two things: the positive number of the first block of a stored value, or a
// negative handle while the value is open in a cursor. Opening and freeing a value switch the
// buffer between the two, so it matters which copy of a record is passed.
class TBlobsTest : public TCursorTest {
public:
    // ID (autoinc, primary), N integer, MEMO, DATA; 64-byte BLOB blocks.
    void SetUp() override {
        // The base set-up has to come first, because Create works in the directory that Dir points
        // to.
        TCursorTest::SetUp();
        Create("B");
    }
    void Create(const std::string& name) {
        TCreateTableParams params = ThreeFields();
        params.FieldDefs = {Def(1, "ID", ftInteger, 0, fstAutoInc), Def(2, "N", ftInteger),
                            Def(3, "MEMO", ftBlob, 0, subMemo), Def(4, "DATA", ftBlob)};
        params.BlobBlockSize = BlockSize;
        // This cursor is exclusive and local to the function, so it is gone before a test opens
        // the table with cursors of its own.
        TDataCursor creator(*Dir);
        creator.SetTableName(name);
        creator.SetExclusive(true);
        creator.CreateTable(params);
    }
    // Tests also use *Open() inside a single expression. That temporary cursor lives until the end
    // of the full expression, long enough for Read to open, copy and free the value.
    std::unique_ptr<TDataCursor> Open(const std::string& name = "B") {
        auto cursor = std::make_unique<TDataCursor>(*Dir);
        cursor->SetTableName(name);
        cursor->OpenCursor();
        return cursor;
    }
    // The cursor must be open, since the record size comes from it. InitRecordBuffer runs before
    // the field is put, so that it cannot wipe the value of N.
    static Bytes NewRecord(TDataCursor& cursor, int32_t n) {
        Bytes record(size_t(cursor.GetRecordSize()));
        cursor.InitRecordBuffer(record.data());
        cursor.PutField(NField, record.data(), false, false, reinterpret_cast<const uint8_t*>(&n));
        return record;
    }
    // Opens the field, writes the whole value, and leaves it open.
    static void Write(TDataCursor& cursor, Bytes& record, int32_t field, const Bytes& value, bool autoFree = false) {
        // The ASSERT macros leave this helper on failure but not the test that called it, so a
        // failed write shows up again in the checks that follow.
        int32_t size = -1;
        ASSERT_EQ(cursor.OpenBlob(field, record.data(), bmReadWrite, false, autoFree, size), 0);
        // PutBlob overwrites bytes in place and would leave the tail of a longer old value, so the
        // value is emptied first.
        ASSERT_EQ(cursor.TruncateBlob(field, record.data(), 0, false), 0);
        ASSERT_EQ(cursor.PutBlob(field, record.data(), 0, value.data(), int32_t(value.size()), false), 0);
    }
    // Appends a record with the value (engine-opened: freed by the append).
    static void AppendWith(TDataCursor& cursor, int32_t n, const Bytes& value) {
        Bytes record = NewRecord(cursor, n);
        // Opening with autoFree set lets the append close the value itself, and no FreeBlob is
        // needed.
        Write(cursor, record, DataField, value, true);
        cursor.AppendRecord(record.data(), true);
    }
    // The value of a field of a record buffer, opened, read and closed again.
    static Bytes Read(TDataCursor& cursor, Bytes record, int32_t field) {
        // The record is a copy by value: OpenBlob puts its handle there, and the caller's buffer
        // keeps the reference it had. The EXPECT forms are needed because a function that returns
        // a value cannot use ASSERT.
        int32_t size = -1;
        EXPECT_EQ(cursor.OpenBlob(field, record.data(), bmRead, false, false, size), 0);
        Bytes value(static_cast<size_t>(size));
        int32_t got = -1;
        EXPECT_EQ(cursor.GetBlob(field, record.data(), 0, value.data(), size, got, false), 0);
        EXPECT_EQ(got, size);
        EXPECT_EQ(cursor.FreeBlob(field, record.data(), false, false), 0);
        return value;
    }
    static Bytes Current(TDataCursor& cursor) {
        Bytes record(size_t(cursor.GetRecordSize()));
        EXPECT_EQ(cursor.GetCurRecord(record.data(), false), 0);
        return record;
    }
    static int32_t Reference(TDataCursor& cursor, const Bytes& record, int32_t field) {
        // The four-byte reference starts one byte after the field's offset. It is above 0 for a
        // stored value and below 0 for an open one.
        return GetInt32(record.data() + cursor.Fields().GetFieldDescriptor(field).RecordOffset + 1);
    }
    static bool IsNull(TDataCursor& cursor, const Bytes& record, int32_t field) {
        bool isNull = false;
        // With no destination buffer the call is used for its null flag alone.
        cursor.GetField(field, record.data(), isNull, nullptr);
        return isNull;
    }
    static TBlobFile& Blobs(TDataCursor& cursor) { return cursor.GetTable()->BlobFile(); }
};

// Writes values around the block boundary through one cursor and reads them through a second one,
// which has none of the first one's open values and must follow the stored chains.
TEST_F(TBlobsTest, ValuesTravelWithTheirRecordsAndComeBackWhole) {
    // Empty, one exact block, one byte more, and a long chain.
    const std::vector<int32_t> sizes = {1, Room, Room + 1, 20000};
    {
        auto cursor = Open();
        for (size_t i = 0; i < sizes.size(); ++i) {
            Bytes record = NewRecord(*cursor, int32_t(i));
            Write(*cursor, record, DataField, Pattern(sizes[i], uint8_t(i)), true);
            // The second value gives every record two chains, with seeds from 100 up so that
            // mixing the fields would show.
            Write(*cursor, record, MemoField, Pattern(7, uint8_t(100 + i)), true);
            cursor->AppendRecord(record.data(), true);
            EXPECT_TRUE(cursor->GetBlobList().empty());
        }
        Bytes empty = NewRecord(*cursor, 99);
        int32_t size = -1;
        // The value is opened for writing but gets no bytes. The append then stores NULL for it
        // and not a reference to an empty chain.
        ASSERT_EQ(cursor->OpenBlob(DataField, empty.data(), bmReadWrite, false, true, size), 0);
        EXPECT_TRUE(IsNull(*cursor, empty, DataField));  // an empty open value is NULL in the record
        cursor->AppendRecord(empty.data(), true);
        EXPECT_TRUE(IsNull(*cursor, Current(*cursor), DataField));
    }
    auto reader = Open();  // a new cursor reads from the files
    for (size_t i = 0; i < sizes.size(); ++i) {
        // Record numbers start at 1, so the value with index i is in record i + 1.
        ASSERT_TRUE(reader->SetToRecNo(int32_t(i) + 1));
        Bytes record = Current(*reader);
        EXPECT_GT(Reference(*reader, record, DataField), 0);
        EXPECT_EQ(Read(*reader, record, DataField), Pattern(sizes[i], uint8_t(i))) << sizes[i];
        EXPECT_EQ(Read(*reader, record, MemoField), Pattern(7, uint8_t(100 + i)));
    }
    // An exact block's next link stays 0.
    ASSERT_TRUE(reader->SetToRecNo(2));
    // Record 2 holds the value of exactly Room bytes. A next link other than 0 would mean that an
    // empty second block had been added.
    TBlock* block = nullptr;
    ASSERT_TRUE(Blobs(*reader).GetBlock(reader.get(), Reference(*reader, Current(*reader), DataField), block, 1, false));
    EXPECT_EQ(block->NextBlock(), 0);
    EXPECT_EQ(block->BlobSize(), Room);
    // Blocks got with GetBlock are handed back with ReleaseBlock once the test is done with them.
    Blobs(*reader).ReleaseBlock(block);
}

// Runs the failing calls one after another against the same open value. Each must return its code
// without touching the record buffer, so the order of the cases does not matter.
TEST_F(TBlobsTest, OperationsReturnTheirCodesAndChangeNothingOnError) {
    auto cursor = Open();
    auto other = Open();
    Bytes record = NewRecord(*cursor, 1);
    // The value is left open on purpose: the record now carries a live handle, which the cases
    // below use.
    Write(*cursor, record, DataField, Pattern(100, 1));
    const Bytes before = record;
    Bytes value(300, 0xEE);
    int32_t got = -1;
    int32_t size = -1;
    // The largest offset or size a signed 32-bit value can hold. Max + 1 and 2 + Max both go
    // beyond it, so the range has to be checked without letting the sum overflow.
    const int32_t Max = 2147483647;
    struct TCase {
        const char* What;
        int16_t Code;
        std::function<int16_t()> Run;
    };
    // The lambdas capture the locals by reference and run later, in the loop. A handle counts only
    // in the cursor that opened it: with the other cursor GetBlobSize reports an invalid handle,
    // while OpenBlob reports an invalid offset.
    const std::vector<TCase> cases = {
        {"not a BLOB field", VARNOK_NOTABLOB, [&] { return cursor->GetBlobSize(NField, record.data(), size, false); }},
        {"no such field", VARNOK_NOTABLOB, [&] { return cursor->OpenBlob(9, record.data(), 1, false, false, size); }},
        {"negative offset", VARNOK_INVALIDBLOBOFFSET,
         [&] { return cursor->GetBlob(DataField, record.data(), -1, value.data(), 1, got, false); }},
        {"negative offset put", VARNOK_INVALIDBLOBOFFSET,
         [&] { return cursor->PutBlob(DataField, record.data(), -5, value.data(), 1, false); }},
        {"negative count", VARNOK_INVALIDBLOBLEN,
         [&] { return cursor->GetBlob(DataField, record.data(), 0, value.data(), -1, got, false); }},
        {"beyond 2^31 - 1", VARNOK_INVALIDBLOBLEN,
         [&] { return cursor->PutBlob(DataField, record.data(), Max, value.data(), 1, false); }},
        {"read beyond 2^31 - 1", VARNOK_INVALIDBLOBLEN,
         [&] { return cursor->GetBlob(DataField, record.data(), 2, value.data(), Max, got, false); }},
        {"negative size", VARNOK_INVALIDBLOBLEN, [&] { return cursor->TruncateBlob(DataField, record.data(), -1, false); }},
        {"value not open", VARNOK_INVALIDBLOBHANDLE,
         [&] { return cursor->GetBlobSize(MemoField, record.data(), size, false); }},
        {"another cursor's handle", VARNOK_INVALIDBLOBHANDLE,
         [&] { return other->GetBlobSize(DataField, record.data(), size, false); }},
        {"another cursor opens it", VARNOK_INVALIDBLOBOFFSET,
         [&] { return other->OpenBlob(DataField, record.data(), 1, false, false, size); }},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(c.Run(), c.Code) << c.What;
        EXPECT_EQ(record, before) << c.What;
    }
    // After all the failures the value is still open with its 100 bytes.
    EXPECT_EQ(cursor->GetBlobSize(DataField, record.data(), size, false), 0);
    EXPECT_EQ(size, 100);

    // A handle once freed stays invalid, also after its slot is taken again.
    Bytes stale = record;
    // FreeBlob updates the buffer it is given. The copy in stale keeps the old handle, as a
    // forgotten copy of a record would.
    EXPECT_EQ(cursor->FreeBlob(DataField, record.data(), false, false), 0);
    EXPECT_EQ(cursor->GetBlobSize(DataField, stale.data(), size, false), VARNOK_INVALIDBLOBHANDLE);
    Bytes again = NewRecord(*cursor, 2);
    // This opens a new value after the first was freed. The old handle must not reach it, or stale
    // would report a size of 3.
    Write(*cursor, again, DataField, Pattern(3, 3));
    EXPECT_EQ(cursor->GetBlobSize(DataField, stale.data(), size, false), VARNOK_INVALIDBLOBHANDLE);
    EXPECT_EQ(cursor->OpenBlob(DataField, stale.data(), 1, false, false, size), VARNOK_INVALIDBLOBOFFSET);
}

TEST_F(TBlobsTest, ReadsWritesAndTruncationsAtTheEdges) {
    auto cursor = Open();
    Bytes record = NewRecord(*cursor, 1);
    const Bytes value = Pattern(100, 5);
    Write(*cursor, record, DataField, value);
    uint8_t out[16];
    int32_t got = -1;
    struct TRead {
        int32_t Offset;
        int32_t Expected;
    };
    // A read returns what is left of the 100 bytes, and VARNOK_ENDOFBLOB if that is less than was
    // asked. From offset 95 a request for 10 gets 5; from 100 or 150 it gets 0.
    for (const TRead& r : {TRead{95, 5}, TRead{99, 1}, TRead{100, 0}, TRead{150, 0}}) {
        // Clearing the buffer makes sure that the bytes compared come from this read and not from
        // the one before.
        std::memset(out, 0, sizeof out);
        EXPECT_EQ(cursor->GetBlob(DataField, record.data(), r.Offset, out, 10, got, false), VARNOK_ENDOFBLOB);
        EXPECT_EQ(got, r.Expected) << r.Offset;
        // The offset is capped at 100 so that the iterators stay within the value when the read
        // starts at 150.
        EXPECT_EQ(Bytes(out, out + got), Bytes(value.begin() + std::min(r.Offset, 100),
                                               value.begin() + std::min(r.Offset, 100) + got));
    }
    // Ending exactly at the last byte is a full read: 90 + 10 = 100 returns 0 and not the end
    // code.
    EXPECT_EQ(cursor->GetBlob(DataField, record.data(), 90, out, 10, got, false), 0);
    EXPECT_EQ(got, 10);

    // Writing past the end fills the gap with zeros.
    const uint8_t tail[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Offset 200 plus 10 bytes makes the size 210; bytes 100 to 199 were never written and must
    // read as zeros.
    ASSERT_EQ(cursor->PutBlob(DataField, record.data(), 200, tail, 10, false), 0);
    int32_t size = 0;
    ASSERT_EQ(cursor->GetBlobSize(DataField, record.data(), size, false), 0);
    EXPECT_EQ(size, 210);
    Bytes all(210);
    ASSERT_EQ(cursor->GetBlob(DataField, record.data(), 0, all.data(), 210, got, false), 0);
    EXPECT_EQ(Bytes(all.begin(), all.begin() + 100), value);
    EXPECT_EQ(Bytes(all.begin() + 100, all.begin() + 200), Bytes(100, 0));
    EXPECT_EQ(Bytes(all.begin() + 200, all.end()), Bytes(tail, tail + 10));

    // Cutting to 40 bytes leaves a value, while cutting to 0 makes the field NULL. Neither closes
    // it, so the negative handle stays in the record.
    ASSERT_EQ(cursor->TruncateBlob(DataField, record.data(), 40, false), 0);
    ASSERT_EQ(cursor->GetBlobSize(DataField, record.data(), size, false), 0);
    EXPECT_EQ(size, 40);
    EXPECT_FALSE(IsNull(*cursor, record, DataField));
    ASSERT_EQ(cursor->TruncateBlob(DataField, record.data(), 0, false), 0);
    EXPECT_TRUE(IsNull(*cursor, record, DataField));
    EXPECT_LT(Reference(*cursor, record, DataField), 0);  // still open
}

// Covers how long an open value lasts: by its count of opens, by the limit per cursor, and by
// whether a record operation closes it.
TEST_F(TBlobsTest, OpenCountsLimitAndAutoFree) {
    auto cursor = Open();
    AppendWith(*cursor, 1, Pattern(50, 1));
    Bytes record = Current(*cursor);
    const int32_t first = Reference(*cursor, record, DataField);
    int32_t size = 0;
    ASSERT_EQ(cursor->OpenBlob(DataField, record.data(), bmRead, false, false, size), 0);
    ASSERT_EQ(cursor->OpenBlob(DataField, record.data(), bmRead, false, false, size), 0);
    // Opening the same buffer twice raises the count of one list entry. It therefore takes two
    // frees: after the first the handle remains, after the second the stored block number is back
    // in the record.
    EXPECT_EQ(cursor->GetBlobList().size(), 1u);
    EXPECT_EQ(cursor->FreeBlob(DataField, record.data(), false, false), 0);
    EXPECT_LT(Reference(*cursor, record, DataField), 0);
    EXPECT_EQ(cursor->FreeBlob(DataField, record.data(), false, false), 0);
    EXPECT_EQ(Reference(*cursor, record, DataField), first);
    EXPECT_FALSE(IsNull(*cursor, record, DataField));

    // 128 open values, then 9494 until one is freed.
    std::vector<Bytes> records(TDataCursor::MaxOpenBlobs + 1, record);
    // Each copy was taken while the record held its stored reference, so every open makes an entry
    // of its own although all of them lead to the same chain.
    for (int32_t i = 0; i < TDataCursor::MaxOpenBlobs; ++i)
        ASSERT_EQ(cursor->OpenBlob(DataField, records[size_t(i)].data(), bmRead, false, false, size), 0) << i;
    EXPECT_EQ(cursor->OpenBlob(DataField, records.back().data(), bmRead, false, false, size), VARNOK_OPENBLOBLIMIT);
    // Freeing one value in the middle makes room for exactly the one that was refused.
    EXPECT_EQ(cursor->FreeBlob(DataField, records[7].data(), false, false), 0);
    EXPECT_EQ(cursor->OpenBlob(DataField, records.back().data(), bmRead, false, false, size), 0);
    cursor->FreeAllBlobs();
    EXPECT_TRUE(cursor->GetBlobList().empty());

    // A value the engine opened ends with the next record operation; the
    // caller's survives it.
    Bytes kept = NewRecord(*cursor, 2);
    // The two fields differ in autoFree alone: after the append the MEMO handle still works, and
    // the DATA handle left in the buffer is invalid.
    Write(*cursor, kept, MemoField, Pattern(30, 2), false);
    Write(*cursor, kept, DataField, Pattern(30, 3), true);
    cursor->AppendRecord(kept.data(), true);
    ASSERT_EQ(cursor->GetBlobList().size(), 1u);
    EXPECT_EQ(cursor->GetBlobSize(MemoField, kept.data(), size, false), 0);
    EXPECT_EQ(size, 30);
    EXPECT_EQ(cursor->GetBlobSize(DataField, kept.data(), size, false), VARNOK_INVALIDBLOBHANDLE);
    // The current record holds block numbers and not handles, so another cursor can read it even
    // while the caller's MEMO value is still open.
    EXPECT_EQ(Read(*Open(), Current(*cursor), MemoField), Pattern(30, 2));
}

// Works on TBlobBuffer directly. Its SaveValue writes over the chain that starts at FirstBlock,
// unlike a post, which builds a new chain first, as the next test shows.
TEST_F(TBlobsTest, ABufferRewritesItsChainAndFreesWhatIsLeft) {
    auto cursor = Open();
    AppendWith(*cursor, 1, Pattern(3 * Room, 1));  // blocks 1, 2, 3
    TBlobFile& blobs = Blobs(*cursor);
    // The buffer's own write over an existing chain, as a post hands it over.
    const auto rewrite = [&](const Bytes& value) {
        TBlobBuffer buffer(*cursor);
        buffer.FieldNumber = DataField;
        buffer.FirstBlock = 1;
        buffer.BlobId = cursor->NextBlobId();
        buffer.Value = value;
        buffer.SaveValue();
        EXPECT_EQ(buffer.FirstBlock, 1);
        EXPECT_FALSE(buffer.Modified);
        // The second buffer gets the same first block and id as the writer, and so loads the value
        // from the blocks and not from the writer's memory.
        TBlobBuffer reader(*cursor);
        reader.FirstBlock = 1;
        reader.BlobId = buffer.BlobId;
        reader.LoadValue();
        EXPECT_EQ(reader.Value, value);
    };
    // One byte fits into block 1, so blocks 2 and 3 are given back. Each freed block becomes the
    // head of the free list: first 2, then 3 in front of it.
    rewrite(Bytes{42});
    EXPECT_EQ(blobs.GetBlockFileCount(), 3);
    EXPECT_EQ(blobs.GetFreeBlock(), 3);  // freed in chain order: 3 -> 2
    TBlock* block = nullptr;
    ASSERT_TRUE(blobs.GetBlock(cursor.get(), 1, block, 1, false));
    // The link of block 1 has to be cut, or the chain would still lead into the free blocks.
    EXPECT_EQ(block->NextBlock(), 0);
    blobs.ReleaseBlock(block);
    // Two blocks' worth: the first block again and one from the free list.
    rewrite(Pattern(2 * Room, 9));
    // Block 1 is used again and block 3, the head of the list, is taken as the second. The file
    // stays at three blocks, and 2 is the new head.
    EXPECT_EQ(blobs.GetBlockFileCount(), 3);
    EXPECT_EQ(blobs.GetFreeBlock(), 2);
}

// Follows the block numbers through several posts. A post writes the new chain before it frees the
// old one, so for a moment it needs room for both.
TEST_F(TBlobsTest, APostWritesNewChainsAndFreesTheOldOnes) {
    auto cursor = Open();
    AppendWith(*cursor, 1, Pattern(3 * Room, 1));  // blocks 1, 2, 3
    TBlobFile& blobs = Blobs(*cursor);
    const auto rewrite = [&](const Bytes& value) {
        // The record is read afresh on every call, so that it holds the reference stored by the
        // previous post.
        Bytes record = Current(*cursor);
        Write(*cursor, record, DataField, value, true);
        cursor->ModifyRecord(record.data(), false, true);
        return Reference(*cursor, Current(*cursor), DataField);
    };
    // The stored chain stays whole until the record names the new one.
    EXPECT_EQ(rewrite(Bytes{42}), 4);
    // The free list was empty when the one-byte value was written, so the file grew by block 4.
    // Blocks 1, 2 and 3 were freed after that, too late to be used for it.
    EXPECT_EQ(blobs.GetBlockFileCount(), 4);
    EXPECT_EQ(blobs.GetFreeBlock(), 3);  // freed in chain order: 3 -> 2 -> 1
    // The new chain takes 3 and then 2 from the list, which leaves 1. Freeing the old block 4
    // afterwards puts it in front, so the head is 4.
    EXPECT_EQ(rewrite(Pattern(2 * Room, 9)), 3);  // 3 and 2 from the free list
    EXPECT_EQ(blobs.GetBlockFileCount(), 4);
    EXPECT_EQ(blobs.GetFreeBlock(), 4);
    EXPECT_EQ(Read(*Open(), Current(*cursor), DataField), Pattern(2 * Room, 9));

    // Deleting the record gives every block back; the file does not grow after.
    cursor->DeleteRecord(Current(*cursor).data(), true);
    // The delete frees 3 and then 2, which joins them to 4 and 1. The new value needs exactly
    // these four blocks.
    AppendWith(*cursor, 2, Pattern(4 * Room, 4));
    EXPECT_EQ(blobs.GetBlockFileCount(), 4);
    EXPECT_EQ(Read(*cursor, Current(*cursor), DataField), Pattern(4 * Room, 4));
}

// Sets a field to NULL through PutField without opening the value. The record handed in no longer
// holds the reference, so the post has to find the chain to free through the stored record.
TEST_F(TBlobsTest, AValueSetToNullWithoutOpeningGivesItsChainBack) {
    auto cursor = Open();
    AppendWith(*cursor, 1, Pattern(3 * Room, 1));  // blocks 1, 2, 3
    TBlobFile& blobs = Blobs(*cursor);
    Bytes record = Current(*cursor);
    cursor->PutField(DataField, record.data(), false, false, nullptr);
    cursor->ModifyRecord(record.data(), false, true);
    EXPECT_TRUE(IsNull(*cursor, Current(*cursor), DataField));
    // Every block is free again: a new value of the same size takes them back.
    EXPECT_EQ(blobs.GetFreeBlock(), 3);  // the chain freed in order: 3 -> 2 -> 1
    // The blocks come off the list as 3, 2, 1, so this value's chain runs in that order. That is
    // why freeing it further down leaves 1 at the head and not 3.
    AppendWith(*cursor, 2, Pattern(3 * Room, 5));
    EXPECT_EQ(blobs.GetBlockFileCount(), 3);
    EXPECT_EQ(Read(*cursor, Current(*cursor), DataField), Pattern(3 * Room, 5));

    // Open in another copy of the record: the record no longer names the
    // chain, so it goes; the open value keeps its bytes.
    Bytes held = Current(*cursor);
    // The value is opened in held, while the post below uses cleared, a separate copy that still
    // has the stored reference.
    int32_t size = 0;
    ASSERT_EQ(cursor->OpenBlob(DataField, held.data(), bmRead, false, false, size), 0);
    Bytes cleared = Current(*cursor);
    cursor->PutField(DataField, cleared.data(), false, false, nullptr);
    cursor->ModifyRecord(cleared.data(), false, true);
    EXPECT_EQ(blobs.GetFreeBlock(), 1);  // freed in order: 1 -> 2 -> 3
    // The read comes after the chain was freed, so it can succeed only if the open value no longer
    // depends on its blocks.
    Bytes value(static_cast<size_t>(size));
    int32_t got = 0;
    EXPECT_EQ(cursor->GetBlob(DataField, held.data(), 0, value.data(), size, got, false), 0);
    EXPECT_EQ(value, Pattern(3 * Room, 5));
    EXPECT_EQ(cursor->FreeBlob(DataField, held.data(), false, false), 0);
}

// Here two changes to one field meet: the open value was rewritten and the record's field was then
// set to NULL. NULL wins, and the changed bytes are not stored.
TEST_F(TBlobsTest, AValueSetToNullWhileOpenAndChangedGivesItsChainBack) {
    auto cursor = Open();
    AppendWith(*cursor, 1, Pattern(3 * Room, 1));  // blocks 1, 2, 3
    TBlobFile& blobs = Blobs(*cursor);
    Bytes record = Current(*cursor);
    Write(*cursor, record, DataField, Pattern(Room, 2));  // the component's open value, changed
    cursor->PutField(DataField, record.data(), false, false, nullptr);
    cursor->ModifyRecord(record.data(), false, true);
    EXPECT_TRUE(IsNull(*cursor, Current(*cursor), DataField));
    // The stored chain is free, and the open value wrote no chain of its own.
    EXPECT_EQ(blobs.GetFreeBlock(), 3);
    // Had the open value been written before the old chain was freed, the file would have grown to
    // a fourth block.
    EXPECT_EQ(blobs.GetBlockFileCount(), 3);
    // The value was opened without autoFree, so it outlives the post and has to be dropped here,
    // before the next record is appended.
    cursor->FreeAllBlobs();
    AppendWith(*cursor, 2, Pattern(3 * Room, 5));
    EXPECT_EQ(blobs.GetBlockFileCount(), 3);
}

// Posts the buffer of record 1 over record 2. If both records named the same chain, deleting one
// would free the blocks of the other, so the post has to write a copy.
TEST_F(TBlobsTest, ARecordGivenAnotherRecordsValueGetsACopyOfItsOwn) {
    // The other record's stored reference, and its value open in the copy.
    for (const bool open : {false, true}) {
        SCOPED_TRACE(open ? "open" : "stored");
        // Each pass has its own table, so that block counts and record numbers start anew.
        const std::string table = open ? "OPEN" : "STORED";
        Create(table);
        auto cursor = Open(table);
        AppendWith(*cursor, 1, Pattern(2 * Room, 1));
        AppendWith(*cursor, 2, Pattern(2 * Room, 2));
        ASSERT_TRUE(cursor->SetToRecNo(1));
        Bytes copy = Current(*cursor);
        const int32_t first = Reference(*cursor, copy, DataField);
        int32_t size = 0;
        if (open) {
            ASSERT_EQ(cursor->OpenBlob(DataField, copy.data(), bmRead, false, false, size), 0);
        }
        ASSERT_TRUE(cursor->SetToRecNo(2));
        cursor->ModifyRecord(copy.data(), false, true);
        // The post does not close a value that was opened without autoFree, so it is freed here.
        if (open) {
            EXPECT_EQ(cursor->FreeBlob(DataField, copy.data(), false, false), 0);
        }
        const int32_t second = Reference(*cursor, Current(*cursor), DataField);
        EXPECT_NE(second, first);
        // Deleting the first record changes nothing of the second's value.
        ASSERT_TRUE(cursor->SetToRecNo(1));
        cursor->DeleteRecord(Current(*cursor).data(), true);
        auto reader = Open(table);
        reader->SetToBegin();
        // The first record is gone, so the first one read is the former second record. It must
        // show the bytes of record 1, which it took over.
        ASSERT_EQ(reader->GetNextRecord(nullptr), 0);
        EXPECT_EQ(Read(*reader, Current(*reader), DataField), Pattern(2 * Room, 1));
        // Every block is the second record's or free: the old value of the
        // second record went back to the free list with the first's.
        const int32_t count = Blobs(*cursor).GetBlockFileCount();
        // Four blocks are free: two from the old value of the second record and two from the
        // deleted one. A value of 4 * Room fits without growing the file, which it would not if
        // either pair had been lost.
        AppendWith(*cursor, 3, Pattern(4 * Room, 3));
        EXPECT_EQ(Blobs(*cursor).GetBlockFileCount(), count);
    }
}

// Makes a post fail while it takes blocks from the free list, and checks that the file and the
// stored record are as before. The three cases stop a modify at its first value, a modify at its
// second and an append at its second.
TEST_F(TBlobsTest, APostThatFailsLeavesTheStoredValuesAndNoChain) {
    struct TCase {
        const char* Name;
        int32_t Broken;  // the free block whose link leads to itself
        bool Append;
    };
    // Free list 4 -> 3 after the set-up. A broken head fails the first new
    // chain; a broken second block fails the second value after the first
    // was written.
    for (const TCase& c : {TCase{"head", 4, false}, TCase{"second", 3, false}, TCase{"append", 3, true}}) {
        SCOPED_TRACE(c.Name);
        Create(c.Name);
        auto cursor = Open(c.Name);
        Bytes record = NewRecord(*cursor, 1);
        Write(*cursor, record, MemoField, Pattern(10, 1), true);  // block 1
        Write(*cursor, record, DataField, Pattern(10, 2), true);  // block 2
        cursor->AppendRecord(record.data(), true);
        AppendWith(*cursor, 2, Pattern(2 * Room, 3));  // blocks 3, 4
        cursor->DeleteRecord(Current(*cursor).data(), true);
        TBlobFile& blobs = Blobs(*cursor);
        // The delete freed block 3 and then 4, so 4 is the head and leads to 3. The cases rely on
        // this order.
        ASSERT_EQ(blobs.GetFreeBlock(), 4);
        TBlock* block = nullptr;
        ASSERT_TRUE(blobs.GetBlock(cursor.get(), c.Broken, block, 1, false));
        // A free block that leads to itself would be handed out again and again, so taking it must
        // be refused.
        block->SetNextBlock(c.Broken);
        blobs.ReleaseBlock(block);

        ASSERT_TRUE(cursor->SetToRecNo(1));
        // The append case posts a new record and the others change record 1. In all three, record
        // 1 must keep its old values.
        Bytes changed = c.Append ? NewRecord(*cursor, 3) : Current(*cursor);
        // Both values are opened without autoFree, so that they are still there to be checked
        // after the failed post.
        Write(*cursor, changed, MemoField, Pattern(20, 4));
        Write(*cursor, changed, DataField, Pattern(2 * Room, 5));
        try {
            if (c.Append) {
                cursor->AppendRecord(changed.data(), true);
            } else {
                cursor->ModifyRecord(changed.data(), false, true);
            }
            // ADD_FAILURE does not leave the test, so the checks below and the remaining cases
            // still run.
            ADD_FAILURE() << "posted";
        } catch (const EVARNOKEngineError& error) {
            EXPECT_EQ(error.ErrorCode, VARNOK_MEMOCORRUPT);
        }
        // Nothing taken from the file, and the record reads as it was.
        EXPECT_EQ(blobs.GetFreeBlock(), 4);
        // In the second and append cases block 4 was already taken for MEMO when DATA failed.
        // Finding it at the head of the list again shows that it was given back.
        EXPECT_EQ(blobs.GetBlockFileCount(), 4);
        auto reader = Open(c.Name);
        // One of the two records was deleted in the set-up, so a count of 1 also shows that the
        // failed append added none.
        EXPECT_EQ(reader->GetRecordCount(), 1);
        reader->SetToBegin();
        ASSERT_EQ(reader->GetNextRecord(nullptr), 0);
        Bytes stored = Current(*reader);
        EXPECT_EQ(Read(*reader, stored, MemoField), Pattern(10, 1));
        EXPECT_EQ(Read(*reader, stored, DataField), Pattern(10, 2));
        // The caller's values are still open and changed.
        int32_t size = 0;
        EXPECT_EQ(cursor->GetBlobSize(DataField, changed.data(), size, false), 0);
        EXPECT_EQ(size, 2 * Room);
        cursor->FreeAllBlobs();
    }
}

// Two record buffers each have a changed DATA value open in the same cursor. A post finds a second
// changed value that does not belong to the posted record, and is refused.
TEST_F(TBlobsTest, ChangedValuesOfTwoRecordsCannotBePostedTogether) {
    auto cursor = Open();
    AppendWith(*cursor, 1, Pattern(10, 1));
    AppendWith(*cursor, 2, Pattern(10, 2));
    ASSERT_TRUE(cursor->SetToRecNo(1));
    Bytes one = Current(*cursor);
    ASSERT_TRUE(cursor->SetToRecNo(2));
    Bytes two = Current(*cursor);
    // Neither value is opened with autoFree, so both are still open and changed when the post
    // comes.
    Write(*cursor, one, DataField, Pattern(10, 7));
    Write(*cursor, two, DataField, Pattern(10, 8));
    try {
        cursor->ModifyRecord(two.data(), false, true);
        FAIL() << "posted";
    } catch (const EVARNOKEngineError& error) {
        EXPECT_EQ(error.ErrorCode, VARNOK_MEMOCORRUPT);
    }
    // A new cursor reads the stored bytes, which are still those from before the refused post and
    // not the ones in two.
    EXPECT_EQ(Read(*Open(), Current(*cursor), DataField), Pattern(10, 2));
}

// A copy of a record can outlive the value it names. The id kept next to the reference shows this,
// because the block number alone may lead to blocks that were freed or used again.
TEST_F(TBlobsTest, AValueReplacedByAnotherCursorIsNoLongerRead) {
    auto cursor = Open();
    auto other = Open();
    AppendWith(*cursor, 1, Pattern(200, 1));
    // Taken before the other cursor's change, this copy keeps the old reference and the old id.
    Bytes stale = Current(*cursor);
    const int32_t oldId = cursor->GetBlobId(DataField, stale.data(), false);

    other->SetToBegin();
    ASSERT_EQ(other->GetNextRecord(nullptr), 0);
    Bytes record = Current(*other);
    Write(*other, record, DataField, Pattern(200, 2), true);
    other->ModifyRecord(record.data(), false, true);
    EXPECT_NE(other->GetBlobId(DataField, Current(*other).data(), false), oldId);  // a new id with every write

    int32_t size = 0;
    try {
        // Unlike the calls with bad arguments, this error arrives as an exception and not as a
        // return code.
        cursor->OpenBlob(DataField, stale.data(), bmRead, false, false, size);
        FAIL() << "read";
    } catch (const EVARNOKEngineError& error) {
        EXPECT_EQ(error.ErrorCode, VARNOK_KEYORRECDELETED);
    }
    // The failed open must leave no entry behind, as it would count toward the limit of open
    // values.
    EXPECT_TRUE(cursor->GetBlobList().empty());
    // Reading the current record again brings the new reference and id, and with them the new
    // value.
    EXPECT_EQ(Read(*cursor, Current(*cursor), DataField), Pattern(200, 2));
}

// Changes the size stored in the first block and opens the value. The size must be checked against
// the file before memory is reserved, or a damaged block could ask for 2 GB.
TEST_F(TBlobsTest, ABrokenChainIsReportedBeforeAnythingIsSized) {
    auto cursor = Open();
    AppendWith(*cursor, 1, Pattern(Room, 1));
    // This record makes the file five blocks long. With one block alone, a size of 2 * Room would
    // already be more than the file can hold, and the case of a chain that ends too soon would not
    // be reached.
    AppendWith(*cursor, 2, Pattern(4 * Room, 2));
    ASSERT_TRUE(cursor->SetToRecNo(1));
    Bytes record = Current(*cursor);
    TBlobFile& blobs = Blobs(*cursor);
    TBlock* block = nullptr;
    ASSERT_TRUE(blobs.GetBlock(cursor.get(), Reference(*cursor, record, DataField), block, 1, false));
    struct TCase {
        int32_t Total;
        uint16_t Code;
    };
    // A chain shorter than its size; a size the file's blocks cannot hold.
    const int32_t first = Reference(*cursor, record, DataField);
    blobs.ReleaseBlock(block);
    for (const TCase& c : {TCase{2 * Room, VARNOK_ENDOFBLOB}, TCase{2147483647, VARNOK_MEMOCORRUPT}}) {
        ASSERT_TRUE(blobs.GetBlock(cursor.get(), first, block, 1, false));
        // The size changes but the chain does not: it still has one block. For 2 * Room it ends
        // after the first half, while 2147483647 is far beyond the 5 * Room bytes of the file.
        block->SetBlobSize(c.Total);
        blobs.ReleaseBlock(block);
        int32_t size = 0;
        try {
            cursor->OpenBlob(DataField, record.data(), bmRead, false, false, size);
            ADD_FAILURE() << c.Total;
        } catch (const EVARNOKEngineError& error) {
            EXPECT_EQ(error.ErrorCode, c.Code);
        }
        EXPECT_TRUE(cursor->GetBlobList().empty());
    }
}

// Appends a second record made from the first and then deletes the first. The copy must still read
// whole, so its value needs blocks of its own.
TEST_F(TBlobsTest, ACopiedRecordHasValuesOfItsOwn) {
    // A clone made for editing, and a plain copy of the stored record.
    for (const bool clone : {true, false}) {
        SCOPED_TRACE(clone ? "clone" : "copy");
        auto cursor = Open();
        AppendWith(*cursor, 1, Pattern(500, 3));
        Bytes copy(size_t(cursor->GetRecordSize()));
        if (clone) {
            ASSERT_EQ(cursor->CloneCurRecord(copy.data()), 0);
        } else {
            copy = Current(*cursor);
        }
        cursor->AppendRecord(copy.data(), true);
        // Closes whatever the clone or the append left open, so that the checks below depend on
        // stored values alone.
        cursor->FreeAllBlobs();
        ASSERT_TRUE(cursor->SetToRecNo(1));
        const int32_t original = Reference(*cursor, Current(*cursor), DataField);
        cursor->DeleteRecord(Current(*cursor).data(), true);
        // With the original deleted, record number 1 is now the copy.
        ASSERT_TRUE(cursor->SetToRecNo(1));
        Bytes record = Current(*cursor);
        EXPECT_NE(Reference(*cursor, record, DataField), original);
        EXPECT_EQ(Read(*Open(), record, DataField), Pattern(500, 3));
        // Both passes use the same table, so it is emptied here. Otherwise the next pass would
        // find this record as number 1 in place of its own.
        cursor->DeleteRecord(record.data(), true);
    }
}

}  // namespace
}  // namespace varnok3::testing

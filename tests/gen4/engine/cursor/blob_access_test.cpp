// BLOB values through a cursor: opening fields of record buffers, reading and
// changing the values in memory, and posting them back as block chains.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cursor_test_support.h"
#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/tables/data_table.h"

using namespace varnok4;
using varnok4_test::CursorProgram;
using varnok4_test::CursorTableDefinition;
using varnok4_test::ExpectEngineError;
using varnok4_test::MakeField;
using varnok4_test::OpenDirectory;
using varnok4_test::RunInChild;
using varnok4_test::TableProgram;

namespace {

constexpr int32_t IdField = 1;
constexpr int32_t NotesField = 2;
constexpr int32_t PictureField = 3;
// Value bytes one block of the tests' 512-byte blocks holds.
constexpr int32_t BlockData = 512 - 18;

// Two BLOB fields in one record let a test change one value and check that the other keeps its
// block, its stamp and its bytes.
std::vector<TFieldDescriptor> NoteFields() {
    return {MakeField(IdField, "Id", dtInteger), MakeField(NotesField, "Notes", dtBlob, 0, dstMemo),
            MakeField(PictureField, "Picture", dtBlob, 0, dstGraphic)};
}

// A value of `size` bytes that differs from its neighbours at every offset.
std::string Pattern(size_t size, char seed) {
    std::string value(size, '\0');
    // The bytes repeat only every 251, as 7 and 251 share no factor. A 494-byte block is no
    // multiple of that, so neighbouring blocks differ and a chain read in the wrong order would
    // not match.
    for (size_t i = 0; i < size; ++i) value[i] = char(seed + (i * 7) % 251);
    return value;
}

class BlobAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        Program.MakeTable("notes", Definition);
        Cursor = Program.Open("notes");
    }

    // A fresh buffer with only the Id set. Its BLOB fields name no block, so a value opened from
    // it starts out empty.
    std::vector<uint8_t> NewRecord(int32_t id) {
        std::vector<uint8_t> record(size_t(Cursor->GetRecordSize()));
        Cursor->InitRecordBuffer(record.data());
        Cursor->PutField(IdField, record.data(), &id);
        return record;
    }

    // Opens the field for writing and replaces its value; the value stays open.
    void WriteValue(TDataCursor& cursor, std::vector<uint8_t>& record, int32_t field,
                    const std::string& value) {
        int32_t size = -1;
        cursor.OpenBlob(field, record.data(), bomReadWrite, false, false, size);
        // Emptying first matters when the new value is shorter: writing the 11 bytes of "other
        // words" over the 13 of "indexed words" would otherwise leave two old bytes at the end.
        cursor.TruncateBlob(field, record.data(), false, 0);
        cursor.PutBlob(field, record.data(), false, int32_t(value.size()),
                       reinterpret_cast<const uint8_t*>(value.data()), 0);
    }

    // Opens the field for reading, reads the whole value and closes it again.
    std::string ReadValue(std::vector<uint8_t>& record, int32_t field) {
        int32_t size = -1;
        Cursor->OpenBlob(field, record.data(), bomRead, false, false, size);
        std::string value(size_t(size), '\0');
        // The size reported by the open is the length to read, so the returned count must equal
        // it.
        EXPECT_EQ(
            Cursor->GetBlob(field, record.data(), false, size, reinterpret_cast<uint8_t*>(value.data()), 0),
            size);
        // Closing puts the block number back in place of the handle, which leaves the caller's
        // buffer fit for another open or a comparison.
        Cursor->FreeBlob(field, record.data(), false);
        return value;
    }

    // Appends a record with both values and closes them; the record's number.
    int32_t Append(int32_t id, const std::string& notes, const std::string& picture = "") {
        std::vector<uint8_t> record = NewRecord(id);
        WriteValue(*Cursor, record, NotesField, notes);
        WriteValue(*Cursor, record, PictureField, picture);
        // The values must still be open here, because until the record is posted they exist only
        // in the cursor's buffers. Closing them afterwards replaces the handles in the local
        // record.
        Cursor->AppendRecord(record.data());
        Cursor->FreeBlob(NotesField, record.data(), false);
        Cursor->FreeBlob(PictureField, record.data(), false);
        return TDataCursor::GetRecordPosition(record.data());
    }

    // The record at `ordinal` in the order of the primary index.
    std::vector<uint8_t> RecordAt(int32_t ordinal) {
        // Ordinals count from 1: SetToBegin stands before the first record, so ordinal 2 takes two
        // steps. The cursor stays on the record found, and the tests that modify or delete it rely
        // on that position.
        std::vector<uint8_t> record(size_t(Cursor->GetRecordSize()));
        Cursor->SetToBegin();
        for (int32_t i = 0; i < ordinal; ++i) EXPECT_EQ(Cursor->GetNextRecord(record.data()), FetchOk);
        return record;
    }

    // The first four value bytes of a BLOB field: a block number or a handle.
    int32_t Reference(const std::vector<uint8_t>& record, int32_t field) {
        // The field starts with its NULL byte at NullOffset. The reference follows at offset 1:
        // above zero it is the first block of the chain, below zero the handle of an open value,
        // and zero means no chain.
        return GetInt32LE(record.data() + Cursor->GetFieldDescriptor(field)->NullOffset() + 1);
    }
    // The stamp takes the four bytes after the reference, from offset 5. It changes when a changed
    // value is posted, which is how a stale record buffer can be told from a fresh one.
    int32_t Stamp(const std::vector<uint8_t>& record, int32_t field) {
        return GetInt32LE(record.data() + Cursor->GetFieldDescriptor(field)->NullOffset() + 5);
    }
    // A null data pointer asks only for the NULL flag and copies no value.
    bool IsNull(const std::vector<uint8_t>& record, int32_t field) {
        bool isNull = false;
        Cursor->GetField(field, record.data(), nullptr, isNull);
        return isNull;
    }
    // Counts freed blocks too, so an unchanged count after a new value shows that the value went
    // into blocks freed before.
    int32_t BlockCount() { return Cursor->GetTable()->GetBlockCount(); }

    CursorProgram Program;
    CursorTableDefinition Definition{NoteFields()};
    // Declared after Program and so destroyed before it: the cursor goes away while the program
    // that opened it still exists.
    std::unique_ptr<TDataCursor> Cursor;
};

TEST_F(BlobAccessTest, ValuesSurvivePostingAndReopeningInTheBlocksTheyNeed) {
    struct Case {
        size_t Size;
        int32_t Blocks;
    };
    // A block holds 494 value bytes, so 494 still fits in one block and 495 needs a second. 5000
    // bytes fill ten blocks with 4940 and need an eleventh for the remaining 60.
    const std::vector<Case> cases = {{0, 0}, {1, 1}, {BlockData, 1}, {BlockData + 1, 2}, {5000, 11}};
    int32_t blocks = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        Append(int32_t(i + 1), Pattern(cases[i].Size, char('a' + i)));
        // The running total must be 0, 1, 2, 4 and 15. It counts the notes alone, as the empty
        // pictures take no block.
        blocks += cases[i].Blocks;
        EXPECT_EQ(BlockCount(), blocks) << cases[i].Size;
    }
    Cursor->CloseCursor();
    Cursor->OpenCursor();
    for (size_t i = 0; i < cases.size(); ++i) {
        std::vector<uint8_t> record = RecordAt(int32_t(i + 1));
        SCOPED_TRACE(cases[i].Size);
        EXPECT_EQ(ReadValue(record, NotesField), Pattern(cases[i].Size, char('a' + i)));
        // An empty value has no chain and is NULL; so is the untouched picture.
        EXPECT_EQ(Reference(record, NotesField) == 0, cases[i].Size == 0);
        EXPECT_EQ(IsNull(record, NotesField), cases[i].Size == 0);
        EXPECT_EQ(Reference(record, PictureField), 0);
        EXPECT_TRUE(IsNull(record, PictureField));
    }
    // Every open in ReadValue was matched by a close, so no buffer may be left on the cursor.
    EXPECT_TRUE(Cursor->BlobBuffers.empty());
}

TEST_F(BlobAccessTest, ReopeningAnOpenValueCountsOneMoreOpen) {
    Append(1, "twice opened");
    std::vector<uint8_t> record = RecordAt(1);
    const int32_t firstBlock = Reference(record, NotesField);
    ASSERT_GT(firstBlock, 0);

    int32_t size = -1;
    Cursor->OpenBlob(NotesField, record.data(), bomRead, false, false, size);
    // While the value is open, the field holds a negative handle where the block number was. The
    // NULL byte still tells whether there is a value.
    const int32_t handle = Reference(record, NotesField);
    EXPECT_LT(handle, 0);
    EXPECT_FALSE(IsNull(record, NotesField));
    // Reset so that the check below proves that the second open reports the size as well, and not
    // just the first.
    size = -1;
    Cursor->OpenBlob(NotesField, record.data(), bomRead, false, false, size);
    EXPECT_EQ(size, 12);
    EXPECT_EQ(Reference(record, NotesField), handle);
    EXPECT_EQ(Cursor->BlobBuffers.size(), 1u);

    // The first close only takes the open count from two to one: the handle stays and the value
    // can still be asked for its size. The second close drops the buffer and restores the block
    // number.
    Cursor->FreeBlob(NotesField, record.data(), false);
    EXPECT_EQ(Reference(record, NotesField), handle);
    EXPECT_EQ(Cursor->GetBlobSize(NotesField, record.data(), false), 12);
    Cursor->FreeBlob(NotesField, record.data(), false);
    EXPECT_EQ(Reference(record, NotesField), firstBlock);
    EXPECT_FALSE(IsNull(record, NotesField));
    EXPECT_TRUE(Cursor->BlobBuffers.empty());
    // The handle is gone: the field names a block again, and the old handle is
    // known to no one.
    ExpectEngineError(VARNOK_INVALIDBLOBHANDLE, [&] { Cursor->FreeBlob(NotesField, record.data(), false); });
    ExpectEngineError(VARNOK_INVALIDBLOBHANDLE, [&] { Cursor->GetBlobBuffer(handle); });
}

TEST_F(BlobAccessTest, ReadsCopyNoFurtherThanTheValue) {
    Append(1, "0123456789");
    std::vector<uint8_t> record = RecordAt(1);
    int32_t size = 0;
    Cursor->OpenBlob(NotesField, record.data(), bomRead, false, false, size);
    struct Case {
        int32_t Offset, Length, Count;
        std::string Bytes;
    };
    // The count is the smaller of the length asked for and what is left: at offset 6 of ten bytes,
    // 100 gives 4. Reading at or past the end, or with a length of zero or less, gives 0 and is no
    // error.
    const std::vector<Case> cases = {{0, 4, 4, "0123"}, {6, 100, 4, "6789"}, {10, 5, 0, ""},
                                     {11, 5, 0, ""},    {3, 0, 0, ""},       {3, -1, 0, ""}};
    for (const Case& c : cases) {
        // The filler shows where copying stopped, as the byte right after the count must still be
        // #. The buffer has only 16 bytes, so the request for 100 relies on the value's own end as
        // the limit.
        std::string bytes(16, '#');
        EXPECT_EQ(Cursor->GetBlob(NotesField, record.data(), false, c.Length,
                                  reinterpret_cast<uint8_t*>(bytes.data()), c.Offset),
                  c.Count)
            << c.Offset << " " << c.Length;
        EXPECT_EQ(bytes.substr(0, size_t(c.Count)), c.Bytes);
        EXPECT_EQ(bytes[size_t(c.Count)], '#');
    }
    uint8_t byte = 0;
    // Only a negative offset is refused; one past the end, as above, just reads nothing.
    ExpectEngineError(VARNOK_INVALIDBLOBOFFSET,
                      [&] { Cursor->GetBlob(NotesField, record.data(), false, 1, &byte, -1); });
}

TEST_F(BlobAccessTest, OnlyReadWriteOpensChangeTheValue) {
    Append(1, "kept as it is");
    std::vector<uint8_t> record = RecordAt(1);
    for (uint8_t mode : {uint8_t(bomRead), uint8_t(bomTriggerView)}) {
        int32_t size = 0;
        Cursor->OpenBlob(NotesField, record.data(), mode, false, false, size);
        // Taken after the open, so it contains the handle. Writes through either of these modes
        // are ignored without an error and must leave even the NULL byte alone.
        const std::vector<uint8_t> before = record;
        Cursor->PutBlob(NotesField, record.data(), false, 3, reinterpret_cast<const uint8_t*>("new"), 20);
        Cursor->TruncateBlob(NotesField, record.data(), false, 0);
        EXPECT_EQ(record, before);
        EXPECT_EQ(Cursor->GetBlobSize(NotesField, record.data(), false), 13);
        EXPECT_FALSE(Cursor->BlobBuffers.front()->Modified);
        Cursor->FreeBlob(NotesField, record.data(), false);
    }

    // Read-write: a write past the end fills the gap with zeros, truncation
    // shrinks or grows, and the NULL byte follows the size.
    int32_t size = 0;
    Cursor->OpenBlob(NotesField, record.data(), bomReadWrite, false, false, size);
    // The value has 13 bytes, so a write at 15 leaves bytes 13 and 14 to be filled with zeros and
    // makes the size 17.
    Cursor->PutBlob(NotesField, record.data(), false, 2, reinterpret_cast<const uint8_t*>("AB"), 15);
    EXPECT_TRUE(Cursor->BlobBuffers.front()->Modified);
    std::string value(17, '#');
    EXPECT_EQ(
        Cursor->GetBlob(NotesField, record.data(), false, 17, reinterpret_cast<uint8_t*>(value.data()), 0),
        17);
    EXPECT_EQ(value, std::string("kept as it is\0\0AB", 17));
    Cursor->TruncateBlob(NotesField, record.data(), false, 0);
    // Emptied, the value is NULL but still open: its field keeps the handle until it is closed.
    // Only the NULL byte follows the size at once.
    EXPECT_TRUE(IsNull(record, NotesField));
    EXPECT_LT(Reference(record, NotesField), 0);
    // A write of no bytes to an empty value is accepted with a null pointer and does not turn it
    // into a value.
    Cursor->PutBlob(NotesField, record.data(), false, 0, nullptr, 0);
    EXPECT_TRUE(IsNull(record, NotesField));
    // Truncating to a larger size grows the value, here from 0 to 4 bytes, so it stops being NULL.
    Cursor->TruncateBlob(NotesField, record.data(), false, 4);
    EXPECT_FALSE(IsNull(record, NotesField));
    EXPECT_EQ(Cursor->GetBlobSize(NotesField, record.data(), false), 4);
    ExpectEngineError(VARNOK_INVALIDBLOBOFFSET, [&] {
        Cursor->PutBlob(NotesField, record.data(), false, 1, reinterpret_cast<const uint8_t*>("x"), -1);
    });
    // Offset and length are each valid alone, but their sum of INT32_MAX + 2 does not fit in 32
    // bits. The write is refused before the value grows, as the size check below confirms.
    ExpectEngineError(VARNOK_INVALIDBLOBLEN, [&] {
        Cursor->PutBlob(NotesField, record.data(), false, 2, reinterpret_cast<const uint8_t*>("xy"),
                        INT32_MAX);
    });
    EXPECT_EQ(Cursor->GetBlobSize(NotesField, record.data(), false), 4);
}

TEST_F(BlobAccessTest, TruncatingToZeroAndPostingFreesTheWholeChain) {
    const std::string long_value = Pattern(3 * BlockData, 'k');
    Append(1, long_value);
    Append(2, "second");
    const int32_t blocks = BlockCount();
    // Three blocks for the long value and one for "second". The pictures are empty and take none.
    ASSERT_EQ(blocks, 4);

    std::vector<uint8_t> record = RecordAt(1);
    ASSERT_EQ(Cursor->GetCurRecord(record.data(), true), FetchOk);
    int32_t size = 0;
    Cursor->OpenBlob(NotesField, record.data(), bomReadWrite, false, false, size);
    // Truncating changes only the buffer in memory. The chain is given up when ModifyRecord posts
    // the record, so the value has to stay open until then.
    Cursor->TruncateBlob(NotesField, record.data(), false, 0);
    Cursor->ModifyRecord(record.data());
    Cursor->FreeBlob(NotesField, record.data(), false);

    std::vector<uint8_t> stored = RecordAt(1);
    EXPECT_EQ(Reference(stored, NotesField), 0);
    EXPECT_TRUE(IsNull(stored, NotesField));
    EXPECT_EQ(ReadValue(stored, NotesField), "");
    // The three freed blocks take the next value of that size: the file stays.
    Append(3, Pattern(3 * BlockData, 'q'));
    // A block left out when the chain was freed would have to be made up for at the end of the
    // file, and the count would rise above 4.
    EXPECT_EQ(BlockCount(), blocks);
    std::vector<uint8_t> second = RecordAt(2);
    EXPECT_EQ(ReadValue(second, NotesField), "second");
    std::vector<uint8_t> third = RecordAt(3);
    EXPECT_EQ(ReadValue(third, NotesField), Pattern(3 * BlockData, 'q'));
}

TEST_F(BlobAccessTest, PostingStampsWritesAndNamesBlocksOnlyOfChangedValues) {
    Append(1, "notes before", "picture stays");
    std::vector<uint8_t> record = RecordAt(1);
    const int32_t notesStamp = Stamp(record, NotesField);
    const int32_t pictureStamp = Stamp(record, PictureField);
    const int32_t pictureBlock = Reference(record, PictureField);

    ASSERT_EQ(Cursor->GetCurRecord(record.data(), true), FetchOk);
    int32_t size = 0;
    // Opened only for reading, the picture still has a handle in the record that is posted.
    // Posting must store its old block number and stamp, not the handle.
    Cursor->OpenBlob(PictureField, record.data(), bomRead, false, false, size);
    // 993 bytes, so the value grows from one block to three and posting has to extend its chain.
    const std::string grown = Pattern(2 * BlockData + 5, 'n');
    WriteValue(*Cursor, record, NotesField, grown);
    Cursor->ModifyRecord(record.data());

    std::vector<uint8_t> stored = RecordAt(1);
    EXPECT_NE(Stamp(stored, NotesField), notesStamp);
    EXPECT_GT(Reference(stored, NotesField), 0);
    EXPECT_EQ(Stamp(stored, PictureField), pictureStamp);
    EXPECT_EQ(Reference(stored, PictureField), pictureBlock);
    // The posted record no longer carries handles, but the caller's buffer does
    // until it closes them: then they name the values' first blocks.
    EXPECT_LT(Reference(record, NotesField), 0);
    Cursor->FreeBlob(NotesField, record.data(), false);
    Cursor->FreeBlob(PictureField, record.data(), false);
    EXPECT_EQ(Reference(record, NotesField), Reference(stored, NotesField));
    EXPECT_EQ(Reference(record, PictureField), pictureBlock);
    EXPECT_EQ(ReadValue(stored, NotesField), grown);
    EXPECT_EQ(ReadValue(stored, PictureField), "picture stays");
}

TEST_F(BlobAccessTest, DeletingARecordFreesTheChainsOfItsValues) {
    // Two blocks for the notes and two for the picture, as 495 bytes need a second one. Deleting
    // must free both chains, or the four-block value appended later would make the file longer.
    Append(1, Pattern(2 * BlockData, 'd'), Pattern(BlockData + 1, 'p'));
    Append(2, "survivor");
    const int32_t blocks = BlockCount();
    std::vector<uint8_t> record = RecordAt(1);
    ASSERT_EQ(Cursor->GetCurRecord(record.data(), true), FetchOk);
    Cursor->DeleteRecord(record.data());
    EXPECT_TRUE(Cursor->BlobBuffers.empty());

    Append(3, Pattern(4 * BlockData, 'r'));
    EXPECT_EQ(BlockCount(), blocks);
    // With record 1 deleted, the survivor with Id 2 is now first in the primary index.
    std::vector<uint8_t> first = RecordAt(1);
    EXPECT_EQ(ReadValue(first, NotesField), "survivor");
    std::vector<uint8_t> second = RecordAt(2);
    EXPECT_EQ(ReadValue(second, NotesField), Pattern(4 * BlockData, 'r'));
}

TEST_F(BlobAccessTest, ValuesOfFullTextFieldsKeepTheirValueAsOpened) {
    TIndexDescriptor text = Cursor->GetTable()->GetIndexDescriptor(TextIndexSlot);
    // The text index has to cover Notes before the value is opened, because the copy of the old
    // value is taken at the open.
    text.SetFieldNumber(0, NotesField);
    Cursor->GetTable()->SetTextIndexDescriptor(TextIndexSlot, text);
    Append(1, "indexed words", "not indexed");
    std::vector<uint8_t> record = RecordAt(1);
    WriteValue(*Cursor, record, NotesField, "other words");
    int32_t size = 0;
    Cursor->OpenBlob(PictureField, record.data(), bomRead, false, false, size);
    ASSERT_EQ(Cursor->BlobBuffers.size(), 2u);
    // The copy still holds the words from before WriteValue emptied and replaced the value.
    // Buffers stand in the order of their opens, so index 0 is Notes and index 1 is Picture, which
    // no text index covers.
    const std::vector<uint8_t>& copy = Cursor->BlobBuffers[0]->SavedCopy;
    EXPECT_EQ(std::string(copy.begin(), copy.end()), "indexed words");
    EXPECT_TRUE(Cursor->BlobBuffers[1]->SavedCopy.empty());
}

TEST_F(BlobAccessTest, TheHundredAndTwentyNinthOpenIsRefused) {
    // Each open needs a record buffer of its own, since opening the same field of the same buffer
    // again only raises the count of the value already open.
    std::vector<std::vector<uint8_t>> records(MaxOpenBlobs + 1, NewRecord(1));
    int32_t size = 0;
    for (int32_t i = 0; i < MaxOpenBlobs; ++i) {
        Cursor->OpenBlob(NotesField, records[size_t(i)].data(), bomRead, false, false, size);
    }
    std::vector<uint8_t>& last = records.back();
    // The refused open must not leave a handle or any other change in the caller's record.
    const std::vector<uint8_t> before = last;
    ExpectEngineError(VARNOK_OPENBLOBLIMIT,
                      [&] { Cursor->OpenBlob(NotesField, last.data(), bomRead, false, false, size); });
    EXPECT_EQ(last, before);
    // An open value can still be opened again: it takes no new buffer.
    Cursor->OpenBlob(NotesField, records.front().data(), bomRead, false, false, size);
    EXPECT_EQ(Cursor->BlobBuffers.size(), size_t(MaxOpenBlobs));
    // With true this closes the caller's own values too; with false, as in the test of temporary
    // opens, only temporary ones. The limit counts values open at one time, so the next open
    // succeeds.
    Cursor->FreeAllBlobs(true);
    EXPECT_TRUE(Cursor->BlobBuffers.empty());
    Cursor->OpenBlob(NotesField, last.data(), bomRead, false, false, size);
    EXPECT_EQ(Cursor->BlobBuffers.size(), 1u);
}

TEST_F(BlobAccessTest, TemporaryOpensAreFreedTogether) {
    std::vector<uint8_t> kept = NewRecord(1);
    std::vector<uint8_t> adopted = NewRecord(2);
    std::vector<uint8_t> scratch = NewRecord(3);
    int32_t size = 0;
    Cursor->OpenBlob(NotesField, kept.data(), bomRead, false, false, size);
    // The last flag marks the open as temporary, which hands its closing over to FreeAllBlobs.
    Cursor->OpenBlob(NotesField, adopted.data(), bomReadWrite, false, true, size);
    Cursor->OpenBlob(NotesField, scratch.data(), bomReadWrite, false, true, size);
    // Reopened for writing without the flag, a temporary value becomes the
    // caller's, still with one open.
    Cursor->OpenBlob(NotesField, adopted.data(), bomReadWrite, false, false, size);
    Cursor->FreeAllBlobs(false);
    // Left are kept, which was never temporary, and adopted, which stopped being so. Only scratch
    // was freed.
    ASSERT_EQ(Cursor->BlobBuffers.size(), 2u);
    EXPECT_EQ(Cursor->BlobBuffers[1]->OpenCount, 1);
    ExpectEngineError(VARNOK_INVALIDBLOBHANDLE,
                      [&] { Cursor->GetBlobSize(NotesField, scratch.data(), false); });
    Cursor->FreeBlob(NotesField, adopted.data(), false);
    // The value was never posted and so has no chain, and closing it brings the field back to
    // zero.
    EXPECT_EQ(Reference(adopted, NotesField), 0);
    EXPECT_EQ(Cursor->BlobBuffers.size(), 1u);
}

TEST_F(BlobAccessTest, HandlesOfOtherCursorsAndNonBlobFieldsAreRefused) {
    Append(1, "shared");
    auto other = Program.Open("notes");
    std::vector<uint8_t> record = RecordAt(1);
    int32_t size = 0;
    other->OpenBlob(NotesField, record.data(), bomRead, false, false, size);
    // Holds the other cursor's handle. Handles belong to the cursor that gave them out, and all
    // three refused calls must leave this one in place so that its owner can still close it.
    const std::vector<uint8_t> opened = record;
    // An open reports a foreign handle with a different code than the size query and the close
    // below it.
    ExpectEngineError(VARNOK_INVALIDBLOBOFFSET,
                      [&] { Cursor->OpenBlob(NotesField, record.data(), bomRead, false, false, size); });
    ExpectEngineError(VARNOK_INVALIDBLOBHANDLE,
                      [&] { Cursor->GetBlobSize(NotesField, record.data(), false); });
    ExpectEngineError(VARNOK_INVALIDBLOBHANDLE, [&] { Cursor->FreeBlob(NotesField, record.data(), false); });
    EXPECT_EQ(record, opened);
    EXPECT_TRUE(Cursor->BlobBuffers.empty());
    other->FreeBlob(NotesField, record.data(), false);

    // A block number is not a handle, and a field that is not a BLOB holds none.
    ExpectEngineError(VARNOK_INVALIDBLOBHANDLE,
                      [&] { Cursor->GetBlobSize(NotesField, record.data(), false); });
    ExpectEngineError(VARNOK_NOTABLOB,
                      [&] { Cursor->OpenBlob(IdField, record.data(), bomRead, false, false, size); });
    ExpectEngineError(VARNOK_NOTABLOB, [&] { Cursor->GetBlobSize(IdField, record.data(), false); });
}

TEST_F(BlobAccessTest, ValuesOfDifferentRecordsAreNotSavedTogether) {
    Append(1, "first");
    Append(2, "second");
    std::vector<uint8_t> first = RecordAt(1);
    std::vector<uint8_t> second = RecordAt(2);
    WriteValue(*Cursor, first, NotesField, Pattern(3 * BlockData, '1'));
    WriteValue(*Cursor, second, NotesField, Pattern(3 * BlockData, '2'));
    // Two blocks so far, one for each short value. Saving either new value would need three, so an
    // unchanged count shows that the refusal comes before anything is written.
    const int32_t blocks = BlockCount();
    ExpectEngineError(VARNOK_MEMOCORRUPT, [&] { Cursor->SaveModifiedBlobs(); });
    EXPECT_EQ(BlockCount(), blocks);
    // Both values stay marked as changed, so the refused save loses no edits.
    for (const auto& buffer : Cursor->BlobBuffers) EXPECT_TRUE(buffer->Modified);
}

TEST_F(BlobAccessTest, AFailedOpenLeavesNoBufferAndTheFieldAsItWas) {
    Append(1, Pattern(2 * BlockData, 'b'));
    std::vector<uint8_t> record = RecordAt(1);
    const int32_t firstBlock = Reference(record, NotesField);
    // The first block's next link is made to point at itself: the chain loops.
    TBlobFile& file = *Cursor->GetTable()->BlobFile;
    TBlock* block = nullptr;
    ASSERT_TRUE(file.GetBlock(Cursor.get(), firstBlock, block));
    // The value needs two blocks, but the first now leads back to itself. Reading must notice the
    // loop instead of following it forever.
    block->SetNextBlock(firstBlock);
    // Gives back the block that GetBlock handed out, before the cursor reads the same chain.
    file.ReleaseBuffer(block);

    const std::vector<uint8_t> before = record;
    // Starts at -1 so that the zero expected below proves that the failing open sets the size
    // itself.
    int32_t size = -1;
    ExpectEngineError(VARNOK_MEMOCORRUPT,
                      [&] { Cursor->OpenBlob(NotesField, record.data(), bomRead, false, false, size); });
    EXPECT_EQ(size, 0);
    EXPECT_EQ(record, before);
    EXPECT_TRUE(Cursor->BlobBuffers.empty());
}

TEST_F(BlobAccessTest, RecordWideOpensAndClosesForTriggersAndPostingBlocks) {
    Append(1, "old notes", "old picture");
    std::vector<uint8_t> record = RecordAt(1);
    const std::vector<uint8_t> stored = record;

    // Trigger views of every BLOB field: never stamped, saved or put back.
    Cursor->OpenRecordBlobsForTrigger(record.data(), false);
    EXPECT_EQ(Cursor->BlobBuffers.size(), 2u);
    EXPECT_LT(Reference(record, NotesField), 0);
    EXPECT_LT(Reference(record, PictureField), 0);
    // A second copy carrying the same handles. Stamping and putting back block numbers work on the
    // record they are given, so comparing this copy with the original shows whether either touched
    // it.
    std::vector<uint8_t> image = record;
    Cursor->StampModifiedBlobs(image.data(), false);
    // False means that there was nothing to save.
    EXPECT_FALSE(Cursor->SaveModifiedBlobs());
    Cursor->PutBlobHandles(image.data(), false);
    EXPECT_EQ(image, record);
    Cursor->CloseRecordBlobs(record.data(), false);
    EXPECT_EQ(record, stored);
    EXPECT_TRUE(Cursor->BlobBuffers.empty());

    // After a posted record, only changed values that are the caller's stay open.
    int32_t size = 0;
    Cursor->OpenBlob(PictureField, record.data(), bomRead, false, false, size);
    WriteValue(*Cursor, record, NotesField, "changed");
    std::vector<uint8_t> copy = NewRecord(2);
    // Opened as temporary and then changed, so it tests the second condition: a changed value is
    // closed all the same if it is not the caller's.
    Cursor->OpenBlob(NotesField, copy.data(), bomReadWrite, false, true, size);
    Cursor->PutBlob(NotesField, copy.data(), false, 4, reinterpret_cast<const uint8_t*>("temp"), 0);
    Cursor->CloseUnmodifiedBlobs(record.data());
    Cursor->CloseUnmodifiedBlobs(copy.data());
    // The picture was only read, so it is closed and its field names its block again. The changed
    // notes keep their handle, and the temporary value goes back to zero because it never had a
    // chain.
    EXPECT_EQ(Reference(record, PictureField), Reference(stored, PictureField));
    EXPECT_LT(Reference(record, NotesField), 0);
    EXPECT_EQ(Reference(copy, NotesField), 0);
    EXPECT_EQ(Cursor->BlobBuffers.size(), 1u);
}

TEST_F(BlobAccessTest, DeletingEmptiesEveryValueThroughTheRecord) {
    Append(1, Pattern(BlockData + 1, 'e'), "p");
    std::vector<uint8_t> record = RecordAt(1);
    const int32_t blocks = BlockCount();
    // Opens each value of the record as a temporary, empty and changed one. Saving such a value
    // frees its chain, so deletion takes the same path as any other change.
    Cursor->EmptyRecordBlobs(record.data());
    ASSERT_EQ(Cursor->BlobBuffers.size(), 2u);
    for (const auto& buffer : Cursor->BlobBuffers) {
        EXPECT_TRUE(buffer->Temporary);
        EXPECT_TRUE(buffer->Modified);
        EXPECT_EQ(buffer->GetSize(), 0);
    }
    EXPECT_TRUE(IsNull(record, NotesField));
    // The order matters: stamp the record, save the values, then replace the handles with block
    // numbers, which needs the buffers and so comes before FreeAllBlobs. The flag is true here for
    // temporary values and false below for the caller's own.
    Cursor->StampModifiedBlobs(record.data(), true);
    EXPECT_TRUE(Cursor->SaveModifiedBlobs());
    Cursor->PutBlobHandles(record.data(), true);
    Cursor->FreeAllBlobs(false);
    EXPECT_EQ(Reference(record, NotesField), 0);
    EXPECT_EQ(Reference(record, PictureField), 0);
    EXPECT_TRUE(Cursor->BlobBuffers.empty());
    // All three blocks are free.
    std::vector<uint8_t> next = NewRecord(2);
    // The emptied values had two blocks and one, so a three-block value must fit without making
    // the file longer.
    WriteValue(*Cursor, next, NotesField, Pattern(3 * BlockData, 'z'));
    Cursor->StampModifiedBlobs(next.data(), false);
    Cursor->SaveModifiedBlobs();
    EXPECT_EQ(BlockCount(), blocks);
}

// Another program rewrites one value and deletes another record between this
// program's reading the records and opening their values.
TEST_F(BlobAccessTest, AValueRewrittenByAnotherProgramIsReloadedFromTheFreshRecord) {
    Append(1, "as first written");
    Append(2, "to be deleted");
    // Reopening drops this program's cached blocks, as if it had not read them.
    Cursor->CloseCursor();
    Cursor->OpenCursor();
    // Both records are read before the other program runs, so these buffers keep the old block
    // number and stamp while the file moves on.
    std::vector<uint8_t> first = RecordAt(1);
    std::vector<uint8_t> second = RecordAt(2);
    const std::string rewritten = Pattern(2 * BlockData + 9, 'w');

    const std::string folder = Program.Folder.Engine();
    // The child works with its own session and cursor. Its result tells which step failed: 1 for
    // reaching the first record, 2 for the second, and 0 when both changes were made.
    const int code = RunInChild([&] {
        TableProgram program;
        auto directory = OpenDirectory(*program.Session, folder);
        TDataCursor cursor(*directory);
        cursor.SetTableName("notes");
        cursor.OpenCursor();
        std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
        cursor.SetToBegin();
        if (cursor.GetNextRecord(record.data()) != FetchOk ||
            cursor.GetCurRecord(record.data(), true) != FetchOk) {
            return 1;
        }
        WriteValue(cursor, record, NotesField, rewritten);
        cursor.ModifyRecord(record.data());
        if (cursor.GetNextRecord(record.data()) != FetchOk ||
            cursor.GetCurRecord(record.data(), true) != FetchOk) {
            return 2;
        }
        cursor.DeleteRecord(record.data());
        cursor.CloseCursor();
        return 0;
    });
    // Without the other program's changes the checks below would test nothing, so the test stops
    // here.
    ASSERT_EQ(code, 0);

    const int32_t oldStamp = Stamp(first, NotesField);
    // The open notices that the buffer is out of date, reads the record again and follows the new
    // chain. It also refreshes the caller's buffer, so the stamp differs afterwards.
    EXPECT_EQ(ReadValue(first, NotesField), rewritten);
    EXPECT_NE(Stamp(first, NotesField), oldStamp);
    int32_t size = -1;
    // A deleted record cannot be read again, so the open fails instead of reading blocks that may
    // already belong to another value.
    ExpectEngineError(VARNOK_KEYORRECDELETED,
                      [&] { Cursor->OpenBlob(NotesField, second.data(), bomRead, false, false, size); });
    EXPECT_TRUE(Cursor->BlobBuffers.empty());
}

}  // namespace

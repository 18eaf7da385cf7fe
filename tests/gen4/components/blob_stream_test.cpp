// The BLOB stream: write streams that empty the value, positions and sizes,
// streams that may not write, two streams of one edit on one value, read
// streams that close what they opened, and positions outside the value's range.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "editing_test_support.h"
#include "gen4/components/blob_stream.h"
#include "platform/mem_dataset.h"
#include "platform/stream.h"

namespace varnok4_test {
namespace {

using namespace editing;

// A Parts table with one record whose notes hold "zinc plated", open.
class BlobStreams : public EditingUnit {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null notes
    // pointer.
    void SetUp() override {
        EditingUnit::SetUp();
        MakePartsTable();
        ds = NewDataSet("Parts");
        ds->Open();
        AddPart(*ds, 1, "Bolt", "zinc plated");
        notes = dynamic_cast<TBlobField*>(ds->FieldByName("Notes"));
        ASSERT_NE(notes, nullptr);
    }

    // The stream lives as long as the returned pointer. The tests keep it in an inner block
    // because the count of open BLOBs and the Modified flag are checked after its destructor has
    // run.
    std::unique_ptr<TVARNOKBlobStream> Open(TBlobStreamMode mode) {
        return std::make_unique<TVARNOKBlobStream>(notes, mode);
    }

    // Rewinds before reading, so the result does not depend on where the stream stood. It leaves
    // the position at the end of the value, which matters to a caller that goes on to write or
    // truncate.
    static std::string ReadAll(TStream& stream) {
        std::string text(static_cast<size_t>(stream.Size()), '\0');
        stream.SetPosition(0);
        stream.ReadBuffer(text.data(), static_cast<int32_t>(text.size()));
        return text;
    }

    // Plain pointers that no test frees. The field belongs to the dataset, so notes is usable only
    // while ds exists.
    TableDataSet* ds = nullptr;
    TBlobField* notes = nullptr;
};

TEST_F(BlobStreams, AReadStreamReadsTheStoredValueAndClosesWhatItOpened) {
    {
        // The dataset is browsing, not editing. Opening the stream raises the open count from 0 to
        // 1 and the end of the block brings it back to 0.
        auto stream = Open(bmRead);
        EXPECT_EQ(ds->OpenBlobs(), 1u);
        EXPECT_EQ(stream->Size(), 11);
        EXPECT_EQ(ReadAll(*stream), "zinc plated");
    }
    EXPECT_EQ(ds->OpenBlobs(), 0u);
    EXPECT_FALSE(notes->Modified());
    EXPECT_EQ(ds->State(), dsBrowse);
}

TEST_F(BlobStreams, AWriteStreamStartsEmptyAndItsValueIsPostedWithTheRecord) {
    ds->Edit();
    {
        auto stream = Open(bmWrite);
        EXPECT_EQ(stream->Size(), 0);
        stream->WriteBuffer("0123456789", 10);
        EXPECT_EQ(stream->Seek(0, soEnd), 10);
        // Ten bytes are stored, so a request for 20 from position 5 gets the five that remain. The
        // short count is returned as a result, not raised as an error.
        stream->SetPosition(5);
        char buffer[20] = {};
        EXPECT_EQ(stream->Read(buffer, 20), 5);
        EXPECT_EQ(std::string(buffer, 5), "56789");
        EXPECT_EQ(stream->Read(buffer, 20), 0);  // past the end: nothing
    }
    // The written value stays open until the record is posted, and the field
    // and the dataset know it changed.
    EXPECT_TRUE(notes->Modified());
    EXPECT_TRUE(ds->Modified());
    EXPECT_EQ(ds->OpenBlobs(), 1u);
    EXPECT_EQ(notes->AsString(), "0123456789");
    ds->Post();
    EXPECT_EQ(ds->OpenBlobs(), 0u);
    // The text is checked again after Post through Stored, not through the field that was just
    // written.
    EXPECT_EQ(Stored("Parts", {3}), (std::vector<std::string>{"0123456789"}));
}

TEST_F(BlobStreams, SetSizeChangesOnlyWhatDiffers) {
    ds->Edit();
    {
        auto stream = Open(bmReadWrite);
        // "zinc plated" is 11 bytes long, so this changes nothing: the field stays unmodified and
        // the BLOB is released with the stream. After a real change it would stay open until Post.
        stream->SetSize(11);  // the size it has
    }
    EXPECT_FALSE(notes->Modified());
    EXPECT_EQ(ds->OpenBlobs(), 0u);
    {
        auto stream = Open(bmReadWrite);
        // Growing from 11 to 14 keeps the old bytes and adds three zero bytes. Shrinking to 4
        // afterwards keeps the first four, "zinc".
        stream->SetSize(14);
        EXPECT_EQ(stream->Size(), 14);
        EXPECT_EQ(ReadAll(*stream), std::string("zinc plated") + std::string(3, '\0'));
        stream->SetSize(4);
        EXPECT_EQ(ReadAll(*stream), "zinc");
        // Truncate cuts at the current position. ReadAll has just left that at 4, so without this
        // step the value would keep its four bytes instead of becoming "zi".
        stream->SetPosition(2);
        stream->Truncate();
        EXPECT_EQ(stream->Size(), 2);
    }
    EXPECT_TRUE(notes->Modified());
    ds->Post();
    EXPECT_EQ(Stored("Parts", {3}), (std::vector<std::string>{"zi"}));
}

TEST_F(BlobStreams, TwoStreamsOfOneEditWorkOnTheSameValue) {
    ds->Edit();
    {
        // bmWrite discards "zinc plated". The second stream below uses bmReadWrite, since bmWrite
        // would empty the value again and lose "first".
        auto first = Open(bmWrite);
        first->WriteBuffer("first", 5);
    }
    ASSERT_EQ(ds->OpenBlobs(), 1u);
    {
        auto second = Open(bmReadWrite);  // the field is marked modified: no second open
        EXPECT_EQ(ds->OpenBlobs(), 1u);
        EXPECT_EQ(ReadAll(*second), "first");
        second->Seek(0, soEnd);
        // The five bytes already there and these 11 make the 16 of "first and second". The count
        // leaves out the terminating zero of the literal.
        second->WriteBuffer(" and second", 11);
    }
    EXPECT_EQ(ds->OpenBlobs(), 1u);
    EXPECT_EQ(notes->AsString(), "first and second");
    ds->Post();
    EXPECT_EQ(Stored("Parts", {3}), (std::vector<std::string>{"first and second"}));
}

TEST_F(BlobStreams, StreamsThatMayNotWriteAreRefusedOrWriteNothing) {
    // Outside editing a table dataset refuses a write stream.
    EXPECT_EQ(ErrorOf([&] { Open(bmWrite); }), "Table is not in edit or insert mode");
    // The constructor throws, so no stream exists whose destructor could release a BLOB. The count
    // of 0 below shows that nothing was left open by the refusal.
    EXPECT_EQ(ErrorOf([&] { Open(bmReadWrite); }), "Table is not in edit or insert mode");
    EXPECT_EQ(ds->OpenBlobs(), 0u);

    ds->Edit();
    // The dataset is now editing, so the refusal comes from the field alone and carries a
    // different message.
    notes->SetReadOnly(true);
    EXPECT_EQ(ErrorOf([&] { Open(bmWrite); }), "Field 'Notes' cannot be modified");
    notes->SetReadOnly(false);

    // A stream asked only to read takes no bytes: the write reports nothing
    // written, and neither the value nor the field changes.
    {
        auto stream = Open(bmRead);
        EXPECT_EQ(stream->Write("xyz", 3), 0);
        // Write reports a short count, while WriteBuffer must place the full number of bytes and
        // turns the same shortfall into an exception.
        EXPECT_THROW(stream->WriteBuffer("xyz", 3), EStreamError);
        // On a read stream these two calls are ignored without an error, as the unchanged text
        // below shows.
        stream->SetSize(2);
        stream->Truncate();
        EXPECT_EQ(ReadAll(*stream), "zinc plated");
    }
    EXPECT_FALSE(notes->Modified());
    EXPECT_EQ(ds->OpenBlobs(), 0u);
    ds->Cancel();
}

TEST_F(BlobStreams, TheRecordOfAnEventFallsBackToReadingOutsideEditing) {
    TDataCursor cursor(Directory());
    cursor.SetTableName("Parts");
    cursor.OpenCursor();
    // The record buffer takes its size from the cursor, so the cursor must be open first. It must
    // also outlive the record bound to it below.
    std::vector<uint8_t> image(static_cast<size_t>(cursor.GetRecordSize()));
    cursor.SetToBegin();
    ASSERT_EQ(cursor.GetNextRecord(image.data()), 0);
    {
        // The block ends the stream and the record before the cursor is checked for leftover BLOB
        // buffers and closed.
        TVARNOKRecord record;
        record.BindRecord(&cursor, 1, image.data(), image.data(), false);
        auto* field = dynamic_cast<TBlobField*>(record.DataSet().FieldByName("Notes"));
        ASSERT_NE(field, nullptr);
        ASSERT_EQ(record.DataSet().State(), dsBrowse);
        // The record's dataset is in dsBrowse, where the table dataset of the previous test would
        // throw. Here the write mode is lowered to reading, so the stored text survives and Write
        // returns 0.
        TVARNOKBlobStream stream(field, bmWrite);  // no error, and not emptied
        EXPECT_EQ(ReadAll(stream), "zinc plated");
        EXPECT_EQ(stream.Write("xyz", 3), 0);
    }
    EXPECT_TRUE(cursor.BlobBuffers.empty());
    cursor.CloseCursor();
}

TEST_F(BlobStreams, AFieldOfAnotherKindOfDatasetIsAnInvalidCast) {
    auto other = CreateComponent<memds::TMemDataSet>(std::vector<memds::ColumnDef>{{"Data", ftBlob}});
    other->Open();
    auto* blob = dynamic_cast<TBlobField*>(other->FieldByName("Data"));
    ASSERT_NE(blob, nullptr);
    // The field is a genuine TBlobField, so the refusal is due to the dataset that owns it. In the
    // next check the dataset is right and the field is not a BLOB.
    EXPECT_THROW(TVARNOKBlobStream(blob, bmRead), EInvalidCast);
    EXPECT_THROW(ds->CreateBlobStream(ds->FieldByName("Name"), bmRead), EInvalidCast);
}

TEST_F(BlobStreams, APositionOutsideTheValueRangeIsRefusedAndTheOldOneKept) {
    auto stream = Open(bmRead);
    stream->SetPosition(5);
    struct Case {
        int64_t offset;
        TSeekOrigin origin;
    };
    // With position 5 and size 11, the first three cases all land on -1: 0-1, 5-6 and 11-12. The
    // fourth is one above the largest 32-bit signed value. INT64_MAX from the end would overflow
    // even 64 bits if the size were simply added to it.
    for (const Case& c : {Case{-1, soBeginning}, Case{-6, soCurrent}, Case{-12, soEnd},
                          Case{int64_t{1} << 31, soBeginning}, Case{INT64_MIN, soCurrent},
                          Case{INT64_MAX, soEnd}}) {
        EXPECT_THROW(stream->Seek(c.offset, c.origin), EStreamError) << c.offset << " from " << int(c.origin);
        EXPECT_EQ(stream->Position(), 5);
    }
    char buffer[4] = {};
    EXPECT_EQ(stream->Read(buffer, 4), 4);  // still reads where it stood
    EXPECT_EQ(std::string(buffer, 4), "plat");
    // From the end, 11-2 gives 9, and from there 9-9 gives 0, the lowest position allowed.
    EXPECT_EQ(stream->Seek(-2, soEnd), 9);
    EXPECT_EQ(stream->Seek(-9, soCurrent), 0);
    EXPECT_EQ(stream->Seek(100, soBeginning), 100);  // beyond the end is allowed: reads nothing
    EXPECT_EQ(stream->Read(buffer, 4), 0);
}

TEST_F(BlobStreams, AStreamWithoutARecordReadsAndWritesNothing) {
    // This removes the one record the fixture added. Opening a read stream on the empty dataset
    // raises no error and leaves no BLOB open.
    ds->Delete();
    ASSERT_EQ(ds->RecordCount(), 0);
    auto stream = Open(bmRead);
    EXPECT_EQ(stream->Size(), 0);
    char buffer[4] = {};
    EXPECT_EQ(stream->Read(buffer, 4), 0);
    EXPECT_EQ(stream->Write("abcd", 4), 0);
    EXPECT_EQ(ds->OpenBlobs(), 0u);
}

}  // namespace
}  // namespace varnok4_test

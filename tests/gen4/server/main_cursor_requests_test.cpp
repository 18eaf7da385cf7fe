// The main server's cursor, record and BLOB requests, raw over a socket.
#include <sys/resource.h>

#include <cstring>

#include "gen4/engine/formats/blob_buffer.h"

#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/cursor/remote/cursor_wire.h"
#include "gen4/engine/formats/data_file_format.h"
#include "gen4/engine/formats/index_file_format.h"
#include "gen4/server/cursor_fields.h"
#include "main_requests_test_support.h"

namespace varnok4 {
namespace {

// The largest resident size this process has had, in KiB.
long PeakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is in KiB. It is a high-water mark that does not fall when memory is
    // freed, so the difference of two calls shows growth beyond the earlier peak, not the memory
    // in use at that moment.
    return usage.ru_maxrss;
}

using varnok4_test::FrameClient;
using varnok4_test::MainServerFixture;
using varnok4_test::Fill;
using varnok4_test::U32;

// A cursor of the server as the test sees it: its handle, the fields of its
// header block, and the sizes its images and keys have.
struct RemoteCursor {
    uint32_t Handle = 0;
    bool HeaderBlock = false;
    bool ReadOnly = false;
    std::vector<TFieldDescriptor> Fields;  // only when HeaderBlock
    // The last state taken over from a reply. Position sends its Key, Bof and Eof as the client's
    // place, so a test that assigns it moves the client, and one that reads a state and drops it
    // leaves the client where it was.
    TWireCursorState State;
    uint8_t IndexNumber = 0;
    // Width of a key in this cursor's states and blocks. A successful Open replaces the default,
    // and it must be right before a state is read, since ReadCursorState is told the width rather
    // than finding it in the reply.
    uint32_t KeySize = 4;
    uint32_t RecordSize = 0;
};

// The primary key of a Parts record: RecordID, as its index builds it.
std::vector<uint8_t> PartKey(int32_t id) {
    // A 1, then the id with its high byte first and 0x80 or-ed into that byte, so that for ids
    // from 0 up a byte-wise comparison gives numeric order. PartKey(300) is {1, 0x80, 0, 1, 44},
    // since 300 is 1 * 256 + 44.
    return {1, uint8_t(0x80 | uint32_t(id) >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
}

// Helpers for cursor requests sent field by field. Ask leaves the answer in client.Reply, and the
// readers here go on from where the last read stopped, so a test must read a reply's fields in
// wire order, including those it has no use for.
class MainCursorRequests : public MainServerFixture {
public:
    // Asks for a cursor that stands on no table yet; OPENCURSOR names the table later. The check
    // is an EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
    // function that returns one.
    uint32_t NewCursor(FrameClient& client, uint32_t database) {
        EXPECT_EQ(client.Ask(REQUEST_CREATECURSOR, U32(database)), 0);
        return client.Reply->ReadU32();
    }

    // Sends OPENCURSOR and reads its reply (key size: the primary index's).
    RemoteCursor Open(FrameClient& client, uint32_t database, const std::string& table, int expected = 0) {
        RemoteCursor cursor;
        cursor.Handle = NewCursor(client, database);
        // A reply without a header block does not state the record size, so the size remembered
        // from an earlier header block is the starting value. A header block in this reply
        // overwrites it below.
        cursor.RecordSize = PartsRecordSize;
        const int code = client.Ask(REQUEST_OPENCURSOR, [&](auto& w) {
            w.WriteU32(cursor.Handle);
            w.WriteText(table);
            w.WriteU8(0);
            w.WriteU8(0);
        });
        EXPECT_EQ(code, expected);
        // After a refusal the handle is still filled in, but Fields, State and KeySize are not, so
        // such a cursor serves for its handle alone.
        if (code != 0) return cursor;
        TRequestFields in(*client.Reply);
        const TWireOpenReplyLead lead = ReadOpenReplyLead(in);
        cursor.HeaderBlock = lead.HeaderBlock;
        if (lead.HeaderBlock) {
            cursor.ReadOnly = lead.ReadOnly != 0;
            ReadU8Field(in);  // read-only files
            std::array<uint8_t, 512> data{};
            ReadExactField(in, data);
            client.Reply->ReadText();  // the table password
            // Two bytes, low byte first; the shift binds tighter than the or. Bytes 2 and 0 give
            // 2, the number of fields the Parts table has.
            const int count = data[TDataFileLayout::FieldCountOffset] | data[TDataFileLayout::FieldCountOffset + 1] << 8;
            PartsRecordSize = data[TDataFileLayout::RecordSizeOffset] | data[TDataFileLayout::RecordSizeOffset + 1] << 8;
            cursor.RecordSize = PartsRecordSize;
            for (int n = 0; n < count; ++n) {
                TFieldDescriptor field;
                ReadExactField(in, field.Bytes);
                cursor.Fields.push_back(field);
            }
            std::array<uint8_t, 512> index{};
            ReadExactField(in, index);
            std::array<uint8_t, 768> descriptor{};
            // There are two descriptors more than the count in the index header: a count of 0
            // makes n run over 0 and 1. All must be read, though just the first is used, because
            // the BLOB header and the state come after them.
            for (int n = 0; n <= index[TIndexFileHeader::OffsetIndexCount] + 1; ++n) {
                ReadExactField(in, descriptor);
                // The cursor stands in the primary index: its keys are the bookmarks.
                if (n == 0) PrimaryKeySize = descriptor[TIndexDescriptor::OffsetKeySize] |
                                             descriptor[TIndexDescriptor::OffsetKeySize + 1] << 8;
            }
            // The buffer of the data header is used again, which is possible because the field
            // count and record size were taken from it above. The content is dropped; the read
            // moves the reply on to the cursor state.
            ReadExactField(in, data);  // BLOB header
            cursor.KeySize = PrimaryKeySize;
            ReadCursorState(in, cursor.KeySize, cursor.State);
        } else {
            // The short form has no index descriptor, so the key width comes from an earlier
            // header block. The record number was read with the lead and is handed on to complete
            // the state.
            cursor.KeySize = PrimaryKeySize;
            ReadCursorState(in, cursor.KeySize, cursor.State, lead.RecNo);
        }
        cursor.IndexNumber = ReadU8Field(in);
        return cursor;
    }

    // Of the tables' primary index and records, from the first header block.
    uint32_t PrimaryKeySize = 0;
    // Both sizes are overwritten by whichever table last sent a header block, whatever its name.
    // An open answered without one relies on them, so the last header block seen by this fixture
    // must have been for the same table.
    uint32_t PartsRecordSize = 0;

    // The cursor's handle and a client position at the server's last state.
    static Fill Position(const RemoteCursor& cursor, const Fill& more = {}) {
        // The cursor is captured by copy, so the position is the one held when Position is called,
        // and assigning cursor.State later does not change a filler already built. Extra fields go
        // after the position; an empty filler adds none.
        return [cursor, more](TMessageWriter& w) {
            w.WriteU32(cursor.Handle);
            TReplyFields out(w);
            WriteClientPosition(out, cursor.State.Key, cursor.State.Bof, cursor.State.Eof);
            if (more) more(w);
        };
    }
    // Reads a state without storing it. The caller assigns the result to cursor.State when the
    // client is to follow the server, and otherwise calls this just to reach the fields behind the
    // state.
    static TWireCursorState ReadState(FrameClient& client, const RemoteCursor& cursor) {
        TRequestFields in(*client.Reply);
        TWireCursorState state;
        ReadCursorState(in, cursor.KeySize, state);
        return state;
    }
    static std::vector<uint8_t> ReadImage(FrameClient& client, const RemoteCursor& cursor) {
        std::vector<uint8_t> record(cursor.RecordSize);
        TRequestFields in(*client.Reply);
        ReadExactField(in, record);
        return record;
    }
    static int32_t IdOf(const RemoteCursor& cursor, const std::vector<uint8_t>& record) {
        // The byte at NullOffset is the field's presence flag and the value follows it, low byte
        // first, hence the + 1. It needs Fields, so the cursor must have been opened with a header
        // block.
        return GetInt32LE(record.data() + cursor.Fields[0].NullOffset() + 1);
    }
};

TEST_F(MainCursorRequests, OpenAnswersTheHeaderBlockForTheTablesFirstCursorOnly) {
    auto client = LoggedIn();
    const uint32_t database = OpenDatabase(*client, "Stock");
    const RemoteCursor first = Open(*client, database, "Parts");
    ASSERT_TRUE(first.HeaderBlock);
    EXPECT_FALSE(first.ReadOnly);
    ASSERT_EQ(first.Fields.size(), 2u);
    EXPECT_EQ(first.Fields[1].Name(), "Name");
    EXPECT_EQ(first.State.RecordCount, PartCount);
    EXPECT_EQ(first.State.TableRecordCount, PartCount);
    EXPECT_TRUE(first.State.Bof);
    EXPECT_EQ(first.IndexNumber, 0);

    // The same table in other letter case counts as already open, so the header block is left out
    // and the state is read with the sizes kept from the first open.
    const RemoteCursor second = Open(*client, database, "parts");
    EXPECT_FALSE(second.HeaderBlock);
    EXPECT_EQ(second.State.RecordCount, PartCount);

    // Table names are bare names; a missing table is the engine's error.
    const uint32_t third = NewCursor(*client, database);
    // A parent folder, an absolute path and a drive prefix, all tried with one cursor that has not
    // been opened. Each must fail on the form of the name, with the same code.
    for (const char* name : {"..\\stock\\Parts", "/etc/passwd", "c:Parts"}) {
        EXPECT_EQ(client->Ask(REQUEST_OPENCURSOR,
                              [&](auto& w) {
                                  w.WriteU32(third);
                                  w.WriteText(name);
                                  w.WriteU8(0);
                                  w.WriteU8(0);
                              }),
                  VARNOK_OSEACCES)
            << name;
    }
}

TEST_F(MainCursorRequests, AUserWhoMayOnlyReadGetsAReadOnlyTableAnd11288BeforeFurtherFields) {
    // The mask holds one bit per right, at the position of the right's enum value. Here the bit
    // for reading is the sole one set, so every writing request below has to be refused.
    GrantAnn(1u << drRead);
    auto client = LoggedIn();
    const uint32_t database = OpenDatabase(*client, "Stock");
    const RemoteCursor cursor = Open(*client, database, "Parts");
    ASSERT_TRUE(cursor.HeaderBlock);
    EXPECT_TRUE(cursor.ReadOnly);
    // Only the handle: the right is checked before any further field is read.
    for (uint16_t code : {REQUEST_APPENDRECORD, REQUEST_MODIFYRECORD, REQUEST_DELETERECORD, REQUEST_ADDRECORDBLOCK,
                          REQUEST_UPDATERECORDBLOCK, REQUEST_DELETERECORDBLOCK})
        EXPECT_EQ(client->Ask(code, U32(cursor.Handle)), VARNOK_REMOTENOTAUTH) << code;
    // Without the right to read, the database does not open at all.
    GrantAnn(0);
    // A second login is made after the rights were taken away. The code expected differs from the
    // VARNOK_REMOTENOTAUTH above: the database is answered as if it were not there, not as one
    // that is forbidden.
    auto none = LoggedIn("pc2");
    EXPECT_EQ(none->Ask(REQUEST_OPENDATADIR,
                        [](auto& w) {
                            w.WriteText("Stock");
                            w.WriteU8(0);
                        }),
              VARNOK_REMOTENODB);
}

TEST_F(MainCursorRequests, MultiEntryNextStopsAtTheEndAndTheNextPositionBringsTheServerBack) {
    auto client = LoggedIn();
    const uint32_t database = OpenDatabase(*client, "Stock");
    RemoteCursor cursor = Open(*client, database, "Parts");
    ASSERT_EQ(client->Ask(REQUEST_SETTORECNO, [&](auto& w) {
        w.WriteU32(cursor.Handle);
        w.WriteI32(17);
    }), 0);
    cursor.State = ReadState(*client, cursor);
    EXPECT_EQ(cursor.State.RecNo, 17);

    // From record 17 of 20, ten entries are asked for and four come back: records 18, 19 and 20
    // with result 0, and a last one with VARNOK_EOF that ends the run.
    ASSERT_EQ(client->Ask(REQUEST_GETNEXTRECORD, Position(cursor, [](auto& w) { w.WriteI32(10); })), 0);
    std::vector<uint16_t> results;
    std::vector<int32_t> ids;
    TWireCursorState afterFirst;
    // The reply holds no entry count, so the entries are read until no bytes remain. Each is a
    // result, a state and a record image, and the entry that reports the end has all three as
    // well.
    while (client->Reply->Remaining() > 0) {
        results.push_back(client->Reply->ReadU16());
        const TWireCursorState state = ReadState(*client, cursor);
        // The state that belongs to record 18 is kept apart, because it becomes the client's
        // position below while the server has already gone on to the end of the table.
        if (results.size() == 1) afterFirst = state;
        ids.push_back(IdOf(cursor, ReadImage(*client, cursor)));
    }
    EXPECT_EQ(results, (std::vector<uint16_t>{0, 0, 0, VARNOK_EOF}));
    // There are four ids, one per entry. The fourth comes from the end entry, whose image is no
    // new record, so the comparison covers the first three.
    EXPECT_EQ((std::vector<int32_t>(ids.begin(), ids.begin() + 3)), (std::vector<int32_t>{18, 19, 20}));

    // The client shows record 18; the server stands at the end until told.
    cursor.State = afterFirst;
    // The position sent names record 18, and the server must go back there before it reads.
    // Without that step it would answer from the end, where the previous request left it.
    ASSERT_EQ(client->Ask(REQUEST_GETCURRECORD, Position(cursor, [&](auto& w) {
        w.WriteField(std::vector<uint8_t>(cursor.RecordSize));
        w.WriteU8(0);
    })), 0);
    EXPECT_EQ(client->Reply->ReadU16(), 0);
    EXPECT_EQ(ReadState(*client, cursor).RecNo, 18);
    EXPECT_EQ(IdOf(cursor, ReadImage(*client, cursor)), 18);

    // No entries for a count of 0 or below; malformed positions are 15002.
    ASSERT_EQ(client->Ask(REQUEST_GETNEXTRECORD, Position(cursor, [](auto& w) { w.WriteI32(-3); })), 0);
    EXPECT_EQ(client->Reply->Remaining(), 0u);
    // The key is one byte wider than the index's keys and the fields after it are absent, so the
    // request has to be refused while its position is being read.
    EXPECT_EQ(client->Ask(REQUEST_GETNEXTRECORD, [&](auto& w) {
        w.WriteU32(cursor.Handle);
        w.WriteField(std::vector<uint8_t>(cursor.KeySize + 1));
    }), VARNOK_UNCOMPRESS);
}

TEST_F(MainCursorRequests, BlockReadsReturnRecordsInIndexOrderAndBoundTheirCounts) {
    auto client = LoggedIn();
    const uint32_t database = OpenDatabase(*client, "Stock");
    RemoteCursor cursor = Open(*client, database, "Parts");
    // Sends a block read, checks the result code and returns the ids in the order received. The
    // reply is result, state, count, then the block; the state is dropped because these requests
    // carry no client position and the server goes on from its own.
    auto read = [&](uint16_t code, const Fill& fields, uint16_t expectedResult) {
        std::vector<int32_t> ids;
        EXPECT_EQ(client->Ask(code, fields), 0) << code;
        EXPECT_EQ(client->Reply->ReadU16(), expectedResult) << code;
        ReadState(*client, cursor);
        const int32_t count = client->Reply->ReadI32();
        std::vector<uint8_t> records;
        std::vector<uint8_t> keys;
        TRequestFields in(*client->Reply);
        ReadRecordBlock(in, count, cursor.RecordSize, cursor.KeySize, records, keys);
        for (int32_t i = 0; i < count; ++i) {
            // The images lie back to back, so image i starts at i * RecordSize. The keys come in a
            // buffer of their own and are not looked at here.
            std::vector<uint8_t> image(records.begin() + i * cursor.RecordSize,
                                       records.begin() + (i + 1) * cursor.RecordSize);
            ids.push_back(IdOf(cursor, image));
        }
        return ids;
    };
    auto counted = [&](int32_t count) {
        return [&cursor, count](TMessageWriter& w) {
            w.WriteU32(cursor.Handle);
            w.WriteI32(count);
        };
    };
    EXPECT_EQ(read(REQUEST_READFIRSTRECORDBLOCK, counted(3), 0), (std::vector<int32_t>{1, 2, 3}));
    // No position is sent, so this goes on from where the block before it left the server: after
    // 1, 2 and 3 come 4 and 5.
    EXPECT_EQ(read(REQUEST_READNEXTRECORDBLOCK, counted(2), 0), (std::vector<int32_t>{4, 5}));
    // 25 records are asked for and 20 exist, so the read meets the start of the table and reports
    // VARNOK_BOF. The records still come in ascending order, 1 at the front and 20 at the back,
    // although they were asked for from the end.
    const std::vector<int32_t> last = read(REQUEST_READLASTRECORDBLOCK, counted(25), VARNOK_BOF);
    ASSERT_EQ(last.size(), size_t(PartCount));
    EXPECT_EQ(last.front(), 1);
    EXPECT_EQ(last.back(), 20);
    // This read runs past record 20, so the result is VARNOK_EOF and the block is cut short. The
    // test checks its last id and not its length.
    EXPECT_EQ(read(REQUEST_READABSOLUTERECORDBLOCK,
                   [&](auto& w) {
                       w.WriteU32(cursor.Handle);
                       w.WriteI32(19);
                       w.WriteI32(5);
                   },
                   VARNOK_EOF)
                  .back(),
              20);
    // A count no reply could hold reads what there is, in both directions, and
    // the server's buffers are sized by the table rather than by the asking
    // (the frame alone would allow hundreds of MiB).
    const long peakBefore = PeakResidentKiB();
    EXPECT_EQ(read(REQUEST_READFIRSTRECORDBLOCK, counted(0x7FFFFFFF), VARNOK_EOF).size(), size_t(PartCount));
    EXPECT_EQ(read(REQUEST_READLASTRECORDBLOCK, counted(0x7FFFFFFF), VARNOK_BOF).size(), size_t(PartCount));
    // 32 * 1024 KiB is 32 MiB. RUSAGE_SELF counts the whole test process, the client's own buffers
    // included, and memory that was reserved but not touched does not show up in it.
    EXPECT_LT(PeakResidentKiB() - peakBefore, 32 * 1024);
}

TEST_F(MainCursorRequests, StaleAndForeignCursorHandlesAreInvalid) {
    auto client = LoggedIn();
    const uint32_t database = OpenDatabase(*client, "Stock");
    RemoteCursor cursor = Open(*client, database, "Parts");
    auto other = LoggedIn("pc2");
    const RemoteCursor foreign = Open(*other, OpenDatabase(*other, "Stock"), "Parts");

    // The request begins with a valid cursor and position of this session, so the handle to be
    // refused is the second one, which belongs to the other session.
    const Fill toForeign = Position(cursor, [&](auto& w) {
        TReplyFields out(w);
        w.WriteU32(foreign.Handle);
        WriteClientPosition(out, foreign.State.Key, false, false);
    });
    EXPECT_EQ(client->Ask(REQUEST_SETTOCURSOR, toForeign), VARNOK_REMOTEINVREQUEST);
    // This relies on handles that differ between sessions. If both sessions numbered theirs alike,
    // the foreign handle would name this client's own cursor and the request would succeed.
    EXPECT_EQ(client->Ask(REQUEST_SETTOBEGIN, U32(foreign.Handle)), VARNOK_REMOTEINVREQUEST);
    // The handle exists in this very session but belongs to a database, so the kind of object is
    // checked as well as the handle's existence.
    EXPECT_EQ(client->Ask(REQUEST_SETTOBEGIN, U32(database)), VARNOK_REMOTEINVREQUEST);

    EXPECT_EQ(client->Ask(REQUEST_FREECURSOR, U32(cursor.Handle)), 0);
    EXPECT_EQ(client->Ask(REQUEST_SETTOBEGIN, U32(cursor.Handle)), VARNOK_REMOTEINVREQUEST);
    // Freeing a cursor twice is an error and not a silent success, so a client must forget a
    // handle once it has freed it.
    EXPECT_EQ(client->Ask(REQUEST_FREECURSOR, U32(cursor.Handle)), VARNOK_REMOTEINVREQUEST);

    // Closing the database frees its cursors and their handles.
    const RemoteCursor again = Open(*client, database, "Parts");
    EXPECT_EQ(client->Ask(REQUEST_CLOSEDATADIR, U32(database)), 0);
    EXPECT_EQ(client->Ask(REQUEST_SETTOBEGIN, U32(again.Handle)), VARNOK_REMOTEINVREQUEST);
}

TEST_F(MainCursorRequests, AppendModifyAndDeleteChangeTheTable) {
    auto client = LoggedIn();
    const uint32_t database = OpenDatabase(*client, "Stock");
    RemoteCursor cursor = Open(*client, database, "Parts");
    // A reference into cursor.Fields. It stays valid because the code below assigns cursor.State
    // alone and leaves the vector as it is.
    const TFieldDescriptor& id = cursor.Fields[0];
    std::vector<uint8_t> record(cursor.RecordSize);
    // Flag byte 1 marks the field as present, and the value 77 follows it. The second field keeps
    // its zero flag and is therefore NULL.
    record[id.NullOffset()] = 1;
    PutInt32LE(record.data() + id.NullOffset() + 1, 77);
    ASSERT_EQ(client->Ask(REQUEST_APPENDRECORD, Position(cursor, [&](auto& w) {
        w.WriteField(record);
        w.WriteU8(1);
        w.WriteI32(0);  // no modified BLOBs
    })), 0);
    cursor.State = ReadState(*client, cursor);
    EXPECT_EQ(cursor.State.TableRecordCount, PartCount + 1);

    // The state returned by the append stands on the new record, so reading the current record
    // brings back id 77 as the server stored it. Later requests need that image, not the one built
    // by hand.
    ASSERT_EQ(client->Ask(REQUEST_GETCURRECORD, Position(cursor, [&](auto& w) {
        w.WriteField(record);
        w.WriteU8(0);
    })), 0);
    EXPECT_EQ(client->Reply->ReadU16(), 0);
    ReadState(*client, cursor);
    record = ReadImage(*client, cursor);
    EXPECT_EQ(IdOf(cursor, record), 77);
    PutInt32LE(record.data() + id.NullOffset() + 1, 78);
    ASSERT_EQ(client->Ask(REQUEST_MODIFYRECORD, Position(cursor, [&](auto& w) {
        w.WriteField(record);
        w.WriteU8(1);
        w.WriteU8(1);
        w.WriteI32(0);
    })), 0);
    cursor.State = ReadState(*client, cursor);
    // The image from before the change no longer matches the stored record.
    auto remove = [&] {
        return client->Ask(REQUEST_DELETERECORD, Position(cursor, [&](auto& w) {
            w.WriteField(record);
            w.WriteU8(1);
        }));
    };
    // The image already holds the new id 78, so the mismatch lies in other bytes of the record.
    // Even after its own modify a client must read the record again before it may delete it.
    EXPECT_EQ(remove(), VARNOK_KEYORRECDELETED);
    ASSERT_EQ(client->Ask(REQUEST_GETCURRECORD, Position(cursor, [&](auto& w) {
        w.WriteField(record);
        w.WriteU8(0);
    })), 0);
    client->Reply->ReadU16();
    ReadState(*client, cursor);
    record = ReadImage(*client, cursor);
    EXPECT_EQ(IdOf(cursor, record), 78);
    ASSERT_EQ(remove(), 0);
    // The append made 21 records and the delete brings the count back to 20.
    EXPECT_EQ(ReadState(*client, cursor).TableRecordCount, PartCount);
    // A record image of another size is malformed.
    EXPECT_EQ(client->Ask(REQUEST_APPENDRECORD, Position(cursor, [&](auto& w) {
        w.WriteField(std::vector<uint8_t>(cursor.RecordSize - 1));
        w.WriteU8(1);
        w.WriteI32(0);
    })), VARNOK_UNCOMPRESS);
}

TEST_F(MainCursorRequests, AnUpdateBlockForADeletedRecordReportsItInTheRecordNotAsAnError) {
    auto client = LoggedIn();
    const uint32_t database = OpenDatabase(*client, "Stock");
    RemoteCursor cursor = Open(*client, database, "Parts");
    ASSERT_EQ(client->Ask(REQUEST_READFIRSTRECORDBLOCK, [&](auto& w) {
        w.WriteU32(cursor.Handle);
        w.WriteI32(1);
    }), 0);
    // The result, the state and the count are read and dropped to reach the block. The single
    // image and its key are then sent back unchanged as the record to delete.
    client->Reply->ReadU16();
    ReadState(*client, cursor);
    client->Reply->ReadI32();
    std::vector<uint8_t> records;
    std::vector<uint8_t> keys;
    TRequestFields in(*client->Reply);
    ReadRecordBlock(in, 1, cursor.RecordSize, cursor.KeySize, records, keys);
    ASSERT_EQ(client->Ask(REQUEST_DELETERECORDBLOCK, [&](auto& w) {
        w.WriteU32(cursor.Handle);
        w.WriteI32(1);
        TReplyFields out(w);
        WriteRecordBlock(out, records, keys);
    }), 0);
    ReadState(*client, cursor);
    EXPECT_EQ(client->Reply->ReadI32(), 1);

    // An update request for the record deleted above: handle, old image, old key, then the new
    // field values. The image and key are still well formed, so the request is valid and only the
    // record is gone.
    auto values = [&](TMessageWriter& w) {
        w.WriteU32(cursor.Handle);
        w.WriteField(records);
        w.WriteField(keys);
        TReplyFields out(w);
        // One shape per field of the table, with widths 4 and 21. The list is written by these
        // shapes, so they must agree with the Parts table; the value {9, 0, 0, 0} is the number 9,
        // low byte first.
        const std::vector<TWireFieldShape> shapes = {{false, 4}, {false, 21}};
        std::vector<TWireFieldValue> list(2);
        list[0].Present = true;
        list[0].Value = {9, 0, 0, 0};
        WriteFieldValueList(out, shapes, list);
    };
    ASSERT_EQ(client->Ask(REQUEST_UPDATERECORDBLOCK, values), 0);
    ReadState(*client, cursor);
    // The request as a whole succeeds and reports 0 records changed. The failure is told in the
    // image that follows: first byte 1, then the error code in four bytes, low byte first.
    EXPECT_EQ(client->Reply->ReadI32(), 0);
    const std::vector<uint8_t> outcome = ReadImage(*client, cursor);
    EXPECT_EQ(outcome[0], 1);
    EXPECT_EQ(GetInt32LE(outcome.data() + 1), VARNOK_KEYORRECDELETED);
    // A value list that runs short is malformed.
    EXPECT_EQ(client->Ask(REQUEST_ADDRECORDBLOCK, [&](auto& w) {
        w.WriteU32(cursor.Handle);
        w.WriteField(records);
        w.WriteField(keys);
        w.WriteField(std::vector<uint8_t>(5));
    }), VARNOK_UNCOMPRESS);
}

TEST_F(MainCursorRequests, LocksAndSemaphoresAnswerTheirOutcome) {
    auto client = LoggedIn();
    const uint32_t database = OpenDatabase(*client, "Stock");
    RemoteCursor cursor = Open(*client, database, "Parts");
    auto other = LoggedIn("pc2");
    RemoteCursor rival = Open(*other, OpenDatabase(*other, "Stock"), "Parts");
    // Returns the outcome byte, 1 for done and 0 for not. The request's own code must be 0 in both
    // cases, so a semaphore held by someone else is an answer and not an error.
    auto semaphore = [](FrameClient& c, uint16_t code, const RemoteCursor& on, int32_t n) {
        EXPECT_EQ(c.Ask(code, [&](auto& w) {
            w.WriteU32(on.Handle);
            w.WriteI32(n);
        }), 0);
        return c.Reply->ReadU8();
    };
    EXPECT_EQ(semaphore(*client, REQUEST_LOCKSEMAPHORE, cursor, 3), 1);
    EXPECT_EQ(semaphore(*other, REQUEST_LOCKSEMAPHORE, rival, 3), 0);
    EXPECT_EQ(semaphore(*client, REQUEST_UNLOCKSEMAPHORE, cursor, 3), 1);
    EXPECT_EQ(semaphore(*other, REQUEST_LOCKSEMAPHORE, rival, 3), 1);

    EXPECT_EQ(client->Ask(REQUEST_LOCKTABLE, U32(cursor.Handle)), 0);
    // Unlike a semaphore, a table lock that is held elsewhere fails the request itself. The test
    // leaves open which code is returned and asks just that it is not 0.
    EXPECT_NE(other->Ask(REQUEST_LOCKTABLE, U32(rival.Handle)), 0);
    EXPECT_EQ(client->Ask(REQUEST_UNLOCKTABLE, U32(cursor.Handle)), 0);
    EXPECT_EQ(other->Ask(REQUEST_LOCKTABLE, U32(rival.Handle)), 0);
}

TEST_F(MainCursorRequests, FindRangeAndBookmarkMoveTheServerCursor) {
    auto client = LoggedIn();
    const uint32_t database = OpenDatabase(*client, "Stock");
    RemoteCursor cursor = Open(*client, database, "Parts");
    ASSERT_EQ(PartKey(21), (std::vector<uint8_t>{1, 0x80, 0, 0, 21}));  // as the state of an append shows
    ASSERT_EQ(client->Ask(REQUEST_FIND, Position(cursor, [&](auto& w) {
        TReplyFields out(w);
        WriteFindRequest(out, {PartKey(12), 1, false, 0, true});
    })), 0);
    EXPECT_EQ(client->Reply->ReadU8(), 1);
    cursor.State = ReadState(*client, cursor);
    EXPECT_EQ(cursor.State.RecNo, 12);
    EXPECT_EQ(IdOf(cursor, ReadImage(*client, cursor)), 12);

    // Both ends belong to the range: ids 5, 6, 7 and 8 make the 4 records expected below.
    ASSERT_EQ(client->Ask(REQUEST_SETRANGE, Position(cursor, [&](auto& w) {
        TReplyFields out(w);
        WriteRangeRequest(out, {PartKey(5), 1, PartKey(8), 1});
    })), 0);
    cursor.State = ReadState(*client, cursor);
    EXPECT_EQ(cursor.State.RecordCount, 4);
    // The start lies before the first record of the range, which is why one GETNEXTRECORD is
    // needed to land on record 5.
    ASSERT_EQ(client->Ask(REQUEST_SETTOBEGIN, U32(cursor.Handle)), 0);
    cursor.State = ReadState(*client, cursor);
    const std::vector<uint8_t> first = [&] {
        EXPECT_EQ(client->Ask(REQUEST_GETNEXTRECORD, Position(cursor, [](auto& w) { w.WriteI32(1); })), 0);
        EXPECT_EQ(client->Reply->ReadU16(), 0);
        cursor.State = ReadState(*client, cursor);
        return ReadImage(*client, cursor);
    }();
    // Record numbers count within the range, so the record with id 5 is number 1 here.
    EXPECT_EQ(cursor.State.RecNo, 1);
    EXPECT_EQ(IdOf(cursor, first), 5);
    ASSERT_EQ(client->Ask(REQUEST_RESETRANGE, Position(cursor)), 0);
    cursor.State = ReadState(*client, cursor);
    EXPECT_EQ(cursor.State.RecordCount, PartCount);

    // The handle is followed directly by the bookmark, without a client position, because the
    // bookmark itself says where the cursor is to stand.
    ASSERT_EQ(client->Ask(REQUEST_SETTOBOOKMARK, [&](auto& w) {
        w.WriteU32(cursor.Handle);
        TReplyFields out(w);
        WriteBookmarkRequest(out, {PartKey(3), false, false});
    }), 0);
    EXPECT_EQ(client->Reply->ReadU8(), 1);
    EXPECT_EQ(ReadState(*client, cursor).RecNo, 3);
    // A search key of another width than the index's is malformed.
    EXPECT_EQ(client->Ask(REQUEST_FIND, Position(cursor, [&](auto& w) {
        TReplyFields out(w);
        // Four bytes, where a key of this index has five: the leading 1 and the four bytes of the
        // id.
        WriteFindRequest(out, {std::vector<uint8_t>(4), 1, false, 0, false});
    })), VARNOK_UNCOMPRESS);

}

TEST_F(MainCursorRequests, LocateCloneBookmarkBlocksAndAddedRecordsAnswerTheirFields) {
    auto client = LoggedIn();
    const uint32_t database = OpenDatabase(*client, "Stock");
    RemoteCursor cursor = Open(*client, database, "Parts");
    const TFieldDescriptor& id = cursor.Fields[0];

    TWireLocateRequest locate;
    locate.FieldCount = 1;
    // Field numbers start at 1 while Fields starts at 0, so number 1 is Fields[0], the id.
    locate.FieldNumbers[0] = 1;
    // The values to search for travel as a full record image. Just the fields listed in
    // FieldNumbers need filling in; here that is the id, with its flag set to 1 and the value 9.
    locate.Values.assign(cursor.RecordSize, 0);
    locate.Values[id.NullOffset()] = 1;
    PutInt32LE(locate.Values.data() + id.NullOffset() + 1, 9);
    locate.WantRecord = true;
    ASSERT_EQ(client->Ask(REQUEST_LOCATE, Position(cursor, [&](auto& w) {
        TReplyFields out(w);
        WriteLocateRequest(out, locate);
    })), 0);
    EXPECT_EQ(client->Reply->ReadU8(), 1);
    cursor.State = ReadState(*client, cursor);
    EXPECT_EQ(cursor.State.RecNo, 9);
    EXPECT_EQ(IdOf(cursor, ReadImage(*client, cursor)), 9);

    ASSERT_EQ(client->Ask(REQUEST_CLONECURRECORD, Position(cursor)), 0);
    EXPECT_EQ(client->Reply->ReadU16(), 0);
    ReadState(*client, cursor);
    EXPECT_EQ(IdOf(cursor, ReadImage(*client, cursor)), 9);
    EXPECT_EQ(client->Reply->Remaining(), 0u);  // no BLOB buffers

    // From the bookmark of record 5, three records.
    ASSERT_EQ(client->Ask(REQUEST_READBOOKMARKRECORDBLOCK, [&](auto& w) {
        w.WriteU32(cursor.Handle);
        w.WriteI32(1);
        w.WriteField(PartKey(5));
        w.WriteU8(0);
        w.WriteI32(3);
    }), 0);
    EXPECT_EQ(client->Reply->ReadU16(), 0);
    ReadState(*client, cursor);
    // The count has to be exact before the block is read, because it sets how many images and keys
    // ReadRecordBlock takes from the reply. Their contents are not compared.
    ASSERT_EQ(client->Reply->ReadI32(), 3);
    std::vector<uint8_t> records;
    std::vector<uint8_t> keys;
    TRequestFields in(*client->Reply);
    ReadRecordBlock(in, 3, cursor.RecordSize, cursor.KeySize, records, keys);

    // A cached-update append returns the record with its new key.
    ASSERT_EQ(client->Ask(REQUEST_ADDRECORDBLOCK, [&](auto& w) {
        w.WriteU32(cursor.Handle);
        // An added record has no earlier image or key, so both are sent as zeros, but at their
        // full widths.
        w.WriteField(std::vector<uint8_t>(cursor.RecordSize));
        w.WriteField(std::vector<uint8_t>(cursor.KeySize));
        TReplyFields out(w);
        std::vector<TWireFieldValue> values(2);
        values[0] = {true, {50, 0, 0, 0}};
        WriteFieldValueList(out, std::vector<TWireFieldShape>{{false, 4}, {false, 21}}, values);
    }), 0);
    EXPECT_EQ(ReadState(*client, cursor).TableRecordCount, PartCount + 1);
    EXPECT_EQ(client->Reply->ReadI32(), 1);
    const std::vector<uint8_t> added = ReadImage(*client, cursor);
    // The first byte is 0 for a record that was stored, in contrast to the 1 that the failed
    // update of a deleted record brings back.
    EXPECT_EQ(added[0], 0);
    EXPECT_EQ(IdOf(cursor, added), 50);
    std::vector<uint8_t> key(cursor.KeySize);
    client->Reply->ReadField(key);
    // The primary key is the RecordID and not the first field. With 20 parts in the table the new
    // record gets 21, although its field holds 50; in the records made by the fixture the two
    // happen to agree.
    EXPECT_EQ(key, PartKey(PartCount + 1));

    // Requests whose reply is bare.
    for (const auto& [code, fill] : std::vector<std::pair<uint16_t, Fill>>{
             {REQUEST_CANCELRECORD, U32(cursor.Handle)},
             {REQUEST_FLUSHOSBUFFERS, U32(cursor.Handle)},
             {REQUEST_FLUSHBUFFERS,
              [&](auto& w) {
                  w.WriteU32(cursor.Handle);
                  for (int i = 0; i < 5; ++i) w.WriteU8(0);
              }},
             {REQUEST_CLOSECURSOR, U32(cursor.Handle)}}) {
        EXPECT_EQ(client->Ask(code, fill), 0) << code;
        EXPECT_EQ(client->Reply->Remaining(), 0u) << code;
    }
}

TEST_F(MainCursorRequests, TableExistsSizeAndDataHeaderOfClosedTables) {
    WithDatabase("Stock", Folder.Name("stock"), [](TDataDirectory& directory) {
        MakeNotes(directory, "Secret", {"hidden"}, "opensesame");
    });
    auto client = LoggedIn();
    const uint32_t database = OpenDatabase(*client, "Stock");
    auto exists = [&](const std::string& name) {
        return client->Ask(REQUEST_TABLEEXISTS, [&](auto& w) {
            w.WriteU32(database);
            w.WriteText(name);
        });
    };
    ASSERT_EQ(exists("parts"), 0);
    EXPECT_EQ(client->Reply->ReadU8(), 1);
    ASSERT_EQ(exists("Nope"), 0);
    EXPECT_EQ(client->Reply->ReadU8(), 0);
    EXPECT_EQ(exists("..\\stock\\Parts"), VARNOK_OSEACCES);

    const RemoteCursor cursor = Open(*client, database, "Parts");
    ASSERT_EQ(client->Ask(REQUEST_TABLESIZE, U32(cursor.Handle)), 0);
    EXPECT_GT(client->Reply->ReadI64(), 0);

    // Created but not opened on a table: GETDATAHEADER is given the table's name, so the header of
    // a closed table can be read.
    const uint32_t closed = NewCursor(*client, database);
    auto header = [&] {
        EXPECT_EQ(client->Ask(REQUEST_GETDATAHEADER, [&](auto& w) {
            w.WriteU32(closed);
            w.WriteText("Secret");
        }), 0);
        std::array<uint8_t, 512> data{};
        TRequestFields in(*client->Reply);
        ReadExactField(in, data);
        EXPECT_EQ(data[TDataFileLayout::EncryptedOffset], 1);
        return client->Reply->ReadText();
    };
    // Without the password the server asks for it; a client that has none
    // gets the engine's refusal.
    ASSERT_TRUE(client->Send(REQUEST_GETDATAHEADER, [&](auto& w) {
        w.WriteU32(closed);
        w.WriteText("Secret");
    }));
    std::vector<uint16_t> kinds;
    ASSERT_TRUE(AnswerCallbacks(*client, kinds));
    EXPECT_EQ(kinds, std::vector<uint16_t>{cbPassword});
    EXPECT_EQ(client->Reply->Code(), 10498);
    ASSERT_EQ(client->Ask(REQUEST_ADDPASSWORD, [](auto& w) { w.WriteText("opensesame"); }), 0);
    // The password is now known to the session, so the same request is answered at once, and the
    // text behind the header is the table's password.
    EXPECT_EQ(header(), "opensesame");
}

class MainBlobRequests : public MainCursorRequests {
public:
    void SetUp() override {
        // The base set-up goes first; the tables are then added to its Stock database before a
        // test logs in.
        MainCursorRequests::SetUp();
        WithDatabase("Stock", Folder.Name("stock"), [](TDataDirectory& directory) {
            MakeNotes(directory, "Notes", {"first value", "second value"});
            MakeNotes(directory, "Secret", {"hidden"}, "opensesame");
        });
    }

    // The next record of the cursor, which becomes its client position.
    std::vector<uint8_t> Next(FrameClient& client, RemoteCursor& cursor) {
        // One entry is asked for from the client's position. Storing the returned state makes the
        // next call go on from this record, so two calls in a row give records 1 and 2.
        EXPECT_EQ(client.Ask(REQUEST_GETNEXTRECORD, Position(cursor, [](auto& w) { w.WriteI32(1); })), 0);
        EXPECT_EQ(client.Reply->ReadU16(), 0);
        cursor.State = ReadState(client, cursor);
        return ReadImage(client, cursor);
    }
    // OPENBLOB of the memo; the record comes back with the buffer's handle.
    int Open(FrameClient& client, const RemoteCursor& cursor, std::vector<uint8_t>& record, std::string& value) {
        const int code = client.Ask(REQUEST_OPENBLOB, [&](auto& w) {
            w.WriteU32(cursor.Handle);
            // Field 2 is the memo, the one that MemoReference finds at Fields[1].
            w.WriteU16(2);
            w.WriteField(record);
            w.WriteU8(bomReadWrite);
            w.WriteU8(0);
            w.WriteU8(0);  // the client's flag byte, not read
        });
        // On a refusal record and value keep what they had, so a caller can go on using its old
        // image.
        if (code != 0) return code;
        // The image that comes back has a buffer handle in place of the stored reference. Later
        // BLOB requests and the modified-BLOB list find the buffer by it, so the caller's record
        // must be replaced.
        record = ReadImage(client, cursor);
        value.assign(size_t(client.Reply->ReadI32()), '\0');
        client.Reply->ReadField({reinterpret_cast<uint8_t*>(value.data()), value.size()});
        return 0;
    }
    using MainCursorRequests::Open;
    static int32_t MemoReference(const RemoteCursor& cursor, const std::vector<uint8_t>& record) {
        // In these tests a value above 0 refers to what is stored in the table, and a value below
        // 0 is the handle of an open buffer.
        return GetInt32LE(record.data() + cursor.Fields[1].NullOffset() + 1);
    }
    int Append(FrameClient& client, const RemoteCursor& cursor, const std::vector<uint8_t>& record,
               const std::vector<TWireModifiedBlobRef>& blobs = {}) {
        return client.Ask(REQUEST_APPENDRECORD, Position(cursor, [&](auto& w) {
            w.WriteField(record);
            w.WriteU8(1);
            TReplyFields out(w);
            WriteModifiedBlobList(out, blobs);
        }));
    }
};

TEST_F(MainBlobRequests, ARecordImageCannotPointAtAnotherRecordsBlobChain) {
    auto client = LoggedIn();
    const uint32_t database = OpenDatabase(*client, "Stock");
    RemoteCursor cursor = Open(*client, database, "Notes");
    ASSERT_TRUE(cursor.HeaderBlock);
    const std::vector<uint8_t> first = Next(*client, cursor);
    ASSERT_GT(MemoReference(cursor, first), 0);

    // A new record that copies the stored reference of record 1.
    std::vector<uint8_t> copy(cursor.RecordSize);
    const size_t memo = cursor.Fields[1].NullOffset();
    // Nine bytes are the memo's flag and the eight bytes behind it, the first four of which are
    // the reference that MemoReference reads.
    std::memcpy(copy.data() + memo, first.data() + memo, 9);
    EXPECT_EQ(Append(*client, cursor, copy), VARNOK_INVALIDBLOBHANDLE);
    // Nor may a modify or OPENBLOB name it from another record, or a handle
    // that no buffer of this cursor has.
    std::vector<uint8_t> second = Next(*client, cursor);
    std::memcpy(second.data() + memo, first.data() + memo, 9);
    EXPECT_EQ(client->Ask(REQUEST_MODIFYRECORD, Position(cursor, [&](auto& w) {
        w.WriteField(second);
        w.WriteU8(1);
        w.WriteU8(1);
        w.WriteI32(0);
    })), VARNOK_INVALIDBLOBHANDLE);
    std::string value;
    EXPECT_EQ(Open(*client, cursor, second, value), VARNOK_INVALIDBLOBHANDLE);
    // A buffer opened from record 1 cannot become record 2's value either.
    std::vector<uint8_t> opened = first;
    ASSERT_EQ(Open(*client, cursor, opened, value), 0);
    // The handle is a real one of this cursor, but its buffer was opened from record 1. Whether
    // the buffer exists is therefore not enough; it must also belong to the record being written.
    PutInt32LE(second.data() + memo + 1, MemoReference(cursor, opened));
    EXPECT_EQ(client->Ask(REQUEST_MODIFYRECORD, Position(cursor, [&](auto& w) {
        w.WriteField(second);
        w.WriteU8(1);
        w.WriteU8(1);
        w.WriteI32(0);
    })), VARNOK_INVALIDBLOBHANDLE);
    EXPECT_EQ(Append(*client, cursor, second), VARNOK_INVALIDBLOBHANDLE);
    // Negative like a buffer handle, but no buffer has it.
    PutInt32LE(copy.data() + memo + 1, -12345);
    EXPECT_EQ(Append(*client, cursor, copy), VARNOK_INVALIDBLOBHANDLE);
    // NULL is fine.
    std::vector<uint8_t> empty(cursor.RecordSize);
    EXPECT_EQ(Append(*client, cursor, empty), 0);
}

TEST_F(MainBlobRequests, ValuesTravelWholeThroughOpenBlobAndTheModifiedBlobList) {
    auto client = LoggedIn();
    const uint32_t database = OpenDatabase(*client, "Stock");
    RemoteCursor cursor = Open(*client, database, "Notes");
    // Both records read ahead in one reply: the server cursor stands past the
    // first, whose value still opens.
    ASSERT_EQ(client->Ask(REQUEST_GETNEXTRECORD, Position(cursor, [](auto& w) { w.WriteI32(2); })), 0);
    ASSERT_EQ(client->Reply->ReadU16(), 0);
    // Just the first of the two entries is read. Its state becomes the client's position, while
    // the server itself has already gone on to the second record.
    cursor.State = ReadState(*client, cursor);
    std::vector<uint8_t> first = ReadImage(*client, cursor);
    std::string value;
    ASSERT_EQ(Open(*client, cursor, first, value), 0);
    EXPECT_EQ(value, "first value");
    EXPECT_LT(MemoReference(cursor, first), 0);

    // A new record: its memo opened empty, filled through the list.
    std::vector<uint8_t> added(cursor.RecordSize);
    // The memo of an all-zero record is NULL. Opening it gives an empty value and still puts a
    // buffer handle into the record, which the list entry below needs.
    ASSERT_EQ(Open(*client, cursor, added, value), 0);
    EXPECT_EQ(value, "");
    // 70000 bytes are more than a 16-bit length can express, so a value cut or wrapped on the way
    // would show in the comparison below.
    const std::string text(70000, 'x');
    // The cast to unsigned keeps the bits of the negative handle. The entry points into text
    // rather than owning a copy, so text must outlive the request.
    const TWireModifiedBlobRef blob{uint32_t(MemoReference(cursor, added)), 0,
                                    {reinterpret_cast<const uint8_t*>(text.data()), text.size()}};
    ASSERT_EQ(Append(*client, cursor, added, {blob}), 0);
    cursor.State = ReadState(*client, cursor);
    ASSERT_EQ(client->Ask(REQUEST_GETCURRECORD, Position(cursor, [&](auto& w) {
        w.WriteField(added);
        w.WriteU8(0);
    })), 0);
    client->Reply->ReadU16();
    ReadState(*client, cursor);
    std::vector<uint8_t> stored = ReadImage(*client, cursor);
    ASSERT_EQ(Open(*client, cursor, stored, value), 0);
    EXPECT_EQ(value, text);

    // Piecewise reads never answer more than the value holds; a PUTBLOB count
    // beyond its data is malformed.
    ASSERT_EQ(client->Ask(REQUEST_GETBLOB, [&](auto& w) {
        w.WriteU32(cursor.Handle);
        w.WriteU16(2);
        w.WriteField(stored);
        // Offset 69990 in a value of 70000 bytes leaves 10, however many bytes are asked for.
        w.WriteI32(69990);
        w.WriteI32(0x7FFFFFFF);
        w.WriteU8(0);
    }), 0);
    EXPECT_EQ(client->Reply->ReadI32(), 10);
    EXPECT_EQ(client->Ask(REQUEST_PUTBLOB, [&](auto& w) {
        w.WriteU32(cursor.Handle);
        w.WriteU16(2);
        w.WriteField(stored);
        w.WriteI32(0);
        // The count claims 1 GiB while four bytes of data follow. The two must be compared before
        // the count is used.
        w.WriteI32(1 << 30);
        w.WriteField(std::vector<uint8_t>(4));
        w.WriteU8(0);
    }), VARNOK_UNCOMPRESS);
    // Puts the handle, field number and record image that the BLOB requests share before the
    // fields of each. The inner filler is copied because the returned lambda outlives the
    // parameter.
    auto onBlob = [&](const Fill& more) {
        return [&, more](TMessageWriter& w) {
            w.WriteU32(cursor.Handle);
            w.WriteU16(2);
            w.WriteField(stored);
            more(w);
        };
    };
    ASSERT_EQ(client->Ask(REQUEST_TRUNCATEBLOB, onBlob([](auto& w) {
        w.WriteI32(3);
        w.WriteU8(0);
    })), 0);
    // Truncating changes the buffer and not the record: the image comes back the same, with the
    // same handle, so stored can be used for the requests that follow.
    EXPECT_EQ(ReadImage(*client, cursor), stored);
    ASSERT_EQ(client->Ask(REQUEST_GETBLOBSIZE, onBlob([](auto& w) { w.WriteU8(0); })), 0);
    EXPECT_EQ(client->Reply->ReadI32(), 3);
    EXPECT_EQ(client->Ask(REQUEST_FREEBLOB, onBlob([](auto& w) { w.WriteU8(0); })), 0);
    EXPECT_EQ(client->Ask(REQUEST_GETBLOBSIZE, onBlob([](auto& w) { w.WriteU8(0); })), VARNOK_INVALIDBLOBHANDLE);
    EXPECT_EQ(client->Ask(REQUEST_FREEALLBLOBS, [&](auto& w) {
        w.WriteU32(cursor.Handle);
        w.WriteU8(1);
    }), 0);
    EXPECT_EQ(Open(*client, cursor, first, value), VARNOK_INVALIDBLOBHANDLE);  // its buffer went too

    // A list entry for a buffer this cursor does not have.
    const TWireModifiedBlobRef stray{uint32_t(-424242), 0, {}};
    EXPECT_EQ(Append(*client, cursor, std::vector<uint8_t>(cursor.RecordSize), {stray}), VARNOK_REMOTEINVREQUEST);
}

TEST_F(MainBlobRequests, WhileAnOpenWaitsForAPasswordItsObjectsAreRefusedToNestedRequests) {
    auto client = LoggedIn();
    const uint32_t database = OpenDatabase(*client, "Stock");
    const uint32_t cursor = NewCursor(*client, database);
    auto open = [&] {
        // Send alone, because the server answers first with a callback. The reply to this open is
        // read at the end of the test, after the nested requests have had theirs.
        return client->Send(REQUEST_OPENCURSOR, [&](auto& w) {
            w.WriteU32(cursor);
            w.WriteText("Secret");
            w.WriteU8(0);
            w.WriteU8(0);
        });
    };
    ASSERT_TRUE(open());
    ASSERT_TRUE(client->Receive());
    ASSERT_EQ(client->Reply->Code(), VARNOK_REMOTECALLBACK);
    EXPECT_EQ(ReadCallbackMessage(*client->Reply, WireVersion, 0).Kind, cbPassword);
    // The pending open is still using this cursor, its database and the session, so freeing,
    // closing and logging out must all be refused until it has finished.
    EXPECT_EQ(client->Ask(REQUEST_FREECURSOR, U32(cursor)), VARNOK_REMOTEINVREQUEST);
    EXPECT_EQ(client->Ask(REQUEST_CLOSEDATADIR, U32(database)), VARNOK_REMOTEINVREQUEST);
    EXPECT_EQ(client->Ask(REQUEST_LOGOUT), VARNOK_REMOTEINVREQUEST);
    // Other requests are served meanwhile: the password arrives this way.
    EXPECT_EQ(client->Ask(REQUEST_ADDPASSWORD, [](auto& w) { w.WriteText("opensesame"); }), 0);
    TCallbackAnswer retry;
    // Retry makes the server try the open again, which now succeeds because the password was added
    // while it waited.
    retry.Retry = true;
    ASSERT_TRUE(client->Send(REQUEST_CALLBACKRESPONSE, [&](auto& w) { WriteCallbackAnswer(w, cbPassword, retry); }));
    // This is the reply to the OPENCURSOR sent at the start. Once it has arrived the cursor and
    // database are no longer in use, and the requests refused above go through.
    ASSERT_TRUE(client->Receive());
    EXPECT_EQ(client->Reply->Code(), 0);
    EXPECT_EQ(client->Ask(REQUEST_FREECURSOR, U32(cursor)), 0);
    EXPECT_EQ(client->Ask(REQUEST_CLOSEDATADIR, U32(database)), 0);
}

}  // namespace
}  // namespace varnok4

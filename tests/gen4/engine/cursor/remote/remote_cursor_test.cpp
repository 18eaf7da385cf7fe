// The remote cursor against a server played from canned replies: the bytes of
// each request, the reply's fields taken into the cursor, the read-ahead of
// next and prior records, the resend rule and the errors of a reply.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "gen4/engine/cursor/editing_test_support.h"
#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_test_support.h"
#include "gen4/engine/formats/table_stream_format.h"
#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/core/request_codes.h"
#include "gen4/engine/cursor/remote/cursor_wire.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/filters/filter.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/support/expr_stream.h"
#include "gen4/engine/cursor/remote/remote_cursor_test_support.h"
#include "gen4/engine/cursor/remote/wire_fields_support.h"

using namespace varnok4;
using namespace varnok4_test;
using namespace varnok4_test::editing;

namespace {

// The two handles differ, so a request that carried the wrong one would fail its comparison. Each
// open in this file is answered with the same CursorHandle, so two cursors open at once can be
// told apart only by their positions.
constexpr uint32_t DatabaseHandle = 0xD1;
constexpr uint32_t CursorHandle = 0x77;

// Lowest byte first, the order of the wire: U32(0x1234) is {0x34, 0x12, 0, 0}. A negative number
// goes through a cast to uint32_t, so -5 becomes {0xFB, 0xFF, 0xFF, 0xFF}.
Bytes U32(uint32_t value) { return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)}; }
Bytes U16(uint16_t value) { return {uint8_t(value), uint8_t(value >> 8)}; }
// The bytes alone, with no length and no closing zero. An empty string gives a field of no bytes,
// which still counts as a field when lists are compared.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Runs one of the wire writers into a payload and cuts that payload into fields again, because the
// canned replies are kept as lists of fields. A plain function pointer takes only lambdas without
// captures, so the object travels through `what`, and the lambda must cast it back to the type the
// caller passed.
std::vector<Bytes> Fields(void (*write)(TWireFieldWriter&, const void*), const void* what) {
    testing_wire::PayloadWriter writer;
    write(writer, what);
    return testing_wire::SplitFields(writer.Payload);
}

// What a test wants a reply to say about the cursor's position. The defaults stand on record 1 of
// 3, but Key starts empty and has to be given the width of the order the cursor will be in, or the
// client refuses the reply. Designated initializers must name the members in the order they are
// declared here.
struct StateSpec {
    int32_t RecNo = 1;
    int32_t RecordCount = 3;
    Bytes Key;
    bool Bof = false;
    bool Eof = false;
    // Kept apart from RecordCount, so that a filter or range reply can say 1 or 2 records while
    // the table itself still has 3.
    int32_t TableRecordCount = 3;
};

std::vector<Bytes> StateFields(const StateSpec& spec) {
    TWireCursorState state;
    state.RecNo = spec.RecNo;
    // The physical number repeats RecNo, which is why the tests may expect GetPhysicalRecNo, and
    // the number of a noted record lock, to be the RecNo they scripted.
    state.PhysicalRecNo = spec.RecNo;
    state.RecordCount = spec.RecordCount;
    state.PhysicalRecordCount = spec.TableRecordCount;
    // The auto-increment value and the update time only fill their places in the state; the tests
    // of this file do not compare them.
    state.LastAutoIncValue = 9;
    state.LastUpdated = 45000.5;
    state.TableRecordCount = spec.TableRecordCount;
    state.Key = spec.Key;
    state.Bof = spec.Bof;
    state.Eof = spec.Eof;
    return Fields([](TWireFieldWriter& w, const void* s) { WriteCursorState(w, *static_cast<const TWireCursorState*>(s)); },
                  &state);
}

// Copies the fields to the end of `to`. The two must be different lists, since a vector may not
// insert a range of itself.
void Append(std::vector<Bytes>& to, const std::vector<Bytes>& fields) { to.insert(to.end(), fields.begin(), fields.end()); }

// Holds a scripted server beside a real local engine. The local tables "stock" and "notes" supply
// the header blocks, key widths and record images for the canned replies, so what the remote
// cursor makes of a reply can be compared with a local cursor on the same definition. A test
// queues replies, calls the cursor, then looks at the requests in Sent.
class RemoteCursorTest : public ::testing::Test {
protected:
    RemoteCursorTest() {
        Server.Script.Engine = &Local.Program.Engine;
        Local.MakeTable("stock", Stock.Definition);
        Local.MakeTable("notes", Notes);
        Shape = Local.Open("stock");
        NotesShape = Local.Open("notes");
        RemoteSession = Local.Program.NewSession();
        RemoteSession->SetSessionType(stRemote);
        Database = std::make_unique<TDataDirectory>(*RemoteSession, "Stock", "");
        // The handle is set directly instead of being fetched by a request, so the first request a
        // test sees in Sent is the creation of its cursor.
        Database->SetRemoteHandle(DatabaseHandle);
    }

    // The table header block a server sends with the first open of the table.
    std::vector<Bytes> HeaderFields(bool readOnly, TDataCursor* shape = nullptr) {
        // This local hides the member of the same name, so the lines below read the table passed
        // in, or stock when none was.
        TDataCursor* Shape = shape != nullptr ? shape : this->Shape.get();
        std::array<uint8_t, 512> data{}, index{}, blob{};
        std::string password;
        Shape->GetDataHeader(data, password);
        Shape->GetIndexHeader(index);
        Shape->GetBlobHeader(blob);
        TWireTableHeaders headers;
        headers.ReadOnly = readOnly;
        headers.DataHeader = data;
        headers.WithPassword = true;
        // Field numbers start at 1 and the last one is the count itself, unlike the index slots
        // below, which start at 0.
        for (int32_t n = 1; n <= Shape->GetFieldCount(); ++n)
            headers.FieldDescriptors.push_back(Shape->GetPhysicalFieldDescriptorAt(n)->Bytes);
        headers.IndexHeader = index;
        // The bound is inclusive: a table whose index count is 2 sends the descriptors of slots 0,
        // 1 and 2. The text index is outside this run and is sent from its own slot.
        for (int32_t slot = 0; slot <= Shape->GetIndexCount(); ++slot)
            headers.IndexDescriptors.push_back(Shape->GetIndexDescriptor(slot).Bytes);
        headers.TextIndexDescriptor = Shape->GetIndexDescriptor(TextIndexSlot).Bytes;
        headers.BlobHeader = blob;
        return Fields([](TWireFieldWriter& w, const void* h) { WriteTableHeaders(w, *static_cast<const TWireTableHeaders*>(h)); },
                      &headers);
    }

    // A key of the primary index's width (and of natural order's) for record `n`.
    Bytes PrimaryKey(uint8_t n) const {
        // Zeros with `n` in the last byte, so n must be below 256. The width is that of the order
        // Shape is in at the moment of the call: once a fixture has switched Shape to another
        // index, this no longer builds a primary key. The memo tests use it for the notes table as
        // well, which needs both tables to have primary keys of one width.
        Bytes key(size_t(Shape->GetBookmarkSize()), 0);
        key.back() = n;
        return key;
    }

    // Creates and opens a remote cursor; the open reply carries the header block
    // when `headers`.
    std::unique_ptr<TDataCursor> OpenRemote(bool headers = true, bool readOnly = false,
                                            const std::string& name = "stock") {
        // Any name other than "stock" gets the notes table's headers and key width.
        TDataCursor* shape = name == "stock" ? Shape.get() : NotesShape.get();
        // Replies are taken in the order they were queued, so this one answers the create request
        // and the one below the open. A reply left over from earlier would be taken first and
        // shift them both, so tests queue their own replies after this call.
        Server.Script.Replies.push_back({.Fields = {U32(CursorHandle)}});
        CannedReply open;
        if (headers) Append(open.Fields, HeaderFields(readOnly, shape));
        // Built from the chosen table's own bookmark size rather than with PrimaryKey, which
        // measures the stock table.
        Bytes key(size_t(shape->GetBookmarkSize()), 0);
        key.back() = 1;
        // The cursor starts on record 1 with BOF set. That is why the first request that carries a
        // position shows PrimaryKey(1), {1}, {0} in the tests.
        Append(open.Fields, StateFields({.Key = key, .Bof = true}));
        // The number of the index in use closes the open reply; 0 is the primary index slot.
        // Without this byte the reply is refused as cut short.
        open.Fields.push_back({0});
        Server.Script.Replies.push_back(open);
        auto cursor = std::make_unique<TDataCursor>(*Database);
        cursor->SetTableName(name);
        cursor->OpenCursor();
        return cursor;
    }

    // An entry of a next or prior reply.
    std::vector<Bytes> Entry(uint16_t result, uint8_t n, const std::string& code, bool eof = false) {
        // An entry is the 16-bit result, then the state, then the record's image, and it has all
        // three even when the result is an end-of-file code. `n` becomes both the record number
        // and the last byte of the key. BOF is never set here, so an entry with VARNOK_BOF tells
        // it by its result alone.
        std::vector<Bytes> fields{U16(result)};
        Append(fields, StateFields({.RecNo = n, .Key = PrimaryKey(n), .Eof = eof}));
        fields.push_back(StockRow(*Shape, code, n));
        return fields;
    }

    // Needs at least one request sent. The reference points into the script's list, so use it
    // before the next request or copy it, as the filter test does.
    const SentRequest& LastSent() const { return Server.Script.Sent.back(); }

    // The order of the members matters. They are destroyed from the last to the first, so the
    // database directory goes before the engine whose session it uses, and the scripted server
    // goes last. Cursors held by a test or a derived fixture are gone before that and can still
    // send their free request.
    CannedServerScope Server;
    CursorProgram Local;
    StockDefinition Stock;
    // A table with a memo field: Id (integer), Notes (memo).
    CursorTableDefinition Notes{LayOut({MakeField(1, "Id", dtInteger), MakeField(2, "Notes", dtBlob, 0, dstMemo)})};
    std::unique_ptr<TDataCursor> Shape;
    std::unique_ptr<TDataCursor> NotesShape;
    TDataSession* RemoteSession = nullptr;
    std::unique_ptr<TDataDirectory> Database;
};

TEST_F(RemoteCursorTest, CreateAndOpenSendTheirFieldsAndTakeHeadersAndState) {
    auto cursor = OpenRemote();
    ASSERT_EQ(Server.Script.Sent.size(), 2u);
    EXPECT_EQ(Server.Script.Sent[0].Code, REQUEST_CREATECURSOR);
    // There is no cursor handle yet, so the create request names the database. The single field of
    // its reply is the handle that the open request below, and those after it, begin with.
    EXPECT_EQ(Server.Script.Sent[0].Fields, (std::vector<Bytes>{U32(DatabaseHandle)}));
    EXPECT_EQ(Server.Script.Sent[1].Code, REQUEST_OPENCURSOR);
    EXPECT_EQ(Server.Script.Sent[1].Fields, (std::vector<Bytes>{U32(CursorHandle), Text("stock"), {0}, {0}}));

    EXPECT_TRUE(cursor->Active);
    EXPECT_EQ(cursor->GetFieldCount(), Shape->GetFieldCount());
    EXPECT_EQ(cursor->GetRecordSize(), Shape->GetRecordSize());
    EXPECT_EQ(cursor->GetIndexCount(), 2);
    EXPECT_EQ(cursor->GetBookmarkSize(), Shape->GetBookmarkSize());
    EXPECT_EQ(cursor->GetRecordCount(), 3);
    EXPECT_EQ(cursor->GetRecNo(), 1);
    EXPECT_TRUE(cursor->Position.Bof);
    EXPECT_FALSE(cursor->ReadOnly);

    // A second cursor on the table gets no header block: its reply starts with
    // the state, and the table it shares keeps the headers of the first.
    auto second = OpenRemote(false);
    EXPECT_TRUE(second->Active);
    EXPECT_EQ(second->GetFieldCount(), Shape->GetFieldCount());
    EXPECT_EQ(second->GetRecordCount(), 3);
}

TEST_F(RemoteCursorTest, AReadOnlyHeaderBlockMakesTheCursorReadOnly) {
    // The second argument changes only the ReadOnly flag inside the header block, so the cursor's
    // ReadOnly can have come from nowhere but the server's headers.
    auto cursor = OpenRemote(true, true);
    EXPECT_TRUE(cursor->ReadOnly);
}

// Each case sends a good header block and then one broken tail. The client must report all of them
// with the same code and must not stay half open, although the headers had already been read when
// the fault showed.
TEST_F(RemoteCursorTest, AnOpenReplyThatDoesNotFitLeavesTheCursorClosed) {
    struct Case {
        const char* Name;
        std::vector<Bytes> Tail;  // after the header block
    };
    const std::vector<Case> cases = {
        {"key of another width", [&] {
             // Three bytes are not the width of the primary key. The state decodes as a message,
             // but its key does not belong to the order the cursor would be in.
             auto fields = StateFields({.Key = Bytes(3, 0)});
             fields.push_back({0});
             return fields;
         }()},
        {"index number beyond the slots", [&] {
             auto fields = StateFields({.Key = PrimaryKey(1)});
             // The table has two indexes, so slot 40 does not exist. The state in front of it is
             // good, which leaves the index number as the only reason to refuse.
             fields.push_back({40});
             return fields;
         }()},
        {"reply cut after the state", StateFields({.Key = PrimaryKey(1)})},
    };
    for (const Case& c : cases) {
        Server.Script.Replies.push_back({.Fields = {U32(CursorHandle)}});
        CannedReply open{.Fields = HeaderFields(false)};
        Append(open.Fields, c.Tail);
        Server.Script.Replies.push_back(open);
        TDataCursor cursor(*Database);
        cursor.SetTableName("stock");
        try {
            cursor.OpenCursor();
            ADD_FAILURE() << c.Name;
        } catch (const EVARNOKEngineError& error) {
            EXPECT_EQ(error.ErrorCode, VARNOK_UNCOMPRESS) << c.Name;
        }
        EXPECT_FALSE(cursor.Active) << c.Name;
        // Drops whatever the failed open left in the queue, so that the next case's create request
        // meets its own reply. The cursor itself is destroyed only after this line, at the end of
        // the pass.
        Server.Script.Replies.clear();
    }
}

TEST_F(RemoteCursorTest, NextRecordsComeFromOneRequestUntilTheReadAheadIsUsed) {
    auto cursor = OpenRemote();
    // The number of records to ask for at once. It travels as the last field of the request,
    // U32(3) below, and the server may answer with fewer entries.
    cursor->Remote.RemoteReadCount = 3;
    CannedReply next;
    Append(next.Fields, Entry(0, 1, "A1"));
    Append(next.Fields, Entry(0, 2, "B2"));
    // The third entry has the end-of-file result, so one reply can carry the records and the news
    // that there are no more.
    Append(next.Fields, Entry(VARNOK_EOF, 3, "B2", true));
    Server.Script.Replies.push_back(next);
    const size_t before = Server.Script.Sent.size();

    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    EXPECT_EQ(CodeOf(*cursor, record.data()), "A1");
    EXPECT_EQ(LastSent().Code, REQUEST_GETNEXTRECORD);
    // Handle, then the position the client stood on (BOF), then the count.
    EXPECT_EQ(LastSent().Fields, (std::vector<Bytes>{U32(CursorHandle), PrimaryKey(1), {1}, {0}, U32(3)}));
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    EXPECT_EQ(CodeOf(*cursor, record.data()), "B2");
    // The position moves with the entry handed out, not with the reply: after the second record it
    // is 2, though the reply already holds the state of record 3.
    EXPECT_EQ(cursor->GetRecNo(), 2);
    EXPECT_EQ(cursor->GetNextRecord(record.data()), VARNOK_EOF);
    EXPECT_TRUE(cursor->Position.Eof);
    // Three calls and one request: entries two and three came from the read-ahead.
    EXPECT_EQ(Server.Script.Sent.size(), before + 1);

    // Used up, the next call asks again, from where the client stands.
    Server.Script.Replies.push_back({.Fields = Entry(VARNOK_EOF, 3, "B2", true)});
    EXPECT_EQ(cursor->GetNextRecord(record.data()), VARNOK_EOF);
    EXPECT_EQ(Server.Script.Sent.size(), before + 2);
    // Fields 2 and 3 are the BOF and EOF flags. The first request had them as 1 and 0; now they
    // are 0 and 1, taken from the state of the last entry used.
    EXPECT_EQ(LastSent().Fields[2], (Bytes{0}));
    EXPECT_EQ(LastSent().Fields[3], (Bytes{1}));
}

TEST_F(RemoteCursorTest, AnotherMoveOrTheOtherDirectionDropsTheReadAhead) {
    auto cursor = OpenRemote();
    cursor->Remote.RemoteReadCount = 3;
    CannedReply next;
    Append(next.Fields, Entry(0, 1, "A1"));
    Append(next.Fields, Entry(0, 2, "B2"));
    // Two entries come for the three asked, and only the first is used. B2 is left in the
    // read-ahead for the moves below to drop.
    Server.Script.Replies.push_back(next);
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);

    Server.Script.Replies.push_back({.Fields = Entry(VARNOK_BOF, 1, "A1")});
    EXPECT_EQ(cursor->GetPriorRecord(record.data()), VARNOK_BOF);
    EXPECT_EQ(LastSent().Code, REQUEST_GETPRIORRECORD);

    Server.Script.Replies.push_back({.Fields = StateFields({.Key = PrimaryKey(1), .Bof = true})});
    cursor->SetToBegin();
    EXPECT_EQ(LastSent().Code, REQUEST_SETTOBEGIN);
    // An absolute move needs only the handle. Where the client stood makes no difference to the
    // result, so no key or flags go along.
    EXPECT_EQ(LastSent().Fields, (std::vector<Bytes>{U32(CursorHandle)}));
    Server.Script.Replies.push_back({.Fields = Entry(0, 1, "A1")});
    const size_t before = Server.Script.Sent.size();
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    // If the old B2 had survived the moves, this read would have been served from it without a
    // request, and the count would not have grown.
    EXPECT_EQ(Server.Script.Sent.size(), before + 1);
}

TEST_F(RemoteCursorTest, SwitchingIndexSendsTheOldPositionAndTakesTheNewKeyWidth) {
    auto cursor = OpenRemote();
    const int32_t byCodeKeySize = Stock.Definition.Indexes[ByCodeIndex].KeySize();
    // If the two widths were equal, the checks of the reply's key width below would prove nothing.
    ASSERT_NE(byCodeKeySize, cursor->GetBookmarkSize());
    Bytes byCodeKey(size_t(byCodeKeySize), 0x41);
    Server.Script.Replies.push_back({.Fields = StateFields({.RecNo = 2, .Key = byCodeKey})});
    cursor->SetIndexName("ByCode");
    EXPECT_EQ(LastSent().Code, REQUEST_SETINDEXNAME);
    // The position is still the old one, in the primary key's width with BOF set, because the
    // server is standing in the old order until it has run the request. The last byte is the
    // natural order flag, 0 for a named index.
    EXPECT_EQ(LastSent().Fields,
              (std::vector<Bytes>{U32(CursorHandle), PrimaryKey(1), {1}, {0}, Text("ByCode"), {0}}));
    EXPECT_EQ(cursor->GetIndexName(), "ByCode");
    EXPECT_EQ(cursor->GetBookmarkSize(), byCodeKeySize);
    Bytes bookmark(static_cast<size_t>(byCodeKeySize));
    cursor->GetBookmark(bookmark.data());
    EXPECT_EQ(bookmark, byCodeKey);

    // A reply whose key has the old width no longer fits.
    Server.Script.Replies.push_back({.Fields = StateFields({.Key = PrimaryKey(1)})});
    // The cursor is now in ByCode, so the same primary key that fitted before the switch is
    // refused.
    EXPECT_THROW(cursor->SetToEnd(), EVARNOKEngineError);
}

TEST_F(RemoteCursorTest, NaturalOrderTravelsAsItsFlagAndTheEmptyNameIsThePrimaryIndex) {
    auto cursor = OpenRemote();
    ASSERT_NE(cursor->GetBookmarkSize(), int32_t(NaturalOrderKeySize));
    const Bytes recordKey = U32(2);
    Server.Script.Replies.push_back({.Fields = StateFields({.RecNo = 2, .Key = recordKey})});
    cursor->SwitchToIndex(NaturalOrderIndex);
    EXPECT_EQ(LastSent().Code, REQUEST_SETINDEXNAME);
    // Natural order has no name to send: the name field is empty and the flag after it is 1. The
    // same empty name with flag 0 asks for the primary index, as the switch back below shows.
    EXPECT_EQ(LastSent().Fields, (std::vector<Bytes>{U32(CursorHandle), PrimaryKey(1), {1}, {0}, {}, {1}}));
    EXPECT_TRUE(cursor->IsNaturalOrder());
    EXPECT_EQ(cursor->GetPhysicalRecNo(), 2);
    Bytes bookmark(NaturalOrderKeySize);
    cursor->GetBookmark(bookmark.data());
    EXPECT_EQ(bookmark, recordKey);

    // Later requests stand on the 4-byte position.
    Server.Script.Replies.push_back({.Fields = StateFields({.RecNo = 3, .Key = U32(3), .Eof = true})});
    cursor->SetToEnd();
    Server.Script.Replies.push_back({.Fields = StateFields({.RecNo = 3, .Key = U32(3)})});
    cursor->Refresh();
    // The key has the 4 bytes of a record number now, and EOF is set from the SetToEnd reply. The
    // reply to this refresh clears it, so the next request carries 0 and 0.
    EXPECT_EQ(LastSent().Fields, (std::vector<Bytes>{U32(CursorHandle), U32(3), {0}, {1}}));

    Server.Script.Replies.push_back({.Fields = StateFields({.RecNo = 3, .Key = PrimaryKey(3)})});
    cursor->SwitchToIndex(PrimaryIndexSlot);
    EXPECT_EQ(LastSent().Fields, (std::vector<Bytes>{U32(CursorHandle), U32(3), {0}, {0}, {}, {0}}));
    EXPECT_EQ(cursor->GetIndexNumber(), PrimaryIndexSlot);

    // A reply in another order's width leaves the cursor in the order it had,
    // on the position it had.
    Server.Script.Replies.push_back({.Fields = StateFields({.RecNo = 1, .Key = PrimaryKey(1)})});
    // The reply has the width of the primary key, while the order asked for has 4-byte keys. The
    // cursor may take over the new order and position only once the reply fits. Had it taken them
    // early, the record number would be 1 here and the refresh below would send the wrong key.
    ExpectEngineError(VARNOK_UNCOMPRESS, [&] { cursor->SwitchToIndex(NaturalOrderIndex); });
    EXPECT_EQ(cursor->GetIndexNumber(), PrimaryIndexSlot);
    EXPECT_EQ(cursor->GetPhysicalRecNo(), 3);
    Server.Script.Replies.push_back({.Fields = StateFields({.RecNo = 3, .Key = PrimaryKey(3)})});
    cursor->Refresh();
    EXPECT_EQ(LastSent().Fields, (std::vector<Bytes>{U32(CursorHandle), PrimaryKey(3), {0}, {0}}));
}

TEST_F(RemoteCursorTest, PositioningRequestsCarryTheirFields) {
    auto cursor = OpenRemote();
    Server.Script.Replies.push_back({.Fields = StateFields({.RecNo = 2, .Key = PrimaryKey(2)})});
    cursor->SetToRecNo(2);
    EXPECT_EQ(LastSent().Code, REQUEST_SETTORECNO);
    EXPECT_EQ(LastSent().Fields, (std::vector<Bytes>{U32(CursorHandle), U32(2)}));
    EXPECT_EQ(cursor->GetRecNo(), 2);

    // The found byte comes before the state. It is what SetToBookmark returns, while the state
    // moves the cursor to record 3.
    CannedReply bookmark{.Fields = {{1}}};
    Append(bookmark.Fields, StateFields({.RecNo = 3, .Key = PrimaryKey(3)}));
    Server.Script.Replies.push_back(bookmark);
    const Bytes wanted = PrimaryKey(3);
    EXPECT_TRUE(cursor->SetToBookmark(wanted.data(), true, false));
    // The two bytes after the bookmark are the call's two flags, true and false, in the order they
    // were passed.
    EXPECT_EQ(LastSent().Fields, (std::vector<Bytes>{U32(CursorHandle), wanted, {1}, {0}}));
    EXPECT_EQ(cursor->GetRecNo(), 3);

    Server.Script.Replies.push_back({.Fields = StateFields({.RecNo = 3, .RecordCount = 4, .Key = PrimaryKey(3)})});
    cursor->Refresh();
    EXPECT_EQ(LastSent().Code, REQUEST_REFRESH);
    EXPECT_EQ(LastSent().Fields, (std::vector<Bytes>{U32(CursorHandle), PrimaryKey(3), {0}, {0}}));
    EXPECT_EQ(cursor->GetRecordCount(), 4);

    // Both cursors go with their positions.
    auto other = OpenRemote(false);
    Server.Script.Replies.push_back({.Fields = StateFields({.RecNo = 1, .Key = PrimaryKey(1)})});
    cursor->SetToCursor(*other);
    EXPECT_EQ(LastSent().Code, REQUEST_SETTOCURSOR);
    // Both handles are equal because the script gives out only one. The positions show which
    // cursor is which: the target on record 3 without flags, the source freshly opened on record 1
    // with BOF.
    EXPECT_EQ(LastSent().Fields, (std::vector<Bytes>{U32(CursorHandle), PrimaryKey(3), {0}, {0}, U32(CursorHandle),
                                                     PrimaryKey(1), {1}, {0}}));
    EXPECT_EQ(cursor->GetRecNo(), 1);

    // The size is an 8-byte number, lowest byte first, so 0x00, 0x10 and six zeros make 0x1000, or
    // 4096.
    Server.Script.Replies.push_back({.Fields = {{0x00, 0x10, 0, 0, 0, 0, 0, 0}}});
    EXPECT_EQ(cursor->GetTableSize(), 0x1000);
    EXPECT_EQ(LastSent().Code, REQUEST_TABLESIZE);
}

TEST_F(RemoteCursorTest, ALostReplyIsAskedAgainOnlyForRequestsThatMayRunTwice) {
    auto cursor = OpenRemote();
    const size_t before = Server.Script.Sent.size();
    const int reconnects = Server.Script.Reconnects;
    // The connection is lost at the first wait after sending. SetToBegin ends in the same place
    // however often it runs, so the client reconnects and sends it again, which makes two requests
    // for one call.
    Server.Script.LoseConnectionOnWait = 1;
    Server.Script.Replies.push_back({.Fields = StateFields({.Key = PrimaryKey(1), .Bof = true})});
    cursor->SetToBegin();
    EXPECT_EQ(Server.Script.Reconnects, reconnects + 1);
    EXPECT_EQ(Server.Script.Sent.size(), before + 2);

    // Run twice, a relative move would skip a record.
    Server.Script.LoseConnectionOnWait = 1;
    Server.Script.Replies.push_back({.Fields = Entry(0, 1, "A1")});
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    try {
        cursor->GetNextRecord(record.data());
        ADD_FAILURE();
    } catch (const EVARNOKEngineError& error) {
        EXPECT_EQ(error.ErrorCode, VARNOK_REMOTECOMMLOST);
    }
    // Two requests from SetToBegin and a single one from GetNextRecord. The first run may have
    // moved the server's cursor before the reply was lost, so the client reports the loss instead.
    EXPECT_EQ(Server.Script.Sent.size(), before + 3);
}

TEST_F(RemoteCursorTest, ReplyErrorsAndUnansweredCallbacksAreRaised) {
    auto cursor = OpenRemote();
    // A reply with an error code has no fields to read. The code alone becomes the exception's
    // ErrorCode.
    Server.Script.Replies.push_back({.Code = VARNOK_RECLOCKFAILED, .CallbackKind = 0, .Fields = {}});
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    try {
        cursor->GetCurRecord(record.data(), true);
        ADD_FAILURE();
    } catch (const EVARNOKEngineError& error) {
        EXPECT_EQ(error.ErrorCode, VARNOK_RECLOCKFAILED);
    }
    EXPECT_EQ(LastSent().Code, REQUEST_GETCURRECORD);
    // The lock argument of the read travels as its last byte.
    EXPECT_EQ(LastSent().Fields.back(), (Bytes{1}));

    // A callback the cursor cannot answer ends the wait with its code.
    Server.Script.Replies.push_back({.Code = VARNOK_REMOTECALLBACK, .CallbackKind = cbQueryProgress, .Fields = {}});
    try {
        cursor->SetToEnd();
        ADD_FAILURE();
    } catch (const EVARNOKEngineError& error) {
        EXPECT_EQ(error.ErrorCode, VARNOK_REMOTECALLBACK);
    }
}

TEST_F(RemoteCursorTest, LogCallbacksReachTheCursorBeforeTheReply) {
    auto cursor = OpenRemote();
    std::vector<std::string> lines;
    // The context pointer comes back as the first argument of the callback, since the lambda may
    // not capture. `lines` has to live as long as the cursor can still receive messages.
    cursor->Callbacks.LogMessage = {&lines, [](void* context, const std::string& text) {
                                   static_cast<std::vector<std::string>*>(context)->push_back(text);
                               }};
    // One SetToEnd uses up both messages: the wait hands the log line to the callback and goes on
    // until the real reply arrives.
    Server.Script.Replies.push_back({.Code = VARNOK_REMOTECALLBACK, .CallbackKind = cbLog, .Fields = {Text("step one")}});
    Server.Script.Replies.push_back({.Fields = StateFields({.Key = PrimaryKey(3), .Eof = true})});
    cursor->SetToEnd();
    EXPECT_EQ(lines, (std::vector<std::string>{"step one"}));
    EXPECT_TRUE(cursor->Position.Eof);
}

// What the cursor's callbacks saw of the server's callback messages.
struct SeenCallbacks {
    // The starting values differ from what ScriptCallbacks sends: number 0 against 4, sukInsert
    // against sukUpdate, dlUnknown against dlKeyViolation. A callback that never ran would
    // therefore fail the comparisons.
    int32_t FilterNumber = 0;
    Bytes FilterRecord;
    TDataLossCause Cause = dlUnknown;
    std::string Context;
    int32_t Position = 0;
    TStreamUpdateKind Kind = sukInsert;
    bool Retry = false;
    int ErrorCode = 0;
    Bytes StreamRecord;
};

// Adds to the scripted server the messages a request may be interrupted with and which the client
// must answer before its reply comes. The tests compare the answers that went back in Answers and
// what the callbacks wrote into Seen.
class RemoteCallbackTest : public RemoteCursorTest {
protected:
    // A filter, a data-loss and a record-error callback message, then the
    // reply of the request. `retrying`: the record error carries its flag.
    void ScriptCallbacks(bool retrying = true) {
        const Bytes image = StockRow(*Shape, "A1", 4);
        Server.Script.Replies.push_back(
            {.Code = VARNOK_REMOTECALLBACK, .CallbackKind = cbFilterRecord, .Fields = {image, U32(4)}});
        Server.Script.Replies.push_back({.Code = VARNOK_REMOTECALLBACK,
                                         .CallbackKind = cbDataLost,
                                         .Fields = {{dlKeyViolation}, Text("key 7"), {0}, {1}}});
        CannedReply error{.Code = VARNOK_REMOTECALLBACK,
                          .CallbackKind = cbRecordError,
                          .Fields = {image, StockRow(*Shape, "B2", 5), U32(6), {sukUpdate}}};
        // The flag is the last field, so leaving it out gives the shorter message that a server
        // without the flag would send.
        if (retrying) error.Fields.push_back({1});
        Server.Script.Replies.push_back(error);
        Server.Script.Replies.push_back({.Fields = StateFields({.Key = PrimaryKey(3), .Eof = true})});
    }

    // Installs a callback filter and the data-loss and record-error callbacks,
    // which keep what they saw and answer accept, stop, retry.
    void InstallCallbacks(TDataCursor& cursor) {
        // The cursor takes ownership of the filter, which holds a plain pointer to Seen. Seen
        // belongs to the fixture and the cursor to the test's own scope, so the cursor goes first.
        cursor.InsertFilter(std::make_unique<TFilter>(
            cursor, nullptr, false, false, false, &Seen,
            [](void* data, int32_t size, const uint8_t* record, int32_t number) {
                auto* seen = static_cast<SeenCallbacks*>(data);
                seen->FilterNumber = number;
                // The bytes are copied, since the test looks at them only after the request has
                // finished.
                seen->FilterRecord.assign(record, record + size);
                return true;
            }));
        cursor.Callbacks.DataLost = {&Seen, [](void* context, TDataLossCause cause, const std::string& text,
                                                bool& go, bool& stopAsking) {
                                         auto* seen = static_cast<SeenCallbacks*>(context);
                                         seen->Cause = cause;
                                         seen->Context = text;
                                         go = false;
                                         stopAsking = true;
                                     }};
        cursor.SetRecordErrorCallback(&Seen, [](void* context, int32_t, const uint8_t* record, const uint8_t*,
                                                int32_t position, TStreamUpdateKind kind, bool retry,
                                                const std::exception& error, int32_t& answer) {
            auto* seen = static_cast<SeenCallbacks*>(context);
            seen->Position = position;
            seen->Kind = kind;
            seen->Retry = retry;
            // The error arrives as a plain std::exception. If it were of another type, ErrorCode
            // would keep its 0 and the comparison with VARNOK_REMOTECALLBACK would fail.
            if (const auto* engineError = dynamic_cast<const EVARNOKEngineError*>(&error))
                seen->ErrorCode = engineError->ErrorCode;
            // The callback is given no record size, so a fixed 8 bytes are kept. The record images
            // must be at least that long.
            seen->StreamRecord.assign(record, record + 8);
            answer = raRetry;
        });
    }

    SeenCallbacks Seen;
};

TEST_F(RemoteCallbackTest, WaitingCallbacksAreAnsweredByTheCursorsCallbacksOrTheirDefaults) {
    auto cursor = OpenRemote();
    // Without callbacks: the record is rejected, the operation goes on, the
    // failed record fails the operation.
    ScriptCallbacks();
    cursor->SetToEnd();
    // Four messages were queued but only three are answered: the last is the reply to SetToEnd
    // itself.
    ASSERT_EQ(Server.Script.Answers.size(), 3u);
    EXPECT_EQ(Server.Script.Answers[0].Kind, cbFilterRecord);
    EXPECT_FALSE(Server.Script.Answers[0].Answer.Accept);
    EXPECT_EQ(Server.Script.Answers[1].Kind, cbDataLost);
    EXPECT_TRUE(Server.Script.Answers[1].Answer.Continue);
    EXPECT_FALSE(Server.Script.Answers[1].Answer.StopAsking);
    EXPECT_EQ(Server.Script.Answers[2].Kind, cbRecordError);
    EXPECT_EQ(Server.Script.Answers[2].Answer.Action, raFail);
    EXPECT_TRUE(cursor->Position.Eof);

    // With them, each sees what the server sent and its answer goes back.
    InstallCallbacks(*cursor);
    Server.Script.Answers.clear();
    ScriptCallbacks();
    cursor->SetToEnd();
    ASSERT_EQ(Server.Script.Answers.size(), 3u);
    EXPECT_TRUE(Server.Script.Answers[0].Answer.Accept);
    EXPECT_FALSE(Server.Script.Answers[1].Answer.Continue);
    EXPECT_TRUE(Server.Script.Answers[1].Answer.StopAsking);
    EXPECT_EQ(Server.Script.Answers[2].Answer.Action, raRetry);
    EXPECT_EQ(Seen.FilterNumber, 4);
    EXPECT_EQ(Seen.FilterRecord, StockRow(*Shape, "A1", 4));
    EXPECT_EQ(Seen.Cause, dlKeyViolation);
    EXPECT_EQ(Seen.Context, "key 7");
    EXPECT_EQ(Seen.Position, 6);
    EXPECT_EQ(Seen.Kind, sukUpdate);
    EXPECT_TRUE(Seen.Retry);
    EXPECT_EQ(Seen.ErrorCode, VARNOK_REMOTECALLBACK);
    const Bytes image = StockRow(*Shape, "A1", 4);
    EXPECT_EQ(Seen.StreamRecord, Bytes(image.begin(), image.begin() + 8));

    // A server before the retrying flag sends none.
    Server.Script.ServerVersion = RecordErrorRetryingVersion - 100;
    ScriptCallbacks(false);
    cursor->SetToEnd();
    EXPECT_FALSE(Seen.Retry);
    EXPECT_EQ(Server.Script.Answers.back().Answer.Action, raRetry);
}

TEST_F(RemoteCallbackTest, ACallbackMessageThatDoesNotFitIsMalformedAndAnswersNothing) {
    const Bytes image = StockRow(*Shape, "A1", 4);
    // One byte less than a whole record. An image is accepted only at the exact record size, so a
    // callback never reads past its end.
    const Bytes shortImage(image.begin(), image.end() - 1);
    struct Case {
        const char* Name;
        TServerCallbackKind Kind;
        std::vector<Bytes> Fields;
    };
    const Case cases[] = {
        {"image one byte short", cbFilterRecord, {shortImage, U32(4)}},
        {"number missing", cbFilterRecord, {image}},
        {"unknown cause", cbDataLost, {{9}, Text("x"), {1}, {0}}},
        {"unknown update kind", cbRecordError, {image, image, U32(1), {3}, {0}}},
        {"second image short", cbRecordError, {image, shortImage, U32(1), {0}, {0}}},
    };
    for (const Case& c : cases) {
        auto cursor = OpenRemote();
        // With callbacks installed, a message that was accepted by mistake would produce an
        // answer. An empty Answers list therefore shows that the message was refused before any
        // callback could reply.
        InstallCallbacks(*cursor);
        Server.Script.Answers.clear();
        Server.Script.Replies.push_back({.Code = VARNOK_REMOTECALLBACK, .CallbackKind = c.Kind, .Fields = c.Fields});
        try {
            cursor->SetToEnd();
            ADD_FAILURE() << c.Name;
        } catch (const EVARNOKEngineError& error) {
            EXPECT_EQ(error.ErrorCode, VARNOK_UNCOMPRESS) << c.Name;
        }
        EXPECT_TRUE(Server.Script.Answers.empty()) << c.Name;
        Server.Script.Replies.clear();
        // Puts the script's connection back for the next case, whatever the malformed message did
        // to it, so that the next OpenRemote starts connected.
        Server.Script.Connected = true;
    }
}

TEST_F(RemoteCursorTest, StreamModesAreRefusedToAServerThatCannotApplyThem) {
    Server.Script.ServerVersion = 41600;
    auto cursor = OpenRemote();
    const size_t before = Server.Script.Sent.size();
    // Such a server would take any stream for plain records: only the plain
    // mode goes to it.
    for (uint8_t mode : {smRecords, smChanges}) {
        ExpectEngineError(VARNOK_REMOTEVERSION, [&] { cursor->SaveToStream(mode, false); });
        ExpectEngineError(VARNOK_REMOTEVERSION, [&] { cursor->LoadFromStream(Bytes{1, 2}, mode, false, true); });
    }
    // The refusals happen on the client: four calls, two for each mode, and nothing was sent.
    EXPECT_EQ(Server.Script.Sent.size(), before);
    // The stream comes as its length and then its bytes, followed by the state, because saving may
    // also move the cursor.
    CannedReply saved{.Fields = {U32(2), Bytes{7, 8}}};
    Append(saved.Fields, StateFields({.Key = PrimaryKey(1), .Bof = true}));
    Server.Script.Replies.push_back(saved);
    EXPECT_EQ(cursor->SaveToStream(smPlain, true), (Bytes{7, 8}));
    EXPECT_EQ(LastSent().Code, REQUEST_SAVETOSTREAM);
    // The last byte is the call's true argument. There is no field for the mode, which this server
    // could not read.
    EXPECT_EQ(LastSent().Fields, (std::vector<Bytes>{U32(CursorHandle), PrimaryKey(1), {1}, {0}, {1}}));
}

TEST_F(RemoteCursorTest, CloseAndFreeSucceedWithoutTheServer) {
    auto cursor = OpenRemote();
    Server.Script.Connected = false;
    // Ten waits in a row would fail, more than a close and a free should need, so no attempt to
    // send again can succeed either. Neither call may throw: an error leaving the destructor would
    // end the program.
    Server.Script.LoseConnectionOnWait = 10;
    cursor->CloseCursor();
    EXPECT_FALSE(cursor->Active);
    cursor.reset();
    // The script records a request when it is sent, so the free shows up here although it was
    // never answered. LastSent would give the same entry.
    EXPECT_EQ(Server.Script.Sent.back().Code, REQUEST_FREECURSOR);
}


// ---- Search, ranges, editing, locks and headers -------------------------------------------

class RemoteRecordsTest : public RemoteCursorTest {
protected:
    // The order of these steps matters. OpenRemote builds the open reply in the key width of the
    // index Shape is in, so Shape may leave the primary index only afterwards. The reply to the
    // remote switch then needs a ByCode key, which CodeKey can build only once Shape has made its
    // switch. Each test starts on A1 with BOF set.
    void SetUp() override {
        Cursor = OpenRemote();
        Shape->SetIndexName("ByCode");
        KeySize = size_t(Shape->GetBookmarkSize());
        Server.Script.Replies.push_back({.Fields = StateFields({.Key = CodeKey("A1"), .Bof = true})});
        Cursor->SetIndexName("ByCode");
    }
    // The ByCode key of a record with `code`, as the local cursor builds it.
    Bytes CodeKey(const std::string& code) {
        // The number 1 is arbitrary, since only the code enters the key: the find test expects
        // CodeKey("B2") for a record built with 7.
        const Bytes record = StockRow(*Shape, code, 1);
        Bytes key(size_t(Shape->GetCurrentKeySize()));
        Shape->BuildKey(record.data(), key.data());
        return key;
    }
    // The handle and the position the client stands on.
    std::vector<Bytes> Head(const Bytes& key, bool bof = false, bool eof = false) {
        return {U32(CursorHandle), key, {uint8_t(bof)}, {uint8_t(eof)}};
    }
    // `head` is taken by value, so the fields can be added to a temporary list and the whole
    // expectation written as one expression.
    std::vector<Bytes> With(std::vector<Bytes> head, const std::vector<Bytes>& rest) {
        Append(head, rest);
        return head;
    }

    std::unique_ptr<TDataCursor> Cursor;
    size_t KeySize = 0;
};

TEST_F(RemoteRecordsTest, FindAndLocateSendBuiltKeysAndTakeTheRecord) {
    const Bytes wanted = StockRow(*Shape, "B2", 7);
    CannedReply found{.Fields = {{1}}};
    Append(found.Fields, StateFields({.RecNo = 2, .Key = CodeKey("B2")}));
    found.Fields.push_back(wanted);
    Server.Script.Replies.push_back(found);
    Bytes out(wanted.size());
    // The client sends the key it builds from the record, not the record itself. The last byte of
    // the request is 1 because a buffer for the found record was passed; the Locate below passes
    // none and sends 0.
    EXPECT_TRUE(Cursor->Find(false, wanted.data(), 1, true, 0, out.data()));
    EXPECT_EQ(LastSent().Code, REQUEST_FIND);
    EXPECT_EQ(LastSent().Fields,
              With(Head(CodeKey("A1"), true), {CodeKey("B2"), U32(1), {1}, U16(0), {1}}));
    EXPECT_EQ(out, wanted);
    EXPECT_EQ(Cursor->GetRecNo(), 2);

    // A miss has the 0 byte and the state but no record. The state still counts: the cursor ends
    // up at EOF although Locate returned false.
    CannedReply missing{.Fields = {{0}}};
    Append(missing.Fields, StateFields({.RecNo = 2, .Key = CodeKey("B2"), .Eof = true}));
    Server.Script.Replies.push_back(missing);
    const int16_t numbers[] = {QtyField};
    EXPECT_FALSE(Cursor->Locate(1, numbers, wanted.data(), true, 0, nullptr));
    EXPECT_EQ(LastSent().Code, REQUEST_LOCATE);
    // The field numbers travel in a block of fixed size, 256 bytes, with zeros behind the numbers
    // given. The 16-bit count in front of it tells how many are meant, here 1.
    Bytes fieldNumbers(256, 0);
    fieldNumbers[0] = QtyField;
    EXPECT_EQ(LastSent().Fields,
              With(Head(CodeKey("B2")), {U16(1), fieldNumbers, wanted, {1}, U16(0), {0}}));
    EXPECT_TRUE(Cursor->Position.Eof);
}

TEST_F(RemoteRecordsTest, RangeEndsTravelAsWholeKeysAndAnOpenEndAsTheHighestKey) {
    const Bytes start = StockRow(*Shape, "B", 0);
    Bytes high(KeySize);
    // The same call on the local cursor gives the key that stands for an open end, padded from
    // position 0, so the expectation does not spell out the byte pattern.
    Shape->PadHighKey(high.data(), 0);
    Server.Script.Replies.push_back({.Fields = StateFields({.RecNo = 1, .RecordCount = 2, .Key = CodeKey("B2")})});
    Cursor->SetRange(false, start.data(), 0, nullptr, 0);
    EXPECT_EQ(LastSent().Code, REQUEST_SETRANGE);
    // The start is a whole key built from the record with code "B", and the missing end is sent as
    // the highest key. The request always has both ends, so the server needs no special case for
    // an open one.
    EXPECT_EQ(LastSent().Fields, With(Head(CodeKey("A1"), true), {CodeKey("B"), U32(0), high, U32(0)}));
    EXPECT_TRUE(Cursor->Position.RangeActive);
    EXPECT_EQ(Cursor->GetRecordCount(), 2);

    Server.Script.Replies.push_back({.Fields = StateFields({.RecNo = 2, .RecordCount = 3, .Key = CodeKey("B2")})});
    Cursor->ResetRange();
    EXPECT_EQ(LastSent().Code, REQUEST_RESETRANGE);
    EXPECT_EQ(LastSent().Fields, Head(CodeKey("B2")));
    EXPECT_FALSE(Cursor->Position.RangeActive);
    EXPECT_EQ(Cursor->GetRecordCount(), 3);
}

TEST_F(RemoteRecordsTest, EditingRequestsCarryTheRecordAndTheirOptions) {
    Bytes record = StockRow(*Shape, "C3", 3);
    Server.Script.Replies.push_back({.Fields = StateFields({.RecNo = 3, .RecordCount = 4, .Key = CodeKey("C3")})});
    Cursor->AppendRecord(record.data(), true);
    EXPECT_EQ(LastSent().Code, REQUEST_APPENDRECORD);
    // No BLOB value was changed: the list is empty.
    EXPECT_EQ(LastSent().Fields, With(Head(CodeKey("A1"), true), {record, {1}, U32(0)}));
    EXPECT_EQ(Cursor->GetRecordCount(), 4);

    // A locked read notes the lock the server holds; the cancel gives it back.
    Server.Script.Replies.push_back({.Fields = [&] {
        // The same layout as an entry of a next reply, written out here because Entry takes its
        // key from PrimaryKey and not from a code.
        std::vector<Bytes> fields{U16(0)};
        Append(fields, StateFields({.RecNo = 3, .RecordCount = 4, .Key = CodeKey("C3")}));
        fields.push_back(record);
        return fields;
    }()});
    Bytes read(record.size());
    ASSERT_EQ(Cursor->GetCurRecord(read.data(), true), 0);
    // The client keeps its own note of the lock, under the record number the reply gave, 3. The
    // cancel below sends only the handle and must clear the note, or the client would go on
    // believing it holds the record.
    EXPECT_TRUE(Cursor->GetTable()->IsRecordLocked(3));
    Server.Script.Replies.push_back({});
    Cursor->CancelRecord();
    EXPECT_EQ(LastSent().Code, REQUEST_CANCELRECORD);
    EXPECT_EQ(LastSent().Fields, (std::vector<Bytes>{U32(CursorHandle)}));
    EXPECT_FALSE(Cursor->GetTable()->IsRecordLocked(3));

    Server.Script.Replies.push_back({.Fields = StateFields({.RecNo = 3, .RecordCount = 4, .Key = CodeKey("C3")})});
    Cursor->ModifyRecord(record.data(), true, false);
    EXPECT_EQ(LastSent().Code, REQUEST_MODIFYRECORD);
    EXPECT_EQ(LastSent().Fields, With(Head(CodeKey("C3")), {record, {1}, {0}, U32(0)}));

    Server.Script.Replies.push_back({.Fields = StateFields({.RecNo = 3, .RecordCount = 3, .Key = CodeKey("D4")})});
    Cursor->DeleteRecord(record.data(), false);
    EXPECT_EQ(LastSent().Code, REQUEST_DELETERECORD);
    // The delete still carries the position on C3. The D4 key in the reply is where the cursor
    // stands afterwards, and the count falls from 4 to 3.
    EXPECT_EQ(LastSent().Fields, With(Head(CodeKey("C3")), {record, {0}}));
    EXPECT_EQ(Cursor->GetRecordCount(), 3);
}

// Sent again, a locking read would be refused the lock its first run took for
// this session: a lost reply fails it, where a plain read is asked again.
TEST_F(RemoteRecordsTest, ALostReplyToALockingReadIsNotAskedAgain) {
    Bytes record = StockRow(*Shape, "A1", 1);
    auto reply = [&] {
        std::vector<Bytes> fields{U16(0)};
        Append(fields, StateFields({.RecNo = 1, .RecordCount = 4, .Key = CodeKey("A1")}));
        fields.push_back(record);
        return fields;
    };
    Bytes read(record.size());
    const size_t before = Server.Script.Sent.size();
    Server.Script.LoseConnectionOnWait = 1;
    Server.Script.Replies.push_back({.Fields = reply()});
    ASSERT_EQ(Cursor->GetCurRecord(read.data(), false), 0);
    // The plain read went out twice and the locking read below goes out once, which makes the 3
    // expected at the end.
    EXPECT_EQ(Server.Script.Sent.size(), before + 2);

    Server.Script.LoseConnectionOnWait = 1;
    Server.Script.Replies.push_back({.Fields = reply()});
    try {
        Cursor->GetCurRecord(read.data(), true);
        ADD_FAILURE() << "the locking read was sent again";
    } catch (const EVARNOKEngineError& error) {
        EXPECT_EQ(error.ErrorCode, VARNOK_REMOTECOMMLOST);
    }
    EXPECT_EQ(Server.Script.Sent.size(), before + 3);
    // The lock is noted only when a reply confirms it, so after a lost reply the client's table
    // shows none.
    EXPECT_FALSE(Cursor->GetTable()->IsRecordLocked(1));
}

TEST_F(RemoteRecordsTest, LocksSemaphoresFlushesAndTheDataHeader) {
    Server.Script.Replies.push_back({.Fields = StateFields({.Key = CodeKey("A1"), .Bof = true})});
    Cursor->LockTable();
    EXPECT_EQ(LastSent().Code, REQUEST_LOCKTABLE);
    Server.Script.Replies.push_back({});
    Cursor->UnlockTable();
    EXPECT_EQ(LastSent().Code, REQUEST_UNLOCKTABLE);

    Server.Script.Replies.push_back({.Fields = {{1}}});
    EXPECT_TRUE(Cursor->LockSemaphore(3));
    EXPECT_EQ(LastSent().Fields, (std::vector<Bytes>{U32(CursorHandle), U32(3)}));
    Server.Script.Replies.push_back({.Fields = {{0}}});
    EXPECT_FALSE(Cursor->UnlockSemaphore(3));
    EXPECT_EQ(LastSent().Code, REQUEST_UNLOCKSEMAPHORE);
    const size_t sent = Server.Script.Sent.size();
    // Semaphore 0 is turned down on the client: the call returns false and the number of requests
    // stays the same.
    EXPECT_FALSE(Cursor->LockSemaphore(0));
    EXPECT_EQ(Server.Script.Sent.size(), sent);

    Server.Script.Replies.push_back({});
    Cursor->FlushBuffers(true, false, true, false, true);
    // The five flags travel as one byte each in the order of the arguments. The alternating
    // pattern would not match if neighbours were swapped.
    EXPECT_EQ(LastSent().Fields, (std::vector<Bytes>{U32(CursorHandle), {1}, {0}, {1}, {0}, {1}}));

    Bytes header(512, 0x5A);
    Server.Script.Replies.push_back({.Fields = {header, Text("pw")}});
    std::array<uint8_t, 512> read{};
    std::string password;
    Cursor->GetDataHeader(read, password);
    EXPECT_EQ(LastSent().Fields, (std::vector<Bytes>{U32(CursorHandle), Text("stock")}));
    EXPECT_EQ(Bytes(read.begin(), read.end()), header);
    EXPECT_EQ(password, "pw");
    // The header must be exactly 512 bytes, the size of the caller's array; 500 are refused rather
    // than copied in part.
    Server.Script.Replies.push_back({.Fields = {Bytes(500, 0), Text("pw")}});
    EXPECT_THROW(Cursor->GetDataHeader(read, password), EVARNOKEngineError);
}

TEST_F(RemoteCursorTest, AReadOnlyCursorSendsNoChange) {
    auto cursor = OpenRemote(true, true);
    Bytes record = StockRow(*Shape, "C3", 3);
    const size_t sent = Server.Script.Sent.size();
    // The check comes before anything is sent, so the call needs no canned reply.
    EXPECT_THROW(cursor->AppendRecord(record.data(), true), EVARNOKEngineError);
    EXPECT_EQ(Server.Script.Sent.size(), sent);
}

// ---- BLOB values -------------------------------------------------------------------------

class RemoteBlobTest : public RemoteCursorTest {
protected:
    static constexpr int32_t NotesField = 2;
    // The sign of a reference tells what it names: a positive number is a value stored in the
    // table, a negative one an open buffer. The server and the client number their buffers
    // separately, so a handle from one side must never be left in a record meant for the other.
    static constexpr int32_t StoredReference = 7;
    static constexpr int32_t ServerBlobHandle = -5;

    void SetUp() override { Cursor = OpenRemote(true, false, "notes"); }

    // A record of the notes table whose memo field holds `reference`.
    Bytes NotesRecord(int32_t reference) {
        Bytes record(size_t(NotesShape->GetRecordSize()));
        NotesShape->InitRecordBuffer(record.data());
        // The field begins with its present byte and the 4-byte reference follows at once, hence
        // the + 1 here and in ReferenceIn. Without the present byte the memo would read as NULL.
        const size_t at = NotesShape->GetFieldDescriptorAt(NotesField)->NullOffset();
        record[at] = 1;
        PutInt32LE(record.data() + at + 1, reference);
        return record;
    }
    int32_t ReferenceIn(const Bytes& record) {
        return GetInt32LE(record.data() + NotesShape->GetFieldDescriptorAt(NotesField)->NullOffset() + 1);
    }
    // The open reply: the server's record naming its buffer, then the value.
    void ReplyOpen(const std::string& value) {
        Server.Script.Replies.push_back(
            {.Fields = {NotesRecord(ServerBlobHandle), U32(uint32_t(value.size())), Text(value)}});
    }

    std::unique_ptr<TDataCursor> Cursor;
};

TEST_F(RemoteBlobTest, AnOpenedValueComesWholeAndGoesBackWithTheRecordThatStoresIt) {
    Bytes record = NotesRecord(StoredReference);
    // Copied before the call, because OpenBlob writes the client's buffer handle into the record.
    const Bytes sentRecord = record;
    ReplyOpen("abc");
    int32_t size = 0;
    Cursor->OpenBlob(NotesField, record.data(), bomReadWrite, false, false, size);
    EXPECT_EQ(LastSent().Code, REQUEST_OPENBLOB);
    EXPECT_EQ(LastSent().Fields, (std::vector<Bytes>{U32(CursorHandle), U16(NotesField), sentRecord, {2}, {0}, {0}}));
    EXPECT_EQ(size, 3);
    // The record names the client's buffer, not the server's.
    EXPECT_LT(ReferenceIn(record), 0);
    EXPECT_NE(ReferenceIn(record), ServerBlobHandle);
    char read[4] = {};
    // No reply is queued for this read or for the write below: the value came whole with the open,
    // and both work on the client's copy until a record is sent.
    EXPECT_EQ(Cursor->GetBlob(NotesField, record.data(), false, 3, reinterpret_cast<uint8_t*>(read), 0), 3);
    EXPECT_EQ(std::string(read, 3), "abc");

    const std::string changed = "abcdef";
    Cursor->PutBlob(NotesField, record.data(), false, int32_t(changed.size()),
                    reinterpret_cast<const uint8_t*>(changed.data()), 0);
    Server.Script.Replies.push_back({.Fields = StateFields({.Key = PrimaryKey(1)})});
    Cursor->ModifyRecord(record.data(), false, false);
    const std::vector<Bytes>& fields = LastSent().Fields;
    ASSERT_GE(fields.size(), 5u);
    // The last five fields are the list of BLOB values: one entry, the server's own handle -5, a 0
    // byte, the length 6 and the text. The client's handle is translated back, so the server finds
    // the buffer it opened.
    EXPECT_EQ(std::vector<Bytes>(fields.end() - 5, fields.end()),
              (std::vector<Bytes>{U32(1), U32(uint32_t(ServerBlobHandle)), {0}, U32(6), Text(changed)}));

    // Freed, the server is sent its own handle; the record names the stored
    // value again, so a record sent later keeps it.
    Server.Script.Replies.push_back({});
    Cursor->FreeBlob(NotesField, record.data(), false);
    EXPECT_EQ(LastSent().Code, REQUEST_FREEBLOB);
    EXPECT_EQ(LastSent().Fields,
              (std::vector<Bytes>{U32(CursorHandle), U16(NotesField), NotesRecord(ServerBlobHandle), {0}, {0}}));
    // After the free the buffer's handle would name nothing, so the reference returns to 7, the
    // stored value the record had before it was opened.
    EXPECT_EQ(ReferenceIn(record), StoredReference);

    Server.Script.Replies.push_back({});
    Cursor->FreeAllBlobs(true);
    EXPECT_EQ(LastSent().Code, REQUEST_FREEALLBLOBS);
    EXPECT_EQ(LastSent().Fields, (std::vector<Bytes>{U32(CursorHandle), {1}}));
}

TEST_F(RemoteBlobTest, ACloneTakesItsValuesIntoBuffersOfItsOwn) {
    // One buffer open before: the server sends its value first, then the clone's.
    Bytes open = NotesRecord(StoredReference);
    ReplyOpen("abc");
    int32_t size = 0;
    Cursor->OpenBlob(NotesField, open.data(), bomRead, false, false, size);

    CannedReply clone{.Fields = {U16(0)}};
    Append(clone.Fields, StateFields({.Key = PrimaryKey(1)}));
    // The record names the server's new buffer -9. Then come the values: "abc" for the buffer
    // already open, and after it "memo" for the clone, each behind its length.
    Append(clone.Fields, {NotesRecord(-9), U32(3), Text("abc"), U32(4), Text("memo")});
    Server.Script.Replies.push_back(clone);
    Bytes record(open.size());
    Cursor->CloneCurRecord(record.data());
    EXPECT_EQ(LastSent().Code, REQUEST_CLONECURRECORD);
    ASSERT_EQ(Cursor->BlobBuffers.size(), 2u);
    char read[5] = {};
    EXPECT_EQ(Cursor->GetBlob(NotesField, record.data(), false, 4, reinterpret_cast<uint8_t*>(read), 0), 4);
    EXPECT_EQ(std::string(read, 4), "memo");

    // The appended record stores the clone's value.
    Server.Script.Replies.push_back({.Fields = StateFields({.Key = PrimaryKey(1)})});
    Cursor->AppendRecord(record.data(), true);
    const std::vector<Bytes>& fields = LastSent().Fields;
    // Two buffers are open but one value is sent: the list has only the buffer that this record
    // names, under the server's handle -9.
    EXPECT_EQ(std::vector<Bytes>(fields.end() - 5, fields.end()),
              (std::vector<Bytes>{U32(1), U32(uint32_t(-9)), {0}, U32(4), Text("memo")}));

    // More clone values than BLOB fields that name the server's buffers is malformed.
    CannedReply extra{.Fields = {U16(0)}};
    Append(extra.Fields, StateFields({.Key = PrimaryKey(1)}));
    // "abc" and "memo" belong to the two buffers already open, which leaves "z" over. The record's
    // reference is 0, so no field is waiting for it.
    Append(extra.Fields, {NotesRecord(0), U32(3), Text("abc"), U32(4), Text("memo"), U32(1), Text("z")});
    Server.Script.Replies.push_back(extra);
    EXPECT_THROW(Cursor->CloneCurRecord(record.data()), EVARNOKEngineError);
}

TEST_F(RemoteBlobTest, AnOpenReplyThatDoesNotFitOpensNothing) {
    struct Case {
        const char* Name;
        std::vector<Bytes> Fields;
    };
    // The length is checked against what the reply really holds before anything is kept: 1u << 30
    // with three bytes of text must not lead to a huge buffer, and 5 with three bytes is refused
    // rather than shortened. In the last case the value is good, but the positive reference 7
    // names no buffer of the server.
    const std::vector<Case> cases = {
        {"size beyond the reply", {NotesRecord(ServerBlobHandle), U32(1u << 30), Text("abc")}},
        {"negative size", {NotesRecord(ServerBlobHandle), U32(uint32_t(-1)), {}}},
        {"value shorter than its size", {NotesRecord(ServerBlobHandle), U32(5), Text("abc")}},
        {"record naming no server buffer", {NotesRecord(StoredReference), U32(3), Text("abc")}},
    };
    for (const Case& c : cases) {
        Bytes record = NotesRecord(StoredReference);
        Server.Script.Replies.push_back({.Fields = c.Fields});
        int32_t size = 0;
        try {
            Cursor->OpenBlob(NotesField, record.data(), bomRead, false, false, size);
            ADD_FAILURE() << c.Name;
        } catch (const EVARNOKEngineError& error) {
            EXPECT_EQ(error.ErrorCode, VARNOK_UNCOMPRESS) << c.Name;
        }
        // The four cases share one cursor, so a buffer left behind by any of them would still be
        // here.
        EXPECT_TRUE(Cursor->BlobBuffers.empty()) << c.Name;
    }
}

// The filter requests a client sends, and the replies it reads, by the
// server's version: old class numbers up to 4.05, the obsolete byte below
// 4.11, the evaluation time from 4.06.
TEST_F(RemoteCursorTest, FilterRequestsFollowTheServersVersion) {
    // Each version falls on another side of the limits: 40500 has the old class numbers, the
    // obsolete byte and no time; 41000 has new numbers, the byte and the time; 42600 has new
    // numbers and the time without the byte.
    for (const int64_t version : {int64_t(40500), int64_t(41000), int64_t(42600)}) {
        SCOPED_TRACE(version);
        // The open reply is the current server's; the filter requests, the older one's.
        Server.Script.ServerVersion = 42600;
        auto cursor = OpenRemote();
        Server.Script.ServerVersion = version;
        // The server's handle for the filter, 7, and the optimization level, where 1 is read as
        // olPartiallyOptimized. The client keeps the handle and names the filter by it when
        // activating.
        Server.Script.Replies.push_back({.Fields = {U32(7), {1}}});
        TFilter* filter = cursor->AddFilter(nullptr, "Qty > 2", nullptr, true, nullptr, false, true, false, false);
        EXPECT_EQ(filter->RemoteHandle, 7);
        EXPECT_EQ(filter->OptimizationLevel, olPartiallyOptimized);
        // A copy, because the fields are still compared after other calls.
        const SentRequest add = LastSent();
        EXPECT_EQ(add.Code, REQUEST_ADDEXPRFILTER);
        ASSERT_EQ(add.Fields.size(), version < 41100 ? 7u : 6u);
        EXPECT_EQ(add.Fields[1], U32(uint32_t(add.Fields[2].size())));
        EXPECT_EQ(add.Fields[3], Bytes{1});  // the filter owns its tree
        EXPECT_EQ(add.Fields.back(), Bytes{1});  // costed
        TExpToken* read = nullptr;
        // The expression is read back with the ordinary reader, and the number of bytes used must
        // be the whole field, so nothing may trail it. The tree then passes to `tree`, which frees
        // it at the end of the pass.
        ASSERT_EQ(ReadExpression(add.Fields[2], read), int32_t(add.Fields[2].size()));
        TExpressionPtr tree(read);
        // The column node of the comparison: class 5, or 4 the old way.
        EXPECT_EQ(tree->Left->TokenClass, version <= 40500 ? 4 : tcColumnName);
        // The filter's own tree keeps its classes.
        EXPECT_EQ(filter->Tree->Left->TokenClass, tcColumnName);

        CannedReply activated;
        // From 40600 on the evaluation time comes before the state; the older server starts with
        // the state at once, and FilterTime stays 0. The writer makes a single field, so [0] is
        // all of it, and 0.25 is exact in binary and can be compared with equality.
        if (version >= 40600) activated.Fields.push_back(Fields([](TWireFieldWriter& w, const void*) {
                                  WriteDoubleField(w, 0.25);
                              }, nullptr)[0]);
        Append(activated.Fields, StateFields({.RecordCount = 1, .Key = PrimaryKey(3)}));
        Server.Script.Replies.push_back(activated);
        cursor->ActivateFilter(filter);
        EXPECT_EQ(cursor->FilterTime, version >= 40600 ? 0.25 : 0.0);
        EXPECT_EQ(cursor->GetRecordCount(), 1);
        EXPECT_EQ(LastSent().Code, REQUEST_ACTIVATEFILTER);
        EXPECT_EQ(LastSent().Fields.back(), U32(7));

        // A drop that fails at the server leaves the filter with the client.
        Server.Script.Replies.push_back({.Code = VARNOK_NOSUCHFILTER});
        EXPECT_THROW(cursor->DropFilter(filter), EVARNOKEngineError);
        EXPECT_EQ(cursor->GetFilters().size(), 1u);
        // With no filter named and the flag true, the whole list is dropped. The filter that
        // survived the refused drop above goes here, so the pointer must not be used after this
        // line.
        cursor->DropFilter(nullptr, true);
        EXPECT_TRUE(cursor->GetFilters().empty());
        EXPECT_EQ(LastSent().Code, REQUEST_DROPFILTER);
    }
}

}  // namespace

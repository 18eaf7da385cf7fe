// The remote cursor against a server played from canned replies: the bytes of
// each request, the reply's fields taken into the cursor, the read-ahead of
// next and prior records, the resend rule and the errors of a reply.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "editing_test_support.h"
#include "gen4/engine/core/request_codes.h"
#include "gen4/engine/cursor/cursor_wire.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/data_directory.h"
#include "remote_cursor_test_support.h"
#include "wire_fields_support.h"

using namespace varnok4;
using namespace varnok4_test;
using namespace varnok4_test::editing;

namespace {

// Each test queues the replies of a server in Server.Script.Replies, drives a TDataCursor whose
// directory carries a remote handle, and then checks the cursor's state and the requests recorded
// in Server.Script.Sent. A second cursor, Shape, is open on a real local table of the same
// definition and supplies the header blocks, key widths and record layout that the replies are
// built from. Replies are used in the order they were queued, so a test queues them before the
// call that needs them. Expected requests are written as lists of raw fields, without length
// prefixes.
constexpr uint32_t DatabaseHandle = 0xD1;
constexpr uint32_t CursorHandle = 0x77;

// Integers go on the wire with the low byte first, whatever the host's own order: U32(0x77) gives
// 77 00 00 00.
Bytes U32(uint32_t value) { return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)}; }
Bytes U16(uint16_t value) { return {uint8_t(value), uint8_t(value >> 8)}; }
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Runs the production block writer and cuts its output back into single fields, so that the canned
// replies follow the real field order instead of a copy of it kept here. The plain PayloadWriter
// reserves no room for whole fields, so the block is written field by field.
std::vector<Bytes> Fields(void (*write)(TWireFieldWriter&, const void*), const void* what) {
    testing_wire::PayloadWriter writer;
    write(writer, what);
    return testing_wire::SplitFields(writer.Payload);
}

// The parts of a cursor state that the tests vary. Key starts empty and has to be given the width
// of the cursor's active index, since a state whose key has another width is refused.
struct StateSpec {
    int32_t RecNo = 1;
    int32_t RecordCount = 3;
    Bytes Key;
    bool Bof = false;
    bool Eof = false;
    int32_t TableRecordCount = 3;
};

std::vector<Bytes> StateFields(const StateSpec& spec) {
    TWireCursorState state;
    state.RecNo = spec.RecNo;
    // The physical numbers follow the logical ones, as for a cursor with no filter or range; the
    // auto-increment value and the time are fixed fillers that these tests do not check.
    state.PhysicalRecNo = spec.RecNo;
    state.RecordCount = spec.RecordCount;
    state.PhysicalRecordCount = spec.TableRecordCount;
    state.LastAutoIncValue = 9;
    state.LastUpdated = 45000.5;
    state.TableRecordCount = spec.TableRecordCount;
    state.Key = spec.Key;
    state.Bof = spec.Bof;
    state.Eof = spec.Eof;
    // The lambda captures nothing, which lets it convert to the plain function pointer that Fields
    // takes; the state travels through the void pointer instead.
    return Fields([](TWireFieldWriter& w, const void* s) { WriteCursorState(w, *static_cast<const TWireCursorState*>(s)); },
                  &state);
}

void Append(std::vector<Bytes>& to, const std::vector<Bytes>& fields) { to.insert(to.end(), fields.begin(), fields.end()); }

class RemoteCursorTest : public ::testing::Test {
protected:
    RemoteCursorTest() {
        // Set here and not where Server is declared, because Server is constructed before Local
        // and the engine does not exist until then.
        Server.Script.Engine = &Local.Program.Engine;
        Local.MakeTable("stock", Stock.Definition);
        Shape = Local.Open("stock");
        RemoteSession = Local.Program.NewSession();
        RemoteSession->SetSessionType(stRemote);
        Database = std::make_unique<TDataDirectory>(*RemoteSession, "Stock", "");
        // The create request sends this handle to name the database on the server, so it has to be
        // set before a test makes a cursor on the directory.
        Database->SetRemoteHandle(DatabaseHandle);
    }

    // The table header block a server sends with the first open of the table.
    std::vector<Bytes> HeaderFields(bool readOnly) {
        std::array<uint8_t, 512> data{}, index{}, blob{};
        std::string password;
        Shape->GetDataHeader(data, password);
        Shape->GetIndexHeader(index);
        Shape->GetBlobHeader(blob);
        TWireTableHeaders headers;
        headers.ReadOnly = readOnly;
        headers.DataHeader = data;
        headers.WithPassword = true;
        // Fields are numbered from 1, unlike the index slots below, which start at 0.
        for (int32_t n = 1; n <= Shape->GetFieldCount(); ++n)
            headers.FieldDescriptors.push_back(Shape->GetPhysicalFieldDescriptorAt(n)->Bytes);
        headers.IndexHeader = index;
        // The bound is inclusive because slot 0 comes in addition to the counted indexes: with two
        // indexes, slots 0, 1 and 2 are sent, three descriptors in all. The text index has its own
        // slot and is sent separately.
        for (int32_t slot = 0; slot <= Shape->GetIndexCount(); ++slot)
            headers.IndexDescriptors.push_back(Shape->GetIndexDescriptor(slot).Bytes);
        headers.TextIndexDescriptor = Shape->GetIndexDescriptor(TextIndexSlot).Bytes;
        headers.BlobHeader = blob;
        return Fields([](TWireFieldWriter& w, const void* h) { WriteTableHeaders(w, *static_cast<const TWireTableHeaders*>(h)); },
                      &headers);
    }

    // A key of the primary index's width (and of natural order's) for record `n`.
    Bytes PrimaryKey(uint8_t n) const {
        // Zeros up to the last byte, which holds `n`. The width comes from Shape, so the keys
        // still fit if the stock definition changes.
        Bytes key(size_t(Shape->GetBookmarkSize()), 0);
        key.back() = n;
        return key;
    }

    // Creates and opens a remote cursor; the open reply carries the header block
    // when `headers`.
    std::unique_ptr<TDataCursor> OpenRemote(bool headers = true, bool readOnly = false) {
        // Creating the cursor takes the first reply, which holds only the new cursor's handle;
        // opening it takes the second. Both are queued before the cursor is made, and every
        // successful call leaves two more entries in Sent.
        Server.Script.Replies.push_back({.Fields = {U32(CursorHandle)}});
        CannedReply open;
        if (headers) Append(open.Fields, HeaderFields(readOnly));
        // The state stands at BOF on record 1 of 3, which is why later requests of these tests
        // send PrimaryKey(1) with the flags 1 and 0 as the client's position.
        Append(open.Fields, StateFields({.Key = PrimaryKey(1), .Bof = true}));
        // The number of the active index closes the open reply; 0 is the slot whose key width
        // PrimaryKey uses.
        open.Fields.push_back({0});
        Server.Script.Replies.push_back(open);
        auto cursor = std::make_unique<TDataCursor>(*Database);
        cursor->SetTableName("stock");
        cursor->OpenCursor();
        return cursor;
    }

    // An entry of a next or prior reply.
    std::vector<Bytes> Entry(uint16_t result, uint8_t n, const std::string& code, bool eof = false) {
        // An entry is a two-byte result, then a full cursor state, then the record's bytes.
        // Several entries can follow one another in one reply, each with its own result, so an EOF
        // can come after good records.
        std::vector<Bytes> fields{U16(result)};
        Append(fields, StateFields({.RecNo = n, .Key = PrimaryKey(n), .Eof = eof}));
        fields.push_back(StockRow(*Shape, code, n));
        return fields;
    }

    // Needs at least one request sent before it; in a test that uses OpenRemote this holds from
    // the start.
    const SentRequest& LastSent() const { return Server.Script.Sent.back(); }

    // The order of these members matters: they are destroyed from the last to the first, so
    // Database and Shape go before the program whose sessions they use, and the canned server goes
    // last, after everything that could still send to it.
    CannedServerScope Server;
    CursorProgram Local;
    StockDefinition Stock;
    std::unique_ptr<TDataCursor> Shape;
    TDataSession* RemoteSession = nullptr;
    std::unique_ptr<TDataDirectory> Database;
};

TEST_F(RemoteCursorTest, CreateAndOpenSendTheirFieldsAndTakeHeadersAndState) {
    auto cursor = OpenRemote();
    ASSERT_EQ(Server.Script.Sent.size(), 2u);
    EXPECT_EQ(Server.Script.Sent[0].Code, REQUEST_CREATECURSOR);
    // The handle is the one the fixture gave the directory, and the reply's handle then leads the
    // open request below.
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
    // Read-only comes from the header block, which was sent here with the flag off; the next test
    // turns it on.
    EXPECT_FALSE(cursor->ReadOnly);

    // A second cursor on the table gets no header block: its reply starts with
    // the state, and the table it shares keeps the headers of the first.
    auto second = OpenRemote(false);
    EXPECT_TRUE(second->Active);
    EXPECT_EQ(second->GetFieldCount(), Shape->GetFieldCount());
    EXPECT_EQ(second->GetRecordCount(), 3);
}

TEST_F(RemoteCursorTest, AReadOnlyHeaderBlockMakesTheCursorReadOnly) {
    auto cursor = OpenRemote(true, true);
    EXPECT_TRUE(cursor->ReadOnly);
}

// Every reply starts with a good header block, so that the failure comes from the fields after it.
// A reply that does not fit has to raise VARNOK_UNCOMPRESS and leave the cursor inactive, even
// though the headers had already been sent in full.
TEST_F(RemoteCursorTest, AnOpenReplyThatDoesNotFitLeavesTheCursorClosed) {
    struct Case {
        const char* Name;
        std::vector<Bytes> Tail;  // after the header block
    };
    const std::vector<Case> cases = {
        {"key of another width", [&] {
             // Three bytes instead of the bookmark size of the active index.
             auto fields = StateFields({.Key = Bytes(3, 0)});
             fields.push_back({0});
             return fields;
         }()},
        {"index number beyond the slots", [&] {
             auto fields = StateFields({.Key = PrimaryKey(1)});
             // The table has two indexes, so slot 40 lies far outside the descriptors that were
             // sent.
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
        // Drops whatever a failed open left in the queue, so that the next case starts with its
        // own create reply.
        Server.Script.Replies.clear();
    }
}

// The reply to one request holds three entries, and each call hands out one of them together with
// its state. The position therefore moves entry by entry: GetRecNo gives 2 after the second call,
// although the server has already reported record 3.
TEST_F(RemoteCursorTest, NextRecordsComeFromOneRequestUntilTheReadAheadIsUsed) {
    auto cursor = OpenRemote();
    cursor->Remote.RemoteReadCount = 3;
    CannedReply next;
    Append(next.Fields, Entry(0, 1, "A1"));
    Append(next.Fields, Entry(0, 2, "B2"));
    Append(next.Fields, Entry(VARNOK_EOF, 3, "B2", true));
    Server.Script.Replies.push_back(next);
    // Counted after the open, so that only the requests of the moves show in the differences
    // below.
    const size_t before = Server.Script.Sent.size();

    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    EXPECT_EQ(CodeOf(*cursor, record.data()), "A1");
    EXPECT_EQ(LastSent().Code, REQUEST_GETNEXTRECORD);
    // Handle, then the position the client stood on (BOF), then the count.
    EXPECT_EQ(LastSent().Fields, (std::vector<Bytes>{U32(CursorHandle), PrimaryKey(1), {1}, {0}, U32(3)}));
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    EXPECT_EQ(CodeOf(*cursor, record.data()), "B2");
    EXPECT_EQ(cursor->GetRecNo(), 2);
    EXPECT_EQ(cursor->GetNextRecord(record.data()), VARNOK_EOF);
    EXPECT_TRUE(cursor->Position.Eof);
    // Three calls, one request: the second record and the EOF both came from the entries read
    // ahead.
    EXPECT_EQ(Server.Script.Sent.size(), before + 1);

    // Used up, the next call asks again, from where the client stands.
    Server.Script.Replies.push_back({.Fields = Entry(VARNOK_EOF, 3, "B2", true)});
    EXPECT_EQ(cursor->GetNextRecord(record.data()), VARNOK_EOF);
    EXPECT_EQ(Server.Script.Sent.size(), before + 2);
    // Fields 2 and 3 are the BOF and EOF flags. The client has taken the last entry's state, so
    // the request now says EOF where the first one said BOF.
    EXPECT_EQ(LastSent().Fields[2], (Bytes{0}));
    EXPECT_EQ(LastSent().Fields[3], (Bytes{1}));
}

// Leaves the entry for "B2" unread and then moves in other ways. Entries read ahead are good only
// for the next step in the same direction; used after a different move, they would give a record
// that does not follow the cursor's new position.
TEST_F(RemoteCursorTest, AnotherMoveOrTheOtherDirectionDropsTheReadAhead) {
    auto cursor = OpenRemote();
    cursor->Remote.RemoteReadCount = 3;
    CannedReply next;
    Append(next.Fields, Entry(0, 1, "A1"));
    Append(next.Fields, Entry(0, 2, "B2"));
    Server.Script.Replies.push_back(next);
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);

    // Had the unread "B2" entry been handed out, the result would be 0 and no prior request would
    // have been sent.
    Server.Script.Replies.push_back({.Fields = Entry(VARNOK_BOF, 1, "A1")});
    EXPECT_EQ(cursor->GetPriorRecord(record.data()), VARNOK_BOF);
    EXPECT_EQ(LastSent().Code, REQUEST_GETPRIORRECORD);

    Server.Script.Replies.push_back({.Fields = StateFields({.Key = PrimaryKey(1), .Bof = true})});
    // An absolute move sends only the cursor handle, because its result does not depend on where
    // the client stands.
    cursor->SetToBegin();
    EXPECT_EQ(LastSent().Code, REQUEST_SETTOBEGIN);
    EXPECT_EQ(LastSent().Fields, (std::vector<Bytes>{U32(CursorHandle)}));
    Server.Script.Replies.push_back({.Fields = Entry(0, 1, "A1")});
    const size_t before = Server.Script.Sent.size();
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    // The count grows by one only if the call went to the server, which shows that nothing read
    // before SetToBegin was still in use.
    EXPECT_EQ(Server.Script.Sent.size(), before + 1);
}

TEST_F(RemoteCursorTest, SwitchingIndexSendsTheOldPositionAndTakesTheNewKeyWidth) {
    auto cursor = OpenRemote();
    const int32_t byCodeKeySize = Stock.Definition.Indexes[ByCodeIndex].KeySize();
    // With equal widths the test could not tell whether the cursor had taken over the new index's
    // key size.
    ASSERT_NE(byCodeKeySize, cursor->GetBookmarkSize());
    Bytes byCodeKey(size_t(byCodeKeySize), 0x41);
    Server.Script.Replies.push_back({.Fields = StateFields({.RecNo = 2, .Key = byCodeKey})});
    cursor->SetIndexName("ByCode");
    EXPECT_EQ(LastSent().Code, REQUEST_SETINDEXNAME);
    // The position is sent as a key of the old index, with its BOF and EOF flags, ahead of the
    // name of the new one; the server's reply is already in the new width.
    EXPECT_EQ(LastSent().Fields, (std::vector<Bytes>{U32(CursorHandle), PrimaryKey(1), {1}, {0}, Text("ByCode")}));
    EXPECT_EQ(cursor->GetIndexName(), "ByCode");
    EXPECT_EQ(cursor->GetBookmarkSize(), byCodeKeySize);
    Bytes bookmark(static_cast<size_t>(byCodeKeySize));
    cursor->GetBookmark(bookmark.data());
    EXPECT_EQ(bookmark, byCodeKey);

    // A reply whose key has the old width no longer fits.
    Server.Script.Replies.push_back({.Fields = StateFields({.Key = PrimaryKey(1)})});
    // The same key that fitted before the switch is refused now, because the expected width
    // follows the active index.
    EXPECT_THROW(cursor->SetToEnd(), EVARNOKEngineError);
}

// Covers the different request shapes: a record number alone, a bookmark with its two options, a
// refresh that sends the client's position, and a size request whose reply is a bare number with
// no cursor state.
TEST_F(RemoteCursorTest, PositioningRequestsCarryTheirFields) {
    auto cursor = OpenRemote();
    Server.Script.Replies.push_back({.Fields = StateFields({.RecNo = 2, .Key = PrimaryKey(2)})});
    cursor->SetToRecNo(2);
    EXPECT_EQ(LastSent().Code, REQUEST_SETTORECNO);
    EXPECT_EQ(LastSent().Fields, (std::vector<Bytes>{U32(CursorHandle), U32(2)}));
    EXPECT_EQ(cursor->GetRecNo(), 2);

    // A bookmark reply puts the one-byte result of the call in front of the state; the state is
    // still taken, so the record number becomes 3.
    CannedReply bookmark{.Fields = {{1}}};
    Append(bookmark.Fields, StateFields({.RecNo = 3, .Key = PrimaryKey(3)}));
    Server.Script.Replies.push_back(bookmark);
    const Bytes wanted = PrimaryKey(3);
    EXPECT_TRUE(cursor->SetToBookmark(wanted.data(), true, false));
    EXPECT_EQ(LastSent().Fields, (std::vector<Bytes>{U32(CursorHandle), wanted, {1}, {0}}));
    EXPECT_EQ(cursor->GetRecNo(), 3);

    Server.Script.Replies.push_back({.Fields = StateFields({.RecNo = 3, .RecordCount = 4, .Key = PrimaryKey(3)})});
    cursor->Refresh();
    EXPECT_EQ(LastSent().Code, REQUEST_REFRESH);
    // The position sent is the one the bookmark reply left behind: key 3, with neither BOF nor EOF
    // set.
    EXPECT_EQ(LastSent().Fields, (std::vector<Bytes>{U32(CursorHandle), PrimaryKey(3), {0}, {0}}));
    EXPECT_EQ(cursor->GetRecordCount(), 4);

    // The size is eight bytes, low byte first: 00 10 followed by zeros is 0x1000, or 4096.
    Server.Script.Replies.push_back({.Fields = {{0x00, 0x10, 0, 0, 0, 0, 0, 0}}});
    EXPECT_EQ(cursor->GetTableSize(), 0x1000);
    EXPECT_EQ(LastSent().Code, REQUEST_TABLESIZE);
}

// SetToBegin ends in the same place however often it runs, so a connection lost while waiting
// leads to a reconnect and a second send. GetNextRecord is sent once and the loss is raised to the
// caller.
TEST_F(RemoteCursorTest, ALostReplyIsAskedAgainOnlyForRequestsThatMayRunTwice) {
    auto cursor = OpenRemote();
    const size_t before = Server.Script.Sent.size();
    const int reconnects = Server.Script.Reconnects;
    Server.Script.LoseConnectionOnWait = 1;
    Server.Script.Replies.push_back({.Fields = StateFields({.Key = PrimaryKey(1), .Bof = true})});
    cursor->SetToBegin();
    EXPECT_EQ(Server.Script.Reconnects, reconnects + 1);
    // Two sends for one call: the one whose reply was lost and the repeat that got the queued
    // state.
    EXPECT_EQ(Server.Script.Sent.size(), before + 2);

    // Run twice, a relative move would skip a record.
    Server.Script.LoseConnectionOnWait = 1;
    // This reply would let a repeated request succeed, so the call can fail only if the cursor
    // does not ask again.
    Server.Script.Replies.push_back({.Fields = Entry(0, 1, "A1")});
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    try {
        cursor->GetNextRecord(record.data());
        ADD_FAILURE();
    } catch (const EVARNOKEngineError& error) {
        EXPECT_EQ(error.ErrorCode, VARNOK_REMOTECOMMLOST);
    }
    // Two sends from SetToBegin and a single one from GetNextRecord.
    EXPECT_EQ(Server.Script.Sent.size(), before + 3);
}

TEST_F(RemoteCursorTest, ReplyErrorsAndUnansweredCallbacksAreRaised) {
    auto cursor = OpenRemote();
    // The error travels in the reply's code, with no fields, and reaches the caller as the
    // exception's ErrorCode.
    Server.Script.Replies.push_back({.Code = VARNOK_RECLOCKFAILED, .CallbackKind = 0, .Fields = {}});
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    try {
        cursor->GetCurRecord(record.data(), true);
        ADD_FAILURE();
    } catch (const EVARNOKEngineError& error) {
        EXPECT_EQ(error.ErrorCode, VARNOK_RECLOCKFAILED);
    }
    EXPECT_EQ(LastSent().Code, REQUEST_GETCURRECORD);
    // The last field carries the lock argument of GetCurRecord, passed as true above.
    EXPECT_EQ(LastSent().Fields.back(), (Bytes{1}));

    // A callback the cursor cannot answer ends the wait with its code.
    Server.Script.Replies.push_back({.Code = VARNOK_REMOTECALLBACK, .CallbackKind = cbFilterRecord, .Fields = {}});
    try {
        cursor->SetToEnd();
        ADD_FAILURE();
    } catch (const EVARNOKEngineError& error) {
        EXPECT_EQ(error.ErrorCode, VARNOK_REMOTECALLBACK);
    }
}

// One request gets two answers here: a callback with the log text, then the real reply. The cursor
// has to run the callback and go on waiting, and the EOF flag shows that it took the state that
// came afterwards.
TEST_F(RemoteCursorTest, LogCallbacksReachTheCursorBeforeTheReply) {
    auto cursor = OpenRemote();
    std::vector<std::string> lines;
    // The callback is a context pointer and a plain function, so the lambda cannot capture and
    // reaches the list through the context.
    cursor->Callbacks.LogMessage = {&lines, [](void* context, const std::string& text) {
                                   static_cast<std::vector<std::string>*>(context)->push_back(text);
                               }};
    Server.Script.Replies.push_back({.Code = VARNOK_REMOTECALLBACK, .CallbackKind = cbLog, .Fields = {Text("step one")}});
    Server.Script.Replies.push_back({.Fields = StateFields({.Key = PrimaryKey(3), .Eof = true})});
    cursor->SetToEnd();
    EXPECT_EQ(lines, (std::vector<std::string>{"step one"}));
    EXPECT_TRUE(cursor->Position.Eof);
}

// Closing and freeing are cleanup, the latter run from the destructor, so a dead connection must
// not make them throw. The cursor still becomes inactive on the client.
TEST_F(RemoteCursorTest, CloseAndFreeSucceedWithoutTheServer) {
    auto cursor = OpenRemote();
    Server.Script.Connected = false;
    // More losses than the single one of the resend test, so that a repeated request would not get
    // through either.
    Server.Script.LoseConnectionOnWait = 10;
    cursor->CloseCursor();
    EXPECT_FALSE(cursor->Active);
    cursor.reset();
    // The free request is sent when the cursor is destroyed, even after a close that had no server
    // to answer it.
    EXPECT_EQ(Server.Script.Sent.back().Code, REQUEST_FREECURSOR);
}

}  // namespace

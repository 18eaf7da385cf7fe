// The main server's requests that move many records of an open table, raw over
// a socket: the right before any field, the fields checked before anything is
// allocated, the fields that depend on the client's version, and the callback
// messages of index builds and stream loads with the client's answers.
#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/cursor/remote/cursor_wire.h"
#include "gen4/engine/cursor/remote/cursor_wire_transfer.h"
#include "gen4/engine/formats/table_stream_format.h"
#include "gen4/server/cursor_fields.h"
#include "main_requests_test_support.h"

namespace varnok4 {
namespace {

using varnok4_test::FrameClient;
using varnok4_test::U32;

// The key size of Parts' primary index on RecordID: the client position's width.
constexpr uint32_t RecordIdKeySize = 5;
// Room for any record image a callback message of these tests carries.
constexpr uint32_t MaxRecordImage = 4096;

class MainTransferRequests : public varnok4_test::MainServerFixture {
protected:
    // Opens Parts (exclusively when asked) on a new cursor of a new database handle.
    uint32_t OpenParts(FrameClient& client, bool exclusive = true) {
        const uint32_t database = LastDatabase = OpenDatabase(client, "Stock");
        client.Reply->ReadU8();
        EXPECT_EQ(client.Ask(REQUEST_CREATECURSOR, U32(database)), 0);
        const uint32_t cursor = client.Reply->ReadU32();
        EXPECT_EQ(client.Ask(REQUEST_OPENCURSOR, [&](auto& w) {
            w.WriteU32(cursor);
            w.WriteText("Parts");
            w.WriteU8(exclusive ? 1 : 0);
            w.WriteU8(0);
        }), 0);
        return cursor;
    }
    // The cursor's handle, a client position before the first record, then `more`.
    static varnok4_test::Fill AtStart(uint32_t cursor, const std::function<void(TWireFieldWriter&)>& more = {}) {
        return [cursor, more](TMessageWriter& w) {
            w.WriteU32(cursor);
            TReplyFields out(w);
            WriteClientPosition(out, std::vector<uint8_t>(RecordIdKeySize), true, false);
            if (more) more(out);
        };
    }
    // Sends a request and receives up to its reply, answering every callback
    // that waits with `answer` once `whileWaiting` ran; the callback messages
    // in order.
    std::vector<TCallbackMessage> Run(FrameClient& client, uint16_t code, const varnok4_test::Fill& fill,
                                      int64_t version, const TCallbackAnswer& answer = {},
                                      const std::function<void()>& whileWaiting = {}) {
        std::vector<TCallbackMessage> messages;
        EXPECT_TRUE(client.Send(code, fill));
        while (client.Receive() && client.Reply->Code() == VARNOK_REMOTECALLBACK) {
            messages.push_back(ReadCallbackMessage(*client.Reply, version, MaxRecordImage));
            if (!CallbackExpectsAnswer(messages.back().Kind)) continue;
            if (whileWaiting) whileWaiting();
            client.Send(REQUEST_CALLBACKRESPONSE,
                        [&](auto& w) { WriteCallbackAnswer(w, messages.back().Kind, answer); });
        }
        return messages;
    }
    std::vector<uint8_t> SaveRecords(FrameClient& client, uint32_t cursor) {
        EXPECT_EQ(client.Ask(REQUEST_SAVETOSTREAM, AtStart(cursor, [](TWireFieldWriter& out) {
            WriteStreamSave(out, {.Mode = smRecords}, WireVersion);
        })), 0);
        TRequestFields in(*client.Reply);
        return ReadStreamBytes(in);
    }
    static size_t Count(const std::vector<TCallbackMessage>& messages, TServerCallbackKind kind) {
        return size_t(std::count_if(messages.begin(), messages.end(), [&](const auto& m) { return m.Kind == kind; }));
    }

    uint32_t LastDatabase = 0;  // the database handle of the last OpenParts
};

TEST_F(MainTransferRequests, TheRightIsCheckedBeforeAnyFieldAndFieldsBeforeAnythingIsAllocated) {
    GrantAnn(TDatabaseRights(1) << drRead);
    auto client = LoggedIn();
    const uint32_t cursor = OpenParts(*client, false);
    // One byte that is no valid field: a request needing a right fails on the right.
    const auto junk = [cursor](auto& w) {
        w.WriteU32(cursor);
        w.WriteU8(7);
    };
    for (uint16_t code : {REQUEST_EMPTYTABLE, REQUEST_COPYTABLE, REQUEST_IMPORTTABLE, REQUEST_LOADFROMSTREAM,
                          REQUEST_ADDPRIMARYINDEX, REQUEST_ADDSECONDARYINDEX, REQUEST_DELETEINDEX,
                          REQUEST_DELETEALLINDEXES})
        EXPECT_EQ(client->Ask(code, junk), VARNOK_REMOTENOTAUTH) << code;
    // Reading needs no more than the cursor: the junk is what fails.
    for (uint16_t code : {REQUEST_EXPORTTABLE, REQUEST_SAVETOSTREAM})
        EXPECT_EQ(client->Ask(code, junk), VARNOK_UNCOMPRESS) << code;

    GrantAnn(TConfiguration::AllRights());
    auto writer = LoggedIn("pc2");
    const uint32_t own = OpenParts(*writer, false);
    struct Case {
        const char* Name;
        uint16_t Code;
        std::function<void(TWireFieldWriter&)> Fields;
    };
    const std::vector<uint8_t> ten(10, 0);
    const std::vector<Case> cases{
        {"stream size beyond its field", REQUEST_LOADFROMSTREAM,
         [&](TWireFieldWriter& out) {
             WriteI32Field(out, 1 << 30);
             out.WriteField(ten);
         }},
        {"stream size short of its field", REQUEST_LOADFROMSTREAM,
         [&](TWireFieldWriter& out) {
             WriteI32Field(out, 4);
             out.WriteField(ten);
         }},
        {"negative stream size", REQUEST_LOADFROMSTREAM, [&](TWireFieldWriter& out) { WriteI32Field(out, -1); }},
        {"more columns than a table has", REQUEST_IMPORTTABLE,
         [&](TWireFieldWriter& out) {
             WriteTextField(out, "in.txt");
             WriteU8Field(out, ',');
             WriteU16Field(out, 1025);
         }},
        {"more columns than the request holds", REQUEST_EXPORTTABLE,
         [&](TWireFieldWriter& out) {
             WriteTextField(out, "out.txt");
             WriteU8Field(out, ',');
             WriteU16Field(out, 1000);
             out.WriteField(TFieldDescriptor{}.Bytes);
         }},
        {"a short index descriptor", REQUEST_ADDSECONDARYINDEX, [&](TWireFieldWriter& out) { out.WriteField(ten); }},
    };
    for (const Case& c : cases) EXPECT_EQ(writer->Ask(c.Code, AtStart(own, c.Fields)), VARNOK_UNCOMPRESS) << c.Name;
    // Nothing reached the table.
    EXPECT_EQ(writer->Ask(REQUEST_SAVETOSTREAM, AtStart(own, [](TWireFieldWriter& out) {
        WriteStreamSave(out, {}, WireVersion);
    })), 0);
    TRequestFields in(*writer->Reply);
    ReadStreamBytes(in);
    TWireCursorState state;
    ReadCursorState(in, RecordIdKeySize, state);
    EXPECT_EQ(state.TableRecordCount, PartCount);
}

TEST_F(MainTransferRequests, OlderClientsSendNoStreamModeAndNoDataLostFlag) {
    // A client of 4.16 sends neither the mode nor the record-error flag: its
    // stream is made and read as plain records, which the load appends.
    auto old = LoggedIn("pc1", 41600);
    const uint32_t cursor = OpenParts(*old);
    ASSERT_EQ(old->Ask(REQUEST_SAVETOSTREAM, AtStart(cursor, [](TWireFieldWriter& out) {
        WriteStreamSave(out, {.Mode = smRecords}, 41600);
    })), 0);
    TRequestFields saved(*old->Reply);
    const std::vector<uint8_t> plain = ReadStreamBytes(saved);
    ASSERT_EQ(old->Ask(REQUEST_LOADFROMSTREAM, AtStart(cursor, [&](TWireFieldWriter& out) {
        WriteStreamLoad(out, plain, {.Mode = smChanges, .WantRecordErrors = true}, 41600);
    })), 0);
    TRequestFields loaded(*old->Reply);
    TWireCursorState state;
    ReadCursorState(loaded, RecordIdKeySize, state);
    EXPECT_EQ(state.TableRecordCount, 2 * PartCount);
    ASSERT_EQ(old->Ask(REQUEST_CLOSECURSOR, U32(cursor)), 0);

    // Every name is there twice now. A client of 4.26 that asks for data-lost
    // questions gets them, and its "do not continue" stops the build with an
    // error; a client of 4.24 sends no flag and is never asked.
    TIndexDescriptor byName;
    byName.SetName("ByName");
    byName.SetUnique(true);
    byName.SetFieldNumber(0, 2);
    const auto addIndex = [&](FrameClient& client, int64_t version, const TCallbackAnswer& answer) {
        const uint32_t own = OpenParts(client);
        const std::vector<TCallbackMessage> messages =
            Run(client, REQUEST_ADDSECONDARYINDEX, AtStart(own, [&](TWireFieldWriter& out) {
                WriteIndexAddition(out, {.Descriptor = byName, .WantProgress = true, .WantDataLost = true}, version);
            }), version, answer);
        return std::pair{own, messages};
    };
    auto current = LoggedIn("pc2");
    auto [own, messages] = addIndex(*current, WireVersion, TCallbackAnswer{.Continue = false});
    EXPECT_EQ(current->Reply->Code(), VARNOK_KEYVIOL);
    ASSERT_EQ(Count(messages, cbDataLost), 1u);
    const TCallbackMessage& question = messages.back();
    EXPECT_EQ(question.Kind, cbDataLost);
    EXPECT_EQ(question.Cause, dlKeyViolation);
    EXPECT_FALSE(question.Text.empty());
    EXPECT_TRUE(question.Continue);
    ASSERT_EQ(current->Ask(REQUEST_CLOSECURSOR, U32(own)), 0);

    auto older = LoggedIn("pc3", 42400);
    std::tie(own, messages) = addIndex(*older, 42400, TCallbackAnswer{.Continue = false});
    EXPECT_EQ(older->Reply->Code(), 0);
    EXPECT_EQ(Count(messages, cbDataLost), 0u);
    EXPECT_GT(Count(messages, cbProgress), 0u);
    TRequestFields built(*older->Reply);
    ReadCursorState(built, RecordIdKeySize, state);
    EXPECT_EQ(state.TableRecordCount, PartCount);
}

TEST_F(MainTransferRequests, FailedRecordsOfAChangeSetCarryBothImagesAndTheErrorAndTheAnswerDecides) {
    int32_t recordSize = 0;
    WithDatabase("Stock", Folder.Name("stock"), [&](TDataDirectory& directory) {
        TDataCursor parts(directory);
        parts.SetTableName("Parts");
        parts.OpenCursor();
        recordSize = parts.GetRecordSize();
        parts.CloseCursor();
    });
    auto client = LoggedIn();
    const uint32_t cursor = OpenParts(*client);
    // The first record of a saved stream marked deleted: the first load deletes
    // it, every later one fails on it.
    std::vector<uint8_t> stream = SaveRecords(*client, cursor);
    TStreamReader reader(stream);
    TStreamHeader header;
    const TMD5Digest signature = Installed.Engine.EngineSignatureDigest();
    ASSERT_EQ(DecodeStreamHeader(reader, {&signature, 1}, header), TStreamError::None);
    stream[reader.Position() + 24] = StreamStatusDeleted;
    const auto load = [&](bool recordErrors) {
        return AtStart(cursor, [&, recordErrors](TWireFieldWriter& out) {
            WriteStreamLoad(out, stream, {.Mode = smChanges, .WantRecordErrors = recordErrors}, WireVersion);
        });
    };
    EXPECT_TRUE(Run(*client, REQUEST_LOADFROMSTREAM, load(true), WireVersion).empty());
    EXPECT_EQ(client->Reply->Code(), 0);

    struct Case {
        const char* Name;
        uint8_t Action;
        uint16_t Result;
        size_t Asked;
    };
    // While the load waits for an answer, its cursor and its database are
    // refused to other requests of the client, and so is a logout; other
    // requests are served.
    const uint32_t database = LastDatabase;
    std::vector<int> nested;
    const auto whileWaiting = [&] {
        nested.push_back(client->Ask(REQUEST_SETTOBEGIN, U32(cursor)));
        nested.push_back(client->Ask(REQUEST_CLOSEDATADIR, U32(database)));
        nested.push_back(client->Ask(REQUEST_LOGOUT));
        nested.push_back(client->Ask(REQUEST_GETTABLENAMES, U32(database)));
    };
    for (const Case& c : {Case{"fail", raFail, VARNOK_KEYORRECDELETED, 1}, Case{"abort", raAbort, 0, 1},
                          Case{"skip", 9, 0, 1}, Case{"not asked for", raAbort, VARNOK_KEYORRECDELETED, 0}}) {
        SCOPED_TRACE(c.Name);
        nested.clear();
        const std::vector<TCallbackMessage> messages = Run(*client, REQUEST_LOADFROMSTREAM, load(c.Asked > 0),
                                                           WireVersion, TCallbackAnswer{.Action = c.Action}, whileWaiting);
        EXPECT_EQ(client->Reply->Code(), c.Result);
        ASSERT_EQ(messages.size(), c.Asked);
        if (c.Asked == 0) continue;
        const TCallbackMessage& m = messages[0];
        EXPECT_EQ(m.Kind, cbRecordError);
        EXPECT_EQ(m.Record.size(), size_t(recordSize));
        EXPECT_EQ(m.OtherRecord.size(), size_t(recordSize));
        EXPECT_EQ(m.RecordNumber, 1);
        EXPECT_EQ(m.UpdateType, sukDelete);
        EXPECT_FALSE(m.Retrying);
        EXPECT_EQ(m.Error.TableName, "Parts");
        EXPECT_EQ(nested, (std::vector<int>{VARNOK_REMOTEINVREQUEST, VARNOK_REMOTEINVREQUEST, VARNOK_REMOTEINVREQUEST, 0}));
    }
}

}  // namespace
}  // namespace varnok4

// The remote cursor against the scripted server: create, open with the table's
// state as each server version sends it, close, free, clone, refresh, the
// suppress-autoinc flag, the request kept as the last one, and every kind of
// server callback.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gen3/engine/cursor/filters/filter.h"
#include "gen3/engine/cursor/remote/remote_cursor_fixture.h"
#include "gen3/engine/formats/data_file_format.h"
#include "gen3/engine/tables/remote_state_fields.h"
#include "gen3/engine/tables/scripted_peer.h"
#include "gen3/support/engine_error_codes.h"
#include "gen3/support/engine_exception.h"
#include "gen3/support/expr_token.h"

namespace varnok3::testing {
namespace {

// The scripted reply to the create request hands out this handle, and later requests of the cursor
// must carry it. It differs from DatabaseHandle, so a request that carries the wrong one of the
// two does not match its expected payload.
constexpr int32_t CursorHandle = 21;
constexpr uint32_t DatabaseHandle = 3;

// Joins a real remote session to a scripted server. A test first queues the steps it expects on
// its peer, then makes the calls that send them, so each Add stands before the call that needs it.
// The peer is a local of the test, which is why the tests clear Cursors themselves while it can
// still answer the close and free requests.
class RemoteCursorTest : public TRemoteCursorFixture {
public:
    // The cursors were built on a database that Remote returned, so they go before it, and the
    // base class then drops Local. After a test that has cleared Cursors itself, the first step
    // does nothing.
    void TearDown() override {
        Cursors.clear();
        Remote.reset();
        TRemoteCursorFixture::TearDown();
    }

    // A logged-in remote session of a server of `version` with database Sales open.
    TDataDirectory& RemoteDatabase(TScriptedPeer& peer, std::optional<int64_t> version) {
        // The three steps are queued first because logging in and opening the database talk to the
        // peer at once. Together with a cursor's create and open they make the five messages that
        // some tests count. A version of nullopt is a server that the tests treat as 30300.
        peer.Add(ConnectStep(7, version));
        peer.Add(ReplyStep(1));
        peer.Add(ReplyStep(5, TFieldWriter().U32(DatabaseHandle).Payload));
        // Assigning Remote ends the session of an earlier loop pass, so cursors of that pass must
        // be gone by now.
        Remote = LoggedInSession(peer.Port());
        return Remote->OpenDatabase("Sales", "");
    }
    // The cursor state: ordinal, record, count, the table's counters, key, ends.
    static void WriteCursorState(TFieldWriter& out, int32_t ordinal, int32_t count, bool bof, bool eof) {
        const double lastUpdate = 46000.25;
        // The ordinal is written twice, as ordinal and as record number, so a state written with
        // ordinal 2 makes GetRecNo return 2. The count goes to the cursor and to the table's
        // counters, which is why GetRemoteRecordCount and the table's GetRecordCount agree after a
        // reply. The 9 among the counters is read back as the last record ID.
        out.U32(uint32_t(ordinal)).U32(uint32_t(ordinal)).U32(uint32_t(count));
        out.U32(uint32_t(count)).U32(9).Bytes(&lastUpdate, sizeof lastUpdate).U32(uint32_t(count));
        // Ordinal 3 gives the key bytes 1, 0, 0, 0, 3. The cast keeps the low byte, so only
        // ordinals up to 255 are told apart here.
        std::vector<uint8_t> key(5, 0);
        key[0] = 1;
        key[4] = uint8_t(ordinal);
        out.Bytes(key).U8(bof ? 1 : 0).U8(eof ? 1 : 0);
    }
    // The reply to an open: the table's state if this opener gets it, the cursor state, then the
    // active index. The state is written from the local table, so the remote cursor's fields can
    // be compared with Local's. The position is scripted as ordinal 0 of 4 records at BOF,
    // whatever Local holds. Without the state, withReadOnly has no effect.
    TBytes OpenReply(bool withState, bool withReadOnly, uint8_t index = 0) {
        TFieldWriter reply;
        if (withState) WriteRemoteTableState(reply, *Local->GetTable(), withReadOnly);
        WriteCursorState(reply, 0, 4, true, false);
        reply.U8(index);
        return reply.Payload;
    }
    // A remote cursor on ORDERS, created (request 14) and not opened.
    TDataCursor& NewCursor(TScriptedPeer& peer, TDataDirectory& database, int32_t handle = CursorHandle) {
        // Queued before the cursor exists, because creating it sends this request. The payload
        // names the database and not the table, so a test may still set another table name before
        // it opens the cursor.
        peer.Add(TScriptStep::Expect(14)
                     .WithPayload(TFieldWriter().U32(DatabaseHandle).Payload)
                     .Reply(0, TFieldWriter().U32(uint32_t(handle)).Payload));
        // The vector holds pointers, so the reference returned for one cursor stays valid when a
        // second one is added.
        Cursors.push_back(std::make_unique<TDataCursor>(database));
        Cursors.back()->SetTableName("ORDERS");
        return *Cursors.back();
    }
    // The open request of a cursor whose settings are untouched: handle, table name and three zero
    // bytes. Tests that change a setting expect request 15 without comparing its payload.
    static TBytes OpenRequest(int32_t handle) {
        return TFieldWriter().U32(uint32_t(handle)).Text("ORDERS").U8(0).U8(0).U8(0).Payload;
    }
    // A server callback's payload: its kind, then its fields.
    static TBytes Callback(uint16_t kind, const TFieldWriter& fields) {
        TFieldWriter message;
        message.U16(kind);
        // The fields are already encoded, so their bytes are appended as they are. Bytes() would
        // wrap them into one single field.
        message.Payload.insert(message.Payload.end(), fields.Payload.begin(), fields.Payload.end());
        return message.Payload;
    }
    // The close and free of a cursor when the test ends.
    static void ExpectEnd(TScriptedPeer& peer, int32_t handle) {
        // Must be queued before the cursor is destroyed, and once per cursor: 16 closes it, 18
        // frees it, in this order. A query result sends neither, and a cursor that is already
        // closed sends just the 18.
        peer.Add(TScriptStep::Expect(16).WithPayload(TFieldWriter().U32(uint32_t(handle)).Payload).Reply(0));
        peer.Add(TScriptStep::Expect(18).WithPayload(TFieldWriter().U32(uint32_t(handle)).Payload).Reply(0));
    }

    std::unique_ptr<TDataSession> Remote;
    // Declared after Remote, so these are destroyed before it even if TearDown does not run.
    std::vector<std::unique_ptr<TDataCursor>> Cursors;
};

// The open request is compared byte by byte, then each part of the reply is looked up where the
// cursor should have put it: fields from the table state, counters and key from the cursor state,
// index from the last byte.
TEST_F(RemoteCursorTest, OpenReadsTheTableStateAndTheServersPosition) {
    TScriptedPeer peer(false);
    TDataDirectory& database = RemoteDatabase(peer, 31100);
    TDataCursor& cursor = NewCursor(peer, database);
    peer.Add(TScriptStep::Expect(15).WithPayload(OpenRequest(CursorHandle)).Reply(0, OpenReply(true, true)));
    cursor.OpenCursor();
    EXPECT_EQ(cursor.GetServerHandle(), CursorHandle);
    EXPECT_TRUE(cursor.GetIsOpen());
    // The remote side learned its fields from the reply alone, so agreement with Local shows that
    // the state was read completely and in order.
    EXPECT_EQ(cursor.GetFieldCount(), Local->GetFieldCount());
    EXPECT_EQ(cursor.GetRecordSize(), Local->GetRecordSize());
    EXPECT_EQ(cursor.GetActiveIndex(), 0);
    EXPECT_TRUE(cursor.IsBof());
    // Both counts are the 4 of OpenReply, read from different places of the cursor state, and the
    // 9 below is the fixed last record ID of WriteCursorState.
    EXPECT_EQ(cursor.GetRemoteRecordCount(), 4);
    EXPECT_EQ(cursor.GetTable()->GetRecordCount(), 4);
    EXPECT_EQ(cursor.GetTable()->DataFile().GetLastRecordId(), 9);
    EXPECT_EQ(cursor.GetRemoteKey()[0], 1);
    EXPECT_EQ(cursor.LastRequestCode(), 15);
    EXPECT_EQ(cursor.GetServerVersion(), 31100);
    ExpectEnd(peer, CursorHandle);
    Cursors.clear();
    // No step left proves that the close and the free were really sent. Mismatches alone would not
    // show a request that never came.
    EXPECT_EQ(peer.StepsLeft(), 0u);
    EXPECT_TRUE(peer.Mismatches().empty());
}

// Which opener gets the table's state, by server version: a second ordinary
// opener of the same table gets none from 3.05 on.
TEST_F(RemoteCursorTest, TheTableStateTravelsAsTheServerVersionSays) {
    // SecondGetsState says whether the reply to the second opener begins with the table's state.
    // If client and server disagreed on it, the cursor would read table fields as its position, or
    // the position as table fields.
    struct TCase {
        int64_t Version;
        bool SecondGetsState;
    };
    for (const TCase& test : {TCase{30300, true}, TCase{30400, true}, TCase{30500, false}, TCase{30600, false},
                              TCase{30800, false}, TCase{31100, false}}) {
        TScriptedPeer peer(false);
        TDataDirectory& database = RemoteDatabase(peer, test.Version);
        // The read-only flag is part of the table's state from 30800 on. It must match the
        // version, or the fields behind it would be read one place off.
        const bool readOnlyFlag = test.Version >= 30800;
        TDataCursor& first = NewCursor(peer, database, 21);
        peer.Add(TScriptStep::Expect(15).Reply(0, OpenReply(true, readOnlyFlag)));
        first.OpenCursor();
        TDataCursor& second = NewCursor(peer, database, 22);
        // At 30400 this reply starts with the table's state again. At 30500 it starts with the
        // ordinal, and the second cursor must take its fields from the table the first one has
        // already described.
        peer.Add(TScriptStep::Expect(15).WithPayload(OpenRequest(22)).Reply(0, OpenReply(test.SecondGetsState, readOnlyFlag)));
        second.OpenCursor();
        EXPECT_EQ(second.GetFieldCount(), Local->GetFieldCount()) << test.Version;
        EXPECT_EQ(second.GetRemoteRecordCount(), 4) << test.Version;
        ExpectEnd(peer, 21);
        ExpectEnd(peer, 22);
        // The first cursor is erased alone so that handle 21 ends before 22, as the steps expect.
        // The order in which clear() destroys several elements is not specified by the language.
        Cursors.erase(Cursors.begin());
        Cursors.clear();
        // The session ends before its peer leaves scope, and before the mismatches are read, so
        // anything it sends while ending is still reported.
        Remote.reset();
        for (const std::string& problem : peer.Mismatches()) ADD_FAILURE() << test.Version << ": " << problem;
        EXPECT_EQ(peer.StepsLeft(), 0u) << test.Version;
    }
}

TEST_F(RemoteCursorTest, AQueryResultNeitherClosesNorFreesItsServerTwin) {
    TScriptedPeer peer(false);
    TDataDirectory& database = RemoteDatabase(peer, 30600);
    TDataCursor& cursor = NewCursor(peer, database);
    cursor.SetQueryResult(true);
    // From 3.06 a query result gets the state even when the table has other openers.
    peer.Add(TScriptStep::Expect(15).Reply(0, OpenReply(true, false)));
    cursor.OpenCursor();
    // No close or free step is queued, so either request would show up as a mismatch and as a
    // sixth message. The five are connect, login, database, create and open.
    Cursors.clear();
    EXPECT_EQ(peer.StepsLeft(), 0u);
    EXPECT_EQ(peer.Received().size(), 5u);
    EXPECT_TRUE(peer.Mismatches().empty());
}

// Covers both ways an ending can fail: an error reply to the close, and a connection lost during
// the free. The free runs in the destructor, where an exception that escaped would end the
// program.
TEST_F(RemoteCursorTest, CloseAndFreeSwallowTheServersErrors) {
    TScriptedPeer peer(false);
    TDataDirectory& database = RemoteDatabase(peer, 31100);
    TDataCursor& cursor = NewCursor(peer, database);
    peer.Add(TScriptStep::Expect(15).Reply(0, OpenReply(true, true)));
    cursor.OpenCursor();
    // Nothing catches around CloseCursor, so an error passed on to the caller would fail the test.
    // The cursor must count as closed on this side although the server refused.
    peer.Add(ErrorStep(16, 10000, TFieldWriter().ErrorTexts()));
    cursor.CloseCursor();
    EXPECT_FALSE(cursor.GetIsOpen());
    // A lost connection while freeing: reconnected once, then given up quietly.
    peer.Add(TScriptStep::Expect(18).DropConnection());
    peer.Add(ReconnectStep(7));
    peer.Add(TScriptStep::Expect(18).DropConnection());
    Cursors.clear();
    EXPECT_EQ(peer.StepsLeft(), 0u);
    EXPECT_TRUE(peer.Mismatches().empty());
}

// A clone request carries the source's position, and its reply is the new handle followed by what
// an open reply holds without the table's state. The clone has to take its fields from the source.
TEST_F(RemoteCursorTest, CloneReadsTheRestOfItsReplyAsAnOpenReply) {
    TScriptedPeer peer(false);
    TDataDirectory& database = RemoteDatabase(peer, 31100);
    TDataCursor& cursor = NewCursor(peer, database);
    peer.Add(TScriptStep::Expect(15).Reply(0, OpenReply(true, true)));
    cursor.OpenCursor();
    TFieldWriter expected;
    expected.U32(CursorHandle);
    expected.Bytes(cursor.GetRemoteKey().data(), size_t(cursor.GetCurrentKeySize()));
    // BOF set and EOF clear, the source's ends as its own open reply left them.
    expected.U8(1).U8(0);
    TFieldWriter reply;
    reply.U32(33);
    // Index 255 differs from the source's 0, so the check below shows that the clone's index comes
    // from the reply and is not copied from the source.
    TBytes open = OpenReply(false, true, 255);
    reply.Payload.insert(reply.Payload.end(), open.begin(), open.end());
    peer.Add(TScriptStep::Expect(17).WithPayload(expected.Payload).Reply(0, reply.Payload));
    std::unique_ptr<TDataCursor> clone = cursor.CloneCursor();
    EXPECT_EQ(clone->GetServerHandle(), 33);
    EXPECT_TRUE(clone->IsSharedExclusive() == cursor.IsExclusive());
    EXPECT_EQ(clone->GetActiveIndex(), 255);
    EXPECT_EQ(clone->GetFieldCount(), cursor.GetFieldCount());
    EXPECT_EQ(cursor.LastRequestCode(), 15) << "a clone does not move the cursor";
    // The clone has its own twin on the server under handle 33 and ends it by itself. The source's
    // twin stays until its own steps are queued.
    ExpectEnd(peer, 33);
    clone.reset();
    ExpectEnd(peer, CursorHandle);
    Cursors.clear();
    EXPECT_TRUE(peer.Mismatches().empty());
}

TEST_F(RemoteCursorTest, RefreshAndSuppressAutoInc) {
    TScriptedPeer peer(false);
    TDataDirectory& database = RemoteDatabase(peer, 31100);
    TDataCursor& cursor = NewCursor(peer, database);
    peer.Add(TScriptStep::Expect(15).Reply(0, OpenReply(true, true)));
    cursor.OpenCursor();
    TFieldWriter refresh;
    // The request holds the position before the refresh: the key of ordinal 0 at BOF. It is built
    // before the call because the reply replaces the key.
    refresh.U32(CursorHandle).Bytes(cursor.GetRemoteKey().data(), size_t(cursor.GetCurrentKeySize())).U8(1).U8(0);
    TFieldWriter state;
    // Ordinal, count and BOF all differ from the open reply, so values left from the open would
    // fail the checks.
    WriteCursorState(state, 3, 6, false, false);
    peer.Add(TScriptStep::Expect(33).WithPayload(refresh.Payload).Reply(0, state.Payload));
    cursor.Refresh();
    EXPECT_FALSE(cursor.IsBof());
    EXPECT_EQ(cursor.GetRemoteRecordCount(), 6);
    EXPECT_EQ(cursor.GetTable()->GetRecordCount(), 6);
    EXPECT_EQ(cursor.LastRequestCode(), 33);

    // One step serves two calls. If the second call sent its unchanged flag again, that request
    // would find no step.
    peer.Add(TScriptStep::Expect(61).WithPayload(TFieldWriter().U32(CursorHandle).U8(1).Payload).Reply(0));
    cursor.SetSuppressAutoInc(true);
    cursor.SetSuppressAutoInc(true);  // unchanged: nothing sent
    EXPECT_EQ(cursor.LastRequestCode(), 33) << "61 does not move the cursor";
    ExpectEnd(peer, CursorHandle);
    Cursors.clear();
    EXPECT_EQ(peer.StepsLeft(), 0u);
    EXPECT_TRUE(peer.Mismatches().empty());
}

// One refresh receives a row of callbacks before its real reply. The cursor has to tell them apart
// by kind, answer those that expect an answer with request 75, and go on reading until a reply
// arrives that is not a callback.
TEST_F(RemoteCursorTest, ServerCallbacksAreAnsweredUntilTheRealReply) {
    TScriptedPeer peer(false);
    TDataDirectory& database = RemoteDatabase(peer, 31100);
    TDataCursor& cursor = NewCursor(peer, database);
    peer.Add(TScriptStep::Expect(15).Reply(0, OpenReply(true, true)));
    cursor.OpenCursor();
    int passwords = 0;
    std::vector<uint16_t> progress;
    std::string lostContext;
    // True for the first request and false for the second, so both answers to kind 0 are met in
    // one run.
    cursor.SetPasswordHook([&](TDataCursor&) { return ++passwords == 1; });
    cursor.SetRestructureProgressCallback([&](TDataCursor&, uint16_t percent) { progress.push_back(percent); });
    // Notes the flags as they came in, then reverses both. The answer 0, 1 can therefore come only
    // from what the hook set and not from the server's own 1, 0.
    cursor.SetDataLostCallback([&](TDataCursor&, uint8_t cause, const std::string& context, bool& go, bool& stop) {
        lostContext = std::to_string(cause) + ":" + context + ":" + std::to_string(go) + std::to_string(stop);
        go = false;
        stop = true;
    });
    TFieldWriter final;
    WriteCursorState(final, 2, 4, false, false);
    // Reply code 11284 marks a message as a callback. The final message with code 0 ends the wait.
    const auto callback = [](uint16_t kind, TFieldWriter fields) {
        return TScriptReply{11284, Callback(kind, fields)};
    };
    TScriptStep step = TScriptStep::Expect(33);
    // Kinds 0, 8 and 1 are answered, and with the second kind 0 at the end that makes four
    // answers. The other kinds get none, the unknown 99 included, and must be passed over without
    // ending the wait. The percentages differ from kind to kind: the progress hook must see just
    // the 50 of kind 7, so a value from another kind would show where it came from.
    step.Replies = {
        callback(0, {}),
        callback(2, TFieldWriter().Text("verifying").U16(10)),
        callback(3, TFieldWriter().Text("log line")),
        callback(4, TFieldWriter().U16(20)),
        callback(5, TFieldWriter().U16(30)),
        callback(6, TFieldWriter().U16(40)),
        callback(7, TFieldWriter().U16(50)),
        callback(8, TFieldWriter().U8(1).Text("ByName").U8(1).U8(0)),
        callback(9, TFieldWriter().Text("upgrading").U16(60)),
        callback(10, TFieldWriter().Text("upgrade log")),
        callback(1, TFieldWriter().Bytes(std::vector<uint8_t>(size_t(cursor.GetRecordSize()))).U32(1)),
        callback(12, {}),
        callback(15, TFieldWriter().U16(70)),
        callback(16, TFieldWriter().U16(80)),
        callback(99, {}),
        callback(0, {}),
        {0, final.Payload},
    };
    peer.Add(step);
    // Answers come in the order of the callbacks they belong to. The steps are silent because the
    // server does not reply to an answer. If the cursor waited for one, it would take the next
    // callback for it.
    peer.Add(TScriptStep::Expect(75).WithPayload(TFieldWriter().U8(1).Payload).Silent());
    peer.Add(TScriptStep::Expect(75).WithPayload(TFieldWriter().U8(0).U8(1).Payload).Silent());
    peer.Add(TScriptStep::Expect(75).WithPayload(TFieldWriter().U8(0).Payload).Silent());  // no callback filter
    peer.Add(TScriptStep::Expect(75).WithPayload(TFieldWriter().U8(0).Payload).Silent());  // the second password
    cursor.Refresh();
    EXPECT_EQ(passwords, 2);
    EXPECT_EQ(progress, std::vector<uint16_t>{50});
    // Cause 1, the context ByName, then go as 1 and stop as 0, the values the server proposed
    // before the hook changed them.
    EXPECT_EQ(lostContext, "1:ByName:10");
    EXPECT_EQ(cursor.GetRemoteRecordCount(), 4);
    EXPECT_EQ(cursor.LastRequestCode(), 33) << "the answers do not replace the last request";
    ExpectEnd(peer, CursorHandle);
    Cursors.clear();
    EXPECT_EQ(peer.StepsLeft(), 0u);
    EXPECT_TRUE(peer.Mismatches().empty());
}

// The script holds no second step 33: once a callback has been answered, the server may have done
// part of the work, and repeating the request could do it twice. The session reconnects, but the
// caller gets the error.
TEST_F(RemoteCursorTest, ALostConnectionAfterAnAnsweredCallbackIsNotResent) {
    TScriptedPeer peer(false);
    TDataDirectory& database = RemoteDatabase(peer, 31100);
    TDataCursor& cursor = NewCursor(peer, database);
    peer.Add(TScriptStep::Expect(15).Reply(0, OpenReply(true, true)));
    cursor.OpenCursor();
    TScriptStep step = TScriptStep::Expect(33);
    // The callback is the sole reply. The real one never comes, because the connection drops on
    // the answer.
    step.Replies = {{11284, TFieldWriter().U16(0).Payload}};
    peer.Add(step);
    peer.Add(TScriptStep::Expect(75).DropConnection());
    peer.Add(ReconnectStep(7));
    try {
        cursor.Refresh();
        // Reached only if Refresh returns normally.
        ADD_FAILURE() << "no error";
    } catch (const EVARNOKEngineError& error) {
        EXPECT_EQ(error.ErrorCode, 11276);
    }
    // The cursor outlives the lost connection and is closed and freed under the same handle on the
    // new one.
    ExpectEnd(peer, CursorHandle);
    Cursors.clear();
    EXPECT_TRUE(peer.Mismatches().empty());
}

// Kind 1 with a callback filter: its function answers for the record the
// server sends; an image of another size than the cursor's record is refused.
TEST_F(RemoteCursorTest, ACallbackFilterAnswersTheServer) {
    TScriptedPeer peer(false);
    TDataDirectory& database = RemoteDatabase(peer, 31100);
    TDataCursor& cursor = NewCursor(peer, database);
    peer.Add(TScriptStep::Expect(15).Reply(0, OpenReply(true, true)));
    cursor.OpenCursor();
    std::vector<int32_t> asked;
    // The server is told of the filter and gives it a handle, but the function stays here. That is
    // why the server has to ask about records through kind 1.
    peer.Add(TScriptStep::Expect(70)
                 .WithPayload(TFieldWriter().U32(CursorHandle).U8(0).U8(0).U8(0).Payload)
                 .Reply(0, TFieldWriter().U32(5).Payload));
    cursor.AddFilter(nullptr, nullptr, nullptr, false,
                     [&](void*, TDataCursor& owner, const uint8_t* image, int32_t n) {
                         EXPECT_EQ(&owner, &cursor);
                         asked.push_back(n);
                         // The verdict depends on the image alone, so the two different answers
                         // below prove that each record's own bytes reached the function.
                         return image[0] == 7;
                     },
                     false, false, false, false, false);
    std::vector<uint8_t> image(size_t(cursor.GetRecordSize()), 0);
    image[0] = 7;
    TFieldWriter final;
    WriteCursorState(final, 1, 4, false, false);
    TScriptStep step = TScriptStep::Expect(33);
    // The payload copies the image, so changing its first byte afterwards affects just the second
    // callback. The 5 here is a record number and has nothing to do with the filter's handle 5.
    step.Reply(11284, TFieldWriter().U16(1).Bytes(image).U32(5).Payload);
    image[0] = 8;
    step.Reply(11284, TFieldWriter().U16(1).Bytes(image).U32(6).Payload);
    step.Reply(0, final.Payload);
    peer.Add(step);
    // Record 5 starts with 7 and passes as 1. Record 6 starts with 8 and is refused with 0.
    peer.Add(TScriptStep::Expect(75).WithPayload(TFieldWriter().U8(1).Payload).Silent());
    peer.Add(TScriptStep::Expect(75).WithPayload(TFieldWriter().U8(0).Payload).Silent());
    cursor.Refresh();
    EXPECT_EQ(asked, (std::vector<int32_t>{5, 6}));
    ExpectEnd(peer, CursorHandle);
    Cursors.clear();
    EXPECT_TRUE(peer.Mismatches().empty());
}

// A callback this side cannot serve (a malformed one, or a hook that fails)
// is answered all the same, the server waits for it: no retry, the record does
// not pass, the operation stops. Later callbacks of the request get the same
// answers without the hooks, and the failure is raised after the request's own
// reply, so the next request meets no reply of this one.
TEST_F(RemoteCursorTest, ACallbackThatCannotBeServedIsStillAnswered) {
    TScriptedPeer peer(false);
    TDataDirectory& database = RemoteDatabase(peer, 31100);
    TDataCursor& cursor = NewCursor(peer, database);
    peer.Add(TScriptStep::Expect(15).Reply(0, OpenReply(true, true)));
    cursor.OpenCursor();
    peer.Add(TScriptStep::Expect(70).Reply(0, TFieldWriter().U32(5).Payload));
    int asked = 0;
    // It would accept any record, so an answer of 0 in the cases below can only come from the
    // failure handling.
    cursor.AddFilter(nullptr, nullptr, nullptr, false,
                     [&](void*, TDataCursor&, const uint8_t*, int32_t) {
                         ++asked;
                         return true;
                     },
                     false, false, false, false, false);
    int passwords = 0;
    bool failingPassword = false;
    // Counts before it raises, so a failing call is counted too.
    cursor.SetPasswordHook([&](TDataCursor&) {
        ++passwords;
        if (failingPassword) RaiseEngineError(VARNOK_NOTSUFFTABLERIGHTS);
        return true;
    });
    const TBytes record(size_t(cursor.GetRecordSize()));
    // Callback is the message that cannot be served, Answer the refusal that must still go out,
    // and Error what the caller finally gets. FailingPassword makes the hook raise, for the case
    // whose message itself is well formed.
    struct TCase {
        const char* Name;
        TBytes Callback;
        TBytes Answer;
        bool FailingPassword;
        uint16_t Error;
    };
    // The refusal has the shape its kind needs: one zero byte for a record or a password, and two
    // for data loss, meaning neither retry nor continue by consent of a hook. The first three
    // cases fail while the message is read, the last one inside the hook.
    const std::vector<TCase> cases = {
        {"record image too short", Callback(1, TFieldWriter().Bytes(TBytes(3)).U32(5)), TFieldWriter().U8(0).Payload,
         false, VARNOK_UNCOMPRESS},
        {"record number missing", Callback(1, TFieldWriter().Bytes(record)), TFieldWriter().U8(0).Payload, false,
         VARNOK_UNCOMPRESS},
        {"data lost cut after its cause", Callback(8, TFieldWriter().U8(1)), TFieldWriter().U8(0).U8(0).Payload, false,
         VARNOK_UNCOMPRESS},
        {"password hook fails", Callback(0, {}), TFieldWriter().U8(0).Payload, true, VARNOK_NOTSUFFTABLERIGHTS},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        failingPassword = test.FailingPassword;
        // The counters are shared by the hooks across cases, so each case starts them at zero.
        asked = passwords = 0;
        TFieldWriter final;
        WriteCursorState(final, 3, 4, false, false);
        TScriptStep step = TScriptStep::Expect(33);
        // The callback that fails comes first, followed by a sound record question, a progress
        // message and the real reply. The cursor has to read through to the last of them before it
        // raises. Stopping earlier would leave messages in the connection for the next request.
        step.Reply(11284, test.Callback);
        step.Reply(11284, Callback(1, TFieldWriter().Bytes(record).U32(6)));
        step.Reply(11284, Callback(7, TFieldWriter().U16(50)));
        step.Reply(0, final.Payload);
        peer.Add(step);
        peer.Add(TScriptStep::Expect(75).WithPayload(test.Answer).Silent());
        // The answer for record 6. It is 0 although the filter would say yes, because after a
        // failure the functions are no longer asked.
        peer.Add(TScriptStep::Expect(75).WithPayload(TFieldWriter().U8(0).Payload).Silent());
        EXPECT_EQ(EngineFailure([&] { cursor.Refresh(); }).ErrorCode, test.Error);
        EXPECT_EQ(asked, 0) << "the filter was asked after the failure";
        // One call in the case where the hook itself fails, none where the message was malformed.
        EXPECT_EQ(passwords, test.FailingPassword ? 1 : 0);
        // The connection stays in step: the next request reads its own reply
        // (and the server has met both answers before it).
        TFieldWriter next;
        // Ordinal 2, while the failed refresh ended on 3. A record number of 2 therefore shows
        // that this request read its own reply and not a leftover.
        WriteCursorState(next, 2, 4, false, false);
        peer.Add(TScriptStep::Expect(33).Reply(0, next.Payload));
        cursor.Refresh();
        EXPECT_EQ(cursor.GetRecNo(), 2);
        EXPECT_EQ(peer.StepsLeft(), 0u);
    }
    ExpectEnd(peer, CursorHandle);
    Cursors.clear();
    for (const std::string& problem : peer.Mismatches()) ADD_FAILURE() << problem;
}

// A filter request the server refuses changes nothing on this side: the
// filter keeps its flag and its place in the list, the cursor its filtering.
TEST_F(RemoteCursorTest, ARefusedFilterRequestLeavesTheFiltersAsTheyWere) {
    TScriptedPeer peer(false);
    TDataDirectory& database = RemoteDatabase(peer, 31100);
    TDataCursor& cursor = NewCursor(peer, database);
    peer.Add(TScriptStep::Expect(15).Reply(0, OpenReply(true, true)));
    cursor.OpenCursor();
    peer.Add(TScriptStep::Expect(69).Reply(0, TFieldWriter().U32(77).U8(2).Payload));
    // The server's reply gives the filter handle 77 and level 2. The pointer is kept for the whole
    // test, and the cursor owns what it points to.
    TFilter* filter = cursor.AddFilter(nullptr, "N > 1", nullptr, true, nullptr, false, true, true, false, false);
    TFieldWriter state;
    WriteCursorState(state, 1, 3, false, false);
    // Code is the request that Call sends and the server refuses. Active is the state the filter
    // must have before the call and still have after it.
    struct TCase {
        const char* Name;
        uint16_t Code;
        bool Active;  // the filter's flag before the request
        std::function<void()> Call;
    };
    const std::vector<TCase> cases = {
        {"activate one", 72, false, [&] { cursor.ActivateFilter(filter); }},
        {"activate all", 72, false, [&] { cursor.ActivateFilter(nullptr); }},
        {"deactivate one", 73, true, [&] { cursor.DeactivateFilter(filter); }},
        {"deactivate all", 73, true, [&] { cursor.DeactivateFilter(nullptr); }},
        {"drop one", 71, true, [&] { cursor.DropFilter(filter); }},
        {"drop all", 71, false, [&] { cursor.DropFilter(nullptr); }},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        // Switches the filter with an accepted request when the case before left it in the other
        // state. Going from "activate all" to "deactivate one" needs a 72 first, and going from
        // "drop one" to "drop all" needs a 73.
        if (filter->Active != test.Active) {
            peer.Add(TScriptStep::Expect(test.Active ? 72 : 73).Reply(0, state.Payload));
            if (test.Active) {
                cursor.ActivateFilter(filter);
            } else {
                cursor.DeactivateFilter(filter);
            }
        }
        ASSERT_EQ(filter->Active, test.Active);
        peer.Add(ErrorStep(test.Code, VARNOK_LOCKTIMEOUT, TFieldWriter().ErrorTexts()));
        EXPECT_EQ(EngineFailure(test.Call).ErrorCode, VARNOK_LOCKTIMEOUT);
        // Asserted before the filter is read again: had the refused drop removed it, the pointer
        // would be dangling.
        ASSERT_EQ(cursor.GetFilters().size(), 1u);
        EXPECT_EQ(cursor.GetFilters()[0], filter);
        EXPECT_EQ(filter->Active, test.Active);
        // With a single filter in the list, the cursor's filtering must equal that filter's flag.
        EXPECT_EQ(cursor.IsFiltered(), test.Active);
    }
    // The filter the server kept is still this side's to drop.
    peer.Add(TScriptStep::Expect(71).Reply(0, state.Payload));
    cursor.DropFilter(filter);
    EXPECT_TRUE(cursor.GetFilters().empty());
    // Taken before the cursor ends, while the drop is still the last message received. Its last
    // field is the filter's handle, 77 with the low byte first.
    const TBytes drop = peer.Received().back().Plain;
    ASSERT_GE(drop.size(), 4u);
    EXPECT_EQ(TBytes(drop.end() - 4, drop.end()), (TBytes{77, 0, 0, 0}));
    ExpectEnd(peer, CursorHandle);
    Cursors.clear();
    for (const std::string& problem : peer.Mismatches()) ADD_FAILURE() << problem;
}

// A record-block reply is read from the cursor's own copy, field by field.
TEST_F(RemoteCursorTest, TheBlockBufferHoldsACopyOfTheReply) {
    // Drives a request by hand through the cursor's request methods and then reads the reply from
    // the block buffer. Each read takes one field off the front, and GetBlockBytesLeft tells what
    // remains.
    TScriptedPeer peer(false);
    TDataDirectory& database = RemoteDatabase(peer, 31100);
    TDataCursor& cursor = NewCursor(peer, database);
    peer.Add(TScriptStep::Expect(15).Reply(0, OpenReply(true, true)));
    cursor.OpenCursor();
    TFieldWriter block;
    WriteCursorState(block, 2, 5, false, true);
    block.Bytes(std::vector<uint8_t>(40000, 9));  // grows the buffer past one step
    peer.Add(TScriptStep::Expect(123).Reply(0, block.Payload));
    // The order matters: connect, set the code, begin, write the fields, finish, send, check for
    // an error, and then copy the reply. Checking first keeps an error reply from being read as a
    // block.
    cursor.EnsureConnected();
    cursor.SetRequestCode(123);
    cursor.BeginRequest();
    const int32_t handle = cursor.GetServerHandle();
    cursor.WriteRequestField(&handle, sizeof handle);
    cursor.FinishRequest();
    cursor.SendAndWait();
    cursor.CheckReplyError();
    cursor.ReadRecordBlockReply();
    // Nothing has been read yet, so the whole payload counts as left, the encoding around the
    // fields included.
    EXPECT_EQ(cursor.GetBlockBytesLeft(), int32_t(block.Payload.size()));
    cursor.ReadCursorStateFromBlock();
    EXPECT_TRUE(cursor.IsEof());
    EXPECT_EQ(cursor.GetRemoteRecordCount(), 5);
    EXPECT_EQ(cursor.GetTable()->GetRecordCount(), 5);
    EXPECT_EQ(cursor.LastRequestCode(), 123);
    // Sixteen bytes for a field of 40000. The refused read must leave the field where it is, since
    // the skip below still finds it with its full length.
    uint8_t small[16];
    EXPECT_THROW(cursor.ReadBlockField(small, sizeof small), EVARNOKEngineError);  // longer than the buffer
    EXPECT_EQ(cursor.SkipBlockField(), 40000);
    EXPECT_EQ(cursor.GetBlockBytesLeft(), 0);
    // Past the last field even a skip is an error, not a length of zero.
    EXPECT_THROW(cursor.SkipBlockField(), EVARNOKEngineError);
    ExpectEnd(peer, CursorHandle);
    Cursors.clear();
    EXPECT_TRUE(peer.Mismatches().empty());
}

// A session that ends with a cursor still open connects to nothing again: the
// server ends what the session left.
TEST_F(RemoteCursorTest, AnEndingSessionSendsNothingMore) {
    TScriptedPeer peer(false);
    TDataDirectory& database = RemoteDatabase(peer, 31100);
    TDataCursor& cursor = NewCursor(peer, database);
    peer.Add(TScriptStep::Expect(15).Reply(0, OpenReply(true, true)));
    cursor.OpenCursor();
    // The session goes first here, the reverse of TearDown. It has to close the cursor on this
    // side, because the cursor object lives on in Cursors and is destroyed with no session behind
    // it.
    Remote.reset();
    EXPECT_FALSE(cursor.GetIsOpen());
    Cursors.clear();
    // One connection and five messages: no close, no free and no reconnect to send them.
    EXPECT_EQ(peer.Connections(), 1);
    EXPECT_EQ(peer.Received().size(), 5u);
    EXPECT_TRUE(peer.Mismatches().empty());
}

// ---- Filters and BLOBs --------------------------------------------------------------------------

// The filter requests of each server version: the stream layout (legacy before
// 30400), the cost-estimate flag from 31100, the handle and level read back,
// and a callback filter that the server then asks about a record (kind 1).
TEST_F(RemoteCursorTest, FilterRequestsFollowTheServerVersion) {
    // Nullopt is a server that names no version and is handled as 30300, the one case with the
    // legacy stream. The others lie on either side of the 30800 and 31100 changes.
    for (std::optional<int64_t> version : {std::optional<int64_t>(), std::optional<int64_t>(30400),
                                           std::optional<int64_t>(30900), std::optional<int64_t>(31100)}) {
        const int64_t server = version.value_or(30300);
        SCOPED_TRACE(server);
        TScriptedPeer peer(false);
        TDataDirectory& database = RemoteDatabase(peer, version);
        TDataCursor& cursor = NewCursor(peer, database);
        peer.Add(TScriptStep::Expect(15).Reply(0, OpenReply(true, server >= 30800)));
        cursor.OpenCursor();

        peer.Add(TScriptStep::Expect(69).Reply(0, TFieldWriter().U32(77).U8(2).Payload));
        TFilter* expression = cursor.AddFilter(nullptr, "N > 1 or UPPER(NAME) = 'X'", nullptr, true, nullptr, true,
                                               true, false, false, false);
        EXPECT_EQ(expression->ServerHandle, 77);
        EXPECT_EQ(expression->OptimizeLevel, 2);

        // The reply for a callback filter is a handle without a level. An expression filter's
        // reply above has both.
        peer.Add(TScriptStep::Expect(70).Reply(0, TFieldWriter().U32(78).Payload));
        std::vector<int32_t> asked;
        TFilter* callback = cursor.AddFilter(
            nullptr, nullptr, nullptr, false,
            [&](void*, TDataCursor&, const uint8_t*, int32_t n) {
                asked.push_back(n);
                return true;
            },
            true, false, true, false, false);
        EXPECT_EQ(callback->ServerHandle, 78);

        TFieldWriter state;
        WriteCursorState(state, 2, 3, false, false);
        TScriptStep activate = TScriptStep::Expect(72);
        // The server asks about record 9 while it is still activating, so the function must be
        // reachable before the call returns. The state that follows sets the count to 3.
        activate.Reply(11284, TFieldWriter().U16(1).Bytes(std::vector<uint8_t>(size_t(cursor.GetRecordSize()))).U32(9).Payload);
        activate.Reply(0, state.Payload);
        peer.Add(activate);
        peer.Add(TScriptStep::Expect(75).WithPayload(TFieldWriter().U8(1).Payload).Silent());
        cursor.ActivateFilter(callback);
        EXPECT_EQ(asked, (std::vector<int32_t>{9}));
        EXPECT_EQ(cursor.GetRemoteRecordCount(), 3);
        peer.Add(TScriptStep::Expect(73).Reply(0, state.Payload));
        // A null filter means every filter, and it travels as handle 0, as the last check of the
        // loop shows.
        cursor.DeactivateFilter(nullptr);
        peer.Add(TScriptStep::Expect(71).Reply(0, state.Payload));
        cursor.DropFilter(expression);
        // The callback filter is never dropped on its own. No 71 is expected for it when the
        // cursor ends.
        ExpectEnd(peer, CursorHandle);
        Cursors.clear();
        Remote.reset();
        for (const std::string& problem : peer.Mismatches()) ADD_FAILURE() << problem;

        // The payloads are examined after the run because their layout depends on the version. The
        // steps above compare the codes alone.
        const std::vector<TPeerMessage> sent = peer.Received();
        // Finds the first message with the code. If there is none, it records a failure and
        // returns empty bytes.
        const auto request = [&](uint16_t code) {
            for (const TPeerMessage& message : sent)
                if (message.Code == code) return message.Plain;
            ADD_FAILURE() << "no request " << code;
            return TBytes{};
        };
        const TBytes add = request(69);
        TFieldReader in(add);
        EXPECT_EQ(in.U32(), uint32_t(CursorHandle));
        // The stream's length is sent as its own field ahead of the stream, and the two must
        // agree.
        const uint32_t length = in.U32();
        const TBytes stream = in.Bytes();
        EXPECT_EQ(length, stream.size());
        TExpToken* tree = nullptr;
        // Parsing the stream with the reader of that version proves the layout. From 30400 on it
        // is the current one, before that the legacy one.
        EXPECT_TRUE(server >= 30400 ? ReadExpression(stream, tree) : ReadLegacyExpression(stream, tree));
        EXPECT_NE(tree, nullptr);
        // The reader hands the tree over to its caller, so the test releases it.
        FreeExpression(tree);
        EXPECT_EQ(in.U8(), 1);  // owns
        EXPECT_EQ(in.U8(), 1);  // after others
        EXPECT_EQ(in.U8(), 0);  // cost rules
        // The cost-estimate flag is one more byte at the end. Together with the AtEnd check below,
        // this shows that an older server is not sent it.
        if (server >= 31100) {
            EXPECT_EQ(in.U8(), 1);
        }
        EXPECT_TRUE(in.AtEnd());

        // The two flags are the first and third of the five given to AddFilter, and the third byte
        // from 31100 on is the cost-estimate flag, off for this filter.
        TBytes expected = TFieldWriter().U32(CursorHandle).U8(1).U8(1).Payload;
        if (server >= 31100) expected = TFieldWriter().U32(CursorHandle).U8(1).U8(1).U8(0).Payload;
        EXPECT_EQ(request(70), expected);
        const TBytes dropped = request(71);
        TFieldReader drop(dropped);
        // Handle, key and the two ends come first in this request, so four fields are skipped to
        // reach the filter's handle.
        drop.U32();
        drop.Bytes();
        drop.U8();
        drop.U8();
        EXPECT_EQ(drop.U32(), 77u);
        const TBytes switchedOff = request(73);
        TFieldReader off(switchedOff);
        off.U32();
        off.Bytes();
        off.U8();
        off.U8();
        EXPECT_EQ(off.U32(), 0u);  // every filter
    }
}

// A reply without the level, or a refusal, leaves no filter behind.
TEST_F(RemoteCursorTest, AFilterTheServerDidNotTakeIsNotKept) {
    TScriptedPeer peer(false);
    TDataDirectory& database = RemoteDatabase(peer, 31100);
    TDataCursor& cursor = NewCursor(peer, database);
    peer.Add(TScriptStep::Expect(15).Reply(0, OpenReply(true, true)));
    cursor.OpenCursor();
    // The handle is there but the level is not, so the reply is cut short and raises 15002. The
    // filter must not stay in the list half filled in.
    peer.Add(TScriptStep::Expect(69).Reply(0, TFieldWriter().U32(77).Payload));
    EXPECT_EQ(EngineFailure([&] {
                  cursor.AddFilter(nullptr, "N > 1", nullptr, true, nullptr, false, true, true, false, false);
              }).ErrorCode,
              15002);
    // The refusal carries texts as well, and the table name among them must reach the exception.
    peer.Add(ErrorStep(69, 9482, TFieldWriter().ErrorTexts("", "Sales", "ORDERS")));
    const EVARNOKEngineError refused = EngineFailure(
        [&] { cursor.AddFilter(nullptr, "N > 1", nullptr, true, nullptr, false, true, true, false, false); });
    EXPECT_EQ(refused.ErrorCode, 9482);
    EXPECT_EQ(refused.TableName, "ORDERS");
    EXPECT_TRUE(cursor.GetFilters().empty());
    ExpectEnd(peer, CursorHandle);
    Cursors.clear();
    EXPECT_TRUE(peer.Mismatches().empty());
}

// Before 31100 each BLOB operation is a request with its fields in order; the
// reply's record replaces the caller's; replies that do not fit are refused;
// a write whose reply was lost is not sent again.
TEST_F(RemoteCursorTest, BlobRequestsBeforeServerVersion31100) {
    TScriptedPeer peer(false);
    TDataDirectory& database = RemoteDatabase(peer, 30900);
    TDataCursor& cursor = NewCursor(peer, database);
    peer.Add(TScriptStep::Expect(15).Reply(0, OpenReply(true, true)));
    cursor.OpenCursor();
    const size_t size = size_t(cursor.GetRecordSize());
    // Two different fill bytes make it visible whether the caller's record was replaced: 0x11 goes
    // out, 0x22 comes back.
    TBytes record(size, 0x11), returned(size, 0x22);

    TFieldWriter open;
    // The position goes ahead of the field number and the record. The trailing 2, 0 and 1 are the
    // mode and the two flags in the order of OpenBlob's arguments.
    open.U32(CursorHandle).Bytes(cursor.GetRemoteKey().data(), size_t(cursor.GetCurrentKeySize())).U8(1).U8(0);
    open.U16(3).Bytes(record).U8(2).U8(0).U8(1);
    TFieldWriter opened;
    // A result code, the new record, then a cursor state. There is no length in it, so OpenBlob
    // sets the caller's -1 to 0.
    opened.U16(0).Bytes(returned);
    WriteCursorState(opened, 2, 4, false, false);
    peer.Add(TScriptStep::Expect(62).WithPayload(open.Payload).Reply(0, opened.Payload));
    int32_t length = -1;
    EXPECT_EQ(cursor.OpenBlob(3, record.data(), 2, false, true, length), 0);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(record, returned);
    EXPECT_EQ(cursor.GetRemoteRecordCount(), 4);

    peer.Add(TScriptStep::Expect(65)
                 .WithPayload(TFieldWriter().U32(CursorHandle).U16(3).Bytes(record).U32(5).U32(4).U8(0).Payload)
                 .Reply(0, TFieldWriter().U16(8711).U32(2).Bytes(TBytes{7, 8}).Payload));
    TBytes read(4, 0);
    int32_t got = -1;
    // Four bytes were asked for and two exist. The 8711 is handed back as a result and not raised,
    // got tells how many bytes count, and the rest of the buffer keeps its zeros.
    EXPECT_EQ(cursor.GetBlob(3, record.data(), 5, read.data(), 4, got, false), 8711);
    EXPECT_EQ(got, 2);
    EXPECT_EQ(read, (TBytes{7, 8, 0, 0}));

    // More bytes than asked for, a count that disagrees with the bytes, a short record.
    peer.Add(TScriptStep::Expect(65).Reply(0, TFieldWriter().U16(0).U32(5).Bytes(TBytes(5)).Payload));
    peer.Add(TScriptStep::Expect(65).Reply(0, TFieldWriter().U16(0).U32(2).Bytes(TBytes(3)).Payload));
    peer.Add(TScriptStep::Expect(67).Reply(0, TFieldWriter().U16(0).Bytes(TBytes(size - 1)).Payload));
    // The three refusals in the order of the steps: 5 bytes for a buffer of 4, a count of 2 with 3
    // bytes, and a record one byte short. Taking the first would write past the buffer.
    EXPECT_EQ(EngineFailure([&] { cursor.GetBlob(3, record.data(), 0, read.data(), 4, got, false); }).ErrorCode, 15002);
    EXPECT_EQ(EngineFailure([&] { cursor.GetBlob(3, record.data(), 0, read.data(), 4, got, false); }).ErrorCode, 15002);
    EXPECT_EQ(EngineFailure([&] { cursor.TruncateBlob(3, record.data(), 1, false); }).ErrorCode, 15002);
    // The short record was refused before anything was copied into the caller's.
    EXPECT_EQ(record, returned);

    peer.Add(TScriptStep::Expect(68)
                 .WithPayload(TFieldWriter().U32(CursorHandle).U16(3).Bytes(record).U8(1).Payload)
                 .Reply(0, TFieldWriter().U16(0).U32(1234).Payload));
    EXPECT_EQ(cursor.GetBlobSize(3, record.data(), length, true), 0);
    EXPECT_EQ(length, 1234);

    // The server may have written before the connection was lost, so the client reconnects and
    // reports 11276 without sending the bytes again. The count of requests 66 at the end confirms
    // it.
    peer.Add(TScriptStep::Expect(66)
                 .WithPayload(TFieldWriter().U32(CursorHandle).U16(3).Bytes(record).U32(1).U32(2).Bytes(TBytes{5, 6}).U8(0).Payload)
                 .DropConnection());
    peer.Add(ReconnectStep(7, 30900));
    const TBytes data{5, 6};
    EXPECT_EQ(EngineFailure([&] { cursor.PutBlob(3, record.data(), 1, data.data(), 2, false); }).ErrorCode, 11276);

    peer.Add(TScriptStep::Expect(63)
                 .WithPayload(TFieldWriter().U32(CursorHandle).U16(3).Bytes(record).U8(0).U8(1).Payload)
                 .Reply(0, TFieldWriter().U16(0).Bytes(TBytes(size, 0x33)).Payload));
    EXPECT_EQ(cursor.FreeBlob(3, record.data(), false, true), 0);
    EXPECT_EQ(record, TBytes(size, 0x33));
    peer.Add(TScriptStep::Expect(64).WithPayload(TFieldWriter().U32(CursorHandle).U8(0).Payload).Reply(0));
    cursor.FreeAllBlobs(false, true);  // the server keeps the values: told whatever the caller says
    ExpectEnd(peer, CursorHandle);
    Cursors.clear();
    for (const std::string& problem : peer.Mismatches()) ADD_FAILURE() << problem;
    int puts = 0;
    for (const TPeerMessage& message : peer.Received()) puts += message.Code == 66 ? 1 : 0;
    EXPECT_EQ(puts, 1);
}

// From 31100 the value is copied to the client when it is opened: reads and
// writes stay here, changed values travel in the record's request, and the
// server hears of the open and the free only.
TEST_F(RemoteCursorTest, BlobValuesLiveOnTheClientFromServerVersion31100) {
    // After the open no step is queued for reading, writing or asking the size. Any request they
    // sent would be a mismatch, so the results must come from the client's copy.
    TScriptedPeer peer(false);
    TDataDirectory& database = RemoteDatabase(peer, 31100);
    // B: the ORDERS fields and DATA, a BLOB field.
    TCreateTableParams params = ThreeFields();
    params.FieldDefs.push_back(Def(4, "DATA", ftBlob));
    TDataCursor creator(*Dir);
    creator.SetTableName("B");
    creator.SetExclusive(true);
    creator.CreateTable(params);
    TDataCursor local(*Dir);
    local.SetTableName("B");
    local.OpenCursor();
    // Built by hand because OpenReply describes ORDERS, while this cursor needs the table with the
    // BLOB field.
    TFieldWriter openReply;
    WriteRemoteTableState(openReply, *local.GetTable(), true);
    WriteCursorState(openReply, 0, 0, true, false);
    openReply.U8(0);
    TDataCursor& cursor = NewCursor(peer, database);
    cursor.SetTableName("B");
    peer.Add(TScriptStep::Expect(15).Reply(0, openReply.Payload));
    cursor.OpenCursor();
    // The number of the DATA field. Field 3 is NAME, which is used below as the field that is not
    // a BLOB.
    const int32_t name = 4;
    const size_t size = size_t(cursor.GetRecordSize());
    TBytes record(size, 0);
    int32_t length = -1;
    // Not a BLOB field: refused here, without a request.
    EXPECT_EQ(cursor.OpenBlob(3, record.data(), 2, false, false, length), 10753);
    EXPECT_EQ(peer.Received().size(), 5u);  // connect, login, database, create, open

    // The field is one byte followed by a 32-bit value, so the value is read and written at offset
    // + 1.
    const int32_t offset = cursor.Fields().GetFieldDescriptor(name).RecordOffset;
    PutInt32(record.data() + offset + 1, 9);  // the stored value's first block
    TBytes opened = record;
    opened[size_t(offset)] = 1;
    // An open value has a negative handle in place of its first block. This one is the server's,
    // and the cursor has to remember it for later requests while the record holds a handle of its
    // own.
    PutInt32(opened.data() + offset + 1, -55);
    peer.Add(TScriptStep::Expect(62)
                 .WithPayload(TFieldWriter().U32(CursorHandle).U16(name).Bytes(record).U8(2).U8(0).U8(0).Payload)
                 .Reply(0, TFieldWriter().U16(0).Bytes(opened).U32(5).Bytes(TBytes{1, 2, 3, 4, 5}).Payload));
    ASSERT_EQ(cursor.OpenBlob(name, record.data(), 2, false, false, length), 0);
    EXPECT_EQ(length, 5);
    EXPECT_LT(GetInt32(record.data() + offset + 1), 0);
    EXPECT_NE(GetInt32(record.data() + offset + 1), -55);  // this cursor's own handle
    TBytes read(3);
    int32_t got = 0;
    // The value has 5 bytes, so reading 3 from position 3 yields 2 and the result 8711.
    EXPECT_EQ(cursor.GetBlob(name, record.data(), 3, read.data(), 3, got, false), 8711);
    EXPECT_EQ(got, 2);
    const TBytes more{9, 9};
    // Two bytes written at position 5, the end of the value, make it 7 long.
    EXPECT_EQ(cursor.PutBlob(name, record.data(), 5, more.data(), 2, false), 0);
    EXPECT_EQ(cursor.GetBlobSize(name, record.data(), length, false), 0);
    EXPECT_EQ(length, 7);

    // The values a record request carries: their count, then each one.
    Remote->SetRequestCode(28);
    Remote->BeginRequest();
    // SaveBlobs writes into the session's request buffer, so a request must have been begun. It is
    // examined there and never sent.
    EXPECT_TRUE(cursor.SaveBlobs());
    // One value, the server's handle -55 written as 55, a zero byte, the new length 7 and the
    // bytes with the two appended ones.
    const TBytes expected = TFieldWriter().U32(1).U32(55).U8(0).U32(7).Bytes(TBytes{1, 2, 3, 4, 5, 9, 9}).Payload;
    // The fields start behind the message header.
    const uint8_t* carried = Remote->GetRequestBuffer() + MessageHeaderSize;
    EXPECT_EQ(TBytes(carried, carried + expected.size()), expected);

    // A value longer than the reply, or a reply cut short, is refused.
    TBytes second(size, 0);
    PutInt32(second.data() + offset + 1, 12);
    // A length of 500 with 5 bytes behind it. Believing the length would read beyond the reply.
    peer.Add(TScriptStep::Expect(62).Reply(0, TFieldWriter().U16(0).Bytes(opened).U32(500).Bytes(TBytes(5)).Payload));
    EXPECT_EQ(EngineFailure([&] { cursor.OpenBlob(name, second.data(), 1, false, true, length); }).ErrorCode, 15002);

    TBytes freed(size, 0x44);
    peer.Add(TScriptStep::Expect(63).Reply(0, TFieldWriter().U16(0).Bytes(freed).Payload));
    EXPECT_EQ(cursor.FreeBlob(name, record.data(), false, false), 0);
    // The record has its stored first block back, the 9 from before the open, and not the 0x44
    // bytes of the server's reply.
    EXPECT_EQ(GetInt32(record.data() + offset + 1), 9);
    peer.Add(TScriptStep::Expect(64).WithPayload(TFieldWriter().U32(CursorHandle).U8(1).Payload).Reply(0));
    cursor.FreeAllBlobs(true, false);
    cursor.FreeAllBlobs(false, true);  // no request asked for
    ExpectEnd(peer, CursorHandle);
    Cursors.clear();
    for (const std::string& problem : peer.Mismatches()) ADD_FAILURE() << problem;
    const std::vector<TPeerMessage> sent = peer.Received();
    // The last four messages are 63, 64, 16 and 18, so the free of the BLOB is the fourth from the
    // end. Its handle and field number are skipped to reach the record.
    TFieldReader freeRequest(sent[sent.size() - 4].Plain);
    EXPECT_EQ(sent[sent.size() - 4].Code, 63);
    freeRequest.U32();
    freeRequest.U16();
    const TBytes sentRecord = freeRequest.Bytes();
    EXPECT_EQ(GetInt32(sentRecord.data() + offset + 1), -55);  // the server's handle, as it named it
}

// Create and restructure requests: the full-text part travels to servers from
// 30400 only; a restructure's progress and data-lost callbacks reach the hooks;
// the text parameters are asked of servers from 30400 only; a delete whose
// reply was lost is not sent again.
TEST_F(RemoteCursorTest, DefinitionRequestsFollowTheServerVersion) {
    // Runs the same calls against a server before and one from 30400, then compares the number of
    // fields each request carried.
    for (std::optional<int64_t> version : {std::optional<int64_t>(), std::optional<int64_t>(30400)}) {
        const int64_t server = version.value_or(30300);
        SCOPED_TRACE(server);
        TScriptedPeer peer(false);
        TDataDirectory& database = RemoteDatabase(peer, version);
        TDataCursor& cursor = NewCursor(peer, database);
        cursor.SetExclusive(true);
        TAlterTableParams params;
        static_cast<TCreateTableParams&>(params) = ThreeFields();
        params.StopWords = {"A"};
        params.LastAutoIncValue = 12;
        params.NotifyProgress = true;
        params.NotifyDataLost = true;
        peer.Add(TScriptStep::Expect(48).Reply(0));
        // The copy keeps the create part alone and leaves params as it was for the restructure
        // below.
        TCreateTableParams created = params;
        cursor.CreateTable(created);

        std::vector<uint16_t> progress;
        cursor.SetRestructureProgressCallback([&](TDataCursor&, uint16_t percent) { progress.push_back(percent); });
        cursor.SetDataLostCallback([&](TDataCursor&, uint8_t cause, const std::string& context, bool& go, bool& stop) {
            EXPECT_EQ(cause, 2);
            EXPECT_EQ(context, "N");
            go = true;
            stop = false;
        });
        TScriptStep alter = TScriptStep::Expect(49);
        // The hook gets go as 0 and stop as 1 and turns both round, so the answer is 1, 0. The
        // progress messages before and after it need no answer, and 100 arriving shows that the
        // restructure went on.
        alter.Reply(11284, TFieldWriter().U16(7).U16(40).Payload);
        alter.Reply(11284, TFieldWriter().U16(8).U8(2).Text("N").U8(0).U8(1).Payload);
        alter.Reply(11284, TFieldWriter().U16(7).U16(100).Payload);
        alter.Reply(0);
        peer.Add(alter);
        peer.Add(TScriptStep::Expect(75).WithPayload(TFieldWriter().U8(1).U8(0).Payload).Silent());
        cursor.AlterTable(params);
        EXPECT_EQ(progress, (std::vector<uint16_t>{40, 100}));

        // The table may be gone although the reply was lost. A repeated delete could then fail on
        // a table that was deleted, so the caller gets the lost connection instead.
        peer.Add(TScriptStep::Expect(53).DropConnection());
        peer.Add(ReconnectStep(7, version));
        EXPECT_EQ(EngineFailure([&] { cursor.DeleteTable(); }).ErrorCode, 11276);
        cursor.SetTableName("ORDERS");
        peer.Add(TScriptStep::Expect(15).Reply(0, OpenReply(true, false)));
        cursor.OpenCursor();
        // For the older server nothing is queued, so LoadTextIndexParams must return without a
        // request and leave the words and characters empty.
        if (server >= 30400) {
            peer.Add(TScriptStep::Expect(120)
                         .WithPayload(TFieldWriter().U32(CursorHandle).Payload)
                         .Reply(0, TFieldWriter().U32(2).Text("AN").Text("OF").Text(" ,").Text("").Payload));
        }
        cursor.LoadTextIndexParams();
        EXPECT_EQ(cursor.GetStopWords().Count(), server >= 30400 ? 2 : 0);
        EXPECT_EQ(cursor.GetSpaceChars().test(' '), server >= 30400);
        ExpectEnd(peer, CursorHandle);
        Cursors.clear();
        for (const std::string& problem : peer.Mismatches()) ADD_FAILURE() << problem;
        EXPECT_EQ(peer.StepsLeft(), 0u);

        // The fields each request carried: the full-text part (slot 32, the word
        // count, one word, two character sets) only from 30400.
        const std::vector<TPeerMessage> sent = peer.Received();
        // Splits the first message with this code into its fields. With no such message the list
        // is empty and the size checks below stop the test.
        const auto fields = [&](uint16_t code) {
            for (const TPeerMessage& message : sent)
                if (message.Code == code) {
                    TFieldReader in(message.Plain);
                    return in.Rest();
                }
            return std::vector<TBytes>{};
        };
        const size_t textPart = server >= 30400 ? 5 : 0;
        const std::vector<TBytes> create = fields(48), restructure = fields(49);
        // 13 leading fields, 3 fields, the index count, slot 0, then the text part and the flags.
        ASSERT_EQ(create.size(), 13 + 3 + 1 + 1 + textPart + 2);
        // A restructure has 12 leading fields and 5 at the end, which gives 27 from 30400 and 22
        // before.
        ASSERT_EQ(restructure.size(), 12 + 3 + 1 + 1 + textPart + 5);
        EXPECT_EQ(create[13].size(), size_t(FieldDescriptorSize));
        // Counted from the end, so the index holds with and without the text part.
        EXPECT_EQ(GetInt32(restructure[restructure.size() - 4].data()), 12);  // the last RecordID
        if (server >= 30400) {
            // The text part starts at index 13 + 3 + 1 + 1 = 18 with its slot, so its word count
            // is at 19.
            EXPECT_EQ(create[19], (TBytes{1, 0, 0, 0}));  // one stop word
        }
        int deletes = 0;
        for (const TPeerMessage& message : sent) deletes += message.Code == 53 ? 1 : 0;
        EXPECT_EQ(deletes, 1);
    }
}

}  // namespace
}  // namespace varnok3::testing

// The statement on a remote session: its requests and replies byte for byte
// against a scripted server (version gates, callbacks, lost connections,
// malformed replies), and against a serving server that prepares with the
// local engine, whose result the client opens as an attached cursor and
// which must describe the same result as a local preparation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gen3/engine/cursor/cursor_fixture.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/cursor/remote/serving_cursors.h"
#include "gen3/engine/formats/data_file_format.h"
#include "gen3/engine/tables/remote_state_fields.h"
#include "gen3/engine/tables/scripted_peer.h"
#include "gen3/engine/tables/serving_peer.h"
#include "gen3/sql/query_statement.h"
#include "gen3/sql/sql_tables.h"
#include "gen3/support/engine_error_codes.h"
#include "gen3/support/engine_errors.h"
#include "gen3/support/expr_token.h"

namespace varnok3::testing {
namespace {

// Tests the client half of a statement in two ways. In the first, a script lists the requests in
// order with their canned replies; a prepare may bring callbacks before its own reply, and the
// fixture's teardown checks that the script was followed to its end. In the second, handlers for
// requests 76, 77 and 80 keep real statements on the server side, and what the client learns is
// compared with a local preparation. In both, constructing a statement sends 76, preparing it
// sends 77 and destroying it sends 80, so a test must queue or install these before the statement
// needs them.
TBytes Fields(const TFieldWriter& writer) { return writer.Payload; }

// ---- Against the scripted server ------------------------------------------------------------------

// The description of a canned result on the local table, as a server sends it
// after the kind and flags.
TBytes CannedResult(TDataCursor& table, int32_t handle, const std::string& name) {
    TFieldWriter out;
    // The four bytes are kind, live, not owned and select-all. Because live is 0, no database name
    // comes before the handle and no field list follows the active index; WriteResult below shows
    // both for a live result.
    out.U8(skSelect).U8(0).U8(0).U8(0);
    // The five flags stand in the order WriteResult uses: exclusive 1, in memory 0, discard on
    // close 1, query result 1, source cursor 0.
    out.U32(uint32_t(handle)).Text(name).U8(1).U8(0).U8(1).U8(1).U8(0);
    WriteRemoteTableState(out, *table.GetTable(), true);
    TServingCursors::WriteCursorState(table, out);
    out.U8(table.GetActiveIndex());
    return out.Payload;
}

// A statement-information callback that describes a canned result.
TBytes ResultCallback(TDataCursor& table, int32_t handle, const std::string& name) {
    // The kind 13 is two bytes wide; after it come the same bytes as in a final prepare reply, so
    // CannedResult serves both.
    TBytes callback = Fields(TFieldWriter().U16(13));
    const TBytes result = CannedResult(table, handle, name);
    callback.insert(callback.end(), result.begin(), result.end());
    return callback;
}

constexpr uint32_t DatabaseHandle = 3;
constexpr uint32_t StatementHandle = 42;

class Gen3RemoteStatementScript : public TCursorTest {
public:
    // The session goes first, while the server is still there to take its requests, and only then
    // is the script judged. The version test also calls this after each case, so a later run can
    // find no server and must skip the checks.
    void TearDown() override {
        Remote.reset();
        if (Peer) {
            // The message after the check is built only when the check fails, so front() is not
            // called on an empty list.
            EXPECT_TRUE(Peer->Mismatches().empty()) << Peer->Mismatches().front();
            // A step left over is a request the client should have sent but did not, which the
            // mismatches alone would not show.
            EXPECT_EQ(Peer->StepsLeft(), 0u);
            Peer.reset();
        }
        // This cursor is open on a local table, so it has to close before the base class takes the
        // local session down.
        ResultTable.reset();
        TCursorTest::TearDown();
    }

    // A prepare on a 3.09 server whose first callback describes a result: the
    // local table r (a, b), whose cursor `ResultTable` stands for it.
    TScriptStep PrepareWithResultCallback() {
        TCreateTableParams params;
        params.FieldDefs = {Def(1, "a", ftInteger), Def(2, "b", ftString, 5)};
        CreateTable(Target("r"), params);
        ResultTable = std::make_unique<TDataCursor>(*Dir);
        ResultTable->SetTableName("r");
        ResultTable->OpenCursor();
        Start(30900);
        ExpectCreate();
        TScriptStep prepare = TScriptStep::Expect(77);
        prepare.Reply(11284, ResultCallback(*ResultTable, 8, "FIRST"));
        // The step is handed back without being added, so that the caller can append further
        // callbacks and the final reply before queueing it.
        return prepare;
    }

    // A logged-in session on a server of that version, with the database DB open.
    void Start(int64_t version) {
        // The steps are queued before the client connects, in the order it sends its requests:
        // connect, log in, open DB. The last reply gives the handle 3 that ExpectCreate then looks
        // for.
        Peer = std::make_unique<TScriptedPeer>(false);
        Peer->Add(ConnectStep(7, version));
        Peer->Add(ReplyStep(1));
        Peer->Add(TScriptStep::Expect(5)
                      .WithPayload(Fields(TFieldWriter().Text("DB")))
                      .Reply(0, Fields(TFieldWriter().U32(DatabaseHandle))));
        Remote = LoggedInSession(Peer->Port());
        Db = &Remote->OpenDatabase("DB", "");
    }
    void ExpectCreate() {
        Peer->Add(TScriptStep::Expect(76)
                      .WithPayload(Fields(TFieldWriter().U32(DatabaseHandle)))
                      .Reply(0, Fields(TFieldWriter().U32(StatementHandle))));
    }
    // Queue this before the statement goes out of scope, since its destructor sends the request.
    // Statements are locals of the test body, so they are gone before TearDown counts the steps
    // left.
    void ExpectFree() {
        Peer->Add(TScriptStep::Expect(80).WithPayload(Fields(TFieldWriter().U32(StatementHandle))).Reply(0));
    }
    static TBytes PrepareRequest(const std::string& text, bool live, int32_t maxRows) {
        // The length is sent as a field of its own before the text. For "DELETE FROM p", not live
        // and with -1 rows, the fields are 42, 13, the text, 0 and 0xFFFFFFFF.
        return Fields(TFieldWriter().U32(StatementHandle).U32(uint32_t(text.size())).Text(text).U8(live ? 1 : 0).U32(
            uint32_t(maxRows)));
    }

    std::unique_ptr<TScriptedPeer> Peer;
    std::unique_ptr<TDataSession> Remote;
    TDataDirectory* Db = nullptr;
    std::unique_ptr<TDataCursor> ResultTable;
};

TEST_F(Gen3RemoteStatementScript, RequestsCarryTheirFieldsAndRepliesFollowTheServerVersion) {
    struct TCase {
        int64_t Version;
        const char* Text;
        TBytes Reply;
        uint8_t Kind;
        bool SelectAll;
    } cases[] = {
        // Before 3.06 three fields, and no select-all flag.
        {30500, "SELECT * FROM p", Fields(TFieldWriter().U8(1).U8(1).U8(1)), skSelect, false},
        // Before 3.09 no result is opened, even for a SELECT.
        {30600, "SELECT * FROM p", Fields(TFieldWriter().U8(1).U8(1).U8(1).U8(1)), skSelect, true},
        {31100, "DELETE FROM p", Fields(TFieldWriter().U8(4).U8(0).U8(0).U8(0)), skDelete, false},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Version);
        Start(test.Version);
        ExpectCreate();
        // Live and 25 rows are not the defaults used elsewhere in these tests, so a request that
        // ignored the two settings would not match.
        Peer->Add(TScriptStep::Expect(77).WithPayload(PrepareRequest(test.Text, true, 25)).Reply(0, test.Reply));
        // Errors of freeing are the server's to keep.
        Peer->Add(ErrorStep(80, 11299, TFieldWriter().ErrorTexts()));
        {
            // The inner scope frees the statement while the script still waits for request 80. The
            // error that step replies with must not escape the destructor.
            TQueryStatement statement(*Db);
            EXPECT_EQ(statement.GetServerStatementHandle(), StatementHandle);
            statement.RequestLive = true;
            statement.SetMaxRowCount(25);
            statement.PrepareStatement(test.Text);
            // No byte may stay unread: a client that read three fields from a 3.06 reply would
            // leave one behind, and one that wanted four from a 3.05 reply would fail.
            EXPECT_EQ(Remote->ReplyBytesLeft(), 0);
            EXPECT_EQ(statement.StatementKind, test.Kind);
            EXPECT_EQ(statement.Live, test.Kind == skSelect);
            EXPECT_EQ(statement.ResultNotOwned, test.Kind == skSelect);
            EXPECT_EQ(statement.SelectAll, test.SelectAll);
            EXPECT_EQ(statement.RemoteResultCursor(), nullptr);
            // The text is not parsed on this side, so even a successful prepare leaves no local
            // queries.
            EXPECT_TRUE(statement.Queries().empty());
        }
        // Checks this version's script and drops its server, so that the next case can start
        // afresh with another version.
        TearDown();
    }
}

// Hooks that record what the callbacks brought.
struct THooks {
    int Passwords = 0;
    std::vector<int16_t> Progress;
    std::vector<int16_t> Values;
    std::vector<bool> InTransaction;  // at each value callback
    TDataDirectory* Database = nullptr;
    bool FailPassword = false, FailProgress = false;

    static bool Password(void* data, TQueryStatement&) {
        auto& hooks = *static_cast<THooks*>(data);
        // Counted before the possible failure, so a call that raises is counted too.
        ++hooks.Passwords;
        if (hooks.FailPassword) RaiseEngineError(VARNOK_NOTSUFFTABLERIGHTS);
        return true;
    }
    static void Status(void* data, TQueryStatement&, int16_t number, uint8_t* answer) {
        auto& hooks = *static_cast<THooks*>(data);
        hooks.Progress.push_back(number);
        // The answer is set to 1 before raising on purpose: the test of failing hooks expects 0 on
        // the wire, which shows that what a failed hook left behind is not sent.
        if (hooks.FailProgress) {
            *answer = 1;
            RaiseEngineError(VARNOK_LOCKTIMEOUT);
        }
        *answer = 0;  // stop
    }
    static void Value(void* data, TQueryStatement&, int16_t value) {
        auto& hooks = *static_cast<THooks*>(data);
        hooks.Values.push_back(value);
        // Sampled during the callback, since later callbacks of the same prepare change the
        // transaction state again.
        if (hooks.Database != nullptr) hooks.InTransaction.push_back(hooks.Database->InTransaction());
    }
    // The statement keeps a bare pointer to this object, so the object must be alive during every
    // prepare that can call back. A statement used with several THooks needs Install again for
    // each one.
    void Install(TQueryStatement& statement) {
        statement.SetPasswordHook(this, &THooks::Password);
        statement.ProgressHook = &THooks::Status;
        statement.ProgressUserData = this;
        statement.ValueHook = &THooks::Value;
        statement.ValueUserData = this;
    }
};

TEST_F(Gen3RemoteStatementScript, CallbacksAreAnsweredAndTransactionStepsMirrored) {
    Start(31100);
    ExpectCreate();
    const std::string text = "START TRANSACTION";
    TScriptStep prepare = TScriptStep::Expect(77).WithPayload(PrepareRequest(text, false, -1));
    prepare.Reply(11284, Fields(TFieldWriter().U16(11)));
    prepare.Reply(11284, Fields(TFieldWriter().U16(12).U16(40).U8(1)));
    // A statement-information callback moves the local transaction state, and the value callback
    // after it samples that state: start then -3 gives true, rollback then 7 gives false, start
    // then 8 gives true. The last callback, a commit, leaves it false.
    prepare.Reply(11284, Fields(TFieldWriter().U16(13).U8(skStartTransaction).U8(0).U8(0).U8(0)));
    // Sent as the unsigned 65533, this must reach the hook as -3.
    prepare.Reply(11284, Fields(TFieldWriter().U16(14).U16(uint16_t(-3))));
    // A kind the client does not know is passed over without an answer and without failing the
    // prepare.
    prepare.Reply(11284, Fields(TFieldWriter().U16(99).Text("a kind of its own")));
    prepare.Reply(11284, Fields(TFieldWriter().U16(13).U8(skRollback).U8(0).U8(0).U8(0)));
    prepare.Reply(11284, Fields(TFieldWriter().U16(14).U16(7)));
    prepare.Reply(11284, Fields(TFieldWriter().U16(13).U8(skStartTransaction).U8(0).U8(0).U8(0)));
    prepare.Reply(11284, Fields(TFieldWriter().U16(14).U16(8)));
    prepare.Reply(11284, Fields(TFieldWriter().U16(13).U8(skCommit).U8(0).U8(0).U8(0)));
    // The final reply names a start as its kind, yet no transaction is open afterwards: the
    // callbacks move the transaction state, the final reply sets only StatementKind.
    prepare.Reply(0, Fields(TFieldWriter().U8(skStartTransaction).U8(0).U8(0).U8(0)));
    Peer->Add(prepare);
    // The password and progress answers; the other kinds get none, and the
    // transaction steps send no request of their own.
    Peer->Add(TScriptStep::Expect(75).WithPayload(Fields(TFieldWriter().U8(1))).Silent());
    Peer->Add(TScriptStep::Expect(75).WithPayload(Fields(TFieldWriter().U8(0))).Silent());
    ExpectFree();
    THooks hooks;
    hooks.Database = Db;
    TQueryStatement statement(*Db);
    statement.SetMaxRowCount(-1);
    hooks.Install(statement);
    statement.PrepareStatement(text);
    EXPECT_EQ(hooks.Passwords, 1);
    EXPECT_EQ(hooks.Progress, std::vector<int16_t>{40});
    EXPECT_EQ(hooks.Values, (std::vector<int16_t>{-3, 7, 8}));
    EXPECT_EQ(hooks.InTransaction, (std::vector<bool>{true, false, true}));
    EXPECT_FALSE(Db->InTransaction());
    EXPECT_EQ(statement.StatementKind, skStartTransaction);
}

// A callback this side cannot serve (a malformed one, or a hook that fails) is
// answered all the same, for the server waits: the password is not tried
// again, the operation stops. Later callbacks of the prepare are refused
// without asking the hooks, the failure is raised after the prepare's own
// reply, and the next request meets no reply of this one.
TEST_F(Gen3RemoteStatementScript, ACallbackThatCannotBeServedIsStillAnswered) {
    Start(31100);
    ExpectCreate();
    const TBytes no = Fields(TFieldWriter().U8(0));
    struct TCase {
        const char* Name;
        TBytes Callback;
        TBytes Answer;  // empty: the kind gets none
        bool FailPassword, FailProgress;
        uint16_t Error;
    } cases[] = {
        {"progress without its fields", Fields(TFieldWriter().U16(12)), no, false, false, VARNOK_UNCOMPRESS},
        {"progress without its answer byte", Fields(TFieldWriter().U16(12).U16(40)), no, false, false,
         VARNOK_UNCOMPRESS},
        {"a kind of one byte", Fields(TFieldWriter().U8(11)), {}, false, false, VARNOK_UNCOMPRESS},
        {"statement information cut short", Fields(TFieldWriter().U16(13).U8(skDelete)), {}, false, false,
         VARNOK_UNCOMPRESS},
        {"a value without its field", Fields(TFieldWriter().U16(14)), {}, false, false, VARNOK_UNCOMPRESS},
        {"the password hook fails", Fields(TFieldWriter().U16(11)), no, true, false, VARNOK_NOTSUFFTABLERIGHTS},
        {"the progress hook fails", Fields(TFieldWriter().U16(12).U16(40).U8(1)), no, false, true,
         VARNOK_LOCKTIMEOUT},
    };
    const std::string text = "DELETE FROM p";
    const TBytes deleted = Fields(TFieldWriter().U8(skDelete).U8(0).U8(0).U8(0));
    // One statement goes through all the cases, so each of them also shows that the failure before
    // it did no lasting harm.
    TQueryStatement statement(*Db);
    statement.SetMaxRowCount(-1);
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        THooks hooks;
        hooks.FailPassword = test.FailPassword;
        hooks.FailProgress = test.FailProgress;
        hooks.Install(statement);
        TScriptStep prepare = TScriptStep::Expect(77).WithPayload(PrepareRequest(text, false, -1));
        prepare.Reply(11284, test.Callback);
        // These three callbacks are well formed, and in most cases the hooks would accept them.
        // After the first failure they must still be refused: 0 for the password, 0 for the
        // progress, and no call of the value hook.
        prepare.Reply(11284, Fields(TFieldWriter().U16(11)));
        prepare.Reply(11284, Fields(TFieldWriter().U16(12).U16(50).U8(1)));
        prepare.Reply(11284, Fields(TFieldWriter().U16(14).U16(9)));
        prepare.Reply(0, deleted);
        Peer->Add(prepare);
        // The number of answers depends on the first callback. A value without its field has no
        // answer of its own, so two follow in all; a failing password hook gives three.
        if (!test.Answer.empty()) Peer->Add(TScriptStep::Expect(75).WithPayload(test.Answer).Silent());
        Peer->Add(TScriptStep::Expect(75).WithPayload(no).Silent());
        Peer->Add(TScriptStep::Expect(75).WithPayload(no).Silent());
        EXPECT_EQ(EngineFailure([&] { statement.PrepareStatement(text); }).ErrorCode, test.Error);
        EXPECT_EQ(statement.StatementKind, skUnknown);
        // A failing hook is called once, by the first callback; the second password or progress
        // callback must not reach it.
        EXPECT_EQ(hooks.Passwords, test.FailPassword ? 1 : 0);
        EXPECT_EQ(hooks.Progress.size(), test.FailProgress ? 1u : 0u);
        EXPECT_TRUE(hooks.Values.empty());
        // The connection stays in step: the next prepare reads its own reply.
        hooks.FailPassword = hooks.FailProgress = false;
        Peer->Add(ReplyStep(77, deleted));
        statement.PrepareStatement(text);
        EXPECT_EQ(statement.StatementKind, skDelete);
        EXPECT_EQ(Peer->StepsLeft(), 0u);
    }
    // Queued after the loop because the shared statement is freed only at the end of the body;
    // queued earlier, it would stand before the prepares of later cases.
    ExpectFree();
}

TEST_F(Gen3RemoteStatementScript, AStatementInformationCallbackOpensTheResultAgain) {
    TScriptStep prepare = PrepareWithResultCallback();
    // The final reply describes another result, 9 "SECOND", after the callback's 8 "FIRST". The
    // client must close the first and keep the second, which the name and handle below tell apart.
    prepare.Reply(0, CannedResult(*ResultTable, 9, "SECOND"));
    Peer->Add(prepare);
    ExpectFree();
    {
        TQueryStatement statement(*Db);
        statement.PrepareStatement("SELECT * FROM r");
        TDataCursor* result = statement.RemoteResultCursor();
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->GetTableName(), "SECOND");
        EXPECT_EQ(result->GetServerHandle(), 9);
        EXPECT_EQ(result->GetFieldCount(), 2);
        EXPECT_EQ(statement.RemoteResultDatabaseName(), "Remote_Query");
        // The first result was closed: one reference to its database, one table.
        ASSERT_EQ(Remote->Databases().size(), 2u);
        EXPECT_EQ(statement.RemoteResultDatabase()->ReferenceCount(), 1);
        EXPECT_EQ(statement.RemoteResultDatabase()->Tables().size(), 1u);
    }
    EXPECT_EQ(Remote->Databases().size(), 1u);
}

// A prepare that fails keeps no result, not even one a callback had opened.
TEST_F(Gen3RemoteStatementScript, AFailedPrepareKeepsNoResultItsCallbacksOpened) {
    TScriptStep prepare = PrepareWithResultCallback();
    prepare.Reply(11284, Fields(TFieldWriter().U16(11)));
    // By now the password hook has failed, so this second, complete result must not be kept
    // either, although the reply itself reports success.
    prepare.Reply(0, CannedResult(*ResultTable, 9, "SECOND"));
    Peer->Add(prepare);
    Peer->Add(TScriptStep::Expect(75).WithPayload(Fields(TFieldWriter().U8(0))).Silent());
    ExpectFree();
    THooks hooks;
    hooks.FailPassword = true;
    TQueryStatement statement(*Db);
    hooks.Install(statement);
    EXPECT_EQ(EngineFailure([&] { statement.PrepareStatement("SELECT * FROM r"); }).ErrorCode,
              VARNOK_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(statement.StatementKind, skUnknown);
    EXPECT_EQ(statement.RemoteResultCursor(), nullptr);
    EXPECT_EQ(statement.RemoteResultDatabase(), nullptr);
    // Only DB is left: the database made for the callback's result was closed while the statement
    // still exists, not first by its destructor.
    EXPECT_EQ(Remote->Databases().size(), 1u);
}

TEST_F(Gen3RemoteStatementScript, WithoutAPasswordHookThePasswordAnswerIsNo) {
    Start(31100);
    ExpectCreate();
    TScriptStep prepare = TScriptStep::Expect(77);
    prepare.Reply(11284, Fields(TFieldWriter().U16(11)));
    // The refusal does not fail the prepare by itself. The server decides, and here it replies
    // with success, so the statement becomes a delete. A hook that raises is different: its error
    // is raised after the reply.
    prepare.Reply(0, Fields(TFieldWriter().U8(skDelete).U8(0).U8(0).U8(0)));
    Peer->Add(prepare);
    Peer->Add(TScriptStep::Expect(75).WithPayload(Fields(TFieldWriter().U8(0))).Silent());
    ExpectFree();
    TQueryStatement statement(*Db);
    statement.PrepareStatement("DELETE FROM p");
    EXPECT_EQ(statement.StatementKind, skDelete);
}

TEST_F(Gen3RemoteStatementScript, APrepareIsNeverSentAgainAfterALostConnection) {
    Start(31100);
    // Making the statement changes nothing that a second request would spoil.
    Peer->Add(TScriptStep::Expect(76).DropConnection());
    // After reconnecting, the client sends request 76 again by itself, and the constructor returns
    // normally with handle 42.
    Peer->Add(ReconnectStep(7));
    ExpectCreate();
    // The server may have carried out the COMMIT before the connection broke, so sending it again
    // could act twice. The script therefore has no second 77: the next request after reconnecting
    // is the free.
    Peer->Add(TScriptStep::Expect(77).DropConnection());
    Peer->Add(ReconnectStep(7));
    ExpectFree();
    TQueryStatement statement(*Db);
    EXPECT_EQ(statement.GetServerStatementHandle(), StatementHandle);
    EXPECT_EQ(EngineFailure([&] { statement.PrepareStatement("COMMIT"); }).ErrorCode, VARNOK_REMOTECOMMLOST);
    EXPECT_EQ(statement.StatementKind, skUnknown);
}

TEST_F(Gen3RemoteStatementScript, MalformedRepliesAreRefusedAndLeaveNothingOpen) {
    struct TCase {
        const char* Name;
        TScriptReply Reply;
        uint16_t Code;
    } cases[] = {
        {"no fields", {0, {}}, VARNOK_UNCOMPRESS},
        {"a kind of two bytes", {0, Fields(TFieldWriter().U16(1).U8(0).U8(0).U8(0))}, VARNOK_UNCOMPRESS},
        {"no select-all flag from 3.06", {0, Fields(TFieldWriter().U8(4).U8(0).U8(0))}, VARNOK_UNCOMPRESS},
        // A SELECT from 3.09 must describe its result.
        {"a result without description", {0, Fields(TFieldWriter().U8(1).U8(0).U8(0).U8(0))}, VARNOK_UNCOMPRESS},
        {"a result whose cursor is cut short",
         {0, Fields(TFieldWriter().U8(1).U8(0).U8(0).U8(0).U32(9).Text("RESULT").U8(0))},
         VARNOK_UNCOMPRESS},
        {"the server's own error", {11949, Fields(TFieldWriter().ErrorTexts("", "", "", "", "", "SQL says no"))}, 11949},
    };
    // The version decides what counts as malformed: three one-byte fields are a whole reply for
    // 3.05 in the test above, but here the select-all flag is missing and the reply is refused.
    Start(31100);
    ExpectCreate();
    for (const TCase& test : cases) {
        TScriptStep step = TScriptStep::Expect(77);
        // The replies are queued in the order of the table, and the loop below prepares in that
        // same order, so each case meets its own reply.
        step.Replies.push_back(test.Reply);
        Peer->Add(step);
    }
    Peer->Add(ReplyStep(77, Fields(TFieldWriter().U8(skDelete).U8(0).U8(0).U8(0))));
    ExpectFree();
    TQueryStatement statement(*Db);
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        const EVARNOKEngineError error = EngineFailure([&] { statement.PrepareStatement("SELECT * FROM p"); });
        EXPECT_EQ(error.ErrorCode, test.Code);
        // Only the server's own error carries a text to compare; the other errors arise on the
        // client while it reads the reply.
        if (test.Code == 11949) {
            EXPECT_EQ(error.MessageText, "SQL says no");
        }
        EXPECT_EQ(statement.StatementKind, skUnknown);
        EXPECT_EQ(statement.RemoteResultCursor(), nullptr);
        EXPECT_EQ(statement.RemoteResultDatabase(), nullptr);
        // No database of the result stays open: DB is the only one.
        EXPECT_EQ(Remote->Databases().size(), 1u);
    }
    // The statement is still usable.
    statement.PrepareStatement("DELETE FROM p");
    EXPECT_EQ(statement.StatementKind, skDelete);
}

// ---- Against the serving server ------------------------------------------------------------------

class Gen3RemoteStatementServing : public TCursorTest {
public:
    void SetUp() override {
        TCursorTest::SetUp();
        CreateIdNameTable(*this, "p", {2, 5, 7});
        Peer = std::make_unique<TServingPeer>();
        // DB is served from the folder that holds the local table p, so the remote and the local
        // preparation see the same table.
        Peer->AddDatabase("DB", Folder.Name(""));
        InstallStatementHandlers();
        Remote = LoggedInSession(Peer->Port());
        Db = &Remote->OpenDatabase("DB", "");
    }
    void TearDown() override {
        Remote.reset();
        // The server's statements are tied to databases of the server's sessions, so they are
        // destroyed before the server is, and through Inspect because handlers use the same map.
        Peer->Inspect([&](auto&) { Statements.clear(); });
        Peer.reset();
        TCursorTest::TearDown();
    }

    // The server's statements: each made on the server session's database and
    // prepared by the local engine; the reply describes the result as a server
    // does, its cursor attached by the client.
    void InstallStatementHandlers() {
        const std::string folder = Folder.Name(""), privateFolder = Private.Name("");
        Peer->SetHandler(76, [=, this](TServingPeer::TServerSession& session, TFieldReader& in, TFieldWriter& out) {
            TDataDirectory& database = session.Database(in.U32());
            // Whatever name is asked for, the answer is the one folder. The folder is captured by
            // copy, because the callback outlives this method.
            session.Local->OnResolveDatabase = [folder](std::string_view, std::string& directory) {
                directory = folder;
            };
            session.Local->SetPrivateDir(privateFolder);
            const uint32_t handle = NextStatement++;
            Statements[handle] = std::make_unique<TQueryStatement>(database);
            out.U32(handle);
        });
        Peer->SetHandler(77, [this](TServingPeer::TServerSession&, TFieldReader& in, TFieldWriter& out) {
            TQueryStatement& statement = *Statements.at(in.U32());
            const uint32_t length = in.U32();
            const std::string text = in.Text();
            // The length is sent beside the text, and the two must agree; a mismatch stops the
            // request before anything is prepared.
            if (text.size() != length) throw std::runtime_error("text length");
            statement.RequestLive = in.U8() != 0;
            statement.SetMaxRowCount(int32_t(in.U32()));
            // Prepared before the first reply field is written, so an error in the text leaves no
            // half-written reply and reaches the client as an error.
            statement.PrepareStatement(text);
            out.U8(statement.StatementKind).U8(statement.Live).U8(statement.ResultNotOwned).U8(statement.SelectAll);
            if (statement.StatementKind == skSelect) WriteResult(statement, out);
        });
        Peer->SetHandler(80, [this](TServingPeer::TServerSession&, TFieldReader& in, TFieldWriter&) {
            // Erasing the entry destroys the server's statement, and with it the result it holds.
            Statements.erase(in.U32());
        });
    }

    static void WriteResult(TQueryStatement& statement, TFieldWriter& out) {
        TDataCursor& cursor = *statement.TopQuery()->ResultCursor;
        // A live result is a cursor on a real table, so the name of its database comes first.
        // Without it the client puts the result into Remote_Query.
        if (statement.Live) out.Text(cursor.GetDirectory()->Name());
        out.U32(900).Text(cursor.GetTableName()).U8(cursor.IsExclusive()).U8(cursor.IsInMemory());
        out.U8(cursor.GetDiscardOnClose()).U8(cursor.IsQueryResult()).U8(cursor.IsSourceCursor());
        // The client has no other cursor on the table: it expects its state.
        WriteRemoteTableState(out, *cursor.GetTable(), true, cursor.IsReadOnly(), cursor.IsReadOnlyMedia());
        TServingCursors::WriteCursorState(cursor, out);
        out.U8(cursor.GetActiveIndex());
        // The field list is needed only for a live result with chosen columns. "SELECT name, id
        // FROM p" sends a count of 2 and two descriptors, while a live "SELECT * FROM p" ends
        // here, since its columns are those of the table.
        if (!statement.Live || statement.SelectAll) return;
        out.U16(uint16_t(cursor.GetFieldCount()));
        for (int32_t n = 1; n <= cursor.GetFieldCount(); ++n) {
            const TFieldDescriptor& field = cursor.Fields().GetFieldDescriptor(n);
            // Zeroed first, so that bytes the encoder leaves alone are sent as zeros and not as
            // stack contents.
            uint8_t image[FieldDescriptorSize] = {};
            EncodeFieldDescriptor(field, image);
            out.Bytes(image, sizeof image);
            if (!field.Calculated) continue;
            void* buffer = nullptr;
            int32_t capacity = 0;
            const auto* tree = cursor.CalculatedExpression(field.Expression);
            // The length is written even when there is no expression, as 0, so the reader can rely
            // on a length after each calculated field's descriptor.
            const int32_t length = tree ? WriteExpression(const_cast<TExpToken*>(tree), buffer, capacity) : 0;
            out.U32(uint32_t(length)).Bytes(buffer, size_t(length));
            // WriteExpression gives the buffer to the caller. Without an expression the pointer is
            // still null, which free accepts.
            std::free(buffer);
        }
    }

    // The properties of a column that both sides must agree on. The defaulted comparison covers
    // every member, so a member added here is compared at once.
    struct TColumn {
        std::string Name;
        uint8_t Type = 0, Subtype = 0;
        int32_t Length = 0;
        bool Calculated = false;
        bool operator==(const TColumn&) const = default;
    };
    struct TDescription {
        uint8_t Kind = 0;
        bool Live = false, NotOwned = false, SelectAll = false;
        std::vector<TColumn> Columns;
        bool operator==(const TDescription&) const = default;
    };
    // Used for both sides, so that a difference can come only from the statements. A null result
    // leaves the column list empty.
    static TDescription Describe(const TQueryStatement& statement, const TDataCursor* result) {
        TDescription description{statement.StatementKind, statement.Live, statement.ResultNotOwned,
                                 statement.SelectAll, {}};
        if (result == nullptr) return description;
        for (int32_t n = 1; n <= result->GetFieldCount(); ++n) {
            const TFieldDescriptor& field = result->Fields().GetFieldDescriptor(n);
            description.Columns.push_back({field.Name, field.Type, field.Subtype, field.Length, field.Calculated});
        }
        return description;
    }

    std::unique_ptr<TServingPeer> Peer;
    std::unique_ptr<TDataSession> Remote;
    TDataDirectory* Db = nullptr;
    std::map<uint32_t, std::unique_ptr<TQueryStatement>> Statements;  // the server's, under its lock
    uint32_t NextStatement = 1;
};

TEST_F(Gen3RemoteStatementServing, ARemotePreparationDescribesWhatALocalOneDoes) {
    struct TCase {
        const char* Text;
        bool RequestLive;
        const char* ResultDatabase;  // empty: no result
    } cases[] = {
        {"SELECT * FROM p", true, "DB"},
        {"SELECT name, id FROM p", true, "DB"},
        {"SELECT id, id * 2 AS twice FROM p", true, "DB"},
        {"SELECT * FROM p", false, "Remote_Query"},
        {"SELECT name, COUNT(*) AS n FROM p GROUP BY name", true, "Remote_Query"},
        {"DELETE FROM p WHERE id = 2", false, ""},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Text);
        TDescription remote, local;
        {
            TQueryStatement statement(*Db);
            statement.RequestLive = test.RequestLive;
            statement.SetMaxRowCount(-1);
            statement.PrepareStatement(test.Text);
            remote = Describe(statement, statement.RemoteResultCursor());
            if (*test.ResultDatabase == 0) {
                EXPECT_EQ(statement.RemoteResultCursor(), nullptr);
            } else {
                ASSERT_NE(statement.RemoteResultCursor(), nullptr);
                // Asking for a live result does not guarantee one: the GROUP BY case asks for it
                // and still ends up in Remote_Query, while a plain column list stays in DB.
                EXPECT_EQ(statement.RemoteResultDatabaseName(), test.ResultDatabase);
                EXPECT_TRUE(statement.RemoteResultCursor()->GetIsOpen());
            }
        }
        // Freeing the statement released its result database.
        EXPECT_EQ(Remote->Databases().size(), 1u);
        {
            TQueryStatement statement(*Dir);
            statement.RequestLive = test.RequestLive;
            statement.SetMaxRowCount(-1);
            statement.PrepareStatement(test.Text);
            local = Describe(statement, statement.TopQuery()->ResultCursor);
        }
        EXPECT_EQ(remote, local);
        // Equality alone would also hold if both sides had lost their columns, so a case with a
        // result must have some and the DELETE must have none.
        EXPECT_EQ(remote.Columns.empty(), *test.ResultDatabase == 0);
    }
}

TEST_F(Gen3RemoteStatementServing, AnErrorArrivesWithItsTextAndEachTextReplacesTheLastResult) {
    TQueryStatement statement(*Db);
    const EVARNOKEngineError error = EngineFailure([&] { statement.PrepareStatement("SELECT nope FROM p"); });
    EXPECT_EQ(error.ErrorCode, 11949);
    TQueryStatement local(*Dir);
    // The expected text comes from the local engine and is not spelled out here, so the test
    // checks that the message crosses unchanged, whatever its wording.
    const EVARNOKEngineError expected = EngineFailure([&] { local.PrepareStatement("SELECT nope FROM p"); });
    EXPECT_EQ(error.MessageText, expected.MessageText);
    // A later text prepares.
    statement.PrepareStatement("SELECT id FROM p");
    EXPECT_EQ(statement.StatementKind, skSelect);
    ASSERT_NE(statement.RemoteResultCursor(), nullptr);
    // DB and Remote_Query, as this statement did not ask for a live result.
    EXPECT_EQ(Remote->Databases().size(), 2u);
    // The next text's prepare lets the last result go, whatever its kind.
    statement.PrepareStatement("DELETE FROM p");
    EXPECT_EQ(statement.RemoteResultCursor(), nullptr);
    EXPECT_EQ(Remote->Databases().size(), 1u);
}

}  // namespace
}  // namespace varnok3::testing

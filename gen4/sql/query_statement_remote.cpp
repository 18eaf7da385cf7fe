// The statement handle, remote mode: a proxy for a statement on the server.
//
// Each operation is one request (CREATESTMT, PREPARESTMT, EXECUTESTMT,
// FREESTMT, SAVERESULT) run under the session's request lock. While the server
// works it may send callback messages: progress, query progress (answered
// with the abort flag), stepped progress, log lines and data lost (answered
// with continue and stop-asking); the statement's own callbacks hear them.
//
// A lost reply is not a lost request: after a reconnect only CREATESTMT,
// PREPARESTMT and FREESTMT are sent again (a second run changes nothing the
// client relies on); an execution or a saved result may have run, and fails
// with 11276 instead of perhaps running twice.
//
// A SELECT's result is a client cursor attached to the server's result
// cursor, read from the prepare reply (no cursor request is sent for it);
// each execution only reloads its state. The server's statement owns that
// cursor, so closing it here sends nothing. An execution leaves a canned
// result at its beginning, where no one else can change it: reading it from
// there needs no SETTOBEGIN (the cursor's `AtExecutedBegin`).
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/request_codes.h"
#include "gen4/engine/cursor/remote/cursor_wire.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/remote/param_list_wire.h"
#include "gen4/engine/cursor/remote/session_exchange.h"
#include "gen4/engine/cursor/remote/session_fields.h"
#include "gen4/engine/tables/session.h"
#include "gen4/sql/query_statement.h"
#include "gen4/support/expr_stream.h"

namespace varnok4 {

namespace {

// Server versions from which a request or reply carries an item.
constexpr int64_t ResultTableNameServerVersion = 40100;
constexpr int64_t ParamCountServerVersion = 40300;  // above this one
constexpr int64_t TransactionTablesServerVersion = 40600;
constexpr int64_t StartPositionServerVersion = 40900;
constexpr int64_t PlanServerVersion = 41100;
constexpr int64_t ResultDatabaseHandleServerVersion = 42400;

// The database object a canned result is read through.
constexpr const char* CannedResultDatabaseName = "Remote_Query";

// Longest text a callback, a plan or a name in a reply may hold.
constexpr size_t MaxCallbackText = 4096;
constexpr size_t MaxNameText = 255;
constexpr size_t MaxPlanText = 16 * 1024 * 1024;


bool StatementRequestMayBeResent(uint16_t code) {
    return code == REQUEST_CREATESTMT || code == REQUEST_PREPARESTMT || code == REQUEST_FREESTMT;
}

}  // namespace

// The statement's exchange: its reply loop serves the statement's callbacks.
class TStatementExchange final : public TSessionExchange {
public:
    explicit TStatementExchange(TQueryStatement& statement)
        : TSessionExchange(statement.GetSession()), Statement(statement) {}
    bool MayBeResent(bool sendFailed) const override {
        return sendFailed || StatementRequestMayBeResent(RequestCode());
    }
    void Wait() override { Statement.WaitForReply(); }

private:
    TQueryStatement& Statement;
};

// ---- The request steps ------------------------------------------------------------

void TQueryStatement::BeginStatementRequest(uint16_t code) {
    TDataSession& session = GetSession();
    session.EnsureConnected();
    session.SetRequestCode(code);
    session.BeginRequest();
}

void TQueryStatement::SendAndWait() {
    TDataSession& session = GetSession();
    session.FinishRequest();
    TStatementExchange exchange(*this);
    RunRequestExchange(exchange);
    session.CheckReplyError();
}

void TQueryStatement::WaitForReply() {
    TDataSession& session = GetSession();
    for (;;) {
        uint16_t kind = 0;
        session.WaitForReply(kind);
        if (session.GetReplyCode() != VARNOK_REMOTECALLBACK) return;
        TSessionFields reply(session);
        switch (kind) {
            case cbProgress: DoProgress(ReadU16Field(reply)); break;
            case cbQueryProgress: {
                const uint16_t percent = ReadU16Field(reply);
                const bool current = ReadBoolField(reply);
                session.AnswerCallback(cbQueryProgress, [&] {
                    TCallbackAnswer answer;
                    answer.Abort = current;
                    DoQueryProgress(percent, answer.Abort);
                    return answer;
                });
                break;
            }
            case cbSteppedProgress: {
                const std::string step = ReadTextField(reply, MaxCallbackText);
                DoSteppedProgress(step, ReadU16Field(reply));
                break;
            }
            case cbLog: DoLog(ReadTextField(reply, MaxCallbackText)); break;
            case cbDataLost: {
                const uint8_t cause = ReadU8Field(reply);
                if (cause > dlFieldConversion) reply.RaiseMalformed();
                const std::string context = ReadTextField(reply, MaxCallbackText);
                TCallbackAnswer current;
                current.Continue = ReadBoolField(reply);
                current.StopAsking = ReadBoolField(reply);
                session.AnswerCallback(cbDataLost, [&] {
                    TCallbackAnswer answer = current;
                    DoDataLost(TDataLossCause(cause), context, answer.Continue, answer.StopAsking);
                    return answer;
                });
                break;
            }
            default:
                // No statement request is sent this kind: the caller's check
                // of the reply reports the callback code.
                return;
        }
    }
}

// ---- Create and free -------------------------------------------------------------

void TQueryStatement::RemoteCreate() {
    TDataSession& session = GetSession();
    TRequestScope scope(session);
    BeginStatementRequest(REQUEST_CREATESTMT);
    TSessionFields fields(session);
    WriteU32Field(fields, Directory.GetRemoteHandle());
    SendAndWait();
    RemoteHandle = ReadU32Field(fields);
}

void TQueryStatement::RemoteFree() noexcept {
    try {
        TDataSession& session = GetSession();
        TRequestScope scope(session);
        if (RemoteHandle != 0) {
            try {
                BeginStatementRequest(REQUEST_FREESTMT);
                TSessionFields fields(session);
                WriteU32Field(fields, RemoteHandle);
                SendAndWait();
            } catch (const std::exception&) {
                // A server that is gone has freed the statement with its session.
            }
        }
        CloseRemoteResult();
    } catch (...) {
        // Nothing stops a statement from going.
    }
    RemoteHandle = 0;
}

// ---- Prepare ----------------------------------------------------------------------

void TQueryStatement::RemotePrepare(const std::string& text, int32_t startLine, int32_t startColumn) {
    TDataSession& session = GetSession();
    TRequestScope scope(session);
    const int64_t version = GetServerVersion();
    BeginStatementRequest(REQUEST_PREPARESTMT);
    TSessionFields fields(session);
    WriteU32Field(fields, RemoteHandle);
    WriteI32Field(fields, int32_t(text.size()));
    fields.WriteField({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    WriteBoolField(fields, RequestLive);
    WriteI32Field(fields, MaxRowCount);
    if (version >= StartPositionServerVersion) {
        WriteI32Field(fields, startLine);
        WriteI32Field(fields, startColumn);
    }
    StatementKind = skUnknown;
    // The server prepares into a fresh query, so whatever the outcome, the
    // last result is gone there.
    CloseRemoteResult();
    SendAndWait();
    StatementKind = ReadU8Field(fields);
    LiveResult = ReadBoolField(fields);
    SharedCursor = ReadBoolField(fields);
    SelectStar = ReadBoolField(fields);
    ParamCount = 0;
    if (version > ParamCountServerVersion) {
        const int32_t count = ReadI32Field(fields);
        if (count < 0) fields.RaiseMalformed();
        ParamCount = uint32_t(count);
    }
    if (StatementKind == skSelect) {
        OpenRemoteResult();
    } else {
        ResultTableName = version >= ResultTableNameServerVersion ? ReadTextField(fields, MaxNameText) : std::string();
    }
}

void TQueryStatement::OpenRemoteResult() {
    TDataSession& session = GetSession();
    TSessionFields fields(session);
    TDataDirectory* database = nullptr;
    if (LiveResult) {
        ResultDatabaseName = ReadTextField(fields, MaxNameText);
        database = session.OpenDatabase(ResultDatabaseName, "", false, true, true);
    } else {
        ResultDatabaseName = CannedResultDatabaseName;
        database = session.OpenDatabase(ResultDatabaseName, "", false, true, true);
    }
    ResultDatabase = database;
    try {
        if (LiveResult && GetServerVersion() >= ResultDatabaseHandleServerVersion) {
            const uint32_t handle = ReadU32Field(fields);
            if (database->GetRemoteHandle() == 0) database->SetRemoteHandle(handle);
        }
        // The cursor's description: handle, table, open options and origin.
        auto cursor = std::make_unique<TDataCursor>(*database, true);
        cursor->Remote.ServerHandle = ReadU32Field(fields);
        cursor->SetTableName(ReadTextField(fields, MaxNameText));
        cursor->Exclusive = ReadBoolField(fields);
        cursor->Temporary = ReadBoolField(fields);
        cursor->LiveResult = ReadBoolField(fields);
        cursor->QuerySource = ReadBoolField(fields);
        // The statement on the server owns the cursor: it is never closed or
        // freed by a request of this one.
        cursor->Remote.StatementResult = true;
        cursor->OpenCursor(true);
        if (LiveResult && SelectStar) {
            cursor->QualifyResultFields();
        } else if (LiveResult) {
            // The result's own fields, a calculated one with its expression.
            const uint16_t count = ReadU16Field(fields);
            CheckWireCount(fields, count, uint64_t(WireFieldPrefixSize) + WireDescriptorSize);
            std::vector<TFieldDescriptor> descriptors(count);
            std::vector<TExpressionPtr> trees(count);
            const bool oldClasses = PeerUsesOldStreamClasses(int32_t(GetServerVersion()));
            std::vector<uint8_t> stream;
            for (uint16_t i = 0; i < count; ++i) {
                ReadExactField(fields, descriptors[i].Bytes);
                if (!descriptors[i].Computed()) continue;
                const int32_t size = ReadI32Field(fields);
                if (size < 0 || uint64_t(size) + WireFieldPrefixSize > fields.Remaining()) fields.RaiseMalformed();
                stream.resize(size_t(size));
                ReadExactField(fields, stream);
                TExpToken* tree = nullptr;
                if (ReadExpression(stream, tree) == ExpressionStreamMalformed || tree == nullptr ||
                    ExpressionHasNonConstantLikeEscape(tree)) {
                    TExpressionPtr owned(tree);
                    fields.RaiseMalformed();
                }
                trees[i].reset(tree);
                if (oldClasses) DecodeStreamClasses(tree);
            }
            cursor->QueryFieldMap = true;
            cursor->SetCursorFieldDescriptors(descriptors);
            for (uint16_t i = 0; i < count; ++i)
                if (trees[i]) cursor->SetComputedFieldExpression(int32_t(i) + 1, std::move(trees[i]));
        }
        RemoteResultCursor = std::move(cursor);
    } catch (...) {
        ResultDatabase = nullptr;
        session.CloseDatabase(database, true);
        throw;
    }
}

// ---- Execute ------------------------------------------------------------------------

bool TQueryStatement::RemoteExecute(TDataCursor*& resultCursor, uint16_t paramCount,
                                    const TFieldDescriptor* const* paramDescriptors, const uint8_t* paramRecord,
                                    int32_t recordLength, bool wantPlan, std::string& planText, bool wantProgress,
                                    bool wantDataLost, bool wantLog) {
    TDataSession& session = GetSession();
    TRequestScope scope(session);
    const int64_t version = GetServerVersion();
    WantPlan = wantPlan;
    BeginStatementRequest(REQUEST_EXECUTESTMT);
    TSessionFields fields(session);
    WriteU32Field(fields, RemoteHandle);
    if (!WriteFieldValues(fields, paramCount, paramDescriptors, paramRecord, recordLength)) RefuseRequest();
    if (version >= PlanServerVersion) WriteBoolField(fields, wantPlan);
    WriteBoolField(fields, wantProgress);
    WriteBoolField(fields, wantDataLost);
    WriteBoolField(fields, wantLog);
    SendAndWait();
    ExecutionTime = ReadDoubleField(fields);
    RowsAffected = ReadI32Field(fields);
    if (version >= PlanServerVersion && wantPlan) {
        const int32_t length = ReadI32Field(fields);
        planText = ReadTextField(fields, MaxPlanText);
        if (length < 0 || size_t(length) != planText.size()) fields.RaiseMalformed();
    }
    if (StatementKind == skSelect) {
        ResetRemoteResult();
        resultCursor = RemoteResultCursor.get();
    }
    // The server's transaction, mirrored on this database object.
    if (StatementKind == skStartTransaction) {
        std::vector<std::string> tables;
        if (version >= TransactionTablesServerVersion) {
            const int32_t count = ReadI32Field(fields);
            CheckWireCount(fields, count, WireFieldPrefixSize);
            for (int32_t i = 0; i < count; ++i) tables.push_back(ReadTextField(fields, MaxNameText));
        }
        if (!Directory.InTransaction) Directory.StartTransaction(tables, true);
    } else if (StatementKind == skRollback) {
        if (Directory.InTransaction) Directory.Rollback(true);
    } else if (StatementKind == skCommit) {
        if (Directory.InTransaction) Directory.Commit(false, true, true);
    }
    return true;
}

void TQueryStatement::ResetRemoteResult() {
    TSessionFields fields(GetSession());
    TDataCursor* cursor = RemoteResultCursor.get();
    if (cursor == nullptr) fields.RaiseMalformed();
    TWireCursorState state;
    ReadCursorState(fields, uint32_t(cursor->GetBookmarkSize()), state);
    cursor->ResetRemoteResult(state, !LiveResult && !SharedCursor);
}

void TQueryStatement::CloseRemoteResult() noexcept {
    RemoteResultCursor.reset();
    if (ResultDatabase != nullptr) {
        TDataDirectory* database = std::exchange(ResultDatabase, nullptr);
        try {
            GetSession().CloseDatabase(database, true);
        } catch (...) {
            // Letting go of a database object without a request does not fail.
        }
    }
}

// ---- Save the result -------------------------------------------------------------------

void TQueryStatement::RemoteSaveResult(const std::string& databaseName, const std::string& tableName,
                                       uint8_t flag) {
    TDataSession& session = GetSession();
    TRequestScope scope(session);
    BeginStatementRequest(REQUEST_SAVERESULT);
    TSessionFields fields(session);
    WriteU32Field(fields, RemoteHandle);
    WriteTextField(fields, databaseName);
    WriteTextField(fields, tableName);
    WriteU8Field(fields, flag);
    SendAndWait();
}

}  // namespace varnok4

// The main server's SQL statement requests: a statement handle per client
// statement, prepared and executed on the server as a local query would.
//
// A statement lives in the session's registry from CREATESTMT to FREESTMT
// (or the end of its database). A SELECT's result cursor is registered too,
// linked to its statement: the client reads it with the ordinary cursor
// requests, but only the statement closes and frees it. While EXECUTESTMT
// waits for a query-progress answer, the statement and its result cursor are
// in use: requests served meanwhile that name either get 11308.
#include <algorithm>
#include <cctype>
#include <utility>
#include <string>
#include <string_view>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/request_codes.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/remote/param_list_wire.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/engine/tables/session.h"
#include "gen4/server/configuration.h"
#include "gen4/server/cursor_fields.h"
#include "gen4/server/data_server.h"
#include "gen4/server/main_thread.h"
#include "gen4/sql/query_statement.h"
#include "gen4/support/expr_stream.h"

namespace varnok4 {

namespace {

// Client versions from which a request or reply carries an item.
constexpr int64_t ParamCountClientVersion = 40300;    // above this one
// Clients at or above this version send the line and column where the text starts; for older ones
// prepare uses 1 and 1.
constexpr int64_t StartPositionClientVersion = 40900;
// Decides two things together: whether an execute request carries the plan flag, and whether its
// reply can carry a plan.
constexpr int64_t PlanClientVersion = 41100;
// From this version the reply to a transaction start lists the transaction's tables.
constexpr int64_t TransactionTablesClientVersion = 40600;
// From this version a live result's section carries a handle for its database after the database's
// name.
constexpr int64_t ResultDatabaseHandleClientVersion = 42400;

// The most of a statement's text an error's log record quotes.
constexpr size_t MaxLoggedSqlText = 255;

// Compares byte by byte through toupper. The casts to unsigned char are needed because toupper is
// undefined for a negative char, which a byte above 127 may be.
bool ContainsNoCase(std::string_view text, std::string_view word) {
    return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
               return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
           }) != text.end();
}

// The statement's text as a log record may quote it: its display form, where
// ENCRYPTED WITH passwords are masked. A text that did not parse has none;
// it is quoted only when it cannot hold a password.
std::string LoggedSqlText(const TQueryStatement& statement, const std::string& text) {
    // Stays empty when the statement has no display form and the text contains ENCRYPTED in any
    // letter case, so the log record then quotes nothing.
    std::string shown;
    if (statement.RootQuery != nullptr && !statement.RootQuery->DisplayText.empty()) {
        shown = statement.RootQuery->DisplayText;
    } else if (!ContainsNoCase(text, "ENCRYPTED")) {
        shown = text;
    }
    // Cuts by bytes: a text of 300 keeps its first 255, a shorter one is kept whole.
    return shown.substr(0, MaxLoggedSqlText);
}

// Callbacks a statement kind reports through.
struct TWantedCallbacks {
    // Every flag starts false, so a kind that sets none of them reports through no callback.
    bool QueryProgress = false;
    bool Progress = false;
    bool SteppedProgress = false;
    bool DataLost = false;
    bool Log = false;
};

// Combines what the client asked for with what the kind can report. With all three flags true,
// skSelect gets only QueryProgress, skAlterTable gets Progress and DataLost, and skVerifyTable
// gets SteppedProgress and Log.
TWantedCallbacks CallbacksOfKind(uint8_t kind, bool progress, bool dataLost, bool log) {
    TWantedCallbacks wanted;
    switch (kind) {
        case skSelect:
        case skInsert:
        case skUpdate:
        case skDelete: wanted.QueryProgress = progress; break;
        case skAlterTable:
        case skCreateIndex:
            wanted.Progress = progress;
            wanted.DataLost = dataLost;
            break;
        case skOptimizeTable:
        case skExportTable:
        case skImportTable: wanted.Progress = progress; break;
        case skVerifyTable:
        case skRepairTable:
        case skUpgradeTable:
            wanted.SteppedProgress = progress;
            wanted.Log = log;
            break;
        default: break;
    }
    return wanted;
}

}  // namespace

// RouteOfProcedureRequest hands its unmatched codes here. This switch passes them no further: a
// code it does not know gives nullptr, which the caller must check before calling.
TServerThread::THandler TServerThread::RouteOfStatementRequest(uint16_t code) {
    switch (code) {
        case REQUEST_CREATESTMT: return &TServerThread::HandleCreateStatement;
        case REQUEST_PREPARESTMT: return &TServerThread::HandlePrepareStatement;
        case REQUEST_EXECUTESTMT: return &TServerThread::HandleExecuteStatement;
        case REQUEST_FREESTMT: return &TServerThread::HandleFreeStatement;
        case REQUEST_SAVERESULT: return &TServerThread::HandleSaveResult;
        default: return nullptr;
    }
}

// ---- Handles ------------------------------------------------------------------------

TQueryStatement& TServerThread::ReadStatementHandle(uint32_t& handle) {
    // The handle also goes back to the caller, which needs it to find the registry entry again
    // after the statement has changed its result cursor.
    handle = Request().ReadU32();
    const TServerObject* object = ServerSession()->Objects.Find(handle, okStatement);
    // RefuseHandle must not return here, since the entry is dereferenced on the next line.
    if (!object) RefuseHandle();
    TakeObject(handle, *object);
    // Found among its database's live statements: the entry's pointer is one.
    return *static_cast<TQueryStatement*>(object->Statement);
}

// Keeps a cursor request from acting on a cursor that belongs to a statement. RegisterResultCursor
// stores the statement's handle in the cursor entry's Linked, so a nonzero value marks such a
// cursor. An unknown handle passes without complaint and is left to the caller.
void TServerThread::RefuseStatementResult(uint32_t cursorHandle) {
    const TServerObject* object = ServerSession()->Objects.Find(cursorHandle, okCursor);
    if (object != nullptr && object->Linked != 0) RefuseHandle();
}

// Brings the registry in line with the cursor the statement has now, and returns that cursor's
// handle or 0 when there is none. It can be called again after each prepare or execute: an
// unchanged cursor keeps its handle, a replaced one loses its entry and gets a new one.
uint32_t TServerThread::RegisterResultCursor(uint32_t statementHandle, TQueryStatement& statement) {
    TServerObjects& objects = ServerSession()->Objects;
    TServerObject* entry = objects.FindForChange(statementHandle, okStatement);
    if (entry == nullptr) return 0;
    // A statement other than a SELECT counts as having no cursor, so a link left from an earlier
    // SELECT is dropped below.
    TDataCursor* cursor = statement.StatementKind == skSelect ? statement.GetResultCursor() : nullptr;
    if (entry->Linked != 0) {
        const TServerObject* old = objects.Find(entry->Linked, okCursor);
        // The pointer comparison must come first: registered result entries hold a real cursor, so
        // a null cursor fails there and its Directory is not read.
        if (old != nullptr && old->Cursor == cursor && old->Directory == &cursor->Directory) return entry->Linked;
        objects.Remove(entry->Linked);
        entry->Linked = 0;
    }
    if (cursor == nullptr) return 0;
    // The link runs both ways: the cursor's entry names the statement here, and the statement's
    // entry is given the cursor's handle next.
    const uint32_t handle = objects.Add({okCursor, &cursor->Directory, cursor, nullptr, statementHandle});
    // The registry may have moved its entries while adding.
    objects.FindForChange(statementHandle, okStatement)->Linked = handle;
    return handle;
}

// ---- Requests -----------------------------------------------------------------------

void TServerThread::HandleCreateStatement() {
    TDataDirectory& directory = ReadDatabaseHandle();
    // A statement that fails to be made registers nothing.
    auto* statement = new TQueryStatement(directory);
    try {
        const uint32_t handle =
            ServerSession()->Objects.Add({okStatement, &directory, nullptr, statement, 0});
        BeginReply(0);
        Reply().WriteU32(handle);
        FinishReply();
    } catch (...) {
        delete statement;
        throw;
    }
}

void TServerThread::HandlePrepareStatement() {
    uint32_t handle = 0;
    TQueryStatement& statement = ReadStatementHandle(handle);
    // The text's field is exactly the announced length.
    const int32_t length = Request().ReadI32();
    // Checked before the string is allocated, so the announced length cannot size it beyond what
    // the request holds. A length of 10 needs 14 bytes remaining. The sum is made in 64 bits
    // because a length near the int32_t maximum would overflow with 4 added.
    if (length < 0 || uint64_t(length) + 4 > Request().Remaining())
        Engine().RaiseEngineError(VARNOK_UNCOMPRESS, {});
    std::string text(size_t(length), '\0');
    // ReadField returns the field's length, which must equal the announced one; a shorter or
    // longer field is refused.
    if (Request().ReadField({reinterpret_cast<uint8_t*>(text.data()), text.size()}) != uint32_t(length))
        Engine().RaiseEngineError(VARNOK_UNCOMPRESS, {});
    const bool requestLive = Request().ReadBool();
    const int32_t maxRowCount = Request().ReadI32();
    int32_t startLine = 1;
    int32_t startColumn = 1;
    if (ClientVersion >= StartPositionClientVersion) {
        startLine = Request().ReadI32();
        startColumn = Request().ReadI32();
    }
    // Errors from here on are answered in this method, with the statement's text for the log. The
    // refusals above leave as exceptions without it.
    try {
        // The live request and the row limit are set before PrepareStatement so that they are in
        // place while it works.
        statement.RequestLive = requestLive;
        statement.SetMaxRowCount(maxRowCount);
        statement.PrepareStatement(text, startLine, startColumn);
        // Registered before the reply is written, because a SELECT's result section carries this
        // handle.
        const uint32_t cursorHandle = RegisterResultCursor(handle, statement);
        BeginReply(0);
        TReplyFields out(Reply());
        WriteU8Field(out, statement.StatementKind);
        WriteBoolField(out, statement.LiveResult);
        WriteBoolField(out, statement.SharedCursor);
        WriteBoolField(out, statement.SelectStar);
        // This test is strict, unlike the other version checks: client 40300 gets no parameter
        // count, 40301 does.
        if (ClientVersion > ParamCountClientVersion) WriteI32Field(out, int32_t(statement.ParamCount));
        if (statement.StatementKind == skSelect) {
            // Without a registered cursor there is nothing to describe; the catch below turns this
            // into an error reply.
            if (cursorHandle == 0) Engine().RaiseEngineError(VARNOK_REMOTEINVREQUEST, {});
            WriteResultSection(out, statement, cursorHandle);
        } else {
            WriteTextField(out, statement.ResultTableName);
        }
        FinishReply();
    } catch (const std::exception& e) {
        // The statement's old result went with its old root query.
        RegisterResultCursor(handle, statement);
        // The text is passed along because a failed prepare may leave no parsed query to take a
        // display form from.
        SendErrorReply(e, LoggedSqlText(statement, text));
    }
}

// Sets the rights on the result cursor's directory, where the record requests check insert, update
// and delete. A canned or in-memory result gets all rights; a live one on a stored database gets
// what the configuration grants the session's user there.
void TServerThread::GiveResultRights(TDataCursor& cursor) {
    TDataDirectory& directory = cursor.Directory;
    TServerSession& session = *ServerSession();
    const bool canned = !cursor.LiveResult;
    const bool memory = directory.IsInMemory();
    directory.SetRights(canned || memory ? TConfiguration::AllRights()
                                         : Server().Configuration().GetDatabaseRights(
                                               session.UserName, directory.GetDatabaseName()));
}

// Writes the description a client needs to open the result as a cursor. The order of the fields is
// the wire format, and the version and live tests decide which are present, so both must stay in
// step with the client's reading. The rights are set first.
void TServerThread::WriteResultSection(TWireFieldWriter& out, TQueryStatement& statement, uint32_t cursorHandle) {
    TDataCursor& cursor = *statement.GetResultCursor();
    GiveResultRights(cursor);
    const bool live = statement.LiveResult;
    if (live) {
        TDataDirectory& directory = cursor.Directory;
        WriteTextField(out, directory.GetDatabaseName());
        if (ClientVersion >= ResultDatabaseHandleClientVersion) {
            TServerObjects& objects = ServerSession()->Objects;
            // A database the session already has open keeps its handle; only one without a handle
            // is added to the registry.
            uint32_t databaseHandle = objects.HandleOf(&directory);
            if (databaseHandle == 0) databaseHandle = objects.Add({okDatabase, &directory, nullptr});
            WriteU32Field(out, databaseHandle);
        }
    }
    // The cursor's description.
    WriteU32Field(out, cursorHandle);
    WriteTextField(out, cursor.TableName);
    WriteBoolField(out, cursor.Exclusive);
    WriteBoolField(out, cursor.Temporary);
    WriteBoolField(out, cursor.LiveResult);
    WriteBoolField(out, cursor.QuerySource);
    if (HeaderBlockDue(cursor, !live)) WriteHeaderBlock(out, cursor);
    WriteCursorStateOf(out, cursor);
    // Natural order has no index number to send, so a reserved value stands in its place.
    WriteU8Field(out, cursor.IsNaturalOrder() ? WireNaturalOrderIndex : uint8_t(cursor.GetIndexNumber()));
    // The field list follows only for a live result that is not a SELECT *; a canned result and a
    // live SELECT * both end here.
    if (!live || statement.SelectStar) return;
    // The result's own fields, a calculated one with its expression; clients
    // up to 4.05 read the expressions' old class numbers from a converted copy.
    const bool oldClasses = PeerUsesOldStreamClasses(int32_t(ClientVersion));
    WriteU16Field(out, uint16_t(cursor.FieldCount));
    std::vector<uint8_t> stream;
    for (int32_t i = 0; i < cursor.FieldCount; ++i) {
        const TFieldDescriptor& field = cursor.FieldDescriptors[size_t(i)];
        out.WriteField(field.Bytes);
        if (!field.Computed()) continue;
        // The list of trees may be shorter than the list of fields, so a field beyond its end is
        // treated as having no expression.
        const TExpToken* tree = size_t(i) < cursor.ComputedFieldTrees.size() ? cursor.ComputedFieldTrees[size_t(i)].get()
                                                                            : nullptr;
        // The class numbers are converted in place, so the work is done on a copy and the cursor's
        // own tree stays as the server uses it.
        TExpressionPtr copy(tree != nullptr ? CopyExpression(tree) : nullptr);
        if (oldClasses) EncodeStreamClasses(copy.get());
        // This call also fills the stream, so it must run before the stream is written on the next
        // line.
        WriteI32Field(out, WriteExpression(copy.get(), stream));
        out.WriteField(stream);
    }
}

// Reads the parameters and flags, sets the callbacks the kind allows, runs the statement, and
// replies with its time, affected rows and the parts that depend on the kind. Callbacks may serve
// other requests in the middle of the run, which is why the state it uses is held locally or
// marked as in use.
void TServerThread::HandleExecuteStatement() {
    uint32_t handle = 0;
    TQueryStatement& statement = ReadStatementHandle(handle);
    TRequestFields in(Request());
    // Borrows the thread's spare parameter lists so their memory can be reused between executions.
    // Moving them out keeps a request served during a callback from overwriting the ones in use,
    // and the destructor gives them back on every exit, including a throw.
    struct TLent {
        TServerThread& Thread;
        TParamList Params;
        TParamRecord Laid;
        ~TLent() {
            Thread.SpareParams = std::move(Params);
            Thread.SpareParamRecord = std::move(Laid);
        }
    } lent{*this, std::move(SpareParams), std::move(SpareParamRecord)};
    const TParamList& params = lent.Params;
    TParamRecord& laid = lent.Laid;
    ReadParamValues(in, lent.Params);
    // The version must be tested first: an older client sends no plan flag, and reading one would
    // take the progress flag in its place.
    const bool wantPlan = ClientVersion >= PlanClientVersion && Request().ReadBool();
    const bool wantProgress = Request().ReadBool();
    const bool wantDataLost = Request().ReadBool();
    const bool wantLog = Request().ReadBool();
    if (!LayOutParamRecord(params, laid)) Engine().RaiseEngineError(VARNOK_UNCOMPRESS, {});

    // Requests served while a callback waits must not reach the result either.
    const TServerObject* entry = ServerSession()->Objects.Find(handle, okStatement);
    if (entry != nullptr && entry->Linked != 0) {
        const TServerObject* result = ServerSession()->Objects.Find(entry->Linked, okCursor);
        if (result != nullptr) UsedObjects.push_back({entry->Linked, result->Directory});
    }

    // All five callbacks are set on every run, to null where not wanted, so none stays from an
    // earlier execution or from HandleSaveResult.
    const TWantedCallbacks wanted = CallbacksOfKind(statement.StatementKind, wantProgress, wantDataLost, wantLog);
    statement.SetOnQueryProgress(wanted.QueryProgress ? this : nullptr,
                                 wanted.QueryProgress ? &QueryProgressCallback : nullptr);
    statement.SetOnProgress(wanted.Progress ? this : nullptr, wanted.Progress ? &ProgressCallback : nullptr);
    statement.SetOnSteppedProgress(wanted.SteppedProgress ? this : nullptr,
                                   wanted.SteppedProgress ? &SteppedProgressCallback : nullptr);
    statement.SetOnDataLost(wanted.DataLost ? this : nullptr, wanted.DataLost ? &DataLostCallback : nullptr);
    statement.SetOnLog(wanted.Log ? this : nullptr, wanted.Log ? &LogCallback : nullptr);

    TDataCursor* result = nullptr;
    std::string plan;
    try {
        statement.ExecuteStatement(result, uint16_t(laid.Descriptors.size()), laid.Descriptors.data(),
                                   MaxParamListCount, laid.Record.data(), int32_t(laid.Record.size()), wantPlan, plan,
                                   wantProgress, wantDataLost, wantLog);
    } catch (const std::exception& e) {
        // The text is not at hand here, so only the parsed query's display form can be quoted;
        // without one the context is empty.
        SendErrorReply(e, LoggedSqlText(statement, {}));
        return;
    }
    // Begun only after the statement has run, so a failure above is answered by the error reply
    // alone.
    BeginReply(0);
    TReplyFields out(Reply());
    WriteDoubleField(out, statement.ExecutionTime);
    WriteI32Field(out, statement.RowsAffected);
    if (ClientVersion >= PlanClientVersion && wantPlan) {
        WriteI32Field(out, int32_t(plan.size()));
        WriteTextField(out, plan);
    }
    if (statement.StatementKind == skSelect) {
        // Execution may have given the statement another cursor, so the registry is brought up to
        // date before the state is written; an unchanged cursor keeps the handle that prepare
        // sent.
        if (result == nullptr || RegisterResultCursor(handle, statement) == 0)
            Engine().RaiseEngineError(VARNOK_REMOTEINVREQUEST, {});
        GiveResultRights(*result);
        WriteCursorStateOf(out, *result);
    } else if (statement.StatementKind == skStartTransaction && ClientVersion >= TransactionTablesClientVersion) {
        const std::vector<std::string>& tables = statement.RootQuery->TransactionTables;
        WriteI32Field(out, int32_t(tables.size()));
        for (const std::string& name : tables) WriteTextField(out, name);
    }
    FinishReply();
}

void TServerThread::HandleFreeStatement() {
    uint32_t handle = 0;
    TQueryStatement& statement = ReadStatementHandle(handle);
    TServerObjects& objects = ServerSession()->Objects;
    // Taken before anything is freed, since the parser and the display text go with the statement
    // and the catch below can no longer read them. A statement without a parser gives an empty
    // context.
    const std::string context =
        statement.Parser != nullptr ? LoggedSqlText(statement, statement.Parser->GetText()) : std::string();
    try {
        // The order matters: the result cursor's entry goes first, then the statement's, and only
        // then the statement itself, so the registry does not keep an entry for a deleted object.
        if (const TServerObject* entry = objects.Find(handle, okStatement); entry != nullptr && entry->Linked != 0)
            objects.Remove(entry->Linked);
        objects.Remove(handle);
        delete &statement;  // its database lets go of it
    } catch (const std::exception& e) {
        SendErrorReply(e, context);
        return;
    }
    ReplyResult(0);
}

// Copies the statement's result into a named table. Unlike prepare, execute and free, it catches
// nothing itself, so an error leaves it as an exception without the statement's text.
void TServerThread::HandleSaveResult() {
    uint32_t handle = 0;
    TQueryStatement& statement = ReadStatementHandle(handle);
    CheckRight(statement.Directory, drCreate);
    const std::string databaseName = Request().ReadText();
    const std::string tableName = Request().ReadText();
    const bool wantProgress = Request().ReadBool();
    // Replaces whatever progress callback the last execution left; the next execution sets its own
    // again.
    statement.SetOnProgress(wantProgress ? this : nullptr, wantProgress ? &ProgressCallback : nullptr);
    statement.SaveResultToTable(databaseName, tableName, wantProgress ? 1 : 0);
    ReplyResult(0);
}

}  // namespace varnok4

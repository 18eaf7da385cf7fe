// The statement handle, local mode: registration with its database, parsing a
// statement text into a fresh root query, parameter values, the callbacks and
// the plan lines, and what the expression parser asks of the statement
// (sub-selects, parameter markers).
#include "gen4/sql/query_statement.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/session.h"
#include "gen4/sql/sql_services.h"
#include "gen4/support/field_descriptor.h"
#include "gen4/support/text_utils.h"

namespace varnok4 {

namespace {

// A BLOB parameter in the record: its length, then the address of its bytes.
constexpr size_t BlobLengthSize = sizeof(int32_t);
// The bounds check in SetParamValues uses this as the room a BLOB field needs, in place of the
// descriptor's physical size.
constexpr size_t BlobFieldSize = size_t(StoredBlobReferenceSize);

constexpr size_t PlanLineWidth = 80;
// A plan line may be broken at a blank, a comma, a hyphen or an existing line end.
constexpr std::string_view PlanBreakChars = " ,-\r\n";

bool IsBlobParameter(const TFieldDescriptor& descriptor) { return descriptor.Type() == dtBlob; }

// The bytes a parameter takes in the record after its NULL byte.
size_t ParameterFieldSize(const TFieldDescriptor& descriptor) {
    return IsBlobParameter(descriptor) ? BlobFieldSize : descriptor.PhysicalSize();
}

// The field starts right after a NULL byte, so it can sit at an address not aligned for an
// integer. Copying the bytes avoids a misaligned read.
int32_t ReadBlobLength(const uint8_t* field) {
    int32_t length = 0;
    std::memcpy(&length, field, BlobLengthSize);
    return length;
}

// The address follows the 4-byte length directly, so on a 64-bit platform it is taken from bytes 4
// to 11 of the field. It means something only inside this process, and the bytes it points to must
// stay alive until SetParamValues has copied them.
const uint8_t* ReadBlobAddress(const uint8_t* field) {
    const uint8_t* address = nullptr;
    std::memcpy(&address, field + BlobLengthSize, sizeof address);
    return address;
}

}  // namespace

// A remote statement gets only its server handle and has no parser, verifier or root query, so
// later methods must branch on IsRemote or test RootQuery before using them. A local one gets an
// empty root query at once, which the first ParseStatement fills.
TQueryStatement::TQueryStatement(TDataDirectory& directory)
    : TSafeObject(SafeObjectKind::Statement), Directory(directory) {
    // Nothing is registered before the statement is whole: a failed creation
    // leaves no statement in the database's list for it to free.
    if (IsRemote()) {
        RemoteCreate();
        Directory.AddStatement(this);
        return;
    }
    InstallSqlExpressionServices();
    RootQuery = std::make_unique<TDataQuery>(*this);
    RootQueryUnused = true;
    Parser = std::make_unique<TExpressionParser>(this, this);
    Verifier = std::make_unique<TExpressionVerifier>(this);
    Directory.AddStatement(this);
}

// Leaves the database's list first, so that the database no longer holds a statement that is being
// taken apart. The directory must still exist here, since both the removal and the remote free go
// through it. The parameter tokens belong to the query's trees, so after RootQuery is gone the
// list holds dead pointers, which are dropped without being read.
TQueryStatement::~TQueryStatement() {
    Directory.RemoveStatement(this);
    if (IsRemote()) RemoteFree();
    RootQuery.reset();
    ParamTokens.clear();
    Parser.reset();
    Verifier.reset();
    PlanLines.clear();
}

void TQueryStatement::RefuseRequest() const {
    TDataSession& session = GetSession();
    session.Engine().RaiseEngineError(VARNOK_REMOTEINVREQUEST, {.RemoteAddress = session.GetServerAddress(),
                                                                .DatabaseName = GetDatabaseName()});
}

// Parsing fills the root query and PrepareQuery then readies it for execution. The result flags
// are copied only after both succeed, so an error in either leaves them cleared. The remote path
// fills the same members from the server's reply.
void TQueryStatement::PrepareStatement(const std::string& text, int32_t startLine, int32_t startColumn) {
    // Nothing of an earlier preparation describes this text, also when it fails.
    LiveResult = false;
    SharedCursor = false;
    SelectStar = false;
    ResultTableName.clear();
    if (IsRemote()) return RemotePrepare(text, startLine, startColumn);
    ParseStatement(text, startLine, startColumn);
    RootQuery->PrepareQuery();
    LiveResult = RootQuery->LiveResult;
    SharedCursor = RootQuery->SharedCursor;
    SelectStar = RootQuery->SelectStar;
    ParamCount = uint32_t(ParamTokens.size());
    // INSERT, UPDATE and DELETE name their first source table as the result table. The table and
    // index statements take the name from the result cursor instead, and the range test relies on
    // the order of the kinds from skCreateTable to skDropIndex. Other kinds leave the name empty.
    if (StatementKind == skInsert || StatementKind == skUpdate || StatementKind == skDelete) {
        if (const TSourceTable* table = RootQuery->FirstSourceTable()) ResultTableName = table->TableName;
    } else if (StatementKind >= skCreateTable && StatementKind <= skDropIndex) {
        if (const TDataCursor* cursor = RootQuery->ResultCursor) ResultTableName = cursor->TableName;
    }
}

// Runs what the last PrepareStatement left in the root query, and can be called repeatedly for one
// preparation. The three flags for progress, data loss and log go only to the server; a local run
// does not consult them. The cursor handed back stays the statement's property.
bool TQueryStatement::ExecuteStatement(TDataCursor*& resultCursor, uint16_t paramCount,
                                       const TFieldDescriptor* const* paramDescriptors, int32_t,
                                       const uint8_t* paramRecord, int32_t recordLength, bool wantPlan,
                                       std::string& planText, bool wantProgress, bool wantDataLost,
                                       bool wantLog) {
    resultCursor = nullptr;
    planText.clear();
    if (IsRemote())
        return RemoteExecute(resultCursor, paramCount, paramDescriptors, paramRecord, recordLength, wantPlan, planText,
                             wantProgress, wantDataLost, wantLog);
    WantPlan = wantPlan;
    // The plan tells of this execution alone: one statement executed over and
    // over does not pile up the plans of the earlier runs.
    PlanLines.clear();
    RootQueryUnused = false;
    // With a count of 0 the tokens keep the values of the previous execution.
    if (paramCount > 0) SetParamValues(paramCount, paramDescriptors, paramRecord, recordLength);
    const bool completed = RootQuery->ExecuteQuery(resultCursor);
    ExecutionTime = RootQuery->ExecutionTime;
    RowsAffected = RootQuery->RowsAffected;
    // The lines are joined with a line end between them and none after the last: two lines A and B
    // give A, CR LF, B. An aborted execution still returns the lines gathered so far, while an
    // exception leaves the text empty.
    if (WantPlan) {
        for (size_t i = 0; i < PlanLines.size(); ++i) {
            if (i > 0) planText += "\r\n";
            planText += PlanLines[i];
        }
    }
    return completed;
}

// The parser and verifier live as long as the statement and are pointed at the current root query
// and database for each text. StatementKind stays skUnknown until the whole text has parsed, so a
// failed parse does not leave the kind of an earlier statement behind.
void TQueryStatement::ParseStatement(const std::string& text, int32_t startLine, int32_t startColumn) {
    // A handle prepared again starts over: the old query and its parameter
    // tokens belong to the first text. The query the handle was made with is
    // taken as it is the first time.
    ParamTokens.clear();
    ParamCount = 0;
    PlanLines.clear();
    StatementKind = skUnknown;
    if (!RootQueryUnused) {
        RootQuery.reset();
        RootQuery = std::make_unique<TDataQuery>(*this);
    }
    // Cleared before parsing starts, so a query left half filled by an error is replaced at the
    // next call and not parsed into again.
    RootQueryUnused = false;

    Parser->ErrorCode = SqlParseErrorCode;
    Parser->DatabaseName = GetDatabaseName();
    Parser->TableName.clear();
    Parser->ContextText = "SQL statement";
    Parser->Query = RootQuery.get();
    Verifier->ErrorCode = SqlParseErrorCode;
    Verifier->DatabaseName = Parser->DatabaseName;
    Verifier->TableName.clear();
    Verifier->ContextText = "SQL statement";
    try {
        Parser->SetText(text, startLine, startColumn);
        Parser->NextToken();
        RootQuery->ParseQuery(nullptr);
    } catch (...) {
        // The trees the error unwound have freed their parameter markers.
        ParamTokens.clear();
        throw;
    }
    StatementKind = RootQuery->StatementKind;
    // The caller's live request and row limit apply to a SELECT alone. Other kinds get fixed
    // values, with -1 being the same default MaxRowCount starts with.
    if (StatementKind == skSelect) {
        RootQuery->RequestLive = RequestLive;
        RootQuery->MaxRowCount = MaxRowCount;
    } else {
        RootQuery->RequestLive = true;
        RootQuery->MaxRowCount = -1;
    }
    ParamCount = uint32_t(ParamTokens.size());
}

void TQueryStatement::SetParamValues(uint16_t paramCount, const TFieldDescriptor* const* descriptors,
                                     const uint8_t* paramRecord, int32_t recordLength) {
    // Values and markers are paired by position up to the shorter list. With three values and two
    // markers the third value is ignored; with one value and two markers the second token keeps
    // what it had.
    const size_t count = std::min<size_t>(paramCount, ParamTokens.size());
    if (count == 0) return;
    if (descriptors == nullptr) RefuseRequest();
    // A missing record or a negative length counts as zero bytes, so the first descriptor is then
    // refused.
    const size_t available = paramRecord == nullptr || recordLength < 0 ? 0 : size_t(recordLength);
    // Every descriptor is checked before any token changes, so a refused
    // record leaves the values of the last execution in place.
    for (size_t i = 0; i < count; ++i) {
        const TFieldDescriptor* descriptor = descriptors[i];
        if (descriptor == nullptr) RefuseRequest();
        const size_t offset = descriptor->NullOffset();
        // The offset is compared first because the subtraction is unsigned and would wrap once the
        // offset reaches the end. For a 10-byte record and a NULL byte at offset 5, 4 bytes remain
        // after it: a 4-byte value fits and a 5-byte value is refused.
        if (offset >= available || available - offset - 1 < ParameterFieldSize(*descriptor)) RefuseRequest();
        if (IsBlobParameter(*descriptor)) {
            const uint8_t* field = paramRecord + offset + 1;
            const int32_t length = ReadBlobLength(field);
            const bool memo = descriptor->Subtype() == dstMemo;
            // A memo needs one byte more than its length, which would overflow at INT32_MAX. A
            // null address is accepted only with length 0. The NULL byte is not consulted, so a
            // BLOB field without a value must still hold a valid length and address.
            if (length < 0 || (memo && length == INT32_MAX) || (length > 0 && ReadBlobAddress(field) == nullptr))
                RefuseRequest();
        }
    }
    for (size_t i = 0; i < count; ++i) {
        const TFieldDescriptor& descriptor = *descriptors[i];
        TExpToken& token = *ParamTokens[i];
        const uint8_t* field = paramRecord + descriptor.NullOffset();
        token.DataType = descriptor.Type();
        token.SubType = descriptor.Subtype();
        // The record marks a present value with 1 while the token marks a missing one, so the bit
        // is flipped: 1 gives IsNull 0, and 0 gives IsNull 1.
        token.IsNull = uint8_t(field[0] ^ 1);
        if (!IsBlobParameter(descriptor)) {
            const uint16_t size = descriptor.PhysicalSize();
            token.SetDataSize(size);
            token.Scale = descriptor.PhysicalDecimals();
            if (size > 0) std::memcpy(token.Value, field + 1, size);
            continue;
        }
        // A memo's value carries its terminating zero; other BLOBs are bytes.
        const int32_t length = ReadBlobLength(field + 1);
        const bool memo = descriptor.Subtype() == dstMemo;
        // A memo of 5 bytes gets 6, with the zero at index 5; an empty memo gets a single zero
        // byte.
        token.SetDataSize(memo ? length + 1 : length);
        token.Scale = 0;
        if (length > 0) std::memcpy(token.Value, ReadBlobAddress(field + 1), size_t(length));
        if (memo) token.Bytes()[length] = 0;
    }
}

// Locally the current root query does the copying, so it no longer counts as unused and the next
// parse makes a new one.
void TQueryStatement::SaveResultToTable(const std::string& databaseName, const std::string& tableName,
                                        uint8_t flag) {
    if (IsRemote()) return RemoteSaveResult(databaseName, tableName, flag);
    if (RootQuery == nullptr) return;
    RootQueryUnused = false;
    RootQuery->SaveResult(databaseName, tableName, flag);
}

// A local root query takes the new limit at once. A remote statement has no root query, and the
// limit reaches the server with the next prepare request.
void TQueryStatement::SetMaxRowCount(int32_t value) {
    if (value == MaxRowCount) return;
    MaxRowCount = value;
    if (RootQuery != nullptr) RootQuery->MaxRowCount = value;
}

// The pointer is borrowed. In remote mode it ends with the next preparation, which releases the
// old result cursor before sending its request.
TDataCursor* TQueryStatement::GetResultCursor() const {
    if (RemoteResultCursor) return RemoteResultCursor.get();
    return RootQuery != nullptr ? RootQuery->ResultCursor : nullptr;
}

// ---- Callbacks ----------------------------------------------------------------

void TQueryStatement::SetOnQueryProgress(void* context, TQueryProgressRoutine routine) {
    QueryProgressCallback = {context, routine};
}

void TQueryStatement::SetOnProgress(void* context, TProgressRoutine routine) { ProgressCallback = {context, routine}; }

void TQueryStatement::SetOnSteppedProgress(void* context, TSteppedProgressRoutine routine) {
    SteppedProgressCallback = {context, routine};
}

void TQueryStatement::SetOnDataLost(void* context, TDataLostRoutine routine) { DataLostCallback = {context, routine}; }

void TQueryStatement::SetOnLog(void* context, TLogMessageRoutine routine) { LogCallback = {context, routine}; }

// Without a callback the abort flag keeps the value the caller passed in. Remote replies come
// through this same method, so the flag the server sent is then returned to it unchanged.
void TQueryStatement::DoQueryProgress(uint16_t percent, bool& abort) {
    if (QueryProgressCallback.Installed()) QueryProgressCallback.Routine(QueryProgressCallback.Context, percent, abort);
}

void TQueryStatement::DoProgress(uint16_t percent) {
    if (ProgressCallback.Installed()) ProgressCallback.Routine(ProgressCallback.Context, percent);
}

void TQueryStatement::DoSteppedProgress(const std::string& stepText, uint16_t percent) {
    if (SteppedProgressCallback.Installed())
        SteppedProgressCallback.Routine(SteppedProgressCallback.Context, stepText, percent);
}

// Both flags are in and out: with no callback installed, the caller's own settings decide whether
// the operation goes on.
void TQueryStatement::DoDataLost(TDataLossCause cause, const std::string& contextText, bool& continueOperation,
                                 bool& stopAsking) {
    if (DataLostCallback.Installed())
        DataLostCallback.Routine(DataLostCallback.Context, cause, contextText, continueOperation, stopAsking);
}

void TQueryStatement::DoLog(const std::string& text) {
    if (LogCallback.Installed()) LogCallback.Routine(LogCallback.Context, text);
}

// Only the context changes and the routines stay, so each installed routine must accept the thread
// as its context. A callback set afterwards carries the context given with it.
void TQueryStatement::RebindCallbacks(void* thread) {
    if (QueryProgressCallback.Installed()) QueryProgressCallback.Context = thread;
    if (ProgressCallback.Installed()) ProgressCallback.Context = thread;
    if (SteppedProgressCallback.Installed()) SteppedProgressCallback.Context = thread;
    if (DataLostCallback.Installed()) DataLostCallback.Context = thread;
    if (LogCallback.Installed()) LogCallback.Context = thread;
}

// ---- Accessors ------------------------------------------------------------------

TDataSession& TQueryStatement::GetSession() const { return Directory.GetSession(); }

std::string TQueryStatement::GetDatabaseName() const { return Directory.GetDisplayName(); }

uint16_t TQueryStatement::GetProgressStep() const { return Directory.GetProgressStep(); }

int64_t TQueryStatement::GetServerVersion() const { return Directory.GetServerVersion(); }

bool TQueryStatement::IsRemote() const { return Directory.IsRemote(); }

void TQueryStatement::RaiseExecutionError(const std::string& messageText) {
    GetSession().Engine().RaiseEngineError(VARNOK_SQLEXEC,
                                           {.DatabaseName = GetDatabaseName(), .MessageText = messageText});
}

// ---- The parser's link ----------------------------------------------------------

void* TQueryStatement::CreateSubQuery(void* outerQuery) {
    auto* outer = static_cast<TDataQuery*>(outerQuery);
    auto* query = new TDataQuery(*this);
    outer->AddSubQuery(query);
    query->SubQueryRole = sqExpression;
    query->RequestLive = true;
    query->ParentQuery = outer;
    return query;
}

// Parses the nested SELECT with the same parser, which continues in the same text, and returns its
// display text. If the parse throws, the contexts are not put back here; ParseStatement sets both
// again before the next text.
std::string TQueryStatement::ParseSubQuery(TExpressionParser& parser, void* subQuery, void* outerQuery) {
    auto* query = static_cast<TDataQuery*>(subQuery);
    // The outer statement's context comes back for the rest of its text.
    const std::string parserContext = parser.ContextText;
    const std::string verifierContext = Verifier->ContextText;
    query->ParseQuery(static_cast<TDataQuery*>(outerQuery));
    parser.ContextText = parserContext;
    Verifier->ContextText = verifierContext;
    return query->DisplayText;
}

// The order of these calls is the order in which SetParamValues matches descriptors to markers.
// The token stays owned by its expression tree, which is why ParseStatement empties the list
// before it discards a query.
void TQueryStatement::AddParameter(TExpToken* node) { ParamTokens.push_back(node); }

// ---- The query's side ---------------------------------------------------------------

void TDataQuery::DoQueryProgress(uint16_t percent, bool& abort) { Statement.DoQueryProgress(percent, abort); }

// Lines are collected whether or not a plan was asked for; ExecuteStatement decides whether they
// are returned. Each call adds one entry, which may itself hold several wrapped lines.
void TDataQuery::AddPlanLine(const std::string& text) {
    Statement.PlanLines.push_back(WrapText(text, PlanBreakChars, PlanLineWidth));
}

// Like the other forwarders below, this expects the context to be a TDataQuery pointer, since the
// cast cannot detect another type. The query leads to its statement, whose currently installed
// callback is then called, so replacing a callback needs no change at the cursors.
void ForwardProgress(void* context, uint16_t percent) {
    static_cast<TDataQuery*>(context)->Statement.DoProgress(percent);
}

void ForwardSteppedProgress(void* context, const std::string& step, uint16_t percent) {
    static_cast<TDataQuery*>(context)->Statement.DoSteppedProgress(step, percent);
}

void ForwardDataLost(void* context, TDataLossCause cause, const std::string& contextInfo, bool& continueOperation,
                     bool& stopAsking) {
    static_cast<TDataQuery*>(context)->Statement.DoDataLost(cause, contextInfo, continueOperation, stopAsking);
}

void ForwardLog(void* context, const std::string& text) { static_cast<TDataQuery*>(context)->Statement.DoLog(text); }

}  // namespace varnok4

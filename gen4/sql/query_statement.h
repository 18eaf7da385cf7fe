// The statement handle: the one object through which SQL runs. A statement
// belongs to one open database and registers with it. Locally it owns the
// expression parser and verifier, the root query each text is parsed into,
// the parameter tokens the parser collected and the plan lines. In a remote
// session it stands for a statement on the server (query_statement_remote.cpp):
// each operation is one request under the session's request lock, the
// server's callback messages reach the statement's callbacks while it waits,
// and a SELECT's result is a client cursor attached to the server's result
// cursor, which the statement owns and every execution only brings up to date.
//
// A statement is made with `new`: the database deletes the statements still
// registered with it when it closes, so a caller that keeps one past the
// database's end must not free it again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gen4/engine/core/engine_hooks.h"
#include "gen4/engine/cursor/cursor_types.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/sql/data_query.h"
#include "gen4/support/expr_services.h"
#include "gen4/support/safe_object.h"

namespace varnok4 {

struct TFieldDescriptor;
class TDataCursor;
class TDataSession;

using TQueryProgressRoutine = void (*)(void* context, uint16_t percent, bool& abort);

class TQueryStatement : public TSafeObject, public TDirectoryStatement, public TExpressionStatementLink {
public:
    explicit TQueryStatement(TDataDirectory& directory);
    ~TQueryStatement() override;

    // Parses and prepares one statement. `startLine` and `startColumn` are
    // those of the text's first character in the caller's script. A second
    // preparation starts from a fresh root query.
    void PrepareStatement(const std::string& text, int32_t startLine = 1, int32_t startColumn = 1);
    // The parse alone: the root query holds the statement, nothing is opened.
    void ParseStatement(const std::string& text, int32_t startLine = 1, int32_t startColumn = 1);
    // Runs the prepared statement with `paramCount` values laid out in
    // `paramRecord` (`recordLength` bytes) by `paramDescriptors`. The result
    // cursor is the SELECT's result (nil for other kinds; the statement owns
    // it); the plan text is set when `wantPlan`. False when the user aborted
    // through the query-progress callback.
    bool ExecuteStatement(TDataCursor*& resultCursor, uint16_t paramCount,
                          const TFieldDescriptor* const* paramDescriptors, int32_t descriptorCapacity,
                          const uint8_t* paramRecord, int32_t recordLength, bool wantPlan,
                          std::string& planText, bool wantProgress = false, bool wantDataLost = false,
                          bool wantLog = false);
    // Copies the values of a parameter record into the parameter tokens, in
    // marker order: per descriptor the NULL byte at its NULL offset (1 when
    // the field holds a value), then the value. `recordLength` bounds every
    // descriptor's field; one that does not fit refuses the whole record
    // (11308) before any token changes. A BLOB field holds a 32-bit length and
    // an in-process address: callers whose values came from outside build that
    // form from their own buffers. A count of 0 leaves the tokens as they are.
    void SetParamValues(uint16_t paramCount, const TFieldDescriptor* const* descriptors,
                        const uint8_t* paramRecord, int32_t recordLength);
    // Copies the current result into `tableName` of `databaseName` ("" this
    // database); `flag` 1 asks a server for progress callbacks.
    void SaveResultToTable(const std::string& databaseName, const std::string& tableName, uint8_t flag);
    void SetMaxRowCount(int32_t value);
    // Remote mode: the client cursor of the server's result; locally the root
    // query's result cursor (nil without one).
    TDataCursor* GetResultCursor() const;

    void SetOnQueryProgress(void* context, TQueryProgressRoutine routine);
    void SetOnProgress(void* context, TProgressRoutine routine);
    void SetOnSteppedProgress(void* context, TSteppedProgressRoutine routine);
    void SetOnDataLost(void* context, TDataLostRoutine routine);
    void SetOnLog(void* context, TLogMessageRoutine routine);
    void DoQueryProgress(uint16_t percent, bool& abort);
    void DoProgress(uint16_t percent);
    void DoSteppedProgress(const std::string& stepText, uint16_t percent);
    void DoDataLost(TDataLossCause cause, const std::string& contextText, bool& continueOperation,
                    bool& stopAsking);
    void DoLog(const std::string& text);
    // The server connection thread becomes the context of every assigned callback.
    void RebindCallbacks(void* thread) override;

    // Engine error 11950 with the database's display name.
    [[noreturn]] void RaiseExecutionError(const std::string& messageText);
    TDataSession& GetSession() const;
    std::string GetDatabaseName() const;
    uint16_t GetProgressStep() const;
    int64_t GetServerVersion() const;
    bool IsRemote() const;

    // What the expression parser asks of the statement: sub-selects and
    // parameter markers.
    void* CreateSubQuery(void* outerQuery) override;
    std::string ParseSubQuery(TExpressionParser& parser, void* subQuery, void* outerQuery) override;
    void AddParameter(TExpToken* node) override;

    TDataDirectory& Directory;
    uint32_t RemoteHandle = 0;
    std::unique_ptr<TExpressionParser> Parser;
    std::unique_ptr<TExpressionVerifier> Verifier;
    std::unique_ptr<TDataQuery> RootQuery;
    // RootQuery is as its constructor left it: the first preparation parses
    // into it instead of making another.
    bool RootQueryUnused = false;
    uint32_t ParamCount = 0;
    std::vector<TExpToken*> ParamTokens;   // the trees own the tokens
    THook<TQueryProgressRoutine> QueryProgressCallback;
    THook<TProgressRoutine> ProgressCallback;
    THook<TSteppedProgressRoutine> SteppedProgressCallback;
    THook<TDataLostRoutine> DataLostCallback;
    THook<TLogMessageRoutine> LogCallback;
    uint8_t StatementKind = skUnknown;
    double ExecutionTime = 0;
    bool RequestLive = false;
    int32_t MaxRowCount = -1;
    bool LiveResult = false;
    bool SharedCursor = false;
    bool SelectStar = false;
    std::string ResultTableName;
    int32_t RowsAffected = 0;
    bool WantPlan = false;
    std::vector<std::string> PlanLines;
    // Remote mode: the database of the result ("Remote_Query" for a canned
    // one), attached without a request, and the cursor bound to the server's
    // result cursor.
    std::string ResultDatabaseName;
    TDataDirectory* ResultDatabase = nullptr;
    std::unique_ptr<TDataCursor> RemoteResultCursor;

private:
    // Engine error 11308, as the cursor raises for a request it cannot serve:
    // a parameter record that does not hold its descriptors.
    [[noreturn]] void RefuseRequest() const;

    // --- Remote mode (query_statement_remote.cpp) ----------------------------------
    friend class TStatementExchange;
    void RemoteCreate();
    // FREESTMT and the result's release; never fails.
    void RemoteFree() noexcept;
    void RemotePrepare(const std::string& text, int32_t startLine, int32_t startColumn);
    bool RemoteExecute(TDataCursor*& resultCursor, uint16_t paramCount,
                       const TFieldDescriptor* const* paramDescriptors, const uint8_t* paramRecord,
                       int32_t recordLength, bool wantPlan, std::string& planText, bool wantProgress,
                       bool wantDataLost, bool wantLog);
    void RemoteSaveResult(const std::string& databaseName, const std::string& tableName, uint8_t flag);
    // Begins a request of `code` under the lock the caller holds.
    void BeginStatementRequest(uint16_t code);
    // Sends the finished request and waits for its final reply, serving the
    // callback kinds 2-6 meanwhile; after a lost connection it is sent once
    // more only when running it twice is harmless. Raises the reply's error.
    void SendAndWait();
    // Serves callback messages until the final reply; false when a kind that
    // statements are not sent ended the wait.
    void WaitForReply();
    // Reads the SELECT's result description from the prepare reply in hand.
    void OpenRemoteResult();
    // After an execution: the result cursor's blobs, filters and cached
    // position go, and its state is read from the reply in hand.
    void ResetRemoteResult();
    // Frees the result cursor and lets go of its database, without requests.
    void CloseRemoteResult() noexcept;
};

// Cursor callback shapes whose context is a query: each calls the owning
// statement's routine of the same kind.
void ForwardProgress(void* context, uint16_t percent);
void ForwardSteppedProgress(void* context, const std::string& step, uint16_t percent);
void ForwardDataLost(void* context, TDataLossCause cause, const std::string& contextInfo,
                     bool& continueOperation, bool& stopAsking);
void ForwardLog(void* context, const std::string& text);

}  // namespace varnok4

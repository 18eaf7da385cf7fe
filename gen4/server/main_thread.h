// The main server's sessions and connection threads.
//
// A `TServerSession` owns one engine session, in which every database, table,
// cursor and statement of its client lives; it survives the loss of its
// connection while a user is logged in, so that the client can reconnect and
// carry on. A `TServerThread` serves one main connection: it dispatches each
// request by its code after two gates (an attached session, a logged-in user)
// and handles the connection, login and session requests itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gen4/engine/core/engine_hooks.h"
#include "gen4/engine/core/server_services.h"
#include "gen4/engine/cursor/cursor_types.h"
#include "gen4/engine/cursor/remote/param_list_wire.h"
#include "gen4/server/connection_thread.h"
#include "gen4/server/server_objects.h"

namespace varnok4 {

class TDataCursor;
class TDataDirectory;
class TFilter;
class TRequestFields;
class TWireFieldWriter;
class TDataSession;
struct TWireTableDefinition;
enum class TDefinitionForm : uint8_t;
class TQueryStatement;

// The folder of a client's in-memory database: one per user and client name,
// so that a client cannot reach another user's tables by sending that user's
// client name. Free of wildcards and separators whatever the names hold.
std::string MemoryDatabaseFolder(const std::string& userName, const std::string& clientName);

class TServerSession : public TBaseSession {
public:
    TServerSession(TDataServerObject& server, uint32_t handle);
    // Frees the engine session and the private folder.
    ~TServerSession() override;

    TDataSession& EngineSession() const { return *Session; }

    void DoConnect() override;
    void DoReconnect() override;
    void DoLogin() override;
    void DoLogout() override;
    void DoDisconnect() override;

    TServerUserData UserData = nullptr;  // what OnServerConnect returned
    // The databases and cursors handed to the client.
    TServerObjects Objects;
    std::string MemoryFolder() const { return MemoryDatabaseFolder(UserName, ClientName); }

private:
    TDataSession* Session = nullptr;
    std::string PrivateFolder;  // its own folder inside the configured temp folder
};

class TServerThread : public TBaseThread {
public:
    explicit TServerThread(TDataServerObject& server) : TBaseThread(server) {}

    TServerSession* ServerSession() const;
    // Installs this thread's hooks on the session's engine session.
    void InstallHooks(TServerSession& session);

protected:
    void ConnectionEnded() override;
    void DispatchRequest(uint16_t code) override;
    bool HandleConnectParams() override;
    bool HandleReconnect() override;
    void HandleLogin() override;

private:
    using THandler = void (TServerThread::*)();
    // Runs a request's handler: an invalid handle is answered 11308, any other
    // failure with its error reply.
    void Serve(THandler handler);
    // The handler of a code, nullptr when the main server serves none.
    static THandler RouteOf(uint16_t code);
    static THandler RouteOfCursorRequest(uint16_t code);
    static THandler RouteOfRecordRequest(uint16_t code);

    // --- Handles (main_requests.cpp) -------------------------------------------
    // Each reads the u32 handle field and resolves it in the session's registry,
    // checking that its object is still live; 11308 (nothing changed) when not.
    // While a request waits for a callback answer, the objects it resolved are
    // refused to the requests served meanwhile.
    TDataDirectory& ReadDatabaseHandle();
    TDataCursor& ReadCursorHandle();
    TDataCursor& ResolveCursor(uint32_t handle);
    [[noreturn]] void RefuseHandle();
    bool IsLiveDatabase(const TDataDirectory* directory) const;
    // Checks that the object of a found handle still lives and is not in use
    // by a request waiting for a callback, and marks it used by this one.
    void TakeObject(uint32_t handle, const TServerObject& object);
    // True when a request this one is nested in uses the database.
    bool DatabaseInUseOutside(const TDataDirectory& directory) const;
    void CheckRight(TDataDirectory& directory, TDatabaseRight right);
    // Table names of a request: bare names only (11013 otherwise).
    std::string ReadTableName(TDataDirectory& directory);
    void RequireBareTableName(TDataDirectory& directory, const std::string& name);
    std::vector<std::string> ReadTableNames(TDataDirectory& directory);

    // --- Session and database requests (main_thread.cpp, main_requests_database.cpp)
    void HandleLogout();
    void HandleSessionParams();
    void HandleDelAllMemTables();
    void DeleteMemoryFiles(const std::string& pattern);
    void HandleGetTableNames();
    void HandleOpenDataDir();
    void HandleCloseDataDir();
    void HandleAddPassword();
    void HandleDelPassword();
    void HandleDelAllPasswords();
    void HandleStartTrans();
    void HandleCommitTrans();
    void HandleRollbackTrans();
    void HandleBackup();
    void HandleBackupInfo();
    void HandleRestore();
    void HandleCreateCursor();
    void HandleChangePassword();
    void HandleGetDbNames();
    void HandleGetProcNames();
    void HandleGetDbUser();
    // A backup, restore, import or export file: a bare name in the database's
    // folder, never one of the engine's own files when written (11013).
    std::string ClientFilePath(TDataDirectory& directory, const std::string& name, bool writing);

    // --- Cursor requests (main_requests_cursor.cpp) -------------------------------
    // Result 0 and the cursor's state.
    void ReplyState(TDataCursor& cursor);
    void WriteHeaderBlock(TWireFieldWriter& out, TDataCursor& cursor);
    // The one decision whether a reply that opens a cursor brings the table
    // header block: always for a canned result, whose cursor its table does
    // not count; else when the table has exactly one counted cursor.
    static bool HeaderBlockDue(TDataCursor& cursor, bool cannedResult);
    // The key size of the active index, which search and range keys have.
    uint32_t SearchKeySize(TDataCursor& cursor);
    void HandleOpenCursor();
    void HandleCloseCursor();
    void HandleFreeCursor();
    void HandleSetIndexName();
    void HandleSetToBegin();
    void HandleSetToEnd();
    void HandleSetToRecNo();
    void HandleSetToCursor();
    void HandleRefresh();
    void HandleSetToBookmark();
    void HandleFind();
    void HandleLocate();
    void HandleSetRange();
    void HandleResetRange();
    void HandleLockTable();
    void HandleUnlockTable();
    void HandleUnlockRecord();
    void HandleLockSemaphore();
    void HandleUnlockSemaphore();
    void HandleGetDataHeader();
    void HandleTableExists();
    void HandleTableSize();

    // --- Record and BLOB requests (main_requests_records.cpp) ------------------------
    void HandleGetCurRecord();
    void HandleCloneCurRecord();
    void HandleGetNextRecord();
    void HandleGetPriorRecord();
    // Up to Count records forward or backward, each with its result and state;
    // the first result that is not 0 ends the reply.
    void ServeRecordSteps(bool forward);
    void HandleAppendRecord();
    void HandleModifyRecord();
    // Reads the record and its changed BLOB values, checks its BLOB fields,
    // then appends or modifies.
    void ServeRecordChange(bool modify);
    void HandleDeleteRecord();
    void HandleCancelRecord();
    void HandleFlushBuffers();
    void HandleFlushOSBuffers();
    // The six block reads, told apart by the request's code.
    void HandleReadRecordBlock();
    void HandleRefreshRecordBlock();
    void HandleAddRecordBlock();
    void HandleUpdateRecordBlock();
    void ServeRecordBlockChange(bool add);
    void HandleDeleteRecordBlock();
    void HandleOpenBlob();
    void HandleFreeBlob();
    void HandleFreeAllBlobs();
    void HandleGetBlob();
    void HandlePutBlob();
    void HandleTruncateBlob();
    void HandleGetBlobSize();
    // Result 0 and a record image.
    void ReplyRecord(TDataCursor& cursor, const uint8_t* record);

    // --- Table requests: create, alter, repair, upgrade, delete, rename, optimize,
    // full-text parameters (main_requests_tables.cpp) ---------------------------------
    static THandler RouteOfTableRequest(uint16_t code);
    void HandleCreateTable();
    void HandleAlterTable();
    void HandleRepairTable();
    void HandleUpgradeTable();
    void HandleDeleteTable();
    void HandleRenameTable();
    void HandleOptimizeTable();
    void HandleTextIndexParams();
    // The closed-table setup: after the right check, the request's table name
    // (bare) on the cursor, which is to open exclusively and writable.
    TDataCursor& ReadClosedTableCursor(TDatabaseRight right);
    // A create or alter definition, with the cursor's errors for counts out of bounds.
    void ReadDefinition(TDataCursor& cursor, TDefinitionForm form, TWireTableDefinition& definition);
    // Result 0 and no fields.
    void ReplyDone();

    // --- Empty, copy, import and export, streams, indexes
    // (main_requests_transfer.cpp) -----------------------------------------------------
    static THandler RouteOfTransferRequest(uint16_t code);
    // The cursor of a request that carries the client's position: the handle,
    // the right when one is named (before any further field), the position.
    TDataCursor& ReadPositionedCursor(TRequestFields& in, std::optional<TDatabaseRight> right);
    void HandleEmptyTable();
    void HandleCopyTable();
    void HandleImportTable();
    void HandleExportTable();
    // Import or export: the position, the options, the file in the database's folder.
    void ServeTextTransfer(std::optional<TDatabaseRight> right, bool exporting);
    void HandleLoadFromStream();
    void HandleSaveToStream();
    void HandleAddPrimaryIndex();
    void HandleAddSecondaryIndex();
    void ServeIndexAddition(bool primary);
    void HandleDeleteIndex();
    void HandleDeleteAllIndexes();

    // --- Filter requests (main_requests_filters.cpp) -------------------------------------
    static THandler RouteOfFilterRequest(uint16_t code);
    void HandleAddExprFilter();
    void HandleAddCallbackFilter();
    void HandleDropFilter();
    void HandleActivateFilter();
    void HandleDeactivateFilter();
    // The filter of the cursor that the request names (its `RemoteHandle`);
    // nullptr for 0, every filter; 10050 for a number the cursor does not hold.
    TFilter* ReadFilterHandle(TDataCursor& cursor);
    // The cursor of a drop, activate or deactivate request, taken to the
    // client's position, and the filter the request names.
    TDataCursor& ReadFilterRequest(TFilter*& filter);
    // Gives a new filter its number and answers it (and its level).
    void ReplyFilterHandle(TFilter& filter, bool withLevel);
    // A callback filter's test of one record: the client's answer, reject when
    // none comes.
    static bool FilterRecordCallback(void* data, int32_t recordSize, const uint8_t* record, int32_t number);

    // --- Server procedures and server information (main_requests_procedures.cpp) -------
    static THandler RouteOfProcedureRequest(uint16_t code);
    void HandleProcedure();
    void HandleGetServerName();
    void HandleGetServerDesc();
    void HandleGetDateTime();
    void HandleGetUtcDateTime();

    // --- SQL statements (main_requests_statements.cpp) ----------------------------------
    static THandler RouteOfStatementRequest(uint16_t code);
    void HandleCreateStatement();
    void HandlePrepareStatement();
    void HandleExecuteStatement();
    void HandleFreeStatement();
    void HandleSaveResult();
    // Reads the statement handle and resolves it as `ReadCursorHandle` does.
    TQueryStatement& ReadStatementHandle(uint32_t& handle);
    // 11308 for a request that would close or free the result cursor a
    // statement owns.
    void RefuseStatementResult(uint32_t cursorHandle);
    // Registers the statement's result cursor under its handle (a new result
    // replaces the old one's entry); 0 when the statement has none.
    uint32_t RegisterResultCursor(uint32_t statementHandle, TQueryStatement& statement);
    void WriteResultSection(TWireFieldWriter& out, TQueryStatement& statement, uint32_t cursorHandle);
    // The result cursor's database gets the rights the user has on it.
    void GiveResultRights(TDataCursor& cursor);
    // Query progress: sends the callback message and waits for the abort answer.
    static void QueryProgressCallback(void* context, uint16_t percent, bool& abort);

    // --- Callback messages of running operations (main_requests_callbacks.cpp) -------
    // The routines the server installs on a cursor (or a backup), with this
    // thread as their context: each sends its kind's callback message to the
    // client and, for data lost, waits for the answer (do not continue when
    // none comes).
    static void ProgressCallback(void* context, uint16_t percent);
    static void SteppedProgressCallback(void* context, const std::string& text, uint16_t percent);
    static void LogCallback(void* context, const std::string& text);
    static void DataLostCallback(void* context, TDataLossCause cause, const std::string& contextInfo,
                                 bool& continueOperation, bool& stopAsking);
    // A failed record of a change-set load: both images and the error body go
    // to the client, whose action byte is the answer (fail when none comes).
    static void RecordErrorCallback(void* context, int32_t recordSize, const uint8_t* streamRecord,
                                    const uint8_t* currentRecord, int32_t position, TStreamUpdateKind kind,
                                    bool retry, const std::exception& error, int32_t& answer);
    // Installs this thread's routine of one kind (cbProgress, cbSteppedProgress,
    // cbLog, cbDataLost, cbRecordError) on the cursor when `wanted`. A routine once installed
    // stays for later requests; with `removeUnwanted` a request that does not
    // want the kind takes it off instead.
    void SetCursorCallback(TDataCursor& cursor, TServerCallbackKind kind, bool wanted, bool removeUnwanted = false);

    // Handles the requests in progress resolved, outermost first, with the
    // count that belongs to requests outside the one being served.
    struct TUsedObject {
        uint32_t Handle;
        const TDataDirectory* Directory;
    };
    std::vector<TUsedObject> UsedObjects;
    size_t OuterUsedCount = 0;

    // The parameter list and record of the last statement execution, kept for
    // their room; an execution nested in another's callbacks finds them lent
    // out and makes its own.
    TParamList SpareParams;
    TParamRecord SpareParamRecord;

    static bool PasswordCallback(void* context);
    static void ResolveDatabaseCallback(void* context, const std::string& name, std::string& folder,
                                        size_t capacity);
    static void DatabaseRightsCallback(void* context, const std::string& name, TDatabaseRights& rights);
    static void CheckRightsCallback(void* context, TDataDirectory* directory, TDatabaseRight right);
    static void ProcedureProgressCallback(void* context, const std::string& status, uint16_t percent,
                                          bool& abort);
};

}  // namespace varnok4

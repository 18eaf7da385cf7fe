// The main server's session and database requests: the in-memory tables,
// databases, table passwords, transactions, backup and restore, new cursors and
// what a user may ask about itself.
#include <algorithm>
#include <memory>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/files/file_registry.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/tables/session.h"
#include "gen4/engine/tables/table_names.h"
#include "gen4/server/configuration.h"
#include "gen4/server/data_server.h"
#include "gen4/server/main_thread.h"
#include "gen4/support/md5.h"
#include "gen4/support/os.h"
#include "gen4/support/os_names.h"

namespace varnok4 {

namespace {

// Clients from this version on send the keep-tables-open byte with OPENDATADIR,
// and the table list with STARTTRANS.
constexpr int64_t KeepTablesOpenClientVersion = 41700;
constexpr int64_t TransactionListClientVersion = 40600;

// The comparison ignores case, so every spelling of the in-memory name takes the same branch in
// HandleOpenDataDir.
bool IsMemoryDatabase(const std::string& name) { return SameNameNoCase(name, MemoryDatabaseName); }

// The count goes first as 32 bits, then the names in order; an empty list is sent as a zero count
// and nothing more.
void WriteNames(TMessageWriter& reply, const std::vector<std::string>& names) {
    reply.WriteU32(uint32_t(names.size()));
    for (const std::string& name : names) reply.WriteText(name);
}

}  // namespace

// The result depends on the two names alone, so the same pair leads to the same folder each time.
// It is "Memory_" and two hex digits for each digest byte, 39 characters in all.
std::string MemoryDatabaseFolder(const std::string& userName, const std::string& clientName) {
    // A digest keeps the folder short, free of wildcards and separators, and
    // one of its own for each pair of names.
    TMD5Digest digest;
    // The zero byte marks where the user name ends. Without it, "ab" with "c" and "a" with "bc"
    // would both be digested as "abc" and share a folder.
    MD5DigestOfText(userName + '\0' + clientName, digest);
    static const char* const hex = "0123456789abcdef";
    std::string folder = "Memory_";
    for (uint8_t byte : digest) {
        // The high half of the byte comes first: 0x3A adds '3' and then 'a'.
        folder += hex[byte >> 4];
        folder += hex[byte & 15];
    }
    return folder;
}

// ---- In-memory tables --------------------------------------------------------------

void TServerThread::HandleDelAllMemTables() {
    // The prefix the client sends would reach every client whose name starts
    // with it; only the session's own in-memory database is emptied.
    Request().ReadText();
    const std::string pattern = AddTrailingBackslash(ServerSession()->MemoryFolder()) + "*";
    // One pass for each table extension, so files in the folder with other extensions are left
    // alone. The cast relies on the extension values running from 0 without gaps.
    for (size_t which = 0; which < TableExtensionCount; ++which)
        DeleteMemoryFiles(pattern + Engine().TableExtension(TTableExtension(which)));
    // The reply is 0 even when some tables stayed, because DeleteMemoryFiles keeps its failures to
    // itself.
    ReplyResult(0);
}

// Lists the matching names first and deletes afterwards, one by one. The pattern must lie in the
// session's own memory folder, since that folder is put in front of each name found.
void TServerThread::DeleteMemoryFiles(const std::string& pattern) {
    std::vector<std::string> names;
    try {
        Engine().ListFiles(true, pattern, names, true);
    } catch (const std::exception&) {
        // A listing that fails counts as nothing to delete, and the caller goes on with its next
        // extension.
        return;
    }
    const std::string folder = AddTrailingBackslash(ServerSession()->MemoryFolder());
    for (const std::string& name : names) {
        try {
            Engine().DeleteFile(folder + name, true);
        } catch (const std::exception&) {
            // A table in use stays; the others go.
        }
    }
}

// ---- Databases ----------------------------------------------------------------------

void TServerThread::HandleGetTableNames() {
    TDataDirectory& directory = ReadDatabaseHandle();
    // The names are collected before the reply begins, so an exception here leaves no half-written
    // success reply.
    const std::vector<std::string> names = directory.GetTableNames();
    BeginReply(0);
    WriteNames(Reply(), names);
    FinishReply();
}

// Opens a database by name and answers with a handle and the no-locks flag. The in-memory database
// gets the session's own folder and all rights; for other names both the folder and the rights
// come from the configuration, looked up for this user.
void TServerThread::HandleOpenDataDir() {
    TServerSession& session = *ServerSession();
    const std::string name = Request().ReadText();
    // The version test has to come first: an older client does not send this byte, and reading it
    // anyway would run past its fields. For such a client the value is false.
    const bool keepTablesOpen = ClientVersion >= KeepTablesOpenClientVersion && Request().ReadBool();
    TDataSession& engineSession = session.EngineSession();
    TDataDirectory* directory = nullptr;
    TDatabaseRights rights = 0;
    if (IsMemoryDatabase(name)) {
        // The constant is passed, not the client's spelling, so the engine sees one name for this
        // database.
        directory = engineSession.OpenDatabase(MemoryDatabaseName, session.MemoryFolder(), keepTablesOpen, true, false);
        rights = TConfiguration::AllRights();
    } else {
        std::string folder;
        if (!Server().Configuration().ResolveDatabase(session.UserName, name, MaxWireTextLength, folder))
            Engine().RaiseEngineError(VARNOK_REMOTENODB, {.DatabaseName = name});
        directory = engineSession.OpenDatabase(name, folder, keepTablesOpen, true, true);
        rights = Server().Configuration().GetDatabaseRights(session.UserName, name);
    }
    // The database is already open at this point. If setting the rights, adding the handle or
    // building the reply throws, the open is undone before the exception goes on.
    try {
        directory->SetRights(rights);
        // A result of 0 means the directory has no handle yet. When the engine returns a directory
        // the session already knows, the client gets the same number again, not a second handle
        // for one object.
        uint32_t handle = session.Objects.HandleOf(directory);
        if (handle == 0) handle = session.Objects.Add({okDatabase, directory, nullptr});
        BeginReply(0);
        Reply().WriteU32(handle);
        Reply().WriteBool(directory->GetNoLocks());
        FinishReply();
    } catch (...) {
        engineSession.CloseDatabase(directory, true);
        throw;
    }
}

void TServerThread::HandleCloseDataDir() {
    TDataDirectory& directory = ReadDatabaseHandle();
    // A request waiting for a callback answer still works in it.
    if (DatabaseInUseOutside(directory)) RefuseHandle();
    TServerSession& session = *ServerSession();
    TDataSession& engineSession = session.EngineSession();
    // The directory may be gone after this call, so from here on only its address is used.
    engineSession.CloseDatabase(&directory, true);
    // The handles go only when the directory is no longer live. If it is still open after this
    // close, its handle must keep working.
    if (!IsLiveDatabase(&directory)) session.Objects.RemoveDirectory(&directory);
    ReplyResult(0);
}

// ---- Passwords ------------------------------------------------------------------------

void TServerThread::HandleAddPassword() {
    const std::string password = Request().ReadText();
    // Passwords belong to the engine session, not to one database, which is why these requests
    // carry no database handle.
    ServerSession()->EngineSession().AddPassword(password);
    ReplyResult(0);
}

void TServerThread::HandleDelPassword() {
    const std::string password = Request().ReadText();
    ServerSession()->EngineSession().RemovePassword(password);
    ReplyResult(0);
}

void TServerThread::HandleDelAllPasswords() {
    ServerSession()->EngineSession().RemoveAllPasswords();
    ReplyResult(0);
}

// ---- Transactions ---------------------------------------------------------------------

void TServerThread::HandleStartTrans() {
    TDataDirectory& directory = ReadDatabaseHandle();
    std::vector<std::string> tables;
    // Older clients send no list, so nothing may be read for them; the transaction then starts
    // with an empty one.
    if (ClientVersion >= TransactionListClientVersion) tables = ReadTableNames(directory);
    directory.StartTransaction(tables);
    ReplyResult(0);
}

void TServerThread::HandleCommitTrans() {
    TDataDirectory& directory = ReadDatabaseHandle();
    Request().ReadU8();  // kept for older clients, not used
    // This is the second byte of the request; it is read correctly only because the unused one
    // before it has been consumed.
    const bool flush = Request().ReadBool();
    directory.Commit(flush, true);
    ReplyResult(0);
}

void TServerThread::HandleRollbackTrans() {
    TDataDirectory& directory = ReadDatabaseHandle();
    directory.Rollback();
    ReplyResult(0);
}

// ---- Backup and restore ----------------------------------------------------------------

std::string TServerThread::ClientFilePath(TDataDirectory& directory, const std::string& name, bool writing) {
    // For an in-memory database an empty folder is passed on, as its path names no folder on disk.
    const std::string folder = directory.IsInMemory() ? std::string() : directory.GetPath();
    return TransferFilePath(Engine(), folder, directory.GetDatabaseName(), name, writing);
}

namespace {

// Installs the backup hooks a request asked for, and takes them off again.
class TBackupHooks {
public:
    // A hook that was not asked for is set to null together with its context, so nothing left from
    // before stays in place. The thread is the context the callbacks get back.
    TBackupHooks(TDataDirectory& directory, void* thread, bool progress, bool log, TBackupProgressRoutine onProgress,
                 TBackupLogRoutine onLog)
        : Directory(directory) {
        Directory.SetBackupProgressHook(progress ? thread : nullptr, progress ? onProgress : nullptr);
        Directory.SetBackupLogHook(log ? thread : nullptr, log ? onLog : nullptr);
    }
    // Runs on an exception too. The directory outlives the request, and hooks left behind would
    // still point to this thread.
    ~TBackupHooks() {
        Directory.SetBackupProgressHook(nullptr, nullptr);
        Directory.SetBackupLogHook(nullptr, nullptr);
    }
    // A copy would take the hooks off when it was destroyed, while the first object still needed
    // them.
    TBackupHooks(const TBackupHooks&) = delete;
    TBackupHooks& operator=(const TBackupHooks&) = delete;

private:
    TDataDirectory& Directory;
};

}  // namespace

void TServerThread::HandleBackup() {
    TDataDirectory& directory = ReadDatabaseHandle();
    // The right is checked before the client's path is resolved, so a refused user gets no further
    // into the request.
    CheckRight(directory, drBackup);
    const std::string path = ClientFilePath(directory, Request().ReadText(), true);
    const std::string description = Request().ReadText();
    const uint8_t compression = Request().ReadU8();
    const std::vector<std::string> tables = ReadTableNames(directory);
    const bool progress = Request().ReadBool();
    const bool log = Request().ReadBool();
    bool done = false;
    {
        // The inner block ends the hooks' life before the reply is started.
        TBackupHooks hooks(directory, this, progress, log, &SteppedProgressCallback, &LogCallback);
        done = directory.Backup(path, description, compression, tables, progress, log);
    }
    BeginReply(0);
    // A backup that returns false still replies with code 0, and the flag carries the outcome;
    // errors travel as exceptions instead.
    Reply().WriteBool(done);
    FinishReply();
}

void TServerThread::HandleBackupInfo() {
    TDataDirectory& directory = ReadDatabaseHandle();
    // Reading a backup's details takes the restore right, so a user with only the backup right is
    // refused here.
    CheckRight(directory, drRestore);
    const std::string path = ClientFilePath(directory, Request().ReadText(), false);
    std::string description;
    std::vector<std::string> tables;
    double stamp = 0;
    const bool found = directory.GetBackupInfo(path, description, tables, stamp);
    BeginReply(0);
    Reply().WriteBool(found);
    // When nothing was found the reply ends after the false flag, so a client must read the flag
    // before expecting more.
    if (found) {
        Reply().WriteText(description);
        Reply().WriteDouble(stamp);
        WriteNames(Reply(), tables);
    }
    FinishReply();
}

void TServerThread::HandleRestore() {
    TDataDirectory& directory = ReadDatabaseHandle();
    CheckRight(directory, drRestore);
    // The last argument is false because the file is read here; HandleBackup passes true for the
    // file it writes.
    const std::string path = ClientFilePath(directory, Request().ReadText(), false);
    const std::vector<std::string> tables = ReadTableNames(directory);
    const bool progress = Request().ReadBool();
    const bool log = Request().ReadBool();
    bool done = false;
    {
        TBackupHooks hooks(directory, this, progress, log, &SteppedProgressCallback, &LogCallback);
        done = directory.Restore(path, tables, progress, log);
    }
    BeginReply(0);
    Reply().WriteBool(done);
    FinishReply();
}

// ---- Cursors ---------------------------------------------------------------------------------

void TServerThread::HandleCreateCursor() {
    TDataDirectory& directory = ReadDatabaseHandle();
    // The unique_ptr guards the cursor only until its handle is registered: if Add throws, the
    // cursor is destroyed with it.
    auto cursor = std::make_unique<TDataCursor>(directory);
    const uint32_t handle = ServerSession()->Objects.Add({okCursor, &directory, cursor.get()});
    cursor.release();  // the database owns its cursors
    BeginReply(0);
    Reply().WriteU32(handle);
    FinishReply();
}

// ---- The user's own configuration ----------------------------------------------------------

void TServerThread::HandleChangePassword() {
    const std::string user = Request().ReadText();
    const std::string password = Request().ReadText();
    // Users can change only their own password. Another name fails the first test and never
    // reaches the configuration, and both failures raise the same error, naming the user as the
    // client sent it.
    if (!SameNameNoCase(user, GetUserName()) || !Server().Configuration().ChangePassword(GetUserName(), password))
        Engine().RaiseEngineError(VARNOK_REMOTENOUSER, {.UserName = user});
    ReplyResult(0);
}

void TServerThread::HandleGetDbNames() {
    std::vector<std::string> names;
    // The user is the session's own; the request carries no name, so nobody can ask for another
    // user's list.
    Server().Configuration().GetDatabaseNames(GetUserName(), true, names);
    BeginReply(0);
    WriteNames(Reply(), names);
    FinishReply();
}

void TServerThread::HandleGetProcNames() {
    std::vector<std::string> names;
    Server().Configuration().GetProcedureNames(GetUserName(), true, names);
    BeginReply(0);
    WriteNames(Reply(), names);
    FinishReply();
}

void TServerThread::HandleGetDbUser() {
    const std::string database = Request().ReadText();
    const std::string user = Request().ReadText();
    TConfiguration& configuration = Server().Configuration();
    // This test comes before the database is looked up, so a question about someone else gets the
    // same error whether or not the database exists.
    if (!SameNameNoCase(user, GetUserName()))
        Engine().RaiseEngineError(VARNOK_REMOTENODBUSER, {.UserName = user, .DatabaseName = database});
    std::string description;
    std::string folder;
    // The call serves only to tell an unknown database from one the user has no entry in;
    // description and folder are filled but not sent.
    if (!configuration.GetDatabase(database, description, folder))
        Engine().RaiseEngineError(VARNOK_REMOTENODB, {.DatabaseName = database});
    TDatabaseRights rights = 0;
    if (!configuration.GetDatabaseUser(database, user, rights))
        Engine().RaiseEngineError(VARNOK_REMOTENODBUSER, {.UserName = user, .DatabaseName = database});
    BeginReply(0);
    Reply().WriteU32(rights);
    FinishReply();
}

}  // namespace varnok4

// Databases: one open database of one session.
//
// A `TDataDirectory` is a folder on disk, or the in-memory database named
// "Memory", as one session (session.h) has it open. It owns the database lock
// file (lock_file.h), the shared table objects in use, the transaction state and
// the lists of cursors and SQL statements registered in it. It creates, opens,
// closes, renames and deletes tables, makes temporary table names, runs
// transactions and writes and reads backup files (backup_format.h). The session
// makes it, counts its users and frees it with the last one.
//
// Tables. The directory keeps one table object per table name, sorted by name
// (trimmed, data extension removed, compared without case), and hands the same
// object to every cursor of the table. It sees a table through `TDirectoryTable`,
// the members of the shared table (`TDataTable`) that a database works with, and
// makes table objects through the registered table factory; without one, a
// table cannot be opened ("Tables are not available"). The directory answers
// what its tables ask of it (`GetSession`, `GetPath`, `IsInMemory`,
// `GetDisplayName`, `GetKeepTablesOpen`, `GetRestrictedTransaction`,
// `GetLocks`).
//
// Transactions. A transaction covers either a list of tables (restricted: each
// table takes its own transaction byte, in the order of the tables' slots in the
// lock file, so that two programs locking overlapping lists cannot deadlock) or
// every open table (the database's whole transaction range, and tables opened
// meanwhile join). A database without locks (read-only media, or a lock file
// that cannot be made) starts no transaction and refuses to create, rename or
// delete tables.
//
// Commits. A commit writes every table of the transaction, one after the other;
// its journal (commit_journal.h), "varnok.jnl" beside the lock file, keeps the
// old bytes of what it overwrites until the last write is done, so that a
// program that dies part way leaves every table as it was before the commit,
// or, once the journal is deleted, as it is after it. The tables' write locks
// are all taken before the first write and held until the journal is gone
// (restricted transactions; an unrestricted one holds the database write
// lock), so no program reads a table of a commit in flight. Whoever next locks
// a table the journal names finds the journal: a program that opens a table,
// takes a write lock, or reloads a table another program changed looks for a
// journal left behind and plays it back first (`CheckJournal`). A commit that
// fails part way plays its own journal back, rolls the transaction back and
// passes the failure on. In-memory databases keep no journal.
//
// Remote. In a remote session the directory stands for a database on the server:
// each operation that the server must run is one request through the session's
// request steps (session.h), with the directory's server handle as its first
// field; the table objects then only keep the bookkeeping.
//
// Invariants:
// - `Tables` is sorted by `TableKey` without duplicates.
// - `TransTables` holds only tables of `Tables`, sorted by lock-file slot, and
//   is empty unless a restricted transaction runs.
// - A local directory has `Locks`; a remote one has none.
// - `ReferenceCount` never goes below 0.
// - `SpareTables` holds open temporary tables, counted once, whose names are
//   not in `Tables`, and stays empty unless the folder is `PrivateToProcess`.
//
// Kept tables. A table that a statement (a natural-order cursor) used last is
// not closed when the statement ends: it keeps its open files, headers and
// caches for the next statement that names it, but gives back every lock,
// its share locks included, so that no other program or session is kept out
// (the registry's idle handles, file_registry.h). The next opener takes the
// locks again and confirms that the files are the same and unchanged; a
// table that another program or session changed, replaced or needed in the
// meantime is opened anew instead. At most `KeptTableBudget` tables are kept,
// the least recently used going first.
//
// Spare tables. In the session's own private folder (`PrivateToProcess`), a
// temporary table whose last user closes it (a statement's result) is not
// deleted: it is emptied, stays open and leaves the list, so that nobody sees
// it any more (`TableExists` does not find it, its name is free to ask for).
// The next temporary table made there of exactly the same definition is that
// spare, under the spare's own name, instead of new files, so a statement
// prepared and freed over and over makes its result once. A spare is matched
// on the definition as its creator gave it, before the checks filled it in:
// equal given definitions check alike, so a creator that takes a spare skips
// the checks, and one that asks for no name (`TDataCursor::OpenSpareTable`)
// skips the name search. A name asked for again, a different definition
// beyond `SpareTableBudget` and the end of the database close a spare as the
// temporary table's close did.
//
// A directory belongs to one session and is used by the thread working for that
// session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gen4/engine/core/engine_hooks.h"
#include "gen4/engine/core/request_codes.h"
#include "gen4/engine/files/commit_journal.h"
#include "gen4/engine/tables/lock_file.h"
#include "gen4/engine/tables/session.h"
#include "gen4/support/safe_object.h"
#include "platform/component.h"

namespace varnok4 {

class TCommitJournal;
class TDataDirectory;
class TDataTableLocks;
class TEngineFile;
// Everything a new table's files are made from (fields, indexes, header values
// and password); the directory hands it to the table unread.
struct TTableFilesDefinition;

// Longest database name a directory keeps, and longest table name a
// transaction's list is matched on.
constexpr size_t MaxDatabaseNameLength = 60;
constexpr size_t MaxTransTableNameLength = 60;

// Server callbacks while a backup or restore runs: progress (a text and a 16-bit
// percentage) and a log line (a text).
constexpr uint16_t BackupProgressCallback = cbSteppedProgress;
constexpr uint16_t BackupLogCallback = cbLog;

// Server version from which a start-transaction request is sent.
constexpr int64_t StartTransactionServerVersion = 40600;

// The files of a table.
enum TTableFileKind : uint8_t { tfData = 0, tfIndex = 1, tfBlob = 2 };

// What a database needs of a shared table: the members of `TDataTable` that a
// database uses, with the table's names and meanings, so that the database works
// on either.
class TDirectoryTable {
public:
    explicit TDirectoryTable(TDataDirectory* directory) : Directory(directory) {}
    // Closes the table.
    virtual ~TDirectoryTable() = default;
    TDirectoryTable(const TDirectoryTable&) = delete;
    TDirectoryTable& operator=(const TDirectoryTable&) = delete;

    // Counts an opener unless `uncounted`; the first open opens the files.
    virtual void Open(bool uncounted, bool verifyHeaders) = 0;
    // Counts an opener less unless `uncounted`; the last one closes the files
    // unless a transaction or the database's `KeepTablesOpen` keeps them.
    virtual void Close(bool discard, bool uncounted) = 0;
    // The last opener's close that keeps the files open and idle for the next
    // opener (`Kept`): true then; otherwise the table closes as `Close` does.
    virtual bool CloseKeepingFiles(bool discard) {
        Close(discard, false);
        return false;
    }
    // Takes a kept table back for an opener (counted unless `uncounted`):
    // true when it is open again; false when it was not kept or cannot be
    // used as it stands, and is then closed.
    virtual bool ResumeKept(bool /*exclusive*/, bool /*uncounted*/) { return false; }
    // Closes a kept table's files; nothing for one that is not kept.
    virtual void ForgetKept() {}
    // Creates the three files and leaves the table open, counted once.
    virtual void CreateFiles(const TTableFilesDefinition& definition) = 0;
    virtual void DeleteFiles() = 0;
    // Moves the files to `target`'s folder under `newName`, with the backup
    // extensions when `toBackup`.
    virtual void RenameFiles(TDataDirectory& target, const std::string& newName, bool toBackup) = 0;
    // The table's part of its database's transaction; the database's
    // `RestrictedTransaction` says which kind runs.
    virtual void StartTransaction() = 0;
    virtual void CommitTransaction(bool flushToDisk, bool end) = 0;
    virtual void RollbackTransaction() = 0;
    // A commit of the database's: the table's open files join its journal
    // before anything is written, and after the journal has put them back the
    // table forgets what its caches hold of the commit.
    virtual void JoinJournal(TCommitJournal&) {}
    virtual void ReloadAfterPlayBack() {}
    // The table takes part in its database's transaction.
    virtual bool InTransaction() = 0;
    // The last opener's close of a temporary table that may serve again
    // (true): its rows, keys and BLOBs go, and it stays open, counted once,
    // as a creation leaves a table. False leaves it as it was.
    virtual bool MakeSpare() { return false; }
    // Whether the table was made from exactly `definition` as its creator
    // gave it (`TTableFilesDefinition::GivenFields`).
    virtual bool MadeFrom(const TTableFilesDefinition& /*definition*/) const { return false; }
    // What a backup records: BLOB fields, the sizes the headers imply, and the
    // open file objects (nullptr for a BLOB file the table does not use).
    virtual int32_t GetBlobFieldCount() = 0;
    virtual int64_t GetDataFileSize() = 0;
    virtual int64_t GetIndexFileSize() = 0;
    virtual int64_t GetBlobFileSize() = 0;
    virtual TEngineFile* GetTableFile(TTableFileKind kind) = 0;

    // The name shown in messages: `DisplayName`, else `Name`.
    std::string GetTableName() const { return DisplayName.empty() ? Name : DisplayName; }
    // Ordinary cursors on the table; never below 0.
    void AddCursor() { ++CursorCount; }
    void RemoveCursor() {
        if (CursorCount > 0) --CursorCount;
    }
    // The table's slot in the lock file; 0 when it has none.
    int32_t LockSlot() const;

    TDataDirectory* const Directory;  // the owning database
    int32_t OpenCount = 0;            // counted openers
    int32_t CursorCount = 0;          // ordinary cursors
    std::string Name;                 // as the opener passed it, at most 255 characters
    std::string DisplayName;          // shown in messages; empty: `Name`
    bool IsOpen = false;
    bool Exclusive = false;
    bool ReadOnly = false;
    bool Temporary = false;
    TDataTableLocks* TableLocks = nullptr;  // nil: exclusive, read-only attribute or remote
};

// Makes a table object of a database (not yet named or opened).
using TDirectoryTableFactory = std::unique_ptr<TDirectoryTable> (*)(TDataDirectory& directory);

// Registers the factory (nullptr removes it) and returns the one it replaces.
TDirectoryTableFactory RegisterDirectoryTableFactory(TDirectoryTableFactory factory);

// What a database needs of a cursor registered in it: `TDataCursor` implements
// it. A cursor still registered when its database ends is destroyed by the
// database; its destructor unregisters it.
class TDirectoryCursor {
public:
    virtual ~TDirectoryCursor() = default;
    // Server side: the connection thread becomes the context of the callbacks.
    virtual void BindCallbacksToThread(void* thread) = 0;
};

// The same for an SQL statement (`TQueryStatement`).
class TDirectoryStatement {
public:
    virtual ~TDirectoryStatement() = default;
    virtual void RebindCallbacks(void* thread) = 0;
};

// Backup and restore report through these: the progress of the file being
// copied, and one log line per step.
using TBackupProgressRoutine = void (*)(void* context, const std::string& text, uint16_t percent);
using TBackupLogRoutine = void (*)(void* context, const std::string& text);

class TDataDirectory : public TSafeObject, public TSessionDatabase {
public:
    // `path` ends in a backslash or is empty; `databaseName` is cut to 60
    // characters. A local directory opens its lock file, or runs without locks
    // when that cannot be done.
    TDataDirectory(TDataSession& session, const std::string& databaseName, const std::string& path);
    // Rolls back an open transaction (local), frees the statements, cursors and
    // tables still registered, closes the lock file and frees the trigger
    // database.
    ~TDataDirectory() override;

    // --- The session's view (TSessionDatabase) -------------------------------
    TDataDirectory* Directory() override { return this; }
    const std::string& GetDatabaseName() const override { return DatabaseName; }
    const std::string& GetPath() const override { return Path; }
    uint16_t GetReferenceCount() const override { return ReferenceCount; }
    void AddReference() override;
    void ReleaseReference() override;
    void SetKeepTablesOpen(bool value) override { KeepTablesOpen = value; }
    uint32_t GetRemoteHandle() const override { return RemoteHandle; }
    void SetRemoteHandle(uint32_t handle) override { RemoteHandle = handle; }
    void SetNoLocks(bool value) override { NoLocks = value; }
    // Makes the connection thread the context of the backup hooks and of every
    // registered cursor's and statement's callbacks.
    void SetServerThread(void* thread) override;

    // --- Bookkeeping -----------------------------------------------------------
    void AddCursor(TDirectoryCursor* cursor);
    void RemoveCursor(TDirectoryCursor* cursor);
    void AddStatement(TDirectoryStatement* statement);
    void RemoveStatement(TDirectoryStatement* statement);
    // The name in messages: the database name when the session is remote or
    // serves a remote client, else the folder without its trailing backslash.
    std::string GetDisplayName() const;
    bool IsInMemory() const;
    bool IsRemote() const;
    uint16_t GetProgressStep() const;
    int64_t GetServerVersion() const;
    // What the tables ask of their database.
    TDataSession& GetSession() { return Session; }
    bool GetKeepTablesOpen() const { return KeepTablesOpen; }
    // Marks the folder as the session's own private one (see `PrivateToProcess`).
    void SetPrivateToProcess(bool value) { PrivateToProcess = value; }
    // Its lock file could only be opened read-only, or not at all: no table of
    // it is written.
    bool GetNoLocks() const { return NoLocks; }
    bool GetRestrictedTransaction() const { return RestrictedTransaction; }
    // In a session that serves a remote client: the user's rights on this
    // database, copied when it was opened for the client. None until then, so a
    // database opened some other way grants nothing.
    TDatabaseRights GetRights() const { return Rights; }
    void SetRights(TDatabaseRights rights) { Rights = rights; }
    // nullptr for a remote database.
    TDataDirectoryLocks* GetLocks() { return Locks.get(); }
    const std::vector<std::unique_ptr<TDirectoryTable>>& GetTables() const { return Tables; }
    const std::vector<TDirectoryTable*>& GetTransTables() const { return TransTables; }
    const std::vector<TDirectoryCursor*>& GetCursors() const { return Cursors; }
    const std::vector<TDirectoryStatement*>& GetStatements() const { return Statements; }
    // The component the components layer made for trigger events; freed with the
    // directory.
    platform::TComponent* TriggerDatabase() const { return Trigger.get(); }
    void SetTriggerDatabase(platform::ComponentPtr<platform::TComponent> component);

    // --- Tables ------------------------------------------------------------------
    // The names, without extension, of the database's tables.
    std::vector<std::string> GetTableNames();
    // Found, or `index` is where the name would go.
    bool FindTable(const std::string& name, int32_t& index) const;
    // Whether the table exists: in the list, or (unless `openListOnly`) on the
    // server or in the database's folder; `temporary` looks for the temporary
    // data extension.
    bool TableExists(const std::string& name, bool openListOnly, bool temporary);
    // A table name nothing uses yet: first 5 digits of the thread id, a counter
    // and the data extension.
    std::string MakeTempTableName();
    // 11013 in a database without locks.
    void CheckCanModify(const std::string& tableName) const;
    // Creates the table's files; the table stays open, counted once. A
    // temporary table may be a spare made of the same definition, under the
    // spare's name: the creator takes the name of the table it gets.
    TDirectoryTable* CreateTable(const std::string& name, const TTableFilesDefinition& definition,
                                 bool temporary);
    // A spare made of `definition` as its creator gave it, whose name nothing
    // took meanwhile, back in the list as `CreateTable` leaves a table it
    // made; nullptr when there is none.
    TDirectoryTable* TakeSpareTable(const TTableFilesDefinition& definition);
    // The creator of `table`, which `CreateTable` just made, goes on using it
    // as a cursor that `OpenTable` opened: it joins an open transaction and
    // counts as a cursor as that open would have.
    void HoldCreatedTable(TDirectoryTable* table, bool resultSetCursor, bool naturalOrderCursor);
    TDirectoryTable* OpenTable(const std::string& name, const std::string& displayName,
                               bool exclusive, bool temporary, bool resultSetCursor,
                               bool naturalOrderCursor, bool uncounted, bool verifyHeaders);
    // 11010 for a table that is not in the list.
    void CloseTable(TDirectoryTable* table, bool discard, bool resultSetCursor,
                    bool naturalOrderCursor, bool uncounted);
    // Moves the table's files to `target` (nullptr: here) under `newName`, or
    // with `toBackup` to the backup extensions (older backups go). The files
    // move as one: a failure puts back those already moved. 11013 for a table
    // in use or a new name that is taken.
    void RenameTable(const std::string& oldName, TDataDirectory* target, bool toBackup,
                     const std::string& newName);
    void DeleteTable(const std::string& name);
    // The files a table keeps under the backup extensions (a restructure puts the
    // old files there first): taken back under the table's own extensions, or
    // deleted. Missing files are skipped; 11013 in a database without locks.
    void RestoreTableBackup(const std::string& name);
    void DeleteTableBackup(const std::string& name);
    // After a move of `source`'s table `sourceName` to `name` here failed on
    // the way: the files that arrived go back to the source.
    void ReturnMovedTable(const std::string& name, TDataDirectory& source, const std::string& sourceName);
    // Closes and frees every table without openers (kept-open tables stay).
    void FreeUnusedTables();

    // --- Transactions ---------------------------------------------------------------
    // An empty list covers every open table. `mirrorOnly` (remote): the
    // server's transaction is already started or ended (by an SQL statement);
    // only this object follows, without a request.
    void StartTransaction(const std::vector<std::string>& tableNames = {}, bool mirrorOnly = false);
    void Commit(bool flushToDisk, bool end, bool mirrorOnly = false);
    void Rollback(bool mirrorOnly = false);
    // Commits an open transaction, flushed and ended.
    void CommitForMaintenance();
    // Looks for the journal of a commit a program left behind and plays it
    // back; `watched` names the caller's table files relative to the folder
    // (see `CheckCommitJournal`). Nothing for a database without locks, in
    // memory or remote.
    TJournalFound CheckJournal(const std::vector<std::string>& watched);
    // The journal of the next commit, the last one's renewed or a new one;
    // nullptr for a database remote or in memory, whose writes it cannot
    // guard. `durable`: it reaches the disk before the bytes it guards.
    std::unique_ptr<TCommitJournal> TakeJournal(bool durable);
    // A journal whose commit finished, kept for the next one.
    void KeepJournal(std::unique_ptr<TCommitJournal> journal) { Journal = std::move(journal); }

    // --- Backup --------------------------------------------------------------------
    // Local failures answer false (and are logged); nothing is raised.
    bool Backup(const std::string& fileName, const std::string& description, uint8_t compression,
                const std::vector<std::string>& tableNames, bool reportProgress, bool reportLog);
    bool GetBackupInfo(const std::string& fileName, std::string& description,
                       std::vector<std::string>& tableNames, double& dateTime);
    bool Restore(const std::string& fileName, const std::vector<std::string>& tableNames,
                 bool reportProgress, bool reportLog);
    void SetBackupProgressHook(void* context, TBackupProgressRoutine routine);
    void SetBackupLogHook(void* context, TBackupLogRoutine routine);
    // Locally `text` is the name of the file being copied, reported as its table
    // name and kind; a remote server's text passes on as it came.
    void DoBackupProgress(const std::string& text, uint16_t percent);
    void DoBackupLog(const std::string& text);

    // --- Remote plumbing (the session's request steps) -------------------------------
    void SetRequestCode(uint16_t code);
    void LockRequests();
    void UnlockRequests();
    void BeginRequest();
    void WriteRequestField(std::span<const uint8_t> data);
    void FinishRequest();
    void SendRequest();
    uint32_t ReadReplyField(std::span<uint8_t> buffer);
    void EnsureConnected();
    void CheckReplyError();
    // Sends and waits; after a lost connection the session reconnects and the
    // request goes once more when it may (`RunRequestExchange`), else 11276.
    void SendAndWait();
    // Waits for the reply, answering the server's backup progress (kind 4) and
    // log (kind 5) callbacks on the way.
    void WaitForReply();

    // --- State (read by the tables) ------------------------------------------------
    TDataSession& Session;
    uint32_t RemoteHandle = 0;
    const std::string DatabaseName;
    const std::string Path;
    // The journal file this database's commits used, released at the close,
    // and the engine's lock file name it was made from.
    std::string KeptJournalName;
    std::string KeptJournalLockName;
    // The last commit's journal, renewed for the next one (`TCommitJournal::Renew`).
    std::unique_ptr<TCommitJournal> Journal;
    // The journal's path as `CheckJournal` looks for it, and the engine's lock
    // file name it was made from: made again only when that name differs.
    std::string JournalPath;
    std::string JournalPathLockName;
    bool NoLocks = false;
    bool KeepTablesOpen = false;
    // The folder is the session's own private one, made by this process for
    // it alone: no other program puts files there.
    bool PrivateToProcess = false;
    TDatabaseRights Rights = 0;
    std::unique_ptr<TDataDirectoryLocks> Locks;  // local directories only
    uint16_t ReferenceCount = 0;
    bool InTransaction = false;
    bool RestrictedTransaction = false;
    // Most tables kept open while idle.
    static constexpr size_t KeptTableBudget = 16;
    // Most spare tables, the oldest going first.
    static constexpr size_t SpareTableBudget = 8;

    // The sort key of a table name: trimmed, the data extension removed.
    std::string TableKey(std::string_view name) const;

private:
    // Gives back the write locks a commit took for `locked` and still holds,
    // and the database write lock when asked; a failure here is not the one to
    // report.
    void UnlockAfterCommit(const std::vector<TDirectoryTable*>& locked, bool databaseLock);
    // The lock file's view of this database.
    class TLockOwner : public TDirectoryLockOwner {
    public:
        explicit TLockOwner(TDataDirectory& directory) : Owner(directory) {}
        std::string GetPath() const override { return Owner.Path; }
        bool IsInMemory() const override { return Owner.IsInMemory(); }
        std::string GetDisplayName() const override { return Owner.GetDisplayName(); }
        void GetTableNames(std::vector<std::string>& names) override { names = Owner.GetTableNames(); }

    private:
        TDataDirectory& Owner;
    };

    std::unique_ptr<TDirectoryTable> NewTable(const std::string& name, const std::string& displayName,
                                              bool exclusive, bool temporary);
    int32_t IndexOf(const TDirectoryTable* table) const;
    void InsertTable(std::unique_ptr<TDirectoryTable> table);
    std::unique_ptr<TDirectoryTable> TakeTable(int32_t index);
    // Joins an open transaction over all tables, unless `resultSetCursor`.
    void JoinTransaction(TDirectoryTable* table, bool resultSetCursor);
    // A table of the list with no openers, held open only because of
    // `KeepTablesOpen`, is closed; one in use raises 11013.
    void ReleaseIdleTable(TDirectoryTable* table, const std::string& name);
    // A statement's last close of `table`: kept open while idle when it can be
    // (true), the oldest kept table going beyond the budget.
    bool KeepIdleTable(TDirectoryTable* table, bool discard);
    // The last close of a temporary table that becomes a spare (true).
    bool KeepSpareTable(TDirectoryTable* table);
    // The spare of the table name `name` (a temporary table's, with or
    // without its data extension); -1 for none.
    int32_t FindSpareTable(std::string_view name) const;
    // Closes a spare: its files go as a temporary table's do.
    void DropSpareTable(size_t index);
    // Closes every spare; failures are not reported.
    void DropSpareTables() noexcept;
    void FreeTables();
    void FreeCursors();
    void FreeStatements();
    void RollbackSet(const std::vector<TDirectoryTable*>& set) noexcept;
    [[noreturn]] void RaiseError(uint16_t code, const std::string& tableName) const;
    // `RenameTable`'s move of a closed table's files, undone on failure.
    void MoveTableFiles(TDirectoryTable& table, TDataDirectory& destination, const std::string& newName,
                        bool toBackup);
    // Calls `act` (backup file name, own file name) for each existing backup
    // file of a table; a negative result raises that code.
    void ForEachTableBackup(const std::string& name,
                            const std::function<int32_t(const std::string&, const std::string&)>& act);

    // Remote requests (data_directory_remote.cpp).
    void BeginDirectoryRequest(uint16_t code);
    void WriteTextField(std::string_view text);
    void WriteU32Field(uint32_t value);
    void WriteByteField(uint8_t value);
    std::string ReadTextField();
    uint32_t ReadU32Field();
    uint8_t ReadByteField();
    bool RemoteBackup(const std::string& fileName, const std::string& description,
                      uint8_t compression, const std::vector<std::string>& tableNames,
                      bool reportProgress, bool reportLog);
    bool RemoteGetBackupInfo(const std::string& fileName, std::string& description,
                             std::vector<std::string>& tableNames, double& dateTime);
    bool RemoteRestore(const std::string& fileName, const std::vector<std::string>& tableNames,
                       bool reportProgress, bool reportLog);

    // Backup and restore (backup.cpp).
    void WriteBackup(const std::string& description, uint8_t compression,
                     const std::vector<std::string>& tableNames, TEngineFile& stream);
    void ReadBackupInfo(TEngineFile& stream, std::string& description,
                        std::vector<std::string>& tableNames, double& dateTime);
    void RestoreTables(TEngineFile& stream, const std::vector<std::string>& tableNames);
    void RestoreTable(TEngineFile& stream, const std::string& dataFileName, uint32_t blobFieldCount,
                      int64_t dataSize);
    static void CopyProgress(void* context, const std::string& fileName, int32_t percent);

    TLockOwner LockOwner{*this};
    std::vector<std::unique_ptr<TDirectoryTable>> Tables;  // sorted by TableKey
    std::vector<TDirectoryTable*> TransTables;             // restricted transaction, slot order
    std::vector<TDirectoryTable*> KeptTables;              // kept idle, least recently used first
    std::vector<std::unique_ptr<TDirectoryTable>> SpareTables;  // out of `Tables`, oldest first
    std::vector<TDirectoryCursor*> Cursors;
    std::vector<TDirectoryStatement*> Statements;
    THook<TBackupProgressRoutine> ProgressHook;
    THook<TBackupLogRoutine> LogHook;
    platform::ComponentPtr<platform::TComponent> Trigger;
};

// Makes the database object of a session (the session's default when no other
// factory is registered).
std::unique_ptr<TSessionDatabase> MakeDataDirectory(TDataSession& session, const std::string& folder,
                                                    const std::string& databaseName);

// The first five digits of the decimal text of a thread id's absolute value: the
// start of that thread's temporary table names.
std::string TempTableNamePrefix(uint32_t threadId);

}  // namespace varnok4

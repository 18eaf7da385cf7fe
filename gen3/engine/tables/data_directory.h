// One open database of a session: a folder of table files, or the in-memory
// database "Memory".
//
// A `TDataDirectory` owns the shared tables (`TDataTable`) of its tables, so
// that every cursor of the directory that opens a table shares one table object,
// one set of caches and one set of locks. It creates, opens, closes, renames and
// deletes tables by name (a name matches trimmed and without regard to case, in
// the same kind: memory or disk), makes names for temporary tables, and runs
// transactions over all its open tables.
//
// Table operations return 0 or a negative engine code (-11013 for a table in use
// in a way the request excludes, -11010 for closing a table not in the list);
// the caller raises them with the table name.
//
// Transactions: every open table takes the table byte and keeps its changes in
// its caches until commit writes them (tables opened meanwhile join); rollback
// drops the caches and re-reads the headers. A table whose last cursor closes
// during a transaction stays in the list, with its changes and locks, until the
// transaction ends. There is no log: a program that ends during a transaction
// leaves the files as they were.
//
// Remote sessions: a remote directory is a database of the server, named by the
// handle the server gave it; table existence and transactions become requests
// (data_directory_remote.cpp), and the tables count their users here while the
// server opens, locks and writes the files.
//
// Cursors and SQL statements register with their database in every session
// (not only those that serve a server): a database that goes away first tells
// each of them, so that none keeps a dangling database. The SQL engine records
// on a database the rights a serving session's owner gives its user.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gen3/engine/tables/data_table.h"

namespace varnok3 {

class TDataSession;

// What a database asks of a cursor registered with it (the table cursor, a layer
// above, implements it): when the database goes away first, each of its cursors
// closes and forgets it, so that no cursor keeps a dangling database.
class TDirectoryCursor {
public:
    virtual ~TDirectoryCursor() = default;
    virtual void DirectoryClosing() = 0;
};

// What a database asks of an SQL statement registered with it (the SQL engine,
// a layer above, implements it): when the database goes away first, the
// statement frees what it holds on it and forgets it.
class TDirectoryStatement {
public:
    virtual ~TDirectoryStatement() = default;
    virtual void DirectoryClosing() = 0;
};

// The text without leading and trailing blanks and control characters: how
// database and table names are compared.
std::string_view Trimmed(std::string_view text);

class TDataDirectory {
public:
    explicit TDataDirectory(TDataSession& session);
    // Closes the cursors still registered, rolls back a transaction left open,
    // then frees the tables.
    ~TDataDirectory();
    TDataDirectory(const TDataDirectory&) = delete;
    TDataDirectory& operator=(const TDataDirectory&) = delete;

    TDataSession& Session() { return Owner; }
    // The database name given to `OpenDatabase`.
    const std::string& Name() const { return DatabaseNameText; }
    void SetName(const std::string& name) { DatabaseNameText = name; }
    // The folder with a trailing backslash; empty for "Memory" opened without one.
    const std::string& Path() const { return FolderPath; }
    void SetPath(const std::string& path) { FolderPath = path; }
    int16_t ReferenceCount() const { return References; }
    void AddReference() { ++References; }
    void ReleaseReference() { References = References > 0 ? int16_t(References - 1) : 0; }
    bool InTransaction() const { return InTransactionFlag; }
    bool IsRemote() const;
    // The server's handle of a remote database (0 for local ones and for one
    // made only to attach a server cursor).
    uint32_t ServerHandle() const { return ServerHandleValue; }
    void SetServerHandle(uint32_t handle) { ServerHandleValue = handle; }
    // The session's request operations, for the requests a database sends.
    void EnsureConnected();
    void SetRequestCode(uint16_t code);
    void BeginRequest();
    void WriteRequestField(const void* data, int32_t length);
    void FinishRequest();
    void SendAndWait();
    void CheckReplyError();
    int32_t ReadReplyField(void* buffer, int32_t capacity);
    // The name errors carry: the path of a local directory of this program, the
    // database name otherwise.
    std::string GetDisplayName() const;
    // Cursors register from creation to destruction.
    void AddCursor(TDirectoryCursor* cursor) { Cursors.push_back(cursor); }
    void RemoveCursor(TDirectoryCursor* cursor);
    const std::vector<TDirectoryCursor*>& GetCursors() const { return Cursors; }
    // ---- SQL statements and rights ------------------------------------------------
    // Statements register from creation to destruction; removing an absent one
    // does nothing.
    void AddStatement(TDirectoryStatement* statement) { Statements.push_back(statement); }
    void RemoveStatement(TDirectoryStatement* statement);
    const std::vector<TDirectoryStatement*>& GetStatements() const { return Statements; }
    // The user's rights on this database, as a session that serves a server
    // learnt them when the SQL engine opened it (0 otherwise).
    uint32_t DatabaseRights() const { return Rights; }
    void SetDatabaseRights(uint32_t rights) { Rights = rights; }

    // The shared tables, in the order opened or created.
    const std::vector<std::unique_ptr<TDataTable>>& Tables() const { return TableList; }

    // ---- Tables --------------------------------------------------------------------
    // Creates the files of a new table, exclusively; the table stays in the list
    // with the creation as its one user, which the caller closes.
    int32_t CreateTable(const std::string& name, bool inMemory, bool temporary, const TTableCreateParams& params,
                        TDataTable*& table);
    // Opens (or joins) the shared table. `sharedExclusive` lets an exclusive
    // request share a table this directory has open; `sourceCursor` and
    // `queryResult` count the user as ordinary when they are equal.
    int32_t OpenTable(const std::string& name, bool inMemory, bool exclusive, bool sharedExclusive, bool temporary,
                      bool sourceCursor, bool queryResult, TDataTable*& table);
    int32_t CloseTable(TDataTable* table, bool allowDiscard, bool sourceCursor, bool queryResult);
    int32_t RenameTable(const std::string& name, const std::string& newName, bool toBackup, bool inMemory);
    int32_t DeleteTable(const std::string& name, bool inMemory);
    bool TableExists(const std::string& name, bool inMemory);
    // A name for a temporary table nothing uses: in the session's private folder
    // for disk tables, where its data file is created at once, exclusively (a
    // name another program takes meanwhile makes the next name). Raises the OS
    // error when no name can be had.
    std::string MakeTempTableName(bool inMemory);

    // ---- Transactions ----------------------------------------------------------------
    void StartTransaction(bool localOnly = false);
    // Takes every table's write lock (a refusal leaves the transaction running
    // and gives back the write locks this call took), writes every table, then
    // ends the transaction of every table, also when writing failed.
    void Commit(bool end, bool forceFlush, bool localOnly = false);
    void Rollback(bool localOnly = false);

private:
    // The table of that name and kind; null when none.
    TDataTable* FindTable(const std::string& name, bool inMemory) const;
    // Frees and removes the table at that position of the list.
    void RemoveTable(size_t position);
    // Closes a table left without users at the end of a transaction.
    void CloseUnusedTable(size_t position);
    // One request about this database: its handle, then what `fields` writes;
    // a reply error is raised.
    bool RemoteTableExists(const std::string& name, bool inMemory);
    // STARTTXN and ROLLBACKTXN carry the handle alone, COMMITTXN the two flags too.
    void SendTransactionRequest(uint16_t code, bool end, bool forceFlush);

    TDataSession& Owner;
    std::string DatabaseNameText;
    std::string FolderPath;
    std::vector<std::unique_ptr<TDataTable>> TableList;
    std::vector<TDirectoryCursor*> Cursors;  // not owned
    std::vector<TDirectoryStatement*> Statements;  // not owned
    uint32_t Rights = 0;
    int16_t References = 0;
    bool InTransactionFlag = false;
    uint32_t ServerHandleValue = 0;
};

}  // namespace varnok3

// Database components: `TVARNOKDatabase` names one database and opens it
// through its session component.
//
// A database is a folder of this machine, the in-memory database "Memory", or
// a database of a server. While connected the component holds the engine's
// database object (`TDataDirectory`) that its session's engine session opened
// for it, and runs transactions on it; the datasets bound to it register with
// it as the connection's clients and are closed, last first, before it
// disconnects.
//
// Binding. A database component works through the session component named by
// its `SessionName` (the default session for an empty name); it is in that
// session's list of databases and is told when the session goes, and then
// binds to the default session again. Within one session no two database
// components share a `DatabaseName`, except that a temporary component that
// nobody uses gives way to a new one and is freed.
//
// Temporary components are made by a session's `OpenDatabase` for a dataset
// that names a database no component has; the session frees one when its last
// user closes it (unless it keeps its connection) and when the session ends.
//
// Invariants:
// - `Connected()` is true exactly while the component holds a database object.
// - A connected component's session is active and holds that database object,
//   unless the component is attached to one it did not open.
// - The use count is 0 while disconnected.
//
// `Execute` runs SQL text on the database through a query component (its
// body lives with the query component, query_provider.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gen4/components/component_events.h"
#include "gen4/components/session_component.h"
#include "platform/connection.h"

namespace varnok4 {

class TDataDirectory;
class TVARNOKParams;
class TVARNOKQuery;

class TVARNOKDatabase : public platform::TCustomConnection, public TSessionNameClient {
public:
    // Bound to the owner when it is a session component, else to the default
    // session.
    explicit TVARNOKDatabase(platform::TComponent* AOwner);
    ~TVARNOKDatabase() override;
    TVARNOKDatabase(const TVARNOKDatabase&) = delete;
    TVARNOKDatabase& operator=(const TVARNOKDatabase&) = delete;

    // --- Settings --------------------------------------------------------------
    // While the component is read from a form the name setters only store the
    // value. Changing DatabaseName, Directory, RemoteDatabase, KeepTablesOpen or
    // SessionName of a connected database raises "Cannot perform this operation
    // on an open database".
    const std::string& EngineVersion() const;
    void SetEngineVersion(const std::string&) {}  // read-only: writing is ignored
    const std::string& DatabaseName() const { return FDatabaseName; }
    // '/' becomes '\'; at most 255 characters. A name with a drive or folder
    // part is refused ("Database name '%s' is not valid") unless the component
    // is temporary, and so is a name another database of the session has.
    void SetDatabaseName(const std::string& Value);
    // The folder; '/' becomes '\', trailing '\' are removed.
    const std::string& Directory() const { return FDirectory; }
    void SetDirectory(const std::string& Value);
    // The database's name on the server; '/' becomes '\', outer '\' are removed.
    const std::string& RemoteDatabase() const { return FRemoteDatabase; }
    void SetRemoteDatabase(const std::string& Value);
    bool KeepConnection() const { return FKeepConnection; }
    // False closes a database that no dataset uses.
    void SetKeepConnection(bool Value);
    // The database keeps its tables open when their last cursor closes.
    bool KeepTablesOpen() const { return FKeepTablesOpen; }
    void SetKeepTablesOpen(bool Value);
    const std::string& SessionName() const override { return FSessionName; }
    // Binds to the session of that name, without activating it.
    void SetSessionName(const std::string& Value) override;

    // --- State -------------------------------------------------------------------
    // The session component the database works through; nullptr when none.
    TVARNOKSession* Session() const { return FSession; }
    // The engine's database object; nullptr while disconnected.
    TDataDirectory* DataDirectory() const { return FDataDirectory; }
    // Made by a session's OpenDatabase for a dataset.
    bool Temporary() const { return FTemporary; }
    // How many datasets opened the database through the session.
    int32_t UseCount() const { return FUseCount; }
    bool Attached() const { return FAttached; }

    // --- Transactions --------------------------------------------------------------
    // Each raises "Cannot perform this operation on a closed database" while
    // disconnected.
    // Commits the active transaction, to disk when ForceFlush is set; "Database
    // '%s' has no active transaction" without one.
    virtual void Commit(bool ForceFlush);
    virtual void Rollback();
    // A transaction on the named tables, or on every table for an empty list;
    // "Database '%s' already has an active transaction" inside one.
    virtual void StartTransaction(const std::vector<std::string>& Tables = {});
    bool InTransaction() const;
    // Opens the database and runs SQL in Query (nullptr: a temporary query
    // freed afterwards), which is closed and bound to this database first and
    // takes Params' values (nullptr: none). Returns the rows affected.
    int Execute(const std::string& SQL, const TVARNOKParams* Params = nullptr, TVARNOKQuery* Query = nullptr);

    // --- Wrapping and datasets ------------------------------------------------------
    // Makes this disconnected component stand for a database object that it did
    // not open: takes its name and folder; disconnecting leaves it open.
    void AttachDirectory(TDataDirectory* Directory);
    // Closes every dataset bound to the database, the last one first.
    void CloseDataSets();

    // --- Events ----------------------------------------------------------------------
    TSteppedProgressEvent OnBackupProgress;
    TLogEvent OnBackupLog;
    TSteppedProgressEvent OnRestoreProgress;
    TLogEvent OnRestoreLog;

    // --- Component ---------------------------------------------------------------------
    // Connects when Connected was read as true, else binds to the session named.
    void Loaded() override;
    // The bound session going away closes the database and binds it to the
    // default session.
    void Notification(platform::TComponent* AComponent, platform::TOperation Operation) override;
    void BeforeDestruction() override;

protected:
    bool GetConnected() override { return FDataDirectory != nullptr; }
    void DoConnect() override;
    void DoDisconnect() override;

private:
    friend class TVARNOKSession;
    // A dataset bound by name moves a database to the session it names (BindSession).
    friend class TVARNOKDBDataSet;

    // Binds to the session named by SessionName (GetSession with Activate, which
    // then activates it; FindSession without), and checks the database name
    // against the session's other databases.
    void BindSession(bool Activate);
    void JoinSession(TVARNOKSession* Session);
    void LeaveSession();
    // Another database of the session with that name: "Database name '%s'
    // already exists", unless it is temporary and unused, and then it is freed.
    void CheckDuplicateName(const std::string& Name);
    void CheckDisconnected() const;
    void CheckConnected() const;

    bool FKeepConnection = true;
    bool FKeepTablesOpen = false;
    bool FTemporary = false;
    int32_t FUseCount = 0;
    bool FAttached = false;
    TDataDirectory* FDataDirectory = nullptr;  // the engine session's; nullptr while disconnected
    TVARNOKSession* FSession = nullptr;        // told us it goes (free notification)
    std::string FSessionName;
    std::string FDatabaseName;
    std::string FDirectory;
    std::string FRemoteDatabase;
};

}  // namespace varnok4

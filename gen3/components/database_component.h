// Generation 3's database component: `TVARNOKDatabase` binds a database name,
// as datasets use it, to one open engine directory (`TDataDirectory`) of its
// session's engine session: a local folder, a database on a server, or the
// in-memory database "Memory".
//
// Binding. A database works through the session named by its `SessionName`
// (the default session for an empty name) and is in that session's list of
// databases; when a session other than the default one goes, its databases
// close and bind to the default session.
//
// Temporary databases are made by a session's `OpenDatabase` for datasets that
// name a database no component declares; the session frees one when its last
// use is given back (unless it keeps its connection), when a declared database
// of the same name replaces it, and when the session deactivates.
//
// Sharing. With `HandleShared` a database may use the open directory of
// another database of the same name and session instead of opening its own.
// It takes a reference on that directory, and closing gives it back, so the
// directory lives until every database using it has let go.
//
// Invariants:
// - `Connected()` is true exactly while the database holds a directory, and
//   then holds one reference on it in its session's engine session.
// - The use count is 0 while closed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gen3/components/session_component.h"
#include "platform/component.h"

namespace varnok3 {

class TDataDirectory;

// What a database asks of the datasets registered with it (the bound datasets
// implement it): closing the database closes them first, last first, and
// closing a dataset takes it off the database's list.
class TDatabaseDataSet {
public:
    virtual ~TDatabaseDataSet() = default;
    virtual void CloseDataSet() = 0;
};

class TVARNOKDatabase : public platform::TComponent {
public:
    // Bound to the owner when it is a session, else to the default session.
    explicit TVARNOKDatabase(platform::TComponent* AOwner);
    ~TVARNOKDatabase() override;
    TVARNOKDatabase(const TVARNOKDatabase&) = delete;
    TVARNOKDatabase& operator=(const TVARNOKDatabase&) = delete;

    // ---- Published properties --------------------------------------------------------
    const std::string& EngineVersion() const;
    void SetEngineVersion(const std::string&) {}  // read-only: writing is ignored
    bool Connected() const { return FDirectory != nullptr; }
    // While the component is read from a form only remembered.
    void SetConnected(bool Value);
    const std::string& DatabaseName() const { return FDatabaseName; }
    // '/' becomes '\'. A path name ("Database name %s is not valid.") is taken
    // only by a temporary database; a name another database of the session has
    // raises "Database name %s already exists." (see ValidateName).
    void SetDatabaseName(const std::string& Value);
    // The local folder; '/' becomes '\'. Closed databases only.
    const std::string& Directory() const { return FDirectoryName; }
    void SetDirectory(const std::string& Value);
    // The name on the server; '/' becomes '\', outer '\' are removed.
    const std::string& RemoteDatabase() const { return FRemoteDatabase; }
    void SetRemoteDatabase(const std::string& Value);
    bool HandleShared() const { return FHandleShared; }
    void SetHandleShared(bool Value) { FHandleShared = Value; }
    bool KeepConnection() const { return FKeepConnection; }
    // False with no use closes the database.
    void SetKeepConnection(bool Value);
    const std::string& SessionName() const { return FSessionName; }
    void SetSessionName(const std::string& Value);
    platform::TNotifyEvent BeforeConnect;

    // ---- State -----------------------------------------------------------------------
    TVARNOKSession* Session() const { return FSession; }
    TDataDirectory* DataDirectory() const { return FDirectory; }
    bool Temporary() const { return FTemporary; }
    bool Borrowed() const { return FBorrowed; }
    int32_t UseCount() const { return FUseCount; }

    // ---- Opening and closing ---------------------------------------------------------
    void Open();
    // Closes the registered datasets, last first, then gives the directory back.
    void Close();
    void CheckActive() const;    // "Cannot perform this operation on a closed database."
    void CheckInactive() const;  // "Cannot perform this operation on an open database."
    void CheckDatabaseName() const;  // "Database name is missing."
    // Binds to the session named by SessionName (GetSession when required, which
    // then activates it; FindSession otherwise) and validates DatabaseName.
    void CheckSessionName(bool Required);
    void ValidateName(const std::string& Name);
    // Takes over the open directory of a database of the same name with
    // HandleShared; false when there is none.
    bool OpenFromExisting();
    void CloseDataSets();

    // ---- Datasets --------------------------------------------------------------------
    void RegisterDataSet(TDatabaseDataSet* DataSet);
    void UnregisterDataSet(TDatabaseDataSet* DataSet);
    int DataSetCount() const { return static_cast<int>(FDataSets.size()); }

    // ---- Transactions ----------------------------------------------------------------
    // "Database %s has no active transaction." without one.
    virtual void Commit(bool Flush);
    virtual void Rollback();
    // "Database %s already has an active transaction." inside one.
    virtual void StartTransaction();
    void EndTransaction(bool DoCommit, bool Flush);
    bool InTransaction() const;

    // ---- Component -------------------------------------------------------------------
    void Loaded() override;
    void Notification(platform::TComponent* AComponent, platform::TOperation Operation) override;
    void BeforeDestruction() override;

private:
    friend class TVARNOKSession;

    // Leaves the bound session's list and joins the session's.
    void BindSession(TVARNOKSession* Session);
    // The bound session goes while it is the default session: no session is left.
    void ForgetSession();

    std::vector<TDatabaseDataSet*> FDataSets;  // registered; not owned
    bool FKeepConnection = true;
    bool FTemporary = false;
    bool FStreamedConnected = false;
    bool FBorrowed = false;
    bool FHandleShared = false;
    bool FClosing = false;  // inside Close: the datasets giving their uses back must not close it again
    int32_t FUseCount = 0;
    TDataDirectory* FDirectory = nullptr;  // the engine session's; one reference is ours
    TVARNOKSession* FSession = nullptr;
    std::string FSessionName;
    std::string FDatabaseName;
    std::string FDirectoryName;
    std::string FRemoteDatabase;
};

}  // namespace varnok3

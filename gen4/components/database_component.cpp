// The database component: names, binding to a session, connecting and
// transactions.
#include "gen4/components/database_component.h"

#include "gen4/components/db_dataset.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/tables/session.h"
#include "gen4/support/collation.h"
#include "gen4/support/text_utils.h"
#include "platform/dataset.h"

namespace varnok4 {

using namespace platform;

namespace {

constexpr size_t MaxDatabaseTextLength = 255;

}  // namespace

// ---------------------------------------------------------------- creation and release

TVARNOKDatabase::TVARNOKDatabase(TComponent* AOwner) : TCustomConnection(AOwner) {
    TVARNOKSession* session = dynamic_cast<TVARNOKSession*>(AOwner);
    if (session == nullptr) session = GetDefaultSession();
    if (session != nullptr) {
        FSessionName = session->SessionName();
        JoinSession(session);
    }
}

TVARNOKDatabase::~TVARNOKDatabase() { LeaveSession(); }

void TVARNOKDatabase::BeforeDestruction() {
    Close();
    LeaveSession();
    TCustomConnection::BeforeDestruction();
}

const std::string& TVARNOKDatabase::EngineVersion() const {
    static const std::string version = EngineVersionText;
    return version;
}

// ---------------------------------------------------------------- session binding

void TVARNOKDatabase::JoinSession(TVARNOKSession* Session) {
    FSession = Session;
    FreeNotification(Session);
    Session->AddDatabase(this);
}

void TVARNOKDatabase::LeaveSession() {
    if (FSession == nullptr) return;
    TVARNOKSession* session = FSession;
    FSession = nullptr;
    session->RemoveDatabase(this);
    // The owner may still be told through the ownership link; this link goes.
    RemoveFreeNotification(session);
}

void TVARNOKDatabase::BindSession(bool Activate) {
    TVARNOKEngine* engine = Activate ? &RequireGlobalEngine() : GetGlobalEngine();
    if (engine != nullptr) {
        TVARNOKSession* found =
            Activate ? engine->GetSession(FSessionName) : engine->FindSession(FSessionName);
        if (found != nullptr && found != FSession) {
            LeaveSession();
            JoinSession(found);
        }
    }
    try {
        CheckDuplicateName(FDatabaseName);
    } catch (...) {
        FDatabaseName.clear();
        throw;
    }
    if (Activate) FSession->SetActive(true);
}

void TVARNOKDatabase::CheckDuplicateName(const std::string& Name) {
    if (Name.empty() || FSession == nullptr) return;
    // Freeing one changes the session's list: look again from the start.
    for (bool again = true; again;) {
        again = false;
        for (int i = 0; i < FSession->DatabaseCount(); ++i) {
            TVARNOKDatabase* other = FSession->Databases(i);
            if (other == this || other->ComponentState().Contains(csDestroying)) continue;
            if (CompareNamesNoCase(other->FDatabaseName, Name) != 0) continue;
            if (!other->FTemporary || other->FUseCount != 0)
                DatabaseError("Database name '" + Name + "' already exists");
            FreeComponent(other);
            again = true;
            break;
        }
    }
}

void TVARNOKDatabase::Notification(TComponent* AComponent, TOperation Operation) {
    TCustomConnection::Notification(AComponent, Operation);
    if (Operation != opRemove || AComponent == nullptr || AComponent != FSession) return;
    const bool wasDefault = FSession == GetDefaultSession();
    Close();
    LeaveSession();
    // Bound to no session until one is named or a default session exists.
    if (wasDefault) return;
    FSessionName.clear();
    BindSession(false);
}

void TVARNOKDatabase::Loaded() {
    TCustomConnection::Loaded();
    if (!StreamedConnected()) BindSession(false);
}

// ---------------------------------------------------------------- settings

void TVARNOKDatabase::CheckDisconnected() const {
    if (FDataDirectory != nullptr) DatabaseError("Cannot perform this operation on an open database");
}

void TVARNOKDatabase::CheckConnected() const {
    if (FDataDirectory == nullptr) DatabaseError("Cannot perform this operation on a closed database");
}

void TVARNOKDatabase::SetDatabaseName(const std::string& Value) {
    const std::string name = SlashesToBackslashes(Value).substr(0, MaxDatabaseTextLength);
    if (ComponentState().Contains(csReading)) {
        FDatabaseName = name;
        return;
    }
    if (name == FDatabaseName) return;
    CheckDisconnected();
    if (!name.empty() && !FTemporary && HasPathPart(name))
        DatabaseError("Database name '" + name + "' is not valid");
    CheckDuplicateName(name);
    FDatabaseName = name;
}

void TVARNOKDatabase::SetDirectory(const std::string& Value) {
    const std::string folder = SlashesToBackslashes(Value);
    if (ComponentState().Contains(csReading)) {
        FDirectory = folder;
        return;
    }
    if (folder == FDirectory) return;
    CheckDisconnected();
    FDirectory = RemoveTrailingBackslashes(folder);
}

void TVARNOKDatabase::SetRemoteDatabase(const std::string& Value) {
    const std::string name = RemoveOuterBackslashes(SlashesToBackslashes(Value));
    if (ComponentState().Contains(csReading)) {
        FRemoteDatabase = name;
        return;
    }
    if (name == FRemoteDatabase) return;
    CheckDisconnected();
    FRemoteDatabase = name;
}

void TVARNOKDatabase::SetKeepConnection(bool Value) {
    if (Value == FKeepConnection) return;
    FKeepConnection = Value;
    if (!Value && FUseCount == 0) Close();
}

void TVARNOKDatabase::SetKeepTablesOpen(bool Value) {
    CheckDisconnected();
    FKeepTablesOpen = Value;
}

void TVARNOKDatabase::SetSessionName(const std::string& Value) {
    if (ComponentState().Contains(csReading)) {
        FSessionName = Value;
        return;
    }
    if (Value == FSessionName) return;
    CheckDisconnected();
    FSessionName = Value;
    BindSession(false);
}

// ---------------------------------------------------------------- connecting

void TVARNOKDatabase::DoConnect() {
    if (FDataDirectory != nullptr) return;
    if (FDatabaseName.empty() && !FTemporary) DatabaseError("Database name is missing");
    BindSession(true);
    FSession->SetActive(true);
    TDataSession* session = FSession->DataSession();
    // A session still being read from a form only stored its Active value.
    if (session == nullptr) DatabaseError("Cannot perform this operation on an inactive session");

    TDataDirectory* directory = nullptr;
    if (session->IsRemote()) {
        directory = session->OpenDatabase(FRemoteDatabase, {}, FKeepTablesOpen, false, false);
    } else if (IsMemoryDatabaseName(FDatabaseName)) {
        const std::string name = RemoveOuterBackslashes(FDatabaseName);
        std::string folder;
        session->DoResolveDatabase(name, folder, MaxDatabaseTextLength);
        directory = session->OpenDatabase(name, folder, FKeepTablesOpen, false, false);
    } else {
        directory = session->OpenDatabase(RemoveOuterBackslashes(FDatabaseName), FDirectory,
                                          FKeepTablesOpen, false, false);
    }
    FDataDirectory = directory;
    FAttached = false;
}

void TVARNOKDatabase::DoDisconnect() {
    if (FDataDirectory == nullptr) return;
    CloseDataSets();
    if (FAttached) {
        FAttached = false;  // the database object stays with the one that opened it
    } else if (FSession != nullptr && FSession->DataSession() != nullptr) {
        FSession->DataSession()->CloseDatabase(FDataDirectory, false);
    }
    FDataDirectory = nullptr;
    FUseCount = 0;
}

void TVARNOKDatabase::CloseDataSets() {
    // Closing may unregister a dataset, or others: re-clamp each step.
    for (int i = DataSetCount(); i-- > 0;) {
        if (i >= DataSetCount()) continue;
        // A bound dataset also lets go of what it holds on the database while
        // closed (a query's prepared statement, which the database would free).
        if (auto* bound = dynamic_cast<TVARNOKDBDataSet*>(DataSets(i))) bound->CloseDataSet();
        else DataSets(i)->Close();
    }
}

void TVARNOKDatabase::AttachDirectory(TDataDirectory* Directory) {
    CheckDisconnected();
    FDataDirectory = Directory;
    FAttached = true;
    FDatabaseName = Directory->GetDatabaseName();
    FDirectory = RemoveTrailingBackslashes(Directory->GetPath());
}

// ---------------------------------------------------------------- transactions

bool TVARNOKDatabase::InTransaction() const {
    return FDataDirectory != nullptr && FDataDirectory->InTransaction;
}

void TVARNOKDatabase::StartTransaction(const std::vector<std::string>& Tables) {
    CheckConnected();
    if (FDataDirectory->InTransaction)
        DatabaseError("Database '" + FDatabaseName + "' already has an active transaction");
    FDataDirectory->StartTransaction(Tables);
}

void TVARNOKDatabase::Commit(bool ForceFlush) {
    CheckConnected();
    if (!FDataDirectory->InTransaction)
        DatabaseError("Database '" + FDatabaseName + "' has no active transaction");
    FDataDirectory->Commit(ForceFlush, true);
}

void TVARNOKDatabase::Rollback() {
    CheckConnected();
    if (!FDataDirectory->InTransaction)
        DatabaseError("Database '" + FDatabaseName + "' has no active transaction");
    FDataDirectory->Rollback();
}

}  // namespace varnok4

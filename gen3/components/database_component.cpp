// The database component, and the database management of the session component.
#include "gen3/components/database_component.h"

#include <algorithm>

#include "gen3/engine/tables/data_directory.h"
#include "gen3/engine/tables/data_session.h"
#include "gen4/support/collation.h"
#include "gen4/support/text_utils.h"

namespace varnok3 {

using namespace platform;

namespace {

// Longer text is cut without an error. SetDatabaseName cuts the name before storing it, while the
// folder and the server name are stored whole and cut only when Open hands them to the engine
// session.
constexpr size_t MaxDatabaseTextLength = 255;

std::string Bounded(const std::string& text) { return text.substr(0, MaxDatabaseTextLength); }

// The duplicate check in ValidateName and the session's lookups share this comparison, so a name
// that one of them takes as equal is equal for the others too.
bool SameName(const std::string& a, const std::string& b) { return varnok4::CompareNamesNoCase(a, b) == 0; }

// A database name that is a folder rather than a name: it holds a drive or a
// folder separator. Texts are single-byte, so no byte is a lead byte.
bool IsPathName(const std::string& name) { return name.find_first_of(":\\/") != std::string::npos; }

// The session of that name: the default session for an empty name. Required:
// none raises "Session name %s is not valid.".
TVARNOKSession* SessionNamed(const std::string& name, bool required) {
    // Without a session list an optional lookup gives null, which CheckSessionName takes as "keep
    // the present binding".
    TVARNOKSessionList* list = Sessions();
    if (list != nullptr) return required ? list->GetSession(name) : list->FindSession(name);
    if (required) DatabaseError("Session name " + name + " is not valid.");
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- creation and release

TVARNOKDatabase::TVARNOKDatabase(TComponent* AOwner) : TComponent(AOwner) {
    // The cast also gives null for a null owner. With no default session either, the database
    // stays unbound and FSessionName empty until a later CheckSessionName finds a session.
    TVARNOKSession* session = dynamic_cast<TVARNOKSession*>(AOwner);
    if (session == nullptr) session = DefaultSessionComponent();
    if (session != nullptr) {
        FSessionName = session->SessionName();
        BindSession(session);
    }
}

// BeforeDestruction sets FSession to null, so after the normal path there is nothing left to do
// here.
TVARNOKDatabase::~TVARNOKDatabase() {
    // Freed without BeforeDestruction: the session must not keep it.
    if (FSession != nullptr) FSession->RemoveDatabase(this);
}

void TVARNOKDatabase::BeforeDestruction() {
    // Closing comes first because Close gives the directory back through FSession's engine
    // session; once FSession is null it could only drop the pointer and the reference would stay
    // taken.
    Close();
    if (FSession != nullptr) {
        TVARNOKSession* session = FSession;
        // Cleared before the removal, so that a handler told of it already sees a database without
        // a session.
        FSession = nullptr;
        session->RemoveDatabase(this);
        RemoveFreeNotification(session);
    }
    TComponent::BeforeDestruction();
}

const std::string& TVARNOKDatabase::EngineVersion() const {
    static const std::string version = ComponentsVersionText;
    return version;
}

// Leaves the old list before joining the new one, so a database moved this way is never in two
// lists. FSession is set before AddDatabase because that call notifies a handler, which may ask
// the database for its session.
void TVARNOKDatabase::BindSession(TVARNOKSession* Session) {
    if (Session == FSession) return;
    if (FSession != nullptr) {
        FSession->RemoveDatabase(this);
        RemoveFreeNotification(FSession);
    }
    FSession = Session;
    if (Session != nullptr) {
        // Makes the session's end arrive in Notification, which compares the component going away
        // with FSession.
        FreeNotification(Session);
        Session->AddDatabase(this);
    }
}

void TVARNOKDatabase::ForgetSession() {
    if (FSession == nullptr) return;
    Close();
    TVARNOKSession* session = FSession;
    FSession = nullptr;
    session->RemoveDatabase(this);
}

// ---------------------------------------------------------------- checks and names

void TVARNOKDatabase::CheckActive() const {
    if (FDirectory == nullptr) DatabaseError("Cannot perform this operation on a closed database.");
}

void TVARNOKDatabase::CheckInactive() const {
    if (FDirectory != nullptr) DatabaseError("Cannot perform this operation on an open database.");
}

// A temporary database may have an empty name; FindDatabase makes the same exception.
void TVARNOKDatabase::CheckDatabaseName() const {
    if (FDatabaseName.empty() && !FTemporary) DatabaseError("Database name is missing.");
}

// Binds first and validates second, because names are unique only within one session and must be
// checked against the list the database has just joined. An optional lookup that finds nothing
// keeps the present session.
void TVARNOKDatabase::CheckSessionName(bool Required) {
    TVARNOKSession* session = SessionNamed(FSessionName, Required);
    if (session != nullptr && session != FSession) BindSession(session);
    try {
        ValidateName(FDatabaseName);
    } catch (...) {
        // The database is already in the session's list, so a clashing name must not stay on it.
        // The caller still gets the error.
        FDatabaseName.clear();
        throw;
    }
    // Activation is last, so a clashing name does not activate the session.
    if (Required) FSession->SetActive(true);
}

// Another database with the same name is accepted if both share handles, freed if it is temporary
// and unused, and an error otherwise. For example, a temporary "Sales" kept open with use count 0
// gives way to a declared "Sales", but with use count 1 the declared one is refused.
void TVARNOKDatabase::ValidateName(const std::string& Name) {
    if (Name.empty() || FSession == nullptr) return;
    // Freeing one changes the session's list: look again from the start.
    for (bool again = true; again;) {
        again = false;
        for (int i = 0; i < FSession->DatabaseCount(); ++i) {
            TVARNOKDatabase* other = FSession->Databases(i);
            if (other == this || other->ComponentState().Contains(csDestroying)) continue;
            if (!SameName(other->FDatabaseName, Name)) continue;
            if (FHandleShared && other->FHandleShared) continue;
            if (!other->FTemporary || other->FUseCount > 0)
                DatabaseError("Database name " + Name + " already exists.");
            FreeComponent(other);
            again = true;
            break;
        }
    }
}

void TVARNOKDatabase::SetDatabaseName(const std::string& Value) {
    const std::string name = varnok4::SlashesToBackslashes(Bounded(Value));
    // While a form is being read the name is stored unchecked, since the session name may not have
    // been read yet. Loaded then runs the duplicate check through CheckSessionName.
    if (ComponentState().Contains(csReading)) {
        FDatabaseName = name;
        return;
    }
    // Setting the present value again is accepted even while open; a real change needs a closed
    // database.
    if (name == FDatabaseName) return;
    CheckInactive();
    if (!name.empty() && !FTemporary && IsPathName(name)) DatabaseError("Database name " + name + " is not valid.");
    ValidateName(name);
    FDatabaseName = name;
}

void TVARNOKDatabase::SetDirectory(const std::string& Value) {
    const std::string folder = varnok4::SlashesToBackslashes(Value);
    if (ComponentState().Contains(csReading)) {
        FDirectoryName = folder;
        return;
    }
    if (folder == FDirectoryName) return;
    CheckInactive();
    FDirectoryName = folder;
}

void TVARNOKDatabase::SetRemoteDatabase(const std::string& Value) {
    // Slashes are converted first so that outer ones are stripped as well: "/srv/sales/" becomes
    // "\srv\sales\" and then "srv\sales".
    const std::string name = varnok4::RemoveOuterBackslashes(varnok4::SlashesToBackslashes(Value));
    if (ComponentState().Contains(csReading)) {
        FRemoteDatabase = name;
        return;
    }
    if (name == FRemoteDatabase) return;
    CheckInactive();
    FRemoteDatabase = name;
}

void TVARNOKDatabase::SetSessionName(const std::string& Value) {
    if (ComponentState().Contains(csReading)) {
        FSessionName = Value;
        return;
    }
    // The closed check comes before the comparison here, so even repeating the present name raises
    // while the database is open.
    CheckInactive();
    if (Value == FSessionName) return;
    FSessionName = Value;
    CheckSessionName(false);
}

void TVARNOKDatabase::SetKeepConnection(bool Value) {
    if (Value == FKeepConnection) return;
    FKeepConnection = Value;
    // The session's OpenDatabase raises the use count and a plain Open does not, so a database
    // opened by Open or SetConnected has count 0 and closes here.
    if (!Value && FUseCount == 0) Close();
}

void TVARNOKDatabase::SetConnected(bool Value) {
    // Opening needs the name, folder and session, which may come later in the form, so the wish is
    // only remembered until Loaded.
    if (ComponentState().Contains(csReading)) {
        FStreamedConnected = Value;
        return;
    }
    if (Value) Open();
    else Close();
}

void TVARNOKDatabase::Loaded() {
    TComponent::Loaded();
    if (FStreamedConnected) Open();
    else CheckSessionName(false);
}

void TVARNOKDatabase::Notification(TComponent* AComponent, TOperation Operation) {
    TComponent::Notification(AComponent, Operation);
    if (Operation != opRemove || AComponent == nullptr || AComponent != FSession) return;
    // The default session is left out because rebinding to the default session would pick the very
    // one that is going.
    if (FSession->IsDefault()) return;
    // SetSessionName refuses an open database, so it has to be closed first.
    Close();
    // Binds to the default session.
    SetSessionName({});
}

// ---------------------------------------------------------------- opening and closing

void TVARNOKDatabase::Open() {
    if (FDirectory != nullptr) return;
    // Runs while the database is still closed and before any check, so the handler can still set
    // the name, folder or session.
    if (BeforeConnect) BeforeConnect(this);
    CheckDatabaseName();
    CheckSessionName(true);
    if (FHandleShared && OpenFromExisting()) return;
    TSessionLockGuard guard(*FSession);
    TDataSession* session = FSession->DataSession();
    if (session == nullptr) return;
    if (FSession->SessionType() == stRemote) {
        FDirectory = &session->OpenDatabase(Bounded(FRemoteDatabase), {}, false);
    } else {
        // A path name goes to the engine as a folder only. OpenDatabase("C:\Data") in a local
        // session sets both the name and the folder to "C:\Data"; here the name becomes empty and
        // the folder is passed on.
        const std::string name = IsPathName(FDatabaseName) ? std::string() : FDatabaseName;
        FDirectory = &session->OpenDatabase(Bounded(name), Bounded(FDirectoryName), false);
    }
    FSession->DBNotification(0, this);
}

bool TVARNOKDatabase::OpenFromExisting() {
    // The search takes connected databases only, so a closed database looking for a partner does
    // not find itself.
    TDataDirectory* directory = FSession->FindSharedDirectory(FDatabaseName);
    if (directory == nullptr) return false;
    // Our own reference: the directory stays open until its owner and this
    // database have both let go.
    directory->AddReference();
    FDirectory = directory;
    FBorrowed = true;
    return true;
}

void TVARNOKDatabase::Close() {
    if (FDirectory == nullptr || FClosing) return;
    if (FSession != nullptr) FSession->DBNotification(1, this);
    // Datasets closed below may give their use back through the session's CloseDatabase, which
    // sees this flag and neither closes nor frees the database a second time. If a dataset fails
    // to close, the flag is reset and the directory kept, so Close can be called again.
    FClosing = true;
    try {
        CloseDataSets();
    } catch (...) {
        FClosing = false;
        throw;
    }
    FClosing = false;
    FBorrowed = false;
    if (FSession != nullptr && FSession->DataSession() != nullptr)
        FSession->DataSession()->CloseDatabase(FDirectory, false);
    FDirectory = nullptr;
    FUseCount = 0;
}

void TVARNOKDatabase::CloseDataSets() {
    while (!FDataSets.empty()) {
        const size_t before = FDataSets.size();
        TDatabaseDataSet* dataSet = FDataSets.back();
        dataSet->CloseDataSet();
        // A dataset that stays registered after closing must not stop the loop.
        if (FDataSets.size() == before && FDataSets.back() == dataSet) FDataSets.pop_back();
    }
}

void TVARNOKDatabase::RegisterDataSet(TDatabaseDataSet* DataSet) {
    // A second registration is ignored, so one UnregisterDataSet is enough to take the dataset off
    // the list.
    if (std::find(FDataSets.begin(), FDataSets.end(), DataSet) == FDataSets.end()) FDataSets.push_back(DataSet);
}

void TVARNOKDatabase::UnregisterDataSet(TDatabaseDataSet* DataSet) {
    auto it = std::find(FDataSets.begin(), FDataSets.end(), DataSet);
    if (it != FDataSets.end()) FDataSets.erase(it);
}

// ---------------------------------------------------------------- transactions

bool TVARNOKDatabase::InTransaction() const { return FDirectory != nullptr && FDirectory->InTransaction(); }

void TVARNOKDatabase::StartTransaction() {
    CheckActive();
    // The transaction belongs to the directory, so databases sharing one directory share its
    // transaction, and starting one through the second database raises while the first has one
    // running.
    if (FDirectory->InTransaction())
        DatabaseError("Database " + FDatabaseName + " already has an active transaction.");
    FDirectory->StartTransaction(false);
}

void TVARNOKDatabase::Commit(bool Flush) {
    CheckActive();
    EndTransaction(true, Flush);
}

void TVARNOKDatabase::Rollback() {
    CheckActive();
    EndTransaction(false, false);
}

void TVARNOKDatabase::EndTransaction(bool DoCommit, bool Flush) {
    // Tests the directory itself because this method is public and can be reached without the
    // CheckActive of Commit and Rollback.
    if (FDirectory == nullptr || !FDirectory->InTransaction())
        DatabaseError("Database " + FDatabaseName + " has no active transaction.");
    if (DoCommit) FDirectory->Commit(true, Flush, false);
    else FDirectory->Rollback(false);
}

// ---------------------------------------------------------------- the session's databases

void TVARNOKSession::AddDatabase(TVARNOKDatabase* Database) {
    if (std::find(FDatabases.begin(), FDatabases.end(), Database) != FDatabases.end()) return;
    FDatabases.push_back(Database);
    DBNotification(2, Database);
}

void TVARNOKSession::RemoveDatabase(TVARNOKDatabase* Database) {
    auto it = std::find(FDatabases.begin(), FDatabases.end(), Database);
    if (it == FDatabases.end()) return;
    FDatabases.erase(it);
    DBNotification(3, Database);
}

void TVARNOKSession::DBNotification(int Code, TVARNOKDatabase* Database) {
    // The codes sent from here are 0 after Open has got a directory of its own, 1 at the start of
    // Close while the directory is still held, 2 after joining the list and 3 after leaving it.
    if (OnDatabaseNotify) OnDatabaseNotify(Code, Database);
}

TVARNOKDatabase* TVARNOKSession::FindDatabase(const std::string& Name) const {
    for (TVARNOKDatabase* database : FDatabases) {
        // Unnamed databases that are not temporary are passed over, otherwise an empty name would
        // match the first of them.
        if (database->DatabaseName().empty() && !database->Temporary()) continue;
        if (SameName(database->DatabaseName(), Name)) return database;
    }
    return nullptr;
}

TVARNOKDatabase* TVARNOKSession::FindOwnedDatabase(const std::string& Name, TComponent* Owner) const {
    // Several databases in a session may carry one name when they share handles, so the one
    // belonging to the asking owner is preferred. Failing that, the first with the name is taken,
    // whoever owns it.
    if (Owner != nullptr) {
        for (TVARNOKDatabase* database : FDatabases)
            if (database->Owner() == Owner && database->HandleShared() && SameName(database->DatabaseName(), Name))
                return database;
    }
    return FindDatabase(Name);
}

TDataDirectory* TVARNOKSession::FindSharedDirectory(const std::string& Name) const {
    for (TVARNOKDatabase* database : FDatabases)
        if (database->Connected() && database->HandleShared() && SameName(database->DatabaseName(), Name))
            return database->DataDirectory();
    return nullptr;
}

TVARNOKDatabase* TVARNOKSession::OpenDatabase(const std::string& Name, TComponent* Owner) {
    TSessionLockGuard guard(*this);
    TVARNOKDatabase* database = FindOwnedDatabase(Name, Owner);
    TVARNOKDatabase* made = nullptr;
    try {
        if (database == nullptr) {
            made = CreateOwned<TVARNOKDatabase>(*this);
            // Set before the name, because SetDatabaseName takes a path name only from a temporary
            // database.
            made->FTemporary = true;
            made->SetDatabaseName(Name);
            if (!SameName(Name, "Memory")) {
                if (FSessionType == stRemote) made->SetRemoteDatabase(Name);
                else made->SetDirectory(Name);
            } else if (FSessionType == stRemote) {
                made->SetRemoteDatabase(Name);
            }
            made->SetKeepConnection(FKeepConnections);
            database = made;
        }
        database->Open();
    } catch (...) {
        // Only a database made in this call is freed; one that was already in the list stays as it
        // was.
        if (made != nullptr) FreeComponent(made);
        throw;
    }
    // Counted only after a successful Open. Each successful call is to be matched by one
    // CloseDatabase.
    ++database->FUseCount;
    return database;
}

void TVARNOKSession::CloseDatabase(TVARNOKDatabase* Database) {
    if (Database == nullptr) return;
    if (Database->FUseCount > 0) --Database->FUseCount;
    // With count 2 the first call only lowers it to 1. The second reaches 0 and, unless the
    // connection is kept, closes a declared database or frees a temporary one.
    if (Database->FUseCount > 0 || Database->FKeepConnection || Database->FClosing) return;
    if (!Database->FTemporary) Database->Close();
    else if (!Database->ComponentState().Contains(csDestroying)) FreeComponent(Database);
}

}  // namespace varnok3

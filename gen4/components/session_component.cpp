// The session component: settings, activation, names and its databases.
#include "gen4/components/session_component.h"

#include <algorithm>
#include <atomic>

#include "gen4/components/database_component.h"
#include "gen4/components/params.h"
#include "gen4/components/session_bridges.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/support/collation.h"
#include "gen4/support/memory.h"
#include "gen4/support/text_utils.h"

namespace varnok4 {

using namespace platform;

namespace {

// The component keeps its settings in fields of its own, so they can be set before an engine
// session exists. StartSession creates the engine session and copies the settings into it;
// StopSession closes the databases first, then releases it. In between, FSession decides what a
// setter does: some settings are written through at once, others are refused while the session is
// active. AttachSession goes the other way and reads the settings from an engine session that
// belongs to someone else. An automatic session name is derived from the component name and spread
// to the owner's other components, and databases opened by name are counted until their last user
// closes them.
constexpr const char* ActiveSessionMessage = "Cannot perform this operation on an active session";
constexpr const char* InactiveSessionMessage = "Cannot perform this operation on an inactive session";

// The maximum rejects and the two minimums clamp: SetProgressSteps(150) changes nothing, while
// SetRemoteTimeout(10) stores 60.
constexpr uint16_t MaxProgressSteps = 100;
constexpr uint16_t MinRemoteTimeout = 60;       // s
constexpr uint16_t MinRemotePingInterval = 30;  // s

// The number at the end of an engine session's name: one per component ever
// made, so no two live components share one.
std::atomic<uint64_t> LastSessionSerial{0};

// Shorter text passes unchanged. The cut is applied on the way to the engine, so the component's
// own field keeps the full text.
std::string CutSessionText(const std::string& text) { return text.substr(0, MaxSessionTextLength); }

}  // namespace

// ---------------------------------------------------------------- creation and release

TVARNOKSession::TVARNOKSession(TComponent* AOwner) : TComponent(AOwner) {
    // Checked before registering: a constructor that throws runs no destructor of this class, so
    // nothing would take the component off the engine's list again.
    CheckOwnerAutoSession(false);
    TVARNOKEngine& engine = RequireGlobalEngine();
    // The increment is atomic and yields the new value, so the first component gets 1 and
    // components made on different threads still get different serials.
    FSerial = ++LastSessionSerial;
    FProcedureParams = std::make_unique<TVARNOKParams>(this);
    engine.RegisterSession(this);
    FRegistered = true;
}

// After a normal release BeforeDestruction has already unregistered the component and emptied the
// list, which leaves the wiping of the two stored passwords. The loop over the databases ends
// because LeaveSession takes the database off FDatabases.
TVARNOKSession::~TVARNOKSession() {
    // Freed without BeforeDestruction (a construction that failed after the
    // constructor): the list must not keep it.
    if (FRegistered) {
        // The engine may already be gone at this point, so its absence is accepted here instead of
        // raising as RequireGlobalEngine would be expected to do.
        if (TVARNOKEngine* engine = GetGlobalEngine()) engine->UnregisterSession(this);
    }
    while (!FDatabases.empty()) FDatabases.back()->LeaveSession();
    WipeText(FRemotePassword);
    WipeText(FRemoteEncryptionPassword);
}

void TVARNOKSession::BeforeDestruction() {
    // The session is stopped first, while the component is still whole, because StopSession closes
    // databases and runs OnShutdown.
    if (Active()) StopSession();
    TVARNOKEngine* engine = GetGlobalEngine();
    if (engine != nullptr) {
        // The number has to go back to the engine before FSessionNumber is reset to -1 below.
        // Clearing FRegistered afterwards keeps the destructor from unregistering a second time.
        if (FAutoSessionName) engine->ReleaseAutoSessionNumber(FSessionNumber);
        if (FRegistered) engine->UnregisterSession(this);
    }
    FSessionNumber = -1;
    FRegistered = false;
    // Tells the databases bound here, which bind to the default session (to
    // none when this is the default session).
    TComponent::BeforeDestruction();
    while (!FDatabases.empty()) FDatabases.back()->LeaveSession();
    ForgetDefaultSession(this);
}

void TVARNOKSession::DeactivateSession() {
    if (Active()) StopSession();
}

void TVARNOKSession::FreeSession() { FreeComponent(this); }

// ---------------------------------------------------------------- activation

const std::string& TVARNOKSession::EngineVersion() const {
    // One string serves all components, so the returned reference outlives the component it was
    // asked from.
    static const std::string version = EngineVersionText;
    return version;
}

void TVARNOKSession::SetActive(bool Value) {
    // While the component is being read, its name and other settings may not have arrived yet, so
    // the wish is noted and Loaded carries it out.
    if (ComponentState().Contains(csReading)) {
        FStreamedActive = Value;
        return;
    }
    if (Value == Active()) return;
    if (Value) StartSession();
    else StopSession();
}

void TVARNOKSession::StartSession() {
    TVARNOKEngine& engine = RequireGlobalEngine();
    if (engine.EngineType() == etServer && FSessionType == stRemote)
        DatabaseError("Cannot activate a remote session with the server engine");
    engine.SetActive(true);
    // Runs before the name check and before any setting is copied, so the handler can still supply
    // the name or change settings for this start.
    if (OnStartup) OnStartup(this);
    if (FSessionName.empty()) DatabaseError("Session name is missing");
    TVARNOKSession* defaultSession = GetDefaultSession();
    // The default session is started ahead of any other. When it starts itself, the comparison
    // with this stops the recursion.
    if (defaultSession != nullptr && defaultSession != this) defaultSession->SetActive(true);

    // From here on a failure goes through StopSession, which frees the engine session and also
    // runs OnShutdown, matching the OnStartup already run.
    FSession = engine.DataEngine().CreateSession();
    try {
        TDataSession& session = *FSession;
        // The serial keeps labels distinct even for equal names: a session named Main with serial
        // 3 is labelled Main_3.
        session.SetSessionLabel(FSessionName + "_" + std::to_string(FSerial));
        session.SetPrivateDir(CutSessionText(FPrivateDir));
        session.SetStrictChangeDetection(FStrictChangeDetection);
        session.SetForceBufferFlush(FForceBufferFlush);
        session.SetLockRetryCount(FLockRetryCount);
        session.SetLockWaitTime(FLockWaitTime);
        session.SetLockProtocol(FLockProtocol);
        session.SetProgressSteps(FProgressSteps);
        // The bridge casts its context straight back to TVARNOKSession, so the pointer handed over
        // must be this component and not one of its bases.
        session.SetPasswordHook(this, &PasswordBridge);
        session.SetLocalAccess(true);
        if (FSessionType == stLocal) session.SetSessionType(stLocal);
        else ConnectRemote();
    } catch (...) {
        StopSession();
        throw;
    }
}

void TVARNOKSession::ConnectRemote() {
    // All connection settings are in place before Connect. Nothing is undone here when a step
    // raises, apart from the password and the login hook; StartSession's handler stops the
    // session.
    TDataSession& session = *FSession;
    session.SetRemoteEncryption(FRemoteEncryption);
    session.SetRemoteEncryptionPassword(FRemoteEncryptionPassword);
    session.SetRemoteCompression(FRemoteCompression);
    session.SetRemoteHost(FRemoteHost);
    session.SetRemoteAddress(FRemoteAddress);
    session.SetRemotePort(FRemotePort);
    session.SetRemoteService(FRemoteService);
    session.SetRemoteTrace(FRemoteTrace);
    session.SetRemoteUser(FRemoteUser);
    session.SetRemotePassword(FRemotePassword);
    session.SetRemoteTimeout(FRemoteTimeout);
    session.SetRemotePing(FRemotePing);
    session.SetRemotePingInterval(FRemotePingInterval);
    session.SetSessionType(stRemote);
    session.Connect();
    // The bridges must be in place before Login, which may need RemoteLoginBridge to ask for the
    // user name and password.
    InstallRemoteBridges(true);
    // The login hook is asked only while logging in; the engine session's copy
    // of the password is wiped as soon as the login is over, whatever its end.
    try {
        session.Login();
    } catch (...) {
        session.SetRemotePassword({});
        session.SetOnRemoteLogin(nullptr, nullptr);
        throw;
    }
    // FRemotePassword stays in the component, so a later activation can log in again without being
    // given the password anew.
    session.SetRemotePassword({});
    try {
        session.SendSessionParams();
    } catch (...) {
        session.SetOnRemoteLogin(nullptr, nullptr);
        throw;
    }
    // The remaining remote bridges stay installed until StopSession removes them.
    session.SetOnRemoteLogin(nullptr, nullptr);
}

void TVARNOKSession::InstallRemoteBridges(bool Install) {
    TDataSession& session = *FSession;
    // Removal clears the context together with the routine, so no hook keeps a pointer to this
    // component.
    void* context = Install ? this : nullptr;
    session.SetOnRemoteSendProgress(context, Install ? &RemoteSendProgressBridge : nullptr);
    session.SetOnRemoteReceiveProgress(context, Install ? &RemoteReceiveProgressBridge : nullptr);
    session.SetOnRemoteTrace(context, Install ? &RemoteTraceBridge : nullptr);
    session.SetOnRemoteTimeout(context, Install ? &RemoteTimeoutBridge : nullptr);
    session.SetOnRemoteReconnect(context, Install ? &RemoteReconnectBridge : nullptr);
    session.SetOnRemoteLogin(context, Install ? &RemoteLoginBridge : nullptr);
    session.SetOnRemoteProcedureProgress(context, Install ? &RemoteProcedureProgressBridge : nullptr);
}

void TVARNOKSession::StopSession() {
    // A database may free or unbind others while it closes: re-clamp each step.
    for (size_t i = FDatabases.size(); i-- > 0;) {
        // Going backwards visits each remaining entry even when entries vanish. With three
        // databases, if closing the one at 2 leaves a single entry, index 1 is skipped and index 0
        // is still closed.
        if (i >= FDatabases.size()) continue;
        TVARNOKDatabase* database = FDatabases[i];
        // Temporary databases were made by OpenDatabase and end with the session. One that is
        // already being destroyed is just closed, since freeing it here would destroy it twice.
        if (database->FTemporary && !database->ComponentState().Contains(csDestroying))
            FreeComponent(database);
        else
            database->Close();
    }
    TDataSession* session = FSession;
    if (FAttached) {
        // The engine session is its owner's; only the bridge to this component goes.
        FAttached = false;
        const auto& hook = session->Hooks().PasswordHook;
        // The owner may have installed another password hook since the attachment; that one must
        // stay.
        if (hook.Context == this && hook.Routine == &PasswordBridge)
            session->SetPasswordHook(nullptr, nullptr);
    } else {
        if (session->IsRemote()) {
            // Logout comes before the bridges are removed, so events raised during it still reach
            // the component's handlers.
            session->Logout();
            InstallRemoteBridges(false);
        }
        session->Engine().FreeSession(session);
    }
    // Cleared before OnShutdown, so the handler cannot reach the released engine session through
    // this component.
    FSession = nullptr;
    if (OnShutdown) OnShutdown(this);
}

void TVARNOKSession::AttachSession(TDataSession* Session) {
    // An engine session this component already holds would be lost if FSession were overwritten.
    // Session must not be null, as its label is read at once.
    CheckInactive();
    FSession = Session;
    FAttached = true;
    // The fields are filled directly: going through the setters would write each value back to the
    // engine session it was just read from.
    FSessionName = Session->SessionLabel();
    FPrivateDir = Session->GetPrivateDir();
    FStrictChangeDetection = Session->StrictChangeDetection();
    FForceBufferFlush = Session->ForceBufferFlush();
    FLockRetryCount = Session->LockRetryCount();
    FLockWaitTime = Session->LockWaitTime();
    FLockProtocol = Session->LockProtocol();
    FProgressSteps = Session->ProgressSteps();
    Session->SetPasswordHook(this, &PasswordBridge);
    // The engine session it wraps frees it; the engine component's list keeps
    // only the components that own their engine sessions.
    if (FRegistered) {
        RequireGlobalEngine().UnregisterSession(this);
        FRegistered = false;
    }
}

void TVARNOKSession::CheckActive() const {
    if (!Active()) DatabaseError(InactiveSessionMessage);
}

void TVARNOKSession::CheckInactive() const {
    if (Active()) DatabaseError(ActiveSessionMessage);
}

// ---------------------------------------------------------------- names

void TVARNOKSession::SetSessionName(const std::string& Value) {
    if (Value == FSessionName) return;
    if (ComponentState().Contains(csReading)) {
        // Taken without checks during reading; an empty name is caught later, when StartSession
        // runs.
        FSessionName = Value;
        return;
    }
    // While the name is automatic, UpdateAutoSessionName is the one way in, and it raises
    // FUpdatingAutoSessionName for the length of its call.
    if (FAutoSessionName && !FUpdatingAutoSessionName)
        DatabaseError("Cannot perform this operation on the active auto-session");
    CheckInactive();
    // An empty name skips the duplicate check, so several inactive sessions may be unnamed at the
    // same time.
    if (!Value.empty()) {
        TVARNOKSession* other = RequireGlobalEngine().FindSession(Value);
        if (other != nullptr && other != this)
            DatabaseError("Session name '" + Value + "' already exists");
    }
    FSessionName = Value;
}

void TVARNOKSession::SetAutoSessionName(bool Value) {
    if (Value == FAutoSessionName) return;
    TVARNOKEngine& engine = RequireGlobalEngine();
    // Turning the automatic name off returns the number but leaves the last generated name in
    // place as an ordinary one.
    if (!Value) {
        engine.ReleaseAutoSessionNumber(FSessionNumber);
        FSessionNumber = -1;
        FAutoSessionName = false;
        return;
    }
    CheckInactive();
    CheckOwnerAutoSession(true);
    // The number is needed to build the name. If the name is refused, the handler must return the
    // number itself, because BeforeDestruction releases it just when FAutoSessionName is set.
    FSessionNumber = engine.AllocateAutoSessionNumber();
    try {
        UpdateAutoSessionName();
    } catch (...) {
        // A name that could not be taken keeps no number in use.
        engine.ReleaseAutoSessionNumber(FSessionNumber);
        FSessionNumber = -1;
        throw;
    }
    FAutoSessionName = true;
    // The other components of the owner get the name last, once it has been accepted as unique.
    SetSessionNames();
}

void TVARNOKSession::UpdateAutoSessionName() {
    FUpdatingAutoSessionName = true;
    try {
        // Numbers count from 0 and names from 1: a component called Session with number 0 becomes
        // Session_1.
        SetSessionName(Name() + "_" + std::to_string(FSessionNumber + 1));
    } catch (...) {
        // The flag must fall on the failing path too, or a later manual rename would slip past the
        // guard in SetSessionName.
        FUpdatingAutoSessionName = false;
        throw;
    }
    FUpdatingAutoSessionName = false;
}

void TVARNOKSession::SetSessionNames() {
    TComponent* owner = Owner();
    if (owner == nullptr) return;
    for (int i = 0; i < owner->ComponentCount(); ++i) {
        auto* client = dynamic_cast<TSessionNameClient*>(owner->Components(i));
        // Names that differ in case alone count as equal, so such a client is left untouched
        // instead of being given the name again.
        if (client != nullptr && CompareNamesNoCase(client->SessionName(), FSessionName) != 0)
            client->SetSessionName(FSessionName);
    }
}

void TVARNOKSession::CheckOwnerAutoSession(bool BecomingAutomatic) const {
    TComponent* owner = Owner();
    if (owner == nullptr) return;
    for (int i = 0; i < owner->ComponentCount(); ++i) {
        auto* other = dynamic_cast<const TVARNOKSession*>(owner->Components(i));
        if (other == nullptr || other == this) continue;
        // Becoming automatic is refused when any other session shares the owner, while a plain new
        // session is refused just beside an automatic one. Two plain sessions can therefore share
        // an owner, but neither of them can then turn automatic.
        if (BecomingAutomatic) DatabaseError("The active auto-session can be the only active session");
        if (other->FAutoSessionName) DatabaseError("This auto-session already exists");
    }
}

void TVARNOKSession::SetName(const std::string& NewName) {
    // Compared before the base class stores the new name, after which the two would be equal. The
    // automatic name contains the component name, so it has to be built again.
    const bool changed = NewName != Name();
    TComponent::SetName(NewName);
    if (changed && FAutoSessionName) {
        UpdateAutoSessionName();
        SetSessionNames();
    }
}

void TVARNOKSession::Notification(TComponent* AComponent, TOperation Operation) {
    TComponent::Notification(AComponent, Operation);
    // SetSessionNames reaches the components present when it runs; this gives the name to those
    // inserted under the same owner later.
    if (Operation != opInsert || !FAutoSessionName || AComponent == nullptr || AComponent == this) return;
    if (Owner() == nullptr || AComponent->Owner() != Owner()) return;
    if (auto* client = dynamic_cast<TSessionNameClient*>(AComponent)) client->SetSessionName(FSessionName);
}

void TVARNOKSession::Loaded() {
    TComponent::Loaded();
    // Clients receive the name before the session is activated, so an OnStartup handler already
    // finds them bound to it.
    if (FAutoSessionName) SetSessionNames();
    if (FStreamedActive) SetActive(true);
}

// ---------------------------------------------------------------- settings

template <typename T, typename W>
void TVARNOKSession::ChangeLive(T& Field, const T& Value, W Write) {
    // The field is stored before Write runs because the callers' lambdas read the field, not
    // Value. Without an engine session the value waits for the next StartSession; an attached
    // session is written to as well.
    if (Field == Value) return;
    Field = Value;
    if (FSession != nullptr) Write(*FSession);
}

template <typename T>
void TVARNOKSession::ChangeInactive(T& Field, const T& Value) {
    // Equality is tested before activity, so assigning the current value to an active session does
    // nothing instead of raising.
    if (Field == Value) return;
    CheckInactive();
    Field = Value;
}

void TVARNOKSession::SetPrivateDir(const std::string& Value) {
    ChangeLive(FPrivateDir, Value, [&](TDataSession& s) { s.SetPrivateDir(CutSessionText(FPrivateDir)); });
}

void TVARNOKSession::SetProgressSteps(uint16_t Value) {
    if (Value > MaxProgressSteps) return;
    ChangeLive(FProgressSteps, Value, [&](TDataSession& s) { s.SetProgressSteps(FProgressSteps); });
}

void TVARNOKSession::SetForceBufferFlush(bool Value) {
    ChangeLive(FForceBufferFlush, Value, [&](TDataSession& s) { s.SetForceBufferFlush(FForceBufferFlush); });
}

void TVARNOKSession::SetStrictChangeDetection(bool Value) {
    ChangeLive(FStrictChangeDetection, Value,
               [&](TDataSession& s) { s.SetStrictChangeDetection(FStrictChangeDetection); });
}

void TVARNOKSession::SetLockRetryCount(uint8_t Value) {
    ChangeLive(FLockRetryCount, Value, [&](TDataSession& s) { s.SetLockRetryCount(FLockRetryCount); });
}

void TVARNOKSession::SetLockWaitTime(uint16_t Value) {
    ChangeLive(FLockWaitTime, Value, [&](TDataSession& s) { s.SetLockWaitTime(FLockWaitTime); });
}

void TVARNOKSession::SetLockProtocol(TLockProtocol Value) {
    ChangeLive(FLockProtocol, Value, [&](TDataSession& s) { s.SetLockProtocol(FLockProtocol); });
}

void TVARNOKSession::SetSessionType(TSessionType Value) { ChangeInactive(FSessionType, Value); }
void TVARNOKSession::SetRemoteEncryption(bool Value) { ChangeInactive(FRemoteEncryption, Value); }

void TVARNOKSession::SetRemoteEncryptionPassword(const std::string& Value) {
    // ChangeInactive is not used because the old password must be wiped before the assignment,
    // which may release its buffer unwiped. The equality test also protects a caller that passes
    // the field itself, which would otherwise be wiped before being copied.
    if (Value == FRemoteEncryptionPassword) return;
    CheckInactive();
    WipeText(FRemoteEncryptionPassword);
    FRemoteEncryptionPassword = Value;
}

void TVARNOKSession::SetRemoteCompression(uint8_t Value) {
    ChangeLive(FRemoteCompression, Value,
               [&](TDataSession& s) { s.SetRemoteCompression(FRemoteCompression); });
}

void TVARNOKSession::SetRemoteHost(const std::string& Value) { ChangeInactive(FRemoteHost, Value); }
void TVARNOKSession::SetRemoteAddress(const std::string& Value) { ChangeInactive(FRemoteAddress, Value); }
void TVARNOKSession::SetRemotePort(int32_t Value) { ChangeInactive(FRemotePort, Value); }
void TVARNOKSession::SetRemoteService(const std::string& Value) { ChangeInactive(FRemoteService, Value); }

void TVARNOKSession::SetRemoteTrace(bool Value) {
    ChangeLive(FRemoteTrace, Value, [&](TDataSession& s) { s.SetRemoteTrace(FRemoteTrace); });
}

void TVARNOKSession::SetRemoteUser(const std::string& Value) { ChangeInactive(FRemoteUser, Value); }

void TVARNOKSession::SetRemotePassword(const std::string& Value) {
    if (Value == FRemotePassword) return;
    CheckInactive();
    WipeText(FRemotePassword);
    FRemotePassword = Value;
}

void TVARNOKSession::SetRemoteTimeout(uint16_t Value) {
    // Clamped before the comparison: with 60 stored, a request for 20 becomes 60, equals the field
    // and sends nothing to the engine.
    ChangeLive(FRemoteTimeout, std::max(Value, MinRemoteTimeout),
               [&](TDataSession& s) { s.SetRemoteTimeout(FRemoteTimeout); });
}

void TVARNOKSession::SetRemotePing(bool Value) {
    ChangeLive(FRemotePing, Value, [&](TDataSession& s) { s.SetRemotePing(FRemotePing); });
}

void TVARNOKSession::SetRemotePingInterval(uint16_t Value) {
    ChangeLive(FRemotePingInterval, std::max(Value, MinRemotePingInterval),
               [&](TDataSession& s) { s.SetRemotePingInterval(FRemotePingInterval); });
}

// ---------------------------------------------------------------- table passwords

void TVARNOKSession::AddPassword(const std::string& Password) {
    CheckActive();
    // Adding and removing cut the text alike, so a password of excess length can be removed with
    // the same text it was added with.
    FSession->AddPassword(CutSessionText(Password));
}

void TVARNOKSession::RemovePassword(const std::string& Password) {
    CheckActive();
    FSession->RemovePassword(CutSessionText(Password));
}

void TVARNOKSession::RemoveAllPasswords() {
    CheckActive();
    FSession->RemoveAllPasswords();
}

// ---------------------------------------------------------------- databases

void TVARNOKSession::AddDatabase(TVARNOKDatabase* Database) {
    // A database is listed once however often it is added. The list holds plain pointers, so a
    // database must leave it before it is freed.
    if (std::find(FDatabases.begin(), FDatabases.end(), Database) == FDatabases.end())
        FDatabases.push_back(Database);
}

void TVARNOKSession::RemoveDatabase(TVARNOKDatabase* Database) {
    auto it = std::find(FDatabases.begin(), FDatabases.end(), Database);
    if (it != FDatabases.end()) FDatabases.erase(it);
}

TVARNOKDatabase* TVARNOKSession::FindDatabase(const std::string& Name) const {
    // Names are compared without regard to case and the first match wins; the result is null when
    // no database of this session matches.
    for (TVARNOKDatabase* database : FDatabases)
        if (CompareNamesNoCase(database->DatabaseName(), Name) == 0) return database;
    return nullptr;
}

TVARNOKDatabase* TVARNOKSession::OpenDatabase(const std::string& Name) {
    SetActive(true);
    TVARNOKDatabase* database = FindDatabase(Name);
    // Kept apart from database so that a failure frees just what this call created and leaves a
    // database found in the list alone.
    TVARNOKDatabase* made = nullptr;
    try {
        if (database == nullptr) {
            made = CreateOwned<TVARNOKDatabase>(*this);
            made->FTemporary = true;
            made->SetDatabaseName(Name);
            // For a remote session the name is the database on the server. For a local one, a name
            // with a path part also serves as the directory, unless it names a memory database.
            if (FSessionType == stRemote) made->SetRemoteDatabase(Name);
            else if (HasPathPart(Name) && !IsMemoryDatabaseName(Name)) made->SetDirectory(Name);
            made->SetKeepConnection(FKeepConnections);
            database = made;
        }
        database->Open();
        // Counted after Open has succeeded, so a failed call needs no CloseDatabase. Each
        // successful call should be matched by one.
        ++database->FUseCount;
    } catch (...) {
        if (made != nullptr) FreeComponent(made);
        throw;
    }
    return database;
}

void TVARNOKSession::CloseDatabase(TVARNOKDatabase* Database) {
    if (Database == nullptr) return;
    // With two users the first close takes the count from 2 to 1 and returns, and the second
    // reaches 0 and goes on. A count already at 0 is left there, so a surplus call cannot make it
    // negative.
    if (Database->FUseCount > 0) --Database->FUseCount;
    if (Database->FUseCount > 0 || Database->FKeepConnection) return;
    // A database that existed before OpenDatabase is closed but kept; one that OpenDatabase made
    // is freed, unless its destruction is already under way. With FKeepConnection set neither
    // happens here, and the database stays open until something else closes it, such as
    // StopSession.
    if (!Database->FTemporary) Database->Close();
    else if (!Database->ComponentState().Contains(csDestroying)) FreeComponent(Database);
}

}  // namespace varnok4

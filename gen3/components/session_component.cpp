// The session list and the session component: activation, settings, names,
// passwords and the remote hooks.
#include "gen3/components/session_component.h"

#include <algorithm>
#include <exception>
#include <string_view>

#include "gen3/components/database_component.h"
#include "gen3/engine/tables/engine_startup.h"
#include "gen3/support/engine_errors.h"
#include "gen4/support/collation.h"
#include "gen4/support/memory.h"
#include "gen4/support/sync.h"

namespace varnok3 {

using namespace platform;

namespace {

constexpr uint16_t MaxProgressSteps = 100;
constexpr size_t MaxSessionTextLength = 255;

// Set by ComponentsStartup and cleared by ComponentsShutdown. Code that can run outside that span
// tests it for null first.
TVARNOKSessionList* SessionList = nullptr;

// Cuts to the first 255 chars: a text of 300 gives 255, one of 10 comes back whole.
std::string Bounded(const std::string& text) { return text.substr(0, MaxSessionTextLength); }

[[noreturn]] void ActiveSessionError() { DatabaseError("Cannot perform this operation on an active session."); }

}  // namespace

// ---------------------------------------------------------------- the session list

TVARNOKSessionList::TVARNOKSessionList() {
    // Separate from the lock inside List: that one protects the vector of sessions, this one
    // serialises activation and engine work.
    SessionLock = varnok4::CriticalSectionCreate();
    varnok4::CriticalSectionInit(SessionLock);
}

TVARNOKSessionList::~TVARNOKSessionList() {
    // Sessions may take SessionLock while they deactivate, so they are freed before the critical
    // section is deleted.
    CloseAll();
    varnok4::CriticalSectionDelete(SessionLock);
    varnok4::CriticalSectionFree(SessionLock);
}

void TVARNOKSessionList::AddSession(TVARNOKSession* Session) {
    std::vector<TVARNOKSession*>& sessions = List.LockList();
    // Both conditions matter: when the default session has gone but others remain, a newcomer does
    // not take over its role. Once the list is empty again, the next session added does.
    if (sessions.empty() && Default == nullptr) {
        Default = Session;
        Session->FIsDefault = true;
    }
    // Adding a session that is already listed changes nothing, so one RemoveSession is enough to
    // take it out.
    if (std::find(sessions.begin(), sessions.end(), Session) == sessions.end()) sessions.push_back(Session);
    List.UnlockList();
}

void TVARNOKSessionList::RemoveSession(TVARNOKSession* Session) {
    List.Remove(Session);
    // No remaining session is promoted; lookups with an empty name then give nullptr.
    if (Default == Session) Default = nullptr;
}

void TVARNOKSessionList::CloseAll() {
    // The reference shows the live vector, so the loop ends because each freed session removes
    // itself through RemoveSession. With Default, A and B added in that order, B goes first, then
    // A, then Default, whose deactivation stops the engine.
    std::vector<TVARNOKSession*>& sessions = List.LockList();
    try {
        // Each session leaves the list as it goes (same thread, same lock).
        while (!sessions.empty()) FreeComponent(sessions.back());
    } catch (...) {
        List.UnlockList();
        throw;
    }
    List.UnlockList();
}

TVARNOKSession* TVARNOKSessionList::FindSession(const std::string& Name) {
    // An empty name never reaches the search, so a session that has no name yet cannot be found by
    // it. The result may still be nullptr.
    if (Name.empty()) return Default;
    std::vector<TVARNOKSession*>& sessions = List.LockList();
    TVARNOKSession* found = nullptr;
    for (TVARNOKSession* session : sessions) {
        // Case is ignored, so "default" finds the session named "Default".
        if (varnok4::CompareNamesNoCase(session->SessionName(), Name) == 0) {
            found = session;
            break;
        }
    }
    List.UnlockList();
    return found;
}

TVARNOKSession* TVARNOKSessionList::GetSession(const std::string& Name) {
    TVARNOKSession* session = FindSession(Name);
    // DatabaseError raises, so callers get a usable pointer and need no null test.
    if (session == nullptr) DatabaseError("Session name " + Name + " is not valid.");
    return session;
}

void TVARNOKSessionList::EnterSessionLock() { varnok4::CriticalSectionEnter(SessionLock); }
void TVARNOKSessionList::LeaveSessionLock() { varnok4::CriticalSectionLeave(SessionLock); }

int32_t TVARNOKSessionList::ReserveAutoNumber() {
    varnok4::CriticalSectionGuard guard(SessionLock);
    // Finding and marking the number happen under one lock, so two sessions cannot get the same
    // one. With 0 and 2 in use this gives 1, which MakeSessionName shows as the suffix "_2".
    const int number = AutoNumbers.OpenBit();
    AutoNumbers.SetBits(number, true);
    return number;
}

void TVARNOKSessionList::ReleaseAutoNumber(int32_t Number) {
    // Negative means no number was reserved (FAutoSessionNumber is -1 then), and there is no bit
    // to clear.
    if (Number < 0) return;
    varnok4::CriticalSectionGuard guard(SessionLock);
    AutoNumbers.SetBits(Number, false);
}

TSessionDialogs& SessionDialogs() {
    // Made on the first call and shared by the whole process. Both functions start empty, which
    // GetPassword and DoRemoteLogin treat as a refusal.
    static TSessionDialogs dialogs;
    return dialogs;
}

TVARNOKSessionList* Sessions() { return SessionList; }

TVARNOKSession* DefaultSessionComponent() { return SessionList != nullptr ? SessionList->DefaultSession() : nullptr; }

void ComponentsStartup() {
    if (SessionList != nullptr) return;
    // The list must be in place before the session is created: the constructor registers itself
    // only when SessionList is set, and as the first entry it becomes the default session.
    SessionList = new TVARNOKSessionList();
    ComponentPtr<TVARNOKSession> session = CreateComponent<TVARNOKSession>();
    session->SetSessionName(DefaultSessionName);
    // From here the list frees it.
    session.release();
}

void ComponentsShutdown() {
    TVARNOKSessionList* list = SessionList;
    if (list == nullptr) return;
    // The sessions still find the list while they go.
    list->CloseAll();
    SessionList = nullptr;
    // The destructor calls CloseAll again, which finds the list already empty.
    delete list;
}

// ---------------------------------------------------------------- creation and release

TVARNOKSession::TVARNOKSession(TComponent* AOwner) : TComponent(AOwner) {
    // Checked before the session joins the list: if this raises, the destructor does not run and
    // nothing would take the entry out again.
    ValidateAutoSession(false);
    if (SessionList != nullptr) {
        SessionList->AddSession(this);
        FInList = true;
    }
}

TVARNOKSession::~TVARNOKSession() {
    // Freed without BeforeDestruction (a construction that failed after the
    // constructor): the list must not keep it.
    if (FInList && SessionList != nullptr) SessionList->RemoveSession(this);
    varnok4::WipeText(FRemotePassword);
}

void TVARNOKSession::BeforeDestruction() {
    // Set before SetActive, because Deactivate reads it to decide whether a failed logout is
    // passed on.
    FGoing = true;
    SetActive(false);
    // Only after the deactivation, which still relies on the list for its lock and, for the
    // default session, for finding the other sessions.
    if (FInList && SessionList != nullptr) SessionList->RemoveSession(this);
    // Keeps the destructor from removing the session a second time.
    FInList = false;
    // Tells the databases bound here, which close and bind to the default
    // session (a database of the default session is left without one).
    TComponent::BeforeDestruction();
    while (!FDatabases.empty()) FDatabases.back()->ForgetSession();
}

const std::string& TVARNOKSession::EngineVersion() const {
    static const std::string version = ComponentsVersionText;
    return version;
}

// ---------------------------------------------------------------- activation

void TVARNOKSession::SetActive(bool Value) {
    if (ComponentState().Contains(csReading)) {
        FStreamedActive = Value;
        return;
    }
    // Asking for the present state does nothing, so OnStartup does not run again for an active
    // session.
    if (Value != Active()) SetSessionActive(Value);
}

void TVARNOKSession::CheckInactive() const {
    if (Active()) ActiveSessionError();
}

void TVARNOKSession::SetSessionActive(bool Value) {
    // The pointer is kept locally so that the list that was entered is also the one left, on the
    // normal path and on an exception.
    TVARNOKSessionList* list = SessionList;
    if (list != nullptr) list->EnterSessionLock();
    try {
        if (Value) Activate();
        else Deactivate();
    } catch (...) {
        if (list != nullptr) list->LeaveSessionLock();
        throw;
    }
    if (list != nullptr) list->LeaveSessionLock();
}

void TVARNOKSession::Activate() {
    // Runs before the name is checked and while the session is still inactive, so a handler can
    // still set the name and the remote settings.
    if (OnStartup) OnStartup(this);
    if (FSessionName.empty()) DatabaseError("Session name is missing.");
    if (!FIsDefault) {
        TVARNOKSession* defaultSession = DefaultSessionComponent();
        // Activating the default session starts the engine, which must run before CreateSession is
        // called for this one.
        if (defaultSession != nullptr) defaultSession->SetActive(true);
    }
    if (Active()) return;  // activated meanwhile (by a handler of the default session)
    if (FIsDefault) {
        StartEngine();
        // The engine's default session is only borrowed here; FOwnSession stays empty. Any other
        // session owns what FSession points to.
        FSession = DefaultSession();
    } else {
        FOwnSession = CreateSession(0);
        FSession = FOwnSession.get();
    }
    try {
        TDataSession& session = *FSession;
        // Setters called while inactive only stored their values, so every setting is handed over
        // here. FSession is already set, so if a step raises, Deactivate can undo the activation.
        session.SetPrivateDir(Bounded(FPrivateDir));
        session.SetStrictChangeDetection(FSettings.StrictChangeDetection);
        session.SetForceBufferFlush(FSettings.ForceBufferFlush);
        session.SetLockRetryCount(FSettings.LockRetryCount);
        session.SetLockWaitTime(FSettings.LockWaitTime);
        session.SetLockProtocol(FSettings.LockProtocol);
        session.SetProgressSteps(FSettings.ProgressSteps);
        session.SetBufferSettings(FBuffers);
        // Last, so that the engine session has its local settings before it connects.
        if (FSessionType == stRemote) ConnectRemote();
    } catch (...) {
        // The error that stopped the activation is the one to report.
        try {
            Deactivate();
        } catch (...) {
        }
        throw;
    }
}

void TVARNOKSession::ConnectRemote() {
    TDataSession& session = *FSession;
    session.SetRemoteLAN(FRemoteType == rtLAN);
    TRemoteSettings& remote = session.Remote();
    remote.RemoteHost = Bounded(FRemoteHost);
    remote.RemoteAddress = Bounded(FRemoteAddress);
    remote.RemotePort = FRemotePort;
    remote.RemoteService = Bounded(FRemoteService);
    remote.RemoteTrace = FRemoteTrace;
    remote.RemoteUser = Bounded(FRemoteUser);
    // The engine session wipes its copy once the login is over; this component
    // keeps its own for the next activation.
    session.SetRemotePassword(FRemotePassword);
    session.SetSessionType(true);
    session.Connect();
    // The hook captures this component and stays in place after the login; Deactivate removes it.
    session.SetOnRemoteTrace([this](std::string_view text) { DoRemoteTrace(std::string(text)); });
    session.SetOnRemoteLogin([this](std::string& user, std::string& password) {
        // Both limits are the 255 used for the other remote texts, so longer credentials from a
        // handler or dialog come back cut.
        return DoRemoteLogin(user, MaxSessionTextLength, password, MaxSessionTextLength);
    });
    // The login hook serves the login only, however it ends.
    struct TLoginHookScope {
        TDataSession& Session;
        ~TLoginHookScope() { Session.SetOnRemoteLogin(nullptr); }
    } loginHook{session};
    // An exception here goes up to Activate, which deactivates the session and reports this error.
    session.Login();
    session.SendSessionParams();
}

void TVARNOKSession::Deactivate() {
    // Makes a repeated call harmless, including the one from Activate's error path.
    if (FSession == nullptr) return;
    if (FIsDefault && SessionList != nullptr) {
        // Stopping the engine frees what every engine session relies on: the
        // other sessions go first.
        for (TVARNOKSession* other : SessionList->Sessions())
            if (other != this && other->Active()) other->SetActive(false);
    }
    // Must follow the loop above: each session deactivated there leaves the engine's default
    // session as the current one, while the databases below belong to this session.
    SetCurrentSession(FSession);
    // A database may free or unbind others while it closes: re-clamp each step.
    for (size_t i = FDatabases.size(); i-- > 0;) {
        // With three databases the index runs 2, 1, 0. If closing the one at 2 also unbinds
        // another, one is left: index 1 is skipped and index 0 is still handled.
        if (i >= FDatabases.size()) continue;
        TVARNOKDatabase* database = FDatabases[i];
        // A temporary database is owned by nobody but the session's use of it, so it is freed; one
        // already being destroyed is only closed, as freeing it again would destroy it twice.
        if (database->Temporary() && !database->ComponentState().Contains(csDestroying))
            FreeComponent(database);
        else
            database->Close();
    }
    // A logout that fails (the server is gone) still ends the session here:
    // its engine session is freed, and the error is passed on afterwards
    // unless the component is going.
    std::exception_ptr logoutError;
    // The engine session is asked too, because an activation that failed early may not have made
    // it remote yet.
    if (FSessionType == stRemote && FSession->IsRemote()) {
        try {
            FSession->Logout();
        } catch (...) {
            logoutError = std::current_exception();
        }
        // Removed after the logout, so that the logout can still be traced, and before the session
        // is released, as the hook refers to this component.
        FSession->SetOnRemoteTrace(nullptr);
    }
    if (FIsDefault) {
        // Cleared before the engine stops, so Active() is already false if StopEngine raises.
        FSession = nullptr;
        StopEngine();
    } else {
        FSession = nullptr;
        FreeSession(FOwnSession);
        // The engine must not keep the session just freed as its current one.
        SetCurrentSession(DefaultSession());
    }
    if (logoutError && !FGoing) std::rethrow_exception(logoutError);
}

void TVARNOKSession::StartSession() {
    // Work that needs the engine activates the session even while it is read
    // from a form, so the engine session exists once the lock is held.
    if (FSession != nullptr) SetCurrentSession(FSession);
    else SetSessionActive(true);
}

void TVARNOKSession::LockSession() {
    // Only the outermost call enters the critical section and starts the session. Two nested calls
    // count 1, 2; the two unlocks count 1, 0, and the lock is left at 0.
    if (FLockCount > 0) {
        ++FLockCount;
        return;
    }
    if (SessionList != nullptr) SessionList->EnterSessionLock();
    // Counted before StartSession, so that a handler which locks this session during activation
    // nests here and does not start a second activation.
    FLockCount = 1;
    try {
        StartSession();
    } catch (...) {
        // A TSessionLockGuard whose constructor raises never runs its destructor, so the count and
        // the lock are given back here.
        --FLockCount;
        if (SessionList != nullptr) SessionList->LeaveSessionLock();
        throw;
    }
}

void TVARNOKSession::UnlockSession() {
    // An unlock without a matching lock is ignored, so the count cannot go below zero.
    if (FLockCount <= 0) return;
    --FLockCount;
    if (FLockCount == 0 && SessionList != nullptr) SessionList->LeaveSessionLock();
}

void TVARNOKSession::Loaded() {
    TComponent::Loaded();
    // Names go out before the activation, so components that share the owner already refer to this
    // session when it becomes active.
    if (FAutoSessionName) SetSessionNames();
    if (FStreamedActive) SetActive(true);
}

// ---------------------------------------------------------------- names

void TVARNOKSession::SetSessionName(const std::string& Value) {
    // MakeSessionName sets FMakingName to get past this test; other callers cannot rename an
    // automatic session.
    if (FAutoSessionName && !FMakingName)
        DatabaseError("Cannot perform this operation on the active auto-session.");
    CheckInactive();
    // FindSession would return the default session for an empty name, so that case is left out. An
    // empty name can be stored, but Activate refuses it.
    if (!Value.empty() && SessionList != nullptr) {
        TVARNOKSession* other = SessionList->FindSession(Value);
        // Finding itself is allowed, so a session can change just the case of its name.
        if (other != nullptr && other != this) DatabaseError("Session name " + Value + " already exists.");
    }
    FSessionName = Value;
}

void TVARNOKSession::ValidateAutoSession(bool Enabling) const {
    TComponent* owner = Owner();
    // Sessions without an owner, such as the default one made at startup, have no neighbours to
    // conflict with.
    if (owner == nullptr) return;
    for (int i = 0; i < owner->ComponentCount(); ++i) {
        auto* other = dynamic_cast<const TVARNOKSession*>(owner->Components(i));
        if (other == nullptr || other == this) continue;
        // When enabling, any other session of the same owner is refused, whether active or not;
        // otherwise only one that is already automatic is.
        if (Enabling) DatabaseError("The active auto-session can be the only active session.");
        if (other->FAutoSessionName) DatabaseError("This auto-session already exists.");
    }
}

void TVARNOKSession::SetAutoSessionName(bool Value) {
    if (Value == FAutoSessionName) return;
    if (Value) {
        CheckInactive();
        ValidateAutoSession(true);
        // Reserved first because the name contains the number.
        if (SessionList != nullptr) FAutoSessionNumber = SessionList->ReserveAutoNumber();
        try {
            MakeSessionName();
        } catch (...) {
            // A name that could not be taken keeps no number in use.
            if (SessionList != nullptr) SessionList->ReleaseAutoNumber(FAutoSessionNumber);
            FAutoSessionNumber = -1;
            throw;
        }
    } else if (FAutoSessionNumber >= 0) {
        // Only the number is given back, for another automatic session to use; the session keeps
        // the name it was given.
        if (SessionList != nullptr) SessionList->ReleaseAutoNumber(FAutoSessionNumber);
        FAutoSessionNumber = -1;
    }
    // Set last, so a failure above leaves the session as a non-automatic one.
    FAutoSessionName = Value;
}

void TVARNOKSession::MakeSessionName() {
    FMakingName = true;
    try {
        // The number counts from 0 and the suffix from 1: a component called Session1 with number
        // 0 gets "Session1_1".
        SetSessionName(Name() + "_" + std::to_string(FAutoSessionNumber + 1));
    } catch (...) {
        FMakingName = false;
        throw;
    }
    FMakingName = false;
    // Reached only when the name was accepted, so neighbours never receive one that was refused.
    SetSessionNames();
}

void TVARNOKSession::SetSessionNames() {
    TComponent* owner = Owner();
    if (owner == nullptr) return;
    for (int i = 0; i < owner->ComponentCount(); ++i) {
        TComponent* component = owner->Components(i);
        if (auto* database = dynamic_cast<TVARNOKDatabase*>(component)) {
            // Components whose name differs only in case are left alone, which spares them the
            // checks and rebinding of their setter.
            if (varnok4::CompareNamesNoCase(database->SessionName(), FSessionName) != 0)
                database->SetSessionName(FSessionName);
        } else if (auto* client = dynamic_cast<TSessionNameClient*>(component)) {
            if (varnok4::CompareNamesNoCase(client->SessionName(), FSessionName) != 0)
                client->SetSessionName(FSessionName);
        }
    }
}

void TVARNOKSession::SetName(const std::string& NewName) {
    TComponent::SetName(NewName);
    // The number stays and only the front part changes: with number 0, renaming Session1 to Orders
    // gives "Orders_1".
    if (FAutoSessionName) MakeSessionName();
}

void TVARNOKSession::Notification(TComponent* AComponent, TOperation Operation) {
    TComponent::Notification(AComponent, Operation);
    // Only a component being added matters here, and only next to an automatic session; the owner
    // test below limits it to components that share this session's owner.
    if (Operation != opInsert || !FAutoSessionName || AComponent == nullptr || AComponent == this) return;
    if (Owner() == nullptr || AComponent->Owner() != Owner()) return;
    if (auto* database = dynamic_cast<TVARNOKDatabase*>(AComponent)) {
        database->BindSession(this);
        // Written straight to the field, since BindSession has just made the binding and the
        // setter is not needed.
        database->FSessionName = FSessionName;
    } else if (auto* client = dynamic_cast<TSessionNameClient*>(AComponent)) client->StoreSessionName(FSessionName);
}

// ---------------------------------------------------------------- settings

template <typename T, typename W>
void TVARNOKSession::PassOn(T& Field, const T& Value, W Write) {
    // While inactive the value is only stored, and Activate hands it over later. While active, an
    // unchanged value stops after the lock is taken, and a new one is stored and then written to
    // the engine session.
    if (FSession == nullptr) {
        Field = Value;
        return;
    }
    TSessionLockGuard guard(*this);
    if (Field == Value) return;
    Field = Value;
    Write(*FSession);
}

template <typename T>
void TVARNOKSession::ChangeInactive(T& Field, const T& Value) {
    // Raises before the assignment, so a refused change leaves the old value.
    CheckInactive();
    Field = Value;
}

void TVARNOKSession::SetForceBufferFlush(bool Value) {
    PassOn(FSettings.ForceBufferFlush, Value, [&](TDataSession& s) { s.SetForceBufferFlush(Value); });
}

void TVARNOKSession::SetLockRetryCount(uint8_t Value) {
    PassOn(FSettings.LockRetryCount, Value, [&](TDataSession& s) { s.SetLockRetryCount(Value); });
}

void TVARNOKSession::SetLockWaitTime(uint16_t Value) {
    PassOn(FSettings.LockWaitTime, Value, [&](TDataSession& s) { s.SetLockWaitTime(Value); });
}

void TVARNOKSession::SetLockProtocol(TLockProtocol Value) {
    PassOn(FSettings.LockProtocol, Value, [&](TDataSession& s) { s.SetLockProtocol(Value); });
}

void TVARNOKSession::SetStrictChangeDetection(bool Value) {
    PassOn(FSettings.StrictChangeDetection, Value, [&](TDataSession& s) { s.SetStrictChangeDetection(Value); });
}

void TVARNOKSession::SetPrivateDir(const std::string& Value) {
    // The field keeps the full text; only the engine's copy is cut.
    PassOn(FPrivateDir, Value, [&](TDataSession& s) { s.SetPrivateDir(Bounded(Value)); });
}

void TVARNOKSession::SetProgressSteps(uint16_t Value) {
    // 100 is accepted; 101 leaves the old value and raises nothing.
    if (Value > MaxProgressSteps) return;
    PassOn(FSettings.ProgressSteps, Value, [&](TDataSession& s) { s.SetProgressSteps(Value); });
}

void TVARNOKSession::SetSessionType(TSessionType Value) { ChangeInactive(FSessionType, Value); }
void TVARNOKSession::SetRemoteType(TRemoteType Value) { ChangeInactive(FRemoteType, Value); }
void TVARNOKSession::SetRemoteHost(const std::string& Value) { ChangeInactive(FRemoteHost, Value); }
void TVARNOKSession::SetRemoteAddress(const std::string& Value) { ChangeInactive(FRemoteAddress, Value); }
void TVARNOKSession::SetRemotePort(int32_t Value) { ChangeInactive(FRemotePort, Value); }
void TVARNOKSession::SetRemoteService(const std::string& Value) { ChangeInactive(FRemoteService, Value); }
void TVARNOKSession::SetRemoteUser(const std::string& Value) { ChangeInactive(FRemoteUser, Value); }

void TVARNOKSession::SetRemoteTrace(bool Value) {
    FRemoteTrace = Value;
    // Written directly into the live settings, so this remote setting can change while connected.
    if (FSession != nullptr) FSession->Remote().RemoteTrace = Value;
}

void TVARNOKSession::SetRemotePassword(const std::string& Value) {
    CheckInactive();
    // Also covers a Value that refers to FRemotePassword itself, which the wipe below would
    // otherwise destroy before it is copied.
    if (Value == FRemotePassword) return;
    varnok4::WipeText(FRemotePassword);
    FRemotePassword = Value;
}

// ---------------------------------------------------------------- passwords and hooks

void TVARNOKSession::AddPassword(const std::string& Password) {
    // The guard activates an inactive session, so FSession can be used on the next line; if
    // activation fails, the exception leaves before it.
    TSessionLockGuard guard(*this);
    FSession->AddPassword(Bounded(Password));
}

void TVARNOKSession::RemovePassword(const std::string& Password) {
    TSessionLockGuard guard(*this);
    // Cut exactly as in AddPassword, so a password of 300 characters matches the 255 that were
    // stored for it.
    FSession->RemovePassword(Bounded(Password));
}

void TVARNOKSession::RemoveAllPasswords() {
    TSessionLockGuard guard(*this);
    FSession->RemoveAllPasswords();
}

bool TVARNOKSession::GetPassword() {
    if (OnPassword) {
        // Starts false, so a handler must ask for another try. An assigned handler also keeps the
        // dialog from being shown.
        bool carryOn = false;
        OnPassword(this, carryOn);
        return carryOn;
    }
    const auto& dialog = SessionDialogs().Password;
    return dialog ? dialog(this) : false;
}

bool TVARNOKSession::DoRemoteLogin(std::string& UserName, size_t MaxUserName, std::string& Password,
                                   size_t MaxPassword) {
    // Starts true, unlike in GetPassword: a handler that only fills in the credentials lets the
    // login go on.
    bool carryOn = true;
    std::string user = UserName;
    std::string password = Password;
    // The working copies are secrets: overwritten whatever the end.
    struct WorkingCopies {
        std::string& User;
        std::string& Password;
        ~WorkingCopies() {
            varnok4::WipeText(User);
            varnok4::WipeText(Password);
        }
    } copies{user, password};
    auto writeBack = [&] {
        UserName = user.substr(0, MaxUserName);
        // The caller's old password is overwritten before the new one replaces it, since a plain
        // assignment could leave parts of it in memory.
        varnok4::WipeText(Password);
        Password = password.substr(0, MaxPassword);
    };
    try {
        if (OnRemoteLogin) OnRemoteLogin(this, user, password, carryOn);
        else if (const auto& dialog = SessionDialogs().RemoteLogin) carryOn = dialog(user, password);
        else carryOn = false;
    } catch (...) {
        // Whatever the handler had entered before it raised still goes back to the caller, cut to
        // the limits.
        writeBack();
        throw;
    }
    writeBack();
    return carryOn;
}

bool TVARNOKSession::DoRemoteTrace(const std::string& Text) {
    if (OnRemoteTrace) OnRemoteTrace(this, Text);
    return true;
}

}  // namespace varnok3

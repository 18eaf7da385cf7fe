// Generation 3's dataset components, sessions: the process's session list and
// `TVARNOKSession`, through which a program reaches the engine.
//
// Generation 3 has no engine component. The components unit makes the session
// list and the default session "Default" (`ComponentsStartup`); the default
// session starts the engine when it first activates (also when another session
// activates first: that one activates the default session before itself) and
// stops it when it deactivates. Every other session gets an engine session of
// its own from the engine.
//
// The session lock. One process-wide critical section, owned by the session
// list, guards activation, deactivation, the numbers of automatic names and
// every engine operation of a session: `LockSession` takes it (nesting per
// session) and makes the session's engine session the engine's current one,
// activating the session on demand. The engine keeps one current session, so
// this is what lets several session components share it.
//
// Secrets. `RemotePassword` is never logged, traced or shown, and a stored form
// never carries it (`IsRemotePasswordStored`); the component's copy is
// overwritten when it is replaced and when the component goes.
//
// Invariants:
// - `Active()` is true exactly while the component holds an engine session.
// - The default session is the first session added to the list; while another
//   session is active, so is the default session (deactivating the default
//   session first deactivates every other one, as its engine session would
//   otherwise outlive the engine).
// - The auto-session number is -1 unless a number is reserved in the list's
//   bit set for this session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gen3/engine/tables/data_session.h"
#include "platform/component.h"
#include "platform/lists.h"

namespace varnok4 {
struct TCriticalSection;
}

namespace varnok3 {

class TVARNOKDatabase;
class TVARNOKSession;

// The version text of the components.
inline constexpr const char* ComponentsVersionText = "3.27";
// The name of the default session.
inline constexpr const char* DefaultSessionName = "Default";

enum TSessionType : uint8_t { stLocal = 0, stRemote = 1 };
enum TRemoteType : uint8_t { rtLAN = 0, rtInternet = 1 };

// Events of a session; Sender is the session.
// More table passwords are wanted: add them, and set Continue to try again.
using TVARNOKPasswordEvent = std::function<void(platform::TObject* Sender, bool& Continue)>;
// The credentials for the login to a server; Continue false gives up.
using TLoginEvent = std::function<void(platform::TObject* Sender, std::string& UserName, std::string& Password,
                                       bool& Continue)>;
using TTraceEvent = std::function<void(platform::TObject* Sender, const std::string& TraceMessage)>;
// The database-notification hook: 0 a database opened, 1 it starts to close,
// 2 it joined the session's list, 3 it left it.
using TDatabaseNotifyEvent = std::function<void(int Code, TVARNOKDatabase* Database)>;

// A component that works through the session it names: the datasets bound to a
// database by name implement it, so that an automatic session can hand its name
// to the ones that share its owner.
class TSessionNameClient {
public:
    virtual ~TSessionNameClient() = default;
    virtual const std::string& SessionName() const = 0;
    // Through the component's setter (which checks and rebinds).
    virtual void SetSessionName(const std::string& Value) = 0;
    // Stores the name without any check.
    virtual void StoreSessionName(const std::string& Value) = 0;
};

// The process's sessions, made once by the components unit.
class TVARNOKSessionList {
public:
    TVARNOKSessionList();
    // Frees every session (CloseAll).
    ~TVARNOKSessionList();
    TVARNOKSessionList(const TVARNOKSessionList&) = delete;
    TVARNOKSessionList& operator=(const TVARNOKSessionList&) = delete;

    // Appends the session; the first one ever added becomes the default session.
    void AddSession(TVARNOKSession* Session);
    void RemoveSession(TVARNOKSession* Session);
    // Frees every session, last first, under the list's lock.
    void CloseAll();
    // The default session for an empty name, else the first session of that
    // name (without regard to case); nullptr when none.
    TVARNOKSession* FindSession(const std::string& Name);
    // As FindSession; none raises "Session name %s is not valid.".
    TVARNOKSession* GetSession(const std::string& Name);
    // The sessions, in the order added.
    std::vector<TVARNOKSession*> Sessions() { return List.Snapshot(); }
    TVARNOKSession* DefaultSession() const { return Default; }

    // The session lock (re-entrant).
    void EnterSessionLock();
    void LeaveSessionLock();
    // Reserves the lowest free auto-session number; `ReleaseAutoNumber` gives
    // one back. Both under the session lock.
    int32_t ReserveAutoNumber();
    void ReleaseAutoNumber(int32_t Number);
    bool AutoNumberUsed(int32_t Number) const { return AutoNumbers.Bits(Number); }

private:
    platform::TThreadList<TVARNOKSession> List;
    platform::TBits AutoNumbers;  // auto-session numbers in use
    varnok4::TCriticalSection* SessionLock = nullptr;
    TVARNOKSession* Default = nullptr;  // the first session added; cleared when it goes
};

// The dialogs a session shows when no handler answers: the table password
// dialog and the remote-login dialog. The dialogs' library (dialogs/) installs
// them (`InstallSessionDialogs`); a program without them gets no answer, as
// when nobody is there to answer: no retry, no login.
struct TSessionDialogs {
    std::function<bool(TVARNOKSession* Session)> Password;
    std::function<bool(std::string& UserName, std::string& Password)> RemoteLogin;
};
TSessionDialogs& SessionDialogs();

// The process's session list; nullptr before `ComponentsStartup` and after
// `ComponentsShutdown`.
TVARNOKSessionList* Sessions();
// The default session; nullptr while there is none.
TVARNOKSession* DefaultSessionComponent();
// The components unit's start: the session list, then the default session
// (no owner, SessionName "Default"). Nothing when they exist.
void ComponentsStartup();
// Its end: frees the session list, which frees every session, last first (the
// default session goes last and stops the engine).
void ComponentsShutdown();

class TVARNOKSession : public platform::TComponent {
public:
    // "This auto-session already exists." when the owner holds an automatic
    // session.
    explicit TVARNOKSession(platform::TComponent* AOwner);
    ~TVARNOKSession() override;
    TVARNOKSession(const TVARNOKSession&) = delete;
    TVARNOKSession& operator=(const TVARNOKSession&) = delete;

    // ---- State -------------------------------------------------------------------
    bool Active() const { return FSession != nullptr; }
    // While the component is read from a form only the value is kept for Loaded.
    void SetActive(bool Value);
    // The engine session; nullptr while inactive.
    TDataSession* DataSession() const { return FSession; }
    bool IsDefault() const { return FIsDefault; }
    const std::string& EngineVersion() const;
    void SetEngineVersion(const std::string&) {}  // read-only: writing is ignored
    // "Cannot perform this operation on an active session." when active.
    void CheckInactive() const;

    // ---- The session lock (see the file comment) ----------------------------------
    void LockSession();
    void UnlockSession();

    // ---- Names ---------------------------------------------------------------------
    const std::string& SessionName() const { return FSessionName; }
    void SetSessionName(const std::string& Value);
    // A stored form carries SessionName only when it is not made automatically.
    bool SessionNameStored() const { return !FAutoSessionName; }
    bool AutoSessionName() const { return FAutoSessionName; }
    void SetAutoSessionName(bool Value);
    int32_t AutoSessionNumber() const { return FAutoSessionNumber; }
    bool KeepConnections() const { return FKeepConnections; }
    void SetKeepConnections(bool Value) { FKeepConnections = Value; }

    // ---- Settings passed on to the engine session ----------------------------------
    bool ForceBufferFlush() const { return FSettings.ForceBufferFlush; }
    void SetForceBufferFlush(bool Value);
    uint8_t LockRetryCount() const { return FSettings.LockRetryCount; }
    void SetLockRetryCount(uint8_t Value);
    uint16_t LockWaitTime() const { return FSettings.LockWaitTime; }  // ms
    void SetLockWaitTime(uint16_t Value);
    TLockProtocol LockProtocol() const { return FSettings.LockProtocol; }
    void SetLockProtocol(TLockProtocol Value);
    const std::string& PrivateDir() const { return FPrivateDir; }
    void SetPrivateDir(const std::string& Value);
    // A value above 100 is ignored.
    uint16_t ProgressSteps() const { return FSettings.ProgressSteps; }
    void SetProgressSteps(uint16_t Value);
    bool StrictChangeDetection() const { return FSettings.StrictChangeDetection; }
    void SetStrictChangeDetection(bool Value);
    // The five cache sizes the engine session takes at activation.
    TTableBufferSettings& BufferSettings() { return FBuffers; }

    // ---- Remote settings: each setter but RemoteTrace's is refused while active ----
    TSessionType SessionType() const { return FSessionType; }
    void SetSessionType(TSessionType Value);
    TRemoteType RemoteType() const { return FRemoteType; }
    void SetRemoteType(TRemoteType Value);
    const std::string& RemoteHost() const { return FRemoteHost; }
    void SetRemoteHost(const std::string& Value);
    const std::string& RemoteAddress() const { return FRemoteAddress; }
    void SetRemoteAddress(const std::string& Value);
    int32_t RemotePort() const { return FRemotePort; }
    void SetRemotePort(int32_t Value);
    const std::string& RemoteService() const { return FRemoteService; }
    void SetRemoteService(const std::string& Value);
    bool RemoteTrace() const { return FRemoteTrace; }
    void SetRemoteTrace(bool Value);
    const std::string& RemoteUser() const { return FRemoteUser; }
    void SetRemoteUser(const std::string& Value);
    // Secret: never logged, traced or shown.
    const std::string& RemotePassword() const { return FRemotePassword; }
    void SetRemotePassword(const std::string& Value);
    // No stored form carries the password.
    static constexpr bool IsRemotePasswordStored() { return false; }

    // ---- Table passwords (texts cut to 255 characters) -----------------------------
    void AddPassword(const std::string& Password);
    void RemovePassword(const std::string& Password);
    void RemoveAllPasswords();
    // The cursors' password hook: OnPassword when assigned, else the password
    // dialog. True: try again.
    bool GetPassword();

    // ---- The engine session's remote hooks -----------------------------------------
    // The credentials for the login: OnRemoteLogin, else the remote-login dialog.
    // Whatever happens, the buffers get back the names, cut to their maximum
    // lengths. The result is Continue.
    bool DoRemoteLogin(std::string& UserName, size_t MaxUserName, std::string& Password, size_t MaxPassword);
    // Hands a trace text to OnRemoteTrace; always true.
    bool DoRemoteTrace(const std::string& Text);

    // ---- Databases (database_component.cpp) ----------------------------------------
    // The database for a dataset: a database of the owner with HandleShared and
    // that name, else the session's database of that name, else a temporary one
    // made for it; opened, with one use more. Inside the session lock.
    TVARNOKDatabase* OpenDatabase(const std::string& Name, platform::TComponent* Owner = nullptr);
    // One use less; the last use of a database that does not keep its
    // connection frees a temporary one and closes any other.
    void CloseDatabase(TVARNOKDatabase* Database);
    TVARNOKDatabase* FindDatabase(const std::string& Name) const;
    TVARNOKDatabase* FindOwnedDatabase(const std::string& Name, platform::TComponent* Owner) const;
    TDataDirectory* FindSharedDirectory(const std::string& Name) const;
    void AddDatabase(TVARNOKDatabase* Database);
    void RemoveDatabase(TVARNOKDatabase* Database);
    void DBNotification(int Code, TVARNOKDatabase* Database);
    int DatabaseCount() const { return static_cast<int>(FDatabases.size()); }
    TVARNOKDatabase* Databases(int Index) const { return FDatabases.at(size_t(Index)); }

    // ---- Events ----------------------------------------------------------------------
    platform::TNotifyEvent OnStartup;  // at the start of every activation
    TVARNOKPasswordEvent OnPassword;
    TLoginEvent OnRemoteLogin;
    TTraceEvent OnRemoteTrace;
    // Nothing in the system assigns it; a program may.
    TDatabaseNotifyEvent OnDatabaseNotify;

    // ---- Component ---------------------------------------------------------------------
    void Loaded() override;
    void Notification(platform::TComponent* AComponent, platform::TOperation Operation) override;
    void SetName(const std::string& NewName) override;
    void BeforeDestruction() override;

private:
    friend class TVARNOKSessionList;

    void SetSessionActive(bool Value);
    void Activate();
    void Deactivate();
    void ConnectRemote();
    void StartSession();
    // Raises "This auto-session already exists." or, when enabling, "The active
    // auto-session can be the only active session." for another session of the
    // owner.
    void ValidateAutoSession(bool Enabling) const;
    void MakeSessionName();
    void SetSessionNames();
    // A passed-on setting: stored, and given to an active engine session.
    template <typename T, typename W>
    void PassOn(T& Field, const T& Value, W Write);
    template <typename T>
    void ChangeInactive(T& Field, const T& Value);

    TDataSession* FSession = nullptr;  // the engine's default session, or FOwnSession
    std::unique_ptr<TDataSession> FOwnSession;
    std::vector<TVARNOKDatabase*> FDatabases;  // bound to this session; not owned
    bool FStreamedActive = false;
    bool FKeepConnections = true;
    bool FIsDefault = false;
    bool FInList = false;
    bool FGoing = false;  // being freed: a failed logout is not reported
    bool FAutoSessionName = false;
    bool FMakingName = false;
    std::string FSessionName;
    int32_t FAutoSessionNumber = -1;
    std::string FPrivateDir;
    int32_t FLockCount = 0;  // nesting of LockSession
    TSessionSettings FSettings;
    TTableBufferSettings FBuffers;
    TSessionType FSessionType = stLocal;
    TRemoteType FRemoteType = rtLAN;
    std::string FRemoteHost;
    std::string FRemoteAddress = "127.0.0.1";
    int32_t FRemotePort = 12005;
    std::string FRemoteService;
    bool FRemoteTrace = false;
    std::string FRemoteUser;
    std::string FRemotePassword;
};

// Holds a session's lock for a scope.
class TSessionLockGuard {
public:
    explicit TSessionLockGuard(TVARNOKSession& Session) : Held(Session) { Held.LockSession(); }
    ~TSessionLockGuard() { Held.UnlockSession(); }
    TSessionLockGuard(const TSessionLockGuard&) = delete;
    TSessionLockGuard& operator=(const TSessionLockGuard&) = delete;

private:
    TVARNOKSession& Held;
};

}  // namespace varnok3

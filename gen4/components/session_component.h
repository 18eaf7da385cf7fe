// Session components: `TVARNOKSession`, through which a program opens engine
// sessions, and the process's session list that the engine component keeps.
//
// An active session component owns one engine session (`TDataSession`), made
// when it activates and freed when it deactivates; it hands its settings to
// that session and installs the bridges (session_bridges.h) through which the
// engine session asks the program for table passwords and reports remote
// events. Its database components (database_component.h) open their databases
// through that engine session. The engine component keeps every session
// component in its list: lookup by name, the default session "Default" that
// the components unit makes right after the engine component, and the numbers
// of automatic session names are served from there (session_list.cpp).
//
// Activation. The engine activates first, then the default session (when this
// is another one); the engine session is named after `SessionName`, an
// underscore and a number of this component that no other live component has.
// A remote session then connects, logs in and sends its session settings; the
// connection itself is the remote client's work, and without a remote client
// the connect step refuses with the engine's database error. Any failure after
// the engine session exists deactivates the component again, so a failed
// activation leaves no engine session behind.
//
// Secrets. `RemotePassword` and `RemoteEncryptionPassword` are never logged,
// traced or shown, and no stored description of a component holds them. The
// engine session's copy of `RemotePassword` is wiped as soon as the login is
// over (a lost connection reconnects to the same server session without
// logging in again); the component keeps its own, which the next activation
// hands over again.
//
// Wrappers. `AttachSession` makes a component stand for an engine session it
// does not own (trigger, error and server-procedure handlers get one). Such a
// component lives as long as that engine session, which frees it, so it
// leaves the engine component's list: the list holds the components that own
// their engine sessions, and the engine component frees those.
//
// Invariants:
// - `Active()` is true exactly while the component holds an engine session.
// - A component that owns its engine session is in the engine component's
//   list from construction to destruction.
// - Every database component in `FDatabases` is bound to this session and has
//   asked to be told when it goes.
// - The auto-session number is -1 unless `AutoSessionName` is true, and then
//   it is marked used in the engine component's number set.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gen4/components/engine_component.h"
#include "gen4/engine/tables/session.h"
#include "platform/component.h"

namespace varnok4 {

class TDataSession;
class TVARNOKDatabase;
class TVARNOKParams;
struct TTraceRecord;

// The name the components unit gives the default session.
inline constexpr const char* DefaultSessionName = "Default";

// Events of a session component; Sender is the session component.
// More table passwords are wanted: add them, and set Continue to try again.
using TPasswordEvent = std::function<void(platform::TObject* Sender, bool& Continue)>;
// Credentials for the login to a server; Continue false gives up.
using TLoginEvent = std::function<void(platform::TObject* Sender, std::string& UserName,
                                       std::string& Password, bool& Continue)>;
using TTimeoutEvent = std::function<void(platform::TObject* Sender, bool& StayConnected)>;
using TSendReceiveProgressEvent =
    std::function<void(platform::TObject* Sender, int32_t NumBytes, uint16_t PercentDone)>;
using TTraceEvent =
    std::function<void(platform::TObject* Sender, const TTraceRecord& TraceRecord)>;
using TReconnectEvent =
    std::function<void(platform::TObject* Sender, bool& Continue, bool& StopAsking)>;
using TProcedureProgressEvent = std::function<void(
    platform::TObject* Sender, const std::string& Status, uint16_t PercentDone, bool& Abort)>;

// A component that names the session it works through: database components
// and the datasets bound to databases. An automatic session hands its name to
// the ones that share its owner.
class TSessionNameClient {
public:
    virtual ~TSessionNameClient() = default;
    virtual const std::string& SessionName() const = 0;
    virtual void SetSessionName(const std::string& Value) = 0;
};

class TVARNOKSession : public platform::TComponent, public TEngineSessionEntry {
public:
    // "This auto-session already exists" when the owner holds an automatic
    // session; "The engine is not available" without an engine component.
    explicit TVARNOKSession(platform::TComponent* AOwner);
    ~TVARNOKSession() override;
    TVARNOKSession(const TVARNOKSession&) = delete;
    TVARNOKSession& operator=(const TVARNOKSession&) = delete;

    // --- State ---------------------------------------------------------------
    bool Active() const { return FSession != nullptr; }
    // True activates (see the file comment), False closes the databases and
    // frees the engine session. While the component is read from a form the
    // value is only kept for Loaded.
    void SetActive(bool Value);
    // The engine session; nullptr while inactive.
    TDataSession* DataSession() const { return FSession; }
    const std::string& EngineVersion() const;
    void SetEngineVersion(const std::string&) {}  // read-only: writing is ignored

    // --- Names ---------------------------------------------------------------
    const std::string& SessionName() const { return FSessionName; }
    // Refused on an active session, on an automatic one, and when another
    // session has the name already.
    void SetSessionName(const std::string& Value);
    // Whether a stored description of the component carries SessionName: an
    // automatic name is made again from the component's Name instead.
    bool IsSessionNameStored() const { return !FAutoSessionName; }
    bool AutoSessionName() const { return FAutoSessionName; }
    // True names the session after the component's Name and a number of its own
    // ("Session1_1") and hands that name to the owner's databases and datasets;
    // refused on an active session and when the owner holds another session.
    void SetAutoSessionName(bool Value);
    // The number of the automatic name; -1 when there is none.
    int32_t AutoSessionNumber() const { return FSessionNumber; }
    bool KeepConnections() const { return FKeepConnections; }
    void SetKeepConnections(bool Value) { FKeepConnections = Value; }

    // --- Settings --------------------------------------------------------------
    // Every setter does nothing when the value is unchanged. Live settings reach
    // an active engine session at once; settings for the connection are refused
    // while active ("Cannot perform this operation on an active session").
    const std::string& PrivateDir() const { return FPrivateDir; }
    void SetPrivateDir(const std::string& Value);
    // 0..100; a larger value is ignored.
    uint16_t ProgressSteps() const { return FProgressSteps; }
    void SetProgressSteps(uint16_t Value);
    bool ForceBufferFlush() const { return FForceBufferFlush; }
    void SetForceBufferFlush(bool Value);
    bool StrictChangeDetection() const { return FStrictChangeDetection; }
    void SetStrictChangeDetection(bool Value);
    uint8_t LockRetryCount() const { return FLockRetryCount; }
    void SetLockRetryCount(uint8_t Value);
    uint16_t LockWaitTime() const { return FLockWaitTime; }  // ms
    void SetLockWaitTime(uint16_t Value);
    TLockProtocol LockProtocol() const { return FLockProtocol; }
    void SetLockProtocol(TLockProtocol Value);
    TSessionType SessionType() const { return FSessionType; }
    void SetSessionType(TSessionType Value);

    bool RemoteEncryption() const { return FRemoteEncryption; }
    void SetRemoteEncryption(bool Value);
    // Secret: never logged, traced or shown.
    const std::string& RemoteEncryptionPassword() const { return FRemoteEncryptionPassword; }
    void SetRemoteEncryptionPassword(const std::string& Value);
    // zlib level of remote messages; live.
    uint8_t RemoteCompression() const { return FRemoteCompression; }
    void SetRemoteCompression(uint8_t Value);
    const std::string& RemoteHost() const { return FRemoteHost; }
    void SetRemoteHost(const std::string& Value);
    const std::string& RemoteAddress() const { return FRemoteAddress; }
    void SetRemoteAddress(const std::string& Value);
    int32_t RemotePort() const { return FRemotePort; }
    void SetRemotePort(int32_t Value);
    const std::string& RemoteService() const { return FRemoteService; }
    void SetRemoteService(const std::string& Value);
    // Live.
    bool RemoteTrace() const { return FRemoteTrace; }
    void SetRemoteTrace(bool Value);
    const std::string& RemoteUser() const { return FRemoteUser; }
    void SetRemoteUser(const std::string& Value);
    // Secret: never logged, traced or shown.
    const std::string& RemotePassword() const { return FRemotePassword; }
    void SetRemotePassword(const std::string& Value);
    // Seconds, at least 60; live.
    uint16_t RemoteTimeout() const { return FRemoteTimeout; }
    void SetRemoteTimeout(uint16_t Value);
    // Live.
    bool RemotePing() const { return FRemotePing; }
    void SetRemotePing(bool Value);
    // Seconds, at least 30; live.
    uint16_t RemotePingInterval() const { return FRemotePingInterval; }
    void SetRemotePingInterval(uint16_t Value);

    // The parameters of a server procedure while OnServerProcedure runs.
    TVARNOKParams& ProcedureParams() const { return *FProcedureParams; }

    // --- Table passwords -------------------------------------------------------
    // "Cannot perform this operation on an inactive session" while inactive;
    // the text is cut to 255 characters.
    void AddPassword(const std::string& Password);
    void RemovePassword(const std::string& Password);
    void RemoveAllPasswords();

    // --- Databases -------------------------------------------------------------
    // Activates the session and opens the named database for a dataset: the
    // session's database component of that name, or a temporary one made for
    // it (freed again when opening fails), with one more user.
    TVARNOKDatabase* OpenDatabase(const std::string& Name);
    // One user less; the last user closes a database that does not keep its
    // connection, and frees it when it is temporary.
    void CloseDatabase(TVARNOKDatabase* Database);
    // The first database component of the session with that name (without
    // regard to case); nullptr when none.
    TVARNOKDatabase* FindDatabase(const std::string& Name) const;
    int DatabaseCount() const { return static_cast<int>(FDatabases.size()); }
    TVARNOKDatabase* Databases(int Index) const { return FDatabases.at(size_t(Index)); }

    // Makes this inactive component stand for an engine session that it does
    // not own: takes its name and settings and installs the password bridge.
    // The component then belongs with that engine session (see the file comment).
    void AttachSession(TDataSession* Session);
    bool Attached() const { return FAttached; }

    // --- Events -----------------------------------------------------------------
    platform::TNotifyEvent OnStartup;   // before the engine session is made
    platform::TNotifyEvent OnShutdown;  // after it is gone
    TPasswordEvent OnPassword;
    TLoginEvent OnRemoteLogin;
    TTimeoutEvent OnRemoteTimeout;
    TSendReceiveProgressEvent OnRemoteSendProgress;
    TSendReceiveProgressEvent OnRemoteReceiveProgress;
    TTraceEvent OnRemoteTrace;
    TReconnectEvent OnRemoteReconnect;
    TProcedureProgressEvent OnRemoteProcedureProgress;

    // --- Component ----------------------------------------------------------------
    // Hands the automatic name to the owner's databases and datasets, then
    // applies the Active value read from the form.
    void Loaded() override;
    // An automatic session names the databases and datasets put into its owner.
    void Notification(platform::TComponent* AComponent, platform::TOperation Operation) override;
    // A new Name makes the automatic name anew.
    void SetName(const std::string& NewName) override;
    void BeforeDestruction() override;

    // --- The engine component's list (TEngineSessionEntry) ---------------------------
    void DeactivateSession() override;
    void FreeSession() override;

private:
    friend class TVARNOKDatabase;

    void StartSession();
    void StopSession();
    void ConnectRemote();
    void InstallRemoteBridges(bool Install);
    void CheckActive() const;
    void CheckInactive() const;
    // Refuses a second session on an owner that holds an automatic one, and any
    // other session when this one becomes automatic.
    void CheckOwnerAutoSession(bool BecomingAutomatic) const;
    void UpdateAutoSessionName();
    // Gives SessionName to the owner's databases and datasets that name another.
    void SetSessionNames();
    // A live setting: stored, and written into the engine session while active.
    template <typename T, typename W>
    void ChangeLive(T& Field, const T& Value, W Write);
    // A setting for the connection: refused while active.
    template <typename T>
    void ChangeInactive(T& Field, const T& Value);
    void AddDatabase(TVARNOKDatabase* Database);
    void RemoveDatabase(TVARNOKDatabase* Database);

    TDataSession* FSession = nullptr;  // owned by the engine; ours unless FAttached
    std::vector<TVARNOKDatabase*> FDatabases;  // bound to this session; not owned
    bool FAttached = false;
    bool FRegistered = false;  // in the engine component's list
    bool FStreamedActive = false;
    bool FKeepConnections = true;
    bool FAutoSessionName = false;
    bool FUpdatingAutoSessionName = false;  // the component assigns its own name
    std::string FSessionName;
    int32_t FSessionNumber = -1;
    uint64_t FSerial = 0;  // the number in the engine session's name
    std::string FPrivateDir;
    uint16_t FProgressSteps = DefaultProgressSteps;
    bool FForceBufferFlush = false;
    bool FStrictChangeDetection = false;
    uint8_t FLockRetryCount = DefaultLockRetryCount;
    uint16_t FLockWaitTime = DefaultLockWaitTime;
    TLockProtocol FLockProtocol = lpPessimistic;
    TSessionType FSessionType = stLocal;
    bool FRemoteEncryption = false;
    std::string FRemoteEncryptionPassword = DefaultRemoteEncryptionPassword;
    uint8_t FRemoteCompression = 0;
    std::string FRemoteHost;
    std::string FRemoteAddress = DefaultRemoteAddress;
    int32_t FRemotePort = DefaultRemotePort;
    std::string FRemoteService;
    bool FRemoteTrace = false;
    std::string FRemoteUser;
    std::string FRemotePassword;
    uint16_t FRemoteTimeout = DefaultRemoteTimeout;
    bool FRemotePing = false;
    uint16_t FRemotePingInterval = DefaultRemotePingInterval;
    std::unique_ptr<TVARNOKParams> FProcedureParams;
};

// --- The session list (session_list.cpp) -----------------------------------------------

// The process's engine component; "The engine is not available" while none exists.
TVARNOKEngine& RequireGlobalEngine();
// The default session; nullptr before the components unit makes it and after
// it is freed.
TVARNOKSession* GetDefaultSession();
// Makes the default session: a session without owner named "Default", freed
// by the engine component with every other session.
TVARNOKSession* CreateDefaultSession();
// A session component that goes stops being the default session.
void ForgetDefaultSession(const TVARNOKSession* Session);

}  // namespace varnok4

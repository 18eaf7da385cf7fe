// Engine sessions.
//
// A `TDataSession` is one session of the engine: the lock settings its tables
// use, the folder for its temporary tables, the table passwords its user has
// given, the databases opened through it and the hooks the program or the server
// installed on it. The engine object owns every session (`TDataEngine::
// CreateSession`, `FreeSession`); a session component owns one per active
// component, the database server one per client session.
//
// Local and remote. A local session works on files itself. A remote session
// (`SessionType` `stRemote`) turns each operation into a request to a database
// server: the operation branches once at its top, and its remote branch runs the
// request steps below, which the session hands to its `TRemoteSession`
// (server_services.h) apart from the request lock, which is its own. The remote
// side is made through the factory the remote client registers, the first time
// the session needs it.
//
// Databases. A session keeps the databases it opened with a count of users each;
// the same folder (and, when asked, the same name) gives the same database. The
// database object (`TDataDirectory`) implements `TSessionDatabase`, which holds
// what a session needs of it; a factory registered with
// `RegisterSessionDatabaseFactory` makes the database objects in its place.
//
// Passwords. Passwords the user removes stay alive, with their clear text wiped,
// until the session ends: tables opened with them hold copies that share their
// cipher. Adding a removed password again brings the same object back.
//
// Private folder. Without a folder set by the program, temporary tables go to a
// folder of the session's own, made on first need inside the system's folder for
// temporary files with mode 0700 and a random name, and removed, with whatever is
// left in it, when the session ends. A shared folder under predictable names
// would let another user plant or read the files.
//
// Invariants:
// - Every database of `Databases` has at least one user between calls.
// - A password is in at most one of `Passwords` and `RemovedPasswords`.
// - Only remote branches take the request lock; `TRequestScope` leaves it on
//   every path.
//
// A session is used by one thread at a time; only the requests of a remote
// session are serialised, because a ping thread shares the connection.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gen4/engine/core/engine_hooks.h"
#include "gen4/engine/core/server_services.h"
#include "gen4/engine/core/trace_record.h"
#include "gen4/engine/tables/table_passwords.h"
#include "gen4/support/sync.h"
#include "platform/component.h"

namespace varnok4 {

class TDataDirectory;
class TDataEngine;

// Longest label and remote text setting, in characters; longer texts are cut.
constexpr size_t MaxSessionTextLength = 255;

// The name of the in-memory database.
inline constexpr const char* MemoryDatabaseName = "Memory";

// Defaults of the session settings.
constexpr uint8_t DefaultLockRetryCount = 15;
constexpr uint16_t DefaultLockWaitTime = 100;  // ms
constexpr uint16_t DefaultProgressSteps = 20;
inline constexpr const char* DefaultRemoteAddress = "127.0.0.1";
constexpr int32_t DefaultRemotePort = 12005;
constexpr uint16_t DefaultRemoteTimeout = 300;  // s
constexpr uint16_t DefaultRemotePingInterval = 60;  // s

// How the name of a session's own private folder starts.
inline constexpr const char* PrivateFolderPrefix = "varnok_";

// Server version from which an open-database request carries the keep-tables-open byte.
constexpr int64_t KeepTablesOpenServerVersion = 41700;

enum TLockProtocol : uint8_t { lpPessimistic = 0, lpOptimistic = 1 };
enum TSessionType : uint8_t { stLocal = 0, stRemote = 1 };

// Session hooks. Remote events: asked while logging in (the user name and password
// may be changed); a reply that does not come in time; transfer progress; one trace
// record per connection step, request and reply; a lost connection.
using TRemoteLoginRoutine = void (*)(void* context, std::string& userName,
                                     std::string& password, bool& continueLogin);
using TRemoteTimeoutRoutine = void (*)(void* context, bool& stayConnected);
using TRemoteProgressRoutine = void (*)(void* context, int32_t numBytes, uint16_t percentDone);
using TRemoteTraceRoutine = void (*)(void* context, const TTraceRecord& record);
using TRemoteReconnectRoutine = void (*)(void* context, bool& continueReconnect,
                                         bool& stopAsking);
// Progress of a server procedure; setting `abort` asks the server to stop it.
using TProcedureProgressRoutine = void (*)(void* context, const std::string& status,
                                           uint16_t percentDone, bool& abort);
// Server sessions: a configured database name to its folder (at most `capacity`
// characters); the user's rights on a database; a check of one right, which raises
// when the user lacks it.
using TResolveDatabaseRoutine = void (*)(void* context, const std::string& databaseName,
                                         std::string& folder, size_t capacity);
using TDatabaseRightsRoutine = void (*)(void* context, const std::string& databaseName,
                                        TDatabaseRights& rights);
using TCheckRightsRoutine = void (*)(void* context, TDataDirectory* directory,
                                     TDatabaseRight right);
// More table passwords are wanted: the routine may add some to the session; true
// means try again.
using TPasswordRoutine = bool (*)(void* context);

// The twelve hooks of a session, in their order.
struct TSessionHooks {
    THook<TRemoteLoginRoutine> OnRemoteLogin;
    THook<TRemoteTimeoutRoutine> OnRemoteTimeout;
    THook<TRemoteProgressRoutine> OnRemoteSendProgress;
    THook<TRemoteProgressRoutine> OnRemoteReceiveProgress;
    THook<TRemoteTraceRoutine> OnRemoteTrace;
    THook<TRemoteReconnectRoutine> OnRemoteReconnect;
    THook<TResolveDatabaseRoutine> ResolveDatabaseHook;
    THook<TDatabaseRightsRoutine> DatabaseRightsHook;
    THook<TCheckRightsRoutine> CheckRightsHook;
    THook<TPasswordRoutine> PasswordHook;
    THook<TPasswordRoutine> SavedPasswordHook;  // put aside while local access is on
    THook<TProcedureProgressRoutine> OnRemoteProcedureProgress;
};

// What a session needs of a database it opened. `TDataDirectory` implements it.
class TSessionDatabase {
public:
    // Rolls back an open transaction and closes the database's tables.
    virtual ~TSessionDatabase() = default;
    // The database object itself.
    virtual TDataDirectory* Directory() = 0;
    virtual const std::string& GetDatabaseName() const = 0;
    // The folder, ending in a backslash; empty for a remote database and for
    // "Memory" opened without a folder.
    virtual const std::string& GetPath() const = 0;
    // Users; never below 0.
    virtual uint16_t GetReferenceCount() const = 0;
    virtual void AddReference() = 0;
    virtual void ReleaseReference() = 0;
    virtual void SetKeepTablesOpen(bool value) = 0;
    // The server's handle of a remote database: the first field of its requests.
    virtual uint32_t GetRemoteHandle() const = 0;
    virtual void SetRemoteHandle(uint32_t handle) = 0;
    // Set from the server's reply: the remote database runs without locks.
    virtual void SetNoLocks(bool value) = 0;
    // Server side: the connection thread now serving the session.
    virtual void SetServerThread(void* thread) = 0;
};

// Makes a database object of the session for a folder (ending in a backslash, or
// empty) and a database name.
using TSessionDatabaseFactory = std::unique_ptr<TSessionDatabase> (*)(
    TDataSession& session, const std::string& folder, const std::string& databaseName);

// Registers the factory (nullptr removes it) and returns the one it replaces.
TSessionDatabaseFactory RegisterSessionDatabaseFactory(TSessionDatabaseFactory factory);

class TDataSession : public TLocalAccessSession {
public:
    explicit TDataSession(TDataEngine& engine);
    ~TDataSession() override;
    TDataSession(const TDataSession&) = delete;
    TDataSession& operator=(const TDataSession&) = delete;

    TDataEngine& Engine() const { return OwnerEngine; }

    // --- Settings -----------------------------------------------------------
    // The session component's name for the session, cut to 255 characters.
    const std::string& SessionLabel() const { return Label; }
    void SetSessionLabel(std::string_view label);

    // The six settings a server session receives: each setter stores a changed
    // value, then a logged-in remote session sends all six again.
    uint16_t ProgressSteps() const { return Steps; }
    void SetProgressSteps(uint16_t value);
    bool ForceBufferFlush() const { return ForceFlush; }
    void SetForceBufferFlush(bool value);
    bool StrictChangeDetection() const { return StrictChanges; }
    void SetStrictChangeDetection(bool value);
    uint8_t LockRetryCount() const { return RetryCount; }
    void SetLockRetryCount(uint8_t value);
    uint16_t LockWaitTime() const { return WaitTime; }
    void SetLockWaitTime(uint16_t value);
    TLockProtocol LockProtocol() const { return Protocol; }
    void SetLockProtocol(TLockProtocol value);
    // Percent between two progress reports: 100 div `ProgressSteps`, 100 for 0.
    uint16_t GetProgressStep() const;
    // The last auto-increment value an insert of the session left in its table
    // (what the SQL engine reports as the session's identity).
    int32_t LastAutoIncValue() const { return LastAutoInc; }
    void SetLastAutoIncValue(int32_t value) { LastAutoInc = value; }

    // The folder the program set; empty when none.
    const std::string& PrivateDir() const { return PrivateFolder; }
    // Empty stores empty; any other text is stored trimmed, ending in one backslash.
    void SetPrivateDir(std::string_view text);
    // The folder for temporary tables: the one set, else the session's own private
    // folder, made on first need. Raises the OS error when it cannot be made.
    std::string GetPrivateDir();

    // Type and encryption settings change only while the session is not connected;
    // a call while connected is ignored.
    TSessionType SessionType() const { return Type; }
    void SetSessionType(TSessionType value);
    bool IsRemote() const { return Type == stRemote; }
    bool RemoteEncryption() const { return Encryption; }
    void SetRemoteEncryption(bool value);
    // Secret: never logged, traced or shown.
    const std::string& RemoteEncryptionPassword() const { return EncryptionPassword; }
    void SetRemoteEncryptionPassword(std::string_view value);

    // Remote settings the session component copies in before it connects; texts
    // are cut to 255 characters.
    uint8_t RemoteCompression() const { return Compression; }
    void SetRemoteCompression(uint8_t level) { Compression = level; }
    const std::string& RemoteHost() const { return Host; }
    void SetRemoteHost(std::string_view value);
    const std::string& RemoteAddress() const { return Address; }
    void SetRemoteAddress(std::string_view value);
    int32_t RemotePort() const { return Port; }
    void SetRemotePort(int32_t value) { Port = value; }
    const std::string& RemoteService() const { return Service; }
    void SetRemoteService(std::string_view value);
    const std::string& RemoteUser() const { return User; }
    void SetRemoteUser(std::string_view value);
    // Secret: never logged, traced or shown.
    const std::string& RemotePassword() const { return UserPassword; }
    void SetRemotePassword(std::string_view value);
    bool RemoteTrace() const { return Trace; }
    void SetRemoteTrace(bool value) { Trace = value; }
    uint16_t RemoteTimeout() const { return Timeout; }
    void SetRemoteTimeout(uint16_t seconds) { Timeout = seconds; }
    // Whether a logged-in session pings its server, and how often; a change
    // restarts (or stops) the remote side's ping.
    bool RemotePing() const { return Ping; }
    void SetRemotePing(bool value);
    uint16_t RemotePingInterval() const { return PingInterval; }
    void SetRemotePingInterval(uint16_t seconds);
    // The server's name in messages: empty for a local session, else `RemoteHost`
    // when set, else `RemoteAddress`.
    std::string GetServerAddress() const;

    // --- Local access -------------------------------------------------------
    bool GetLocalAccess() const override { return LocalAccess; }
    // A change puts the password hook aside (on) or back (off).
    void SetLocalAccess(bool value) override;
    // True when the engine runs as a server and the session is not marked for
    // local access: databases are then named, not given as folders.
    bool ServesRemoteClient() const;

    // --- Table passwords ----------------------------------------------------
    // A remote session sends each of these three as a request; a local one keeps
    // the passwords itself. Adding an empty or a known text changes nothing.
    void AddPassword(std::string_view text);
    void RemovePassword(std::string_view text);
    void RemoveAllPasswords();
    TDataPassword* FindPassword(std::string_view text) const;
    bool PasswordExists(std::string_view text) const;
    // The first password that fits a table's stored value; nullptr when none.
    TDataPassword* FindTablePassword(std::span<const uint8_t, PasswordDigestSize> storedDigest) const;
    // The first removed password with that text, taken out of the removed list
    // with its text put back; nullptr when none.
    std::unique_ptr<TDataPassword> TakeRemovedPassword(std::string_view text);
    // Frees every removed password, last first.
    void FreeRemovedPasswords();
    const std::vector<std::unique_ptr<TDataPassword>>& Passwords() const { return PasswordList; }
    const std::vector<std::unique_ptr<TDataPassword>>& RemovedPasswords() const {
        return RemovedPasswordList;
    }

    // --- Databases ----------------------------------------------------------
    // The session's database for the folder (and with `matchName` the name), with
    // one more user; a new one when there is none. A remote session opens the
    // database on the server, unless `localOnly`, which only finds or makes the
    // database object by name.
    TDataDirectory* OpenDatabase(const std::string& databaseName, const std::string& directory,
                                 bool keepTablesOpen, bool localOnly, bool matchName);
    // One user less; the last one frees the database (a remote session, unless
    // `localOnly`, tells the server first and ignores its failures). A database the
    // session does not hold, or one without users, is left alone.
    void CloseDatabase(TDataDirectory* directory, bool localOnly);
    // Frees every database, first to last.
    void FreeDatabases();
    // The database of the private folder (`GetPrivateDir`) with one more user,
    // for a statement's unnamed result tables. The session keeps a user of its
    // own on it between statements, so that a statement does not open its lock
    // file again; that one goes when the private folder changes or the
    // databases are freed.
    TDataDirectory* OpenResultDatabase();
    const std::vector<std::unique_ptr<TSessionDatabase>>& Databases() const { return DatabaseList; }

    // --- Hooks (a nil routine uninstalls) ------------------------------------
    const TSessionHooks& Hooks() const { return SessionHooks; }
    void SetOnRemoteLogin(void* context, TRemoteLoginRoutine routine);
    void SetOnRemoteTimeout(void* context, TRemoteTimeoutRoutine routine);
    void SetOnRemoteSendProgress(void* context, TRemoteProgressRoutine routine);
    void SetOnRemoteReceiveProgress(void* context, TRemoteProgressRoutine routine);
    void SetOnRemoteTrace(void* context, TRemoteTraceRoutine routine);
    void SetOnRemoteReconnect(void* context, TRemoteReconnectRoutine routine);
    void SetResolveDatabaseHook(void* context, TResolveDatabaseRoutine routine);
    void SetDatabaseRightsHook(void* context, TDatabaseRightsRoutine routine);
    void SetCheckRightsHook(void* context, TCheckRightsRoutine routine);
    void SetPasswordHook(void* context, TPasswordRoutine routine);
    void SetOnRemoteProcedureProgress(void* context, TProcedureProgressRoutine routine);
    // Copies the password hook aside; the hook itself stays installed.
    void SuspendPasswordHook();
    // The saved copy becomes the password hook and is cleared.
    void ResumePasswordHook();
    // Asks the password hook for more table passwords: true means try again; false
    // without a hook.
    bool DoPassword();
    // Server side; each does nothing without its hook. The folder starts empty.
    void DoResolveDatabase(const std::string& databaseName, std::string& folder, size_t maxLength);
    void DoGetDatabaseRights(const std::string& databaseName, TDatabaseRights& rights);
    void DoCheckRights(TDataDirectory* directory, TDatabaseRight right);
    // Server side: progress of a server procedure running on this session, through
    // the procedure-progress hook; `abort` as the client answered (unchanged
    // without a hook).
    void DoProcedureProgress(const std::string& status, uint16_t percent, bool& abort);
    // Server side: runs the engine's server-procedure hook for this session with
    // the request's parameter data; the outputs start empty.
    void CallServerProcedure(const std::string& procedureName, std::span<const uint8_t> requestParams,
                             uint16_t& resultCode, std::vector<uint8_t>& replyParams);
    // Server side: makes the connection thread the context of the installed hooks
    // (not the time-out hook) and tells every open database.
    void SetServerThread(void* thread);

    // The session component that trigger and error events use; freed with the session.
    platform::TComponent* ComponentSession() const { return Component.get(); }
    void SetComponentSession(platform::ComponentPtr<platform::TComponent> component);

    // --- Remote requests (session_remote.cpp) -------------------------------
    // Enters / leaves the request lock; leaving shrinks the buffers first and never
    // raises.
    void LockRequests();
    void UnlockRequests();
    // The remote side, made on first need; nullptr until then.
    TRemoteSession* RemoteSide() const { return Remote.get(); }
    bool IsConnected() const;
    bool IsLoggedIn() const;
    // The connected server's version (4.17 is 41700); 0 when none.
    int64_t GetServerVersion() const;
    void Connect();
    void Login();
    void Logout();
    void Disconnect();
    void Reconnect();
    // Reconnects when not connected.
    void EnsureConnected();
    void SendSessionParams();
    void SetRequestCode(uint16_t code);
    uint16_t GetRequestCode();
    void BeginRequest();
    // Requests begun so far: what a reply told holds until this count moves.
    uint64_t RequestsBegun() const { return BegunRequests; }
    void WriteRequestField(std::span<const uint8_t> data);
    void FinishRequest();
    void SendRequest();
    void WaitForReply(uint16_t& callbackKind);
    void SendAndWait();
    // Runs `ask` for the callback of `kind` the last wait returned, one nesting
    // level down, and sends its answer (TRemoteSession::AnswerCallback).
    void AnswerCallback(TServerCallbackKind kind, const std::function<TCallbackAnswer()>& ask);
    uint16_t GetReplyCode();
    std::span<const uint8_t> GetReplyBuffer();
    uint32_t ReadReplyField(std::span<uint8_t> buffer);
    // The reply's unread bytes and passing some of them (TRemoteSession::UnreadReply).
    std::span<const uint8_t> UnreadReply();
    void SkipReplyBytes(uint32_t count);
    [[noreturn]] void RaiseReplyError();
    // Raises the reply's error when its code is not 0.
    void CheckReplyError();
    void ResizeRequestBuffer(uint32_t size, bool shrink);
    void ResizeReplyBuffer(uint32_t size, bool shrink);
    // The socket error routine of a connected remote session: keeps the code as the
    // thread's pending socket error and raises the transport error "Socket Error".
    [[noreturn]] void SocketError(uint32_t code);

private:
    TRemoteSession& RemoteClient();
    void SettingChanged();
    void MoveAllPasswordsToRemoved();
    std::unique_ptr<TSessionDatabase> MakeDatabase(const std::string& folder,
                                                   const std::string& databaseName);
    TSessionDatabase* FindDatabaseByName(const std::string& databaseName) const;
    TSessionDatabase* OpenRemoteDatabase(const std::string& databaseName, bool keepTablesOpen);
    void SendPasswordRequest(uint16_t code, std::string_view text, bool withText);

    TDataEngine& OwnerEngine;
    std::string Label;
    std::vector<std::unique_ptr<TSessionDatabase>> DatabaseList;
    std::string PrivateFolder;     // set by the program; empty when none
    std::string OwnPrivateFolder;  // made by the session; empty until needed
    TDataDirectory* KeptResultDatabase = nullptr;  // the session's own user of it; nil when none
    uint16_t Steps = DefaultProgressSteps;
    std::vector<std::unique_ptr<TDataPassword>> PasswordList;
    std::vector<std::unique_ptr<TDataPassword>> RemovedPasswordList;
    bool ForceFlush = false;
    bool StrictChanges = false;
    uint8_t RetryCount = DefaultLockRetryCount;
    uint16_t WaitTime = DefaultLockWaitTime;
    TLockProtocol Protocol = lpPessimistic;
    int32_t LastAutoInc = 0;
    TSessionType Type = stLocal;
    bool LocalAccess = false;
    TCriticalSection* RequestLock = nullptr;
    uint64_t BegunRequests = 0;  // under the request lock
    std::unique_ptr<TRemoteSession> Remote;
    bool Encryption = false;
    std::string EncryptionPassword = DefaultRemoteEncryptionPassword;
    uint8_t Compression = 0;
    std::string Host;
    std::string Address = DefaultRemoteAddress;
    int32_t Port = DefaultRemotePort;
    std::string Service;
    std::string User;
    std::string UserPassword;
    bool Trace = false;
    uint16_t Timeout = DefaultRemoteTimeout;
    bool Ping = false;
    uint16_t PingInterval = DefaultRemotePingInterval;
    TSessionHooks SessionHooks;
    platform::ComponentPtr<platform::TComponent> Component;
};

// Holds a session's request lock for a scope and leaves it on every path.
class TRequestScope {
public:
    explicit TRequestScope(TDataSession& session) : Session(session) { Session.LockRequests(); }
    ~TRequestScope() { Session.UnlockRequests(); }
    TRequestScope(const TRequestScope&) = delete;
    TRequestScope& operator=(const TRequestScope&) = delete;

private:
    TDataSession& Session;
};

// The password of a table an operation makes encrypted, known to the session
// while the operation runs and only then: a password the session held
// already stays, one added here is removed (its text wiped) on every path.
class TSessionPasswordScope {
public:
    TSessionPasswordScope(TDataSession& session, bool encrypted, const std::string& password) : Session(session) {
        if (!encrypted || password.empty() || session.PasswordExists(password)) return;
        session.AddPassword(password);
        Text = password;
    }
    ~TSessionPasswordScope() {
        if (Text.empty()) return;
        try {
            Session.RemovePassword(Text);
        } catch (const std::exception&) {
            // A remote session's failed removal changes nothing here.
        }
        std::fill(Text.begin(), Text.end(), '\0');
    }
    TSessionPasswordScope(const TSessionPasswordScope&) = delete;
    TSessionPasswordScope& operator=(const TSessionPasswordScope&) = delete;

private:
    TDataSession& Session;
    std::string Text;
};

}  // namespace varnok4

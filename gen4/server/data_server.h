// The database server object: two listeners, the session registries, the log,
// the dead-session sweep, the scheduled events and the configuration.
//
// The engine makes one when it activates as a server (through the factory that
// `RegisterServerFactory` installs) and frees it when it deactivates. The admin
// listener and the main listener each hand their connections to threads of their
// own kind; the main listener can be stopped and started again while the admin
// listener runs.
//
// Invariants:
// - the main-session lock guards the main list, both counts and every session's
//   thread link; the admin-session lock the admin list; the log lock serialises
//   log records and the two log queries;
// - a session is freed only by the thread that serves it or while no thread
//   serves it: removing a served session closes its connection and leaves the
//   freeing to its thread;
// - a stopped listener has joined all its connection threads, and the server
//   waits for its scheduled-event threads before it frees the configuration;
// - a listener's start and stop lock is never taken by its own connection
//   threads (admin threads take only the main listener's).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gen4/engine/core/engine_hooks.h"
#include "gen4/engine/core/engine_services.h"
#include "gen4/engine/core/server_services.h"
#include "gen4/server/server_log.h"
#include "gen4/server/wire_format.h"
#include "gen4/support/md5.h"
#include "gen4/support/thread_timer.h"
#include "platform/sockets.h"

namespace varnok4 {

class TBaseSession;
class TBaseThread;
class TConfiguration;
class TDataEngine;
class TServerSession;

// Installs the server factory; the engine component calls it when it is created.
void RegisterServerFactory();

// What GetSessionInfo reports of one main session.
struct TSessionInfo {
    uint32_t Handle = 0;
    double Created = 0;
    double LastActivity = 0;
    std::string UserName;
    std::string ClientAddress;
    bool Encrypted = false;
    std::string LastConnectAddress;
};

class TDataServerObject : public TDataServer, public TServerLog {
public:
    TDataServerObject(TDataEngine& engine, const TDataServerSettings& settings);
    // Stops the admin listener, then the main one, then the timers; waits for the
    // event threads, saves the configuration and frees every session.
    ~TDataServerObject() override;

    TDataEngine& Engine() const { return *DataEngine; }
    TConfiguration& Configuration() const { return *Config; }
    const std::string& ServerName() const { return Name; }
    const std::string& ServerDescription() const { return Description; }
    bool EncryptedOnly() const { return OnlyEncrypted; }
    // The digest of the encryption password: each connection makes its cipher from it.
    const TMD5Digest& EncryptionDigest() const { return CipherDigest; }
    // The memory that the request frames in progress of every connection of
    // both listeners share (`ServerFrameMemoryMB`).
    TFrameBudget& FrameBudget() { return FrameMemory; }

    // --- Listeners -----------------------------------------------------------
    void StartAdminServer() override;
    void StopAdminServer();
    void StartMainServer() override;
    void StopMainServer();
    bool Stopped() const;
    // The bound ports (a port of 0 in the settings takes a free one).
    int MainPort() const { return MainListener.LocalPort(); }
    int AdminPort() const { return AdminListener.LocalPort(); }
    // The listeners' settings as administrators read them; a port set to 0 (any
    // free port) reports the one the listener took.
    const std::string& MainServerAddress() const { return MainAddress; }
    const std::string& AdminServerAddress() const { return AdminAddress; }
    int MainServerPort() const { return MainPortSetting != 0 ? MainPortSetting : MainPort(); }
    int AdminServerPort() const { return AdminPortSetting != 0 ? AdminPortSetting : AdminPort(); }
    // Makes the connection threads of the admin listener in place of the admin
    // protocol's own (tests serve requests of their own through it).
    using TThreadMaker = std::function<std::unique_ptr<platform::TServerClientThread>(TDataServerObject&)>;
    void SetAdminThreadMaker(TThreadMaker maker);

    // --- Log -----------------------------------------------------------------
    void WriteLogRecord(const TLogFields& fields) override;
    // A record of the server itself: no session, thread, request or client.
    void WriteServerLog(TLogEventType type, TLogCategory category, const std::string& text);
    int32_t GetLogCount();
    void GetLogRecord(int32_t number, TLogRecord& record);

    // --- Main sessions -------------------------------------------------------
    TServerSession* AddSession(TBaseThread& thread);
    void SetSessionUser(TServerSession& session, const std::string& user);
    // Re-attaches the thread to the session with that handle, client name (without
    // case) and client thread id. A session still served by another thread has
    // that connection closed and `busy` set.
    TServerSession* ReattachSession(TBaseThread& thread, uint32_t handle, bool& busy);
    void DisconnectSession(TBaseSession* session);
    // Removes the session; one that another thread serves is closed and left to it.
    void RemoveSession(TBaseSession* session, const TBaseThread* caller = nullptr);
    // The admin requests name sessions by handle; false when none has it. A
    // session another thread serves only has its connection closed here: that
    // thread detaches (or frees) it when the connection ends.
    bool DisconnectSessionByHandle(uint32_t handle);
    bool RemoveSessionByHandle(uint32_t handle, const TBaseThread* caller = nullptr);
    void FreeAllSessions();
    int32_t GetSessionCount();
    int32_t GetConnectedSessionCount();
    // 1-based; false when out of range.
    bool GetSessionInfo(int32_t number, TSessionInfo& info);
    bool CanAcceptConnection();
    std::recursive_mutex& SessionsLock() { return MainLock; }
    // Removes detached sessions beyond `DeadSessionMax` or older than
    // `DeadSessionExpiration`; `now` is a local date-time.
    void SweepDeadSessions(double now);
    // The sweep runs every `DeadSessionInterval` seconds of the configuration as
    // it is now.
    void DeadSessionIntervalChanged();

    // --- Admin sessions ------------------------------------------------------
    TBaseSession* AddAdminSession(TBaseThread& thread);
    void SetAdminSessionUser(TBaseSession& session, const std::string& user);
    TBaseSession* ReattachAdminSession(TBaseThread& thread, uint32_t handle, bool& busy);
    void DisconnectAdminSession(TBaseSession* session);
    void RemoveAdminSession(TBaseSession* session, const TBaseThread* caller = nullptr);
    void FreeAllAdminSessions();
    std::recursive_mutex& AdminSessionsLock() { return AdminLock; }

    // --- Engine events -------------------------------------------------------
    TServerUserData DoServerConnect(bool encrypted, const std::string& address);
    void DoServerReconnect(bool encrypted, const std::string& address, TServerUserData data);
    void DoServerLogin(const std::string& user, TServerUserData data);
    void DoServerLogout(TServerUserData& data);
    void DoServerDisconnect(TServerUserData data, const std::string& lastAddress);

    // --- Status --------------------------------------------------------------
    // Whole seconds since the main listener started; -1 while stopped.
    int64_t GetUpTime();
    static double GetServerUtcDateTime();
    static int64_t GetServerMemoryUsage() { return 0; }

    // --- Schedule ------------------------------------------------------------
    // Starts every event due at `now` (a local date-time) that is not running.
    void CheckScheduledEvents(double now);
    void StartScheduledEvent(const std::string& name);
    // Blocks until no scheduled-event thread runs.
    void WaitForScheduledEvents();

private:
    struct TSessionList;
    void StartListener(bool main);
    void StopListener(bool main);
    uint32_t NewHandle();
    void FreeSession(TBaseSession* session, bool admin);
    TBaseSession* SessionOfHandle(uint32_t handle);
    void RunScheduledEvent(const std::string& name);

    TDataEngine* DataEngine;
    std::string Name;
    std::string Description;
    std::string MainAddress;
    int MainPortSetting = 0;
    int MainCacheSize = 0;
    std::string AdminAddress;
    int AdminPortSetting = 0;
    int AdminCacheSize = 0;
    bool OnlyEncrypted = false;
    TMD5Digest CipherDigest{};
    TFrameBudget FrameMemory;
    std::unique_ptr<TConfiguration> Config;
    platform::TServerSocket MainListener;
    platform::TServerSocket AdminListener;
    TThreadMaker AdminThreadMaker;
    // Start and stop of each listener. A stop holds its listener's lock while it
    // joins that listener's connection threads, so none of them may take it:
    // admin threads start and stop the main listener, under the main lock only.
    std::mutex MainListenerLock;
    std::mutex AdminListenerLock;
    std::atomic<bool> IsStopped{true};
    std::atomic<double> StartTime{0};

    std::recursive_mutex MainLock;
    std::vector<std::unique_ptr<TBaseSession>> MainSessions;
    int32_t SessionCount = 0;
    int32_t ConnectedCount = 0;
    std::recursive_mutex AdminLock;
    std::vector<std::unique_ptr<TBaseSession>> AdminSessions;
    std::recursive_mutex LogLock;
    std::mutex HandleLock;  // guards LiveHandles
    std::set<uint32_t> LiveHandles;  // of main and admin sessions

    std::mutex EventLock;
    std::condition_variable EventsDone;
    int RunningEvents = 0;
    std::unique_ptr<TThreadTimer> DeadSessionTimer;
    std::unique_ptr<TThreadTimer> ScheduleTimer;
};

}  // namespace varnok4

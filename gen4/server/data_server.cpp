// The server object: listeners, log, status and the scheduled events. The
// session registries are in data_server_sessions.cpp.
#include "gen4/server/data_server.h"

#include <chrono>
#include <thread>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/files/shared_units.h"
#include "gen4/server/admin_thread.h"
#include "gen4/server/configuration.h"
#include "gen4/server/connection_thread.h"
#include "gen4/server/main_thread.h"
#include "gen4/support/dates.h"
#include "gen4/support/md5.h"
#include "gen4/support/os.h"
#include "platform/datetime.h"
#include "platform/exceptions.h"
#include "platform/thread_priority.h"

namespace varnok4 {

namespace {

uint64_t FrameMemoryBytes(int32_t megabytes) {
    return uint64_t(megabytes > 0 ? megabytes : DefaultServerFrameMemoryMB) << 20;
}

std::unique_ptr<TDataServer> MakeServer(TDataEngine& engine, const TDataServerSettings& settings) {
    return std::make_unique<TDataServerObject>(engine, settings);
}

}  // namespace

void RegisterServerFactory() { RegisterDataServerFactory(&MakeServer); }

TDataServerObject::TDataServerObject(TDataEngine& engine, const TDataServerSettings& settings)
    : DataEngine(&engine),
      Name(settings.ServerName.substr(0, MaxWireTextLength)),
      Description(settings.ServerDescription.substr(0, MaxWireTextLength)),
      MainAddress(settings.ServerMainAddress),
      MainPortSetting(settings.ServerMainPort),
      MainCacheSize(settings.ServerMainThreadCacheSize),
      AdminAddress(settings.ServerAdminAddress),
      AdminPortSetting(settings.ServerAdminPort),
      AdminCacheSize(settings.ServerAdminThreadCacheSize),
      OnlyEncrypted(settings.ServerEncryptedOnly),
      FrameMemory(FrameMemoryBytes(settings.ServerFrameMemoryMB)) {
    // Every session opens the tables it uses for itself: the sessions' tables
    // of one file share what their read locks confirmed.
    TSharedUnits::SetSharing(true);
    const TDataServerSettings defaults;
    const std::string& wirePassword = settings.ServerEncryptionPassword.empty()
                                          ? defaults.ServerEncryptionPassword
                                          : settings.ServerEncryptionPassword;
    MD5DigestOfText(wirePassword, CipherDigest);
    const std::string& configPassword =
        settings.ServerConfigPassword.empty() ? defaults.ServerConfigPassword : settings.ServerConfigPassword;
    Config = std::make_unique<TConfiguration>(*this, configPassword, settings.AdminInitialPassword);
    Config->SetFileName(ConfigurationFileName(settings.ServerConfigFileName, DefaultServerConfigFileName));
    Config->SetPassword(configPassword);
    Config->Load();
    Config->CheckTempFolder();

    DeadSessionTimer = std::make_unique<TThreadTimer>();
    DeadSessionIntervalChanged();
    DeadSessionTimer->SetOnTimer([this](TThreadTimer*) { SweepDeadSessions(platform::Now()); });
    DeadSessionTimer->SetEnabled(true);
    ScheduleTimer = std::make_unique<TThreadTimer>();
    ScheduleTimer->SetInterval(60000);
    ScheduleTimer->SetOnTimer([this](TThreadTimer*) { CheckScheduledEvents(platform::Now()); });
    ScheduleTimer->SetEnabled(true);
}

TDataServerObject::~TDataServerObject() {
    // The admin listener goes first: once its threads are joined no administrator
    // can start the main listener again or change the timers being freed.
    try {
        StopAdminServer();
    } catch (...) {
    }
    try {
        StopMainServer();
    } catch (...) {
    }
    ScheduleTimer.reset();
    DeadSessionTimer.reset();
    WaitForScheduledEvents();
    Config->Save();
    FreeAllSessions();
    FreeAllAdminSessions();
    // The sessions' last log records may still name the configuration.
    Config.reset();
}

void TDataServerObject::DeadSessionIntervalChanged() {
    DeadSessionTimer->SetInterval(int32_t(Config->DeadSessionInterval()) * 1000);
}

// ---- Listeners ----------------------------------------------------------------

void TDataServerObject::SetAdminThreadMaker(TThreadMaker maker) {
    std::lock_guard<std::mutex> guard(AdminListenerLock);
    AdminThreadMaker = std::move(maker);
}

namespace {
std::string ListenerText(const char* verb, const char* what, const std::string& address, int port) {
    std::string text = std::string(verb) + " " + what + " on ";
    text += address.empty() ? "all addresses" : "address " + address;
    return text + " and port " + std::to_string(port);
}
}  // namespace

void TDataServerObject::StartListener(bool main) {
    platform::TServerSocket& listener = main ? MainListener : AdminListener;
    const std::string& address = main ? MainAddress : AdminAddress;
    const int port = main ? MainPortSetting : AdminPortSetting;
    const char* what = main ? "server" : "admin server";
    WriteServerLog(ltInformation, lcServerStart, ListenerText("Starting", what, address, port));
    try {
        // Read under the admin listener's lock only when the admin listener starts.
        TThreadMaker admin = main ? TThreadMaker() : AdminThreadMaker;
        auto factory = [this, main, admin]() -> std::unique_ptr<platform::TServerClientThread> {
            if (main) return std::make_unique<TServerThread>(*this);
            if (admin) return admin(*this);
            return std::make_unique<TAdminThread>(*this);
        };
        // Failures raise here, whatever the calling thread installed.
        platform::TSocketErrorScope raising({});
        listener.Open(address, port, main ? MainCacheSize : AdminCacheSize, factory);
    } catch (const std::exception& e) {
        WriteServerLog(ltError, lcServerStart,
                       std::string("Internal error starting ") + what + " [" + MessageOf(e) + "]");
        throw;
    }
}

void TDataServerObject::StopListener(bool main) {
    platform::TServerSocket& listener = main ? MainListener : AdminListener;
    const char* what = main ? "server" : "admin server";
    WriteServerLog(ltInformation, lcServerStop,
                   ListenerText("Stopping", what, main ? MainAddress : AdminAddress,
                                main ? MainPortSetting : AdminPortSetting));
    try {
        // Closing joins every connection thread of the listener.
        listener.Close();
    } catch (const std::exception& e) {
        WriteServerLog(ltError, lcServerStop,
                       std::string("Internal error stopping ") + what + " [" + MessageOf(e) + "]");
        throw;
    }
}

void TDataServerObject::StartAdminServer() {
    std::lock_guard<std::mutex> guard(AdminListenerLock);
    StartListener(false);
}

void TDataServerObject::StopAdminServer() {
    std::lock_guard<std::mutex> guard(AdminListenerLock);
    StopListener(false);
}

void TDataServerObject::StartMainServer() {
    {
        std::lock_guard<std::mutex> guard(MainListenerLock);
        if (!IsStopped) return;
        StartListener(true);
        StartTime = platform::Now();
        IsStopped = false;
    }
    DataEngine->DoServerStart();
}

void TDataServerObject::StopMainServer() {
    {
        std::lock_guard<std::mutex> guard(MainListenerLock);
        if (IsStopped) return;
        IsStopped = true;
        StopListener(true);
    }
    DataEngine->DoServerStop();
}

bool TDataServerObject::Stopped() const { return IsStopped.load(); }

// ---- Log --------------------------------------------------------------------

void TDataServerObject::WriteLogRecord(const TLogFields& fields) {
    std::lock_guard<std::recursive_mutex> guard(LogLock);
    const TLogRecord record = EncodeLogRecord(fields);
    DataEngine->DoServerLogEvent(record);
}

void TDataServerObject::WriteServerLog(TLogEventType type, TLogCategory category, const std::string& text) {
    TLogFields fields;
    fields.LogDateTime = platform::Now();
    fields.EventType = type;
    fields.Category = category;
    fields.Text = text;
    WriteLogRecord(fields);
}

int32_t TDataServerObject::GetLogCount() {
    std::lock_guard<std::recursive_mutex> guard(LogLock);
    return DataEngine->DoServerLogCount();
}

void TDataServerObject::GetLogRecord(int32_t number, TLogRecord& record) {
    std::lock_guard<std::recursive_mutex> guard(LogLock);
    DataEngine->DoServerLogRecord(number, record);
}

// ---- Engine events ------------------------------------------------------------

TServerUserData TDataServerObject::DoServerConnect(bool encrypted, const std::string& address) {
    return DataEngine->DoServerConnect(encrypted, address);
}
void TDataServerObject::DoServerReconnect(bool encrypted, const std::string& address, TServerUserData data) {
    DataEngine->DoServerReconnect(encrypted, address, data);
}
void TDataServerObject::DoServerLogin(const std::string& user, TServerUserData data) {
    DataEngine->DoServerLogin(user, data);
}
void TDataServerObject::DoServerLogout(TServerUserData& data) { DataEngine->DoServerLogout(data); }
void TDataServerObject::DoServerDisconnect(TServerUserData data, const std::string& lastAddress) {
    DataEngine->DoServerDisconnect(data, lastAddress);
}

// ---- Status -----------------------------------------------------------------

int64_t TDataServerObject::GetUpTime() {
    if (IsStopped) return -1;
    return DateTimeDiffSeconds({.Start = StartTime.load(), .Finish = platform::Now()});
}

double TDataServerObject::GetServerUtcDateTime() { return UtcNow(); }

// ---- Schedule -----------------------------------------------------------------

void TDataServerObject::CheckScheduledEvents(double now) {
    std::vector<std::string> names;
    Config->GetEventNames(names);
    for (const std::string& name : names) {
        TConfigEvent event;
        if (!Config->GetEvent(name, event) || event.Running) continue;
        if (IsScheduledEventDue(event, now)) StartScheduledEvent(name);
    }
}

void TDataServerObject::StartScheduledEvent(const std::string& name) {
    // Marked running before its thread starts, so that the next check cannot
    // start it a second time; the run time is remembered now.
    Config->SetEventRunning(name, true);
    {
        std::lock_guard<std::mutex> guard(EventLock);
        ++RunningEvents;
    }
    try {
        std::thread([this, name] {
            platform::LowerThreadPriority();
            RunScheduledEvent(name);
            // The last touch of the server: its destructor waits for this count.
            std::lock_guard<std::mutex> guard(EventLock);
            --RunningEvents;
            EventsDone.notify_all();
        }).detach();
    } catch (...) {
        Config->SetEventRunning(name, false);
        std::lock_guard<std::mutex> guard(EventLock);
        --RunningEvents;
        EventsDone.notify_all();
        throw;
    }
}

void TDataServerObject::WaitForScheduledEvents() {
    std::unique_lock<std::mutex> guard(EventLock);
    EventsDone.wait(guard, [this] { return RunningEvents == 0; });
}

void TDataServerObject::RunScheduledEvent(const std::string& name) {
    struct TRunning {
        TConfiguration& Config;
        const std::string& Name;
        ~TRunning() { Config.SetEventRunning(Name, false); }
    };
    TRunning running{*Config, name};
    try {
        WriteServerLog(ltInformation, lcScheduledEvent, "Scheduled event " + name + " started");
        bool completed = false;
        DataEngine->DoServerScheduledEvent(name, completed);
        if (completed) {
            Config->SetEventCompleted(name);
            WriteServerLog(ltInformation, lcScheduledEvent, "Scheduled event " + name + " completed");
        } else {
            WriteServerLog(ltWarning, lcScheduledEvent, "Scheduled event " + name + " did not complete");
        }
    } catch (const std::exception& e) {
        WriteServerLog(ltError, lcScheduledEvent, "Scheduled event " + name + " error [" + MessageOf(e) + "]");
    } catch (...) {
        WriteServerLog(ltError, lcScheduledEvent, "Scheduled event " + name + " error [unknown]");
    }
}

}  // namespace varnok4

// The server configuration: who may connect and what they may do.
//
// `TConfiguration` holds the client address patterns that may and may not
// connect, the users (passwords, administrator flags, connection limits), the
// server databases (a name bound to a folder, with rights per user pattern),
// the server procedures (with the users allowed to run them), the scheduled
// events and the general settings. The server object creates one, loads it from
// its file (configuration_file.cpp) and keeps it until the server ends; the
// main server asks it questions, the admin protocol lists and changes every
// item, the scheduled-event runner reads the events and records their runs.
//
// Invariants:
// - Every operation holds the configuration's re-entrant lock from start to
//   end; an operation that calls another enters it again.
// - Names of users, databases, procedures and events, and the user entries of
//   databases and procedures, are unique without regard to case and always
//   enumerate sorted without case (`TNameList`).
// - Texts are at most 255 characters; a longer one is cut where it enters.
// - Every change sets `Modified` and saves the file before it returns, still
//   holding the lock; an operation that finds nothing to change returns false
//   and saves nothing. A failed save is logged by the configuration itself and
//   the change stays in memory.
// - Passwords leave the configuration only through `CheckLogin`'s comparison:
//   `GetUser` answers an empty password, and no log record carries one.
// - The six single numeric settings are also read without the lock, through
//   their atomic copies (`ConnectionTimeout` ...).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gen4/engine/core/engine_services.h"
#include "gen4/engine/core/server_services.h"
#include "gen4/support/md5.h"
#include "gen4/support/sync.h"

namespace varnok4 {

class TServerLog;

// Longest text the configuration keeps.
constexpr size_t MaxConfigTextLength = 255;

// Orders names without regard to case, as the configuration's lists do.
struct TNameLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

// A list of named items sorted by name without case; a name occurs once.
template <class T>
using TNameList = std::map<std::string, T, TNameLess>;

struct TConfigUser {
    std::string DisplayName{};  // kept in the file; no request reads or sets it
    std::string Password{};     // compared exactly, case and length included
    std::string Description{};
    bool Administrator = false;
    uint16_t MaxConnections = 100;
    uint16_t Connections = 0;   // in use; not stored
};

struct TConfigDatabase {
    std::string Description{};
    std::string Directory{};             // as entered, "/" turned into "\"
    TNameList<TDatabaseRights> Users{};  // user name or pattern -> rights
};

struct TConfigProcedure {
    std::string Description{};
    TNameList<uint32_t> Users{};  // user name or pattern -> rights; bit 0 = may run
};

// Bit 0 of a procedure user's rights: the user may run the procedure.
constexpr uint32_t ProcedureRunRight = 1;

enum TEventRunKind : uint8_t { erOnce = 0, erHourly = 1, erDaily = 2, erWeekly = 3, erMonthly = 4 };

struct TConfigEvent {
    std::string Description{};
    TEventRunKind RunKind = erOnce;
    double StartDate = 0;   // date part used
    double EndDate = 0;     // date part used
    double StartTime = 0;   // time part used
    double EndTime = 0;     // time part used
    uint16_t Interval = 0;  // hours, days or weeks between runs
    std::array<bool, 7> Days{};     // weekly: Sunday first
    uint8_t DayOfMonth = 0;         // monthly: 1..31 that day; 32..36 an occurrence of Weekday
    uint8_t Weekday = 0;            // 1 Sunday .. 7 Saturday
    std::array<bool, 12> Months{};  // monthly: January first
    double LastRun = 0;     // scheduled time of the last completed run; 0 never
    bool Running = false;   // not stored
    double PendingRun = 0;  // run time remembered when the current run started; not stored
};

// The general settings, as GetSettings answers and SetSettings takes them.
struct TConfigSettings {
    bool DenyLogins = false;
    uint16_t MaxConnections = 100;
    uint16_t ConnectionTimeout = 300;       // seconds
    uint16_t DeadSessionInterval = 30;      // seconds
    uint16_t DeadSessionExpiration = 43200; // seconds; 0 no age limit
    uint16_t DeadSessionMax = 64;
    std::string TempFolder{};
    std::vector<std::string> AllowedAddresses{};  // entry order, duplicates kept
    std::vector<std::string> BlockedAddresses{};
};

// Everything the configuration file stores.
struct TConfigurationData {
    TConfigSettings Settings{};
    TNameList<TConfigUser> Users{};
    TNameList<TConfigDatabase> Databases{};
    TNameList<TConfigProcedure> Procedures{};
    TNameList<TConfigEvent> Events{};
};

// The settings the configuration starts with: the system temp folder and the
// documented defaults, every list empty.
TConfigSettings InitialConfigSettings();

// True when the address matches a pattern: "*" stands for any run of
// characters, letters match without case, the whole address must be covered.
bool AddressMatches(const std::string& address, const std::string& pattern);

// The rights of the first entry, in the list's order, whose name taken as a
// pattern matches the user name; 0 when none matches.
uint32_t RightsOfUser(const TNameList<uint32_t>& users, const std::string& userName);

// True when the event is due at `now` (a local date-time): inside its date
// range and daily time window, and its run kind's rule holds. Counts of hours,
// days and weeks run from LastRun to now; a monthly event is due at most once
// per calendar day. An event whose dates cannot be read as calendar dates is
// never due.
bool IsScheduledEventDue(const TConfigEvent& event, double now);
// The run time `SetEventRunning` remembers at `now`: now itself for an hourly
// event, else the start of the time window in which now falls (the day before
// when now's time of day is earlier than StartTime's).
double ScheduledRunTime(const TConfigEvent& event, double now);

class TConfiguration {
public:
    // `log` outlives the configuration (the server object). `initialPassword`
    // keys the file until SetPassword replaces it; `adminInitialPassword` is the
    // default administrator's password when no valid file exists. Both come from
    // settings, whose defaults the server supplies.
    TConfiguration(TServerLog& log, const std::string& initialPassword,
                   const std::string& adminInitialPassword);
    ~TConfiguration();
    TConfiguration(const TConfiguration&) = delete;
    TConfiguration& operator=(const TConfiguration&) = delete;

    // --- The file (configuration_file.cpp) --------------------------------------
    // The configuration file's name, as the server makes it (`ConfigurationFileName`).
    void SetFileName(const std::string& name);
    const std::string& FileName() const { return ConfigFileName; }
    // A new key text; one equal to the current without case changes nothing.
    void SetPassword(const std::string& password);
    // Reads the file; a missing file gives the defaults, a corrupt one the
    // defaults and a log record. Ends with Modified false.
    void Load();
    // Appends "*" to the allowed addresses, resets the settings and adds the
    // default administrator "Admin". Does not set Modified.
    void SetDefaults();
    // Writes the file when Modified is set: the new image goes to a private file
    // beside it, is synced, the old file is copied to the backup, and the new one
    // takes the file's name in one atomic replace. A failure is logged, never raised.
    void Save();
    bool Modified() const;

    // --- Questions of the main server and the runner -----------------------------
    bool IsAddressAllowed(const std::string& address);
    bool CheckLogin(const std::string& userName, const std::string& password);
    bool AcquireUserConnection(const std::string& userName);
    void ReleaseUserConnection(const std::string& userName);
    bool IsAdministrator(const std::string& userName);
    // The database's folder, expanded to a full path and cut to `capacity`;
    // false when there is no such database or the user may not read it.
    bool ResolveDatabase(const std::string& userName, const std::string& databaseName, size_t capacity,
                         std::string& folder);
    TDatabaseRights GetDatabaseRights(const std::string& userName, const std::string& databaseName);
    bool CanRunProcedure(const std::string& userName, const std::string& procedureName);
    // Bits 0 to 10: every database right; also the rights on "Memory".
    static TDatabaseRights AllRights();

    // --- Lists (appended to `list` in name order) ------------------------------------
    void GetUserNames(std::vector<std::string>& list);
    void GetDatabaseNames(const std::string& userName, bool readableOnly, std::vector<std::string>& list);
    void GetProcedureNames(const std::string& userName, bool runnableOnly, std::vector<std::string>& list);
    bool GetDatabaseUserNames(const std::string& databaseName, std::vector<std::string>& list);
    bool GetProcedureUserNames(const std::string& procedureName, std::vector<std::string>& list);
    void GetEventNames(std::vector<std::string>& list);

    // --- Users ---------------------------------------------------------------------
    bool AddUser(const std::string& name, const std::string& password, const std::string& description,
                 bool administrator, uint16_t maxConnections);
    // An empty password keeps the stored one; DisplayName and Connections stay.
    bool ModifyUser(const std::string& name, const std::string& password, const std::string& description,
                    bool administrator, uint16_t maxConnections);
    bool ChangePassword(const std::string& name, const std::string& password);
    bool DeleteUser(const std::string& name);
    // The user's values with an empty Password.
    bool GetUser(const std::string& name, TConfigUser& user);

    // --- Databases and their user entries ------------------------------------------------
    // False with `badDirectory` set when the folder can neither be found nor made.
    bool AddDatabase(const std::string& name, const std::string& description, const std::string& directory,
                     bool& badDirectory);
    bool ModifyDatabase(const std::string& name, const std::string& description, const std::string& directory,
                        bool& badDirectory);
    bool DeleteDatabase(const std::string& name);
    bool GetDatabase(const std::string& name, std::string& description, std::string& directory);
    bool AddDatabaseUser(const std::string& databaseName, const std::string& userName, TDatabaseRights rights);
    bool ModifyDatabaseUser(const std::string& databaseName, const std::string& userName, TDatabaseRights rights);
    bool DeleteDatabaseUser(const std::string& databaseName, const std::string& userName);
    // Found by exact entry name, not by pattern.
    bool GetDatabaseUser(const std::string& databaseName, const std::string& userName, TDatabaseRights& rights);

    // --- Procedures and their user entries -------------------------------------------------
    bool AddProcedure(const std::string& name, const std::string& description);
    bool ModifyProcedure(const std::string& name, const std::string& description);
    bool DeleteProcedure(const std::string& name);
    bool GetProcedure(const std::string& name, std::string& description);
    bool AddProcedureUser(const std::string& procedureName, const std::string& userName, uint32_t rights);
    bool ModifyProcedureUser(const std::string& procedureName, const std::string& userName, uint32_t rights);
    bool DeleteProcedureUser(const std::string& procedureName, const std::string& userName);
    bool GetProcedureUser(const std::string& procedureName, const std::string& userName, uint32_t& rights);

    // --- Scheduled events (configuration_events.cpp) ---------------------------------------
    // The schedule fields of `event` are taken; a new event has LastRun 0.
    bool AddEvent(const std::string& name, const TConfigEvent& event);
    // LastRun, Running and PendingRun stay.
    bool ModifyEvent(const std::string& name, const TConfigEvent& event);
    bool DeleteEvent(const std::string& name);
    // Every field but PendingRun (answered 0).
    bool GetEvent(const std::string& name, TConfigEvent& event);
    // Sets Running; when it becomes true the run time at `now` is remembered.
    // Does not save.
    bool SetEventRunning(const std::string& name, bool running, double now);
    bool SetEventRunning(const std::string& name, bool running);
    // LastRun := the remembered run time; saves.
    bool SetEventCompleted(const std::string& name);

    // --- General settings ---------------------------------------------------------------
    TConfigSettings GetSettings();
    // Replaces all nine values and saves; does not make the temp folder.
    void SetSettings(const TConfigSettings& settings);
    // Makes TempFolder with its parents when it is missing; when that fails,
    // TempFolder becomes the system temp folder.
    void CheckTempFolder();

    // Single settings for readers outside the lock.
    bool DenyLogins() const { return FDenyLogins.load(std::memory_order_relaxed); }
    uint16_t MaxConnections() const { return FMaxConnections.load(std::memory_order_relaxed); }
    uint16_t ConnectionTimeout() const { return FConnectionTimeout.load(std::memory_order_relaxed); }
    uint16_t DeadSessionInterval() const { return FDeadSessionInterval.load(std::memory_order_relaxed); }
    uint16_t DeadSessionExpiration() const { return FDeadSessionExpiration.load(std::memory_order_relaxed); }
    uint16_t DeadSessionMax() const { return FDeadSessionMax.load(std::memory_order_relaxed); }

private:
    enum class TEntryChange : uint8_t { Add, Modify, Delete };
    // The user entries of a database or procedure; nullptr when there is none.
    TNameList<uint32_t>* DatabaseEntries(const std::string& databaseName);
    TNameList<uint32_t>* ProcedureEntries(const std::string& procedureName);
    // Adds, modifies or deletes the entry of exactly that name; saves a change.
    bool ChangeEntry(TNameList<uint32_t>* entries, TEntryChange change, const std::string& userName,
                     uint32_t rights);
    // Marks the change and saves.
    void Changed();
    // Copies the single settings to their atomic copies.
    void PublishSettings();
    void LogConfigurationError(const std::string& text);
    // Empty passes; else the folder exists or is made with its parents.
    static bool CheckDirectory(const std::string& directory);

    TServerLog& Log;
    TCriticalSection* Lock = nullptr;
    std::string Password;
    TMD5Digest PasswordDigest{};
    TCipherContext Cipher;
    std::string AdminInitialPassword;
    std::string ConfigFileName;
    TConfigurationData Data;
    bool IsModified = false;

    std::atomic<bool> FDenyLogins{false};
    std::atomic<uint16_t> FMaxConnections{100};
    std::atomic<uint16_t> FConnectionTimeout{300};
    std::atomic<uint16_t> FDeadSessionInterval{30};
    std::atomic<uint16_t> FDeadSessionExpiration{43200};
    std::atomic<uint16_t> FDeadSessionMax{64};
};

// The configuration file's name from the setting: trimmed, "pelkar" when empty
// (`defaultName`), kept when it ends in ".scf" in any case, else with ".scf"
// appended.
std::string ConfigurationFileName(const std::string& setting, const std::string& defaultName);
// The backup beside it: ".scf" replaced by ".scb" (appended when absent).
std::string ConfigurationBackupName(const std::string& fileName);

}  // namespace varnok4

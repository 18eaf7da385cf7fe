/*
 * Decides which addresses may connect, which users may log in, open a database folder or run a
 * procedure, and carries out changes to these lists and to the general settings. A public
 * operation takes the lock, looks up its item by the cut name, changes it in place and ends in
 * Changed, which marks the data and saves it. Questions about rights combine the user's
 * administrator flag with the first matching pattern among the user entries of the database or
 * procedure. The helpers that hand out pointers into the lists take no lock themselves, so those
 * pointers hold only while the calling operation keeps it. Settings additionally pass through
 * PublishSettings, which feeds the readers that work without the lock.
 */
#include "gen4/server/configuration.h"

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/server/server_log.h"
#include "gen4/support/collation.h"
#include "gen4/support/os.h"
#include "gen4/support/text_utils.h"
#include "platform/datetime.h"

namespace varnok4 {

namespace {

// Stored names and looked-up names both go through this cut, so a 300-character name is stored
// under its first 255 characters and is found again when the full name is given.
std::string Cut(const std::string& text) { return text.substr(0, MaxConfigTextLength); }

// The item of a name, nullptr when the list has none.
template <class T>
T* Find(TNameList<T>& list, const std::string& name) {
    // The pointer leads into the map itself: it stays valid while other items come and go, but not
    // past the erasure of its own item, so callers use it only under the lock.
    auto found = list.find(Cut(name));
    return found == list.end() ? nullptr : &found->second;
}

template <class T>
void AppendNames(const TNameList<T>& list, std::vector<std::string>& names) {
    for (const auto& entry : list) names.push_back(entry.first);
}

}  // namespace

// The map treats two names as the same key when neither sorts before the other, so "Admin" and
// "ADMIN" are one item. The order also decides which pattern RightsOfUser tries first, so another
// comparison could change users' rights.
bool TNameLess::operator()(const std::string& a, const std::string& b) const {
    return CompareNamesNoCase(a, b) < 0;
}

// Only the temp folder needs setting here; the other values come from the member initialisers of
// TConfigSettings.
TConfigSettings InitialConfigSettings() {
    TConfigSettings settings;
    settings.TempFolder = TempDirectory();
    return settings;
}

bool AddressMatches(const std::string& address, const std::string& pattern) {
    return MatchWildcard(address, pattern);
}

// Rights of several matching entries are not combined. With "an*" = 1 and "ann" = 3, user "ann"
// gets the rights of whichever entry sorts first, and an entry with rights 0 that matches first
// hides the later ones.
uint32_t RightsOfUser(const TNameList<uint32_t>& users, const std::string& userName) {
    for (const auto& [pattern, rights] : users)
        if (MatchWildcard(userName, pattern)) return rights;
    return 0;
}

TConfiguration::TConfiguration(TServerLog& log, const std::string& initialPassword,
                               const std::string& adminInitialPassword)
    : Log(log), AdminInitialPassword(Cut(adminInitialPassword)) {
    // The lock has to exist before any operation can run, as each guard enters it through this
    // pointer.
    Lock = CriticalSectionCreate();
    CriticalSectionInit(Lock);
    Data.Settings = InitialConfigSettings();
    // Brings the atomic copies in line with the initial settings, so lock-free readers and
    // GetSettings agree from the start.
    PublishSettings();
    Password = Cut(initialPassword);
    // The order matters: the digest is taken from the password after its cut, and the cipher is
    // keyed with that digest.
    MD5DigestOfText(Password, PasswordDigest);
    Cipher = RequireDataEngine().CryptoInit(PasswordDigest);
}

TConfiguration::~TConfiguration() {
    {
        // The inner block ends the guard before the lock is deleted below; a guard living to the
        // end of the destructor would leave a lock that no longer exists.
        CriticalSectionGuard guard(Lock);
        Data = {};
    }
    CriticalSectionDelete(Lock);
    CriticalSectionFree(Lock);
}

bool TConfiguration::Modified() const {
    CriticalSectionGuard guard(Lock);
    return IsModified;
}

// The caller holds the lock and has finished its change, since the data is written as it stands
// now. The flag is set first because Save writes only when it is set.
void TConfiguration::Changed() {
    IsModified = true;
    Save();
}

// Must run after each replacement of the settings, or lock-free readers keep the old values.
// Relaxed order is enough because each value is used by itself; a reader may briefly see one new
// value beside an old one. The temp folder and the address lists have no such copy and are read
// under the lock.
void TConfiguration::PublishSettings() {
    const TConfigSettings& s = Data.Settings;
    FDenyLogins.store(s.DenyLogins, std::memory_order_relaxed);
    FMaxConnections.store(s.MaxConnections, std::memory_order_relaxed);
    FConnectionTimeout.store(s.ConnectionTimeout, std::memory_order_relaxed);
    FDeadSessionInterval.store(s.DeadSessionInterval, std::memory_order_relaxed);
    FDeadSessionExpiration.store(s.DeadSessionExpiration, std::memory_order_relaxed);
    FDeadSessionMax.store(s.DeadSessionMax, std::memory_order_relaxed);
}

void TConfiguration::LogConfigurationError(const std::string& text) {
    TLogFields fields;
    fields.LogDateTime = platform::Now();
    fields.EventType = ltError;
    fields.Category = lcConfiguration;
    // Cuts the text to what the record's text field can hold.
    fields.Text = text.substr(0, LogRecordLayout::TextCapacity);
    Log.WriteLogRecord(fields);
}

// ------------------------------------------------------------ questions

bool TConfiguration::IsAddressAllowed(const std::string& address) {
    CriticalSectionGuard guard(Lock);
    bool allowed = false;
    // An address needs a match here first, so an empty allowed list refuses everyone.
    for (const std::string& pattern : Data.Settings.AllowedAddresses) {
        if (AddressMatches(address, pattern)) {
            allowed = true;
            break;
        }
    }
    if (!allowed) return false;
    for (const std::string& pattern : Data.Settings.BlockedAddresses)
        if (AddressMatches(address, pattern)) return false;
    return true;
}

bool TConfiguration::CheckLogin(const std::string& userName, const std::string& password) {
    CriticalSectionGuard guard(Lock);
    const TConfigUser* user = Find(Data.Users, userName);
    return user != nullptr && user->Password == password;
}

bool TConfiguration::AcquireUserConnection(const std::string& userName) {
    CriticalSectionGuard guard(Lock);
    TConfigUser* user = Find(Data.Users, userName);
    // Test and increment happen under one lock, so two threads cannot both take the last place.
    // The comparison is "at least" because ModifyUser can lower the limit below the count in use:
    // with 5 in use and a new limit of 3, logins are refused until the count falls to 2. A limit
    // of 0 refuses every login.
    if (user == nullptr || user->Connections >= user->MaxConnections) return false;
    ++user->Connections;
    return true;
}

void TConfiguration::ReleaseUserConnection(const std::string& userName) {
    CriticalSectionGuard guard(Lock);
    TConfigUser* user = Find(Data.Users, userName);
    // Gives back one place taken by AcquireUserConnection. The user may have been deleted and
    // added again since, with a count starting at 0; the test keeps the unsigned count from
    // wrapping to 65535.
    if (user != nullptr && user->Connections > 0) --user->Connections;
}

bool TConfiguration::IsAdministrator(const std::string& userName) {
    CriticalSectionGuard guard(Lock);
    const TConfigUser* user = Find(Data.Users, userName);
    return user != nullptr && user->Administrator;
}

// Shifts one past the last right and subtracts one, which sets every bit up to drRestore: with
// drRestore at 10, (1 << 11) - 1 = 2047. A right added after drRestore would need this expression
// changed.
TDatabaseRights TConfiguration::AllRights() { return (TDatabaseRights(1) << (drRestore + 1)) - 1; }

bool TConfiguration::ResolveDatabase(const std::string& userName, const std::string& databaseName, size_t capacity,
                                     std::string& folder) {
    CriticalSectionGuard guard(Lock);
    const TConfigDatabase* database = Find(Data.Databases, databaseName);
    if (database == nullptr) return false;
    // Administrators skip the read right but not the existence test above. IsAdministrator enters
    // the lock again, which works because the lock is re-entrant.
    if (!IsAdministrator(userName) && (RightsOfUser(database->Users, userName) & (1u << drRead)) == 0)
        return false;
    // The stored directory is expanded at each call, not when it is entered. `folder` is written
    // only on success.
    folder = ExpandFileName(database->Directory).substr(0, capacity);
    return true;
}

TDatabaseRights TConfiguration::GetDatabaseRights(const std::string& userName, const std::string& databaseName) {
    CriticalSectionGuard guard(Lock);
    // The administrator test comes before the lookup, so an administrator gets all rights even for
    // a name that is not in the list; other users get 0 there.
    if (IsAdministrator(userName)) return AllRights();
    const TConfigDatabase* database = Find(Data.Databases, databaseName);
    return database == nullptr ? 0 : RightsOfUser(database->Users, userName);
}

bool TConfiguration::CanRunProcedure(const std::string& userName, const std::string& procedureName) {
    CriticalSectionGuard guard(Lock);
    const TConfigProcedure* procedure = Find(Data.Procedures, procedureName);
    // Here the existence test comes first, so an unknown procedure is refused to administrators
    // too.
    if (procedure == nullptr) return false;
    return IsAdministrator(userName) || (RightsOfUser(procedure->Users, userName) & ProcedureRunRight) != 0;
}

// ------------------------------------------------------------ lists

void TConfiguration::GetUserNames(std::vector<std::string>& list) {
    CriticalSectionGuard guard(Lock);
    AppendNames(Data.Users, list);
}

void TConfiguration::GetDatabaseNames(const std::string& userName, bool readableOnly,
                                      std::vector<std::string>& list) {
    CriticalSectionGuard guard(Lock);
    // When the caller wants the full list, the user name is not looked at; for an administrator
    // the filter is dropped as well.
    const bool all = !readableOnly || IsAdministrator(userName);
    for (const auto& [name, database] : Data.Databases)
        if (all || (RightsOfUser(database.Users, userName) & (1u << drRead)) != 0) list.push_back(name);
}

void TConfiguration::GetProcedureNames(const std::string& userName, bool runnableOnly,
                                       std::vector<std::string>& list) {
    CriticalSectionGuard guard(Lock);
    const bool all = !runnableOnly || IsAdministrator(userName);
    for (const auto& [name, procedure] : Data.Procedures)
        if (all || (RightsOfUser(procedure.Users, userName) & ProcedureRunRight) != 0) list.push_back(name);
}

bool TConfiguration::GetDatabaseUserNames(const std::string& databaseName, std::vector<std::string>& list) {
    CriticalSectionGuard guard(Lock);
    const TConfigDatabase* database = Find(Data.Databases, databaseName);
    // False tells an unknown database apart from one without user entries, which answers true and
    // appends nothing.
    if (database == nullptr) return false;
    AppendNames(database->Users, list);
    return true;
}

bool TConfiguration::GetProcedureUserNames(const std::string& procedureName, std::vector<std::string>& list) {
    CriticalSectionGuard guard(Lock);
    const TConfigProcedure* procedure = Find(Data.Procedures, procedureName);
    if (procedure == nullptr) return false;
    AppendNames(procedure->Users, list);
    return true;
}

// ------------------------------------------------------------ users

bool TConfiguration::AddUser(const std::string& name, const std::string& password, const std::string& description,
                             bool administrator, uint16_t maxConnections) {
    CriticalSectionGuard guard(Lock);
    TConfigUser user;
    user.Password = Cut(password);
    user.Description = Cut(description);
    user.Administrator = administrator;
    user.MaxConnections = maxConnections;
    // The emplace fails when the name exists in any case; the existing user then stays untouched
    // and nothing is saved.
    if (!Data.Users.emplace(Cut(name), std::move(user)).second) return false;
    Changed();
    return true;
}

bool TConfiguration::ModifyUser(const std::string& name, const std::string& password,
                                const std::string& description, bool administrator, uint16_t maxConnections) {
    CriticalSectionGuard guard(Lock);
    TConfigUser* user = Find(Data.Users, name);
    if (user == nullptr) return false;
    // Reads answer an empty password, so an administrator who changes the
    // description sends an empty one back: that keeps the stored password.
    if (!password.empty()) user->Password = Cut(password);
    user->Description = Cut(description);
    user->Administrator = administrator;
    user->MaxConnections = maxConnections;
    Changed();
    return true;
}

bool TConfiguration::ChangePassword(const std::string& name, const std::string& password) {
    CriticalSectionGuard guard(Lock);
    TConfigUser* user = Find(Data.Users, name);
    if (user == nullptr) return false;
    // Unlike ModifyUser, this stores an empty password as given instead of keeping the old one.
    user->Password = Cut(password);
    Changed();
    return true;
}

bool TConfiguration::DeleteUser(const std::string& name) {
    CriticalSectionGuard guard(Lock);
    // Entries with this name in databases and procedures stay, as they are patterns and not links
    // to a user.
    if (Data.Users.erase(Cut(name)) == 0) return false;
    Changed();
    return true;
}

bool TConfiguration::GetUser(const std::string& name, TConfigUser& user) {
    CriticalSectionGuard guard(Lock);
    const TConfigUser* found = Find(Data.Users, name);
    if (found == nullptr) return false;
    user = *found;
    // Clears the password in the caller's copy only; the stored user keeps it. The copy does carry
    // the current connection count.
    user.Password.clear();
    return true;
}

// ------------------------------------------------------------ databases

bool TConfiguration::CheckDirectory(const std::string& directory) {
    // Not a pure test: a missing folder is created, so callers settle the name question before
    // they call it.
    if (directory.empty()) return true;
    const std::string folder = ExpandFileName(directory);
    return DirectoryExists(folder) || ForceDirectories(folder);
}

bool TConfiguration::AddDatabase(const std::string& name, const std::string& description,
                                 const std::string& directory, bool& badDirectory) {
    CriticalSectionGuard guard(Lock);
    // Reset first so that a false result can be read: with the flag clear the name was the reason,
    // with it set the folder was.
    badDirectory = false;
    if (Find(Data.Databases, name) != nullptr) return false;
    if (!CheckDirectory(directory)) {
        badDirectory = true;
        return false;
    }
    TConfigDatabase database;
    database.Description = Cut(description);
    database.Directory = Cut(SlashesToBackslashes(directory));
    // The insertion cannot meet an existing name: Find looked for the same cut name above and the
    // lock has been held since.
    Data.Databases.emplace(Cut(name), std::move(database));
    Changed();
    return true;
}

bool TConfiguration::ModifyDatabase(const std::string& name, const std::string& description,
                                    const std::string& directory, bool& badDirectory) {
    CriticalSectionGuard guard(Lock);
    badDirectory = false;
    TConfigDatabase* database = Find(Data.Databases, name);
    if (database == nullptr) return false;
    // Checked before any field is assigned, so a bad folder leaves the database entry as it was.
    if (!CheckDirectory(directory)) {
        badDirectory = true;
        return false;
    }
    database->Description = Cut(description);
    database->Directory = Cut(SlashesToBackslashes(directory));
    Changed();
    return true;
}

bool TConfiguration::DeleteDatabase(const std::string& name) {
    CriticalSectionGuard guard(Lock);
    // The user entries of the database go with it; the folder on disk is not touched here.
    if (Data.Databases.erase(Cut(name)) == 0) return false;
    Changed();
    return true;
}

bool TConfiguration::GetDatabase(const std::string& name, std::string& description, std::string& directory) {
    CriticalSectionGuard guard(Lock);
    const TConfigDatabase* database = Find(Data.Databases, name);
    if (database == nullptr) return false;
    description = database->Description;
    // Answers the directory as stored, not the expanded path that ResolveDatabase gives.
    directory = database->Directory;
    return true;
}

// The user entries of databases and procedures work alike: the owner's list
// is found first, then the entry by its exact name.

TNameList<uint32_t>* TConfiguration::DatabaseEntries(const std::string& databaseName) {
    // Returns a pointer into the live list, so the caller must already hold the lock and keep it
    // until it is done with the entries.
    TConfigDatabase* database = Find(Data.Databases, databaseName);
    return database == nullptr ? nullptr : &database->Users;
}

TNameList<uint32_t>* TConfiguration::ProcedureEntries(const std::string& procedureName) {
    TConfigProcedure* procedure = Find(Data.Procedures, procedureName);
    return procedure == nullptr ? nullptr : &procedure->Users;
}

// The caller holds the lock. A null list, meaning an unknown database or procedure, gives false
// and saves nothing.
bool TConfiguration::ChangeEntry(TNameList<uint32_t>* entries, TEntryChange change, const std::string& userName,
                                 uint32_t rights) {
    if (entries == nullptr) return false;
    const std::string name = Cut(userName);
    bool changed = false;
    switch (change) {
    case TEntryChange::Add:
        // An existing entry keeps its old rights, and the result is false.
        changed = entries->emplace(name, rights).second;
        break;
    case TEntryChange::Modify: {
        // The name is compared as plain text, so "a*" finds only the entry spelled "a*", not the
        // users it matches. Setting the same rights again still counts as a change and saves.
        auto found = entries->find(name);
        if (found != entries->end()) {
            found->second = rights;
            changed = true;
        }
        break;
    }
    case TEntryChange::Delete:
        changed = entries->erase(name) != 0;
        break;
    }
    if (changed) Changed();
    return changed;
}

namespace {

// Leaves `rights` untouched when it returns false.
bool ReadEntry(const TNameList<uint32_t>* entries, const std::string& userName, uint32_t& rights) {
    if (entries == nullptr) return false;
    auto found = entries->find(Cut(userName));
    if (found == entries->end()) return false;
    rights = found->second;
    return true;
}

}  // namespace

bool TConfiguration::AddDatabaseUser(const std::string& databaseName, const std::string& userName,
                                     TDatabaseRights rights) {
    CriticalSectionGuard guard(Lock);
    return ChangeEntry(DatabaseEntries(databaseName), TEntryChange::Add, userName, rights);
}

bool TConfiguration::ModifyDatabaseUser(const std::string& databaseName, const std::string& userName,
                                        TDatabaseRights rights) {
    CriticalSectionGuard guard(Lock);
    return ChangeEntry(DatabaseEntries(databaseName), TEntryChange::Modify, userName, rights);
}

bool TConfiguration::DeleteDatabaseUser(const std::string& databaseName, const std::string& userName) {
    CriticalSectionGuard guard(Lock);
    return ChangeEntry(DatabaseEntries(databaseName), TEntryChange::Delete, userName, 0);
}

bool TConfiguration::GetDatabaseUser(const std::string& databaseName, const std::string& userName,
                                     TDatabaseRights& rights) {
    CriticalSectionGuard guard(Lock);
    return ReadEntry(DatabaseEntries(databaseName), userName, rights);
}

// ------------------------------------------------------------ procedures

bool TConfiguration::AddProcedure(const std::string& name, const std::string& description) {
    CriticalSectionGuard guard(Lock);
    TConfigProcedure procedure;
    procedure.Description = Cut(description);
    if (!Data.Procedures.emplace(Cut(name), std::move(procedure)).second) return false;
    Changed();
    return true;
}

bool TConfiguration::ModifyProcedure(const std::string& name, const std::string& description) {
    CriticalSectionGuard guard(Lock);
    TConfigProcedure* procedure = Find(Data.Procedures, name);
    if (procedure == nullptr) return false;
    // Only the description changes; the procedure's user entries stay.
    procedure->Description = Cut(description);
    Changed();
    return true;
}

bool TConfiguration::DeleteProcedure(const std::string& name) {
    CriticalSectionGuard guard(Lock);
    if (Data.Procedures.erase(Cut(name)) == 0) return false;
    Changed();
    return true;
}

bool TConfiguration::GetProcedure(const std::string& name, std::string& description) {
    CriticalSectionGuard guard(Lock);
    const TConfigProcedure* procedure = Find(Data.Procedures, name);
    if (procedure == nullptr) return false;
    description = procedure->Description;
    return true;
}

bool TConfiguration::AddProcedureUser(const std::string& procedureName, const std::string& userName,
                                      uint32_t rights) {
    CriticalSectionGuard guard(Lock);
    return ChangeEntry(ProcedureEntries(procedureName), TEntryChange::Add, userName, rights);
}

bool TConfiguration::ModifyProcedureUser(const std::string& procedureName, const std::string& userName,
                                         uint32_t rights) {
    CriticalSectionGuard guard(Lock);
    return ChangeEntry(ProcedureEntries(procedureName), TEntryChange::Modify, userName, rights);
}

bool TConfiguration::DeleteProcedureUser(const std::string& procedureName, const std::string& userName) {
    CriticalSectionGuard guard(Lock);
    return ChangeEntry(ProcedureEntries(procedureName), TEntryChange::Delete, userName, 0);
}

bool TConfiguration::GetProcedureUser(const std::string& procedureName, const std::string& userName,
                                      uint32_t& rights) {
    CriticalSectionGuard guard(Lock);
    return ReadEntry(ProcedureEntries(procedureName), userName, rights);
}

// ------------------------------------------------------------ settings

TConfigSettings TConfiguration::GetSettings() {
    CriticalSectionGuard guard(Lock);
    // The copy is made before the guard releases the lock, so the caller can use it freely
    // afterwards.
    return Data.Settings;
}

void TConfiguration::SetSettings(const TConfigSettings& settings) {
    CriticalSectionGuard guard(Lock);
    TConfigSettings& s = Data.Settings;
    s = settings;
    s.TempFolder = Cut(s.TempFolder);
    // Patterns are cut one by one in place, so their order and number stay as given.
    for (auto* list : {&s.AllowedAddresses, &s.BlockedAddresses})
        for (std::string& pattern : *list) pattern = Cut(pattern);
    // Published before saving, so the new limits already apply while the file is written and also
    // when the save fails.
    PublishSettings();
    Changed();
}

void TConfiguration::CheckTempFolder() {
    CriticalSectionGuard guard(Lock);
    std::string& folder = Data.Settings.TempFolder;
    // An empty folder name also falls through to the system temp folder.
    if (!folder.empty() && (DirectoryExists(folder) || ForceDirectories(folder))) return;
    // Changes memory only: the configuration is not marked as modified and nothing is saved here.
    // No publishing is needed, since the temp folder has no atomic copy.
    folder = TempDirectory();
}

}  // namespace varnok4

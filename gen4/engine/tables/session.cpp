// Sessions: settings, the private folder, table passwords, databases and hooks.
#include "gen4/engine/tables/session.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/request_codes.h"
#include "gen4/support/collation.h"
#include "gen4/support/memory.h"
#include "gen4/support/os.h"
#include "gen4/support/text_utils.h"
#include "platform/exceptions.h"

namespace varnok4 {

namespace {

// Null until a factory is registered, and MakeDatabase then makes a plain data directory. It is
// atomic because sessions on other threads may load it while a registration swaps it.
std::atomic<TSessionDatabaseFactory> DatabaseFactory{nullptr};

// Blanks and control characters at both ends removed.
std::string_view Trimmed(std::string_view text) {
    // The cast matters where char is signed: a byte such as 0xE9 would be negative there, compare
    // below the blank and be trimmed off as if it were a control character.
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    // The result is a view into the caller's text, so it must not outlive that text. A text of
    // blanks alone gives an empty view.
    return text;
}

// Serves for database names and for folder paths alike: " Sales " and "SALES" are the same to it.
bool SameTrimmedName(std::string_view a, std::string_view b) {
    return CompareNamesNoCase(Trimmed(a), Trimmed(b)) == 0;
}

// The limit counts bytes, not characters. Shorter text comes back whole, and an empty view gives
// an empty string.
std::string CutText(std::string_view text) {
    return std::string(text.substr(0, MaxSessionTextLength));
}

// Replaces a secret setting, wiping the text it held.
void StoreSecret(std::string& setting, std::string_view value) {
    // The copy is taken before the wipe, so a `value` that views `setting` itself is still stored
    // correctly.
    std::string cut = CutText(value);
    WipeText(setting);
    setting = std::move(cut);
}

// Nothing is copied: the span points into `text`, which has to stay alive until the field has been
// written.
std::span<const uint8_t> Bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

template <typename TRoutine>
void Install(THook<TRoutine>& hook, void* context, TRoutine routine) {
    hook.Context = context;
    hook.Routine = routine;
}

// Only the context changes and the routine stays. A hook without a routine is left alone, so it
// does not gain a context that belongs to nothing.
template <typename TRoutine>
void MoveToThread(THook<TRoutine>& hook, void* thread) {
    if (hook.Installed()) hook.Context = thread;
}

}  // namespace

// Hands back the factory that was in place, so a caller can restore it later. The swap is one
// atomic step, and databases made before it stay as they are.
TSessionDatabaseFactory RegisterSessionDatabaseFactory(TSessionDatabaseFactory factory) {
    return DatabaseFactory.exchange(factory);
}

// ---- Life -------------------------------------------------------------------

TDataSession::TDataSession(TDataEngine& engine) : OwnerEngine(engine) {
    // The lock is created and then initialised; the destructor undoes the two steps in reverse,
    // after the databases and the connection that may still use it are gone.
    RequestLock = CriticalSectionCreate();
    CriticalSectionInit(RequestLock);
}

TDataSession::~TDataSession() {
    // Databases go first: their tables may still flush through a password's cipher,
    // and a remote database's cursors may still send requests through the
    // connection and its request lock.
    FreeDatabases();
    Component.reset();
    if (Remote) {
        // An exception that left a destructor would end the program, so a failed disconnect is
        // swallowed here.
        try {
            Remote->Disconnect();
        } catch (...) {
            // The session ends either way.
        }
        Remote.reset();
    }
    // Only a local session holds passwords; a remote one's are the server's.
    MoveAllPasswordsToRemoved();
    // Runs after the move above, which wiped the clear texts, and after FreeDatabases, so no table
    // of this session is left that could need one of these ciphers.
    FreeRemovedPasswords();
    CriticalSectionDelete(RequestLock);
    CriticalSectionFree(RequestLock);
    // Only the folder this session made for itself is deleted, and only once the databases on it
    // are freed. A folder set through SetPrivateDir belongs to the program and stays.
    if (!OwnPrivateFolder.empty()) RemovePrivateDirectory(OwnPrivateFolder);
    WipeText(EncryptionPassword);
    WipeText(UserPassword);
}

// ---- Settings ---------------------------------------------------------------

void TDataSession::SetSessionLabel(std::string_view label) { Label = CutText(label); }

// The setters store their value first and then call this, so the parameters sent already include
// the change. On a local session, or before login, the value is only stored.
void TDataSession::SettingChanged() {
    if (IsRemote() && IsLoggedIn()) SendSessionParams();
}

void TDataSession::SetProgressSteps(uint16_t value) {
    Steps = value;
    SettingChanged();
}

void TDataSession::SetForceBufferFlush(bool value) {
    ForceFlush = value;
    SettingChanged();
}

void TDataSession::SetStrictChangeDetection(bool value) {
    StrictChanges = value;
    SettingChanged();
}

void TDataSession::SetLockRetryCount(uint8_t value) {
    RetryCount = value;
    SettingChanged();
}

void TDataSession::SetLockWaitTime(uint16_t value) {
    WaitTime = value;
    SettingChanged();
}

void TDataSession::SetLockProtocol(TLockProtocol value) {
    Protocol = value;
    SettingChanged();
}

// The percentage between two progress reports, by whole-number division: 20 steps give 5, 3 steps
// give 33, and more than 100 steps give 0. No steps at all gives 100, which also avoids dividing
// by zero.
uint16_t TDataSession::GetProgressStep() const { return Steps == 0 ? 100 : uint16_t(100 / Steps); }

void TDataSession::SetPrivateDir(std::string_view text) {
    // A text of blanks names no folder: it stores empty like an empty one.
    PrivateFolder = AddTrailingBackslash(text);
}

// A folder set by the program wins. Otherwise the session makes its own on the first call and
// returns that same one afterwards; it is remembered even if the program sets a folder later, so
// the destructor can still remove it.
std::string TDataSession::GetPrivateDir() {
    if (!PrivateFolder.empty()) return PrivateFolder;
    if (OwnPrivateFolder.empty()) {
        OwnPrivateFolder = MakePrivateDirectory(TempDirectory(), PrivateFolderPrefix);
        // An empty name is how a failure to make the folder shows, and it is raised as an engine
        // error before anyone can use the empty path.
        if (OwnPrivateFolder.empty()) OwnerEngine.RaiseEngineError(OwnerEngine.SaveOsError());
    }
    return OwnPrivateFolder;
}

// While the session is connected the call is ignored without an error; a caller that must know has
// to read the setting back. The two encryption setters below behave the same way.
void TDataSession::SetSessionType(TSessionType value) {
    if (!IsConnected() && value != Type) Type = value;
}

void TDataSession::SetRemoteEncryption(bool value) {
    if (!IsConnected() && value != Encryption) Encryption = value;
}

void TDataSession::SetRemoteEncryptionPassword(std::string_view value) {
    if (!IsConnected() && PasswordText(value) != EncryptionPassword) StoreSecret(EncryptionPassword, value);
}

// Unlike the type and encryption setters, this one and the four after it accept a new value while
// connected.
void TDataSession::SetRemoteHost(std::string_view value) { Host = CutText(value); }
void TDataSession::SetRemoteAddress(std::string_view value) { Address = CutText(value); }
void TDataSession::SetRemoteService(std::string_view value) { Service = CutText(value); }
void TDataSession::SetRemoteUser(std::string_view value) { User = CutText(value); }
void TDataSession::SetRemotePassword(std::string_view value) { StoreSecret(UserPassword, value); }

// The host takes precedence and the address is used only when no host is set. A local session has
// no server and gives an empty text even if both are filled in.
std::string TDataSession::GetServerAddress() const {
    if (!IsRemote()) return {};
    return Host.empty() ? Address : Host;
}

// ---- Local access -----------------------------------------------------------

void TDataSession::SetLocalAccess(bool value) {
    // This return is needed, not just a shortcut: suspending twice would overwrite the saved
    // password hook with whatever was installed in between, and the original could not be
    // restored.
    if (value == LocalAccess) return;
    LocalAccess = value;
    if (value)
        SuspendPasswordHook();
    else
        ResumePasswordHook();
}

bool TDataSession::ServesRemoteClient() const { return OwnerEngine.IsServer() && !LocalAccess; }

// ---- Table passwords --------------------------------------------------------

void TDataSession::AddPassword(std::string_view text) {
    // A remote session keeps no passwords of its own: the request goes to the server and the local
    // lists stay untouched.
    if (IsRemote()) {
        SendPasswordRequest(REQUEST_ADDPASSWORD, text, true);
        return;
    }
    // Empty and already present texts are ignored silently, so the list holds each text once and
    // one RemovePassword is enough to take it out.
    if (text.empty() || PasswordExists(text)) return;
    // A password that was removed earlier comes back as the same object, so tables still using it
    // and tables opened from now on share one instance.
    std::unique_ptr<TDataPassword> password = TakeRemovedPassword(text);
    if (!password) {
        password = std::make_unique<TDataPassword>(this);
        password->SetPassword(text);
    }
    PasswordList.push_back(std::move(password));
}

void TDataSession::RemovePassword(std::string_view text) {
    if (IsRemote()) {
        SendPasswordRequest(REQUEST_DELPASSWORD, text, true);
        return;
    }
    auto it = std::find_if(PasswordList.begin(), PasswordList.end(),
                           [&](const auto& password) { return password->SameText(text); });
    if (it == PasswordList.end()) return;
    (*it)->WipeText();
    // The object is kept rather than freed, because open tables may still write through its
    // cipher. It leaves this list when the same text is added again or when the session ends.
    RemovedPasswordList.push_back(std::move(*it));
    PasswordList.erase(it);
}

void TDataSession::RemoveAllPasswords() {
    if (IsRemote()) {
        SendPasswordRequest(REQUEST_DELALLPASSWORDS, {}, false);
        return;
    }
    MoveAllPasswordsToRemoved();
}

// The destructor calls this directly instead of RemoveAllPasswords, which on a remote session
// would send a request over a connection that is already gone.
void TDataSession::MoveAllPasswordsToRemoved() {
    while (!PasswordList.empty()) {
        PasswordList.back()->WipeText();
        RemovedPasswordList.push_back(std::move(PasswordList.back()));
        PasswordList.pop_back();
    }
}

void TDataSession::SendPasswordRequest(uint16_t code, std::string_view text, bool withText) {
    // The scope lives until the method returns, so it covers the whole exchange, the check of the
    // reply included. The other requests in this file follow the same order: connect, set the
    // code, begin, write the fields, finish, send, then check for an error.
    TRequestScope scope(*this);
    EnsureConnected();
    SetRequestCode(code);
    BeginRequest();
    // Without text no field is written at all, which is not the same as writing an empty one; the
    // request that removes all passwords is sent that way.
    if (withText) WriteRequestField(Bytes(PasswordText(text)));
    FinishRequest();
    SendAndWait();
    CheckReplyError();
}

// The pointer belongs to the session. Removing the password moves its owner to the other list but
// not the object, so the address stays the same while the clear text is gone.
TDataPassword* TDataSession::FindPassword(std::string_view text) const {
    for (const auto& password : PasswordList) {
        if (password->SameText(text)) return password.get();
    }
    return nullptr;
}

bool TDataSession::PasswordExists(std::string_view text) const { return FindPassword(text) != nullptr; }

// Finds the password for a table from the digest stored with it, so no clear text is needed.
// Removed passwords are not searched, and null means that none of the current ones fits.
TDataPassword* TDataSession::FindTablePassword(
    std::span<const uint8_t, PasswordDigestSize> storedDigest) const {
    for (const auto& password : PasswordList) {
        if (password->CheckDigest(storedDigest)) return password.get();
    }
    return nullptr;
}

std::unique_ptr<TDataPassword> TDataSession::TakeRemovedPassword(std::string_view text) {
    // Removed passwords keep no clear text: they are found by the digest of theirs.
    auto it = std::find_if(RemovedPasswordList.begin(), RemovedPasswordList.end(),
                           [&](const auto& password) { return password->SameDigestAsText(text); });
    if (it == RemovedPasswordList.end()) return nullptr;
    std::unique_ptr<TDataPassword> password = std::move(*it);
    // The entry holds an empty pointer after the move and must go, or the next search would call
    // through null.
    RemovedPasswordList.erase(it);
    // The same text gives the same digest and cipher: only the text comes back.
    password->RestoreText(text);
    return password;
}

void TDataSession::FreeRemovedPasswords() {
    while (!RemovedPasswordList.empty()) RemovedPasswordList.pop_back();
}

// ---- Databases --------------------------------------------------------------

std::unique_ptr<TSessionDatabase> TDataSession::MakeDatabase(const std::string& folder,
                                                             const std::string& databaseName) {
    // Loaded once, so the test for null and the call use the same pointer even if another thread
    // registers a different factory in between.
    TSessionDatabaseFactory factory = DatabaseFactory.load();
    if (!factory) return MakeDataDirectory(*this, folder, databaseName);
    return factory(*this, folder, databaseName);
}

// Gives the first match in list order, or null, and adds no reference: a caller that hands the
// database out must add one.
TSessionDatabase* TDataSession::FindDatabaseByName(const std::string& databaseName) const {
    for (const auto& database : DatabaseList) {
        if (SameTrimmedName(database->GetDatabaseName(), databaseName)) return database.get();
    }
    return nullptr;
}

TDataDirectory* TDataSession::OpenDatabase(const std::string& databaseName,
                                           const std::string& directory, bool keepTablesOpen,
                                           bool localOnly, bool matchName) {
    // Each successful call, whether it finds or makes a database, adds one reference that one
    // CloseDatabase has to give back. `keepTablesOpen` takes effect only when the database is
    // made; one that is found keeps its setting.
    if (IsRemote()) {
        if (!localOnly) return OpenRemoteDatabase(databaseName, keepTablesOpen)->Directory();
        if (TSessionDatabase* found = FindDatabaseByName(databaseName)) {
            found->AddReference();
            return found->Directory();
        }
        // A local-only open on a remote session sends nothing: the database gets no folder and no
        // handle from the server, and has to be closed with `localOnly` as well.
        std::unique_ptr<TSessionDatabase> made = MakeDatabase({}, databaseName);
        TSessionDatabase* database = made.get();
        DatabaseList.push_back(std::move(made));
        database->AddReference();
        database->SetKeepTablesOpen(keepTablesOpen);
        return database->Directory();
    }

    // "Memory" lives in the engine's memory registry and needs no folder; any
    // other database is a folder, the current one when none is named.
    const bool inMemory = CompareNamesNoCase(databaseName, MemoryDatabaseName) == 0;
    std::string folder = AddTrailingBackslash(Trimmed(directory));
    if (folder.empty() && !inMemory) folder = AddTrailingBackslash(Trimmed(CurrentDirectory()));

    // The folder decides, and the name counts only with `matchName`. OpenResultDatabase passes an
    // empty name without it and so gets whatever database is first on that folder.
    for (const auto& database : DatabaseList) {
        if (!SameTrimmedName(database->GetPath(), folder)) continue;
        if (matchName && !SameTrimmedName(database->GetDatabaseName(), databaseName)) continue;
        database->AddReference();
        return database->Directory();
    }
    std::unique_ptr<TSessionDatabase> made = MakeDatabase(folder, databaseName);
    TSessionDatabase* database = made.get();
    DatabaseList.push_back(std::move(made));
    database->AddReference();
    database->SetKeepTablesOpen(keepTablesOpen);
    return database->Directory();
}

TSessionDatabase* TDataSession::OpenRemoteDatabase(const std::string& databaseName,
                                                   bool keepTablesOpen) {
    TRequestScope scope(*this);
    // The server is asked on every open, even for a database already in the list, so an error it
    // reports is raised before any reference is added.
    EnsureConnected();
    SetRequestCode(REQUEST_OPENDATADIR);
    BeginRequest();
    WriteRequestField(Bytes(databaseName));
    // Servers below this version are sent the name alone.
    if (GetServerVersion() >= KeepTablesOpenServerVersion) {
        const uint8_t keep = keepTablesOpen ? 1 : 0;
        WriteRequestField({&keep, 1});
    }
    FinishRequest();
    SendAndWait();
    CheckReplyError();
    // A database already known keeps the handle from its first open, and the fields of this reply
    // are left unread.
    if (TSessionDatabase* found = FindDatabaseByName(databaseName)) {
        found->AddReference();
        return found;
    }
    // The reply is read before the database joins the list, so a short reply
    // leaves no database behind.
    std::unique_ptr<TSessionDatabase> made = MakeDatabase({}, databaseName);
    uint8_t handle[4] = {};
    ReadReplyField(handle);
    uint8_t noLocks = 0;
    ReadReplyField({&noLocks, 1});
    // The handle arrives low byte first: the bytes 34 12 00 00 give 0x1234. CloseDatabase writes
    // it back in the same order.
    made->SetRemoteHandle(uint32_t(handle[0]) | uint32_t(handle[1]) << 8 |
                          uint32_t(handle[2]) << 16 | uint32_t(handle[3]) << 24);
    made->SetNoLocks(noLocks != 0);
    TSessionDatabase* database = made.get();
    DatabaseList.push_back(std::move(made));
    database->AddReference();
    database->SetKeepTablesOpen(keepTablesOpen);
    return database;
}

void TDataSession::CloseDatabase(TDataDirectory* directory, bool localOnly) {
    auto it = std::find_if(DatabaseList.begin(), DatabaseList.end(),
                           [&](const auto& database) { return database->Directory() == directory; });
    // An unknown directory or one without references is ignored, so a close too many does not
    // drive the count below zero.
    if (it == DatabaseList.end() || (*it)->GetReferenceCount() == 0) return;
    TSessionDatabase* database = it->get();
    database->ReleaseReference();
    // Two opens need two closes: the first one takes the count from 2 to 1 and returns here, the
    // second goes on to free the database.
    if (database->GetReferenceCount() > 0) return;
    if (IsRemote() && !localOnly) {
        // The server's copy goes with its connection anyway: closing never fails.
        try {
            TRequestScope scope(*this);
            EnsureConnected();
            SetRequestCode(REQUEST_CLOSEDATADIR);
            BeginRequest();
            const uint32_t handle = database->GetRemoteHandle();
            const uint8_t bytes[4] = {uint8_t(handle), uint8_t(handle >> 8), uint8_t(handle >> 16),
                                      uint8_t(handle >> 24)};
            WriteRequestField(bytes);
            FinishRequest();
            SendAndWait();
            CheckReplyError();
        } catch (...) {
        }
    }
    // Found again: the list may have changed while the request ran callbacks of the
    // program.
    it = std::find_if(DatabaseList.begin(), DatabaseList.end(),
                      [&](const auto& entry) { return entry.get() == database; });
    // The database may already have been freed during the request. Until it is found again,
    // `database` may only be compared, not followed.
    if (it == DatabaseList.end()) return;
    // Ownership moves out before the entry is erased, so the destructor runs at the end of the
    // method with the list already whole; a close it triggers no longer finds this database.
    std::unique_ptr<TSessionDatabase> freed = std::move(*it);
    DatabaseList.erase(it);
}

TDataDirectory* TDataSession::OpenResultDatabase() {
    // The folder's first database in the list is the kept one, which is what
    // opening the folder again would find.
    if (KeptResultDatabase != nullptr && !IsRemote()) {
        // The two members are read directly because GetPrivateDir would return a copy on each call
        // and could make a folder. If both are empty, the slower path below takes over.
        const std::string& folder = PrivateFolder.empty() ? OwnPrivateFolder : PrivateFolder;
        // The same text, ending in a backslash, is the same folder without
        // comparing paths, as it is at every statement.
        const std::string& path = KeptResultDatabase->GetPath();
        if (!folder.empty() && ((folder.back() == '\\' && path == folder) ||
                                SameTrimmedName(path, AddTrailingBackslash(folder)))) {
            KeptResultDatabase->AddReference();
            // Set again on every open, since the program may meanwhile have named as its private
            // folder the very one this session made.
            KeptResultDatabase->SetPrivateToProcess(PrivateFolder.empty());
            return KeptResultDatabase;
        }
    }
    const std::string folder = GetPrivateDir();
    // The folder changed, so the session gives back its own reference to the old database, which
    // lives on while others hold theirs. The member is cleared before the close runs, so nothing
    // called from there sees a stale pointer.
    if (KeptResultDatabase != nullptr && !SameTrimmedName(KeptResultDatabase->GetPath(), AddTrailingBackslash(folder)))
        CloseDatabase(std::exchange(KeptResultDatabase, nullptr), true);
    TDataDirectory* database = OpenDatabase("", folder, false, false, false);
    // The first open on a local session takes two references, one for the caller and one for the
    // session. When the caller closes, the count falls from 2 to 1, so the database stays for the
    // next statement.
    if (KeptResultDatabase == nullptr) KeptResultDatabase = OpenDatabase("", folder, false, false, false);
    // A folder the program set may be shared with other programs; the one
    // this session made for itself is not.
    database->SetPrivateToProcess(PrivateFolder.empty() && !IsRemote());
    return database;
}

void TDataSession::FreeDatabases() {
    // Cleared first because the loop frees the database it points to. The loop frees whatever is
    // in the list, regardless of the references still counted.
    KeptResultDatabase = nullptr;
    // Each leaves the list before it is freed, so a close that reaches the session
    // from its destructor finds nothing to do.
    while (!DatabaseList.empty()) {
        std::unique_ptr<TSessionDatabase> freed = std::move(DatabaseList.front());
        DatabaseList.erase(DatabaseList.begin());
    }
}

// ---- Hooks ------------------------------------------------------------------

void TDataSession::SetOnRemoteLogin(void* context, TRemoteLoginRoutine routine) {
    Install(SessionHooks.OnRemoteLogin, context, routine);
}
void TDataSession::SetOnRemoteTimeout(void* context, TRemoteTimeoutRoutine routine) {
    Install(SessionHooks.OnRemoteTimeout, context, routine);
}
void TDataSession::SetOnRemoteSendProgress(void* context, TRemoteProgressRoutine routine) {
    Install(SessionHooks.OnRemoteSendProgress, context, routine);
}
void TDataSession::SetOnRemoteReceiveProgress(void* context, TRemoteProgressRoutine routine) {
    Install(SessionHooks.OnRemoteReceiveProgress, context, routine);
}
void TDataSession::SetOnRemoteTrace(void* context, TRemoteTraceRoutine routine) {
    Install(SessionHooks.OnRemoteTrace, context, routine);
}
void TDataSession::SetOnRemoteReconnect(void* context, TRemoteReconnectRoutine routine) {
    Install(SessionHooks.OnRemoteReconnect, context, routine);
}
void TDataSession::SetResolveDatabaseHook(void* context, TResolveDatabaseRoutine routine) {
    Install(SessionHooks.ResolveDatabaseHook, context, routine);
}
void TDataSession::SetDatabaseRightsHook(void* context, TDatabaseRightsRoutine routine) {
    Install(SessionHooks.DatabaseRightsHook, context, routine);
}
void TDataSession::SetCheckRightsHook(void* context, TCheckRightsRoutine routine) {
    Install(SessionHooks.CheckRightsHook, context, routine);
}
void TDataSession::SetPasswordHook(void* context, TPasswordRoutine routine) {
    // A hook installed while local access is on lasts only until it is switched off, when
    // ResumePasswordHook puts the saved one back.
    Install(SessionHooks.PasswordHook, context, routine);
}
void TDataSession::SetOnRemoteProcedureProgress(void* context, TProcedureProgressRoutine routine) {
    Install(SessionHooks.OnRemoteProcedureProgress, context, routine);
}

// Copies without clearing: the current hook keeps answering until local access installs another.
void TDataSession::SuspendPasswordHook() { SessionHooks.SavedPasswordHook = SessionHooks.PasswordHook; }

void TDataSession::ResumePasswordHook() {
    SessionHooks.PasswordHook = SessionHooks.SavedPasswordHook;
    SessionHooks.SavedPasswordHook = {};
}

bool TDataSession::DoPassword() {
    // Works on a copy, so the routine may install a different hook while it runs. Without a hook
    // the answer is false.
    const auto hook = SessionHooks.PasswordHook;
    if (!hook.Installed()) return false;
    return hook.Routine(hook.Context);
}

void TDataSession::DoProcedureProgress(const std::string& status, uint16_t percent, bool& abort) {
    const auto hook = SessionHooks.OnRemoteProcedureProgress;
    // With no hook installed `abort` keeps the value the caller gave it.
    if (hook.Installed()) hook.Routine(hook.Context, status, percent, abort);
}

void TDataSession::CallServerProcedure(const std::string& procedureName, std::span<const uint8_t> requestParams,
                                       uint16_t& resultCode, std::vector<uint8_t>& replyParams) {
    Engine().DoServerProcedure(this, procedureName, requestParams, resultCode, replyParams);
}

void TDataSession::DoResolveDatabase(const std::string& databaseName, std::string& folder,
                                     size_t maxLength) {
    // Emptied before anything else, so an empty folder means unresolved, and a value the caller
    // left in it cannot pass for an answer.
    folder.clear();
    const auto hook = SessionHooks.ResolveDatabaseHook;
    if (!hook.Installed()) return;
    hook.Routine(hook.Context, databaseName, folder, maxLength);
    // The routine is told the limit, but it is also enforced here: a longer folder is cut at
    // `maxLength` bytes.
    if (folder.size() > maxLength) folder.resize(maxLength);
}

void TDataSession::DoGetDatabaseRights(const std::string& databaseName, TDatabaseRights& rights) {
    const auto hook = SessionHooks.DatabaseRightsHook;
    // Without a hook `rights` is left untouched, so the caller's initial value decides what is
    // granted.
    if (hook.Installed()) hook.Routine(hook.Context, databaseName, rights);
}

void TDataSession::DoCheckRights(TDataDirectory* directory, TDatabaseRight right) {
    const auto hook = SessionHooks.CheckRightsHook;
    // No result is used, so a refusal reaches the caller only if the routine raises. With no hook
    // installed nothing is checked.
    if (hook.Installed()) hook.Routine(hook.Context, directory, right);
}

void TDataSession::SetServerThread(void* thread) {
    MoveToThread(SessionHooks.OnRemoteLogin, thread);
    MoveToThread(SessionHooks.OnRemoteSendProgress, thread);
    MoveToThread(SessionHooks.OnRemoteReceiveProgress, thread);
    MoveToThread(SessionHooks.OnRemoteTrace, thread);
    MoveToThread(SessionHooks.OnRemoteReconnect, thread);
    MoveToThread(SessionHooks.ResolveDatabaseHook, thread);
    MoveToThread(SessionHooks.DatabaseRightsHook, thread);
    MoveToThread(SessionHooks.CheckRightsHook, thread);
    MoveToThread(SessionHooks.OnRemoteProcedureProgress, thread);
    // While local access is on, the server's own password hook is the saved one.
    MoveToThread(LocalAccess ? SessionHooks.SavedPasswordHook : SessionHooks.PasswordHook, thread);
    // Reaches the databases open at this moment; one opened later is not told by this call.
    for (const auto& database : DatabaseList) database->SetServerThread(thread);
}

void TDataSession::SetComponentSession(platform::ComponentPtr<platform::TComponent> component) {
    // The session shares in owning the component from here on and lets go of the one it held
    // before; the destructor releases it after the databases and before the connection.
    Component = std::move(component);
}

}  // namespace varnok4

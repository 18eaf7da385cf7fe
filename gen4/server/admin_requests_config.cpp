// The admin requests that list and change the configuration: users,
// databases and their user entries, procedures and their user entries,
// scheduled events and the general settings.
//
// The configuration answers every lookup and change with a Boolean; these
// handlers raise the matching engine error with its context. Where one false
// has two causes (no owner, or no entry), the owner is looked up after the
// failed change to tell them apart.
#include <algorithm>
#include <string>
#include <vector>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/request_codes.h"
#include "gen4/server/admin_messages.h"
#include "gen4/server/admin_thread.h"
#include "gen4/server/configuration.h"
#include "gen4/server/data_server.h"
#include "gen4/support/memory.h"
#include "gen4/support/os_names.h"

namespace varnok4 {

namespace {

// Codes of the procedure and event requests.
constexpr uint16_t InvalidProcedureName = 11299;
constexpr uint16_t NoSuchProcedure = 11300;
constexpr uint16_t DuplicateProcedure = 11301;
constexpr uint16_t InvalidProcedureUser = 11302;
constexpr uint16_t NoSuchProcedureUser = 11303;
constexpr uint16_t DuplicateProcedureUser = 11304;
constexpr uint16_t InvalidEventName = 11305;
constexpr uint16_t NoSuchEvent = 11306;
constexpr uint16_t DuplicateEvent = 11307;

// The shortest connection time-out an administrator may set, in seconds.
constexpr uint16_t MinConnectionTimeout = 60;

// `Config`, `In` and `Out` are a handler's three ends: it reads its arguments from the request in
// wire order, asks the configuration, and appends its results to the reply.
// `TAdminThread::DispatchRequest` has already begun that reply with result 0 and finishes it when
// the handler returns, so a handler that writes nothing reports plain success.
TConfiguration& Config(TBaseThread& t) { return t.Server().Configuration(); }
TMessageReader& In(TBaseThread& t) { return t.Request(); }
TMessageWriter& Out(TBaseThread& t) { return t.Reply(); }

// Never returns: the exception leaves the handler and `DispatchRequest` answers with an error
// reply instead of finishing the normal one. Handlers rely on this and carry on after a failed
// check without a `return`.
[[noreturn]] void Raise(TBaseThread& t, uint16_t code, const TErrorInfo& info = {}) {
    t.Engine().RaiseEngineError(code, info);
}

// Names a client may not give a server database: the client's own.
bool ReservedDatabaseName(const std::string& name) {
    // The comparison ignores case, so "memory" and "REMOTE_QUERY" are refused as well.
    return SameNameNoCase(name, "Memory") || SameNameNoCase(name, "Remote_Query");
}

// A password leaves the request's buffer only for the configuration.
struct TWipedText {
    std::string Text;
    // The destructor runs on every way out of `StoreUser`, including the throw from `Raise` when
    // the name is taken or unknown.
    ~TWipedText() { WipeText(Text); }
};

// ---- Users --------------------------------------------------------------------

void GetUserNames(TBaseThread& t) {
    std::vector<std::string> names;
    Config(t).GetUserNames(names);
    WriteNameList(Out(t), names);
}

// Add (true) or modify a user from the request's fields.
void StoreUser(TBaseThread& t, bool add) {
    const std::string name = In(t).ReadText();
    // Only an add refuses an empty name up front; a modify passes it on to the configuration's
    // lookup like any other name.
    if (add && name.empty()) Raise(t, VARNOK_REMOTEINVUSER, {.UserName = name});
    // The version decides whether a MaxConnections field is expected, so it must be that of the
    // client that sent the request.
    TConfigUser user = ReadUserFields(In(t), t.ClientVersion);
    // From here on the password is held by `password`, and `user.Password` must not be used: the
    // calls below take `password.Text`.
    TWipedText password{std::move(user.Password)};
    TConfiguration& config = Config(t);
    if (add) {
        // A false answer can only be reported one way per branch: for an add it means the name
        // exists already, for a modify that it does not.
        if (!config.AddUser(name, password.Text, user.Description, user.Administrator, user.MaxConnections))
            Raise(t, VARNOK_REMOTEDUPUSER, {.UserName = name});
    } else if (!config.ModifyUser(name, password.Text, user.Description, user.Administrator,
                                  user.MaxConnections)) {
        Raise(t, VARNOK_REMOTENOUSER, {.UserName = name});
    }
}

void AddUser(TBaseThread& t) { StoreUser(t, true); }
void ModifyUser(TBaseThread& t) { StoreUser(t, false); }

void DeleteUser(TBaseThread& t) {
    const std::string name = In(t).ReadText();
    if (!Config(t).DeleteUser(name)) Raise(t, VARNOK_REMOTENOUSER, {.UserName = name});
}

void GetUser(TBaseThread& t) {
    const std::string name = In(t).ReadText();
    TConfigUser user;
    // The configuration answers an empty password.
    if (!Config(t).GetUser(name, user)) Raise(t, VARNOK_REMOTENOUSER, {.UserName = name});
    // The password field is sent although it is empty, because the client reads the fields by
    // position and needs the same layout as in an add or modify.
    WriteUserFields(Out(t), user, t.ClientVersion);
}

// ---- Databases ------------------------------------------------------------------

void GetDatabaseNames(TBaseThread& t) {
    std::vector<std::string> names;
    Config(t).GetDatabaseNames(t.GetUserName(), false, names);
    WriteNameList(Out(t), names);
}

// Shared by add and modify, which read the same three texts: name, description, directory. A
// failure has two possible causes, the directory or the name, and `badDirectory` tells them apart.
void StoreDatabase(TBaseThread& t, bool add) {
    const std::string name = In(t).ReadText();
    // Checked on add only, since a modify cannot introduce a new name: it has to find an existing
    // database. The check comes before the other fields are read; the rest of the request is then
    // left unread.
    if (add && (name.empty() || ReservedDatabaseName(name))) Raise(t, VARNOK_REMOTEINVDB, {.DatabaseName = name});
    const std::string description = In(t).ReadText();
    const std::string directory = In(t).ReadText();
    // Set by the configuration when the directory is the reason for the failure. It starts false
    // so that a false result without it is blamed on the name.
    bool badDirectory = false;
    TConfiguration& config = Config(t);
    const bool stored = add ? config.AddDatabase(name, description, directory, badDirectory)
                            : config.ModifyDatabase(name, description, directory, badDirectory);
    if (stored) return;
    // Tested before the name codes, because the add or modify code below would otherwise hide the
    // real cause. A bad directory shares its code with an invalid database name.
    if (badDirectory) Raise(t, VARNOK_REMOTEINVDB, {.DatabaseName = name});
    Raise(t, add ? VARNOK_REMOTEDUPDB : VARNOK_REMOTENODB, {.DatabaseName = name});
}

void AddDatabase(TBaseThread& t) { StoreDatabase(t, true); }
void ModifyDatabase(TBaseThread& t) { StoreDatabase(t, false); }

void DeleteDatabase(TBaseThread& t) {
    const std::string name = In(t).ReadText();
    if (!Config(t).DeleteDatabase(name)) Raise(t, VARNOK_REMOTENODB, {.DatabaseName = name});
}

void GetDatabase(TBaseThread& t) {
    const std::string name = In(t).ReadText();
    std::string description;
    std::string directory;
    // Raised before anything is written, so the reply holds either both texts or an error.
    if (!Config(t).GetDatabase(name, description, directory)) Raise(t, VARNOK_REMOTENODB, {.DatabaseName = name});
    Out(t).WriteText(description);
    Out(t).WriteText(directory);
}

void GetDatabaseUserNames(TBaseThread& t) {
    const std::string name = In(t).ReadText();
    std::vector<std::string> names;
    if (!Config(t).GetDatabaseUserNames(name, names)) Raise(t, VARNOK_REMOTENODB, {.DatabaseName = name});
    WriteNameList(Out(t), names);
}

// ---- User entries of databases and procedures -------------------------------------
//
// Both kinds of entry work alike; only the configuration's calls and the codes differ.

struct TEntryKind {
    // Raised by an add whose user name is empty.
    uint16_t InvalidUser;
    // Raised for each of the four requests when the database or procedure itself is unknown.
    uint16_t NoOwner;
    // Raised by modify, delete and get when the owner exists but has no entry for the user.
    uint16_t NoEntry;
    // Raised by an add when the owner exists, so the entry must be the obstacle.
    uint16_t DuplicateEntry;
    // Chooses both the configuration call and the field of `TErrorInfo` that receives the owner's
    // name.
    bool Database;  // else a procedure
};

// The values are matched to the fields by position. The four codes have the same type, so two of
// them in the wrong order would compile and merely report the wrong error.
constexpr TEntryKind DatabaseEntry{VARNOK_REMOTEINVDBUSER, VARNOK_REMOTENODB, VARNOK_REMOTENODBUSER,
                                   VARNOK_REMOTEDUPDBUSER, true};
constexpr TEntryKind ProcedureEntry{InvalidProcedureUser, NoSuchProcedure, NoSuchProcedureUser,
                                    DuplicateProcedureUser, false};

// Puts the owner's name in the field for its kind, so the error names either a database or a
// procedure, together with the user.
TErrorInfo EntryContext(const TEntryKind& kind, const std::string& owner, const std::string& user) {
    TErrorInfo info;
    info.UserName = user;
    (kind.Database ? info.DatabaseName : info.ProcedureName) = owner;
    return info;
}

// Uses the ordinary get calls as an existence test; the texts they fill in are thrown away.
bool OwnerExists(TBaseThread& t, const TEntryKind& kind, const std::string& owner) {
    std::string description;
    std::string directory;
    return kind.Database ? Config(t).GetDatabase(owner, description, directory)
                         : Config(t).GetProcedure(owner, description);
}

// Raises the code of a failed entry change: no owner, else `entryCode`.
[[noreturn]] void RaiseEntryFailure(TBaseThread& t, const TEntryKind& kind, const std::string& owner,
                                    const std::string& user, uint16_t entryCode) {
    // For a procedure entry that cannot be modified, this gives 11300 if the procedure is unknown,
    // and 11303 if the procedure exists but the user has no entry. The owner is looked up only on
    // failure, so a successful request costs one configuration call.
    if (!OwnerExists(t, kind, owner)) {
        // The context leaves out the user here: with no owner, the user name has no bearing on the
        // error.
        TErrorInfo info;
        (kind.Database ? info.DatabaseName : info.ProcedureName) = owner;
        Raise(t, kind.NoOwner, info);
    }
    Raise(t, entryCode, EntryContext(kind, owner, user));
}

enum class TEntryRequest : uint8_t { Add, Modify, Delete, Get };

// Serves all eight entry requests. Each begins with owner and user; add and modify then carry a
// u32 of rights, while delete and get carry nothing more. Add has its own failure code and leaves
// from inside the switch; the other three share the check at the end.
void ServeEntry(TBaseThread& t, const TEntryKind& kind, TEntryRequest request) {
    const std::string owner = In(t).ReadText();
    const std::string user = In(t).ReadText();
    TConfiguration& config = Config(t);
    const bool database = kind.Database;
    uint32_t rights = 0;
    bool done = false;
    switch (request) {
        case TEntryRequest::Add:
            // An empty name is refused before the owner is looked up.
            if (user.empty()) Raise(t, kind.InvalidUser, EntryContext(kind, owner, user));
            // Read only after the name check, which keeps the wire order of owner, user, rights.
            rights = In(t).ReadU32();
            done = database ? config.AddDatabaseUser(owner, user, rights) : config.AddProcedureUser(owner, user, rights);
            // For an add, an existing owner means the entry is already there: adding a user twice
            // to one procedure gives 11304, whereas an unknown procedure gives 11300.
            if (!done) RaiseEntryFailure(t, kind, owner, user, kind.DuplicateEntry);
            return;
        case TEntryRequest::Modify:
            rights = In(t).ReadU32();
            done = database ? config.ModifyDatabaseUser(owner, user, rights)
                            : config.ModifyProcedureUser(owner, user, rights);
            break;
        case TEntryRequest::Delete:
            done = database ? config.DeleteDatabaseUser(owner, user) : config.DeleteProcedureUser(owner, user);
            break;
        case TEntryRequest::Get:
            done = database ? config.GetDatabaseUser(owner, user, rights) : config.GetProcedureUser(owner, user, rights);
            // Written only when the entry was found; otherwise `rights` is still not an answer and
            // the check after the switch raises.
            if (done) Out(t).WriteU32(rights);
            break;
    }
    // Reached by modify, delete and get, for which a false result with an existing owner means
    // that the user has no entry.
    if (!done) RaiseEntryFailure(t, kind, owner, user, kind.NoEntry);
}

// A route holds a plain function that takes only the thread, so each of these eight wrappers fixes
// one kind and one request for `ServeEntry`.
void AddDatabaseUser(TBaseThread& t) { ServeEntry(t, DatabaseEntry, TEntryRequest::Add); }
void ModifyDatabaseUser(TBaseThread& t) { ServeEntry(t, DatabaseEntry, TEntryRequest::Modify); }
void DeleteDatabaseUser(TBaseThread& t) { ServeEntry(t, DatabaseEntry, TEntryRequest::Delete); }
void GetDatabaseUser(TBaseThread& t) { ServeEntry(t, DatabaseEntry, TEntryRequest::Get); }
void AddProcedureUser(TBaseThread& t) { ServeEntry(t, ProcedureEntry, TEntryRequest::Add); }
void ModifyProcedureUser(TBaseThread& t) { ServeEntry(t, ProcedureEntry, TEntryRequest::Modify); }
void DeleteProcedureUser(TBaseThread& t) { ServeEntry(t, ProcedureEntry, TEntryRequest::Delete); }
void GetProcedureUser(TBaseThread& t) { ServeEntry(t, ProcedureEntry, TEntryRequest::Get); }

// ---- Procedures ---------------------------------------------------------------------

void GetProcedureNames(TBaseThread& t) {
    std::vector<std::string> names;
    // What the session's user may run: every procedure for an administrator.
    Config(t).GetProcedureNames(t.GetUserName(), true, names);
    WriteNameList(Out(t), names);
}

// Adding an empty name gives 11299, adding an existing one 11301, and modifying an unknown one
// 11300.
void StoreProcedure(TBaseThread& t, bool add) {
    const std::string name = In(t).ReadText();
    if (add && name.empty()) Raise(t, InvalidProcedureName, {.ProcedureName = name});
    const std::string description = In(t).ReadText();
    // Success returns here with an empty reply body; falling through means that the configuration
    // refused the change.
    if (add ? Config(t).AddProcedure(name, description) : Config(t).ModifyProcedure(name, description)) return;
    Raise(t, add ? DuplicateProcedure : NoSuchProcedure, {.ProcedureName = name});
}

void AddProcedure(TBaseThread& t) { StoreProcedure(t, true); }
void ModifyProcedure(TBaseThread& t) { StoreProcedure(t, false); }

void DeleteProcedure(TBaseThread& t) {
    const std::string name = In(t).ReadText();
    if (!Config(t).DeleteProcedure(name)) Raise(t, NoSuchProcedure, {.ProcedureName = name});
}

void GetProcedure(TBaseThread& t) {
    const std::string name = In(t).ReadText();
    std::string description;
    if (!Config(t).GetProcedure(name, description)) Raise(t, NoSuchProcedure, {.ProcedureName = name});
    Out(t).WriteText(description);
}

void GetProcedureUserNames(TBaseThread& t) {
    const std::string name = In(t).ReadText();
    std::vector<std::string> names;
    if (!Config(t).GetProcedureUserNames(name, names)) Raise(t, NoSuchProcedure, {.ProcedureName = name});
    WriteNameList(Out(t), names);
}

// ---- Scheduled events -----------------------------------------------------------------

void GetEventNames(TBaseThread& t) {
    std::vector<std::string> names;
    Config(t).GetEventNames(names);
    WriteNameList(Out(t), names);
}

// Follows the pattern of `StoreProcedure`, with the whole schedule in place of a description. The
// request carries no run state, so LastRun, Running and PendingRun in `event` are just as
// `TConfigEvent` initialises them.
void StoreEvent(TBaseThread& t, bool add) {
    const std::string name = In(t).ReadText();
    if (add && name.empty()) Raise(t, InvalidEventName, {.EventName = name});
    const TConfigEvent event = ReadEventFields(In(t));
    if (add ? Config(t).AddEvent(name, event) : Config(t).ModifyEvent(name, event)) return;
    Raise(t, add ? DuplicateEvent : NoSuchEvent, {.EventName = name});
}

void AddEvent(TBaseThread& t) { StoreEvent(t, true); }
void ModifyEvent(TBaseThread& t) { StoreEvent(t, false); }

void DeleteEvent(TBaseThread& t) {
    const std::string name = In(t).ReadText();
    if (!Config(t).DeleteEvent(name)) Raise(t, NoSuchEvent, {.EventName = name});
}

void GetEvent(TBaseThread& t) {
    const std::string name = In(t).ReadText();
    TConfigEvent event;
    if (!Config(t).GetEvent(name, event)) Raise(t, NoSuchEvent, {.EventName = name});
    WriteEventFields(Out(t), event);
    // LastRun is sent after the shared group and not inside it, because add and modify read that
    // same group and a client does not send a last run. A client must read this extra double after
    // the event fields.
    Out(t).WriteDouble(event.LastRun);
}

// ---- General settings -------------------------------------------------------------------

void ModifyConfig(TBaseThread& t) {
    // The request carries every field and replaces the settings as a whole, so a client that
    // changes one value has to send the others along, for instance as `GetConfig` returned them.
    TConfigSettings settings = ReadSettingsFields(In(t));
    // A shorter time-out is raised without an error: 0 or 30 becomes 60, while 600 stays 600. The
    // reply does not mention it; the client sees the value in force through `GetConfig`.
    settings.ConnectionTimeout = std::max(settings.ConnectionTimeout, MinConnectionTimeout);
    Config(t).SetSettings(settings);
    // Comes after `SetSettings`, so that the new interval is already in the configuration when the
    // server is told of the change.
    t.Server().DeadSessionIntervalChanged();
}

void GetConfig(TBaseThread& t) { WriteSettingsFields(Out(t), Config(t).GetSettings()); }

// `DispatchRequest` looks a code up here first and in `ServerRequests` second, and the first match
// wins. A new handler can be reached only once it has a row; a code without one gets the
// invalid-request reply.
constexpr TAdminRoute Routes[] = {
    {REQUEST_GETUSERNAMES, &GetUserNames},
    {REQUEST_ADDUSER, &AddUser},
    {REQUEST_MODIFYUSER, &ModifyUser},
    {REQUEST_DELETEUSER, &DeleteUser},
    {REQUEST_GETUSER, &GetUser},
    {REQUEST_GETDBNAMES, &GetDatabaseNames},
    {REQUEST_ADDDB, &AddDatabase},
    {REQUEST_MODIFYDB, &ModifyDatabase},
    {REQUEST_DELETEDB, &DeleteDatabase},
    {REQUEST_GETDB, &GetDatabase},
    {REQUEST_GETDBUSERNAMES, &GetDatabaseUserNames},
    {REQUEST_ADDDBUSER, &AddDatabaseUser},
    {REQUEST_MODIFYDBUSER, &ModifyDatabaseUser},
    {REQUEST_DELETEDBUSER, &DeleteDatabaseUser},
    {REQUEST_GETDBUSER, &GetDatabaseUser},
    {REQUEST_GETPROCNAMES, &GetProcedureNames},
    {REQUEST_ADDPROC, &AddProcedure},
    {REQUEST_MODIFYPROC, &ModifyProcedure},
    {REQUEST_DELETEPROC, &DeleteProcedure},
    {REQUEST_GETPROC, &GetProcedure},
    {REQUEST_GETPROCUSERNAMES, &GetProcedureUserNames},
    {REQUEST_ADDPROCUSER, &AddProcedureUser},
    {REQUEST_MODIFYPROCUSER, &ModifyProcedureUser},
    {REQUEST_DELETEPROCUSER, &DeleteProcedureUser},
    {REQUEST_GETPROCUSER, &GetProcedureUser},
    {REQUEST_GETEVENTNAMES, &GetEventNames},
    {REQUEST_ADDEVENT, &AddEvent},
    {REQUEST_MODIFYEVENT, &ModifyEvent},
    {REQUEST_DELETEEVENT, &DeleteEvent},
    {REQUEST_GETEVENT, &GetEvent},
    {REQUEST_MODIFYCONFIG, &ModifyConfig},
    {REQUEST_GETCONFIG, &GetConfig},
};

}  // namespace

// The span only refers to `Routes`, which exists for the whole run of the program, so callers may
// keep it.
std::span<const TAdminRoute> ConfigurationRequests() { return Routes; }

}  // namespace varnok4

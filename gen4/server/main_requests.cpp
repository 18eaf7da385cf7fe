// The main server's dispatch and the handle steps every handler shares.
#include <algorithm>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/request_codes.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/tables/session.h"
#include "gen4/engine/tables/table_names.h"
#include "gen4/server/main_thread.h"
#include "gen4/support/os.h"

namespace varnok4 {

namespace {

// Raised by the handle steps; the handler frame answers it with 11308.
struct EInvalidHandle {};

}  // namespace

// Codes without a handler here (the admin codes, the table, index, filter
// and procedure requests not served yet, a callback answer outside a
// callback wait, unassigned numbers) get 11308.
TServerThread::THandler TServerThread::RouteOf(uint16_t code) {
    switch (code) {
        case REQUEST_LOGOUT: return &TServerThread::HandleLogout;
        case REQUEST_SESSIONPARAMS: return &TServerThread::HandleSessionParams;
        case REQUEST_DELALLMEMTABLES: return &TServerThread::HandleDelAllMemTables;
        case REQUEST_GETTABLENAMES: return &TServerThread::HandleGetTableNames;
        case REQUEST_OPENDATADIR: return &TServerThread::HandleOpenDataDir;
        case REQUEST_CLOSEDATADIR: return &TServerThread::HandleCloseDataDir;
        case REQUEST_ADDPASSWORD: return &TServerThread::HandleAddPassword;
        case REQUEST_DELPASSWORD: return &TServerThread::HandleDelPassword;
        case REQUEST_DELALLPASSWORDS: return &TServerThread::HandleDelAllPasswords;
        case REQUEST_STARTTRANS: return &TServerThread::HandleStartTrans;
        case REQUEST_COMMITTRANS: return &TServerThread::HandleCommitTrans;
        case REQUEST_ROLLBACKTRANS: return &TServerThread::HandleRollbackTrans;
        case REQUEST_BACKUP: return &TServerThread::HandleBackup;
        case REQUEST_BACKUPINFO: return &TServerThread::HandleBackupInfo;
        case REQUEST_RESTORE: return &TServerThread::HandleRestore;
        case REQUEST_CREATECURSOR: return &TServerThread::HandleCreateCursor;
        case RequestChangeOwnPassword: return &TServerThread::HandleChangePassword;
        case REQUEST_GETDBNAMES: return &TServerThread::HandleGetDbNames;
        case REQUEST_GETPROCNAMES: return &TServerThread::HandleGetProcNames;
        case REQUEST_GETDBUSER: return &TServerThread::HandleGetDbUser;
        // The lookup is a chain: a code unknown here goes to the cursor requests and from there to
        // the record requests. A null result at the end makes DispatchRequest send the
        // invalid-request reply.
        default: return RouteOfCursorRequest(code);
    }
}

void TServerThread::DispatchRequest(uint16_t code) {
    if (!PassGates(code)) return;
    // The objects of the requests this one is nested in stay theirs.
    const size_t outer = std::exchange(OuterUsedCount, UsedObjects.size());
    // Undoes this request's entries on return and on a throw alike. If the outer request holds 2
    // objects, OuterUsedCount goes from 0 to 2 and a nested request adds a third; at the end the
    // list is cut back to 2 and the count returns to 0. The cut must come first, as it needs the
    // nested count.
    struct TRestore {
        TServerThread& Thread;
        size_t Outer;
        ~TRestore() {
            Thread.UsedObjects.resize(Thread.OuterUsedCount);
            Thread.OuterUsedCount = Outer;
        }
    } restore{*this, outer};
    if (THandler handler = RouteOf(code)) return Serve(handler);
    SendInvalidRequestReply();
}

// Turns whatever a handler throws into a reply, so handlers and handle steps simply raise.
// EInvalidHandle does not derive from std::exception and needs its own clause.
void TServerThread::Serve(THandler handler) {
    try {
        (this->*handler)();
    } catch (const EInvalidHandle&) {
        SendInvalidRequestReply();
    } catch (const std::exception& e) {
        SendErrorReply(e);
    }
}

// ---- Handles --------------------------------------------------------------------

void TServerThread::RefuseHandle() { throw EInvalidHandle{}; }

// Searches the databases of this session only, so a directory that belongs to another session
// counts as not live.
bool TServerThread::IsLiveDatabase(const TDataDirectory* directory) const {
    const auto& databases = ServerSession()->EngineSession().Databases();
    return std::any_of(databases.begin(), databases.end(),
                       [&](const auto& database) { return database->Directory() == directory; });
}

// Checks that a registered object still exists and is free to use, then records it for this
// request. It returns only if the object may be used; otherwise it throws. Stale entries are
// dropped on the way, so `object` may refer to a removed entry after a throw, but not after a
// return.
void TServerThread::TakeObject(uint32_t handle, const TServerObject& object) {
    TServerObjects& objects = ServerSession()->Objects;
    // Only pointers of live lists are compared: a stale entry is never followed.
    if (!IsLiveDatabase(object.Directory)) {
        // Dropped by directory rather than by handle, because the cursors and statements
        // registered under a dead database are stale as well.
        objects.RemoveDirectory(object.Directory);
        RefuseHandle();
    }
    // The database is known to be live from here on, which is what permits following
    // object.Directory to its lists.
    if (object.Kind == okCursor) {
        const auto& cursors = object.Directory->GetCursors();
        const TDirectoryCursor* cursor = object.Cursor;
        if (std::find(cursors.begin(), cursors.end(), cursor) == cursors.end()) {
            objects.Remove(handle);
            RefuseHandle();
        }
    }
    if (object.Kind == okStatement) {
        const auto& statements = object.Directory->GetStatements();
        if (std::find(statements.begin(), statements.end(), object.Statement) == statements.end()) {
            objects.Remove(handle);
            RefuseHandle();
        }
    }
    // Only the entries of outer requests are compared. With OuterUsedCount 2, a handle in
    // UsedObjects[0] or [1] is refused, but a request may name its own handle twice, as
    // HandleSetToCursor can.
    for (size_t i = 0; i < OuterUsedCount; ++i) {
        if (UsedObjects[i].Handle == handle) RefuseHandle();
    }
    // The directory is kept for cursors and statements too, so that DatabaseInUseOutside also sees
    // a database used only through them.
    UsedObjects.push_back({handle, object.Directory});
}

TDataDirectory& TServerThread::ReadDatabaseHandle() {
    const uint32_t handle = Request().ReadU32();
    TServerSession& session = *ServerSession();
    // The lookup asks for the kind as well: the number of a cursor or statement is refused here
    // even though it is registered.
    const TServerObject* object = session.Objects.Find(handle, okDatabase);
    if (!object) RefuseHandle();
    TakeObject(handle, *object);
    return *object->Directory;
}

TDataCursor& TServerThread::ReadCursorHandle() { return ResolveCursor(Request().ReadU32()); }

// Separate from ReadCursorHandle for handlers that need the handle number itself, such as those
// closing or freeing a cursor.
TDataCursor& TServerThread::ResolveCursor(uint32_t handle) {
    TServerSession& session = *ServerSession();
    const TServerObject* object = session.Objects.Find(handle, okCursor);
    if (!object) RefuseHandle();
    TakeObject(handle, *object);
    return *object->Cursor;
}

bool TServerThread::DatabaseInUseOutside(const TDataDirectory& directory) const {
    // Entries from OuterUsedCount on belong to the current request and do not count as use from
    // outside.
    for (size_t i = 0; i < OuterUsedCount; ++i) {
        if (UsedObjects[i].Directory == &directory) return true;
    }
    return false;
}

void TServerThread::CheckRight(TDataDirectory& directory, TDatabaseRight right) {
    ServerSession()->EngineSession().DoCheckRights(&directory, right);
}

std::string TServerThread::ReadTableName(TDataDirectory& directory) {
    std::string name = Request().ReadText();
    // Checked before the name is returned, so no handler receives an unchecked one.
    RequireBareTableName(directory, name);
    return name;
}

void TServerThread::RequireBareTableName(TDataDirectory& directory, const std::string& name) {
    if (!IsConfinedTableName(name))
        Engine().RaiseEngineError(VARNOK_OSEACCES, {.DatabaseName = directory.GetDatabaseName(), .TableName = name});
}

std::vector<std::string> TServerThread::ReadTableNames(TDataDirectory& directory) {
    const uint32_t count = Request().ReadU32();
    std::vector<std::string> names;
    // Each name is a field of at least its 4-byte length: a count beyond what
    // the request holds is refused before anything is kept for it.
    if (count > Request().Remaining() / 4) Engine().RaiseEngineError(VARNOK_UNCOMPRESS, {});
    // The count is bounded by now: with 40 bytes left after it, 10 passes and 11 has been refused,
    // so the reservation cannot outgrow the request.
    names.reserve(count);
    for (uint32_t i = 0; i < count; ++i) names.push_back(ReadTableName(directory));
    return names;
}

}  // namespace varnok4

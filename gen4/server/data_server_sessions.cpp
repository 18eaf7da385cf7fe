// The server's registries of main and admin sessions, and the dead-session sweep.
#include <random>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/tables/session.h"
#include "gen4/server/admin_thread.h"
#include "gen4/server/configuration.h"
#include "gen4/server/connection_thread.h"
#include "gen4/server/data_server.h"
#include "gen4/server/main_thread.h"
#include "gen4/support/dates.h"
#include "gen4/support/os_names.h"
#include "platform/datetime.h"
#include "platform/exceptions.h"

namespace varnok4 {

namespace {

// Compares addresses only and never follows `session`, so a caller may pass a pointer to a session
// that was freed meanwhile and gets list.end(). The caller must hold the lock of the list.
template <class List>
typename List::iterator FindSession(List& list, const TBaseSession* session) {
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->get() == session) return it;
    return list.end();
}

// The session of `list` the thread may take over: the same handle, client name
// (without case) and client thread id, and no thread serving it. A session that
// another connection still holds has that connection closed and `busy` set.
TBaseSession* ReattachableSession(std::vector<std::unique_ptr<TBaseSession>>& list, const TBaseThread& thread,
                                  uint32_t handle, bool& busy) {
    busy = false;
    for (auto& entry : list) {
        TBaseSession* session = entry.get();
        // A session marked Removing counts as gone already: a client cannot take it over while its
        // old thread is about to free it.
        if (session->Handle() != handle || session->Removing) continue;
        // Live handles are unique, so no later entry can match: a wrong client name or thread id
        // ends the search. `busy` stays false then, as for an unknown handle.
        if (!SameNameNoCase(session->ClientName, thread.ClientName) ||
            session->ClientThreadId != thread.ClientThreadId)
            return nullptr;
        if (session->Thread) {
            // The older connection ends in its own thread, which then detaches it.
            session->Thread->CloseConnection();
            busy = true;
            return nullptr;
        }
        return session;
    }
    return nullptr;
}

// A session is never freed under a handler that uses it: one that another
// thread serves, or whose own thread serves a request nested in a callback
// wait, is marked and its connection closed, and its thread frees it when the
// connection ends.
bool LeaveToItsThread(TBaseSession* session, const TBaseThread* caller) {
    // False means the caller may free the session at once: no thread serves it, or the caller
    // itself does and is not waiting for a callback answer. In that wait, outer handlers still on
    // the caller's stack use the session.
    if (!session->Thread || (session->Thread == caller && !caller->WaitingForCallback())) return false;
    // The mark is what makes DisconnectSession or DisconnectAdminSession free the session later
    // even though it still has a user name.
    session->Removing = true;
    session->Thread->CloseConnection();
    return true;
}

}  // namespace

uint32_t TDataServerObject::NewHandle() {
    std::lock_guard<std::mutex> guard(HandleLock);
    static thread_local std::mt19937 random{std::random_device{}()};
    for (;;) {
        const uint32_t handle = uint32_t(random());
        // Zero is never handed out. The insert fails for a handle in use, and the loop draws
        // again. Main and admin sessions share LiveHandles, so a handle is unique across both
        // lists.
        if (handle != 0 && LiveHandles.insert(handle).second) return handle;
    }
}

// The caller holds the lock of the list that `admin` selects; only HandleLock is taken here.
// SessionCount and ConnectedCount are left alone, so the caller adjusts them.
void TDataServerObject::FreeSession(TBaseSession* session, bool admin) {
    // Kept aside because the log record and LiveHandles need it after the session is destroyed.
    const uint32_t handle = session->Handle();
    auto& list = admin ? AdminSessions : MainSessions;
    auto it = FindSession(list, session);
    if (it == list.end()) return;
    // The session leaves the list before its destructor runs, so a lookup made during the
    // destruction no longer finds it.
    std::unique_ptr<TBaseSession> owned = std::move(*it);
    list.erase(it);
    try {
        owned.reset();
    } catch (const std::exception& e) {
        TLogFields fields;
        fields.LogDateTime = platform::Now();
        fields.EventType = ltError;
        fields.Category = lcDisconnect;
        fields.Text = std::string(admin ? "Internal error removing admin session [" : "Internal error removing session [") +
                      MessageOf(e) + "]";
        fields.SessionId = handle;
        WriteLogRecord(fields);
    }
    // The handle is released last: a new session cannot be given it while the old one still
    // exists.
    std::lock_guard<std::mutex> guard(HandleLock);
    LiveHandles.erase(handle);
}

// ---- Main sessions ----------------------------------------------------------

TServerSession* TDataServerObject::AddSession(TBaseThread& thread) {
    std::lock_guard<std::recursive_mutex> guard(MainLock);
    auto made = std::make_unique<TServerSession>(*this, NewHandle());
    // Taken before the move, which leaves `made` empty.
    TServerSession* session = made.get();
    MainSessions.push_back(std::move(made));
    // SessionCount covers main sessions with or without a thread, ConnectedCount only those with
    // one. A logged-in session whose connection drops lowers ConnectedCount from 1 to 0 while
    // SessionCount stays 1.
    ++SessionCount;
    // The hooks go in before the attach, so they are in place when DoConnect runs. Only a
    // TServerThread has hooks to install.
    if (auto* main = dynamic_cast<TServerThread*>(&thread)) main->InstallHooks(*session);
    session->AttachThread(thread);
    ++ConnectedCount;
    session->DoConnect();
    return session;
}

// The name also decides how long the session lives: DisconnectSession keeps a session that has one
// for a later reattach and frees one that has none.
void TDataServerObject::SetSessionUser(TServerSession& session, const std::string& user) {
    std::lock_guard<std::recursive_mutex> guard(MainLock);
    session.UserName = user;
    session.EngineSession().SetRemoteUser(user);
    session.DoLogin();
}

TServerSession* TDataServerObject::ReattachSession(TBaseThread& thread, uint32_t handle, bool& busy) {
    std::lock_guard<std::recursive_mutex> guard(MainLock);
    // The cast holds because AddSession puts nothing but TServerSession objects into MainSessions.
    auto* session = static_cast<TServerSession*>(ReattachableSession(MainSessions, thread, handle, busy));
    if (!session) return nullptr;
    if (auto* main = dynamic_cast<TServerThread*>(&thread)) main->InstallHooks(*session);
    session->AttachThread(thread);
    // SessionCount does not rise: the session stayed counted there while it had no thread.
    ++ConnectedCount;
    session->DoReconnect();
    return session;
}

void TDataServerObject::DisconnectSession(TBaseSession* session) {
    std::lock_guard<std::recursive_mutex> guard(MainLock);
    // The session may have been removed before its thread gets here; the lookup by address comes
    // before any use of it.
    if (FindSession(MainSessions, session) == MainSessions.end()) return;
    // Tested before DetachThread. A session that had no thread left ConnectedCount earlier and
    // must not be taken off twice.
    if (session->Thread) --ConnectedCount;
    // Without a user name, or once marked Removing, the session ends here. Otherwise it stays
    // listed without a thread until it is reattached, removed or swept.
    if (session->UserName.empty() || session->Removing) {
        --SessionCount;
        session->DetachThread();
        FreeSession(session, false);
    } else {
        session->DetachThread();
    }
}

void TDataServerObject::RemoveSession(TBaseSession* session, const TBaseThread* caller) {
    std::lock_guard<std::recursive_mutex> guard(MainLock);
    if (FindSession(MainSessions, session) == MainSessions.end() || session->Removing) return;
    // The counts stay as they are on this path: the session still exists, and DisconnectSession
    // lowers them when its thread lets go of it.
    if (LeaveToItsThread(session, caller)) return;
    session->UserName.clear();
    if (session->Thread) --ConnectedCount;
    --SessionCount;
    session->DetachThread();
    FreeSession(session, false);
}

// Takes no lock itself: the caller holds MainLock and keeps it for as long as it uses the result,
// since another thread could free the session.
TBaseSession* TDataServerObject::SessionOfHandle(uint32_t handle) {
    for (auto& entry : MainSessions)
        if (entry->Handle() == handle) return entry.get();
    return nullptr;
}

bool TDataServerObject::DisconnectSessionByHandle(uint32_t handle) {
    std::lock_guard<std::recursive_mutex> guard(MainLock);
    TBaseSession* session = SessionOfHandle(handle);
    if (!session) return false;
    // A served session only has its connection closed here, and its thread does the rest. One
    // without a thread goes to DisconnectSession, which keeps it if it has a user name and no
    // Removing mark.
    if (session->Thread)
        session->Thread->CloseConnection();
    else
        DisconnectSession(session);
    return true;
}

// True means that the handle was known, not that the session is gone: it may only be marked and
// freed later by its own thread.
bool TDataServerObject::RemoveSessionByHandle(uint32_t handle, const TBaseThread* caller) {
    std::lock_guard<std::recursive_mutex> guard(MainLock);
    TBaseSession* session = SessionOfHandle(handle);
    if (!session) return false;
    RemoveSession(session, caller);
    return true;
}

// Frees each session whether or not a thread serves it, so no handler may still be using one. The
// loop ends because FreeSession takes the entry off the list first.
void TDataServerObject::FreeAllSessions() {
    std::lock_guard<std::recursive_mutex> guard(MainLock);
    while (!MainSessions.empty()) FreeSession(MainSessions.back().get(), false);
    // FreeSession does not touch the counts, so they are reset here.
    SessionCount = 0;
    ConnectedCount = 0;
}

int32_t TDataServerObject::GetSessionCount() {
    std::lock_guard<std::recursive_mutex> guard(MainLock);
    return SessionCount;
}

int32_t TDataServerObject::GetConnectedSessionCount() {
    // A stopped server answers 0 without waiting for MainLock.
    if (Stopped()) return 0;
    std::lock_guard<std::recursive_mutex> guard(MainLock);
    return ConnectedCount;
}

bool TDataServerObject::GetSessionInfo(int32_t number, TSessionInfo& info) {
    std::lock_guard<std::recursive_mutex> guard(MainLock);
    // Numbers start at 1: with three sessions 1 to 3 are valid, 0 and 4 give false and leave
    // `info` untouched. A number is only a list position and shifts when an earlier session is
    // removed.
    if (number < 1 || size_t(number) > MainSessions.size()) return false;
    const TBaseSession& session = *MainSessions[size_t(number) - 1];
    info.Handle = session.Handle();
    info.Created = session.Created;
    info.LastActivity = session.LastActivity;
    info.UserName = session.UserName;
    info.ClientAddress = session.ClientAddress;
    info.Encrypted = session.Encrypted;
    info.LastConnectAddress = session.LastConnectAddress;
    return true;
}

bool TDataServerObject::CanAcceptConnection() {
    // With a maximum of 100, a count of 99 lets one more in and a count of 100 does not.
    return GetConnectedSessionCount() < int32_t(Config->MaxConnections());
}

void TDataServerObject::SweepDeadSessions(double now) {
    std::lock_guard<std::recursive_mutex> guard(MainLock);
    const uint32_t maximum = Config->DeadSessionMax();
    const uint32_t expiration = Config->DeadSessionExpiration();
    // FreeSession erases from the list being walked, so each removal ends the pass and a new one
    // starts, until a pass removes nothing. With a maximum of 2 and detached sessions A, B, C, D,
    // none too old, the passes remove C, then D, then nothing: the earliest in the list stay.
    for (bool removed = true; removed;) {
        removed = false;
        uint32_t detached = 0;
        for (auto& entry : MainSessions) {
            auto* session = static_cast<TServerSession*>(entry.get());
            if (session->Thread) continue;
            ++detached;
            const bool tooMany = detached > maximum;
            // An expiration of 0 turns the age test off. With 300, a session idle for 300 seconds
            // stays and one idle for 301 goes.
            const bool tooOld =
                expiration != 0 &&
                DateTimeDiffSeconds({.Start = session->LastActivity, .Finish = now}) > int64_t(expiration);
            if (!tooMany && !tooOld) continue;
            // Filled before FreeSession, because the session no longer exists when the record is
            // written.
            TLogFields fields;
            fields.LogDateTime = platform::Now();
            fields.Category = lcDeadSession;
            fields.SessionId = session->Handle();
            fields.UserName = session->UserName;
            fields.ClientAddress = session->LastConnectAddress;
            // Only this count drops: a session without a thread has already left ConnectedCount.
            --SessionCount;
            // A failing logout changes only the log entry. The session is freed either way, so the
            // next pass cannot meet it again.
            try {
                session->DoLogout();
                fields.EventType = ltWarning;
                fields.Text = "Dead session removed";
            } catch (const std::exception& e) {
                fields.EventType = ltError;
                fields.Text = "Internal error removing dead session [" + MessageOf(e) + "]";
            }
            FreeSession(session, false);
            WriteLogRecord(fields);
            removed = true;
            break;
        }
    }
}

// ---- Admin sessions -----------------------------------------------------------

TBaseSession* TDataServerObject::AddAdminSession(TBaseThread& thread) {
    std::lock_guard<std::recursive_mutex> guard(AdminLock);
    // Admin sessions enter neither count, so they take nothing from the connections that
    // CanAcceptConnection allows.
    AdminSessions.push_back(std::make_unique<TAdminSession>(*this, NewHandle()));
    TBaseSession* session = AdminSessions.back().get();
    session->AttachThread(thread);
    return session;
}

void TDataServerObject::SetAdminSessionUser(TBaseSession& session, const std::string& user) {
    std::lock_guard<std::recursive_mutex> guard(AdminLock);
    // As with main sessions, a name makes the session outlast its connection.
    session.UserName = user;
}

TBaseSession* TDataServerObject::ReattachAdminSession(TBaseThread& thread, uint32_t handle, bool& busy) {
    std::lock_guard<std::recursive_mutex> guard(AdminLock);
    TBaseSession* session = ReattachableSession(AdminSessions, thread, handle, busy);
    if (session) session->AttachThread(thread);
    return session;
}

void TDataServerObject::DisconnectAdminSession(TBaseSession* session) {
    std::lock_guard<std::recursive_mutex> guard(AdminLock);
    if (FindSession(AdminSessions, session) == AdminSessions.end()) return;
    session->DetachThread();
    // A named session stays listed for ReattachAdminSession. SweepDeadSessions walks MainSessions
    // only, so neither age nor number removes an admin session.
    if (session->UserName.empty() || session->Removing) FreeSession(session, true);
}

void TDataServerObject::RemoveAdminSession(TBaseSession* session, const TBaseThread* caller) {
    std::lock_guard<std::recursive_mutex> guard(AdminLock);
    if (FindSession(AdminSessions, session) == AdminSessions.end() || session->Removing) return;
    // When this returns true, the session's own thread frees it through the Removing test in
    // DisconnectAdminSession.
    if (LeaveToItsThread(session, caller)) return;
    session->UserName.clear();
    session->DetachThread();
    FreeSession(session, true);
}

void TDataServerObject::FreeAllAdminSessions() {
    std::lock_guard<std::recursive_mutex> guard(AdminLock);
    while (!AdminSessions.empty()) FreeSession(AdminSessions.back().get(), true);
}

}  // namespace varnok4

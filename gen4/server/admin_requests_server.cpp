// The admin requests about the server itself: its log, its facts, start and
// stop of the main server, and the main server's sessions. They read the
// server object and take its own locks; none needs the configuration's.
#include "gen4/engine/core/request_codes.h"
#include "gen4/server/admin_messages.h"
#include "gen4/server/admin_thread.h"
#include "gen4/server/data_server.h"
#include "platform/datetime.h"

namespace varnok4 {

namespace {

// The handlers below mostly pass one call through to the server object and append its answer to
// the reply. They write only the answer: `TAdminThread::DispatchRequest` puts the result code
// before it and turns an exception into an error reply.
TDataServerObject& Server(TBaseThread& t) { return t.Server(); }
TMessageWriter& Out(TBaseThread& t) { return t.Reply(); }

// ---- Log ------------------------------------------------------------------------

void GetLogCount(TBaseThread& t) { Out(t).WriteI32(Server(t).GetLogCount()); }

void GetLogRecord(TBaseThread& t) {
    const int32_t number = t.Request().ReadI32();
    TLogRecord record;  // zero-filled: the program's handler may fill nothing
    Server(t).GetLogRecord(number, record);
    // No flag tells the client whether the record was filled, unlike in `GetSessionInfo`; the
    // bytes are sent either way.
    Out(t).WriteField(record.Bytes);
}

// ---- Facts and control -------------------------------------------------------------

void GetServerName(TBaseThread& t) { Out(t).WriteText(Server(t).ServerName()); }
void GetServerDescription(TBaseThread& t) { Out(t).WriteText(Server(t).ServerDescription()); }
// Start and stop write nothing, so success shows only as result 0. They act on the main server,
// not on the admin server that carries this request.
void StartServer(TBaseThread& t) { Server(t).StartMainServer(); }
void StopServer(TBaseThread& t) { Server(t).StopMainServer(); }
void GetUpTime(TBaseThread& t) { Out(t).WriteI64(Server(t).GetUpTime()); }
// Sent as a double, which holds whole numbers exactly up to 2^53.
void GetMemoryUsage(TBaseThread& t) { Out(t).WriteDouble(double(TDataServerObject::GetServerMemoryUsage())); }
void GetMainPort(TBaseThread& t) { Out(t).WriteI32(Server(t).MainServerPort()); }
void GetAdminPort(TBaseThread& t) { Out(t).WriteI32(Server(t).AdminServerPort()); }
void GetMainAddress(TBaseThread& t) { Out(t).WriteText(Server(t).MainServerAddress()); }
void GetAdminAddress(TBaseThread& t) { Out(t).WriteText(Server(t).AdminServerAddress()); }
void GetDateTime(TBaseThread& t) { Out(t).WriteDouble(platform::Now()); }
void GetUtcDateTime(TBaseThread& t) { Out(t).WriteDouble(TDataServerObject::GetServerUtcDateTime()); }

// ---- Main sessions --------------------------------------------------------------------

void GetSessions(TBaseThread& t) { Out(t).WriteI32(Server(t).GetSessionCount()); }
void GetConnectedSessions(TBaseThread& t) { Out(t).WriteI32(Server(t).GetConnectedSessionCount()); }

void GetSessionInfo(TBaseThread& t) {
    const int32_t number = t.Request().ReadI32();
    TSessionInfo info;
    const bool found = Server(t).GetSessionInfo(number, info);
    // The flag goes first because the session fields follow only when it is true. An unknown
    // number is a normal answer and not an error: a session may end between the client's count
    // request and this one.
    Out(t).WriteBool(found);
    if (found) WriteSessionInfoFields(Out(t), info);
}

// Takes the session's handle, as sent in the session info, and not the number that
// `GetSessionInfo` takes. The outcome is returned as a Boolean, so a false does not raise.
void DisconnectSession(TBaseThread& t) {
    const uint32_t handle = t.Request().ReadU32();
    Out(t).WriteBool(Server(t).DisconnectSessionByHandle(handle));
}

// Unlike `DisconnectSession`, this passes the calling thread on, which lets the server distinguish
// it from the thread that serves the session.
void RemoveSession(TBaseThread& t) {
    const uint32_t handle = t.Request().ReadU32();
    // A session another thread serves is closed here and freed by that thread.
    Out(t).WriteBool(Server(t).RemoveSessionByHandle(handle, &t));
}

// Searched after the configuration's routes, so a code listed in both tables would be served
// there. Each handler needs a row here to be reachable.
constexpr TAdminRoute Routes[] = {
    {REQUEST_GETLOGCOUNT, &GetLogCount},
    {REQUEST_GETLOGRECORD, &GetLogRecord},
    {REQUEST_GETSERVERNAME, &GetServerName},
    {REQUEST_GETSERVERDESC, &GetServerDescription},
    {REQUEST_STARTSERVER, &StartServer},
    {REQUEST_STOPSERVER, &StopServer},
    {REQUEST_GETUPTIME, &GetUpTime},
    {REQUEST_GETMEMORYUSAGE, &GetMemoryUsage},
    {REQUEST_GETMAINPORT, &GetMainPort},
    {REQUEST_GETADMINPORT, &GetAdminPort},
    {REQUEST_GETMAINADDRESS, &GetMainAddress},
    {REQUEST_GETADMINADDRESS, &GetAdminAddress},
    {REQUEST_GETSESSIONS, &GetSessions},
    {REQUEST_GETCONNECTEDSESSIONS, &GetConnectedSessions},
    {REQUEST_GETSESSIONINFO, &GetSessionInfo},
    {REQUEST_DISCONNECTSESSION, &DisconnectSession},
    {REQUEST_REMOVESESSION, &RemoveSession},
    {REQUEST_GETDATETIME, &GetDateTime},
    {REQUEST_GETUTCDATETIME, &GetUtcDateTime},
};

}  // namespace

// Refers to the table in place; nothing is copied, and the table lasts as long as the program.
std::span<const TAdminRoute> ServerRequests() { return Routes; }

}  // namespace varnok4

// The admin server's connections: administrators maintain the configuration,
// read the log, start and stop the main server and look after its sessions.
//
// Every connection of the admin listener is a `TAdminThread`. It frames,
// decodes and answers requests as every connection thread does; its dispatch
// serves a ping, then connect and reconnect, then (with a session attached)
// login, and everything else only once a user is logged in. The admin server
// always requires an encrypted connection, applies no connection limit and
// ignores the deny-logins setting; only users with the `Administrator` flag log
// in, and the flag is checked only then.
//
// A `TAdminSession` owns no engine session and fires no server events. A
// logged-in admin session whose connection ends stays, detached, until the same
// client reconnects or the server ends.
//
// The requests beyond the session's own are served by families
// (admin_requests_config.cpp: users, databases, procedures, events, settings;
// admin_requests_server.cpp: log, server facts, start and stop, main sessions).
// Each handler reads its fields in order, each read bounded by the data and
// its destination (15002 otherwise), and answers result 0 with its fields or
// an error reply; an error leaves the connection and the session as they were.
// No password leaves the server: a user's password is answered empty.
#pragma once

#include <cstdint>
#include <span>

#include "gen4/server/connection_thread.h"

namespace varnok4 {

class TAdminSession : public TBaseSession {
public:
    using TBaseSession::TBaseSession;
};

class TAdminThread : public TBaseThread {
public:
    explicit TAdminThread(TDataServerObject& server) : TBaseThread(server) {}

protected:
    void ConnectionEnded() override;
    void DispatchRequest(uint16_t code) override;
    bool HandleConnectParams() override;
    bool HandleReconnect() override;
    void HandleLogin() override;

private:
    void HandleLogout();
};

// One admin request past the login gate. The dispatch has begun the reply with
// result 0: the handler reads its fields from the thread's request, does its
// work and writes its reply fields; an exception turns the reply into an error
// reply.
using TAdminHandler = void (*)(TBaseThread& thread);
struct TAdminRoute {
    uint16_t Code;
    TAdminHandler Handler;
};
// The handlers of each family.
std::span<const TAdminRoute> ConfigurationRequests();
std::span<const TAdminRoute> ServerRequests();

}  // namespace varnok4

// The admin server's dispatch and its connection, login and logout requests.
#include "gen4/server/admin_thread.h"

#include <exception>
#include <string>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/request_codes.h"
#include "gen4/server/configuration.h"
#include "gen4/server/data_server.h"
#include "gen4/server/server_log.h"
#include "platform/exceptions.h"

namespace varnok4 {

void TAdminThread::ConnectionEnded() {
    TBaseThread::ConnectionEnded();
    EndSession("Admin connection closed",
               [](TDataServerObject& server, TBaseSession* session) { server.DisconnectAdminSession(session); });
}

void TAdminThread::DispatchRequest(uint16_t code) {
    if (!PassGates(code)) return;
    switch (code) {
        case REQUEST_LOGOUT:
            return HandleLogout();
        case REQUEST_SESSIONPARAMS:
            // An admin session has no engine session to apply them to.
            return ReplyResult(0);
        default:
            break;
    }
    for (std::span<const TAdminRoute> family : {ConfigurationRequests(), ServerRequests()}) {
        for (const TAdminRoute& route : family) {
            if (route.Code != code) continue;
            try {
                BeginReply(0);
                route.Handler(*this);
                FinishReply();
            } catch (const std::exception& e) {
                SendErrorReply(e);
            }
            return;
        }
    }
    SendInvalidRequestReply();
}

bool TAdminThread::HandleConnectParams() {
    // Encryption is required whatever the main server's setting says, and
    // neither the connection limit nor the deny-logins setting applies.
    return ServeConnect("Admin connection accepted", "Admin connection rejected", true, false,
                        [](TDataServerObject& server, TBaseThread& thread) -> TBaseSession* {
                            return server.AddAdminSession(thread);
                        });
}

bool TAdminThread::HandleReconnect() {
    return ServeReconnect(
        "Admin re-connection accepted", "Admin re-connection rejected", true, false,
        [](TDataServerObject& server, TBaseThread& thread, uint32_t handle, bool& busy) -> TBaseSession* {
            return server.ReattachAdminSession(thread, handle, busy);
        },
        [](TDataServerObject& server, TBaseSession* session) { server.DisconnectAdminSession(session); });
}

void TAdminThread::HandleLogin() {
    // Only administrators, and the deny-logins setting does not apply.
    ServeLogin("Admin login", "Invalid admin login", true,
               [](TDataServerObject& server, TBaseSession& session, const std::string& user) {
                   server.SetAdminSessionUser(session, user);
               });
}

void TAdminThread::HandleLogout() {
    TBaseSession* session = Session();
    const std::string user = GetUserName();
    WriteLog(ltInformation, lcLogout, "Logout", session->Handle(), user);
    Server().Configuration().ReleaseUserConnection(user);
    // Clears the user, closes the connection and frees the session: no reply.
    Server().RemoveAdminSession(session, this);
}

}  // namespace varnok4

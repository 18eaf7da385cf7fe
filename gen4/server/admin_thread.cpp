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
#include "gen4/support/memory.h"
#include "platform/exceptions.h"

namespace varnok4 {

void TAdminThread::ConnectionEnded() {
    TBaseThread::ConnectionEnded();
    TBaseSession* session = Session();
    const std::string user = GetUserName();
    WriteLog(ltInformation, lcDisconnect, "Admin connection closed", session ? session->Handle() : 0, user);
    if (!session) return;
    if (!user.empty()) Server().Configuration().ReleaseUserConnection(user);
    Server().DisconnectAdminSession(session);
}

void TAdminThread::DispatchRequest(uint16_t code) {
    switch (code) {
        case REQUEST_PING:
            return;
        case REQUEST_RECONNECT:
            if (!HandleReconnect()) CloseAfterReply = true;
            return;
        case REQUEST_CONNECTPARAMS:
            if (!HandleConnectParams()) CloseAfterReply = true;
            return;
        default:
            break;
    }
    if (!CheckSession()) return;
    if (code == REQUEST_LOGIN) return HandleLogin();
    if (!CheckLoggedIn()) return;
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
    TBaseSession* session = Session();
    if (!session->UserName.empty()) return SendInvalidRequestReply();
    TLoginCredentials credentials;
    struct TWipe {
        std::string& Password;
        ~TWipe() { WipeText(Password); }
    } wipe{credentials.Password};
    try {
        TCipherContext cipher = Engine().CryptoInit(Server().EncryptionDigest());
        const bool valid = ReadLoginRequest(Request(), Engine(), cipher, credentials);
        uint16_t code = 0;
        std::string text = "Admin login";
        TConfiguration& config = Server().Configuration();
        if (!valid || !config.CheckLogin(credentials.UserName, credentials.Password)) {
            code = VARNOK_REMOTEINVLOGIN;
            text = "Invalid admin login";
        } else if (!config.IsAdministrator(credentials.UserName)) {
            code = VARNOK_REMOTENOTADMIN;
            text = "Invalid admin login";
        } else if (config.AcquireUserConnection(credentials.UserName)) {
            Server().SetAdminSessionUser(*session, credentials.UserName);
        } else {
            code = VARNOK_REMOTEMAXCONNECT;
            text = "Connection rejected, max user connections reached";
        }
        LogOutcome(code, text, session->Handle(), credentials.UserName);
        ReplyResult(code);
    } catch (const platform::Exception& e) {
        SendErrorReply(e);
    }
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

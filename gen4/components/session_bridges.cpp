// Bridges from engine session hooks to the session component's events.
#include "gen4/components/session_bridges.h"

#include "gen4/components/session_component.h"
#include "gen4/support/memory.h"

namespace varnok4 {

namespace {

// Each engine hook arrives with an untyped context, which SessionOf turns back into the session
// component whose event is to run. A bridge copies the event into a local before calling it, so a
// handler that reassigns the event does not disturb the call under way. Without a handler, the
// password and login bridges answer no, while the other bridges leave the by-reference answers as
// the engine preset them. The login bridge lends its handler separate copies of the credentials
// and writes the results back cut to size.
TVARNOKSession& SessionOf(void* context) { return *static_cast<TVARNOKSession*>(context); }

// Wipes the handler's copies of the credentials on every way out.
class TCredentialCopies {
public:
    TCredentialCopies(const std::string& user, const std::string& password)
        : User(user), Password(password) {}
    ~TCredentialCopies() {
        WipeText(User);
        WipeText(Password);
    }
    TCredentialCopies(const TCredentialCopies&) = delete;
    TCredentialCopies& operator=(const TCredentialCopies&) = delete;

    std::string User;
    std::string Password;
};

// The cut copy is made first, so a failed allocation leaves the target as it was. The target is
// wiped before the move because assigning a string may release its old buffer with the text still
// in it.
void StoreCut(std::string& target, const std::string& value) {
    std::string cut = value.substr(0, MaxSessionTextLength);
    WipeText(target);
    target = std::move(cut);
}

}  // namespace

bool PasswordBridge(void* context) {
    TVARNOKSession& session = SessionOf(context);
    const TPasswordEvent handler = session.OnPassword;
    if (!handler) return false;
    bool retry = false;
    handler(&session, retry);
    return retry;
}

void RemoteLoginBridge(void* context, std::string& userName, std::string& password,
                       bool& continueLogin) {
    TVARNOKSession& session = SessionOf(context);
    const TLoginEvent handler = session.OnRemoteLogin;
    if (!handler) {
        continueLogin = false;
        return;
    }
    // The handler works on copies, so text of excess length stays out of the engine's strings
    // until StoreCut has shortened it.
    TCredentialCopies copies(userName, password);
    bool answer = true;
    try {
        handler(&session, copies.User, copies.Password, answer);
    } catch (...) {
        // A handler that raises still hands back what it entered, but continueLogin keeps the
        // value the engine passed in, since the exception itself is the outcome.
        StoreCut(userName, copies.User);
        StoreCut(password, copies.Password);
        throw;
    }
    StoreCut(userName, copies.User);
    StoreCut(password, copies.Password);
    continueLogin = answer;
}

void RemoteTimeoutBridge(void* context, bool& stayConnected) {
    TVARNOKSession& session = SessionOf(context);
    if (const TTimeoutEvent handler = session.OnRemoteTimeout) handler(&session, stayConnected);
}

void RemoteSendProgressBridge(void* context, int32_t numBytes, uint16_t percentDone) {
    TVARNOKSession& session = SessionOf(context);
    if (const TSendReceiveProgressEvent handler = session.OnRemoteSendProgress)
        handler(&session, numBytes, percentDone);
}

void RemoteReceiveProgressBridge(void* context, int32_t numBytes, uint16_t percentDone) {
    TVARNOKSession& session = SessionOf(context);
    if (const TSendReceiveProgressEvent handler = session.OnRemoteReceiveProgress)
        handler(&session, numBytes, percentDone);
}

void RemoteTraceBridge(void* context, const TTraceRecord& record) {
    TVARNOKSession& session = SessionOf(context);
    if (const TTraceEvent handler = session.OnRemoteTrace) handler(&session, record);
}

void RemoteReconnectBridge(void* context, bool& continueReconnect, bool& stopAsking) {
    TVARNOKSession& session = SessionOf(context);
    if (const TReconnectEvent handler = session.OnRemoteReconnect)
        handler(&session, continueReconnect, stopAsking);
}

void RemoteProcedureProgressBridge(void* context, const std::string& status, uint16_t percentDone,
                                   bool& abort) {
    TVARNOKSession& session = SessionOf(context);
    if (const TProcedureProgressEvent handler = session.OnRemoteProcedureProgress)
        handler(&session, status, percentDone, abort);
}

}  // namespace varnok4

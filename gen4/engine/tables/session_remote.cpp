// The request steps of a remote session: the request lock is the session's own,
// everything else is the remote side's.
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/tables/session.h"
#include "platform/exceptions.h"

namespace varnok4 {

namespace {

// The message of the transport error a failed socket call raises.
constexpr const char* SocketErrorMessage = "Socket Error";

}  // namespace

TRemoteSession& TDataSession::RemoteClient() {
    if (!Remote) Remote = CreateRemoteSession(*this);
    return *Remote;
}

void TDataSession::LockRequests() { CriticalSectionEnter(RequestLock); }

void TDataSession::UnlockRequests() {
    if (Remote) {
        try {
            Remote->ResizeRequestBuffer(RemoteBufferStep, true);
            Remote->ResizeReplyBuffer(RemoteBufferStep, true);
        } catch (...) {
            // A buffer that could not shrink only stays larger; the lock must go.
        }
    }
    CriticalSectionLeave(RequestLock);
}

bool TDataSession::IsConnected() const { return Remote && Remote->IsConnected(); }
bool TDataSession::IsLoggedIn() const { return Remote && Remote->IsLoggedIn(); }
int64_t TDataSession::GetServerVersion() const { return Remote ? Remote->GetServerVersion() : 0; }

void TDataSession::Connect() { RemoteClient().Connect(); }
void TDataSession::Login() { RemoteClient().Login(); }

void TDataSession::Logout() {
    if (Remote) Remote->Logout();
}

void TDataSession::Disconnect() {
    if (Remote) Remote->Disconnect();
}

void TDataSession::Reconnect() { RemoteClient().Reconnect(); }

void TDataSession::EnsureConnected() {
    if (!IsConnected()) Reconnect();
}

void TDataSession::SetRemotePing(bool value) {
    if (Ping == value) return;
    Ping = value;
    if (Remote) Remote->PingSettingsChanged();
}

void TDataSession::SetRemotePingInterval(uint16_t seconds) {
    if (PingInterval == seconds) return;
    PingInterval = seconds;
    if (Remote) Remote->PingSettingsChanged();
}

void TDataSession::SendSessionParams() { RemoteClient().SendSessionParams(); }
void TDataSession::SetRequestCode(uint16_t code) { RemoteClient().SetRequestCode(code); }
uint16_t TDataSession::GetRequestCode() { return RemoteClient().GetRequestCode(); }
void TDataSession::BeginRequest() {
    ++BegunRequests;
    RemoteClient().BeginRequest();
}
void TDataSession::WriteRequestField(std::span<const uint8_t> data) { RemoteClient().WriteRequestField(data); }
void TDataSession::FinishRequest() { RemoteClient().FinishRequest(); }
void TDataSession::SendRequest() { RemoteClient().SendRequest(); }
void TDataSession::WaitForReply(uint16_t& callbackKind) { RemoteClient().WaitForReply(callbackKind); }
void TDataSession::SendAndWait() { RemoteClient().SendAndWait(); }
void TDataSession::AnswerCallback(TServerCallbackKind kind, const std::function<TCallbackAnswer()>& ask) {
    RemoteClient().AnswerCallback(kind, ask);
}
uint16_t TDataSession::GetReplyCode() { return RemoteClient().GetReplyCode(); }
std::span<const uint8_t> TDataSession::GetReplyBuffer() { return RemoteClient().GetReplyBuffer(); }
uint32_t TDataSession::ReadReplyField(std::span<uint8_t> buffer) { return RemoteClient().ReadReplyField(buffer); }
std::span<const uint8_t> TDataSession::UnreadReply() { return RemoteClient().UnreadReply(); }
void TDataSession::SkipReplyBytes(uint32_t count) { RemoteClient().SkipReplyBytes(count); }
void TDataSession::RaiseReplyError() {
    RemoteClient().RaiseReplyError();
    // Reached only when the remote side returned: its reply code still stands.
    OwnerEngine.RaiseEngineError(GetReplyCode(), {.RemoteAddress = GetServerAddress()});
}

void TDataSession::CheckReplyError() {
    if (GetReplyCode() != 0) RaiseReplyError();
}

void TDataSession::ResizeRequestBuffer(uint32_t size, bool shrink) {
    RemoteClient().ResizeRequestBuffer(size, shrink);
}

void TDataSession::ResizeReplyBuffer(uint32_t size, bool shrink) {
    RemoteClient().ResizeReplyBuffer(size, shrink);
}

void TDataSession::SocketError(uint32_t code) {
    // The remote client turns the transport error into an engine error, which
    // reports the code kept here.
    OwnerEngine.SetPendingSocketError(code);
    throw platform::ETransportError(SocketErrorMessage, int(code));
}

}  // namespace varnok4

// The remote client of a session: its connection, handshake, login, session
// parameters, and the request and reply of every remote operation.
//
// Waiting: the first byte of a reply may take as long as the server works, so
// the client waits for it while the connection stays open (keep-alive probes end
// the wait when the server's host vanishes). Once a reply has begun, a pause of
// more than the remote time-out is a lost connection.
//
// Socket failures never surface as the socket layer's exceptions: every socket
// call runs with a socket-error routine that does nothing, and a failed call
// shows as a failed result or a socket that is no longer connected.
#include <algorithm>
#include <cstring>
#include <limits>

#include "gen3/engine/formats/data_file_format.h"
#include "gen3/engine/tables/data_session.h"
#include "gen3/support/engine_error_codes.h"
#include "gen3/support/engine_errors.h"
#include "gen3/support/engine_exception.h"
#include "gen3/support/support_routines.h"
#include "gen4/support/memory.h"
#include "gen4/support/os.h"
#include "platform/exceptions.h"
#include "platform/sockets.h"

namespace varnok3 {

namespace {

// A failure of the transport inside one receive; turned into the lost connection.
struct TTransportFailure {};

// Keeps the handshake flag set for the length of a connect or reconnect exchange.
class THandshakeScope {
public:
    // Sets the flag that makes FinishRequest and DecodeReply leave payloads uncompressed. The
    // handshake is what tells the server whether this is a LAN session, so its own messages cannot
    // depend on that choice.
    explicit THandshakeScope(bool& flag) : Flag(flag) { Flag = true; }
    // Also runs when the handshake raises, so a failed connect does not leave later requests
    // uncompressed.
    ~THandshakeScope() { Flag = false; }
    // A copy would clear the flag when it ended, while the first scope was still in use.
    THandshakeScope(const THandshakeScope&) = delete;
    THandshakeScope& operator=(const THandshakeScope&) = delete;

private:
    bool& Flag;
};

uint32_t MillisecondsSince(uint32_t start) { return varnok4::TicksElapsed(start, varnok4::TickCount()); }

std::string Bounded(std::string text) {
    if (text.size() > MaxBoundedTextLength) text.resize(MaxBoundedTextLength);
    return text;
}

}  // namespace

// ---- Settings of the remote side ---------------------------------------------------------

void TDataSession::SetSessionType(bool remote) {
    // Tests the Connected flag rather than IsConnected(), so after a dropped connection the type
    // stays fixed until Disconnect has run.
    if (!Connected) RemoteFlag = remote;
}

void TDataSession::SetRemoteLAN(bool lan) {
    // The server learns the flag in the handshake, and it decides whether payloads are compressed.
    // Changing it during a connection would leave the two sides reading different formats.
    if (!Connected) Lan = lan;
}

void TDataSession::SetRemotePassword(std::string_view password) {
    // Wiped before the assignment, which may move the text to a new block and release the old one
    // with its characters.
    varnok4::WipeText(RemotePassword);
    RemotePassword.assign(password.substr(0, MaxBoundedTextLength));
}

void TDataSession::SettingChanged(bool lockProtocol) {
    // Before the login nothing is sent; the new value is only stored in the session.
    if (!RemoteFlag || !LoggedIn) return;
    if (lockProtocol && ServerVersion < ServerVersion304) return;
    SendSessionParams();
}

// Both the session's flag and the socket must agree, so a connection the socket has seen drop
// counts as lost even though Disconnect has not yet run.
bool TDataSession::IsConnected() const { return Connected && Socket && Socket->Connected(); }

std::string TDataSession::GetServerAddress() const {
    return RemoteOptions.RemoteHost.empty() ? RemoteOptions.RemoteAddress : RemoteOptions.RemoteHost;
}

void TDataSession::DoRemoteTrace(std::string_view text) const {
    if (!OnRemoteTrace) return;
    try {
        OnRemoteTrace(text.substr(0, MaxBoundedTextLength));
    } catch (...) {
        // A trace hook never stops the request it reports.
    }
}

void TDataSession::Trace(const std::string& text) const {
    if (RemoteOptions.RemoteTrace) DoRemoteTrace(text);
}

// ---- Connection -----------------------------------------------------------------------------

void TDataSession::OpenConnection(bool reconnecting) {
    // Drops whatever is left of an earlier connection, such as a socket that failed without being
    // closed.
    Disconnect();
    if (Ending) RaiseEngineError(VARNOK_REMOTECOMMLOST, {.RemoteAddress = GetServerAddress()});
    const uint32_t start = varnok4::TickCount();
    // A fresh connection starts without a server session. A reconnection keeps the handle, because
    // SendReconnect sends it to re-attach.
    if (!reconnecting) ServerSessionHandle = 0;
    try {
        platform::TSocketErrorScope quiet(platform::IgnoreSocketErrorProc());
        Socket = std::make_unique<platform::TClientSocket>();
        Socket->Port = RemoteOptions.RemotePort;
        Socket->Host = RemoteOptions.RemoteHost;
        Socket->Address = RemoteOptions.RemoteAddress;
        Socket->Service = RemoteOptions.RemoteService;
        Socket->Open();
        // With socket errors silenced, Open can fail without raising, so the state is checked
        // here. The exception only leads to the handler below, which turns any failure into the
        // one connect error.
        if (!Socket->Connected()) throw TTransportFailure{};
        // A time-out of 0 or less is raised to 1 second. The probes are what ends ReadBytes'
        // open-ended wait for a reply when the server's host is gone.
        Socket->SetKeepAlive(true, std::max(RemoteOptions.RemoteTimeout, 1));
        Connected = true;
    } catch (...) {
        Disconnect();
        RaiseEngineError(VARNOK_REMOTECONNECT, {.RemoteAddress = GetServerAddress()});
    }
    if (RemoteOptions.RemoteTrace) {
        const char* words = reconnecting ? "Re-connection to " : "Connection to ";
        const std::string target = RemoteOptions.RemoteService.empty()
                                       ? "port " + std::to_string(RemoteOptions.RemotePort)
                                       : "service " + RemoteOptions.RemoteService;
        Trace(words + target + " at host " + GetServerAddress() + " completed in " +
              std::to_string(MillisecondsSince(start)) + " msecs");
    }
}

void TDataSession::Connect() {
    if (IsConnected()) return;
    OpenConnection(false);
    THandshakeScope handshake(Handshake);
    SendConnectParams();
}

void TDataSession::Reconnect() {
    if (IsConnected()) return;
    OpenConnection(true);
    THandshakeScope handshake(Handshake);
    SendReconnect();
}

// Goes through Reconnect, not Connect, so the server session from the earlier handshake is taken
// up again instead of a new one being opened.
void TDataSession::EnsureConnected() {
    if (!IsConnected()) Reconnect();
}

// Leaves LoggedIn, ServerSessionHandle and ServerVersion alone, since a reconnection carries on
// with them. It may be called repeatedly, or with no socket at all.
void TDataSession::Disconnect() {
    if (Connected && Socket) Socket->Close();
    Connected = false;
    Socket.reset();
}

void TDataSession::WriteClientIdentity() {
    // Name and process id form one text without a separator: HOST and 1234 give HOST1234.
    WriteRequestText(varnok4::LocalComputerName() + std::to_string(varnok4::CurrentProcessId()));
    WriteRequestValue<uint32_t>(varnok4::CurrentThreadId());
}

// Uses the plain send and receive instead of SendAndWait, whose retry calls Reconnect and would
// start a handshake inside this one.
void TDataSession::ExchangeHandshake() {
    SendRequest();
    ReceiveReplyFrame();
    if (GetReplyCode() != 0) {
        const uint16_t code = GetReplyCode();
        Disconnect();
        RaiseEngineError(code, {.RemoteAddress = GetServerAddress()});
    }
}

void TDataSession::ReadHandshakeReply() {
    // A reply too short for its fields leaves no usable server session.
    try {
        ServerSessionHandle = ReadReplyValue<uint32_t>();
        // A field begins with a 4-byte length, so fewer than 4 bytes left means that the server
        // sent no version field.
        ServerVersion = ReplyBytesLeft() < 4 ? DefaultServerVersion : ReadReplyValue<int64_t>();
    } catch (...) {
        Disconnect();
        throw;
    }
}

// Fields carry no names, only lengths, so their order and sizes are part of the protocol. The same
// holds for the other requests.
void TDataSession::SendConnectParams() {
    SetRequestCode(REQUEST_CONNECTPARAMS);
    BeginRequest();
    WriteRequestValue<int64_t>(RemoteClientVersion);
    WriteRequestValue<uint8_t>(Lan ? 1 : 0);
    WriteClientIdentity();
    FinishRequest();
    ExchangeHandshake();
    ReadHandshakeReply();
}

void TDataSession::SendReconnect() {
    // The interrupted request is kept and put back, so that it can be sent again.
    const TMessageHeader keptHeader = RequestHeader;
    const int32_t keptPosition = RequestPosition;
    // While fields are being written the position marks the end; after FinishRequest the total
    // length does. The larger covers both: fields up to byte 500 packed into a frame of 180 keep
    // 500 bytes.
    const int32_t keptLength = std::max(keptPosition, keptHeader.TotalLength);
    std::vector<uint8_t> kept(GetRequestBuffer(), GetRequestBuffer() + std::max(keptLength, 0));
    const auto restore = [&] {
        RequestHeader = keptHeader;
        RequestPosition = keptPosition;
        if (!kept.empty()) std::memcpy(GetRequestBuffer(), kept.data(), kept.size());
    };
    try {
        SetRequestCode(REQUEST_RECONNECT);
        BeginRequest();
        WriteRequestValue<int64_t>(RemoteClientVersion);
        WriteRequestValue<uint32_t>(ServerSessionHandle);
        WriteRequestValue<uint8_t>(Lan ? 1 : 0);
        WriteClientIdentity();
        FinishRequest();
        // Only the reply code matters here. The session handle and server version from the first
        // handshake stay in force.
        ExchangeHandshake();
    } catch (...) {
        restore();
        throw;
    }
    // After this GetRequestCode gives the interrupted request's code again, which SendAndWait
    // relies on to decide about sending it anew.
    restore();
}

// ---- Login and logout -------------------------------------------------------------------------

bool TDataSession::DoRemoteLogin() {
    if (!RemoteOptions.RemoteUser.empty() && !RemotePassword.empty()) return true;
    if (!OnRemoteLogin) return false;
    std::string user = RemoteOptions.RemoteUser;
    std::string password = RemotePassword;
    const bool proceed = OnRemoteLogin(user, password);
    // The hook worked on copies. Its texts are cut to the limit and stored even when it answers
    // false; the local copy of the password is then wiped.
    RemoteOptions.RemoteUser = Bounded(std::move(user));
    SetRemotePassword(password);
    varnok4::WipeText(password);
    return proceed;
}

int32_t TDataSession::Login() {
    // The password is wiped however the login ends, and so is its copy in the
    // request buffer once it has been sent.
    struct TWipe {
        TDataSession& Session;
        ~TWipe() {
            varnok4::WipeText(Session.RemotePassword);
            // The whole allocation is wiped, not just the last message, because an earlier and
            // longer attempt may have left bytes behind its end.
            if (Session.RequestBuffer) varnok4::WipeMemory(Session.RequestBuffer, size_t(Session.RequestAllocated));
        }
    } wipe{*this};
    int refusals = 0;
    for (;;) {
        // Asked again on each round. After a refusal both user and password are empty, so the hook
        // must supply new ones; without a hook the second round aborts.
        if (!DoRemoteLogin()) {
            Disconnect();
            throw platform::EAbort();
        }
        SetRequestCode(REQUEST_LOGIN);
        BeginRequest();
        WriteRequestText(RemoteOptions.RemoteUser);
        WriteRequestText(RemotePassword);
        FinishRequest();
        // Sent without SendAndWait, so a connection lost during the login is reported and not
        // retried.
        SendRequest();
        ReceiveReplyFrame();
        const uint16_t code = GetReplyCode();
        if (code == 0) {
            LoggedIn = true;
            return 0;
        }
        // Only a refused name or password earns another round; any other code ends the connection
        // and is raised at once.
        if (code != VARNOK_REMOTEINVLOGIN) {
            Disconnect();
            RaiseEngineError(code, {.RemoteAddress = GetServerAddress(), .UserName = RemoteOptions.RemoteUser});
        }
        RemoteOptions.RemoteUser.clear();
        varnok4::WipeText(RemotePassword);
        // Counted before the test: with a limit of 3, the first two refusals loop and the third
        // raises.
        if (++refusals >= MaxLoginRefusals) {
            Disconnect();
            RaiseEngineError(code, {.RemoteAddress = GetServerAddress(), .UserName = RemoteOptions.RemoteUser});
        }
    }
}

// No reply is awaited. A failed send has already disconnected, so Reconnect opens a new connection
// and puts the logout request back, and the second SendRequest sends that same frame. A second
// failure goes to the caller.
void TDataSession::Logout() {
    if (!IsConnected()) return;
    SetRequestCode(REQUEST_LOGOUT);
    BeginRequest();
    FinishRequest();
    try {
        SendRequest();
    } catch (const EVARNOKEngineError&) {
        Reconnect();
        SendRequest();
    }
    LoggedIn = false;
    Disconnect();
}

void TDataSession::SendSessionParams() {
    EnsureConnected();
    const TSessionSettings& settings = SessionSettings;
    SetRequestCode(REQUEST_SESSIONPARAMS);
    BeginRequest();
    WriteRequestValue<uint8_t>(settings.ForceBufferFlush ? 1 : 0);
    WriteRequestValue<uint8_t>(settings.StrictChangeDetection ? 1 : 0);
    WriteRequestValue<uint8_t>(settings.LockRetryCount);
    WriteRequestValue<uint16_t>(settings.LockWaitTime);
    // This field sits between the wait time and the progress steps. An older server expects the
    // steps right after the wait time, so the field is left out for it and not sent as a default.
    if (ServerVersion >= ServerVersion304) WriteRequestValue<uint8_t>(uint8_t(settings.LockProtocol));
    WriteRequestValue<uint16_t>(settings.ProgressSteps);
    FinishRequest();
    SendAndWait();
    CheckReplyError();
}

// ---- Requests -----------------------------------------------------------------------------------

void TDataSession::ResizeRequestBuffer(int32_t size) {
    ResizeBuffer(size, RemoteBufferGranule, RequestBuffer, RequestAllocated);
}

void TDataSession::ResizeReplyBuffer(int32_t size) { ResizeBuffer(size, RemoteBufferGranule, ReplyBuffer, ReplyAllocated); }

void TDataSession::FreeRemoteBuffers() {
    // Password requests write their texts into this buffer, so it is wiped before it is released.
    if (RequestBuffer) varnok4::WipeMemory(RequestBuffer, size_t(RequestAllocated));
    ResizeBuffer(0, RemoteBufferGranule, RequestBuffer, RequestAllocated);
    ResizeBuffer(0, RemoteBufferGranule, ReplyBuffer, ReplyAllocated);
}

// Reserves room for the header, which FinishRequest fills in once the lengths are known. The
// request code is not touched, so SetRequestCode may come before this call.
void TDataSession::BeginRequest() {
    ResizeRequestBuffer(MessageHeaderSize);
    RequestPosition = MessageHeaderSize;
    RequestHeader.PayloadLength = 0;
    RequestHeader.TotalLength = MessageHeaderSize;
}

void TDataSession::WriteRequestField(const void* data, int32_t length) {
    // Written as a subtraction so that the check itself cannot overflow. It ensures that position,
    // length prefix and data together fit an int32_t.
    if (length < 0 || length > std::numeric_limits<int32_t>::max() - RequestPosition - 4)
        throw platform::EOutOfMemory();
    ResizeRequestBuffer(RequestPosition + 4 + length);
    // Taken after the resize, which may move the buffer. A field is its 4-byte length followed by
    // its bytes: a text of 3 characters moves the position on by 7.
    uint8_t* at = GetRequestBuffer() + RequestPosition;
    PutInt32(at, length);
    if (length > 0) std::memcpy(at + 4, data, size_t(length));
    RequestPosition += 4 + length;
    RequestHeader.PayloadLength += 4 + length;
}

void TDataSession::FinishRequest() {
    // Call this once per request, after the last field. On a LAN or during a handshake the payload
    // goes out as written and only the header is added.
    if (Lan || Handshake) {
        RequestHeader.TotalLength = RequestHeader.PayloadLength + MessageHeaderSize;
        EncodeMessageHeader(RequestHeader, GetRequestBuffer());
        return;
    }
    // Only the payload is packed; the header stays readable so that the receiver can learn the
    // frame's size first. The packed bytes are in a block of their own, so they can be copied over
    // the payload they came from.
    const THeapBlock packed = CompressBuffer({GetRequestBuffer() + MessageHeaderSize, size_t(RequestHeader.PayloadLength)});
    RequestHeader.PayloadLength = packed.Length;
    RequestHeader.TotalLength = packed.Length + MessageHeaderSize;
    ResizeRequestBuffer(RequestHeader.TotalLength);
    EncodeMessageHeader(RequestHeader, GetRequestBuffer());
    if (packed.Length > 0) std::memcpy(GetRequestBuffer() + MessageHeaderSize, packed.Data.get(), size_t(packed.Length));
}

// Disconnects before raising, because after a partial frame the two sides no longer agree where
// the next message begins. It also lets SendAndWait see that a reconnection is needed.
[[noreturn]] void TDataSession::RaiseLostConnection() {
    Disconnect();
    RaiseEngineError(VARNOK_REMOTECOMMLOST, {.RemoteAddress = GetServerAddress()});
}

// Keeps the connection: the frame has been received in full, so the next reply still starts at the
// right byte.
[[noreturn]] void TDataSession::RaiseMalformedReply() const { RaiseEngineError(VARNOK_UNCOMPRESS); }

void TDataSession::SendRequest() {
    const uint32_t start = varnok4::TickCount();
    const int32_t total = RequestHeader.TotalLength;
    int32_t sent = 0;
    try {
        platform::TSocketErrorScope quiet(platform::IgnoreSocketErrorProc());
        // One call may take only part of the bytes, so the loop goes on from where it stopped. An
        // exception sets the count to -1, which never equals a frame's length and so ends as a
        // lost connection too.
        while (sent < total && Socket && Socket->Connected()) {
            const int64_t count =
                Socket->SendBuf(GetRequestBuffer() + sent, size_t(std::min(RemoteChunkSize, total - sent)));
            if (count <= 0) break;
            sent += int32_t(count);
        }
    } catch (...) {
        sent = -1;
    }
    if (sent != total) RaiseLostConnection();
    // The texts are built only for a hook that hears them: requests are many.
    if (RemoteOptions.RemoteTrace)
        Trace("Send request - Code: " + RequestName(GetRequestCode()) + " Size: " + std::to_string(total) +
              " Total Time: " + std::to_string(MillisecondsSince(start)) + " msecs");
}

void TDataSession::ReadBytes(uint8_t* into, int32_t count, bool begun) {
    // Each read waits through the socket's own time-out, so that a wait and its
    // read are one call: a reply costs two calls, not four.
    const uint32_t pause = uint32_t(std::max(RemoteOptions.RemoteTimeout, 1)) * 1000u;
    // Time-outs are at least 1 second, given to the socket in milliseconds: 0 becomes 1000 and 30
    // becomes 30000. The limit applies to each pause between pieces, not to the reply as a whole.
    while (count > 0) {
        if (!Socket || !Socket->Connected()) throw TTransportFailure{};
        const int64_t received = Socket->ReceiveBufWithin(into, size_t(std::min(count, RemoteChunkSize)), pause);
        if (received == platform::SocketWouldBlock) {
            // Before the reply has begun the server may still be working.
            if (begun) throw TTransportFailure{};
            continue;
        }
        if (received <= 0) throw TTransportFailure{};
        into += received;
        count -= int32_t(received);
        // From the first bytes on, a silence as long as the time-out counts as a lost connection,
        // even within the 4-byte length.
        begun = true;
    }
}

void TDataSession::ReceiveReplyFrame() {
    const uint32_t start = varnok4::TickCount();
    const int32_t cap = MaxReplyLength > 0 ? MaxReplyLength : varnok4::MaxDecompressedLength;
    try {
        platform::TSocketErrorScope quiet(platform::IgnoreSocketErrorProc());
        uint8_t length[4] = {};
        // The length is read alone, with begun false, so the server may take its time. The rest is
        // read with begun true, since a reply is then under way.
        ReadBytes(length, 4, false);
        const int32_t total = GetInt32(length);
        // Checked before the buffer is sized by it, so a broken length can neither ask for a huge
        // block nor make the remaining count negative.
        if (total < MessageHeaderSize || total > cap) throw TTransportFailure{};
        ResizeReplyBuffer(total);
        std::memcpy(GetReplyBuffer(), length, 4);
        ReadBytes(GetReplyBuffer() + 4, total - 4, true);
        if (!IsValidReplyFrame(DecodeMessageHeader(GetReplyBuffer()), cap)) throw TTransportFailure{};
    } catch (...) {
        RaiseLostConnection();
    }
    // Outside the try block, so a payload that cannot be inflated keeps its own error instead of
    // becoming a lost connection.
    DecodeReply();
    if (RemoteOptions.RemoteTrace)
        Trace("Receive reply - Code: " + ErrorCodeName(GetReplyCode()) + " Size: " +
              std::to_string(ReplyHeader.TotalLength) + " Total Time: " +
              std::to_string(MillisecondsSince(start)) + " msecs");
}

void TDataSession::DecodeReply() {
    ReplyPosition = 0;
    ReplyHeader = DecodeMessageHeader(GetReplyBuffer());
    ReplyPosition = MessageHeaderSize;
    if (Lan || Handshake || ReplyHeader.PayloadLength == 0) return;
    const int32_t cap = MaxReplyLength > 0 ? MaxReplyLength : varnok4::MaxDecompressedLength;
    // The header is taken off the limit, so the decoded frame with its header still fits the cap.
    const THeapBlock plain = DecompressBuffer({GetReplyBuffer() + MessageHeaderSize, size_t(ReplyHeader.PayloadLength)},
                                              cap - MessageHeaderSize);
    ResizeReplyBuffer(plain.Length + MessageHeaderSize);
    ReplyHeader.PayloadLength = plain.Length;
    ReplyHeader.TotalLength = plain.Length + MessageHeaderSize;
    // Header and buffer are rewritten as if the reply had come uncompressed, so the field readers
    // need not know the difference.
    EncodeMessageHeader(ReplyHeader, GetReplyBuffer());
    if (plain.Length > 0) std::memcpy(GetReplyBuffer() + MessageHeaderSize, plain.Data.get(), size_t(plain.Length));
}

int32_t TDataSession::ReadReplyField(void* buffer, int32_t capacity) {
    const int32_t length = ReadMessageField(GetReplyBuffer(), ReplyHeader.TotalLength, ReplyPosition,
                                            static_cast<uint8_t*>(buffer), capacity);
    if (length < 0) RaiseMalformedReply();
    return length;
}

std::string TDataSession::ReadReplyText(int32_t maxLength) {
    // Reading the field moves the position on, so its start is kept. With no target buffer the
    // call only checks and skips the field; the text is then taken from 4 bytes after the start,
    // behind the length.
    const int32_t start = ReplyPosition;
    const int32_t length = ReadMessageField(GetReplyBuffer(), ReplyHeader.TotalLength, ReplyPosition, nullptr,
                                            std::numeric_limits<int32_t>::max());
    if (length < 0) RaiseMalformedReply();
    const char* text = reinterpret_cast<const char*>(GetReplyBuffer() + start + 4);
    // The whole field is skipped even when the text is cut, so the next read starts at the next
    // field. A negative limit gives an empty text.
    return std::string(text, size_t(std::min(length, std::max(maxLength, 0))));
}

// Must follow the receive and precede the reading of results. On success it consumes nothing; on
// an error the six texts are read in the order the server sends them, and a missing one raises the
// malformed reply instead.
void TDataSession::CheckReplyError() {
    const uint16_t code = GetReplyCode();
    if (code == 0) return;
    TErrorInfo info;
    info.UserName = ReadReplyText();
    info.DatabaseName = ReadReplyText();
    info.TableName = ReadReplyText();
    info.FieldName = ReadReplyText();
    info.IndexName = ReadReplyText();
    info.MessageText = ReadReplyText();
    info.RemoteAddress = GetServerAddress();
    RaiseEngineError(code, info);
}

void TDataSession::SendAndWait(const std::function<void()>& receive) {
    const auto wait = [&] {
        if (receive)
            receive();
        else
            ReceiveReplyFrame();
    };
    try {
        SendRequest();
        wait();
        return;
    } catch (const EVARNOKEngineError& error) {
        // Only a lost connection is tried again; a reply that arrived stands.
        if (error.ErrorCode != VARNOK_REMOTECOMMLOST || IsConnected()) throw;
    }
    // Outside the try block, so a failed reconnection goes straight to the caller and there is
    // only one retry.
    Reconnect();
    // Tested after the reconnection, so the session is usable again even when the interrupted
    // request is reported as lost. The server may already have carried that request out, and a
    // second sending could apply it twice.
    if (!IsResendableRequest(GetRequestCode()))
        RaiseEngineError(VARNOK_REMOTECOMMLOST, {.RemoteAddress = GetServerAddress()});
    SendRequest();
    wait();
}

}  // namespace varnok3

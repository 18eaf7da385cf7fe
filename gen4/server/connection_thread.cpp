// The connection loop, request framing, error replies and callbacks of a server
// connection thread, and the attachment of sessions to threads.
#include "gen4/server/connection_thread.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/core/request_codes.h"
#include "gen4/server/configuration.h"
#include "gen4/server/data_server.h"
#include "gen4/server/server_log.h"
#include "gen4/server/wire_transfer.h"
#include "gen4/support/memory.h"
#include "gen4/support/text_utils.h"
#include "platform/datetime.h"
#include "platform/exceptions.h"
#include "platform/thread_priority.h"

namespace varnok4 {

namespace {

// Shared by the threads of every server in the process. Only distinct values matter, so the atomic
// increment needs no further locking.
std::atomic<uint32_t> NextThreadId{1};

// Time between attempts to take over a session another connection still holds.
constexpr auto ReattachRetryDelay = std::chrono::milliseconds(200);

// Lets a transfer go on while the thread has not been told to end.
class TThreadMonitor : public TTransferMonitor {
public:
    explicit TThreadMonitor(const platform::TServerClientThread& thread) : Thread(thread) {}
    // Asked in the course of a transfer, so that a thread told to end leaves a slow receive or
    // send instead of sitting it out.
    bool KeepGoing() override { return !Thread.Terminated(); }

private:
    const platform::TServerClientThread& Thread;
};

// The length counts bytes, and text that already fits comes back unchanged.
std::string Cut(std::string text, size_t length) {
    if (text.size() > length) text.resize(length);
    return text;
}

// Engine errors a client meets in ordinary work: not worth a log record.
bool QuietCode(uint16_t code) {
    // LogRequestError skips the record for these codes; the client still gets its error reply.
    return code == 8708 || code == 8709 || code == 8710 || code == 9729;
}

}  // namespace

// The platform's exceptions carry their text in Message, so they are tried first; what() serves
// for the rest.
std::string MessageOf(const std::exception& error) {
    if (const auto* e = dynamic_cast<const platform::Exception*>(&error)) return e->Message;
    return error.what();
}

// ---- Sessions ---------------------------------------------------------------

TBaseSession::TBaseSession(TDataServerObject& server, uint32_t handle)
    : Owner(&server), SessionHandle(handle) {
    Created = platform::Now();
    LastActivity = Created;
}

// Sets both links, thread to session and session to thread, so the caller must hold the registry's
// lock. The values copied come from the thread, so SetConnectionValues must have run before.
void TBaseSession::AttachThread(TBaseThread& thread) {
    thread.SetSession(this);
    Thread = &thread;
    ClientAddress = thread.ClientAddress;
    // Kept apart from ClientAddress because DetachThread clears that one; this still tells where a
    // detached session last came from.
    LastConnectAddress = ClientAddress;
    ClientName = thread.ClientName;
    ClientThreadId = thread.ClientThreadId;
    Encrypted = thread.Encrypted;
    LastActivity = platform::Now();
}

// The choice of hook decides the session's fate: without a user, or marked Removing, it logs out
// even if no thread is attached; with a user and a thread it only disconnects and can be
// reconnected; with a user and no thread nothing happens. The hooks run before the links are cut,
// so they still see Thread and ClientAddress.
void TBaseSession::DetachThread() {
    if (UserName.empty() || Removing) {
        DoLogout();
    } else if (Thread) {
        DoDisconnect();
    } else {
        return;
    }
    // A logout can arrive here without a thread; there is then no connection to close and no link
    // to clear.
    if (!Thread) return;
    Thread->CloseConnection();
    LastActivity = platform::Now();
    // The thread's pointer goes too, or the thread would go on using a session that may be freed
    // or taken over by another thread.
    Thread->SetSession(nullptr);
    ClientAddress.clear();
    Encrypted = false;
    Thread = nullptr;
}

// ---- Thread -----------------------------------------------------------------

TBaseThread::TBaseThread(TDataServerObject& server)
    : Owner(&server), Id(NextThreadId.fetch_add(1)) {
    // Once the counter has handed out 4294967295 it wraps and yields 0, which is reserved; the
    // next call then yields 1.
    if (Id == 0) Id = NextThreadId.fetch_add(1);
}

TBaseThread::~TBaseThread() = default;

TDataEngine& TBaseThread::Engine() const { return Owner->Engine(); }

std::string TBaseThread::GetUserName() const {
    return AttachedSession ? AttachedSession->UserName : std::string();
}

// Session handle and user are parameters, not read from the attached session, because some records
// are written when it is already detached (EndSession) or was never attached (a refused
// reconnect).
void TBaseThread::WriteLog(uint8_t eventType, uint8_t category, const std::string& text,
                           uint32_t sessionHandle, const std::string& userName) {
    TLogFields fields;
    fields.LogDateTime = platform::Now();
    fields.EventType = TLogEventType(eventType);
    fields.Category = TLogCategory(category);
    fields.Text = Cut(text, LogRecordLayout::TextCapacity);
    fields.ClientVersion = ClientVersion;
    fields.ClientAddress = ClientAddress;
    fields.Encrypted = Encrypted;
    fields.UserName = userName;
    // Outside a connection there is no reader, hence 0. During a callback this is the nested
    // request's code, since Callback swaps the reader.
    fields.RequestCode = RequestMessage ? RequestMessage->Code() : 0;
    fields.ThreadId = Id;
    fields.SessionId = sessionHandle;
    Owner->WriteLogRecord(fields);
}

void TBaseThread::ClientExecute() {
    platform::TSocketErrorScope quiet(platform::IgnoreSocketErrorProc());
    // The thread is cached and serves many connections, so the priority is lowered on its first
    // one only.
    if (!PriorityLowered) {
        platform::LowerThreadPriority();
        PriorityLowered = true;
    }
    if (Terminated() || !ClientSocket().Connected()) return;
    // The prefix ends with an opening bracket that is closed here, giving for example "Internal
    // error [text]".
    auto logInternal = [this](const std::string& prefix, const std::exception& e) {
        WriteLog(ltError, lcRequestError, prefix + MessageOf(e) + "]",
                 AttachedSession ? AttachedSession->Handle() : 0, GetUserName());
    };
    try {
        ResetConnection();
        // The inner block makes ConnectionEnded run when the loop ends and also when something
        // escapes from it; the outer one then logs whatever was thrown.
        try {
            while (!Terminated() && ClientSocket().Connected()) {
                uint8_t received = 2;
                try {
                    received = ReceiveRequest();
                } catch (const std::exception& e) {
                    logInternal("Internal error receiving request [", e);
                    CloseConnection();
                    break;
                }
                // 1 is a received frame. A time-out (0) and a failure (2) both end the connection,
                // with no reply.
                if (received != 1) {
                    CloseConnection();
                    break;
                }
                try {
                    ProcessRequest();
                } catch (const std::exception& e) {
                    logInternal("Internal error processing request [", e);
                    // No break is needed: the closed socket fails the loop's condition.
                    CloseConnection();
                }
            }
        } catch (...) {
            ConnectionEnded();
            throw;
        }
        ConnectionEnded();
    } catch (const std::exception& e) {
        logInternal("Internal error [", e);
    }
}

// A cached thread still carries the values of its previous connection, so each one is set anew
// here before the first request is read.
void TBaseThread::ResetConnection() {
    FirstMessage = true;
    AttachedSession = nullptr;
    CloseAfterReply = false;
    ClientAddress = ClientSocket().RemoteAddress();
    ClientName.clear();
    ClientThreadId = 0;
    ClientVersion = 0;
    Encrypted = false;
    // Each connection starts with a newly initialised cipher, although the first request and its
    // reply do not use it.
    Cipher = Engine().CryptoInit(Owner->EncryptionDigest());
    ReplyLevel = 0;
    RequestMessage = std::make_unique<TMessageReader>(Engine());
    // A new carry, so that bytes left over from an earlier connection are not taken for the start
    // of this one's first frame.
    RequestCarry = std::make_unique<TReceiveCarry>();
    ReplyMessage = std::make_unique<TMessageWriter>(Engine());
}

// Leaves RequestMessage null, which is how WriteLog and ServeFrame tell that no connection is set
// up. A derived override that still needs the request or the cipher must use them before calling
// this.
void TBaseThread::ConnectionEnded() {
    Cipher = TCipherContext();
    RequestMessage.reset();
    RequestCarry.reset();
    ReplyMessage.reset();
    FirstMessage = false;
    CloseAfterReply = false;
}

void TBaseThread::DispatchRequest(uint16_t) { SendInvalidRequestReply(); }

// Connect and reconnect come before CheckSession because they are what attaches a session. On
// false either a reply is already built or the code is a ping, so the caller must not build
// another.
bool TBaseThread::PassGates(uint16_t code) {
    switch (code) {
        case REQUEST_PING:
            return false;
        case REQUEST_RECONNECT:
            // A refused client still has to receive its reply, so the connection is only marked
            // here and ProcessRequest closes it after sending.
            if (!HandleReconnect()) CloseAfterReply = true;
            return false;
        case REQUEST_CONNECTPARAMS:
            if (!HandleConnectParams()) CloseAfterReply = true;
            return false;
        default:
            break;
    }
    if (!CheckSession()) return false;
    if (code == REQUEST_LOGIN) {
        HandleLogin();
        return false;
    }
    return CheckLoggedIn();
}

bool TBaseThread::HandleConnectParams() {
    SendInvalidRequestReply();
    return false;
}

bool TBaseThread::HandleReconnect() {
    SendInvalidRequestReply();
    return false;
}

void TBaseThread::HandleLogin() { SendInvalidRequestReply(); }

// Needs an attached session, which PassGates has checked before it calls HandleLogin. The tests
// run from cheapest refusal to the one with a side effect, so only a login that passed everything
// takes one of the user's connections.
void TBaseThread::ServeLogin(const char* accepted, const char* invalid, bool administratorsOnly,
                             TSetUser setUser) {
    TBaseSession* session = AttachedSession;
    // A second login would take a second user connection, while EndSession gives back just one.
    if (!session->UserName.empty()) return SendInvalidRequestReply();
    TLoginCredentials credentials;
    // The destructor wipes the password on every way out, including an exception thrown while the
    // request is read or checked.
    struct TWipe {
        std::string& Password;
        ~TWipe() { WipeText(Password); }
    } wipe{credentials.Password};
    try {
        // The login block gets a cipher of its own, initialised from the same digest, so reading
        // it leaves the connection's cipher untouched.
        TCipherContext cipher = Engine().CryptoInit(Owner->EncryptionDigest());
        const bool valid = ReadLoginRequest(Request(), Engine(), cipher, credentials);
        uint16_t code = 0;
        std::string text = accepted;
        TConfiguration& config = Owner->Configuration();
        if (!administratorsOnly && config.DenyLogins()) {
            code = VARNOK_REMOTENOLOGIN;
            text = "Login denied";
        } else if (!valid || !config.CheckLogin(credentials.UserName, credentials.Password)) {
            // A block that does not read properly is answered just like a wrong name or password.
            code = VARNOK_REMOTEINVLOGIN;
            text = invalid;
        } else if (administratorsOnly && !config.IsAdministrator(credentials.UserName)) {
            code = VARNOK_REMOTENOTADMIN;
            // Taken last, since no later step here gives it back; EndSession releases it when the
            // connection ends.
            text = invalid;
        } else if (config.AcquireUserConnection(credentials.UserName)) {
            // From here on the session has a user, so CheckLoggedIn passes and Ceiling allows the
            // larger frames from the next request on.
            setUser(*Owner, *session, credentials.UserName);
        } else {
            code = VARNOK_REMOTEMAXCONNECT;
            text = "Connection rejected, max user connections reached";
        }
        LogOutcome(code, text, session->Handle(), credentials.UserName);
        ReplyResult(code);
    } catch (const platform::Exception& e) {
        // Other exception types are not answered here; they reach ClientExecute, which logs them
        // and closes the connection.
        SendErrorReply(e);
    }
}

void TBaseThread::EndSession(const char* closedText, TDetach detach) {
    TBaseSession* session = AttachedSession;
    // User and handle are copied first because detaching clears the thread's session pointer and
    // may free the session.
    const std::string user = GetUserName();
    const uint32_t handle = session ? session->Handle() : 0;
    // The record follows what it tells: whoever reads it finds the user's
    // connection given back and the session detached.
    if (session) {
        // Without a user no connection was counted, so there is none to give back.
        if (!user.empty()) Owner->Configuration().ReleaseUserConnection(user);
        detach(*Owner, session);
    }
    WriteLog(ltInformation, lcDisconnect, closedText, handle, user);
}

// Worked out anew for each frame, so a login raises the limit for the very next request.
uint32_t TBaseThread::Ceiling() const {
    return AttachedSession && !AttachedSession->UserName.empty() ? MaxFrameAfterLogin : MaxFrameBeforeLogin;
}

uint8_t TBaseThread::ReceiveRequest() {
    try {
        TThreadMonitor monitor(*this);
        // The configured value is multiplied by 1000 as 32 bits: the largest the configuration
        // file can hold, 65535, gives 65,535,000 and cannot overflow.
        TReceiveLimits limits{uint32_t(Owner->Configuration().ConnectionTimeout()) * 1000u, Ceiling(),
                              Engine().EngineSignatureDigest()};
        limits.Budget = &Owner->FrameBudget();
        limits.StallEndsFrame = true;
        // The carry keeps bytes that arrived beyond this frame. It belongs to the connection and
        // not to the reader, so a reader swapped in by Callback continues at the right byte.
        const TReceiveResult result = ReceiveFrame(ClientSocket(), *RequestMessage, limits, &monitor, RequestCarry.get());
        // These two results are logged and then folded into rrFailed, so callers have only the
        // time-out, received and failed cases to handle.
        if (result == rrRefused || result == rrStalled) {
            std::string text = "Connection closed, request frame of " + std::to_string(RequestMessage->FrameSize()) +
                               (result == rrRefused ? " bytes exceeds the memory for frames in progress"
                                                    : " bytes stalled before its end");
            WriteLog(ltWarning, lcRequestError, text, AttachedSession ? AttachedSession->Handle() : 0,
                     GetUserName());
            return rrFailed;
        }
        return result;
    } catch (const std::exception&) {
        return rrFailed;
    }
}

// Used for ordinary and nested requests alike. It overwrites ReplyLevel with the level this
// request asks for, which is why Callback saves and restores that field.
bool TBaseThread::DecodeRequest() {
    if (!RequestMessage->Decode(MessageCipher(FirstMessage, Encrypted, Cipher), Ceiling())) return false;
    ReplyLevel = RequestMessage->RequestedLevel();
    return true;
}

// Reads the state at the moment the reply is finished. A connect handler may already have set
// Encrypted, but FirstMessage is still true then, so its reply goes out plain.
TMessageEncoding TBaseThread::ReplyEncoding() {
    return {ReplyLevel, ClientVersion, MessageCipher(FirstMessage, Encrypted, Cipher)};
}

void TBaseThread::BeginReply(uint16_t resultCode) {
    ReplyMessage->SetCode(resultCode);
    ReplyMessage->Begin();
}

void TBaseThread::FinishReply() { ReplyMessage->Finish(ReplyEncoding()); }

// False covers a stopped thread, a lost client and a failed transfer alike; nothing is thrown, and
// the callers in the request loops close the connection.
bool TBaseThread::SendReply() {
    if (Terminated() || !ClientSocket().Connected()) return false;
    try {
        TThreadMonitor monitor(*this);
        return SendMessage(ClientSocket(), ReplyMessage->Message(), &monitor);
    } catch (const std::exception&) {
        return false;
    }
}

void TBaseThread::ProcessRequest() {
    // Runs on every exit, also when a handler throws, so one large request or reply does not keep
    // its memory for the rest of the connection. Releasing the request also returns its share of
    // the frame budget.
    struct TShrink {
        TBaseThread& Thread;
        ~TShrink() {
            if (Thread.RequestMessage) Thread.RequestMessage->Release();
            if (Thread.ReplyMessage) Thread.ReplyMessage->Buffer().Resize(RemoteBufferStep, true);
        }
    } shrink{*this};
    if (!DecodeRequest()) {
        // A frame whose payload does not fit its length: nothing to answer.
        CloseConnection();
        return;
    }
    const uint16_t code = RequestMessage->Code();
    DispatchRequest(code);
    // A ping leaves here before FirstMessage is cleared, so the request after it is still read as
    // the connection's first.
    if (Terminated() || !ClientSocket().Connected() || code == REQUEST_PING) return;
    if (!SendReply() || CloseAfterReply) CloseConnection();
    // Cleared only after dispatch, because the handler's FinishReply still relies on it to leave
    // the first reply plain.
    FirstMessage = false;
}

// Takes the same path as a received frame from decoding on, but sends nothing and does not shrink
// the buffers, so the reply remains readable.
bool TBaseThread::ServeFrame(std::span<const uint8_t> frame) {
    if (!RequestMessage) ResetConnection();
    if (!RequestMessage->SetFrame(frame, Ceiling(), Engine().EngineSignatureDigest()) || !DecodeRequest())
        return false;
    DispatchRequest(RequestMessage->Code());
    FirstMessage = false;
    return true;
}

// Must come before AdmissionCode, which tests Encrypted, and before a session is attached, since
// AttachThread copies these values.
void TBaseThread::SetConnectionValues(int64_t version, bool encrypted, const std::string& name,
                                      uint32_t clientThreadId) {
    ClientVersion = version;
    Encrypted = encrypted;
    ClientName = name;
    ClientThreadId = clientThreadId;
}

// On true the refusal is already built, and the caller just returns.
bool TBaseThread::RefuseSecondHandshake() {
    if (!AttachedSession) return false;
    SendInvalidRequestReply();
    return true;
}

bool TBaseThread::CheckSession() {
    // A session marked Removing stays attached until its thread lets go of it, but it is treated
    // as absent, so no new request starts on it.
    if (AttachedSession && !AttachedSession->Removing) return true;
    SendInvalidRequestReply();
    return false;
}

bool TBaseThread::CheckLoggedIn() {
    if (!GetUserName().empty()) return true;
    SendInvalidRequestReply();
    return false;
}

void TBaseThread::ReplyResult(uint16_t code) {
    BeginReply(code);
    FinishReply();
}

void TBaseThread::LogOutcome(uint16_t code, const std::string& text, uint32_t sessionHandle,
                             const std::string& userName) {
    // The fallback for refusals without a category of their own: wrong version, encryption
    // required and too many connections.
    uint8_t category = lcConnectRejected;
    switch (code) {
        case 0:
            // Success has a single code, so the request being served tells whether it was a
            // connect, a reconnect or a login.
            category = Request().Code() == REQUEST_RECONNECT ? lcReconnect
                       : Request().Code() == REQUEST_LOGIN   ? lcLogin
                                                             : lcConnect;
            break;
        case VARNOK_REMOTEADDRESSBLOCK: category = lcAddressBlocked; break;
        case VARNOK_REMOTECONNECT: category = lcSessionNotFound; break;
        case VARNOK_REMOTENOLOGIN: category = lcLoginDenied; break;
        case VARNOK_REMOTEINVLOGIN:
        case VARNOK_REMOTENOTADMIN: category = lcInvalidLogin; break;
        default: break;
    }
    WriteLog(code == 0 ? ltInformation : ltWarning, category, text, sessionHandle, userName);
}

// The first failing test decides: an unencrypted client from a blocked address is told that
// encryption is required. The text is written only on refusal, so the caller's accepted text
// survives a result of 0.
uint16_t TBaseThread::AdmissionCode(const char* rejected, bool encryptionRequired, bool limited,
                                    std::string& text) {
    if (encryptionRequired && !Encrypted) {
        text = std::string(rejected) + ", encrypted connection required";
        return VARNOK_REMOTEENCRYPTREQ;
    }
    if (limited && !Owner->CanAcceptConnection()) {
        text = std::string(rejected) + ", max connections reached";
        return VARNOK_REMOTEMAXCONNECT;
    }
    if (!Owner->Configuration().IsAddressAllowed(ClientAddress)) {
        text = std::string(rejected) + ", address is blocked";
        return VARNOK_REMOTEADDRESSBLOCK;
    }
    return 0;
}

// Repeats the attempt while an older connection still holds the session. Waiting stops when the
// session is free or gone, this thread is told to end or the client disconnects. The sleep holds
// no lock here, which leaves the older thread able to detach.
uint16_t TBaseThread::TakeOverSession(TReattach reattach, uint32_t handle, const char* rejected, std::string& text,
                                      std::string& user) {
    for (;;) {
        bool busy = false;
        if (reattach(*Owner, *this, handle, busy)) {
            user = GetUserName();
            // The older connection gave the user's count back when it ended, so this one must take
            // its own. On failure the session stays attached, and ServeReconnect detaches it.
            if (Owner->Configuration().AcquireUserConnection(user)) return 0;
            text = "Connection rejected, max user connections reached";
            return VARNOK_REMOTEMAXCONNECT;
        }
        if (!busy || Terminated() || !ClientSocket().Connected()) {
            text = std::string(rejected) + ", session not found";
            return VARNOK_REMOTECONNECT;
        }
        std::this_thread::sleep_for(ReattachRetryDelay);
    }
}

bool TBaseThread::ServeConnect(const char* accepted, const char* rejected, bool encryptionRequired, bool limited,
                               TAddSession add) {
    if (RefuseSecondHandshake()) return false;
    std::string text = accepted;
    TBaseSession* session = nullptr;
    try {
        const TConnectRequest request = ReadConnectRequest(Request());
        SetConnectionValues(request.ClientVersion, request.Encrypted, request.ClientName, request.ClientThreadId);
        uint16_t code = 0;
        // Integer division leaves the major version: 42600 gives 4 and is accepted, 39999 gives 3
        // and 50000 gives 5, both refused.
        if (ClientVersion / 10000 != 4) {
            code = VARNOK_REMOTEVERSION;
            text = "Connection rejected, incorrect client version";
        } else {
            code = AdmissionCode(rejected, encryptionRequired, limited, text);
            // The session is added only after every test has passed, so a refused client leaves
            // none in the registry.
            if (code == 0) session = add(*Owner, *this);
        }
        LogOutcome(code, text, session ? session->Handle() : 0, {});
        BeginReply(code);
        // Only an accepted connect has a body, the session's handle, which the client sends back
        // to reconnect; a refusal is the bare code.
        if (session) {
            TConnectReply reply;
            reply.SessionID = session->Handle();
            WriteConnectReply(Reply(), reply, ClientVersion);
        }
        FinishReply();
        return session != nullptr;
    } catch (const platform::Exception& e) {
        SendErrorReply(e);
        return false;
    }
}

bool TBaseThread::ServeReconnect(const char* accepted, const char* rejected, bool encryptionRequired, bool limited,
                                 TReattach reattach, TDetach detach) {
    if (RefuseSecondHandshake()) return false;
    std::string text = accepted;
    try {
        const TReconnectRequest request = ReadReconnectRequest(Request());
        SetConnectionValues(request.ClientVersion, request.Encrypted, request.ClientName, request.ClientThreadId);
        std::string user;
        uint16_t code = AdmissionCode(rejected, encryptionRequired, limited, text);
        if (code == 0) code = TakeOverSession(reattach, request.SessionID, rejected, text, user);
        LogOutcome(code, text, request.SessionID, user);
        ReplyResult(code);
        // The same code has two sources. From AdmissionCode it means the server's limit, with no
        // session attached; from TakeOverSession it means the user's limit, with the session
        // already attached. Only the second needs undoing.
        if (code == VARNOK_REMOTEMAXCONNECT && AttachedSession) {
            // Not taken over after all: it waits for another reconnect, and
            // ending this connection must not give back a count it never took.
            // Detaching closes the connection, so the refusal goes out first.
            SendReply();
            // The connection is closed after this, so ProcessRequest finds the socket down and
            // does not send the reply a second time.
            detach(*Owner, AttachedSession);
        }
        return code == 0;
    } catch (const platform::Exception& e) {
        SendErrorReply(e);
        return false;
    }
}

// Only builds the reply; ProcessRequest or the callback loop sends it once the handler has
// returned.
void TBaseThread::SendInvalidRequestReply() {
    BeginReply(VARNOK_REMOTEINVREQUEST);
    WriteErrorBody(*ReplyMessage, TErrorInfo{}, ClientVersion);
    FinishReply();
}

void TBaseThread::LogRequestError(const std::exception& error, const std::string& sqlText) {
    const auto* engineError = dynamic_cast<const EVARNOKEngineError*>(&error);
    // Only engine errors can be quiet; any other exception is logged.
    if (engineError && QuietCode(engineError->ErrorCode)) return;
    std::string text = "Engine error [" + MessageOf(error) + "]";
    if (!sqlText.empty()) text += " SQL [" + sqlText + "]";
    WriteLog(ltError, lcRequestError, text, AttachedSession ? AttachedSession->Handle() : 0, GetUserName());
}

// Like the invalid-request reply, this builds and does not send. Inside a callback it writes to
// the nested reply.
void TBaseThread::SendErrorReply(const std::exception& error, const std::string& sqlText) {
    LogRequestError(error, sqlText);
    uint16_t code = 0;
    const TErrorInfo info = ErrorBodyOf(error, code);
    BeginReply(code);
    WriteErrorBody(*ReplyMessage, info, ClientVersion);
    FinishReply();
}

TErrorInfo TBaseThread::ErrorBodyOf(const std::exception& error, uint16_t& code) const {
    TErrorInfo info;
    // Stands for exceptions that are not engine errors; those carry just their message text to the
    // client.
    code = VARNOK_REMOTEUNKNOWN;
    if (const auto* e = dynamic_cast<const EVARNOKEngineError*>(&error)) {
        code = e->ErrorCode;
        // Each text is cut to what a wire field can hold, so a long name or message shortens the
        // error instead of failing the reply.
        info.UserName = Cut(e->UserName, MaxWireTextLength);
        info.DatabaseName = Cut(e->DatabaseName, MaxWireTextLength);
        info.TableName = Cut(ExtractBaseFileName(e->TableName, Engine().TableDataExtension()), MaxWireTextLength);
        info.FieldName = Cut(e->FieldName, MaxWireTextLength);
        info.IndexName = Cut(e->IndexName, MaxWireTextLength);
        info.MessageText = Cut(e->MessageText, MaxWireTextLength);
        info.ProcedureName = Cut(e->ProcedureName, MaxWireTextLength);
        info.EventName = Cut(e->EventName, MaxWireTextLength);
        info.Line = e->Line;
        info.Column = e->Column;
    } else {
        info.MessageText = Cut(MessageOf(error), MaxWireTextLength);
    }
    return info;
}

// Works on the reader and writer that Callback has just swapped in. On 1 the client's answer is
// left decoded in RequestMessage for Callback to read.
uint8_t TBaseThread::WaitForCallbackResponse() {
    while (!Terminated() && ClientSocket().Connected()) {
        const uint8_t received = ReceiveRequest();
        if (received != 1) return received;
        if (!DecodeRequest()) return 2;
        const uint16_t code = RequestMessage->Code();
        if (code == REQUEST_CALLBACKRESPONSE) return 1;
        // The nested handler may itself send a callback and so re-enter this loop, one stack level
        // deeper.
        DispatchRequest(code);
        if (code == REQUEST_PING || Terminated() || !ClientSocket().Connected()) continue;
        if (!SendReply()) CloseConnection();
        // The nested request may have been served at a smaller size.
        RequestMessage->Release();
    }
    return 2;
}

TCallbackAnswer TBaseThread::Callback(const TCallbackMessage& message) {
    TCallbackAnswer answer;
    // The default answer repeats the message's own Abort flag; it is what the operation gets
    // whenever the client gives no usable answer.
    answer.Abort = message.Abort;
    const TServerCallbackKind kind = message.Kind;
    const bool progress = kind == cbQueryProgress || kind == cbProcedureProgress;
    // A stopping thread sends none of these kinds. Progress callbacks answer with Abort so that a
    // long query or procedure ends soon; the other two take the default.
    if (Terminated() && (progress || kind == cbDataLost || kind == cbRecordError)) {
        if (progress) answer.Abort = true;
        return answer;
    }
    // This level's request and reply go aside; nested requests get fresh ones.
    std::unique_ptr<TMessageReader> savedRequest = std::exchange(RequestMessage, std::make_unique<TMessageReader>(Engine()));
    std::unique_ptr<TMessageWriter> savedReply = std::exchange(ReplyMessage, std::make_unique<TMessageWriter>(Engine()));
    const uint8_t savedLevel = ReplyLevel;
    // Puts this level's request, reply and level back on every return and on an exception from a
    // nested handler. It is declared after the saved pointers it refers to, so it runs before they
    // are destroyed.
    struct TRestore {
        TBaseThread& Thread;
        std::unique_ptr<TMessageReader>& Request;
        std::unique_ptr<TMessageWriter>& Reply;
        uint8_t Level;
        ~TRestore() {
            Thread.RequestMessage = std::move(Request);
            Thread.ReplyMessage = std::move(Reply);
            Thread.ReplyLevel = Level;
        }
    } restore{*this, savedRequest, savedReply, savedLevel};

    BeginReply(VARNOK_REMOTECALLBACK);
    WriteCallbackMessage(*ReplyMessage, message, ClientVersion);
    FinishReply();
    const bool sent = SendReply();
    // Kinds that expect no answer end here even if sending failed; the running operation is not
    // interrupted for them.
    if (!CallbackExpectsAnswer(kind)) return answer;
    if (!sent) {
        CloseConnection();
        return answer;
    }
    // A depth and not a flag, because callbacks nest: with two waiting it is 2, and
    // WaitingForCallback stays true until the outermost has finished.
    ++CallbackDepth;
    const uint8_t waited = WaitForCallbackResponse();
    --CallbackDepth;
    if (waited != 1) return answer;
    // An answer whose fields do not read is no answer: the running operation
    // goes on with the default rather than failing for the client's mistake.
    try {
        answer = ReadCallbackAnswer(*RequestMessage, kind);
    } catch (const EVARNOKEngineError&) {
        TCallbackAnswer fallback;
        fallback.Abort = message.Abort;
        answer = fallback;
    }
    return answer;
}

}  // namespace varnok4

// The remote client of a remote session.
#include "gen4/server/remote_session.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_errors.h"
#include "gen4/engine/core/request_exchange.h"
#include "gen4/engine/core/trace_record.h"
#include "gen4/engine/tables/session.h"
#include "gen4/server/wire_messages.h"
#include "gen4/server/wire_transfer.h"
#include "gen4/support/md5.h"
#include "gen4/support/memory.h"
#include "gen4/support/os.h"
#include "gen4/support/sync.h"
#include "gen4/support/thread_timer.h"
#include "platform/datetime.h"
#include "platform/exceptions.h"
#include "platform/sockets.h"

namespace varnok4 {

namespace {

// Invalid logins in a row before the login gives up.
constexpr int MaxLoginAttempts = 3;

// One nesting level of requests: the request, the answer to a callback of its
// reply, and the reply.
struct TExchangeLevel {
    // A callback is answered while its request is still waiting for a reply. With a writer of its
    // own for the answer, the request's bytes stay whole and can be sent again after a reconnect.
    explicit TExchangeLevel(TDataEngine& engine) : Request(engine), Answer(engine), Reply(engine) {}
    TMessageWriter Request;
    TMessageWriter Answer;
    TMessageReader Reply;
};

// Gives the calling thread a lower priority (one nice step); refused, it keeps its own.
void LowerThreadPriority() {
    // On Linux, PRIO_PROCESS with a thread id acts on that one thread, so the rest of the process
    // keeps its priority.
    const id_t thread = id_t(::syscall(SYS_gettid));
    // A nice value of -1 is legitimate and is also what getpriority returns on failure, so errno
    // is cleared here and tested afterwards to tell the two apart.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, thread);
    if (errno == 0) (void)::setpriority(PRIO_PROCESS, thread, nice + 1);
}

class TRemoteClient;

// Sends one ping whenever it is signalled, until it is stopped.
class TPingThread {
public:
    explicit TPingThread(TRemoteClient& client);
    ~TPingThread();
    TPingThread(const TPingThread&) = delete;
    TPingThread& operator=(const TPingThread&) = delete;

    void Signal() { EventSet(Event); }

private:
    void Execute();

    // The client owns this object and must outlive it; StopPing joins the thread before the
    // client's members go.
    TRemoteClient& Client;
    TEventHandle Event;
    std::atomic<bool> Terminated{false};
    std::thread Thread;
};

// Reports the progress of one transfer to the session's send or receive hook.
class TProgressReport final : public TTransferMonitor {
public:
    using TReport = void (TRemoteClient::*)(uint32_t bytes, uint16_t percent);
    TProgressReport(TRemoteClient& client, TReport report, uint16_t step)
        : Client(client), Report(report), Step(step) {}

    void Started() override;
    void Progress(uint32_t done, uint32_t total) override;
    void Finished(uint32_t total) override;

private:
    TRemoteClient& Client;
    TReport Report;
    uint16_t Step;
    // The percentage last reported in this transfer, from which the next step is counted.
    uint16_t Last = 0;
};

// The client side of one session's connection. Messages live in nesting levels, so a hook that
// runs during a wait can make requests of its own. Connect and reconnect messages use a separate
// writer, and the ping thread shares the socket under ConnectionLock.
class TRemoteClient final : public TRemoteSession {
public:
    // Handshake is built from Engine, which is declared before it and so is already bound; keep
    // the two members in that order.
    explicit TRemoteClient(TDataSession& session) : Session(session), Engine(session.Engine()), Handshake(Engine) {
        Timer.SetOnTimer(&PingTimerRoutine, this);
    }

    ~TRemoteClient() override {
        // The ping thread calls back into this object and uses its socket, so it is joined before
        // the connection is closed.
        StopPing();
        Timer.SetOnTimer(nullptr, nullptr);
        Disconnect();
    }

    // --- Connection ---------------------------------------------------------
    bool IsConnected() const override {
        std::lock_guard<std::recursive_mutex> guard(ConnectionLock);
        return Connected && Socket && Socket->Connected();
    }
    bool IsLoggedIn() const override { return LoggedIn; }
    int64_t GetServerVersion() const override { return ServerVersion; }

    void Connect() override {
        if (IsConnected()) return;
        // A fresh connect forgets an earlier refusal to reconnect and the old session number; the
        // server's reply supplies a new one.
        StopAsking = false;
        SessionID = 0;
        OpenConnection(teConnect);
        // From here to the end of the method messages go out without the cipher, and the connect
        // message itself tells the server whether encryption follows.
        THandshakeScope handshake(*this);
        SendConnectParams();
    }

    void Login() override {
        std::string user = Session.RemoteUser();
        std::string password = Session.RemotePassword();
        // Declared after the two copies and destroyed before them, so they are wiped on every way
        // out, a thrown refusal included.
        struct TWipe {
            std::string& User;
            std::string& Password;
            ~TWipe() {
                WipeText(User);
                WipeText(Password);
            }
        } wipe{user, password};
        // A pass with a missing name or password asks the hook, then sends the login. Without a
        // hook, a rejected stored login is cleared and the second pass raises
        // VARNOK_REMOTEINVLOGIN without sending anything.
        for (int attempts = 0;;) {
            if (user.empty() || password.empty()) {
                const auto& hook = Session.Hooks().OnRemoteLogin;
                bool proceed = false;
                if (hook.Installed()) {
                    // Preset to true, so a hook that leaves the flag alone goes on with the login.
                    proceed = true;
                    hook.Routine(hook.Context, user, password, proceed);
                    // Stored even when the hook declines, since RefuseLogin takes the user name
                    // for its error from the session and not from these copies.
                    Session.SetRemoteUser(user);
                    Session.SetRemotePassword(password);
                }
                if (!proceed) RefuseLogin(VARNOK_REMOTEINVLOGIN);
            }
            const uint16_t result = SendLogin(user, password);
            if (result == 0) {
                // Must be set before StartPing, which starts nothing for a session that is not
                // logged in. It also raises the frame limit for replies.
                LoggedIn = true;
                StartPing();
                return;
            }
            // A rejected login may be tried again; another failure code ends the attempt at once.
            if (result != VARNOK_REMOTEINVLOGIN) RefuseLogin(result);
            // Emptying both the session's values and the copies makes the next pass ask the hook
            // again instead of resending the rejected login.
            Session.SetRemoteUser("");
            Session.SetRemotePassword("");
            WipeText(user);
            WipeText(password);
            // With a hook that keeps supplying wrong logins, the third rejection brings the count
            // to 3 and raises the error, so the hook is asked at most three times.
            if (++attempts >= MaxLoginAttempts) RefuseLogin(VARNOK_REMOTEINVLOGIN);
        }
    }

    void Logout() override {
        if (LoggedIn) {
            // Has to come before the request lock is taken: a running ping needs that lock, and
            // waiting here for its thread while holding it would deadlock.
            StopPing();
            try {
                TRequestScope lock(Session);
                SendWithoutReply(REQUEST_LOGOUT);
            } catch (...) {
                // Logging out never fails: the server drops the session on its own.
            }
            LoggedIn = false;
        }
        // Also reached without a login, to close a connection that was opened but never logged in.
        Disconnect();
    }

    // Closes the socket but leaves LoggedIn and SessionID as they are, so Reconnect can still name
    // the server session. Calling it when already disconnected does no harm.
    void Disconnect() override {
        std::lock_guard<std::recursive_mutex> guard(ConnectionLock);
        if (Connected) {
            const uint32_t start = TickCount();
            Socket->Close();
            // Cleared before the trace, so a trace hook that asks finds the session disconnected.
            Connected = false;
            Trace(MakeTrace(teDisconnect, start));
        }
        // Outside the test because an open that failed leaves a socket object while Connected is
        // still false.
        Socket.reset();
    }

    // Without a hook the connection is reopened unasked. A hook that sets proceed to false ends
    // the request with EAbort, and if it also sets stopAsking, later calls abort without asking
    // until the next Connect.
    void Reconnect() override {
        if (StopAsking) throw platform::EAbort();
        const auto& hook = Session.Hooks().OnRemoteReconnect;
        if (hook.Installed()) {
            bool proceed = true;
            bool stopAsking = StopAsking;
            hook.Routine(hook.Context, proceed, stopAsking);
            if (!proceed) {
                // The hook's wish not to be asked again counts only together with a refusal;
                // agreeing to reconnect clears it.
                StopAsking = stopAsking;
                throw platform::EAbort();
            }
            StopAsking = false;
        }
        ReopenConnection();
    }

    void SendSessionParams() override {
        // Held until the reply has been examined, because request and reply both sit in the
        // level's shared buffers.
        TRequestScope lock(Session);
        TMessageWriter& request = Level().Request;
        request.SetCode(REQUEST_SESSIONPARAMS);
        request.Begin();
        WriteSessionParams(request, {.ForceBufferFlush = Session.ForceBufferFlush(),
                                     .StrictChangeDetection = Session.StrictChangeDetection(),
                                     .LockRetryCount = Session.LockRetryCount(),
                                     .LockWaitTime = Session.LockWaitTime(),
                                     .LockProtocol = uint8_t(Session.LockProtocol()),
                                     .ProgressSteps = Session.ProgressSteps()});
        FinishRequest();
        SendAndWait();
        if (GetReplyCode() != 0) RaiseReplyError();
    }

    // Restarting applies a new interval; when pinging is switched off or nobody is logged in,
    // StartPing does no more than stop the old thread.
    void PingSettingsChanged() override { StartPing(); }

    // --- One request and its reply -------------------------------------------
    void SetRequestCode(uint16_t code) override { Level().Request.SetCode(code); }
    uint16_t GetRequestCode() const override { return Level().Request.Code(); }
    void BeginRequest() override { Level().Request.Begin(); }
    void WriteRequestField(std::span<const uint8_t> data) override { Level().Request.WriteField(data); }
    void FinishRequest() override { FinishMessage(Level().Request); }

    void SendRequest() override {
        if (!Transmit(Level().Request)) LoseConnection();
    }

    // Returns with kind 0 when the final reply is in the level's reader. Password and procedure
    // progress callbacks are answered here and the wait goes on; another kind is handed back with
    // its fields still unread, for the caller to answer before it waits again.
    void WaitForReply(uint16_t& callbackKind) override {
        callbackKind = 0;
        for (;;) {
            const TReceiveResult received = ReceiveReplyFrame();
            if (received == rrTimedOut) {
                const auto& hook = Session.Hooks().OnRemoteTimeout;
                // A timeout with no hook counts as a lost connection. A hook that asks to stay
                // starts another full wait, and one that does not ends the request with EAbort
                // instead of an error.
                if (!hook.Installed()) LoseConnection();
                bool stayConnected = false;
                {
                    TNestedScope nested(*this);
                    hook.Routine(hook.Context, stayConnected);
                }
                if (stayConnected) continue;
                Disconnect();
                throw platform::EAbort();
            }
            if (received != rrReceived) LoseConnection();
            TMessageReader& reply = Level().Reply;
            if (reply.Code() != VARNOK_REMOTECALLBACK) return;
            const uint16_t kind = reply.ReadU16();
            if (kind == cbPassword) {
                AnswerCallback(cbPassword, [&] { return TCallbackAnswer{.Retry = Session.DoPassword()}; });
            } else if (kind == cbProcedureProgress) {
                TCallbackMessage message;
                // The fields are copied out of the reply before the hook runs, and the answer
                // starts from the message's own Abort value, which goes back unchanged when no
                // hook is installed.
                message.Kind = cbProcedureProgress;
                ReadCallbackFields(reply, message, ServerVersion, 0);
                AnswerCallback(cbProcedureProgress, [&] {
                    bool abort = message.Abort;
                    const auto& hook = Session.Hooks().OnRemoteProcedureProgress;
                    if (hook.Installed()) hook.Routine(hook.Context, message.Text, message.Percent, abort);
                    return TCallbackAnswer{.Abort = abort};
                });
            } else {
                callbackKind = kind;
                return;
            }
        }
    }

    // Runs `ask` one level deeper, then writes the answer at the level that is waiting. A failed
    // send is not repeated: it drops the connection and raises the loss.
    void AnswerCallback(TServerCallbackKind kind, const std::function<TCallbackAnswer()>& ask) override {
        TCallbackAnswer answer;
        {
            TNestedScope nested(*this);
            answer = ask();
        }
        // Fetched after the nested scope has closed; inside it, Level would give the hook's level
        // and not the waiting one.
        TMessageWriter& response = Level().Answer;
        response.SetCode(REQUEST_CALLBACKRESPONSE);
        response.Begin();
        WriteCallbackAnswer(response, kind, answer);
        FinishMessage(response);
        if (!Transmit(response)) LoseConnection();
    }

    // The exchange sees this client only through the send, wait, disconnect and reconnect steps of
    // TClientExchange; the decision when to retry lies in RunRequestExchange.
    void SendAndWait() override {
        TClientExchange exchange(*this);
        RunRequestExchange(exchange);
    }

    uint16_t GetReplyCode() const override { return Level().Reply.Code(); }
    std::span<const uint8_t> GetReplyBuffer() const override { return Level().Reply.Data(); }
    uint32_t ReadReplyField(std::span<uint8_t> buffer) override { return Level().Reply.ReadField(buffer); }
    std::span<const uint8_t> UnreadReply() const override { return Level().Reply.Unread(); }
    void SkipReplyBytes(uint32_t count) override { Level().Reply.Skip(count); }

    [[noreturn]] void RaiseReplyError() override {
        TMessageReader& reply = Level().Reply;
        const uint16_t code = reply.Code();
        TErrorInfo info;
        try {
            info = ReadErrorBody(reply, ServerVersion);
        } catch (const platform::Exception&) {
            // A body cut short still leaves the reply's code to report.
            info = {};
        }
        // Set after the read so that the address is present even when a short body has reset the
        // rest.
        info.RemoteAddress = Session.GetServerAddress();
        Engine.RaiseEngineError(code, info);
    }

    // A callback answer must fit the same sizes as a request, so both writers of the current level
    // are resized together; other levels keep theirs.
    void ResizeRequestBuffer(uint32_t size, bool shrink) override {
        Level().Request.Buffer().Resize(size, shrink);
        Level().Answer.Buffer().Resize(size, shrink);
    }
    void ResizeReplyBuffer(uint32_t size, bool shrink) override { Level().Reply.Buffer().Resize(size, shrink); }

    // --- Progress and ping (called by the transfer monitor and the ping thread) ---
    void SendProgress(uint32_t bytes, uint16_t percent) { Progress(Session.Hooks().OnRemoteSendProgress, bytes, percent); }
    void ReceiveProgress(uint32_t bytes, uint16_t percent) {
        Progress(Session.Hooks().OnRemoteReceiveProgress, bytes, percent);
    }

    // One ping: every failure is swallowed.
    void Ping() {
        try {
            // The request lock comes before ConnectionLock, the order ordinary requests follow,
            // since they test the connection while holding the request lock. Taking them the other
            // way round could deadlock.
            TRequestScope lock(Session);
            // The socket stays while the ping uses it, whoever disconnects.
            std::lock_guard<std::recursive_mutex> guard(ConnectionLock);
            // Silences the progress hooks while the ping is sent, so the application is not told
            // of transfers it did not start.
            PingSending = true;
            try {
                SendWithoutReply(REQUEST_PING);
            } catch (...) {
                // The next request finds the connection lost and reconnects itself.
            }
            PingSending = false;
        } catch (...) {
            // Reached when a lock cannot be taken. An exception that left the thread's function
            // would end the process through std::terminate.
            PingSending = false;
        }
        // Cleared last, so timer ticks that arrive while a ping is waiting or sending are dropped
        // and not queued.
        PingRunning = false;
    }

private:
    // The exchange of `SendAndWait`.
    class TClientExchange final : public TRequestExchange {
    public:
        explicit TClientExchange(TRemoteClient& client) : Client(client) {}
        uint16_t RequestCode() const override { return Client.GetRequestCode(); }
        void Send() override { Client.SendRequest(); }
        void Wait() override {
            uint16_t kind = 0;
            // The kind is not passed on, so SendAndWait suits requests whose callbacks
            // WaitForReply answers itself.
            Client.WaitForReply(kind);
        }
        bool Connected() const override { return Client.IsConnected(); }
        void Disconnect() override { Client.Disconnect(); }
        void Reconnect() override { Client.Reconnect(); }
        [[noreturn]] void RaiseLost() override { Client.RaiseLost(); }

    private:
        TRemoteClient& Client;
    };

    // The handshake flag for the length of a connect or reconnect exchange.
    class THandshakeScope {
    public:
        explicit THandshakeScope(TRemoteClient& client) : Client(client) { Client.InHandshake = true; }
        ~THandshakeScope() { Client.InHandshake = false; }

    private:
        TRemoteClient& Client;
    };

    // A hook runs inside a reply wait: requests it makes use the next level.
    class TNestedScope {
    public:
        // A hook called from level 0 works in level 1, and the waiting request's messages in level
        // 0 stay untouched; the destructor steps back even when the hook throws.
        explicit TNestedScope(TRemoteClient& client) : Client(client) { ++Client.Depth; }
        ~TNestedScope() { --Client.Depth; }

    private:
        TRemoteClient& Client;
    };

    // The session's socket-error routine for the length of one socket call: a
    // failed call keeps its code as the thread's pending socket error.
    class TSocketErrors {
    public:
        // The context handed over must be the session itself, because Routine casts the pointer
        // back to TDataSession.
        explicit TSocketErrors(TRemoteClient& client) : Scope({&Routine, &client.Session}) {}

    private:
        static void Routine(void* context, int errorNumber, platform::TSocketErrorEvent) {
            static_cast<TDataSession*>(context)->SocketError(uint32_t(errorNumber));
        }
        platform::TSocketErrorScope Scope;
    };

    // Levels are made on first use and kept for later hooks. Each is held by pointer, so
    // references to an outer level stay valid when the vector grows during a nested request.
    TExchangeLevel& Level() const {
        while (Levels.size() <= Depth) Levels.push_back(std::make_unique<TExchangeLevel>(Engine));
        return *Levels[Depth];
    }

    // A request without fields and without reply (logout, ping); a failed send
    // reconnects and sends once more, a second failure is given up silently.
    void SendWithoutReply(uint16_t code) {
        // Reconnect may throw, from a refusing hook or a failed open; both callers, Logout and
        // Ping, catch it.
        if (!IsConnected()) Reconnect();
        TMessageWriter& request = Level().Request;
        request.SetCode(code);
        request.Begin();
        FinishRequest();
        if (Transmit(request)) return;
        Disconnect();
        Reconnect();
        // The finished bytes can go out again as they are, because the reconnect built its message
        // in Handshake and not in this level's request.
        Transmit(request);
    }

    [[noreturn]] void RaiseLost() {
        Engine.RaiseEngineError(VARNOK_REMOTECOMMLOST, {.RemoteAddress = Session.GetServerAddress()});
    }

    [[noreturn]] void LoseConnection() {
        // Disconnecting first means that whoever catches the error finds the session already
        // disconnected.
        Disconnect();
        RaiseLost();
    }

    [[noreturn]] void RefuseLogin(uint16_t code) {
        Disconnect();
        Engine.RaiseEngineError(code, {.RemoteAddress = Session.GetServerAddress(), .UserName = Session.RemoteUser()});
    }

    // Opens the socket (and on the first connect makes the cipher); any failure
    // leaves the session disconnected and raises 11280.
    void OpenConnection(TTraceEventType event) {
        // Held for the whole open, so the ping thread meets either the old connection or the
        // finished new one.
        std::lock_guard<std::recursive_mutex> guard(ConnectionLock);
        Disconnect();
        try {
            const uint32_t start = TickCount();
            Socket = std::make_unique<platform::TClientSocket>();
            // Leftover bytes of the previous connection would otherwise be read as the start of
            // the first reply on this one.
            ReplyCarry.Clear();
            Socket->Host = Session.RemoteHost();
            Socket->Address = Session.RemoteAddress();
            Socket->Service = Session.RemoteService();
            Socket->Port = Session.RemotePort();
            {
                TSocketErrors errors(*this);
                Socket->Open();
            }
            // An open that returns without a connection joins the same failure path as one that
            // throws.
            if (!Socket->Connected()) throw platform::ETransportError("Socket Error", 0);
            Connected = true;
            Trace(MakeTrace(event, start));
            // A reconnect keeps the existing cipher, under which a request waiting to be sent
            // again may already have been finished.
            if (event == teConnect || !Cipher) MakeCipher();
        } catch (const std::exception&) {
            Disconnect();
            Engine.RaiseEngineError(VARNOK_REMOTECONNECT, {.RemoteAddress = Session.GetServerAddress()});
        }
    }

    void MakeCipher() {
        // Dropped first, so a failure below leaves no cipher instead of one made from an earlier
        // password; SendLogin and OpenConnection make one when it is missing.
        Cipher.reset();
        TMD5Digest digest;
        MD5DigestOfText(Session.RemoteEncryptionPassword(), digest);
        Cipher = std::make_unique<TCipherContext>(Engine.CryptoInit(digest));
    }

    void ReopenConnection() {
        // Nothing to do when the connection is already open again.
        if (IsConnected()) return;
        OpenConnection(teReconnect);
        THandshakeScope handshake(*this);
        SendReconnect();
    }

    void SendConnectParams() {
        TRequestScope lock(Session);
        Handshake.SetCode(REQUEST_CONNECTPARAMS);
        Handshake.Begin();
        WriteConnectRequest(Handshake, {.Encrypted = Session.RemoteEncryption(),
                                        .ClientName = ConnectClientName(LocalComputerName(), CurrentProcessId()),
                                        .ClientThreadId = ClientThreadId()});
        ExchangeHandshake();
        // Read before the lock is released. The session number is what SendReconnect later
        // presents, and the server version shapes the messages written and read from now on.
        const TConnectReply reply = ReadConnectReply(Level().Reply);
        SessionID = reply.SessionID;
        ServerVersion = reply.ServerVersion;
        ServerBuild = reply.ServerBuild;
    }

    // Runs inside the exchange being retried, under its lock: leaving the lock
    // here would shrink the buffers of the request about to go again.
    void SendReconnect() {
        Handshake.SetCode(REQUEST_RECONNECT);
        Handshake.Begin();
        WriteReconnectRequest(Handshake, {.SessionID = SessionID,
                                          .Encrypted = Session.RemoteEncryption(),
                                          .ClientName = ConnectClientName(LocalComputerName(), CurrentProcessId()),
                                          .ClientThreadId = ClientThreadId()});
        ExchangeHandshake();
    }

    // Sends the handshake message and takes its reply; a refusal disconnects and
    // raises the server's code. The request being retried stays in its level.
    void ExchangeHandshake() {
        FinishMessage(Handshake);
        if (!Transmit(Handshake)) LoseConnection();
        uint16_t kind = 0;
        WaitForReply(kind);
        // Zero means the server accepted the handshake; another code is raised as the error after
        // the socket is closed.
        const uint16_t result = GetReplyCode();
        if (result != 0) {
            Disconnect();
            Engine.RaiseEngineError(result, {.RemoteAddress = Session.GetServerAddress()});
        }
    }

    uint16_t SendLogin(const std::string& user, const std::string& password) {
        TRequestScope lock(Session);
        TMessageWriter& request = Level().Request;
        request.SetCode(REQUEST_LOGIN);
        request.Begin();
        // The login fields are written with the cipher whether or not RemoteEncryption is on, so
        // one must exist here.
        if (!Cipher) MakeCipher();
        WriteLoginRequest(request, Engine, *Cipher, user, password);
        FinishRequest();
        // The result is kept aside because LoseConnection throws, and the buffer has to be cleared
        // before that.
        const bool sent = Transmit(request);
        // The block leaves no copy behind.
        std::memset(request.Buffer().Data(), 0, request.Buffer().Capacity());
        if (!sent) LoseConnection();
        uint16_t kind = 0;
        WaitForReply(kind);
        return GetReplyCode();
    }

    // No cipher applies when encryption is off or during a handshake, whose messages travel in
    // plain form in both directions.
    TCipherContext* MessageCipherContext() const {
        return Session.RemoteEncryption() && !InHandshake ? Cipher.get() : nullptr;
    }

    void FinishMessage(TMessageWriter& writer) {
        writer.Finish({.RequestedLevel = Session.RemoteCompression(),
                       .PeerVersion = ServerVersion,
                       .Cipher = MessageCipherContext()});
    }

    // True when the whole message went out.
    bool Transmit(TMessageWriter& writer) {
        // A missing connection is reported as false and not thrown, leaving each caller to choose
        // between a reconnect and an error.
        if (!IsConnected()) return false;
        const uint32_t start = TickCount();
        TProgressReport report(*this, &TRemoteClient::SendProgress, Session.GetProgressStep());
        bool sent = false;
        {
            TSocketErrors errors(*this);
            sent = SendMessage(*Socket, writer.Message(), &report);
        }
        if (sent && Session.RemoteTrace()) {
            TTraceRecord record = MakeTrace(teRequest, start);
            record.RequestCode = writer.Code();
            record.RequestName.Assign(RequestName(writer.Code()));
            record.RequestSize = writer.FinishedHeader().TotalLength;
            Trace(record);
        }
        return sent;
    }

    TReceiveResult ReceiveReplyFrame() {
        try {
            if (!IsConnected()) return rrFailed;
            TMessageReader& reply = Level().Reply;
            const uint32_t start = TickCount();
            // The timeout is multiplied by 1000, so a setting of 30 gives 30000. Until login
            // succeeds the smaller-stage limit MaxFrameBeforeLogin bounds a frame, afterwards
            // MaxFrameAfterLogin.
            const TReceiveLimits limits{uint32_t(Session.RemoteTimeout()) * 1000,
                                        LoggedIn ? MaxFrameAfterLogin : MaxFrameBeforeLogin,
                                        Engine.EngineSignatureDigest()};
            TProgressReport report(*this, &TRemoteClient::ReceiveProgress, Session.GetProgressStep());
            TReceiveResult result = rrFailed;
            {
                TSocketErrors errors(*this);
                // Bytes received beyond this frame stay in ReplyCarry, and the next call starts
                // with them.
                result = ReceiveFrame(*Socket, reply, limits, &report, &ReplyCarry);
            }
            if (result != rrReceived) return result;
            // The ceiling is passed to the decoding as well, and a message that does not decode
            // counts as a failed receive.
            if (!reply.Decode(MessageCipherContext(), limits.Ceiling)) return rrFailed;
            if (Session.RemoteTrace()) {
                TTraceRecord record = MakeTrace(teReply, start);
                record.ReplyCode = reply.Code();
                record.ReplyName.Assign(ErrorCodeName(reply.Code()));
                record.ReplySize = uint32_t(reply.Data().size());
                Trace(record);
            }
            return rrReceived;
        } catch (...) {
            // Whatever was thrown becomes rrFailed, which WaitForReply turns into a lost
            // connection.
            return rrFailed;
        }
    }

    void Progress(const THook<TRemoteProgressRoutine>& hook, uint32_t bytes, uint16_t percent) {
        if (PingSending || !hook.Installed()) return;
        TNestedScope nested(*this);
        hook.Routine(hook.Context, int32_t(bytes), percent);
    }

    TTraceRecord MakeTrace(TTraceEventType event, uint32_t start) const {
        TTraceRecord record;
        record.EventDateTime = platform::Now();
        record.EventType = event;
        record.Duration = TicksElapsed(start, TickCount());
        record.Encrypted = Session.RemoteEncryption() ? 1 : 0;
        record.CompressionLevel = Session.RemoteCompression();
        record.Host.Assign(Session.RemoteHost());
        record.Address.Assign(Session.RemoteAddress());
        record.Port = Session.RemotePort();
        record.Service.Assign(Session.RemoteService());
        record.User.Assign(Session.RemoteUser());
        return record;
    }

    void Trace(const TTraceRecord& record) {
        const auto& hook = Session.Hooks().OnRemoteTrace;
        if (!Session.RemoteTrace() || !hook.Installed()) return;
        try {
            // The hook works on a copy, so the caller's record does not depend on what the hook
            // does.
            const TTraceRecord copy = record;
            TNestedScope nested(*this);
            hook.Routine(hook.Context, copy);
        } catch (...) {
            // A trace hook that fails does not fail the request.
        }
    }

    // --- Ping ------------------------------------------------------------------
    // Never more than one ping thread: an earlier one stops first.
    void StartPing() {
        // Joining the old thread first also means that the flag and the timer settings below are
        // changed with no ping under way.
        StopPing();
        if (!LoggedIn || !Session.RemotePing()) return;
        std::lock_guard<std::mutex> guard(PingLock);
        // A thread stopped between its signal and its ping leaves the flag set, and every later
        // tick would then be ignored.
        PingRunning = false;
        PingThread = std::make_unique<TPingThread>(*this);
        Timer.SetInterval(int32_t(Session.RemotePingInterval()) * 1000);
        Timer.SetEnabled(true);
    }

    void StopPing() {
        // The timer goes first, so no new signals are started; a tick already running finds
        // PingThread empty once the pointer has been moved out.
        Timer.SetEnabled(false);
        std::unique_ptr<TPingThread> stopping;
        {
            std::lock_guard<std::mutex> guard(PingLock);
            // Moved out under the lock but destroyed after it, so a timer tick waiting for
            // PingLock is not held up while the thread is joined.
            stopping = std::move(PingThread);
        }
        stopping.reset();  // waits for the thread
    }

    static void PingTimerRoutine(void* context, TThreadTimer*) { static_cast<TRemoteClient*>(context)->PingTimer(); }

    void PingTimer() {
        std::lock_guard<std::mutex> guard(PingLock);
        // The exchange sets the flag and tells whether it was set before, so one tick signals and
        // the following ones pass until Ping clears it. With no thread the flag is not touched.
        if (PingThread && !PingRunning.exchange(true)) PingThread->Signal();
    }

    TDataSession& Session;
    TDataEngine& Engine;
    // Recursive because OpenConnection calls Disconnect, and Ping calls Transmit, with the lock
    // already held.
    mutable std::recursive_mutex ConnectionLock;  // the socket's life against the ping thread
    std::unique_ptr<platform::TClientSocket> Socket;
    // Bytes of the socket received past the reply being read.
    TReceiveCarry ReplyCarry;
    std::atomic<bool> Connected{false};
    // Stays true when the connection is lost, since the login belongs to the server session;
    // Logout clears it.
    std::atomic<bool> LoggedIn{false};
    bool InHandshake = false;
    bool StopAsking = false;
    uint32_t SessionID = 0;
    int64_t ServerVersion = 0;
    uint32_t ServerBuild = 0;
    std::unique_ptr<TCipherContext> Cipher;
    TMessageWriter Handshake;  // connect and reconnect: never in a level's way
    mutable std::vector<std::unique_ptr<TExchangeLevel>> Levels;
    size_t Depth = 0;
    // True from the timer's signal until the ping has ended.
    std::atomic<bool> PingRunning{false};
    bool PingSending = false;  // under the request lock: a ping is being sent
    std::mutex PingLock;       // guards PingThread against the timer
    std::unique_ptr<TPingThread> PingThread;
    TThreadTimer Timer;  // last: destroyed first, so no tick outlives the rest
};

void TProgressReport::Started() {
    Last = 0;
    (Client.*Report)(0, 0);
}

void TProgressReport::Progress(uint32_t done, uint32_t total) {
    // The last chunk is reported once, by Finished.
    if (done >= total) return;
    // Done is below total here, so total is not zero. The 64-bit product matters: 50,000,000 of
    // 80,000,000 bytes gives 5,000,000,000, too large for 32 bits, and then 62 percent.
    const uint16_t percent = uint16_t(uint64_t(done) * 100 / total);
    if (percent >= Last + Step) {
        (Client.*Report)(done, percent);
        // Counting restarts from the percentage reached, not from a multiple of the step: with
        // step 5 and a report at 17, the next comes at 22 or later.
        Last = percent;
    }
}

void TProgressReport::Finished(uint32_t total) { (Client.*Report)(total, 100); }

TPingThread::TPingThread(TRemoteClient& client) : Client(client), Event(EventCreate()) {
    // Started in the body, when the event and the Terminated flag that Execute reads have been
    // initialised.
    Thread = std::thread([this] { Execute(); });
}

TPingThread::~TPingThread() {
    // Set before the event is signalled; the other way round the thread could wake, miss the flag,
    // and wait again with nobody left to signal it.
    Terminated = true;
    EventSet(Event);
    // A ping under way is finished first, so this can last as long as that ping. The event may be
    // closed only after the thread has stopped using it.
    if (Thread.joinable()) Thread.join();
    EventClose(Event);
}

void TPingThread::Execute() {
    LowerThreadPriority();
    while (!Terminated) {
        const WaitResult result = EventWait(Event, INFINITE_WAIT);
        // Reset before Terminated is tested: should this wipe out the destructor's signal, the
        // flag was already set and the test below ends the loop.
        EventReset(Event);
        if (result != wrSignalled || Terminated) break;
        Client.Ping();
    }
}

}  // namespace

std::unique_ptr<TRemoteSession> CreateRemoteClient(TDataSession& session) {
    return std::make_unique<TRemoteClient>(session);
}

void RegisterRemoteClient() {
    // A factory that this call returns is registered again over the new one, so one installed
    // earlier stays in force.
    if (TRemoteSessionFactory installed = RegisterRemoteSessionFactory(&CreateRemoteClient))
        RegisterRemoteSessionFactory(installed);
}

uint32_t ClientThreadId() {
    // Drawn once, on the first call, and shared by all threads of the process, so a reconnect
    // sends the same value as the connect. Zero is never returned.
    static const uint32_t id = [] {
        std::random_device source;
        uint32_t value = 0;
        while (value == 0) value = source();
        return value;
    }();
    return id;
}

}  // namespace varnok4

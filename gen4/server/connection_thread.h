// One connection of the main or admin server, and the sessions that outlive
// connections.
//
// A listener hands every accepted connection to a `TBaseThread` (from its thread
// cache). The thread runs one loop for the whole connection: receive a request
// frame, decode it, dispatch it by its code, send the reply; it ends when the
// client goes away, stays silent for the configured connection time-out, a
// transfer fails, or the server stops. Derived threads (the main server's,
// the admin server's) supply the dispatch and what happens when a connection
// ends.
//
// Framing rules the loop keeps:
// - the first request of a connection and its reply are never enciphered; the
//   first-message flag is cleared once the first reply went out (a PING, which
//   gets no reply, leaves it set);
// - a frame announced above 64 KiB while the connection has no logged-in user,
//   or above 256 MiB after, is refused before anything is allocated for it, and
//   the connection is closed;
// - a request's buffer grows as its bytes arrive, never to what its prefix
//   announced at once; what it holds beyond 64 KiB comes from the server's
//   frame budget (`ServerFrameMemoryMB`, all connections of both listeners
//   together). A frame that finds no room within a short wait has its
//   connection closed with a warning record, as has one whose bytes stop
//   coming for the connection time-out in the middle of the frame;
// - request and reply buffers shrink back to 64 KiB after every request, and
//   the request's share of the budget is given back then.
//
// Callbacks: a running request may send a callback message (result 11284) and
// wait for the client's REQUEST_CALLBACKRESPONSE, serving any other request of
// the client in between. Every level of such nesting keeps its own request,
// reply level and reply on the stack of the waiting call, so a nested request
// that itself sends a callback leaves every outer reply untouched.
//
// A `TBaseSession` lives in the server's registry; a thread attaches to at most
// one session and a session to at most one thread, both links changed only
// under the registry's lock. While a thread serves a session, only that thread
// changes the link and the session's user (other threads only mark the session
// `Removing` and close the connection), so the thread reads both without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>

#include "gen4/engine/core/engine_services.h"
#include "gen4/server/wire_format.h"
#include "gen4/server/wire_messages.h"
#include "gen4/server/wire_transfer.h"
#include "platform/sockets.h"

namespace varnok4 {

class TBaseThread;
class TDataServerObject;

// The text of an exception as the server's log records quote it.
std::string MessageOf(const std::exception& error);

class TBaseSession {
public:
    TBaseSession(TDataServerObject& server, uint32_t handle);
    virtual ~TBaseSession() = default;
    TBaseSession(const TBaseSession&) = delete;
    TBaseSession& operator=(const TBaseSession&) = delete;

    TDataServerObject& Server() const { return *Owner; }
    // Random, non-zero and unique among the server's live sessions.
    uint32_t Handle() const { return SessionHandle; }
    bool IsConnected() const { return Thread != nullptr; }
    // Takes over the thread's connection values.
    void AttachThread(TBaseThread& thread);
    // Fires DoLogout (no user) or DoDisconnect (a user and a thread), closes the
    // connection and forgets the thread.
    void DetachThread();

    virtual void DoConnect() {}
    virtual void DoReconnect() {}
    virtual void DoLogin() {}
    virtual void DoLogout() {}
    virtual void DoDisconnect() {}

    double Created = 0;        // local date-times
    double LastActivity = 0;
    TBaseThread* Thread = nullptr;  // the attached connection thread
    std::string UserName;      // not empty once a login succeeded
    std::string ClientAddress; // of the attached connection; empty while detached
    std::string LastConnectAddress;
    std::string ClientName;
    uint32_t ClientThreadId = 0;
    bool Encrypted = false;
    // Set when the session was removed while another thread served it: that
    // thread frees it when its connection ends, as it would a session without user.
    std::atomic<bool> Removing{false};

private:
    TDataServerObject* Owner;
    uint32_t SessionHandle;
};

class TBaseThread : public platform::TServerClientThread {
public:
    explicit TBaseThread(TDataServerObject& server);
    ~TBaseThread() override;

    TDataServerObject& Server() const { return *Owner; }
    // A number of this thread for log records; never 0.
    uint32_t ThreadId() const { return Id; }
    TBaseSession* Session() const { return AttachedSession; }
    void SetSession(TBaseSession* session) { AttachedSession = session; }
    // The attached session's user, empty without one.
    std::string GetUserName() const;
    TDataEngine& Engine() const;

    // Connection values, from the connect or reconnect request.
    int64_t ClientVersion = 0;
    bool Encrypted = false;
    std::string ClientName;
    uint32_t ClientThreadId = 0;
    std::string ClientAddress;  // the peer, dotted decimal
    bool CloseAfterReply = false;

    // --- Used by handlers ----------------------------------------------------
    // The values of a connect or reconnect request.
    void SetConnectionValues(int64_t version, bool encrypted, const std::string& name, uint32_t clientThreadId);
    // A connection serves one session: with one attached, a handshake gets the
    // 11308 reply and true.
    bool RefuseSecondHandshake();
    TMessageReader& Request() { return *RequestMessage; }
    // Sets the result code of the reply being built, and begins it.
    void BeginReply(uint16_t resultCode);
    TMessageWriter& Reply() { return *ReplyMessage; }
    void FinishReply();
    // 11308 with an empty error body.
    void SendInvalidRequestReply();
    // Logs (unless one of the quiet codes) and answers the error with its code and body.
    void SendErrorReply(const std::exception& error, const std::string& sqlText = {});
    void LogRequestError(const std::exception& error, const std::string& sqlText);
    // The error body of an error reply for `error`, its code in `code`.
    TErrorInfo ErrorBodyOf(const std::exception& error, uint16_t& code) const;
    // True with a valid session attached (and, for the second, a user logged in);
    // otherwise the 11308 reply is built and false returned.
    bool CheckSession();
    bool CheckLoggedIn();
    // Writes a log record with this connection's values.
    void WriteLog(uint8_t eventType, uint8_t category, const std::string& text,
                  uint32_t sessionHandle, const std::string& userName);
    // A result code, and a reply without fields.
    void ReplyResult(uint16_t code);
    // Sends a callback message and, for the kinds that wait, the client's answer;
    // the handler's request and reply are as they were afterwards.
    TCallbackAnswer Callback(const TCallbackMessage& message);
    // True while a callback of this thread waits for its answer: requests served
    // meanwhile run under a handler that still uses the session.
    bool WaitingForCallback() const { return CallbackDepth > 0; }
    // Shuts the connection down; a thread blocked reading it wakes at once.
    using platform::TServerClientThread::CloseConnection;

    // --- Serving in process --------------------------------------------------
    // For drivers that run the handlers without a connection (the request
    // fuzz target), on a thread no listener serves: `frame`, a whole request
    // frame as it would arrive, is decoded and dispatched as the next request
    // of the connection; its reply stays in `Reply()`. Callback messages find
    // no client and take their default answers. The first call prepares the
    // thread as a new connection. False when the frame is refused or does
    // not decode (nothing is dispatched).
    bool ServeFrame(std::span<const uint8_t> frame);

protected:
    void ClientExecute() override;
    virtual void ResetConnection();
    // Frees the connection's cipher and buffers; derived threads add their steps.
    virtual void ConnectionEnded();
    // Runs the handler of the decoded request; the base answers 11308.
    virtual void DispatchRequest(uint16_t code);

    // --- Handshake, login and end, shared by the main and the admin server ----
    // The record of a connect, reconnect or login outcome: information for code
    // 0, else a warning whose category follows the code.
    void LogOutcome(uint16_t code, const std::string& text, uint32_t sessionHandle, const std::string& userName);
    // The handshakes of both servers. A connect reads the connection values,
    // refuses a client whose major version is not 4, then applies the admission
    // tests (encryption when `encryptionRequired`, the server's connection limit
    // when `limited`, the client address) and adds a session. A reconnect applies
    // the admission tests and takes over its session: one that an older
    // connection still holds has that connection closed and is sought again
    // every 200 ms, outside every lock; then the user's connection is taken, and
    // when that fails the session is detached again after the reply. Both log
    // the outcome with `accepted`, or the reason after `rejected`, and answer
    // false when the connection is refused.
    using TAddSession = TBaseSession* (*)(TDataServerObject& server, TBaseThread& thread);
    using TReattach = TBaseSession* (*)(TDataServerObject& server, TBaseThread& thread, uint32_t handle, bool& busy);
    using TDetach = void (*)(TDataServerObject& server, TBaseSession* session);
    bool ServeConnect(const char* accepted, const char* rejected, bool encryptionRequired, bool limited,
                      TAddSession add);
    bool ServeReconnect(const char* accepted, const char* rejected, bool encryptionRequired, bool limited,
                        TReattach reattach, TDetach detach);
    // The gates both servers' dispatch keeps, in order: a ping gets nothing; a
    // reconnect or a connect goes to its handler, and a refused one closes the
    // connection after its reply; any other code needs an attached session
    // (else 11308); a login goes to its handler; anything else needs a
    // logged-in user (else 11308). True when `code` passed every gate and is
    // the caller's to serve.
    bool PassGates(uint16_t code);
    // The login of both servers: a session that has a user gets 11308; else the
    // block is read and the user checked (on the main server the deny-logins
    // setting first; on the admin server, `administratorsOnly`, the user's
    // Administrator flag after the password), the user's connection taken and
    // `setUser` stores the user on the session. The outcome is logged with
    // `accepted` or `invalid` and answered without fields.
    using TSetUser = void (*)(TDataServerObject& server, TBaseSession& session, const std::string& user);
    void ServeLogin(const char* accepted, const char* invalid, bool administratorsOnly, TSetUser setUser);
    // The handlers the gates call; the base answers 11308 and refuses.
    virtual bool HandleConnectParams();
    virtual bool HandleReconnect();
    virtual void HandleLogin();
    // The end of a connection in both servers: the record with `closedText`;
    // with a session attached, its user's connection is given back and `detach`
    // lets go of the session.
    void EndSession(const char* closedText, TDetach detach);

private:
    // 0 time-out, 1 received, 2 failed.
    uint8_t ReceiveRequest();
    bool DecodeRequest();
    bool SendReply();
    void ProcessRequest();
    // 0 time-out, 1 a callback response is decoded in the request, 2 failed.
    uint8_t WaitForCallbackResponse();
    // 0, or the code with its log text after `rejected`.
    uint16_t AdmissionCode(const char* rejected, bool encryptionRequired, bool limited, std::string& text);
    // 0, 11280 (`text` set) or 11282; `user` is the session's.
    uint16_t TakeOverSession(TReattach reattach, uint32_t handle, const char* rejected, std::string& text,
                             std::string& user);
    uint32_t Ceiling() const;
    TMessageEncoding ReplyEncoding();

    TDataServerObject* Owner;
    uint32_t Id;
    TBaseSession* AttachedSession = nullptr;
    bool FirstMessage = true;
    bool PriorityLowered = false;  // once per thread, not per connection
    int CallbackDepth = 0;         // callbacks waiting, outermost first
    TCipherContext Cipher;
    uint8_t ReplyLevel = 0;
    std::unique_ptr<TMessageReader> RequestMessage;
    // Bytes of the connection received past the request being read.
    std::unique_ptr<TReceiveCarry> RequestCarry;
    std::unique_ptr<TMessageWriter> ReplyMessage;
};

}  // namespace varnok4

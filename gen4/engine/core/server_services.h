// What the engine calls of the remote client and of the database server.
//
// The engine never contains remote code. A remote session runs every directory,
// table and cursor operation as one request through the steps of the session,
// which hand everything but the request lock to its `TRemoteSession`, made by the
// factory that the remote client registers; an engine in server mode creates its
// `TDataServer` through the factory that the server subsystem registers, and
// starts the admin listener before the main one. Sessions derive from
// `TLocalAccessSession`, through which the engine marks a session as acting for
// the program itself while a trigger, error event or server procedure of the
// program runs.
//
// Request steps of one remote operation, always in this order and all under the
// session's request lock:
//   LockRequests, EnsureConnected, SetRequestCode, BeginRequest,
//   WriteRequestField (one per item), FinishRequest,
//   SendAndWait (or SendRequest and WaitForReply), CheckReplyError,
//   ReadReplyField (one per reply item), UnlockRequests.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "gen4/engine/core/request_codes.h"

namespace varnok4 {

class TDataEngine;
class TDataSession;

// A session as the engine sees it while it runs program code for it.
class TLocalAccessSession {
public:
    virtual ~TLocalAccessSession() = default;
    // True while the session acts for the program itself, not for a remote client.
    virtual bool GetLocalAccess() const = 0;
    // Stores the flag; a change puts the session's table-password hook aside (on)
    // or back (off).
    virtual void SetLocalAccess(bool value) = 0;
};

// Rights of a user on a database; a rights set holds bit n for right n.
enum TDatabaseRight : uint8_t {
    drRead = 0,
    drInsert = 1,
    drUpdate = 2,
    drDelete = 3,
    drCreate = 4,
    drAlter = 5,
    drDrop = 6,
    drRename = 7,
    drMaintain = 8,
    drBackup = 9,
    drRestore = 10,
};
using TDatabaseRights = uint32_t;

// Size of a reply or request buffer step, and what the request lock shrinks to.
constexpr uint32_t RemoteBufferStep = 65536;

// The remote client's side of one remote session: its connection to the server
// and the request and reply it builds and reads. A session holds at most one,
// made through the factory the remote client registers the first time the session
// needs its connection; the client reads the session's remote settings and hooks
// through the session it was made for. The session's request lock, its request
// scope and the error check of a reply are the session's own (session.h); every
// other request step runs here.
class TRemoteSession {
public:
    // Disconnects and releases the buffers, the cipher context and the ping.
    virtual ~TRemoteSession() = default;

    // --- Connection ---------------------------------------------------------
    virtual bool IsConnected() const = 0;
    virtual bool IsLoggedIn() const = 0;
    // The connected server's version with four decimals (4.17 is 41700); 0 before
    // the first connect.
    virtual int64_t GetServerVersion() const = 0;
    // Opens the connection, makes the cipher and exchanges the connect parameters;
    // while connected, the session's `SocketError` is the thread's socket error
    // routine.
    virtual void Connect() = 0;
    // Logs the session in, asking the session's login hook when the credentials
    // are missing or refused.
    virtual void Login() = 0;
    // Logs out and disconnects; never raises.
    virtual void Logout() = 0;
    // Closes the connection; never raises for a closed one.
    virtual void Disconnect() = 0;
    // Reopens a lost connection; raises the silent abort when reconnecting is declined.
    virtual void Reconnect() = 0;
    // Sends the session settings (request 40).
    virtual void SendSessionParams() = 0;
    // The session's `RemotePing` or `RemotePingInterval` changed: the ping stops,
    // and starts again with the new settings when it is on and the session is
    // logged in.
    virtual void PingSettingsChanged() {}

    // --- One request and its reply -------------------------------------------
    virtual void SetRequestCode(uint16_t code) = 0;
    virtual uint16_t GetRequestCode() const = 0;
    // Starts an empty payload after the message header.
    virtual void BeginRequest() = 0;
    // Appends one field: u32 length, then the bytes.
    virtual void WriteRequestField(std::span<const uint8_t> data) = 0;
    // Compresses, fills the header and enciphers the finished message.
    virtual void FinishRequest() = 0;
    // Sends the request; a failed send disconnects and raises 11276.
    virtual void SendRequest() = 0;
    // Waits for the reply, answering password and procedure-progress callbacks
    // itself; any other callback returns with its kind, else kind stays 0.
    virtual void WaitForReply(uint16_t& callbackKind) = 0;
    // SendRequest and WaitForReply, repeated once after a reconnect on failure.
    virtual void SendAndWait() = 0;
    // Answers the callback of `kind` that WaitForReply returned: `ask` runs
    // one nesting level down (requests it makes leave this exchange's request
    // and reply intact), then its answer goes to the server as
    // REQUEST_CALLBACKRESPONSE; the caller waits for the reply again. A failed
    // send disconnects and raises 11276. A remote side that cannot answer
    // raises the platform database error.
    virtual void AnswerCallback(TServerCallbackKind kind, const std::function<TCallbackAnswer()>& ask);
    // 0 success, 11284 a server callback, else the engine error code.
    virtual uint16_t GetReplyCode() const = 0;
    // The whole decoded reply: message header, then payload.
    virtual std::span<const uint8_t> GetReplyBuffer() const = 0;
    // Reads the next reply field into the buffer and returns its length. A reply
    // too short for the field, or a field longer than the buffer, raises 15002.
    virtual uint32_t ReadReplyField(std::span<uint8_t> buffer) = 0;
    // The reply's unread bytes, length prefixes included, and passing `count`
    // of them: for a reader that checks several fields at once. A remote side
    // without that view shows none, and its fields are read one by one.
    virtual std::span<const uint8_t> UnreadReply() const { return {}; }
    virtual void SkipReplyBytes(uint32_t) {}
    // Raises the reply's error code with the error body's names and the server's
    // address as the remote address.
    [[noreturn]] virtual void RaiseReplyError() = 0;
    // Resize a buffer to a multiple of `RemoteBufferStep`; 0 releases it.
    virtual void ResizeRequestBuffer(uint32_t size, bool shrink) = 0;
    virtual void ResizeReplyBuffer(uint32_t size, bool shrink) = 0;
};

// Creates the remote side of a session; the remote client registers one at start-up.
using TRemoteSessionFactory = std::unique_ptr<TRemoteSession> (*)(TDataSession& session);

// Registers the factory (nullptr removes it) and returns the one it replaces.
TRemoteSessionFactory RegisterRemoteSessionFactory(TRemoteSessionFactory factory);
// Creates the remote side of `session` through the registered factory. Without
// one, raises the platform database error "The remote client is not available".
std::unique_ptr<TRemoteSession> CreateRemoteSession(TDataSession& session);

// The server's log record: 416 bytes, handed to the program whole and sent whole
// to administrators. The server's log module names its fields.
struct TLogRecord {
    static constexpr size_t Size = 416;
    std::array<uint8_t, Size> Bytes{};
};

// The built-in encryption password of remote messages. It is only the default of
// the setting; the server's encryption password has the same default, and both
// ends of a connection must use the same text.
inline constexpr const char* DefaultRemoteEncryptionPassword = "mirtopaxund";
// The built-in key text of the server's configuration file, only the default of
// its setting.
inline constexpr const char* DefaultServerConfigPassword = "mirtopaxund";
// The configuration file's name when its setting is empty.
inline constexpr const char* DefaultServerConfigFileName = "pelkar";
// The built-in administrator's password of a server that starts without a valid
// configuration file; only the default of its setting.
inline constexpr const char* DefaultAdminInitialPassword = "Tolvrex";

// The memory, in MiB, that the request frames in progress of all a server's
// connections may hold together beyond the 64 KiB each connection keeps: room
// for four frames of the largest size a logged-in client may send.
constexpr int32_t DefaultServerFrameMemoryMB = 1024;

// The settings the engine hands to the server when it activates.
struct TDataServerSettings {
    std::string ServerName{};
    std::string ServerDescription{};
    std::string ServerMainAddress{};
    int32_t ServerMainPort = 0;
    int32_t ServerMainThreadCacheSize = 0;
    std::string ServerAdminAddress{};
    int32_t ServerAdminPort = 0;
    int32_t ServerAdminThreadCacheSize = 0;
    bool ServerEncryptedOnly = false;
    // MiB for request frames in progress, all connections together; 0 or less
    // takes the default. A frame that finds no room waits briefly, then its
    // connection is closed (so no frame larger than this is ever taken).
    int32_t ServerFrameMemoryMB = DefaultServerFrameMemoryMB;
    // Secrets: never logged or shown. The built-in key stands for an empty one.
    std::string ServerEncryptionPassword = DefaultRemoteEncryptionPassword;
    std::string ServerConfigFileName{};
    std::string ServerConfigPassword = DefaultServerConfigPassword;
    // The default administrator's password when the server starts without a
    // valid configuration file. Secret: never logged or shown.
    std::string AdminInitialPassword = DefaultAdminInitialPassword;
};

// The database server: two listeners, its sessions and its configuration. The
// engine owns it from activation to deactivation, and frees it before the shared
// files are closed.
class TDataServer {
public:
    virtual ~TDataServer() = default;
    virtual void StartAdminServer() = 0;
    virtual void StartMainServer() = 0;
};

// Creates the server object of `engine`, which outlives it; the server subsystem
// registers one at start-up.
using TDataServerFactory = std::unique_ptr<TDataServer> (*)(TDataEngine& engine,
                                                            const TDataServerSettings& settings);

// Registers the factory (nullptr removes it) and returns the one it replaces.
TDataServerFactory RegisterDataServerFactory(TDataServerFactory factory);
// Creates a server through the registered factory. Without one, raises the
// platform database error "The database server is not available".
std::unique_ptr<TDataServer> CreateDataServer(TDataEngine& engine, const TDataServerSettings& settings);

}  // namespace varnok4

// What the engine calls of the remote client and of the database server.
//
// The engine never contains remote code. A remote session runs every directory,
// table and cursor operation as one request through the steps of
// `TRemoteSession`; an engine in server mode creates its `TDataServer` through the
// factory that the server subsystem registers, and starts the admin listener
// before the main one. Sessions derive from `TLocalAccessSession`, through which
// the engine marks a session as acting for the program itself while a trigger,
// error event or server procedure of the program runs.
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
#include <memory>
#include <span>
#include <string>

namespace varnok4 {

class TDataDirectory;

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

// The remote-client side of a session.
class TRemoteSession : public TLocalAccessSession {
public:
    // Enters the request lock: one request and its reply at a time per session.
    virtual void LockRequests() = 0;
    // Shrinks both buffers back to `RemoteBufferStep` bytes and leaves the lock.
    virtual void UnlockRequests() = 0;
    // Reconnects when the session is not connected.
    virtual void EnsureConnected() = 0;
    // Reopens a lost connection; raises the silent abort when reconnecting is declined.
    virtual void Reconnect() = 0;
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
    // 0 success, 11284 a server callback, else the engine error code.
    virtual uint16_t GetReplyCode() const = 0;
    // The whole decoded reply: message header, then payload.
    virtual std::span<const uint8_t> GetReplyBuffer() const = 0;
    // Reads the next reply field into the buffer and returns its length. A reply
    // too short for the field, or a field longer than the buffer, raises 15002.
    virtual uint32_t ReadReplyField(std::span<uint8_t> buffer) = 0;
    // Raises the reply's error code with the error body's names and the server's
    // address as the remote address.
    [[noreturn]] virtual void RaiseReplyError() = 0;
    // RaiseReplyError when the reply's code is not 0.
    virtual void CheckReplyError() = 0;
    // Resize a buffer to a multiple of `RemoteBufferStep`; 0 releases it.
    virtual void ResizeRequestBuffer(uint32_t size, bool shrink) = 0;
    virtual void ResizeReplyBuffer(uint32_t size, bool shrink) = 0;
    // Sends the session settings (request 40) while logged in.
    virtual void SendSessionParams() = 0;
    virtual void Connect() = 0;
    virtual void Disconnect() = 0;
    // True when the engine runs as a server and the session is not marked for
    // local access: databases are then named, not given as folders.
    virtual bool ServesRemoteClient() const = 0;
    // Asks the password hook for more table passwords; true means try again.
    virtual bool DoPassword() = 0;
    // Server side: maps a configured database name to its folder.
    virtual void DoResolveDatabase(const std::string& databaseName, std::string& folder,
                                   size_t maxLength) = 0;
    virtual void DoGetDatabaseRights(const std::string& databaseName, TDatabaseRights& rights) = 0;
    // Raises the hook's error when the session user lacks the right.
    virtual void DoCheckRights(TDataDirectory* directory, TDatabaseRight right) = 0;
};

// The server's log record: 416 bytes, handed to the program whole and sent whole
// to administrators. The server's log module names its fields.
struct TLogRecord {
    static constexpr size_t Size = 416;
    std::array<uint8_t, Size> Bytes{};
};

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
    std::string ServerEncryptionPassword{};  // secret: never logged or shown
    std::string ServerConfigFileName{};
    std::string ServerConfigPassword{};      // secret: never logged or shown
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

// Creates the server object; the server subsystem registers one at start-up.
using TDataServerFactory = std::unique_ptr<TDataServer> (*)(const TDataServerSettings& settings);

// Registers the factory (nullptr removes it) and returns the one it replaces.
TDataServerFactory RegisterDataServerFactory(TDataServerFactory factory);
// Creates a server through the registered factory. Without one, raises the
// platform database error "The database server is not available".
std::unique_ptr<TDataServer> CreateDataServer(const TDataServerSettings& settings);

}  // namespace varnok4

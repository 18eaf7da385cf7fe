// The engine session of generation 3, local side.
//
// A `TDataSession` holds what the session component copies into it (lock, flush,
// change-detection and progress settings, the buffer sizes of the table files),
// the table passwords given to it, and the folder for its temporary files. The
// engine keeps one current session (engine_startup.h); the session components make
// theirs current before every engine operation.
//
// Secrets: table passwords are wiped from memory when they are removed and when
// the session ends; they are never logged or shown.
//
// Databases: a session owns its open directories (data_directory.h), reference-
// counted: `OpenDatabase` reuses an open directory of the same folder, and
// `CloseDatabase` frees it when its count drops to 0. A session that ends frees
// them all (each rolls back a transaction left open).
//
// Remote sessions: a session of type stRemote does no table work itself. It
// keeps one TCP connection to a database server (data_session_remote.cpp, in
// the message format of remote_message.h), and its directories, tables and
// cursors turn each operation into one request through it:
//   EnsureConnected, SetRequestCode, BeginRequest, WriteRequestField...,
//   FinishRequest, SendAndWait, CheckReplyError, ReadReplyField...
// Its life: not connected -> `Connect` (socket and handshake) -> `Login` ->
// requests -> `Logout` -> not connected. A failed send or receive disconnects;
// the next request, or `SendAndWait`'s one retry, reconnects and re-attaches to
// the same server session, without logging in again. A changed setting of a
// logged-in session is sent to the server at once.
//
// Secrets of the remote side: `RemotePassword` travels in the login request as
// the protocol has it (the protocol has no encryption), is never traced or
// shown, and is wiped once the login succeeded or failed. Trace texts carry
// codes, sizes and times only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "gen3/engine/tables/remote_message.h"

namespace platform {
class TClientSocket;
}

namespace varnok3 {

class TDataDirectory;

enum TLockProtocol : uint8_t { lpPessimistic = 0, lpOptimistic = 1 };

// The settings a session component copies into its session. Record locks retry
// `LockRetryCount` times, `LockWaitTime` apart; `StrictChangeDetection` and
// `ForceBufferFlush` steer the table's change checks and flushes; the cursor reads
// `LockProtocol` and `ProgressSteps`.
struct TSessionSettings {
    uint16_t ProgressSteps = 20;
    bool ForceBufferFlush = false;
    bool StrictChangeDetection = false;
    uint8_t LockRetryCount = 15;
    uint16_t LockWaitTime = 100;  // milliseconds
    TLockProtocol LockProtocol = lpPessimistic;
};

// The sizes the data, index and BLOB files give their caches.
// Where and how a remote session reaches its server.
struct TRemoteSettings {
    std::string RemoteHost;                   // a host name; the address when empty
    std::string RemoteAddress = "127.0.0.1";  // dotted IPv4
    int32_t RemotePort = DefaultRemotePort;
    std::string RemoteService;                // a service name; the port when empty
    std::string RemoteUser;
    bool RemoteTrace = false;                 // hand trace texts to the trace hook
    int32_t RemoteTimeout = DefaultRemoteTimeout;  // seconds
};

struct TTableBufferSettings {
    int32_t MaxTableDataBufferSize = 16384;   // bytes
    int32_t MaxTableDataBufferCount = 8192;   // records
    int32_t MaxTableIndexBufferSize = 16384;  // bytes
    int32_t MaxTableBlobBufferSize = 32768;   // bytes
    int32_t MaxTableBlobBufferCount = 8192;   // blocks
};

class TDataSession {
public:
    // A local session with the default settings. Id 0 for every session of a
    // program; a non-zero id marks a session that serves a server.
    explicit TDataSession(int32_t sessionId);
    // Removes every password. A session that is current hands the role back to
    // the default session (or to none when it is the default session).
    ~TDataSession();
    TDataSession(const TDataSession&) = delete;
    TDataSession& operator=(const TDataSession&) = delete;

    int32_t SessionId() const { return Id; }
    // The session type: stRemote when true.
    bool IsRemote() const { return RemoteFlag; }
    // The process's current directory when the session was made, ending in "\".
    const std::string& StartDirectory() const { return StartDir; }

    // ---- Settings: each setter stores a value that differs from the current one.
    const TSessionSettings& Settings() const { return SessionSettings; }
    void SetProgressSteps(uint16_t value) { Store(&TSessionSettings::ProgressSteps, value); }
    void SetForceBufferFlush(bool value) { Store(&TSessionSettings::ForceBufferFlush, value); }
    void SetStrictChangeDetection(bool value) { Store(&TSessionSettings::StrictChangeDetection, value); }
    void SetLockRetryCount(uint8_t value) { Store(&TSessionSettings::LockRetryCount, value); }
    void SetLockWaitTime(uint16_t value) { Store(&TSessionSettings::LockWaitTime, value); }
    // A server older than 3.04 has no lock protocol: a change is not sent to it.
    void SetLockProtocol(TLockProtocol value) { Store(&TSessionSettings::LockProtocol, value, true); }
    // Percent between two progress reports: 100 div `ProgressSteps`, 100 for 0.
    uint16_t GetProgressStep() const;

    const TTableBufferSettings& BufferSettings() const { return Buffers; }
    void SetBufferSettings(const TTableBufferSettings& settings) { Buffers = settings; }

    // ---- Databases.
    // The directory of the folder (trimmed, ending in "\"; the start directory
    // when empty, except for "Memory", whose path is then empty), reused when one
    // of the same path (without case) is open; its reference count goes up by one.
    // `attachOnly` matters only to remote sessions.
    TDataDirectory& OpenDatabase(const std::string& name, const std::string& directory, bool attachOnly = false);
    // Lowers the count of a directory of this session; at 0 it is freed. Nothing
    // for a directory not in the list or with a count of 0 already.
    void CloseDatabase(TDataDirectory* directory, bool localOnly = false);
    void FreeDatabases();
    const std::vector<std::unique_ptr<TDataDirectory>>& Databases() const { return Directories; }

    // ---- The folder for temporary files.
    // The folder the program set; empty when none is set.
    const std::string& PrivateDir() const { return PrivateFolder; }
    // An empty text (or blanks) clears it; any other is stored trimmed, ending in "\".
    void SetPrivateDir(std::string_view text);
    // The folder set, else the library's private temporary folder (made on first
    // need, open to this user alone). Raises the OS error when it cannot be made.
    std::string GetPrivateDir() const;

    // ---- Table passwords (texts of at most 255 characters, compared exactly).
    // A remote session hands each change to the server, which keeps the list.
    // Locally an empty text, or one already held, is ignored; others are appended.
    void AddPassword(std::string_view password);
    // Removes the first entry equal to the text (case counts).
    void RemovePassword(std::string_view password);
    void RemoveAllPasswords();
    bool PasswordExists(std::string_view password) const;
    size_t PasswordCount() const { return Passwords.size(); }

    // ---- Remote client (data_session_remote.cpp) -------------------------------------
    // Session type and LAN flag: stored only while not connected.
    void SetSessionType(bool remote);
    void SetRemoteLAN(bool lan);
    bool RemoteLAN() const { return Lan; }
    TRemoteSettings& Remote() { return RemoteOptions; }
    const TRemoteSettings& Remote() const { return RemoteOptions; }
    // The password the next login sends (at most 255 characters); wiped by the login.
    void SetRemotePassword(std::string_view password);
    bool HasRemotePassword() const { return !RemotePassword.empty(); }
    // Asked when the login lacks a user or a password: it may fill both (each at
    // most 255 characters) and answers whether to go on.
    using TRemoteLoginHook = std::function<bool(std::string& user, std::string& password)>;
    using TRemoteTraceHook = std::function<void(std::string_view text)>;
    void SetOnRemoteLogin(TRemoteLoginHook hook) { OnRemoteLogin = std::move(hook); }
    void SetOnRemoteTrace(TRemoteTraceHook hook) { OnRemoteTrace = std::move(hook); }
    // Largest reply frame accepted (header included); the decompressor's cap by default.
    void SetMaxReplyLength(int32_t bytes) { MaxReplyLength = bytes; }

    bool IsConnected() const;
    bool IsLoggedIn() const { return LoggedIn; }
    // The server's engine version times 10000; 30300 when it sent none.
    int64_t GetServerVersion() const { return ServerVersion; }
    uint32_t GetServerSessionHandle() const { return ServerSessionHandle; }
    // `RemoteHost` when set, else `RemoteAddress`: the server's name in errors.
    std::string GetServerAddress() const;

    // Opens the connection and shakes hands (11280 when no connection can be made).
    void Connect();
    // Logs in with `RemoteUser` and the password, asking the login hook when one
    // is missing; three refusals give 11287, a hook that cancels the silent abort.
    int32_t Login();
    // Tells the server the session ends (one retry after a reconnect), then disconnects.
    void Logout();
    void Disconnect();
    // Connects again and re-attaches to the server session; nothing when connected.
    void Reconnect();
    void EnsureConnected();
    void SendSessionParams();

    // One request: its code, fields and frame.
    void SetRequestCode(uint16_t code) { RequestHeader.Code = int16_t(code); }
    uint16_t GetRequestCode() const { return uint16_t(RequestHeader.Code); }
    void BeginRequest();
    void WriteRequestField(const void* data, int32_t length);
    template <typename T>
    void WriteRequestValue(T value) {
        static_assert(std::is_arithmetic_v<T>);
        WriteRequestField(&value, int32_t(sizeof value));
    }
    void WriteRequestText(std::string_view text) { WriteRequestField(text.data(), int32_t(text.size())); }
    void FinishRequest();
    // Sends the request (11276 when the connection fails).
    void SendRequest();
    // Receives one reply and decodes it (11276 when the connection fails or the
    // frame is broken; 15002 when its payload cannot be inflated).
    void ReceiveReplyFrame();
    void DecodeReply();
    // Sends and receives, reconnecting once after a lost connection; a request
    // that writes is not sent again then (11276: its outcome is unknown).
    // `receive` stands in for `ReceiveReplyFrame` (a cursor's reply loop, which
    // answers server callbacks).
    void SendAndWait(const std::function<void()>& receive = nullptr);
    uint16_t GetReplyCode() const { return uint16_t(ReplyHeader.Code); }
    // Raises a non-zero reply code with the server's six context texts.
    void CheckReplyError();
    // Copies the next field into the buffer (at most `capacity` bytes) and
    // returns its length; 15002 when the reply has no such field or it is larger.
    int32_t ReadReplyField(void* buffer, int32_t capacity);
    // A number field of exactly the number's size (15002 otherwise).
    template <typename T>
    T ReadReplyValue() {
        static_assert(std::is_arithmetic_v<T>);
        T value{};
        if (ReadReplyField(&value, int32_t(sizeof value)) != int32_t(sizeof value)) RaiseMalformedReply();
        return value;
    }
    // A text field; one longer than `maxLength` is cut to it.
    std::string ReadReplyText(int32_t maxLength = 255);
    // The reply's length (header included, payload as decoded).
    int32_t GetReplyLength() const { return ReplyHeader.TotalLength; }
    // Bytes left unread in the reply.
    int32_t ReplyBytesLeft() const { return ReplyHeader.TotalLength - ReplyPosition; }
    uint8_t* GetRequestBuffer() { return static_cast<uint8_t*>(RequestBuffer); }
    uint8_t* GetReplyBuffer() { return static_cast<uint8_t*>(ReplyBuffer); }
    void ResizeRequestBuffer(int32_t size);
    void ResizeReplyBuffer(int32_t size);
    // Hands a text (at most 255 characters) to the trace hook; its errors are swallowed.
    void DoRemoteTrace(std::string_view text) const;
    // True at once with a user and a password; otherwise the login hook's answer.
    bool DoRemoteLogin();

    // ---- Server hooks. A session that serves a server (non-zero id) asks its
    // owner through them; with no routine set each call does nothing and leaves
    // its outputs unchanged. Directories are bounded texts (255 characters).
    std::function<void(std::string& directory)> OnResolveMemoryDatabase;
    std::function<void(std::string_view name, std::string& directory)> OnResolveDatabase;
    std::function<void(std::string_view name, uint32_t& rights)> OnGetDatabaseRights;
    // `accessKind` is the access of an SQL statement, 0 to 6; the routine raises to refuse.
    std::function<void(std::string_view directory, uint8_t accessKind)> OnCheckRights;
    void DoResolveMemoryDatabase(std::string& directory) const;
    void DoResolveDatabase(std::string_view name, std::string& directory) const;
    void DoGetDatabaseRights(std::string_view name, uint32_t& rights) const;
    void DoCheckRights(std::string_view directory, uint8_t accessKind) const;

private:
    template <typename T>
    void Store(T TSessionSettings::*setting, T value, bool lockProtocol = false) {
        if (SessionSettings.*setting == value) return;
        SessionSettings.*setting = value;
        SettingChanged(lockProtocol);
    }
    // A logged-in remote session sends its changed settings to the server.
    void SettingChanged(bool lockProtocol);

    TDataDirectory& OpenRemoteDatabase(const std::string& name, bool attachOnly);
    void SendPasswordRequest(uint16_t code, const std::string_view* password);
    void RemoveLocalPasswords();

    // Remote client internals (data_session_remote.cpp).
    void OpenConnection(bool reconnecting);
    void SendConnectParams();
    void SendReconnect();
    void WriteClientIdentity();
    // Sends and receives one handshake message; a refusal disconnects and raises.
    void ExchangeHandshake();
    void ReadHandshakeReply();
    void ReadBytes(uint8_t* into, int32_t count, bool begun);
    [[noreturn]] void RaiseLostConnection();
    [[noreturn]] void RaiseMalformedReply() const;
    void Trace(const std::string& text) const;
    void FreeRemoteBuffers();

    bool RemoteFlag = false;
    bool Lan = true;
    TRemoteSettings RemoteOptions;
    std::string RemotePassword;  // never traced or shown; wiped by the login
    TRemoteLoginHook OnRemoteLogin;
    TRemoteTraceHook OnRemoteTrace;
    int32_t MaxReplyLength = 0;  // 0: the decompressor's cap
    uint32_t ServerSessionHandle = 0;
    int64_t ServerVersion = 0;
    bool Connected = false;
    bool LoggedIn = false;
    bool Handshake = false;  // requests and replies are not compressed meanwhile
    bool Ending = false;     // the session is being destroyed: no new connection
    std::unique_ptr<platform::TClientSocket> Socket;
    TMessageHeader RequestHeader;
    int32_t RequestPosition = 0;
    void* RequestBuffer = nullptr;
    int32_t RequestAllocated = 0;
    TMessageHeader ReplyHeader;
    int32_t ReplyPosition = 0;
    void* ReplyBuffer = nullptr;
    int32_t ReplyAllocated = 0;

    const int32_t Id;
    std::string StartDir;
    std::string PrivateFolder;
    std::vector<std::string> Passwords;  // in the order added
    std::vector<std::unique_ptr<TDataDirectory>> Directories;
    TSessionSettings SessionSettings;
    TTableBufferSettings Buffers;
};

}  // namespace varnok3
